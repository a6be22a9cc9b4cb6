// The status page against a scripted quiescord and authd: what each status draws, the inconsistent-state
// recovery, and freezing and thawing with the product password or the thaw right.
#include "apfs/admin-app/core/StatusPresenter.h"
#include "apfs/admin-app/tests/FakeServices.h"

#include "apfs/admin-app/core/ErrorKeys.h"
#include "platform/core/Errors.h"

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

using namespace daemonproto;
using testing::AppFixture;
using Sender = StatusPresenter::Sender;

// Scripts the daemon's replies, loads a presenter, clicks its buttons or answers its sheet, and
// compares the display, the daemon calls, the authorization requests, the errors shown and the
// log. Replies are scripted before the call that needs them. The fixture counts the presenter's
// change notifications, and waits run until that count, a call record or the display reaches a
// known value. Where nothing more may happen, the queue is drained first, so that a late call
// would still be caught.
constexpr StatusAppearance kFrozen = StatusAppearance::Frozen;
constexpr StatusAppearance kThawed = StatusAppearance::Thawed;

// Carries only a domain and a code. Any text or recovery option found later in the user info was
// therefore added by the presenter.
ErrorObject freezeThawError(std::int64_t code) { return ErrorObject { kQSXFreezeThawErrorDomain, code, {} }; }
ErrorObject preferenceError(std::int64_t code) { return ErrorObject { kQSXPreferenceErrorDomain, code, {} }; }

// Turns a display into a sentence, so a failed comparison shows which part differs. Thaw on,
// restart shown and a frozen picture read "freeze off, thaw on, restart shown, frozen".
std::string describe(const StatusDisplay& d)
{
    return std::string("freeze ") + (d.freezeOn ? "on" : "off") + ", thaw " + (d.thawOn ? "on" : "off") + ", restart "
        + (d.restartShown ? "shown" : "hidden") + ", " + (d.appearance == kThawed ? "thawed" : "frozen");
}

class StatusPresenterTest : public AppFixture {
protected:
    // The handler captures the fixture, and all presenters of one test add to the same `changes`
    // counter.
    std::shared_ptr<StatusPresenter> makePresenter()
    {
        auto presenter = StatusPresenter::create(context);
        presenter->setChangedHandler([this] { ++changes; });
        return presenter;
    }

    // Loads the status and waits until the page has drawn it.
    void load(StatusPresenter& presenter)
    {
        // The counter is not reset between loads, so waiting for it to be above zero would succeed
        // at once on a second load.
        const int before = changes;
        presenter.loadQuiescorStatus();
        // A failed ASSERT here leaves only this helper; the calling test goes on and fails in its
        // own checks.
        ASSERT_TRUE(runUntil([&] { return changes > before; }));
    }

    // Counts over the whole test, since the daemon's record keeps growing with each load.
    std::size_t callsOf(std::string_view selector) const
    {
        std::size_t n = 0;
        for (const auto& call : quiescord->calls())
            n += call.selector == selector ? 1 : 0;
        return n;
    }

    int changes = 0;
};

