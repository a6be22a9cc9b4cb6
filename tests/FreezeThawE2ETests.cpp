// The product's main job on a booted machine, as an administrator does it: a client obtains the thaw
// right through the console user's agent and asks quiescord to freeze; what users change is gone at
// every restart until the computer (or one volume) is thawed, after which changes last.
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/services/disk/DiskStateStore.h"
#include "tests/E2EMachine.h"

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

constexpr const char* kClient = "/usr/libexec/qsx-admin-client";
constexpr const char* kAgentPlist = "/Library/LaunchAgents/com.qsx.test.admin-agent.plist";
constexpr const char* kPreferences = "/Library/Application Support/Tessaril/Private/Holdbay/Quiescor/com.tessaril.quiescord.plist";
// A volume's snapshot carries this name while the volume is frozen, and the next one from the thaw
// request until the restart that deletes it.
constexpr const char* kFreezePoint = "com.tessaril.quiescor.1B73BBE8-84E6-430E-8695-3D0767F9EE2E";
constexpr const char* kWillBeThawed = "com.tessaril.quiescor.49AD8EA2-CFBB-4AFA-918C-A005CBDFDEAD";
constexpr const char* kAdmin = "ada";
// Mount paths as seen inside the machine. The disk state is keyed by volume name instead, so the
// tests use both forms for one volume.
constexpr const char* kData = "/System/Volumes/Data";
constexpr const char* kWork = "/Volumes/Work";
// The volumes' names in the disk world.
constexpr const char* kDataName = "Macintosh HD - Data";
constexpr const char* kSystemName = "Macintosh HD";

// Puts the command's path and this copy's root before `args`, so the command acts on this test's
// machine and no other.
HostRun machineCli(const E2EMachine& m, std::vector<std::string> args)
{
    args.insert(args.begin(), { QSX_MACHINE_CLI, "-r", m.layout().root });
    return runOnHost(std::move(args));
}

// The admin client inside the machine as `user`: what it printed (its first line).
std::string admin(const E2EMachine& m, std::vector<std::string> args, const std::string& user = kAdmin)
{
    // What follows "--" is run inside the machine. The exit status is dropped, so callers judge a
    // request by the printed line alone.
    std::vector<std::string> command = { QSX_MACHINE_CLI, "-r", m.layout().root, "exec", "--user", user, "--", kClient };
    command.insert(command.end(), args.begin(), args.end());
    HostRun run = runOnHost(std::move(command));
    // Without a newline find gives npos, and substr then keeps the whole output.
    std::string line = run.out.substr(0, run.out.find('\n'));
    return line;
}

// The console user with the scripted agent that answers authd's prompts with the user's password.
void logInAdministrator(const E2EMachine& m)
{
    // The log position is taken before the login, so the registration line of an earlier login
    // cannot satisfy the wait.
    auto from = m.logEnd();
    HostRun login = machineCli(m, { "login", kAdmin });
    ASSERT_EQ(login.status, 0) << login.out;
    ASSERT_NE(m.waitForLog(std::string("admin agent for ") + kAdmin + " registered", from), "");
}

