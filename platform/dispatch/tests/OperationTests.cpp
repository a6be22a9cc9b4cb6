#include "platform/dispatch/Operation.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/tests/DispatchTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace qsx::dispatch::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// An asynchronous operation shaped like the software-update step: start() launches work that ends
// elsewhere (a child process in the product); complete() stands for its normal end. Cancelling it
// interrupts the work, whose end is then reported on `queue`, as a termination handler would be.
class UpdatesOperation : public Operation {
public:
    UpdatesOperation(Transcript& t, Queue queue) : m_t(t), m_endQueue(std::move(queue)) { }
    bool isAsynchronous() const override { return true; }

    void start() override
    {
        if (!beginExecuting())
            return;
        m_t.add("updates: start");
    }
    void complete()
    {
        m_t.add("updates: installed");
        finish();
    }
    void cancel() override
    {
        const bool wasRunning = isExecuting() && !isCancelled();
        Operation::cancel();
        if (!wasRunning)
            return;
        m_t.add("updates: interrupted");
        auto self = std::static_pointer_cast<UpdatesOperation>(shared_from_this());
        m_endQueue.async([self] { self->finish(); });
    }

private:
    Transcript& m_t;
    Queue m_endQueue;
};

// A maintenance window as the engine runs it: the window starts, the updates step is added 15 s later,
// and a script step that depends on it was queued from the start.
class MaintenanceTranscriptTest : public VirtualClockTest {
protected:
    void SetUp() override
    {
        VirtualClockTest::SetUp();
        updates = std::make_shared<UpdatesOperation>(t, engine);
        updates->setCompletionBlock([this] { t.add("updates: completion"); });
        script = BlockOperation::create([this] { t.add("script: run"); });
        script->setCompletionBlock([this] { t.add("script: completion"); });
        script->addDependency(updates); // queued later, on the same operation queue

        engine.async([this] {
            t.add("maintenance: start");
            operations.addOperation(script);
            engine.after(15s, [this] {
                t.add("maintenance: updates");
                operations.addOperation(updates);
            });
        });
        ASSERT_TRUE(testing::drainUntilIdle()); // the window has started at time 0
        advance(14);
        EXPECT_EQ(t.lines(), Lines { "maintenance: start" });
        advance(1);
        EXPECT_EQ(t.lines(), (Lines { "maintenance: start", "maintenance: updates", "updates: start" }));
        EXPECT_EQ(operations.operationCount(), 2u);
    }

    Transcript t;
    Queue engine = Queue::serial("engine");
    OperationQueue operations { "maintenance" };
    std::shared_ptr<UpdatesOperation> updates;
    std::shared_ptr<BlockOperation> script;
};

TEST_F(MaintenanceTranscriptTest, ScriptRunsAfterUpdatesFinish)
{
    updates->complete();
    operations.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(t.lines(), (Lines { "maintenance: start", "maintenance: updates", "updates: start", "updates: installed",
                                  "updates: completion", "script: run", "script: completion" }));
}

TEST_F(MaintenanceTranscriptTest, TerminationCancelsRunningUpdatesOnceAndScriptStillRuns)
{
    // Two SIGTERMs arrive; the engine's handler cancels the running step each time.
    const auto onTerminate = [this] {
        t.add("SIGTERM");
        updates->cancel();
    };
    engine.async([&] { // both arrive before the first is handled
        engine.async(onTerminate);
        engine.async(onTerminate);
    });
    ASSERT_TRUE(testing::drainUntilIdle());
    operations.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(t.lines(), (Lines { "maintenance: start", "maintenance: updates", "updates: start", "SIGTERM",
                                  "updates: interrupted", "SIGTERM", "updates: completion", "script: run",
                                  "script: completion" }));
    EXPECT_TRUE(updates->isCancelled());
    EXPECT_TRUE(updates->isFinished());
}

TEST(OperationTest, StartChecksStateAndFinishesWithoutWorkWhenCancelled)
{
    struct Case {
        const char* name;
        std::function<void(BlockOperation&)> before; // what happens before start()
        const char* error;                           // expected OperationError, or nullptr
        bool worked;
        bool finished;
    };
    const std::vector<Case> cases {
        { "ready", [](BlockOperation&) { }, nullptr, true, true },
        { "dependency not finished",
          [](BlockOperation& op) { op.addDependency(BlockOperation::create([] { })); }, "Operation not ready",
          false, false },
        { "started twice", [](BlockOperation& op) { op.start(); }, "Operation is already executing", false, true },
        { "cancelled before start", [](BlockOperation& op) { op.cancel(); }, nullptr, false, true },
        { "cancelled with a dependency not finished",
          [](BlockOperation& op) {
              op.addDependency(BlockOperation::create([] { }));
              op.cancel();
          },
          nullptr, false, true },
    };
    for (const auto& c : cases) {
        int work = 0, completions = 0;
        auto op = BlockOperation::create([&] { ++work; });
        op->setCompletionBlock([&] { ++completions; });
        c.before(*op);
        work = 0;
        std::string error;
        try {
            op->start();
        } catch (const OperationError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error ? c.error : "") << c.name;
        EXPECT_EQ(work > 0, c.worked) << c.name;
        EXPECT_EQ(op->isFinished(), c.finished) << c.name;
        EXPECT_EQ(completions, c.finished ? 1 : 0) << c.name;
    }
}

