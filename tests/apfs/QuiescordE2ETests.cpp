// quiescord on a booted machine: a previous installation's preference file moves onto the Holdbay once
// and stays there across a restart; SIGTERM ends the daemon cleanly and launchd starts it again.
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kLabel = "com.tessaril.quiescord";
constexpr const char* kOldPreferences = "/Library/Preferences/com.tessaril.quiescord.plist";
constexpr const char* kKeptKeepvaults = "/Library/Preferences/com.tessaril.keepvaults.plist";
constexpr const char* kFolder = "/Library/Application Support/Tessaril/Private/Holdbay/Quiescor";
constexpr const char* kPreferences = "/Library/Application Support/Tessaril/Private/Holdbay/Quiescor/com.tessaril.quiescord.plist";
constexpr const char* kMigrated = "Successfully moved the preference file from previous install";
// Logged by the start-up step after the migration, on the same serial queue: once it is there, this
// start has passed the point where a migration would have happened.
constexpr const char* kPastMigration = "No Keepvault information from previous install";

bool writePlist(const E2EMachine& m, const std::string& macPath, const Value& plist)
{
    auto bytes = writePropertyList(plist, PropertyListFormat::Xml);
    return bytes && writeFileAtomically(m.layout().host(macPath), std::span<const std::uint8_t>(*bytes), 0644).ok();
}

// Powers the machine off, lays `files` on its volumes (as a previous installation left them) and boots
// it again, still tied to the test.
void rebootWith(const E2EMachine& m, const std::vector<std::pair<std::string, Value>>& files)
{
    auto down = machine::shutdownMachine(m.layout(), kDeadline);
    ASSERT_TRUE(down.ok()) << errorObjectDescription(down.error());
    for (const auto& [path, plist] : files)
        ASSERT_TRUE(writePlist(m, path, plist)) << path;
    machine::BootOptions options;
    options.dieWithParent = true;
    auto booted = machine::bootMachine(m.layout(), options);
    ASSERT_TRUE(booted.ok()) << errorObjectDescription(booted.error());
}

// An empty kept-Keepvaults file: its only effects are the log line that marks the end of the migration
// step and its own removal.
std::pair<std::string, Value> pastMigrationMarker() { return { kKeptKeepvaults, Value(Dictionary {}) }; }

// Whether the host file is gone before the deadline (which only detects failure).
bool waitUntilGone(const std::string& hostPath)
{
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::filesystem::exists(hostPath)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Sends SIGTERM to the running quiescord and returns launchd's line about its end ("" on time-out). The
// daemon handles the signal on its preferences queue after whatever start-up work is queued there, so
// once it has ended, nothing of that start-up can still change its files.
std::string stopQuiescord(const E2EMachine& m)
{
    auto [pid, runs] = m.job(kLabel);
    if (pid <= 0) {
        ADD_FAILURE() << "quiescord is not running";
        return {};
    }
    auto from = m.logEnd();
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
        ADD_FAILURE() << "kill: " << std::strerror(errno);
        return {};
    }
    return m.waitForLog(std::string("job ") + kLabel + " (pid " + std::to_string(pid) + ")", from);
}

Value passwordEntry(const char* description, std::uint8_t seed)
{
    return Dictionary {
        { "Description", description },
        { "UUID", "6F0C5A5E-2B1D-4C43-9A57-0D3E1C2B4A" + std::to_string(10 + seed) },
        { "Password",
            Dictionary {
                { "Type", Data { 'p', 'b', 'k', 'd' } },
                { "Salt", Data(8, seed) },
                { "Hash", Data(32, static_cast<std::uint8_t>(seed + 1)) },
            } },
    };
}

