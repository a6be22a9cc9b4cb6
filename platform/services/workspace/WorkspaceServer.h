#pragma once
// Serves a WorkspaceHost as "com.qsx.platform.workspace" in the system domain (WorkspaceProtocol.h).
// Every process may use the registry; the machine's hooks (scriptQuit, setRunning) are taken only from
// root and the machine's owner (the effective uid of this process). A launch is made for the caller the
// kernel names for the connection (its pid, uid and gid), with the display the message gives.
//
// Error contract: resume() returns the listener's binding error.
#include "platform/core/Result.h"
#include "platform/services/workspace/WorkspaceHost.h"

#include <memory>

namespace qsx::workspace {

class WorkspaceServer {
public:
    explicit WorkspaceServer(std::shared_ptr<WorkspaceHost> host);
    ~WorkspaceServer();
    WorkspaceServer(const WorkspaceServer&) = delete;
    WorkspaceServer& operator=(const WorkspaceServer&) = delete;

    Result<void> resume();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace qsx::workspace
