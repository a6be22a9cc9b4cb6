// The schedule editor: the OK checks in their order and with their texts, held to agree with what
// quiescord accepts; the day control and the frequency switch; the scripts pop-up built from the
// daemon's list; adding a script through an open descriptor with the scheduling right.
#include "apfs/admin-app/core/DeleteScriptPresenter.h"
#include "apfs/admin-app/core/ScheduleEditorPresenter.h"
#include "apfs/admin-app/core/ScheduleTransformers.h"
#include "apfs/admin-app/tests/FakeServices.h"

#include "apfs/apfs-common/QSXSchedule.h"
#include "apfs/daemon/ScheduleRequestChecks.h"
#include "platform/core/Errors.h"
#include "apfs/admin-app/tests/ScheduleRecords.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace qsx::app {
namespace {

using namespace daemonproto;
using testing::scriptRecord;
using testing::scriptRecords;
using testing::AppFixture;

// Day bits as the records store them. Bit 0 names no day, so the day control's segment 0, Monday,
// is 0x02, and segment 6 is 0x80.
constexpr std::uint64_t kMon = 0x02, kTue = 0x04, kWed = 0x08, kThu = 0x10;

// Makes a distinct, well-formed id for a small non-negative number: 1 gives
// 0A1B2C3D-0000-4000-8000-000000000001. Those 36 characters and the terminator fit the buffer. Two
// records made with the same number count as the same schedule.
std::string uuidOf(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "0A1B2C3D-0000-4000-8000-%012d", n);
    return text;
}

// A record as the list makes a new one: twelve keys, valid, active, Monday 12:00-13:00.
Dictionary record(const std::string& name, int uuid, std::uint64_t start = 720, std::uint64_t end = 780, std::uint64_t days = kMon)
{
    // Times are minutes after midnight: 720 is 12 * 60, noon, and 780 is 13:00. There is no script
    // name and no warning message here; tests that need them add them.
    return Dictionary {
        { kScheduleNameKey, Value(name) },
        { kScheduleUUIDKey, Value(uuidOf(uuid)) },
        { kScheduleStartTimeKey, Value(start) },
        { kScheduleEndTimeKey, Value(end) },
        { kScheduleDayOfWeekKey, Value(days) },
        { kScheduleActiveKey, Value(true) },
        { kScheduleOnceOnlyKey, Value(false) },
        { kScheduleInstallUpdatesKey, Value(false) },
        { kScheduleShutdownAfterKey, Value(false) },
        { kScheduleLockOutUserKey, Value(false) },
        { kScheduleWarnUserKey, Value(false) },
        { kScheduleWarningMinutesKey, Value(std::uint64_t { 5 }) },
    };
}

// Works on its own copy, so a shared base record stays as it was. A nil value removes the key,
// which is how the tables make records that lack one; other values add or replace.
Dictionary with(Dictionary d, std::initializer_list<std::pair<const char*, Value>> changes)
{
    for (const auto& [key, value] : changes) {
        if (value.isNil())
            d.erase(key);
        else
            d[key] = value;
    }
    return d;
}

Array list(std::initializer_list<Dictionary> records)
{
    Array out;
    for (const auto& r : records)
        out.push_back(Value(r));
    return out;
}

// One input of the OK checks: the record, the listed records, the run-script box, and the alert
// message expected ("" when it passes).
struct CheckCase {
    const char* what;
    // The record on which OK is pressed.
    Dictionary schedule;
    // The schedules already listed. The edited record may be among them and must not clash with
    // itself.
    Array schedules;
    // The state of the Run script box, which is not part of the record.
    bool runScript;
    std::string message;
    std::string informative = {}; // checked when given
    // Set where the editor refuses what quiescord would store; the agreement test then demands
    // exactly that difference.
    bool stricterThanTheDaemon = false;
};

