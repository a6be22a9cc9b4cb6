// The Schedules tab's logic against a recording driver: the limit of ten, add, edit, remove and the
// on/off switch with its conflict rule, the write of the changes one schedule at a time (and what it
// keeps when the driver refuses), the record sent for an entry, export and import of the list.
#include "FakeServices.h"
#include "ScheduleFakes.h"

#include "hfsplus/legacy-admin-app/core/ScheduleList.h"

#include "QSXDataObject.h"

#include "platform/core/Errors.h"
#include "platform/core/VirtualClock.h"

#include <QLocale>

using namespace qsx;
using namespace qsx::control;
using namespace qsx::control::test;

namespace {

// Drives a ScheduleList against a recording driver, prompter and editor, so that a test sees what
// was asked, shown and sent. readStored loads the starting list through the driver and then
// empties the call log, which leaves only the write under test in driver->calls. An add, an edit
// or a removal ends only when the test calls editor.finish or prompter.answer. The outcome is read
// from _status, the edits counter and the ordered call strings. The tests after the fixture's
// check the record, the time text, the export and the icons on their own.
struct ListFixture : ::testing::Test {
    ListFixture()
    {
        useAppBundle();
        // Counts how often the list reports a change, so a test can tell a real edit from an OK
        // that changed nothing.
        list.setMarkEdited([this] { ++edits; });
    }
    // The list as read from a driver that holds `entries`.
    void readStored(std::vector<Dictionary> entries)
    {
        // Entries are appended to what the driver already holds; a test that needs a fresh set
        // must clear driver->stored itself.
        for (Dictionary& e : entries)
            driver->stored.push_back(std::move(e));
        // ASSERT_EQ returns from this helper only: after a failed read the calling test still goes
        // on.
        ASSERT_EQ(list.readFromDriver(), 0);
        driver->calls.clear();
    }
    // Needs a row that exists and an entry that carries _status; neither is checked here.
    int status(std::size_t i) const { return static_cast<int>(list.schedules()[i].find("_status")->int64Value()); }

    std::shared_ptr<FakeScheduleDriver> driver = std::make_shared<FakeScheduleDriver>();
    RecordingPrompter prompter;
    FakeEditorRunner editor;
    // Built from the three members above, so it must stay declared after them: members are
    // initialised in the order of declaration.
    ScheduleList list { driver, prompter, editor };
    Credentials login { "ada", "secret" };
    int edits = 0;
};

} // namespace

TEST_F(ListFixture, TheTenthScheduleIsTheLastTheEditorOpensFor)
{
    // Nine half-hour entries start an hour apart, at 0 to 480 minutes, so 30 minutes lie between
    // neighbours and only the count is at stake.
    std::vector<Dictionary> nine;
    for (int i = 0; i < 9; ++i)
        nine.push_back(scheduleEntry(
            "S" + std::to_string(i), 60u * i, 60u * i + 30, 0x02, true, static_cast<std::uint8_t>(i + 1)));
    readStored(nine);
    list.add();
    ASSERT_EQ(editor.runs, 1);
    EXPECT_EQ(editor.title, "Add Schedule");
    // An add hands the editor no entry to start from, while an edit hands it the entry of its row.
    EXPECT_FALSE(editor.shown);
    // The result lands at the end of the list, at index 9, and counts as one edit.
    editor.finish(scheduleEntry("New", 1000, 1100, 0x04, true, 99));
    ASSERT_EQ(list.schedules().size(), 10u);
    EXPECT_EQ(status(9), kScheduleNew);
    EXPECT_EQ(edits, 1);

    // With ten entries held, add opens a prompt in place of the editor, so the run count stays at
    // 1.
    list.add();
    EXPECT_EQ(editor.runs, 1) << "the editor must not open for an eleventh";
    ASSERT_TRUE(prompter.hasOpen());
    EXPECT_EQ(prompter.front().message, "Maximum number of schedules reached.");
    EXPECT_EQ(prompter.front().informativeText, "You can only add up to 10 schedules.");
}

