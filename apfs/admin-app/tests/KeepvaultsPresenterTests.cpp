// The Keepvaults page against a scripted quiescord, authd with a scripted console agent, and recording
// prompter, system and sheet fakes: the list, the candidates of the add sheet, the delete
// confirmation, and batches of privileged operations as the results sheet sees them.
#include "apfs/admin-app/core/KeepvaultsPresenter.h"
#include "apfs/admin-app/core/PrivilegedOperation.h"
#include "apfs/admin-app/tests/FakeServices.h"

#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/core/PathMapper.h"
#include "platform/core/VirtualClock.h"
#include "platform/services/disk/DiskHost.h"

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

using namespace daemonproto;
using testing::AppFixture;
using S = KeepvaultStatus;

// Makes a directory user whose fields all follow from the short name, except that each one gets
// uid 501 and group "staff". Tests therefore tell users apart by name alone, and "staff" is the
// group expected in a user's request.
std::shared_ptr<SystemUser> user(const std::string& name)
{
    auto u = std::make_shared<SystemUser>();
    u->shortName = name;
    u->fullName = name + " Example";
    u->uid = "501";
    u->groupName = "staff";
    return u;
}

// Builds a list entry in the shape the daemon replies with. The UUID is made from the name, so
// entry("alice") carries "UUID-alice", which is no real volume's UUID; tests that look up mounted
// volumes build their entries with keepvault() instead.
Value entry(const std::string& name, bool global = false)
{
    return Dictionary { { "Name", name }, { "UUID", "UUID-" + name }, { "IsGlobal", global } };
}

// Reduces users to their short names in the given order, so that one comparison checks both
// membership and order.
std::vector<std::string> namesOf(const SystemUsers& users)
{
    std::vector<std::string> out;
    for (const auto& u : users)
        out.push_back(u->shortName);
    return out;
}

std::vector<std::string> namesOf(const Array& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries) {
        const Value* name = e.find("Name");
        out.push_back(name && name->string() ? *name->string() : "<none>");
    }
    return out;
}

// The page's sheets as the view would open them, recorded.
class FakeSheets final : public KeepvaultSheets {
public:
    // Keeps what the presenter handed over, so that a test can play the person at the sheet:
    // done(1, chosen) confirms with the chosen users, done(0, ...) cancels.
    struct AddSheet {
        SystemUsers candidates;
        std::function<void(int, SystemUsers)> done;
    };
    // Only records the call. Nothing goes on until the test itself calls the stored callback.
    void openAddSheet(const SystemUsers& candidates, std::function<void(int, SystemUsers)> done) override
    {
        addSheets.push_back({ candidates, std::move(done) });
    }
    // Shares ownership of the batch, so a test can still read its rows after the presenter has
    // finished with it.
    void openResultsSheet(std::shared_ptr<KeepvaultBatch> batch) override { batches.push_back(std::move(batch)); }

    // Both lists grow in the order of opening, so index 1 is the second sheet of the test.
    std::vector<AddSheet> addSheets;
    std::vector<std::shared_ptr<KeepvaultBatch>> batches;
};

// Joins a presenter to the scripted services of the base fixture and to recorded sheets. A typical
// test calls load(), acts on the presenter, then uses runUntil() to let replies arrive before it
// compares rows, calls and list.
class KeepvaultsPresenterTest : public AppFixture {
protected:
    // The three default users are set here rather than in the presenter, so a test may add to them
    // before it opens the add sheet.
    void SetUp() override
    {
        AppFixture::SetUp();
        defineRight(kKeepvaultsRightName);
        users = { user("alice"), user("bob"), user("carol") };
    }

    // The presenter goes first, while the services it refers to still exist.
    void TearDown() override
    {
        presenter.reset();
        AppFixture::TearDown();
        // The queue is reached through a free function and outlives the fixture. An operation left
        // in it would run on into the next test.
        privilegedOperationQueue().waitUntilAllOperationsAreFinished();
        // Takes away the clock that the batch test installs, so that the next test does not run on
        // it.
        setCurrentClock(nullptr);
    }

