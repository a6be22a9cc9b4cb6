#pragma once
// What the functions of Sessions.h call: one backend per process. With none installed, the first call
// installs the client of the machine's session service (makeSessionsClient()).
#include "platform/services/sessions/Sessions.h"

#include <memory>

namespace qsx::sessions {

class SessionsBackend {
public:
    virtual ~SessionsBackend() = default;
    virtual Result<void> login(std::string_view userName, std::string_view display = {}) = 0;
    virtual Result<void> logout(std::string_view userName) = 0;
    virtual Result<void> endSessions(EndKind kind) = 0;
    virtual Result<void> cancelEnd(EndKind kind) = 0;
    virtual Result<std::vector<std::string>> loggedInUsers() = 0;
};

void setBackend(std::shared_ptr<SessionsBackend> backend);
std::shared_ptr<SessionsBackend> backend();

// A backend over the session service `serviceName` (system domain; QSX_RUN_DIR decides where).
std::shared_ptr<SessionsBackend> makeSessionsClient(std::string serviceName = {});

} // namespace qsx::sessions
