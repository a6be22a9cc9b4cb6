#pragma once
// Serves a ControlHost to the processes of the machine (system domain): platformd's launchd service.
// Every connection is accepted; restart and shutdown are decided by the peer's uid (restartAs,
// shutdownAs, restartFromConsoleUserAs), so only root's, or the console user's restart, are carried out.
//
// Error contract: resume() returns the listener's binding error.
#include "platform/core/Result.h"
#include "platform/services/launchd/LaunchdControl.h"
#include "platform/services/launchd/LaunchdProtocol.h"

#include <cstddef>
#include <memory>
#include <string>

namespace qsx::launchd {

class LaunchdServer {
public:
    explicit LaunchdServer(std::shared_ptr<ControlHost> host, std::string serviceName = kLaunchdServiceName);
    ~LaunchdServer();
    LaunchdServer(const LaunchdServer&) = delete;
    LaunchdServer& operator=(const LaunchdServer&) = delete;

    Result<void> resume();
    // Stops accepting and ends every connection.
    void invalidate();
    // Connections being served.
    std::size_t connectionCount() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace qsx::launchd
