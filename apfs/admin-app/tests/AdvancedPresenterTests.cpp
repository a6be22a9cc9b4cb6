// The advanced page against a scripted quiescord and authd: the four loads on one connection, the
// settings with their restore on failure, the Remote Desktop field, and the uninstall.
#include "apfs/admin-app/core/AdvancedPresenter.h"
#include "apfs/admin-app/tests/FakeServices.h"

#include "apfs/admin-app/core/ErrorKeys.h"
#include "platform/core/Errors.h"

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

using namespace daemonproto;
using testing::AppFixture;

// The userInfo is empty, so a test that sees a text on such an error knows the presenter supplied
// it.
ErrorObject preferenceError(std::int64_t code) { return ErrorObject { kQSXPreferenceErrorDomain, code, {} }; }

// Scripts the daemon's answers first and then acts on the presenter. The change counter and the
// recorded calls tell a test when the asynchronous work is over.
class AdvancedPresenterTest : public AppFixture {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, because the presenter is created on its context.
        AppFixture::SetUp();
        presenter = AdvancedPresenter::create(context);
        // Counts state changes; load() and the first test wait on this number, so it has to be
        // connected before anything is loaded.
        presenter->setChangedHandler([this] { ++changes; });
    }
    void TearDown() override
    {
        // The presenter goes first, while the context and fake services it works with still exist.
        presenter.reset();
        AppFixture::TearDown();
    }

    // Sends nothing itself: it scripts what the fake daemon will answer. The empty Err() in each
    // reply means success.
    void replyToLoads(std::int64_t status, bool hideFrozen, bool hideThawed, std::uint64_t ardField, bool restart)
    {
        quiescord->reply<StatusMethod>(status, Err());
        quiescord->reply<GetHideIconMethod>(hideFrozen, hideThawed, Err());
        quiescord->reply<GetARDInfoFieldMethod>(ardField, Err());
        quiescord->reply<GetRestartInsteadOfLogoutMethod>(restart, Err());
    }

    // Loads and waits until all four answers are on the page.
    void load()
    {
        const int before = changes;
        presenter->load();
        // Each of the four answers reports one change, so the wait is relative to the count before
        // the call. This lets a test load several times.
        ASSERT_TRUE(runUntil([&] { return changes >= before + 4; }));
    }

    // Waits until `count` requests reached quiescord and the page shows `answered` (the answer of the
    // last one was handled); without it, until that request's connection has closed.
    void settle(std::size_t count, const std::function<bool()>& answered = {})
    {
        ASSERT_TRUE(runUntil([&] {
            // Waiting for the request alone would be too early, as its answer may not have been
            // handled yet. The closed connection is the substitute when the page gives no visible
            // sign.
            return quiescord->calls().size() >= count && (answered ? answered() : quiescord->connectionCount() == 0);
        }));
        EXPECT_TRUE(drain());
        // The wait accepts `count` or more, so this exact check after draining is what catches a
        // surplus request.
        EXPECT_EQ(quiescord->calls().size(), count);
    }

    // There must have been at least one call, since back() on an empty list is undefined.
    FakeXpcService::Call lastCall() const { return quiescord->calls().back(); }

    std::shared_ptr<AdvancedPresenter> presenter;
    int changes = 0;
};

TEST_F(AdvancedPresenterTest, TheFourLoadsShareOneConnectionClosedAfterTheLastAnswer)
{
    replyToLoads(3, true, false, 2, true);
    load();
    // Fields not set here are expected to keep their defaults, for example hideThawedIcon, which
    // the script answers with false.
    AdvancedState expected;
    expected.appearance = StatusAppearance::Thawed;
    expected.allowUninstall = true;
    expected.hasStatus = true;
    expected.hideFrozenIcon = true;
    expected.restartInstead = true;
    expected.ardShowStatus = true;
    expected.ardPopupTag = 2;
    expected.infoField = 2;
    expected.allowArdInfoField = true;
    EXPECT_EQ(presenter->state(), expected);
    ASSERT_TRUE(runUntil([&] { return quiescord->connectionCount() == 0; }));
    EXPECT_EQ(quiescord->calls().size(), 4u);

    // Three answers are in, the fourth is not: the connection stays open.
    quiescord->neverReply<GetRestartInsteadOfLogoutMethod>();
    presenter->load();
    // The first load gave 4 changes and this one can give 3, because the restart request stays
    // unanswered.
    ASSERT_TRUE(runUntil([&] { return changes >= 4 + 3; }));
    EXPECT_TRUE(drain());
    EXPECT_EQ(quiescord->connectionCount(), 1u);

    // With none answered, all four wait on one connection.
    quiescord->neverReply<StatusMethod>();
    quiescord->neverReply<GetHideIconMethod>();
    quiescord->neverReply<GetARDInfoFieldMethod>();
    presenter->load();
    // Three loads of four requests each make 12 calls.
    ASSERT_TRUE(quiescord->waitForCalls(12));
    EXPECT_TRUE(drain());
    // One connection is still held by the second load's unanswered request, and the third load
    // adds a single one for its four.
    EXPECT_EQ(quiescord->connectionCount(), 2u);
}

