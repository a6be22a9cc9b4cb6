// The Keepvault image tasks of the common library run as root on a booted HFS+ machine with the build
// installed, with the machine's own hdiutil: a user's Keepvault is made and mounted for its user, what
// the user writes there stays through a resize, and a delete takes the volume down before the image.
#include "platform/testing/TestSupport.h"
#include "tests/hfsplus/E2EInstalledMachine.h"

#include <gtest/gtest.h>

#include <string>

namespace qsx::test {
namespace {

constexpr const char* kImage = "/Library/Application\\ Support/Tessaril/Quiescor/Keepvaults/bob.dmg";
constexpr const char* kGlobalImage = "/Library/Application\\ Support/Tessaril/Quiescor/Keepvaults/keepvault.dmg";

class KeepvaultTasksE2E : public InstalledHfsMachineTest {
protected:
    KeepvaultTasksE2E() : InstalledHfsMachineTest("KeepvaultTasksE2E") { }

    HostRun task(const std::string& arguments) const
    {
        return shell("root", shellQuoted(QSX_KEEPVAULT_TASKS) + " " + arguments);
    }
};

TEST_F(KeepvaultTasksE2E, AUsersKeepvaultIsMadeMountedResizedAndDeleted)
{
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    const std::string uid = shell("bob", "id -u").out;
    ASSERT_FALSE(uid.empty());

    auto ran = task("create bob 100 10 " + uid.substr(0, uid.size() - 1) + " 20");
    ASSERT_EQ(ran.out, "true\n");
    ran = shell("root", std::string("stat -c '%u %g %a %s' ") + kImage);
    EXPECT_EQ(ran.out, "0 0 600 9999360\n");
    ran = shell("bob", "echo kept > /Volumes/bob/note && stat -c '%a' /Volumes/bob");
    ASSERT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out, "700\n");

    // The limits are read from the list hdiutil prints; a size of 0 or past the largest is refused
    // before anything runs.
    ran = task("limits bob 100");
    EXPECT_NE(ran.out, "nil\n");
    EXPECT_EQ(task("resize bob 100 0").out, "22\n");
    EXPECT_EQ(task("resize bob 100 122881").out, "22\n");
    EXPECT_EQ(task("resize nobody 100 20").out, "2\n");

    EXPECT_EQ(task("resize bob 100 20").out, "0\n");
    EXPECT_EQ(shell("root", std::string("stat -c '%s' ") + kImage).out, "19999744\n");
    EXPECT_EQ(shell("bob", "cat /Volumes/bob/note").out, "kept\n") << "mounted again after the resize";

    // A name that would leave the Keepvault folder is refused.
    EXPECT_EQ(task("create ../bob 100 10 0 0").out, "false\n");
    EXPECT_EQ(task("delete ../../../Volumes/bob 100").out, "false\n");

    EXPECT_EQ(task("delete bob 100").out, "true\n");
    EXPECT_EQ(shell("root", std::string("test ! -e /Volumes/bob && test ! -e ") + kImage).status, 0);
}

// The global Keepvault is everyone's: its volume is mounted with owners ignored, and deleting it by the
// name the tool gives it in lower case takes down "/Volumes/KEEPVAULT".
TEST_F(KeepvaultTasksE2E, TheGlobalKeepvaultIsEveryonesAndGoesByItsUpperCaseVolume)
{
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    ASSERT_EQ(task("create KEEPVAULT 0 0 0 80").out, "true\n");
    auto ran = shell("bob", "echo shared > /Volumes/KEEPVAULT/note && cat /Volumes/KEEPVAULT/note");
    EXPECT_EQ(ran.out, "shared\n");
    EXPECT_EQ(task("delete keepvault 0").out, "true\n");
    EXPECT_EQ(shell("root", "test ! -e /Volumes/KEEPVAULT && test ! -e " + std::string(kGlobalImage)).status, 0);
}

} // namespace
} // namespace qsx::test
