// E2ETemplate make|remove BASE: the machine every end-to-end test of a run copies (made once per run, in
// the run's own folder under BASE; see E2ETemplateRuns.h): created, installed, with the test daemon,
// the test client and their launchd property lists (daemons and a user agent).
#include "platform/core/Log.h"
#include "platform/machine/Machine.h"
#include "tests/E2ETemplateRuns.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace qsx;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: E2ETemplate make|remove BASE\n");
        return 64;
    }
    std::string command = argv[1], base = argv[2];
    const std::string dir = test::templateOfRun(base, ::getppid());
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (command == "remove")
        return 0;
    test::removeTemplatesOfEndedRuns(base);
    fs::create_directories(base, ec);
    if (ec) {
        std::fprintf(stderr, "cannot make %s: %s\n", base.c_str(), ec.message().c_str());
        return 1;
    }
    auto m = machine::createMachine(dir);
    if (!m) {
        std::fprintf(stderr, "%s\n", errorObjectDescription(m.error()).c_str());
        return 1;
    }
    auto check = [](const Result<void>& r) {
        if (!r) {
            std::fprintf(stderr, "%s\n", errorObjectDescription(r.error()).c_str());
            std::exit(1);
        }
    };
    check(machine::installMachine(*m));
    check(machine::installFile(*m, QSX_TEST_DAEMON, "/usr/libexec/qsx-test-daemon", 0755));
    check(machine::installFile(*m, QSX_TEST_CLIENT, "/usr/libexec/qsx-test-client", 0755));
    check(machine::installFile(*m, QSX_ADMIN_CLIENT, "/usr/libexec/qsx-admin-client", 0755));
    for (const auto& entry : fs::directory_iterator(QSX_TEST_RESOURCES))
        if (entry.path().extension() == ".plist")
            check(machine::installFile(*m, entry.path().string(), "/Library/LaunchDaemons/" + entry.path().filename().string(), 0644));
    for (const auto& entry : fs::directory_iterator(QSX_TEST_RESOURCES "/agents"))
        if (entry.path().extension() == ".plist")
            check(machine::installFile(*m, entry.path().string(), "/Library/LaunchAgents/" + entry.path().filename().string(), 0644));
    return 0;
}
