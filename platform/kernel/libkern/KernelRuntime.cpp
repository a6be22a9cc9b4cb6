// Kernel threads, waits, locks and the kernel clock.
//
// They share one scheduler because the virtual clock must know, atomically with every change, how
// many kernel threads live and how many of them are blocked: a thread counts as running from the
// moment something wakes it (the waker updates the count), never from the moment it gets to run, so
// the clock cannot jump while a woken thread is still on its way. For the same reason the locks are
// built on the scheduler's mutex instead of std::mutex: an unlock hands the lock's next waiter back
// to "running" in the same step.
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/Threads.h"

#include "platform/core/Clock.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>

struct IOLockImpl {
    bool held = false;
    std::thread::id owner;
};

struct IORecursiveLockImpl {
    std::thread::id owner; // default id: free
    unsigned depth = 0;
};

namespace qsx::kernel {

struct KernelThreadState {
    bool finished = false;
};

namespace {

enum class WaitKind {
    Event,      // IOLockSleep*, joins: woken by a wakeup on `key`
    Lock,       // contention for the lock at `key`: woken by its unlock
    Timer,      // IOSleep: only the deadline ends it
};

struct Waiter {
    WaitKind kind = WaitKind::Event;
    const void* key = nullptr;
    const std::thread::id* lockOwner = nullptr; // Lock: the holder of the lock waited for
    std::thread::id thread;
    bool hasDeadline = false;
    std::uint64_t deadline = 0;
    bool kernelThread = false;
    bool woken = false;
    bool timedOut = false;
    std::condition_variable cv;
};

thread_local bool t_kernelThread = false;
thread_local std::string t_threadName;

struct Scheduler {
    std::mutex mutex;
    std::list<Waiter*> waiters; // in order of arrival
    std::size_t lockWaiters = 0; // of them, waiting for a lock: an unlock without any scans nothing
    std::size_t liveKernelThreads = 0;
    std::size_t blockedKernelThreads = 0;
    std::condition_variable changed; // any change of the counts (waitUntilIdle)

