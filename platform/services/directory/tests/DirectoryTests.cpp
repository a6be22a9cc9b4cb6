// The local directory on a temporary machine root.
#include "platform/services/directory/Directory.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace qsx;
using namespace qsx::directory;

namespace {

// Gives each test its own machine root, because GoogleTest builds a new fixture object per test.
// The directory therefore starts without records, and the first call a test makes seeds it.
class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running without a usable root.
        ASSERT_TRUE(m_root.ok());
        // Every addUser with a password derives a hash, so a low count keeps the tests quick.
        Directory::setHashIterationsForTesting(1000);
    }
    // Turns a Mac path into its place under the temporary root, so a test can inspect or remove
    // files behind the API's back.
    std::string host(const std::string& macPath) { return m_root.host(macPath); }
    qsx::testing::MachineRoot m_root;
};

// No setup call is made: groups() itself triggers the seeding. Comparing whole lists also checks
// the order by id and fails if even one extra account shows up.
TEST_F(DirectoryTest, SeedsAMacLikeDirectoryAndNothingOfTheHost)
{
    auto groups = Directory::groups();
    ASSERT_TRUE(groups);
    std::vector<std::pair<std::string, gid_t>> got;
    for (auto& g : *groups)
        got.emplace_back(g.name, g.gid);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, gid_t>> { { "wheel", 0 }, { "daemon", 1 }, { "staff", 20 }, { "admin", 80 } }));
    auto users = Directory::users();
    ASSERT_TRUE(users);
    std::vector<std::string> names;
    for (auto& u : *users)
        names.push_back(u.name);
    EXPECT_EQ(names, (std::vector<std::string> { "root", "daemon" }));
    // Unix hosts commonly have a "nobody" account, so finding it here would mean the host's
    // database was read.
    EXPECT_FALSE(Directory::user("nobody"));
    EXPECT_EQ(Directory::user(0u)->home, "/var/root");
    EXPECT_FALSE(Directory::user(0u)->hasPassword);
    EXPECT_TRUE(std::filesystem::exists(host("/private/var/db/dslocal/nodes/Default/groups/admin.plist")));
}