    // The users are passed as a callback, not as a list: it reads the fixture's member whenever it
    // is called, so later changes to users are seen.
    void makePresenter()
    {
        presenter = std::make_unique<KeepvaultsPresenter>(context, sheets, [this] { return users; });
    }

    // A page that has read `entries` (in the daemon's order).
    void load(const Array& entries)
    {
        // The reply has to be scripted before viewDidLoad(), which sends the request.
        quiescord->reply<GetKeepvaultsMethod>(OptArray(entries), Err {});
        makePresenter();
        presenter->viewDidLoad();
        // Add stays off until the list has been read, which makes it the sign that the reply has
        // arrived and been applied.
        ASSERT_TRUE(runUntil([&] { return presenter->allowAdd(); }));
    }

    // Takes a snapshot of the rows in batch order, so that a whole batch state can be compared in
    // one step.
    std::vector<S> statuses(const KeepvaultBatch& batch) const
    {
        std::vector<S> out;
        for (const auto& r : batch.results())
            out.push_back(r->status());
        return out;
    }

    // Filters the recorded calls by method and keeps their order. The full record also holds the
    // request for the list, so counting it directly would give one more than the creates or
    // deletes.
    std::vector<FakeXpcService::Call> callsOf(std::string_view selector) const
    {
        std::vector<FakeXpcService::Call> out;
        for (auto& call : quiescord->calls())
            if (call.selector == selector)
                out.push_back(call);
        return out;
    }

    SystemUsers users;
    FakeSheets sheets;
    std::unique_ptr<KeepvaultsPresenter> presenter;
};

