/*
 * Blocks a test until the dispatch activity counters show that work has settled. drainUntilIdle()
 * also runs main-queue blocks itself when a ManualExecutor is installed.
 */
#include "platform/dispatch/Testing.h"

#include "platform/dispatch/Internal.h"
#include "platform/dispatch/ManualExecutor.h"

namespace qsx::dispatch::testing {

bool drainUntilIdle(std::chrono::milliseconds deadline)
{
    auto& a = detail::Activity::shared();
    // One end time covers all rounds, so repeated draining cannot extend the deadline.
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto* manual = dynamic_cast<ManualExecutor*>(installedMainQueueDriver());
        if (manual)
            manual->runUntilIdle();
        std::unique_lock lock(a.mutex);
        const auto idle = [&] { return a.pending == 0 && a.completedPass >= a.requestedPass; };
        // A waiting main-queue block also ends the wait, because the manual executor needs this
        // thread to go round again and run it.
        const bool ready = a.idleChanged.wait_until(lock, end, [&] { return idle() || (manual && a.mainPending > 0); });
        if (idle())
            return true;
        if (!ready) {
            lock.unlock();
            detail::dispatchLog().error("drainUntilIdle gave up; queue states:\n%{public}s", detail::Core::describeAll());
            return false;
        }
    }
}

bool settleTimers(std::chrono::milliseconds deadline)
{
    auto& a = detail::Activity::shared();
    std::unique_lock lock(a.mutex);
    return a.idleChanged.wait_for(lock, deadline, [&] { return a.completedPass >= a.requestedPass; });
}

} // namespace qsx::dispatch::testing
