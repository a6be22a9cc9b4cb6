#include "platform/services/notify/NotifyServer.h"

#include "platform/core/Log.h"
#include "platform/xpc/XpcListener.h"

#include <deque>
#include <optional>

namespace qsx::notify {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform", "notify");
    return logger;
}

// A client that never asks for its notifications must not make the server grow without bound.
constexpr std::size_t kOutboxLimit = 8192;

// One connected process: the names posted for it that it has not fetched yet, and its waiting fetch.
struct Peer {
    std::mutex mutex;
    std::deque<std::string> outbox;
    std::optional<XpcReply> waiting;
    std::uint64_t subscriber = 0;
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = -1;

    void deliver(const std::string& name)
    {
        std::unique_lock lock(mutex);
        if (outbox.size() >= kOutboxLimit) {
            log().error("pid %d does not fetch its notifications; dropping \"%{public}s\"", pid, outbox.front());
            outbox.pop_front();
        }
        outbox.push_back(name);
        flushLocked(lock);
    }

    void flushLocked(std::unique_lock<std::mutex>& lock)
    {
        if (!waiting || outbox.empty())
            return;
        XpcReply reply = std::move(*waiting);
        waiting.reset();
        Array names;
        for (auto& n : outbox)
            names.emplace_back(std::move(n));
        outbox.clear();
        lock.unlock();
        reply({ Value(std::move(names)) });
    }
};

std::string nameArgument(const Array& args)
{
    return args.empty() || !args[0].string() ? std::string() : *args[0].string();
}

Value status(std::uint32_t s)
{
    return Value(static_cast<std::int64_t>(s));
}

} // namespace

struct NotifyServer::State : XpcListenerDelegate {
    std::shared_ptr<NotifyHost> host;
    XpcListener listener;

    State(std::shared_ptr<NotifyHost> h, std::string name)
        : host(std::move(h))
        , listener(std::move(name), kXpcConnectionPrivileged)
    {
    }

    bool shouldAcceptNewConnection(XpcConnection& connection) override
    {
        auto peer = std::make_shared<Peer>();
        peer->uid = connection.effectiveUserIdentifier();
        peer->pid = connection.processIdentifier();
        std::weak_ptr<Peer> weakPeer = peer;
        peer->subscriber = host->addSubscriber([weakPeer](const std::string& name) {
            if (auto p = weakPeer.lock())
                p->deliver(name);
        });
        std::weak_ptr<NotifyHost> weakHost = host;
        auto object = std::make_shared<XpcExportedObject>();
        object->setHandler("post:withReply:", [weakHost, peer](Array args, XpcReply reply) {
            auto h = weakHost.lock();
            reply({ status(h ? h->postAs(nameArgument(args), peer->uid) : NOTIFY_STATUS_FAILED) });
        });
        object->setHandler("register:withReply:", [weakHost, peer](Array args, XpcReply reply) {
            auto h = weakHost.lock();
            reply({ status(h ? h->subscribe(peer->subscriber, nameArgument(args)) : NOTIFY_STATUS_FAILED) });
        });
        object->setHandler("cancel:withReply:", [weakHost, peer](Array args, XpcReply reply) {
            auto h = weakHost.lock();
            reply({ status(h ? h->unsubscribe(peer->subscriber, nameArgument(args)) : NOTIFY_STATUS_FAILED) });
        });
        object->setHandler("nextNotificationsWithReply:", [peer](Array, XpcReply reply) {
            std::unique_lock lock(peer->mutex);
            if (peer->waiting) {
                lock.unlock();
                reply({ Value(Array {}) });
                return;
            }
            peer->waiting = std::move(reply);
            peer->flushLocked(lock);
        });
        connection.setExportedInterface(notifyInterface());
        connection.setExportedObject(std::move(object));
        connection.setInvalidationHandler([weakHost, peer] {
            if (auto h = weakHost.lock())
                h->removeSubscriber(peer->subscriber);
            std::optional<XpcReply> waiting;
            {
                std::lock_guard lock(peer->mutex);
                waiting = std::move(peer->waiting);
                peer->waiting.reset();
            }
            // `waiting` ends here unanswered: the client is gone anyway.
        });
        return true;
    }
};

NotifyServer::NotifyServer(std::shared_ptr<NotifyHost> host, std::string serviceName)
    : m_state(std::make_unique<State>(std::move(host), std::move(serviceName)))
{
    m_state->listener.setDelegate(m_state.get());
}

NotifyServer::~NotifyServer()
{
    m_state->listener.invalidate();
}

Result<void> NotifyServer::resume()
{
    return m_state->listener.resume();
}

std::size_t NotifyServer::connectionCount() const
{
    return m_state->listener.connectionCount();
}

} // namespace qsx::notify
