/*
 * Exercises the main queue when the test's own thread serves it through a driver. A ManualExecutor
 * or RunLoopDriver is installed first, and posted blocks then run on the thread that drains or
 * runs it. The cases cover exclusive installation, a sync from a background queue, a delay on the
 * virtual clock and a run ended from inside a block.
 */
#include "platform/dispatch/MainQueueDriver.h"
#include "platform/dispatch/ManualExecutor.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoopDriver.h"
#include "platform/dispatch/tests/DispatchTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qsx::dispatch::test {
namespace {

using namespace std::chrono_literals;

TEST(MainQueueTest, OneDriverAtATimeAndEarlyBlocksRunOnceOneIsInstalled)
{
    Transcript t;
    Queue::main().async([&] { t.add("posted before any driver"); });
    {
        ManualExecutor first;
        ASSERT_TRUE(first.install());
        ManualExecutor second;
        RunLoopDriver loop;
        EXPECT_FALSE(second.install());
        EXPECT_FALSE(loop.install());
        // Installing is not idempotent: the driver already in place is refused too.
        EXPECT_FALSE(first.install());
        EXPECT_EQ(first.runUntilIdle(), 1u);
        EXPECT_EQ(t.count("posted before any driver"), 1u);
    }
    ManualExecutor next; // the first one uninstalled itself
    EXPECT_TRUE(next.install());
}

TEST_F(VirtualClockTest, DrainUntilIdleRunsMainQueueBlocksOnTheManualExecutor)
{
    ManualExecutor executor;
    ASSERT_TRUE(executor.install());
    Transcript t;
    const auto testThread = std::this_thread::get_id();
    auto background = Queue::serial("background");
    background.async([&] {
        // A background block that waits for the main queue, as a presenter's reply would.
        Queue::main().sync([&] { t.add(std::this_thread::get_id() == testThread ? "sync on test thread" : "elsewhere"); });
        t.add("background done");
    });
    Queue::main().after(2s, [&] { t.add("after 2 s"); });
    // The background block stays blocked in its sync until this thread serves the main queue, so
    // the drain has to do both.
    ASSERT_TRUE(testing::drainUntilIdle());
    // The sync returns only after its block has run, which fixes this order; the 2 s block is
    // absent because the virtual clock has not moved.
    EXPECT_EQ(t.lines(), (std::vector<std::string> { "sync on test thread", "background done" }));
    advance(2);
    EXPECT_EQ(t.count("after 2 s"), 1u);

    Queue::main().async([&] {
        EXPECT_TRUE(Queue::main().isCurrent());
        EXPECT_THROW(Queue::main().sync([] { }), std::logic_error);
        t.add("checked");
    });
    EXPECT_TRUE(executor.runUntil([&] { return t.count("checked") == 1; }));
}

TEST(RunLoopDriverTest, RunServesTheMainQueueUntilABlockStopsIt)
{
    RunLoopDriver loop;
    ASSERT_TRUE(loop.install());
    Transcript t;
    const auto mainThread = std::this_thread::get_id();
    auto worker = Queue::serial("worker");
    for (int i = 0; i < 3; ++i) {
        worker.async([&, i] {
            Queue::main().async([&, i] {
                t.add(std::this_thread::get_id() == mainThread ? "on main " + std::to_string(i) : "elsewhere");
                // One serial worker posts 0, 1, 2 in order, so stopping at 2 leaves no block
                // unrun.
                if (i == 2)
                    loop.stop();
            });
        });
    }
    loop.run();
    EXPECT_EQ(t.lines(), (std::vector<std::string> { "on main 0", "on main 1", "on main 2" }));
}

} // namespace
} // namespace qsx::dispatch::test
