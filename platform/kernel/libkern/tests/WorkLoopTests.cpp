/*
 * Runs timer event sources and a work loop against a test clock, and checks when the actions run,
 * on which thread, and that they never overlap. Fixture ties together one loop, one timer and one
 * TimerRecorder, whose static action notes the uptime, the thread and any overlap for the test to
 * read. Results are read only after the clock is idle or the helper thread has been joined.
 * Sources, loops and recorders are released by hand, and at the end no kernel thread may be left
 * alive.
 */
#include "platform/kernel/libkern/Threads.h"
#include "platform/kernel/libkern/WorkLoop.h"

#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

using qsx::kernel::KernelTestClock;
using qsx::kernel::startKernelThread;

// The test clock starts here, in nanoseconds like the recorded times, so a timer armed at once for
// 100 ms is expected at kStart + 100 * kMs.
constexpr std::uint64_t kStart = 1'000'000'000;
constexpr std::uint64_t kMs = kMillisecondScale;

// What the timer actions saw: when they ran, whether on the work-loop thread, whether two overlapped.
class TimerRecorder : public OSObject {
    OSDeclareDefaultStructors(TimerRecorder);

public:
    // Must be set before a timer with this recorder is armed, because fired() calls through it
    // without a null check.
    IOWorkLoop* loop = nullptr;
    // Guards firedAt, which the action appends to while a test thread may be copying it.
    std::mutex mutex;
    std::vector<std::uint64_t> firedAt;
    std::atomic<int> inside { 0 };
    std::atomic<bool> overlapped { false };
    std::atomic<bool> offThread { false };
    // Shared by all timers that use this recorder; the default of 0 means that a timer does not
    // arm itself again.
    std::atomic<int> rearmsLeft { 0 };

    void enter()
    {
        // The increment is atomic, so a second caller that enters before the first has left sees 2
        // and records the overlap.
        if (++inside > 1)
            overlapped = true;
        // Some real work, so that an unserialised caller would be caught inside.
        std::atomic<int> spin { 0 };
        while (spin.fetch_add(1, std::memory_order_relaxed) < 20000) { }
    }
    void leave() { --inside; }

    static void fired(OSObject* owner, IOTimerEventSource* sender)
    {
        auto* self = static_cast<TimerRecorder*>(owner);
        self->enter();
        if (!self->loop->onThread())
            self->offThread = true;
        {
            std::lock_guard lock(self->mutex);
            self->firedAt.push_back(qsx::kernel::KernelClock::uptimeNanos());
        }
        // fetch_sub returns the value before the subtraction: a start of 200 allows exactly 200
        // re-arms, and a start of 0 allows none and merely leaves the counter negative.
        if (self->rearmsLeft.fetch_sub(1) > 0)
            sender->setTimeoutMS(1);
        self->leave();
    }
    std::vector<std::uint64_t> fires()
    {
        std::lock_guard lock(mutex);
        return firedAt;
    }
};

OSDefineMetaClassAndStructors(TimerRecorder, OSObject);

namespace {


// Members are built in the order written, so the clock is in place before the loop and the timer,
// and it is destroyed only after the destructor body has released them.
struct Fixture {
    KernelTestClock clock { kStart };
    IOWorkLoop* loop = IOWorkLoop::workLoop();
    TimerRecorder* recorder = OSTypeAlloc(TimerRecorder);
    IOTimerEventSource* timer = IOTimerEventSource::timerEventSource(recorder, &TimerRecorder::fired);

