// The launch sequence and the two logins, against a scripted quiescord and the in-process authd with
// its console agent; the windows are recorded.
#include "FakeServices.h"

#include "apfs/admin-app/core/AppDelegate.h"
#include "apfs/admin-app/core/ErrorKeys.h"
#include "apfs/admin-app/core/LoggedInPassword.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/core/Errors.h"
#include "platform/services/authorization/Authorization.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx::app {
namespace {

using namespace daemonproto;
using testing::FakePrompter;
using testing::RecordedPrompt;

// Stands in for the real windows by turning each call into a counter or flag. Nothing is drawn and
// every call finishes before it returns, so a test can check the state as soon as the delegate has
// acted.
class FakeWindows final : public AppWindows {
public:
    void showLoginWindow() override
    {
        ++loginWindowShown;
        loginVisible = true;
    }
    void closeLoginWindow() override
    {
        ++loginWindowClosed;
        loginVisible = false;
    }
    bool loginWindowVisible() const override { return loginVisible; }
    void clearPasswordField() override { ++fieldCleared; }
    void focusPasswordField() override { ++fieldFocused; }
    void shakeLoginWindow() override { ++shakes; }
    bool hasMainWindow() const override { return mainMade > 0; }
    bool mainWindowVisible() const override { return mainVisible; }
    // mainMade goes up only on the first call and so stays at 0 or 1, while shownWith grows on
    // each call and keeps the authorization passed, null included. Use shownWith.size() to count
    // how often the window was shown and mainMade to ask whether it was ever made.
    void showMainWindow(std::shared_ptr<SFAuthorization> authorization) override
    {
        if (mainMade == 0)
            ++mainMade;
        mainVisible = true;
        shownWith.push_back(std::move(authorization));
    }
    // Runs the callback before returning and after mainVisible is cleared, so the callback already
    // sees the window as hidden. mainMade is left alone, so hasMainWindow() stays true after a
    // close.
    void closeMainWindow(std::function<void()> closed) override
    {
        mainVisible = false;
        closed();
    }
    void showAbout() override { ++aboutShown; }

    int loginWindowShown = 0;
    int loginWindowClosed = 0;
    bool loginVisible = false;
    int fieldCleared = 0;
    int fieldFocused = 0;
    int shakes = 0;
    int mainMade = 0;
    bool mainVisible = false;
    std::vector<std::shared_ptr<SFAuthorization>> shownWith;
    int aboutShown = 0;
};

// A count of 2 gives the rows U0/P0 and U1/P1. A count of 0 gives an empty array, which callers
// still wrap in a filled optional, unlike the missing array used for unreadable preferences.
Array passwordRows(int count)
{
    Array rows;
    for (int i = 0; i < count; ++i)
        rows.push_back(Value(Dictionary { { "UUID", Value("U" + std::to_string(i)) }, { "Description", Value("P" + std::to_string(i)) } }));
    return rows;
}

// The userInfo is left empty, so recovery options or a suggestion found on the presented error
// cannot have come from the scripted reply.
ErrorObject preferenceError(std::int64_t code)
{
    return ErrorObject { kQSXPreferenceErrorDomain, code, {} };
}

// A null pointer or a value that is not an array gives an empty list. An element that is not a
// string becomes an empty string instead of being dropped, so the size and positions still match
// the array.
std::vector<std::string> strings(const Value* value)
{
    std::vector<std::string> out;
    if (value && value->array())
        for (const auto& v : *value->array())
            out.push_back(v.string() ? *v.string() : std::string());
    return out;
}

class AppDelegateTest : public testing::AppFixture {
protected:
    // Requests for the login right the console's agent was asked.
    std::vector<authorization::AgentRequest> loginRightRequests() const
    {
        std::vector<authorization::AgentRequest> out;
        for (const auto& r : agent->requests())
            if (r.right == kLoginRight)
                out.push_back(r);
        return out;
    }

    void launch() { delegate.applicationDidFinishLaunching(); }

