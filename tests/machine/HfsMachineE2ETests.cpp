// A booted HFS+ machine: its kernel (kerneld, with a toy pass-through driver loaded from the
// description) serves the boot volume in the disk image as "/". What users do there reaches the image
// through the driver chain and nothing else does; eight processes at once get what a plain folder
// gives; the driver's user client knows its callers; a driver that crashes the kernel is a recorded
// panic, after which the machine boots again on a sound volume; the kernel a restart starts lives as
// long as that boot.
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/machine/Machine.h"
#include "platform/testing/TestSupport.h"
#include "tests/E2EHfsMachine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace qsx::test {
namespace {

class HfsMachineE2E : public HfsMachineTest {
protected:
    HfsMachineE2E()
        : HfsMachineTest("HfsMachineE2E")
    {
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(createHfsMachine(256ull << 20));
        // The toy driver is loaded at every boot, as a kext the machine's description names.
        ASSERT_NO_FATAL_FAILURE(setKexts(Array { Value(std::string(QSX_TOY_MACHINE_KEXT)) }));
    }
};

TEST_F(HfsMachineE2E, AUsersChangesAnywhereOnTheVolumeAreWhatTheImageHoldsAfterShutdown)
{
    boot();
    auto added = machineCommand({ "user", "add", "bob", "--password", "pw" });
    ASSERT_EQ(added.status, 0);
    ASSERT_EQ(added.out, "501\n");
    ASSERT_EQ(shell("bob", "mkdir -p /Users/bob/keep /Users/bob/gone && echo one > /Users/bob/keep/a"
                           " && echo two > /Users/bob/gone/b && echo tmp > /private/tmp/t").status,
        0);
    shutdown();
    std::vector<std::string> problems;
    const Listing before = offlineListing(&problems);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    ASSERT_TRUE(before.count("/Users/bob/keep/a"));

    boot();
    // Bob writes, renames and removes in his home, in the shared temporary folder and in the
    // folder every user may write to; what he may not touch stays as it was.
    const auto changes = shell("bob",
        "cd /Users/bob && printf 'new file\\n' > keep/n && mv keep/a keep/renamed && rm gone/b && rmdir gone"
        " && mkdir -p deep/er/est && head -c 300000 /dev/urandom > deep/er/est/big && chmod 600 deep/er/est/big"
        " && mv /private/tmp/t /private/tmp/t2 && echo shared > /Users/Shared/s && rm /Users/Shared/s"
        " && echo s2 > /Users/Shared/s2 && (echo no > /Library/x 2>/dev/null; test ! -e /Library/x)");
    ASSERT_EQ(changes.status, 0);
    EXPECT_EQ(shell("bob", "wc -c < /Users/bob/deep/er/est/big").out, "300000\n");
    // A shell's > over a longer file leaves only what it wrote.
    EXPECT_EQ(shell("bob", "printf ab > /Users/bob/keep/n && cat /Users/bob/keep/n").out, "ab");
    shutdown();

    const Listing after = offlineListing(&problems);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    std::vector<std::string> changed;
    for (const auto& line : differences(before, after)) {
        // Folders whose items changed carry new counts and times; the boot's own mount points were
        // there before too.
        if (line.rfind("~ /Users/bob ", 0) == 0 || line.rfind("~ /Users/bob/keep ", 0) == 0
            || line.rfind("~ /Users/Shared ", 0) == 0 || line.rfind("~ /private/tmp ", 0) == 0)
            continue;
        changed.push_back(line.substr(0, line.find(' ', 2)));
    }
    EXPECT_EQ(changed, (std::vector<std::string> { "+ /Users/Shared/s2", "+ /Users/bob/deep", "+ /Users/bob/deep/er",
                           "+ /Users/bob/deep/er/est", "+ /Users/bob/deep/er/est/big", "+ /Users/bob/keep/n",
                           "+ /Users/bob/keep/renamed", "+ /private/tmp/t2", "- /Users/bob/gone", "- /Users/bob/gone/b",
                           "- /Users/bob/keep/a", "- /private/tmp/t" }))
        << joined(differences(before, after));
    EXPECT_EQ(after.at("/Users/bob/keep/renamed"), before.at("/Users/bob/keep/a")) << "a rename keeps the file";
    const std::string rewritten = after.at("/Users/bob/keep/n");
    EXPECT_NE(rewritten.find(" 2 " + std::to_string(std::hash<std::string> {}("ab"))), std::string::npos) << rewritten;
    const std::string big = after.at("/Users/bob/deep/er/est/big");
    EXPECT_EQ(big.substr(0, big.find(' ', 8)), "100600 501:20") << big;
    EXPECT_NE(big.find(" 300000 "), std::string::npos) << big;
}

TEST_F(HfsMachineE2E, EightProcessesAtOnceGetWhatAPlainFolderGives)
{
    qsx::testing::TempDir plain;
    ASSERT_TRUE(plain.ok());
    const auto expected = runOnHost({ QSX_FS_WORKLOAD, plain.path() + "/w", "7" });
    ASSERT_EQ(expected.status, 0);
    ASSERT_GT(expected.out.size(), 1000u);

    boot();
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    const auto served = exec({ QSX_FS_WORKLOAD, "/Users/bob/w", "7" }, "bob");
    ASSERT_EQ(served.status, 0);
    EXPECT_EQ(served.out, expected.out);
    shutdown();
    std::vector<std::string> problems;
    offlineListing(&problems);
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST_F(HfsMachineE2E, TheDriversUserClientKnowsItsCallersAndHearsOfOneThatDied)
{
    boot();
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    const auto asRoot = exec({ QSX_TOY_KEXT_CLIENT, "uid" });
    EXPECT_EQ(asRoot.out, "uid 0\n");
    const auto asBob = exec({ QSX_TOY_KEXT_CLIENT, "uid" }, "bob");
    EXPECT_EQ(asBob.out, "uid 501\n");

    // The volume's own traffic passes through the toy driver.
    const auto counts = exec({ QSX_TOY_KEXT_CLIENT, "counts" });
    unsigned long long read = 0, written = 0, died = 0;
    ASSERT_EQ(std::sscanf(counts.out.c_str(), "read %llu written %llu died %llu", &read, &written, &died), 3) << counts.out;
    EXPECT_GT(read, 0u);
    EXPECT_GT(written, 0u);
    EXPECT_EQ(died, 0u);

    const auto dying = exec({ QSX_TOY_KEXT_CLIENT, "die" }, "bob");
    EXPECT_EQ(dying.out, "open\n");
    EXPECT_EQ(dying.status, 128 + SIGKILL);
    EXPECT_TRUE(qsx::testing::waitUntil(
        [&] {
            const auto now = exec({ QSX_TOY_KEXT_CLIENT, "counts" });
            return now.out.find(" died 1\n") != std::string::npos;
        },
        kDeadline));
}

TEST_F(HfsMachineE2E, ADriverThatCrashesTheKernelIsARecordedPanicAndTheMachineBootsAgain)
{
    boot();
    ASSERT_EQ(shell("root", "echo before > /private/tmp/before").status, 0);
    ASSERT_EQ(bootGeneration(), 1);

    const auto crash = exec({ QSX_TOY_KEXT_CLIENT, "crash" });
    EXPECT_NE(crash.out, "called 0x0\n");
    // The panic is recorded and the machine boots again with a fresh kernel.
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return bootGeneration() == 2; }, kDeadline)) << platformdOutput();
    std::vector<fs::path> panics;
    for (const auto& entry : fs::directory_iterator(layout.state() + "/panics"))
        panics.push_back(entry.path());
    ASSERT_EQ(panics.size(), 1u);
    std::ifstream in(panics.front());
    std::string first;
    std::getline(in, first);
    EXPECT_NE(first.find("panic: the kernel"), std::string::npos) << first;
    EXPECT_NE(first.find("signal"), std::string::npos) << first;

    EXPECT_EQ(shell("root", "cat /private/tmp/before").out, "before\n");
    ASSERT_EQ(shell("root", "echo after > /private/tmp/after").status, 0);
    const auto counts = exec({ QSX_TOY_KEXT_CLIENT, "counts" });
    EXPECT_EQ(counts.out.rfind("read ", 0), 0u) << "the driver is loaded again: " << counts.out;
    shutdown();
    std::vector<std::string> problems;
    const Listing after = offlineListing(&problems);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    EXPECT_TRUE(after.count("/private/tmp/after"));
}