TEST_F(ListFixture, EditingChangesTheStatusOnlyWhenTheScheduleChanged)
{
    // Row 0 comes from the driver and row 1 is added here, which gives the cases one entry of each
    // origin.
    readStored({ scheduleEntry("Nightly", 60, 120, 0x02, true, 1) });
    list.add();
    editor.finish(scheduleEntry("Added", 600, 700, 0x02, true, 2));
    // The add above has already raised the counter, so the cases count from this value and not
    // from zero.
    const int editsBefore = edits;

    // The cases share one list and depend on their order: row 0 is as read in the first and
    // already changed in the last. Its end time goes from 120 to 125 and then to 130.
    struct Case {
        std::size_t index;
        bool change;
        int statusAfter;
        bool edited;
    } cases[] = {
        { 0, false, kScheduleAsRead, false }, // OK without a change
        { 1, false, kScheduleNew, false }, { 1, true, kScheduleNew, true }, // a new one stays new
        { 0, true, kScheduleChanged, true }, { 0, true, kScheduleChanged, true }, // and a changed one stays changed
    };
    int expectedEdits = editsBefore;
    for (const Case& c : cases) {
        list.edit(c.index);
        ASSERT_TRUE(editor.shown);
        EXPECT_EQ(editor.title, "Edit Schedule");
        // A copy of what the editor was shown; handed back untouched, it equals the stored entry
        // and must not count as an edit.
        Dictionary result = *editor.shown;
        if (c.change)
            result["_endTime"] = result["_endTime"].uint64Value() + 5;
        editor.finish(result);
        expectedEdits += c.edited ? 1 : 0;
        EXPECT_EQ(status(c.index), c.statusAfter) << "row " << c.index;
        EXPECT_EQ(edits, expectedEdits) << "row " << c.index;
    }
    list.edit(0);
    // An empty result is how the editor reports Cancel.
    editor.finish(std::nullopt);
    EXPECT_EQ(edits, expectedEdits) << "cancel changes nothing";
}

TEST_F(ListFixture, RemovingSendsOnlyWhatTheDriverHolds)
{
    readStored({ scheduleEntry("Stored", 60, 120, 0x02, true, 1) });
    list.add();
    editor.finish(scheduleEntry("Added", 600, 700, 0x02, true, 2));

    // Removal waits for the prompt's answer, and Cancel must leave both rows in place.
    list.remove({ 1 });
    prompter.answer("Cancel");
    EXPECT_EQ(list.schedules().size(), 2u);
    // Both origins go in one call: row 0 is known to the driver and must be kept as a pending
    // deletion, row 1 was never sent.
    list.remove({ 0, 1 });
    EXPECT_EQ(prompter.front().message, "Do you want to delete the selected schedule?");
    prompter.answer("Delete");
    EXPECT_TRUE(list.schedules().empty());
    ASSERT_EQ(list.deletedSchedules().size(), 1u) << "an entry added since the read is dropped";

    bool changed = false;
    EXPECT_EQ(list.writeToDriver(login, &changed), 0);
    EXPECT_TRUE(changed);
    // The deletion goes out ahead of the block read, and nothing is sent for the entry called
    // Added.
    EXPECT_EQ(driver->calls, (std::vector<std::string> { "delete Stored", "readBlock" }));
}

