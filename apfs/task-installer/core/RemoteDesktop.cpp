/*
 * Answers whether Remote Desktop is installed, running or sandboxed by asking the workspace
 * service and the file system on each call; no answer is cached.
 */
#include "apfs/task-installer/core/RemoteDesktop.h"

#include "platform/core/Files.h"
#include "platform/services/workspace/Workspace.h"

#include <algorithm>
#include <cstdlib>

namespace qsx::tasks {

std::string expandTilde(const std::string& path)
{
    if (path.empty() || path[0] != '~')
        return path;
    // An unset and an empty HOME are treated alike: "~/Library" then becomes "/var/root/Library".
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/var/root") + path.substr(1);
}

const Logger& tasksLog()
{
    // Constructed once, on the first call, so the returned reference stays valid for later
    // callers.
    static const Logger log("com.tessaril.QuiescorTasks", "QuiescorTasks");
    return log;
}

bool isApplicationRunning(const char* bundleIdentifier)
{
    const auto running = workspace::runningApplications();
    return std::any_of(running.begin(), running.end(),
        [bundleIdentifier](const workspace::Application& app) { return app.bundleIdentifier == bundleIdentifier; });
}

bool isARDSandboxed()
{
    return files::exists(expandTilde(kARDSandboxedPreferencesPath));
}

bool isARDInstalled()
{
    return workspace::applicationWithBundleIdentifier(kARDBundleIdentifier).has_value();
}

bool isARDRunning()
{
    return isApplicationRunning(kARDBundleIdentifier);
}

} // namespace qsx::tasks
