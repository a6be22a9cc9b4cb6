/*
 * Compares how far both clocks moved between calls; each call's readings become the next baseline.
 */
#include "ClockWatch.h"

#include <cmath>

namespace qsx::agent {

bool ClockSetDetector::clockWasSet(qsx::Date wall, std::uint64_t monotonicNanos)
{
    const double wallMoved = wall.seconds - m_wall.seconds;
    const double monotonicMoved = static_cast<double>(monotonicNanos - m_monotonic) / 1e9;
    m_wall = wall;
    m_monotonic = monotonicNanos;
    // Wall +3600 s against monotonic +5 s differs by 3595, so true; setting back counts too.
    return std::fabs(wallMoved - monotonicMoved) > 1.0;
}

} // namespace qsx::agent