TEST_F(AdvancedPresenterTest, ReplyErrorsAreOnlyLoggedAndConnectionErrorsAlsoShown)
{
    // Every value on first, then every request answered with an error: the controls fall back to off.
    replyToLoads(3, true, true, 4, true);
    // Starts with the values on, so that the later false values show a real fallback and not the
    // initial state.
    load();
    const Err refused(preferenceError(3105));
    // The replies carry both a value and an error. For the icon, Remote Desktop and restart
    // settings the error must win over the value beside it.
    quiescord->reply<StatusMethod>(std::int64_t { 3 }, refused);
    quiescord->reply<GetHideIconMethod>(true, true, refused);
    quiescord->reply<GetARDInfoFieldMethod>(std::uint64_t { 3 }, refused);
    quiescord->reply<GetRestartInsteadOfLogoutMethod>(true, refused);
    load();
    AdvancedState s = presenter->state();
    EXPECT_TRUE(s.allowUninstall); // from the status the reply still carries
    EXPECT_FALSE(s.hideFrozenIcon || s.hideThawedIcon || s.restartInstead || s.ardShowStatus || s.allowArdInfoField);
    EXPECT_EQ(s.infoField, 4u); // the pop-up's own choice
    // The daemon answered, even if with errors, so these are logged without a sheet.
    EXPECT_EQ(prompter.count(), 0u);
    for (const char* line : { "Error getting Quiescor status: ", "Error getting hide icon settings: ",
             "Error getting ARD Info Field setting: ", "Error getting restart instead of logout settings: " })
        EXPECT_TRUE(logged(LogLevel::Error, line)) << line;

    // The status request is not delivered: uninstalling is disallowed and the error shown.
    quiescord->reply<StatusMethod>(std::int64_t { 3 }, Err());
    load();
    // Confirms that uninstalling is allowed just before the broken reply, so the false below can
    // be put down to that reply.
    ASSERT_TRUE(presenter->state().allowUninstall);
    // One string stands where the method expects a status and an error, so the reply cannot be
    // decoded and counts as a connection error.
    quiescord->reply(std::string(StatusMethod::selector), Array { Value(std::string("not a status")) });
    load();
    EXPECT_FALSE(presenter->state().allowUninstall);
    // The three other requests of this load still have their scripted errors, which are logged
    // only; the single sheet belongs to the status request.
    ASSERT_EQ(prompter.errors().size(), 1u);
    EXPECT_EQ(prompter.errors()[0]->error.domain, kCocoaErrorDomain);
    EXPECT_TRUE(logged(LogLevel::Error, "Proxy error (4101): "));
}

TEST_F(AdvancedPresenterTest, RemoteDesktopFieldOutsideOneToFourKeepsThePopupsChoice)
{
    presenter->selectInfoField(3); // showing is off: remembered, nothing sent
    // The field value 5 lies just outside the range of 1 to 4, so the choice of 3 made above has
    // to survive the load.
    replyToLoads(7, false, false, 5, false);
    load();
    const AdvancedState& s = presenter->state();
    EXPECT_FALSE(s.ardShowStatus);
    EXPECT_FALSE(s.allowArdInfoField);
    EXPECT_EQ(s.infoField, 3u);
    EXPECT_EQ(s.ardPopupTag, 3u);
    EXPECT_FALSE(s.allowUninstall); // 7: thawed only at the next restart
    EXPECT_EQ(s.appearance, StatusAppearance::Frozen);
    // Four calls are the four loads, which proves that selecting the field while showing was off
    // sent nothing.
    EXPECT_EQ(quiescord->calls().size(), 4u);
}

