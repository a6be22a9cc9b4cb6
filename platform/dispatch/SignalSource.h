#pragma once
// Signal sources: run a handler on a queue when the process receives a signal.
//
// Signals are read from a signalfd, which only sees signals that no thread would otherwise take: call
// blockSignalsAtStart() first thing in main(), before any thread exists, so that every thread inherits
// the mask. Child processes must get the default mask and dispositions back (the process API does that).
//
// A source is created suspended; set its handlers and resume() it. Each delivery of the signal runs the
// event handler once (signals arriving while one is pending are coalesced, as the kernel does; one that
// arrives while the source is suspended is delivered on resume). cancel() stops it: no event handler
// starts afterwards, and the cancel handler runs once on the queue. Two sources for the same signal
// compete: each delivery goes to one of them. The life cycle is the one timer sources have.
//
// Creating a source reads the signal from then on: the signalfd and the thread that reads it are made
// by create(), so that resume() cannot fail.
//
// Errors: blockSignalsAtStart returns the errno of pthread_sigmask (0 on success). create() returns
// NSPOSIXErrorDomain with a Darwin errno: EINVAL for a number that is not a signal one may catch, the
// code of signalfd or eventfd (EMFILE, ENFILE, ENOMEM) when a descriptor cannot be made, EAGAIN when
// the reading thread cannot start. A signal not blocked in the calling thread is logged (subsystem
// com.qsx.platform.dispatch, category library), since the source would then miss deliveries. An invalid queue
// throws std::logic_error, as does resume() more often than suspend().
#include "platform/core/Result.h"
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
    static Result<std::unique_ptr<SignalSource>> create(int signal, Queue queue);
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
    SignalSource(int signal, std::shared_ptr<detail::SignalState> state);

    int m_signal;
    std::shared_ptr<detail::SignalState> m_state;
};

} // namespace qsx::dispatch
