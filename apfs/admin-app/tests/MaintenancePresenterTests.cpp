// The maintenance page against a scripted quiescord and authd: the load, the row texts and summary
// icons, activation with its conflict test, add, edit and delete through a scripted editor, and the
// credential each change is sent with.
#include "apfs/admin-app/core/MaintenancePresenter.h"
#include "apfs/admin-app/tests/FakeServices.h"

#include "apfs/admin-app/core/ScheduleTransformers.h"
#include "apfs/apfs-common/QSXSchedule.h"
#include "platform/core/Errors.h"
#include "platform/core/Uuid.h"
#include "apfs/admin-app/tests/ScheduleRecords.h"

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

using namespace daemonproto;
using testing::scheduleRecord;
using testing::AppFixture;
using testing::FakePrompter;

// Builds the error the scripted quiescord answers with. The third member stays empty, which is why
// the log lines expected for such an error end with the code and a space, as in "(3107) ".
ErrorObject preferenceError(std::int64_t code) { return ErrorObject { kQSXPreferenceErrorDomain, code, {} }; }

// The schedule editor as a test drives it: it records what it was opened with and ends when the test
// says, with the record as the test changed it.
class ScriptedEditor final : public ScheduleEditorLauncher {
public:
    // Returns at once and only keeps the callback, so the presenter carries on while the editor
    // counts as open. A second call before finish() would replace the first callback, and that
    // first edit would then never end.
    void runEditor(const ScheduleEditRequest& request, std::function<void(int, Dictionary)> done) override
    {
        requests.push_back(request);
        m_done = std::move(done);
    }
    bool open() const { return static_cast<bool>(m_done); }
    // Ends the open edit. The record of the latest request is copied, changed if the test passes a
    // change, and handed to the stored callback. The tests use 1 for OK and 0 for Cancel. A failed
    // ASSERT leaves only this function, so the calling test goes on.
    void finish(int response, const std::function<void(Dictionary&)>& change = {})
    {
        ASSERT_TRUE(open()) << "no editor is open";
        Dictionary schedule = requests.back().schedule;
        if (change)
            change(schedule);
        // The callback is taken out and the member cleared before it runs, so open() is already
        // false inside it and an editor opened from within it is not wiped out afterwards. A
        // moved-from std::function has no specified state, hence the explicit nullptr.
        auto done = std::move(m_done);
        m_done = nullptr;
        done(response, std::move(schedule));
    }

    // Grows by one with each opened editor and is never cleared here, so its size tells whether an
    // action opened one at all.
    std::vector<ScheduleEditRequest> requests;

private:
    std::function<void(int, Dictionary)> m_done;
};

// Holds one presenter wired to the scripted editor and the services of AppFixture. The usual
// course of a test is load(), an action on the presenter, an answer through the editor or the
// prompter, then settle() or expectNothingSent() before looking at the rows.
class MaintenancePresenterTest : public AppFixture {
protected:
    // The base goes first because the presenter is created from the fixture's context. The handler
    // only counts, which is enough for load() to notice that a reply was handled.
    void SetUp() override
    {
        AppFixture::SetUp();
        presenter = MaintenancePresenter::create(context, editor);
        presenter->setChangedHandler([this] { ++changes; });
    }
    // Undoes SetUp in reverse: the presenter, whose handler captures this fixture, lets go before
    // the services are taken down.
    void TearDown() override
    {
        presenter.reset();
        AppFixture::TearDown();
    }

    // Loads the list and waits until the presenter reports a change. The load is itself a request
    // to quiescord, so a test that starts here has one call on record before its first action, and
    // the counts passed to settle() and expectNothingSent() include it.
    void load(const Array& schedules)
    {
        quiescord->reply<GetSchedulesMethod>(OptArray(schedules), Err());
        // Read before load() is called, so that a change reported during the call itself counts as
        // well.
        const int before = changes;
        presenter->load();
        ASSERT_TRUE(runUntil([&] { return changes > before; }));
        ASSERT_TRUE(presenter->state().allowAdd);
    }

    // Names in row order, so comparing the result checks the sorting as well as the contents.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < presenter->rowCount(); ++i)
            out.push_back(scheduleNameOf(presenter->schedule(i)));
        return out;
    }
    // Goes through the selected row numbers to the records behind them, so a test can tell whether
    // the selection followed a record when the rows moved.
    std::vector<std::string> selectedNames() const
    {
        std::vector<std::string> out;
        for (std::size_t i : presenter->selectedRows())
            out.push_back(scheduleNameOf(presenter->schedule(i)));
        return out;
    }

    // Waits until `count` requests reached quiescord and `answered` holds (the last reply was handled).
    void settle(std::size_t count, const std::function<bool()>& answered)
    {
        // The wait accepts more calls than expected so that a surplus request cannot stall it. The
        // exact comparison after draining is what catches that surplus. The condition in
        // `answered` is needed because a request is on record before its reply has changed the
        // presenter.
        ASSERT_TRUE(runUntil([&] { return quiescord->calls().size() >= count && answered(); }));
        EXPECT_TRUE(drain());
        EXPECT_EQ(quiescord->calls().size(), count);
    }
    // Lets everything under way finish and checks that nothing more was sent.
    void expectNothingSent(std::size_t count)
    {
        EXPECT_TRUE(drain());
        EXPECT_EQ(quiescord->calls().size(), count);
    }

    // Needs at least one recorded call, since back() on an empty list is undefined. After load()
    // that holds.
    FakeXpcService::Call lastCall() const { return quiescord->calls().back(); }

    // Declared before the presenter that is created with it, so it is destroyed later than the
    // presenter.
    ScriptedEditor editor;
    std::shared_ptr<MaintenancePresenter> presenter;
    int changes = 0;
};

// ---- loading ------------------------------------------------------------------------------------------