    // The virtual clock, while a KernelTestClock is installed.
    std::atomic<bool> virtualMode { false };
    std::atomic<std::uint64_t> virtualUptime { 0 };
    qsx::Date calendarBase;
    std::uint64_t calendarBaseUptime = 0;
};

Scheduler& scheduler()
{
    // Never destroyed: detached kernel threads may still use it while the process exits.
    static auto* instance = new Scheduler;
    return *instance;
}

std::uint64_t uptimeLocked(Scheduler& s)
{
    return s.virtualMode.load() ? s.virtualUptime.load() : qsx::currentClock().monotonicNanos();
}

// Ends `w`'s wait: it counts as running from now on.
void releaseWaiter(Scheduler& s, Waiter& w, bool timedOut)
{
    s.waiters.remove(&w);
    if (w.kind == WaitKind::Lock)
        --s.lockWaiters;
    if (timedOut)
        w.timedOut = true;
    else
        w.woken = true;
    if (w.kernelThread)
        --s.blockedKernelThreads;
    w.cv.notify_one();
    s.changed.notify_all();
}

// Wakes the waiters of `kind` on `key`: the oldest only, or all.
void wakeLocked(Scheduler& s, WaitKind kind, const void* key, bool oneThread)
{
    for (auto it = s.waiters.begin(); it != s.waiters.end();) {
        Waiter* w = *it++;
        if (w->kind != kind || w->key != key)
            continue;
        releaseWaiter(s, *w, false);
        if (oneThread)
            return;
    }
}

const Waiter* waiterOfThread(const Scheduler& s, std::thread::id thread)
{
    for (const Waiter* w : s.waiters) {
        if (w->thread == thread)
            return w;
    }
    return nullptr;
}

// True when only the clock or a wakeup can end `w`. A wait for a lock ends when its holder lets go,
// which a running holder (a kernel thread at work, or any other thread outside a kernel wait) will
// do without anyone's help; so it is stuck only when the holder is stuck in turn, or when the chain
// of holders comes back on itself (a deadlock).
bool isStuckLocked(const Scheduler& s, const Waiter& w)
{
    const Waiter* current = &w;
    for (std::size_t steps = 0; steps <= s.waiters.size(); ++steps) {
        if (current->kind != WaitKind::Lock)
            return true;
        const std::thread::id holder = *current->lockOwner;
        if (holder == std::thread::id())
            return false; // just released: the waiter it went to is on its way to take it
        current = waiterOfThread(s, holder);
        if (!current)
            return false;
    }
    return true;
}

std::size_t stuckKernelThreadsLocked(const Scheduler& s)
{
    return static_cast<std::size_t>(std::count_if(s.waiters.begin(), s.waiters.end(),
        [&s](const Waiter* w) { return w->kernelThread && isStuckLocked(s, *w); }));
}

// The virtual clock moves when nothing else can happen: every live kernel thread is stuck and some
// waiter has a deadline. It jumps to the earliest deadline and releases whoever is due, and goes on
// while that stays true (released threads that are no kernel threads do not hold it back, unless
// a kernel thread waits for a lock they hold).
void advanceIfStuckLocked(Scheduler& s)
{
    if (!s.virtualMode.load())
        return;
    while (s.blockedKernelThreads >= s.liveKernelThreads && stuckKernelThreadsLocked(s) >= s.liveKernelThreads) {
        std::uint64_t earliest = UINT64_MAX;
        for (Waiter* w : s.waiters) {
            if (w->hasDeadline)
                earliest = std::min(earliest, w->deadline);
        }
        if (earliest == UINT64_MAX)
            return;
        if (earliest > s.virtualUptime.load())
            s.virtualUptime.store(earliest);
        for (auto it = s.waiters.begin(); it != s.waiters.end();) {
            Waiter* w = *it++;
            if (w->hasDeadline && w->deadline <= earliest)
                releaseWaiter(s, *w, true);
        }
    }
}

// Releases the waiters whose deadline has passed on the current clock (after an explicit advance).
void releaseDueLocked(Scheduler& s)
{
    const std::uint64_t now = uptimeLocked(s);
    for (auto it = s.waiters.begin(); it != s.waiters.end();) {
        Waiter* w = *it++;
        if (w->hasDeadline && w->deadline <= now)
            releaseWaiter(s, *w, true);
    }
}

// Blocks the calling thread until `w` is woken or its deadline passes. Called with the scheduler
// locked; returns with it locked. True when woken, false when timed out.
bool blockLocked(Scheduler& s, std::unique_lock<std::mutex>& lock, Waiter& w)
{
    if (w.hasDeadline && w.deadline <= uptimeLocked(s))
        return false;
    w.kernelThread = t_kernelThread;
    w.thread = std::this_thread::get_id();
    s.waiters.push_back(&w);
    if (w.kind == WaitKind::Lock)
        ++s.lockWaiters;
    if (w.kernelThread)
        ++s.blockedKernelThreads;
    s.changed.notify_all();
    advanceIfStuckLocked(s);

    while (!w.woken && !w.timedOut) {
        if (s.virtualMode.load() || !w.hasDeadline) {
            w.cv.wait(lock);
            continue;
        }
        // The machine clock: wait in real time, and again after any change of that clock.
        const std::uint64_t now = qsx::currentClock().monotonicNanos();
        if (now >= w.deadline) {
            releaseWaiter(s, w, true);
            break;
        }
        lock.unlock();
        Waiter* target = &w;
        auto registration = qsx::currentClock().observe([&s, target] {
            std::lock_guard guard(s.mutex);
            target->cv.notify_one();
        });
        lock.lock();
        if (!w.woken && !w.timedOut)
            w.cv.wait_for(lock, std::chrono::nanoseconds(w.deadline - now));
        lock.unlock();
        registration.reset(); // outside our lock: it may wait for a running observer that wants it
        lock.lock();
    }
    return w.woken;
}

void lockLocked(Scheduler& s, std::unique_lock<std::mutex>& guard, IOLockImpl* lock)
{
    while (lock->held) {
        Waiter w;
        w.kind = WaitKind::Lock;
        w.key = lock;
        w.lockOwner = &lock->owner;
        blockLocked(s, guard, w);
    }
    lock->held = true;
    lock->owner = std::this_thread::get_id();
}

void unlockLocked(Scheduler& s, IOLockImpl* lock)
{
    assert(lock->held && "IOLockUnlock of a lock that is not held");
    lock->held = false;
    lock->owner = {};
    if (s.lockWaiters > 0)
        wakeLocked(s, WaitKind::Lock, lock, true);
}

int sleepLocked(IOLock* lock, const void* event, bool hasDeadline, std::uint64_t deadline)
{
    auto& s = scheduler();
    std::unique_lock guard(s.mutex);
    Waiter w;
    w.kind = WaitKind::Event;
    w.key = event;
    w.hasDeadline = hasDeadline;
    w.deadline = deadline;
    unlockLocked(s, lock);
    const bool woken = blockLocked(s, guard, w);
    lockLocked(s, guard, lock);
    return woken ? THREAD_AWAKENED : THREAD_TIMED_OUT;
}

void sleepUntil(std::uint64_t deadline)
{
    auto& s = scheduler();
    std::unique_lock guard(s.mutex);
    Waiter w;
    w.kind = WaitKind::Timer;
    w.hasDeadline = true;
    w.deadline = deadline;
    blockLocked(s, guard, w);
}

std::uint64_t deadlineAfter(std::uint64_t nanoseconds)
{
    const std::uint64_t now = KernelClock::uptimeNanos();
    return nanoseconds > UINT64_MAX - now ? UINT64_MAX : now + nanoseconds;
}

} // namespace

// ---- the kernel clock ----------------------------------------------------------------------------

std::uint64_t KernelClock::uptimeNanos()
{
    auto& s = scheduler();
    if (s.virtualMode.load())
        return s.virtualUptime.load();
    return qsx::currentClock().monotonicNanos();
}

qsx::Date KernelClock::calendar()
{
    auto& s = scheduler();
    if (!s.virtualMode.load())
        return qsx::currentClock().now();
    std::lock_guard guard(s.mutex);
    return s.calendarBase.addingSeconds(static_cast<double>(s.virtualUptime.load() - s.calendarBaseUptime) / 1e9);
}

bool KernelClock::isVirtual()
{
    return scheduler().virtualMode.load();
}

KernelTestClock::KernelTestClock(std::uint64_t startUptimeNanos, qsx::Date startCalendar)
{
    auto& s = scheduler();
    std::lock_guard guard(s.mutex);
    if (s.virtualMode.load()) {
        std::fputs("KernelTestClock: a virtual kernel clock is already installed\n", stderr);
        std::abort();
    }
    s.virtualUptime.store(startUptimeNanos);
    s.calendarBase = startCalendar;
    s.calendarBaseUptime = startUptimeNanos;
    s.virtualMode.store(true);
    advanceIfStuckLocked(s);
}

KernelTestClock::~KernelTestClock()
{
    auto& s = scheduler();
    std::lock_guard guard(s.mutex);
    s.virtualMode.store(false);
    // Waiters with deadlines go back to the machine clock.
    for (Waiter* w : s.waiters)
        w->cv.notify_one();
}

std::uint64_t KernelTestClock::uptimeNanos() const
{
    return scheduler().virtualUptime.load();
}

qsx::Date KernelTestClock::calendar() const
{
    return KernelClock::calendar();
}

void KernelTestClock::advance(std::uint64_t nanoseconds)
{
    auto& s = scheduler();
    std::lock_guard guard(s.mutex);
    s.virtualUptime.fetch_add(nanoseconds);
    releaseDueLocked(s);
    advanceIfStuckLocked(s);
}

void KernelTestClock::setCalendar(qsx::Date date)
{
    auto& s = scheduler();
    std::lock_guard guard(s.mutex);
    s.calendarBase = date;
    s.calendarBaseUptime = s.virtualUptime.load();
}

bool KernelTestClock::waitUntilIdle(std::chrono::milliseconds limit) const
{
    auto& s = scheduler();
    std::unique_lock guard(s.mutex);
    return s.changed.wait_for(guard, limit, [&s] {
        if (s.blockedKernelThreads < s.liveKernelThreads)
            return false;
        return std::none_of(s.waiters.begin(), s.waiters.end(), [](const Waiter* w) { return w->hasDeadline; });
    });
}

// ---- threads -------------------------------------------------------------------------------------

KernelThread& KernelThread::operator=(KernelThread&& other) noexcept
{
    if (this != &other) {
        if (m_thread.joinable())
            m_thread.detach();
        m_name = std::move(other.m_name);
        m_thread = std::move(other.m_thread);
        m_state = std::move(other.m_state);
    }
    return *this;
}

KernelThread::~KernelThread()
{
    if (m_thread.joinable())
        m_thread.detach();
}

void KernelThread::join()
{
    if (!m_thread.joinable())
        return;
    {
        auto& s = scheduler();
        std::unique_lock guard(s.mutex);
        while (!m_state->finished) {
            Waiter w;
            w.kind = WaitKind::Event;
            w.key = m_state.get();
            blockLocked(s, guard, w);
        }
    }
    m_thread.join();
}

void KernelThread::detach()
{
    if (m_thread.joinable())
        m_thread.detach();
}

KernelThread startKernelThread(std::string name, std::function<void()> function)
{
    auto& s = scheduler();
    KernelThread handle;
    handle.m_name = name;
    handle.m_state = std::make_shared<KernelThreadState>();
    {
        std::lock_guard guard(s.mutex);
        ++s.liveKernelThreads;
        s.changed.notify_all();
    }
    try {
        handle.m_thread = std::thread([state = handle.m_state, name = std::move(name), function = std::move(function)]() mutable {
            t_kernelThread = true;
            t_threadName = name;
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            {
                // What the function holds goes while the thread still counts as live.
                auto run = std::move(function);
                run();
            }
            auto& s = scheduler();
            std::lock_guard guard(s.mutex);
            --s.liveKernelThreads;
            state->finished = true;
            wakeLocked(s, WaitKind::Event, state.get(), false);
            s.changed.notify_all();
            advanceIfStuckLocked(s);
        });
    } catch (...) {
        std::lock_guard guard(s.mutex);
        --s.liveKernelThreads;
        advanceIfStuckLocked(s);
        throw;
    }
    return handle;
}

KernelThreadScope::KernelThreadScope() : m_adopted(!t_kernelThread)
{
    if (!m_adopted)
        return;
    auto& s = scheduler();
    std::lock_guard guard(s.mutex);
    t_kernelThread = true;
    ++s.liveKernelThreads;
    s.changed.notify_all();
}

KernelThreadScope::~KernelThreadScope()
{
    if (!m_adopted)
        return;
    auto& s = scheduler();
    std::lock_guard guard(s.mutex);
    t_kernelThread = false;
    --s.liveKernelThreads;
    s.changed.notify_all();
    advanceIfStuckLocked(s);
}

std::size_t liveKernelThreadCount()
{
    auto& s = scheduler();
    std::lock_guard guard(s.mutex);
    return s.liveKernelThreads;
}

bool isKernelThread()
{
    return t_kernelThread;
}

std::string currentKernelThreadName()
{
    return t_threadName;
}

} // namespace qsx::kernel

