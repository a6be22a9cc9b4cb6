#include "QSXSchedule.h"

#include "QSXConstants.h"

#include <algorithm>
#include <array>
#include <limits>

namespace qsx {

namespace {

constexpr std::uint64_t kMinutesPerDay = 1440;
constexpr std::uint64_t kLastMinuteOfDay = kMinutesPerDay - 1;
// Two windows must be at least this far apart; a window also lasts at least this long.
constexpr std::uint64_t kGapMinutes = 10;
constexpr std::uint64_t kDefaultWarningMinutes = 5;
constexpr std::uint64_t kMaximumWarningMinutes = 999;
constexpr std::uint64_t kLowestRecurringMask = 2;
constexpr std::uint64_t kHighestRecurringMask = 254;
constexpr int kDaysPerWeek = 7;

// A value stored under the key; a nil value counts as absent, as it does for an Objective-C lookup.
const Value* lookup(const Dictionary& schedule, const char* key)
{
    const Value* value = find(schedule, key);
    return value && !value->isNil() ? value : nullptr;
}

const Value* number(const Dictionary& schedule, const char* key)
{
    const Value* value = lookup(schedule, key);
    return value && value->isNumber() ? value : nullptr;
}

std::uint64_t unsignedValue(const Dictionary& schedule, const char* key)
{
    const Value* value = lookup(schedule, key);
    return value ? value->uint64Value() : 0;
}

bool isYes(const Dictionary& schedule, const char* key)
{
    const Value* value = number(schedule, key);
    return value && value->boolValue();
}

// The bit of a day numbered Monday 0 to Sunday 6, counted cyclically.
std::uint64_t dayBit(int day)
{
    day = ((day % kDaysPerWeek) + kDaysPerWeek) % kDaysPerWeek;
    return std::uint64_t { 0x02 } << day;
}

// The bit of a Gregorian weekday, 1 = Sunday to 7 = Saturday.
std::uint64_t weekdayBit(int weekday) { return weekday == 1 ? 0x80 : std::uint64_t { 1 } << (weekday - 1); }

struct Window {
    std::uint64_t mask, start, end, tail;
    bool wraps;

    explicit Window(const Dictionary& schedule)
        : mask(unsignedValue(schedule, kScheduleDayOfWeekKey))
        , start(unsignedValue(schedule, kScheduleStartTimeKey))
        , end(unsignedValue(schedule, kScheduleEndTimeKey))
        // Saturating: a corrupt end near 2^64 must not wrap around to a small tail.
        , tail(end > std::numeric_limits<std::uint64_t>::max() - kGapMinutes ? std::numeric_limits<std::uint64_t>::max()
                                                                             : end + kGapMinutes)
        , wraps(start >= end)
    {
    }

