// Kernel threads, sleeping on events, locks and the virtual kernel clock.
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/Threads.h"

#include "platform/core/VirtualClock.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

using qsx::kernel::KernelTestClock;
using qsx::kernel::startKernelThread;

namespace {

constexpr std::uint64_t kStart = 1'000'000'000;
constexpr std::uint64_t kMs = kMillisecondScale;

struct LockedEvent {
    IOLock* lock = IOLockAlloc();
    bool flag = false;
    ~LockedEvent() { IOLockFree(lock); }
};

// Sleeps on `e` until its flag is set or the deadline passes; gives the sleep's result and the uptime then.
std::pair<int, std::uint64_t> sleepUntilFlagOrDeadline(LockedEvent& e, std::uint64_t deadline)
{
    IOLockLock(e.lock);
    int result = THREAD_AWAKENED;
    while (!e.flag && result == THREAD_AWAKENED)
        result = IOLockSleepDeadline(e.lock, &e.flag, deadline, THREAD_UNINT);
    IOLockUnlock(e.lock);
    return { result, qsx::kernel::KernelClock::uptimeNanos() };
}

TEST(KernelClockTests, ADeadlineSleepEndsExactlyAtItsDeadlineOrWhenWoken)
{
    struct Case {
        const char* name;
        std::uint64_t wakerAfterMs; // 0: nobody wakes
        int expected;
        std::uint64_t endsAtMs;
    };
    const Case cases[] = {
        { "nobody wakes", 0, THREAD_TIMED_OUT, 1500 },
        { "woken first", 100, THREAD_AWAKENED, 100 },
        { "woken after the deadline", 2000, THREAD_TIMED_OUT, 1500 },
    };
    for (const Case& c : cases) {
        KernelTestClock clock(kStart);
        LockedEvent e;
        std::pair<int, std::uint64_t> outcome;
        // Both threads exist before either can block, or the clock could jump as soon as the first does.
        std::optional<qsx::kernel::KernelThreadScope> starting(std::in_place);
        auto sleeper = startKernelThread("sleeper", [&] {
            std::uint64_t deadline = 0;
            clock_interval_to_deadline(1500, kMillisecondScale, &deadline);
            outcome = sleepUntilFlagOrDeadline(e, deadline);
        });
        qsx::kernel::KernelThread waker;
        if (c.wakerAfterMs) {
            waker = startKernelThread("waker", [&] {
                IOSleep(static_cast<unsigned>(c.wakerAfterMs));
                IOLockLock(e.lock);
                e.flag = true;
                IOLockWakeup(e.lock, &e.flag, false);
                IOLockUnlock(e.lock);
            });
        }
        starting.reset();
        sleeper.join();
        if (waker.joinable())
            waker.join();
        EXPECT_EQ(outcome.first, c.expected) << c.name;
        EXPECT_EQ(outcome.second, kStart + c.endsAtMs * kMs) << c.name;
    }
}

TEST(KernelClockTests, ADeadlineDoesNotFireWhileAnotherKernelThreadIsBusy)
{
    KernelTestClock clock(kStart);
    std::atomic<bool> busyDone { false };
    // Busy for real time without any kernel wait, as a loaded machine's start thread might be.
    auto busy = startKernelThread("busy", [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < until) { }
        busyDone = true;
    });
    LockedEvent e;
    bool doneWhenTimedOut = false;
    std::pair<int, std::uint64_t> outcome;
    auto waiter = startKernelThread("waiter", [&] {
        std::uint64_t deadline = 0;
        clock_interval_to_deadline(100, kMillisecondScale, &deadline);
        outcome = sleepUntilFlagOrDeadline(e, deadline);
        doneWhenTimedOut = busyDone;
    });
    waiter.join();
    busy.join();
    EXPECT_EQ(outcome.first, THREAD_TIMED_OUT);
    EXPECT_TRUE(doneWhenTimedOut);
    EXPECT_EQ(outcome.second, kStart + 100 * kMs);
}

