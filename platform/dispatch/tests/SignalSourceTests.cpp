#include "platform/core/Errors.h"
#include "platform/core/LogCapture.h"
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
    auto created = SignalSource::create(SIGUSR1, queue);
    ASSERT_TRUE(created) << errorObjectDescription(created.error());
    auto& source = **created;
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
    auto created = SignalSource::create(SIGTERM, Queue::main());
    ASSERT_TRUE(created) << errorObjectDescription(created.error());
    auto& term = **created;
    term.setEventHandler([&] {
        ++terms;
        loop.stop();
    });
    term.resume();
    Queue::main().async([] { ::kill(::getpid(), SIGTERM); });
    loop.run();
    EXPECT_EQ(terms, 1);
}

// A signal that arrives before resume() waits for it, and then comes once.
TEST(SignalSourceTest, ASignalBeforeResumeIsDeliveredOnResume)
{
    auto queue = Queue::serial("early signals");
    Transcript t;
    auto created = SignalSource::create(SIGUSR1, queue);
    ASSERT_TRUE(created) << errorObjectDescription(created.error());
    auto& source = **created;
    source.setEventHandler([&] { t.add("SIGUSR1"); });
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    source.resume();
    ASSERT_TRUE(t.waitFor("SIGUSR1"));
    source.cancel();
    ASSERT_TRUE(testing::drainUntilIdle());
    EXPECT_EQ(t.count("SIGUSR1"), 1u);
}

// Creation fails with a result, never an exception, for numbers that are no signal one may catch.
TEST(SignalSourceTest, CreateRejectsWhatIsNoSignal)
{
    for (int signal : { 0, -1, 65, 1000 }) {
        auto created = SignalSource::create(signal, Queue::serial("bad signals"));
        ASSERT_FALSE(created) << signal;
        EXPECT_EQ(created.error().domain, kPOSIXErrorDomain) << signal;
        EXPECT_EQ(created.error().code, static_cast<std::int64_t>(DarwinErrno::kEINVAL)) << signal;
    }
}

// A source for a signal that threads may still take loses deliveries: it says so in the log store.
TEST(SignalSourceTest, AnUnblockedSignalIsReportedInTheDispatchLog)
{
    CaptureSink capture;
    capture.install();
    auto created = SignalSource::create(SIGUSR2, Queue::serial("unblocked"));
    ASSERT_TRUE(created) << errorObjectDescription(created.error());
    CaptureSink::Filter filter { "com.qsx.platform.dispatch", "library", LogLevel::Error, "signal " + std::to_string(SIGUSR2) + " is not blocked" };
    EXPECT_EQ(capture.records(filter).size(), 1u);
}

} // namespace
} // namespace qsx::dispatch::test
