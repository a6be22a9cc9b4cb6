#pragma once
// Work loops and their event sources.
//
// A work loop is one kernel thread and a gate. Event sources added to it do their work on that thread
// with the gate closed, one at a time, so a driver's timer actions never run concurrently with each
// other or with runAction() calls made on other threads (which take the gate on the caller's thread).
// The gate is a recursive lock: code already in the gate may close it again.
//
// A timer event source calls action(owner, sender) once when its timeout comes. Arming it again
// (setTimeout*, wakeAtTime*) replaces a pending timeout; cancelTimeout() removes it; a timer that was
// cancelled, or re-armed for later, before its action started does not fire for the old time. Time is
// the kernel clock's (KernelClock.h).
//
// Ownership: addEventSource retains the source, removeEventSource releases it; freeing the work loop
// removes its sources and ends its thread. Never free a work loop from one of its own actions.
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/OSContainers.h"

#include <atomic>
#include <memory>
#include <mutex>

class IOWorkLoop;

class IOEventSource : public OSObject {
    OSDeclareAbstractStructors(IOEventSource);

public:
    typedef void (*Action)(OSObject* owner, ...);

    virtual bool init(OSObject* owner, Action action = nullptr);

    virtual void enable();
    virtual void disable();
    virtual bool isEnabled() const;

    OSObject* getOwner() const { return owner; }
    Action getAction() const { return action; }
    virtual void setAction(Action action);
    IOWorkLoop* getWorkLoop() const;

    // Called by the work loop when the source joins or leaves it.
    virtual void setWorkLoop(IOWorkLoop* workLoop);

    // Called on the work-loop thread with the gate closed: do what is due; true when there may be more
    // to do at once.
    virtual bool checkForWork() = 0;
    // The kernel-clock time at which this source next has work, or 0 when it has none pending.
    virtual AbsoluteTime nextDeadline() const { return 0; }

protected:
    using OSObject::init;
    // Tells the work loop to run checkForWork soon.
    void signalWorkAvailable();

    OSObject* owner = nullptr;
    Action action = nullptr;
    std::atomic<bool> enabled { true };

private:
    // Guards the work-loop pointer against concurrent removal.
    mutable std::mutex m_workLoopMutex;
    IOWorkLoop* m_workLoop = nullptr;
};

class IOWorkLoop : public OSObject {
    OSDeclareDefaultStructors(IOWorkLoop);

public:
    typedef IOReturn (*Action)(OSObject* target, void* arg0, void* arg1, void* arg2, void* arg3);

    // A new work loop with its thread running, or null.
    static IOWorkLoop* workLoop();
    bool init() override;

    // Both take the gate, so a source is never removed while its action runs on the work-loop thread
    // (unless the action itself removes it). kIOReturnBadArgument for null, or for a source that is
    // not on this loop (remove) or on another loop (add).
    virtual IOReturn addEventSource(IOEventSource* source);
    virtual IOReturn removeEventSource(IOEventSource* source);

    // Runs `action` on the calling thread with the gate closed.
    virtual IOReturn runAction(Action action, OSObject* target, void* arg0 = nullptr, void* arg1 = nullptr,
        void* arg2 = nullptr, void* arg3 = nullptr);

    virtual void closeGate();
    virtual void openGate();
    virtual bool tryCloseGate();
    // True when the calling thread is in the gate.
    virtual bool inGate() const;
    // True on the work loop's own thread.
    virtual bool onThread() const;

    // For event sources: wakes the thread to run checkForWork and re-read deadlines.
    void signalWorkAvailable();

protected:
    void free() override;

private:
    using OSObject::init;
    struct State;
    std::shared_ptr<State> m_state;
};

class IOTimerEventSource : public IOEventSource {
    OSDeclareDefaultStructors(IOTimerEventSource);

public:
    typedef void (*Action)(OSObject* owner, IOTimerEventSource* sender);

    static IOTimerEventSource* timerEventSource(OSObject* owner, Action action = nullptr);
    virtual bool init(OSObject* owner, Action action = nullptr);

    // Arms the timer `interval` from now, replacing a pending timeout. kIOReturnNoResources without an
    // action.
    virtual IOReturn setTimeoutTicks(UInt32 ticks);
    virtual IOReturn setTimeoutMS(UInt32 milliseconds);
    virtual IOReturn setTimeoutUS(UInt32 microseconds);
    virtual IOReturn setTimeout(UInt32 interval, UInt32 scaleFactor = kNanosecondScale);
    // Arms the timer for an absolute kernel-clock time.
    virtual IOReturn wakeAtTimeTicks(UInt32 ticks);
    virtual IOReturn wakeAtTimeMS(UInt32 milliseconds);
    virtual IOReturn wakeAtTimeUS(UInt32 microseconds);
    virtual IOReturn wakeAtTime(AbsoluteTime deadline);
    virtual void cancelTimeout();

    void enable() override;
    // Also cancels a pending timeout.
    void disable() override;

    bool checkForWork() override;
    AbsoluteTime nextDeadline() const override;

private:
    mutable std::mutex m_timerMutex;
    AbsoluteTime m_deadline = 0; // 0: not armed
};
