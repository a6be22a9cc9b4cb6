#pragma once
// Signal sources: run a handler on a queue when the process receives a signal.
//
// Signals are read from a signalfd, which only sees signals that no thread would otherwise take: call
// blockSignalsAtStart() first thing in main(), before any thread exists, so that every thread inherits
// the mask. Child processes must get the default mask and dispositions back (the process API does that).
//
// A source is created suspended; set its handlers and resume() it. Each delivery of the signal runs the
// event handler once (signals arriving while one is pending are coalesced, as the kernel does). cancel()
// stops it: no event handler starts afterwards, and the cancel handler runs once on the queue. Two
// sources for the same signal compete: each delivery goes to one of them.
//
// Errors: blockSignalsAtStart returns the errno of pthread_sigmask (0 on success). resume() throws
// std::system_error when the signalfd or its thread cannot be made, std::logic_error when resumed more
// often than suspended.
#include "platform/dispatch/Queue.h"

#include <initializer_list>
#include <memory>

namespace qsx::dispatch {

[[nodiscard]] int blockSignalsAtStart(std::initializer_list<int> signals);

namespace detail {
struct SignalState;
}

class SignalSource {
public:
    SignalSource(int signal, Queue queue);
    // Cancels (dropping the cancel handler, as TimerSource does) and waits for a running handler unless
    // called from it.
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    void setEventHandler(Block handler);
    void setCancelHandler(Block handler);
    void resume();
    void suspend();
    void cancel();

    int signal() const { return m_signal; }

private:
    void startReader();

    int m_signal;
    std::shared_ptr<detail::SignalState> m_state;
};

} // namespace qsx::dispatch
