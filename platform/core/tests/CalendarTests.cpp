/*
 * Checks how Calendar turns wall times in a named zone into absolute dates and back, with most
 * weight on the days when daylight saving skips or repeats an hour. Most tests walk a table of
 * cases: utc() and local() build the input dates through Calendar::date, the method under test
 * moves them, and wall() renders the result with its UTC offset for comparison as text. The system
 * zone and TZ are shared by the whole process, so the test that changes them holds a
 * SystemZoneGuard.
 */
#include "platform/core/Calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

using qsx::Calendar;
using qsx::Date;

namespace {

// Carries no seconds. Tests that need them add them to the resulting Date with addingSeconds.
struct WallTime {
    int year, month, day, hour, minute;
};

// The fields must form a time that date() accepts, because the optional is dereferenced unchecked.
Date utc(WallTime w)
{
    return *Calendar("UTC").date(w.year, w.month, w.day, w.hour, w.minute, 0);
}

// As with utc(), the fields must be acceptable to date(). A repeated wall time comes out as its
// first occurrence, which the tests on daylight saving changes rely on for their starting points.
Date local(const char* zone, WallTime w)
{
    return *Calendar(zone).date(w.year, w.month, w.day, w.hour, w.minute, 0);
}

std::string wall(const Calendar& calendar, Date d)
{
    auto c = calendar.components(d);
    if (!c)
        return "none";
    // With the offset from UTC, so that the two occurrences of a repeated time differ.
    Date asUtc = utc({ c->year, c->month, c->day, c->hour, c->minute }).addingSeconds(c->second);
    // The local fields read as if they were UTC, minus the true moment, give the offset. For
    // 2024-07-01 10:00 UTC in Berlin the fields say 12:00, which is 7200 s later, so the text ends
    // in "+02". The cast drops fractions, so this suits zones with whole-hour offsets.
    int offsetHours = static_cast<int>((asUtc.seconds - d.seconds) / 3600);
    char text[48];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %+03d", c->year, c->month, c->day, c->hour, c->minute,
        c->second, offsetHours);
    return text;
}

// Puts the system zone back to the host default and TZ back as it was.
class SystemZoneGuard {
public:
    SystemZoneGuard()
    {
        // The value is copied because the pointer from getenv may not survive a later setenv.
        if (const char* tz = getenv("TZ"))
            m_tz = tz, m_hadTz = true;
    }
    ~SystemZoneGuard()
    {
        Calendar::setSystemTimeZone({});
        if (m_hadTz)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
    }

private:
    std::string m_tz;
    // Tells a TZ that was unset from one that was set but empty; the two are restored differently.
    bool m_hadTz = false;
};

} // namespace

TEST(Calendar, DateComposesWallTimesAcrossDaylightSavingChanges)
{
    struct Case {
        const char* zone;
        WallTime local;
        WallTime expectedUtc;
        const char* what;
    };
    // In Berlin the clocks jump from 02:00 to 03:00 at 01:00 UTC on 31 March, so a skipped 02:30
    // maps to the jump itself, 01:00 UTC, and not to a time half an hour past it. On 27 October
    // 02:30 happens at 00:30 UTC and again at 01:30 UTC, and the earlier one is expected.
    const Case cases[] = {
        { "Europe/Berlin", { 2024, 7, 1, 12, 0 }, { 2024, 7, 1, 10, 0 }, "summer time" },
        { "Europe/Berlin", { 2024, 1, 15, 12, 0 }, { 2024, 1, 15, 11, 0 }, "winter time" },
        { "Europe/Berlin", { 2024, 3, 31, 2, 30 }, { 2024, 3, 31, 1, 0 }, "skipped 02:30 becomes 03:00 CEST" },
        { "Europe/Berlin", { 2024, 10, 27, 2, 30 }, { 2024, 10, 27, 0, 30 }, "repeated 02:30: first, CEST" },
        { "America/New_York", { 2024, 3, 10, 2, 30 }, { 2024, 3, 10, 7, 0 }, "skipped 02:30 becomes 03:00 EDT" },
        { "America/New_York", { 2024, 11, 3, 1, 30 }, { 2024, 11, 3, 5, 30 }, "repeated 01:30: first, EDT" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + ": " + c.what);
        auto d = Calendar(c.zone).date(c.local.year, c.local.month, c.local.day, c.local.hour, c.local.minute, 0);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->seconds, utc(c.expectedUtc).seconds);
    }
}

