/*
 * Runs event sources on one dedicated thread, under a recursive gate that callers on other threads
 * can also take. Adding, arming or enabling a source signals the loop, which sets a flag and wakes
 * the thread; the thread asks each enabled source for due work, then sleeps until the earliest
 * deadline or the next signal. The gate serialises actions, while a separate lock guards the flag
 * and the source list. Where both are held, the gate is taken first.
 */
#include "platform/kernel/libkern/WorkLoop.h"

#include "platform/kernel/libkern/Threads.h"

#include <algorithm>
#include <thread>
#include <vector>

OSDefineMetaClassAndAbstractStructors(IOEventSource, OSObject);
OSDefineMetaClassAndStructors(IOWorkLoop, OSObject);
OSDefineMetaClassAndStructors(IOTimerEventSource, IOEventSource);

// ---- IOEventSource -------------------------------------------------------------------------------

bool IOEventSource::init(OSObject* theOwner, Action theAction)
{
    if (!OSObject::init())
        return false;
    // Stored without a retain, so the owner has to stay alive as long as this source can still
    // call its action.
    owner = theOwner;
    action = theAction;
    return true;
}

void IOEventSource::enable()
{
    enabled = true;
    // The thread ignores the deadline of a disabled source, so it must be woken to read it again;
    // a timer armed while disabled fires now if its time has passed.
    signalWorkAvailable();
}

void IOEventSource::disable()
{
    enabled = false;
}

bool IOEventSource::isEnabled() const
{
    return enabled;
}

void IOEventSource::setAction(Action theAction)
{
    action = theAction;
}

IOWorkLoop* IOEventSource::getWorkLoop() const
{
    std::lock_guard lock(m_workLoopMutex);
    return m_workLoop;
}

void IOEventSource::setWorkLoop(IOWorkLoop* workLoop)
{
    std::lock_guard lock(m_workLoopMutex);
    m_workLoop = workLoop;
}

void IOEventSource::signalWorkAvailable()
{
    // Held across the signal so that a concurrent removal (which clears the pointer under this mutex)
    // cannot free the loop under us.
    std::lock_guard lock(m_workLoopMutex);
    if (m_workLoop)
        m_workLoop->signalWorkAvailable();
}

// ---- IOWorkLoop ----------------------------------------------------------------------------------

struct IOWorkLoop::State {
    IOLock* lock = nullptr; // guards the fields below; the thread sleeps on &workToDo
    bool workToDo = false;
    bool terminate = false;
    std::vector<IOEventSource*> sources; // retained
    IORecursiveLock* gate = nullptr;
    qsx::kernel::KernelThread thread;
    std::thread::id threadId;

    ~State()
    {
        if (lock)
            IOLockFree(lock);
        if (gate)
            IORecursiveLockFree(gate);
    }

    void run()
    {
        IOLockLock(lock);
        while (!terminate) {
            if (workToDo) {
                // Cleared before the sources are asked, so a signal that arrives during the pass
                // sets it again and causes another pass.
                workToDo = false;
                // The copy and its extra references let an action add or remove sources, even its
                // own, without upsetting the iteration or freeing an object still in use.
                std::vector<IOEventSource*> current = sources;
                for (auto* s : current)
                    s->retain();
                // The lock must go before the gate is taken: addEventSource and removeEventSource
                // hold the gate while they wait for the lock, so the opposite order could
                // deadlock.
                IOLockUnlock(lock);
                bool more = false;
                IORecursiveLockLock(gate);
                for (auto* s : current) {
                    if (s->isEnabled() && s->checkForWork())
                        more = true;
                }
                IORecursiveLockUnlock(gate);
                for (auto* s : current)
                    s->release();
                IOLockLock(lock);
                if (more)
                    workToDo = true;
                continue;
            }
            // Zero means nothing pending and is passed over: deadlines 0, 500 and 300 give 300.
            // nextDeadline runs with the lock held here, so an implementation must not signal the
            // loop.
            AbsoluteTime earliest = 0;
            for (auto* s : sources) {
                const AbsoluteTime d = s->isEnabled() ? s->nextDeadline() : 0;
                if (d && (!earliest || d < earliest))
                    earliest = d;
            }
            if (earliest) {
                if (IOLockSleepDeadline(lock, &workToDo, earliest, THREAD_UNINT) == THREAD_TIMED_OUT)
                    workToDo = true;
            } else {
                IOLockSleep(lock, &workToDo, THREAD_UNINT);
            }
        }
        IOLockUnlock(lock);
    }
};

