/*
 * Binds a named service's Unix socket, puts each incoming connection to the delegate on one serial
 * queue, and owns the accepted ones until they end or the listener is destroyed. The state object
 * is shared with queued callbacks through weak pointers, so a callback that runs late finds it
 * gone instead of keeping it alive. Its mutex guards the flags, the delegate, the socket and the
 * connection map, and is released before the delegate is called.
 */
#include "platform/xpc/XpcListener.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/xpc/XpcInternal.h"

#include <sys/stat.h>

#include <exception>

namespace qsx {

namespace {

// Creates every missing folder of `dir` (mode 0755), then gives the last one `lastMode`.
Result<void> makeFolders(const std::string& dir, mode_t lastMode)
{
    // The search starts at 1 to skip the leading slash. "/run/user/501" yields "/run",
    // "/run/user", then, with slash at npos, the whole path, after which the loop ends.
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        // An existing folder counts as success, so repeated starts and processes racing to create
        // the same path both work.
        if (auto made = files::makeFolder(files::HostPath { part }, 0755); !made && !isPosixError(made.error(), DarwinErrno::kEEXIST))
            return made;
        if (slash == std::string::npos)
            break;
    }
    // Applied even when the folder already existed, so a private folder ends up 0700 whatever mode
    // it had.
    return files::setMode(files::HostPath { dir }, lastMode);
}

} // namespace

namespace detail {

// The parameter has been moved from by the time the label is built, so the label reads the member;
// serviceName must stay declared before queue.
XpcListenerState::XpcListenerState(std::string serviceName_)
    : serviceName(std::move(serviceName_)), queue(dispatch::Queue::serial("com.tessaril.xpc.listener." + serviceName))
{
}

void XpcListenerState::accept(std::shared_ptr<ipc::Connection> accepted)
{
    std::unique_lock lock(mutex);
    // Copied under the lock, which is then released, so the delegate may call listener methods
    // that take the same mutex.
    XpcListenerDelegate* d = invalidated ? nullptr : delegate;
    const bool open = !invalidated;
    lock.unlock();
    if (!open) {
        accepted->close();
        return;
    }
    auto connection = std::shared_ptr<XpcConnection>(new XpcConnection(std::move(accepted), serviceName, weak_from_this()));
    detail::XpcConnectionState& state = *connection->m_state;
    auto transport = state.transport;
    bool accepts = false;
    try {
        // Without a delegate, or when it throws a std::exception, accepts stays false and the
        // connection is refused.
        accepts = d && d->shouldAcceptNewConnection(*connection);
    } catch (const std::exception& e) {
        xpcLog().error("%{public}@: the listener's delegate threw: %{public}@", serviceName, e.what());
    }
    if (!accepts) {
        xpcLog().info("%{public}@: refused the connection of pid %d (%{public}@)", serviceName, state.peer.pid,
                      state.identity.description());
        state.invalidateWith("connection refused", true);
        return;
    }
    lock.lock();
    // The lock was free during the delegate call, so invalidate() may have run meanwhile, even
    // from the delegate itself.
    if (invalidated) {
        lock.unlock();
        state.invalidateWith("listener invalidated", false);
        return;
    }
    // The map's strong reference keeps the connection alive once this function's local pointer is
    // gone.
    connections[&state] = connection;
    lock.unlock();
    state.startListenerSide(std::move(transport));
}

void XpcListenerState::forget(std::weak_ptr<XpcConnectionState> connection)
{
    // Dropped on the listener's queue: the connection may be in the middle of its own call stack.
    std::weak_ptr<XpcListenerState> weak = weak_from_this();
    queue.async([weak, connection = std::move(connection)] {
        auto self = weak.lock();
        // Holding the state keeps its address, which is the map key, from being reused during the
        // lookup.
        auto state = connection.lock();
        if (!self || !state)
            return;
        // Declared before the lock guard, so it is destroyed after the mutex is released and the
        // connection's destructor runs unlocked.
        std::shared_ptr<XpcConnection> dropped;
        std::lock_guard lock(self->mutex);
        if (auto it = self->connections.find(state.get()); it != self->connections.end() && it->second->m_state == state) {
            dropped = std::move(it->second);
            self->connections.erase(it);
        }
    });
}

} // namespace detail

