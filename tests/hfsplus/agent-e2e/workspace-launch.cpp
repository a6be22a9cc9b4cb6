// workspace-launch PATH-OR-NAME: asks the machine's workspace to launch an application, as this
// process's user with this process's display, and prints the pid it answers and this process's uid.
#include "platform/core/Errors.h"
#include "platform/services/workspace/Workspace.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: workspace-launch PATH-OR-NAME\n");
        return 64;
    }
    auto pid = qsx::workspace::launchApplication(argv[1]);
    if (!pid) {
        std::fprintf(stderr, "workspace-launch: %s\n", qsx::errorDescription(pid.error()).c_str());
        return 1;
    }
    std::printf("%d %d\n", static_cast<int>(*pid), static_cast<int>(::getuid()));
    return 0;
}