using qsx::kernel::scheduler;

// ---- the kernel's time calls ---------------------------------------------------------------------

void clock_get_uptime(uint64_t* result)
{
    *result = qsx::kernel::KernelClock::uptimeNanos();
}

uint64_t mach_absolute_time()
{
    return qsx::kernel::KernelClock::uptimeNanos();
}

void absolutetime_to_nanoseconds(uint64_t abstime, uint64_t* result)
{
    *result = abstime;
}

void nanoseconds_to_absolutetime(uint64_t nanoseconds, uint64_t* result)
{
    *result = nanoseconds;
}

void clock_interval_to_absolutetime_interval(uint32_t interval, uint32_t scale_factor, uint64_t* result)
{
    *result = static_cast<uint64_t>(interval) * scale_factor;
}

void clock_interval_to_deadline(uint32_t interval, uint32_t scale_factor, uint64_t* result)
{
    *result = qsx::kernel::deadlineAfter(static_cast<uint64_t>(interval) * scale_factor);
}

void clock_absolutetime_interval_to_deadline(uint64_t abstime, uint64_t* result)
{
    *result = qsx::kernel::deadlineAfter(abstime);
}

void clock_get_calendar_microtime(clock_sec_t* secs, clock_usec_t* microsecs)
{
    const double unix = qsx::kernel::KernelClock::calendar().unixSeconds();
    const auto micros = static_cast<std::int64_t>(unix * 1e6);
    *secs = static_cast<clock_sec_t>(micros / 1000000);
    *microsecs = static_cast<clock_usec_t>(micros % 1000000);
}