// Two separate rules are checked. A user drops out when an entry has his name; the shared
// pseudo-user is added at the end unless an entry has IsGlobal set.
TEST(KeepvaultCandidates, UsersWithoutAKeepvaultInDirectoryOrderThenTheSharedOneWhileThereIsNone)
{
    const SystemUsers users = { user("zoe"), user("alice"), user("bob") };
    auto global = SystemUser::globalKeepvaultUser();
    struct Case {
        const char* what;
        Array entries;
        std::vector<std::string> expected;
    };
    // The users keep their directory order and are not sorted: with zoe, alice, bob and an entry
    // for alice, zoe and bob remain in that order, and KEEPVAULT follows because alice's entry is
    // not shared.
    const Case cases[] = {
        { "nothing yet", {}, { "zoe", "alice", "bob", "KEEPVAULT" } },
        { "one user has one", { entry("alice") }, { "zoe", "bob", "KEEPVAULT" } },
        { "the shared one exists", { entry("KEEPVAULT", true) }, { "zoe", "alice", "bob" } },
        // A user's Keepvault flagged shared still blocks the shared one; the name alone decides for users.
        { "a shared entry of another name", { entry("Shared", true), entry("bob") }, { "zoe", "alice" } },
        { "an entry not flagged shared named like the pseudo-user", { entry("KEEPVAULT") }, { "zoe", "alice", "bob", "KEEPVAULT" } },
        { "everything present", { entry("bob"), entry("zoe"), entry("alice"), entry("KEEPVAULT", true) }, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(namesOf(keepvaultCandidates(users, c.entries, global)), c.expected) << c.what;
}

// Compares whole requests, so an added or missing key fails too. In octal the modes are 0700 for a
// user's own Keepvault (448) and 0777 for the shared one (511).
TEST(KeepvaultCandidates, RequestsCarryTheModeAndGroupOfTheirKind)
{
    auto alice = user("alice");
    const Dictionary forUser = keepvaultRequest(*alice);
    const Dictionary forEveryone = keepvaultRequest(*SystemUser::globalKeepvaultUser());
    EXPECT_EQ(Value(forUser), Value(Dictionary { { "Name", "alice" }, { "Group", "staff" }, { "Permissions", 448u }, { "IsGlobal", false } }));
    EXPECT_EQ(Value(forEveryone), Value(Dictionary { { "Name", "KEEPVAULT" }, { "Group", "admin" }, { "Permissions", 511u }, { "IsGlobal", true } }));
    // An unsigned number on the wire, as quiescord reads the mode.
    EXPECT_EQ(find(forUser, "Permissions")->kind(), Value::Kind::Unsigned);
}

// The daemon's order carol, KEEPVAULT, Alice must become KEEPVAULT, Alice, carol on the page.
TEST_F(KeepvaultsPresenterTest, TheListComesSortedSharedFirstAndAddWaitsForIt)
{
    quiescord->reply<GetKeepvaultsMethod>(OptArray(Array { entry("carol"), entry("KEEPVAULT", true), entry("Alice") }), Err {});
    makePresenter();
    // Before any reply the page cannot add and shows its info view; both change once the list is
    // in.
    EXPECT_FALSE(presenter->allowAdd());
    EXPECT_FALSE(presenter->infoViewHidden());
    presenter->viewDidLoad();
    EXPECT_FALSE(presenter->allowAdd()) << "before the reply";
    ASSERT_TRUE(runUntil([&] { return presenter->allowAdd(); }));
    EXPECT_EQ(namesOf(presenter->keepvaults()), (std::vector<std::string> { "KEEPVAULT", "Alice", "carol" }));
    EXPECT_TRUE(presenter->infoViewHidden());
    EXPECT_FALSE(presenter->allowDelete());
    EXPECT_EQ(prompter.count(), 0u);

    // The selection follows its entries through a new order.
    presenter->setSelectedRows({ 2 });
    // Row 2 is carol in the order just checked.
    EXPECT_TRUE(presenter->allowDelete());
    // After the new order carol stands in row 1, so the selection has to move from 2 to 1. Keeping
    // the index instead of the entry would leave Alice selected, and a delete would then hit the
    // wrong Keepvault.
    presenter->setSortDescriptors({ { KeepvaultColumn::Name, false }, { KeepvaultColumn::Type, true } });
    EXPECT_EQ(namesOf(presenter->keepvaults()), (std::vector<std::string> { "KEEPVAULT", "carol", "Alice" }));
    EXPECT_EQ(presenter->selectedRows(), std::vector<std::size_t> { 1 });
}

// Every failed load is logged and leaves Add off, but the one that reports a missing Holdbay (code
// 3111) raises no alert. Code 3101 of the same domain does, so the code decides and not the
// domain.
TEST_F(KeepvaultsPresenterTest, AFailedLoadLeavesAddDisabledAndShowsAllButAMissingHoldbay)
{
    struct Case {
        const char* what;
        std::optional<ErrorObject> replyError; // nullopt: the daemon is down
        bool shown;
    };
    // The daemon-down case must stay last: it destroys the fake service, and the loop does not
    // make a new one.
    const Case cases[] = {
        { "Holdbay not mounted", ErrorObject { kQSXPreferenceErrorDomain, 3111, {} }, false },
        { "another preference error", ErrorObject { kQSXPreferenceErrorDomain, 3101, {} }, true },
        { "daemon down", std::nullopt, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both records are emptied because the wait below looks at them; a log line left from the
        // case before would end it at once.
        prompter.clear();
        logs.clear();
        if (c.replyError)
            quiescord->replyOnce<GetKeepvaultsMethod>(OptArray(), Err(*c.replyError));
        else
            quiescord.reset();
        makePresenter();
        presenter->viewDidLoad();
        // Each case waits for the sign it can give. The silent one never has a prompt to wait for,
        // so its log line is used instead.
        ASSERT_TRUE(runUntil([&] { return c.shown ? prompter.count() == 1 : logged(LogLevel::Error, "Error getting Keepvaults"); }));
        // Lets whatever is still queued run, so that a prompt arriving late would be counted
        // below.
        EXPECT_TRUE(drain());
        EXPECT_FALSE(presenter->allowAdd());
        // With the daemon down there is no reply error to compare; the connection's own error,
        // code 4099 in the Cocoa domain, is what has to reach the prompter.
        EXPECT_EQ(prompter.errors().size(), c.shown ? 1u : 0u);
        if (c.replyError)
            EXPECT_TRUE(logged(LogLevel::Error, "Error getting Keepvaults: (" + std::to_string(c.replyError->code) + ") "));
        else
            EXPECT_TRUE(isError(prompter.errors().at(0)->error, kCocoaErrorDomain, 4099));
    }
}

// With no candidate left, add() ends in a warning; with at least one it opens the sheet. The
// shared Keepvault counts as a candidate, so three provided users alone are not enough for the
// warning.
TEST_F(KeepvaultsPresenterTest, AddWithEveryoneProvidedWarnsInsteadOfOpeningTheSheet)
{
    load({ entry("alice"), entry("bob"), entry("carol"), entry("KEEPVAULT", true) });
    presenter->add();
    EXPECT_TRUE(sheets.addSheets.empty());
    ASSERT_EQ(prompter.count(), 1u);
    EXPECT_EQ(prompter.last()->alert.message, "All users already have their own Keepvault created.");
    EXPECT_EQ(prompter.last()->buttons(), std::vector<std::string> { "OK" });
    EXPECT_EQ(prompter.last()->alert.style, AlertStyle::Warning);
    // One beep goes with the warning.
    EXPECT_EQ(system.beeps, 1);

    // Deleting the shared one offers it again, alone and last.
    presenter.reset();
    // The second half starts from a new presenter and a list without the shared entry, so only
    // what is recorded from here on counts.
    sheets.addSheets.clear();
    load({ entry("alice"), entry("bob"), entry("carol") });
    presenter->add();
    ASSERT_EQ(sheets.addSheets.size(), 1u);
    EXPECT_EQ(namesOf(sheets.addSheets[0].candidates), std::vector<std::string> { "KEEPVAULT" });
    // The sheet gets the pseudo-user itself, not merely a user who happens to bear its name.
    EXPECT_TRUE(sheets.addSheets[0].candidates[0]->isGlobalKeepvaultUser());
    // Cancelling the sheet does nothing.
    sheets.addSheets[0].done(0, sheets.addSheets[0].candidates);
    // Runs what the cancelled sheet might have queued, which gives the two empty checks below
    // their meaning: no batch, and no authorization asked for.
    EXPECT_TRUE(drain());
    EXPECT_TRUE(sheets.batches.empty());
    EXPECT_EQ(agent->requestCount(), 0u);
}

// Three Keepvaults under one authorization: each row turns "Creating…" only when the request before
// it has its reply, and the batch is done only after the third.
TEST_F(KeepvaultsPresenterTest, ABatchCreatesOneAfterAnotherUnderOneAuthorization)
{
    // With this clock a delayed reply arrives only when the test advances the time, so each state
    // between two requests holds still long enough to be checked.
    VirtualClock clock;
    setCurrentClock(&clock);
    users.push_back(user("dave"));
    load({ entry("bob") });
    // Set after load(), so that the reply with the list is not held back by it.
    quiescord->setLatency(std::chrono::seconds(1));
    // The three replies are used up in the order of the requests: success for alice, "already
    // exists" for KEEPVAULT, success for carol.
    quiescord->replyOnce<CreateKeepvaultMethod>(OptString("UUID-1"), Err {});
    quiescord->replyOnce<CreateKeepvaultMethod>(OptString(), Err(posixError(DarwinErrno::kEEXIST)));
    quiescord->replyOnce<CreateKeepvaultMethod>(OptString("UUID-3"), Err {});

    presenter->add();
    ASSERT_EQ(sheets.addSheets.size(), 1u);
    auto candidates = sheets.addSheets[0].candidates;
    ASSERT_EQ(namesOf(candidates), (std::vector<std::string> { "alice", "carol", "dave", "KEEPVAULT" }));
    // The choice is deliberately not in the candidates' order: indexes 0, 3, 1 give alice,
    // KEEPVAULT, carol, and the batch must keep that order.
    sheets.addSheets[0].done(1, { candidates[0], candidates[3], candidates[1] });

    ASSERT_EQ(sheets.batches.size(), 1u);
    const auto batch = sheets.batches[0];
    ASSERT_EQ(batch->results().size(), 3u);
    // Read before the test runs the loop again, so no row has started yet.
    EXPECT_EQ(statuses(*batch), (std::vector<S> { S::Pending, S::Pending, S::Pending }));
    EXPECT_EQ(batch->results()[0]->statusMessage(), "Pending\u2026");
    EXPECT_EQ(batch->results()[1]->name(), "KEEPVAULT");
    EXPECT_TRUE(batch->results()[1]->global());
    EXPECT_FALSE(batch->done());

    // The state expected while request 1, 2 and 3 is waiting for its reply. A failed row does not
    // stop the batch: after KEEPVAULT fails, carol still runs.
    const std::vector<std::vector<S>> steps = {
        { S::Executing, S::Pending, S::Pending },
        { S::Done, S::Executing, S::Pending },
        { S::Done, S::Failed, S::Executing },
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        ASSERT_TRUE(runUntil([&] { return statuses(*batch) == steps[i]; }));
        // Two more than the index, because the request for the list was recorded first: for i = 0
        // the wait is for that one and the first create.
        ASSERT_TRUE(quiescord->waitForCalls(2 + i));
        EXPECT_TRUE(drain());
        // Its reply is held back by the latency: nothing further may go out or change meanwhile.
        EXPECT_EQ(callsOf(CreateKeepvaultMethod::selector).size(), i + 1);
        EXPECT_EQ(statuses(*batch), steps[i]);
        EXPECT_FALSE(batch->done());
        // Lets the one-second latency pass, which releases the reply to the current request and so
        // leads to the next step.
        clock.advance(1);
    }
    ASSERT_TRUE(runUntil([&] { return batch->done(); }));
    EXPECT_EQ(statuses(*batch), (std::vector<S> { S::Done, S::Failed, S::Done }));
    EXPECT_EQ(batch->results()[2]->statusMessage(), "Created");

    // Three requests, but the person was asked once.
    EXPECT_EQ(agent->requestCount(), 1u);
    EXPECT_EQ(agent->requests()[0].right, kKeepvaultsRightName);
    const auto creates = callsOf(CreateKeepvaultMethod::selector);
    ASSERT_EQ(creates.size(), 3u);
    // The first two requests are compared in full, which shows that the rows' order is also the
    // order of sending.
    EXPECT_EQ(creates[0].args.at(0), Value(keepvaultRequest(*candidates[0])));
    EXPECT_EQ(creates[1].args.at(0), Value(keepvaultRequest(*candidates[3])));
    // The second argument is the authorization in its 32-byte external form. Equal bytes in each
    // call show that the batch reuses one authorization instead of obtaining a new one per row.
    for (const auto& call : creates) {
        ASSERT_TRUE(call.args.at(1).data());
        EXPECT_EQ(call.args.at(1).data()->size(), 32u);
        EXPECT_EQ(call.args.at(1), creates[0].args.at(1)) << "one authorization for the batch";
    }
    // The failure of a single row is logged and shown in that row; it raises no alert.
    EXPECT_TRUE(logged(LogLevel::Error, "Keepvault \"KEEPVAULT\" create failed"));
    EXPECT_EQ(prompter.count(), 0u);

    // The created ones join the list, sorted; the failed one does not.
    EXPECT_EQ(namesOf(presenter->keepvaults()), (std::vector<std::string> { "alice", "bob", "carol" }));
    // The new list entry is put together from the request's name and flag and the UUID in the
    // reply. UUID-3 belongs to carol, because UUID-1 went to alice and the second request failed.
    EXPECT_EQ(presenter->keepvaults()[2], Value(Dictionary { { "Name", "carol" }, { "UUID", "UUID-3" }, { "IsGlobal", false } }));
}

// The authorization comes before anything else: when it is cancelled, no results sheet opens, no
// operation is queued and no request leaves.
TEST_F(KeepvaultsPresenterTest, ACancelledPromptShowsNothingAndQueuesNothing)
{
    load({});
    // Scripts the agent's next answer, so the prompt itself does appear and is counted below.
    agent->script(authorization::AgentAnswer::cancel());
    // Calls the presenter directly with the chosen users, without going through the add sheet.
    presenter->addKeepvaultsForUsers({ users[0], users[1] });
    EXPECT_TRUE(drain());
    EXPECT_EQ(agent->requestCount(), 1u);
    EXPECT_TRUE(sheets.batches.empty());
    EXPECT_EQ(prompter.count(), 0u);
    EXPECT_EQ(privilegedOperationQueue().operationCount(), 0u);
    EXPECT_EQ(callsOf(CreateKeepvaultMethod::selector).size(), 0u);
}

// A request the daemon refuses because the authorization was cancelled ends the batch: its own row
// and every row that has not run read "Cancelled", nothing more is sent, and no error is shown.
TEST_F(KeepvaultsPresenterTest, AnAuthorizationCancelledDuringTheBatchCancelsTheRest)
{
    load({});
    quiescord->replyOnce<CreateKeepvaultMethod>(OptString("UUID-1"), Err {});
    quiescord->replyOnce<CreateKeepvaultMethod>(OptString(), Err(osStatusError(errAuthorizationCanceled)));
    // Any further request would succeed with this reply. Rows three and four can therefore read
    // "Cancelled" only if nothing was sent for them.
    quiescord->reply<CreateKeepvaultMethod>(OptString("UUID-x"), Err {});
    // dave is not among the fixture's users; the batch is made from the list passed in and does
    // not look him up.
    presenter->addKeepvaultsForUsers({ users[0], users[1], users[2], user("dave") });
    ASSERT_EQ(sheets.batches.size(), 1u);
    const auto batch = sheets.batches[0];
    ASSERT_TRUE(runUntil([&] { return batch->done(); }));
    // alice was created before the cancellation and stays Done. bob's request was refused, and
    // carol and dave never had one, which is why only two creates are counted below.
    EXPECT_EQ(statuses(*batch), (std::vector<S> { S::Done, S::Cancelled, S::Cancelled, S::Cancelled }));
    EXPECT_EQ(batch->results()[3]->statusMessage(), "Cancelled");
    EXPECT_EQ(callsOf(CreateKeepvaultMethod::selector).size(), 2u);
    EXPECT_EQ(prompter.count(), 0u);
    // Cancelled rows are logged at debug level, apart from failures, which are logged as errors.
    EXPECT_TRUE(logged(LogLevel::Debug, "Keepvault \"carol\" create cancelled"));
    EXPECT_TRUE(logged(LogLevel::Debug, "Keepvault \"dave\" create cancelled"));
    EXPECT_FALSE(logged(LogLevel::Error, "create failed"));
    EXPECT_EQ(namesOf(presenter->keepvaults()), std::vector<std::string> { "alice" });

    // The queue runs again for the next batch.
    EXPECT_FALSE(privilegedOperationQueue().isSuspended());
    // bob again, now answered by the standing reply. A queue left suspended would keep this batch
    // from ever being done.
    presenter->addKeepvaultsForUsers({ users[1] });
    ASSERT_EQ(sheets.batches.size(), 2u);
    ASSERT_TRUE(runUntil([&] { return sheets.batches[1]->done(); }));
    EXPECT_EQ(statuses(*sheets.batches[1]), std::vector<S> { S::Done });
}

// Plays the delete alert twice with the same selection: first the default button, which must
// change nothing, then "Delete".
TEST_F(KeepvaultsPresenterTest, ReturnInTheDeleteAlertCancelsAndDeleteRemovesTheSelectedByTheirMountPoints)
{
    load({ entry("carol"), entry("alice"), entry("KEEPVAULT", true) });
    // Rows count in the sorted list KEEPVAULT, alice, carol, so this selects carol and KEEPVAULT.
    // The batch later runs in row order, KEEPVAULT first, whatever the order given here.
    presenter->setSelectedRows({ 2, 0 });
    presenter->remove();
    ASSERT_EQ(prompter.count(), 1u);
    const Alert alert = prompter.last()->alert;
    EXPECT_EQ(alert.message, "Are you sure you want to delete the selected Keepvaults?");
    EXPECT_EQ(alert.informativeText, "The contents of the deleted Keepvaults will be lost.");
    // "Delete" is listed first but is not the default; the default button leads to no batch below,
    // so pressing Return by habit loses no data.
    EXPECT_EQ(alert.buttons, (std::vector<std::string> { "Delete", "Cancel" }));
    EXPECT_EQ(system.beeps, 1);
    // Return chooses the default button.
    ASSERT_TRUE(prompter.choose(alert.defaultButton));
    EXPECT_TRUE(drain());
    EXPECT_TRUE(sheets.batches.empty());
    EXPECT_EQ(agent->requestCount(), 0u);

    quiescord->reply<RemoveKeepvaultMethod>(Err {});
    // No new selection is made: the cancelled alert has to leave the old one in place.
    presenter->remove();
    ASSERT_TRUE(prompter.chooseButton("Delete"));
    ASSERT_EQ(sheets.batches.size(), 1u);
    const auto batch = sheets.batches[0];
    ASSERT_TRUE(runUntil([&] { return batch->done(); }));
    EXPECT_EQ(statuses(*batch), (std::vector<S> { S::Done, S::Done }));
    EXPECT_EQ(batch->results()[0]->name(), "KEEPVAULT");
    EXPECT_EQ(batch->results()[0]->statusMessage(), "Deleted");
    const auto removes = callsOf(RemoveKeepvaultMethod::selector);
    ASSERT_EQ(removes.size(), 2u);
    // The request names a mount point, not a Keepvault: "/Volumes/KEEPVAULT" is sent as a file URL
    // with a closing slash.
    EXPECT_EQ(removes[0].args.at(0), Value(Url { "file:///Volumes/KEEPVAULT/" }));
    EXPECT_EQ(removes[1].args.at(0), Value(Url { "file:///Volumes/carol/" }));
    // The prompt speaks of deleting, so the person can tell what the authorization is for.
    EXPECT_NE(agent->requests().at(0).prompt.find("is trying to delete a Keepvault."), std::string::npos);
    EXPECT_EQ(namesOf(presenter->keepvaults()), std::vector<std::string> { "alice" });
    // Both selected rows are gone, so the selection must be empty and not pass to alice, who now
    // stands in row 0.
    EXPECT_TRUE(presenter->selectedRows().empty());
    EXPECT_FALSE(presenter->allowDelete());
}

// A Keepvault is deleted where it is mounted now, found by its volume UUID; one that is not mounted is
// not asked for at all.
class KeepvaultMountedDeleteTest : public KeepvaultsPresenterTest {
protected:
    // Starts from the base fixture and then replaces its machine with one that has disks.
    void SetUp() override
    {
        KeepvaultsPresenterTest::SetUp();
        // A machine with disks: the path mapper's root moves into it, authd's rights with it.
        auto opened = disk::DiskHost::open(diskMachine.path());
        ASSERT_TRUE(opened) << opened.error().localizedDescription();
        host = *opened;
        ASSERT_TRUE(PathMapper::setRoot(diskMachine.path() + "/fs"));
        disk::setBackend(host);
        auto container = host->createContainer();
        ASSERT_TRUE(container);
        // The system volume and its data volume are given the same group, which ties them together
        // as one bootable system.
        const std::string group = "11111111-2222-3333-4444-555555555555";
        ASSERT_TRUE(host->createRootVolume(*container, "Macintosh HD", group));
        ASSERT_TRUE(host->addVolume(disk::NewVolume { *container, "Macintosh HD - Data", { "Data" }, group, std::nullopt, false }));
        ASSERT_TRUE(host->bootVolumes());
        // carol's Keepvault met a volume of its name and went to "/Volumes/carol 1"; dave's is not mounted.
        {
            auto other = host->addVolume(disk::NewVolume { *container, "carol", {}, {}, std::nullopt, true });
            ASSERT_TRUE(other) << other.error().localizedDescription();
        }
        // The second volume named "carol" is the one under test. The first already holds
        // "/Volumes/carol", so this one is mounted at "/Volumes/carol 1", and a lookup by name
        // would find the wrong volume.
        auto carol = host->addVolume(disk::NewVolume { *container, "carol", {}, {}, std::nullopt, true });
        ASSERT_TRUE(carol);
        // Differs from carol's only in the last value, false, which leaves the volume unmounted.
        auto dave = host->addVolume(disk::NewVolume { *container, "dave", {}, {}, std::nullopt, false });
        ASSERT_TRUE(dave);
        auto world = host->world();
        ASSERT_TRUE(world);
        // The host chooses the UUIDs, so they have to be read back before entries can refer to
        // these volumes.
        carolUUID = world->volumeByBSDName(*carol)->uuid;
        ASSERT_EQ(world->volumeByBSDName(*carol)->mountPoint, std::optional<std::string>("/Volumes/carol 1"));
        daveUUID = world->volumeByBSDName(*dave)->uuid;
        // Needed a second time: the first definition, made by the base SetUp, belongs to the root
        // that was in use before.
        defineRight(kKeepvaultsRightName);
    }

    // The base goes first because it waits for the operation queue; an operation still running may
    // look up a mount point and needs the disk backend until then.
    void TearDown() override
    {
        KeepvaultsPresenterTest::TearDown();
        disk::setBackend(nullptr);
        host.reset();
    }

    // Like entry(), but with the UUID given, so that it can be that of a real volume of the disk
    // host.
    static Value keepvault(const std::string& name, const std::string& uuid)
    {
        return Dictionary { { "Name", name }, { "UUID", uuid }, { "IsGlobal", false } };
    }

    qsx::testing::TempDir diskMachine;
    std::shared_ptr<disk::DiskHost> host;
    std::string carolUUID;
    std::string daveUUID;
};

// The UUID decides and the name is only a fallback for an entry without one. A UUID that matches
// no mounted volume gives no mount point at all, so dave does not fall back to "/Volumes/dave".
TEST_F(KeepvaultMountedDeleteTest, TheMountPointComesFromTheVolumeUUID)
{
    // A lower-case copy checks that UUIDs are compared without regard to case.
    std::string lower = carolUUID;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    struct Case {
        const char* what;
        Value entry;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        { "mounted under another name", keepvault("carol", carolUUID), std::string("/Volumes/carol 1") },
        { "the UUID in another case", keepvault("carol", lower), std::string("/Volumes/carol 1") },
        { "not mounted", keepvault("dave", daveUUID), std::nullopt },
        { "gone", keepvault("erin", "00000000-0000-0000-0000-000000000000"), std::nullopt },
        { "no UUID: its usual place", Dictionary { { "Name", "frank" } }, std::string("/Volumes/frank") },
    };
    for (const auto& c : cases)
        EXPECT_EQ(keepvaultMountPoint(c.entry), c.expected) << c.what;
}

// A row without a mount point fails on its own, before any request, and does not hold up the
// others.
TEST_F(KeepvaultMountedDeleteTest, AnUnmountedKeepvaultFailsWithoutARequestAndTheOthersGoOn)
{
    load({ keepvault("carol", carolUUID), keepvault("dave", daveUUID) });
    quiescord->reply<RemoveKeepvaultMethod>(Err {});
    presenter->removeKeepvaultsAtIndexes({ 0, 1 });
    ASSERT_EQ(sheets.batches.size(), 1u);
    const auto batch = sheets.batches[0];
    ASSERT_TRUE(runUntil([&] { return batch->done(); }));
    EXPECT_EQ(statuses(*batch), (std::vector<S> { S::Done, S::Failed }));
    const auto removes = callsOf(RemoveKeepvaultMethod::selector);
    ASSERT_EQ(removes.size(), 1u);
    // The space in "/Volumes/carol 1" has to be percent-encoded in the URL, which gives
    // "carol%201".
    EXPECT_EQ(removes[0].args.at(0), Value(Url { "file:///Volumes/carol%201/" }));
    EXPECT_TRUE(logged(LogLevel::Error, "Keepvault \"dave\" delete failed: it is not mounted"));
    // Only what was really deleted leaves the list; dave's Keepvault still exists and stays.
    EXPECT_EQ(namesOf(presenter->keepvaults()), std::vector<std::string> { "dave" });

    // With nothing left to ask for, the batch has ended as soon as it begins.
    presenter->removeKeepvaultsAtIndexes({ 0 });
    ASSERT_EQ(sheets.batches.size(), 2u);
    // Checked without running the loop: no reply is awaited, so the batch must not need one to
    // end.
    EXPECT_TRUE(sheets.batches[1]->done());
    EXPECT_EQ(statuses(*sheets.batches[1]), std::vector<S> { S::Failed });
    // Still the one request made for carol.
    EXPECT_EQ(callsOf(RemoveKeepvaultMethod::selector).size(), 1u);
}

} // namespace
} // namespace qsx::app
