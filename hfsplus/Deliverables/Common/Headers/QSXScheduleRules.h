#pragma once
// The rules for maintenance schedules, in two forms over the same logic.
//
// The record form works on the fixed-size QSXScheduleItem / QSXSchedule that cross to the driver; the
// dictionary form works on the ScheduleItemDictionary that the user interfaces edit. A dictionary
// becomes a record only through qsxScheduleItemFill, and the array-form checks go through it too, so
// both forms answer alike.
//
// Times of day are minutes after midnight (hour * 60 + minute). An item wraps past midnight when its
// start is not before its end; it then ends on the following day. The day mask names Monday 0x02 ...
// Sunday 0x80. Nothing here fails loudly: invalid input gives 0 (false), -1, nullptr or the time 0, and
// a start time of 0 means "no next window". Times are absolute times (seconds since 2001, UTC).
#include "QSXData.h"

#include "platform/core/Value.h"

#include <cstdint>
#include <functional>
#include <string>

using ScheduleItemDictionary = qsx::Dictionary;

// Record form. Results are 0/1 unless noted.
int QSXScheduleItemValidDuration(const QSXScheduleItem* item);      // valid times, at least 10 minutes
int QSXScheduleItemValidDayOfWeek(const QSXScheduleItem* item);     // mask valid for `onceOnly`
int QSXScheduleItemValidWarningMinute(const QSXScheduleItem* item); // 0 or 5..999
int QSXScheduleItemValidUUID(const QSXScheduleItem* item);          // not all zero
int QSXScheduleItemValid(const QSXScheduleItem* item);              // the four above, in that order
// 1 when an item in use has the same name and another uuid.
int QSXScheduleDuplicateName(const QSXSchedule* schedule, const QSXScheduleItem* item);
// Index of the first conflicting item of the earliest conflicting weekday (Monday first), or -1.
int QSXScheduleOverlap(const QSXSchedule* schedule, const QSXScheduleItem* item);
// The next start at or after now in the system time zone; 0 when there is none.
double QSXScheduleNextStartTime(const QSXScheduleItem* item);
// The end belonging to `startTime` (a day later when the end time is not after the start); 0 on failure.
double QSXScheduleNextEndTime(const QSXScheduleItem* item, double startTime);
// `startTime` minus the item's warning minutes; 0 on failure.
double QSXScheduleWarningTime(const QSXScheduleItem* item, double startTime);

// Keys of the dictionary form (distinct from the APFS generation's schedule keys).
inline constexpr const char* kScheduleItemNameKey = "_scheduleName";
inline constexpr const char* kScheduleItemStartTimeKey = "_startTime";
inline constexpr const char* kScheduleItemEndTimeKey = "_endTime";
inline constexpr const char* kScheduleItemDayOfWeekKey = "_dayOfWeek";
inline constexpr const char* kScheduleItemActivateScheduleKey = "_activateSchedule";
inline constexpr const char* kScheduleItemOnceOnlyKey = "_onceOnly";
inline constexpr const char* kScheduleItemInstallUpdatesKey = "_installUpdates";
inline constexpr const char* kScheduleItemShutdownAfterKey = "_shutdownAfter";
inline constexpr const char* kScheduleItemTakeoverMachineKey = "_takeoverMachine";
inline constexpr const char* kScheduleItemWarnUserKey = "_warnUser";
inline constexpr const char* kScheduleItemWarningMinutesKey = "_warningMinutes";
inline constexpr const char* kScheduleItemMessageKey = "_message";
inline constexpr const char* kScheduleItemScriptNameKey = "_scriptName";
inline constexpr const char* kScheduleItemRunScriptKey = "_runScript";
inline constexpr const char* kScheduleItemUUIDKey = "uuid";

// Dictionary form.
// Writes the dictionary into `item`. Absent booleans are false; strings are cut on a character
// boundary and always terminated; the uuid is taken only when it parses; `inMaintenance` and the
// reserved bytes keep their values.
void qsxScheduleItemFill(const ScheduleItemDictionary& dict, QSXScheduleItem* item);
bool qsxScheduleItemValidName(const ScheduleItemDictionary& dict);
bool qsxScheduleItemValidWarningMinute(const ScheduleItemDictionary& dict); // absent ok, else 5..999
bool qsxScheduleItemValidDuration(const ScheduleItemDictionary& dict);
bool qsxScheduleItemValidDayOfWeek(const ScheduleItemDictionary& dict);
bool qsxScheduleItemValidUUID(const ScheduleItemDictionary& dict);
bool qsxScheduleItemValid(const ScheduleItemDictionary& dict);
std::string qsxScheduleItemStartTimeString(const ScheduleItemDictionary& dict);
std::string qsxScheduleItemEndTimeString(const ScheduleItemDictionary& dict);
std::string qsxScheduleItemDaysString(const ScheduleItemDictionary& dict); // "Mon, Wed, Sun"

// Array form over an array of ScheduleItemDictionary values.
bool qsxScheduleDuplicateName(const qsx::Array& array, const ScheduleItemDictionary& dict);
// The first conflicting element (a pointer into `array`), or nullptr.
const qsx::Value* qsxScheduleOverlap(const qsx::Array& array, const ScheduleItemDictionary& dict);

// Today at the given time of day, in the locale's short time style; "" for a time past 23:59.
std::string ScheduleTimeString(std::uint64_t minutes);

// The localized short day names come from a string table looked up by "Mon" ... "Sun". Until one is
// installed, or when it has no entry (""), the key itself is shown. An empty function restores that.
using ScheduleDayNameLookup = std::function<std::string(const std::string& key)>;
void setScheduleDayNameLookup(ScheduleDayNameLookup lookup);
