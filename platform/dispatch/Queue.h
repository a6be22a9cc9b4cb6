#pragma once
// Dispatch queues: blocks submitted to a queue run on threads the queue provides.
//
// - A serial queue runs one block at a time, in submission order.
// - A concurrent queue runs up to `width` blocks at once, in submission order of their start. A barrier
//   block waits until every block submitted before it has finished, runs alone, and holds back
//   everything submitted after it.
// - A serial queue may target a concurrent queue (one level only). Each of its blocks is then one item
//   of the target: a barrier on the target waits for the serial queue's running block and for its blocks
//   submitted before the barrier, and holds back its blocks submitted after it; the serial queue keeps
//   its order throughout.
// - The main queue is serial; its blocks run on whatever thread the installed MainQueueDriver drains it
//   (see MainQueueDriver.h). Until a driver is installed its blocks wait.
//
// Blocks may block for a long time (authorization, child processes, long group waits). Every block that
// starts gets a thread of its own, so a blocked block never holds back another queue: threads are not
// sized by cores. A concurrent queue's width only caps how many of its own items run at once.
//
// Time is always the process's current Clock (platform/core/Clock.h): `after` counts on its monotonic
// line, so a VirtualClock moves it.
//
// Errors: `sync`/`barrierSync` onto a queue whose block the calling thread is already running, or onto a
// serial queue from a barrier of its target, would deadlock; they throw std::logic_error instead. An exception escaping an async block is caught and
// logged; one escaping a sync block is rethrown to the caller.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qsx::dispatch {

using Block = std::function<void()>;

namespace detail {
struct QueueState;
}

class Queue {
public:
    // Cap on the blocks a concurrent queue runs at once. Wide on purpose: blocks block.
    static constexpr int kDefaultWidth = 64;

    // An invalid queue; only assignment and `operator bool` are allowed on it.
    Queue() = default;

    static Queue serial(std::string label);
    // A serial queue whose blocks are items of `target`, which must be a concurrent queue
    // (std::invalid_argument otherwise).
    static Queue serial(std::string label, const Queue& target);
    static Queue concurrent(std::string label, int width = kDefaultWidth);
    // The process-wide concurrent queue. A barrier on it behaves as a plain block: it is shared by
    // everything, so nobody may stop it.
    static Queue global();
    static Queue main();

    const std::string& label() const;
    bool isSerial() const;
    bool isMain() const;
    explicit operator bool() const { return m_state != nullptr; }

    void async(Block block) const;
    void sync(const Block& block) const;
    // On a serial queue these are async/sync.
    void barrierAsync(Block block) const;
    void barrierSync(const Block& block) const;
    // Serial queues other than the main queue: runs `block` on the calling thread as a block of this
    // queue, when it could start at once (nothing of the queue queued or running, its target free) and
    // returns true after it ran; returns false, without running it, otherwise. Saves a thread hand-off
    // for whoever would submit a block and have nothing to do until it is done.
    bool tryRunHere(const Block& block) const;
    // Submits `block` after `delay` on the current clock's monotonic line.
    void after(std::chrono::nanoseconds delay, Block block) const;
    // Submits `block` once the current clock's monotonic line reaches `monotonicNanos` (at once when it
    // already has): for a delay counted from an earlier moment than the call.
    void atMonotonic(std::uint64_t monotonicNanos, Block block) const;

    // Whether the calling thread is running a block of this queue (for a concurrent queue: a block of
    // it or of a serial queue that targets it).
    bool isCurrent() const;

    friend bool operator==(const Queue& a, const Queue& b) { return a.m_state == b.m_state; }

private:
    explicit Queue(std::shared_ptr<detail::QueueState> state) : m_state(std::move(state)) { }
    std::shared_ptr<detail::QueueState> m_state;
};

// Runs `fn` exactly once per `flag`, even when called from several threads at once.
class OnceFlag {
public:
    template<typename F>
    void callOnce(F&& fn) { std::call_once(m_flag, std::forward<F>(fn)); }

private:
    std::once_flag m_flag;
};

template<typename F>
void once(OnceFlag& flag, F&& fn) { flag.callOnce(std::forward<F>(fn)); }

} // namespace qsx::dispatch
