/*
 * Carries events from a source to its handler on a queue. post() claims the single pending
 * delivery under the mutex and queues it; deliver() later checks cancellation, arming and
 * suspension, then runs the handler with the mutex released. The suspend count, the arming number
 * and the in-flight flag are shared by all these steps, and through them resume(), cancel() and
 * shutDown() decide what a queued delivery may still do.
 */
#include "platform/dispatch/SourceCore.h"

#include "platform/dispatch/Internal.h"

#include <stdexcept>

namespace qsx::dispatch::detail {

SourceCore::SourceCore(Queue queue, std::string kind, Owner owner)
    : m_queue(std::move(queue))
    , m_kind(std::move(kind))
    , m_owner(owner)
{
    // Tests and prints the members, since the parameters have been moved from.
    if (!m_queue)
        throw std::logic_error("dispatch: " + m_kind + " on an invalid queue");
}

void SourceCore::setEventHandler(Block handler)
{
    std::lock_guard lock(m_mutex);
    if (!m_cancelled)
        m_handler = std::move(handler);
}

void SourceCore::setCancelHandler(Block handler)
{
    std::lock_guard lock(m_mutex);
    if (!m_cancelled)
        m_cancelHandler = std::move(handler);
}

void SourceCore::suspend()
{
    std::lock_guard lock(m_mutex);
    // A delivery already queued is not withdrawn; deliver() sees the count and keeps the event.
    ++m_suspendCount;
}

bool SourceCore::resume()
{
    bool deliverMissed = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_suspendCount == 0)
            throw std::logic_error("dispatch: " + m_kind + " resumed more often than suspended");
        // Only the step to zero starts the source: after create and one suspend() the count is 2,
        // so the first resume() returns false and the second true.
        if (--m_suspendCount > 0 || m_cancelled)
            return false;
        deliverMissed = m_missedWhileSuspended;
        m_missedWhileSuspended = false;
    }
    if (deliverMissed)
        post();
    return true;
}

bool SourceCore::cancel()
{
    Block cancelHandler;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return false;
        m_cancelled = true;
        m_handler = nullptr;
        // The handler is still running, so its delivery must queue the cancel handler afterwards.
        if (m_inFlight) {
            m_cancelHandlerDeferred = true; // the delivery queues it when the event handler returns
        } else {
            cancelHandler = std::move(m_cancelHandler);
            m_cancelHandler = nullptr;
        }
    }
    if (cancelHandler)
        m_queue.async(std::move(cancelHandler));
    return true;
}

void SourceCore::shutDown()
{
    Block handler, cancelHandler;
    std::unique_lock lock(m_mutex);
    m_cancelled = true;
    // Released outside the lock below: their captures' destructors may use this source.
    handler = std::move(m_handler);
    m_handler = nullptr;
    // A cancel() made while the event handler ran still owes its cancel handler: the delivery under
    // way, which holds this core, queues it once that handler returns. Otherwise it is dropped.
    if (!m_cancelHandlerDeferred) {
        cancelHandler = std::move(m_cancelHandler);
        m_cancelHandler = nullptr;
    }
    // Waiting on the handler's own thread would never end, as m_inFlight clears only after the
    // handler returns.
    if (m_inFlightThread != std::this_thread::get_id())
        m_handlerReturned.wait(lock, [&] { return !m_inFlight; });
    lock.unlock();
}

bool SourceCore::isCancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

void SourceCore::post()
{
    std::uint64_t arming;
    {
        std::lock_guard lock(m_mutex);
        // Three events before the delivery runs give one handler call: the first claims it, the
        // other two return here.
        if (m_cancelled || m_deliveryPending)
            return;
        arming = claimDeliveryLocked();
    }
    postDelivery(arming);
}

void SourceCore::rearmLocked()
{
    ++m_arming;
    // Lets the new arming post at once, though a void delivery may still be queued.
    m_deliveryPending = false;
    m_missedWhileSuspended = false;
}

std::uint64_t SourceCore::claimDeliveryLocked()
{
    // Each claim must be followed by postDelivery(); otherwise the flag stays set and later events
    // are dropped as coalesced.
    m_deliveryPending = true;
    return m_arming;
}

void SourceCore::postDelivery(std::uint64_t arming)
{
    std::weak_ptr<SourceCore> weak = weak_from_this();
    // Captured only to keep an ownerless core alive until its block has run.
    std::shared_ptr<SourceCore> held = m_owner == Owner::deliveries ? shared_from_this() : nullptr;
    m_queue.async([weak = std::move(weak), held = std::move(held), arming] {
        if (auto core = weak.lock())
            core->deliver(arming);
    });
}

void SourceCore::deliver(std::uint64_t arming)
{
    Block handler;
    bool run = false;
    {
        std::lock_guard lock(m_mutex);
        // A delivery posted under arming 1 must not clear the flag that belongs to arming 2.
        // Clearing it before the handler runs lets an event during the handler queue another
        // delivery.
        if (arming == m_arming)
            m_deliveryPending = false;
        if (m_cancelled || arming != m_arming) {
            // cancelled or re-armed since this delivery was posted
        } else if (m_suspendCount > 0) {
            m_missedWhileSuspended = true;
        } else {
            run = true;
            m_inFlight = true;
            m_inFlightThread = std::this_thread::get_id();
            // A local copy stays valid if the handler itself calls cancel() or setEventHandler().
            handler = m_handler;
        }
    }
    if (run && handler)
        runGuarded(handler, "a " + m_kind + " of " + m_queue.label());
    // Releases the copy's captures before shutDown() can stop waiting.
    handler = nullptr;
    Block cancelHandler;
    {
        std::lock_guard lock(m_mutex);
        if (run) {
            m_inFlight = false;
            m_inFlightThread = {};
            m_handlerReturned.notify_all();
        }
        if (m_cancelled && m_cancelHandlerDeferred) {
            m_cancelHandlerDeferred = false;
            cancelHandler = std::move(m_cancelHandler);
            m_cancelHandler = nullptr;
        }
    }
    if (cancelHandler)
        m_queue.async(std::move(cancelHandler));
    delivered();
}

} // namespace qsx::dispatch::detail