    // Ends when the flow has come to rest: a window shown, the application ended or a prompt up.
    bool settled()
    {
        // Any one of the four states ends the wait, so a true result does not say which one was
        // reached; the test has to check that itself.
        return runUntil([&] { return windows.loginWindowShown > 0 || windows.mainMade > 0 || system.terminations > 0 || prompter.pending(); });
    }

    // Scripts the daemon's answer, sends the password and waits for the delegate to act. It serves
    // accepted and rejected passwords only: a failed request changes neither the failure count nor
    // the shown windows, so the wait would find nothing to end on.
    void login(const std::string& password, bool accepted, std::optional<std::string> description = std::nullopt)
    {
        quiescord->reply<AuthenticatePasswordMethod>(accepted, description);
        // Both values are taken before the call because either can be the one that moves. A
        // rejection takes the count from 0 to 1, for example, while a success with no earlier
        // failures leaves it at 0 and shows only in shownWith.
        const unsigned failed = delegate.failedLogins();
        const std::size_t shown = windows.shownWith.size();
        delegate.loginWithPassword(password);
        // The reply has arrived once the delegate has acted on it: counted a failure or shown the window.
        ASSERT_TRUE(runUntil([&] { return delegate.failedLogins() != failed || windows.shownWith.size() != shown; }));
    }

