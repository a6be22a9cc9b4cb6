/*
 * Keeps the one connection this process has to the kernel's bridge and turns its message stream
 * into blocking calls and event callbacks. A caller takes the session from shared(), and each
 * request gets an id and a pending entry before it is sent; the caller then sleeps until receive()
 * files the reply with that id or closed() gives up on all of them. Events take the same path in
 * but go to handlers looked up by notification id or connection. The session's maps and its closed
 * flag are guarded by m_mutex, which is released before any handler runs or any message is sent.
 */
#include "platform/iokit/KernelSession.h"

#include "platform/core/Log.h"
#include "platform/xpc/XpcServiceName.h"

#include <cstdlib>
#include <unistd.h>

namespace qsx::iokit {

Result<std::string> kernelSocketPath()
{
    // A variable that is set but empty counts as unset, so it falls through to the service path.
    if (const char* path = ::getenv(bridge::kKernelSocketEnvironment); path && *path)
        return std::string(path);
    return xpcServiceSocketPath(bridge::kKernelServiceName, kXpcConnectionPrivileged);
}

namespace {

// What shared() guards with its own mutex. The pid starts at -1, which no process has, so the
// first call takes the same branch as a forked child: it finds no session to set aside and just
// records the pid.
struct SharedState {
    std::mutex mutex;
    pid_t pid = -1;
    std::shared_ptr<KernelSession> session;
    // Sessions a forked child inherited: their threads live in the parent only, so they are kept
    // untouched rather than destroyed here.
    std::vector<std::shared_ptr<KernelSession>> inherited;
};

// Never destroyed: a process that exits while another thread still talks to the kernel must not take
// the session away under it.
SharedState& sharedState()
{
    static SharedState* state = new SharedState;
    return *state;
}

} // namespace

KernelSession::KernelSession(std::shared_ptr<ipc::Connection> connection, std::string path)
    : m_connection(std::move(connection))
    , m_path(std::move(path))
{
}

KernelSession::~KernelSession()
{
    if (m_connection)
        m_connection->close();
}

std::shared_ptr<KernelSession> KernelSession::shared()
{
    SharedState& state = sharedState();
    // Held across connect() too, so threads that make their first call together end up with one
    // session, not one each.
    std::lock_guard lock(state.mutex);
    if (state.pid != ::getpid()) {
        if (state.session)
            state.inherited.push_back(std::move(state.session));
        state.session.reset();
        state.pid = ::getpid();
    }
    auto path = kernelSocketPath();
    if (!path)
        return nullptr;
    // Replacing the session drops only this reference; a caller still inside a request holds its
    // own and finishes on the old one.
    if (!state.session || state.session->isClosed() || state.session->m_path != *path)
        state.session = connect(*path);
    return state.session;
}

std::shared_ptr<KernelSession> KernelSession::connect(const std::string& path)
{
    auto connection = ipc::Connection::connect(path);
    if (!connection)
        return nullptr;
    std::shared_ptr<KernelSession> session(new KernelSession(*connection, path));
    // The session owns the connection that is given these callbacks, so a strong capture would
    // form a cycle and the destructor, which closes the connection, would not run.
    std::weak_ptr<KernelSession> weak = session;
    auto started = (*connection)->start(
        dispatch::Queue::serial("com.qsx.iokit.kernel"),
        [weak](Value message) {
            if (auto self = weak.lock())
                self->receive(message);
        },
        [weak](const ipc::CloseEvent&) {
            if (auto self = weak.lock())
                self->closed();
        });
    if (!started)
        return nullptr;
    return session;
}

bool KernelSession::isClosed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void KernelSession::receive(const Value& message)
{
    if (auto reply = bridge::decodeReply(message)) {
        std::lock_guard lock(m_mutex);
        auto it = m_pending.find(reply->id);
        // An entry exists only from the moment its id is handed out until send() erases it, so an
        // unknown id or a second reply is dropped.
        if (it != m_pending.end() && !it->second.done) {
            it->second.reply = std::move(*reply);
            it->second.done = true;
            m_replied.notify_all();
        }
        return;
    }
    if (auto event = bridge::decodeMatchedEvent(message)) {
        EventHandler handler;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_notifications.find(event->notification);
            if (it == m_notifications.end())
                return; // ended here before the kernel knew
            // Copied out so that the handler runs without m_mutex and may call
            // unregisterNotification. It must not call request(): replies arrive on this same
            // serial queue, and the wait would block the queue that has to end it.
            handler = it->second;
        }
        handler(event->entries);
        return;
    }
    if (auto event = bridge::decodeAsyncEvent(message)) {
        AsyncHandler handler;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_asyncHandlers.find(event->connection);
            if (it == m_asyncHandlers.end())
                return; // nobody asked for them
            handler = it->second;
        }
        handler(event->payload);
        return;
    }
    Logger("com.qsx.platform.iokit", "session").error("The kernel sent a message that is neither a reply nor an event: %@", message.description());
}

void KernelSession::closed()
{
    // Flag and entries change under one lock. A request either sees m_closed and gives up, or has
    // already added its entry and is woken here; an entry without a reply becomes nullopt in
    // send().
    std::lock_guard lock(m_mutex);
    m_closed = true;
    for (auto& [id, pending] : m_pending)
        pending.done = true;
    m_replied.notify_all();
}

std::optional<bridge::Reply> KernelSession::send(std::uint64_t id, bridge::RequestBody body)
{
    auto sent = m_connection->send(bridge::encodeRequest(bridge::Request { id, std::move(body) }));
    std::unique_lock lock(m_mutex);
    // The reply may arrive before this wait begins; the done flag remembers it, so no wakeup is
    // lost. When sending failed there is nothing to wait for and the empty reply is returned.
    if (sent)
        m_replied.wait(lock, [&] { return m_pending[id].done; });
    auto reply = std::move(m_pending[id].reply);
    m_pending.erase(id);
    return reply;
}

std::optional<bridge::Reply> KernelSession::request(bridge::RequestBody body)
{
    std::uint64_t id;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return std::nullopt;
        id = m_nextId++;
        m_pending[id];
    }
    return send(id, std::move(body));
}

std::optional<bridge::Reply> KernelSession::requestNotification(bridge::NotifyRequest body, EventHandler onEvent, std::uint64_t& id)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return std::nullopt;
        id = m_nextId++;
        m_pending[id];
        // Registered before the request leaves: the kernel may find a service before its reply is read.
        m_notifications[id] = std::move(onEvent);
    }
    auto reply = send(id, std::move(body));
    // A refused or unanswered request leaves no handler behind, so the caller unregisters only
    // after success.
    if (!reply || reply->status != kIOReturnSuccess)
        unregisterNotification(id);
    return reply;
}

void KernelSession::setAsyncHandler(std::uint64_t connection, AsyncHandler handler)
{
    std::lock_guard lock(m_mutex);
    if (handler)
        m_asyncHandlers[connection] = std::move(handler);
    else
        m_asyncHandlers.erase(connection);
}

void KernelSession::unregisterNotification(std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    m_notifications.erase(id);
}

} // namespace qsx::iokit
