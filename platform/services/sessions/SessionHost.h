#pragma once
// The console sessions of one machine (runs in platformd; unit tests use it in-process).
//
// It writes the utmpx console records (Utmpx.h), posts the login-window notifications through a notify
// backend in the order Sessions.h gives, and asks launchd to start and stop the user's agents through
// the hooks. Operations are serialised: one login or logout at a time.
#include "platform/services/directory/Directory.h"
#include "platform/services/notify/NotifyBackend.h"
#include "platform/services/sessions/SessionsBackend.h"

#include <functional>
#include <memory>
#include <mutex>

namespace qsx::sessions {

struct AgentHooks {
    // Starts the LaunchAgents of the user's session on the session's display ("" for none); an error
    // fails the login (it is undone).
    std::function<Result<void>(const directory::User&, const std::string& display)> startAgents;
    // Stops them (SIGTERM, then SIGKILL after a deadline); returns when they are gone.
    std::function<void(const directory::User&)> stopAgents;
};

class SessionHost : public SessionsBackend {
public:
    // `notifier` receives the posts (platformd passes its NotifyHost).
    explicit SessionHost(std::shared_ptr<notify::NotifyBackend> notifier);

    void setAgentHooks(AgentHooks hooks);

    Result<void> login(std::string_view userName, std::string_view display = {}) override;
    Result<void> logout(std::string_view userName) override;
    Result<void> endSessions(EndKind kind) override;
    Result<void> cancelEnd(EndKind kind) override;
    Result<std::vector<std::string>> loggedInUsers() override;

private:
    Result<void> logoutLocked(const directory::User& user);
    void post(const char* name);

    std::mutex m_mutex;
    std::shared_ptr<notify::NotifyBackend> m_notifier;
    AgentHooks m_hooks;
};

} // namespace qsx::sessions
