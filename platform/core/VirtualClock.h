#pragma once
// A clock that moves only when a test moves it.
//
// It starts at a given wall-clock Date and monotonic 0 (or a given value). advance() moves both time
// lines by the same amount, as time passing does; setWall() moves only the wall clock, as someone
// setting the date does. Each change notifies every observer once, after the change is visible and
// outside the clock's lock, so an observer may read the clock or register and unregister observers.
//
// Thread-safe. A Registration may be destroyed from any thread, also from inside its own observer;
// once its destructor returns (from another thread) the observer is not running and will not run
// again. The clock may be destroyed before its registrations.
#include "platform/core/Clock.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace qsx {

namespace detail {
struct VirtualClockObservers;
}

class VirtualClock final : public Clock {
public:
    explicit VirtualClock(Date wallStart = Date {}, std::uint64_t monotonicStart = 0);
    ~VirtualClock() override;

    Date now() const override;
    std::uint64_t monotonicNanos() const override;
    std::unique_ptr<Registration> observe(Observer) override;

    // Moves both time lines forward by `seconds`. Time does not run backwards: a negative or NaN amount
    // changes nothing and notifies nobody.
    void advance(double seconds);
    // Sets the wall clock to `date` (forward or back); the monotonic clock stays.
    void setWall(Date date);

private:
    void notify();

    mutable std::mutex m_mutex;
    Date m_wall;
    std::uint64_t m_monotonic;
    std::shared_ptr<detail::VirtualClockObservers> m_observers;
};

} // namespace qsx
