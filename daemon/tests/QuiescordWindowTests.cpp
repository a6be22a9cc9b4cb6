// The maintenance window after its restart, on the virtual clock: entry with its power assertion and
// wake event, the end with its cancel, watchdog and restart waits, and the refreeze with the optional
// shut-down. Restarts and shut-downs are the shutdown stand-in's launches, which the daemon logs.
#include "daemon/MaintenanceScript.h"
#include "daemon/SoftwareUpdate.h"
#include "daemon/tests/QuiescordFixture.h"

#include "QSXConstants.h"
#include "platform/core/OSVersion.h"
#include "platform/services/power/Power.h"
#include "platform/tools/common/ToolStandIn.h"
#include "platform/xpc/XpcTransaction.h"

#include <string>
#include <vector>

namespace qsx::quiescord::testing {
namespace {

// Must equal the name the daemon gives its assertion, because heldAssertions() compares the two
// exactly.
const std::string kMaintenanceAssertion = "com.tessaril.quiescord.maintenance";
const std::string kWatchdogAssertion = "com.tessaril.quiescord.watchdog";
const std::string kRestartWaitReason = "com.tessaril.quiescord.watchdog: Quiescor waiting for restart.";

// Prepares the machine around the daemon: a shutdown tool that can be launched harmlessly, a
// mounted Holdbay and a running holdbayd. The daemon itself starts only in startInWindow(),
// because its preferences must be on disk first.
class WindowTest : public QuiescordFixture {
protected:
    void SetUp() override
    {
        QuiescordFixture::SetUp();
        // A fatal assertion in the base set-up ends only that function, so this one has to check
        // for it and stop too.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(machineState.ok());
        // The stand-in only records the call: nothing asks for a real restart.
        const std::string tool = hostOf(kShutdownToolPath);
        std::filesystem::create_directories(std::filesystem::path(tool).parent_path());
        // Overwriting lets the set-up succeed even if a copy of the tool is already there.
        std::filesystem::copy_file(QSX_SHUTDOWN_STANDIN, tool, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(tool, std::filesystem::perms(0755));
        ASSERT_TRUE(tools::setToolScript(machineState.path(), "shutdown", Value(Dictionary { { "exit", 0 } })));
        mountHoldbay();
        startHoldbayd();
        // The baseline is taken once the surroundings are running, so that a different count at
        // the end of a test points to a transaction the daemon opened and did not close.
        transactionsBefore = xpcTransactionCount();
    }

    void TearDown() override
    {
        QuiescordFixture::TearDown();
        // The override would outlive the test, so it is cleared for the tests that follow.
        setOperatingSystemVersionOverride(std::nullopt);
    }

    Date now() { return clock.now(); }

    // The start always lies 60 seconds in the past, so the end date alone decides whether the
    // window is still open.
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
        // The period must be stored before the daemon is created, because the start-up decides
        // from it whether to enter the window or to freeze.
        writePlist(std::string(kHoldbayMountPoint) + "/Quiescor/com.tessaril.quiescord.plist",
            Value(Dictionary { { kPreferenceFrozenKey, false }, { kPreferenceMaintenanceKey, maintenancePeriod } }));
        // Some tests start several daemons in a loop, and clearing the log makes the expected
        // counts apply to the latest one.
        logs.clear();
        ASSERT_EQ(makeDaemon().startUp(), 0);
        ASSERT_TRUE(drainUntilStarted());
    }

    std::size_t logged(const char* category, const std::string& text)
    {
        CaptureSink::Filter f;
        // A null category leaves the filter open to messages of every category.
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
            // An assertion without details still adds an empty string, so the size of the result
            // is the number of assertions held.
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
        // When no events can be copied the result is empty, and an event without a date is passed
        // over.
        if (auto events = power::IOPMCopyScheduledPowerEvents())
            for (const auto& e : *events)
                if (const Value* t = e.find("time"); t && t->date())
                    times.push_back(*t->date());
        return times;
    }

    Dictionary preferencesOnDisk()
    {
        auto d = readPlist(preferenceFile());
        // An unreadable file is recorded as a failure, but the caller goes on with an empty
        // dictionary.
        EXPECT_TRUE(d);
        return d.value_or(Dictionary {});
    }
    bool frozenOnDisk()
    {
        auto p = preferencesOnDisk();
        const Value* frozen = find(p, kPreferenceFrozenKey);
        // The flag alone is not enough: the stored period must be gone as well, because a period
        // left on disk would be taken up again at the next start-up.
        return frozen && frozen->boolValue() && !find(p, kPreferenceMaintenanceKey);
    }
    bool windowStateCleared()
    {
        // Checks all the window's state together, so that an end which leaves a timer or an
        // operation behind is noticed.
        return !daemon->inMaintenance() && !daemon->maintenanceEnd() && !daemon->maintenanceEndTimer()
            && !daemon->softwareUpdateOperation() && !daemon->runScriptOperation();
    }

