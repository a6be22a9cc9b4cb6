// The maintenance mechanism against a scripted quiescord: the decision of invoke, the lock-out screen's
// release by the daemon, the ways a lock could otherwise last for ever, and the engine ending an
// invocation while the daemon has not answered.
#include "SecurityPluginFixture.h"

#include "platform/core/Errors.h"

#include <algorithm>
#include <optional>

namespace qsx::securityplugin::testing {
namespace {

using Kind = FakeEngine::Kind;

// An error the daemon puts inside its reply. The connection stays intact, unlike the rows where
// the daemon dies on a request.
const ErrorObject kReadError { "com.tessaril.apfs.preference", 3101, {} };
constexpr const char* kLockOut = "limitedGetLockOutUserWithReply:";
constexpr const char* kInMaintenance = "limitedGetInMaintenanceWithReply:";

// ---- the decision of invoke -----------------------------------------------------------------------

struct DecisionRow {
    const char* name;
    bool daemonRuns;
    // Encoded replies, kept as plain arrays so that one row type can hold the answers of both
    // methods. An empty one leaves the method unscripted, for rows where the question is not
    // reached or not answered.
    std::optional<Array> lockOut;
    std::optional<Array> inMaintenance;
    // The daemon drops the connection at this request instead of answering.
    const char* diesOn;
    bool screen;
    // The requests the daemon must have seen, in order; a missing or additional question fails the
    // row.
    std::vector<std::string> selectors;
    // Logged when SetResult fails (the engine refuses with -60008 in these rows).
    const char* failureMessage;
};

// An error in the reply still goes through encodeSuccess: for the connection it is an ordinary
// answer, and only the mechanism treats it as a failure.
Array lockOutReply(bool lockOut, Err error = {}) { return LimitedGetLockOutUserMethod::encodeSuccess(lockOut, std::move(error)); }
Array maintenanceReply(bool inMaintenance, OptDate end, Err error = {})
{
    return LimitedGetInMaintenanceMethod::encodeSuccess(inMaintenance, end, std::move(error));
}
const Date kEnd { 794134800.0 + 3600 };

// Just one combination opens the screen: locked out, in maintenance, and an end date. The messages
// differ slightly from path to path and are compared exactly, so they also show which path allowed
// the login.
const DecisionRow kDecisionRows[] = {
    { "DaemonAbsent", false, {}, {}, nullptr, false, {}, "Error allowing users to log in: -60008" },
    { "DaemonDiesOnLockOut", true, {}, {}, kLockOut, false, { kLockOut }, "Error allowing users to log in: -60008" },
    { "LockOutError", true, lockOutReply(false, kReadError), {}, nullptr, false, { kLockOut }, "Error when setting result: -60008" },
    { "LockOutNo", true, lockOutReply(false), {}, nullptr, false, { kLockOut }, "Error allowing users log in: -60008" },
    { "DaemonDiesOnInMaintenance", true, lockOutReply(true), {}, kInMaintenance, false, { kLockOut, kInMaintenance },
        "Error allowing users to log in: -60008" },
    { "InMaintenanceError", true, lockOutReply(true), maintenanceReply(false, {}, kReadError), nullptr, false, { kLockOut, kInMaintenance },
        "Error allowing user login: -60008" },
    { "NotInMaintenance", true, lockOutReply(true), maintenanceReply(false, kEnd), nullptr, false, { kLockOut, kInMaintenance },
        "Error allowing user login: -60008" },
    { "InMaintenanceWithoutEnd", true, lockOutReply(true), maintenanceReply(true, {}), nullptr, false, { kLockOut, kInMaintenance },
        "Error allowing user login: -60008" },
    // The screen asks once more right after it registered for the status notice.
    { "InMaintenanceWithEnd", true, lockOutReply(true), maintenanceReply(true, kEnd), nullptr, true, { kLockOut, kInMaintenance, kLockOut },
        nullptr },
};

class MechanismDecisionTest : public SecurityPluginFixture, public ::testing::WithParamInterface<DecisionRow> { };

TEST_P(MechanismDecisionTest, AllowsAtOnceOrOpensTheScreen)
{
    const DecisionRow& row = GetParam();
    // Dropping the service leaves nobody to answer the connection, which later shows up as error
    // 4099.
    if (!row.daemonRuns)
        quiescord.reset();
    else {
        if (row.lockOut)
            quiescord->reply(kLockOut, *row.lockOut);
        if (row.inMaintenance)
            quiescord->reply(kInMaintenance, *row.inMaintenance);
        if (row.diesOn)
            quiescord->dieOnRequest(row.diesOn);
    }
    // Each SetResult is refused with -60008, so the allowing paths must log their message. It also
    // shows that a refused answer is not sent a second time.
    engine.setResultStatus = errAuthorizationInternal;
    auto mechanism = makeMechanism();

    EXPECT_EQ(mechanism->invoke(), 0);
    EXPECT_TRUE(engine.calls().empty()) << "the answer comes later, from the main queue";
    if (row.screen) {
        ASSERT_TRUE(runUntil([&] { return !windows.empty() && quiescord->calls().size() == row.selectors.size(); }));
    } else {
        ASSERT_TRUE(runUntil([&] { return engine.allows() == 1; }));
    }
    ASSERT_TRUE(settle());

    // The absent-daemon row has already dropped `quiescord`, so there is no request list to
    // compare.
    if (row.daemonRuns) {
        EXPECT_EQ(selectors(), row.selectors);
    }
    if (row.screen) {
        EXPECT_EQ(engine.allows(), 0);
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(windows[0]->shows, 1);
        EXPECT_EQ(windows[0]->timeTexts, std::vector<std::string> { "" });
        // The test's own thread plays the main queue, so the window must have been made on it;
        // AppKit windows belong to the main thread.
        EXPECT_EQ(windows[0]->thread, std::this_thread::get_id());
        EXPECT_EQ(mechanism->endDate(), kEnd);
        EXPECT_TRUE(errors().empty());
    } else {
        auto calls = engine.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, Kind::SetResult);
        EXPECT_EQ(calls[0].result, kAuthorizationResultAllow);
        EXPECT_EQ(calls[0].thread, std::this_thread::get_id()) << "answers are given on the main queue";
        EXPECT_TRUE(windows.empty());
        const auto logged = errors();
        // Rows with a connection failure log other errors as well, so the message is counted
        // instead of comparing the whole list.
        EXPECT_EQ(std::count(logged.begin(), logged.end(), row.failureMessage), 1) << "the failed SetResult, logged once";
        if (!row.daemonRuns) {
            // 4099 and 4097 are Cocoa's codes for an invalid and an interrupted connection: the
            // first when no daemon is there, the second when it goes away during a request.
            EXPECT_TRUE(loggedLineStartingWith("Proxy error when connecting to Quiescor daemon (4099): "));
        }
        if (row.diesOn) {
            EXPECT_TRUE(loggedLineStartingWith("Proxy error when connecting to Quiescor daemon (4097): "));
            // A dying daemon reaches the mechanism twice, through the proxy's error and through
            // the connection's interruption handler. The single engine call checked above shows
            // that the login is still answered once.
            EXPECT_TRUE(loggedLineStartingWith("Quiescor connection Interrupted"));
        }
    }
}

// The row names become part of the test names, so they must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Rows, MechanismDecisionTest, ::testing::ValuesIn(kDecisionRows),
    [](const ::testing::TestParamInfo<DecisionRow>& info) { return std::string(info.param.name); });

