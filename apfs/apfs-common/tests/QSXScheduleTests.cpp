/*
 * Runs the schedule functions against tables of cases covering day masks, activity, warning lead,
 * duration, overlap, and the start, end and warning dates. A schedule is a plain Dictionary:
 * window() builds one from a day mask and two minute counts, and with() and without() vary a copy
 * by one key. The date tests turn Berlin wall times into Dates with at() and compare results as
 * text from wall(), which carries the UTC offset so that results around a clock change are
 * unambiguous. The calendar is passed in explicitly, except in the one test that sets the system
 * time zone and takes it back again.
 */
#include "QSXSchedule.h"

#include "QSXConstants.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace qsx;

namespace {

// Each day has one bit, from Monday at bit 1 to Sunday at bit 7. Bit 0 stands for no day, so
// kEveryDay is 0xFE (254) and not 0xFF.
constexpr int kMonday = 0x02, kTuesday = 0x04, kWednesday = 0x08, kSaturday = 0x40, kSunday = 0x80;
constexpr int kEveryDay = 0xFE;

// Schedules store times as minutes since midnight: hm(23, 55) is 1435. The last valid minute is
// 1439, which is why cases below use 1440 as the first value out of range.
int hm(int hour, int minute) { return hour * 60 + minute; }

// Nothing is checked here, so a test can build a window with times out of range. An end smaller
// than the start means that the window runs past midnight into the next day.
Dictionary window(int days, int start, int end)
{
    return Dictionary {
        { kScheduleDayOfWeekKey, Value(days) },
        { kScheduleStartTimeKey, Value(start) },
        { kScheduleEndTimeKey, Value(end) },
    };
}

// The schedule is taken by value, so the base that a test shares between its cases stays as it
// was. The result can be passed in again to set a second key, as the warning cases do.
Dictionary with(Dictionary schedule, const char* key, Value value)
{
    schedule[key] = std::move(value);
    return schedule;
}

Dictionary without(Dictionary schedule, const char* key)
{
    schedule.erase(key);
    return schedule;
}

struct WallTime {
    int year, month, day, hour, minute;
};

// Berlin serves because its clocks change: on 2024-03-31 they jump from 02:00 to 03:00 (+01 to
// +02), and on 2024-10-27 they go back from 03:00 to 02:00. The calendar is built on first use and
// then shared by the tests.
const Calendar& berlin()
{
    static const Calendar calendar("Europe/Berlin");
    return calendar;
}

// The result is dereferenced unchecked, so pass only wall times that the calendar can resolve. It
// offers no way to choose between the two occurrences of a repeated time; a test that needs a
// particular one builds it from UTC.
Date at(WallTime w) { return *berlin().date(w.year, w.month, w.day, w.hour, w.minute, 0); }

// An absent date becomes "nil", so a missing result shows up as a readable mismatch instead of a
// dereferenced empty optional.
std::string wall(std::optional<Date> d)
{
    if (!d)
        return "nil";
    auto c = berlin().components(*d);
    // With the offset from UTC, so that the two occurrences of a repeated time differ.
    Date asUtc = *Calendar("UTC").date(c->year, c->month, c->day, c->hour, c->minute, c->second);
    // Reading the Berlin clock fields as if they were UTC moves the instant by exactly the offset.
    // The first 02:30 on 2024-10-27 is 00:30 UTC, so the difference is 7200 seconds and the offset
    // 2; for the second 02:30 it is 3600 seconds and 1.
    int offsetHours = static_cast<int>((asUtc.seconds - d->seconds) / 3600);
    char text[48];
    // %+03d prints the sign and two digits, as in "+01", and the expected strings must match that
    // form. A four-digit year gives 23 characters, well within the buffer, and snprintf would cut
    // longer text short.
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %+03d", c->year, c->month, c->day, c->hour, c->minute,
        c->second, offsetHours);
    return text;
}

} // namespace

