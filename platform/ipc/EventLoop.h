#pragma once
// The event loop under every Connection and Listener of a process; private to this library (tests may
// look at it).
//
// One epoll set is watched by a few threads (kLoopThreads), whatever the number of sockets: an idle
// connection costs a descriptor and some memory, never a thread. A socket is armed one-shot, so at
// most one loop thread handles it at a time, and it is re-armed when that thread is done with it; or,
// for a watch that asks for it (edgeTriggered()), it stays armed and each arrival is an event, which
// saves the re-arming call per event: such a watch keeps a second thread out itself (see
// Connection.cpp) and must read until it has seen everything there was, as a later event only comes
// with something new. Every thread takes one event per wait, so a thread that is held up (running a
// message handler, see Connection.cpp) holds up only the socket it is handling.
//
// Deadlines. Each watch has at most one deadline; the loop keeps them in one ordered set behind one
// timerfd, so a deadline costs no timer of its own. When it passes, expired() is called on a loop
// thread, possibly while another handles the same watch's socket.
#include "platform/core/Result.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace qsx::ipc::detail {

inline constexpr int kLoopThreads = 3;

using LoopClock = std::chrono::steady_clock;

class Watch {
public:
    enum class Next { Rearm, Keep, Pause, Remove };
    virtual ~Watch() = default;
    // The socket has something to read (or was shut down). Rearm: watch it again (an edge-triggered
    // watch: look again at once if something is left); Keep: an edge-triggered watch stays as it is;
    // Pause: stay registered but unarmed until rearm(); Remove: forget it (the loop drops its
    // reference).
    virtual Next ready(std::uint32_t events) = 0;
    // Whether the watch stays armed after an event (see above); fixed for the watch's life.
    virtual bool edgeTriggered() const { return false; }
    // The deadline passed. Must not block.
    virtual void expired() = 0;
    virtual int watchedDescriptor() const = 0;

private:
    friend class EventLoop;
    LoopClock::time_point m_deadline = LoopClock::time_point::max();
    bool m_registered = false;
};

class EventLoop {
public:
    // The process's loop, with its threads running; an error (EAGAIN) when not one of them could be
    // started. A thread that failed to start is tried again at the next call.
    static Result<EventLoop*> shared();

    // Starts watching (armed). The loop keeps `watch` alive until it is removed.
    Result<void> add(std::shared_ptr<Watch> watch);
    void rearm(Watch& watch);
    // Disarms the watch (as Next::Pause does) or arms it again, without taking the loop's lock: for a
    // watch whose descriptor its caller keeps open; on a watch removed meanwhile it does nothing. An
    // event already taken by a loop thread still reaches ready().
    void setArmed(Watch& watch, bool armed);
    // Stops watching now; a loop thread inside watch.ready() finishes it, and nothing is called after.
    void remove(Watch& watch);
    // Sets (or with time_point::max() clears) the watch's deadline.
    void setDeadline(Watch& watch, LoopClock::time_point deadline);

    // Whether another loop thread is waiting for events right now, so that the calling loop thread may
    // spend a while on one socket without leaving the others unwatched.
    bool anotherThreadWaits() const;
    // Loop threads running (for tests).
    int threadCount() const;

    struct State;

private:
    explicit EventLoop(State* state) : m_state(state) { }
    State* m_state; // leaked with the loop: its threads live as long as the process
};

} // namespace qsx::ipc::detail
