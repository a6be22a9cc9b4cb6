#pragma once
// What the fields of QSXControl let be typed, and the display strings of its tables. The limits are
// those of the records the driver stores: a product user's name of 31 bytes plus terminator, a restart
// count of two digits, a warning of at most three digits.
#include <QString>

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

// A size in MB: above 999 "%.2f GB" of the size / 1000, else "%u MB" (the localized formats).
std::string keepvaultSizeStringValue(std::uint64_t megabytes);
// Minutes after midnight as "%02u:%02u".
std::string hourMinuteTimeStringValue(std::uint64_t minutes);
// The localized names of the days of a mask (Monday 0x02 ... Sunday 0x80), joined by `separator`.
std::string daysScheduled(std::uint64_t mask, const std::string& separator = ", ");

} // namespace qsx::control
