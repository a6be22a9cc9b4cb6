// The product's main job on a booted machine, as an administrator does it: a client obtains the thaw
// right through the console user's agent and asks quiescord to freeze; what users change is gone at
// every restart until the computer (or one volume) is thawed, after which changes last.
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/services/disk/DiskStateStore.h"
#include "tests/apfs/E2EAdministrator.h"
#include "tests/E2EMachine.h"

#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kData = "/System/Volumes/Data";
constexpr const char* kWork = "/Volumes/Work";
// The volumes' names in the disk world.
constexpr const char* kDataName = "Macintosh HD - Data";
constexpr const char* kSystemName = "Macintosh HD";

// The admin client inside the machine as `user`: what it printed (its first line).
std::string admin(const E2EMachine& m, std::vector<std::string> args, const std::string& user = kAdministrator)
{
    std::string out = adminClient(m, std::move(args), user);
    return out.substr(0, out.find('\n'));
}

void prepare(const E2EMachine& m)
{
    const std::string adminUid = addAdministrator(m);
    ASSERT_EQ(m.exec({ "/usr/sbin/diskutil", "apfs", "addVolume", "disk1", "APFS", "Work" }), 0);
    // A folder of the user's own on each volume the freeze covers.
    for (const char* v : { kData, kWork })
        ASSERT_EQ(m.exec({ "/bin/sh", "-c", std::string("mkdir '") + v + "/drop' && chown " + adminUid + " '" + v + "/drop'" }), 0) << v;
    logInAdministrator(m);
}

// What a user does to a volume between restarts: creates a file, edits one and deletes one.
void changeAsUser(const E2EMachine& m, const std::string& volume, const std::string& tag)
{
    const std::string drop = volume + "/drop";
    ASSERT_EQ(m.exec({ "/bin/sh", "-c",
                  "echo " + tag + " > '" + drop + "/new-" + tag + "' && echo " + tag + " > '" + drop + "/edited' && rm -f '" + drop + "/deleted'" },
                  kAdministrator),
        0) << volume;
}

} // namespace

TEST(FreezeThawE2E, FrozenComputerForgetsUsersChangesUntilThawed)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NO_FATAL_FAILURE(prepare(m));
    for (const char* v : { kData, kWork })
        ASSERT_EQ(m.exec({ "/bin/sh", "-c", std::string("cd '") + v + "/drop' && echo before > edited && echo before > deleted" }, kAdministrator), 0);
    EXPECT_EQ(admin(m, { "status" }), "status 3");

    auto from = m.logEnd();
    ASSERT_EQ(admin(m, { "freeze" }), "ok");
    EXPECT_EQ(admin(m, { "status" }), "status 1");
    auto snapshots = snapshotsByVolume(m);
    for (const char* name : { kDataName, "Work" }) {
        EXPECT_EQ(snapshots[name].names, std::vector<std::string> { kFreezePoint }) << name;
        EXPECT_TRUE(snapshots[name].armed) << name;
    }
    for (const char* name : { kSystemName, "Holdbay" })
        EXPECT_TRUE(snapshots[name].names.empty()) << name;
    auto prefs = quiescordPreferences(m);
    ASSERT_TRUE(prefs);
    EXPECT_TRUE(find(*prefs, "Frozen") && find(*prefs, "Frozen")->boolValue());
    EXPECT_NE(m.waitForLog("Volume \"Work\" frozen", from), "");

    for (const char* v : { kData, kWork })
        changeAsUser(m, v, "frozen");
    const auto beforeRestart = m.logEnd();
    restartAndWait(m, 2, "Volume \"Work\" is frozen");
    // Each volume is reverted and armed again as its mount is heard, in whatever order they come.
    EXPECT_NE(m.waitForLog("Volume \"" + std::string(kDataName) + "\" is frozen", beforeRestart), "");
    for (const char* v : { kData, kWork }) {
        SCOPED_TRACE(v);
        const std::string drop = std::string(v) + "/drop";
        EXPECT_EQ(readMacFile(m, drop + "/new-frozen"), "<missing>");
        EXPECT_EQ(readMacFile(m, drop + "/edited"), "before\n");
        EXPECT_EQ(readMacFile(m, drop + "/deleted"), "before\n");
    }
    snapshots = snapshotsByVolume(m);
    EXPECT_TRUE(snapshots[kDataName].armed && snapshots["Work"].armed) << "re-armed at mount";
    // The Holdbay that holds them is mounted again by holdbayd, on its own time after the restart.
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return (prefs = quiescordPreferences(m)).has_value(); }));
    EXPECT_TRUE(find(*prefs, "Frozen") && find(*prefs, "Frozen")->boolValue());
    EXPECT_EQ(admin(m, { "status" }), "status 1");

    // Thaw: still frozen until the restart, which deletes the renamed snapshots; then changes last.
    ASSERT_NO_FATAL_FAILURE(logInAdministrator(m));
    ASSERT_EQ(admin(m, { "thaw" }), "ok");
    EXPECT_EQ(admin(m, { "status" }), "status 7");
    EXPECT_EQ(snapshotsByVolume(m)["Work"].names, std::vector<std::string> { kWillBeThawed });
    restartAndWait(m, 3, "Volume \"Work\" is now thawed");
    EXPECT_EQ(admin(m, { "status" }), "status 3");
    snapshots = snapshotsByVolume(m);
    for (const char* name : { kDataName, "Work" })
        EXPECT_TRUE(snapshots[name].names.empty()) << name;
    for (const char* v : { kData, kWork })
        changeAsUser(m, v, "thawed");
    restartAndWait(m, 4);
    restartAndWait(m, 5);
    for (const char* v : { kData, kWork }) {
        SCOPED_TRACE(v);
        EXPECT_EQ(readMacFile(m, std::string(v) + "/drop/new-thawed"), "thawed\n");
        EXPECT_EQ(readMacFile(m, std::string(v) + "/drop/edited"), "thawed\n");
        EXPECT_EQ(readMacFile(m, std::string(v) + "/drop/deleted"), "<missing>");
    }
}

