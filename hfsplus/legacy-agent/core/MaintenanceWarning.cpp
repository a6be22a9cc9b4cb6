/*
 * Plans the warning for the next maintenance and words its countdown. planWarning() takes the
 * start from a recorded window still ahead, or else from the earliest coming schedule, and derives
 * the countdown and notice times from it. countdownTick() and countdownText() then turn that start
 * and message into the text for a given moment. Nothing is stored between calls.
 */
#include "MaintenanceWarning.h"

#include <cmath>
#include <cstring>

namespace qsx::agent {

namespace {

bool matchesWindow(const QSXScheduleItem& item, const QSXMaintenance& window)
{
    return item.active && item.dayOfWeek == window.dayOfWeek && item.startHour == window.startHour
        && item.startMinute == window.startMinute && item.endHour == window.endHour
        && item.endMinute == window.endMinute;
}

std::string messageOf(const QSXScheduleItem& item)
{
    // The length is bounded by the array, so a message that fills it without a terminating zero is
    // still read correctly.
    return std::string(item.message, strnlen(item.message, sizeof(item.message)));
}

int itemCount(const QSXSchedule& schedule)
{
    // The recorded count is capped, so the loop in planWarning() never goes past kQSXMaxSchedules
    // entries.
    return schedule.numberOfSchedules < kQSXMaxSchedules ? schedule.numberOfSchedules : kQSXMaxSchedules;
}

} // namespace

std::optional<WarningPlan> planWarning(const WarningInput& input)
{
    std::optional<QSXScheduleItem> chosen;
    qsx::Date start;
    const bool windowRecorded = input.schedule && input.maintenance && input.maintenance->start != 0
        && input.maintenance->start < input.maintenance->end;
    // A recorded window whose start has passed is running or over: nothing is ahead of it to count
    // down to, so the schedules say what comes next.
    if (windowRecorded && qsx::Date::fromUnix(input.maintenance->start) > input.now) {
        start = qsx::Date::fromUnix(input.maintenance->start);
        for (int i = 0; i < kQSXMaxSchedules && !chosen; ++i)
            if (matchesWindow(input.schedule->schedules[i], *input.maintenance))
                chosen = input.schedule->schedules[i];
        // A window that matches no active schedule still gets a warning, 5 minutes ahead; its
        // empty message makes countdownText() use the default text.
        if (!chosen) {
            QSXScheduleItem standIn {};
            standIn.active = 1;
            standIn.warningMinutes = 5;
            chosen = standIn;
        }
    } else if (input.schedule) {
        double earliest = 0;
        for (int i = 0; i < itemCount(*input.schedule); ++i) {
            const QSXScheduleItem& item = input.schedule->schedules[i];
            if (!item.active)
                continue;
            const double next = input.nextStart(item);
            if (next <= input.now.seconds)
                continue;
            // With starts 500 and 300 seconds ahead, the second replaces the first; on a tie the
            // earlier entry stays.
            if (!chosen || next < earliest) {
                chosen = item;
                earliest = next;
            }
        }
        start = qsx::Date { earliest };
    }
    if (!chosen || !chosen->warningMinutes || !chosen->active || !input.frozen)
        return std::nullopt;
    WarningPlan plan;
    plan.start = start;
    const double warningAt = input.warningTime(*chosen, start.seconds);
    if (warningAt > 0)
        plan.countdownAt = qsx::Date { warningAt };
    plan.message = messageOf(*chosen);
    // A notice whose moment has passed is left out, whereas a countdown time in the past is kept
    // and its timer fires at once.
    if (start.addingSeconds(-kNoticeLead) > input.now)
        plan.noticeAt = start.addingSeconds(-kNoticeLead);
    return plan;
}

CountdownTick countdownTick(qsx::Date start, qsx::Date now)
{
    if (!(start > now))
        return CountdownTick { 0, true };
    // Whole seconds, as a calendar difference in minutes and seconds counts them.
    const long seconds = static_cast<long>(std::floor(start.seconds - now.seconds));
    // Rounds to the nearest minute: 89 seconds give 1, 90 give 2, and 29 give 0 without stopping.
    long minutes = seconds / 60;
    if (seconds % 60 >= 30)
        ++minutes;
    return CountdownTick { minutes, false };
}

std::string countdownText(const std::string& message, long minutes)
{
    const std::string text = message.empty() ? std::string(kDefaultCountdownText) : message;
    const std::string number = std::to_string(minutes);
    std::string out;
    // The message is data and not a format string: "%d" is replaced wherever it occurs, and other
    // percent signs are copied as they are.
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "%d") == 0) {
            out += number;
            i += 2;
        } else {
            out += text[i++];
        }
    }
    return out;
}

} // namespace qsx::agent