TEST(Calendar, DateRefusesFieldsOutOfRange)
{
    Calendar calendar("Europe/Berlin");
    EXPECT_TRUE(calendar.date(2024, 2, 29, 23, 59, 59));
    // Out-of-range fields are refused, not carried over: 29 February of a common year does not
    // become 1 March, and hour 24 below does not become the next midnight.
    EXPECT_FALSE(calendar.date(2023, 2, 29, 12, 0, 0));
    EXPECT_FALSE(calendar.date(2024, 4, 31, 12, 0, 0));
    EXPECT_FALSE(calendar.date(2024, 13, 1, 12, 0, 0));
    EXPECT_FALSE(calendar.date(2024, 0, 1, 12, 0, 0));
    EXPECT_FALSE(calendar.date(2024, 1, 0, 12, 0, 0));
    EXPECT_FALSE(calendar.date(2024, 1, 1, 24, 0, 0));
    EXPECT_FALSE(calendar.date(2024, 1, 1, 12, 60, 0));
}

TEST(Calendar, AbsoluteTimeCountsFrom2001InUtc)
{
    EXPECT_EQ(utc({ 2001, 1, 1, 0, 0 }).seconds, 0.0);
    // One whole day plus one hour and one minute, 3600 + 60 s. Whole seconds of this size are
    // exact in a double, so comparing for equality is sound.
    EXPECT_EQ(utc({ 2001, 1, 2, 1, 1 }).seconds, 86400.0 + 3660.0);
}

TEST(Calendar, ComponentsAndAbsoluteWeekdayInTheCalendarsZone)
{
    // 2024-03-04 03:00 UTC is Monday morning in Berlin and still Sunday evening in New York.
    const Date moment = utc({ 2024, 3, 4, 3, 0 });
    auto berlin = Calendar("Europe/Berlin").components(moment);
    auto newYork = Calendar("America/New_York").components(moment);
    ASSERT_TRUE(berlin && newYork);
    EXPECT_EQ(wall(Calendar("Europe/Berlin"), moment), "2024-03-04 04:00:00 +01");
    // Weekdays run from 1 for Sunday to 7 for Saturday, whatever the first day of the week is in
    // the zone's region.
    EXPECT_EQ(berlin->weekday, 2);
    EXPECT_EQ(wall(Calendar("America/New_York"), moment), "2024-03-03 22:00:00 -05");
    EXPECT_EQ(newYork->weekday, 1);

    struct Case {
        WallTime day;
        int weekday;
    };
    const Case cases[] = {
        { { 2024, 3, 3, 12, 0 }, 1 }, // Sunday
        { { 2024, 3, 6, 12, 0 }, 4 }, // Wednesday
        { { 2024, 3, 9, 12, 0 }, 7 }, // Saturday
        { { 2000, 2, 29, 12, 0 }, 3 }, // Tuesday, before the 2001 epoch
    };
    Calendar calendar("UTC");
    for (const auto& c : cases) {
        auto components = calendar.components(utc(c.day));
        ASSERT_TRUE(components);
        EXPECT_EQ(components->weekday, c.weekday) << c.day.year << "-" << c.day.month << "-" << c.day.day;
    }
    // A date that is not a number has no components, so the result is empty and holds no made-up
    // fields.
    EXPECT_FALSE(calendar.components(Date { std::numeric_limits<double>::quiet_NaN() }));
}

TEST(Calendar, AddingMinutesCountsElapsedTimeAcrossDaylightSavingChanges)
{
    Calendar berlin("Europe/Berlin");
    struct Case {
        WallTime start;
        long minutes;
        const char* expectedWall;
    };
    // The arithmetic happens on the absolute line. 01:30 +01 on 31 March is 00:30 UTC; an hour
    // later it is 01:30 UTC, which the wall shows as 03:30 +02. In October 03:30 +01 is 02:30 UTC,
    // and 90 minutes earlier is 01:00 UTC, the second 02:00.
    const Case cases[] = {
        { { 2024, 3, 31, 1, 30 }, 60, "2024-03-31 03:30:00 +02" }, // the skipped hour is not counted
        { { 2024, 3, 31, 1, 0 }, 120, "2024-03-31 04:00:00 +02" },
        { { 2024, 10, 27, 2, 30 }, 60, "2024-10-27 02:30:00 +01" }, // first 02:30 + 1 h = second 02:30
        { { 2024, 10, 27, 3, 30 }, -90, "2024-10-27 02:00:00 +01" }, // back into the repeated hour
    };
    for (const auto& c : cases) {
        Date start = local("Europe/Berlin", c.start);
        auto end = berlin.addingMinutes(start, c.minutes);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->seconds - start.seconds, c.minutes * 60.0);
        EXPECT_EQ(wall(berlin, *end), c.expectedWall);
    }
}

