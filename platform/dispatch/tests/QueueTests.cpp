#include "platform/core/LogCapture.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/tests/DispatchTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sched.h>
#include <map>
#include <stdexcept>
#include <thread>

namespace qsx::dispatch::test {
namespace {

using namespace std::chrono_literals;

// The engine's shape: serial queues targeting one concurrent queue, and a barrier on that queue that
// must see none of their blocks running.
TEST(QueueTest, BarrierWaitsForRunningSerialBlockAndHoldsBackLaterOnes)
{
    auto concurrent = Queue::concurrent("engine");
    auto a = Queue::serial("a", concurrent);
    auto b = Queue::serial("b", concurrent);
    Transcript t;
    Gate gate;

    a.async([&] {
        t.add("a1 start");
        gate.wait();
        t.add("a1 end");
    });
    ASSERT_TRUE(t.waitFor("a1 start"));
    a.async([&] { t.add("a2"); }); // queued before the barrier, behind the running a1
    b.async([&] { t.add("b1"); });
    concurrent.barrierAsync([&] { t.add("barrier"); });
    a.async([&] { t.add("a3"); });
    b.async([&] { t.add("b2"); });
    concurrent.async([&] { t.add("c1"); });
    gate.open();
    ASSERT_TRUE(testing::drainUntilIdle());

    const long barrier = t.indexOf("barrier");
    ASSERT_GE(barrier, 0);
    for (const char* before : { "a1 end", "a2", "b1" })
        EXPECT_LT(t.indexOf(before), barrier) << before;
    for (const char* after : { "a3", "b2", "c1" })
        EXPECT_GT(t.indexOf(after), barrier) << after;
    EXPECT_LT(t.indexOf("a1 end"), t.indexOf("a2"));
    EXPECT_LT(t.indexOf("a2"), t.indexOf("a3"));
    EXPECT_LT(t.indexOf("b1"), t.indexOf("b2"));
}

// Preference setters do read-modify-write on a serial queue targeting the concurrent queue while
// "freezes" (barriers) read all preferences and write them back. A barrier that let a setter run beside
// it, or two setters running at once, would lose increments.
TEST(QueueTest, ConcurrentSettersAndBarrierFreezesLoseNoChange)
{
    auto concurrent = Queue::concurrent("engine");
    auto prefsQueue = Queue::serial("preferences", concurrent);
    std::map<std::string, int> prefs;
    std::map<std::string, int> frozen;
    std::atomic<int> freezes { 0 };

    const auto setter = [&](int i) {
        const std::string key = "key" + std::to_string(i % 7);
        const int value = prefs[key];
        std::this_thread::yield(); // widen the window a missing exclusion would need
        prefs[key] = value + 1;
    };
    const auto freeze = [&] {
        auto copy = prefs;
        std::this_thread::yield();
        frozen = copy;
        prefs = frozen; // written back, as a reload from the frozen copy does
        ++freezes;
    };

    Group submitters;
    for (int i = 0; i < 100; ++i) {
        submitters.async(Queue::global(), [&, i] {
            if (i % 2 == 0)
                prefsQueue.sync([&] { setter(i); });
            else
                prefsQueue.async([&, i] { setter(i); });
            if (i % 10 == 0)
                concurrent.barrierAsync(freeze);
        });
    }
    submitters.waitForever();
    concurrent.barrierSync(freeze);
    ASSERT_TRUE(testing::drainUntilIdle());

    int total = 0;
    for (const auto& [key, value] : prefs)
        total += value;
    EXPECT_EQ(total, 100);
    EXPECT_EQ(frozen, prefs);
    EXPECT_EQ(freezes.load(), 11);
}

// Confines every thread of the process, and so every thread they start, to the first two processors:
// the machine CI has, whatever this one has.
bool confineToTwoProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &set);
            ++taken;
        }
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
        if (::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set) != 0)
            return false;
    return !ec;
}

