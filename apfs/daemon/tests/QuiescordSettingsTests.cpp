// The settings service: every setter's stored value, notification, log line and follow-up; the Remote
// Desktop status field; a failed write that changes nothing; the flags that a daemon start resets; and
// the requests as clients send them, with both credential variants.
#include "apfs/daemon/tests/HandlerRequestFixture.h"

#include "QSXConstants.h"
#include "apfs/daemon/DaemonConnectionHandler.h"
#include "apfs/daemon/ProductPasswords.h"
#include "platform/services/preferences/Preferences.h"

#include <mutex>

namespace qsx::quiescord::testing {
namespace {

using namespace daemonproto;
using Setter = std::function<void(DaemonConnectionHandler&, bool, DaemonConnectionHandler::ErrorReply)>;

// Preference domain that holds the four status texts. ardTexts and setArdTexts both use it for any
// user on the current host; a different user or host scope in one of them would address other
// stored values.
constexpr const char* kRemoteDesktop = "com.apple.RemoteDesktop";
constexpr const char* kStealthChanged = "com.tessaril.apfs.quiescor.stealthchanged";
constexpr const char* kProductPassword = "lab-password";

// The BOOL settings, each with its follow-up: notifications posted and the line logged.
struct BoolSetting {
    // Serves as the key on disk, the argument to getBoolSetting and the name the tests compare to
    // single out special rows. Those comparisons go through std::string_view because two const
    // char pointers would compare by address.
    const char* key;
    Setter set;
    // Expected number of stealth-changed notifications for one call of the setter: 1 for the two
    // icon settings, 0 for the rest. It counts per call, so writing an unchanged value is expected
    // to post again.
    int posts;
    const char* setLine;
    const char* clearedLine;
};

// Shared by the table test, the failed-write test and the policy-flag test, so a new row is
// exercised by all three. Each generic lambda adapts one member function to the common Setter
// signature. Two expectations depend on the contents: AllowLocalConfigChange is the one row taken
// to be on after a start, and the last row decides which line is still in the log after the table
// test's loop.
const std::vector<BoolSetting>& boolSettings()
{
    static const std::vector<BoolSetting> rows = {
        { "HideFrozenIcon", [](auto& h, bool v, auto r) { h.setHideFrozenIcon(v, r); }, 1, "Hide frozen icon in menubar", "Show frozen icon in menubar" },
        { "HideThawedIcon", [](auto& h, bool v, auto r) { h.setHideThawedIcon(v, r); }, 1, "Hide thawed icon in menubar", "Show thawed icon in menubar" },
        { "RestartInsteadOfLogout", [](auto& h, bool v, auto r) { h.setRestartInsteadOfLogout(v, r); }, 0, "Enabled restart instead of logout",
            "Disabled restart instead of logout" },
        { "PolicyChanged", [](auto& h, bool v, auto r) { h.setPolicyChanged(v, r); }, 0, "Policy changed flag has been set",
            "Policy changed flag has been cleared" },
        { "AllowLocalConfigChange", [](auto& h, bool v, auto r) { h.setAllowLocalConfigChange(v, r); }, 0,
            "Allow local policy changed flag has been set", "Allow local policy changed flag has been cleared" },
        { "UninstallKeepKeepvaults", [](auto& h, bool v, auto r) { h.setUninstallKeepKeepvaults(v, r); }, 0,
            "Uninstall keep Keepvaults flag has been set", "Uninstall keep Keepvaults flag has been cleared" },
        { "DeleteDuringPolicyUpdate", [](auto& h, bool v, auto r) { h.setDeleteDuringPolicyUpdate(v, r); }, 0,
            "Delete during policy update flag has been set", "Delete during policy update flag has been cleared" },
    };
    return rows;
}

// Runs one daemon on a mounted Holdbay and talks to its connection handler, either directly or
// through requests. It counts stealth-changed posts for the whole test, so tests compare
// differences and not totals. The daemon isn't started in SetUp: tests first prepare volumes,
// preferences or Remote Desktop texts that the start has to find.
class SettingsTest : public HandlerRequestFixture {
protected:
    void SetUp() override
    {
        HandlerRequestFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so the failure has
        // to be looked for here before its members are used.
        ASSERT_FALSE(HasFatalFailure());
        // The callback captures this and writes stealthCount, so the subscription must not outlive
        // the fixture; TearDown removes it.
        stealthPosts = notifications->addSubscriber([this](const std::string& name) {
            if (name == kStealthChanged)
                ++stealthCount;
        });
        notifications->subscribe(stealthPosts, kStealthChanged);
        // The first container is the one addWorkVolume adds its volume to. The name is noted here
        // so that a missing disk world stops the test before any daemon runs.
        auto w = disks->world();
        ASSERT_TRUE(w);
        container = w->containers.at(0).bsdName;
    }

