#pragma once
// Installing the system's software updates during a maintenance window. Each run of
// /usr/sbin/softwareupdate is one asynchronous operation; MaintenanceSoftwareUpdateOperation is the one
// operation a window queues: it lists the updates, then downloads (before macOS 11) and installs each,
// one child process at a time, and finally tells whether an installed update needs a restart.
//
// Progress goes to the status-info file (StatusInfo.h): 1 while listing, 2 while downloading, 3 while
// installing, each written once the child has started. Failures are only logged (category "SWUpdate");
// callers see them as `success` false, `updates` empty and `restartNeeded` false.
#include "platform/core/Log.h"
#include "platform/core/Process.h"
#include "platform/core/Value.h"
#include "platform/dispatch/Operation.h"
#include "platform/dispatch/OperationQueue.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qsx::quiescord {

inline constexpr const char* kSoftwareUpdateToolPath = "/usr/sbin/softwareupdate";

// The keys of one listed update (SoftwareUpdateListOperation::parseUpdateListData).
inline constexpr const char* kSoftwareUpdateNameKey = "UpdateName";
inline constexpr const char* kSoftwareUpdateDisplayNameKey = "DisplayName";
inline constexpr const char* kSoftwareUpdateRequiresRestartKey = "RequiresRestart";

// One run of softwareupdate. The operation finishes when the child has ended (its output read to the
// end first), when it could not be launched, or at once when it was cancelled before the launch.
class InternalSoftwareUpdateOperation : public dispatch::Operation {
public:
    InternalSoftwareUpdateOperation();
    ~InternalSoftwareUpdateOperation() override;

    bool isAsynchronous() const override { return true; }
    void start() override;
    // The base only finishes; each kind of run overrides it.
    void main() override;
    // Under the operation's lock, so that a cancel either prevents the launch or interrupts the child.
    void cancel() override;

    Task& softwareupdateTask() const { return *m_task; }

    static const Logger& log();

protected:
    // Launches the tool with `arguments` (pipes, handlers, status-info record); `what` names the run in
    // the log ("list", "download", "install").
    void run(std::vector<std::string> arguments, const char* what);

    // Whether a cancel interrupts a running child.
    virtual bool interruptsOnCancel() const { return true; }
    // A chunk of the child's standard output.
    virtual void standardOutput(const Data& chunk);
    // Right after a successful launch: the status-info record and the log line.
    virtual void launched() = 0;
    // The child has ended and its pipes are drained.
    virtual void ended(TaskTerminationReason reason, int status) = 0;
    // Whether the status-info file goes when the child has ended.
    virtual bool removesStatusInfoAtEnd() const { return true; }

private:
    void childEnded(TaskTerminationReason reason, int status);

    std::mutex m_lock;
    std::unique_ptr<Task> m_task;
};

class SoftwareUpdateListOperation : public InternalSoftwareUpdateOperation {
public:
    void main() override;

    // The listed updates; nullopt until a listing ended with status 0 and some output.
    std::optional<Array> updates() const;

    // The tool's listing in either of its output formats -> dictionaries of the three keys above, in
    // listing order. Empty (never an error) for text that is empty, not UTF-8 or has no items.
    static Array parseUpdateListData(const Data& data);

protected:
    void standardOutput(const Data& chunk) override;
    void launched() override;
    void ended(TaskTerminationReason reason, int status) override;
    bool removesStatusInfoAtEnd() const override { return false; }

private:
    mutable std::mutex m_dataLock;
    Data m_output;
    std::optional<Array> m_updates;
};

// The common part of download and install: one named update.
class SoftwareUpdateItemOperation : public InternalSoftwareUpdateOperation {
public:
    std::optional<std::string> updateName() const;
    void setUpdateName(std::optional<std::string> name);
    std::string updateDisplayName() const;
    void setUpdateDisplayName(std::string name);
    // The child exited with status 0.
    bool success() const { return m_success; }

protected:
    void launched() override;
    void ended(TaskTerminationReason reason, int status) override;
    virtual const char* what() const = 0;

private:
    mutable std::mutex m_namesLock;
    std::optional<std::string> m_updateName;
    std::string m_updateDisplayName;
    std::atomic<bool> m_success { false };
};

class SoftwareUpdateDownloadOperation : public SoftwareUpdateItemOperation {
public:
    void main() override;

protected:
    const char* what() const override { return "download"; }
};

// On macOS 11 and later the install restarts the computer itself ("--restart") and a cancel interrupts
// it. Before 11 it runs only after a successful download it depends on, and a running install is left
// to finish: an installer stopped half-way is worse than a window that ends late.
class SoftwareUpdateInstallOperation : public SoftwareUpdateItemOperation {
public:
    void main() override;

    bool requiresRestart() const { return m_requiresRestart; }
    void setRequiresRestart(bool value) { m_requiresRestart = value; }

protected:
    const char* what() const override { return "install"; }
    bool interruptsOnCancel() const override;

private:
    std::atomic<bool> m_requiresRestart { false };
};

// Runs after the installs it depends on: removes the status-info file and tells whether one that
// succeeded needs a restart.
class SoftwareUpdatePostInstallOperation : public dispatch::Operation {
public:
    void main() override;
    bool restartNeeded() const { return m_restartNeeded; }

private:
    std::atomic<bool> m_restartNeeded { false };
};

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
    void plan(const std::shared_ptr<SoftwareUpdateListOperation>& list, const std::shared_ptr<dispatch::OperationQueue>& privateQueue);
    void finishWork();

    mutable std::mutex m_lock;
    bool m_restartNeeded = false;
    std::shared_ptr<dispatch::OperationQueue> m_queue;
};

} // namespace qsx::quiescord
