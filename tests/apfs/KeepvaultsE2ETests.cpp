// Keepvaults on a booted machine, as an administrator makes them: new volumes whose owner, group and mode
// are those asked, listed by quiescord, left without a freeze point by the whole-computer freeze, so that
// what users keep there survives the restarts that revert everything else; removing one deletes it.
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/services/disk/DiskStateStore.h"
#include "tests/apfs/E2EAdministrator.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kUser = "bob";
constexpr const char* kData = "/System/Volumes/Data";
// The volumes' names in the disk world.
constexpr const char* kDataName = "Macintosh HD - Data";

// The admin client inside the machine as `user`: what it printed (its first line).
std::string admin(const E2EMachine& m, std::vector<std::string> args, const std::string& user = kAdministrator)
{
    std::string out = adminClient(m, std::move(args), user);
    return out.substr(0, out.find('\n'));
}

// The administrator at the console, and a user "bob" with a folder of his own on the Data volume.
void prepare(const E2EMachine& m, std::string& bobUid)
{
    addAdministrator(m);
    HostRun bob = machineCli(m, { "user", "add", kUser, "--password", "secret-bob" });
    ASSERT_EQ(bob.status, 0) << bob.out;
    bobUid = bob.out.substr(0, bob.out.find('\n'));
    ASSERT_EQ(m.exec({ "/bin/sh", "-c", std::string("mkdir '") + kData + "/drop' && chown " + bobUid + " '" + kData + "/drop'" }), 0);
    logInAdministrator(m);
}

} // namespace

