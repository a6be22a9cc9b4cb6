// QuiescorAgent, the HFS+ generation's per-user agent: the frozen or thawed state in the menu bar,
// the maintenance countdown and notice, and the keyboard shortcut to the administration application.
#include "hfsplus/legacy-agent/core/AgentController.h"
#include "hfsplus/legacy-agent/core/ClockWatch.h"
#include "hfsplus/legacy-agent/core/IOKitAgentDriver.h"
#include "hfsplus/legacy-agent/core/KeyboardWatch.h"
#include "hfsplus/legacy-agent/core/LaunchControl.h"
#include "hfsplus/legacy-agent/views/AgentViews.h"

#include "hfsplus/Deliverables/Common/Headers/QSXRestart.h"

#include "platform/core/Clock.h"
#include "platform/dispatch-qt/QtDriver.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <mutex>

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

    // A set clock is heard from the clock's observers (on a thread of their own) and handled on the
    // main queue; time passing alone changes nothing here.
    qsx::Clock& clock = qsx::currentClock();
    std::mutex clockMutex;
    ClockSetDetector detector(clock.now(), clock.monotonicNanos());
    auto clockRegistration = clock.observe([&] {
        std::lock_guard lock(clockMutex);
        if (detector.clockWasSet(clock.now(), clock.monotonicNanos()))
            qsx::dispatch::Queue::main().async([&controller] { controller.clockWasChanged(); });
    });

    controller.start();
    return app.exec();
}