// A recurring schedule takes any mask from 2 to 254, while a once-only one needs exactly one day
// bit. Mask 3 tells the rules apart: it lies in the range, but has two bits set, so it fails as
// soon as once-only is true.
TEST(QSXSchedule, DayOfWeekValidity)
{
    // An empty optional leaves its key out of the schedule, which is a different case from a key
    // holding zero or a value of the wrong type.
    struct Case {
        std::optional<Value> days;
        std::optional<Value> onceOnly;
        bool valid;
    };
    const Case cases[] = {
        { Value(3), {}, true }, // Monday with the unnamed bit
        { Value(2), {}, true },
        { Value(254), {}, true },
        { Value(3.0), {}, true }, // any number
        { Value(1), {}, false },
        { Value(0), {}, false },
        { Value(255), {}, false },
        { Value(256 + 2), {}, false },
        { Value(-2), {}, false }, // read unsigned: far above 254
        { Value(true), {}, false }, // a boolean reads as 1
        { std::nullopt, {}, false },
        { Value("2"), {}, false },
        { Value(3), Value(false), true },
        { Value(3), Value("YES"), true }, // not a number: recurring rules
        { Value(kMonday), Value(true), true },
        { Value(kWednesday), Value(true), true },
        { Value(kSunday), Value(true), true },
        { Value(kSunday), Value(1), true },
        { Value(3), Value(true), false },
        { Value(kMonday | kTuesday), Value(true), false },
        { Value(1), Value(true), false },
        { Value(0x100), Value(true), false },
    };
    for (const auto& c : cases) {
        Dictionary schedule;
        if (c.days)
            schedule[kScheduleDayOfWeekKey] = *c.days;
        if (c.onceOnly)
            schedule[kScheduleOnceOnlyKey] = *c.onceOnly;
        // The schedule's own description labels a failure, since these cases have no name.
        EXPECT_EQ(scheduleDayOfWeekIsValid(schedule), c.valid) << Value(schedule).description();
    }
}

// Both getters accept any value and fall back instead of failing, but their fallbacks differ, so
// absent keys and wrong types are listed separately.
TEST(QSXSchedule, ActivityAndWarningMinutes)
{
    struct ActiveCase {
        std::optional<Value> value;
        bool active;
    };
    // An absent key means active, whereas a value that is not a number means inactive, even the
    // string "YES". The 0.5 case shows that the number is compared with zero before any rounding
    // down.
    const ActiveCase activeCases[] = {
        { std::nullopt, true },
        { Value(true), true },
        { Value(false), false },
        { Value(0), false },
        { Value(2), true },
        { Value(0.5), true },
        { Value("YES"), false },
    };
    for (const auto& c : activeCases) {
        Dictionary schedule;
        if (c.value)
            schedule[kScheduleActiveKey] = *c.value;
        EXPECT_EQ(scheduleIsActive(schedule), c.active) << Value(schedule).description();
    }

    struct MinutesCase {
        std::optional<Value> value;
        std::uint64_t minutes;
    };
    // The lead is held between 5 and 999 minutes: 3 is raised to 5 and 1200 lowered to 999. A
    // fraction is cut off, so 30.9 gives 30, and an absent or non-numeric value gives the least
    // lead, 5.
    const MinutesCase minutesCases[] = {
        { std::nullopt, 5 },
        { Value(0), 5 },
        { Value(3), 5 },
        { Value(6), 6 },
        { Value(999), 999 },
        { Value(1200), 999 },
        { Value(30.9), 30 },
        { Value("30"), 5 },
    };
    for (const auto& c : minutesCases) {
        Dictionary schedule;
        if (c.value)
            schedule[kScheduleWarningMinutesKey] = *c.value;
        EXPECT_EQ(scheduleWarningMinutes(schedule), c.minutes) << Value(schedule).description();
    }
}