std::vector<CheckCase> checkCases()
{
    // Passes every check by itself, so a row fails only through what it changes. Rows that break
    // two things at once fix the order of the checks: the name before the duration, the warning
    // before the days, the script before the days.
    const Dictionary base = record("Night", 1);
    // Handed to with() to delete a key, as opposed to storing an empty or zero value.
    const Value nil;
    // Durations wrap at midnight: 1430 to 0 is 0 - 1430 + 1440 = 10 minutes and passes, 1430 to
    // 1439 is 9 and fails, and 720 to 720 is none at all, not a whole day. In the day rows 1 sets
    // only the bit that names no day, and Monday with Wednesday, 0x0A, is one day too many for a
    // schedule that runs once.
    return {
        { "valid", base, {}, false, "" },
        { "no name", with(base, { { kScheduleNameKey, nil } }), {}, false, "The schedule name is blank.", "Please specify a schedule name." },
        { "empty name before a zero duration", with(base, { { kScheduleNameKey, "" }, { kScheduleEndTimeKey, 720u } }), {}, false,
            "The schedule name is blank." },
        { "23:50 to 00:00 is ten minutes", with(base, { { kScheduleStartTimeKey, 1430u }, { kScheduleEndTimeKey, 0u } }), {}, false, "" },
        { "start equal to end is no time", with(base, { { kScheduleEndTimeKey, 720u } }), {}, false,
            "The duration of the schedule is less than 10 minutes.",
            "Please fix the start or end time to create a schedule of at least 10 minutes duration." },
        { "nine minutes", with(base, { { kScheduleStartTimeKey, 1430u }, { kScheduleEndTimeKey, 1439u } }), {}, false,
            "The duration of the schedule is less than 10 minutes." },
        { "warning 4", with(base, { { kScheduleWarnUserKey, true }, { kScheduleWarningMinutesKey, 4u } }), {}, false,
            "The warning time is invalid.", "Please specify a number between 5 and 999." },
        { "warning 5", with(base, { { kScheduleWarnUserKey, true }, { kScheduleWarningMinutesKey, 5u } }), {}, false, "" },
        { "warning 999", with(base, { { kScheduleWarnUserKey, true }, { kScheduleWarningMinutesKey, 999u } }), {}, false, "" },
        { "warning 1000", with(base, { { kScheduleWarnUserKey, true }, { kScheduleWarningMinutesKey, 1000u } }), {}, false,
            "The warning time is invalid." },
        // The daemon would warn 5 minutes ahead; the editor wants the lead it shows written down.
        { "warning without minutes", with(base, { { kScheduleWarnUserKey, true }, { kScheduleWarningMinutesKey, nil } }), {}, false,
            "The warning time is invalid.", "", true },
        { "no warning ignores 4 minutes", with(base, { { kScheduleWarningMinutesKey, 4u } }), {}, false, "" },
        { "no warning ignores 1000 minutes", with(base, { { kScheduleWarningMinutesKey, 1000u } }), {}, false, "" },
        { "the same name on another record", base, list({ record("Night", 2, 100, 200, kWed) }), false, "\"Night\" already exists.",
            "Please specify different schedule name." },
        { "names differing in case", base, list({ record("night", 2, 100, 200, kWed) }), false, "" },
        { "the record itself in the list", base, list({ base }), false, "" },
        { "overlapping an active record", base, list({ record("Other", 2, 785, 900) }), false, "Schedule conflicts." },
        { "overlapping an inactive record", base, list({ with(record("Other", 2, 785, 900), { { kScheduleActiveKey, false } }) }), false, "" },
        { "an inactive record overlapping an active one", with(base, { { kScheduleActiveKey, false } }),
            list({ record("Other", 2, 785, 900) }), false, "" },
        { "ten minutes after the end", base, list({ record("Other", 2, 790, 900) }), false, "" },
        { "the first record that fails decides", base,
            list({ record("Other", 2, 785, 900), record("Night", 3, 100, 200, kWed) }), false, "Schedule conflicts." },
        { "the name before the overlap of one record", base, list({ record("Night", 2, 785, 900) }), false, "\"Night\" already exists." },
        { "run script without a choice", base, {}, true, "No script selected.", "Please select a script or deselect Run script." },
        { "run script with an empty name", with(base, { { kScheduleScriptNameKey, "" } }), {}, true, "No script selected." },
        { "run script with a script", with(base, { { kScheduleScriptNameKey, "a.sh" } }), {}, true, "" },
        { "no day", with(base, { { kScheduleDayOfWeekKey, 0u } }), {}, false, "Schedule day is not specified.",
            "Please select at least one day for the schedule." },
        { "only the bit that names no day", with(base, { { kScheduleDayOfWeekKey, 1u } }), {}, false, "Schedule day is not specified." },
        { "once only on two days", with(base, { { kScheduleOnceOnlyKey, true }, { kScheduleDayOfWeekKey, kMon | kWed } }), {}, false,
            "Schedule day is not specified." },
        { "once only on one day", with(base, { { kScheduleOnceOnlyKey, true }, { kScheduleDayOfWeekKey, kWed } }), {}, false, "" },
        { "the warning before the days", with(base, { { kScheduleWarnUserKey, true }, { kScheduleWarningMinutesKey, 4u }, { kScheduleDayOfWeekKey, 0u } }),
            {}, false, "The warning time is invalid." },
        { "the script before the days", with(base, { { kScheduleDayOfWeekKey, 0u } }), {}, true, "No script selected." },
    };
}

TEST(ScheduleEditorCheck, FirstFailingCheckDecidesTheAlert)
{
    // Taken by value, because the check may write to the schedule it is given.
    for (auto c : checkCases()) {
        SCOPED_TRACE(c.what);
        auto alert = scheduleEditorCheck(c.schedule, c.schedules, c.runScript);
        if (c.message.empty()) {
            EXPECT_FALSE(alert) << alert->message;
            continue;
        }
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->message, c.message);
        // Rows that leave the second text empty do not test it; an empty entry is not a claim that
        // the alert has none.
        if (!c.informative.empty()) {
            EXPECT_EQ(alert->informativeText, c.informative);
        }
        EXPECT_EQ(alert->style, AlertStyle::Warning);
        // One button, so there is nothing to decide: the alert only tells what to correct.
        EXPECT_EQ(alert->buttons, std::vector<std::string> { "OK" });
    }
}

TEST(ScheduleEditorCheck, RunScriptOffDropsTheChosenScriptOnlyWhenTheEarlierChecksPass)
{
    Dictionary passing = with(record("Night", 1), { { kScheduleScriptNameKey, "a.sh" } });
    // The box is off and every check passes, so the call itself takes the script name out of the
    // record. Callers must use the record as it is after the check.
    EXPECT_FALSE(scheduleEditorCheck(passing, {}, false));
    EXPECT_EQ(find(passing, kScheduleScriptNameKey), nullptr);

    // The blank name fails first. The record keeps its script, so the choice is still there when
    // the user corrects the name and turns the box on again.
    Dictionary blank = with(record("", 1), { { kScheduleScriptNameKey, "a.sh" } });
    EXPECT_TRUE(scheduleEditorCheck(blank, {}, false));
    EXPECT_NE(find(blank, kScheduleScriptNameKey), nullptr);
}

