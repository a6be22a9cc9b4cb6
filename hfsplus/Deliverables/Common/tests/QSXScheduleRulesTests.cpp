// Schedule rules in record and dictionary form: validity edges, the overlap table, next start/end on an
// injected clock and time zone, and the dictionary-to-record fill.
#include "QSXScheduleRules.h"

#include "platform/core/Calendar.h"
#include "platform/core/Clock.h"
#include "platform/core/Text.h"
#include "platform/core/Uuid.h"
#include "platform/core/VirtualClock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the schedule rules on two forms of the same item, the fixed-size record and the keyed
// dictionary, and expects equal answers except where a table marks a difference. makeItem and
// makeDictionary build matching inputs from minutes since midnight, so one table row can feed
// both. The overlap tests store items in a schedule or array and offer a new one against them; the
// time tests run in a fixture that swaps the global clock and zone and puts them back. In the day
// masks Monday is bit 1 and Sunday bit 7, while bit 0 stands for no day.
constexpr std::uint16_t kMon = 0x02, kTue = 0x04, kWed = 0x08, kFri = 0x20, kSat = 0x40, kSun = 0x80;

// Gives minutes since midnight, so hm(22, 15) is 1335. Nothing is range-checked: hm(24, 0) gives
// 1440 and hm(266, 0) gives 15960, and the out-of-range cases depend on that.
constexpr int hm(int hour, int minute) { return hour * 60 + minute; }

// Fills all sixteen bytes with the seed, as makeItem does with memset, so the same seed gives a
// record and a dictionary the same identity.
std::string uuidText(std::uint8_t seed)
{
    qsx::Uuid::Bytes bytes {};
    bytes.fill(seed);
    return qsx::Uuid(bytes).string();
}

// Splits the minutes back into hour and minute, 1335 becoming 22 and 15. The hour is cut to eight
// bits, so times of 256 hours or more can be tested only in dictionary form. The name and warning
// minutes stay zero, and tests that need them set them afterwards.
QSXScheduleItem makeItem(int start, int end, std::uint16_t mask, std::uint8_t uuidSeed = 1, bool active = true)
{
    QSXScheduleItem item {};
    item.startHour = static_cast<std::uint8_t>(start / 60);
    item.startMinute = static_cast<std::uint8_t>(start % 60);
    item.endHour = static_cast<std::uint8_t>(end / 60);
    item.endMinute = static_cast<std::uint8_t>(end % 60);
    item.dayOfWeek = mask;
    item.active = active;
    std::memset(item.uuid, uuidSeed, sizeof item.uuid);
    return item;
}

// Holds each key the whole-item check insists on, and leaves out the optional message, script name
// and warning minutes. Times are stored as total minutes, with no separate hour. Each dictionary
// is named "Nightly", so tests about names must rename.
ScheduleItemDictionary makeDictionary(int start, int end, std::uint16_t mask, std::uint8_t uuidSeed = 1,
    bool active = true)
{
    return {
        { "_scheduleName", "Nightly" },
        { "_startTime", start },
        { "_endTime", end },
        { "_dayOfWeek", mask },
        { "_activateSchedule", active },
        { "_onceOnly", false },
        { "_installUpdates", false },
        { "_shutdownAfter", false },
        { "_takeoverMachine", false },
        { "_warnUser", false },
        { "uuid", uuidText(uuidSeed) },
    };
}

// Starts from a zeroed schedule, so slots past the items have empty names and zero UUIDs. The list
// must fit the schedules array, since the copy does not check its length.
QSXSchedule makeSchedule(const std::vector<QSXScheduleItem>& items)
{
    QSXSchedule schedule {};
    schedule.version = kQSXDataVersion;
    schedule.numberOfSchedules = static_cast<std::uint16_t>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        schedule.schedules[i] = items[i];
    return schedule;
}

// --- Validity ------------------------------------------------------------------------------------

