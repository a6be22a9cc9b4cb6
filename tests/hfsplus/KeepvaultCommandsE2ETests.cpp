// quiescor's Keepvault and user-mapping commands run as root from a shell on a booted, thawed HFS+
// machine with the build installed, with the machine's own hdiutil and directory: the Keepvaults the
// first-run settings ask for are made with their owners and modes, mounted, recorded and listed; one is
// resized, removed, then all of them; a user's home goes to his Keepvault and back to the boot volume.
#include "platform/core/PropertyList.h"
#include "platform/testing/TestSupport.h"
#include "tests/hfsplus/E2EInstalledMachine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qsx::test {
namespace {

constexpr const char* kQuiescor = "/Library/Application Support/Tessaril/Quiescor/quiescor";
constexpr const char* kFolder = "/Library/Application Support/Tessaril/Quiescor/Keepvaults";
const std::string kSucceeded = "COMMAND SUCCEEDED\n";
const std::string kResized = kSucceeded + "Restart the computer before using the resized Keepvault.\n";

class KeepvaultCommandsE2E : public InstalledHfsMachineTest {
protected:
    KeepvaultCommandsE2E() : InstalledHfsMachineTest("KeepvaultCommandsE2E") { }

    // The stored record changed while the machine is down: thawed, and what the test asks for.
    void writeRecord(const std::function<void(QSXData&)>& change)
    {
        auto v = OfflineBootVolume::open(layout.diskImage(), true);
        ASSERT_TRUE(v);
        auto stored = v->records();
        ASSERT_TRUE(stored);
        stored->data.bootHow = 2;
        change(stored->data);
        ASSERT_TRUE(v->writeData(stored->data));
    }

    // Boots, makes the machine user bob and the product administrator "admin".
    void bootWithBob()
    {
        ASSERT_NO_FATAL_FAILURE(boot());
        ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
        const auto added = quiescor("root", { "-u", "x", "-p", "addUser", "admin" }, "x", "Adm1n pw");
        ASSERT_EQ(added.out, kSucceeded);
    }

    HostRun quiescor(const std::string& user, const std::vector<std::string>& args,
        const std::string& password = "Adm1n pw", const std::string& newPassword = {}) const
    {
        std::string line = "QSXPSWD=" + shellQuoted(password) + " ";
        if (!newPassword.empty())
            line += "QSXNEWPSWD=" + shellQuoted(newPassword) + " ";
        line += shellQuoted(kQuiescor);
        for (const auto& a : args)
            line += " " + shellQuoted(a);
        return shell(user, line);
    }
    HostRun asAdmin(const std::string& user, std::vector<std::string> args) const
    {
        args.insert(args.begin(), { "-u", "admin", "-p" });
        return quiescor(user, args);
    }

    // "<uid> <gid> <mode>" of a path in the machine (links not followed).
    std::string ownersAndMode(const std::string& path) const
    {
        return shell("root", "stat -c '%u %g %a' " + shellQuoted(path)).out;
    }
    std::string uidOf(const std::string& user) const
    {
        std::string id = shell(user, "id -u").out;
        if (!id.empty())
            id.pop_back();
        return id;
    }
    bool exists(const std::string& path) const { return shell("root", "test -e " + shellQuoted(path)).status == 0; }