void clock_get_calendar_nanotime(clock_sec_t* secs, clock_nsec_t* nanosecs)
{
    const double unix = qsx::kernel::KernelClock::calendar().unixSeconds();
    const auto whole = static_cast<std::int64_t>(unix);
    *secs = static_cast<clock_sec_t>(whole);
    *nanosecs = static_cast<clock_nsec_t>((unix - static_cast<double>(whole)) * 1e9);
}

// ---- locks ---------------------------------------------------------------------------------------

IOLock* IOLockAlloc()
{
    return new (std::nothrow) IOLockImpl;
}

void IOLockFree(IOLock* lock)
{
    delete lock;
}

void IOLockLock(IOLock* lock)
{
    auto& s = scheduler();
    std::unique_lock guard(s.mutex);
    qsx::kernel::lockLocked(s, guard, lock);
}

void IOLockUnlock(IOLock* lock)
{
    auto& s = scheduler();
    std::lock_guard guard(s.mutex);
    qsx::kernel::unlockLocked(s, lock);
}

bool IOLockTryLock(IOLock* lock)
{
    auto& s = scheduler();
    std::lock_guard guard(s.mutex);
    if (lock->held)
        return false;
    lock->held = true;
    lock->owner = std::this_thread::get_id();
    return true;
}

int IOLockSleep(IOLock* lock, void* event, UInt32)
{
    return qsx::kernel::sleepLocked(lock, event, false, 0);
}