TEST(ScheduleEditorCheck, ConflictAlertNamesTheOtherSchedule)
{
    Dictionary schedule = record("Night", 1);
    // Backup starts at 785, five minutes after Night ends at 780. The two do not touch, but they
    // conflict all the same: the table above needs a gap of ten minutes, with 790 passing.
    auto alert = scheduleEditorCheck(schedule, list({ record("Backup", 2, 785, 900) }), false);
    ASSERT_TRUE(alert);
    // Compared with the function that words the conflict, so the wording can change in one place.
    // The next check then makes sure the other schedule's name is really in it.
    EXPECT_EQ(alert->informativeText, scheduleConflictAlert(record("Backup", 2, 785, 900)).informativeText);
    EXPECT_NE(alert->informativeText.find("\"Backup\""), std::string::npos);
}

// What the editor lets through, quiescord must store, and what it refuses quiescord refuses too:
// otherwise OK closes the window on a record that only fails later, as a bare "invalid argument".
TEST(ScheduleEditorCheck, AgreesWithTheDaemonOnEveryRecordItCanJudge)
{
    for (auto c : checkCases()) {
        if (c.runScript)
            continue; // the box is the editor's own state; the daemon sees only the record
        SCOPED_TRACE(c.what);
        // A copy the check may change. The daemon's checks then get this changed record, which is
        // what would be sent: 1000 minutes with the warning off has become 999 by then.
        Dictionary sent = c.schedule;
        const bool editorAccepts = !scheduleEditorCheck(sent, c.schedules, false);
        // The daemon judges what would be sent (a new record: never one of the stored ones).
        Array stored;
        // Adding is judged as for a new record, so an entry equal to the edited one is left out.
        // Otherwise the row with the record itself in the list would be refused for its own name.
        for (const Value& v : c.schedules)
            if (!v.dictionary() || !(*v.dictionary() == c.schedule))
                stored.push_back(v);
        // Two stages: the record alone first, and only when that finds nothing, the record against
        // the stored ones. Either refusal counts.
        auto refusal = quiescord::addScheduleRequestRefusal(sent);
        if (!refusal)
            refusal = quiescord::addScheduleStoredRefusal(sent, stored);
        // Demands the difference and does not merely allow it. Should quiescord start to refuse
        // the record too, this fails and the row's flag has to go.
        if (c.stricterThanTheDaemon)
            EXPECT_TRUE(!editorAccepts && !refusal);
        else
            EXPECT_EQ(editorAccepts, !refusal) << (refusal ? *refusal : std::string("daemon accepts"));
    }
}

TEST(ScheduleEditorCheck, WithoutAWarningAnOutOfRangeLeadIsKeptToTheRangeTheDaemonAccepts)
{
    struct Case {
        std::uint64_t minutes, sent;
    };
    // The accepted range is 5 to 999. Values outside move to the nearer end, 0 and 4 to 5 and 1000
    // to 999, while both ends stay as they are.
    for (const Case c : { Case { 0, 5 }, Case { 4, 5 }, Case { 5, 5 }, Case { 999, 999 }, Case { 1000, 999 } }) {
        SCOPED_TRACE(c.minutes);
        // The record's warning is off. With it on, 4 or 1000 would be refused and not adjusted.
        Dictionary schedule = with(record("Night", 1), { { kScheduleWarningMinutesKey, c.minutes } });
        // The adjusting happens inside the check, so it has to run before the minutes are read
        // back.
        EXPECT_FALSE(scheduleEditorCheck(schedule, {}, false));
        EXPECT_EQ(find(schedule, kScheduleWarningMinutesKey)->uint64Value(), c.sent);
    }
}

TEST(ScheduleEditorDays, OnceOnlyKeepsTheSelectedSegmentWhenOnElseTheFirstDayOn)
{
    struct Case {
        // Days in the record's bit form; selected and day below are segment numbers, with 0 for
        // Monday.
        std::uint64_t mask;
        // The segment clicked last, or nothing when none was.
        std::optional<int> selected;
        int day;
    };
    // Tuesday and Thursday are 0x14, segments 1 and 3. A selection of 3 is kept since it is on; 0
    // is off, so the search from Monday gives 1. With an empty mask the selection itself is taken,
    // and 0x80 gives the last segment, 6.
    const Case cases[] = {
        { kTue | kThu, 3, 3 },           // the selected segment is on
        { kTue | kThu, 0, 1 },           // selected but off: the first on, Monday first
        { kTue | kThu, std::nullopt, 1 },
        { 0, 5, 5 },                     // nothing on: the selected segment
        { 0, std::nullopt, 0 },          // nothing at all: Monday
        { 0x80, std::nullopt, 6 },
    };
    for (const auto& c : cases) {
        // The function under test takes one flag for each segment, so the mask is spread out
        // first: 0x14 sets entries 1 and 3.
        std::array<bool, 7> days {};
        for (int i = 0; i < 7; ++i)
            days[static_cast<std::size_t>(i)] = c.mask & scheduleDayBit(i);
        EXPECT_EQ(onceOnlyDay(days, c.selected), c.day) << c.mask;
    }
}

// ---- the presenter ----------------------------------------------------------------------------------

class ScheduleEditorPresenterTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        // A fatal failure inside the base SetUp returns only from that function. Without this
        // check the set-up would go on with services that are not there.
        ASSERT_FALSE(HasFatalFailure());
        // The scheduling right must exist before a test asks for it; adding a script requests it
        // by this name.
        defineRight(kSchedulingRightName);
        presenter = ScheduleEditorPresenter::create(prompter, &system);
        // Answers inside the call, without showing a panel. panelAnswer is read at that moment, so
        // a test can set another path before each use.
        presenter->setOpenPanel([this](std::function<void(std::optional<std::string>)> done) {
            ++panels;
            done(panelAnswer);
        });
        // Keeps the sheet's presenter in the fixture, where nothing puts it on screen.
        presenter->setDeleteSheetOpener([this](std::shared_ptr<DeleteScriptPresenter> sheet) { deleteSheet = std::move(sheet); });
    }
    void TearDown() override
    {
        // The sheet and the presenter go first, because the prompter, the system actions and the
        // daemon they work with belong to the base fixture.
        deleteSheet.reset();
        presenter.reset();
        AppFixture::TearDown();
    }

    // Opens the editor on a record. fill() works from the request, so setRequest() has to come
    // first. Can be called again in one test to open another record.
    void open(Dictionary schedule, Array schedules = {})
    {
        ScheduleEditRequest request;
        request.schedule = std::move(schedule);
        request.schedules = std::move(schedules);
        request.scriptAuthorization = std::make_shared<SFAuthorization>();
        presenter->setRequest(request);
        presenter->fill();
    }

    // Counts the requests that have arrived so far. For a claim that something was not sent, drain
    // first.
    std::size_t callsOf(std::string_view selector) const
    {
        std::size_t n = 0;
        for (const auto& call : quiescord->calls())
            n += call.selector == selector ? 1 : 0;
        return n;
    }

    // Waits for the pop-up to show the daemon's list (more than the placeholder), with `first` as item 0
    // when given.
    bool menuBuilt(const std::optional<std::string>& first = std::nullopt)
    {
        // One item is the bare placeholder. A list from the daemon, even an empty one, brings at
        // least a separator and the two actions with it, so more than one item means it was built.
        return runUntil([&] {
            const auto& items = presenter->scriptMenu().items();
            return items.size() > 1 && (!first || items[0].title == *first);
        });
    }

    // A file the administrator may pick, at a Mac path of the machine.
    std::string pickable(const std::string& name, const std::string& content)
    {
        // The file is written below the machine root, while the path returned is the one the
        // machine itself would show. The panel hands out the latter, and opening it has to find
        // the former.
        const std::string folder = machineRoot.path() + "/Users/ada/Documents";
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/" + name) << content;
        return "/Users/ada/Documents/" + name;
    }

    // The script the edited schedule names now, or nullptr when it names none. Read it afresh
    // after each step and do not keep the pointer while the schedule changes.
    const std::string* scriptFile() const
    {
        const Value* v = find(presenter->schedule(), kScheduleScriptNameKey);
        return v ? v->string() : nullptr;
    }

    std::shared_ptr<ScheduleEditorPresenter> presenter;
    std::shared_ptr<DeleteScriptPresenter> deleteSheet;
    // What the panel answers; empty stands for Cancel.
    std::optional<std::string> panelAnswer;
    // How often the panel was opened.
    int panels = 0;
};

TEST_F(ScheduleEditorPresenterTest, FillSetsTheDayControlTheScriptAndTheDefaultWarningText)
{
    open(with(record("Night", 1, 720, 780, kTue | kThu), { { kScheduleOnceOnlyKey, false } }));
    EXPECT_FALSE(presenter->selectOneDay());
    // 0x14 gives segments 1 and 3, Tuesday and Thursday, counted from Monday.
    EXPECT_EQ(presenter->days(), (std::array<bool, 7> { false, true, false, true, false, false, false }));
    EXPECT_FALSE(presenter->runScript());
    EXPECT_FALSE(presenter->scriptPopUpEnabled());
    // Without a script there is nothing to look up. The pop-up holds its placeholder alone, and
    // filling sends no request, as the count of calls below confirms.
    ASSERT_EQ(presenter->scriptMenu().items().size(), 1u);
    EXPECT_EQ(presenter->scriptMenu().items()[0].tag, kScriptMenuPlaceholderTag);
    // The "%d" stays in the stored text: the warning's reader puts the minutes in.
    EXPECT_EQ(*find(presenter->schedule(), kScheduleWarningMessageKey),
        Value("The computer will go into maintenance mode in %d minute(s)."));
    EXPECT_EQ(quiescord->calls().size(), 0u);

    // Opened a second time on the same presenter: the new request must replace all that the first
    // one set. The default text is only for a record without one, so "Bye" stays.
    open(with(record("Night", 1, 720, 780, kWed), { { kScheduleOnceOnlyKey, true }, { kScheduleWarningMessageKey, "Bye" } }));
    EXPECT_TRUE(presenter->selectOneDay());
    EXPECT_EQ(*find(presenter->schedule(), kScheduleWarningMessageKey), Value("Bye"));
}