TEST_F(ListFixture, SwitchingOnIsRefusedWithinTenMinutesOfAnotherActiveSchedule)
{
    // Morning ends at 600, so the starts leave gaps of 5, 9 and 10 minutes. Exactly ten is enough.
    struct Case {
        std::uint64_t start;
        bool accepted;
    } cases[] = { { 605, false }, { 609, false }, { 610, true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        list.setSchedules({});
        readStored({});
        driver->stored.clear();
        // Set directly, because readStored would append to the entries of the case before. The
        // read that follows puts row 1 back to inactive and as read.
        driver->stored = { scheduleEntry("Morning", 540, 600, 0x02, true, 1),
            scheduleEntry("Later", c.start, 700, 0x02, false, 2) };
        ASSERT_EQ(list.readFromDriver(), 0);
        edits = 0;
        // A refusal must leave no trace: the flag, the status and the edits counter keep their
        // values, and a prompt names the schedule in the way.
        EXPECT_EQ(list.setActive(1, true), c.accepted);
        const Dictionary& later = *list.schedules()[1].dictionary();
        EXPECT_EQ(find(later, "_activateSchedule")->boolValue(), c.accepted);
        EXPECT_EQ(status(1), c.accepted ? kScheduleChanged : kScheduleAsRead);
        EXPECT_EQ(edits, c.accepted ? 1 : 0);
        if (!c.accepted) {
            ASSERT_TRUE(prompter.hasOpen());
            EXPECT_EQ(prompter.front().message, "Schedule conflicts.");
            EXPECT_NE(prompter.front().informativeText.find("\"Morning\""), std::string::npos);
            // Closes this prompt so that the next case does not find it through hasOpen or front.
            prompter.answer("OK");
        }
    }
}

TEST_F(ListFixture, AWriteWithoutChangesCallsNothingButTheRead)
{
    readStored({ scheduleEntry("A", 60, 120, 0x02, true, 1), scheduleEntry("B", 300, 400, 0x04, true, 2) });
    // Starts as true, so the check below passes only if the write itself sets it to false.
    bool changed = true;
    EXPECT_EQ(list.writeToDriver(login, &changed), 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(driver->calls, (std::vector<std::string> { "readBlock" }));
}

TEST_F(ListFixture, AnImportReplacesEveryStoredScheduleAtTheNextWrite)
{
    readStored({ scheduleEntry("Old 1", 60, 120, 0x02, true, 1), scheduleEntry("Old 2", 300, 400, 0x04, true, 2) });
    // This entry has a script name but no _runScript key, as an exported one does; the import must
    // set the flag from the name.
    Dictionary withScript = scheduleEntry("New 2", 900, 960, 0x08, true, 4);
    withScript.erase("_runScript");
    withScript["_scriptName"] = "cleanup.sh";
    list.importSchedules({ scheduleEntry("New 1", 60, 120, 0x02, true, 3), withScript });
    ASSERT_EQ(list.schedules().size(), 2u);
    EXPECT_TRUE(find(*list.schedules()[1].dictionary(), "_runScript")->boolValue());
    bool changed = false;
    EXPECT_EQ(list.writeToDriver(login, &changed), 0);
    EXPECT_TRUE(changed);
    // Old entries are deleted before the block is read and the new ones added, so the two sets
    // never add up at the driver.
    EXPECT_EQ(driver->calls,
        (std::vector<std::string> { "delete Old 1", "delete Old 2", "readBlock", "add New 1", "add New 2" }));
    // An accepted add puts the entry back to as read; otherwise the next write would add it a
    // second time.
    EXPECT_EQ(status(0), kScheduleAsRead);
    EXPECT_EQ(status(1), kScheduleAsRead);
}

// The driver refuses some calls: what it refused stays pending and is sent again at the next write, and
// the write answers the first refusal, whatever came after it.
TEST_F(ListFixture, WhatTheDriverRefusedIsSentAgainAndTheFirstRefusalIsTheAnswer)
{
    readStored({ scheduleEntry("Gone", 60, 120, 0x02, true, 1), scheduleEntry("Changed", 300, 400, 0x04, true, 2) });
    list.remove({ 0 });
    prompter.answer("Delete");
    // With Gone removed, Changed has moved up to row 0.
    list.edit(0);
    Dictionary changedEntry = *editor.shown;
    changedEntry["_endTime"] = 410;
    editor.finish(changedEntry);
    list.add();
    editor.finish(scheduleEntry("Added", 900, 960, 0x10, true, 3));

    // Keyed by the call string. The add has no refusal here, which shows that the write goes on
    // after two failures.
    driver->results = { { "delete Gone", kIOReturnNotPrivileged }, { "edit Changed", kIOReturnBadArgument } };
    bool changed = false;
    EXPECT_EQ(list.writeToDriver(login, &changed), kIOReturnNotPrivileged)
        << "the first refusal, not the last call's code";
    EXPECT_EQ(driver->calls, (std::vector<std::string> { "delete Gone", "readBlock", "edit Changed", "add Added" }));
    ASSERT_EQ(list.deletedSchedules().size(), 1u) << "a refused deletion stays pending";
    EXPECT_EQ(status(0), kScheduleChanged) << "a refused edit stays changed";
    EXPECT_EQ(status(1), kScheduleAsRead) << "the add went through";

    // The second write sends again what was refused, and only that; a schedule the driver no longer
    // finds counts as deleted.
    driver->calls.clear();
    // Assigning the whole map also lifts the refusal of the edit, so this time it goes through.
    driver->results = { { "delete Gone", kIOReturnNotFound } };
    EXPECT_EQ(list.writeToDriver(login, &changed), 0);
    EXPECT_EQ(driver->calls, (std::vector<std::string> { "delete Gone", "readBlock", "edit Changed" }));
    EXPECT_TRUE(list.deletedSchedules().empty());
    EXPECT_EQ(status(0), kScheduleAsRead);

    // A third write shows that nothing is left pending once the second has succeeded.
    driver->calls.clear();
    EXPECT_EQ(list.writeToDriver(login, &changed), 0);
    EXPECT_EQ(driver->calls, (std::vector<std::string> { "readBlock" }));
}

// One fill for every record of a schedule: the one the data object and the command-line tool's
// records agree with.
TEST(ScheduleRecord, TheRecordOfAnEntryIsTheCommonFillOfAZeroedRecord)
{
    // A warning is switched on but its minutes are missing; the record must then carry 5.
    Dictionary warned = scheduleEntry("Warned", 60, 120);
    warned["_warnUser"] = true;
    warned.erase("_warningMinutes");
    Dictionary longName = scheduleEntry("Long", 60, 120);
    // The record keeps 30 of the 33 bytes, which is ten whole characters of three bytes. Cutting
    // at 31 would leave one stray byte of the eleventh.
    std::string euros;
    for (int i = 0; i < 11; ++i)
        euros += "\xE2\x82\xAC"; // 33 bytes, 11 characters
    longName["_scheduleName"] = euros;
    Dictionary noUuid = scheduleEntry("No uuid", 60, 120);
    noUuid.erase("uuid");

    struct Case {
        const char* label;
        Dictionary entry;
        std::uint16_t warning;
        std::size_t nameBytes;
    } cases[] = {
        { "warning without minutes", warned, 5, 6 },
        { "name cut on a character", longName, 0, 30 },
        { "no uuid", noUuid, 0, 7 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QSXScheduleItem record = scheduleRecord(c.entry);
        QSXScheduleItem common;
        // memcmp also compares padding bytes, so the record must be zeroed before it is filled or
        // equal fields could still compare as different.
        std::memset(&common, 0, sizeof common);
        qsxScheduleItemFill(c.entry, &common);
        EXPECT_EQ(std::memcmp(&record, &common, sizeof record), 0);
        EXPECT_EQ(record.warningMinutes, c.warning);
        // The scan is bounded by the size of the field, so it ends even if no terminator were
        // there.
        EXPECT_EQ(::strnlen(record.name, sizeof record.name), c.nameBytes);
        // The data object, which the whole-block write uses, sends the same record.
        QSXScheduleObject object;
        object.setSchedules({ c.entry });
        EXPECT_EQ(std::memcmp(&object.qsxschedule()->schedules[0], &record, sizeof record), 0);
    }
}

// Times of day are shown without a date: on the day the clocks go forward, 02:30 is still 02:30.
TEST(ScheduleTimeText, ATimeOfDayReadsTheSameOnEveryDay)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    const char* previous = std::getenv("TZ");
    // Copied before setenv runs, since changing the environment may invalidate the pointer getenv
    // returned.
    const std::string saved = previous ? previous : "";
    ::setenv("TZ", "Europe/London", 1);
    ::tzset();
    // 29 March 2026, the day the clocks in London go from 01:00 to 02:00.
    VirtualClock clock(Date::fromUnix(1774785600));
    setCurrentClock(&clock);
    // 90 minutes falls in the hour London skips that day and must still read 01:30. 1439 is the
    // last minute of a day, so 1440 gives an empty text.
    struct Case {
        std::uint64_t minutes;
        const char* text;
    } cases[] = { { 0, "00:00" }, { 60, "01:00" }, { 90, "01:30" }, { 150, "02:30" }, { 785, "13:05" },
        { 1439, "23:59" }, { 1440, "" } };
    for (const Case& c : cases)
        EXPECT_EQ(scheduleTimeText(c.minutes), c.text) << c.minutes;
    // The clock lives on this function's stack and must be detached before the function returns.
    setCurrentClock(nullptr);
    if (previous)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    QLocale::setDefault(QLocale::system());
}

TEST(ScheduleExport, AnExportedScheduleHoldsItsScriptOnlyWhenItRunsOne)
{
    useAppBundle();
    RecordingPrompter prompter;
    FakeEditorRunner editor;
    ScheduleList list(std::make_shared<FakeScheduleDriver>(), prompter, editor);
    Dictionary runs = scheduleEntry("Runs", 60, 120);
    runs["_runScript"] = true;
    runs["_scriptName"] = "a.sh";
    // _status is the list's own bookkeeping and must not reach the exported entry.
    runs["_status"] = 1;
    Dictionary notRunning = scheduleEntry("Idle", 300, 400);
    // A script name left on an entry that runs none must be dropped from the export.
    notRunning["_scriptName"] = "stale.sh";
    list.setSchedules({ runs, notRunning });
    const Array exported = list.exportSchedules();
    ASSERT_EQ(exported.size(), 2u);
    EXPECT_EQ(*find(*exported[0].dictionary(), "_scriptName")->string(), "a.sh");
    EXPECT_EQ(find(*exported[1].dictionary(), "_scriptName"), nullptr);
    for (const Value& e : exported) {
        EXPECT_EQ(find(*e.dictionary(), "_status"), nullptr);
        EXPECT_EQ(find(*e.dictionary(), "_runScript"), nullptr);
        // The first entry may hold exactly one key more than the second, its _scriptName, so any
        // other extra key fails here.
        EXPECT_EQ(e.dictionary()->size(), exported[1].dictionary()->size() + (&e == &exported[0] ? 1 : 0));
    }
}

TEST(ScheduleSummary, EachFlagHasItsIconAndTooltip)
{
    useAppBundle();
    Dictionary entry = scheduleEntry("All", 60, 120);
    entry["_installUpdates"] = true;
    entry["_runScript"] = true;
    entry["_scriptName"] = "tidy.sh";
    entry["_warnUser"] = true;
    entry["_warningMinutes"] = 15;
    // The icons come in a fixed order: updates, script, lockout, shutdown, warning. The entry
    // leaves the third and fourth off, hence their disabled images.
    const auto icons = ScheduleList::summary(entry);
    EXPECT_EQ(icons[0].image, "AppleUpdate_enabled");
    EXPECT_EQ(icons[1].tooltip, "Run script is enabled. The script name is \"tidy.sh\".");
    EXPECT_EQ(icons[2].image, "Lockout_disabled");
    EXPECT_EQ(icons[3].image, "Shutdown_disabled");
    EXPECT_EQ(icons[4].tooltip,
        "Show message before maintenance is enabled. The message will be displayed 15 minutes before scheduled "
        "maintenance starts.");
}
