#pragma once
// The administrator's script of a maintenance window, run once as root from the Scripts folder on the
// Holdbay, after refusing any script whose folder or file anybody but root could have changed.
//
// The name is one plain file name: a name that is empty, ".", "..", or holds "/" or a NUL byte (a stored
// schedule could carry one) is refused before anything is looked at, so that no name reaches a file
// outside the Scripts folder. The folder and the script are checked without following a symbolic link at
// either, in this order: folder group- or world-writable, folder not root:wheel, script not a regular
// file with the owner-execute bit, script group- or world-writable, script not root:wheel. The script's
// entry is looked at once more right before the launch; when it is no longer the file that was checked
// (another file, mode or owner), nothing runs.
//
// The operation finishes when the script ends, after "ScriptFile" has been removed from the stored
// maintenance period (on the preferences queue), or at once when a check or the launch fails. A running
// script is never stopped: cancel() only keeps a script that has not been launched from starting.
//
// Daemon. The operation works with QuiescorDaemon::sharedDaemon() unless another daemon object is given
// (the ctor's second argument or setDaemon()); in-process hosts that run their own daemon pass theirs.
#include "platform/dispatch/Operation.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qsx {
class Task;
}

namespace qsx::quiescord {

class QuiescorDaemon;

class MaintenanceRunScriptOperation : public dispatch::Operation {
public:
    explicit MaintenanceRunScriptOperation(std::optional<std::string> scriptName = std::nullopt, QuiescorDaemon* daemon = nullptr);
    ~MaintenanceRunScriptOperation() override;

    bool isAsynchronous() const override { return true; }
    void start() override;
    void main() override;

    // The file name inside the Scripts folder.
    std::optional<std::string> scriptName() const;
    void setScriptName(std::optional<std::string> name);
    // Before start().
    void setDaemon(QuiescorDaemon& daemon);

    // Whether the script was launched and has not ended yet.
    bool scriptRunning() const;

private:
    // On the preferences queue: removes "ScriptFile" from the stored maintenance period, then finishes
    // `operation` (when there is one).
    static void forgetScript(QuiescorDaemon& daemon, std::shared_ptr<MaintenanceRunScriptOperation> operation);
    bool checkAndLaunch(const std::string& name);
    void scriptEnded(const std::string& name, int reason, int status);

    mutable std::mutex m_lock;
    std::optional<std::string> m_scriptName;
    QuiescorDaemon* m_daemon = nullptr;
    std::shared_ptr<Task> m_task;
    bool m_running = false;
    // Held from the launch until the status-info record is written, so that a script that ends at once
    // cannot have its record removed before it was written.
    std::mutex m_launchLock;
};

} // namespace qsx::quiescord