TEST_F(AdvancedPresenterTest, ShowingInRemoteDesktopSendsTheFieldOrZero)
{
    // A field of 0 means that showing is off at the start, which the first selection below depends
    // on.
    replyToLoads(1, false, false, 0, false);
    quiescord->reply<SetARDInfoFieldAuthorizationMethod>(Err());
    load();

    presenter->selectInfoField(4); // off: only remembered
    EXPECT_TRUE(drain());
    EXPECT_EQ(quiescord->calls().size(), 4u);
    EXPECT_EQ(presenter->state().infoField, 4u);

    struct Step {
        std::function<void()> act;
        std::uint64_t sent;
        bool allow;
        std::uint64_t infoField;
    };
    // The steps build on each other: switching on sends the remembered 4, a new choice sends 2,
    // and switching off sends 0 while the page still remembers 2.
    const Step steps[] = {
        { [&] { presenter->showStatusInARD(true); }, 4, true, 4 },
        { [&] { presenter->selectInfoField(2); }, 2, true, 2 },
        { [&] { presenter->showStatusInARD(false); }, 0, false, 2 },
    };
    // Starts at the four loads, so the steps settle at 5, 6 and 7 calls.
    std::size_t expectedCalls = 4;
    for (const Step& step : steps) {
        SCOPED_TRACE("sent " + std::to_string(step.sent));
        step.act();
        // Waits for the state that follows the daemon's answer, so the checks below do not run
        // against the previous step's values.
        settle(++expectedCalls, [&] {
            return presenter->state().allowArdInfoField == step.allow && presenter->state().infoField == step.infoField;
        });
        EXPECT_EQ(lastCall().selector, SetARDInfoFieldAuthorizationMethod::selector);
        EXPECT_EQ(lastCall().args.at(0).uint64Value(), step.sent);
        EXPECT_EQ(presenter->state().allowArdInfoField, step.allow);
        EXPECT_EQ(presenter->state().infoField, step.infoField);
    }
    EXPECT_EQ(prompter.count(), 0u);
    // Three changes were sent and three authorizations requested; the selection made while showing
    // was off asked for none.
    EXPECT_EQ(agent->requestCount(), 3u);
    EXPECT_EQ(agent->requests()[0].right, kAdvancedRight);
    EXPECT_EQ(agent->requests()[0].prompt, "__APPNAME__ is trying to change an advanced setting.");
}

TEST_F(AdvancedPresenterTest, AFailedChangePutsItsControlBack)
{
    // `restored` tests the one control that the action moves, and must be false while the change
    // is pending and true after it was refused.
    struct Row {
        const char* name;
        std::function<void(AdvancedPresenter&)> act;
        std::function<bool(const AdvancedState&)> restored;
        const char* errorLine;
    };
    const Row rows[] = {
        { "hide frozen", [](AdvancedPresenter& p) { p.hideFrozenIcon(true); }, [](const AdvancedState& s) { return !s.hideFrozenIcon; },
            "Error modifying hide frozen icon (3105): " },
        { "hide thawed", [](AdvancedPresenter& p) { p.hideThawedIcon(false); }, [](const AdvancedState& s) { return s.hideThawedIcon; },
            "Error modifying hide thawed icon (3105): " },
        { "restart", [](AdvancedPresenter& p) { p.restartInstead(true); }, [](const AdvancedState& s) { return !s.restartInstead; },
            "Error modifying restart instead of logout (3105): " },
        { "show in ARD", [](AdvancedPresenter& p) { p.showStatusInARD(false); }, [](const AdvancedState& s) { return s.ardShowStatus; },
            "Error modifying ARD Info Field (3105): " },
        { "ARD field", [](AdvancedPresenter& p) { p.selectInfoField(1); },
            [](const AdvancedState& s) { return s.ardPopupTag == 3 && s.infoField == 3; }, "Error modifying ARD Info Field (3105): " },
    };
    // The loaded values are the opposite of what each action asks for, such as hide thawed on
    // before it is switched off. Otherwise a restored control would look the same as an unchanged
    // one.
    replyToLoads(3, false, true, 3, false);
    load();
    const Err refused(preferenceError(3105));
    quiescord->reply<SetHideFrozenIconAuthorizationMethod>(refused);
    quiescord->reply<SetHideThawedIconAuthorizationMethod>(refused);
    quiescord->reply<SetRestartInsteadOfLogoutAuthorizationMethod>(refused);
    quiescord->reply<SetARDInfoFieldAuthorizationMethod>(refused);
    // Grows by one per row, as the cancelled attempt must not reach the daemon and the refused one
    // must.
    std::size_t sent = 4;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const AdvancedState before = presenter->state();

        // Cancelled in the dialog: back at once, nothing sent, nothing shown or logged.
        logs.clear();
        // Scripts a single cancellation; the second attempt in the same row is authorized and gets
        // as far as the daemon.
        agent->script(authorization::AgentAnswer::cancel());
        row.act(*presenter);
        EXPECT_TRUE(drain());
        EXPECT_EQ(presenter->state(), before);
        EXPECT_EQ(quiescord->calls().size(), sent);
        EXPECT_EQ(prompter.count(), 0u);
        EXPECT_TRUE(logs.messages().empty());

        // Refused by the daemon: back, logged, shown.
        row.act(*presenter);
        // The control takes the new value before the daemon has answered, so there is something to
        // put back.
        EXPECT_FALSE(row.restored(presenter->state()));
        settle(++sent, [&] { return prompter.errors().size() == 1; });
        EXPECT_TRUE(row.restored(presenter->state()));
        // Comparing the whole state also shows that the failure did not disturb a neighbouring
        // control.
        EXPECT_EQ(presenter->state(), before);
        EXPECT_TRUE(logged(LogLevel::Error, row.errorLine));
        ASSERT_EQ(prompter.errors().size(), 1u);
        EXPECT_TRUE(isError(prompter.errors()[0]->error, kQSXPreferenceErrorDomain, 3105));
        // Each row expects to start with no prompts, so the error just shown has to be cleared.
        prompter.clear();
    }
}

