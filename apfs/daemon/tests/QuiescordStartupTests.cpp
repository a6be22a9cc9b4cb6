// Start-up: what runs before the Holdbay, the Holdbay wait and its failures, the continuation, SIGTERM.
#include "apfs/daemon/MaintenanceScript.h"
#include "apfs/daemon/SoftwareUpdate.h"
#include "apfs/daemon/tests/QuiescordFixture.h"

#include "QSXConstants.h"
#include "apfs/daemon/Rights.h"
#include "platform/dispatch/Operation.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/preferences/Preferences.h"

namespace qsx::quiescord::testing {
namespace {

// Starts a daemon on a simulated computer and checks what its start-up leaves behind. A test first
// arranges the Holdbay volume, holdbayd and the preference files, then calls
// makeDaemon().startUp(), and lets the queued work run before it looks at logs, files and power
// registrations. That order matters, because the start-up asks holdbayd for the Holdbay URL and
// then waits for the mount. Where nothing is mounted, the test clock has to be moved until the
// wait gives up, and a later mount must still complete the skipped steps.
class StartupTest : public QuiescordFixture {
protected:
    std::string prefsMac() { return std::string(kHoldbayMountPoint) + "/Quiescor/com.tessaril.quiescord.plist"; }

    // Moves the clock on until the daemon gave up waiting for the Holdbay. The wait starts when holdbayd's
    // reply arrives, so the clock moves in steps until the time-out is seen.
    bool advanceUntilTimedOut()
    {
        // holdbayd's reply comes over a socket, outside the queues, and the wait cannot start before it:
        // the steps are bounded by real time, not by their number.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The log is looked at before the clock moves, so a time-out that is already logged costs
        // no further step.
        while (std::chrono::steady_clock::now() < end) {
            if (logs.contains("Holdbay timed out"))
                return true;
            clock.advance(1);
            // Timers that fell due must have run before the next look at the log. If they do not
            // settle, the helper fails at once instead of stepping on for the full minute.
            if (!dispatch::testing::settleTimers())
                return false;
        }
        return false;
    }

