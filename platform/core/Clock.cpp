/*
 * Serves time from the two host clocks, unless an installed clock pointer redirects currentClock()
 * to another implementation.
 */
#include "platform/core/Clock.h"

#include <atomic>
#include <time.h>

namespace qsx {

namespace {

class RealClock final : public Clock {
public:
    Date now() const override
    {
        timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        // A double near today's Unix time resolves only about a quarter of a microsecond, so the
        // last nanosecond digits are lost.
        return Date::fromUnix(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
    }

    std::uint64_t monotonicNanos() const override
    {
        timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Integer arithmetic keeps each nanosecond: 2 s and 5 ns give 2000000005.
        return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
    }
};

std::atomic<Clock*> s_current { nullptr };

} // namespace

Clock& realClock()
{
    // Never destroyed: threads may still ask for the time while the process exits.
    static RealClock* clock = new RealClock;
    return *clock;
}

Clock& currentClock()
{
    Clock* c = s_current.load(std::memory_order_acquire);
    return c ? *c : realClock();
}

void setCurrentClock(Clock* clock)
{
    // Pairs with the acquire load in currentClock(): a thread that sees the pointer also sees the
    // clock fully constructed.
    s_current.store(clock, std::memory_order_release);
}

} // namespace qsx