    void TearDown() override
    {
        // Goes before the base TearDown, while the notification service can still be called and
        // the counter still exists.
        notifications->removeSubscriber(stealthPosts);
        HandlerRequestFixture::TearDown();
    }

    // Starts the daemon with the given preferences and keeps its handler. The assertions return
    // from this helper alone, so a caller that goes on after a failed start would meet a null
    // handler.
    void startDaemon(Dictionary preferences = {})
    {
        ASSERT_NO_FATAL_FAILURE(startDaemonOnHoldbay(preferences));
        handler = daemon->handler();
        ASSERT_TRUE(handler);
    }

    // The running daemon stops and a new one starts on the same Holdbay.
    void restartDaemon()
    {
        // Outstanding work is finished first, so it reaches the old daemon and not a half-replaced
        // one. The handler is then let go before its daemon, as this fixture's shared pointer
        // would otherwise keep it alive beyond the daemon it belongs to.
        ASSERT_TRUE(drain());
        handler.reset();
        daemon.reset();
        ASSERT_EQ(makeDaemon().startUp(), 0);
        ASSERT_TRUE(drainUntilStarted());
        handler = daemon->handler();
        ASSERT_TRUE(handler);
    }

    // A volume of the computer's container that can be frozen.
    void addWorkVolume()
    {
        // The volume is added, its mount parent created under the test's root and the volume
        // mounted. The caller does this before startDaemon, so that the daemon meets the volume at
        // its start.
        auto bsd = disks->addVolume(disk::NewVolume { container, "Work", {}, {}, std::nullopt, false });
        ASSERT_TRUE(bsd);
        std::filesystem::create_directories(hostOf("/Volumes"));
        ASSERT_TRUE(disks->mountVolume(*bsd, "/Volumes/Work", {}));
    }

    // Returns the error of the reply, so an empty result means success: ASSERT_FALSE(setArd(2))
    // demands that field 2 was accepted.
    std::optional<ErrorObject> setArd(std::uint64_t field)
    {
        return runWorker([&](auto reply) { handler->setARDInfoField(field, reply); });
    }

    // Reads raw bytes for before-and-after comparisons. A file that can't be opened gives an empty
    // string, not a failure.
    std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A missing or unreadable file gives an empty dictionary. The result is a fresh copy, so a
    // pointer obtained with find is valid only as long as that copy: callers keep it in a local,
    // or use the pointer within the same expression.
    Dictionary preferencesOnDisk()
    {
        auto d = readPlist(preferenceFile());
        return d ? *d : Dictionary {};
    }

