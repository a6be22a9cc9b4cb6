/*
 * Launches a tool, waits for it and reports the outcome in a ToolRun: either a launch error, or
 * the reason and status of its end with a mark if it timed out.
 */
#include "apfs/daemon/ChildTool.h"

#include "platform/core/Process.h"

#include <signal.h>

namespace qsx::quiescord {

namespace {

// After the time-out the child gets SIGTERM, then this long to end before SIGKILL.
constexpr std::chrono::seconds kTerminateGrace { 10 };

} // namespace

QuiescorDaemon::ToolRun runChildTool(const std::string& path, const std::vector<std::string>& arguments, std::chrono::seconds timeout)
{
    Task task(path);
    task.setArguments(arguments);
    QuiescorDaemon::ToolRun run;
    if (auto launched = task.launch(); !launched) {
        run.launchError = launched.error();
        return run;
    }
    if (!task.waitUntilExit(timeout)) {
        run.timedOut = true;
        task.terminate();
        if (!task.waitUntilExit(kTerminateGrace)) {
            ::kill(task.processIdentifier(), SIGKILL);
            // Waits without a limit, as SIGKILL cannot be caught; the status below needs an ended
            // child.
            task.waitUntilExit();
        }
    }
    run.reason = task.terminationReason();
    run.status = task.terminationStatus();
    return run;
}

} // namespace qsx::quiescord
