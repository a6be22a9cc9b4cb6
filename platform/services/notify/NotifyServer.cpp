/*
 * Exposes a NotifyHost to other processes. Each accepted connection becomes a Peer that is also a
 * subscriber of the host: posts go from the host through the delivery function into the peer's
 * outbox, and the peer's standing fetch empties it. Requests take the other way, from the exported
 * methods into the host, whose status is sent back. When a connection ends, its subscriber is
 * removed and its outbox ended.
 */
#include "platform/services/notify/NotifyServer.h"

#include "platform/core/Log.h"
#include "platform/xpc/LongPollMailbox.h"
#include "platform/xpc/XpcService.h"

namespace qsx::notify {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.notify", "server");
    return logger;
}

// One connected process: a subscriber of the host, and the names posted for it that it has not
// fetched yet.
struct Peer {
    explicit Peer(const xpc::PeerAudit& audit)
        : uid(audit.uid)
        , pid(audit.pid)
        , outbox(kOutboxLimit, std::numeric_limits<std::size_t>::max(), [pid = audit.pid](const std::string& name) {
            log().error("pid %d does not fetch its notifications; dropping \"%{public}s\"", pid, name);
        })
    {
    }

    const uid_t uid;
    const pid_t pid;
    // 0 until accept() stores the host's id; the host never hands out 0.
    std::uint64_t subscriber = 0;
    xpc::LongPollMailbox<std::string> outbox;
};

} // namespace

struct NotifyServer::State {
    // Declared before the listener: the listener's callbacks are built from it, and it is
    // destroyed after the listener, whose accept callback still uses it.
    std::shared_ptr<NotifyHost> host;
    xpc::ServiceListener<NotifyProtocol, Peer> listener;

    State(std::shared_ptr<NotifyHost> h, std::string name)
        : host(std::move(h))
        , listener(std::move(name), kXpcConnectionPrivileged,
              [this](const xpc::PeerAudit& audit) { return accept(audit); },
              [this](xpc::Exports<NotifyProtocol>& exports, const std::shared_ptr<Peer>& peer) { bind(exports, peer); },
              [weakHost = std::weak_ptr<NotifyHost>(host)](Peer& peer) {
                  // Removal comes first, so that posts which begin afterwards no longer pick this
                  // peer, and only then is the outbox ended.
                  if (auto h = weakHost.lock())
                      h->removeSubscriber(peer.subscriber);
                  peer.outbox.end();
              })
    {
    }

    std::shared_ptr<Peer> accept(const xpc::PeerAudit& audit)
    {
        auto peer = std::make_shared<Peer>(audit);
        // The host stores the delivery function, so a strong pointer in it would keep the peer
        // alive until it was removed. A post that still holds a copy after the peer is gone does
        // nothing.
        std::weak_ptr<Peer> weakPeer = peer;
        peer->subscriber = host->addSubscriber([weakPeer](const std::string& name) {
            if (auto p = weakPeer.lock())
                p->outbox.post(name);
        });
        return peer;
    }

    void bind(xpc::Exports<NotifyProtocol>& exports, const std::shared_ptr<Peer>& peer)
    {
        std::weak_ptr<NotifyHost> weakHost = host;
        // The handlers hold the host weakly; a request that comes in after it is gone is answered
        // with NOTIFY_STATUS_FAILED.
        auto withHost = [weakHost](auto call) -> Result<void> {
            auto h = weakHost.lock();
            return resultOfStatus(h ? call(*h) : NOTIFY_STATUS_FAILED);
        };
        exports.on<PostMethod>([withHost, peer](std::string name, xpc::Responder<PostMethod> reply) {
            // The uid is the one from the connection's audit, not a value in the request, so a
            // peer cannot claim to be root to post a reserved name.
            reply.send(withHost([&](NotifyHost& h) { return h.postAs(name, peer->uid); }));
        });
        exports.on<RegisterMethod>([withHost, peer](std::string name, xpc::Responder<RegisterMethod> reply) {
            reply.send(withHost([&](NotifyHost& h) { return h.subscribe(peer->subscriber, name); }));
        });
        exports.on<CancelMethod>([withHost, peer](std::string name, xpc::Responder<CancelMethod> reply) {
            reply.send(withHost([&](NotifyHost& h) { return h.unsubscribe(peer->subscriber, name); }));
        });
        exports.on<NextNotificationsMethod>([peer](xpc::Responder<NextNotificationsMethod> reply) {
            // Sharing the responder lets the callback be copied while the reply itself exists
            // once. The outbox may keep the callback until a name is posted.
            auto shared = std::make_shared<xpc::Responder<NextNotificationsMethod>>(std::move(reply));
            peer->outbox.poll([shared](std::vector<std::string> names, bool) {
                (*shared)(Array(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())));
            });
        });
    }
};

NotifyServer::NotifyServer(std::shared_ptr<NotifyHost> host, std::string serviceName)
    : m_state(std::make_unique<State>(std::move(host), std::move(serviceName)))
{
}

// Defined here because destroying m_state needs the complete State type.
NotifyServer::~NotifyServer() = default;

// The constructor only builds the listener; starting it is left to this call, so that a failure
// reaches the caller as a Result.
Result<void> NotifyServer::resume()
{
    return m_state->listener.resume();
}

std::size_t NotifyServer::connectionCount() const
{
    return m_state->listener.connectionCount();
}

} // namespace qsx::notify
