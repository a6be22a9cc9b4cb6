#pragma once
// Timer sources: an event handler submitted to a queue when a deadline passes, optionally repeating.
//
// A timer is created suspended; set its handlers and its timer, then resume() it. Suspension is
// counted: each suspend() needs a resume(). A fire that falls due while the timer is suspended is
// delivered once on resume.
//
// The start is either
// - a monotonic deadline (`TimerStart::afterDelay`): counts on the current clock's monotonic line and is
//   not moved by changes of the wall clock; or
// - a wall-clock Date (`TimerStart::at`): fires when the wall clock reaches it, fires at once if it is
//   already past, and is re-evaluated whenever the wall clock is set.
// A repeating timer fires every `interval` after its start; fires missed while the process could not run
// them (a clock jump, a busy queue) are coalesced into one. `leeway` is how late a fire may be; this
// implementation fires as soon as it can and keeps the value for the record.
//
// setTimer() on an armed timer replaces it, including a fire already submitted to the queue and not yet
// run. cancel() stops the timer for good: no event handler starts after it returns; the cancel handler
// runs once, on the queue, after an event handler that was running has returned, also when the source
// is destroyed meanwhile (a one-shot timer that cancels and drops itself from its own handler).
// Destroying the source without cancel() stops it the same way but drops the cancel handler, which
// usually captures the owner being destroyed; the destructor waits for a running event handler unless
// called from it.
//
// Errors: resume() more often than suspend() (the first resume included) throws std::logic_error.
#include "platform/core/Date.h"
#include "platform/dispatch/Queue.h"

#include <chrono>
#include <memory>

namespace qsx::dispatch {

class TimerStart {
public:
    static TimerStart afterDelay(std::chrono::nanoseconds delay) { return TimerStart(false, delay, {}); }
    static TimerStart now() { return afterDelay(std::chrono::nanoseconds(0)); }
    static TimerStart at(Date wallClock) { return TimerStart(true, {}, wallClock); }

    bool isWallClock() const { return m_wall; }
    std::chrono::nanoseconds delay() const { return m_delay; }
    Date date() const { return m_date; }

private:
    TimerStart(bool wall, std::chrono::nanoseconds delay, Date date) : m_wall(wall), m_delay(delay), m_date(date) { }
    bool m_wall;
    std::chrono::nanoseconds m_delay;
    Date m_date;
};

// An interval that makes the timer fire only once.
inline constexpr std::chrono::nanoseconds kTimerOneShot = std::chrono::nanoseconds::zero();

namespace detail {
struct TimerState;
}

class TimerSource {
public:
    explicit TimerSource(Queue queue);
    ~TimerSource();
    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    void setEventHandler(Block handler);
    void setCancelHandler(Block handler);
    void setTimer(TimerStart start, std::chrono::nanoseconds interval = kTimerOneShot,
                  std::chrono::nanoseconds leeway = std::chrono::nanoseconds::zero());

    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const;

private:
    std::shared_ptr<detail::TimerState> m_state;
};

} // namespace qsx::dispatch