TEST_F(DirectoryTest, AddedUsersGetMacIdsHomesAndGroups)
{
    // valueOr(0u) turns a failed add into 0, which can't pass for 501.
    ASSERT_EQ(Directory::addUser("anna", "Anna A", "secret", true).valueOr(0u), 501u);
    ASSERT_EQ(Directory::addUser("bob", "", "pw", false).valueOr(0u), 502u);
    auto taken = Directory::addUser("anna", "Again", "x", false);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(isPosixError(taken.error(), DarwinErrno::kEEXIST));

    auto bob = Directory::user("bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->uid, 502u);
    EXPECT_EQ(bob->gid, kStaffGroupId);
    EXPECT_EQ(bob->home, "/Users/bob");
    // Bob was added with an empty real name, so the record name stands in for it.
    EXPECT_EQ(bob->realName, "bob");
    EXPECT_EQ(Directory::user(501u)->realName, "Anna A");

    struct Membership {
        const char* user;
        const char* group;
        bool member;
    };
    // Staff is also bob's primary group, so that row holds by either membership rule; anna's admin
    // row depends on the member list, as her primary group is staff.
    for (const Membership& m : std::initializer_list<Membership> {
             { "anna", "admin", true }, { "anna", "staff", true }, { "bob", "admin", false }, { "bob", "staff", true },
             { "root", "wheel", true }, { "bob", "wheel", false } }) {
        auto r = Directory::isMember(m.user, m.group);
        ASSERT_TRUE(r) << m.user << " " << m.group;
        EXPECT_EQ(*r, m.member) << m.user << " in " << m.group;
    }
    // A missing user is an error, not a plain false, so callers can tell "not a member" from "no
    // such user".
    EXPECT_TRUE(isPosixError(Directory::isMember("carol", "admin").error(), DarwinErrno::kENOENT));

    // A freed id is handed out again; ids stay unique.
    ASSERT_TRUE(Directory::deleteUser("anna"));
    EXPECT_TRUE(isPosixError(Directory::isMember("anna", "admin").error(), DarwinErrno::kENOENT));
    // Deleting a user must also clear the name from the member lists; otherwise a later user
    // called anna would inherit admin rights.
    auto admins = Directory::group("admin")->members;
    EXPECT_EQ(std::count(admins.begin(), admins.end(), "anna"), 0);
    // Bob still holds 502 and anna's 501 is free, so the lowest free id is 501, not 503.
    EXPECT_EQ(Directory::addUser("carol", "Carol", "pw", false).valueOr(0u), 501u);
}

TEST_F(DirectoryTest, PasswordsAreSaltedAndKeptOutOfTheReadableRecord)
{
    ASSERT_TRUE(Directory::addUser("anna", "Anna", "correct horse", false));
    ASSERT_TRUE(Directory::addUser("bob", "Bob", "correct horse", false));
    struct Case {
        const char* user;
        const char* password;
        bool ok;
    };
    // The rows cover a password one letter short, a different case, an empty one, root with no
    // password set, a missing user and a name that is not valid. All of these must give plain
    // false, and root's empty password must not match its absent one.
    for (const Case& c : std::initializer_list<Case> { { "anna", "correct horse", true }, { "anna", "correct hors", false },
             { "anna", "", false }, { "anna", "Correct horse", false }, { "root", "", false }, { "root", "x", false },
             { "carol", "correct horse", false }, { "../anna", "correct horse", false } })
        EXPECT_EQ(Directory::verifyPassword(c.user, c.password), c.ok) << c.user << "/" << c.password;

    auto record = readFile(host("/private/var/db/dslocal/nodes/Default/users/anna.plist"));
    ASSERT_TRUE(record);
    EXPECT_EQ(std::string(record->begin(), record->end()).find("PBKDF2"), std::string::npos);
    auto a = readFile(host("/private/var/db/shadow/hash/anna.plist"));
    auto b = readFile(host("/private/var/db/shadow/hash/bob.plist"));
    ASSERT_TRUE(a && b);
    // Both users have the same password, so equal files would mean the salt was not random per
    // user.
    EXPECT_NE(*a, *b) << "same password, same salt";
    struct stat st {};
    ASSERT_EQ(::stat(host("/private/var/db/shadow/hash/anna.plist").c_str(), &st), 0);
    // The mask drops the file type bits and leaves only the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(Directory::setPassword("anna", "new one"));
    EXPECT_FALSE(Directory::verifyPassword("anna", "correct horse"));
    EXPECT_TRUE(Directory::verifyPassword("anna", "new one"));
    ASSERT_TRUE(Directory::setPassword("anna", ""));
    // Once the password is removed, an empty string must not count as the right one.
    EXPECT_FALSE(Directory::verifyPassword("anna", ""));
    EXPECT_FALSE(Directory::user("anna")->hasPassword);
}

TEST_F(DirectoryTest, BadNamesAreRefusedBeforeTouchingFiles)
{
    // The last name is 26 letters plus 6 digits, 32 bytes, one over the limit of 31. The others
    // break the rules on emptiness, first character or allowed characters.
    for (const char* name : { "", "../etc", "a/b", ".hidden", "-x", "with space", "abcdefghijklmnopqrstuvwxyz123456" }) {
        auto r = Directory::addUser(name, "", "pw", false);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(isPosixError(r.error(), DarwinErrno::kEINVAL)) << name;
        EXPECT_FALSE(Directory::user(name)) << name;
    }
    EXPECT_TRUE(Directory::isValidRecordName("anna.b-c_1"));
}

TEST_F(DirectoryTest, AttributesQueriesAndChangesBehindTheApiAreSeen)
{
    ASSERT_TRUE(Directory::addUser("anna", "Anna", "pw", true));
    ASSERT_TRUE(Directory::addUser("bob", "Bob", "pw", false));
    ASSERT_TRUE(Directory::setAttribute(RecordType::Users, "anna", kNFSHomeDirectory, { Value("/Volumes/Data/Users/anna") }));
    ASSERT_TRUE(Directory::setAttribute(RecordType::Users, "anna", kJPEGPhoto, { Value(Data { 0xff, 0xd8 }) }));
    ASSERT_TRUE(Directory::setAttribute(RecordType::Users, "bob", kOriginalNodeName, { Value("/LDAPv3/server") }));
    auto anna = Directory::user("anna");
    ASSERT_TRUE(anna);
    EXPECT_EQ(anna->home, "/Volumes/Data/Users/anna");
    EXPECT_EQ(anna->jpegPhoto, (Data { 0xff, 0xd8 }));

    struct Refused {
        const char* attribute;
        Value value;
    };
    // In turn: an attribute that can't be changed, a number with a trailing letter, an integer
    // where a string belongs, and data where an id belongs.
    for (const Refused& r : { Refused { kRecordName, Value("x") }, Refused { kUniqueID, Value("12a") }, Refused { kRealName, Value(5) },
             Refused { kPrimaryGroupID, Value(Data { 1 }) } })
        EXPECT_TRUE(isPosixError(Directory::setAttribute(RecordType::Users, "bob", r.attribute, { r.value }).error(), DarwinErrno::kEINVAL))
            << r.attribute;

    auto mobile = Directory::query(RecordType::Users, kOriginalNodeName, "/LDAPv3/server");
    ASSERT_TRUE(mobile);
    ASSERT_EQ(mobile->size(), 1u);
    EXPECT_EQ((*mobile)[0].name, "bob");
    // Four users exist by now (root, daemon, anna, bob), so a single result shows that the limit
    // cut the list.
    auto one = Directory::query(RecordType::Users, {}, {}, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
    // A group keeps its own gid under PrimaryGroupID, stored as a string, hence "80" and not a
    // number.
    auto byId = Directory::query(RecordType::Groups, kPrimaryGroupID, "80", 1);
    ASSERT_TRUE(byId && byId->size() == 1);
    EXPECT_EQ((*byId)[0].name, "admin");

    // Another process removes bob's record: the next read sees it gone.
    std::filesystem::remove(host("/private/var/db/dslocal/nodes/Default/users/bob.plist"));
    EXPECT_TRUE(isPosixError(Directory::user("bob").error(), DarwinErrno::kENOENT));
}

// Adds users from several threads at once, to check that choosing an id and writing the records
// happen as one step under the folder lock.
TEST_F(DirectoryTest, ConcurrentAddsGetDistinctIds)
{
    constexpr int kThreads = 6;
    std::vector<uid_t> ids(kThreads, 0);
    std::vector<std::thread> threads;
    // Thread i writes only ids[i] and the vector never grows while they run, so the results need
    // no lock.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([i, &ids] { ids[i] = Directory::addUser("user" + std::to_string(i), "", "pw", false).valueOr(0u); });
    for (auto& t : threads)
        t.join();
    std::set<uid_t> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
    EXPECT_EQ(*distinct.begin(), 501u);
    // Six distinct ids with lowest 501 and highest 506 leave no gap. A failed add would have left
    // a 0 and broken the check on the lowest.
    EXPECT_EQ(*distinct.rbegin(), 501u + kThreads - 1);
    // 1 + 6 = 7 members. A lost update to the shared staff record would leave fewer, even with
    // distinct ids.
    EXPECT_EQ(Directory::group("staff")->members.size(), 1u + kThreads); // root and every user
}

} // namespace

// The file layer takes the directory's names as owners and groups, as a Mac's file manager does.
TEST(DirectoryAccounts, TheFileLayerGivesItemsToTheDirectorysUsersAndGroupsByName)
{
    qsx::testing::MachineRoot root;
    ASSERT_TRUE(root.ok());
    Directory::setHashIterationsForTesting(1000);
    ASSERT_EQ(Directory::addUser("lab1", "Lab One", "pw", false).valueOr(0u), 501u);
    auto made = files::makeFolders("/Users/lab1/Documents", 0755, { "lab1", "staff" });
    ASSERT_TRUE(made) << errorDescription(made.error());
    // No user lab2 exists, and the file layer reports an unknown owner name as EINVAL, not ENOENT.
    auto unknown = files::makeFolder("/Users/x", 0755, { "lab2", "staff" });
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(isPosixError(unknown.error(), DarwinErrno::kEINVAL));
    // Changing an owner needs root, so without it only the id comparison below is skipped; the
    // checks above have already run.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder away needs root";
    EXPECT_EQ(files::status("/Users/lab1/Documents")->uid, 501u);
    EXPECT_EQ(files::status("/Users/lab1/Documents")->gid, 20u);
}
