// The local users offered for Keepvaults, read from a directory on a temporary machine root: the host's
// own accounts never appear.
#include "apfs/admin-app/core/SystemUser.h"

#include "platform/services/directory/Directory.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qsx::app {
namespace {

using directory::Directory;
using directory::RecordType;

// Accounts are created through Directory on the temporary machine root and then bent into special
// cases by overwriting single attributes. SystemUser::users() reads them back, its argument naming
// the account to mark as current.
class SystemUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(machineRoot.ok());
        // Every added account gets a password that no test checks, so one hash round keeps the
        // setup quick.
        Directory::setHashIterationsForTesting(1);
    }

    // A failed ASSERT here ends only this helper and the test goes on, so the name in the message
    // tells which account is missing.
    void addUser(const std::string& name, const std::string& realName, bool admin)
    {
        ASSERT_TRUE(Directory::addUser(name, realName, "pw", admin)) << name;
    }
    // Replaces the attribute's whole list of values; an empty array leaves the account without
    // one.
    void set(const std::string& name, const char* attribute, Array values)
    {
        ASSERT_TRUE(Directory::setAttribute(RecordType::Users, name, attribute, std::move(values))) << name << " " << attribute;
    }

    qsx::testing::MachineRoot machineRoot;
};

TEST_F(SystemUserTest, ListsOrdinaryLocalAccountsWithTheirKeepvaultOwnership)
{
    // Ids are handed out in order from 501, so nogid, the sixth, gets 506. Two accounts must drop
    // out: dora, whose id is lowered to 500, just under the threshold, and eve, whose home is
    // /dev/null although her id of 900 would pass.
    addUser("anna", "Anna Admin", true); // 501
    addUser("bob", "Bob Standard", false);
    addUser("carl", "Carl", false);
    addUser("dora", "Dora", false);
    addUser("eve", "Eve", false);
    addUser("nogid", "No Group", false);
    set("anna", directory::kOriginalNodeName, { Value("/Active Directory/EXAMPLE") });
    set("bob", directory::kPicture, { Value("/Library/User Pictures/Animals/Eagle.tif") });
    set("bob", directory::kOriginalHomeDirectory, { Value("<home_dir><url>smb://server/bob</url></home_dir>") });
    set("carl", directory::kJPEGPhoto, { Value(Data { 0xff, 0xd8, 0xff, 0xe0 }) });
    set("carl", directory::kPrimaryGroupID, { Value("80") });
    set("dora", directory::kUniqueID, { Value("500") });
    set("eve", directory::kNFSHomeDirectory, { Value("/dev/null") });
    set("eve", directory::kUniqueID, { Value("900") });
    set("nogid", directory::kPrimaryGroupID, {});

    struct Expected {
        std::string shortName, fullName, uid, gid, groupName, home, info;
        bool admin, mobile, current;
    };
    // Compared by index, so the order counts too. anna is mobile through her original node and bob
    // through his original home. anna is an administrator with group 20, carl only through group
    // 80, as he was added without the right. nogid, with no group stored, comes out as 20, staff.
    const std::vector<Expected> expected = {
        { "anna", "Anna Admin", "501", "20", "staff", "/Users/anna", "Admin,Mobile (Current User)", true, true, true },
        { "bob", "Bob Standard", "502", "20", "staff", "/Users/bob", "Standard,Mobile", false, true, false },
        // The primary group is the administrators': its group, and a member of it.
        { "carl", "Carl", "503", "80", "admin", "/Users/carl", "Admin", true, false, false },
        { "nogid", "No Group", "506", "20", "staff", "/Users/nogid", "Standard", false, false, false },
    };

    auto users = SystemUser::users("anna");
    // Fatal, because the loop and the image checks below index into the list.
    ASSERT_EQ(users.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        const SystemUser& u = *users[i];
        SCOPED_TRACE(e.shortName);
        EXPECT_EQ(u.shortName, e.shortName);
        EXPECT_EQ(u.fullName, e.fullName);
        EXPECT_EQ(u.uid, e.uid);
        EXPECT_EQ(u.gid, e.gid);
        EXPECT_EQ(u.groupName, e.groupName);
        EXPECT_EQ(u.homeFolder, e.home);
        EXPECT_EQ(u.admin, e.admin);
        EXPECT_EQ(u.mobile, e.mobile);
        EXPECT_EQ(u.current, e.current);
        EXPECT_EQ(u.info(), e.info);
        EXPECT_EQ(u.permissions, 0700);
        EXPECT_FALSE(u.isGlobalKeepvaultUser());
    }

    // anna has no picture attribute and gets the system image. For bob the test creates no picture
    // file: the path is passed on as stored, and likewise carl's bytes come through unchanged.
    EXPECT_EQ(users[0]->image, (UserImage { UserImage::Kind::System, "User", {}, {} }));
    EXPECT_EQ(users[1]->image.kind, UserImage::Kind::PictureFile);
    EXPECT_EQ(users[1]->image.picturePath, "/Library/User Pictures/Animals/Eagle.tif");
    EXPECT_EQ(users[2]->image.kind, UserImage::Kind::JPEGData);
    EXPECT_EQ(users[2]->image.jpegData, (Data { 0xff, 0xd8, 0xff, 0xe0 }));
}

TEST_F(SystemUserTest, TheSystemAccountsAndTheHostsAccountsAreNeverListed)
{
    // A fresh machine has root and daemon alone; the host running the tests has more (and "nobody",
    // whose id would pass the 501 threshold).
    EXPECT_TRUE(SystemUser::users("root").empty());
    // With an empty real name the full name falls back to the short one.
    addUser("ann", "", false);
    auto users = SystemUser::users("root");
    // root stays out of the list even when it is the current user.
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0]->shortName, "ann");
    EXPECT_EQ(users[0]->fullName, "ann");
    EXPECT_FALSE(users[0]->current);
}

TEST_F(SystemUserTest, TheSharedKeepvaultsPseudoUser)
{
    // A real account is needed here, or the loop at the end would have nothing to look at.
    addUser("anna", "Anna", true);
    // This user is built apart from the directory's accounts and users() does not include it, so
    // code that offers both must add it itself.
    auto global = SystemUser::globalKeepvaultUser();
    ASSERT_TRUE(global);
    EXPECT_TRUE(global->isGlobalKeepvaultUser());
    EXPECT_EQ(global->shortName, "KEEPVAULT");
    EXPECT_EQ(global->fullName, "Global Keepvault");
    EXPECT_EQ(global->uid, "0");
    EXPECT_EQ(global->gid, "80");
    EXPECT_EQ(global->groupName, "admin");
    // Open to everyone, where an ordinary user's entry has 0700.
    EXPECT_EQ(global->permissions, 0777);
    EXPECT_EQ(global->image, (UserImage { UserImage::Kind::System, "Everyone", {}, {} }));
    // Neither "Admin" nor "Standard" is shown, although its group is admin.
    EXPECT_EQ(global->info(), "");
    for (const auto& u : SystemUser::users("anna"))
        EXPECT_FALSE(u->isGlobalKeepvaultUser() || u->shortName == "KEEPVAULT");
}

} // namespace
} // namespace qsx::app