TEST(KernelClockTests, TheTestThreadOutsideTheKernelDoesNotHoldTheClockBack)
{
    KernelTestClock clock(kStart);
    LockedEvent e;
    std::pair<int, std::uint64_t> outcome;
    auto waiter = startKernelThread("waiter", [&] { outcome = sleepUntilFlagOrDeadline(e, kStart + 1500 * kMs); });
    // No join yet: the deadline must fire while this thread is still running outside the kernel.
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return clock.uptimeNanos() == kStart + 1500 * kMs; }));
    waiter.join();
    EXPECT_EQ(outcome.first, THREAD_TIMED_OUT);

    // The test thread's own sleep is a kernel wait with a deadline: nothing else runs, so it ends at once.
    IOSleep(5000);
    EXPECT_EQ(clock.uptimeNanos(), kStart + 6500 * kMs);
}

TEST(KernelClockTests, WakeupReachesOneSleeperOrAll)
{
    KernelTestClock clock(kStart);
    LockedEvent e;
    std::atomic<int> woken { 0 };
    std::vector<qsx::kernel::KernelThread> sleepers;
    for (int i = 0; i < 3; ++i) {
        sleepers.push_back(startKernelThread("sleeper", [&] {
            IOLockLock(e.lock);
            IOLockSleep(e.lock, &e.flag, THREAD_UNINT);
            IOLockUnlock(e.lock);
            ++woken;
        }));
    }
    ASSERT_TRUE(clock.waitUntilIdle());
    IOLockLock(e.lock);
    IOLockWakeup(e.lock, &e.flag, true);
    IOLockUnlock(e.lock);
    ASSERT_TRUE(clock.waitUntilIdle());
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(qsx::kernel::liveKernelThreadCount(), 2u);

    IOLockLock(e.lock);
    IOLockWakeup(e.lock, reinterpret_cast<char*>(&e.flag) + 1, false); // another event wakes nobody
    IOLockWakeup(e.lock, &e.flag, false);
    IOLockUnlock(e.lock);
    for (auto& t : sleepers)
        t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(clock.uptimeNanos(), kStart); // nothing had a deadline
}

TEST(KernelClockTests, AThreadWaitingForALockCountsAsBlocked)
{
    KernelTestClock clock(kStart);
    IOLock* lock = IOLockAlloc();
    LockedEvent go;
    std::uint64_t gotItAt = 0;
    // The holder takes the lock, waits for "go", then sleeps 200 ms with the lock still held, while
    // the contender waits for the lock. Were the contender counted as running, the clock would never
    // move and this would hang.
    auto holder = startKernelThread("holder", [&] {
        IOLockLock(lock);
        IOLockLock(go.lock);
        while (!go.flag)
            IOLockSleep(go.lock, &go.flag, THREAD_UNINT);
        IOLockUnlock(go.lock);
        IOSleep(200);
        IOLockUnlock(lock);
    });
    ASSERT_TRUE(clock.waitUntilIdle());
    auto contender = startKernelThread("contender", [&] {
        IOLockLock(lock);
        gotItAt = clock.uptimeNanos();
        IOLockUnlock(lock);
    });
    ASSERT_TRUE(clock.waitUntilIdle());
    IOLockLock(go.lock);
    go.flag = true;
    IOLockWakeup(go.lock, &go.flag, false);
    IOLockUnlock(go.lock);
    holder.join();
    contender.join();
    EXPECT_EQ(gotItAt, kStart + 200 * kMs);
    EXPECT_TRUE(IOLockTryLock(lock));
    EXPECT_FALSE(IOLockTryLock(lock));
    IOLockUnlock(lock);
    IOLockFree(lock);
}

// Runs for `duration` of real time without any kernel wait, as work on a loaded machine might.
void busyFor(std::chrono::milliseconds duration)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) { }
}

