#pragma once
// The Gregorian calendar in a time zone, on ICU. The zone is the process's system time zone unless one
// is named; tests and the simulated machine inject the system zone with setSystemTimeZone().
//
// Wall times that do not exist (the hour skipped when clocks go forward) resolve to the next existing
// time; wall times that exist twice (the hour repeated when clocks go back) resolve to the first
// occurrence. Every operation returns std::nullopt instead of failing loudly.
#include "platform/core/Date.h"

#include <memory>
#include <optional>
#include <string>

namespace qsx {

struct DateComponents {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;   // 0..23
    int minute = 0; // 0..59
    int second = 0; // 0..59
    int weekday = 0; // 1 = Sunday ... 7 = Saturday (absolute, independent of the locale's first weekday)
};

class Calendar {
public:
    // A Gregorian calendar in the named zone ("Europe/Berlin", "UTC"), or in the system zone when empty.
    explicit Calendar(const std::string& timeZoneId = {});
    ~Calendar();
    Calendar(const Calendar&);
    Calendar& operator=(const Calendar&);

    std::string timeZoneId() const;

    std::optional<DateComponents> components(Date) const;
    // Composes a local wall time (weekday ignored). Gap: next existing time; repeated: first occurrence.
    std::optional<Date> date(int year, int month, int day, int hour, int minute, int second) const;
    // Adds calendar minutes (elapsed time) or calendar days (same wall time on the later day, moved by
    // the gap rule when that day lacks it).
    std::optional<Date> addingMinutes(Date, long minutes) const;
    std::optional<Date> addingDays(Date, long days) const;
    // The first moment strictly after `after` whose local time is hour:minute:00, taking the next
    // existing time on a day that lacks it, and never the second occurrence of a repeated time.
    std::optional<Date> nextMatching(Date after, int hour, int minute) const;

    // The local time of day of a date in the locale's short time style ("10:30", "10:30 AM"); the
    // process's default locale when none is named.
    std::string shortTimeString(Date, const std::string& localeId = {}) const;

    // The zone used by calendars constructed without a name, process-wide; a calendar keeps the zone it
    // was made with. Empty restores the host default (TZ, else /etc/localtime). systemTimeZone() names
    // the zone in effect, the host's when none was set.
    static void setSystemTimeZone(const std::string& timeZoneId);
    static std::string systemTimeZone();

    // Whether the name is a zone of the time zone database, as spelt there ("Europe/Berlin", "UTC",
    // "Etc/GMT+5"). Offsets such as "GMT+01:00" are not: ICU and the C library read their signs in
    // opposite ways, so a process's TZ would disagree with its calendars.
    static bool isKnownTimeZone(const std::string& timeZoneId);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace qsx
