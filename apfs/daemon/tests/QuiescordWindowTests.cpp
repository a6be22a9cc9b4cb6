// The maintenance window after its restart, on the virtual clock: entry with its power assertion and
// wake event, the end with its cancel, watchdog and restart waits, and the refreeze with the optional
// shut-down. Restarts and shut-downs are the shutdown stand-in's launches, which the daemon logs.
#include "apfs/daemon/MaintenanceScript.h"
#include "apfs/daemon/SoftwareUpdate.h"
#include "apfs/daemon/tests/QuiescordFixture.h"
#include "apfs/daemon/tests/ToolScripts.h"

#include "QSXConstants.h"
#include "platform/core/ClockPage.h"
#include "platform/core/OSVersion.h"
#include "platform/services/power/Power.h"
#include "platform/xpc/XpcTransaction.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace qsx::quiescord::testing {
namespace {

const std::string kMaintenanceAssertion = "com.tessaril.quiescord.maintenance";
const std::string kWatchdogAssertion = "com.tessaril.quiescord.watchdog";
const std::string kRestartWaitReason = "com.tessaril.quiescord.watchdog: Quiescor waiting for restart.";
// Seconds on the test's clock page that a held call of the softwareupdate stand-in waits.
constexpr double kHold = 1000;

using Arguments = std::vector<std::string>;

// The listing of one update, "A-1", that needs a restart.
const std::string kListing = "Software Update Tool\n\nFinding available software\n"
                             "Software Update found the following new or updated software:\n"
                             "* Label: A-1\n\tTitle: Update A, Version: 1.0, Size: 100K, Recommended: YES, Action: restart, \n";

class WindowTest : public QuiescordFixture {
protected:
    void SetUp() override
    {
        QuiescordFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(machineState.ok());
        // The stand-in only records the call: nothing asks for a real restart.
        installStandIn(kShutdownToolPath, QSX_SHUTDOWN_STANDIN);
        ASSERT_TRUE(tools::setToolScript(machineState.path(), "shutdown", Value(Dictionary { { "exit", 0 } })));
        // The softwareupdate stand-in, whose held calls wait on a clock page of the test's own.
        installStandIn(kSoftwareUpdateToolPath, QSX_SOFTWAREUPDATE_STANDIN);
        std::filesystem::create_directories(std::filesystem::path(hostOf(kQSXUpdateStatusInfoPath)).parent_path());
        clockPage = machineState.path() + "/clock";
        ASSERT_TRUE(createClockPage(clockPage));
        clockEnv = std::make_unique<qsx::testing::ScopedEnv>("QSX_CLOCK_PAGE", clockPage);
        mountHoldbay();
        startHoldbayd();
        transactionsBefore = xpcTransactionCount();
    }

    void TearDown() override
    {
        // No child may outlive the test, stopped or waiting on its clock.
        for (const auto& r : updateCalls())
            ::kill(r.pid, SIGCONT);
        (void)advanceClock(clockPage, 100 * kHold);
        clockEnv.reset();
        QuiescordFixture::TearDown();
        setOperatingSystemVersionOverride(std::nullopt);
    }

    void setUpdateScript(Array rules) { setRulesScript(machineState.path(), "softwareupdate", std::move(rules)); }
    std::vector<tools::ToolRecord> updateCalls()
    {
        auto r = tools::readToolRecords(machineState.path(), "softwareupdate");
        return r ? *r : std::vector<tools::ToolRecord> {};
    }
    std::vector<Arguments> updateArguments() { return argumentsOf(updateCalls()); }
    // Call number `n` (from 1) of the stand-in has started its wait on the clock page (its clock
    // watcher thread runs).
    bool callWaiting(std::size_t n) { return callWaitingOnClock(updateCalls(), n); }
    // A script in the Holdbay's Scripts folder, both as root alone may change them.
    void writeScript(const std::string& name, const std::string& body)
    {
        const std::string folder = hostOf(std::string(kHoldbayMountPoint) + "/Quiescor/Scripts");
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        const std::string path = folder + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << "#!/bin/sh\n" << body;
        }
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
    std::string hostFile(const std::string& name) { return machineState.path() + "/" + name; }

    static bool processStopped(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
    }

    Date now() { return clock.now(); }