TEST_F(AdvancedPresenterTest, TheProductPasswordServesTheSettingsButNeverTheUninstall)
{
    QSLoggedInPassword::currentPassword().set("s3cret", "Lab");
    replyToLoads(3, false, false, 0, false);
    // The setting is scripted in its password form and the uninstall in its authorization form,
    // matching the routes the test expects.
    quiescord->reply<SetRestartInsteadOfLogoutPasswordMethod>(Err());
    quiescord->reply<UninstallKeepKeepvaultsAuthorizationMethod>(Err());
    load();

    presenter->restartInstead(true);
    // No condition is passed because restartInstead is already true before the answer arrives, so
    // the closed connection marks the end.
    settle(5);
    EXPECT_EQ(lastCall().selector, SetRestartInsteadOfLogoutPasswordMethod::selector);
    EXPECT_EQ(lastCall().args, (Array { Value(true), Value(std::string("s3cret")) }));
    EXPECT_TRUE(presenter->state().restartInstead);
    // With a product password logged in, the setting goes through without asking the authorization
    // agent.
    EXPECT_EQ(agent->requestCount(), 0u);

    presenter->uninstall();
    ASSERT_TRUE(prompter.chooseButton("Uninstall"));
    // The beep comes with the daemon's agreement, so it shows that the answer was handled.
    settle(6, [&] { return system.beeps > 0; });
    EXPECT_EQ(lastCall().selector, UninstallKeepKeepvaultsAuthorizationMethod::selector);
    ASSERT_EQ(lastCall().args.size(), 2u);
    EXPECT_EQ(lastCall().args[0], Value(true)); // the Keepvaults are kept
    ASSERT_NE(lastCall().args[1].data(), nullptr);
    // The second argument is 32 bytes of data and not the password string, although a password is
    // logged in.
    EXPECT_EQ(lastCall().args[1].data()->size(), 32u);
    ASSERT_EQ(agent->requestCount(), 1u);
    EXPECT_EQ(agent->requests()[0].right, kUninstallRight);
    EXPECT_EQ(agent->requests()[0].prompt, "__APPNAME__ is trying to uninstall Quiescor.");
}

