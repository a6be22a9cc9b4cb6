// Keepvaults on a booted machine, as an administrator makes them: new volumes whose owner, group and mode
// are those asked, listed by quiescord, left without a freeze point by the whole-computer freeze, so that
// what users keep there survives the restarts that revert everything else; removing one deletes it.
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/services/disk/DiskStateStore.h"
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

constexpr const char* kClient = "/usr/libexec/qsx-admin-client";
constexpr const char* kAgentPlist = "/Library/LaunchAgents/com.qsx.test.admin-agent.plist";
constexpr const char* kPreferences = "/Library/Application Support/Tessaril/Private/Holdbay/Quiescor/com.tessaril.quiescord.plist";
constexpr const char* kFreezePoint = "com.tessaril.quiescor.1B73BBE8-84E6-430E-8695-3D0767F9EE2E";
constexpr const char* kAdmin = "ada";
constexpr const char* kUser = "bob";
constexpr const char* kData = "/System/Volumes/Data";
// The volumes' names in the disk world.
constexpr const char* kDataName = "Macintosh HD - Data";

struct Run {
    int status = -1;
    std::string out;
};

// A program on the host (the machine command), its output captured.
Run hostRun(std::vector<std::string> args)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Run run;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

Run machineCli(const E2EMachine& m, std::vector<std::string> args)
{
    args.insert(args.begin(), { QSX_MACHINE_CLI, "-r", m.layout().root });
    return hostRun(std::move(args));
}

// The admin client inside the machine as `user`: what it printed (its first line).
std::string admin(const E2EMachine& m, std::vector<std::string> args, const std::string& user = kAdmin)
{
    std::vector<std::string> command = { QSX_MACHINE_CLI, "-r", m.layout().root, "exec", "--user", user, "--", kClient };
    command.insert(command.end(), args.begin(), args.end());
    Run run = hostRun(std::move(command));
    std::string line = run.out.substr(0, run.out.find('\n'));
    return line;
}

// The console user with the scripted agent that answers authd's prompts with the user's password.
void logInAdministrator(const E2EMachine& m)
{
    auto from = m.logEnd();
    Run login = machineCli(m, { "login", kAdmin });
    ASSERT_EQ(login.status, 0) << login.out;
    ASSERT_NE(m.waitForLog(std::string("admin agent for ") + kAdmin + " registered", from), "");
}

bool write(const std::string& hostPath, const std::string& text)
{
    std::ofstream out(hostPath, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// The administrator at the console, and a user "bob" with a folder of his own on the Data volume.
void prepare(const E2EMachine& m, std::string& bobUid)
{
    Run added = machineCli(m, { "user", "add", kAdmin, "--admin", "--password", std::string("secret-") + kAdmin });
    ASSERT_EQ(added.status, 0);
    Run bob = machineCli(m, { "user", "add", kUser, "--password", "secret-bob" });
    ASSERT_EQ(bob.status, 0) << bob.out;
    bobUid = bob.out.substr(0, bob.out.find('\n'));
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
    ASSERT_TRUE(write(m.layout().host(kAgentPlist), agent));
    ASSERT_EQ(m.exec({ "/bin/sh", "-c", std::string("mkdir '") + kData + "/drop' && chown " + bobUid + " '" + kData + "/drop'" }), 0);
    logInAdministrator(m);
}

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
std::map<std::string, VolumeSnapshots> snapshotsByVolume(const E2EMachine& m)
{
    disk::DiskStateStore store(m.layout().state() + "/disk");
    auto lock = store.lock();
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

std::optional<Dictionary> preferences(const E2EMachine& m)
{
    std::ifstream in(m.layout().host(kPreferences), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plist = readPropertyList(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!plist || !plist->dictionary())
        return std::nullopt;
    return *plist->dictionary();
}

std::string read(const E2EMachine& m, const std::string& mac)
{
    std::ifstream in(m.layout().host(mac));
    if (!in)
        return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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
    auto prefs = preferences(m);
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
    for (const std::string folder : { std::string("/Volumes/bob"), std::string("/Volumes/KEEPVAULT"), std::string(kData) + "/drop" })
        ASSERT_EQ(m.exec({ "/bin/sh", "-c", "echo kept > '" + folder + "/notes'" }, kUser), 0) << folder;
    restart(m, 2, std::string("Volume \"") + kDataName + "\" is frozen");
    EXPECT_EQ(read(m, "/Volumes/bob/notes"), "kept\n");
    EXPECT_EQ(read(m, "/Volumes/KEEPVAULT/notes"), "kept\n");
    EXPECT_EQ(read(m, std::string(kData) + "/drop/notes"), "<missing>");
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
