/*
 * Puts a ControlHost behind an XPC listener, so that other processes can ask for restart, shutdown
 * and status. On connection the listener's audit data yields a Peer with the caller's uid, and
 * bind then registers the four handlers with that Peer. The handlers decide nothing themselves:
 * they pass the uid to the host and send back its answer.
 */
#include "platform/services/launchd/LaunchdServer.h"

#include "platform/xpc/XpcService.h"

namespace qsx::launchd {

namespace {

// One connected process, known by its uid.
struct Peer {
    uid_t uid;
};

} // namespace

struct LaunchdServer::State {
    // Declared before listener, so it is set before the listener's callbacks can use it and is
    // destroyed after the listener.
    std::shared_ptr<ControlHost> host;
    xpc::ServiceListener<LaunchdProtocol, Peer> listener;

    State(std::shared_ptr<ControlHost> h, std::string name)
        : host(std::move(h))
        , listener(std::move(name), kXpcConnectionPrivileged,
              [](const xpc::PeerAudit& audit) { return std::make_shared<Peer>(Peer { audit.uid }); },
              [this](xpc::Exports<LaunchdProtocol>& exports, const std::shared_ptr<Peer>& peer) { bind(exports, peer); })
    {
    }

    void bind(xpc::Exports<LaunchdProtocol>& exports, const std::shared_ptr<Peer>& peer)
    {
        // Handlers copy the shared pointers, so host and peer live as long as the handlers do.
        exports.on<RestartMethod>([host = host, peer](bool waitUntilBooted, xpc::Responder<RestartMethod> reply) {
            // A waiting restart is answered from the host's queue, long after this handler returned.
            auto shared = std::make_shared<xpc::Responder<RestartMethod>>(std::move(reply));
            host->restartAs(peer->uid, waitUntilBooted, [shared](Result<std::int64_t> ending) { shared->send(std::move(ending)); });
        });
        exports.on<ShutdownMethod>([host = host, peer](xpc::Responder<ShutdownMethod> reply) { reply.send(host->shutdownAs(peer->uid)); });
        // Takes no uid: status is open to any peer.
        exports.on<StatusMethod>([host = host](xpc::Responder<StatusMethod> reply) { reply.send(host->status()); });
        exports.on<RestartFromConsoleUserMethod>([host = host, peer](xpc::Responder<RestartFromConsoleUserMethod> reply) {
            reply.send(host->restartFromConsoleUserAs(peer->uid));
        });
    }
};

LaunchdServer::LaunchdServer(std::shared_ptr<ControlHost> host, std::string serviceName)
    : m_state(std::make_unique<State>(std::move(host), std::move(serviceName)))
{
}

// Defaulted here because unique_ptr needs the complete State to delete it.
LaunchdServer::~LaunchdServer() = default;

Result<void> LaunchdServer::resume()
{
    return m_state->listener.resume();
}

void LaunchdServer::invalidate()
{
    m_state->listener.invalidate();
}

std::size_t LaunchdServer::connectionCount() const
{
    return m_state->listener.connectionCount();
}

} // namespace qsx::launchd
