// Killing the kernel of an HFS+ machine in the middle of writes, round after round: each time the
// machine boots again (a recorded panic and a restart), its kernel finds the boot volume not cleanly
// unmounted, checks it and mends what the kill left, so that the image verifies clean after every
// boot, and a file written before the writes began is there.
#include "platform/testing/TestSupport.h"
#include "tests/E2EHfsMachine.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace qsx::test {
namespace {

constexpr int kRounds = 20;

class HfsCrashLoopE2E : public HfsMachineTest {
protected:
    HfsCrashLoopE2E() : HfsMachineTest("HfsCrashLoopE2E") { }

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(createHfsMachine(64ull << 20)); }

    // The kerneld serving this machine: the process started as "kerneld --machine <root> ...".
    pid_t kerneld() const
    {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream in(entry.path() / "cmdline");
            std::vector<std::string> args;
            for (std::string arg; std::getline(in, arg, '\0');)
                args.push_back(arg);
            if (args.size() >= 3 && fs::path(args[0]).filename() == "kerneld" && args[1] == "--machine"
                && args[2] == layout.root)
                return static_cast<pid_t>(std::stoi(name));
        }
        return 0;
    }
};

// Two loops that write and remove files of a megabyte or so keep the volume busy, so that the kill
// falls in the middle of its changes; the main loop creates, renames and removes small files under
// /private/tmp/crash and prints each step's number once it is done. The first command that fails (the
// kernel gone) ends each loop.
constexpr const char* kWriter
    = "set -e; mkdir -p /private/tmp/crash;"
      " for w in 1 2; do (while :; do seq $w 120000 > /private/tmp/crash/big$w; rm /private/tmp/crash/big$w; done) & "
      "done;"
      " i=0; while :; do i=$((i + 1)); d=/private/tmp/crash/d$((i % 5)); mkdir -p $d;"
      " seq $i $((i * 7919 % 15000 + i)) > $d/f$i;"
      " if [ $((i % 3)) = 0 ]; then mv $d/f$i $d/m$i; fi;"
      " if [ $((i % 4)) = 0 ]; then rm -f /private/tmp/crash/d*/f$((i - 3)) /private/tmp/crash/d*/m$((i - 6)); fi;"
      " echo $i; done";

TEST_F(HfsCrashLoopE2E, KillingTheKernelMidWriteLeavesAVolumeThatVerifiesCleanAfterEveryBoot)
{
    const unsigned seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int mended = 0; // rounds whose boot repaired something
    boot();
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string written = "/private/tmp/durable-" + std::to_string(round);
        ASSERT_EQ(shell("root", "echo round " + std::to_string(round) + " > " + written).status, 0);

        // The writer's steps are read as it prints them; the kernel dies during the step after the
        // chosen one.
        const int killAfter = 1 + static_cast<int>(random() % 25);
        const std::string command = shellQuoted(QSX_MACHINE_CLI) + " -r " + shellQuoted(layout.root)
            + " exec -- /bin/sh -c " + shellQuoted(kWriter);
        // popen: the writer's output is needed line by line while it runs, which runOnHost does not give.
        FILE* writer = ::popen(command.c_str(), "r");
        ASSERT_NE(writer, nullptr);
        int step = 0;
        char line[64];
        while (step < killAfter && std::fgets(line, sizeof line, writer))
            step = std::atoi(line);
        const std::size_t logBefore = machineCommand({ "log" }).out.size();
        const pid_t kernel = kerneld();
        const std::int64_t generation = bootGeneration();
        ASSERT_GT(kernel, 0);
        ASSERT_EQ(::kill(kernel, SIGKILL), 0);
        ::pclose(writer);
        ASSERT_EQ(step, killAfter) << "the writer stopped before the kill";
        ASSERT_TRUE(qsx::testing::waitUntil([&] { return bootGeneration() == generation + 1; }, kDeadline))
            << platformdOutput();

        EXPECT_EQ(shell("root", "cat " + written).out, "round " + std::to_string(round) + "\n");
        // The kernel that booted found the volume not cleanly unmounted and checked it.
        std::string log = machineCommand({ "log" }).out;
        log.erase(0, std::min(logBefore, log.size()));
        const std::string checked = "was not cleanly unmounted;", repaired = checked + " repaired";
        std::size_t checks = 0, repairs = 0;
        for (std::size_t at = 0; (at = log.find(checked, at)) != std::string::npos; ++at) {
            ++checks;
            repairs += log.compare(at, repaired.size(), repaired) == 0;
        }
        EXPECT_GT(checks, 0u) << log;
        mended += repairs > 0;
        ASSERT_NO_FATAL_FAILURE(shutdown());
        std::vector<std::string> problems;
        offlineListing(&problems);
        ASSERT_TRUE(problems.empty()) << joined(problems);
        ASSERT_NO_FATAL_FAILURE(boot());
    }
    shutdown();
    std::printf("%d of %d boots repaired the volume\n", mended, kRounds);
}

} // namespace
} // namespace qsx::test
