#pragma once
// Telling a set clock from time passing: between two looks, the wall clock and the monotonic clock
// move together unless someone set the time (the menu-bar clock, `date`, a time server).
#include "platform/core/Date.h"

#include <cstdint>

namespace qsx::agent {

class ClockSetDetector {
public:
    // The moment the detector starts from.
    ClockSetDetector(qsx::Date wall, std::uint64_t monotonicNanos) : m_wall(wall), m_monotonic(monotonicNanos) { }

    // True when the wall clock moved more than a second away from the monotonic one since the last look.
    bool clockWasSet(qsx::Date wall, std::uint64_t monotonicNanos);

private:
    qsx::Date m_wall;
    std::uint64_t m_monotonic;
};

} // namespace qsx::agent