// The pid of the machine's kerneld: platformd's child of that name, or 0.
pid_t kerneldOf(pid_t platformd)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // /proc/<pid>/stat: "pid (comm) state ppid ...".
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line))
            continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos || line.substr(line.find('(') + 1, close - line.find('(') - 1) != "kerneld")
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == platformd)
            return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
    return 0;
}

// A restart runs on one of platformd's dispatch workers, which ends once it has been idle for 20
// seconds of real time (KernelHostTests end such a thread at once); the kernel it started lives on.
TEST_F(HfsMachineE2E, TheKernelOfARestartOutlivesTheWorkerThatRanTheRestart)
{
    boot();
    restart();
    auto platformd = machine::runningPlatformd(layout);
    ASSERT_TRUE(platformd.ok());
    const pid_t kerneld = kerneldOf(*platformd);
    ASSERT_GT(kerneld, 0);
    // pidfd_open(2): a descriptor that becomes readable when kerneld ends, no file.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, kerneld, 0));
    ASSERT_GE(ended, 0);
    // Past the worker's idle time, with a margin for a worker that ran a block shortly after.
    pollfd watch { ended, POLLIN, 0 };
    EXPECT_EQ(::poll(&watch, 1, 30000), 0) << "kerneld " << kerneld << " ended:\n" << platformdOutput();
    ::close(ended);
    EXPECT_FALSE(fs::exists(layout.state() + "/panics")) << platformdOutput();
    EXPECT_EQ(kerneldOf(*platformd), kerneld);
    EXPECT_EQ(shell("root", "echo alive").out, "alive\n");
    EXPECT_EQ(bootGeneration(), 2);
}

