#include "LaunchControl.h"

#include "platform/core/Log.h"
#include "platform/services/workspace/Workspace.h"

namespace qsx::agent {

bool LaunchQSXControl(const std::string& path)
{
    if (qsx::workspace::launchApplication(path))
        return true;
    // Moved elsewhere: the application of that name, wherever it is now.
    std::string name = path.substr(path.find_last_of('/') + 1);
    auto app = qsx::workspace::applicationNamed(name);
    if (!app && name.size() > 4 && name.ends_with(".app"))
        app = qsx::workspace::applicationNamed(name.substr(0, name.size() - 4));
    if (app && qsx::workspace::launchApplication(app->path))
        return true;
    qsx::Logger("com.tessaril.QuiescorAgent", "launch").emit(qsx::LogLevel::Error, "Could not open " + path);
    return false;
}

} // namespace qsx::agent