    std::optional<Dictionary> readThroughDaemon(ErrorObject* error)
    {
        std::optional<Dictionary> result;
        // The read runs on the preferences queue, and sync returns only after the block ran, so
        // the captured locals stay valid and result is set.
        QuiescorDaemon::prefsQueue().sync([&] { result = daemon->readPreferencesWithError(error); });
        return result;
    }
};

TEST_F(StartupTest, MountedHoldbayGivesTheWholeStartUp)
{
    mountHoldbay();
    startHoldbayd();
    writePlist(kOldPreferenceFilePath, Value(Dictionary { { "Passwords", Array { "kept" } } }));

    ASSERT_EQ(makeDaemon().startUp(), 0);
    ASSERT_TRUE(drainUntilStarted());

    EXPECT_TRUE(logs.contains("Holdbay ready"));
    ASSERT_TRUE(daemon->holdbayURL());
    EXPECT_EQ(daemon->holdbayURL()->text, holdbayUrl().text);
    // The URL request must be the first call holdbayd gets. With no call at all, at(0) throws and
    // the test fails.
    EXPECT_EQ(holdbayd->calls().at(0).selector, holdbay::HoldbayURLMethod::selector);
    // Migration and a whole write of the normalised preferences.
    EXPECT_FALSE(std::filesystem::exists(hostOf(kOldPreferenceFilePath)));
    auto onDisk = readPlist(preferenceFile());
    ASSERT_TRUE(onDisk);
    EXPECT_TRUE(find(*onDisk, "Passwords")->identical(Value(Array { "kept" })));
    // The old file held nothing but Passwords, so this key can only have been added by the
    // start-up.
    EXPECT_TRUE(find(*onDisk, "AllowLocalConfigChange")->boolValue());
    struct stat st {};
    ASSERT_EQ(::stat(std::filesystem::path(preferenceFile()).parent_path().c_str(), &st), 0);
    // The mask drops the file type bits. What is left must be 0700, so that nobody but the owner
    // can enter the preference folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(powerHost->registrationCount(), 1u);
    EXPECT_NE(daemon->powerRootDomain(), 0u);
    // Before the Holdbay: Apple's automatic updates are off.
    for (auto [domain, key] : { std::pair { "com.apple.SoftwareUpdate", "AutomaticallyInstallMacOSUpdates" },
             std::pair { "com.apple.SoftwareUpdate", "AutomaticDownload" }, std::pair { "com.apple.commerce", "AutoUpdate" } }) {
        Value v = prefs::CFPreferencesCopyValue(key, domain, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
        // The type is tested as well as the value, so a key that was never written does not pass
        // for one that is switched off.
        EXPECT_TRUE(v.isBoolean() && !v.boolValue()) << domain << " " << key;
    }
    Value password;
    EXPECT_EQ(AuthorizationRightGet("com.tessaril.apfs.quiescor.password", &password), errAuthorizationSuccess);
    EXPECT_EQ(daemon->maintenanceQueue()->name(), "Maintenance Queue");
}

TEST_F(StartupTest, RestartInsteadOfLogoutNeedsAFrozenComputer)
{
    mountHoldbay();
    startHoldbayd();
    struct Case {
        bool frozen;
        bool setting;
        bool expected;
    };
    // Both values have to be true: a setting of true on a thawed computer gives false, and so does
    // a frozen computer without the setting.
    for (const Case c : { Case { true, true, true }, Case { false, true, false }, Case { true, false, false } }) {
        SCOPED_TRACE(::testing::Message() << "frozen " << c.frozen << " setting " << c.setting);
        // The file has to be in place before startUp() reads it. Each turn makes a new daemon over
        // the same Holdbay, so this file is the only thing that differs between cases.
        writePlist(prefsMac(), Value(Dictionary { { "Frozen", c.frozen }, { "RestartInsteadOfLogout", c.setting } }));
        ASSERT_EQ(makeDaemon().startUp(), 0);
        ASSERT_TRUE(drainUntilStarted());
        EXPECT_EQ(daemon->restartInsteadOfLogout(), c.expected);
    }
}

TEST_F(StartupTest, HoldbayThatNeverMountsStillEndsTheStartUpWithoutPreferences)
{
    // There is no mountHoldbay() here: holdbayd answers with its URL, but the volume behind it
    // stays unmounted, which is what makes the wait run out.
    startHoldbayd();
    writePlist(kOldPreferenceFilePath, Value(Dictionary { { "Passwords", Array { "kept" } } }));
    ASSERT_EQ(makeDaemon().startUp(), 0);
    ASSERT_TRUE(advanceUntilTimedOut());
    ASSERT_TRUE(drain());

    EXPECT_TRUE(daemon->startupFinished());
    EXPECT_TRUE(std::filesystem::exists(hostOf(kOldPreferenceFilePath))); // no migration
    EXPECT_EQ(powerHost->registrationCount(), 0u);                        // no power, no scheduling
    EXPECT_FALSE(std::filesystem::exists(hostOf(std::string(kHoldbayMountPoint) + "/Quiescor")));
    ErrorObject error;
    EXPECT_FALSE(readThroughDaemon(&error));
    EXPECT_TRUE(isError(error, kQSXPreferenceErrorDomain, 3111));

    // The Holdbay was only slow: when it mounts, its settings are picked up, not replaced.
    ASSERT_TRUE(disks->world());
    // The file is put into the volume's own folder, found by UUID, because the volume is not
    // mounted yet. Written through the mount point, it would not be on the volume.
    auto holdbayFolder = disks->volumeFolder(disks->world()->volumeByBSDName(holdbayDisk)->uuid);
    ASSERT_TRUE(holdbayFolder);
    std::filesystem::create_directories(*holdbayFolder + "/Quiescor");
    {
        auto bytes = writePropertyList(Value(Dictionary { { "Frozen", true }, { "Passwords", Array { "mine" } } }), PropertyListFormat::Xml);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(writeFileAtomically(*holdbayFolder + "/Quiescor/com.tessaril.quiescord.plist", std::span<const std::uint8_t>(*bytes), 0600));
    }
    mountHoldbay();
    CaptureSink::Filter moved;
    moved.text = "Successfully moved the preference file from previous install";
    // The mount sets off the rest of the start-up, so the test waits for its log line first and
    // then drains what that work queued.
    ASSERT_TRUE(logs.waitFor(moved, std::chrono::seconds(30)));
    ASSERT_TRUE(drain());
    // The count was 0 after the time-out, so 1 shows that the skipped registration was made up
    // for, and only once.
    EXPECT_EQ(powerHost->registrationCount(), 1u);
    auto onDisk = readPlist(preferenceFile());
    ASSERT_TRUE(onDisk);
    // The old file still said "kept" when the volume appeared. Finding "mine" shows that the
    // Holdbay's own settings win over the migrated ones.
    EXPECT_TRUE(find(*onDisk, "Passwords")->identical(Value(Array { "mine" })));
    EXPECT_TRUE(find(*onDisk, "Frozen")->boolValue());
}

// The Holdbay mounts only after the wait gave up, with a Remote Desktop field chosen: the late
// start-up still starts the timer that writes the field, and the timer fires once.
TEST_F(StartupTest, LateHoldbayStillStartsTheRemoteDesktopTimer)
{
    startHoldbayd();
    ASSERT_EQ(makeDaemon().startUp(), 0);
    ASSERT_TRUE(advanceUntilTimedOut());
    ASSERT_TRUE(drain());
    EXPECT_FALSE(daemon->ardStartTimerPending()) << "no write is due without preferences";

    ASSERT_TRUE(disks->world());
    auto holdbayFolder = disks->volumeFolder(disks->world()->volumeByBSDName(holdbayDisk)->uuid);
    ASSERT_TRUE(holdbayFolder);
    std::filesystem::create_directories(*holdbayFolder + "/Quiescor");
    auto bytes = writePropertyList(Value(Dictionary { { "ARDInfoField", 2 } }), PropertyListFormat::Xml);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(writeFileAtomically(*holdbayFolder + "/Quiescor/com.tessaril.quiescord.plist", std::span<const std::uint8_t>(*bytes), 0600));
    mountHoldbay();
    CaptureSink::Filter ready;
    ready.text = "Holdbay ready";
    ASSERT_TRUE(logs.waitFor(ready, std::chrono::seconds(30)));
    // At the level of a Holdbay that came in time.
    EXPECT_EQ(logs.records(ready).at(0).level, LogLevel::Info);
    ASSERT_TRUE(drain());
    EXPECT_EQ(daemon->ardInfoField(), 2);
    EXPECT_TRUE(daemon->ardStartTimerPending());

    // Two seconds of the test clock are enough for the timer to fall due. The drain then lets its
    // work finish before the pending state is read.
    clock.advance(2);
    ASSERT_TRUE(dispatch::testing::settleTimers());
    ASSERT_TRUE(drain());
    EXPECT_FALSE(daemon->ardStartTimerPending()) << "the timer fires once and is gone";
}

TEST_F(StartupTest, HoldbaydFailuresEndTheStartUpWithoutPreferences)
{
    struct Case {
        const char* name;
        std::function<void(StartupTest&)> setUp;
        const char* log;
    };
    // 4099 is the XPC error for an invalid connection, here because no service is registered. 4097
    // is the one for an interrupted connection, here because the service dies while it holds the
    // request.
    const Case cases[] = {
        { "holdbayd not running", [](StartupTest&) { }, "Proxy error: (4099)" },
        { "no URL", [](StartupTest& t) {
             t.holdbayd = std::make_unique<FakeXpcService>(holdbay::kHoldbayMachServiceName, holdbay::HoldbayConnectionProtocol::interface(), kXpcConnectionPrivileged);
             t.holdbayd->reply<holdbay::HoldbayURLMethod>(std::nullopt);
         }, "Holdbay URL missing" },
        { "holdbayd crashes", [](StartupTest& t) {
             t.holdbayd = std::make_unique<FakeXpcService>(holdbay::kHoldbayMachServiceName, holdbay::HoldbayConnectionProtocol::interface(), kXpcConnectionPrivileged);
             t.holdbayd->dieOnRequest<holdbay::HoldbayURLMethod>();
         }, "Proxy error: (4097)" },
    };
    // The Holdbay is mounted for all cases, so a start-up without preferences can only be due to
    // holdbayd.
    mountHoldbay();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a message from an earlier case could satisfy the check of a later one.
        logs.clear();
        // The previous service goes before setUp registers another under the same Mach service
        // name. For the first case it also guarantees that none is running.
        holdbayd.reset();
        c.setUp(*this);
        ASSERT_EQ(makeDaemon().startUp(), 0);
        ASSERT_TRUE(drainUntilStarted());
        EXPECT_TRUE(logs.contains(c.log));
        EXPECT_EQ(powerHost->registrationCount(), 0u);
    }
}

TEST_F(StartupTest, SigtermCancelsUnfinishedMaintenanceWorkAndStopsTheRunLoop)
{
    mountHoldbay();
    startHoldbayd();
    ASSERT_EQ(makeDaemon().startUp(), 0);
    ASSERT_TRUE(drainUntilStarted());
    // Neither operation is ever put on a queue, so both are still unfinished when the signal is
    // handled and can be cancelled.
    auto update = std::make_shared<MaintenanceSoftwareUpdateOperation>();
    auto script = std::make_shared<MaintenanceRunScriptOperation>("s");
    daemon->setSoftwareUpdateOperation(update);
    daemon->setRunScriptOperation(script);
    daemon->handleSigterm();
    ASSERT_TRUE(drain());
    EXPECT_TRUE(runLoopStopped);
    EXPECT_TRUE(update->isCancelled());
    EXPECT_TRUE(script->isCancelled());
    EXPECT_TRUE(logs.contains("Received SIGTERM"));
}

TEST_F(StartupTest, SigtermThatCannotBeIgnoredEndsWith71BeforeAnythingElse)
{
    startHoldbayd();
    auto& d = makeDaemon();
    // The replacement reports that ignoring the signal failed. It has to be set between
    // makeDaemon() and startUp(), as the start-up makes that call first.
    d.setSignalIgnorerForTesting([] { return false; });
    // 71 is EX_OSERR from sysexits.h, the exit code for an operating system error.
    EXPECT_EQ(d.startUp(), 71);
    ASSERT_TRUE(drain());
    EXPECT_TRUE(logs.contains("Failed to ignore SIGTERM"));
    EXPECT_TRUE(holdbayd->calls().empty());
    Value right;
    // Denied is the answer for a right that has no definition, so the rights were not set up
    // either. In a whole start-up the same query succeeds.
    EXPECT_EQ(AuthorizationRightGet("com.tessaril.apfs.quiescor.password", &right), errAuthorizationDenied);
}

} // namespace
} // namespace qsx::quiescord::testing