TEST(QSXScheduleValidity, Duration)
{
    struct Case {
        int startHour, startMinute, endHour, endMinute;
        bool valid;
        bool recordOnly; // the dictionary has no separate hour and minute
    };
    // The shortest window allowed is ten minutes. An end before the start belongs to the next day:
    // 23:55 to 0:05 is 5 + 5 = 10 minutes and passes, 0:04 makes 9 and fails. Equal times are
    // refused here and do not mean a whole day. Hour 24 is refused at either end.
    const Case cases[] = {
        { 10, 0, 10, 10, true, false },
        { 10, 0, 10, 9, false, false },
        { 23, 55, 0, 5, true, false }, // across midnight
        { 23, 55, 0, 4, false, false },
        { 10, 0, 10, 0, false, false },
        { 24, 0, 1, 0, false, false },
        { 1, 0, 24, 0, false, false },
        { 10, 70, 12, 0, false, true }, // would read as 11:10
        { 10, 0, 11, 60, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.startHour << ":" << c.startMinute << "-" << c.endHour << ":" << c.endMinute);
        QSXScheduleItem item {};
        item.startHour = c.startHour;
        item.startMinute = c.startMinute;
        item.endHour = c.endHour;
        item.endMinute = c.endMinute;
        EXPECT_EQ(QSXScheduleItemValidDuration(&item), c.valid);
        // A minute of 70 cannot be expressed in the dictionary: hm(10, 70) is 670, the same number
        // as 11:10, which is a valid start. Such rows are therefore checked on the record alone.
        if (!c.recordOnly) {
            ScheduleItemDictionary dict { { "_startTime", hm(c.startHour, c.startMinute) },
                { "_endTime", hm(c.endHour, c.endMinute) } };
            EXPECT_EQ(qsxScheduleItemValidDuration(dict), c.valid);
        }
    }
    // Read as a number, "600" would give a window of 100 minutes, so it is the string type that
    // makes this fail. The negative start on the next line is likewise refused although its window
    // would be long enough.
    EXPECT_FALSE(qsxScheduleItemValidDuration({ { "_startTime", "600" }, { "_endTime", 700 } }));
    EXPECT_FALSE(qsxScheduleItemValidDuration({ { "_startTime", -100 }, { "_endTime", 700 } }));
}

TEST(QSXScheduleValidity, DayMask)
{
    struct Case {
        unsigned mask;
        bool onceOnly;
        bool valid;
    };
    // A weekly mask needs at least one bit from 1 to 7 and nothing outside them, so 0xFF fails
    // because of bit 0. A once-only item needs exactly one day: 0x80 passes, while 0x06 names both
    // Monday and Tuesday.
    const Case cases[] = {
        { 0xFE, false, true },
        { 0x02, false, true },
        { 0xFF, false, false },
        { 0x100, false, false },
        { 0x00, false, false },
        { 0x01, false, false },
        { 0x80, true, true },
        { 0x06, true, false },
        { 0x01, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mask << " onceOnly " << c.onceOnly);
        QSXScheduleItem item {};
        item.dayOfWeek = static_cast<std::uint16_t>(c.mask); // 0x100 stays 0x100 in 16 bits
        item.onceOnly = c.onceOnly;
        EXPECT_EQ(QSXScheduleItemValidDayOfWeek(&item), c.valid);
        EXPECT_EQ(qsxScheduleItemValidDayOfWeek({ { "_dayOfWeek", c.mask }, { "_onceOnly", c.onceOnly } }), c.valid);
    }
    // A mask beyond 16 bits is not cut before the check.
    EXPECT_FALSE(qsxScheduleItemValidDayOfWeek({ { "_dayOfWeek", 0x10002u }, { "_onceOnly", false } }));
    // Monday alone is a valid mask, but without the _onceOnly key the dictionary check cannot
    // pass.
    EXPECT_FALSE(qsxScheduleItemValidDayOfWeek({ { "_dayOfWeek", 0x02 } }));
}