class MechanismTest : public SecurityPluginFixture {
protected:
    // A mechanism whose screen is up, counting down to `end`, after the daemon's three answers.
    std::shared_ptr<QSXMaintenanceAuthMechanism> openScreen(Date end = kEnd)
    {
        // These replies stay in force for later questions as well, so the screen remains up until
        // a test scripts another answer.
        quiescord->reply<LimitedGetLockOutUserMethod>(true, Err());
        quiescord->reply<LimitedGetInMaintenanceMethod>(true, OptDate(end), Err());
        auto mechanism = makeMechanism();
        mechanism->invoke();
        EXPECT_TRUE(runUntil([&] { return !windows.empty() && quiescord->calls().size() == 3; }));
        EXPECT_TRUE(settle());
        EXPECT_TRUE(mechanism->isScreenUp());
        return mechanism;
    }

    void postStatusChanged() { notices->post(kStatusChangedNotification); }
};

TEST_F(MechanismTest, OneLogForEveryMechanism)
{
    auto first = makeMechanism();
    const Logger* log = &QSXMaintenanceAuthMechanism::securityPluginLog();
    auto second = makeMechanism();
    EXPECT_EQ(&QSXMaintenanceAuthMechanism::securityPluginLog(), log) << "a new mechanism does not replace the log others use";
    EXPECT_EQ(log->subsystem(), "com.tessaril.quiescor.securityplugin");
    EXPECT_EQ(log->category(), "SecurityPlugin");
}

