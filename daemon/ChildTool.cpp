/*
 * Runs one child process and blocks the caller until it has ended or failed to launch. The task's
 * termination handler stores the result in a shared record under its mutex and wakes the caller.
 * When the time-out passes first, the caller asks the child to terminate, then kills it, and still
 * waits for the real ending, so a timed-out run also carries a reason and status.
 */
#include "daemon/ChildTool.h"

#include "platform/core/Process.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <signal.h>

namespace qsx::quiescord {

namespace {

// After the time-out the child gets SIGTERM, then this long to end before SIGKILL.
constexpr std::chrono::seconds kTerminateGrace { 10 };

} // namespace

QuiescorDaemon::ToolRun runChildTool(const std::string& path, const std::vector<std::string>& arguments, std::chrono::seconds timeout)
{
    struct Ending {
        std::mutex mutex;
        std::condition_variable done;
        bool ended = false;
        TaskTerminationReason reason = TaskTerminationReason::Exit;
        int status = 0;
    };
    // The handler keeps its own reference, so the record stays valid even if this function has
    // returned.
    auto ending = std::make_shared<Ending>();
    Task task(path);
    task.setArguments(arguments);
    task.setTerminationHandler([ending](TaskTerminationReason reason, int status) {
        std::lock_guard lock(ending->mutex);
        ending->ended = true;
        ending->reason = reason;
        ending->status = status;
        ending->done.notify_all();
    });
    QuiescorDaemon::ToolRun run;
    if (auto launched = task.launch(); !launched) {
        run.launchError = launched.error();
        return run;
    }
    const auto isDone = [&] { return ending->ended; };
    std::unique_lock lock(ending->mutex);
    // The predicate is checked before sleeping, so a child that ended before this wait is noticed
    // at once. With a 30-second timeout, termination is asked for at 30 and SIGKILL follows at 40.
    if (!ending->done.wait_for(lock, timeout, isDone)) {
        run.timedOut = true;
        // The handler needs this mutex to record the ending, so it is not held across the
        // terminate call.
        lock.unlock();
        task.terminate();
        lock.lock();
        if (!ending->done.wait_for(lock, kTerminateGrace, isDone)) {
            ::kill(task.processIdentifier(), SIGKILL);
            ending->done.wait(lock, isDone);
        }
    }
    run.reason = ending->reason;
    run.status = ending->status;
    return run;
}

} // namespace qsx::quiescord