    Dictionary period(Date end, bool shutdownAfter, bool updates = false, std::optional<std::string> script = std::nullopt)
    {
        Dictionary p { { kMaintenanceNameKey, "Nightly" }, { kMaintenanceStartKey, now().addingSeconds(-60) },
            { kMaintenanceEndKey, end }, { kMaintenanceShutdownAfterKey, shutdownAfter },
            { kMaintenanceInstallUpdatesKey, updates } };
        if (script)
            p[kMaintenanceScriptNameKey] = *script;
        return p;
    }

    // Starts a daemon on a thawed computer whose preferences hold `maintenancePeriod`.
    void startInWindow(const Dictionary& maintenancePeriod)
    {
        writePlist(std::string(kHoldbayMountPoint) + "/Quiescor/com.tessaril.quiescord.plist",
            Value(Dictionary { { kPreferenceFrozenKey, false }, { kPreferenceMaintenanceKey, maintenancePeriod } }));
        logs.clear();
        ASSERT_EQ(makeDaemon().startUp(), 0);
        ASSERT_TRUE(drainUntilStarted());
    }

    std::size_t logged(const char* category, const std::string& text)
    {
        CaptureSink::Filter f;
        if (category)
            f.category = category;
        f.text = text;
        return logs.messages(f).size();
    }
    std::size_t restarts() { return logged("Restart", "Restarting System"); }
    std::size_t shutdowns() { return logged("Shutdown", "Shutting down System"); }

    // The details text of our assertion by that name, for each one held.
    std::vector<std::string> heldAssertions(const std::string& name)
    {
        std::vector<std::string> details;
        for (const auto& a : power::copyHeldAssertions()) {
            const Value* n = a.find(power::kIOPMAssertionNameKey);
            if (!n || !n->string() || *n->string() != name)
                continue;
            const Value* d = a.find(power::kIOPMAssertionDetailsKey);
            details.push_back(d && d->string() ? *d->string() : std::string());
        }
        return details;
    }
    std::size_t activities(const std::string& reason)
    {
        std::size_t count = 0;
        for (const auto& a : power::copyActivities())
            if (const Value* r = a.find(power::kActivityReasonKey); r && r->string() && *r->string() == reason)
                ++count;
        return count;
    }
    std::vector<Date> wakeEvents()
    {
        std::vector<Date> times;
        if (auto events = power::IOPMCopyScheduledPowerEvents())
            for (const auto& e : *events)
                if (const Value* t = e.find("time"); t && t->date())
                    times.push_back(*t->date());
        return times;
    }

    Dictionary preferencesOnDisk()
    {
        auto d = readPlist(preferenceFile());
        EXPECT_TRUE(d);
        return d.value_or(Dictionary {});
    }
    bool frozenOnDisk()
    {
        auto p = preferencesOnDisk();
        const Value* frozen = find(p, kPreferenceFrozenKey);
        return frozen && frozen->boolValue() && !find(p, kPreferenceMaintenanceKey);
    }
    bool windowStateCleared()
    {
        return !daemon->inMaintenance() && !daemon->maintenanceEnd() && !daemon->maintenanceEndTimer()
            && !daemon->softwareUpdateOperation() && !daemon->runScriptOperation();
    }