TEST(QSXSchedule, DurationInMinutes)
{
    struct Case {
        int start, end;
        std::uint64_t minutes;
    };
    // When the end is before the start, a day is added: 60 - 1380 + 1440 = 120. Equal times give
    // 0, not a full day, and a time of 1440 on either side makes the whole duration 0.
    const Case cases[] = {
        { 600, 660, 60 },
        { 1380, 60, 120 }, // across midnight
        { 480, 480, 0 },
        { 0, 1439, 1439 },
        { 1439, 0, 1 },
        { 1440, 60, 0 },
        { 60, 1440, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(scheduleDurationInMinutes(window(kMonday, c.start, c.end)), c.minutes) << c.start << "-" << c.end;
    // An absent time reads as midnight.
    EXPECT_EQ(scheduleDurationInMinutes(without(window(kMonday, 600, 660), kScheduleStartTimeKey)), 660u);
}

// A window occupies its own minutes plus a tail of ten, and another window overlaps if it starts
// before that tail is over. After 10:00-11:00 a start at 11:09 still overlaps and one at 11:10 is
// clear. Days form a ring, so Sunday night is followed by Monday.
TEST(QSXSchedule, OverlapFollowsTheTenMinuteGapOnTheCyclicWeek)
{
    struct Case {
        const char* what;
        Dictionary a, b;
        bool overlaps;
    };
    // The number in a label tells how the days and midnights of A and B lie to each other. In case
    // 1, B starts on Monday at 23:55 and ends on Tuesday at 23:52; ten minutes more reach
    // Wednesday 00:02, so a start at 00:01 overlaps and one at 00:02 does not. Most geometries
    // come as such a pair on either side of the limit, so a limit that is off by one minute fails.
    const Case cases[] = {
        // 1 (and 7 reversed): B wraps two days earlier, its tail passing A's midnight.
        { "1: B Mon 23:55-23:52, A Wed 00:01", window(kWednesday, hm(0, 1), hm(1, 0)),
            window(kMonday, hm(23, 55), hm(23, 52)), true },
        { "1: B Mon 23:55-23:52, A Wed 00:02", window(kWednesday, hm(0, 2), hm(1, 0)),
            window(kMonday, hm(23, 55), hm(23, 52)), false },
        // 2 (and 6 reversed): B wraps from the day before.
        { "2: B Mon 23:00-01:00, A Tue 01:09", window(kTuesday, hm(1, 9), hm(2, 0)),
            window(kMonday, hm(23, 0), hm(1, 0)), true },
        { "2: B Mon 23:00-01:00, A Tue 01:10", window(kTuesday, hm(1, 10), hm(2, 0)),
            window(kMonday, hm(23, 0), hm(1, 0)), false },
        // 3 (and 5 reversed): only B's tail reaches into A's day.
        { "3: B Mon 22:00-23:55, A Tue 00:04", window(kTuesday, hm(0, 4), hm(1, 0)),
            window(kMonday, hm(22, 0), hm(23, 55)), true },
        { "3: B Mon 22:00-23:55, A Tue 00:05", window(kTuesday, hm(0, 5), hm(1, 0)),
            window(kMonday, hm(22, 0), hm(23, 55)), false },
        // 4: the same day.
        { "4: A 10:00-11:00, B 11:05", window(kMonday, hm(10, 0), hm(11, 0)), window(kMonday, hm(11, 5), hm(12, 0)),
            true },
        { "4: A 10:00-11:00, B 11:09", window(kMonday, hm(10, 0), hm(11, 0)), window(kMonday, hm(11, 9), hm(12, 0)),
            true },
        { "4: A 10:00-11:00, B 11:10", window(kMonday, hm(10, 0), hm(11, 0)),
            window(kMonday, hm(11, 10), hm(12, 0)), false },
        { "4: equal starts", window(kMonday, hm(10, 0), hm(11, 0)), window(kMonday, hm(10, 0), hm(10, 30)), true },
        { "4: A wraps, B later that day", window(kMonday, hm(23, 0), hm(1, 0)),
            window(kMonday, hm(23, 59), hm(0, 30)), true },
        { "4: A Mon|Wed, B Wed", window(kMonday | kWednesday, hm(10, 0), hm(11, 0)),
            window(kWednesday, hm(10, 30), hm(12, 0)), true },
        { "4: different days", window(kMonday, hm(10, 0), hm(11, 0)), window(kWednesday, hm(10, 0), hm(11, 0)),
            false },
        // 5: A's tail passes midnight into B's day.
        { "5: A Mon 23:00-23:55, B Tue 00:00", window(kMonday, hm(23, 0), hm(23, 55)),
            window(kTuesday, hm(0, 0), hm(1, 0)), true },
        { "5: A Mon 23:00-23:55, B Tue 00:04", window(kMonday, hm(23, 0), hm(23, 55)),
            window(kTuesday, hm(0, 4), hm(1, 0)), true },
        { "5: A Mon 23:00-23:55, B Tue 00:05", window(kMonday, hm(23, 0), hm(23, 55)),
            window(kTuesday, hm(0, 5), hm(1, 0)), false },
        // 6: A wraps into B's day.
        { "6: A Mon 23:00-01:00, B Tue 01:05", window(kMonday, hm(23, 0), hm(1, 0)),
            window(kTuesday, hm(1, 5), hm(2, 0)), true },
        { "6: A Mon 23:00-01:00, B Tue 01:09", window(kMonday, hm(23, 0), hm(1, 0)),
            window(kTuesday, hm(1, 9), hm(2, 0)), true },
        { "6: A Mon 23:00-01:00, B Tue 01:10", window(kMonday, hm(23, 0), hm(1, 0)),
            window(kTuesday, hm(1, 10), hm(2, 0)), false },
        { "5: A Mon 23:30-23:49, tail 23:59, B Tue 00:00", window(kMonday, hm(23, 30), hm(23, 49)),
            window(kTuesday, hm(0, 0), hm(1, 0)), false },
        { "6: A Mon 23:50-23:49, tail Tue 23:59, B Tue 23:58", window(kMonday, hm(23, 50), hm(23, 49)),
            window(kTuesday, hm(23, 58), hm(23, 59)), true },
        { "6: A Mon 23:50-23:49, B Tue 23:59", window(kMonday, hm(23, 50), hm(23, 49)),
            window(kTuesday, hm(23, 59), hm(0, 5)), false },
        // 7: A wraps and its tail passes the second midnight.
        { "7: A Mon 23:55-23:52, B Wed 00:01", window(kMonday, hm(23, 55), hm(23, 52)),
            window(kWednesday, hm(0, 1), hm(1, 0)), true },
        { "7: A Mon 23:55-23:52, B Wed 00:02", window(kMonday, hm(23, 55), hm(23, 52)),
            window(kWednesday, hm(0, 2), hm(1, 0)), false },
        // Across the week's edge: Sunday wraps into Monday.
        { "edge: A Sun 23:00-01:00, B Mon 01:05", window(kSunday, hm(23, 0), hm(1, 0)),
            window(kMonday, hm(1, 5), hm(2, 0)), true },
        { "edge: A Sun 23:00-01:00, B Mon 01:10", window(kSunday, hm(23, 0), hm(1, 0)),
            window(kMonday, hm(1, 10), hm(2, 0)), false },
        { "edge: A Sat 23:55-23:52, B Mon 00:01", window(kSaturday, hm(23, 55), hm(23, 52)),
            window(kMonday, hm(0, 1), hm(1, 0)), true },
        // A wrapping window ending at 23:50 or later runs through the whole following day and its tail
        // passes the next midnight; a window starting on that following day lies inside it.
        { "wrap to 23:50: A Mon 23:55-23:50, B Tue 12:00", window(kMonday, hm(23, 55), hm(23, 50)),
            window(kTuesday, hm(12, 0), hm(13, 0)), true },
        { "wrap to 23:50: A Mon 23:58-23:50, B Tue 00:00", window(kMonday, hm(23, 58), hm(23, 50)),
            window(kTuesday, hm(0, 0), hm(0, 30)), true },
        { "wrap to 23:59: A Mon 23:59-23:59, B Tue 23:59", window(kMonday, hm(23, 59), hm(23, 59)),
            window(kTuesday, hm(23, 59), hm(0, 5)), true },
        // Its tail ends at Wednesday 00:00 exactly: a start then is clear.
        { "wrap to 23:50: A Mon 23:58-23:50, B Wed 00:00", window(kMonday, hm(23, 58), hm(23, 50)),
            window(kWednesday, hm(0, 0), hm(0, 30)), false },
    };
    for (const auto& c : cases) {
        // Each geometry is checked both ways round: the table mirrors cases 1-3 in 7-5.
        EXPECT_EQ(scheduleOverlapsSchedule(c.a, c.b), c.overlaps) << c.what;
        // Swapping the arguments keeps the answer only because these windows carry no activity
        // key: an inactive second schedule is ignored, but an inactive first one is not.
        EXPECT_EQ(scheduleOverlapsSchedule(c.b, c.a), c.overlaps) << c.what << " (reversed)";
    }
}

// Two further rules come before the times. Schedules with the same UUID do not overlap, and
// neither does anything overlap an inactive second argument.
TEST(QSXSchedule, OverlapIgnoresTheSameScheduleAndAnInactiveOther)
{
    // By their times these two overlap, from 10:30 to 11:00 on Monday, so each false below can
    // come only from the UUID or the activity.
    const Dictionary a = window(kMonday, hm(10, 0), hm(11, 0));
    const Dictionary b = window(kMonday, hm(10, 30), hm(12, 0));
    struct Case {
        const char* what;
        Dictionary a, b;
        bool overlaps;
    };
    // Two missing UUIDs must not count as equal, or schedules without one would never be found to
    // overlap. The activity of the first argument plays no part, so callers must mind the order.
    const Case cases[] = {
        { "same UUID", with(a, kScheduleUUIDKey, "1E5A"), with(b, kScheduleUUIDKey, "1E5A"), false },
        { "itself", with(a, kScheduleUUIDKey, "1E5A"), with(a, kScheduleUUIDKey, "1E5A"), false },
        { "different UUIDs", with(a, kScheduleUUIDKey, "1E5A"), with(b, kScheduleUUIDKey, "2F6B"), true },
        { "two absent UUIDs are not the same", a, a, true },
        { "one absent UUID", with(a, kScheduleUUIDKey, "1E5A"), b, true },
        { "inactive B", a, with(b, kScheduleActiveKey, false), false },
        { "B's activity a string", a, with(b, kScheduleActiveKey, "YES"), false },
        { "inactive A, active B", with(a, kScheduleActiveKey, false), b, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(scheduleOverlapsSchedule(c.a, c.b), c.overlaps) << c.what;
}

// A start equal to the given date does not count. Asked on Monday at 10:00, a Monday 10:00
// schedule answers with the following Monday, 2024-03-11; asked one minute earlier, it answers
// with the same day.
TEST(QSXSchedule, NextStartIsStrictlyAfterOnAScheduledDay)
{
    // 2024-03-04 is a Monday.
    struct Case {
        const char* what;
        Dictionary schedule;
        WallTime after;
        const char* expected;
    };
    // The last two cases fall on clock changes. On 2024-03-31 there is no 02:30, so the window
    // starts when the gap ends, at 03:00 +02 and not at 03:30. On 2024-10-27 there are two, and
    // the earlier one, still at +02, is chosen.
    const Case cases[] = {
        { "Monday-only at 10:00 from Monday 10:00", window(kMonday, hm(10, 0), hm(11, 0)), { 2024, 3, 4, 10, 0 },
            "2024-03-11 10:00:00 +01" },
        { "Monday-only at 10:00 from Monday 09:59", window(kMonday, hm(10, 0), hm(11, 0)), { 2024, 3, 4, 9, 59 },
            "2024-03-04 10:00:00 +01" },
        { "daily at 10:30 from Monday 10:00", window(kEveryDay, hm(10, 30), hm(11, 0)), { 2024, 3, 4, 10, 0 },
            "2024-03-04 10:30:00 +01" },
        { "Wednesday with the unnamed bit", window(kWednesday | 0x01, hm(10, 0), hm(11, 0)), { 2024, 3, 4, 10, 0 },
            "2024-03-06 10:00:00 +01" },
        { "Saturday-only", window(kSaturday, hm(8, 0), hm(9, 0)), { 2024, 3, 4, 10, 0 }, "2024-03-09 08:00:00 +01" },
        { "Sunday-only", window(kSunday, hm(8, 0), hm(9, 0)), { 2024, 3, 4, 10, 0 }, "2024-03-10 08:00:00 +01" },
        { "wrapping window at 23:30", window(kTuesday, hm(23, 30), hm(1, 0)), { 2024, 3, 4, 10, 0 },
            "2024-03-05 23:30:00 +01" },
        { "spring forward: 02:30 starts at 03:00", window(kSunday, hm(2, 30), hm(4, 0)), { 2024, 3, 30, 12, 0 },
            "2024-03-31 03:00:00 +02" },
        { "fall back: the first 02:30", window(kEveryDay, hm(2, 30), hm(4, 0)), { 2024, 10, 27, 0, 0 },
            "2024-10-27 02:30:00 +02" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(wall(scheduleNextStartAfterDate(c.schedule, at(c.after), berlin())), c.expected) << c.what;
}

TEST(QSXSchedule, NextStartRunsOnlyOnceOnAFallBackNight)
{
    // The daemon asks for the next start after each window; 02:30 occurs twice on 2024-10-27 in Berlin
    // and must not start a second window an hour after the first.
    const Dictionary daily = window(kEveryDay, hm(2, 30), hm(2, 45));
    const Date first = *Calendar("UTC").date(2024, 10, 27, 0, 30, 0); // 02:30 CEST, the first 02:30
    // The three moments are the start itself, the window's end at 02:45, and one second before the
    // second 02:30, which comes 3600 seconds after the first. At each of them the second 02:30
    // still lies ahead, yet the answer must be the next day.
    for (Date after : { first, *scheduleEndDateFromStartDate(daily, first, berlin()), first.addingSeconds(3599) }) {
        auto next = scheduleNextStartAfterDate(daily, after, berlin());
        EXPECT_EQ(wall(next), "2024-10-28 02:30:00 +01");
    }
}

// Finding a start needs a date, a valid day mask and both times as numbers from 0 to 1439. Even
// the end must be valid, although the start does not depend on it.
TEST(QSXSchedule, NextStartNeedsADateAValidMaskAndTimes)
{
    const Dictionary daily = window(kEveryDay, hm(10, 0), hm(11, 0));
    const Date monday = at({ 2024, 3, 4, 9, 0 });
    // The unchanged schedule must give a date first; otherwise the cases below could come back
    // empty for some reason other than the key they change.
    ASSERT_TRUE(scheduleNextStartAfterDate(daily, monday, berlin()));
    struct Case {
        const char* what;
        Dictionary schedule;
    };
    // Each case spoils one key of the working schedule. An absent time is refused here, unlike in
    // scheduleDurationInMinutes, where it reads as midnight, and the string "600" is not converted
    // to a number.
    const Case cases[] = {
        { "no day mask", without(daily, kScheduleDayOfWeekKey) },
        { "no start", without(daily, kScheduleStartTimeKey) },
        { "no end", without(daily, kScheduleEndTimeKey) },
        { "mask 1", with(daily, kScheduleDayOfWeekKey, 1) },
        { "mask 255", with(daily, kScheduleDayOfWeekKey, 255) },
        { "start 1440", with(daily, kScheduleStartTimeKey, 1440) },
        { "end 1440", with(daily, kScheduleEndTimeKey, 1440) },
        { "negative start", with(daily, kScheduleStartTimeKey, -60) },
        { "start a string", with(daily, kScheduleStartTimeKey, "600") },
    };
    for (const auto& c : cases)
        EXPECT_FALSE(scheduleNextStartAfterDate(c.schedule, monday, berlin())) << c.what;
    EXPECT_FALSE(scheduleNextStartAfterDate(daily, std::nullopt, berlin()));
}

TEST(QSXSchedule, DateOperationsUseTheSystemTimeZoneByDefault)
{
    const Dictionary daily = with(window(kEveryDay, hm(2, 30), hm(4, 0)), kScheduleWarnUserKey, true);
    const Date after = at({ 2024, 3, 30, 12, 0 });
    // The setting is shared state beyond this test, so the three calls that leave out the calendar
    // must stay between this line and the one that takes it back.
    Calendar::setSystemTimeZone("Europe/Berlin");
    auto next = scheduleNextStartAfterDate(daily, after);
    auto end = scheduleEndDateFromStartDate(daily, next);
    auto warning = scheduleWarningDateFromStartDate(daily, next);
    // Taken back before the checks, so that later tests do not inherit Berlin. The checks do not
    // need it, since wall() uses its own calendar.
    Calendar::setSystemTimeZone({});
    // The missing 02:30 becomes 03:00 +02. The planned length, 02:30 to 04:00, is 90 minutes,
    // which counted from the real start ends at 04:30. The default lead of 5 minutes before 03:00
    // +02 reaches back over the change to 01:55 +01.
    EXPECT_EQ(wall(next), "2024-03-31 03:00:00 +02");
    EXPECT_EQ(wall(end), "2024-03-31 04:30:00 +02");
    EXPECT_EQ(wall(warning), "2024-03-31 01:55:00 +01");
}

// The end is the start plus the window's length in elapsed minutes, and at least ten, not the end
// time read off the clock. With 01:00-03:00 the 120 minutes end at 04:00 when the clocks go
// forward and at 02:00 +01 when they go back.
TEST(QSXSchedule, EndDateAddsElapsedMinutesAndAtLeastTen)
{
    struct Case {
        const char* what;
        Dictionary schedule;
        WallTime start;
        double elapsedMinutes;
        const char* expected;
    };
    const Case cases[] = {
        { "a 0-minute window lasts 10", window(kMonday, hm(10, 0), hm(10, 0)), { 2024, 3, 4, 10, 0 }, 10,
            "2024-03-04 10:10:00 +01" },
        { "a 5-minute window lasts 10", window(kMonday, hm(10, 0), hm(10, 5)), { 2024, 3, 4, 10, 0 }, 10,
            "2024-03-04 10:10:00 +01" },
        { "one hour", window(kMonday, hm(10, 0), hm(11, 0)), { 2024, 3, 4, 10, 0 }, 60, "2024-03-04 11:00:00 +01" },
        { "across midnight", window(kMonday, hm(23, 0), hm(1, 0)), { 2024, 3, 4, 23, 0 }, 120,
            "2024-03-05 01:00:00 +01" },
        { "spring forward", window(kSunday, hm(1, 0), hm(3, 0)), { 2024, 3, 31, 1, 0 }, 120, "2024-03-31 04:00:00 +02" },
        { "fall back", window(kSunday, hm(1, 0), hm(3, 0)), { 2024, 10, 27, 1, 0 }, 120, "2024-10-27 02:00:00 +01" },
    };
    for (const auto& c : cases) {
        Date start = at(c.start);
        auto end = scheduleEndDateFromStartDate(c.schedule, start, berlin());
        // Stops the test here when there is no end, because the next check dereferences it.
        ASSERT_TRUE(end) << c.what;
        EXPECT_EQ(end->seconds - start.seconds, c.elapsedMinutes * 60) << c.what;
        EXPECT_EQ(wall(end), c.expected) << c.what;
    }

    const Dictionary hour = window(kMonday, hm(10, 0), hm(11, 0));
    const Date start = at({ 2024, 3, 4, 10, 0 });
    EXPECT_FALSE(scheduleEndDateFromStartDate(hour, std::nullopt, berlin()));
    // A missing time gives no end date at all, although the duration alone would read it as
    // midnight and still return a number.
    EXPECT_FALSE(scheduleEndDateFromStartDate(without(hour, kScheduleStartTimeKey), start, berlin()));
    EXPECT_FALSE(scheduleEndDateFromStartDate(without(hour, kScheduleEndTimeKey), start, berlin()));
    EXPECT_FALSE(scheduleEndDateFromStartDate(with(hour, kScheduleEndTimeKey, 1440), start, berlin()));
}

// There is a warning date only when the warn key holds a number other than zero; the string "YES"
// does not count. The lead then follows the limits of 5 to 999 minutes, so 5000 becomes 999.
TEST(QSXSchedule, WarningDateOnlyWhenTheUserIsWarned)
{
    const Dictionary hour = window(kMonday, hm(10, 0), hm(11, 0));
    const Date start = at({ 2024, 3, 4, 10, 0 });
    struct Case {
        const char* what;
        Dictionary schedule;
        std::optional<double> minutesBefore;
    };
    const Case cases[] = {
        { "WarnUser absent", with(hour, kScheduleWarningMinutesKey, 15), std::nullopt },
        { "WarnUser NO", with(with(hour, kScheduleWarnUserKey, false), kScheduleWarningMinutesKey, 15),
            std::nullopt },
        { "WarnUser a string", with(hour, kScheduleWarnUserKey, "YES"), std::nullopt },
        { "WarnUser YES", with(with(hour, kScheduleWarnUserKey, true), kScheduleWarningMinutesKey, 15), 15 },
        { "WarnUser YES, default lead", with(hour, kScheduleWarnUserKey, true), 5 },
        { "WarnUser YES, lead clamped", with(with(hour, kScheduleWarnUserKey, 1), kScheduleWarningMinutesKey, 5000),
            999 },
    };
    for (const auto& c : cases) {
        auto warning = scheduleWarningDateFromStartDate(c.schedule, start, berlin());
        // Both optionals must agree before either is read: past this check, a warning guarantees
        // that an expected lead is there as well.
        ASSERT_EQ(warning.has_value(), c.minutesBefore.has_value()) << c.what;
        if (warning) {
            EXPECT_EQ(start.seconds - warning->seconds, *c.minutesBefore * 60) << c.what;
        }
    }
    EXPECT_FALSE(scheduleWarningDateFromStartDate(with(hour, kScheduleWarnUserKey, true), std::nullopt, berlin()));
}