    FakeWindows windows;
    // Declared after windows because it is constructed with a reference to it: members are built
    // in declaration order and destroyed in reverse.
    AppDelegate delegate { windows, prompter, system };
};

// The login window needs both the enabled flag and at least one entry; when either is missing the
// delegate goes to the account login. Each row has its own delegate, windows and system actions so
// that its counters start at zero, while the prompter, agent and daemon are shared.
TEST_F(AppDelegateTest, TheDaemonsPasswordsChooseTheLogin)
{
    struct Row {
        const char* name;
        int entries;
        bool enabled;
        bool loginWindow;
    };
    const Row rows[] = {
        { "enabled with an entry", 1, true, true },
        { "enabled with four entries", 4, true, true },
        { "enabled but empty", 0, true, false },
        { "entries but disabled", 2, false, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeWindows rowWindows;
        testing::FakeSystemActions rowSystem;
        AppDelegate rowDelegate(rowWindows, prompter, rowSystem);
        // The agent is shared by the rows and its list keeps growing, so requests are measured
        // from this baseline. The last two rows each add one.
        const std::size_t asked = loginRightRequests().size();
        quiescord->reply<GetPasswordsMethod>(std::optional<Array>(passwordRows(row.entries)), row.enabled, Err());

        rowDelegate.applicationDidFinishLaunching();
        // settled() watches the fixture's own windows and system, so a row with local ones needs
        // its own wait.
        ASSERT_TRUE(runUntil([&] { return rowWindows.loginWindowShown > 0 || rowWindows.mainMade > 0 || rowSystem.terminations > 0; }));

        if (row.loginWindow) {
            EXPECT_EQ(rowWindows.loginWindowShown, 1);
            EXPECT_EQ(rowWindows.mainMade, 0);
            EXPECT_EQ(loginRightRequests().size(), asked) << "no account login while the login window is up";
        } else {
            EXPECT_EQ(rowWindows.loginWindowShown, 0);
            // The size is asserted, not just expected, because the next line reads element 0.
            ASSERT_EQ(rowWindows.shownWith.size(), 1u);
            EXPECT_TRUE(rowWindows.shownWith[0]) << "the standard login hands its authorization to the window";
            ASSERT_EQ(loginRightRequests().size(), asked + 1);
            EXPECT_EQ(loginRightRequests().back().prompt, "__APPNAME__ requires you to login.");
            EXPECT_TRUE(rowDelegate.applicationShouldTerminateAfterLastWindowClosed());
        }
        EXPECT_EQ(rowSystem.terminations, 0);
        EXPECT_EQ(prompter.count(), 0u);
    }
}

// Each preference code is tried with both answers: option 0 goes on to the account login and
// option 1 quits. The prompter is local to the row too, so pending() can only report this row's
// error.
TEST_F(AppDelegateTest, UnreadablePreferencesOfferContinueIntoTheAccountLoginOrQuit)
{
    struct Row {
        std::int64_t code;
        int option;
        bool continues;
    };
    const Row rows[] = { { 3109, 0, true }, { 3109, 1, false }, { 3111, 0, true }, { 3111, 1, false } };
    for (const Row& row : rows) {
        SCOPED_TRACE("code " + std::to_string(row.code) + " option " + std::to_string(row.option));
        FakeWindows rowWindows;
        FakePrompter rowPrompter;
        testing::FakeSystemActions rowSystem;
        AppDelegate rowDelegate(rowWindows, rowPrompter, rowSystem);
        // Two rows in turn use the same code, so a line left over from the first would satisfy the
        // log check of the second.
        logs.clear();
        quiescord->reply<GetPasswordsMethod>(std::optional<Array>(), false, Err(preferenceError(row.code)));

        rowDelegate.applicationDidFinishLaunching();
        ASSERT_TRUE(runUntil([&] { return rowPrompter.pending() != nullptr; }));
        auto shown = rowPrompter.pending();
        ASSERT_EQ(shown->kind, RecordedPrompt::Kind::Error);
        EXPECT_EQ(shown->modality, Modality::Application);
        EXPECT_EQ(shown->error.code, row.code);
        // at() throws for a missing key, so the key is looked up first. A missing one is passed on
        // as null, which strings() turns into an empty list, and the comparison fails instead of
        // the test throwing.
        EXPECT_EQ(strings(shown->error.userInfo.count(kLocalizedRecoveryOptionsErrorKey)
                              ? &shown->error.userInfo.at(kLocalizedRecoveryOptionsErrorKey) : nullptr),
            (std::vector<std::string> { "Continue", "Quit" }));
        ASSERT_TRUE(shown->error.userInfo.count(kLocalizedRecoverySuggestionErrorKey));
        EXPECT_EQ(*shown->error.userInfo.at(kLocalizedRecoverySuggestionErrorKey).string(),
            "Set Quiescor to Thawed and restart the computer to see if the problem can be resolved, otherwise contact Tessaril Technical Support.");
        EXPECT_TRUE(logged(LogLevel::Error, "Error starting application: (" + std::to_string(row.code) + ") "));
        EXPECT_EQ(rowSystem.terminations, 0) << "nothing ends before the answer";

        // The answer is an index into the recovery options checked above: 0 is Continue, 1 is
        // Quit.
        ASSERT_TRUE(rowPrompter.choose(static_cast<std::size_t>(row.option)));
        if (row.continues) {
            // Termination also ends the wait, so a delegate that wrongly quits fails on the checks
            // below instead of running into the time limit.
            ASSERT_TRUE(runUntil([&] { return rowWindows.mainMade > 0 || rowSystem.terminations > 0; }));
            EXPECT_EQ(rowWindows.mainMade, 1);
            EXPECT_EQ(rowSystem.terminations, 0);
        } else {
            // Checked without a wait, so the termination has to happen while the answer is being
            // handled. The drain that follows gives work still under way a chance to make a window
            // before its absence is checked.
            EXPECT_EQ(rowSystem.terminations, 1);
            EXPECT_TRUE(drain());
            EXPECT_EQ(rowWindows.mainMade, 0);
        }
        // Holds for both answers: even Continue goes straight to the account login and never by
        // way of the password window.
        EXPECT_EQ(rowWindows.loginWindowShown, 0);
    }
}

// Recovery needs the right domain, one of the two codes and option 0 together. Each of the three
// false cases changes just one of these from an accepted call: first the option, then the code,
// then the domain.
TEST_F(AppDelegateTest, RecoveryIsOnlyContinueOfThePreferenceStartErrors)
{
    EXPECT_TRUE(AppDelegate::attemptRecovery(preferenceError(3109), 0));
    EXPECT_TRUE(AppDelegate::attemptRecovery(preferenceError(3111), 0));
    EXPECT_FALSE(AppDelegate::attemptRecovery(preferenceError(3109), 1));
    EXPECT_FALSE(AppDelegate::attemptRecovery(preferenceError(3110), 0));
    EXPECT_FALSE(AppDelegate::attemptRecovery(ErrorObject { kQSXFreezeThawErrorDomain, 3109, {} }, 0));
}

TEST_F(AppDelegateTest, AnUnreachableDaemonIsShownAndEndsTheApplication)
{
    // Must come before launch(), since the delegate asks for the passwords while it starts.
    quiescord.reset(); // nobody listens on the service
    launch();
    ASSERT_TRUE(settled());
    auto shown = prompter.pending();
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->kind, RecordedPrompt::Kind::Error);
    EXPECT_EQ(shown->modality, Modality::Application);
    EXPECT_EQ(shown->error.domain, kCocoaErrorDomain);
    // The range alone is loose; the log check further down pins the code to 4099.
    EXPECT_GE(shown->error.code, 4096);
    EXPECT_LE(shown->error.code, 4224);
    ASSERT_TRUE(shown->error.userInfo.count(kLocalizedFailureReasonErrorKey));
    EXPECT_EQ(*shown->error.userInfo.at(kLocalizedFailureReasonErrorKey).string(), "Unable to communicate with Quiescor daemon.");
    EXPECT_FALSE(shown->error.userInfo.count(kLocalizedRecoveryOptionsErrorKey)) << "nothing to recover with";
    EXPECT_TRUE(logged(LogLevel::Error, "Error starting application: (4099) "));

    ASSERT_TRUE(prompter.choose(0));
    // With no recovery options the only way on is to dismiss the error, and that answer ends the
    // application directly, without a wait.
    EXPECT_EQ(system.terminations, 1);
    EXPECT_TRUE(drain());
    EXPECT_EQ(windows.mainMade, 0);
    EXPECT_EQ(windows.loginWindowShown, 0);
    // The account login is not used as a way round a missing daemon, so the agent must not have
    // been asked for the login right.
    EXPECT_TRUE(loginRightRequests().empty());
}

// Calls standardLogin() directly, so no daemon reply is needed. Both rows end the application
// without a prompt and differ only in whether an error is logged.
TEST_F(AppDelegateTest, TheAccountLoginEndsQuietlyWhenCancelledAndLogsARefusal)
{
    struct Row {
        const char* name;
        authorization::AgentAnswer answer;
        bool logs;
    };
    const Row rows[] = {
        { "cancelled", authorization::AgentAnswer::cancel(), false },
        { "refused", authorization::AgentAnswer::credentials("ada", "not-her-password"), true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeWindows rowWindows;
        testing::FakeSystemActions rowSystem;
        AppDelegate rowDelegate(rowWindows, prompter, rowSystem);
        logs.clear();
        // A fallback is set instead of a single scripted answer because wrong credentials can be
        // asked for again before the request is refused.
        agent->setFallback(row.answer);

        rowDelegate.standardLogin();
        ASSERT_TRUE(runUntil([&] { return rowSystem.terminations > 0 || rowWindows.mainMade > 0; }));
        EXPECT_EQ(rowSystem.terminations, 1);
        EXPECT_EQ(rowWindows.mainMade, 0);
        // False because no main window was shown; the tests that reach the main window see true
        // here.
        EXPECT_FALSE(rowDelegate.applicationShouldTerminateAfterLastWindowClosed());
        EXPECT_EQ(prompter.count(), 0u) << "an authorization failure at login is never shown";
        // Comparing with row.logs checks both directions: the refused row must have the line and
        // the cancelled row must not.
        EXPECT_EQ(logged(LogLevel::Error, "Error authorizing login: (-60005) "), row.logs);
        EXPECT_FALSE(logged(LogLevel::Error, "Error authorizing login: (-60006)"));
    }
}

TEST_F(AppDelegateTest, WrongPasswordsShakeTheWindowAndASuccessStartsTheCountAgain)
{
    // The login window is put up by hand, so this test needs no launch and no password list from
    // the daemon.
    windows.showLoginWindow();
    login("nope", false);
    login("still-nope", false);
    EXPECT_EQ(delegate.failedLogins(), 2u);
    EXPECT_EQ(windows.shakes, 2);
    EXPECT_EQ(windows.fieldFocused, 2);
    EXPECT_EQ(windows.mainMade, 0);
    // A rejected password must not be stored, because the stored one is later sent with requests
    // in place of an authorization.
    EXPECT_FALSE(QSLoggedInPassword::currentPassword().password());

    login("secret", true, std::string("Lab password"));
    EXPECT_EQ(delegate.failedLogins(), 0u);
    EXPECT_EQ(windows.mainMade, 1);
    ASSERT_EQ(windows.shownWith.size(), 1u);
    // Null here, unlike after the account login, because a product password yields no
    // authorization to hand over.
    EXPECT_FALSE(windows.shownWith[0]) << "the window keeps its own empty authorization";
    EXPECT_EQ(windows.loginWindowClosed, 1);
    EXPECT_EQ(QSLoggedInPassword::currentPassword().password(), std::optional<std::string>("secret"));
    EXPECT_EQ(QSLoggedInPassword::currentPassword().passwordDescription(), std::optional<std::string>("Lab password"));
    EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed());

    // Two more wrong ones after the success do not reach the limit.
    login("nope", false);
    login("nope", false);
    // Without the reset on success the count would now be 4, past the limit of three, and the
    // alert, beep and termination ruled out below would have happened.
    EXPECT_EQ(delegate.failedLogins(), 2u);
    EXPECT_EQ(prompter.count(), 0u);
    EXPECT_EQ(system.terminations, 0);
    EXPECT_EQ(system.beeps, 0);

    // The daemon saw each password as typed.
    auto calls = quiescord->calls();
    // Five logins make five requests, two wrong, one right and two wrong, so index 2 is the
    // accepted one.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(*calls[2].args.at(0).string(), "secret");
}

TEST_F(AppDelegateTest, TheThirdWrongPasswordEndsTheApplicationAfterTheAlert)
{
    windows.showLoginWindow();
    login("a", false);
    login("b", false);
    EXPECT_EQ(prompter.count(), 0u);
    // login() returns once the count has gone from 2 to 3. The beep and the alert are then checked
    // without another wait, so the delegate has to produce them together with the count.
    login("c", false);

    EXPECT_EQ(delegate.failedLogins(), 3u);
    EXPECT_EQ(system.beeps, 1);
    auto alert = prompter.pending();
    ASSERT_TRUE(alert);
    ASSERT_EQ(alert->kind, RecordedPrompt::Kind::Alert);
    EXPECT_EQ(alert->modality, Modality::Application);
    EXPECT_EQ(alert->alert.style, AlertStyle::Warning);
    EXPECT_EQ(alert->alert.message, "Too many login attempts.");
    EXPECT_EQ(alert->alert.informativeText, "An incorrect Quiescor password has been used too many times.");
    EXPECT_EQ(alert->buttons(), (std::vector<std::string> { "Quit" }));
    EXPECT_EQ(system.terminations, 0) << "the application ends after the alert, not before";

    // Termination hangs on this answer: it is 0 just before the button is chosen and 1 right
    // after.
    ASSERT_TRUE(prompter.chooseButton("Quit"));
    EXPECT_EQ(system.terminations, 1);
    EXPECT_EQ(windows.mainMade, 0);
}

TEST_F(AppDelegateTest, AnAuthenticationErrorIsShownAndTheLoginWindowStays)
{
    windows.showLoginWindow();
    // The daemon goes away while it handles the request, which gives code 4097, not the 4099 seen
    // when nobody listens at all.
    quiescord->dieOnRequest<AuthenticatePasswordMethod>();
    // Called directly because login() waits for a counted failure or a shown window, and a failed
    // request brings neither.
    delegate.loginWithPassword("secret");
    ASSERT_TRUE(runUntil([&] { return prompter.pending() != nullptr; }));
    auto shown = prompter.pending();
    ASSERT_EQ(shown->kind, RecordedPrompt::Kind::Error);
    EXPECT_EQ(shown->modality, Modality::Application);
    EXPECT_EQ(shown->error.code, 4097);
    EXPECT_TRUE(logged(LogLevel::Error, "Error authenticating Quiescor password: (4097) "));
    ASSERT_TRUE(prompter.choose(0));
    EXPECT_TRUE(drain());
    EXPECT_TRUE(windows.loginVisible);
    EXPECT_EQ(windows.loginWindowClosed, 0);
    EXPECT_EQ(delegate.failedLogins(), 0u) << "a failed request is not a wrong password";
    EXPECT_EQ(system.terminations, 0);
    EXPECT_FALSE(QSLoggedInPassword::currentPassword().password());
}

TEST_F(AppDelegateTest, TheLoginRightIsCreatedWhenMissingAndKeptWhenPresent)
{
    quiescord->reply<GetPasswordsMethod>(std::optional<Array>(passwordRows(1)), true, Err());
    // Makes sure the right does not exist yet; otherwise the checks after launch could pass on a
    // definition left from elsewhere. The null output asks only whether it is there.
    ASSERT_EQ(AuthorizationRightGet(kLoginRight, nullptr), errAuthorizationDenied);
    launch();
    ASSERT_TRUE(settled());
    Value rule;
    ASSERT_EQ(AuthorizationRightGet(kLoginRight, &rule), errAuthorizationSuccess);
    // Only these keys are compared, so further keys in the stored rule would not fail the test.
    for (const char* key : { "class", "group", "shared", "timeout", "version", "comment" }) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(rule.find(key));
        EXPECT_EQ(*rule.find(key), *loginRightRule().find(key));
    }
    // These literals pin the content of loginRightRule() itself; the loop above shows only that
    // the stored rule agrees with it.
    EXPECT_EQ(*rule.find("comment")->string(), "Used by Quiescor to login.");
    EXPECT_EQ(rule.find("timeout")->int64Value(), 300);
    EXPECT_FALSE(rule.find("shared")->boolValue());