TEST(QSXScheduleValidity, WarningMinutes)
{
    struct Case {
        unsigned minutes;
        bool record;
        bool dictionary; // 0 means "no warning" only in the record
    };
    // The accepted range is 5 to 999, tested on both sides of each limit.
    const Case cases[] = {
        { 0, true, false },
        { 1, false, false },
        { 4, false, false },
        { 5, true, true },
        { 999, true, true },
        { 1000, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        QSXScheduleItem item {};
        item.warningMinutes = c.minutes;
        EXPECT_EQ(QSXScheduleItemValidWarningMinute(&item), c.record);
        EXPECT_EQ(qsxScheduleItemValidWarningMinute({ { "_warningMinutes", c.minutes } }), c.dictionary);
    }
    // Leaving the key out is how a dictionary asks for no warning. Once present it must be a
    // number in range, so the string "10" is refused.
    EXPECT_TRUE(qsxScheduleItemValidWarningMinute({}));
    EXPECT_FALSE(qsxScheduleItemValidWarningMinute({ { "_warningMinutes", "10" } }));
}

TEST(QSXScheduleValidity, UUIDAndWholeItem)
{
    // This record has an empty name and is still valid, whereas the dictionary check below refuses
    // an empty name. The window runs three hours across midnight.
    QSXScheduleItem item = makeItem(hm(22, 0), hm(1, 0), kMon | kFri);
    EXPECT_TRUE(QSXScheduleItemValid(&item));
    // Zeroing the UUID is the only change, so the failure of the whole-item check must come from
    // it.
    std::memset(item.uuid, 0, sizeof item.uuid);
    EXPECT_FALSE(QSXScheduleItemValidUUID(&item));
    EXPECT_FALSE(QSXScheduleItemValid(&item));

    const ScheduleItemDictionary good = makeDictionary(hm(22, 0), hm(1, 0), kMon | kFri);
    EXPECT_TRUE(qsxScheduleItemValid(good));

    struct Case {
        const char* key;
        qsx::Value value; // nil removes the key
    };
    // Each row makes one change that has to be enough by itself. The message and script name may
    // be missing, but must be strings when present. The flags must be there: a missing
    // _shutdownAfter fails here, although the fill further down reads it as 0.
    const Case spoilers[] = {
        { "uuid", "00000000-0000-0000-0000-000000000000" },
        { "uuid", "not a uuid" },
        { "uuid", 12 },
        { "_scheduleName", "" },
        { "_scheduleName", qsx::Value() },
        { "_message", 3 },
        { "_scriptName", true },
        { "_warningMinutes", 0 },
        { "_activateSchedule", qsx::Value() },
        { "_onceOnly", qsx::Value() },
        { "_installUpdates", qsx::Value() },
        { "_shutdownAfter", qsx::Value() },
        { "_takeoverMachine", qsx::Value() },
        { "_warnUser", "yes" },
    };
    for (const Case& c : spoilers) {
        SCOPED_TRACE(testing::Message() << c.key << " = " << c.value.description());
        // Works on a fresh copy, so the damage from one row does not carry over into the next.
        ScheduleItemDictionary dict = good;
        if (c.value.isNil())
            dict.erase(c.key);
        else
            dict[c.key] = c.value;
        EXPECT_FALSE(qsxScheduleItemValid(dict));
    }
    // The optional keys together, each with a proper type and range, must leave the item valid.
    // This shows that the spoilers failed on their values and not on the keys being present.
    ScheduleItemDictionary withTexts = good;
    withTexts["_message"] = "Maintenance";
    withTexts["_scriptName"] = "update.sh";
    withTexts["_warningMinutes"] = 15;
    EXPECT_TRUE(qsxScheduleItemValid(withTexts));
}

// --- Duplicate names and overlap -----------------------------------------------------------------

TEST(QSXScheduleDuplicate, SameNameOtherUUID)
{
    QSXScheduleItem a = makeItem(hm(1, 0), hm(2, 0), kMon, 1);
    QSXScheduleItem b = makeItem(hm(3, 0), hm(4, 0), kMon, 2);
    std::strcpy(a.name, "Night");
    std::strcpy(b.name, "Weekend");
    QSXSchedule schedule = makeSchedule({ a, b });

    // The probe has its own day and time, so name and UUID alone decide. Sharing the name
    // "Weekend" with an item of another UUID counts as a duplicate; sharing it with its own stored
    // copy does not, or saving an edited item would clash with itself.
    QSXScheduleItem probe = makeItem(hm(5, 0), hm(6, 0), kTue, 3);
    std::strcpy(probe.name, "Weekend");
    EXPECT_EQ(QSXScheduleDuplicateName(&schedule, &probe), 1);
    std::memset(probe.uuid, 2, sizeof probe.uuid); // its own stored copy
    EXPECT_EQ(QSXScheduleDuplicateName(&schedule, &probe), 0);
    std::memset(probe.uuid, 3, sizeof probe.uuid);
    // Slot 1 still holds the name "Weekend", but lowering the count puts it out of reach.
    schedule.numberOfSchedules = 1; // the second slot is no longer in use
    EXPECT_EQ(QSXScheduleDuplicateName(&schedule, &probe), 0);

    // Both dictionaries start out as "Nightly"; the second is renamed in place through the pointer
    // that dictionary() returns, giving the same pair of distinct names as in the record form.
    qsx::Array array { makeDictionary(hm(1, 0), hm(2, 0), kMon, 1), makeDictionary(hm(3, 0), hm(4, 0), kMon, 2) };
    (*array[1].dictionary())["_scheduleName"] = "Weekend";
    ScheduleItemDictionary dict = makeDictionary(hm(5, 0), hm(6, 0), kTue, 3);
    dict["_scheduleName"] = "Weekend";
    EXPECT_TRUE(qsxScheduleDuplicateName(array, dict));
    dict["uuid"] = uuidText(2);
    EXPECT_FALSE(qsxScheduleDuplicateName(array, dict));
    // With a UUID that is not stored, a name that matches nothing must still give no duplicate, so
    // the new UUID alone does not trigger one.
    dict["_scheduleName"] = "Other";
    dict["uuid"] = uuidText(3);
    EXPECT_FALSE(qsxScheduleDuplicateName(array, dict));
}

// One new item against one stored item. S and E are the new item's start and end, s and e the
// stored one's, in minutes since midnight. An end before the start runs into the following day.
// Two windows need ten free minutes between them: after a stored end of 10:00 a start at 10:09
// conflicts and 10:10 does not. The gap also crosses midnight, so a Monday end of 23:55 blocks
// Tuesday up to 00:05.
struct OverlapCase {
    const char* rule;
    int S, E;
    std::uint16_t newMask;
    int s, e;
    std::uint16_t storedMask;
    bool conflict;
};

// Each rule at its boundary and one minute past it. The new item comes first.
const OverlapCase kOverlapCases[] = {
    // Stored wrapping item two days before, ending 23:52 on the day before: its gap reaches 00:02.
    { "1", hm(0, 1), hm(1, 0), kWed, hm(23, 58), hm(23, 52), kMon, true },
    { "1", hm(0, 2), hm(1, 0), kWed, hm(23, 58), hm(23, 52), kMon, false },
    { "2", hm(1, 5), hm(2, 0), kTue, hm(22, 0), hm(1, 0), kMon, true },
    { "2", hm(1, 10), hm(2, 0), kTue, hm(22, 0), hm(1, 0), kMon, false },
    { "3", hm(0, 4), hm(1, 0), kTue, hm(20, 0), hm(23, 55), kMon, true },
    { "3", hm(0, 5), hm(1, 0), kTue, hm(20, 0), hm(23, 55), kMon, false },
    { "4a", hm(10, 9), hm(11, 0), kMon, hm(9, 0), hm(10, 0), kMon, true },
    { "4a", hm(10, 10), hm(11, 0), kMon, hm(9, 0), hm(10, 0), kMon, false },
    { "4a wrap", hm(20, 0), hm(21, 0), kMon, hm(9, 0), hm(8, 0), kMon, true },
    { "4b", hm(9, 0), hm(9, 30), kMon, hm(9, 0), hm(10, 0), kMon, true },
    { "4b", hm(9, 0), hm(9, 30), kMon, hm(9, 0), hm(10, 0), kTue, false },
    { "4c", hm(9, 0), hm(10, 0), kMon, hm(10, 9), hm(11, 0), kMon, true },
    { "4c", hm(9, 0), hm(10, 0), kMon, hm(10, 10), hm(11, 0), kMon, false },
    { "4c wrap", hm(9, 0), hm(8, 0), kMon, hm(20, 0), hm(21, 0), kMon, true },
    { "5", hm(20, 0), hm(23, 55), kMon, hm(0, 4), hm(1, 0), kTue, true },
    { "5", hm(20, 0), hm(23, 55), kMon, hm(0, 5), hm(1, 0), kTue, false },
    { "6", hm(22, 0), hm(1, 0), kMon, hm(1, 9), hm(2, 0), kTue, true },
    { "6", hm(22, 0), hm(1, 0), kMon, hm(1, 10), hm(2, 0), kTue, false },
    { "7", hm(23, 58), hm(23, 52), kMon, hm(0, 1), hm(1, 0), kWed, true },
    { "7", hm(23, 58), hm(23, 52), kMon, hm(0, 2), hm(1, 0), kWed, false },
    // The week is a ring: Sunday night runs into Monday.
    { "2 ring", hm(0, 30), hm(2, 0), kMon, hm(23, 0), hm(0, 30), kSun, true },
    { "2 ring", hm(0, 40), hm(2, 0), kMon, hm(23, 0), hm(0, 30), kSun, false },
    // A wrapping window ending at 23:50 or later covers nearly all of its following day.
    { "late end, stored", hm(10, 0), hm(11, 0), kTue, hm(23, 55), hm(23, 52), kMon, true },
    { "late end, stored", hm(10, 0), hm(11, 0), kTue, hm(23, 55), hm(23, 50), kMon, true },
    { "late end, new", hm(23, 55), hm(23, 52), kMon, hm(10, 0), hm(11, 0), kTue, true },
    { "late end, new", hm(23, 55), hm(23, 50), kMon, hm(10, 0), hm(11, 0), kTue, true },
    { "late end, unrelated day", hm(23, 55), hm(23, 52), kMon, hm(10, 0), hm(11, 0), kFri, false },
};

TEST(QSXScheduleOverlapRules, TableInBothForms)
{
    for (const OverlapCase& c : kOverlapCases) {
        SCOPED_TRACE(testing::Message() << "rule " << c.rule << ": new " << c.S << "-" << c.E << " stored " << c.s
                                        << "-" << c.e);
        // Seeds 7 and 8 must differ, because items with the same UUID are taken as one item and
        // never conflict.
        QSXSchedule schedule = makeSchedule({ makeItem(c.s, c.e, c.storedMask, 7) });
        QSXScheduleItem added = makeItem(c.S, c.E, c.newMask, 8);
        // The record form answers with the index of the conflicting slot, or -1 for none. With one
        // stored item the index can only be 0.
        EXPECT_EQ(QSXScheduleOverlap(&schedule, &added), c.conflict ? 0 : -1);

        qsx::Array array { makeDictionary(c.s, c.e, c.storedMask, 7) };
        // The dictionary form answers with a pointer into the array it was given, so the test
        // compares addresses. The array has to outlive the pointer, which is why it is a named
        // variable while the new item may be a temporary.
        const qsx::Value* hit = qsxScheduleOverlap(array, makeDictionary(c.S, c.E, c.newMask, 8));
        EXPECT_EQ(hit, c.conflict ? &array[0] : nullptr);
    }
}

TEST(QSXScheduleOverlapRules, EarliestDayWinsOverLowestIndex)
{
    // The new item runs on Monday and Tuesday from 9:00 to 10:00. Index 1 clashes on Tuesday and
    // index 3 on Monday. The search goes by day before it goes by slot, so 3 is reported although
    // 1 is the lower index.
    const QSXScheduleItem added = makeItem(hm(9, 0), hm(10, 0), kMon | kTue, 9);
    std::vector<QSXScheduleItem> items {
        makeItem(hm(0, 0), hm(1, 0), kFri, 1),
        makeItem(hm(9, 30), hm(11, 0), kTue, 2), // conflicts on Tuesday
        makeItem(hm(15, 0), hm(16, 0), kMon, 3),
        makeItem(hm(9, 30), hm(11, 0), kMon, 4), // conflicts on Monday
    };
    QSXSchedule schedule = makeSchedule(items);
    EXPECT_EQ(QSXScheduleOverlap(&schedule, &added), 3);

    qsx::Array array;
    // Rebuilds the dictionaries from the records so the two lists cannot drift apart. The first
    // UUID byte serves as the seed because makeItem fills the whole UUID with it.
    for (const QSXScheduleItem& item : items) {
        array.push_back(makeDictionary(item.startHour * 60 + item.startMinute, item.endHour * 60 + item.endMinute,
            item.dayOfWeek, item.uuid[0]));
    }
    EXPECT_EQ(qsxScheduleOverlap(array, makeDictionary(hm(9, 0), hm(10, 0), kMon | kTue, 9)), &array[3]);
}

TEST(QSXScheduleOverlapRules, ItemsThatNeverConflict)
{
    // Both stored items and the probes below share one window and day, so only the UUID and the
    // active flag can decide the outcome.
    const QSXScheduleItem stored = makeItem(hm(9, 0), hm(10, 0), kMon, 5);
    const QSXScheduleItem inactiveStored = makeItem(hm(9, 0), hm(10, 0), kMon, 6, false);
    QSXSchedule schedule = makeSchedule({ stored, inactiveStored });

    QSXScheduleItem sameUUID = makeItem(hm(9, 0), hm(10, 0), kMon, 5);
    EXPECT_EQ(QSXScheduleOverlap(&schedule, &sameUUID), -1);
    // An inactive new item conflicts with nothing, even with a UUID that is not stored and a
    // window equal to the active item's.
    QSXScheduleItem inactiveNew = makeItem(hm(9, 0), hm(10, 0), kMon, 7, false);
    EXPECT_EQ(QSXScheduleOverlap(&schedule, &inactiveNew), -1);
    QSXScheduleItem other = makeItem(hm(9, 0), hm(10, 0), kMon, 7);
    std::strcpy(other.name, "Other"); // unused slots have empty names
    EXPECT_EQ(QSXScheduleOverlap(&schedule, &other), 0);
    // The items are still in their slots, but a count of zero means none is looked at.
    schedule.numberOfSchedules = 0;
    EXPECT_EQ(QSXScheduleOverlap(&schedule, &other), -1);
    // A damaged count is bounded by the slots that exist.
    schedule.numberOfSchedules = 0xFFFF;
    EXPECT_EQ(QSXScheduleOverlap(&schedule, &other), 0);
    // The unused slots the damaged count takes in have empty names, so none of them equals
    // "Other". Had the probe kept its empty name, it would have been compared with equal names.
    EXPECT_EQ(QSXScheduleDuplicateName(&schedule, &other), 0);

    // Repeats the UUID and active-flag probes on dictionaries, where no conflict is a null pointer
    // and not -1.
    qsx::Array array { makeDictionary(hm(9, 0), hm(10, 0), kMon, 5),
        makeDictionary(hm(9, 0), hm(10, 0), kMon, 6, false) };
    EXPECT_EQ(qsxScheduleOverlap(array, makeDictionary(hm(9, 0), hm(10, 0), kMon, 5)), nullptr);
    EXPECT_EQ(qsxScheduleOverlap(array, makeDictionary(hm(9, 0), hm(10, 0), kMon, 7, false)), nullptr);
    EXPECT_EQ(qsxScheduleOverlap(array, makeDictionary(hm(9, 0), hm(10, 0), kMon, 7)), &array[0]);
}

// The dictionary form takes times as they are: a time of 256 hours or more is not the hour an eight-bit
// record field would keep (266:00 would read as 10:00), on either side of the check.
TEST(QSXScheduleOverlapRules, DictionaryTimesPastAByteOfHoursDoNotWrap)
{
    struct Case {
        const char* what;
        // hm is constexpr, which lets its int result convert to these unsigned fields inside
        // braces; a value computed at run time would be a narrowing error there.
        std::uint64_t newStart, newEnd, storedStart, storedEnd;
    };
    const Case cases[] = {
        { "new item at 266:00", hm(266, 0), hm(267, 0), hm(10, 0), hm(11, 0) },
        { "stored item at 266:00", hm(10, 0), hm(11, 0), hm(266, 0), hm(267, 0) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The zero times are placeholders, replaced at once by the row's 64-bit values.
        ScheduleItemDictionary stored = makeDictionary(0, 0, kMon, 1);
        stored["_startTime"] = c.storedStart;
        stored["_endTime"] = c.storedEnd;
        ScheduleItemDictionary added = makeDictionary(0, 0, kMon, 2);
        added["_startTime"] = c.newStart;
        added["_endTime"] = c.newEnd;
        const qsx::Array array { stored };
        EXPECT_EQ(qsxScheduleOverlap(array, added), nullptr);
    }
    // The same items within the day still conflict.
    const qsx::Array array { makeDictionary(hm(10, 0), hm(11, 0), kMon, 1) };
    // The day and UUIDs are the same as in the rows above, so the hit here shows that the misses
    // came from the hours.
    EXPECT_EQ(qsxScheduleOverlap(array, makeDictionary(hm(10, 0), hm(11, 0), kMon, 2)), &array[0]);
}

// --- Times ---------------------------------------------------------------------------------------

class QSXScheduleTimes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old zone has to be read before it is replaced, or TearDown would have nothing to
        // restore.
        m_previousZone = qsx::Calendar::systemTimeZone();
        qsx::Calendar::setSystemTimeZone("Europe/Berlin");
        // The global clock now points at a member of this fixture, so it must be detached before
        // the fixture is destroyed.
        qsx::setCurrentClock(&m_clock);
    }
    // Runs before the members are destroyed, so the clock pointer is cleared while m_clock still
    // exists. Without this, later tests in the same process would inherit the Berlin zone.
    void TearDown() override
    {
        qsx::setCurrentClock(nullptr);
        qsx::Calendar::setSystemTimeZone(m_previousZone);
    }

    // Names its zone explicitly, so expected values do not depend on the system zone set in SetUp.
    // The result is dereferenced unchecked, so the arguments must form a date the calendar can
    // build.
    static qsx::Date berlin(int year, int month, int day, int hour, int minute, int second = 0)
    {
        return *qsx::Calendar("Europe/Berlin").date(year, month, day, hour, minute, second);
    }
    void setNow(qsx::Date now) { m_clock.setWall(now); }

    qsx::VirtualClock m_clock;
    std::string m_previousZone;
};