TEST_F(ScheduleEditorPresenterTest, FillWithAScriptShowsItChosenFromTheDaemonsList)
{
    // Has to be scripted before open(): a record that names a script makes fill() ask for the list
    // at once.
    quiescord->reply<GetScriptsMethod>(OptArray(scriptRecords({ "b.sh", "a.sh" })), Err {});
    open(with(record("Night", 1), { { kScheduleScriptNameKey, "b.sh" } }));
    EXPECT_TRUE(presenter->runScript());
    EXPECT_TRUE(presenter->scriptPopUpEnabled());
    // Waits for the title too. The list has a.sh first in sorted order, but the chosen script
    // takes item 0.
    ASSERT_TRUE(menuBuilt("b.sh"));
    const auto& items = presenter->scriptMenu().items();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0].title, "b.sh");
    EXPECT_EQ(items[0].tag, kScriptMenuScriptTag);
    EXPECT_EQ(presenter->scriptMenu().selectedIndex(), 0u);
    ASSERT_TRUE(scriptFile());
    EXPECT_EQ(*scriptFile(), "b.sh");
}

TEST_F(ScheduleEditorPresenterTest, DaysFollowTheFrequency)
{
    open(record("Night", 1, 720, 780, kTue | kThu));
    // No segment has been clicked yet, so the first day that is on is kept: Tuesday of Tuesday and
    // Thursday.
    presenter->changedFrequency(true);
    EXPECT_TRUE(presenter->selectOneDay());
    EXPECT_EQ(*find(presenter->schedule(), kScheduleDayOfWeekKey), Value(kTue));
    EXPECT_EQ(*find(presenter->schedule(), kScheduleOnceOnlyKey), Value(true));

    // Once only: a click moves the one day.
    presenter->clickDay(4);
    // Segment 4 is Friday, 0x02 shifted by 4. Tuesday's bit is gone, so the click replaced the day
    // and did not add to it.
    EXPECT_EQ(find(presenter->schedule(), kScheduleDayOfWeekKey)->uint64Value(), 0x20u);

    // Repeating again: the day stays, and clicks add days.
    presenter->changedFrequency(false);
    // Going back to repeating does not bring Thursday back; the switch to once only had already
    // dropped it from the record.
    EXPECT_FALSE(presenter->selectOneDay());
    EXPECT_EQ(*find(presenter->schedule(), kScheduleOnceOnlyKey), Value(false));
    presenter->clickDay(0);
    // Friday 0x20 and Monday 0x02 together.
    EXPECT_EQ(find(presenter->schedule(), kScheduleDayOfWeekKey)->uint64Value(), 0x22u);

    // Back to once only with the last clicked segment on: that one is kept.
    presenter->clickDay(3);
    // The mask is 0x32 now: Monday, Thursday and Friday. Taking the first day would give Monday;
    // the segment clicked last, Thursday, wins because it is on.
    presenter->changedFrequency(true);
    EXPECT_EQ(find(presenter->schedule(), kScheduleDayOfWeekKey)->uint64Value(), kThu);
}

TEST_F(ScheduleEditorPresenterTest, OkThatFailsBeepsAndShowsTheAlertOnTheEditorWindow)
{
    open(record("", 1));
    // False means the editor has to stay open; the caller closes the window only on true.
    EXPECT_FALSE(presenter->ok());
    EXPECT_EQ(system.beeps, 1);
    ASSERT_EQ(prompter.count(), 1u);
    EXPECT_EQ(prompter.last()->modality, Modality::Sheet);
    EXPECT_EQ(prompter.last()->alert.message, "The schedule name is blank.");
    // No completion was passed along, since nothing waits for the answer to this alert.
    EXPECT_FALSE(prompter.last()->done);

    presenter->setValue(kScheduleNameKey, Value("Night"));
    EXPECT_TRUE(presenter->ok());
    // Still the one alert from before: an OK that passes shows nothing. It sends nothing either,
    // so storing the record is left to whoever opened the editor.
    EXPECT_EQ(prompter.count(), 1u);
    EXPECT_EQ(quiescord->calls().size(), 0u);
}

TEST_F(ScheduleEditorPresenterTest, ScriptsInUseAreTheListedOnesAndTheEditedOne)
{
    // Record B has no script and adds nothing. The edited record is not in the list, so c.sh can
    // only come from the record being edited.
    open(with(record("Night", 1), { { kScheduleScriptNameKey, "c.sh" } }),
        list({ with(record("A", 2), { { kScheduleScriptNameKey, "a.sh" } }), record("B", 3) }));
    EXPECT_EQ(presenter->scriptsInUse(), (std::set<std::string> { "a.sh", "c.sh" }));
}

// ---- the scripts pop-up -----------------------------------------------------------------------------

struct MenuCase {
    const char* what;
    Array scripts;
    // The title of the item chosen before the rebuild and the file name behind it. The two differ
    // when the title says that the file was not found.
    std::optional<std::string> title, representedObject;
    std::vector<ScriptMenuItem> items; // the hidden placeholder is written out where it belongs
    // What the rebuild tells its caller to do with the schedule's script name; the menu does not
    // touch the schedule itself.
    ScriptFileChange change;
};

// Never enabled, as it is a text and not a choice. Hidden and last when a script is chosen,
// visible and first when none is.
ScriptMenuItem placeholder(bool hidden = false) { return { kScriptMenuPlaceholderTag, "No script selected", std::nullopt, false, hidden }; }
// Two separators with tags of their own: 1001 follows item 0, and 1003 stands before the actions
// when other scripts are listed.
ScriptMenuItem separator(int tag) { return { tag, "", std::nullopt, true, false }; }
// The title and the file name are the same for a script that was found.
ScriptMenuItem scriptItem(const std::string& name, bool enabled = true) { return { kScriptMenuScriptTag, name, name, enabled, false }; }
ScriptMenuItem addItem() { return { kScriptMenuAddTag, "Add script…", std::nullopt, true, false }; }
// Enabled when the daemon's list has a script, even if that script is the chosen one and so not
// listed again.
ScriptMenuItem deleteItem(bool enabled) { return { kScriptMenuDeleteTag, "Delete script…", std::nullopt, enabled, false }; }