    // An administrator's own definition is left alone at the next launch.
    AuthorizationRef reference = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &reference), errAuthorizationSuccess);
    // Starts from the full rule and changes two keys, so the site's version differs from the
    // default only in values that the last checks read back.
    Dictionary custom = *loginRightRule().dictionary();
    custom["timeout"] = Value(60);
    custom["comment"] = Value("Site rule.");
    ASSERT_EQ(AuthorizationRightSet(reference, kLoginRight, Value(custom)), errAuthorizationSuccess);
    AuthorizationFree(reference, kAuthorizationFlagDefaults);

    // New windows are needed because the first launch has already left loginWindowShown at 1,
    // which would end the wait below at once. The password reply set at the start serves this
    // launch too.
    FakeWindows again;
    AppDelegate second(again, prompter, system);
    second.applicationDidFinishLaunching();
    ASSERT_TRUE(runUntil([&] { return again.loginWindowShown > 0; }));
    ASSERT_EQ(AuthorizationRightGet(kLoginRight, &rule), errAuthorizationSuccess);
    EXPECT_EQ(*rule.find("comment")->string(), "Site rule.");
    EXPECT_EQ(rule.find("timeout")->int64Value(), 60);
}

// The answer is handed to a callback, not returned. With no main window it comes at once; with one
// visible, the delegate closes it first and answers when the close has completed. The fake
// completes the close immediately, so ended can be checked straight after the call.
TEST_F(AppDelegateTest, QuittingClosesAVisibleMainWindowFirst)
{
    bool ended = false;
    delegate.applicationShouldTerminate([&](bool terminate) { ended = terminate; });
    EXPECT_TRUE(ended) << "without a main window the application ends at once";

    windows.showMainWindow(nullptr);
    ended = false;
    delegate.applicationShouldTerminate([&](bool terminate) { ended = terminate; });
    EXPECT_TRUE(ended);
    EXPECT_FALSE(windows.mainVisible) << "the main window went through its close";
}

} // namespace
} // namespace qsx::app
