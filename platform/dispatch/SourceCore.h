#pragma once
// The life cycle that timer and signal sources share. Internal to platform/dispatch.
//
// A source is created suspended: its suspend count is one, and resume() and suspend() move it. An
// event that falls due while the count is above zero is kept, once, and delivered by the resume that
// brings the count back to zero. Events reach the source's queue as deliveries: at most one is on the
// queue at a time (events meanwhile coalesce into it), and a delivery runs the event handler once,
// unless the source was cancelled or re-armed after it was posted (each arming has a number; a
// delivery of an older one is void).
//
// cancel() is final: no event handler starts after it returns, and the cancel handler goes to the
// queue once, after an event handler that was running has returned. shutDown(), the owner's
// destructor, stops the source the same way but drops the cancel handler (it usually captures the
// owner being destroyed) unless a cancel() already owes it, and waits for a running event handler
// unless called from that handler.
//
// The owner (TimerSource, SignalSource) holds its core; deliveries on the queue hold it weakly, so a
// source destroyed with a delivery still queued is freed at once and that delivery does nothing.
// Queue::after's one-shot entries have no owner object: their deliveries hold them.
//
// The core's mutex also guards the derived source's own state; functions named ...Locked expect it
// held.
//
// Errors: resume() more often than suspend() (the first resume included) throws std::logic_error.
#include "platform/dispatch/Queue.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qsx::dispatch::detail {

class SourceCore : public std::enable_shared_from_this<SourceCore> {
public:
    enum class Owner { object, deliveries };

    // `kind` names the source in diagnostics ("timer source").
    SourceCore(Queue queue, std::string kind, Owner owner = Owner::object);
    virtual ~SourceCore() = default;
    SourceCore(const SourceCore&) = delete;
    SourceCore& operator=(const SourceCore&) = delete;

    const Queue& queue() const { return m_queue; }

    void setEventHandler(Block handler);
    void setCancelHandler(Block handler);
    void suspend();
    // True when this call set the source running (the count reached zero and it is not cancelled);
    // an event kept while it was suspended is then posted.
    bool resume();
    // False when it was cancelled already.
    bool cancel();
    void shutDown();
    bool isCancelled() const;

    // Posts a delivery of the current arming unless one is on the queue or the source is cancelled.
    void post();

    std::mutex& mutex() const { return m_mutex; }
    bool cancelledLocked() const { return m_cancelled; }
    bool suspendedLocked() const { return m_suspendCount > 0; }
    bool deliveryPendingLocked() const { return m_deliveryPending; }
    // A new arming: deliveries of earlier ones, queued or kept, are void.
    void rearmLocked();
    // Marks a delivery of the current arming as on its way; post it with postDelivery once unlocked.
    std::uint64_t claimDeliveryLocked();
    void postDelivery(std::uint64_t arming);

protected:
    // After each delivery, without the lock.
    virtual void delivered() { }

private:
    void deliver(std::uint64_t arming);

    const Queue m_queue;
    const std::string m_kind;
    const Owner m_owner;

    mutable std::mutex m_mutex;
    std::condition_variable m_handlerReturned;
    Block m_handler;
    Block m_cancelHandler;
    std::uint64_t m_arming = 0;
    int m_suspendCount = 1;
    bool m_cancelled = false;
    bool m_deliveryPending = false; // a delivery of the current arming is on the queue
    bool m_missedWhileSuspended = false;
    bool m_inFlight = false; // the event handler runs
    std::thread::id m_inFlightThread;
    bool m_cancelHandlerDeferred = false;
};

} // namespace qsx::dispatch::detail