// A user's connections to the kernel that each announce a frame and send all of it but its last byte:
// while the flood lasts kerneld holds no more for it than a fixed bound and serves root's calls, and
// once the flood is gone the memory is too. Every flood sends several times the bound.
TEST_F(HfsMachineE2E, CutShortFramesByAUserLeaveKerneldWithinABoundAndServingRoot)
{
    boot();
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    auto platformd = machine::runningPlatformd(layout);
    ASSERT_TRUE(platformd.ok());
    const pid_t kerneld = kerneldOf(*platformd);
    ASSERT_GT(kerneld, 0);
    constexpr std::size_t kMiB = 1024 * 1024, kBound = 48 * kMiB;
    struct Case {
        const char* name;
        int connections;
        std::uint32_t length;
        bool wholeFirst;
    };
    const Case cases[] = {
        { "16 MiB announced", 16, 16 * kMiB, false },
        { "a request and then 1 MiB cut short", 128, kMiB, true },
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the machine's /.qsx, which every user may enter; both ends stay open here, so that neither
        // side's open waits and the flood sees the end only when this test lets go.
        const std::string ready = "frames-ready-" + std::to_string(round),
                          hold = "frames-hold-" + std::to_string(round);
        ++round;
        int fifos[2];
        for (int i = 0; i < 2; ++i) {
            const std::string host = layout.run() + "/" + (i == 0 ? ready : hold);
            ASSERT_EQ(::mkfifo(host.c_str(), 0666), 0) << host;
            ASSERT_EQ(::chmod(host.c_str(), 0666), 0);
            fifos[i] = ::open(host.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fifos[i], 0);
        }
        const std::size_t before = qsx::testing::residentBytesOf(kerneld);
        ASSERT_GT(before, 0u);
        auto flood = std::async(std::launch::async, [&] {
            return exec({ QSX_IPC_TEST_PEER, "partial-frames", "/.qsx/system/com.qsx.platform.kernel",
                            std::to_string(c.connections), std::to_string(c.length), c.wholeFirst ? "1" : "0",
                            "/.qsx/" + ready, "/.qsx/" + hold },
                "bob");
        });
        pollfd p { fifos[0], POLLIN, 0 };
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1)
            << "the flood did not finish sending";
        char shut[32] = {};
        EXPECT_GT(::read(fifos[0], shut, sizeof shut - 1), 0);

        const std::size_t during = qsx::testing::residentBytesOf(kerneld);
        EXPECT_LT(during, before + kBound)
            << (static_cast<long long>(during) - static_cast<long long>(before)) / static_cast<long long>(kMiB)
            << " MiB more while the flood holds; connections shut: " << shut;
        EXPECT_EQ(exec({ QSX_TOY_KEXT_CLIENT, "uid" }).out, "uid 0\n");

        ::close(fifos[1]); // the flood lets go
        EXPECT_EQ(flood.get().status, 0);
        ::close(fifos[0]);
        ASSERT_TRUE(qsx::testing::waitUntil(
            [&] { return qsx::testing::residentBytesOf(kerneld) < before + 8 * kMiB; }, kDeadline))
            << (static_cast<long long>(qsx::testing::residentBytesOf(kerneld)) - static_cast<long long>(before))
                / static_cast<long long>(kMiB)
            << " MiB kept after the flood";
    }
    EXPECT_EQ(kerneldOf(*platformd), kerneld);
}

