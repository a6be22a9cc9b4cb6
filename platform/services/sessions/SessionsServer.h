#pragma once
// Serves a SessionHost to the machine (system domain). Only root and the machine's owner (the
// effective uid platformd runs as) may call it; other peers' connections are refused.
#include "platform/core/Result.h"
#include "platform/services/sessions/SessionHost.h"
#include "platform/services/sessions/SessionsProtocol.h"

#include <memory>
#include <string>

namespace qsx::sessions {

class SessionsServer {
public:
    explicit SessionsServer(std::shared_ptr<SessionHost> host, std::string serviceName = kSessionsServiceName);
    ~SessionsServer();
    SessionsServer(const SessionsServer&) = delete;
    SessionsServer& operator=(const SessionsServer&) = delete;

    Result<void> resume();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace qsx::sessions