TEST_F(MaintenancePresenterTest, LoadSortsByNameSelectsTheFirstRowAndAllowsByTheSelection)
{
    // The fourth entry is no dictionary and gets dropped without an error, leaving three rows. The
    // first row selected is the first after sorting, "Audit", although it was sent third.
    load({ scheduleRecord("nightly", 60, 120, 0xFE), scheduleRecord("Backup", 600, 660, 2), scheduleRecord("Audit", 700, 710, 4), Value("not a record") });
    EXPECT_EQ(names(), (std::vector<std::string> { "Audit", "Backup", "nightly" }));
    EXPECT_EQ(selectedNames(), std::vector<std::string> { "Audit" });
    // All four flags hold with one row selected: add, edit and delete are allowed and the note is
    // hidden. A list without rows leaves only the first of them, the permission to add.
    MaintenanceState expected { true, true, true, true };
    EXPECT_EQ(presenter->state(), expected);
    EXPECT_EQ(prompter.count(), 0u);

    // Row 7 does not exist among three rows and is left out of the selection. The two rows that
    // remain can be deleted together, but editing needs a single one.
    presenter->setSelectedRows({ 0, 2, 7 });
    EXPECT_EQ(selectedNames(), (std::vector<std::string> { "Audit", "nightly" }));
    EXPECT_FALSE(presenter->state().allowEdit);
    EXPECT_TRUE(presenter->state().allowDelete);
    presenter->setSelectedRows({});
    EXPECT_FALSE(presenter->state().allowEdit || presenter->state().allowDelete);
    EXPECT_TRUE(presenter->state().allowAdd);
}

TEST_F(MaintenancePresenterTest, AnEmptyOrMissingListShowsTheNoteAndAllowsOnlyAdd)
{
    for (const auto& reply : { OptArray(Array {}), OptArray() }) {
        SCOPED_TRACE(reply ? "empty" : "nil");
        // A presenter of its own for each reply, so the second round starts from a page that was
        // never loaded and its change counter from zero.
        auto page = MaintenancePresenter::create(context, editor);
        int changed = 0;
        page->setChangedHandler([&] { ++changed; });
        quiescord->reply<GetSchedulesMethod>(reply, Err());
        page->load();
        ASSERT_TRUE(runUntil([&] { return changed > 0; }));
        EXPECT_EQ(page->rowCount(), 0u);
        EXPECT_TRUE(page->selectedRows().empty());
        // A nil list without an error counts as a list that was read, the same as an empty one:
        // adding is allowed, and the false infoViewHidden shows the note.
        EXPECT_EQ(page->state(), (MaintenanceState { true, false, false, false }));
    }
}

TEST_F(MaintenancePresenterTest, LoadFailuresDisallowEverythingAndOnlyAnUnmountedHoldbayIsSilent)
{
    // Each case scripts the daemon and names the log line that must follow. The first reply
    // carries a schedule together with an error, and still no row may appear: the error wins over
    // the list. The third reply has one number where a list and an error belong, so it fails as a
    // proxy error.
    const struct {
        const char* name;
        std::function<void()> script;
        const char* line;
        bool presented;
    } cases[] = {
        { "holdbay not mounted", [&] { quiescord->reply<GetSchedulesMethod>(OptArray(Array { scheduleRecord("a", 0, 60, 2) }), Err(preferenceError(3111))); },
            "Error reading schedules: (3111) ", false },
        { "refused", [&] { quiescord->reply<GetSchedulesMethod>(OptArray(), Err(preferenceError(3107))); },
            "Error reading schedules: (3107) ", true },
        { "no answer", [&] { quiescord->reply(std::string(GetSchedulesMethod::selector), Array { Value(7) }); }, "Proxy error (4101): ", true },
        { "daemon gone", [&] { quiescord->dieOnRequest(std::string(GetSchedulesMethod::selector)); }, "Maintenance Connection Interrupted", true },
    };
    // The prompter and the log are cleared for each case, as otherwise the error shown or the line
    // logged by the case before could satisfy the checks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.clear();
        logs.clear();
        c.script();
        auto page = MaintenancePresenter::create(context, editor);
        page->load();
        // The log line is the sign that the failure was handled. Draining afterwards gives an
        // error sheet time to appear, so that a count of zero in the silent case means something.
        ASSERT_TRUE(runUntil([&] { return logged(LogLevel::Error, c.line); }));
        EXPECT_TRUE(drain());
        EXPECT_EQ(page->rowCount(), 0u);
        // A failed load differs from an empty list: here adding is not allowed either, which is
        // why add() below opens no editor.
        EXPECT_EQ(page->state(), MaintenanceState {});
        EXPECT_EQ(prompter.errors().size(), c.presented ? 1u : 0u);
        // Adding waits for a list that was read.
        page->add();
        EXPECT_TRUE(editor.requests.empty());
    }
}

// ---- what a row shows ---------------------------------------------------------------------------------

TEST_F(MaintenancePresenterTest, TheFirstFreeScheduleNumberFromCountPlusOne)
{
    // The search begins at the number of records plus one and goes up until a name is free. With
    // "Schedule 1" and "Schedule 3" it begins at 3, finds it taken and gives 4; the gap at 2 is
    // not filled. With four names it begins at 5, which is taken, and gives 6.
    const struct {
        std::vector<std::string> names;
        const char* expected;
    } cases[] = {
        { {}, "Schedule 1" },
        { { "Schedule 1", "Schedule 3" }, "Schedule 4" },
        { { "Schedule 2" }, "Schedule 3" },
        { { "schedule 3", "Schedule 3 " }, "Schedule 3" }, // exact comparison
        { { "x", "Schedule 3", "Schedule 4", "Schedule 5" }, "Schedule 6" },
    };
    for (const auto& c : cases) {
        std::vector<Dictionary> list;
        for (const auto& n : c.names)
            list.push_back(scheduleRecord(n, 0, 60, 2));
        EXPECT_EQ(uniqueScheduleName(list), c.expected);
    }
}