TEST(Calendar, AddingDaysKeepsTheWallTime)
{
    struct Case {
        const char* zone;
        WallTime start;
        long days;
        const char* expectedWall;
        double expectedElapsedHours;
    };
    // Here the wall time is kept and the elapsed time gives way. A day that loses an hour takes 23
    // h and one that gains an hour takes 25 h. In the gap case 02:30 +01 is 01:30 UTC and the next
    // day's 03:00 +02 is 01:00 UTC, hence 23.5 h. From 31 January, 30 days pass through 29
    // February and end on 1 March.
    const Case cases[] = {
        { "Europe/Berlin", { 2024, 3, 30, 10, 0 }, 1, "2024-03-31 10:00:00 +02", 23 },
        { "Europe/Berlin", { 2024, 10, 26, 10, 0 }, 1, "2024-10-27 10:00:00 +01", 25 },
        { "Europe/Berlin", { 2024, 3, 30, 2, 30 }, 1, "2024-03-31 03:00:00 +02", 23.5 }, // gap: next existing time
        { "Europe/Berlin", { 2024, 4, 1, 10, 0 }, -2, "2024-03-30 10:00:00 +01", -47 },
        { "America/New_York", { 2024, 11, 2, 1, 30 }, 1, "2024-11-03 01:30:00 -04", 24 }, // first occurrence
        { "America/New_York", { 2024, 1, 31, 8, 15 }, 30, "2024-03-01 08:15:00 -05", 30 * 24 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.expectedWall);
        Calendar calendar(c.zone);
        Date start = local(c.zone, c.start);
        auto later = calendar.addingDays(start, c.days);
        ASSERT_TRUE(later);
        EXPECT_EQ(wall(calendar, *later), c.expectedWall);
        EXPECT_EQ(later->seconds - start.seconds, c.expectedElapsedHours * 3600.0);
    }
}

TEST(Calendar, NextMatchingIsStrictlyAfterAndFollowsDaylightSavingRules)
{
    struct Case {
        const char* zone;
        WallTime after;
        int afterSeconds;
        int hour, minute;
        const char* expectedWall;
        const char* what;
    };
    // In the "after the moved start" case, 02:30 does not exist on 31 March and its match is moved
    // to 03:00. The search starts exactly at 03:00, which is not strictly after itself, so the
    // answer is 02:30 on the next day.
    const Case cases[] = {
        { "Europe/Berlin", { 2024, 3, 4, 9, 59 }, 59, 10, 0, "2024-03-04 10:00:00 +01", "later the same day" },
        { "Europe/Berlin", { 2024, 3, 4, 10, 0 }, 0, 10, 0, "2024-03-05 10:00:00 +01", "equal is not after" },
        { "Europe/Berlin", { 2024, 3, 4, 10, 0 }, 1, 10, 0, "2024-03-05 10:00:00 +01", "just past" },
        { "Europe/Berlin", { 2024, 12, 31, 23, 0 }, 0, 0, 30, "2025-01-01 00:30:00 +01", "across the year" },
        { "Europe/Berlin", { 2024, 3, 31, 0, 0 }, 0, 2, 30, "2024-03-31 03:00:00 +02", "spring forward: 03:00" },
        { "Europe/Berlin", { 2024, 3, 31, 3, 0 }, 0, 2, 30, "2024-04-01 02:30:00 +02", "after the moved start" },
        { "America/New_York", { 2024, 3, 10, 0, 0 }, 0, 2, 30, "2024-03-10 03:00:00 -04", "spring forward: 03:00" },
        { "Europe/Berlin", { 2024, 10, 27, 0, 0 }, 0, 2, 30, "2024-10-27 02:30:00 +02", "fall back: first 02:30" },
        { "America/New_York", { 2024, 11, 3, 0, 0 }, 0, 1, 30, "2024-11-03 01:30:00 -04", "fall back: first 01:30" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + ": " + c.what);
        Calendar calendar(c.zone);
        auto next = calendar.nextMatching(local(c.zone, c.after).addingSeconds(c.afterSeconds), c.hour, c.minute);
        ASSERT_TRUE(next);
        EXPECT_EQ(wall(calendar, *next), c.expectedWall);
    }
}