TEST_F(MechanismTest, NoConnectionAllowsBeforeInvokeReturns)
{
    // With no connection there is no reply to wait for, so this is the one path where SetResult
    // comes from inside invoke(). Settling afterwards shows that no second answer follows.
    noConnection = true;
    auto mechanism = makeMechanism();
    EXPECT_EQ(mechanism->invoke(), 0);
    EXPECT_EQ(engine.allows(), 1);
    ASSERT_TRUE(settle());
    EXPECT_EQ(engine.calls().size(), 1u);
}

TEST_F(MechanismTest, WindowThatCannotBeLoadedAllowsAndRegistersNothing)
{
    // A lock without a visible screen would leave the user with no explanation, so the login is
    // allowed instead.
    windowFails = true;
    quiescord->reply<LimitedGetLockOutUserMethod>(true, Err());
    quiescord->reply<LimitedGetInMaintenanceMethod>(true, OptDate(kEnd), Err());
    engine.setResultStatus = -1;
    auto mechanism = makeMechanism();
    mechanism->invoke();
    ASSERT_TRUE(runUntil([&] { return engine.allows() == 1; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(errors(), std::vector<std::string> { "Error when setting result: -1" });

    postStatusChanged();
    // One second more than kRecheckInterval, so a poll timer left behind would have fired. The two
    // requests are those of invoke(); the question a screen asks after registering is missing too.
    ASSERT_TRUE(advance(31));
    EXPECT_EQ(quiescord->calls().size(), 2u) << "neither a notice nor a poll asks again";
    EXPECT_EQ(engine.allows(), 1);
}

// ---- the status-change handler ---------------------------------------------------------------------

struct ChangeRow {
    const char* name;
    // What the daemon does with the re-check.
    std::function<void(FakeXpcService&)> script;
    bool releases;
    const char* logged; // the first error line, or nullptr
};

// Only a clear YES keeps the screen. NO, an error in the reply and a lost connection all release
// it, so a failing daemon cannot lock users out for good.
const ChangeRow kChangeRows[] = {
    { "StillLockedOut", [](FakeXpcService& s) { s.reply<LimitedGetLockOutUserMethod>(true, Err()); }, false, nullptr },
    { "LockOver", [](FakeXpcService& s) { s.reply<LimitedGetLockOutUserMethod>(false, Err()); }, true,
        "Error allowing user login after maintenance: -2" },
    { "ErrorReply", [](FakeXpcService& s) { s.reply<LimitedGetLockOutUserMethod>(false, Err(kReadError)); }, true,
        "Error allowing login after maintenance: -2" },
    { "DaemonDies", [](FakeXpcService& s) { s.dieOnRequest<LimitedGetLockOutUserMethod>(); }, true,
        "Proxy error connecting to Quiescor daemon at the end of maintenance (4097): " },
};

class StatusChangeTest : public MechanismTest, public ::testing::WithParamInterface<ChangeRow> { };

TEST_P(StatusChangeTest, ReleasesOnNoOrAnyFailureExactlyOnce)
{
    const ChangeRow& row = GetParam();
    auto mechanism = openScreen();
    engine.setResultStatus = -2;
    // Scripted only after the screen is up, because the three opening questions need the YES
    // answers.
    row.script(*quiescord);

    // Two notices before the main queue runs: one question in flight, the second waits for its answer.
    postStatusChanged();
    postStatusChanged();
    ASSERT_TRUE(runUntil([&] { return quiescord->calls().size() >= 4; }));
    if (row.releases) {
        ASSERT_TRUE(runUntil([&] { return engine.allows() == 1; }));
    }
    ASSERT_TRUE(settle());
    // The second notice is remembered while the first question is in flight and asked about once
    // that is answered with YES.
    if (!row.releases) {
        ASSERT_TRUE(runUntil([&] { return quiescord->calls().size() == 5; })) << "the second notice is asked about after the first";
    }
    ASSERT_TRUE(settle());

    const std::size_t asked = quiescord->calls().size();
    // Three requests open the screen. A release at the fourth drops the remembered notice; a
    // screen that stays asks a fifth time.
    EXPECT_EQ(asked, row.releases ? 4u : 5u);
    EXPECT_EQ(engine.allows(), row.releases ? 1 : 0);
    // DidDeactivate belongs to the engine's own deactivate() call; a release by the daemon only
    // sends the result.
    EXPECT_EQ(engine.count(Kind::DidDeactivate), 0);
    EXPECT_EQ(windows[0]->closes, row.releases ? 1 : 0);
    // `windows` holds records that outlive the windows themselves, so they can still be read after
    // the mechanism has destroyed its window.
    EXPECT_EQ(windows[0]->destroyed, row.releases);
    EXPECT_EQ(mechanism->isScreenUp(), !row.releases);
    if (row.logged) {
        EXPECT_TRUE(loggedLineStartingWith(row.logged)) << row.logged;
    } else {
        EXPECT_TRUE(errors().empty());
    }
    if (row.releases) {
        const auto logged = errors();
        // rfind with position 0 matches only at the start of the line, which leaves out the proxy
        // error that the DaemonDies row logs as well.
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](const std::string& l) { return l.rfind("Error allowing ", 0) == 0; }), 1)
            << "the failed SetResult, logged once";
    }

    // After the release nothing listens or counts any more.
    const std::size_t ticks = windows[0]->timeTexts.size();
    postStatusChanged();
    ASSERT_TRUE(advance(2));
    ASSERT_TRUE(settle());
    if (row.releases) {
        EXPECT_EQ(quiescord->calls().size(), asked);
        EXPECT_EQ(windows[0]->timeTexts.size(), ticks);
        EXPECT_EQ(engine.allows(), 1);
    } else {
        // Two seconds give two more ticks. The request count is not compared here, because the
        // notice just posted rightly causes another question.
        EXPECT_EQ(windows[0]->timeTexts.size(), ticks + 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StatusChangeTest, ::testing::ValuesIn(kChangeRows),
    [](const ::testing::TestParamInfo<ChangeRow>& info) { return std::string(info.param.name); });

// ---- no lock for ever ------------------------------------------------------------------------------
// The daemon's notice can be missed or never come; each case still ends in exactly one allow once the
// daemon says the lock is over.

TEST_F(MechanismTest, NoticeBetweenTheAnswersAndTheRegistrationIsNotLost)
{
    // Only the first lock-out question gets YES; the answer for the later one is scripted further
    // down.
    quiescord->replyOnce<LimitedGetLockOutUserMethod>(true, Err());
    quiescord->reply<LimitedGetInMaintenanceMethod>(true, OptDate(kEnd), Err());
    // Replies wait on the test clock, so each advance of 10 lets one answer through: at 10 the
    // lock-out YES, at 20 the in-maintenance answer that opens the screen, at 30 the NO that
    // releases it.
    quiescord->setLatency(std::chrono::seconds(10));
    auto mechanism = makeMechanism();
    mechanism->invoke();
    ASSERT_TRUE(quiescord->waitForCalls(1));
    clock.advance(10);
    ASSERT_TRUE(runUntil([&] { return quiescord->calls().size() == 2; }));
    // The maintenance ends while the in-maintenance answer is on its way: nobody listens yet.
    quiescord->reply<LimitedGetLockOutUserMethod>(false, Err());
    postStatusChanged();
    clock.advance(10);
    ASSERT_TRUE(runUntil([&] { return !windows.empty() && quiescord->calls().size() == 3; }));
    // The screen is up and its own question is on the way. With the notice already gone, that
    // question is all that can end the lock here.
    EXPECT_EQ(engine.allows(), 0);
    clock.advance(10);
    ASSERT_TRUE(runUntil([&] { return engine.allows() == 1; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(engine.allows(), 1);
    EXPECT_FALSE(mechanism->isScreenUp());
    EXPECT_EQ(windows[0]->closes, 1);
}

TEST_F(MechanismTest, FailedRegistrationFallsBackToAskingEveryThirtySeconds)
{
    // The screen opens in spite of the failure, but no notice can reach it, so polling starts at
    // once instead of waiting for the count-down to end.
    notices->failRegistrations = true;
    auto mechanism = openScreen();
    EXPECT_EQ(errors(), std::vector<std::string> { "Notification status change error: 1000000" });

    // One second short of the interval: still only the three opening requests. The next second
    // brings the fourth, which finds the lock over.
    ASSERT_TRUE(advance(29));
    EXPECT_EQ(quiescord->calls().size(), 3u);
    quiescord->reply<LimitedGetLockOutUserMethod>(false, Err());
    ASSERT_TRUE(advance(1));
    ASSERT_TRUE(runUntil([&] { return engine.allows() == 1; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(quiescord->calls().size(), 4u);
    // Long enough for two more polls, had the timer survived the screen.
    ASSERT_TRUE(advance(60));
    EXPECT_EQ(quiescord->calls().size(), 4u) << "polling ends with the screen";
    EXPECT_EQ(engine.allows(), 1);
}

TEST_F(MechanismTest, FlagClearedWithoutANoticeIsFoundOnceTheCountDownEnds)
{
    auto mechanism = openScreen(Date { kStart + 5 });
    // A notice while the flag is still set keeps the screen.
    postStatusChanged();
    ASSERT_TRUE(runUntil([&] { return quiescord->calls().size() == 4; }));
    // The YES to the notice has to be handled before the script changes, or this question could
    // already release the screen.
    ASSERT_TRUE(settle());
    // Then the flag is cleared and nobody posts.
    quiescord->reply<LimitedGetLockOutUserMethod>(false, Err());
    ASSERT_TRUE(advance(5));
    EXPECT_EQ(windows[0]->timeTexts.back(), "Please come back in 00:00:00.");
    EXPECT_EQ(engine.allows(), 0) << "reaching zero does not end the lock by itself";
    // Polling starts at the tick that reaches zero, so its first question comes 30 seconds later.
    // It is the fifth request: three for the opening, one for the notice, one for the poll.
    ASSERT_TRUE(advance(30));
    ASSERT_TRUE(runUntil([&] { return engine.allows() == 1; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(quiescord->calls().size(), 5u);
    EXPECT_EQ(windows[0]->closes, 1);
}

TEST_F(MechanismTest, SecondScreenReplacesTheFirst)
{
    auto mechanism = openScreen();
    // Called directly while a screen is up. The old window is closed and the new screen registers
    // afresh, which brings its own first question, the fourth request.
    mechanism->blockUsers("Locking out users.");
    ASSERT_TRUE(runUntil([&] { return quiescord->calls().size() == 4; }));
    ASSERT_TRUE(settle());
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0]->closes, 1);
    EXPECT_TRUE(windows[0]->destroyed);
    EXPECT_EQ(windows[1]->shows, 1);

    postStatusChanged();
    ASSERT_TRUE(runUntil([&] { return quiescord->calls().size() == 5; }));
    ASSERT_TRUE(advance(1));
    ASSERT_TRUE(settle());
    EXPECT_EQ(quiescord->calls().size(), 5u) << "one registration, one question per notice";
    // The first window keeps only the blank text from its opening, so its timer has stopped; the
    // second has that and one tick.
    EXPECT_EQ(windows[0]->timeTexts.size(), 1u);
    EXPECT_EQ(windows[1]->timeTexts.size(), 2u);
}

// ---- the engine ends the invocation ----------------------------------------------------------------

TEST_F(MechanismTest, DeactivateTakesTheScreenDownAndReturnsTheEnginesStatus)
{
    auto mechanism = openScreen();
    // Compared as a difference, so that cancellations made before this point do not count.
    const int cancelsBefore = notices->cancels;
    engine.didDeactivateStatus = -7;
    EXPECT_EQ(mechanism->deactivate(), -7);
    // Deactivation orders the window out, whereas a release by the daemon closes it.
    EXPECT_EQ(windows[0]->orderOuts, 1);
    EXPECT_TRUE(windows[0]->destroyed);
    EXPECT_FALSE(mechanism->endDate());
    EXPECT_EQ(notices->cancels, cancelsBefore + 1);

    postStatusChanged();
    ASSERT_TRUE(advance(31));
    ASSERT_TRUE(settle());
    EXPECT_EQ(quiescord->calls().size(), 3u);
    EXPECT_EQ(windows[0]->timeTexts.size(), 1u);
    // The invocation still owed its answer, yet no SetResult is sent: once the engine ends it,
    // DidDeactivate is the only call left to make.
    auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::DidDeactivate);
}

struct LateRow {
    const char* name;
    std::function<void(FakeXpcService&)> script;
    std::size_t requests; // what the daemon is asked before the late answer comes
};

// The rows cover a late answer at each of the two questions, and a late connection failure, which
// must not allow the login either.
const LateRow kLateRows[] = {
    { "LockOutNo", [](FakeXpcService& s) { s.reply<LimitedGetLockOutUserMethod>(false, Err()); }, 1 },
    { "InMaintenance",
        [](FakeXpcService& s) {
            s.reply<LimitedGetLockOutUserMethod>(true, Err());
            s.replyOnce<LimitedGetInMaintenanceMethod>(true, OptDate(kEnd), Err());
        },
        2 },
    { "DaemonDies", [](FakeXpcService& s) { s.dieOnRequest<LimitedGetLockOutUserMethod>(); }, 1 },
};

class LateReplyTest : public MechanismTest, public ::testing::WithParamInterface<LateRow> { };

TEST_P(LateReplyTest, NoResultAndNoScreenAfterDeactivate)
{
    const LateRow& row = GetParam();
    row.script(*quiescord);
    // Holds the replies back on the test clock, which gives the test time to deactivate while one
    // is under way.
    quiescord->setLatency(std::chrono::seconds(10));
    auto mechanism = makeMechanism();
    mechanism->invoke();
    ASSERT_TRUE(quiescord->waitForCalls(1));
    if (row.requests == 2) {
        // Let the first answer through; deactivate while the second is on its way.
        clock.advance(10);
        ASSERT_TRUE(runUntil([&] { return quiescord->calls().size() == 2; }));
    }
    EXPECT_EQ(mechanism->deactivate(), 0);
    // Now the held answer arrives. It belongs to an invocation that has ended, so it must neither
    // open a window, nor ask the next question, nor send a result.
    clock.advance(10);
    ASSERT_TRUE(settle());

    auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::DidDeactivate);
    EXPECT_TRUE(windows.empty());
    EXPECT_EQ(quiescord->calls().size(), row.requests);
}

INSTANTIATE_TEST_SUITE_P(Rows, LateReplyTest, ::testing::ValuesIn(kLateRows),
    [](const ::testing::TestParamInfo<LateRow>& info) { return std::string(info.param.name); });

TEST_F(MechanismTest, PendingReplyOutlivesTheEnginesReference)
{
    // Keeps the request open without limit, so the block waiting for its reply stays alive.
    quiescord->neverReply<LimitedGetLockOutUserMethod>();
    auto mechanism = makeMechanism();
    mechanism->invoke();
    ASSERT_TRUE(quiescord->waitForCalls(1));
    std::weak_ptr<QSXMaintenanceAuthMechanism> weak = mechanism;
    mechanism->destroyed();
    // The fixture keeps its own reference to the mechanism. Only after this and the local one are
    // gone does the waiting block alone hold it.
    mechanisms.clear();
    mechanism.reset();
    EXPECT_FALSE(weak.expired()) << "the pending reply holds the mechanism";

    quiescord.reset(); // the held request is answered with the layer's error
    ASSERT_TRUE(settle());
    // The block has run and let go, which frees the mechanism. The engine hears nothing, because
    // destroyed() had already ended the invocation.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(engine.calls().empty());
}

} // namespace
} // namespace qsx::securityplugin::testing