TEST_F(MaintenancePresenterTest, SummaryIconsAndTheirToolTips)
{
    // The second record is a copy of the first with every option set, so the two expected arrays
    // differ only by those options.
    Dictionary off = scheduleRecord("off", 0, 60, 2);
    Dictionary on = off;
    on[kScheduleInstallUpdatesKey] = Value(true);
    on[kScheduleScriptNameKey] = Value("cleanup.sh");
    on[kScheduleLockOutUserKey] = Value(true);
    on[kScheduleShutdownAfterKey] = Value(true);
    on[kScheduleWarnUserKey] = Value(true);
    on[kScheduleWarningMinutesKey] = Value(30);

    // The order of the five icons is part of what is checked, and the checks further down pick
    // single icons by index: 0 for updates, 1 for the script, 4 for the warning.
    const std::array<ScheduleSummaryIcon, 5> allOff {
        ScheduleSummaryIcon { "AppleSoftwareUpdate_Disabled", false, "Install Apple Software Updates is disabled." },
        ScheduleSummaryIcon { "RunScript_Disabled", false, "Run script is disabled." },
        ScheduleSummaryIcon { "LockOutUser_Disabled", false, "Lock out user is disabled." },
        ScheduleSummaryIcon { "ShutdownAfter_Disabled", false, "Shutdown after maintenance is disabled." },
        ScheduleSummaryIcon { "WarnUser_Disabled", false, "Show message before maintenance is disabled." },
    };
    // Two tips carry data from the record: the script name in quotes and the 30 warning minutes.
    // The other three only say that the option is enabled.
    const std::array<ScheduleSummaryIcon, 5> allOn {
        ScheduleSummaryIcon { "AppleSoftwareUpdate", true, "Install Apple Software Updates is enabled." },
        ScheduleSummaryIcon { "RunScript", true, "Run script is enabled. The script name is \"cleanup.sh\"." },
        ScheduleSummaryIcon { "LockOutUser", true, "Lock out user is enabled." },
        ScheduleSummaryIcon { "ShutdownAfter", true, "Shutdown after maintenance is enabled." },
        ScheduleSummaryIcon { "WarnUser", true,
            "Show message before maintenance is enabled. The message will be displayed 30 minutes before scheduled maintenance starts." },
    };
    EXPECT_EQ(scheduleSummary(off), allOff);
    EXPECT_EQ(scheduleSummary(on), allOn);

    // The tip states the lead the daemon warns with: 5 minutes when the record has none or too few.
    for (const std::optional<Value>& minutes : { std::optional<Value>(), std::optional<Value>(Value(0)), std::optional<Value>(Value(2)) }) {
        // The copied record already has 30 minutes, so the case without a value has to erase the
        // key, or the tip would say 30 instead of 5.
        Dictionary warn = on;
        if (minutes)
            warn[kScheduleWarningMinutesKey] = *minutes;
        else
            warn.erase(kScheduleWarningMinutesKey);
        EXPECT_EQ(scheduleSummary(warn)[4].toolTip,
            "Show message before maintenance is enabled. The message will be displayed 5 minutes before scheduled maintenance starts.");
    }
    // A false flag is off; a script key is on whatever its value.
    on[kScheduleInstallUpdatesKey] = Value(false);
    on[kScheduleScriptNameKey] = Value("");
    EXPECT_FALSE(scheduleSummary(on)[0].on);
    EXPECT_TRUE(scheduleSummary(on)[1].on);
}

TEST_F(MaintenancePresenterTest, RowTexts)
{
    // Days are bits: 0x02 is Monday and 0x08 is Wednesday. The second record also has bit 0x01,
    // which names no day, so its mask of 0x0B still reads "Mon Wed".
    Dictionary once = scheduleRecord("once", 0, 60, 0x08);
    once[kScheduleOnceOnlyKey] = Value(true);
    Dictionary noFrequency = scheduleRecord("plain", 0, 60, 0x02 | 0x08 | 0x01);
    // A record without the once-only key must read as repeating, not as unknown or empty.
    noFrequency.erase(kScheduleOnceOnlyKey);
    EXPECT_EQ(scheduleFrequencyText(once), "Once only");
    EXPECT_EQ(scheduleFrequencyText(noFrequency), "Repeating");
    EXPECT_EQ(scheduleDaysText(once), "Wed");
    EXPECT_EQ(scheduleDaysText(noFrequency), "Mon Wed");
    EXPECT_EQ(scheduleDaysText(Dictionary {}), "");
    // The expected texts come from the same formatting function, so no particular time format is
    // fixed here. The inequality below keeps the comparison from passing when both texts are empty
    // or the same.
    EXPECT_EQ(scheduleStartText(once), scheduleShortTime(Value(0)));
    EXPECT_EQ(scheduleEndText(once), scheduleShortTime(Value(60)));
    EXPECT_NE(scheduleStartText(once), scheduleEndText(once));
    EXPECT_EQ(scheduleStartText(Dictionary {}), "");
}

// ---- activation ---------------------------------------------------------------------------------------

