// QuiescorAgent, the HFS+ generation's per-user agent: the frozen or thawed state in the menu bar,
// the maintenance countdown and notice, and the keyboard shortcut to the administration application.
#include "hfsplus/legacy-agent/core/AgentController.h"
#include "hfsplus/legacy-agent/core/IOKitAgentDriver.h"
#include "hfsplus/legacy-agent/core/KeyboardWatch.h"
#include "hfsplus/legacy-agent/core/LaunchControl.h"
#include "hfsplus/legacy-agent/views/AgentViews.h"

#include "hfsplus/Deliverables/Common/Headers/QSXRestart.h"

#include "platform/core/Log.h"
#include "platform/dispatch-qt/QtDriver.h"
#include "platform/services/notify/Notify.h"
#include "platform/services/statusbar/MenuBarClock.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // Started by launchd before (or without) a display: the agent still runs, and logs what it shows.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    qsx::dispatch::QtMainQueueDriver mainQueue;
    if (!mainQueue.install()) {
        std::fprintf(stderr, "QuiescorAgent: another main-queue driver is installed\n");
        return 1;
    }

    using namespace qsx::agent;
    QtAgentScreen* screenPointer = nullptr;
    QtAgentScreen screen(MenuActions {
        [] { LaunchQSXControl(); },
        [&screenPointer] {
            if (screenPointer)
                screenPointer->showAbout();
        },
        [] { RestartMachine(); },
    });
    screenPointer = &screen;

    KeyboardWatch keyboards([] { LaunchQSXControl(); });
    keyboards.start();

    IOKitAgentDriver driver;
    DispatchAgentTimers timers;
    AgentController controller(driver, screen, timers);

    // A set clock is told by the menu bar's clock; time passing alone changes nothing here.
    int clockToken = 0;
    if (const auto status = qsx::notify::notify_register_dispatch(qsx::statusbar::kMenuBarClockNotification,
            &clockToken, qsx::dispatch::Queue::main(), [&controller](int) { controller.clockWasChanged(); });
        status != qsx::notify::NOTIFY_STATUS_OK) {
        static const qsx::Logger log("com.tessaril.QuiescorAgent", "clock");
        log.error("the menu bar clock's notice cannot be observed (status %u)", status);
    }

    controller.start();
    const int status = app.exec();
    qsx::notify::notify_cancel(clockToken);
    return status;
}