TEST(KernelClockTests, ALockWaiterHoldsTheClockBackWhileItsHolderRuns)
{
    // The holder is this test's own thread, busy outside the kernel: it will let go, so the waiter
    // is not stuck and a pending 1500 ms deadline elsewhere must not fire meanwhile.
    struct Locks {
        IOLock* lock = IOLockAlloc();
        IORecursiveLock* recursive = IORecursiveLockAlloc();
        bool flag = false;
        ~Locks()
        {
            IOLockFree(lock);
            IORecursiveLockFree(recursive);
        }
    };
    struct Case {
        const char* name;
        void (*prepare)(Locks&); // on the test thread, before the waiter starts
        void (*take)(Locks&);    // on the waiter: returns holding the lock
        void (*takeOver)(Locks&); // on the test thread, once the waiter is blocked
        void (*release)(Locks&); // both sides
    };
    const auto none = [](Locks&) { };
    const auto lock = [](Locks& l) { IOLockLock(l.lock); };
    const auto unlock = [](Locks& l) { IOLockUnlock(l.lock); };
    const Case cases[] = {
        { "IOLockLock", lock, lock, none, unlock },
        { "IORecursiveLockLock", [](Locks& l) { IORecursiveLockLock(l.recursive); },
            [](Locks& l) { IORecursiveLockLock(l.recursive); }, none,
            [](Locks& l) { IORecursiveLockUnlock(l.recursive); } },
        { "IOLockSleep taking its lock again", none,
            [](Locks& l) {
                IOLockLock(l.lock);
                while (!l.flag)
                    IOLockSleep(l.lock, &l.flag, THREAD_UNINT);
            },
            [](Locks& l) {
                IOLockLock(l.lock);
                l.flag = true;
                IOLockWakeup(l.lock, &l.flag, false);
            },
            unlock },
    };
    for (const Case& c : cases) {
        KernelTestClock clock(kStart);
        Locks locks;
        std::atomic<std::uint64_t> gotItAt { 0 };
        std::atomic<std::uint64_t> sleptUntil { 0 };
        c.prepare(locks);
        auto waiter = startKernelThread("waiter", [&] {
            c.take(locks);
            gotItAt = clock.uptimeNanos();
            c.release(locks);
        });
        ASSERT_TRUE(clock.waitUntilIdle()) << c.name;
        c.takeOver(locks);
        auto sleeper = startKernelThread("sleeper", [&] {
            IOSleep(1500);
            sleptUntil = clock.uptimeNanos();
        });
        busyFor(std::chrono::milliseconds(300));
        EXPECT_EQ(clock.uptimeNanos(), kStart) << c.name;
        EXPECT_EQ(sleptUntil.load(), 0u) << c.name;
        c.release(locks);
        waiter.join();
        sleeper.join();
        EXPECT_EQ(gotItAt.load(), kStart) << c.name;
        EXPECT_EQ(sleptUntil.load(), kStart + 1500 * kMs) << c.name;
    }
}

TEST(KernelClockTests, AChainOfLockWaitersLetsTheClockMoveWhenItsLastHolderIsBlocked)
{
    // The test thread holds `outer` and sleeps; "middle" holds `inner` and waits for `outer`; "last"
    // waits for `inner`. Everyone is stuck until the sleep ends, so the clock goes straight there.
    KernelTestClock clock(kStart);
    IOLock* outer = IOLockAlloc();
    IOLock* inner = IOLockAlloc();
    LockedEvent started;
    std::atomic<std::uint64_t> lastGotItAt { 0 };
    IOLockLock(outer);
    auto middle = startKernelThread("middle", [&] {
        IOLockLock(inner);
        IOLockLock(started.lock);
        started.flag = true;
        IOLockWakeup(started.lock, &started.flag, false);
        IOLockUnlock(started.lock);
        IOLockLock(outer);
        IOLockUnlock(outer);
        IOLockUnlock(inner);
    });
    IOLockLock(started.lock);
    while (!started.flag)
        IOLockSleep(started.lock, &started.flag, THREAD_UNINT);
    IOLockUnlock(started.lock);
    auto last = startKernelThread("last", [&] {
        IOLockLock(inner);
        lastGotItAt = clock.uptimeNanos();
        IOLockUnlock(inner);
    });
    ASSERT_TRUE(clock.waitUntilIdle());
    IOSleep(200);
    EXPECT_EQ(clock.uptimeNanos(), kStart + 200 * kMs);
    IOLockUnlock(outer);
    middle.join();
    last.join();
    EXPECT_EQ(lastGotItAt.load(), kStart + 200 * kMs);
    IOLockFree(outer);
    IOLockFree(inner);
}

