// A booted HFS+ machine: its kernel (kerneld, with a toy pass-through driver loaded from the
// description) serves the boot volume in the disk image as "/". What users do there reaches the image
// through the driver chain and nothing else does; eight processes at once get what a plain folder
// gives; the driver's user client knows its callers; a driver that crashes the kernel is a recorded
// panic, after which the machine boots again on a sound volume.
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/machine/Machine.h"
#include "platform/testing/TestSupport.h"
#include "tests/E2EHfsMachine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <filesystem>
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
