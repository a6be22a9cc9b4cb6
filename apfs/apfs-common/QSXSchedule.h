#pragma once
// The operations on a ScheduleEntry dictionary (a maintenance window) shared by the administration
// application and quiescord, so that the editor and the daemon judge a schedule by the same rules.
//
// A schedule runs on the days of its "DayOfWeek" mask (Monday 0x02, Tuesday 0x04, ... Saturday 0x40,
// Sunday 0x80) from "StartTime" to "EndTime", both minutes after midnight. A window whose start is not
// before its end wraps into the next day; equal start and end is a 24-hour wrap for the overlap test.
// Two active windows must stay 10 minutes apart (the "tail" after each end).
//
// The operations never change the dictionary and never fail: a missing or mistyped value yields the
// default named per operation. Numbers are read as unsigned integers the way Foundation reads them;
// an absent number reads as 0. Date operations use the Gregorian calendar in the system time zone
// unless given a calendar.
#include "platform/core/Calendar.h"
#include "platform/core/Date.h"
#include "platform/core/Value.h"

#include <cstdint>
#include <optional>

namespace qsx {

// The day mask is present and a number; for a once-only schedule exactly one day bit, otherwise
// 2 to 254.
bool scheduleDayOfWeekIsValid(const Dictionary& schedule);

// Absent "ActivateSchedule" is active; a number is its truth value; anything else is inactive.
bool scheduleIsActive(const Dictionary& schedule);

// The warning lead in minutes, 5 to 999 (5 when absent or not a number).
std::uint64_t scheduleWarningMinutes(const Dictionary& schedule);

// Whether `other` comes within 10 minutes of `schedule` on the cyclic week. A schedule never overlaps
// itself (same "UUID"; two schedules without one are not the same) nor an inactive `other`; the
// activity of `schedule` itself is not considered.
bool scheduleOverlapsSchedule(const Dictionary& schedule, const Dictionary& other);

// (end - start) modulo 1440; 0 when either time is above 1439.
std::uint64_t scheduleDurationInMinutes(const Dictionary& schedule);

// The first start strictly after `date` on one of the schedule's days; nullopt without a date or a
// valid day mask and times. On a day that lacks the start time it starts at the next existing time;
// a start time that occurs twice counts only at its first occurrence, so a window never runs twice
// on the same night.
std::optional<Date> scheduleNextStartAfterDate(const Dictionary& schedule, std::optional<Date> date);
std::optional<Date> scheduleNextStartAfterDate(
    const Dictionary& schedule, std::optional<Date> date, const Calendar& calendar);

// `date` plus the duration in elapsed minutes, at least 10; nullopt without a date or valid times.
std::optional<Date> scheduleEndDateFromStartDate(const Dictionary& schedule, std::optional<Date> date);
std::optional<Date> scheduleEndDateFromStartDate(
    const Dictionary& schedule, std::optional<Date> date, const Calendar& calendar);

// `date` minus the warning minutes when "WarnUser" is YES; otherwise nullopt.
std::optional<Date> scheduleWarningDateFromStartDate(const Dictionary& schedule, std::optional<Date> date);
std::optional<Date> scheduleWarningDateFromStartDate(
    const Dictionary& schedule, std::optional<Date> date, const Calendar& calendar);

} // namespace qsx
