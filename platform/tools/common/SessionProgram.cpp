/*
 * Sets up a session program's Qt side: the display choice before the application exists, an
 * application that outlives its windows, and the main-queue driver.
 */
#include "platform/tools/common/SessionProgram.h"

#include <cstdio>
#include <cstdlib>

namespace qsx::tools {

void prepareSessionDisplay()
{
    // A platform chosen through QT_QPA_PLATFORM is kept.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

SessionApplication::SessionApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    setQuitOnLastWindowClosed(false);
}

bool SessionApplication::installMainQueueDriver(const char* program)
{
    if (m_mainQueue.install())
        return true;
    std::fprintf(stderr, "%s: another main-queue driver is installed\n", program);
    return false;
}

} // namespace qsx::tools
