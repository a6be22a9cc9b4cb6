#pragma once
// A moment in time as the simulated Mac's clock and property lists count it: seconds since
// 2001-01-01 00:00:00 UTC ("absolute time"), as a double, so that dates read from and written to
// property lists need no conversion. Unix time converts at the edges only.
#include <compare>
#include <cstdint>

namespace qsx {

struct Date {
    // Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
    static constexpr double kUnixEpochOffset = 978307200.0;

    double seconds = 0; // since 2001-01-01 00:00:00 UTC

    static constexpr Date fromUnix(double unixSeconds) { return Date { unixSeconds - kUnixEpochOffset }; }
    constexpr double unixSeconds() const { return seconds + kUnixEpochOffset; }
    constexpr Date addingSeconds(double s) const { return Date { seconds + s }; }

    friend constexpr auto operator<=>(const Date&, const Date&) = default;
};

} // namespace qsx