TEST_F(StatusPresenterTest, EachStatusDrawsItsButtonsNoticeAndAppearance)
{
    struct Row {
        std::int64_t status;
        std::optional<ErrorObject> error;
        StatusDisplay expected;
        bool presented;
        bool logged;
    };
    // Error 1000 overrides the status: 1 and 5 normally turn the freeze button on, but with it
    // both turn on thaw. The last two columns are independent: 1000 is presented and not logged,
    // 3111 is logged and not presented, 3107 is both.
    const Row rows[] = {
        { 0, {}, { false, false, false, kFrozen }, false, false },
        { 1, {}, { true, false, false, kFrozen }, false, false },
        { 3, {}, { false, true, false, kThawed }, false, false },
        { 5, {}, { true, false, false, kFrozen }, false, false },
        { 7, {}, { false, true, true, kFrozen }, false, false },
        // The volumes disagree: thawing is the way out, and the recovery sheet offers it.
        { 1, freezeThawError(1000), { false, true, false, kFrozen }, true, false },
        { 5, freezeThawError(1000), { false, true, false, kFrozen }, true, false },
        // The Holdbay is not mounted: the buttons still follow the status, and nothing is shown.
        { 3, preferenceError(3111), { false, true, false, kThawed }, false, true },
        { 7, preferenceError(3107), { false, true, true, kFrozen }, true, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("status " + std::to_string(row.status) + (row.error ? " with " + std::to_string(row.error->code) : ""));
        // Prompts and logs are cleared so that the checks below count this row alone. The daemon's
        // calls are kept for the total after the loop.
        prompter.clear();
        logs.clear();
        quiescord->reply<StatusMethod>(row.status, Err(row.error));
        // A new presenter for each row, so nothing drawn for the row before can carry over.
        auto presenter = makePresenter();
        load(*presenter);
        EXPECT_EQ(describe(presenter->display()), describe(row.expected));
        ASSERT_EQ(prompter.errors().size(), row.presented ? 1u : 0u);
        // The text stops at the opening bracket to match whatever the code is; the next check then
        // asks for the code itself, as in "(3111) ".
        EXPECT_EQ(logged(LogLevel::Error, "Error loading status: ("), row.logged);
        if (row.logged)
            EXPECT_TRUE(logged(LogLevel::Error, "Error loading status: (" + std::to_string(row.error->code) + ") "));
    }
    // One status call for each row, so an error reply is not followed by a reload.
    EXPECT_EQ(callsOf(StatusMethod::selector), std::size(rows));
}

TEST_F(StatusPresenterTest, InconsistentStateOffersThawAndContinue)
{
    quiescord->reply<StatusMethod>(std::int64_t { 1 }, Err(freezeThawError(1000)));
    quiescord->reply<ThawWithAuthorizationMethod>(Err());
    auto presenter = makePresenter();
    load(*presenter);

    ASSERT_EQ(prompter.errors().size(), 1u);
    const ErrorObject& shown = prompter.errors()[0]->error;
    EXPECT_TRUE(isError(shown, kQSXFreezeThawErrorDomain, 1000));
    ASSERT_NE(find(shown.userInfo, kLocalizedFailureErrorKey), nullptr);
    EXPECT_EQ(*find(shown.userInfo, kLocalizedFailureErrorKey)->string(), "INCONSISTENTSTATEERROR");
    EXPECT_EQ(*find(shown.userInfo, kLocalizedRecoverySuggestionErrorKey)->string(), "INCONSISTENTSTATERECOVERYSUGGESTION");
    // The order of the options is what choose() relies on: 0 is "Thaw" and 1 is "Continue".
    EXPECT_EQ(*find(shown.userInfo, kLocalizedRecoveryOptionsErrorKey),
        Value(Array { Value(std::string("Thaw")), Value(std::string("Continue")) }));
    EXPECT_FALSE(logged(LogLevel::Error, "Error loading status"));

    // "Thaw": the thaw right is asked with the thaw prompt and the computer thaws.
    ASSERT_TRUE(prompter.choose(0));
    // The load made the first call, so the thaw is the second, at index 1.
    ASSERT_TRUE(quiescord->waitForCalls(2));
    EXPECT_EQ(quiescord->calls()[1].selector, ThawWithAuthorizationMethod::selector);
    ASSERT_EQ(agent->requestCount(), 1u);
    EXPECT_EQ(agent->requests()[0].right, kThawRight);
    EXPECT_EQ(agent->requests()[0].prompt, "__APPNAME__ is trying to thaw a volume.");
    // The daemon records the call before the presenter has handled the reply, so the display needs
    // a wait of its own.
    ASSERT_TRUE(runUntil([&] { return presenter->display().restartShown; }));
    EXPECT_EQ(describe(presenter->display()), describe({ false, true, true, kFrozen }));
}

TEST_F(StatusPresenterTest, ContinueAndCancelledRecoveryLeaveThePageAsItWas)
{
    quiescord->reply<StatusMethod>(std::int64_t { 5 }, Err(freezeThawError(1000)));
    auto presenter = makePresenter();

    // "Continue" only closes the sheet.
    load(*presenter);
    ASSERT_TRUE(prompter.choose(1));
    // Lets queued work finish; without it the two checks below could pass before a wrong request
    // was made.
    EXPECT_TRUE(drain());
    EXPECT_EQ(agent->requestCount(), 0u);
    EXPECT_EQ(quiescord->calls().size(), 1u);

    // "Thaw" cancelled in the dialog: the thaw has no sender, so no button is reset, and nothing shows.
    load(*presenter);
    agent->script(authorization::AgentAnswer::cancel());
    ASSERT_TRUE(prompter.choose(0));
    EXPECT_TRUE(drain());
    EXPECT_EQ(agent->requestCount(), 1u);
    // Two loads made these two status calls, so the cancelled thaw sent nothing.
    EXPECT_EQ(quiescord->calls().size(), 2u);
    EXPECT_EQ(prompter.pendingCount(), 0u);
    EXPECT_EQ(describe(presenter->display()), describe({ false, true, false, kFrozen }));
}

TEST_F(StatusPresenterTest, FreezeAndThawCarryThePasswordOrTheThawRight)
{
    struct Row {
        bool freezing;
        bool password;
        std::string_view selector;
        const char* prompt;
        StatusDisplay after; // from a thawed page (status 3)
    };
    // Both rows without a password ask for the same thaw right, the freeze too; only the prompt
    // differs.
    const Row rows[] = {
        { true, true, FreezeWithPasswordMethod::selector, nullptr, { true, false, false, kFrozen } },
        { true, false, FreezeWithAuthorizationMethod::selector, "__APPNAME__ is trying to freeze a volume.", { true, false, false, kFrozen } },
        // A thaw takes effect at the restart: the picture stays thawed-or-frozen as it was.
        { false, true, ThawWithPasswordMethod::selector, nullptr, { false, true, true, kThawed } },
        { false, false, ThawWithAuthorizationMethod::selector, "__APPNAME__ is trying to thaw a volume.", { false, true, true, kThawed } },
    };
    quiescord->reply<StatusMethod>(std::int64_t { 3 }, Err());
    quiescord->reply<FreezeWithPasswordMethod>(Err());
    quiescord->reply<FreezeWithAuthorizationMethod>(Err());
    quiescord->reply<ThawWithPasswordMethod>(Err());
    quiescord->reply<ThawWithAuthorizationMethod>(Err());
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.selector));
        // The logged-in password is one shared object. Left set by the first row, it would send
        // the second row down the password path.
        QSLoggedInPassword::currentPassword().resetForTesting();
        if (row.password)
            QSLoggedInPassword::currentPassword().set("s3cret", "Lab");
        // Requests and calls pile up over the rows, so each row is measured against the counts
        // taken here.
        const std::size_t asked = agent->requestCount();
        const std::size_t sent = quiescord->calls().size();
        auto presenter = makePresenter();
        load(*presenter);

        if (row.freezing)
            presenter->freezeButtonClicked(true);
        else
            presenter->thawButtonClicked(true);
        // Waits for both because they can come at different moments. The two calls are the load's
        // status and the change itself.
        ASSERT_TRUE(runUntil([&] { return presenter->display() == row.after && quiescord->calls().size() == sent + 2; }))
            << describe(presenter->display());
        // Gives an unwanted reload the time to show up as a third call.
        EXPECT_TRUE(drain());

        // The status call, the change, and no reload after a change that succeeded.
        const auto calls = quiescord->calls();
        ASSERT_EQ(calls.size(), sent + 2);
        EXPECT_EQ(calls.back().selector, row.selector);
        ASSERT_EQ(calls.back().args.size(), 1u);
        if (row.password) {
            EXPECT_EQ(*calls.back().args[0].string(), "s3cret");
            // With a password the agent is not asked at all.
            EXPECT_EQ(agent->requestCount(), asked);
        } else {
            ASSERT_NE(calls.back().args[0].data(), nullptr);
            // 32 bytes is the length of an authorization in its external form, which is what
            // travels to the daemon in place of a password.
            EXPECT_EQ(calls.back().args[0].data()->size(), 32u);
            ASSERT_EQ(agent->requestCount(), asked + 1);
            EXPECT_EQ(agent->requests().back().right, kThawRight);
            EXPECT_EQ(agent->requests().back().prompt, row.prompt);
        }
        EXPECT_EQ(prompter.count(), 0u);
    }
}