TEST_F(MaintenancePresenterTest, SwitchingOnAScheduleThatComesTooCloseToAnActiveOneIsRefusedHere)
{
    // "Late" Monday 23:00-23:55 reaches 00:05 on Tuesday, where "Early" starts.
    const Dictionary late = scheduleRecord("Late", 1380, 1435, 0x02);
    // Times are minutes from midnight: 1380 is 23:00 and 1435 is 23:55. Ten minutes after the end
    // is 1445, five past the 1440 of a full day, so the conflict reaches across midnight into the
    // next day bit. "Early" is loaded inactive, and "Other" is active on the same day but too far
    // away to matter.
    load({ scheduleRecord("Early", 0, 60, 0x04, false), late, scheduleRecord("Other", 600, 660, 0x04) });
    ASSERT_EQ(names(), (std::vector<std::string> { "Early", "Late", "Other" }));
    EXPECT_FALSE(presenter->activeCheckbox(0));

    const int before = changes;
    presenter->setActive(0, true);
    EXPECT_GT(changes, before); // the view redraws the check box it changed
    EXPECT_FALSE(presenter->activeCheckbox(0));
    EXPECT_EQ(system.beeps, 1);
    ASSERT_EQ(prompter.alerts().size(), 1u);
    const Alert& alert = prompter.alerts()[0]->alert;
    EXPECT_EQ(alert.message, "Schedule conflicts.");
    // The alert is about the active schedule that stands in the way, not the one that was clicked.
    EXPECT_EQ(alert.informativeText, scheduleConflictAlert(late).informativeText);
    EXPECT_NE(alert.informativeText.find("\"Late\""), std::string::npos);
    EXPECT_EQ(alert.buttons, std::vector<std::string> { "OK" });
    EXPECT_EQ(prompter.alerts()[0]->modality, Modality::Sheet);
    // The only request is the load. The conflict is found before anything is authorized, so the
    // user is not asked for a password for a change that cannot be made.
    expectNothingSent(1);
    EXPECT_EQ(agent->requestCount(), 0u);
}

TEST_F(MaintenancePresenterTest, SwitchingOffIsSentEvenWhenTheScheduleConflicts)
{
    // Two active schedules that overlap (stored by another client): switching one off resolves it.
    load({ scheduleRecord("A", 600, 660, 0x02), scheduleRecord("B", 630, 700, 0x02) });
    quiescord->reply<SetScheduleActiveAuthorizationMethod>(Err());
    presenter->setActive(1, false);
    // The check box shows the requested state as soon as it is clicked, while the listed record
    // changes only after the daemon has accepted it.
    EXPECT_FALSE(presenter->activeCheckbox(1));
    settle(2, [&] { return quiescord->connectionCount() == 0 && !scheduleIsActive(presenter->schedule(1)); });
    EXPECT_EQ(lastCall().selector, SetScheduleActiveAuthorizationMethod::selector);
    ASSERT_EQ(lastCall().args.size(), 3u);
    // The record goes out as it was listed, still active, and the wanted state travels separately
    // as the second argument. The third is the authorization in its 32-byte external form.
    EXPECT_EQ(lastCall().args[0], Value(scheduleRecord("B", 630, 700, 0x02)));
    EXPECT_EQ(lastCall().args[1], Value(false));
    EXPECT_EQ(lastCall().args[2].data()->size(), 32u);
    // The accepted state has to be stored as a boolean, not as a number that merely reads as
    // false.
    EXPECT_TRUE(presenter->schedule(1).at(kScheduleActiveKey).isBoolean());
    EXPECT_FALSE(presenter->activeCheckbox(1));
    EXPECT_EQ(prompter.count(), 0u);
    ASSERT_EQ(agent->requestCount(), 1u);
    EXPECT_EQ(agent->requests()[0].right, kSchedulingRight);
    // Switching a schedule on or off asks with the same text as an edit.
    EXPECT_EQ(agent->requests()[0].prompt, "__APPNAME__ is trying to edit a schedule.");
}

TEST_F(MaintenancePresenterTest, AFailedActivationPutsTheCheckboxBack)
{
    // The two schedules are far apart, so the conflict test lets the activation through and each
    // case gets as far as the failure it scripts.
    load({ scheduleRecord("A", 600, 660, 0x02, false), scheduleRecord("B", 800, 860, 0x02) });
    const struct {
        const char* name;
        std::function<void()> script;
        const char* line; // nullptr: nothing logged, nothing shown, nothing sent
        bool sent;
    } cases[] = {
        { "cancelled", [&] { agent->script(authorization::AgentAnswer::cancel()); }, nullptr, false },
        { "denied",
            [&] {
                // A wrong password leads to another question, and after the third the right is
                // denied, so the agent needs three answers for one refusal.
                for (int i = 0; i < 3; ++i)
                    agent->script(authorization::AgentAnswer::credentials("ada", "wrong"));
            },
            "Enable Schedule authorization error (-60005)", false },
        { "refused", [&] { quiescord->replyOnce(std::string(SetScheduleActiveAuthorizationMethod::selector), Array { Value(preferenceError(3107)) }); },
            "Enable Schedule failed error: (3107) ", true },
        { "no answer", [&] { quiescord->replyOnce(std::string(SetScheduleActiveAuthorizationMethod::selector), Array { Value("x"), Value(1) }); },
            "Enable Schedule proxy error: (4101) ", true },
    };
    // Begins at 1 for the load and grows only in the cases whose request reaches the daemon.
    std::size_t sent = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.clear();
        logs.clear();
        c.script();
        presenter->setActive(0, true);
        if (c.sent)
            ++sent;
        // In the cases that send nothing the call count matches from the start, so only the check
        // box going back to off marks the end of the attempt.
        ASSERT_TRUE(runUntil([&] { return quiescord->calls().size() == sent && !presenter->activeCheckbox(0); }));
        EXPECT_TRUE(drain());
        EXPECT_EQ(quiescord->calls().size(), sent);
        EXPECT_FALSE(presenter->activeCheckbox(0));
        // The record is checked apart from the check box, since the two are kept separately and a
        // failed change must leave neither of them on.
        EXPECT_FALSE(scheduleIsActive(presenter->schedule(0)));
        if (!c.line) {
            EXPECT_EQ(prompter.count(), 0u);
            EXPECT_TRUE(logs.messages().empty());
            continue;
        }
        EXPECT_TRUE(logged(LogLevel::Error, c.line));
        EXPECT_EQ(prompter.errors().size(), 1u);
    }
}

