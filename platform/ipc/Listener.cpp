// Listening sockets: accepting under the per-uid cap, and handing each accepted socket to a connection
// on the listener's queue.
#include "platform/ipc/Connection.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/LocalSocket.h"
#include "platform/ipc/ConnectionInternal.h"
#include "platform/ipc/EventLoop.h"
#include "platform/ipc/Frame.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qsx::ipc {

namespace {

using detail::EventLoop;
using detail::ipcLog;
using detail::LoopClock;
using detail::Watch;

} // namespace

// Shared by the Listener, the loop while it watches the socket, and the accept jobs on the queue,
// so it can outlive the Listener. That is why closing is an explicit step and not left to the
// destruction of this object.
struct Listener::State : Watch, std::enable_shared_from_this<Listener::State> {
    FileDescriptor socket;
    // Empty for an adopted socket, which makes close() leave the file system alone.
    std::string path; // bound by us; removed on close when still ours
    // Device and inode of the socket file as found after bind; together they tell our file from a
    // later one at the same path.
    dev_t dev = 0;
    ino_t ino = 0;

    std::atomic<bool> started { false };
    std::atomic<bool> closed { false };
    // Held by start() and close() for their whole length, so that a listener cannot be added to
    // the loop after it was closed.
    std::mutex closeMutex;
    dispatch::Queue queue;
    AcceptHandler onAccept;
    EventLoop* loop = nullptr;
    bool outOfDescriptors = false; // logged once until an accept succeeds again
    std::atomic<std::size_t> largestRequest { 0 }; // 0: ConnectionLimits::largestRequest

    int watchedDescriptor() const override { return socket.fd(); }

    Next ready(std::uint32_t) override
    {
        const ConnectionLimits limits = connectionLimits();
        const std::size_t cap = limits.connectionsPerUid;
        const std::size_t declared = largestRequest.load();
        // Zero means nothing was declared, and the process-wide limit applies, capped at what a
        // frame can carry. Both values are read once per call, so a change affects sockets
        // accepted by later calls.
        const std::size_t largest = declared ? declared : std::min(limits.largestRequest, kMaxFrameLength);
        // At most 64 attempts, failed ones included, so that a flood of connections does not keep
        // this loop thread to itself.
        for (int turn = 0; turn < 64; ++turn) {
            if (closed.load())
                return Next::Remove;
            const int fd = ::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                // These concern only the attempt just made; the next queued connection may be
                // fine.
                if (err == EINTR || err == ECONNABORTED)
                    continue;
                if (err == EAGAIN || err == EWOULDBLOCK)
                    return Next::Rearm;
                if (!std::exchange(outOfDescriptors, true))
                    ipcLog().error("Listener %@: accept failed: %@", path, posixErrorFromLinux(err));
                // Out of descriptors: the pending connection stays queued; look again a little later
                // instead of spinning.
                loop->setDeadline(*this, LoopClock::now() + std::chrono::milliseconds(100));
                // Rearming here would report the same pending connection at once. The watch stays
                // unarmed until expired() arms it after the 100 ms.
                return Next::Pause;
            }
            outOfDescriptors = false;
            // Owned from here on, so each early exit below closes the socket.
            auto accepted = std::make_shared<FileDescriptor>(FileDescriptor::adopt(fd));
            // The kernel recorded these credentials when the peer connected; they decide whose
            // slot the connection takes.
            ucred cred {};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
                continue; // gone already
            // Decided before anything costly, so that refusing a flood stays cheap.
            auto slot = detail::UidSlots::shared().take(cred.uid, cred.pid, cap);
            if (!slot)
                continue; // closes the socket
            // Adopting reads the peer's executable for its identity: on the listener's queue, not here.
            queue.async([self = shared_from_this(), accepted, slot, largest] {
                // Checked again because the listener may have been closed while this job waited in
                // the queue.
                if (self->closed.load() || !self->onAccept)
                    return; // the socket closes as it goes
                auto connection = Listener::adoptAccepted(std::move(*accepted), slot, largest);
                if (!connection) {
                    ipcLog().error("Listener %@: dropping accepted socket: %@", self->path, connection.error());
                    return;
                }
                self->onAccept(std::move(connection).value());
            });
        }
        // Connections left after 64 turns are still pending, so the rearmed socket is reported
        // again.
        return Next::Rearm;
    }

    // Ends the pause that ready() began after a failed accept.
    void expired() override
    {
        if (!closed.load())
            loop->rearm(*this);
    }

    // Runs its steps once, whether called directly, by the destructor or by both. The socket is
    // shut down but its descriptor stays open until the State goes, so its number cannot be reused
    // under a ready() still in progress.
    void close()
    {
        std::lock_guard lock(closeMutex);
        // Set before the watch is removed, so that a ready() under way stops at its next turn.
        if (closed.exchange(true))
            return;
        // Null when start() never got as far as obtaining the loop.
        if (loop)
            loop->remove(*this);
        if (!path.empty()) {
            // Only our own socket file: another listener may have taken the path since.
            if (auto st = files::status(files::HostPath { path }, files::Follow::NotLinks);
                st && st->device == dev && st->inode == ino)
                (void)files::removeFile(files::HostPath { path });
        }
        ::shutdown(socket.fd(), SHUT_RDWR);
    }
};

