// The maintenance warning: which window is warned about, when the countdown and the notice come, the
// minutes the countdown shows and the text it shows them in.
#include "hfsplus/legacy-agent/core/MaintenanceWarning.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace qsx;
using namespace qsx::agent;

namespace {

const Date kNow = Date::fromUnix(1'800'000'000);

QSXScheduleItem item(std::uint16_t warningMinutes, const char* message = "", std::uint8_t startHour = 3)
{
    QSXScheduleItem i {};
    i.active = 1;
    i.warningMinutes = warningMinutes;
    i.dayOfWeek = 0x04;
    i.startHour = startHour;
    i.endHour = startHour + 1;
    std::strncpy(i.message, message, sizeof(i.message) - 1);
    return i;
}

// Next starts given per start hour, in seconds from now; the warning time is the start less the
// item's warning minutes, as the schedule rules compute it.
WarningInput input(std::vector<QSXScheduleItem> items, std::vector<double> startsFromNow)
{
    WarningInput in;
    in.now = kNow;
    QSXSchedule schedule {};
    schedule.numberOfSchedules = static_cast<std::uint16_t>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        schedule.schedules[i] = items[i];
    in.schedule = schedule;
    in.maintenance = QSXMaintenance {};
    in.nextStart = [items, startsFromNow](const QSXScheduleItem& it) {
        for (std::size_t i = 0; i < items.size(); ++i)
            if (std::memcmp(&items[i], &it, sizeof(it)) == 0)
                return startsFromNow[i] == 0 ? 0.0 : kNow.seconds + startsFromNow[i];
        return 0.0;
    };
    in.warningTime = [](const QSXScheduleItem& it, double start) { return start - it.warningMinutes * 60.0; };
    return in;
}

QSXMaintenance window(const QSXScheduleItem& like, double startFromNow)
{
    QSXMaintenance m {};
    m.start = static_cast<std::uint32_t>(kNow.unixSeconds() + startFromNow);
    m.end = m.start + 3600;
    m.dayOfWeek = like.dayOfWeek;
    m.startHour = like.startHour;
    m.startMinute = like.startMinute;
    m.endHour = like.endHour;
    m.endMinute = like.endMinute;
    return m;
}

} // namespace

TEST(MaintenanceWarning, CountdownMinutesRoundToTheNearestAndStopAtTheStart)
{
    struct Case {
        double secondsLeft;
        long minutes;
        bool stop;
    };
    const std::vector<Case> cases = {
        { 165, 3, false },
        { 135, 2, false },
        { 150, 3, false },
        { 149.9, 2, false },
        { 29, 0, false },
        { 7500, 125, false },
        { 7529, 125, false },
        { 0, 0, true },
        { -40, 0, true },
    };
    const Date start = kNow.addingSeconds(10'000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondsLeft);
        const CountdownTick tick = countdownTick(start, start.addingSeconds(-c.secondsLeft));
        EXPECT_EQ(tick.minutes, c.minutes);
        EXPECT_EQ(tick.stop, c.stop);
    }
}

TEST(MaintenanceWarning, TextReplacesEveryPlaceholderAndInterpretsNothingElse)
{
    EXPECT_EQ(countdownText("", 4), "The computer will go into maintenance mode in 4 minute(s).");
    EXPECT_EQ(countdownText("Save now: %d min (%d)", 12), "Save now: 12 min (12)");
    // An administrator's message is text, never a format: conversions other than %d stay as typed.
    EXPECT_EQ(countdownText("%s%n%x 100% in %d", 3), "%s%n%x 100% in 3");
    EXPECT_EQ(countdownText("no number", 3), "no number");
}

TEST(MaintenanceWarning, EarliestFutureScheduleIsWarnedAbout)
{
    const auto a = item(10, "A %d", 3), b = item(15, "B %d", 4), c = item(20, "C %d", 5);
    const auto plan = planWarning(input({ a, b, c }, { 0, 7200, 3600 }));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->start, kNow.addingSeconds(3600));
    EXPECT_EQ(plan->countdownAt, kNow.addingSeconds(3600 - 20 * 60));
    EXPECT_EQ(plan->noticeAt, kNow.addingSeconds(3600 - 120));
    EXPECT_EQ(plan->message, "C %d");

    // On equal starts the first item wins; inactive items are not looked at.
    auto inactive = item(5, "X", 6);
    inactive.active = 0;
    const auto tie = planWarning(input({ inactive, a, b }, { 60, 3600, 3600 }));
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->message, "A %d");
}

TEST(MaintenanceWarning, NothingWhenThawedOrWithoutWarningMinutesOrWindow)
{
    auto thawed = input({ item(10) }, { 3600 });
    thawed.frozen = false;
    EXPECT_FALSE(planWarning(thawed));
    EXPECT_FALSE(planWarning(input({ item(0) }, { 3600 })));
    EXPECT_FALSE(planWarning(input({ item(10) }, { 0 })));
    auto unread = input({ item(10) }, { 3600 });
    unread.schedule.reset();
    EXPECT_FALSE(planWarning(unread));
}

TEST(MaintenanceWarning, StartUnderTwoMinutesAwayGivesTheCountdownButNoNotice)
{
    const auto plan = planWarning(input({ item(5) }, { 100 }));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->countdownAt, kNow.addingSeconds(100 - 300));
    EXPECT_FALSE(plan->noticeAt);
}

TEST(MaintenanceWarning, RecordedWindowWinsAndStandsInWhenNoScheduleMatches)
{
    const auto matching = item(30, "Matched %d", 3);
    auto in = input({ item(10, "Other", 7), matching }, { 600, 86'400 });
    in.maintenance = window(matching, 3000);
    auto plan = planWarning(in);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->start, kNow.addingSeconds(3000));
    EXPECT_EQ(plan->message, "Matched %d");
    EXPECT_EQ(plan->countdownAt, kNow.addingSeconds(3000 - 30 * 60));

    // No schedule has the window's times: a 5-minute countdown with the default text.
    in.maintenance = window(item(30, "", 9), 3000);
    plan = planWarning(in);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->message, "");
    EXPECT_EQ(plan->countdownAt, kNow.addingSeconds(3000 - 5 * 60));
}

TEST(MaintenanceWarning, RecordedWindowWhoseStartHasPassedDoesNotCountDownFromZero)
{
    // The driver still records the window it opened this morning: the warning is for the next
    // scheduled start, never a countdown stuck at 0 for a window that is already over or running.
    const auto matching = item(30, "Matched %d", 3);
    auto in = input({ matching }, { 7200 });
    in.maintenance = window(matching, -600);
    const auto plan = planWarning(in);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->start, kNow.addingSeconds(7200));
    EXPECT_EQ(plan->countdownAt, kNow.addingSeconds(7200 - 30 * 60));
}
