/*
 * Checks the clock abstraction by driving a virtual clock by hand and comparing its wall time, its
 * monotonic count and the observer calls that result. The virtual clock moves only through advance
 * and setWall, so the expected values are exact and no test sleeps. An observer lives as long as
 * the registration that observe returns, and the tests drop that registration from inside the
 * observer, from another thread and after the clock is gone. The last test installs a virtual
 * clock as the process-wide current one and takes it out again.
 */
#include "platform/core/Clock.h"
#include "platform/core/VirtualClock.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace qsx {
namespace {

constexpr Date kStart { 700000000.0 };

TEST(VirtualClock, AdvanceMovesBothLinesAndSetWallOnlyTheWallClock)
{
    VirtualClock clock(kStart);
    EXPECT_EQ(clock.now(), kStart);
    EXPECT_EQ(clock.monotonicNanos(), 0u);

    clock.advance(900);
    EXPECT_EQ(clock.now(), kStart.addingSeconds(900));
    EXPECT_EQ(clock.monotonicNanos(), 900'000'000'000u);

    // A fraction of a second counts: 0.0015 s is 1,500,000 ns on top of the 900,000,000,000
    // already passed.
    clock.advance(0.0015);
    EXPECT_EQ(clock.monotonicNanos(), 900'001'500'000u);

    clock.setWall(kStart.addingSeconds(-3600)); // set back by an hour
    EXPECT_EQ(clock.now(), kStart.addingSeconds(-3600));
    EXPECT_EQ(clock.monotonicNanos(), 900'001'500'000u);

    clock.advance(-10); // time does not run backwards
    EXPECT_EQ(clock.monotonicNanos(), 900'001'500'000u);
    EXPECT_EQ(clock.now(), kStart.addingSeconds(-3600));
}

TEST(VirtualClock, ObserversFireOncePerChangeAndSeeTheNewTime)
{
    VirtualClock clock(kStart);
    int calls = 0;
    Date seen {};
    auto registration = clock.observe([&] {
        ++calls;
        seen = clock.now(); // reading the clock from an observer must not deadlock
    });
    ASSERT_NE(registration, nullptr);

    clock.advance(5);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, kStart.addingSeconds(5));
    clock.setWall(kStart);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, kStart);
    clock.advance(0); // no change, no notice
    EXPECT_EQ(calls, 2);

    registration.reset();
    clock.advance(5);
    EXPECT_EQ(calls, 2);
}

TEST(VirtualClock, ObserversMayUnregisterThemselvesAndOutliveTheClock)
{
    auto clock = std::make_unique<VirtualClock>(kStart);
    int selfCalls = 0, otherCalls = 0;
    // Declared before the observer that captures it by reference, because the callback destroys
    // its own registration while it is running.
    std::unique_ptr<Clock::Registration> self;
    self = clock->observe([&] {
        ++selfCalls;
        self.reset(); // one-shot
    });
    auto other = clock->observe([&] { ++otherCalls; });

    clock->advance(1);
    clock->advance(1);
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(otherCalls, 2);

    clock.reset();
    other.reset(); // after the clock is gone
}

TEST(VirtualClock, UnregisteringWaitsForARunningObserverOnAnotherThread)
{
    VirtualClock clock(kStart);
    std::atomic<bool> inside { false }, release { false }, finished { false }, aboutToUnregister { false };
    std::atomic<int> calls { 0 };
    auto registration = clock.observe([&] {
        ++calls;
        inside = true;
        while (!release) // held until another thread has begun to unregister
            std::this_thread::yield();
        finished = true;
    });

    std::thread notifier([&] { clock.advance(1); });
    // Without this wait the reset below could come before the notification, and no observer would
    // be running for it to wait for.
    while (!inside)
        std::this_thread::yield();
    bool finishedWhenUnregistered = false;
    std::thread unregister([&] {
        aboutToUnregister = true;
        registration.reset();
        // Read right after reset returns: the observer sets finished as its last step, so true
        // here means the reset did not return ahead of it.
        finishedWhenUnregistered = finished;
    });
    while (!aboutToUnregister)
        std::this_thread::yield();
    release = true;
    // Both joins come before finishedWhenUnregistered is read; it is a plain bool, and the join is
    // what makes the other thread's write visible.
    unregister.join();
    notifier.join();
    EXPECT_TRUE(finishedWhenUnregistered);

    clock.advance(1); // and never again
    EXPECT_EQ(calls.load(), 1);
}

TEST(VirtualClock, ConcurrentChangesNotifyEveryObserverOncePerChange)
{
    VirtualClock clock(kStart);
    std::atomic<int> calls { 0 };
    std::vector<std::unique_ptr<Clock::Registration>> registrations;
    for (int i = 0; i < 3; ++i)
        registrations.push_back(clock.observe([&] { ++calls; }));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i)
                clock.advance(1);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(calls.load(), 3 * 4 * 250);
    EXPECT_EQ(clock.monotonicNanos(), 1000ull * 1'000'000'000ull);
}

TEST(CurrentClock, IsTheRealClockUnlessAnotherIsInstalled)
{
    EXPECT_EQ(&currentClock(), &realClock());
    VirtualClock clock(kStart);
    setCurrentClock(&clock);
    EXPECT_EQ(currentClock().now(), kStart);
    // The local clock must be uninstalled before it goes out of scope, or the current clock would
    // refer to a destroyed object.
    setCurrentClock(nullptr);
    EXPECT_EQ(&currentClock(), &realClock());

    // The real clocks read the host: the wall clock is after 2001 and the monotonic one never goes back.
    EXPECT_GT(realClock().now().seconds, 0);
    auto a = realClock().monotonicNanos();
    auto b = realClock().monotonicNanos();
    EXPECT_LE(a, b);
}

} // namespace
} // namespace qsx
