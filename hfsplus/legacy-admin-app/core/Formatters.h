#pragma once
// What the fields of QSXControl let be typed, and the display strings of its tables. The limits are
// those of the records the driver stores: a product user's name of 31 bytes plus terminator, a restart
// count of two digits, a warning of at most three digits.
#include <QString>
#include <QTime>

#include <cstdint>
#include <optional>
#include <string>

namespace qsx::control {

// The restart-count field: at most 2 characters, all decimal digits (empty allowed).
bool restartCountPartialValid(const QString& text);
// The warning-minutes field: at most 3 characters, all decimal digits (empty allowed).
bool warningMinutesPartialValid(const QString& text);
// The product user's name field: UTF-8 form at most 31 bytes, only A-Z, a-z and decimal digits.
bool userNamePartialValid(const QString& text);
// A stored name as the user-name field shows it: cut to its first 31 characters when its UTF-8 form
// is 32 bytes or more.
QString userNameForDisplay(const QString& name);
// The integer the restart-count field holds; nullopt (refused) when it holds none.
std::optional<std::uint32_t> restartCountValue(const QString& text);

// The warning-minutes field's value: the integer it holds; an empty field is accepted without a value
// (nullopt, true), anything else without an integer is refused (false).
bool showMessageMinuteValue(const QString& text, std::optional<std::uint32_t>* value);

// Fields cut to the stored records, in UTF-16 units: what may be typed (fewer than `limit` + 1
// characters) and how a longer stored text is shown (its first `limit` characters).
inline constexpr int kPartitionNameLimit = 35, kScheduleNameLimit = 31, kScheduleMessageLimit = 255;
bool fitsLimit(const QString& text, int limit);
QString cutToLimit(const QString& text, int limit);

// Minutes after midnight as a time of day and back (hour × 60 + minute). A time of day, not a date:
// on a day when the clocks change, a date at 02:30 may not exist and would come back as another time.
std::optional<QTime> minutesToTime(std::uint64_t minutes);
std::uint32_t timeToMinutes(const QTime& time);

// "Once only" (true) or "Repeating" (false), localized, and back (nullopt for any other text).
std::string frequencyString(bool onceOnly);
std::optional<bool> frequencyValue(const std::string& text);
// The days of a mask as their localized names joined by one blank, and back: each piece that is a
// day's name sets its bit, other pieces are ignored.
std::string scheduleDayString(std::uint64_t mask);
std::uint32_t scheduleDayMask(const std::string& text);

// A size in MB: above 999 "%.2f GB" of the size / 1000, else "%u MB" (the localized formats).
std::string keepvaultSizeStringValue(std::uint64_t megabytes);
// Minutes after midnight as "%02u:%02u".
std::string hourMinuteTimeStringValue(std::uint64_t minutes);
// The localized names of the days of a mask (Monday 0x02 ... Sunday 0x80), joined by `separator`.
std::string daysScheduled(std::uint64_t mask, const std::string& separator = ", ");

} // namespace qsx::control
