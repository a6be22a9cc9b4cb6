#pragma once
// Installing the system's software updates during a maintenance window. Each run of
// /usr/sbin/softwareupdate is one asynchronous operation; MaintenanceSoftwareUpdateOperation is the one
// operation a window queues: it lists the updates, then downloads (before macOS 11) and installs each,
// one child process at a time, and finally tells whether an installed update needs a restart.
#include "platform/dispatch/Operation.h"
#include "platform/dispatch/OperationQueue.h"

#include <memory>
#include <mutex>

namespace qsx::quiescord {

class MaintenanceSoftwareUpdateOperation : public dispatch::Operation {
public:
    MaintenanceSoftwareUpdateOperation();
    ~MaintenanceSoftwareUpdateOperation() override;

    bool isAsynchronous() const override { return true; }
    void start() override;
    void main() override;
    // Also cancels every operation of `queue` (a running child is interrupted as its operation says).
    void cancel() override;

    // An installed update needs a restart; known once the operation has finished.
    bool restartNeeded() const;
    std::shared_ptr<dispatch::OperationQueue> queue() const;
    void setQueue(std::shared_ptr<dispatch::OperationQueue> queue);

private:
    void setRestartNeeded(bool value);

    mutable std::mutex m_lock;
    bool m_restartNeeded = false;
    std::shared_ptr<dispatch::OperationQueue> m_queue;
};

} // namespace qsx::quiescord