IOWorkLoop* IOWorkLoop::workLoop()
{
    auto* loop = OSTypeAlloc(IOWorkLoop);
    if (loop && !loop->init()) {
        loop->release();
        return nullptr;
    }
    return loop;
}

bool IOWorkLoop::init()
{
    if (!OSObject::init())
        return false;
    auto state = std::make_shared<State>();
    state->lock = IOLockAlloc();
    state->gate = IORecursiveLockAlloc();
    if (!state->lock || !state->gate)
        return false;
    try {
        // The thread holds its own reference to the state and run() does not use the work loop
        // object, so the state lasts until run() has returned.
        state->thread = qsx::kernel::startKernelThread("IOWorkLoop", [state] { state->run(); });
    } catch (...) {
        return false;
    }
    state->threadId = state->thread.id();
    m_state = std::move(state);
    return true;
}

IOReturn IOWorkLoop::addEventSource(IOEventSource* source)
{
    if (!source || !m_state)
        return kIOReturnBadArgument;
    closeGate();
    IOReturn result = kIOReturnSuccess;
    IOWorkLoop* current = source->getWorkLoop();
    if (current == this) {
        // already here
    } else if (current) {
        result = kIOReturnBadArgument;
    } else {
        source->retain();
        source->setWorkLoop(this);
        IOLockLock(m_state->lock);
        m_state->sources.push_back(source);
        IOLockUnlock(m_state->lock);
        signalWorkAvailable(); // its deadline counts from now on
    }
    openGate();
    return result;
}

IOReturn IOWorkLoop::removeEventSource(IOEventSource* source)
{
    if (!source || !m_state)
        return kIOReturnBadArgument;
    closeGate();
    IOLockLock(m_state->lock);
    auto& sources = m_state->sources;
    auto it = std::find(sources.begin(), sources.end(), source);
    const bool found = it != sources.end();
    if (found)
        sources.erase(it);
    IOLockUnlock(m_state->lock);
    if (found)
        source->setWorkLoop(nullptr);
    openGate();
    if (!found)
        return kIOReturnBadArgument;
    // Released after the gate opens, because this may be the last reference and destroy the
    // source.
    source->release();
    return kIOReturnSuccess;
}

IOReturn IOWorkLoop::runAction(Action action, OSObject* target, void* arg0, void* arg1, void* arg2, void* arg3)
{
    if (!action)
        return kIOReturnBadArgument;
    closeGate();
    const IOReturn result = action(target, arg0, arg1, arg2, arg3);
    openGate();
    return result;
}

void IOWorkLoop::closeGate()
{
    IORecursiveLockLock(m_state->gate);
}

void IOWorkLoop::openGate()
{
    IORecursiveLockUnlock(m_state->gate);
}

bool IOWorkLoop::tryCloseGate()
{
    return IORecursiveLockTryLock(m_state->gate);
}

bool IOWorkLoop::inGate() const
{
    return IORecursiveLockHaveLock(m_state->gate);
}

bool IOWorkLoop::onThread() const
{
    return m_state && std::this_thread::get_id() == m_state->threadId;
}

void IOWorkLoop::signalWorkAvailable()
{
    IOLockLock(m_state->lock);
    m_state->workToDo = true;
    IOLockWakeup(m_state->lock, &m_state->workToDo, false);
    IOLockUnlock(m_state->lock);
}

void IOWorkLoop::free()
{
    if (m_state) {
        closeGate();
        IOLockLock(m_state->lock);
        std::vector<IOEventSource*> sources;
        sources.swap(m_state->sources);
        m_state->terminate = true;
        IOLockWakeup(m_state->lock, &m_state->workToDo, false);
        IOLockUnlock(m_state->lock);
        openGate();
        // Done without the lock: setWorkLoop takes the source's mutex, which a signalling source
        // holds while it waits for that lock.
        for (auto* s : sources) {
            s->setWorkLoop(nullptr);
            s->release();
        }
        // A thread cannot join itself; when detached, it still sees terminate and leaves run() on
        // its own.
        if (onThread())
            m_state->thread.detach();
        else
            m_state->thread.join();
        m_state.reset();
    }
    OSObject::free();
}

