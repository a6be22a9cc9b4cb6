/*
 * An asynchronous operation that finishes within its own start call, and holds a restart flag and
 * a queue reference that are read and written under one lock.
 */
#include "daemon/SoftwareUpdate.h"

namespace qsx::quiescord {

MaintenanceSoftwareUpdateOperation::MaintenanceSoftwareUpdateOperation() = default;
MaintenanceSoftwareUpdateOperation::~MaintenanceSoftwareUpdateOperation() = default;

void MaintenanceSoftwareUpdateOperation::start()
{
    // If execution may not begin, main() and its finish() are not reached from here.
    if (!beginExecuting())
        return;
    main();
}

void MaintenanceSoftwareUpdateOperation::main() { finish(); }

void MaintenanceSoftwareUpdateOperation::cancel() { dispatch::Operation::cancel(); }

bool MaintenanceSoftwareUpdateOperation::restartNeeded() const
{
    std::lock_guard lock(m_lock);
    return m_restartNeeded;
}

void MaintenanceSoftwareUpdateOperation::setRestartNeeded(bool value)
{
    std::lock_guard lock(m_lock);
    m_restartNeeded = value;
}

std::shared_ptr<dispatch::OperationQueue> MaintenanceSoftwareUpdateOperation::queue() const
{
    std::lock_guard lock(m_lock);
    // The caller gets its own shared reference, so the queue it received stays alive even if
    // setQueue() replaces it meanwhile.
    return m_queue;
}

void MaintenanceSoftwareUpdateOperation::setQueue(std::shared_ptr<dispatch::OperationQueue> queue)
{
    std::lock_guard lock(m_lock);
    m_queue = std::move(queue);
}

} // namespace qsx::quiescord