    // Whether the machine's hdiutil gives an image's least size in 512-byte sectors, as the tool
    // reads it, in its property list as in its plain answer.
    bool limitsInSectors(const std::string& image) const
    {
        const auto plain = shell("root", "hdiutil resize -limits " + shellQuoted(image) + " | cut -f1");
        const auto plist = shell("root", "hdiutil resize -limits -plist " + shellQuoted(image));
        auto parsed = readPropertyList(std::string_view(plist.out));
        if (!parsed.ok() || !parsed->dictionary())
            return false;
        const Value* minimum = find(*parsed->dictionary(), "content-min-length");
        return minimum && minimum->isNumber() && std::to_string(minimum->uint64Value()) + "\n" == plain.out;
    }
};

TEST_F(KeepvaultCommandsE2E, KeepvaultsAreMadeListedResizedAndRemoved)
{
    ASSERT_NO_FATAL_FAILURE(writeRecord([](QSXData& d) {
        d.createKVOnFirstRun = 1;
        d.globalKVSize = 20;
        d.createUserKVOnFirstRun = 1;
        d.sizeOfUserKV = 10;
    }));
    ASSERT_NO_FATAL_FAILURE(bootWithBob());
    const std::string bob = uidOf("bob");
    ASSERT_FALSE(bob.empty());

    auto run = asAdmin("bob", { "createKeepvault" });
    EXPECT_EQ(run.out, "Insufficient privileges to run this command - run as root user.\n");
    EXPECT_EQ(run.status, 13);
    run = asAdmin("root", { "createKeepvault" });
    EXPECT_EQ(run.out, "Creating Global Keepvault\nCreating Keepvault \"bob\"\n" + kSucceeded);
    EXPECT_EQ(run.status, 0);

    // Only root reads the images; the global volume is everyone's (its owners are not looked at, so
    // they read as the unknown user), bob's is his alone.
    const std::string global = std::string(kFolder) + "/keepvault.dmg";
    const std::string bobs = std::string(kFolder) + "/bob.dmg";
    EXPECT_EQ(ownersAndMode(global), "0 0 600\n");
    EXPECT_EQ(ownersAndMode(bobs), "0 0 600\n");
    EXPECT_EQ(ownersAndMode("/Volumes/KEEPVAULT"), "99 99 1777\n");
    EXPECT_EQ(ownersAndMode("/Volumes/bob"), bob + " 20 700\n");
    EXPECT_EQ(shell("bob", "echo shared > /Volumes/KEEPVAULT/note && echo mine > /Volumes/bob/note").status, 0);

    // A second run makes nothing: the first-run flags are cleared.
    run = asAdmin("root", { "createKeepvault" });
    EXPECT_EQ(run.out, kSucceeded);

    run = asAdmin("root", { "status" });
    EXPECT_NE(run.out.find("\n        Keepvault:<bob> Size:10 MB\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n     GLOBAL KEEPVAULT INFORMATION\n        Size = 20 MB\n"), std::string::npos)
        << run.out;

    run = asAdmin("root", { "resizeKeepvault", "global", "120001" });
    EXPECT_EQ(run.out,
        "Invalid Keepvault Size\n"
        "The unit for the new size is MB and Keepvault size must be 120000 MB (120 GB) or less.\n");
    EXPECT_EQ(run.status, 22);
    run = asAdmin("root", { "resizeKeepvault", "bob", "-15" });
    EXPECT_TRUE(run.out.starts_with("Invalid Keepvault Size\n")) << run.out;
    EXPECT_EQ(run.status, 22);
    run = asAdmin("root", { "removeKeepvault", "bob" });
    EXPECT_EQ(run.out, kSucceeded);
    EXPECT_FALSE(exists(bobs));
    EXPECT_FALSE(exists("/Volumes/bob"));
    run = asAdmin("root", { "removeKeepvault", "bob" });
    EXPECT_EQ(run.out, "COMMAND FAILED (Keepvault \"bob\" does not exist)\n");
    EXPECT_EQ(run.status, 1);

    run = asAdmin("root", { "removeAllKeepvault" });
    EXPECT_EQ(run.out, kSucceeded);
    EXPECT_FALSE(exists(kFolder));
    EXPECT_FALSE(exists("/Volumes/KEEPVAULT"));
    run = asAdmin("root", { "removeAllKeepvault" });
    EXPECT_EQ(run.out, "COMMAND FAILED (No Keepvault to remove)\n");
    EXPECT_EQ(run.status, 2);

    ASSERT_NO_FATAL_FAILURE(shutdown());
    auto stored = records();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data.hasGlbKeepvault, 0);
    EXPECT_EQ(stored->data.createKVOnFirstRun, 0);
    EXPECT_EQ(stored->data.createUserKVOnFirstRun, 0);
    EXPECT_EQ(stored->data.globalKVSize, 0u);
    for (const UsrKvSpc& slot : stored->data.userKeepvault)
        EXPECT_EQ(slot.name[0], 0);
}

