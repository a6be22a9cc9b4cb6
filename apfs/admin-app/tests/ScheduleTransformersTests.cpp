// The schedule value transformers: the day mask as day names and back, minutes after midnight as a
// time of day today (local date, daylight-saving days included) and back, and the conflict alert the
// list and the editor share.
#include "apfs/admin-app/core/ScheduleTransformers.h"
#include "apfs/admin-app/tests/FakeServices.h"

#include "apfs/apfs-common/QSXConstants.h"
#include "platform/core/Calendar.h"
#include "platform/core/Clock.h"
#include "platform/core/VirtualClock.h"

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

class ScheduleTransformersTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        setCurrentClock(nullptr);
        Calendar::setSystemTimeZone("");
    }

    // The wall clock at `unixSeconds`, in the system zone `zone`.
    void at(double unixSeconds, const std::string& zone)
    {
        Calendar::setSystemTimeZone(zone);
        clock = std::make_unique<VirtualClock>(Date::fromUnix(unixSeconds));
        setCurrentClock(clock.get());
    }

    testing::ApplicationBundle bundle;
    std::unique_ptr<VirtualClock> clock;
};

TEST_F(ScheduleTransformersTest, DayMasksAndDayNamesBothWays)
{
    const struct {
        std::uint64_t mask;
        const char* text;
    } forward[] = {
        { 0x02 | 0x08, "Mon Wed" },
        { 0xFE, "Mon Tue Wed Thu Fri Sat Sun" }, // no "every day" form
        { 0x3E, "Mon Tue Wed Thu Fri" },         // nor "weekdays"
        { 0x80 | 0x02, "Mon Sun" },               // Monday first
        { 0x01, "" },                             // the bit of no day
        { 0x00, "" },
        { 0x100 | 0x40 | 0x01, "Sat" },           // bits above Sunday ignored
    };
    for (const auto& c : forward)
        EXPECT_EQ(scheduleDayString(Value(c.mask)), c.text) << c.mask;

    const struct {
        const char* text;
        std::uint64_t mask;
    } backward[] = {
        { "Wed Mon", 0x0A },
        { "", 0 },
        { "Mon Tue Wed Thu Fri Sat Sun", 0xFE },
        { "Sun  Sun", 0x80 },      // an empty piece and a repeat
        { "Mon Funday mon", 0x02 }, // unknown and differently cased pieces are ignored
        { "Mon,Tue", 0 },
    };
    for (const auto& c : backward) {
        auto mask = scheduleDayMask(Value(c.text));
        ASSERT_TRUE(mask) << c.text;
        EXPECT_TRUE(mask->isNumber());
        EXPECT_EQ(mask->uint64Value(), c.mask) << c.text;
    }

    EXPECT_FALSE(scheduleDayString(Value("Mon")));
    EXPECT_FALSE(scheduleDayString(Value()));
    EXPECT_FALSE(scheduleDayMask(Value(2)));
    EXPECT_FALSE(scheduleDayMask(Value()));
}

TEST_F(ScheduleTransformersTest, DayNamesComeFromTheStringTable)
{
    qsx::testing::TempDir dir;
    testing::useBundleWithStrings(dir.path(), Dictionary { { "Mon", Value("Mo") }, { "Tue", Value("Di") }, { "Sun", Value("So") } });
    EXPECT_EQ(scheduleDayString(Value(0x86)), "Mo Di So");
    EXPECT_EQ(scheduleDayMask(Value("So Mo"))->uint64Value(), 0x82u);
    // The English name of a translated day is no longer a day; an untranslated one still is.
    EXPECT_EQ(scheduleDayMask(Value("Mon Wed"))->uint64Value(), 0x08u);
}

