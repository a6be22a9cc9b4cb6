#pragma once
// The main-queue driver of Qt programs: main-queue blocks run on the GUI thread, between Qt events.
//
//     QApplication app(argc, argv);
//     qsx::dispatch::QtMainQueueDriver driver;
//     if (!driver.install()) ...
//     return app.exec();
//
// wake() posts one event of a type registered for it to an object that lives on the GUI thread
// (QCoreApplication::postEvent is the only thread-safe way into Qt); delivering that event drains the
// main queue. Wakes are coalesced: at most one such event waits at a time. Since these are ordinary
// posted events, every loop turning on the GUI thread runs main-queue blocks: app.exec(),
// QDialog::exec(), a QEventLoop in a slot.
//
// Blocks posted before install(), also before the QApplication existed, wait in the main queue and run
// once the loop turns after install().
//
// Timers aimed at the main queue (Queue::after, TimerSource) stay in dispatch and follow the process
// clock (a VirtualClock moves them); none of them becomes a QTimer.
//
// The main queue is serial: a main-queue block that runs a nested loop still holds it, so other
// main-queue blocks wait until that block returns (Qt events go on). From main-queue blocks open dialogs
// with open() and a completion, not exec().
//
// Threads: construct, install and destroy the driver on the GUI thread. Destroying it uninstalls it; if
// the application object goes first, the driver uninstalls itself then, and later blocks wait for the
// next driver.
//
// Errors: install() returns false when another driver is installed, when no QCoreApplication exists, or
// when called on a thread other than the application's.
#include "platform/dispatch/MainQueueDriver.h"

#include <atomic>
#include <memory>

namespace qsx::dispatch {

class QtMainQueueDriver final : public MainQueueDriver {
public:
    QtMainQueueDriver();
    ~QtMainQueueDriver() override;
    QtMainQueueDriver(const QtMainQueueDriver&) = delete;
    QtMainQueueDriver& operator=(const QtMainQueueDriver&) = delete;

    [[nodiscard]] bool install();
    void uninstall();

    void wake() override;

    class Target;

private:
    std::unique_ptr<Target> m_target;
    std::atomic<bool> m_wakePending { false };
};

} // namespace qsx::dispatch