// Resized, bob's Keepvault keeps what he wrote and is mounted again; a size below what it holds, or
// past the largest, is refused.
TEST_F(KeepvaultCommandsE2E, AKeepvaultIsResizedAndKeepsItsContents)
{
    ASSERT_NO_FATAL_FAILURE(writeRecord([](QSXData& d) {
        d.createUserKVOnFirstRun = 1;
        d.sizeOfUserKV = 10;
    }));
    ASSERT_NO_FATAL_FAILURE(bootWithBob());
    ASSERT_EQ(asAdmin("root", { "createKeepvault" }).out, "Creating Keepvault \"bob\"\n" + kSucceeded);
    const std::string bobs = std::string(kFolder) + "/bob.dmg";
    if (!limitsInSectors(bobs))
        GTEST_SKIP()
            << "the machine's hdiutil gives an image's least size in bytes, not in the 512-byte sectors the tool reads";
    ASSERT_EQ(shell("bob", "echo mine > /Volumes/bob/note && head -c 3000000 /dev/zero > /Volumes/bob/big").status, 0);

    auto run = asAdmin("root", { "resizeKeepvault", "bob", "15" });
    EXPECT_EQ(run.out, kResized);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(shell("root", "stat -c '%s' " + shellQuoted(bobs)).out, "14999552\n");
    EXPECT_EQ(shell("bob", "cat /Volumes/bob/note").out, "mine\n") << "mounted again after the resize";
    // Its 3 MB of files take more than 2 MB of the volume.
    run = asAdmin("root", { "resizeKeepvault", "bob", "2" });
    EXPECT_TRUE(
        run.out.starts_with("Invalid Keepvault Size\nThe unit for the new size is MB and Keepvault size must be "))
        << run.out;
    EXPECT_TRUE(run.out.ends_with(" MB or greater to contain the contents of the Keepvault \"bob\".\n")) << run.out;
    EXPECT_EQ(run.status, 22);
    run = asAdmin("root", { "status" });
    EXPECT_NE(run.out.find("\n        Keepvault:<bob> Size:15 MB\n"), std::string::npos) << run.out;
}

// bob's home goes to his Keepvault, with his Documents that lived in the shared folder, and back to the
// boot volume: the home attribute, the owners, the modes and the links follow.
TEST_F(KeepvaultCommandsE2E, AUsersHomeGoesToHisKeepvaultAndBack)
{
    ASSERT_NO_FATAL_FAILURE(writeRecord([](QSXData& d) {
        d.createUserKVOnFirstRun = 1;
        d.sizeOfUserKV = 20;
    }));
    ASSERT_NO_FATAL_FAILURE(bootWithBob());
    ASSERT_EQ(asAdmin("root", { "createKeepvault" }).out, "Creating Keepvault \"bob\"\n" + kSucceeded);
    ASSERT_EQ(shell("bob", "mkdir -p /Users/bob/Desktop && echo desk > /Users/bob/Desktop/note").status, 0);
    ASSERT_EQ(shell("root",
                  "mkdir -p /Users/Shared/bob/Documents && echo paper > /Users/Shared/bob/Documents/paper && "
                  "chown -R "
                      + uidOf("bob") + " /Users/Shared/bob && ln -s /Users/Shared/bob/Documents /Users/bob/Documents")
                  .status,
        0);
    const std::string homeMode = ownersAndMode("/Users/bob");

    auto run = asAdmin("root", { "mapAllUsers", "admin", "Tiger" });
    EXPECT_EQ(run.out, "Partition does not exist\nCOMMAND FAILED\n");
    EXPECT_EQ(run.status, 2);
    run = asAdmin("bob", { "mapAllUsers", "standard", "userkeepvault" });
    EXPECT_EQ(run.out, "\nInsufficient privileges to run this command - run as root user\nCOMMAND FAILED\n");
    EXPECT_EQ(run.status, 13);

    run = asAdmin("root", { "mapAllUsers", "standard", "userkeepvault" });
    EXPECT_EQ(run.out, "Mapping user bob\n" + kSucceeded);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(homeOf("bob"), "/Volumes/bob/Users/bob");
    EXPECT_FALSE(exists("/Users/bob"));
    EXPECT_EQ(ownersAndMode("/Volumes/bob/Users/bob"), homeMode);
    EXPECT_EQ(shell("bob", "cat /Volumes/bob/Users/bob/Desktop/note /Volumes/bob/Users/bob/Documents/paper").out,
        "desk\npaper\n");
    EXPECT_EQ(
        shell("root", "test -d /Volumes/bob/Users/bob/Documents && test ! -L /Volumes/bob/Users/bob/Documents").status,
        0)
        << "the Documents that lived elsewhere travel with the home";
    EXPECT_FALSE(exists("/Users/Shared/bob/Documents"));

    run = asAdmin("root", { "mapAllUsers", "standard", "userkeepvault" });
    EXPECT_EQ(run.out, "Mapping user bob\nUser bob is already on /Volumes/userkeepvault.\n" + kSucceeded);

    run = asAdmin("root", { "mapAllUsers", "standard", "Macintosh HD" });
    EXPECT_EQ(run.out, "Mapping user bob\n" + kSucceeded);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(homeOf("bob"), "/Users/bob");
    EXPECT_EQ(ownersAndMode("/Users/bob"), homeMode);
    EXPECT_EQ(shell("bob", "cat /Users/bob/Desktop/note /Users/bob/Documents/paper").out, "desk\npaper\n");
    EXPECT_FALSE(exists("/Volumes/bob/Users/bob"));

    run = asAdmin("root", { "mapAllUsers", "standard", "Macintosh HD" });
    EXPECT_EQ(run.out, "Mapping user bob\nUser bob is already on /Volumes/Macintosh HD.\n" + kSucceeded);
    run = asAdmin("root", { "mapAllUsers", "admin", "Macintosh HD" });
    EXPECT_EQ(run.out, "No users could be moved.\nUsers to move must be located on boot volume.\nCOMMAND FAILED\n");
    EXPECT_EQ(run.status, 22);
}