TEST_F(AdvancedPresenterTest, UninstallEndsWithRestartOnlyWhenTheDaemonAgrees)
{
    replyToLoads(3, false, false, 0, false);
    load();

    // "Cancel" in the confirmation: nothing asked, nothing sent.
    presenter->uninstall();
    ASSERT_EQ(prompter.alerts().size(), 1u);
    EXPECT_EQ(prompter.alerts()[0]->alert.style, AlertStyle::Critical);
    EXPECT_EQ(prompter.alerts()[0]->alert.message, "Click the Uninstall button to uninstall Quiescor.");
    ASSERT_TRUE(prompter.chooseButton("Cancel"));
    EXPECT_TRUE(drain());
    EXPECT_EQ(agent->requestCount(), 0u);
    EXPECT_EQ(quiescord->calls().size(), 4u);

    // The uninstall right cancelled in the dialog: no progress alert, nothing sent, nothing logged.
    logs.clear();
    agent->script(authorization::AgentAnswer::cancel());
    presenter->uninstall();
    ASSERT_TRUE(prompter.chooseButton("Uninstall"));
    EXPECT_TRUE(drain());
    EXPECT_EQ(agent->requestCount(), 1u);
    // Answered alerts stay in the list, so a progress alert would have made this 3.
    EXPECT_EQ(prompter.alerts().size(), 2u); // the two confirmations
    EXPECT_EQ(quiescord->calls().size(), 4u);
    EXPECT_TRUE(logs.messages().empty());

    // Refused because a volume is still frozen: the progress alert is aborted and the reason shown.
    quiescord->reply<UninstallKeepKeepvaultsAuthorizationMethod>(Err(ErrorObject { kQSXFreezeThawErrorDomain, 1000, {} }));
    // Empties the alert list so that index 0 is the new confirmation and index 1 the progress
    // alert.
    prompter.clear();
    presenter->uninstall();
    ASSERT_TRUE(prompter.chooseButton("Uninstall"));
    ASSERT_EQ(prompter.alerts().size(), 2u);
    auto progress = prompter.alerts()[1];
    EXPECT_EQ(progress->alert.message, "Click restart to complete the uninstallation process.");
    EXPECT_EQ(progress->alert.buttons, std::vector<std::string> { "Restart" });
    // Checked before settle(), while the daemon's answer is outstanding: "Restart" must not be
    // clickable yet.
    EXPECT_FALSE(progress->buttonsEnabled);
    EXPECT_TRUE(progress->progressRunning);
    settle(5, [&] { return prompter.errors().size() == 1; });
    EXPECT_EQ(progress->response, kModalResponseAbort);
    ASSERT_EQ(prompter.errors().size(), 1u);
    const ErrorObject& shown = prompter.errors()[0]->error;
    EXPECT_TRUE(isError(shown, kQSXFreezeThawErrorDomain, 1000));
    // The scripted error had no texts of its own. The presenter keeps its domain and code and adds
    // the description and the suggestion.
    EXPECT_EQ(shown.localizedDescription(), "Uninstall Failed.");
    EXPECT_EQ(*find(shown.userInfo, kLocalizedRecoverySuggestionErrorKey)->string(), "All volumes must be thawed before uninstalling.");
    EXPECT_TRUE(logged(LogLevel::Error, "Uninstall error (1000): "));
    EXPECT_EQ(system.beeps, 0);
    // A refusal must neither signal completion nor restart the computer.
    EXPECT_EQ(system.restarts, 0);

    // Accepted: one beep, "Restart" enabled, and the restart only when it is clicked.
    quiescord->reply<UninstallKeepKeepvaultsAuthorizationMethod>(Err());
    prompter.clear();
    presenter->uninstall();
    ASSERT_TRUE(prompter.chooseButton("Uninstall"));
    // The sixth call follows four loads and the refused uninstall; the two attempts cancelled
    // earlier sent nothing.
    settle(6, [&] { return system.beeps > 0; });
    progress = prompter.alerts().at(1);
    // The same alert stays open after success and changes from showing progress to offering the
    // restart.
    EXPECT_TRUE(progress->pending());
    EXPECT_TRUE(progress->buttonsEnabled);
    EXPECT_FALSE(progress->progressRunning);
    EXPECT_EQ(system.beeps, 1);
    // Checked before the click as well as after it, so a restart triggered by the daemon's answer
    // alone would be noticed.
    EXPECT_EQ(system.restarts, 0);
    ASSERT_TRUE(prompter.chooseButton("Restart"));
    EXPECT_EQ(system.restarts, 1);
    EXPECT_EQ(prompter.errors().size(), 0u);
}

} // namespace
} // namespace qsx::app