TEST(KeepvaultsE2E, KeepvaultsKeepUsersFilesOnAFrozenComputerUntilRemoved)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    std::string bobUid;
    ASSERT_NO_FATAL_FAILURE(prepare(m, bobUid));

    // The shared Keepvault and bob's, each a new volume at /Volumes/<Name> as asked.
    const std::string shared = admin(m, { "keepvault-create", "KEEPVAULT", "admin", "1777", "global" });
    const std::string own = admin(m, { "keepvault-create", kUser, "staff", "700", "user" });
    ASSERT_EQ(shared.rfind("uuid ", 0), 0u) << shared;
    ASSERT_EQ(own.rfind("uuid ", 0), 0u) << own;
    EXPECT_EQ(admin(m, { "keepvaults" }), "keepvaults KEEPVAULT,bob");
    struct Expected {
        const char* path;
        uid_t owner;
        gid_t group;
        mode_t mode;
    };
    const Expected roots[] = {
        { "/Volumes/KEEPVAULT", 0, 80, 01777 },
        { "/Volumes/bob", static_cast<uid_t>(std::stoul(bobUid)), 20, 0700 },
    };
    for (const Expected& e : roots) {
        SCOPED_TRACE(e.path);
        struct stat st {};
        ASSERT_EQ(::stat(m.layout().host(e.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, e.owner);
        EXPECT_EQ(st.st_gid, e.group);
        EXPECT_EQ(st.st_mode & 07777, e.mode);
    }
    auto prefs = quiescordPreferences(m);
    ASSERT_TRUE(prefs);
    const Value* list = find(*prefs, "Keepvaults");
    ASSERT_TRUE(list && list->array() && list->array()->size() == 2u);
    EXPECT_EQ(*list->array()->at(0).find("UUID")->string(), shared.substr(5));
    EXPECT_EQ(*list->array()->at(1).find("UUID")->string(), own.substr(5));
    // A second create of a name in use is refused and makes nothing.
    EXPECT_EQ(admin(m, { "keepvault-create", kUser, "staff", "700", "user" }), "error NSPOSIXErrorDomain 17");

    // Frozen: the Keepvaults get no freeze point.
    ASSERT_EQ(admin(m, { "freeze" }), "ok");
    auto snapshots = snapshotsByVolume(m);
    EXPECT_EQ(snapshots[kDataName].names, std::vector<std::string> { kFreezePoint });
    for (const char* name : { "KEEPVAULT", "bob" }) {
        EXPECT_TRUE(snapshots[name].names.empty()) << name;
        EXPECT_FALSE(snapshots[name].armed) << name;
    }

    // bob's files in the Keepvaults survive the restart; his file on the Data volume does not.
    for (const std::string& folder : { std::string("/Volumes/bob"), std::string("/Volumes/KEEPVAULT"), std::string(kData) + "/drop" })
        ASSERT_EQ(m.exec({ "/bin/sh", "-c", "echo kept > '" + folder + "/notes'" }, kUser), 0) << folder;
    restartAndWait(m, 2, std::string("Volume \"") + kDataName + "\" is frozen");
    EXPECT_EQ(readMacFile(m, "/Volumes/bob/notes"), "kept\n");
    EXPECT_EQ(readMacFile(m, "/Volumes/KEEPVAULT/notes"), "kept\n");
    EXPECT_EQ(readMacFile(m, std::string(kData) + "/drop/notes"), "<missing>");
    snapshots = snapshotsByVolume(m);
    EXPECT_TRUE(snapshots["bob"].names.empty());

    // Removing bob's Keepvault deletes its volume and its entry.
    ASSERT_NO_FATAL_FAILURE(logInAdministrator(m));
    EXPECT_EQ(admin(m, { "keepvault-remove", "/Volumes/bob" }), "ok");
    EXPECT_EQ(admin(m, { "keepvaults" }), "keepvaults KEEPVAULT");
    snapshots = snapshotsByVolume(m);
    EXPECT_EQ(snapshots.count("bob"), 0u);
    EXPECT_EQ(snapshots.count("KEEPVAULT"), 1u);
    EXPECT_EQ(admin(m, { "keepvault-remove", std::string(kData) }), "error NSPOSIXErrorDomain 2");
}

// A user unmounts their own Keepvault, but neither the shared one nor another user's; an administrator
// does, with the right her agent grants when authd asks her for it.
TEST(KeepvaultsE2E, OnlyItsOwnerOrAnAdministratorUnmountsAKeepvault)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    std::string bobUid;
    ASSERT_NO_FATAL_FAILURE(prepare(m, bobUid));
    ASSERT_EQ(machineCli(m, { "user", "add", "carol", "--password", "secret-carol" }).status, 0);
    ASSERT_EQ(admin(m, { "keepvault-create", "KEEPVAULT", "admin", "1777", "global" }).rfind("uuid ", 0), 0u);
    ASSERT_EQ(admin(m, { "keepvault-create", kUser, "staff", "700", "user" }).rfind("uuid ", 0), 0u);
    auto unmount = [&](const std::string& volume, const std::string& user) {
        return m.exec({ "/usr/sbin/diskutil", "unmount", volume }, user);
    };
    auto mounted = [&](const std::string& volume) { return std::filesystem::exists(m.layout().host(volume)); };

    EXPECT_NE(unmount("/Volumes/KEEPVAULT", kUser), 0);
    EXPECT_NE(unmount("/Volumes/bob", "carol"), 0);
    EXPECT_TRUE(mounted("/Volumes/KEEPVAULT"));
    EXPECT_TRUE(mounted("/Volumes/bob"));
    EXPECT_EQ(unmount("/Volumes/bob", kUser), 0);
    EXPECT_FALSE(mounted("/Volumes/bob"));

    // Away from the console nobody can ask her for the right; at it, her agent grants it.
    ASSERT_EQ(machineCli(m, { "logout", kAdministrator }).status, 0);
    EXPECT_NE(unmount("/Volumes/KEEPVAULT", kAdministrator), 0);
    EXPECT_TRUE(mounted("/Volumes/KEEPVAULT"));
    ASSERT_NO_FATAL_FAILURE(logInAdministrator(m));
    EXPECT_EQ(unmount("/Volumes/KEEPVAULT", kAdministrator), 0);
    EXPECT_FALSE(mounted("/Volumes/KEEPVAULT"));
}