TEST(ScriptMenuTest, RebuildShowsTheChoiceFirstAndListsEveryOtherScriptOnce)
{
    using K = ScriptFileChange::Kind;
    // With no choice made, the script name leaves the schedule and does not stay as an empty
    // string.
    const ScriptFileChange remove { K::Remove, {} };
    auto set = [](const char* n) { return ScriptFileChange { K::Set, n }; };
    // A missing title, an empty one and the placeholder's own text all mean no choice. A title
    // alone is enough to find a script. A name that is not in the list stays chosen, disabled and
    // marked, and the change still sets it, so opening the menu does not lose it. In the last row
    // the old title carries the mark already; the new one is built from the file name, so the mark
    // is not added twice.
    const MenuCase cases[] = {
        { "no choice", scriptRecords({ "b.sh", "a.sh" }), std::nullopt, std::nullopt,
            { placeholder(), separator(1001), scriptItem("a.sh"), scriptItem("b.sh"), separator(1003), addItem(), deleteItem(true) }, remove },
        { "the placeholder's title", scriptRecords({ "a.sh" }), "No script selected", std::nullopt,
            { placeholder(), separator(1001), scriptItem("a.sh"), separator(1003), addItem(), deleteItem(true) }, remove },
        { "both empty", scriptRecords({ "a.sh" }), "", "",
            { placeholder(), separator(1001), scriptItem("a.sh"), separator(1003), addItem(), deleteItem(true) }, remove },
        { "no scripts", {}, std::nullopt, std::nullopt, { placeholder(), separator(1001), addItem(), deleteItem(false) }, remove },
        { "found", scriptRecords({ "b.sh", "a.sh" }), "b.sh", "b.sh",
            { scriptItem("b.sh"), separator(1001), scriptItem("a.sh"), separator(1003), addItem(), deleteItem(true), placeholder(true) },
            set("b.sh") },
        { "found by title alone", scriptRecords({ "b.sh", "a.sh" }), "a.sh", std::nullopt,
            { scriptItem("a.sh"), separator(1001), scriptItem("b.sh"), separator(1003), addItem(), deleteItem(true), placeholder(true) },
            set("a.sh") },
        { "the only script found", scriptRecords({ "a.sh" }), "a.sh", "a.sh",
            { scriptItem("a.sh"), separator(1001), addItem(), deleteItem(true), placeholder(true) }, set("a.sh") },
        { "gone from the folder", scriptRecords({ "a.sh" }), "gone.sh", "gone.sh",
            { { kScriptMenuScriptTag, "gone.sh (file not found)", "gone.sh", false, false }, separator(1001), scriptItem("a.sh"),
                separator(1003), addItem(), deleteItem(true), placeholder(true) },
            set("gone.sh") },
        { "gone with no scripts left", {}, "gone.sh (file not found)", "gone.sh",
            { { kScriptMenuScriptTag, "gone.sh (file not found)", "gone.sh", false, false }, separator(1001), addItem(), deleteItem(false),
                placeholder(true) },
            set("gone.sh") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptMenu menu;
        // rebuild() is handed the records sorted; sorting is a separate step, tested below.
        const ScriptFileChange change = menu.rebuild(sortedScriptRecords(c.scripts), c.title, c.representedObject);
        EXPECT_EQ(menu.items(), c.items);
        // Item 0 is the selected one in every row, whether it is a script or the placeholder.
        EXPECT_EQ(menu.selectedIndex(), 0u);
        EXPECT_EQ(change, c.change);
    }
}

TEST(ScriptMenuTest, ScriptsSortAsTheFileBrowserDoes)
{
    // Case is ignored and digits compare as numbers, so 2 comes before 10. A plain byte comparison
    // would give Beta, Script 10, alpha, script 2.
    Array sorted = sortedScriptRecords(scriptRecords({ "Script 10", "script 2", "alpha", "Beta" }));
    std::vector<std::string> names;
    for (const Value& s : sorted)
        names.push_back(*s.find(kScriptNameKey)->string());
    EXPECT_EQ(names, (std::vector<std::string> { "alpha", "Beta", "script 2", "Script 10" }));
}

TEST(ScriptMenuTest, ChoosingAScriptMakesItItemZeroAndTheActionsLeaveItemZeroSelected)
{
    ScriptMenu menu;
    menu.rebuild(scriptRecords({ "a.sh", "b.sh" }), std::nullopt, std::nullopt);
    // Items: placeholder, separator, a.sh, b.sh, separator, add, delete.
    auto choice = menu.choose(3);
    // Choosing a script is complete in itself: the change says what to store and there is no
    // action left to carry out.
    EXPECT_EQ(choice.action, ScriptMenu::Action::None);
    EXPECT_EQ(choice.change, (ScriptFileChange { ScriptFileChange::Kind::Set, "b.sh" }));
    EXPECT_EQ(menu.items()[0], scriptItem("b.sh"));
    EXPECT_EQ(menu.selectedIndex(), 0u);

    // The other items kept their places when b.sh became item 0: Add is still item 5 and Delete
    // item 6. Neither may become the selection, or the pop-up would show the action as the chosen
    // script.
    EXPECT_EQ(menu.choose(5).action, ScriptMenu::Action::AddScript);
    EXPECT_EQ(menu.selectedIndex(), 0u);
    EXPECT_EQ(menu.choose(6).action, ScriptMenu::Action::DeleteScript);
    EXPECT_EQ(menu.items()[0], scriptItem("b.sh"));
    // A separator is no choice.
    EXPECT_EQ(menu.choose(1).change.kind, ScriptFileChange::Kind::Keep);
}

TEST_F(ScheduleEditorPresenterTest, AFailedScriptListIsPresentedAndTheMenuStays)
{
    // The daemon is reached and answers with an error of its own, without a list.
    quiescord->reply<GetScriptsMethod>(OptArray(), Err(ErrorObject { kQSXPreferenceErrorDomain, 3111, {} }));
    open(record("Night", 1));
    // A record without a script asks for nothing when it is filled, so the request comes from
    // opening the menu.
    presenter->popUpMenuWillOpen();
    ASSERT_TRUE(runUntil([&] { return prompter.count() == 1; }));
    EXPECT_EQ(prompter.last()->kind, testing::RecordedPrompt::Kind::Error);
    EXPECT_EQ(prompter.last()->error.code, 3111);
    // The one item is the placeholder: the failure did not build a menu with an empty list.
    EXPECT_EQ(presenter->scriptMenu().items().size(), 1u);
    // That line is for a connection that failed. An error the daemon sent in its reply is shown
    // but not logged this way.
    EXPECT_FALSE(logged(LogLevel::Error, "Get Scripts proxy error"));
}

TEST_F(ScheduleEditorPresenterTest, AProxyErrorOfTheScriptListIsLoggedAndPresented)
{
    quiescord->dieOnRequest<GetScriptsMethod>();
    open(record("Night", 1));
    presenter->popUpMenuWillOpen();
    // Waiting for the prompt also makes sure the request has ended before the log is read.
    ASSERT_TRUE(runUntil([&] { return prompter.count() == 1; }));
    EXPECT_EQ(prompter.last()->error.domain, kCocoaErrorDomain);
    // The code is taken from the error on screen, so the log and the prompt must speak of the same
    // failure.
    EXPECT_TRUE(logged(LogLevel::Error, "Get Scripts proxy error: (" + std::to_string(prompter.last()->error.code) + ")"));
}

// ---- adding a script --------------------------------------------------------------------------------

TEST_F(ScheduleEditorPresenterTest, AddingAScriptSendsAnOpenDescriptorWithTheRightAndChoosesIt)
{
    // Used up by the first list request. The lasting reply below answers from the second on, so
    // new.sh turns up only after the add, as it would with a real scripts folder.
    quiescord->replyOnce<GetScriptsMethod>(OptArray(scriptRecords({ "a.sh" })), Err {});
    quiescord->reply<AddScriptAuthorizationMethod>(Err {});
    quiescord->reply<GetScriptsMethod>(OptArray(scriptRecords({ "a.sh", "new.sh" })), Err {});
    // A product password is logged in: the script still goes with the right.
    QSLoggedInPassword::currentPassword().set("lab-password", "Lab");
    open(record("Night", 1));
    presenter->setRunScript(true);
    presenter->popUpMenuWillOpen();
    // The menu must be built before it is clicked, since the item numbers below depend on it.
    ASSERT_TRUE(menuBuilt());

    panelAnswer = pickable("new.sh", "#!/bin/sh\necho maintenance\n");
    presenter->menuWasClicked(4); // placeholder, separator, a.sh, separator, Add script…
    EXPECT_EQ(panels, 1);
    // new.sh at item 0 means that the add was accepted, the second list arrived and the new script
    // was chosen from it.
    ASSERT_TRUE(menuBuilt("new.sh"));

    // In order of arrival: the list for opening the menu, the add, and the list again.
    const auto calls = quiescord->calls();
    ASSERT_EQ(calls[1].selector, AddScriptAuthorizationMethod::selector);
    const Array& args = calls[1].args;
    // The open file, its name without the folder, and the authorization. The path itself is not
    // sent.
    ASSERT_EQ(args.size(), 3u);
    ASSERT_TRUE(args[0].fileDescriptor());
    char buffer[64] = {};
    // Reads from offset 0 without using or moving the descriptor's own position, so it does not
    // matter where that stands. A failed read gives -1, which the next line turns into an empty
    // string.
    const ssize_t n = ::pread(args[0].fileDescriptor()->fd(), buffer, sizeof buffer - 1, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "#!/bin/sh\necho maintenance\n");
    EXPECT_EQ(args[1], Value("new.sh"));
    ASSERT_TRUE(args[2].data());
    // The size of an authorization's external form; the password logged in above is a string and
    // would have failed the check before this one.
    EXPECT_EQ(args[2].data()->size(), 32u);
    ASSERT_EQ(agent->requestCount(), 1u);
    EXPECT_EQ(agent->requests()[0].right, kSchedulingRightName);
    // The name marker reaches the agent unreplaced, so filling it in is not the presenter's work.
    EXPECT_EQ(agent->requests()[0].prompt, "__APPNAME__ is trying to add a script file.");

    EXPECT_EQ(presenter->scriptMenu().items()[0], scriptItem("new.sh"));
    ASSERT_TRUE(scriptFile());
    EXPECT_EQ(*scriptFile(), "new.sh");
    EXPECT_EQ(prompter.count(), 0u);
}

TEST_F(ScheduleEditorPresenterTest, AScriptNameThatExistsAsksFirstWithCancelTheDefault)
{
    quiescord->reply<GetScriptsMethod>(OptArray(scriptRecords({ "a.sh" })), Err {});
    quiescord->reply<AddScriptAuthorizationMethod>(Err {});
    open(record("Night", 1));
    presenter->popUpMenuWillOpen();
    // With the list loaded, a.sh is known to exist before the panel returns a file of that name.
    ASSERT_TRUE(menuBuilt());
    panelAnswer = pickable("a.sh", "new content");

    // Cancel has to come first. Calls add up over the rounds, and the add is expected 0 times and
    // then once; the other way round, the Cancel round would find the add of the Replace round.
    for (const bool replace : { false, true }) {
        SCOPED_TRACE(replace);
        // The prompts and the beeps start from nothing in each round, so the counts of 1 below
        // hold for both.
        prompter.clear();
        system.beeps = 0;
        presenter->addScript();
        ASSERT_EQ(prompter.count(), 1u);
        const auto& alert = prompter.last()->alert;
        EXPECT_EQ(alert.message, "\"a.sh\" already exists. Do you want to replace it?");
        EXPECT_EQ(alert.informativeText, "A file with the same name already exists. Replacing it will overwrite its current contents.");
        EXPECT_EQ(alert.buttons, (std::vector<std::string> { "Replace", "Cancel" }));
        // Index 1 is Cancel, so pressing Return does not overwrite the script.
        EXPECT_EQ(alert.defaultButton, 1u);
        EXPECT_EQ(prompter.last()->modality, Modality::Sheet);
        EXPECT_EQ(system.beeps, 1);
        ASSERT_TRUE(prompter.chooseButton(replace ? "Replace" : "Cancel"));
        if (replace) { // the add, then the list again
            // Two list requests in all: one when the menu was opened and one after the add.
            ASSERT_TRUE(runUntil([&] { return callsOf(GetScriptsMethod::selector) == 2 && presenter->scriptMenu().items()[0].title == "a.sh"; }));
        }
        // In the Cancel round there is nothing to wait for, so pending work has to run out before
        // the absence of an add means anything.
        ASSERT_TRUE(drain());
        EXPECT_EQ(callsOf(AddScriptAuthorizationMethod::selector), replace ? 1u : 0u);
    }
}

TEST_F(ScheduleEditorPresenterTest, NothingIsSentWhenThePanelTheFileOrTheRightFails)
{
    quiescord->reply<GetScriptsMethod>(OptArray(scriptRecords({})), Err {});
    // Scripted to succeed, so that an add sent by mistake would go through and be counted at the
    // end.
    quiescord->reply<AddScriptAuthorizationMethod>(Err {});
    open(record("Night", 1));

    // The panel ended with Cancel.
    panelAnswer.reset();
    presenter->addScript();
    ASSERT_TRUE(drain());
    EXPECT_EQ(prompter.count(), 0u);

    // The file cannot be opened: its error is shown.
    panelAnswer = "/Users/ada/Documents/missing.sh";
    presenter->addScript();
    ASSERT_TRUE(runUntil([&] { return prompter.count() == 1; }));
    // POSIX error 2 is "no such file", which comes from opening the file before anything is sent.
    EXPECT_TRUE(isError(prompter.last()->error, kPOSIXErrorDomain, 2));
    // The file is opened before the right is requested, so a file that cannot be read does not
    // make the administrator authenticate for nothing.
    EXPECT_EQ(agent->requestCount(), 0u);

    // The administrator cancels the right: nothing shown, nothing sent.
    agent->script(authorization::AgentAnswer::cancel());
    panelAnswer = pickable("new.sh", "x");
    presenter->addScript();
    // The request to the agent shows that this time the file was opened and the flow got as far as
    // the right.
    ASSERT_TRUE(runUntil([&] { return agent->requestCount() == 1; }));
    ASSERT_TRUE(drain());
    // The one prompt is still that of the missing file. Cancelling is the administrator's own
    // decision and is not reported as an error.
    EXPECT_EQ(prompter.count(), 1u);
    EXPECT_EQ(callsOf(AddScriptAuthorizationMethod::selector), 0u);
}

TEST_F(ScheduleEditorPresenterTest, TheDaemonsRefusalOfAScriptIsPresentedAndTheMenuStays)
{
    // A list is on offer, but the test expects that nobody asks for it: only a successful add
    // loads the list again.
    quiescord->reply<GetScriptsMethod>(OptArray(scriptRecords({})), Err {});
    quiescord->reply<AddScriptAuthorizationMethod>(Err(ErrorObject { kPOSIXErrorDomain, 22, {} }));
    open(record("Night", 1));
    panelAnswer = pickable("new.sh", "x");
    presenter->addScript();
    ASSERT_TRUE(runUntil([&] { return prompter.count() == 1; }));
    // The daemon's error reaches the prompter with its domain and code unchanged.
    EXPECT_TRUE(isError(prompter.last()->error, kPOSIXErrorDomain, 22));
    // A late list request would arrive after the prompt, so it gets time to do so before the count
    // of 0.
    ASSERT_TRUE(drain());
    EXPECT_EQ(callsOf(GetScriptsMethod::selector), 0u);
    // The schedule does not name a script that was never stored.
    EXPECT_EQ(scriptFile(), nullptr);
}

} // namespace
} // namespace qsx::app