    qsx::testing::RunDirectory machineState { "QSX_MACHINE_STATE" };
    std::int64_t transactionsBefore = 0;
};

TEST_F(WindowTest, WindowThatEndedBeforeTheStartUpIsFrozenAtOnceAndShutDownWhenAsked)
{
    // The cases cover a passed end with and without the shut-down, and a period without an end
    // date, which must be treated like one that is over.
    struct Case {
        const char* what;
        bool hasEnd;
        bool shutdownAfter;
    };
    for (const Case& c : { Case { "end passed", true, false }, Case { "end passed, shut down after", true, true },
             Case { "no end date", false, true } }) {
        SCOPED_TRACE(c.what);
        // With the start at 60 seconds ago and the end at 1 second ago, the window lasted 59
        // seconds and closed before the daemon started.
        Dictionary p = period(now().addingSeconds(-1), c.shutdownAfter);
        if (!c.hasEnd)
            p.erase(kMaintenanceEndKey);
        startInWindow(p);

        EXPECT_EQ(logged("Maintenance", "Freezing after maintenance schedule \"Nightly\""), 1u);
        EXPECT_EQ(logged("Maintenance", "Exited maintenance schedule \"Nightly\""), 1u);
        // The window must not be entered even briefly, so the log shows an exit without an entry.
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
    // The window has an hour to run, and with no updates or script only its end date can close it.
    const Date end = now().addingSeconds(3600);
    startInWindow(period(end, true));

    EXPECT_EQ(logged("Maintenance", "Entered maintenance schedule \"Nightly\""), 1u);
    EXPECT_TRUE(daemon->inMaintenance());
    EXPECT_EQ(daemon->maintenanceEnd(), end);
    EXPECT_EQ(heldAssertions(kMaintenanceAssertion), std::vector<std::string> { "Quiescor in scheduled maintenance." });
    // The wake event must fall exactly on the end, so that a sleeping computer is awake for the
    // refreeze.
    EXPECT_EQ(wakeEvents(), std::vector<Date> { end });

    // One second before the end everything must still be held. The single second added further
    // down completes the 3600.
    clock.advance(3599);
    ASSERT_TRUE(drain());
    EXPECT_TRUE(daemon->inMaintenance());
    EXPECT_EQ(heldAssertions(kMaintenanceAssertion).size(), 1u);
    EXPECT_FALSE(frozenOnDisk());

    clock.advance(1);
    // Advancing the clock only makes the end due, so the test waits for the exit message. The
    // drain after it lets the remaining work finish before the state is checked.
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
    // Both rounds share one fixture and each needs the Holdbay mounted to store its period, so
    // each mounts it again before it ends.
    for (bool holdbayBack : { true, false }) {
        SCOPED_TRACE(holdbayBack ? "the Holdbay is back for the second attempt" : "the Holdbay stays away");
        startInWindow(period(now().addingSeconds(600), true));
        // The preferences cannot be written while the Holdbay is away.
        unmountHoldbay();
        // Reaches the end of the window exactly, and the first attempt to freeze fails.
        clock.advance(600);
        ASSERT_TRUE(drainUntil([&] { return logged("Maintenance", "Error exiting maintenance schedule \"Nightly\": Freeze failed") == 1; }));
        EXPECT_TRUE(daemon->inMaintenance()) << "the window still ends";
        // The shut-down was asked for, but it must wait for a successful freeze. Otherwise the
        // computer would go down while still thawed.
        EXPECT_EQ(shutdowns(), 0u);

        if (holdbayBack) {
            mountHoldbay();
            // The next attempt comes 60 seconds after the failed one. It finds the Holdbay
            // mounted, so the window ends normally, with the shut-down and no restart.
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
            // Attempts fall at 600, 660 and 720 seconds after the start. The second failure must
            // not restart the computer yet, but the third does.
            ASSERT_TRUE(drainUntil([&] { return logged("Maintenance", "Freeze failed") == 2; }));
            EXPECT_EQ(restarts(), 0u);
            clock.advance(60);
            ASSERT_TRUE(drainUntil([&] { return restarts() == 1; }));
            ASSERT_TRUE(drain());
            EXPECT_EQ(logged("Maintenance", "Freeze failed"), 3u);
            // The restart takes the place of the requested shut-down, because a computer that was
            // switched off would not go through the start-up that freezes it.
            EXPECT_EQ(shutdowns(), 0u);
            // Ten more retry intervals pass, enough to expose a retry timer that was left running.
            clock.advance(600);
            ASSERT_TRUE(drain());
            EXPECT_EQ(restarts(), 1u) << "no further attempt";
            EXPECT_TRUE(heldAssertions(kMaintenanceAssertion).empty());
            EXPECT_TRUE(windowStateCleared());
            EXPECT_EQ(xpcTransactionCount(), transactionsBefore);
            // The period stays stored for the start-up after the restart.
            mountHoldbay();
            // Work set off by the Holdbay's return gets a chance to run first, so the checks below
            // show that it neither freezes the computer nor removes the period.
            ASSERT_TRUE(drain());
            EXPECT_FALSE(frozenOnDisk());
            EXPECT_TRUE(find(preferencesOnDisk(), kPreferenceMaintenanceKey));
        }
    }
}

} // namespace
} // namespace qsx::quiescord::testing