TEST(KernelClockTests, ARecursiveLockNestsForItsOwnerOnly)
{
    KernelTestClock clock(kStart);
    IORecursiveLock* lock = IORecursiveLockAlloc();
    IORecursiveLockLock(lock);
    IORecursiveLockLock(lock);
    EXPECT_TRUE(IORecursiveLockHaveLock(lock));
    bool otherGotIt = true;
    bool otherHasIt = true;
    auto other = startKernelThread("other", [&] {
        otherGotIt = IORecursiveLockTryLock(lock);
        otherHasIt = IORecursiveLockHaveLock(lock);
    });
    other.join();
    EXPECT_FALSE(otherGotIt);
    EXPECT_FALSE(otherHasIt);
    IORecursiveLockUnlock(lock);
    EXPECT_TRUE(IORecursiveLockHaveLock(lock));
    IORecursiveLockUnlock(lock);
    EXPECT_FALSE(IORecursiveLockHaveLock(lock));
    auto taker = startKernelThread("taker", [&] {
        otherGotIt = IORecursiveLockTryLock(lock);
        if (otherGotIt)
            IORecursiveLockUnlock(lock);
    });
    taker.join();
    EXPECT_TRUE(otherGotIt);
    IORecursiveLockFree(lock);
}

TEST(KernelClockTests, TheCalendarMovesWithUptimeAndCanBeSet)
{
    KernelTestClock clock(kStart, qsx::Date::fromUnix(1'700'000'000));
    clock.advance(2'500 * kMs);
    clock_sec_t secs = 0;
    clock_usec_t micros = 0;
    clock_get_calendar_microtime(&secs, &micros);
    EXPECT_EQ(secs, 1'700'000'002u);
    EXPECT_EQ(micros, 500'000u);
    std::uint64_t uptime = 0;
    clock_get_uptime(&uptime);
    EXPECT_EQ(uptime, kStart + 2'500 * kMs);

    clock.setCalendar(qsx::Date::fromUnix(1'800'000'000));
    clock.advance(1'000 * kMs);
    clock_get_calendar_microtime(&secs, &micros);
    EXPECT_EQ(secs, 1'800'000'001u);
    EXPECT_EQ(micros, 0u);
}

TEST(KernelClockTests, OnTheMachineClockADeadlineFollowsThatClocksChanges)
{
    qsx::VirtualClock machineClock(qsx::Date::fromUnix(1'700'000'000), 5 * kStart);
    qsx::setCurrentClock(&machineClock);
    ASSERT_FALSE(qsx::kernel::KernelClock::isVirtual());
    LockedEvent e;
    std::atomic<bool> done { false };
    std::pair<int, std::uint64_t> outcome;
    auto waiter = startKernelThread("waiter", [&] {
        outcome = sleepUntilFlagOrDeadline(e, 5 * kStart + 60'000 * kMs);
        done = true;
    });
    // The machine's clock moves in steps (as `machine clock advance` does); the waiter notices each.
    EXPECT_TRUE(qsx::testing::waitUntil([&] {
        machineClock.advance(10);
        return done.load();
    }));
    waiter.join();
    qsx::setCurrentClock(nullptr);
    EXPECT_EQ(outcome.first, THREAD_TIMED_OUT);
    EXPECT_GE(outcome.second, 5 * kStart + 60'000 * kMs);

    clock_sec_t secs = 0;
    clock_usec_t micros = 0;
    clock_get_calendar_microtime(&secs, &micros);
    EXPECT_GT(secs, 1'700'000'000u); // the host's calendar again
}

TEST(KernelClockTests, KernelThreadStartCallsRunOnKernelThreads)
{
    KernelTestClock clock(kStart);
    struct Seen {
        std::atomic<bool> ran { false };
        std::atomic<bool> onKernelThread { false };
    } seen;
    thread_t t = nullptr;
    ASSERT_EQ(kernel_thread_start(
                  [](void* p, int) {
                      auto* s = static_cast<Seen*>(p);
                      s->onKernelThread = qsx::kernel::isKernelThread();
                      s->ran = true;
                  },
                  &seen, &t),
        KERN_SUCCESS);
    thread_deallocate(t);
    EXPECT_TRUE(qsx::testing::waitUntil([&] { return seen.ran.load() && qsx::kernel::liveKernelThreadCount() == 0; }));
    EXPECT_TRUE(seen.onKernelThread.load());
    EXPECT_FALSE(qsx::kernel::isKernelThread());
}

} // namespace