    qsx::testing::RunDirectory machineState { "QSX_MACHINE_STATE" };
    std::string clockPage;
    std::unique_ptr<qsx::testing::ScopedEnv> clockEnv;
    std::int64_t transactionsBefore = 0;
};

TEST_F(WindowTest, WindowThatEndedBeforeTheStartUpIsFrozenAtOnceAndShutDownWhenAsked)
{
    struct Case {
        const char* what;
        bool hasEnd;
        bool shutdownAfter;
    };
    for (const Case& c : { Case { "end passed", true, false }, Case { "end passed, shut down after", true, true },
             Case { "no end date", false, true } }) {
        SCOPED_TRACE(c.what);
        Dictionary p = period(now().addingSeconds(-1), c.shutdownAfter);
        if (!c.hasEnd)
            p.erase(kMaintenanceEndKey);
        startInWindow(p);

        EXPECT_EQ(logged("Maintenance", "Freezing after maintenance schedule \"Nightly\""), 1u);
        EXPECT_EQ(logged("Maintenance", "Exited maintenance schedule \"Nightly\""), 1u);
        EXPECT_EQ(logged("Maintenance", "Entered maintenance schedule"), 0u);
        EXPECT_EQ(logged("Maintenance", "Shutting down after maintenance schedule \"Nightly\""), c.shutdownAfter ? 1u : 0u);
        EXPECT_EQ(shutdowns(), c.shutdownAfter ? 1u : 0u);
        EXPECT_EQ(restarts(), 0u);
        EXPECT_TRUE(frozenOnDisk());
        EXPECT_TRUE(heldAssertions(kMaintenanceAssertion).empty());
        EXPECT_TRUE(windowStateCleared());
        EXPECT_EQ(xpcTransactionCount(), transactionsBefore);
    }
}

TEST_F(WindowTest, WindowWithNeitherUpdatesNorScriptKeepsTheComputerAwakeUntilItsEndThenFreezes)
{
    const Date end = now().addingSeconds(3600);
    startInWindow(period(end, true));

    EXPECT_EQ(logged("Maintenance", "Entered maintenance schedule \"Nightly\""), 1u);
    EXPECT_TRUE(daemon->inMaintenance());
    EXPECT_EQ(daemon->maintenanceEnd(), end);
    EXPECT_EQ(heldAssertions(kMaintenanceAssertion), std::vector<std::string> { "Quiescor in scheduled maintenance." });
    EXPECT_EQ(wakeEvents(), std::vector<Date> { end });

    clock.advance(3599);
    ASSERT_TRUE(drain());
    EXPECT_TRUE(daemon->inMaintenance());
    EXPECT_EQ(heldAssertions(kMaintenanceAssertion).size(), 1u);
    EXPECT_FALSE(frozenOnDisk());

    clock.advance(1);
    ASSERT_TRUE(drainUntil([&] { return logged("Maintenance", "Exited maintenance schedule \"Nightly\"") == 1; }));
    ASSERT_TRUE(drain());
    EXPECT_TRUE(heldAssertions(kMaintenanceAssertion).empty());
    EXPECT_TRUE(frozenOnDisk());
    EXPECT_TRUE(windowStateCleared());
    EXPECT_EQ(shutdowns(), 1u);
    EXPECT_EQ(restarts(), 0u);
    EXPECT_EQ(xpcTransactionCount(), transactionsBefore);
}

// A freeze that fails at the end must not leave the computer thawed with its window over: it is tried
// again while the period is still stored, and when it keeps failing the computer restarts, so that the
// start-up freezes it.
TEST_F(WindowTest, FailedFreezeAtTheEndIsRetriedAndEndsInARestartWhenItKeepsFailing)
{
    for (bool holdbayBack : { true, false }) {
        SCOPED_TRACE(holdbayBack ? "the Holdbay is back for the second attempt" : "the Holdbay stays away");
        startInWindow(period(now().addingSeconds(600), true));
        // The preferences cannot be written while the Holdbay is away.
        unmountHoldbay();
        clock.advance(600);
        ASSERT_TRUE(drainUntil([&] { return logged("Maintenance", "Error exiting maintenance schedule \"Nightly\": Freeze failed") == 1; }));
        EXPECT_TRUE(daemon->inMaintenance()) << "the window still ends";
        EXPECT_EQ(shutdowns(), 0u);

        if (holdbayBack) {
            mountHoldbay();
            clock.advance(60);
            ASSERT_TRUE(drainUntil([&] { return logged("Maintenance", "Exited maintenance schedule \"Nightly\"") == 1; }));
            ASSERT_TRUE(drain());
            EXPECT_TRUE(frozenOnDisk());
            EXPECT_EQ(shutdowns(), 1u);
            EXPECT_EQ(restarts(), 0u);
            EXPECT_TRUE(heldAssertions(kMaintenanceAssertion).empty());
            EXPECT_TRUE(windowStateCleared());
            EXPECT_EQ(xpcTransactionCount(), transactionsBefore);
        } else {
            clock.advance(60);
            ASSERT_TRUE(drainUntil([&] { return logged("Maintenance", "Freeze failed") == 2; }));
            EXPECT_EQ(restarts(), 0u);
            clock.advance(60);
            ASSERT_TRUE(drainUntil([&] { return restarts() == 1; }));
            ASSERT_TRUE(drain());
            EXPECT_EQ(logged("Maintenance", "Freeze failed"), 3u);
            EXPECT_EQ(shutdowns(), 0u);
            clock.advance(600);
            ASSERT_TRUE(drain());
            EXPECT_EQ(restarts(), 1u) << "no further attempt";
            EXPECT_TRUE(heldAssertions(kMaintenanceAssertion).empty());
            EXPECT_TRUE(windowStateCleared());
            EXPECT_EQ(xpcTransactionCount(), transactionsBefore);
            // The period stays stored for the start-up after the restart.
            mountHoldbay();
            ASSERT_TRUE(drain());
            EXPECT_FALSE(frozenOnDisk());
            EXPECT_TRUE(find(preferencesOnDisk(), kPreferenceMaintenanceKey));
        }
    }
}

// An update that needs a restart: before macOS 11 the daemon restarts as soon as the updates are done,
// once; from macOS 11 on the installer restarts the computer itself, and the daemon waits 900 s past
// the end before it restarts the computer. Either way the script never starts and nothing freezes.
TEST_F(WindowTest, UpdateThatNeedsARestartIsWaitedForAndTheScriptNeverRuns)
{
    struct Case {
        OperatingSystemVersion os;
        std::vector<Arguments> calls;
    };
    const Case cases[] = {
        { { 10, 15, 7 }, { { "--list" }, { "--download", "A-1" }, { "--install", "A-1" } } },
        { { 11, 2, 0 }, { { "--list" }, { "--install", "A-1", "--restart" } } },
    };
    for (const Case& c : cases) {
        const bool before11 = c.os.majorVersion < 11;
        SCOPED_TRACE(formatOperatingSystemVersion(c.os));
        setOperatingSystemVersionOverride(c.os);
        setUpdateScript({ rule({ "--list" }, { { "stdout", kListing } }), rule({ "--download" }, { { "exit", 0 } }),
            rule({ "--install" }, { { "exit", 0 } }) });
        startInWindow(period(now().addingSeconds(600), true, true, "job.sh"));
        auto updates = daemon->softwareUpdateOperation();
        auto script = daemon->runScriptOperation();
        ASSERT_TRUE(updates && script);

        clock.advance(14);
        ASSERT_TRUE(drain());
        EXPECT_TRUE(updateCalls().empty()) << "the updates start 15 s after the entry";
        clock.advance(1);
        ASSERT_TRUE(drainUntil([&] { return updates->isFinished(); }));
        ASSERT_TRUE(drain());
        EXPECT_EQ(updateArguments(), c.calls);
        EXPECT_TRUE(updates->restartNeeded());
        EXPECT_EQ(restarts(), before11 ? 1u : 0u);
        EXPECT_FALSE(script->isExecuting() || script->isFinished()) << "the script waits for a restart that comes first";

        clock.advance(585);
        ASSERT_TRUE(drainUntil([&] { return logged("Maintenance", "Waiting for restart before exiting maintenance schedule \"Nightly\"") == 1; }));
        ASSERT_TRUE(drain());
        EXPECT_TRUE(heldAssertions(kMaintenanceAssertion).empty());
        EXPECT_EQ(activities(kRestartWaitReason), before11 ? 0u : 1u);
        clock.advance(899);
        ASSERT_TRUE(drain());
        EXPECT_EQ(restarts(), before11 ? 1u : 0u);
        clock.advance(1);
        ASSERT_TRUE(drain());
        EXPECT_EQ(restarts(), 1u);
        EXPECT_EQ(logged("Maintenance", "Maintenance watchdog timer fired."), before11 ? 0u : 1u);
        EXPECT_EQ(activities(kRestartWaitReason), 0u);
        EXPECT_FALSE(script->isExecuting() || script->isFinished());
        EXPECT_EQ(shutdowns(), 0u);
        EXPECT_FALSE(frozenOnDisk());
        EXPECT_EQ(xpcTransactionCount(), transactionsBefore);
    }
}

// Updates still running at the end are cancelled and the exit waits for them. Before macOS 11 the
// running install is left to finish and no watchdog is armed; from macOS 11 on a watchdog assertion
// keeps the computer awake and, three hours on, the daemon restarts a computer whose updates never
// ended (here: an installer that does not react to its interrupt).
TEST_F(WindowTest, UpdatesStillRunningAtTheEndAreCancelledAndWaitedForWithAWatchdogFromMacOS11)
{
    for (const OperatingSystemVersion os : { OperatingSystemVersion { 10, 15, 7 }, OperatingSystemVersion { 11, 2, 0 } }) {
        const bool before11 = os.majorVersion < 11;
        SCOPED_TRACE(formatOperatingSystemVersion(os));
        setOperatingSystemVersionOverride(os);
        setUpdateScript({ rule({ "--list" }, { { "stdout", kListing } }), rule({ "--download" }, { { "exit", 0 } }),
            rule({ "--install" }, { { "exit", 0 }, { "delay", kHold } }) });
        startInWindow(period(now().addingSeconds(600), true, true));
        auto updates = daemon->softwareUpdateOperation();
        ASSERT_TRUE(updates);
        clock.advance(15);
        const std::size_t installCall = before11 ? 3 : 2;
        ASSERT_TRUE(drainUntil([&] { return callWaiting(installCall); }));
        const pid_t installer = updateCalls().back().pid;
        if (!before11) {
            ASSERT_EQ(::kill(installer, SIGSTOP), 0);
            ASSERT_TRUE(qsx::testing::waitUntil([&] { return processStopped(installer); }));
        }

        clock.advance(585);
        ASSERT_TRUE(drainUntil([&] { return logged("Maintenance", "Waiting on Apple Software Updates") == 1; }));
        ASSERT_TRUE(drain());
        EXPECT_TRUE(updates->isCancelled());
        EXPECT_FALSE(updates->isFinished());
        EXPECT_TRUE(heldAssertions(kMaintenanceAssertion).empty());
        const std::vector<std::string> watchdog = before11 ? std::vector<std::string> {}
                                                           : std::vector<std::string> { "Quiescor waiting on Apple Software Updates." };
        EXPECT_EQ(heldAssertions(kWatchdogAssertion), watchdog);

        clock.advance(10799);
        ASSERT_TRUE(drain());
        EXPECT_EQ(restarts(), 0u);
        clock.advance(1);
        ASSERT_TRUE(drain());
        EXPECT_EQ(restarts(), before11 ? 0u : 1u);
        EXPECT_EQ(logged("Maintenance", "Maintenance watchdog timer fired."), before11 ? 0u : 1u);
        EXPECT_TRUE(heldAssertions(kWatchdogAssertion).empty());
        EXPECT_TRUE(daemon->inMaintenance()) << "the exit waits for the updates";

        if (before11) {
            // The install finishes with its real result, which asks for a restart; nothing freezes.
            ASSERT_TRUE(advanceClock(clockPage, kHold));
            ASSERT_TRUE(drainUntil([&] { return logged("Maintenance", "Waiting for restart before exiting") == 1; }));
            ASSERT_TRUE(drain());
            EXPECT_TRUE(updates->restartNeeded());
            EXPECT_EQ(restarts(), 1u);
            EXPECT_FALSE(frozenOnDisk());
        } else {
            // The interrupt reaches the installer once it runs again; the window then ends as usual.
            ASSERT_EQ(::kill(installer, SIGCONT), 0);
            ASSERT_TRUE(drainUntil([&] { return logged("Maintenance", "Exited maintenance schedule \"Nightly\"") == 1; }));
            ASSERT_TRUE(drain());
            EXPECT_FALSE(updates->restartNeeded());
            EXPECT_TRUE(frozenOnDisk());
            EXPECT_TRUE(windowStateCleared());
            EXPECT_EQ(restarts(), 1u);
            EXPECT_EQ(shutdowns(), 1u);
        }
        EXPECT_EQ(logged("Maintenance", "Freeze failed"), 0u);
        EXPECT_EQ(xpcTransactionCount(), transactionsBefore);
    }
}

// The script follows the updates: it is not started while they run, and starts once they finished
// without asking for a restart. A window that ends before its updates were queued still exits.
TEST_F(WindowTest, ScriptStartsOnlyAfterTheUpdatesAndAShortWindowStillExits)
{
    const std::string marker = hostFile("script-ran");
    writeScript("job.sh", "touch '" + marker + "'\n");
    setUpdateScript({ rule({ "--list" }, { { "stdout", "No new software available.\n" }, { "delay", kHold } }) });
    startInWindow(period(now().addingSeconds(600), false, true, "job.sh"));
    auto updates = daemon->softwareUpdateOperation();
    auto script = daemon->runScriptOperation();
    ASSERT_TRUE(updates && script);
    clock.advance(15);
    ASSERT_TRUE(drainUntil([&] { return callWaiting(1); }));
    ASSERT_TRUE(drain());
    EXPECT_FALSE(script->isExecuting() || script->isFinished());
    EXPECT_FALSE(std::filesystem::exists(marker));
    ASSERT_TRUE(advanceClock(clockPage, kHold));
    ASSERT_TRUE(drainUntil([&] { return updates->isFinished() && script->isFinished(); }));
    EXPECT_FALSE(script->isCancelled());
    EXPECT_TRUE(std::filesystem::exists(marker));

    // Entered 10 s before its end: the end cancels updates that were not queued yet, and the exit waits
    // for them to be queued and finish at once.
    setUpdateScript({});
    startInWindow(period(now().addingSeconds(10), false, true, "job.sh"));
    updates = daemon->softwareUpdateOperation();
    script = daemon->runScriptOperation();
    clock.advance(10);
    ASSERT_TRUE(drainUntil([&] { return logged("Maintenance", "Waiting on Apple Software Updates") == 1; }));
    ASSERT_TRUE(drain());
    EXPECT_TRUE(daemon->inMaintenance());
    clock.advance(5);
    ASSERT_TRUE(drainUntil([&] { return logged("Maintenance", "Exited maintenance schedule \"Nightly\"") == 1; }));
    ASSERT_TRUE(drain());
    EXPECT_TRUE(updateCalls().empty());
    EXPECT_EQ(logged("Maintenance", "Freeze failed"), 0u) << "the exit waited for the updates to be queued and finish";
    EXPECT_TRUE(updates->isFinished() && updates->isCancelled());
    EXPECT_FALSE(script->isExecuting() || script->isFinished());
    EXPECT_TRUE(frozenOnDisk());
    EXPECT_EQ(restarts(), 0u);
    EXPECT_EQ(xpcTransactionCount(), transactionsBefore);
}

// A script that still runs at the end is not frozen under: the computer restarts thawed instead, with
// the period stored so that the next start-up freezes it.
TEST_F(WindowTest, ScriptStillRunningAtTheEndRestartsTheComputerInsteadOfFreezing)
{
    const std::string fifo = hostFile("script-fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writeScript("job.sh", "read line < '" + fifo + "'\n");
    startInWindow(period(now().addingSeconds(600), true, false, "job.sh"));
    auto script = daemon->runScriptOperation();
    ASSERT_TRUE(script);
    ASSERT_TRUE(drainUntil([&] { return script->scriptRunning(); }));

    clock.advance(600);
    ASSERT_TRUE(drainUntil([&] { return restarts() == 1; }));
    ASSERT_TRUE(drain());
    EXPECT_EQ(logged("Maintenance", "Script \"job.sh\" still running. Restarting to exit maintenance schedule \"Nightly\""), 1u);
    EXPECT_TRUE(script->isCancelled());
    EXPECT_TRUE(script->scriptRunning()) << "a running script is never stopped";
    EXPECT_EQ(logged("Maintenance", "Freezing after maintenance schedule"), 0u);
    EXPECT_EQ(shutdowns(), 0u);
    EXPECT_TRUE(heldAssertions(kMaintenanceAssertion).empty());
    EXPECT_FALSE(frozenOnDisk());
    EXPECT_TRUE(find(preferencesOnDisk(), kPreferenceMaintenanceKey));

    // The script ends; nothing more happens.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "go\n", 3), 3);
    ::close(writer);
    ASSERT_TRUE(drainUntil([&] { return script->isFinished(); }));
    ASSERT_TRUE(drain());
    EXPECT_EQ(restarts(), 1u);
    EXPECT_FALSE(frozenOnDisk());
    EXPECT_EQ(xpcTransactionCount(), transactionsBefore);
}

} // namespace
} // namespace qsx::quiescord::testing
