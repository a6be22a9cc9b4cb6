#pragma once
// Dispatch groups: count outstanding work, run blocks when it is all done, or wait for it.
//
// Waits are measured on the current Clock's monotonic line and wake when that clock reports a change,
// so under a VirtualClock a 30 s wait ends when a test advances the clock by 30 s, and never because
// real time passed.
//
// Errors: leave() without a matching enter() throws std::logic_error.
#include "platform/dispatch/Queue.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace qsx::dispatch {

class Group {
public:
    Group();

    void enter();
    void leave();
    // Runs `block` on `queue` as part of the group.
    void async(const Queue& queue, Block block);
    // Submits `block` to `queue` once the group is empty (at once if it is empty now).
    void notify(const Queue& queue, Block block);

    // True when the group emptied, false when the time-out passed first.
    bool wait(std::chrono::nanoseconds timeout);
    // The same with an absolute deadline on the current clock's monotonic line.
    bool waitUntil(std::uint64_t monotonicDeadlineNanos);
    void waitForever();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace qsx::dispatch