TEST(OperationTest, ExceptionInMainIsCaughtAndTheQueueGoesOn)
{
    OperationQueue queue("q", 1);
    Transcript t;
    auto failing = BlockOperation::create([] { throw std::runtime_error("tool failed"); });
    failing->setName("failing");
    failing->setCompletionBlock([&] { t.add("failing: completion"); });
    queue.addOperation(failing);
    queue.addOperationWithBlock([&] { t.add("next"); });
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(failing->isFinished());
    EXPECT_EQ(t.count("failing: completion"), 1u);
    EXPECT_EQ(t.count("next"), 1u);
}

// An asynchronous operation holds its slot until it finishes, and a dependency may live in another
// queue and be added after its dependent.
TEST(OperationTest, AsyncOperationHoldsItsSlotAndDependenciesCrossQueues)
{
    OperationQueue serialOps("one", 1);
    OperationQueue otherOps("two");
    Transcript t;
    auto engine = Queue::serial("engine");
    auto a = std::make_shared<UpdatesOperation>(t, engine);
    auto b = BlockOperation::create([&] { t.add("b: run"); });
    b->addDependency(a);
    otherOps.addOperation(b);
    serialOps.addOperation(a);
    serialOps.addOperationWithBlock([&] { t.add("c: run"); });
    ASSERT_TRUE(t.waitFor("updates: start"));
    EXPECT_EQ(serialOps.operationCount(), 2u);
    EXPECT_EQ(otherOps.operationCount(), 1u);

    a->complete();
    serialOps.waitUntilAllOperationsAreFinished();
    otherOps.waitUntilAllOperationsAreFinished();
    EXPECT_LT(t.indexOf("updates: installed"), t.indexOf("b: run"));
    EXPECT_LT(t.indexOf("updates: installed"), t.indexOf("c: run"));
}

TEST(OperationTest, CancelAllFinishesWaitingOperationsWithoutWork)
{
    OperationQueue queue("q");
    auto never = BlockOperation::create([] { }); // in no queue: never finishes by itself
    int work = 0, completions = 0;
    auto waiting = BlockOperation::create([&] { ++work; });
    waiting->setCompletionBlock([&] { ++completions; });
    waiting->addDependency(never);
    queue.addOperation(waiting);
    EXPECT_EQ(queue.operationCount(), 1u);
    EXPECT_FALSE(waiting->isReady());

    queue.cancelAllOperations();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(work, 0);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(queue.operationCount(), 0u);
    EXPECT_THROW(queue.addOperation(waiting), std::logic_error);
}

// A suspended queue lets the running operation end but starts nothing more until it resumes.
TEST(OperationTest, ASuspendedQueueStartsNothingUntilResumed)
{
    OperationQueue queue("q", 1);
    Transcript t;
    auto engine = Queue::serial("engine");
    auto a = std::make_shared<UpdatesOperation>(t, engine);
    queue.addOperation(a);
    ASSERT_TRUE(t.waitFor("updates: start"));
    queue.setSuspended(true);
    EXPECT_TRUE(queue.isSuspended());
    queue.addOperationWithBlock([&] { t.add("b: run"); });

    a->complete();
    a->waitUntilFinished();
    ASSERT_TRUE(testing::drainUntilIdle());
    EXPECT_EQ(t.count("b: run"), 0u);
    EXPECT_EQ(queue.operationCount(), 1u);

    queue.setSuspended(false);
    EXPECT_FALSE(queue.isSuspended());
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(t.count("b: run"), 1u);
}

// The completion block of a serial queue's operation runs before the next operation starts, so one that
// suspends the queue and cancels the rest stops it before any further work.
TEST(OperationTest, ACompletionThatSuspendsAndCancelsRunsBeforeTheNextStart)
{
    OperationQueue queue("q", 1);
    Transcript t;
    auto engine = Queue::serial("engine");
    auto a = std::make_shared<UpdatesOperation>(t, engine);
    a->setCompletionBlock([&] {
        queue.setSuspended(true);
        queue.cancelAllOperations();
        queue.setSuspended(false);
    });
    queue.addOperation(a);
    queue.addOperationWithBlock([&] { t.add("b: run"); });
    queue.addOperationWithBlock([&] { t.add("c: run"); });
    ASSERT_TRUE(t.waitFor("updates: start"));
    a->complete();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(t.lines(), (Lines { "updates: start", "updates: installed" }));
}

} // namespace
} // namespace qsx::dispatch::test
