#pragma once
// What the schedule list and the schedule editor show of a ScheduleEntry's stored numbers: minutes
// after midnight as a time of day today, and the day mask as day names. Both directions, so that the
// editor's controls write the stored form back.
//
// The conflict alert is shared too: the list shows it when a schedule is switched on, the editor when
// it is saved, with the same words.
#include "apfs/admin-app/core/AppServices.h"
#include "platform/core/Date.h"
#include "platform/core/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace qsx::app {

// DateToHourMinuteTransformer.
// A number m: today (Gregorian, system time zone) at m / 60 : m % 60 : 00. Anything else: nullopt.
std::optional<Date> hourMinuteDate(const Value& minutes);
// A date: hour × 60 + minute of its local time. Anything else: nullopt.
std::optional<Value> hourMinuteMinutes(const Value& date);

// ScheduleDayToStringTransformer.
// A number: the localized short names of its day bits, Monday first, joined by one space ("" without
// day bits). Anything else: nullopt.
std::optional<std::string> scheduleDayString(const Value& mask);
// A string: the OR of the bits of the pieces (split at single spaces) that are a localized day name.
// Anything else: nullopt.
std::optional<Value> scheduleDayMask(const Value& text);

// The mask bit of day segment i (0 Monday ... 6 Sunday).
constexpr unsigned scheduleDayBit(int segment) { return 0x02u << segment; }

// Minutes after midnight as the locale's short time of today ("12:00", "12:00 PM").
std::string scheduleShortTime(const Value& minutes);
// The same short time as a time field's display format (Qt's letters: "HH:mm", "h:mm AP"), so that
// the editor shows its times as the list does.
std::string scheduleShortTimeFieldFormat();
// An ICU date pattern's time letters in Qt's: hours and minutes as they are, the day period as "AP";
// quoted and other text stays literal.
std::string timeFieldFormatOfPattern(std::string_view pattern);

// "Schedule conflicts." / "This schedule conflicts with "<name>" that runs from <start> to <end> on
// <days>. ...", warning style, one button "OK".
Alert scheduleConflictAlert(const Dictionary& other);

} // namespace qsx::app