TEST(Calendar, NextMatchingNeverGivesTheSecondOccurrenceOfARepeatedTime)
{
    struct Case {
        const char* zone;
        WallTime repeated;
        const char* nextDay;
    };
    const Case cases[] = {
        { "Europe/Berlin", { 2024, 10, 27, 2, 30 }, "2024-10-28 02:30:00 +01" },
        { "America/New_York", { 2024, 11, 3, 1, 30 }, "2024-11-04 01:30:00 -05" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        Calendar calendar(c.zone);
        // local() picks the first occurrence, so an offset of 3599 s lies one second before the
        // second one.
        Date first = local(c.zone, c.repeated);
        // From the first occurrence, from just after it and from inside the repeated hour, the next
        // match skips the second occurrence an hour later.
        for (double offset : { 0.0, 1.0, 3599.0 }) {
            auto next = calendar.nextMatching(first.addingSeconds(offset), c.repeated.hour, c.repeated.minute);
            ASSERT_TRUE(next);
            EXPECT_EQ(wall(calendar, *next), c.nextDay) << "offset " << offset;
            // The next day's match is 25 h away because the repeated hour lies in between, while
            // the skipped second occurrence would be just 3600 s away.
            EXPECT_GT(next->seconds - first.seconds, 3600.0 * 24);
        }
    }
}

TEST(Calendar, NextMatchingRefusesImpossibleTimes)
{
    Calendar calendar("UTC");
    // Hours run from 0 to 23 and minutes from 0 to 59. Without this refusal a search for a time no
    // day contains could not end in a match.
    EXPECT_FALSE(calendar.nextMatching(Date {}, 24, 0));
    EXPECT_FALSE(calendar.nextMatching(Date {}, 10, 60));
    EXPECT_FALSE(calendar.nextMatching(Date {}, -1, 0));
}

TEST(Calendar, ShortTimeStringUsesTheLocaleAndTheCalendarsZone)
{
    // 14:30 UTC is 16:30 in Berlin and 10:30 in New York, both on summer time.
    const Date moment = utc({ 2024, 7, 1, 14, 30 });
    EXPECT_EQ(Calendar("Europe/Berlin").shortTimeString(moment, "de_DE"), "16:30");
    EXPECT_EQ(Calendar("America/New_York").shortTimeString(moment, "de_DE"), "10:30");
    std::string american = Calendar("America/New_York").shortTimeString(moment, "en_US");
    // The start and the AM marker are checked apart, since the kind of space between them depends
    // on the locale data.
    EXPECT_EQ(american.rfind("10:30", 0), 0u) << american;
    EXPECT_NE(american.find("AM"), std::string::npos) << american;
}

TEST(Calendar, SystemTimeZoneIsInjectableAndFallsBackToTheHost)
{
    // Declared first so that its destructor restores the zone and TZ however the test ends.
    SystemZoneGuard guard;
    Calendar::setSystemTimeZone("America/New_York");
    Calendar made;
    EXPECT_EQ(made.timeZoneId(), "America/New_York");
    EXPECT_EQ(Calendar::systemTimeZone(), "America/New_York");
    EXPECT_EQ(Calendar("Europe/Berlin").timeZoneId(), "Europe/Berlin");

    // A calendar keeps the zone it was made with.
    Calendar::setSystemTimeZone("Asia/Tokyo");
    EXPECT_EQ(made.timeZoneId(), "America/New_York");
    EXPECT_EQ(Calendar().timeZoneId(), "Asia/Tokyo");

    Calendar::setSystemTimeZone({});
    // TZ changes while the process is running, so the host zone has to be looked up again and not
    // remembered from an earlier call.
    setenv("TZ", "Australia/Sydney", 1);
    EXPECT_EQ(Calendar::systemTimeZone(), "Australia/Sydney");
    EXPECT_EQ(Calendar().timeZoneId(), "Australia/Sydney");
}

// What a machine accepts as its zone: names of the time zone database as spelt there, never an offset
// (whose sign ICU and the C library read in opposite ways) nor another spelling.
TEST(Calendar, KnownTimeZonesAreTheDatabasesNames)
{
    struct Case {
        const char* zone;
        bool known;
    } cases[] = {
        { "UTC", true }, { "Europe/Berlin", true }, { "America/Argentina/Buenos_Aires", true },
        { "Etc/GMT+5", true }, { "US/Eastern", true },
        { "", false }, { "Mars/Olympus", false }, { "europe/berlin", false }, { "Europe/Berlin ", false },
        { "GMT+01:00", false }, { "UTC+1", false }, { ":Europe/Berlin", false }, { "../../etc/passwd", false },
        { "Etc/Unknown", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Calendar::isKnownTimeZone(c.zone), c.known) << "\"" << c.zone << "\"";
}

TEST(Calendar, CopiesAreIndependent)
{
    Calendar berlin("Europe/Berlin");
    Calendar copy = berlin;
    // Assigning over the copy must leave the source's zone alone, and the source must still be
    // usable for the further copy below.
    copy = Calendar("UTC");
    EXPECT_EQ(berlin.timeZoneId(), "Europe/Berlin");
    EXPECT_EQ(copy.timeZoneId(), "UTC");
    Calendar second(berlin);
    EXPECT_EQ(wall(second, utc({ 2024, 7, 1, 10, 0 })), "2024-07-01 12:00:00 +02");
}
