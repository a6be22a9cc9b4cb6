#pragma once
// Kernel locks, sleeping on events, and delays.
//
// An event is any address; IOLockSleep releases the lock, waits for IOLockWakeup on the same address,
// and takes the lock again before returning. A wakeup reaches only threads already asleep on the
// event, so the sleeper checks its condition under the lock, sleeps, and checks again in a loop (a
// wakeup may also come for another reason on the same address: callers loop, as on the kernel).
//
// Every wait here (sleeping, a deadline, IOSleep, waiting for a contended lock) is a kernel wait for
// the virtual clock (KernelClock.h): deadlines are on the kernel clock, never on the host's clocks.
//
// Error contract: the allocators return null only when allocation fails; the other calls do not
// fail. Freeing a lock that is held or slept on is a programming error.
#include "platform/kernel/libkern/IOReturn.h"

typedef struct IOLockImpl IOLock;
typedef struct IORecursiveLockImpl IORecursiveLock;
typedef IOLock* IOLockRef;

typedef int wait_result_t;
typedef void* event_t;

// The kind of sleep (accepted and ignored: nothing interrupts a kernel wait here).
enum {
    THREAD_UNINT = 0,
    THREAD_INTERRUPTIBLE = 1,
    THREAD_ABORTSAFE = 2,
};

// The result of a sleep.
enum {
    THREAD_WAITING = -1,
    THREAD_AWAKENED = 0,
    THREAD_TIMED_OUT = 1,
    THREAD_INTERRUPTED = 2,
    THREAD_RESTART = 3,
};

IOLock* IOLockAlloc();
void IOLockFree(IOLock* lock);
void IOLockLock(IOLock* lock);
void IOLockUnlock(IOLock* lock);
bool IOLockTryLock(IOLock* lock);

// Sleeps on `event` with `lock` held by the caller; returns THREAD_AWAKENED.
int IOLockSleep(IOLock* lock, void* event, UInt32 interType);
// As IOLockSleep, but gives up at the kernel-clock `deadline` (absolute, KernelClock.h):
// THREAD_AWAKENED when woken, THREAD_TIMED_OUT when the deadline came first (at once when it has
// already passed).
int IOLockSleepDeadline(IOLock* lock, void* event, AbsoluteTime deadline, UInt32 interType);
// Wakes the threads asleep on `event` (only the longest sleeping one with oneThread). The caller
// normally holds `lock`, so that no sleeper can miss it.
void IOLockWakeup(IOLock* lock, void* event, bool oneThread);

IORecursiveLock* IORecursiveLockAlloc();
void IORecursiveLockFree(IORecursiveLock* lock);
void IORecursiveLockLock(IORecursiveLock* lock);
void IORecursiveLockUnlock(IORecursiveLock* lock);
bool IORecursiveLockTryLock(IORecursiveLock* lock);
// True when the calling thread holds the lock.
bool IORecursiveLockHaveLock(const IORecursiveLock* lock);

// Sleeps for `milliseconds` of kernel-clock time.
void IOSleep(unsigned milliseconds);
// Waits `microseconds` of kernel-clock time (a kernel busy-wait; here it blocks like IOSleep).
void IODelay(unsigned microseconds);