    Fixture()
    {
        recorder->loop = loop;
        EXPECT_EQ(loop->addEventSource(timer), kIOReturnSuccess);
    }
    ~Fixture()
    {
        // The timer leaves the loop before anything is released, and the recorder goes last
        // because the timer's action works on it.
        loop->removeEventSource(timer);
        timer->release();
        loop->release();
        recorder->release();
        EXPECT_EQ(qsx::kernel::liveKernelThreadCount(), 0u);
    }
};

TEST(WorkLoopTests, ATimerFiresOnceAtItsLastArmedTime)
{
    struct Step {
        enum { Arm, Cancel } what;
        UInt32 ms = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::uint64_t> expectedMs; // after the start
    };
    // Only the last arming counts: 500 ms followed by 100 ms must give one firing at 100 ms and
    // none at 500 ms.
    const Case cases[] = {
        { "armed once", { { Step::Arm, 100 } }, { 100 } },
        { "re-armed later", { { Step::Arm, 100 }, { Step::Arm, 300 } }, { 300 } },
        { "re-armed sooner", { { Step::Arm, 500 }, { Step::Arm, 100 } }, { 100 } },
        { "cancelled", { { Step::Arm, 100 }, { Step::Cancel } }, {} },
        { "cancelled then armed", { { Step::Arm, 100 }, { Step::Cancel }, { Step::Arm, 50 } }, { 50 } },
    };
    for (const Case& c : cases) {
        Fixture f;
        // Armed from a kernel thread, as a driver's handler does, so the clock waits for every step.
        auto driver = startKernelThread("driver", [&] {
            for (const Step& step : c.steps) {
                if (step.what == Step::Arm)
                    EXPECT_EQ(f.timer->setTimeoutMS(step.ms), kIOReturnSuccess);
                else
                    f.timer->cancelTimeout();
            }
        });
        driver.join();
        // Reading the recorder before the clock is idle could miss a timeout that is still
        // pending.
        ASSERT_TRUE(f.clock.waitUntilIdle()) << c.name;
        std::vector<std::uint64_t> expected;
        for (std::uint64_t ms : c.expectedMs)
            expected.push_back(kStart + ms * kMs);
        EXPECT_EQ(f.recorder->fires(), expected) << c.name;
        EXPECT_FALSE(f.recorder->offThread.load()) << c.name;
    }
}

TEST(WorkLoopTests, ActionsAndRunActionCallsNeverOverlap)
{
    Fixture f;
    IOTimerEventSource* second = IOTimerEventSource::timerEventSource(f.recorder, &TimerRecorder::fired);
    ASSERT_EQ(f.loop->addEventSource(second), kIOReturnSuccess);
    // Two first firings plus 200 re-arms make 202 firings in all, which meets the check for at
    // least 200 below.
    f.recorder->rearmsLeft = 200;
    auto caller = startKernelThread("caller", [&] {
        f.timer->setTimeoutMS(1);
        second->setTimeoutMS(1);
        for (int i = 0; i < 200; ++i) {
            // The lambda captures nothing and gets the recorder as its target, so these calls and
            // both timers go through the same overlap counter.
            const IOReturn r = f.loop->runAction(
                [](OSObject* target, void*, void*, void*, void*) -> IOReturn {
                    auto* self = static_cast<TimerRecorder*>(target);
                    self->enter();
                    self->leave();
                    return kIOReturnSuccess;
                },
                f.recorder);
            EXPECT_EQ(r, kIOReturnSuccess);
            IOSleep(1);
        }
    });
    caller.join();
    ASSERT_TRUE(f.clock.waitUntilIdle());
    EXPECT_GE(f.recorder->fires().size(), 200u);
    EXPECT_FALSE(f.recorder->overlapped.load());
    EXPECT_FALSE(f.recorder->offThread.load());
    // The fixture knows only its own timer, so this one must be removed and released before the
    // fixture is torn down.
    f.loop->removeEventSource(second);
    second->release();
}

TEST(WorkLoopTests, RemovingASourceWaitsForItsRunningAction)
{
    Fixture f;
    // Static, so that the action can reach them without captures; they are reset below because
    // they keep their values if the test is repeated in one process.
    static std::atomic<bool> inAction, letGo, actionDone;
    inAction = false;
    letGo = false;
    actionDone = false;
    IOTimerEventSource* slow = IOTimerEventSource::timerEventSource(f.recorder, [](OSObject*, IOTimerEventSource*) {
        inAction = true;
        while (!letGo) { }
        actionDone = true;
    });
    ASSERT_EQ(f.loop->addEventSource(slow), kIOReturnSuccess);
    slow->setTimeoutMS(10);
    // The removal must start while the action is running, so the test first waits until the action
    // is inside its loop.
    ASSERT_TRUE(qsx::testing::waitUntil([] { return inAction.load(); }));
    std::atomic<bool> removing { false };
    bool doneWhenRemoved = false;
    auto remover = startKernelThread("remover", [&] {
        removing = true;
        EXPECT_EQ(f.loop->removeEventSource(slow), kIOReturnSuccess);
        // Read straight after the removal returns: it is true only if the removal waited for the
        // action to end. The test reads the copy after join(), which makes the plain bool
        // sufficient.
        doneWhenRemoved = actionDone;
    });
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return removing.load(); }));
    letGo = true;
    remover.join();
    EXPECT_TRUE(doneWhenRemoved);
    EXPECT_EQ(f.loop->removeEventSource(slow), kIOReturnBadArgument);
    slow->release();
}

TEST(WorkLoopTests, ATimerWithoutActionOrLoopIsHandledSafely)
{
    KernelTestClock clock(kStart);
    IOTimerEventSource* bare = IOTimerEventSource::timerEventSource(nullptr);
    EXPECT_EQ(bare->setTimeoutMS(10), kIOReturnNoResources);
    bare->release();

    // Armed before it joins a loop: it fires once added.
    TimerRecorder* recorder = OSTypeAlloc(TimerRecorder);
    IOWorkLoop* loop = IOWorkLoop::workLoop();
    recorder->loop = loop;
    IOTimerEventSource* early = IOTimerEventSource::timerEventSource(recorder, &TimerRecorder::fired);
    EXPECT_EQ(early->setTimeoutMS(10), kIOReturnSuccess);
    EXPECT_EQ(loop->addEventSource(early), kIOReturnSuccess);
    ASSERT_TRUE(clock.waitUntilIdle());
    // One firing at 10 ms: joining the loop after arming neither loses the timeout nor adds a
    // second one.
    EXPECT_EQ(recorder->fires(), std::vector<std::uint64_t> { kStart + 10 * kMs });
    loop->release(); // removes and releases its sources
    // The test still holds its own reference to the timer, so the timer outlives the loop and must
    // no longer point to it.
    EXPECT_EQ(early->getWorkLoop(), nullptr);
    early->release();
    recorder->release();
    EXPECT_EQ(qsx::kernel::liveKernelThreadCount(), 0u);
}

} // namespace