// hdiutil in the machine, as the Keepvault routines run it: the image it makes on the boot volume is
// attached by the kernel and its volume mounted under /Volumes; what a user writes there is kept across
// an unmount and a mount, and the image is a sound file of the boot volume afterwards.
TEST_F(HfsMachineE2E, AnImageMountedByHdiutilKeepsAUsersFileAcrossUnmountAndMount)
{
    boot();
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    ASSERT_EQ(shell("root", std::string("cp ") + QSX_HDIUTIL + " /usr/bin/hdiutil && mkdir -p /Library/Keepvaults").status, 0);
    const auto created = shell("root",
        "/usr/bin/hdiutil create -quiet -size 9765k -mode 700 -fs HFS+ -ov -uid 501 -gid 20 -volName lab1 /Library/Keepvaults/lab1 2>&1");
    ASSERT_EQ(created.status, 0) << created.out;
    const std::string mount = "/usr/bin/hdiutil mount -quiet -owners on -kernel -notremovable /Library/Keepvaults/lab1.dmg 2>&1";
    const std::string unmount = "/usr/bin/hdiutil unmount -force -quiet /Volumes/lab1";
    auto ran = shell("root", mount);
    ASSERT_EQ(ran.status, 0) << ran.out;
    ran = shell("bob", "echo kept > /Volumes/lab1/note && ls -ld /Volumes/lab1");
    ASSERT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out.substr(0, 10), "drwx------") << ran.out;
    // Only root attaches and detaches.
    ran = shell("bob", unmount + " 2>&1");
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.out.find("hdiutil: unmount: /Volumes/lab1: Permission denied"), std::string::npos) << ran.out;

    ran = shell("root", unmount + " && test ! -e /Volumes/lab1");
    ASSERT_EQ(ran.status, 0) << ran.out;
    ran = shell("root", mount);
    ASSERT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(shell("bob", "cat /Volumes/lab1/note").out, "kept\n");
    ran = shell("root", "/usr/bin/hdiutil resize -limits -plist /Library/Keepvaults/lab1.dmg");
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_NE(ran.out.find("<key>content-min-length</key>"), std::string::npos) << ran.out;
    // In 512-byte sectors, as the product reads them: the image of 9999360 bytes is 19530 sectors.
    EXPECT_NE(ran.out.find("<key>content-length</key>\n\t<integer>19530</integer>"), std::string::npos) << ran.out;
    shutdown();

    std::vector<std::string> problems;
    const Listing after = offlineListing(&problems);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    ASSERT_TRUE(after.count("/Library/Keepvaults/lab1.dmg"));
    EXPECT_NE(after.at("/Library/Keepvaults/lab1.dmg").find(" 9999360 "), std::string::npos) << after.at("/Library/Keepvaults/lab1.dmg");
    EXPECT_FALSE(after.count("/Volumes/lab1")) << "the mount point goes with the mount";
}

} // namespace
} // namespace qsx::test
