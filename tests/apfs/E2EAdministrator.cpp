/*
 * Drives a test machine from the host for the end-to-end tests and reads back its state. Commands
 * go through machineCli, while files, the disk state and the clock are reached directly under the
 * machine's layout. addAdministrator has to come before logInAdministrator, which waits for the
 * agent that the first one installs. The void helpers use ASSERT, which leaves only the helper
 * itself, so a caller that must stop too wraps the call in ASSERT_NO_FATAL_FAILURE.
 */
#include "tests/apfs/E2EAdministrator.h"

#include "platform/core/ClockPage.h"
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/services/disk/DiskStateStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qsx::test {

HostRun machineCli(const E2EMachine& m, std::vector<std::string> args)
{
    args.insert(args.begin(), { QSX_MACHINE_CLI, "-r", m.layout().root });
    return runOnHost(std::move(args));
}

std::string adminClient(const E2EMachine& m, std::vector<std::string> args, std::optional<std::string> user)
{
    std::vector<std::string> command = { "exec" };
    if (user)
        command.insert(command.end(), { "--user", *user });
    // The "--" keeps the client's own arguments apart from those of exec, as in: exec --user ada
    // -- /usr/libexec/qsx-admin-client status.
    command.insert(command.end(), { "--", kAdminClient });
    command.insert(command.end(), args.begin(), args.end());
    // The exit status is dropped here, so callers judge a run by its text alone.
    return machineCli(m, std::move(command)).out;
}

std::string addAdministrator(const E2EMachine& m)
{
    HostRun added = machineCli(m, { "user", "add", kAdministrator, "--admin", "--password", std::string("secret-") + kAdministrator });
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(added.status, 0) << added.out;
    // The agent's last argument has to equal the password given to "user add" above, here
    // secret-ada.
    const std::string agent = std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key><string>com.qsx.test.admin-agent</string>
	<key>ProgramArguments</key>
	<array><string>)") + kAdminClient + "</string><string>agent</string><string>" + kAdministrator + "</string><string>secret-"
        + kAdministrator + R"(</string></array>
	<key>RunAtLoad</key><true/>
</dict>
</plist>
)";
    EXPECT_TRUE(writeHostFile(m.layout().host("/Library/LaunchAgents/com.qsx.test.admin-agent.plist"), agent));
    return added.out.substr(0, added.out.find('\n'));
}

void logInAdministrator(const E2EMachine& m)
{
    // The log position is taken before the login, so a registration from an earlier boot can't
    // satisfy the wait and a quick one isn't missed.
    auto from = m.logEnd();
    HostRun login = machineCli(m, { "login", kAdministrator });
    ASSERT_EQ(login.status, 0) << login.out;
    ASSERT_NE(m.waitForLog(std::string("admin agent for ") + kAdministrator + " registered", from), "");
}

void restartAndWait(const E2EMachine& m, int generation, const std::string& alsoWaitFor)
{
    auto from = m.logEnd();
    auto r = machine::restartMachine(m.layout());
    ASSERT_TRUE(r.ok()) << errorObjectDescription(r.error());
    // Both waits search from the same mark, so the two lines may come in either order.
    ASSERT_NE(m.waitForLog("boot complete (generation " + std::to_string(generation), from), "");
    if (!alsoWaitFor.empty()) {
        ASSERT_NE(m.waitForLog(alsoWaitFor, from), "") << alsoWaitFor;
    }
}

bool writeHostFile(const std::string& hostPath, const std::string& text)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path(), ec);
    std::ofstream out(hostPath, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string readMacFile(const E2EMachine& m, const std::string& macPath)
{
    std::ifstream in(m.layout().host(macPath));
    if (!in)
        return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<Dictionary> readPlistFile(const std::string& hostPath)
{
    auto plist = readPropertyListFile(hostPath);
    if (!plist || !plist->dictionary())
        return std::nullopt;
    return *plist->dictionary();
}

std::optional<Dictionary> quiescordPreferences(const E2EMachine& m) { return readPlistFile(m.layout().host(kQuiescordPreferences)); }

std::map<std::string, VolumeSnapshots> snapshotsByVolume(const E2EMachine& m)
{
    disk::DiskStateStore store(m.layout().state() + "/disk");
    auto lock = store.lock();
    // A failed lock is turned into a failed load, so the one check below reports both.
    auto state = lock ? store.load() : Result<disk::DiskState>(lock.error());
    std::map<std::string, VolumeSnapshots> out;
    if (!state) {
        ADD_FAILURE() << errorObjectDescription(state.error());
        return out;
    }
    for (const auto& v : state->world.volumes) {
        // Indexing makes an entry even for a volume without snapshots. Snapshots are looked up by
        // UUID but handed out by volume name.
        VolumeSnapshots& s = out[v.name];
        s.armed = v.armedSnapshot != 0;
        for (const auto& snapshot : state->snapshots[v.uuid])
            s.names.push_back(snapshot.name);
    }
    return out;
}

Date machineNow(const E2EMachine& m)
{
    auto clock = MachineClock::open(m.layout().run() + "/clock");
    EXPECT_TRUE(clock.ok());
    return clock ? (*clock)->now() : Date {};
}

// Moves the machine clock to `unixSeconds` plus a little (never back).
void advanceTo(const E2EMachine& m, double unixSeconds)
{
    // For a target of 1000 with the clock at 990 this gives 12 seconds; at 1005 it gives -3 and
    // the clock is left alone.
    const double seconds = unixSeconds + 2 - machineNow(m).unixSeconds();
    if (seconds > 0) {
        ASSERT_TRUE(advanceClock(m.layout().run() + "/clock", seconds).ok());
    }
}

} // namespace qsx::test