// Blocks that wait for a long time (here 30 s group waits on the virtual clock, more of them than the
// two cores the process is given) do not keep other queues from running.
TEST_F(VirtualClockTest, LongGroupWaitsDoNotStarveOtherQueues)
{
    ASSERT_TRUE(confineToTwoProcessors());
    constexpr int kWaiters = 8;
    Group never; // entered and never left: every wait times out
    never.enter();
    Transcript waiting;
    std::vector<std::uint64_t> returnedAt(kWaiters, 0);
    std::vector<int> results(kWaiters, -1);
    std::vector<Queue> queues;
    auto concurrent = Queue::concurrent("engine");
    for (int i = 0; i < kWaiters; ++i) {
        queues.push_back(i % 2 ? Queue::serial("waiter" + std::to_string(i), concurrent)
                               : Queue::serial("waiter" + std::to_string(i)));
        queues.back().async([&, i] {
            const auto deadline = clock.monotonicNanos() + 30'000'000'000ull;
            waiting.add("waiting " + std::to_string(i));
            results[i] = never.waitUntil(deadline);
            returnedAt[i] = clock.monotonicNanos();
        });
    }

    // Meanwhile other work of every kind completes.
    Transcript t;
    auto other = Queue::serial("other");
    auto otherTargeting = Queue::serial("other-targeting", concurrent);
    for (int i = 0; i < 20; ++i) {
        other.async([&, i] { t.add("serial " + std::to_string(i)); });
        otherTargeting.async([&, i] { t.add("targeting " + std::to_string(i)); });
        Queue::global().async([&, i] { t.add("global " + std::to_string(i)); });
    }
    ASSERT_TRUE(t.waitFor("serial 19"));
    ASSERT_TRUE(t.waitFor("targeting 19"));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(t.waitFor("global " + std::to_string(i)));

    // Each waiter fixed its deadline before saying so; only now may the clock move.
    for (int i = 0; i < kWaiters; ++i)
        ASSERT_TRUE(waiting.waitFor("waiting " + std::to_string(i)));
    advance(30);
    for (int i = 0; i < kWaiters; ++i) {
        EXPECT_EQ(results[i], 0) << i;
        EXPECT_GE(returnedAt[i], 30'000'000'000ull) << i;
    }
}

TEST_F(VirtualClockTest, GroupWaitReturnsWhenLeftAndNotifyRunsOnce)
{
    Group group;
    Transcript t;
    auto q = Queue::serial("q");
    group.enter();
    group.async(q, [&] { t.add("work"); });
    group.notify(q, [&] { t.add("notified"); });
    auto waiter = Queue::serial("waiter");
    waiter.async([&] { t.add(group.wait(30s) ? "emptied" : "timed out"); });
    q.async([&] { group.leave(); });
    ASSERT_TRUE(testing::drainUntilIdle());
    EXPECT_EQ(t.count("notified"), 1u);
    EXPECT_EQ(t.count("emptied"), 1u);
    EXPECT_LT(t.indexOf("work"), t.indexOf("notified"));
    EXPECT_THROW(group.leave(), std::logic_error);
}

TEST_F(VirtualClockTest, AfterCountsOnTheMonotonicClockOnly)
{
    auto q = Queue::serial("q");
    Transcript t;
    q.after(15s, [&] { t.add("fired"); });
    setWall(3600); // a wall-clock jump does not move a delay
    advance(14.5);
    EXPECT_EQ(t.count("fired"), 0u);
    advance(0.5);
    EXPECT_EQ(t.count("fired"), 1u);
}

TEST(QueueTest, SyncOntoTheQueueOneIsRunningOnThrowsInsteadOfDeadlocking)
{
    auto concurrent = Queue::concurrent("c");
    auto serial = Queue::serial("s", concurrent);
    struct Case {
        const char* name;
        std::function<void()> call;
        bool throws;
    };
    const std::vector<Case> cases {
        { "sync on own serial queue", [&] { serial.sync([] { }); }, true },
        { "barrierSync on the target", [&] { concurrent.barrierSync([] { }); }, true },
        { "plain sync on the target runs inline", [&] { concurrent.sync([] { }); }, false },
    };
    for (const auto& c : cases) {
        bool threw = false;
        serial.sync([&] {
            EXPECT_TRUE(serial.isCurrent());
            EXPECT_TRUE(concurrent.isCurrent());
            try {
                c.call();
            } catch (const std::logic_error&) {
                threw = true;
            }
        });
        EXPECT_EQ(threw, c.throws) << c.name;
    }
    EXPECT_FALSE(serial.isCurrent());
    EXPECT_THROW(concurrent.barrierSync([&] { serial.sync([] { }); }), std::logic_error);
    EXPECT_THROW(serial.sync([] { throw std::runtime_error("from the block"); }), std::runtime_error);
    EXPECT_THROW(Queue::serial("x", serial), std::invalid_argument);
    EXPECT_EQ(serial.label(), "s");
}

// What a block captured is released on its queue, before the block counts as done: an object whose
// destructor waits for its queue unless it runs there (a connection releasing its handlers) must not
// wait for itself.
TEST(QueueTest, CapturesAreReleasedOnTheQueueBeforeTheBlockCountsAsDone)
{
    auto queue = Queue::serial("owner");
    struct Probe {
        Queue queue;
        std::atomic<int>* onQueue;
        ~Probe()
        {
            if (queue.isCurrent())
                ++*onQueue;
        }
    };
    std::atomic<int> releasedOnQueue { 0 };
    auto probe = std::make_shared<Probe>(Probe { queue, &releasedOnQueue });
    // The queue waits until the test has let go of its reference: the block's copy must be the last
    // one, or a block that ran first would leave the release to this thread.
    Gate gate;
    queue.async([&gate] { gate.wait(); });
    queue.async([probe] { });
    probe.reset();
    gate.open();
    queue.sync([] { });
    EXPECT_EQ(releasedOnQueue, 1);
}

// What escapes a block is reported in the log store, as the dispatch library's own diagnostics, and
// the queue goes on.
TEST(QueueTest, AnExceptionEscapingABlockIsLoggedAsDispatchDiagnostics)
{
    auto queue = Queue::serial("diagnosed");
    struct Case {
        const char* name;
        std::function<void()> submit;
        std::string message;
    };
    const std::vector<Case> cases {
        { "a block", [&] { queue.async([] { throw std::runtime_error("boom"); }); },
            "exception escaped a block of diagnosed: boom" },
        { "a non-exception", [&] { queue.async([] { throw 42; }); }, "unknown exception escaped a block of diagnosed" },
        { "a delayed block", [&] { queue.after(0ns, [] { throw std::runtime_error("late"); }); },
            "exception escaped a block of a timer of diagnosed: late" },
    };
    for (const auto& c : cases) {
        CaptureSink capture;
        capture.install();
        c.submit();
        CaptureSink::Filter filter { "com.qsx.platform.dispatch", "library", LogLevel::Error, c.message };
        EXPECT_TRUE(capture.waitFor(filter, kHangGuard)) << c.name;
        bool ranAfter = false;
        queue.sync([&] { ranAfter = true; });
        EXPECT_TRUE(ranAfter) << c.name;
    }
}

// tryRunHere runs a block on the caller's thread only when it would have been next anyway: never past
// a block of its queue that is queued or running, nor past a barrier of its target.
TEST(QueueTest, TryRunHereRunsOnTheCallerOnlyWhenTheBlockWouldBeNext)
{
    auto concurrent = Queue::concurrent("target");
    auto serial = Queue::serial("idle");
    auto targeted = Queue::serial("targeted", concurrent);

    struct Case {
        const char* name;
        Queue queue;
        std::function<void(Gate&, Transcript&)> hold; // what is under way when tryRunHere is called
        bool runsHere;
    };
    const Case cases[] = {
        { "idle serial queue", serial, nullptr, true },
        { "idle serial queue with a target", targeted, nullptr, true },
        { "the main queue", Queue::main(), nullptr, false },
        { "a concurrent queue", concurrent, nullptr, false },
        { "a block of the queue running", serial, [&](Gate& g, Transcript& t) {
              serial.async([&] { t.add("held"); g.wait(); });
              ASSERT_TRUE(t.waitFor("held"));
          }, false },
        { "a block of the queue waiting behind a barrier of its target", targeted, [&](Gate& g, Transcript& t) {
              concurrent.async([&] { t.add("held"); g.wait(); });
              ASSERT_TRUE(t.waitFor("held"));
              concurrent.barrierAsync([] { });
          }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        Transcript t;
        if (c.hold)
            c.hold(gate, t);
        const auto caller = std::this_thread::get_id();
        bool onCaller = false, current = false;
        const bool ran = c.queue.tryRunHere([&] {
            onCaller = std::this_thread::get_id() == caller;
            current = c.queue.isCurrent();
            t.add("here");
        });
        EXPECT_EQ(ran, c.runsHere);
        EXPECT_EQ(t.count("here"), c.runsHere ? 1u : 0u);
        if (c.runsHere) {
            EXPECT_TRUE(onCaller);
            EXPECT_TRUE(current) << "it runs as a block of the queue";
        }
        gate.open();
        ASSERT_TRUE(testing::drainUntilIdle());
    }
}

} // namespace
} // namespace qsx::dispatch::test