// A start equal to now still counts as the next one. One second later the search moves to the next
// day in the mask: from Wednesday the 15th to Friday the 17th, or with Wednesday alone a full week
// to the 22nd. In the spring row, Saturday 9:00 to Sunday 8:00 is 22 elapsed hours and not 23, so
// the result must come from calendar dates and not from adding fixed 24-hour days.
TEST_F(QSXScheduleTimes, NextStart)
{
    struct Case {
        const char* what;
        qsx::Date now;
        int startHour, startMinute;
        std::uint16_t mask;
        qsx::Date expected;
    };
    // 2024-05-15 is a Wednesday; 2024-03-31 is the Sunday clocks go forward in Berlin.
    const Case cases[] = {
        { "exactly at the start", berlin(2024, 5, 15, 8, 0), 8, 0, kWed | kFri, berlin(2024, 5, 15, 8, 0) },
        { "a second late", berlin(2024, 5, 15, 8, 0, 1), 8, 0, kWed | kFri, berlin(2024, 5, 17, 8, 0) },
        { "only today's bit", berlin(2024, 5, 15, 8, 0, 1), 8, 0, kWed, berlin(2024, 5, 22, 8, 0) },
        { "later today", berlin(2024, 5, 15, 7, 0), 8, 0, kMon | kWed, berlin(2024, 5, 15, 8, 0) },
        { "Saturday to Sunday", berlin(2024, 5, 18, 9, 0), 8, 0, kSun, berlin(2024, 5, 19, 8, 0) },
        { "Saturday to Monday", berlin(2024, 5, 18, 9, 0), 8, 0, kMon | kSat, berlin(2024, 5, 20, 8, 0) },
        { "across the spring change", berlin(2024, 3, 30, 9, 0), 8, 0, kSun, berlin(2024, 3, 31, 8, 0) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setNow(c.now);
        QSXScheduleItem item = makeItem(hm(c.startHour, c.startMinute), hm(c.startHour + 1, 0), c.mask);
        EXPECT_EQ(QSXScheduleNextStartTime(&item), c.expected.seconds);
    }

    setNow(berlin(2024, 5, 15, 7, 0));
    // The valid day bits in 0xFF do not rescue it: a mask that fails the day check gives 0 as a
    // whole, not the next start among its good days.
    for (std::uint16_t badMask : { 0x00, 0x01, 0xFF, 0x100 }) {
        QSXScheduleItem item = makeItem(hm(8, 0), hm(9, 0), badMask);
        EXPECT_EQ(QSXScheduleNextStartTime(&item), 0) << badMask;
    }
}

TEST_F(QSXScheduleTimes, NextEndAndWarning)
{
    // The clock is not set in this test, because the end and the warning are worked out from the
    // start passed in.
    const qsx::Date start = berlin(2024, 5, 15, 22, 0);
    struct Case {
        int end;
        qsx::Date expected;
    };
    // 1:00 is earlier than 22:00 and falls on the 16th; 23:30 is later and stays on the 15th.
    // Equal times are refused by the duration check, yet the end calculation still has an answer
    // for them.
    const Case cases[] = {
        { hm(1, 0), berlin(2024, 5, 16, 1, 0) },
        { hm(22, 0), berlin(2024, 5, 16, 22, 0) }, // equal: a whole day
        { hm(23, 30), berlin(2024, 5, 15, 23, 30) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        QSXScheduleItem item = makeItem(hm(22, 0), c.end, kWed);
        EXPECT_EQ(QSXScheduleNextEndTime(&item, start.seconds), c.expected.seconds);
    }

    QSXScheduleItem item = makeItem(hm(0, 10), hm(1, 0), kWed);
    const qsx::Date early = berlin(2024, 5, 15, 0, 10);
    // Fifteen minutes before 0:10 on the 15th is 23:55 on the 14th, so a warning can fall on a day
    // that is not in the item's mask. With 0 minutes the warning time is the start itself.
    item.warningMinutes = 15;
    EXPECT_EQ(QSXScheduleWarningTime(&item, early.seconds), berlin(2024, 5, 14, 23, 55).seconds);
    item.warningMinutes = 0;
    EXPECT_EQ(QSXScheduleWarningTime(&item, early.seconds), early.seconds);
}

// --- Dictionary to record ------------------------------------------------------------------------

TEST(QSXScheduleFill, WritesEveryFieldAndKeepsTheRest)
{
    QSXScheduleItem item {};
    // A byte pattern that no expected written value equals, so a field the fill skipped shows up,
    // and so does one it should have left alone.
    std::memset(&item, 0xAA, sizeof item);
    const std::string uuid = "0123ABCD-4567-89EF-0123-456789ABCDEF";
    // _shutdownAfter and _scriptName are left out to test what absent keys do, and _installUpdates
    // is a number to show that 1 is taken as true.
    const ScheduleItemDictionary dict {
        { "_scheduleName", "Nightly" },
        { "_startTime", hm(22, 15) },
        { "_endTime", hm(1, 5) },
        { "_dayOfWeek", 0x10000u | kMon | kSun }, // cut to 16 bits
        { "_activateSchedule", true },
        { "_onceOnly", false },
        { "_installUpdates", 1 },
        { "_takeoverMachine", true },
        { "_warnUser", true },
        { "_warningMinutes", 30 },
        { "_message", "Going down" },
        { "uuid", uuid },
    };
    qsxScheduleItemFill(dict, &item);

    // 1335 minutes divide into 22 hours and 15 minutes, and 65 into 1 and 5.
    EXPECT_EQ(item.startHour, 22);
    EXPECT_EQ(item.startMinute, 15);
    EXPECT_EQ(item.endHour, 1);
    EXPECT_EQ(item.endMinute, 5);
    // 0x10082 loses its upper bit and becomes 0x82. The day check refuses such a mask, but the
    // fill cuts it without complaint, so validity has to be checked on the dictionary beforehand.
    EXPECT_EQ(item.dayOfWeek, kMon | kSun);
    EXPECT_EQ(item.active, 1);
    EXPECT_EQ(item.onceOnly, 0);
    EXPECT_EQ(item.installUpdates, 1);
    EXPECT_EQ(item.shutdownAfter, 0); // absent
    EXPECT_EQ(item.takeOverMachine, 1);
    EXPECT_EQ(item.warningMinutes, 30);
    EXPECT_EQ(qsx::readField(item.name, sizeof item.name), "Nightly");
    EXPECT_EQ(qsx::readField(item.message, sizeof item.message), "Going down");
    // An absent string clears the whole field, padding included.
    EXPECT_EQ(std::string(item.scriptName, sizeof item.scriptName), std::string(sizeof item.scriptName, '\0'));
    EXPECT_EQ(qsx::Uuid::fromRaw(item.uuid).string(), uuid);
    // These three fields have no dictionary key and keep their old contents, so filling a stored
    // record again does not wipe its maintenance state.
    EXPECT_EQ(item.inMaintenance, 0xAA);
    EXPECT_EQ(item.reserved1, 0xAA);
    EXPECT_EQ(item.reserved2, 0xAA);
}

TEST(QSXScheduleFill, WarningMinutesFollowWarnUser)
{
    struct Case {
        qsx::Value warnUser; // nil: absent
        qsx::Value minutes;  // nil: absent
        unsigned expected;
    };
    // Minutes count only when _warnUser is true; 20 minutes without that flag give 0. A warning
    // asked for without minutes gets 5, the lowest value the validity check accepts.
    const Case cases[] = {
        { false, 5, 0 },
        { qsx::Value(), 20, 0 },
        { true, 20, 20 },
        { true, qsx::Value(), 5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.warnUser.description() << " " << c.minutes.description());
        ScheduleItemDictionary dict;
        if (!c.warnUser.isNil())
            dict["_warnUser"] = c.warnUser;
        if (!c.minutes.isNil())
            dict["_warningMinutes"] = c.minutes;
        QSXScheduleItem item {};
        // 77 is not expected by any row, so a fill that left the field untouched would fail in
        // each of them.
        item.warningMinutes = 77;
        qsxScheduleItemFill(dict, &item);
        EXPECT_EQ(item.warningMinutes, c.expected);
    }
}

TEST(QSXScheduleFill, BadUUIDKeepsTheRecordsAndNamesCutOnCharacters)
{
    QSXScheduleItem item {};
    std::memset(item.uuid, 0x5C, sizeof item.uuid);
    // The last text is one digit short in its final group. Looking at the first and last byte
    // catches a partial write from either end.
    for (const char* bad : { "not-a-uuid", "", "0123ABCD-4567-89EF-0123-456789ABCDE" }) {
        qsxScheduleItemFill({ { "uuid", bad } }, &item);
        EXPECT_EQ(item.uuid[0], 0x5C) << bad;
        EXPECT_EQ(item.uuid[15], 0x5C) << bad;
    }

    // 14 three-byte characters (42 bytes) into a 32-byte field: 10 whole characters, then zeros.
    std::string euros;
    for (int i = 0; i < 14; ++i)
        euros += "\xE2\x82\xAC";
    qsxScheduleItemFill({ { "_scheduleName", euros } }, &item);
    // A plain cut at 32 bytes would leave two bytes of the eleventh character behind, which is not
    // valid UTF-8. Those two bytes have to be zero.
    EXPECT_EQ(qsx::readField(item.name, sizeof item.name), euros.substr(0, 30));
    EXPECT_EQ(item.name[30], '\0');
    EXPECT_EQ(item.name[31], '\0');
}

// --- Day names -----------------------------------------------------------------------------------

TEST(QSXScheduleDays, NamesFallBackToTheKey)
{
    // Names come out in week order with Sunday last, joined by a comma and a space. With no lookup
    // set, the key itself is used.
    const ScheduleItemDictionary dict { { "_dayOfWeek", kMon | kWed | kSun } };
    EXPECT_EQ(qsxScheduleItemDaysString(dict), "Mon, Wed, Sun");

    // This lookup translates Monday and answers the others with an empty string, which means "no
    // translation" and brings back the key, so no gap appears in the list.
    setScheduleDayNameLookup([](const std::string& key) { return key == "Mon" ? std::string("Mo") : std::string(); });
    EXPECT_EQ(qsxScheduleItemDaysString(dict), "Mo, Wed, Sun");
    // The lookup is global, so it is removed here to keep later callers from getting "Mo".
    setScheduleDayNameLookup({});
    // Bit 0 has no day name, so the result is an empty string with no stray separator.
    EXPECT_EQ(qsxScheduleItemDaysString({ { "_dayOfWeek", 0x01 } }), "");
}

} // namespace
