#pragma once
// The main queue's drivers. The main queue (Queue::main()) is a serial queue whose blocks run on the
// thread of whatever drives it:
// - ManualExecutor (ManualExecutor.h): tests run pending blocks themselves;
// - RunLoopDriver (RunLoopDriver.h): a daemon's main thread blocks in run() until stop();
// - a Qt driver, added by the first application. Recipe: wake() posts one custom QEvent to a QObject that
//   lives on the GUI thread (QCoreApplication::postEvent is the only thread-safe entry into Qt); that
//   object's event() calls drainMainQueue(). Timers stay in dispatch, never QTimer, so that they follow
//   the process clock.
//
// One driver per process at a time: installMainQueueDriver refuses a second one. Blocks submitted before
// any driver is installed wait and run once one is.
#include <cstddef>

namespace qsx::dispatch {

class MainQueueDriver {
public:
    virtual ~MainQueueDriver() = default;
    // Called from any thread when the main queue has blocks to run. The driver arranges for
    // drainMainQueue() to be called soon on its thread; it must not run blocks inside wake().
    virtual void wake() = 0;
};

// False if another driver is installed. The caller keeps `driver` alive until it uninstalls it.
[[nodiscard]] bool installMainQueueDriver(MainQueueDriver& driver);
// Does nothing unless `driver` is the installed one.
void uninstallMainQueueDriver(MainQueueDriver& driver);
MainQueueDriver* installedMainQueueDriver();

// Runs the main-queue blocks that are ready now, on the calling thread; returns how many ran. Blocks they
// submit to the main queue run in the same call. For drivers.
std::size_t drainMainQueue();

} // namespace qsx::dispatch
