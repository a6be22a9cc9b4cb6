// bench-libs: qsxmachine
// Boot time of a template machine: each iteration copies nothing, it boots the installed machine
// (namespace, volumes, launchd with the machine's jobs) until platformd reports the boot complete, then
// shuts it down outside the timing.
#include "platform/core/Log.h"
#include "platform/machine/Machine.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

void BM_BootTemplateMachine(benchmark::State& state)
{
    char root[] = "/tmp/qsx-XXXXXX";
    if (!::mkdtemp(root)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::filesystem::remove(root);
    auto m = qsx::machine::createMachine(root);
    if (!m || !qsx::machine::installMachine(*m)) {
        state.SkipWithError("cannot make the template machine");
        std::filesystem::remove_all(root);
        return;
    }
    qsx::machine::BootOptions options;
    options.dieWithParent = true;
    for (auto _ : state) {
        auto booted = qsx::machine::bootMachine(*m, options);
        if (!booted) {
            state.SkipWithError(qsx::errorObjectDescription(booted.error()).c_str());
            break;
        }
        state.PauseTiming();
        if (!qsx::machine::shutdownMachine(*m))
            qsx::machine::killMachine(*m);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_BootTemplateMachine)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