// A constructor has no result to return, so the first failure is stored in bindError and resume()
// reports it.
XpcListener::XpcListener(std::string machServiceName, std::uint64_t options)
    : m_state(std::make_shared<detail::XpcListenerState>(std::move(machServiceName)))
{
    auto path = xpcServiceSocketPath(m_state->serviceName, options);
    if (!path) {
        m_state->bindError = path.error();
        return;
    }
    const bool system = options & kXpcConnectionPrivileged;
    const std::string dir = path->substr(0, path->rfind('/'));
    if (auto made = makeFolders(dir, system ? 0755 : 0700); !made) {
        m_state->bindError = made.error();
        return;
    }
    auto listener = ipc::Listener::listen(*path);
    if (!listener) {
        m_state->bindError = listener.error();
        return;
    }
    // Anyone may knock on a system service; the delegate decides by the peer's audit.
    (void)files::setMode(files::HostPath { *path }, system ? 0666 : 0600);
    m_state->listener = std::move(listener).value();
}

XpcListener::XpcListener(std::string machServiceName, FileDescriptor listeningSocket)
    : m_state(std::make_shared<detail::XpcListenerState>(std::move(machServiceName)))
{
    auto listener = ipc::Listener::adopt(std::move(listeningSocket));
    if (!listener)
        m_state->bindError = listener.error();
    else
        m_state->listener = std::move(listener).value();
}

XpcListener::~XpcListener()
{
    // Must come first: once the flag is set accept() adds nothing more, so the swap below takes
    // every remaining connection.
    invalidate();
    std::map<const detail::XpcConnectionState*, std::shared_ptr<XpcConnection>> connections;
    {
        std::lock_guard lock(m_state->mutex);
        connections.swap(m_state->connections);
    }
    for (auto& [state, connection] : connections)
        connection->abandon();
}

void XpcListener::setDelegate(XpcListenerDelegate* delegate)
{
    // An accept() that has already copied the old delegate finishes with it.
    std::lock_guard lock(m_state->mutex);
    m_state->delegate = delegate;
}

Result<void> XpcListener::resume()
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->bindError)
        return *m_state->bindError;
    if (m_state->invalidated)
        return posixError(DarwinErrno::kEINVAL, "the listener for " + m_state->serviceName + " was invalidated");
    if (m_state->resumed)
        return {};
    // Set before unlocking so that a concurrent resume() does not start the listener twice.
    m_state->resumed = true;
    // Non-null here, since neither bindError nor invalidated is set; the local copy stays usable
    // if invalidate() empties the member during start().
    auto listener = m_state->listener;
    lock.unlock();
    // A strong capture would form a cycle, as the state owns the listener that holds this handler.
    std::weak_ptr<detail::XpcListenerState> weak = m_state;
    auto started = listener->start(m_state->queue, [weak](std::shared_ptr<ipc::Connection> connection) {
        if (auto self = weak.lock())
            self->accept(std::move(connection));
        else
            connection->close();
    });
    if (!started) {
        lock.lock();
        m_state->resumed = false; // a later resume() tries again
        return started;
    }
    return {};
}

// May be called repeatedly: later calls find no listener to close. On the listener's own queue it
// skips the final wait, because a sync there would deadlock.
void XpcListener::invalidate()
{
    std::unique_lock lock(m_state->mutex);
    m_state->invalidated = true;
    auto listener = std::move(m_state->listener);
    m_state->listener.reset();
    lock.unlock();
    if (listener)
        listener->close();
    // Waits for a delegate call under way, so that none runs after we return.
    if (!m_state->queue.isCurrent())
        m_state->queue.sync([] { });
}

const std::string& XpcListener::serviceName() const { return m_state->serviceName; }

// Also empty after invalidate(), which takes the listener out of the state.
std::string XpcListener::socketPath() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->listener ? m_state->listener->path() : std::string();
}

// A connection passed to forget() still counts until the block queued there has run.
std::size_t XpcListener::connectionCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->connections.size();
}

} // namespace qsx