int IOLockSleepDeadline(IOLock* lock, void* event, AbsoluteTime deadline, UInt32)
{
    return qsx::kernel::sleepLocked(lock, event, true, deadline);
}

void IOLockWakeup(IOLock*, void* event, bool oneThread)
{
    auto& s = scheduler();
    std::lock_guard guard(s.mutex);
    qsx::kernel::wakeLocked(s, qsx::kernel::WaitKind::Event, event, oneThread);
}

IORecursiveLock* IORecursiveLockAlloc()
{
    return new (std::nothrow) IORecursiveLockImpl;
}

void IORecursiveLockFree(IORecursiveLock* lock)
{
    delete lock;
}

void IORecursiveLockLock(IORecursiveLock* lock)
{
    auto& s = scheduler();
    std::unique_lock guard(s.mutex);
    const auto self = std::this_thread::get_id();
    while (lock->depth > 0 && lock->owner != self) {
        qsx::kernel::Waiter w;
        w.kind = qsx::kernel::WaitKind::Lock;
        w.key = lock;
        w.lockOwner = &lock->owner;
        qsx::kernel::blockLocked(s, guard, w);
    }
    lock->owner = self;
    ++lock->depth;
}

void IORecursiveLockUnlock(IORecursiveLock* lock)
{
    auto& s = scheduler();
    std::lock_guard guard(s.mutex);
    assert(lock->depth > 0 && lock->owner == std::this_thread::get_id() && "IORecursiveLockUnlock by a thread that does not hold it");
    if (--lock->depth == 0) {
        lock->owner = {};
        if (s.lockWaiters > 0)
            qsx::kernel::wakeLocked(s, qsx::kernel::WaitKind::Lock, lock, true);
    }
}

bool IORecursiveLockTryLock(IORecursiveLock* lock)
{
    auto& s = scheduler();
    std::lock_guard guard(s.mutex);
    const auto self = std::this_thread::get_id();
    if (lock->depth > 0 && lock->owner != self)
        return false;
    lock->owner = self;
    ++lock->depth;
    return true;
}

bool IORecursiveLockHaveLock(const IORecursiveLock* lock)
{
    auto& s = scheduler();
    std::lock_guard guard(s.mutex);
    return lock->depth > 0 && lock->owner == std::this_thread::get_id();
}

void IOSleep(unsigned milliseconds)
{
    qsx::kernel::sleepUntil(qsx::kernel::deadlineAfter(static_cast<std::uint64_t>(milliseconds) * kMillisecondScale));
}

void IODelay(unsigned microseconds)
{
    qsx::kernel::sleepUntil(qsx::kernel::deadlineAfter(static_cast<std::uint64_t>(microseconds) * kMicrosecondScale));
}

// ---- the kernel's thread calls -------------------------------------------------------------------

struct thread {
    std::atomic<int> references { 1 };
};

kern_return_t kernel_thread_start(thread_continue_t continuation, void* parameter, thread_t* newThread)
{
    auto* t = new thread;
    t->references.fetch_add(1); // one for the caller, one for the running thread
    try {
        qsx::kernel::startKernelThread("kernel_thread", [continuation, parameter, t] {
            continuation(parameter, THREAD_AWAKENED);
            thread_deallocate(t);
        });
    } catch (...) {
        delete t;
        return KERN_RESOURCE_SHORTAGE;
    }
    *newThread = t;
    return KERN_SUCCESS;
}

void thread_deallocate(thread_t t)
{
    if (t && t->references.fetch_sub(1) == 1)
        delete t;
}

IOThread IOCreateThread(IOThreadFunc function, void* argument)
{
    thread_t t = nullptr;
    auto trampoline = [](void* p, int) {
        auto* pair = static_cast<std::pair<IOThreadFunc, void*>*>(p);
        auto [f, a] = *pair;
        delete pair;
        f(a);
    };
    auto* pair = new std::pair<IOThreadFunc, void*>(function, argument);
    if (kernel_thread_start(trampoline, pair, &t) != KERN_SUCCESS) {
        delete pair;
        return nullptr;
    }
    thread_deallocate(t);
    return t;
}