Listener::Listener(std::shared_ptr<State> state) : m_state(std::move(state)) { }

Listener::~Listener() { m_state->close(); }

// Storing 0 brings back the process-wide limit.
void Listener::setLargestRequest(std::size_t bytes) { m_state->largestRequest.store(std::min(bytes, kMaxFrameLength)); }

Result<std::shared_ptr<Listener>> Listener::listen(const std::string& socketPath, int backlog)
{
    QSX_TRY_ASSIGN(auto addr, local::socketAddress(socketPath));
    const files::HostPath file { socketPath };
    // Only a socket file is probed and replaced. A regular file or a link at the path is left in
    // place, and bind then fails on it.
    if (auto st = files::status(file, files::Follow::NotLinks); st && S_ISSOCK(st->mode)) {
        // A socket file nobody answers on is left over from a listener that died: take its place.
        if (auto live = Connection::connect(socketPath))
            return posixError(DarwinErrno::kEADDRINUSE, "a listener is already active on " + socketPath);
        (void)files::removeFile(file);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return posixErrorFromErrno("socket");
    // Adopted at once, so that the failure returns below close it.
    FileDescriptor owned = FileDescriptor::adopt(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) != 0)
        return posixErrorFromErrno("bind " + socketPath);
    if (::listen(fd, backlog) != 0) {
        // Built before the file is removed, as that call may change errno. The file has to go
        // because bind already created it.
        auto error = posixErrorFromErrno("listen " + socketPath);
        (void)files::removeFile(file);
        return error;
    }
    detail::setBlocking(fd, false); // the loop accepts without blocking
    auto state = std::make_shared<State>();
    state->socket = std::move(owned);
    state->path = socketPath;
    // Looked up after bind, when the file exists, for the comparison in close().
    if (auto st = files::status(file, files::Follow::NotLinks); st) {
        state->dev = st->device;
        state->ino = st->inode;
    }
    return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

Result<std::shared_ptr<Listener>> Listener::adopt(FileDescriptor listeningSocket)
{
    QSX_TRY(detail::checkUnixStream(listeningSocket.fd(), true));
    detail::setBlocking(listeningSocket.fd(), false); // the loop accepts without blocking
    auto state = std::make_shared<State>();
    // The path stays empty: whoever bound this socket remains responsible for its file.
    state->socket = std::move(listeningSocket);
    return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

Result<void> Listener::start(dispatch::Queue queue, AcceptHandler onAccept)
{
    std::lock_guard lock(m_state->closeMutex);
    // Starting twice, or after close(), succeeds without effect, and the new queue and handler are
    // ignored.
    if (m_state->closed.load() || m_state->started.load())
        return {};
    auto loop = EventLoop::shared();
    if (!loop) {
        ipcLog().error("Listener %@ cannot accept: %@", m_state->path, loop.error());
        return std::move(loop).error();
    }
    // The queue, handler and loop must be in place before add(), since a loop thread may call
    // ready() as soon as the watch is armed.
    m_state->queue = std::move(queue);
    m_state->onAccept = std::move(onAccept);
    m_state->loop = *loop;
    QSX_TRY((*loop)->add(m_state));
    // Set only after add() succeeded, so a failed start can be tried again.
    m_state->started.store(true);
    return {};
}

void Listener::close() { m_state->close(); }

const std::string& Listener::path() const { return m_state->path; }

// Reports -1 once closed, even though the State may still hold the descriptor open.
int Listener::socketDescriptor() const { return m_state->closed.load() ? -1 : m_state->socket.fd(); }

} // namespace qsx::ipc