TEST_F(MaintenancePresenterTest, TheProductPasswordIsSentInsteadOfAskingForTheRight)
{
    // With a password set, the presenter turns to the password variants of the daemon methods. The
    // password then takes the place of the authorization data as the last argument, and the agent
    // is never asked.
    QSLoggedInPassword::currentPassword().set("s3cret", "Lab");
    load({ scheduleRecord("A", 600, 660, 0x02, false) });
    quiescord->reply<SetScheduleActivePasswordMethod>(Err());
    presenter->setActive(0, true);
    EXPECT_TRUE(presenter->activeCheckbox(0)); // while under way
    settle(2, [&] { return scheduleIsActive(presenter->schedule(0)); });
    EXPECT_EQ(lastCall().selector, SetScheduleActivePasswordMethod::selector);
    EXPECT_EQ(lastCall().args, (Array { Value(scheduleRecord("A", 600, 660, 0x02, false)), Value(true), Value("s3cret") }));
    EXPECT_TRUE(presenter->activeCheckbox(0));
    EXPECT_EQ(agent->requestCount(), 0u);

    quiescord->reply<AddSchedulePasswordMethod>(Err());
    presenter->add();
    // The editor returns the default record unchanged. An add sends it even so, whereas an edit
    // without a change sends nothing.
    editor.finish(1);
    settle(3, [&] { return presenter->rowCount() == 2; });
    EXPECT_EQ(lastCall().selector, AddSchedulePasswordMethod::selector);
    EXPECT_EQ(lastCall().args.at(1), Value("s3cret"));
    EXPECT_EQ(agent->requestCount(), 0u);
}

// ---- add and edit -------------------------------------------------------------------------------------

TEST_F(MaintenancePresenterTest, AddStartsFromTheDefaultsAndKeepsWhatTheDaemonAccepted)
{
    // One record is listed, so the search for a name begins at 2, finds "Schedule 2" taken and
    // arrives at "Schedule 3".
    load({ scheduleRecord("Schedule 2", 0, 60, 0x80) });
    presenter->add();
    ASSERT_EQ(editor.requests.size(), 1u);
    const ScheduleEditRequest& request = editor.requests[0];
    EXPECT_EQ(request.title, "Add Schedule");
    EXPECT_EQ(request.schedules, (Array { Value(scheduleRecord("Schedule 2", 0, 60, 0x80)) }));
    ASSERT_TRUE(request.scriptAuthorization);
    const Dictionary& fresh = request.schedule;
    // Twelve keys are the UUID and the eleven defaults compared below, so a key added to the
    // defaults has to be added here as well.
    EXPECT_EQ(fresh.size(), 12u);
    const Value* uuid = find(fresh, kScheduleUUIDKey);
    ASSERT_TRUE(uuid && uuid->string());
    ASSERT_TRUE(Uuid::parse(*uuid->string()));
    EXPECT_EQ(*uuid->string(), Uuid::parse(*uuid->string())->string()); // upper case
    // The UUID differs with each new record, so it is taken out before the rest is compared with
    // fixed values.
    Dictionary rest = fresh;
    rest.erase(kScheduleUUIDKey);
    // The default window is 720 to 780, that is 12:00 to 13:00, on Monday (bit 0x02), active, with
    // every option off. The five warning minutes are present even though the warning itself is
    // off.
    EXPECT_TRUE(Value(rest).identical(Value(Dictionary {
        { kScheduleNameKey, Value("Schedule 3") }, { kScheduleStartTimeKey, Value(720) }, { kScheduleEndTimeKey, Value(780) },
        { kScheduleDayOfWeekKey, Value(2) }, { kScheduleActiveKey, Value(true) }, { kScheduleInstallUpdatesKey, Value(false) },
        { kScheduleOnceOnlyKey, Value(false) }, { kScheduleShutdownAfterKey, Value(false) }, { kScheduleLockOutUserKey, Value(false) },
        { kScheduleWarnUserKey, Value(false) }, { kScheduleWarningMinutesKey, Value(5) } })))
        << Value(rest).description();

    // Cancel: nothing asked, nothing sent.
    editor.finish(0);
    expectNothingSent(1);
    EXPECT_EQ(agent->requestCount(), 0u);

    // OK: the record as the editor left it is sent, and listed once the daemon took it.
    quiescord->reply<AddScheduleAuthorizationMethod>(Err());
    presenter->add();
    ASSERT_EQ(editor.requests.size(), 2u);
    EXPECT_NE(*find(editor.requests[1].schedule, kScheduleUUIDKey)->string(), *uuid->string());
    editor.finish(1, [](Dictionary& s) { s[kScheduleNameKey] = Value("Alpha"); });
    settle(2, [&] { return presenter->rowCount() == 2; });
    EXPECT_EQ(lastCall().selector, AddScheduleAuthorizationMethod::selector);
    EXPECT_EQ(*find(*lastCall().args.at(0).dictionary(), kScheduleNameKey), Value("Alpha"));
    EXPECT_EQ(lastCall().args.at(1).data()->size(), 32u);
    // The new row is put in its sorted place, ahead of "Schedule 2", and becomes the selection.
    EXPECT_EQ(names(), (std::vector<std::string> { "Alpha", "Schedule 2" }));
    EXPECT_EQ(selectedNames(), std::vector<std::string> { "Alpha" });
    EXPECT_EQ(agent->requests().back().prompt, "__APPNAME__ is trying to add a schedule.");

    // The next add gets the next free name.
    presenter->add();
    // Two records are listed, so the search begins at 3. That name is free again because the
    // record it was first given to was renamed to "Alpha".
    EXPECT_EQ(*find(editor.requests[2].schedule, kScheduleNameKey), Value("Schedule 3"));
    editor.finish(0);
}

