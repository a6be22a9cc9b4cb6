#include "platform/dispatch/TimerSource.h"
#include "platform/dispatch/tests/DispatchTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace qsx::dispatch::test {
namespace {

using namespace std::chrono_literals;

class TimerSourceTest : public VirtualClockTest {
protected:
    // A resumed timer on `queue` that counts its fires.
    std::unique_ptr<TimerSource> makeTimer(std::atomic<int>& fires, TimerStart start,
                                           std::chrono::nanoseconds interval = kTimerOneShot)
    {
        auto timer = std::make_unique<TimerSource>(queue);
        timer->setEventHandler([&fires] { ++fires; });
        timer->setTimer(start, interval, 1s);
        timer->resume();
        return timer;
    }

    Queue queue = Queue::serial("timers");
};

// A wall-clock timer follows the wall clock when it is set; a monotonic one does not, and both fire when
// time really passes.
TEST_F(TimerSourceTest, WallClockJumpFiresWallTimerButNotMonotonicOne)
{
    std::atomic<int> wallFires { 0 }, monotonicFires { 0 };
    auto wall = makeTimer(wallFires, TimerStart::at(Date { kStartWall + 3600 }));
    auto monotonic = makeTimer(monotonicFires, TimerStart::afterDelay(3600s));

    setWall(-86400); // backwards: nothing is due
    EXPECT_EQ(wallFires, 0);
    setWall(3600);
    EXPECT_EQ(wallFires, 1);
    EXPECT_EQ(monotonicFires, 0);

    advance(3600);
    EXPECT_EQ(wallFires, 1); // one-shot
    EXPECT_EQ(monotonicFires, 1);
}

// Time passing moves the wall clock too (`machine clock advance`): a wall-clock timer fires once the
// advance reaches its date, not before.
TEST_F(TimerSourceTest, AdvancingTimeFiresAWallClockTimerItReaches)
{
    std::atomic<int> fires { 0 };
    auto timer = makeTimer(fires, TimerStart::at(Date { kStartWall + 900 }));
    advance(899);
    EXPECT_EQ(fires, 0);
    advance(1);
    EXPECT_EQ(fires, 1);
}

TEST_F(TimerSourceTest, WallClockStartInThePastFiresAtOnce)
{
    std::atomic<int> fires { 0 };
    auto timer = makeTimer(fires, TimerStart::at(Date { kStartWall - 10 }));
    ASSERT_TRUE(testing::drainUntilIdle());
    EXPECT_EQ(fires, 1);
}

TEST_F(TimerSourceTest, RearmingReplacesAPendingFire)
{
    std::atomic<int> fires { 0 };
    auto timer = makeTimer(fires, TimerStart::afterDelay(10s));

    // Re-armed before it was due.
    timer->setTimer(TimerStart::afterDelay(20s), kTimerOneShot, 0s);
    advance(10);
    EXPECT_EQ(fires, 0);
    advance(10);
    EXPECT_EQ(fires, 1);

    // Re-armed after its fire was submitted but before the fire ran: the queue is held by a gate.
    timer->setTimer(TimerStart::afterDelay(10s), kTimerOneShot, 0s);
    Gate gate;
    queue.async([&] { gate.wait(); });
    clock.advance(10);
    ASSERT_TRUE(testing::settleTimers()); // the fire now waits on the queue behind the gate
    timer->setTimer(TimerStart::afterDelay(100s), kTimerOneShot, 0s);
    gate.open();
    ASSERT_TRUE(testing::drainUntilIdle());
    EXPECT_EQ(fires, 1);
    advance(100);
    EXPECT_EQ(fires, 2);
}

TEST_F(TimerSourceTest, RepeatingTimerCoalescesMissedFires)
{
    std::atomic<int> fires { 0 };
    auto timer = makeTimer(fires, TimerStart::afterDelay(10s), 10s);
    advance(35); // due at 10, 20, 30: one fire
    EXPECT_EQ(fires, 1);
    advance(5); // next at 40
    EXPECT_EQ(fires, 2);
    advance(9);
    EXPECT_EQ(fires, 2);
}

TEST_F(TimerSourceTest, CancelRunsCancelHandlerOnceAndStopsEvents)
{
    struct Case {
        const char* name;
        bool cancelFromHandler;
    };
    for (const Case c : { Case { "cancel from outside", false }, Case { "cancel from its own handler", true } }) {
        std::atomic<int> fires { 0 }, cancels { 0 };
        std::atomic<bool> handlerReturned { false }, cancelSawHandlerReturned { false };
        TimerSource timer(queue);
        timer.setEventHandler([&] {
            ++fires;
            if (c.cancelFromHandler && fires == 2) {
                timer.cancel();
                timer.cancel();
            }
            handlerReturned = true;
        });
        timer.setCancelHandler([&] {
            EXPECT_TRUE(queue.isCurrent());
            cancelSawHandlerReturned = handlerReturned.load();
            ++cancels;
        });
        timer.setTimer(TimerStart::afterDelay(1s), 1s, 0s);
        timer.resume();
        advance(1);
        advance(1);
        if (!c.cancelFromHandler) {
            timer.cancel();
            timer.cancel();
        }
        advance(5);
        EXPECT_EQ(fires, 2) << c.name;
        EXPECT_EQ(cancels, 1) << c.name;
        EXPECT_TRUE(cancelSawHandlerReturned) << c.name;
        EXPECT_TRUE(timer.isCancelled());
    }
}

// A timer cancelled before it was ever resumed (a daemon dropping an unarmed timer) still runs its cancel
// handler, and leaves nothing behind that a drain would wait for. Each test runs in its own process, so
// here no timer thread exists yet.
TEST_F(TimerSourceTest, CancellingANeverResumedTimerLeavesTheQueuesIdle)
{
    std::atomic<int> cancels { 0 };
    TimerSource timer(queue);
    timer.setCancelHandler([&] { ++cancels; });
    timer.cancel();
    ASSERT_TRUE(testing::drainUntilIdle(std::chrono::seconds(10)));
    EXPECT_EQ(cancels, 1);
}

TEST_F(TimerSourceTest, SuspensionIsCountedAndAFireDueMeanwhileComesOnceOnResume)
{
    std::atomic<int> fires { 0 };
    TimerSource timer(queue);
    timer.setEventHandler([&] { ++fires; });
    timer.setTimer(TimerStart::afterDelay(10s));
    advance(20); // created suspended: nothing yet
    EXPECT_EQ(fires, 0);
    timer.resume();
    ASSERT_TRUE(testing::drainUntilIdle());
    EXPECT_EQ(fires, 1);

    timer.setTimer(TimerStart::afterDelay(10s), 10s);
    timer.suspend();
    timer.suspend();
    advance(30);
    timer.resume();
    ASSERT_TRUE(testing::drainUntilIdle());
    EXPECT_EQ(fires, 1);
    timer.resume();
    ASSERT_TRUE(testing::drainUntilIdle());
    EXPECT_EQ(fires, 2);
    EXPECT_THROW(timer.resume(), std::logic_error);
}

TEST_F(TimerSourceTest, DestroyingTheSourceStopsItWithoutItsCancelHandler)
{
    std::atomic<int> fires { 0 }, cancels { 0 };
    {
        auto timer = makeTimer(fires, TimerStart::afterDelay(1s), 1s);
        timer->setCancelHandler([&] { ++cancels; });
        advance(1);
    }
    advance(10);
    EXPECT_EQ(fires, 1);
    EXPECT_EQ(cancels, 0);
}

// A one-shot timer that cancels and drops itself from its own event handler (an owner that forgets it
// when it fired) still gets its cancel handler, after the event handler returned: cancel() asked for it.
TEST_F(TimerSourceTest, ATimerCancelledAndDroppedInItsOwnHandlerStillRunsItsCancelHandler)
{
    std::atomic<int> fires { 0 }, cancels { 0 }, cancelsSeenByTheHandler { -1 };
    auto timer = std::make_shared<TimerSource>(queue);
    timer->setEventHandler([&] {
        ++fires;
        timer->cancel();
        timer.reset();
        cancelsSeenByTheHandler = cancels.load();
    });
    timer->setCancelHandler([&] { ++cancels; });
    timer->setTimer(TimerStart::afterDelay(1s), kTimerOneShot, 1s);
    timer->resume();
    advance(1);
    ASSERT_TRUE(testing::drainUntilIdle());
    EXPECT_EQ(fires, 1);
    EXPECT_EQ(cancelsSeenByTheHandler, 0);
    EXPECT_EQ(cancels, 1);
}

} // namespace
} // namespace qsx::dispatch::test
