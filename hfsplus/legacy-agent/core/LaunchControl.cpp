#include "LaunchControl.h"

#include "platform/core/Log.h"
#include "platform/services/workspace/Workspace.h"

namespace qsx::agent {

bool LaunchQSXControl(const std::string& path)
{
    if (qsx::workspace::launchApplication(path))
        return true;
    // Moved elsewhere: the workspace finds the application of that name, wherever it is now.
    if (qsx::workspace::launchApplication(path.substr(path.find_last_of('/') + 1)))
        return true;
    qsx::Logger("com.tessaril.QuiescorAgent", "launch").emit(qsx::LogLevel::Error, "Could not open " + path);
    return false;
}

} // namespace qsx::agent