    // "Text1" to "Text4" of the Remote Desktop preferences ("" for a missing one).
    std::vector<std::string> ardTexts()
    {
        // The result is zero-based while the fields count from 1: field 2 is Text2, found at index
        // 1. Field 0 has no text at all.
        std::vector<std::string> texts;
        for (const char* key : { "Text1", "Text2", "Text3", "Text4" }) {
            Value v = prefs::CFPreferencesCopyValue(key, kRemoteDesktop, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
            texts.push_back(v.string() ? *v.string() : std::string());
        }
        return texts;
    }
    void setArdTexts(const std::vector<std::string>& texts)
    {
        // Index i becomes key i + 1, so the first element lands in Text1. Texts beyond the end of
        // the vector stay as they were.
        for (std::size_t i = 0; i < texts.size(); ++i)
            prefs::CFPreferencesSetValue("Text" + std::to_string(i + 1), Value(texts[i]), kRemoteDesktop, prefs::kCFPreferencesAnyUser,
                prefs::kCFPreferencesCurrentHost);
        // The values are synchronized before the daemon is started or asked for anything, so that
        // it works on these texts and not on older ones.
        ASSERT_TRUE(prefs::CFPreferencesSynchronize(kRemoteDesktop, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost));
    }
    std::string ardFile() { return hostOf(std::string("/Library/Preferences/") + kRemoteDesktop + ".plist"); }

    std::shared_ptr<DaemonConnectionHandler> handler;
    std::uint64_t stealthPosts = 0;
    // Raised by the notification callback and read by the test body, hence atomic.
    std::atomic<int> stealthCount { 0 };
    std::string container;
};

// ---- the setter table -----------------------------------------------------------------------------------

TEST_F(SettingsTest, EveryBoolSetterStoresItsValueAndDoesItsFollowUpOnce)
{
    startDaemon();
    for (const BoolSetting& row : boolSettings()) {
        // Set, clear, and clear again: an unchanged value is written and followed up all the same.
        for (bool value : { true, false, false }) {
            SCOPED_TRACE(std::string(row.key) + (value ? " on" : " off"));
            // Cleared for each pass, so the expected line must come from this call; the second
            // "off" pass would otherwise be satisfied by the line of the first.
            logs.clear();
            const int postsBefore = stealthCount;
            EXPECT_FALSE(runWorker([&](auto reply) { row.set(*handler, value, reply); }));
            const Dictionary onDisk = preferencesOnDisk();
            const Value* stored = find(onDisk, row.key);
            // A fatal check, because the pointer is used in the next lines.
            ASSERT_NE(stored, nullptr);
            // The stored type is checked apart from the truth value, so that the setting has to be
            // on disk as a boolean.
            EXPECT_TRUE(stored->isBoolean());
            EXPECT_EQ(stored->boolValue(), value);
            EXPECT_EQ(stealthCount - postsBefore, row.posts);
            EXPECT_TRUE(logs.contains(value ? row.setLine : row.clearedLine));

            // Starts as the opposite of the expected value, so a reply that never delivers a value
            // can't pass by chance.
            bool read = !value;
            std::optional<ErrorObject> readError;
            bool answered = false;
            // The two icon settings are read through one getter that answers both at once, so the
            // row's key picks which of the two to compare. The other rows are asked for by key.
            if (std::string_view(row.key) == "HideFrozenIcon" || std::string_view(row.key) == "HideThawedIcon")
                handler->getHideIcon([&](bool frozen, bool thawed, std::optional<ErrorObject> e) {
                    read = std::string_view(row.key) == "HideFrozenIcon" ? frozen : thawed;
                    readError = std::move(e);
                    answered = true;
                });
            else
                handler->getBoolSetting(row.key, [&](bool v, std::optional<ErrorObject> e) {
                    read = v;
                    readError = std::move(e);
                    answered = true;
                });
            // The reply lambdas write to locals of this pass by reference. Waiting here keeps
            // those locals alive until the answer has come.
            ASSERT_TRUE(drainUntil([&] { return answered; }));
            EXPECT_EQ(read, value);
            EXPECT_FALSE(readError);
        }
    }
    // The policy flags log at debug level, the icon and restart lines at default level.
    EXPECT_TRUE(logged(LogLevel::Debug, "Delete during policy update flag has been cleared"));
    // Up to here the log holds the last pass of the last row, which is what the debug check above
    // relies on. It is cleared so that the default-level line must come from the next call.
    logs.clear();
    EXPECT_FALSE(runWorker([&](auto reply) { handler->setHideThawedIcon(true, reply); }));
    EXPECT_TRUE(logged(LogLevel::Default, "Hide thawed icon in menubar"));
}

// The stored preference and the daemon's effective flag are separate: the preference takes the
// requested value, while the flag is on only if the computer is frozen as well.
TEST_F(SettingsTest, RestartInsteadOfLogoutIsOnOnlyWhileTheComputerIsFrozen)
{
    startDaemon();
    struct Row {
        bool frozen;
        bool value;
        bool expected;
    };
    // All four combinations of frozen and requested value; only frozen with on expects the flag to
    // be on.
    for (const Row& row : { Row { false, true, false }, Row { true, true, true }, Row { true, false, false }, Row { false, false, false } }) {
        SCOPED_TRACE(std::string(row.frozen ? "frozen, " : "thawed, ") + (row.value ? "on" : "off"));
        ErrorObject error;
        bool written = false;
        // The frozen state is changed by reading, editing and writing the preferences as one step
        // on their queue. ASSERT_TRUE inside the lambda leaves just the lambda, so written stays
        // false and the check after the block stops the test.
        QuiescorDaemon::prefsQueue().sync([&] {
            auto preferences = daemon->readPreferencesWithError(&error);
            ASSERT_TRUE(preferences);
            (*preferences)[kPreferenceFrozenKey] = Value(row.frozen);
            written = daemon->writePreferences(*preferences, &error);
        });
        ASSERT_TRUE(written);
        // The flag is first put to the opposite of the expected result, so the setter has to move
        // it. For thawed and on it starts true and must become false; leaving it alone would fail.
        daemon->setRestartInsteadOfLogout(!row.expected);
        EXPECT_FALSE(runWorker([&](auto reply) { handler->setRestartInsteadOfLogout(row.value, reply); }));
        EXPECT_EQ(daemon->restartInsteadOfLogout(), row.expected);
        // The file keeps the request, not the effect: for thawed and on it stores true although
        // the daemon's flag is false. The temporary dictionary lives until the end of this
        // expression, which is long enough for the pointer from find.
        EXPECT_EQ(find(preferencesOnDisk(), kPreferenceRestartInsteadOfLogoutKey)->boolValue(), row.value);
    }
}

// A setter must write first and do its follow-up only after success. The test checks each possible
// trace of a failed call: notification, log line, cached value, daemon flag, status texts and
// file.
TEST_F(SettingsTest, FailedWriteRepliesItsErrorAndChangesNothing)
{
    // Started frozen, since a successful restart setting would then switch the daemon's flag on.
    // Thawed, the flag would stay off anyway and the later check would show nothing.
    startDaemon(Dictionary { { kPreferenceFrozenKey, Value(true) } });
    // Gives the field and its text a known value other than the default. The drain that follows
    // lets the status text land before it is recorded for comparison.
    ASSERT_FALSE(setArd(2));
    ASSERT_TRUE(drain());
    const auto textsBefore = ardTexts();
    const std::string fileBefore = readFile(preferenceFile());
    daemon->setRestartInsteadOfLogout(false);
    // The preferences stay readable from the cache; only the write fails.
    unmountHoldbay();
    for (const BoolSetting& row : boolSettings()) {
        SCOPED_TRACE(row.key);
        // Each setting is asked to change away from what a started daemon holds.
        const bool held = std::string_view(row.key) == "AllowLocalConfigChange";
        const int postsBefore = stealthCount;
        logs.clear();
        // AllowLocalConfigChange is held as true, so it is asked to become false; the other rows
        // are held as false and asked to become true. Each call is therefore a real change that
        // the failed write has to prevent.
        auto error = runWorker([&](auto reply) { row.set(*handler, !held, reply); });
        ASSERT_TRUE(error);
        EXPECT_TRUE(isError(*error, kQSXPreferenceErrorDomain, kPreferenceHoldbayNotMountedError));
        EXPECT_EQ(stealthCount, postsBefore);
        // Looks for the line that success would have logged. With held true the request was "off",
        // so that is the cleared line.
        EXPECT_FALSE(logs.contains(held ? row.clearedLine : row.setLine));
        bool answered = false;
        bool read = !held;
        handler->getBoolSetting(row.key, [&](bool v, std::optional<ErrorObject>) {
            read = v;
            answered = true;
        });
        ASSERT_TRUE(drainUntil([&] { return answered; }));
        EXPECT_EQ(read, held) << "the cache kept the old value";
    }
    EXPECT_FALSE(daemon->restartInsteadOfLogout());
    auto error = setArd(3);
    ASSERT_TRUE(error);
    EXPECT_TRUE(isError(*error, kQSXPreferenceErrorDomain, kPreferenceHoldbayNotMountedError));
    EXPECT_EQ(daemon->ardInfoField(), 2);
    EXPECT_EQ(ardTexts(), textsBefore);
    // The preference file is read again after the Holdbay is back, as it was recorded while the
    // Holdbay was mounted.
    mountHoldbay();
    EXPECT_EQ(readFile(preferenceFile()), fileBefore);
}

TEST_F(SettingsTest, PolicyFlagsHoldOnlyUntilTheDaemonStartsAgain)
{
    startDaemon();
    // Asks the handler for one flag and waits for the answer. The wait is checked with EXPECT
    // because ASSERT can't be used in a lambda that returns a value; on a timeout the result is
    // false.
    const auto value = [&](const char* key) {
        bool v = false, answered = false;
        handler->getBoolSetting(key, [&](bool b, std::optional<ErrorObject>) {
            v = b;
            answered = true;
        });
        EXPECT_TRUE(drainUntil([&] { return answered; }));
        return v;
    };
    // Right after a start: local changes allowed, no policy change.
    EXPECT_TRUE(value(kPreferenceAllowLocalConfigChangeKey));
    EXPECT_FALSE(value(kPreferencePolicyChangedKey));
    // Moves each setting away from its value after a start: AllowLocalConfigChange to false, the
    // rest to true. After the restart, a flag that was reset can then be told from one that
    // survived.
    for (const BoolSetting& row : boolSettings())
        ASSERT_FALSE(runWorker([&](auto reply) { row.set(*handler, std::string_view(row.key) != "AllowLocalConfigChange", reply); }));
    EXPECT_TRUE(value(kPreferencePolicyChangedKey));
    EXPECT_FALSE(value(kPreferenceAllowLocalConfigChangeKey));

    restartDaemon();
    EXPECT_FALSE(value(kPreferencePolicyChangedKey));
    EXPECT_TRUE(value(kPreferenceAllowLocalConfigChangeKey));
    EXPECT_FALSE(value(kPreferenceUninstallKeepKeepvaultsKey));
    EXPECT_FALSE(value(kPreferenceDeleteDuringUpdateKey));
    // The other settings survive the start.
    bool frozenHidden = false, thawedHidden = false, answered = false;
    handler->getHideIcon([&](bool f, bool t, std::optional<ErrorObject>) {
        frozenHidden = f;
        thawedHidden = t;
        answered = true;
    });
    ASSERT_TRUE(drainUntil([&] { return answered; }));
    EXPECT_TRUE(frozenHidden);
    EXPECT_TRUE(thawedHidden);
    EXPECT_TRUE(value(kPreferenceRestartInsteadOfLogoutKey));
}

// ---- the Remote Desktop field ----------------------------------------------------------------------------

TEST_F(SettingsTest, RemoteDesktopFieldIsWrittenOnlyWhenTheSettingChanges)
{
    startDaemon();
    // An administrator's own texts, one of them merely beginning with a status text, and a stale status.
    setArdTexts({ "Thawed", "", "", "Frozen yesterday" });
    // One field change with the four texts expected after it. Steps build on each other: an empty
    // before keeps what the previous step left, so their order matters.
    struct Step {
        std::uint64_t field;
        std::vector<std::string> before; // what the fields hold before the step ({}: as left)
        std::vector<std::string> after;
    };
    // The chosen field takes the state whatever it held, while another field is emptied only if
    // its whole text is a status text. In the first step Text1 "Thawed" is cleared, Text2 becomes
    // "Thawed" and Text4 "Frozen yesterday" stays, because it merely begins like a status.
    // Choosing field 4 does overwrite that text, so the next step puts it back. Field 0 clears the
    // old status and writes none.
    const Step steps[] = {
        { 2, {}, { "", "Thawed", "", "Frozen yesterday" } },
        // The stored value again: written, the fields untouched (even a text that is not the state).
        { 2, { "", "Frozen", "", "Frozen yesterday" }, { "", "Frozen", "", "Frozen yesterday" } },
        { 3, {}, { "", "", "Thawed", "Frozen yesterday" } },
        { 4, {}, { "", "", "", "Thawed" } },
        { 1, { "", "", "", "Frozen yesterday" }, { "Thawed", "", "", "Frozen yesterday" } },
        { 0, {}, { "", "", "", "Frozen yesterday" } },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("field " + std::to_string(step.field));
        if (!step.before.empty())
            setArdTexts(step.before);
        EXPECT_FALSE(setArd(step.field));
        EXPECT_EQ(ardTexts(), step.after);
        EXPECT_EQ(find(preferencesOnDisk(), kPreferenceARDInfoFieldKey)->uint64Value(), step.field);
        EXPECT_EQ(daemon->ardInfoField(), static_cast<std::int64_t>(step.field));
        // 99 is no valid field, so a getter that never delivers a value is noticed.
        std::uint64_t read = 99;
        bool answered = false;
        handler->getARDInfoField([&](std::uint64_t f, std::optional<ErrorObject>) {
            read = f;
            answered = true;
        });
        ASSERT_TRUE(drainUntil([&] { return answered; }));
        EXPECT_EQ(read, step.field);
    }

    // 5 and above: refused before any work.
    ASSERT_FALSE(setArd(3));
    // Recorded after a valid change to field 3, so a refused value has a stored number, a daemon
    // value and a visible text that it could wrongly alter.
    const std::string fileBefore = readFile(preferenceFile());
    // 5 is the first value past the range. 1 shifted left by 63 is the smallest value that turns
    // negative as a signed 64-bit number, so a signed comparison with the upper limit alone would
    // let it through.
    for (std::uint64_t bad : { std::uint64_t(5), std::uint64_t(1) << 63 }) {
        logs.clear();
        auto error = setArd(bad);
        ASSERT_TRUE(error);
        EXPECT_TRUE(isError(*error, kQSXPreferenceErrorDomain, 3105));
        EXPECT_EQ(readFile(preferenceFile()), fileBefore);
        EXPECT_EQ(daemon->ardInfoField(), 3);
        EXPECT_EQ(ardTexts(), (std::vector<std::string> { "", "", "Thawed", "Frozen yesterday" }));
    }
    // The log is cleared in each pass, so this line belongs to the second value. The message shows
    // 2 to the power of 63 as a signed number, hence the minus sign.
    EXPECT_TRUE(logged(LogLevel::Error, "-9223372036854775808 is not a valid value for ARD Info Field"));
}

TEST_F(SettingsTest, RapidChangesEndShowingTheLastStateInTheLastField)
{
    // Added before the start so that the daemon knows a volume it can freeze; the freezes below
    // must reply without an error.
    addWorkVolume();
    startDaemon();
    // Three field changes in a row, none waiting for the one before: a status answer of an earlier
    // change must not land after the later change cleared its field.
    std::atomic<int> replies { 0 };
    for (std::uint64_t field : { 2u, 3u, 1u })
        handler->setARDInfoField(field, [&](std::optional<ErrorObject> e) {
            EXPECT_FALSE(e);
            ++replies;
        });
    // Three replies don't yet mean that the texts are final. The drain that follows runs the
    // remaining work, so that a late status write would be seen in the comparison.
    ASSERT_TRUE(drainUntil([&] { return replies == 3; }));
    ASSERT_TRUE(drain());
    EXPECT_EQ(ardTexts(), (std::vector<std::string> { "Thawed", "", "", "" }));

    // Freeze and thaw write the state into the chosen field; a freeze at once followed by a thaw ends
    // showing the thaw.
    std::atomic<int> done { 0 };
    daemon->freezeWithReply([&](std::optional<ErrorObject> e) {
        EXPECT_FALSE(e);
        ++done;
    });
    ASSERT_TRUE(drainUntil([&] { return done == 1; }));
    ASSERT_TRUE(drain());
    EXPECT_EQ(ardTexts(), (std::vector<std::string> { "Frozen", "", "", "" }));
    // Thaw, freeze and thaw are issued without waiting for each other. The count goes from 1 to 4
    // when all three have replied, and the text must belong to the last thaw, whatever the two
    // before it wrote.
    daemon->thawLockOutUser(false, [&](std::optional<ErrorObject> e) {
        EXPECT_FALSE(e);
        ++done;
    });
    daemon->freezeWithReply([&](std::optional<ErrorObject> e) {
        EXPECT_FALSE(e);
        ++done;
    });
    daemon->thawLockOutUser(false, [&](std::optional<ErrorObject> e) {
        EXPECT_FALSE(e);
        ++done;
    });
    ASSERT_TRUE(drainUntil([&] { return done == 4; }));
    ASSERT_TRUE(drain());
    EXPECT_EQ(ardTexts(), (std::vector<std::string> { "Thawed (Restart required)", "", "", "" }));
}

TEST_F(SettingsTest, StartUpClearsStaleStatusTextsAndWritesTheChosenFieldAfterItsDelay)
{
    struct Row {
        std::uint64_t field;
        std::vector<std::string> atStart;  // once the start-up ended
        std::vector<std::string> afterTwoSeconds;
    };
    // With field 0 the stale status is cleared during the start and nothing is written later. With
    // field 2 the stale Text1 is still there when the start ends; two seconds later it is cleared
    // and Text2 shows the state.
    const Row rows[] = {
        { 0, { "", "", "", "Frozen yesterday" }, { "", "", "", "Frozen yesterday" } },
        { 2, { "Thawed (Restart required)", "", "", "Frozen yesterday" }, { "", "Thawed", "", "Frozen yesterday" } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("field " + std::to_string(row.field));
        setArdTexts({ "Thawed (Restart required)", "", "", "Frozen yesterday" });
        if (!daemon)
            startDaemon(Dictionary { { kPreferenceARDInfoFieldKey, Value(row.field) } });
        else {
            // Setting the field writes texts itself, so the stale ones are put back before the
            // restart. Otherwise the new daemon would find a correct display and have nothing to
            // do.
            ASSERT_FALSE(setArd(row.field));
            setArdTexts({ "Thawed (Restart required)", "", "", "Frozen yesterday" });
            restartDaemon();
        }
        ASSERT_TRUE(drain());
        EXPECT_EQ(ardTexts(), row.atStart);
        // First the test clock reaches the delay, then the due timers run, then the work they
        // queued is drained. Reading the texts before the last step could still show the old ones.
        clock.advance(2);
        ASSERT_TRUE(dispatch::testing::settleTimers());
        ASSERT_TRUE(drain());
        EXPECT_EQ(ardTexts(), row.afterTwoSeconds);
    }
}

// ---- the requests as clients send them ------------------------------------------------------------------

TEST_F(SettingsTest, EverySetterOverBothCredentialsAndEveryGetter)
{
    Dictionary preferences;
    // The password is put into the preferences before the start, so the daemon has it when the
    // password variants arrive. The call returns an error on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(quiescord::addPassword(preferences, std::string(kProductPassword), std::string("Lab")));
    startDaemon(preferences);
    struct Row {
        std::string_view selector;
        Value value;
        const char* right; // nullptr: the password variant
        const char* key;
        bool preferenceDomain; // a refused right is replied in the preference domain
    };
    const Value on(true);
    const Value three(std::uint64_t(3));
    // A password row follows the authorization row of the same key with a different value, so its
    // write is visible. The last row of each key also fixes what the getters must answer further
    // down: icons false, field 1, restart false, AllowLocalConfigChange false and the other three
    // flags true.
    const Row rows[] = {
        { SetHideFrozenIconAuthorizationMethod::selector, on, kAdvancedRight, "HideFrozenIcon", false },
        { SetHideFrozenIconPasswordMethod::selector, Value(false), nullptr, "HideFrozenIcon", false },
        { SetHideThawedIconAuthorizationMethod::selector, on, kAdvancedRight, "HideThawedIcon", false },
        { SetHideThawedIconPasswordMethod::selector, Value(false), nullptr, "HideThawedIcon", false },
        { SetARDInfoFieldAuthorizationMethod::selector, three, kAdvancedRight, "ARDInfoField", false },
        { SetARDInfoFieldPasswordMethod::selector, Value(std::uint64_t(1)), nullptr, "ARDInfoField", false },
        { SetRestartInsteadOfLogoutAuthorizationMethod::selector, on, kAdvancedRight, "RestartInsteadOfLogout", false },
        { SetRestartInsteadOfLogoutPasswordMethod::selector, Value(false), nullptr, "RestartInsteadOfLogout", false },
        { SetPolicyChangedAuthorizationMethod::selector, on, kAdvancedRight, "PolicyChanged", true },
        { SetAllowLocalConfigChangeAuthorizationMethod::selector, Value(false), kAdvancedRight, "AllowLocalConfigChange", true },
        { SetUninstallKeepKeepvaultsAuthorizationMethod::selector, on, kUninstallRight, "UninstallKeepKeepvaults", false },
        { SetDeleteDuringPolicyUpdateAuthorizationMethod::selector, on, kAdvancedRight, "DeleteDuringPolicyUpdate", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.selector));
        // Refused: a form for another right, or a wrong password; nothing stored.
        const std::string fileBefore = readFile(preferenceFile());
        handler->passwordThrottle().record(::getuid(), true);
        // The refused form is a genuine one for the other right: the uninstall setter gets an
        // advanced form, the others an uninstall form. This shows that the specific right is
        // checked, not merely that some form was sent.
        auto refused = send(row.selector,
            { row.value, row.right ? Value(formFor(row.right == std::string_view(kUninstallRight) ? kAdvancedRight : kUninstallRight)) : Value("wrong") });
        ASSERT_TRUE(refused) << errorDescription(refused.error()) << " " << Value(refused.error()).description();
        const ErrorObject* e = refused->at(0).error();
        ASSERT_NE(e, nullptr);
        if (!row.right)
            EXPECT_TRUE(isError(*e, kQSXPreferenceErrorDomain, 3108));
        else
            EXPECT_TRUE(isError(*e, row.preferenceDomain ? kQSXPreferenceErrorDomain : kOSStatusErrorDomain, errAuthorizationDenied));
        if (row.right) {
            // 31 bytes are one short of the 32 bytes of an external authorization form, so the
            // credential can't be read as a form at all. That has its own error code, distinct
            // from a valid form without the right.
            auto malformed = send(row.selector, { row.value, Value(Data(31, 1)) });
            ASSERT_TRUE(malformed);
            ASSERT_NE(malformed->at(0).error(), nullptr);
            EXPECT_TRUE(isError(*malformed->at(0).error(), row.preferenceDomain ? kQSXPreferenceErrorDomain : kOSStatusErrorDomain,
                errAuthorizationInvalidRef));
        }
        ASSERT_TRUE(drain());
        EXPECT_EQ(readFile(preferenceFile()), fileBefore);

        // Sends the same value as the refused request, now with the proper credential. Only the
        // credential differs, so the change on disk is owed to it.
        auto granted = send(row.selector, { row.value, row.right ? Value(formFor(row.right)) : Value(kProductPassword) });
        ASSERT_TRUE(granted);
        EXPECT_TRUE(granted->at(0).isNil()) << (granted->at(0).error() ? errorDescription(*granted->at(0).error()) : "");
        ASSERT_TRUE(drain());
        const Dictionary onDisk = preferencesOnDisk();
        const Value* stored = find(onDisk, row.key);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(*stored, row.value);
    }
    ASSERT_TRUE(drain());
    EXPECT_EQ(ardTexts()[0], "Thawed");

    // The getters answer what was stored last.
    auto hide = send(GetHideIconMethod::selector, {});
    ASSERT_TRUE(hide);
    // The reply holds the frozen flag, the thawed flag and the error, in that order. The size is
    // checked before the elements are read.
    ASSERT_EQ(hide->size(), 3u);
    EXPECT_EQ(hide->at(0).boolValue(), false);
    EXPECT_EQ(hide->at(1).boolValue(), false);
    EXPECT_TRUE(hide->at(2).isNil());
    auto ard = send(GetARDInfoFieldMethod::selector, {});
    ASSERT_TRUE(ard);
    EXPECT_EQ(ard->at(0).uint64Value(), 1u);
    EXPECT_TRUE(ard->at(1).isNil());
    struct Getter {
        std::string_view selector;
        bool expected;
    };
    for (const Getter& g : { Getter { GetRestartInsteadOfLogoutMethod::selector, false }, Getter { GetPolicyChangedMethod::selector, true },
             Getter { GetAllowLocalConfigChangeMethod::selector, false }, Getter { GetUninstallKeepKeepvaultsMethod::selector, true },
             Getter { GetDeleteDuringPolicyUpdateMethod::selector, true } }) {
        SCOPED_TRACE(std::string(g.selector));
        auto reply = send(g.selector, {});
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->size(), 2u);
        EXPECT_TRUE(reply->at(0).isBoolean());
        EXPECT_EQ(reply->at(0).boolValue(), g.expected);
        EXPECT_TRUE(reply->at(1).isNil());
    }

