/*
 * Exposes a SessionHost to other processes over XPC. The listener passes a new connection to
 * accept(), which admits or refuses it by uid, and bind() then installs the handlers for an
 * admitted one. A handler turns its arguments into a host call and sends the result, or the error,
 * as the reply. Handlers hold the host weakly, so an open connection does not keep it alive.
 */
#include "platform/services/sessions/SessionsServer.h"

#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/xpc/XpcService.h"

#include <optional>
#include <unistd.h>

namespace qsx::sessions {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.sessions", "server");
    return logger;
}

// One connected process allowed to drive the console sessions.
struct Peer {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
};

std::optional<EndKind> endKindOf(std::int64_t k)
{
    // This relies on Logout being the first enumerator and SoftwareUpdateLogout the last, with no
    // gaps: 0 to 3 pass, while -1 and 4 give nullopt. A kind added at either end must move the
    // bound here.
    if (k < static_cast<std::int64_t>(EndKind::Logout) || k > static_cast<std::int64_t>(EndKind::SoftwareUpdateLogout))
        return std::nullopt;
    return static_cast<EndKind>(k);
}

} // namespace

struct SessionsServer::State {
    // Declared before the listener, so it is set before the listener exists and released only
    // after the listener is destroyed.
    std::shared_ptr<SessionHost> host;
    xpc::ServiceListener<SessionsProtocol, Peer> listener;

    // The second callback keeps `this`, so a State must stay at one address; SessionsServer holds
    // it through a unique_ptr.
    State(std::shared_ptr<SessionHost> h, std::string name)
        : host(std::move(h))
        , listener(std::move(name), kXpcConnectionPrivileged,
              [](const xpc::PeerAudit& audit) { return accept(audit); },
              [this](xpc::Exports<SessionsProtocol>& exports, const std::shared_ptr<Peer>&) { bind(exports); })
    {
    }

    static std::shared_ptr<Peer> accept(const xpc::PeerAudit& audit)
    {
        // With the server running as uid 501, peers of uid 0 and 501 pass and one of uid 502 gets
        // nullptr, which refuses it.
        if (audit.uid != 0 && audit.uid != ::geteuid()) {
            log().error("refusing the session connection of pid %d (uid %u)", audit.pid, audit.uid);
            return nullptr;
        }
        return std::make_shared<Peer>(Peer { audit.pid, audit.uid });
    }

    void bind(xpc::Exports<SessionsProtocol>& exports)
    {
        // The handlers of a connection that outlives the server's host answer that the service stops.
        std::weak_ptr<SessionHost> weakHost = host;
        // The return type is taken from the call, so the ESHUTDOWN branch and the host's own
        // answer share one Result type. The locked pointer keeps the host alive until the call
        // returns.
        auto withHost = [weakHost](auto call) -> decltype(call(std::declval<SessionHost&>())) {
            auto h = weakHost.lock();
            if (!h)
                return posixError(DarwinErrno::kESHUTDOWN, "the session service is stopping");
            return call(*h);
        };
        // The number is checked before it becomes an EndKind, so the host is never handed a value
        // outside the enum from here.
        auto withKind = [withHost](std::int64_t k, auto call) -> Result<void> {
            auto kind = endKindOf(k);
            if (!kind)
                return posixError(DarwinErrno::kEINVAL, "unknown kind " + std::to_string(k));
            return withHost([&](SessionHost& h) { return call(h, *kind); });
        };
        exports.on<LoginMethod>([withHost](std::string user, std::string display, xpc::Responder<LoginMethod> reply) {
            // The host call finishes before the reply is sent, so a synchronous client sees its
            // effects once its own call returns.
            reply.send(withHost([&](SessionHost& h) { return h.login(user, display); }));
        });
        exports.on<LogoutMethod>([withHost](std::string user, xpc::Responder<LogoutMethod> reply) {
            reply.send(withHost([&](SessionHost& h) { return h.logout(user); }));
        });
        exports.on<EndSessionsMethod>([withKind](std::int64_t k, xpc::Responder<EndSessionsMethod> reply) {
            reply.send(withKind(k, [](SessionHost& h, EndKind kind) { return h.endSessions(kind); }));
        });
        exports.on<CancelEndMethod>([withKind](std::int64_t k, xpc::Responder<CancelEndMethod> reply) {
            reply.send(withKind(k, [](SessionHost& h, EndKind kind) { return h.cancelEnd(kind); }));
        });
        exports.on<LoggedInUsersMethod>([withHost](xpc::Responder<LoggedInUsersMethod> reply) {
            reply.send(withHost([](SessionHost& h) -> Result<Array> {
                QSX_TRY_ASSIGN(auto users, h.loggedInUsers());
                return Array(std::make_move_iterator(users.begin()), std::make_move_iterator(users.end()));
            }));
        });
    }
};

SessionsServer::SessionsServer(std::shared_ptr<SessionHost> host, std::string serviceName)
    : m_state(std::make_unique<State>(std::move(host), std::move(serviceName)))
{
}

// Defined here because unique_ptr can destroy a State only where the type is complete.
SessionsServer::~SessionsServer() = default;

Result<void> SessionsServer::resume()
{
    return m_state->listener.resume();
}

} // namespace qsx::sessions