// One volume thawed while the computer stays frozen, then frozen again; the System volume's URL stands
// for the Data volume of its group.
TEST(FreezeThawE2E, OneVolumeThawsAndFreezesWhileTheComputerStaysFrozen)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NO_FATAL_FAILURE(prepare(m));
    ASSERT_EQ(admin(m, { "freeze" }), "ok");

    ASSERT_EQ(admin(m, { "thaw-volume", kWork }), "ok");
    EXPECT_EQ(admin(m, { "status" }), "status 5");
    restartAndWait(m, 2, "Volume \"Work\" is now thawed");
    changeAsUser(m, kWork, "work");
    changeAsUser(m, kData, "data");
    restartAndWait(m, 3, std::string("Volume \"") + kDataName + "\" is frozen");
    EXPECT_EQ(readMacFile(m, std::string(kWork) + "/drop/new-work"), "work\n");
    EXPECT_EQ(readMacFile(m, std::string(kData) + "/drop/new-data"), "<missing>");
    EXPECT_EQ(admin(m, { "status" }), "status 1");

    // Frozen again: the volume gets a new freeze point.
    ASSERT_NO_FATAL_FAILURE(logInAdministrator(m));
    ASSERT_EQ(admin(m, { "freeze-volume", kWork }), "ok");
    auto snapshots = snapshotsByVolume(m);
    EXPECT_EQ(snapshots["Work"].names, std::vector<std::string> { kFreezePoint });
    EXPECT_TRUE(snapshots["Work"].armed);
    auto prefs = quiescordPreferences(m);
    ASSERT_TRUE(prefs);
    const Value* thawed = find(*prefs, "ThawedVolumes");
    EXPECT_TRUE(!thawed || !thawed->array() || thawed->array()->empty());

    // "/" is the System volume: its Data volume is what thaws.
    ASSERT_EQ(admin(m, { "thaw-volume", "/" }), "ok");
    EXPECT_EQ(snapshotsByVolume(m)[kDataName].names, std::vector<std::string> { kWillBeThawed });
    EXPECT_TRUE(snapshotsByVolume(m)[kSystemName].names.empty());
}