TEST_F(MaintenancePresenterTest, AddToAnEmptyListHidesTheNoteAndARefusedAddListsNothing)
{
    load({});
    EXPECT_FALSE(presenter->state().infoViewHidden);

    // One refusal is scripted for the first add only; the add that succeeds later gets its own
    // reply.
    quiescord->replyOnce(std::string(AddScheduleAuthorizationMethod::selector), Array { Value(preferenceError(3102)) });
    presenter->add();
    editor.finish(1);
    // Waits for the error because the row count stays at zero whether or not the reply has been
    // handled.
    settle(2, [&] { return prompter.errors().size() == 1; });
    EXPECT_TRUE(isError(prompter.errors()[0]->error, kQSXPreferenceErrorDomain, 3102));
    EXPECT_EQ(presenter->rowCount(), 0u);
    EXPECT_FALSE(presenter->state().infoViewHidden);
    EXPECT_FALSE(logged(LogLevel::Error, "Add Schedule")); // a refused add is shown, not logged

    quiescord->reply<AddScheduleAuthorizationMethod>(Err());
    presenter->add();
    editor.finish(1);
    settle(3, [&] { return presenter->rowCount() == 1; });
    EXPECT_EQ(presenter->state(), (MaintenanceState { true, true, true, true }));

    // The authorization dialog cancelled: nothing sent, nothing shown.
    agent->script(authorization::AgentAnswer::cancel());
    presenter->add();
    editor.finish(1);
    // The three calls are the load, the refused add and the accepted one.
    expectNothingSent(3);
    // The one prompt is the error of the refused add, still on record because the prompter was not
    // cleared.
    EXPECT_EQ(prompter.count(), 1u);
}

TEST_F(MaintenancePresenterTest, EditSendsOnlyAChangedRecordAndTakesItOverKeyByKey)
{
    Dictionary listed = scheduleRecord("Beta", 600, 660, 0x02);
    listed[kScheduleScriptNameKey] = Value("a.sh");
    listed[kScheduleWarningMessageKey] = Value("Soon");
    load({ listed, scheduleRecord("Alpha", 0, 60, 0x04) });
    // Sorting puts "Alpha" in row 0 and "Beta" in row 1, although "Beta" was sent first.
    presenter->setSelectedRows({ 1 });

    // OK without a change, and Cancel after a change: nothing sent.
    presenter->edit();
    ASSERT_EQ(editor.requests.size(), 1u);
    EXPECT_EQ(editor.requests[0].title, "Edit Schedule");
    EXPECT_EQ(editor.requests[0].schedule, listed);
    EXPECT_EQ(editor.requests[0].schedules.size(), 2u);
    // OK alone does not cause a request; the returned record must differ from the listed one. The
    // check comes before the authorization, so the agent is not asked either.
    editor.finish(1);
    presenter->edit();
    editor.finish(0, [](Dictionary& s) { s[kScheduleNameKey] = Value("Changed"); });
    expectNothingSent(1);
    EXPECT_EQ(agent->requestCount(), 0u);

    // A refused edit leaves the list as it was.
    quiescord->replyOnce(std::string(EditScheduleAuthorizationMethod::selector), Array { Value(preferenceError(3103)) });
    presenter->edit();
    editor.finish(1, [](Dictionary& s) { s[kScheduleStartTimeKey] = Value(610); });
    settle(2, [&] { return prompter.errors().size() == 1; });
    EXPECT_TRUE(logged(LogLevel::Error, "Edit Schedule failed error (3103)"));
    // The refused start time of 610 must not linger: the next edit opens with the listed record
    // and its 600 again.
    EXPECT_EQ(presenter->schedule(1), listed);

    // Renamed, without its script and message: sent whole with its UUID, and the listed record follows.
    quiescord->reply<EditScheduleAuthorizationMethod>(Err());
    presenter->edit();
    editor.finish(1, [](Dictionary& s) {
        // A digit sorts before letters, so the renamed record moves from row 1 to row 0. That lets
        // the checks below tell a selection that follows the record from one that stays on the
        // row.
        s[kScheduleNameKey] = Value("0 First");
        s.erase(kScheduleScriptNameKey);
        s.erase(kScheduleWarningMessageKey);
        s[kScheduleWarnUserKey] = Value(true);
    });
    settle(3, [&] { return names().front() == "0 First"; });
    const Dictionary sent = *lastCall().args.at(0).dictionary();
    EXPECT_EQ(lastCall().selector, EditScheduleAuthorizationMethod::selector);
    // The UUID stays as it was through the rename, and no separate key for a new name is sent: the
    // name in the record is the new one.
    EXPECT_EQ(*find(sent, kScheduleUUIDKey), Value("UUID-Beta"));
    EXPECT_EQ(find(sent, kScheduleNewNameKey), nullptr);
    EXPECT_EQ(names(), (std::vector<std::string> { "0 First", "Alpha" }));
    // Keys erased in the editor must be gone from the listed record too, so the comparison covers
    // the whole record and not just the keys that changed.
    EXPECT_EQ(presenter->schedule(0), sent);
    EXPECT_EQ(selectedNames(), std::vector<std::string> { "0 First" });
    EXPECT_EQ(agent->requests().back().prompt, "__APPNAME__ is trying to edit a schedule.");
}

TEST_F(MaintenancePresenterTest, TheEditedKeysReplaceTheListedOnesAndOthersStay)
{
    // Calls the merge directly with three kinds of keys. Known editable keys follow the edited
    // record, including their absence. "Extra" is only in the listed record and stays. "Unknown"
    // and the different UUID come from the edited record and are ignored.
    Dictionary listed = scheduleRecord("L", 0, 60, 2);
    listed[kScheduleScriptNameKey] = Value("a.sh");
    listed[kScheduleWarningMessageKey] = Value("m");
    listed["Extra"] = Value(1);
    Dictionary edited = scheduleRecord("E", 5, 70, 4, false);
    edited[kScheduleUUIDKey] = Value("other");
    edited["Unknown"] = Value(2);
    edited.erase(kScheduleOnceOnlyKey);
    edited[kScheduleWarningMinutesKey] = Value(9);

    // Starting from the listed record keeps its UUID and "Extra" in the expectation. The three
    // erased keys are the ones the edited record lacks.
    Dictionary expected = listed;
    expected[kScheduleNameKey] = Value("E");
    expected[kScheduleStartTimeKey] = Value(5);
    expected[kScheduleEndTimeKey] = Value(70);
    expected[kScheduleDayOfWeekKey] = Value(4);
    expected[kScheduleActiveKey] = Value(false);
    expected[kScheduleWarningMinutesKey] = Value(9);
    expected.erase(kScheduleOnceOnlyKey);
    expected.erase(kScheduleScriptNameKey);
    expected.erase(kScheduleWarningMessageKey);
    EXPECT_EQ(mergeEditedSchedule(listed, edited), expected);

    // The other direction for the script key: once the edited record has it, its value replaces
    // the listed one.
    edited[kScheduleScriptNameKey] = Value("b.sh");
    expected[kScheduleScriptNameKey] = Value("b.sh");
    EXPECT_EQ(mergeEditedSchedule(listed, edited), expected);
}

