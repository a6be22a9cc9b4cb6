/*
 * Routes console-session requests to the process's one backend. The free functions fetch it
 * through backend() and forward their arguments; setBackend() replaces it, and the slot builds a
 * client under the default service name when none is installed. That client turns a call into a
 * synchronous XPC request over a single privileged connection, which lives from its constructor to
 * its destructor.
 */
#include "platform/services/sessions/SessionsBackend.h"

#include "platform/core/BackendSlot.h"
#include "platform/services/sessions/SessionsProtocol.h"
#include "platform/xpc/XpcCall.h"
#include "platform/xpc/XpcConnection.h"

#include <cstdlib>

namespace qsx::sessions {

namespace {

// The session service's errors are the host's own; they and the connection's errors reach the caller
// as they are.
class SessionsClient : public SessionsBackend {
public:
    explicit SessionsClient(std::string serviceName) : m_connection(std::make_shared<XpcConnection>(std::move(serviceName), kXpcConnectionPrivileged))
    {
        // The interface is set before resume(), so the connection never runs without its contract.
        m_connection->setRemoteObjectInterface(SessionsProtocol::interface());
        m_connection->resume();
    }
    ~SessionsClient() override { m_connection->invalidate(); }

    Result<void> login(std::string_view userName, std::string_view display) override
    {
        return xpc::callSync<LoginMethod>(*m_connection, std::string(userName), std::string(display));
    }
    Result<void> logout(std::string_view userName) override { return xpc::callSync<LogoutMethod>(*m_connection, std::string(userName)); }
    // The kind travels as its number, Restart as 1 for example. No range is checked on this side;
    // the service judges the value.
    Result<void> endSessions(EndKind kind) override { return xpc::callSync<EndSessionsMethod>(*m_connection, static_cast<std::int64_t>(kind)); }
    Result<void> cancelEnd(EndKind kind) override { return xpc::callSync<CancelEndMethod>(*m_connection, static_cast<std::int64_t>(kind)); }
    Result<std::vector<std::string>> loggedInUsers() override
    {
        QSX_TRY_ASSIGN(auto reply, xpc::callSync<LoggedInUsersMethod>(*m_connection));
        std::vector<std::string> names;
        // An element that is not a string is left out instead of failing the whole call.
        for (const Value& v : reply)
            if (v.string())
                names.push_back(*v.string());
        return names;
    }

private:
    std::shared_ptr<XpcConnection> m_connection;
};

BackendSlot<SessionsBackend>& slot()
{
    static BackendSlot<SessionsBackend> s([] { return makeSessionsClient(); });
    return s;
}

} // namespace

void setBackend(std::shared_ptr<SessionsBackend> b)
{
    slot().set(std::move(b));
}

std::shared_ptr<SessionsBackend> backend()
{
    return slot().get();
}

std::shared_ptr<SessionsBackend> makeSessionsClient(std::string serviceName)
{
    return std::make_shared<SessionsClient>(serviceName.empty() ? std::string(kSessionsServiceName) : std::move(serviceName));
}

Result<void> login(std::string_view userName)
{
    const char* display = std::getenv("DISPLAY");
    // getenv gives null when DISPLAY is unset, and a string_view must not be built from null; the
    // empty view stands for no display.
    return login(userName, display ? std::string_view(display) : std::string_view());
}

Result<void> login(std::string_view userName, std::string_view display)
{
    // The returned shared_ptr lives until the call ends, so a setBackend() meanwhile cannot
    // destroy the backend in use.
    return backend()->login(userName, display);
}

Result<void> logout(std::string_view userName)
{
    return backend()->logout(userName);
}

Result<void> endSessions(EndKind kind)
{
    return backend()->endSessions(kind);
}

Result<void> cancelEnd(EndKind kind)
{
    return backend()->cancelEnd(kind);
}

Result<std::vector<std::string>> loggedInUsers()
{
    return backend()->loggedInUsers();
}

} // namespace qsx::sessions