    bool runsOn(int day) const { return (mask & dayBit(day)) != 0; }
    // The tail passes the midnight after the end's day.
    bool tailPassesMidnight() const { return tail >= kMinutesPerDay; }
};

// Whether the window b, on day k + offset, comes within the gap of the window a starting on day k.
bool overlapsOnDay(const Window& a, const Window& b, int k)
{
    // b two days earlier: b wraps and its tail passes the second midnight into a's day.
    if (b.runsOn(k - 2) && b.wraps && b.tailPassesMidnight() && a.start < b.tail - kMinutesPerDay)
        return true;
    // b the day before, wrapping into a's day; a tail that passes the midnight after a's day covers
    // all of it.
    if (b.runsOn(k - 1) && b.wraps && (b.tailPassesMidnight() || a.start < b.tail))
        return true;
    // b the day before, not wrapping, with only its tail reaching into a's day.
    if (b.runsOn(k - 1) && !b.wraps && b.tailPassesMidnight() && a.start < b.tail - kMinutesPerDay)
        return true;
    // The same day: whichever starts later must start before the earlier one's tail; a wrapping
    // window covers the rest of the day.
    if (b.runsOn(k)) {
        if (b.start < a.start) {
            if (a.start < (b.wraps ? kMinutesPerDay : b.tail))
                return true;
        } else if (b.start == a.start || b.start < (a.wraps ? kMinutesPerDay : a.tail)) {
            return true;
        }
    }
    // The mirror images: b the day after or two days after a's day.
    if (b.runsOn(k + 1) && !a.wraps && a.tailPassesMidnight() && b.start < a.tail - kMinutesPerDay)
        return true;
    if (b.runsOn(k + 1) && a.wraps && (a.tailPassesMidnight() || b.start < a.tail))
        return true;
    if (b.runsOn(k + 2) && a.wraps && a.tailPassesMidnight() && b.start < a.tail - kMinutesPerDay)
        return true;
    return false;
}

// Start and end present as numbers and within the day.
bool hasValidTimes(const Dictionary& schedule)
{
    const Value* start = number(schedule, kScheduleStartTimeKey);
    const Value* end = number(schedule, kScheduleEndTimeKey);
    return start && end && start->uint64Value() <= kLastMinuteOfDay && end->uint64Value() <= kLastMinuteOfDay;
}

} // namespace

bool scheduleDayOfWeekIsValid(const Dictionary& schedule)
{
    const Value* days = number(schedule, kScheduleDayOfWeekKey);
    if (!days)
        return false;
    std::uint64_t mask = days->uint64Value();
    if (isYes(schedule, kScheduleOnceOnlyKey)) {
        static constexpr std::array<std::uint64_t, 7> singleDays { 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80 };
        return std::find(singleDays.begin(), singleDays.end(), mask) != singleDays.end();
    }
    // The bit 0x01 names no day but may accompany day bits.
    return mask >= kLowestRecurringMask && mask <= kHighestRecurringMask;
}

bool scheduleIsActive(const Dictionary& schedule)
{
    const Value* active = lookup(schedule, kScheduleActiveKey);
    if (!active)
        return true;
    return active->isNumber() && active->boolValue();
}

std::uint64_t scheduleWarningMinutes(const Dictionary& schedule)
{
    const Value* minutes = number(schedule, kScheduleWarningMinutesKey);
    if (!minutes)
        return kDefaultWarningMinutes;
    return std::clamp(minutes->uint64Value(), kDefaultWarningMinutes, kMaximumWarningMinutes);
}

bool scheduleOverlapsSchedule(const Dictionary& schedule, const Dictionary& other)
{
    const Value* uuid = lookup(schedule, kScheduleUUIDKey);
    const Value* otherUuid = lookup(other, kScheduleUUIDKey);
    if (uuid && otherUuid && *uuid == *otherUuid)
        return false;
    if (!scheduleIsActive(other))
        return false;
    Window a(schedule), b(other);
    for (int k = 0; k < kDaysPerWeek; ++k) {
        if (a.runsOn(k) && overlapsOnDay(a, b, k))
            return true;
    }
    return false;
}

std::uint64_t scheduleDurationInMinutes(const Dictionary& schedule)
{
    std::uint64_t start = unsignedValue(schedule, kScheduleStartTimeKey);
    std::uint64_t end = unsignedValue(schedule, kScheduleEndTimeKey);
    if (start > kLastMinuteOfDay || end > kLastMinuteOfDay)
        return 0;
    return end >= start ? end - start : end + kMinutesPerDay - start;
}

std::optional<Date> scheduleNextStartAfterDate(const Dictionary& schedule, std::optional<Date> date)
{
    return scheduleNextStartAfterDate(schedule, date, Calendar());
}

std::optional<Date> scheduleNextStartAfterDate(
    const Dictionary& schedule, std::optional<Date> date, const Calendar& calendar)
{
    const Value* days = number(schedule, kScheduleDayOfWeekKey);
    if (!date || !days || !hasValidTimes(schedule))
        return std::nullopt;
    std::uint64_t mask = days->uint64Value();
    if (mask < kLowestRecurringMask || mask > kHighestRecurringMask)
        return std::nullopt;
    std::uint64_t start = unsignedValue(schedule, kScheduleStartTimeKey);
    int hour = static_cast<int>(start / 60);
    int minute = static_cast<int>(start % 60);

    // Every mask in range has a day bit, so a week of candidates suffices; the calendar resolves the
    // daylight-saving cases (next existing time, first of a repeated time).
    Date after = *date;
    for (int i = 0; i < kDaysPerWeek; ++i) {
        auto candidate = calendar.nextMatching(after, hour, minute);
        if (!candidate)
            return std::nullopt;
        auto components = calendar.components(*candidate);
        if (!components)
            return std::nullopt;
        if (mask & weekdayBit(components->weekday))
            return candidate;
        after = *candidate;
    }
    return std::nullopt;
}

std::optional<Date> scheduleEndDateFromStartDate(const Dictionary& schedule, std::optional<Date> date)
{
    return scheduleEndDateFromStartDate(schedule, date, Calendar());
}

std::optional<Date> scheduleEndDateFromStartDate(
    const Dictionary& schedule, std::optional<Date> date, const Calendar& calendar)
{
    if (!date || !hasValidTimes(schedule))
        return std::nullopt;
    // Equal start and end would be an empty window; it lasts the minimum gap instead.
    auto minutes = std::max(scheduleDurationInMinutes(schedule), kGapMinutes);
    return calendar.addingMinutes(*date, static_cast<long>(minutes));
}

std::optional<Date> scheduleWarningDateFromStartDate(const Dictionary& schedule, std::optional<Date> date)
{
    return scheduleWarningDateFromStartDate(schedule, date, Calendar());
}

std::optional<Date> scheduleWarningDateFromStartDate(
    const Dictionary& schedule, std::optional<Date> date, const Calendar& calendar)
{
    if (!date || !isYes(schedule, kScheduleWarnUserKey))
        return std::nullopt;
    return calendar.addingMinutes(*date, -static_cast<long>(scheduleWarningMinutes(schedule)));
}

} // namespace qsx