TEST_F(MaintenancePresenterTest, DoubleClickEditsTheClickedRowButNotFromTheActiveColumn)
{
    load({ scheduleRecord("A", 0, 60, 2), scheduleRecord("B", 100, 160, 2) });
    // Three double-clicks that must do nothing: one in the active column, one outside the rows,
    // and one on row 5 of a list of two. None of them may move the selection either.
    presenter->doubleClickEdit(1, true);
    presenter->doubleClickEdit(std::nullopt, false);
    presenter->doubleClickEdit(5, false);
    EXPECT_TRUE(editor.requests.empty());
    EXPECT_EQ(selectedNames(), std::vector<std::string> { "A" });

    // A valid double-click selects the row first and then edits the selection, so the editor opens
    // with "B" although "A" was selected.
    presenter->doubleClickEdit(1, false);
    EXPECT_EQ(selectedNames(), std::vector<std::string> { "B" });
    ASSERT_EQ(editor.requests.size(), 1u);
    EXPECT_EQ(scheduleNameOf(editor.requests[0].schedule), "B");
    editor.finish(0);

    // With nothing selected the edit does nothing.
    presenter->setSelectedRows({});
    presenter->edit();
    EXPECT_EQ(editor.requests.size(), 1u);
}

// ---- delete -------------------------------------------------------------------------------------------

TEST_F(MaintenancePresenterTest, DeleteAsksWithCancelAsDefaultAndSendsTheWholeSelectedRecords)
{
    load({ scheduleRecord("A", 0, 60, 2), scheduleRecord("B", 100, 160, 2), scheduleRecord("C", 200, 260, 2) });
    // Two rows that are not neighbours, so that removing them as a range would take "B" along and
    // fail the checks below.
    presenter->setSelectedRows({ 0, 2 });

    presenter->remove();
    EXPECT_EQ(system.beeps, 1);
    ASSERT_EQ(prompter.alerts().size(), 1u);
    const auto& confirmation = *prompter.alerts()[0];
    EXPECT_EQ(confirmation.modality, Modality::Sheet);
    EXPECT_EQ(confirmation.alert.style, AlertStyle::Warning);
    EXPECT_EQ(confirmation.alert.message, "Do you want to delete the selected schedule?");
    EXPECT_EQ(confirmation.alert.informativeText, "You cannot undo this action.");
    EXPECT_EQ(confirmation.alert.buttons, (std::vector<std::string> { "Delete", "Cancel" }));
    // The index points to "Cancel", the second button, so confirming by habit deletes nothing.
    EXPECT_EQ(confirmation.alert.defaultButton, 1u);
    ASSERT_TRUE(prompter.chooseButton("Cancel"));
    expectNothingSent(1);
    EXPECT_EQ(agent->requestCount(), 0u);

    // The selection moves while the request is under way: the records sent are the ones that go.
    quiescord->reply<DeleteSchedulesAuthorizationMethod>(Err());
    presenter->remove();
    ASSERT_TRUE(prompter.chooseButton("Delete"));
    // Waits for the request to arrive and not for its reply to be handled, which leaves a moment
    // to change the selection in between.
    ASSERT_TRUE(quiescord->waitForCalls(2));
    EXPECT_EQ(lastCall().selector, DeleteSchedulesAuthorizationMethod::selector);
    EXPECT_EQ(lastCall().args.at(0), Value(Array { Value(scheduleRecord("A", 0, 60, 2)), Value(scheduleRecord("C", 200, 260, 2)) }));
    EXPECT_EQ(agent->requests().back().prompt, "__APPNAME__ is trying to delete one or more schedules.");
    presenter->setSelectedRows({ 1 });
    ASSERT_TRUE(runUntil([&] { return presenter->rowCount() == 1; }));
    EXPECT_EQ(names(), std::vector<std::string> { "B" });
    // "B" moves from row 1 to row 0 when "A" goes, and stays selected: the selection is carried
    // over by record, not by row number.
    EXPECT_EQ(selectedNames(), std::vector<std::string> { "B" });
    EXPECT_EQ(presenter->state(), (MaintenanceState { true, true, true, true }));

    // The last one: the note shows again and nothing is left to edit or delete.
    presenter->remove();
    // No new reply is scripted, as the one set with reply() above serves this request too.
    ASSERT_TRUE(prompter.chooseButton("Delete"));
    settle(3, [&] { return presenter->rowCount() == 0; });
    EXPECT_EQ(presenter->state(), (MaintenanceState { true, false, false, false }));
    EXPECT_EQ(prompter.errors().size(), 0u);
}

