#include "platform/services/sessions/SessionsBackend.h"

#include "platform/core/Errors.h"
#include "platform/services/sessions/SessionsProtocol.h"
#include "platform/xpc/XpcConnection.h"

#include <mutex>

namespace qsx::sessions {

namespace {

std::mutex g_backendMutex;
std::shared_ptr<SessionsBackend> g_backend;

Result<void> errorReply(Result<Array> reply)
{
    if (!reply)
        return std::move(reply).error();
    if (reply->empty())
        return xpcRequestRefusedError("empty reply");
    if (const ErrorObject* e = (*reply)[0].error())
        return *e;
    return {};
}

class SessionsClient : public SessionsBackend {
public:
    explicit SessionsClient(std::string serviceName) : m_connection(std::make_shared<XpcConnection>(std::move(serviceName), kXpcConnectionPrivileged))
    {
        m_connection->setRemoteObjectInterface(sessionsInterface());
        m_connection->resume();
    }
    ~SessionsClient() override { m_connection->invalidate(); }

    Result<void> login(std::string_view userName) override { return call("loginUser:withReply:", { Value(std::string(userName)) }); }
    Result<void> logout(std::string_view userName) override { return call("logoutUser:withReply:", { Value(std::string(userName)) }); }
    Result<void> endSessions(EndKind kind) override
    {
        return call("endSessionsOfKind:withReply:", { Value(static_cast<std::int64_t>(kind)) });
    }
    Result<void> cancelEnd(EndKind kind) override { return call("cancelEndOfKind:withReply:", { Value(static_cast<std::int64_t>(kind)) }); }
    Result<std::vector<std::string>> loggedInUsers() override
    {
        auto reply = m_connection->synchronousRemoteObjectProxyWithErrorHandler().send("loggedInUsersWithReply:", {});
        if (!reply)
            return std::move(reply).error();
        if (reply->size() < 2)
            return xpcRequestRefusedError("short reply");
        if (const ErrorObject* e = (*reply)[1].error())
            return *e;
        std::vector<std::string> names;
        if (const Array* a = (*reply)[0].array())
            for (const Value& v : *a)
                if (v.string())
                    names.push_back(*v.string());
        return names;
    }

private:
    Result<void> call(std::string_view selector, Array args)
    {
        return errorReply(m_connection->synchronousRemoteObjectProxyWithErrorHandler().send(selector, std::move(args)));
    }

    std::shared_ptr<XpcConnection> m_connection;
};

} // namespace

void setBackend(std::shared_ptr<SessionsBackend> b)
{
    std::lock_guard lock(g_backendMutex);
    g_backend = std::move(b);
}

std::shared_ptr<SessionsBackend> backend()
{
    std::lock_guard lock(g_backendMutex);
    if (!g_backend)
        g_backend = makeSessionsClient();
    return g_backend;
}

std::shared_ptr<SessionsBackend> makeSessionsClient(std::string serviceName)
{
    return std::make_shared<SessionsClient>(serviceName.empty() ? std::string(kSessionsServiceName) : std::move(serviceName));
}

Result<void> login(std::string_view userName)
{
    return backend()->login(userName);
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