TEST_F(StatusPresenterTest, CancelledAuthorizationTurnsTheClickedButtonOffAndSendsNothing)
{
    for (bool freezing : { true, false }) {
        SCOPED_TRACE(freezing ? "freeze" : "thaw");
        // The other button is on, the clicked one was off.
        quiescord->reply<StatusMethod>(std::int64_t { freezing ? 3 : 1 }, Err());
        auto presenter = makePresenter();
        load(*presenter);
        const StatusDisplay before = presenter->display();
        const std::size_t sent = quiescord->calls().size();
        // Cleared after the load, so only what the click logs is checked: cancelling is not an
        // error.
        logs.clear();
        agent->script(authorization::AgentAnswer::cancel());
        if (freezing)
            presenter->freezeButtonClicked(true);
        else
            presenter->thawButtonClicked(true);
        EXPECT_TRUE(drain());
        // The click turned the button on, so an unchanged display means that the cancel turned it
        // off again.
        EXPECT_EQ(describe(presenter->display()), describe(before));
        EXPECT_EQ(quiescord->calls().size(), sent);
        EXPECT_EQ(prompter.count(), 0u);
        EXPECT_TRUE(logs.messages().empty());
    }
}

TEST_F(StatusPresenterTest, DaemonRefusalIsShownAndReloadsWhileAConnectionFailureOnlyResetsTheButton)
{
    quiescord->reply<StatusMethod>(std::int64_t { 3 }, Err());
    quiescord->reply<FreezeWithAuthorizationMethod>(Err(freezeThawError(1003)));
    auto presenter = makePresenter();
    load(*presenter);

    // The daemon refuses: the error is shown and the true state is asked again.
    presenter->freezeButtonClicked(true);
    // The three calls are the load, the refused freeze and the reload. One of the three changes
    // came from the load, the other two after the click.
    ASSERT_TRUE(runUntil([&] { return quiescord->calls().size() == 3 && changes == 3; }));
    ASSERT_EQ(prompter.errors().size(), 1u);
    EXPECT_TRUE(isError(prompter.errors()[0]->error, kQSXFreezeThawErrorDomain, 1003));
    EXPECT_EQ(quiescord->calls()[2].selector, StatusMethod::selector);
    // This is what status 3 draws, so the reload has also turned the clicked freeze button off.
    EXPECT_EQ(describe(presenter->display()), describe({ false, true, false, kThawed }));

    // The daemon goes away with the thaw outstanding: the thaw button goes off, the error is shown, no
    // reload.
    quiescord->dieOnRequest<ThawWithAuthorizationMethod>();
    presenter->thawButtonClicked(true);
    ASSERT_TRUE(runUntil([&] { return prompter.errors().size() == 2; }));
    EXPECT_TRUE(drain());
    // The error comes from the Cocoa domain and not from the daemon's own, which sets a lost
    // connection apart from a refusal.
    EXPECT_EQ(prompter.errors()[1]->error.domain, kCocoaErrorDomain);
    // Status 3 would draw thaw on, so the button staying off also shows that no status was drawn
    // afterwards.
    EXPECT_FALSE(presenter->display().thawOn);
    // Three calls from the first half and the thaw; a reload would make it five.
    EXPECT_EQ(quiescord->calls().size(), 4u);
}

} // namespace
} // namespace qsx::app