TEST(QuiescordE2E, PreviousInstallationsPreferencesMoveToTheHoldbayOnceAndSurviveRestart)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    const Value passwords = Array { passwordEntry("front desk", 1), passwordEntry("lab", 2) };
    const Value keepvaults = Array {
        Dictionary { { "Name", "Shared Keepvault" }, { "UUID", "0B9A6C1E-77D4-4F0B-8E21-5A3C9D2E7F10" }, { "IsGlobal", true } },
    };
    const Dictionary old {
        { "EnablePassword", true },
        { "Passwords", passwords },
        { "Keepvaults", keepvaults },
    };

    auto from = m.logEnd();
    ASSERT_NO_FATAL_FAILURE(rebootWith(m, { { kOldPreferences, Value(old) }, pastMigrationMarker() }));
    ASSERT_NE(m.waitForLog(kMigrated, from), "");
    ASSERT_NE(m.waitForLog(kPastMigration, from), "");
    // Its removal is the start-up's last look at /Library/Preferences.
    ASSERT_TRUE(waitUntilGone(m.layout().host(kKeptKeepvaults)));

    EXPECT_FALSE(std::filesystem::exists(m.layout().host(kOldPreferences)));
    struct stat folder {};
    ASSERT_EQ(::stat(m.layout().host(kFolder).c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_gid, 0u);

    auto migrated = readPropertyListFile(m.layout().host(kPreferences));
    ASSERT_TRUE(migrated.ok()) << errorObjectDescription(migrated.error());
    ASSERT_TRUE(migrated->isDictionary());
    ASSERT_NE(migrated->find("Passwords"), nullptr);
    EXPECT_EQ(*migrated->find("Passwords"), passwords);
    ASSERT_NE(migrated->find("EnablePassword"), nullptr);
    EXPECT_EQ(*migrated->find("EnablePassword"), Value(true));
    ASSERT_NE(migrated->find("Keepvaults"), nullptr);
    EXPECT_EQ(*migrated->find("Keepvaults"), keepvaults);
    auto written = readFile(m.layout().host(kPreferences));
    ASSERT_TRUE(written.ok());

    // The next start reads the same file and finds nothing to move.
    ASSERT_TRUE(writePlist(m, pastMigrationMarker().first, pastMigrationMarker().second));
    from = m.logEnd();
    auto restarted = machine::restartMachine(m.layout());
    ASSERT_TRUE(restarted.ok()) << errorObjectDescription(restarted.error());
    ASSERT_NE(m.waitForLog(kPastMigration, from), "");
    ASSERT_NE(stopQuiescord(m), "");
    EXPECT_FALSE(m.logContains(kMigrated, from));
    auto after = readFile(m.layout().host(kPreferences));
    ASSERT_TRUE(after.ok()) << errorObjectDescription(after.error());
    EXPECT_EQ(std::string(after->begin(), after->end()), std::string(written->begin(), written->end()));
}

TEST(QuiescordE2E, SigtermEndsTheDaemonWithStatusZeroAndKeepAliveStartsItAgain)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    // Signalled once its start-up is through, so that the signal meets the running daemon.
    auto from = m.logEnd();
    ASSERT_NO_FATAL_FAILURE(rebootWith(m, { pastMigrationMarker() }));
    ASSERT_NE(m.waitForLog(kPastMigration, from), "");
    auto [pid, runs] = m.job(kLabel);
    ASSERT_GT(pid, 0);

    from = m.logEnd();
    EXPECT_EQ(stopQuiescord(m), std::string("job ") + kLabel + " (pid " + std::to_string(pid) + ") exited with status 0");

    // KeepAlive: a new run, which comes up to the Holdbay again.
    std::string started = m.waitForLog(std::string("started job ") + kLabel, from);
    ASSERT_NE(started, "");
    EXPECT_NE(started.find("run " + std::to_string(runs + 1) + ")"), std::string::npos) << started;
    auto [newPid, newRuns] = m.job(kLabel);
    EXPECT_GT(newPid, 0);
    EXPECT_NE(newPid, pid);
    EXPECT_EQ(newRuns, runs + 1);
    EXPECT_NE(m.waitForLog("Holdbay ready", from), "");
}

} // namespace
