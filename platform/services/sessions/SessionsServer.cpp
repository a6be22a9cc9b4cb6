#include "platform/services/sessions/SessionsServer.h"

#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/xpc/XpcListener.h"

#include <unistd.h>

namespace qsx::sessions {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform", "sessions");
    return logger;
}

Value errorValue(const Result<void>& r)
{
    return r ? Value() : Value(r.error());
}

std::optional<EndKind> kindArgument(const Array& args)
{
    if (args.empty())
        return std::nullopt;
    const std::int64_t k = args[0].int64Value();
    if (k < static_cast<std::int64_t>(EndKind::Logout) || k > static_cast<std::int64_t>(EndKind::SoftwareUpdateLogout))
        return std::nullopt;
    return static_cast<EndKind>(k);
}

std::string stringArgument(const Array& args)
{
    return args.empty() || !args[0].string() ? std::string() : *args[0].string();
}

} // namespace

struct SessionsServer::State : XpcListenerDelegate {
    std::shared_ptr<SessionHost> host;
    XpcListener listener;

    State(std::shared_ptr<SessionHost> h, std::string name)
        : host(std::move(h))
        , listener(std::move(name), kXpcConnectionPrivileged)
    {
    }

    bool shouldAcceptNewConnection(XpcConnection& connection) override
    {
        const uid_t uid = connection.effectiveUserIdentifier();
        if (uid != 0 && uid != ::geteuid()) {
            log().error("refusing the session connection of pid %d (uid %u)", connection.processIdentifier(), uid);
            return false;
        }
        std::weak_ptr<SessionHost> weak = host;
        auto object = std::make_shared<XpcExportedObject>();
        auto withHost = [weak](auto fn) {
            return [weak, fn](Array args, XpcReply reply) {
                auto h = weak.lock();
                if (!h) {
                    reply({ Value(posixError(DarwinErrno::kESHUTDOWN, "the session service is stopping")) });
                    return;
                }
                fn(*h, std::move(args), std::move(reply));
            };
        };
        object->setHandler("loginUser:withReply:", withHost([](SessionHost& h, Array args, XpcReply reply) {
            reply({ errorValue(h.login(stringArgument(args))) });
        }));
        object->setHandler("logoutUser:withReply:", withHost([](SessionHost& h, Array args, XpcReply reply) {
            reply({ errorValue(h.logout(stringArgument(args))) });
        }));
        object->setHandler("endSessionsOfKind:withReply:", withHost([](SessionHost& h, Array args, XpcReply reply) {
            auto kind = kindArgument(args);
            reply({ errorValue(kind ? h.endSessions(*kind) : Result<void>(posixError(DarwinErrno::kEINVAL, "unknown kind"))) });
        }));
        object->setHandler("cancelEndOfKind:withReply:", withHost([](SessionHost& h, Array args, XpcReply reply) {
            auto kind = kindArgument(args);
            reply({ errorValue(kind ? h.cancelEnd(*kind) : Result<void>(posixError(DarwinErrno::kEINVAL, "unknown kind"))) });
        }));
        object->setHandler("loggedInUsersWithReply:", withHost([](SessionHost& h, Array, XpcReply reply) {
            auto users = h.loggedInUsers();
            Array names;
            if (users)
                for (auto& n : *users)
                    names.emplace_back(n);
            reply({ Value(std::move(names)), users ? Value() : Value(users.error()) });
        }));
        connection.setExportedInterface(sessionsInterface());
        connection.setExportedObject(std::move(object));
        return true;
    }
};

SessionsServer::SessionsServer(std::shared_ptr<SessionHost> host, std::string serviceName)
    : m_state(std::make_unique<State>(std::move(host), std::move(serviceName)))
{
    m_state->listener.setDelegate(m_state.get());
}

SessionsServer::~SessionsServer()
{
    m_state->listener.invalidate();
}

Result<void> SessionsServer::resume()
{
    return m_state->listener.resume();
}

} // namespace qsx::sessions
