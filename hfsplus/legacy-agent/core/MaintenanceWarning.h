#pragma once
// The maintenance warning worked out from the driver's schedules and its recorded maintenance window:
// when the countdown window opens, what it says, when the system notice comes, and the minutes the
// countdown shows at each tick.
#include "hfsplus/Deliverables/Common/Headers/QSXData.h"

#include "platform/core/Date.h"

#include <functional>
#include <optional>
#include <string>

namespace qsx::agent {

inline constexpr const char* kDefaultCountdownText = "The computer will go into maintenance mode in %d minute(s).";
inline constexpr const char* kNoticeTitle = "Quiescor Maintenance Mode";
inline constexpr const char* kNoticeText = "The computer will go into maintenance mode in 2 minutes.";
// The notice comes this long before the start; it disappears by itself after kNoticeTimeout.
inline constexpr double kNoticeLead = 120;
inline constexpr double kNoticeTimeout = 30;
// The countdown window ticks this often.
inline constexpr double kCountdownInterval = 5;

struct WarningInput {
    bool frozen = true;
    // Each record only when its read succeeded.
    std::optional<QSXSchedule> schedule;
    std::optional<QSXMaintenance> maintenance;
    qsx::Date now;
    // The item's next start (absolute time, 0 for none); the schedule rules' QSXScheduleNextStartTime.
    std::function<double(const QSXScheduleItem&)> nextStart;
    // The item's warning time for a start (0 for none); QSXScheduleWarningTime.
    std::function<double(const QSXScheduleItem&, double start)> warningTime;
};

struct WarningPlan {
    qsx::Date start;
    // When the countdown window opens (may be past: it then opens at once); none without a warning time.
    std::optional<qsx::Date> countdownAt;
    // The countdown text with its "%d" placeholders; empty for the default text.
    std::string message;
    // When the system notice comes; none when the start is less than two minutes away.
    std::optional<qsx::Date> noticeAt;
};

// None: no countdown and no notice (thawed, no window ahead, or no warning minutes).
std::optional<WarningPlan> planWarning(const WarningInput& input);

struct CountdownTick {
    long minutes = 0;
    // The start has come: the window shows 0 and the ticks stop.
    bool stop = false;
};

// Whole minutes left, rounded to the nearest (30 s and more count up).
CountdownTick countdownTick(qsx::Date start, qsx::Date now);

// The text with every "%d" replaced by the minutes; nothing else in it is interpreted, so an
// administrator's "%s" or "%n" stays literal text. An empty message gives the default text.
std::string countdownText(const std::string& message, long minutes);

} // namespace qsx::agent