bool write(const std::string& hostPath, const std::string& text)
{
    std::ofstream out(hostPath, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Brings the machine to the state both tests start from: an administrator, a second volume "Work",
// a writable folder on each volume and a logged-in console user whose agent has registered.
void prepare(const E2EMachine& m)
{
    HostRun added = machineCli(m, { "user", "add", kAdmin, "--admin", "--password", std::string("secret-") + kAdmin });
    ASSERT_EQ(added.status, 0);
    // The first line the command prints is taken as the new user's uid, which the chown below
    // needs.
    const std::string uid = added.out.substr(0, added.out.find('\n'));
    // The agent is the same client program started with "agent", the user's name and the password.
    // That password has to match the one given to "user add" above.
    const std::string agent = std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key><string>com.qsx.test.admin-agent</string>
	<key>ProgramArguments</key>
	<array><string>)") + kClient + "</string><string>agent</string><string>" + kAdmin + "</string><string>secret-" + kAdmin + R"(</string></array>
	<key>RunAtLoad</key><true/>
</dict>
</plist>
)";
    // Written before the login below, because launchd loads a user's agents when the session
    // starts.
    ASSERT_TRUE(write(m.layout().host(kAgentPlist), agent));
    ASSERT_EQ(m.exec({ "/usr/sbin/diskutil", "apfs", "addVolume", "disk1", "APFS", "Work" }), 0);
    // A folder of the user's own on each volume the freeze covers.
    for (const char* v : { kData, kWork })
        ASSERT_EQ(m.exec({ "/bin/sh", "-c", std::string("mkdir '") + v + "/drop' && chown " + uid + " '" + v + "/drop'" }), 0) << v;
    logInAdministrator(m);
}

// `generation` counts the machine's boots: the fixture's own boot is 1, so a test's first restart
// passes 2. Both waits search from the same position, taken before the restart, so the two
// messages may come in either order.
void restart(const E2EMachine& m, int generation, const std::string& alsoWaitFor = {})
{
    auto from = m.logEnd();
    auto r = machine::restartMachine(m.layout());
    ASSERT_TRUE(r.ok()) << errorObjectDescription(r.error());
    ASSERT_NE(m.waitForLog("boot complete (generation " + std::to_string(generation), from), "");
    if (!alsoWaitFor.empty())
        ASSERT_NE(m.waitForLog(alsoWaitFor, from), "") << alsoWaitFor;
}

// Per volume name: the names of its snapshots, and whether a revert is armed.
struct VolumeSnapshots {
    std::vector<std::string> names;
    bool armed = false;
};
// Reads the machine's disk state from the host. A volume without snapshots still gets an entry
// with an empty list; a failed read adds a test failure and returns an empty map.
std::map<std::string, VolumeSnapshots> snapshotsByVolume(const E2EMachine& m)
{
    disk::DiskStateStore store(m.layout().state() + "/disk");
    // Held until the function returns, so the state is loaded and copied under the lock.
    auto lock = store.lock();
    // A failed lock passes its error on as the state's, so the one check below reports either
    // failure.
    auto state = lock ? store.load() : Result<disk::DiskState>(lock.error());
    std::map<std::string, VolumeSnapshots> out;
    if (!state) {
        ADD_FAILURE() << errorObjectDescription(state.error());
        return out;
    }
    for (const auto& v : state->world.volumes) {
        VolumeSnapshots& s = out[v.name];
        s.armed = v.armedSnapshot != 0;
        for (const auto& snapshot : state->snapshots[v.uuid])
            s.names.push_back(snapshot.name);
    }
    return out;
}

// Gives nullopt when the file's bytes are not a property list or its root is not a dictionary.
std::optional<Dictionary> preferences(const E2EMachine& m)
{
    std::ifstream in(m.layout().host(kPreferences), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plist = readPropertyList(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!plist || !plist->dictionary())
        return std::nullopt;
    return *plist->dictionary();
}

// "<missing>" stands for a file that cannot be opened, which keeps it apart from an empty file,
// read as "".
std::string read(const E2EMachine& m, const std::string& mac)
{
    std::ifstream in(m.layout().host(mac));
    if (!in)
        return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a user does to a volume between restarts: creates a file, edits one and deletes one.
void changeAsUser(const E2EMachine& m, const std::string& volume, const std::string& tag)
{
    const std::string drop = volume + "/drop";
    // The tag "frozen" creates new-frozen and writes "frozen" into edited. The steps are joined by
    // &&, so status 0 means that all of them worked; rm -f also succeeds when the file is already
    // gone.
    ASSERT_EQ(m.exec({ "/bin/sh", "-c",
                  "echo " + tag + " > '" + drop + "/new-" + tag + "' && echo " + tag + " > '" + drop + "/edited' && rm -f '" + drop + "/deleted'" },
                  kAdmin),
        0) << volume;
}

} // namespace

TEST(FreezeThawE2E, FrozenComputerForgetsUsersChangesUntilThawed)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    // A fatal assertion inside a helper returns from that helper only; the wrapper ends the test
    // too.
    ASSERT_NO_FATAL_FAILURE(prepare(m));
    // These files must exist before the freeze, so that the freeze point holds them and the
    // restart can bring them back.
    for (const char* v : { kData, kWork })
        ASSERT_EQ(m.exec({ "/bin/sh", "-c", std::string("cd '") + v + "/drop' && echo before > edited && echo before > deleted" }, kAdmin), 0);
    // The status is 3 here and after a completed thaw, 1 while frozen, and 7 between the thaw
    // request and its restart.
    EXPECT_EQ(admin(m, { "status" }), "status 3");

    auto from = m.logEnd();
    ASSERT_EQ(admin(m, { "freeze" }), "ok");
    EXPECT_EQ(admin(m, { "status" }), "status 1");
    auto snapshots = snapshotsByVolume(m);
    for (const char* name : { kDataName, "Work" }) {
        EXPECT_EQ(snapshots[name].names, std::vector<std::string> { kFreezePoint }) << name;
        EXPECT_TRUE(snapshots[name].armed) << name;
    }
    // The freeze leaves these two volumes without a snapshot.
    for (const char* name : { kSystemName, "Holdbay" })
        EXPECT_TRUE(snapshots[name].names.empty()) << name;
    auto prefs = preferences(m);
    ASSERT_TRUE(prefs);
    EXPECT_TRUE(find(*prefs, "Frozen") && find(*prefs, "Frozen")->boolValue());
    EXPECT_NE(m.waitForLog("Volume \"Work\" frozen", from), "");

    for (const char* v : { kData, kWork })
        changeAsUser(m, v, "frozen");
    restart(m, 2, "Volume \"Work\" is frozen");
    for (const char* v : { kData, kWork }) {
        SCOPED_TRACE(v);
        const std::string drop = std::string(v) + "/drop";
        EXPECT_EQ(read(m, drop + "/new-frozen"), "<missing>");
        EXPECT_EQ(read(m, drop + "/edited"), "before\n");
        EXPECT_EQ(read(m, drop + "/deleted"), "before\n");
    }
    snapshots = snapshotsByVolume(m);
    // The restart has used the first revert, so it must be armed again for the following restart
    // to discard changes as well.
    EXPECT_TRUE(snapshots[kDataName].armed && snapshots["Work"].armed) << "re-armed at mount";
    prefs = preferences(m);
    ASSERT_TRUE(prefs);
    EXPECT_TRUE(find(*prefs, "Frozen") && find(*prefs, "Frozen")->boolValue());
    EXPECT_EQ(admin(m, { "status" }), "status 1");

    // Thaw: still frozen until the restart, which deletes the renamed snapshots; then changes last.
    ASSERT_NO_FATAL_FAILURE(logInAdministrator(m));
    // The restart ended the console session, so the administrator had to log in again before this
    // request, which needs the agent's answer.
    ASSERT_EQ(admin(m, { "thaw" }), "ok");
    EXPECT_EQ(admin(m, { "status" }), "status 7");
    EXPECT_EQ(snapshotsByVolume(m)["Work"].names, std::vector<std::string> { kWillBeThawed });
    restart(m, 3, "Volume \"Work\" is now thawed");
    EXPECT_EQ(admin(m, { "status" }), "status 3");
    snapshots = snapshotsByVolume(m);
    for (const char* name : { kDataName, "Work" })
        EXPECT_TRUE(snapshots[name].names.empty()) << name;
    for (const char* v : { kData, kWork })
        changeAsUser(m, v, "thawed");
    // The files are checked after two more boots, so a revert at either of them would show.
    restart(m, 4);
    restart(m, 5);
    for (const char* v : { kData, kWork }) {
        SCOPED_TRACE(v);
        EXPECT_EQ(read(m, std::string(v) + "/drop/new-thawed"), "thawed\n");
        EXPECT_EQ(read(m, std::string(v) + "/drop/edited"), "thawed\n");
        EXPECT_EQ(read(m, std::string(v) + "/drop/deleted"), "<missing>");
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
    // 5 is the status while one volume waits for its restart to thaw and the computer stays
    // frozen.
    EXPECT_EQ(admin(m, { "status" }), "status 5");
    restart(m, 2, "Volume \"Work\" is now thawed");
    // Both volumes are changed before the same restart, which must keep the change on Work and
    // drop the one on Data.
    changeAsUser(m, kWork, "work");
    changeAsUser(m, kData, "data");
    restart(m, 3, std::string("Volume \"") + kDataName + "\" is frozen");
    EXPECT_EQ(read(m, std::string(kWork) + "/drop/new-work"), "work\n");
    EXPECT_EQ(read(m, std::string(kData) + "/drop/new-data"), "<missing>");
    // Back to 1 although Work is thawed: a single thawed volume does not make the computer count
    // as thawed.
    EXPECT_EQ(admin(m, { "status" }), "status 1");

    // Frozen again: the volume gets a new freeze point.
    ASSERT_NO_FATAL_FAILURE(logInAdministrator(m));
    ASSERT_EQ(admin(m, { "freeze-volume", kWork }), "ok");
    auto snapshots = snapshotsByVolume(m);
    EXPECT_EQ(snapshots["Work"].names, std::vector<std::string> { kFreezePoint });
    EXPECT_TRUE(snapshots["Work"].armed);
    auto prefs = preferences(m);
    ASSERT_TRUE(prefs);
    // An absent key and an empty array both mean that no volume is listed as thawed.
    const Value* thawed = find(*prefs, "ThawedVolumes");
    EXPECT_TRUE(!thawed || !thawed->array() || thawed->array()->empty());

    // "/" is the System volume: its Data volume is what thaws.
    ASSERT_EQ(admin(m, { "thaw-volume", "/" }), "ok");
    // The renamed snapshot already shows which volume the request reached, so no restart is needed
    // here.
    EXPECT_EQ(snapshotsByVolume(m)[kDataName].names, std::vector<std::string> { kWillBeThawed });
    EXPECT_TRUE(snapshotsByVolume(m)[kSystemName].names.empty());
}
