#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoopDriver.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/dispatch/tests/DispatchTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace qsx::dispatch::test {
namespace {

// As a daemon's main() does, before any thread exists (static initialisation runs before gtest's main).
const int g_blocked = blockSignalsAtStart({ SIGTERM, SIGUSR1 });

TEST(SignalSourceTest, SignalRunsHandlerOnItsQueueAndCancelRunsCancelHandlerOnce)
{
    ASSERT_EQ(g_blocked, 0);
    auto queue = Queue::serial("signals");
    Transcript t;
    SignalSource source(SIGUSR1, queue);
    source.setEventHandler([&] { t.add(queue.isCurrent() ? "SIGUSR1 on queue" : "SIGUSR1 elsewhere"); });
    source.setCancelHandler([&] { t.add("cancelled"); });
    source.resume();

    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ASSERT_TRUE(t.waitFor("SIGUSR1 on queue"));
    source.cancel();
    source.cancel();
    ASSERT_TRUE(t.waitFor("cancelled"));
    ASSERT_TRUE(testing::drainUntilIdle());
    EXPECT_EQ(t.lines(), (std::vector<std::string> { "SIGUSR1 on queue", "cancelled" }));
}

// The daemon's shape: SIGTERM, read on the main queue, stops the run loop.
TEST(SignalSourceTest, TermOnTheMainQueueStopsTheRunLoop)
{
    RunLoopDriver loop;
    ASSERT_TRUE(loop.install());
    std::atomic<int> terms { 0 };
    SignalSource term(SIGTERM, Queue::main());
    term.setEventHandler([&] {
        ++terms;
        loop.stop();
    });
    term.resume();
    Queue::main().async([] { ::kill(::getpid(), SIGTERM); });
    loop.run();
    EXPECT_EQ(terms, 1);
}

} // namespace
} // namespace qsx::dispatch::test