// ---- IOTimerEventSource --------------------------------------------------------------------------

IOTimerEventSource* IOTimerEventSource::timerEventSource(OSObject* owner, Action action)
{
    auto* timer = OSTypeAlloc(IOTimerEventSource);
    if (timer && !timer->init(owner, action)) {
        timer->release();
        return nullptr;
    }
    return timer;
}

bool IOTimerEventSource::init(OSObject* theOwner, Action theAction)
{
    // The cast only fits the base class's field; checkForWork casts back to the two-argument type
    // before calling.
    return IOEventSource::init(theOwner, reinterpret_cast<IOEventSource::Action>(theAction));
}

IOReturn IOTimerEventSource::setTimeout(UInt32 interval, UInt32 scaleFactor)
{
    AbsoluteTime deadline = 0;
    clock_interval_to_deadline(interval, scaleFactor, &deadline);
    return wakeAtTime(deadline);
}

IOReturn IOTimerEventSource::setTimeoutTicks(UInt32 ticks)
{
    return setTimeout(ticks, kTickScale);
}

IOReturn IOTimerEventSource::setTimeoutMS(UInt32 milliseconds)
{
    return setTimeout(milliseconds, kMillisecondScale);
}

IOReturn IOTimerEventSource::setTimeoutUS(UInt32 microseconds)
{
    return setTimeout(microseconds, kMicrosecondScale);
}

IOReturn IOTimerEventSource::wakeAtTimeTicks(UInt32 ticks)
{
    return wakeAtTime(static_cast<AbsoluteTime>(ticks) * kTickScale);
}

IOReturn IOTimerEventSource::wakeAtTimeMS(UInt32 milliseconds)
{
    // Widened before multiplying, so the product is computed in 64 bits: 5000 ms is 5,000,000,000
    // ns, more than the 4,294,967,295 that 32 bits can hold.
    return wakeAtTime(static_cast<AbsoluteTime>(milliseconds) * kMillisecondScale);
}

IOReturn IOTimerEventSource::wakeAtTimeUS(UInt32 microseconds)
{
    return wakeAtTime(static_cast<AbsoluteTime>(microseconds) * kMicrosecondScale);
}

IOReturn IOTimerEventSource::wakeAtTime(AbsoluteTime deadline)
{
    if (!action)
        return kIOReturnNoResources;
    {
        std::lock_guard lock(m_timerMutex);
        m_deadline = deadline ? deadline : 1; // 0 means "not armed"; time 0 has passed anyway
    }
    // The timer mutex is released before this call: the thread reads nextDeadline while holding
    // the loop's lock, and signalling needs that lock, so keeping the mutex could deadlock.
    signalWorkAvailable();
    return kIOReturnSuccess;
}

void IOTimerEventSource::cancelTimeout()
{
    std::lock_guard lock(m_timerMutex);
    // No signal is needed: the thread may still wake at the old time, but checkForWork then finds
    // 0 and does nothing.
    m_deadline = 0;
}

void IOTimerEventSource::enable()
{
    IOEventSource::enable();
}

void IOTimerEventSource::disable()
{
    cancelTimeout();
    IOEventSource::disable();
}

AbsoluteTime IOTimerEventSource::nextDeadline() const
{
    std::lock_guard lock(m_timerMutex);
    return m_deadline;
}

bool IOTimerEventSource::checkForWork()
{
    {
        std::lock_guard lock(m_timerMutex);
        // The exact time counts as due: with a deadline of 1000, uptime 999 leaves the timer armed
        // and 1000 fires it.
        if (!m_deadline || m_deadline > qsx::kernel::KernelClock::uptimeNanos())
            return false;
        // Disarmed before the action, which runs with the mutex released, so the action can arm
        // the timer again; clearing it afterwards would wipe out the new deadline.
        m_deadline = 0;
    }
    if (auto timerAction = reinterpret_cast<Action>(action))
        timerAction(owner, this);
    return false;
}