    // The maintenance warning: nothing, then the daemon's current one; never an error.
    auto none = send(GetMaintenanceWarningMethod::selector, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->at(0).isNil());
    EXPECT_TRUE(none->at(1).isNil());
    const Dictionary warning { { "ScheduleName", Value("Nightly") } };
    daemon->setMaintenanceWarning(warning);
    auto some = send(GetMaintenanceWarningMethod::selector, {});
    ASSERT_TRUE(some);
    ASSERT_TRUE(some->at(0).dictionary());
    EXPECT_EQ(*some->at(0).dictionary(), warning);
    EXPECT_TRUE(some->at(1).isNil());
}

TEST_F(SettingsTest, GettersReplyTheReadErrorWithNoAndZero)
{
    // No Holdbay was ever mounted: nothing was read, so every getter answers 3111.
    startHoldbayd();
    ASSERT_EQ(makeDaemon().startUp(), 0);
    // holdbayd's reply comes over a socket, outside the queues: the clock moves in steps bounded by
    // real time until the wait gave up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each round moves the test clock by one second and lets due timers run. The limit of 60 real
    // seconds keeps the loop from running for ever if the log line never comes; the checks after
    // it then fail.
    while (!logs.contains("Holdbay timed out") && std::chrono::steady_clock::now() < end) {
        clock.advance(1);
        ASSERT_TRUE(dispatch::testing::settleTimers());
    }
    ASSERT_TRUE(drainUntilStarted());
    handler = daemon->handler();
    ASSERT_TRUE(handler);
    int answered = 0;
    handler->getHideIcon([&](bool f, bool t, std::optional<ErrorObject> e) {
        EXPECT_FALSE(f || t);
        // A failed ASSERT here leaves just the callback, before the counter is raised. The final
        // wait for three answers then fails too.
        ASSERT_TRUE(e);
        EXPECT_TRUE(isError(*e, kQSXPreferenceErrorDomain, kPreferenceHoldbayNotMountedError));
        ++answered;
    });
    handler->getARDInfoField([&](std::uint64_t field, std::optional<ErrorObject> e) {
        EXPECT_EQ(field, 0u);
        EXPECT_TRUE(e);
        ++answered;
    });
    // This flag is true after a normal start, so the expected false shows that the reply carries
    // the value for an error and not the start default.
    handler->getBoolSetting(kPreferenceAllowLocalConfigChangeKey, [&](bool v, std::optional<ErrorObject> e) {
        EXPECT_FALSE(v);
        EXPECT_TRUE(e);
        ++answered;
    });
    ASSERT_TRUE(drainUntil([&] { return answered == 3; }));
}

} // namespace
} // namespace qsx::quiescord::testing