// The Keepvaults are mounted again at every boot: what bob writes to his Keepvault in a frozen start
// stays, while his home on the frozen boot volume does not.
TEST_F(KeepvaultCommandsE2E, KeepvaultsComeBackAfterARestartAndKeepWhatAFrozenStartWrote)
{
    ASSERT_NO_FATAL_FAILURE(writeRecord([](QSXData& d) {
        d.createKVOnFirstRun = 1;
        d.globalKVSize = 20;
        d.createUserKVOnFirstRun = 1;
        d.sizeOfUserKV = 10;
    }));
    ASSERT_NO_FATAL_FAILURE(bootWithBob());
    ASSERT_EQ(asAdmin("root", { "createKeepvault" }).status, 0);
    ASSERT_EQ(asAdmin("root", { "bootFrozen" }).out, kSucceeded);
    ASSERT_NO_FATAL_FAILURE(restart());
    // A job of the boot mounts them; the machine is up before it has run.
    auto bothMounted = [&] { return shell("root", "test -d /Volumes/KEEPVAULT -a -d /Volumes/bob").status == 0; };
    ASSERT_TRUE(qsx::testing::waitUntil(bothMounted));
    EXPECT_EQ(ownersAndMode("/Volumes/KEEPVAULT"), "99 99 1777\n");
    EXPECT_EQ(ownersAndMode("/Volumes/bob"), uidOf("bob") + " 20 700\n");
    ASSERT_EQ(shell("bob", "echo kept > /Volumes/bob/note && echo gone > /Users/bob/note").status, 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(qsx::testing::waitUntil(bothMounted));
    EXPECT_EQ(shell("bob", "cat /Volumes/bob/note").out, "kept\n");
    EXPECT_FALSE(exists("/Users/bob/note"));
}

// A machine with a second internal HFS+ volume, "Tiger", which the driver lists with the boot volume.
class KeepvaultCommandsWithTwoVolumesE2E : public KeepvaultCommandsE2E {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(createInstalledHfsMachine(288 * kMiB, { { "Tiger", 32 * kMiB } })); }
};

// The home goes to the other volume and back.
TEST_F(KeepvaultCommandsWithTwoVolumesE2E, AUsersHomeGoesToAnotherVolumeAndBack)
{
    ASSERT_NO_FATAL_FAILURE(writeRecord([](QSXData&) {}));
    ASSERT_NO_FATAL_FAILURE(bootWithBob());
    ASSERT_EQ(shell("bob", "mkdir -p /Users/bob/Desktop && echo desk > /Users/bob/Desktop/note").status, 0);
    auto run = asAdmin("root", { "mapAllUsers", "standard", "Tiger" });
    EXPECT_EQ(run.out, "Mapping user bob\n" + kSucceeded);
    EXPECT_EQ(homeOf("bob"), "/Volumes/Tiger/Users/bob");
    EXPECT_EQ(shell("bob", "cat /Volumes/Tiger/Users/bob/Desktop/note").out, "desk\n");
    run = asAdmin("root", { "mapAllUsers", "standard", "Macintosh HD" });
    EXPECT_EQ(run.out, "Mapping user bob\n" + kSucceeded);
    EXPECT_EQ(homeOf("bob"), "/Users/bob");
    EXPECT_EQ(shell("bob", "cat /Users/bob/Desktop/note").out, "desk\n");
}

} // namespace
} // namespace qsx::test