TEST_F(ScheduleTransformersTest, MinutesAreATimeOfTheLocalToday)
{
    // 23:30 UTC on 2024-03-30 is already the 31st in Berlin, the day its clocks go forward at 02:00.
    at(1711841400, "Europe/Berlin");
    Calendar calendar;
    for (std::uint64_t m : { 0u, 59u, 60u, 119u, 180u, 720u, 1439u }) {
        SCOPED_TRACE(m);
        auto date = hourMinuteDate(Value(m));
        ASSERT_TRUE(date);
        auto parts = calendar.components(*date);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->year, 2024);
        EXPECT_EQ(parts->month, 3);
        EXPECT_EQ(parts->day, 31);
        EXPECT_EQ(parts->hour * 60 + parts->minute, static_cast<int>(m));
        EXPECT_EQ(parts->second, 0);
        EXPECT_EQ(hourMinuteMinutes(Value(*date)), Value(m));
    }
    // 00:30 and 03:30 are an hour of wall time apart but only 2 hours of elapsed time.
    EXPECT_EQ(hourMinuteDate(Value(210))->seconds - hourMinuteDate(Value(30))->seconds, 2 * 3600.0);
    // 02:30 does not exist that day: a later time, never an earlier one.
    auto skipped = hourMinuteMinutes(Value(*hourMinuteDate(Value(150))));
    ASSERT_TRUE(skipped);
    EXPECT_GE(skipped->uint64Value(), 180u);
    EXPECT_LT(skipped->uint64Value(), 240u);

    // The day clocks go back: 02:30 happens twice, and the first one counts (still summer time).
    at(1729980000, "Europe/Berlin"); // 2024-10-26 22:00 UTC, the 27th in Berlin
    EXPECT_EQ(hourMinuteDate(Value(150))->unixSeconds(), 1729989000.0); // 00:30 UTC
    EXPECT_EQ(hourMinuteMinutes(Value(Date::fromUnix(1729992600)))->uint64Value(), 150u); // the second 02:30

    // Booleans are numbers; anything else has no time.
    EXPECT_TRUE(hourMinuteDate(Value(true)));
    EXPECT_FALSE(hourMinuteDate(Value("720")));
    EXPECT_FALSE(hourMinuteDate(Value()));
    EXPECT_FALSE(hourMinuteMinutes(Value(720)));
    EXPECT_FALSE(hourMinuteMinutes(Value()));
}

// The editor's time fields take the list's short time as their display format.
TEST_F(ScheduleTransformersTest, ShortTimePatternsBecomeTimeFieldFormats)
{
    const struct {
        const char* pattern;
        const char* format;
    } cases[] = {
        { "HH:mm", "HH:mm" },
        { "H:mm", "H:mm" },
        { "h:mm a", "h:mm AP" },
        { "h:mm\u202fa", "h:mm\u202fAP" }, // a narrow no-break space before the day period
        { "a h:mm", "AP h:mm" },
        { "aaaa h:mm", "AP h:mm" },
        { "K:mm a", "h:mm AP" },
        { "kk:mm", "HH:mm" },
        { "H.mm 'Uhr'", "H.mm 'Uhr'" },
        { "HH'h'mm", "HH'h'mm" },
        { "h:mm B", "h:mm AP" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(timeFieldFormatOfPattern(c.pattern), c.format) << c.pattern;
}

TEST_F(ScheduleTransformersTest, TheConflictAlertNamesTheOtherWindowAcrossMidnight)
{
    at(1718000000, "America/New_York");
    const Dictionary night {
        { kScheduleNameKey, Value("Night") },
        { kScheduleStartTimeKey, Value(1380) },
        { kScheduleEndTimeKey, Value(60) },
        { kScheduleDayOfWeekKey, Value(0x80 | 0x40) },
    };
    const Alert alert = scheduleConflictAlert(night);
    EXPECT_EQ(alert.style, AlertStyle::Warning);
    EXPECT_EQ(alert.message, "Schedule conflicts.");
    EXPECT_EQ(alert.buttons, std::vector<std::string> { "OK" });
    const std::string start = Calendar().shortTimeString(*hourMinuteDate(Value(1380)));
    const std::string end = Calendar().shortTimeString(*hourMinuteDate(Value(60)));
    ASSERT_FALSE(start.empty());
    ASSERT_NE(start, end);
    EXPECT_EQ(alert.informativeText, "This schedule conflicts with \"Night\" that runs from " + start + " to " + end
            + " on Sat Sun. Two schedules have to be at least 10 minutes apart.");
}

} // namespace
} // namespace qsx::app