TEST_F(MaintenancePresenterTest, ARefusedDeleteKeepsTheListAndTheSelectionFollowsTheRemovedRow)
{
    load({ scheduleRecord("A", 0, 60, 2), scheduleRecord("B", 100, 160, 2), scheduleRecord("C", 200, 260, 2) });
    presenter->setSelectedRows({ 1 });
    quiescord->replyOnce(std::string(DeleteSchedulesAuthorizationMethod::selector), Array { Value(preferenceError(3106)) });
    presenter->remove();
    ASSERT_TRUE(prompter.chooseButton("Delete"));
    // The list looks the same before and after a refused delete, so the error is what shows that
    // the reply was handled.
    settle(2, [&] { return prompter.errors().size() == 1; });
    EXPECT_TRUE(logged(LogLevel::Error, "Delete Schedule failed error (3106)"));
    EXPECT_EQ(names(), (std::vector<std::string> { "A", "B", "C" }));
    ASSERT_TRUE(prompter.choose(0)); // the error sheet closes

    quiescord->reply<DeleteSchedulesAuthorizationMethod>(Err());
    presenter->remove();
    ASSERT_TRUE(prompter.chooseButton("Delete"));
    settle(3, [&] { return presenter->rowCount() == 2; });
    EXPECT_EQ(names(), (std::vector<std::string> { "A", "C" }));
    // The removed row was row 1, and "C" has moved up into it, so the selection stays at the same
    // place in the list.
    EXPECT_EQ(selectedNames(), std::vector<std::string> { "C" });

    // Nothing selected: nothing to ask.
    presenter->setSelectedRows({});
    presenter->remove();
    // The two alerts are the confirmations of the refused and the accepted delete. The error is
    // counted apart, and a delete without a selection adds none.
    EXPECT_EQ(prompter.alerts().size(), 2u);
}

// ---- every change's lines -----------------------------------------------------------------------------

TEST_F(MaintenancePresenterTest, EachChangeLogsItsOwnLinesWhenTheRightIsRefusedOrTheDaemonGoesAway)
{
    // "A" is inactive so that the first case has something to switch on, and the two schedules lie
    // far enough apart not to conflict.
    load({ scheduleRecord("A", 0, 60, 2, false), scheduleRecord("B", 600, 660, 2) });
    // Each case performs one kind of change and names the daemon method that must break. As each
    // attempt fails, the list is the same for the next one, and the fixed row numbers in the
    // actions stay right.
    const struct {
        const char* name;
        std::string selector;
        std::function<void(MaintenancePresenter&, ScriptedEditor&, FakePrompter&)> act;
        const char* authorizationLine;
        const char* interruptionLine;
        const char* proxyLine;
    } cases[] = {
        { "activate", std::string(SetScheduleActiveAuthorizationMethod::selector),
            [](MaintenancePresenter& p, ScriptedEditor&, FakePrompter&) { p.setActive(0, true); },
            "Enable Schedule authorization error (-60005)", "Enable Schedule Connection Interrupted", "Enable Schedule proxy error: (4097) " },
        { "add", std::string(AddScheduleAuthorizationMethod::selector),
            [](MaintenancePresenter& p, ScriptedEditor& e, FakePrompter&) {
                p.add();
                e.finish(1, [](Dictionary& s) { s[kScheduleNameKey] = Value("C"); });
            },
            "Add Schedule authorization error (-60005)", "Add Schedule Connection Interrupted", "Add Schedule proxy error: (4097) " },
        { "edit", std::string(EditScheduleAuthorizationMethod::selector),
            [](MaintenancePresenter& p, ScriptedEditor& e, FakePrompter&) {
                p.setSelectedRows({ 1 });
                p.edit();
                // The end time has to change, from 660 to 700, because an edit without a
                // difference would never reach the authorization or the daemon.
                e.finish(1, [](Dictionary& s) { s[kScheduleEndTimeKey] = Value(700); });
            },
            "Edit Schedule authorization error (-60005)", "Edit Schedule Connection Interrupted", "Edit Schedule proxy error: (4097) " },
        { "delete", std::string(DeleteSchedulesAuthorizationMethod::selector),
            [](MaintenancePresenter& p, ScriptedEditor&, FakePrompter& prompts) {
                p.setSelectedRows({ 0 });
                p.remove();
                prompts.chooseButton("Delete");
            },
            "Delete Schedule authorization error (-60005)", "Delete Schedule Connection Interrupted", "Delete Schedule proxy error: (4097) " },
    };
    // The rows as loaded, compared after each case to show that no failed change left a trace.
    const auto rowsBefore = presenter->schedules();
    std::size_t sent = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three wrong passwords: the right is refused; logged with the status, shown, nothing sent.
        prompter.clear();
        logs.clear();
        for (int i = 0; i < 3; ++i)
            agent->script(authorization::AgentAnswer::credentials("ada", "wrong"));
        c.act(*presenter, editor, prompter);
        ASSERT_TRUE(runUntil([&] { return prompter.errors().size() == 1; }));
        expectNothingSent(sent);
        EXPECT_TRUE(logged(LogLevel::Error, c.authorizationLine));
        // A refused right is reported as a system status error, unlike the refusals by quiescord,
        // which come in its own preference domain.
        EXPECT_TRUE(isError(prompter.errors()[0]->error, kOSStatusErrorDomain, errAuthorizationDenied));

        // The daemon drops the connection: the interruption and the proxy error are logged, the error shown.
        prompter.clear();
        logs.clear();
        // The three wrong answers are used up by now, so the same action gets its authorization
        // this time and goes on to the daemon.
        quiescord->dieOnRequest(c.selector);
        c.act(*presenter, editor, prompter);
        ASSERT_TRUE(runUntil([&] { return prompter.errors().size() == 1; }));
        EXPECT_TRUE(drain());
        // A request counts as received even though the connection dropped without a reply, so the
        // expected number goes up here and carries over to the next case.
        EXPECT_EQ(quiescord->calls().size(), ++sent);
        EXPECT_TRUE(logged(LogLevel::Error, c.interruptionLine));
        EXPECT_TRUE(logged(LogLevel::Error, c.proxyLine));
        EXPECT_EQ(presenter->schedules(), rowsBefore);
        EXPECT_FALSE(presenter->activeCheckbox(0));
    }
}

} // namespace
} // namespace qsx::app
