#pragma once
// Clocks. Product code never reads the host's clocks directly: it asks the process's current Clock,
// which is the real clock, or a VirtualClock that a test installs and advances. (The machine-wide clock
// page of a booted simulated Mac is another implementation of the same interface.)
//
// Two time lines exist, as on a Mac: the wall clock (a Date, can jump when someone sets it) and the
// monotonic clock (nanoseconds since an arbitrary origin, never jumps, used for delays and time-outs).
#include "platform/core/Date.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace qsx {

class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;                    // wall clock
    virtual std::uint64_t monotonicNanos() const = 0; // monotonic clock

    // Observers hear about every change of either time line (a virtual advance, a wall-clock set) so
    // that timers can re-evaluate. The returned token unregisters on destruction.
    using Observer = std::function<void()>;
    class Registration {
    public:
        virtual ~Registration() = default;
    };
    virtual std::unique_ptr<Registration> observe(Observer) { return nullptr; }
};

// The real host clocks (CLOCK_REALTIME, CLOCK_MONOTONIC).
Clock& realClock();

// The clock that product code uses; the real clock unless a test or the machine installed another.
Clock& currentClock();
// Installs `clock` as the current clock (nullptr restores the real clock). The caller keeps it alive.
void setCurrentClock(Clock* clock);

} // namespace qsx
