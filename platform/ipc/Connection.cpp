#include "platform/ipc/Connection.h"

#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/ipc/Frame.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace qsx::ipc {

namespace {

const Logger& ipcLog()
{
    static const Logger log("qsx.platform", "ipc");
    return log;
}

constexpr std::size_t kReceiveChunk = 64 * 1024;

Result<sockaddr_un> socketAddress(const std::string& path)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return posixError(DarwinErrno::kENAMETOOLONG, "socket path does not fit: " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

int intOption(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, level, name, &v, &len) != 0)
        return -1;
    return v;
}

// EINVAL unless `fd` is a Unix stream socket; `listening` selects which kind is wanted.
Result<void> checkUnixStream(int fd, bool listening)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return posixError(DarwinErrno::kEBADF, "not an open descriptor");
    if (!S_ISSOCK(st.st_mode))
        return posixError(DarwinErrno::kENOTSOCK, "descriptor is not a socket");
    if (intOption(fd, SOL_SOCKET, SO_DOMAIN) != AF_UNIX || intOption(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM)
        return posixError(DarwinErrno::kEINVAL, "socket is not a Unix stream socket");
    const bool isListening = intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1;
    if (isListening != listening)
        return posixError(DarwinErrno::kEINVAL, listening ? "socket is not listening" : "socket is a listening socket");
    if (!listening) {
        sockaddr_un peer {};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
            return posixError(DarwinErrno::kEINVAL, "socket is not connected");
    }
    return {};
}

void setBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

} // namespace

const char* closeReasonName(CloseReason r)
{
    switch (r) {
    case CloseReason::PeerClosed: return "PeerClosed";
    case CloseReason::ProtocolError: return "ProtocolError";
    case CloseReason::ReceiveError: return "ReceiveError";
    case CloseReason::LocalClose: return "LocalClose";
    }
    return "?";
}

// ---- Connection ----------------------------------------------------------------------------------

struct Connection::State : std::enable_shared_from_this<Connection::State> {
    FileDescriptor socket;
    PeerCredentials credentials;
    CodeIdentity identity;
    std::optional<ErrorObject> identityError; // the lookup failed: the peer proves nothing, not even "unknown"

    std::mutex sendMutex;
    std::atomic<bool> localClosed { false };
    std::atomic<bool> started { false };
    std::atomic<bool> closePosted { false };

    dispatch::Queue queue;
    MessageHandler onMessage; // touched only before start and then on `queue`
    CloseHandler onClose;
    std::thread reader;

    int fd() const { return socket.fd(); }

    void shutdownSocket() { ::shutdown(fd(), SHUT_RDWR); }

    void postClose(CloseEvent event)
    {
        if (closePosted.exchange(true))
            return;
        queue.async([self = shared_from_this(), event = std::move(event)] {
            CloseHandler handler = std::move(self->onClose);
            self->onClose = nullptr;
            self->onMessage = nullptr;
            if (handler)
                handler(event);
        });
    }

    void deliver(Value value)
    {
        queue.async([self = shared_from_this(), value = std::move(value)]() mutable {
            if (self->localClosed.load() || !self->onMessage)
                return;
            self->onMessage(std::move(value));
        });
    }

    void protocolError(ErrorObject error)
    {
        const Value* why = find(error.userInfo, kDebugDescriptionErrorKey);
        ipcLog().error("Closing connection from pid %d (%@): protocol error: %@", static_cast<int>(credentials.pid),
            identity.description(), why && why->string() ? *why->string() : errorObjectDescription(error));
        shutdownSocket();
        postClose(CloseEvent { CloseReason::ProtocolError, std::move(error) });
    }

    void readLoop()
    {
        std::vector<std::uint8_t> chunk(kReceiveChunk);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxEnvelopeDescriptors)];
        FrameReader frames;
        for (;;) {
            iovec iov { chunk.data(), chunk.size() };
            msghdr msg {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n;
            do
                n = ::recvmsg(fd(), &msg, MSG_CMSG_CLOEXEC);
            while (n < 0 && errno == EINTR);
            const int err = errno;

            // Adopt every received descriptor before looking at anything else, so that each error
            // path below closes them.
            std::vector<FileDescriptor> fds;
            bool garbage = false;
            if (n >= 0) {
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(0)) {
                        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                        for (std::size_t i = 0; i < count; ++i) {
                            int received;
                            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                            fds.push_back(FileDescriptor::adopt(received));
                        }
                    } else {
                        garbage = true;
                    }
                }
            }

            if (localClosed.load()) {
                postClose(CloseEvent { CloseReason::LocalClose, std::nullopt });
                return;
            }
            if (n < 0) {
                ErrorObject error = posixErrorFromLinux(err, "receive failed");
                ipcLog().error("Connection from pid %d: receive failed: %@", static_cast<int>(credentials.pid), error);
                shutdownSocket();
                postClose(CloseEvent { CloseReason::ReceiveError, std::move(error) });
                return;
            }
            if (garbage || (msg.msg_flags & MSG_CTRUNC)) {
                ErrorObject error = cocoaError(CocoaError::CoderReadCorrupt);
                error.userInfo[kDebugDescriptionErrorKey] = Value(std::string(
                    garbage ? "unexpected ancillary data" : "ancillary data truncated (too many descriptors)"));
                protocolError(std::move(error));
                return;
            }
            if (n == 0) {
                if (auto end = frames.finish(); !end) {
                    protocolError(std::move(end).error());
                    return;
                }
                postClose(CloseEvent { CloseReason::PeerClosed, std::nullopt });
                return;
            }
            frames.append(std::span(chunk.data(), static_cast<std::size_t>(n)), std::move(fds));
            for (;;) {
                auto next = frames.next();
                if (!next) {
                    protocolError(std::move(next).error());
                    return;
                }
                if (!next->has_value())
                    break;
                deliver(std::move(**next));
            }
        }
    }

    void close()
    {
        if (localClosed.exchange(true))
            return;
        shutdownSocket();
        // Without a reader there is nobody to notice; start() posts the close event instead.
    }
};

Connection::Connection(std::shared_ptr<State> state) : m_state(std::move(state)) { }

Connection::~Connection()
{
    m_state->close();
    if (m_state->reader.joinable()) {
        if (m_state->reader.get_id() == std::this_thread::get_id())
            m_state->reader.detach();
        else
            m_state->reader.join();
    }
}

Result<std::shared_ptr<Connection>> Connection::connect(const std::string& socketPath)
{
    auto addr = socketAddress(socketPath);
    if (!addr)
        return std::move(addr).error();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return posixErrorFromErrno("socket");
    FileDescriptor owned = FileDescriptor::adopt(fd);
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return posixErrorFromErrno("connect " + socketPath);
    return adopt(std::move(owned));
}

Result<std::shared_ptr<Connection>> Connection::adopt(FileDescriptor socket)
{
    QSX_TRY(checkUnixStream(socket.fd(), false));
    setBlocking(socket.fd());
    auto state = std::make_shared<State>();
    state->socket = std::move(socket);
    ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(state->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        state->credentials = PeerCredentials { cred.pid, cred.uid, cred.gid };
        if (auto identity = codeIdentityOfPid(cred.pid))
            state->identity = std::move(identity).value();
        else {
            ipcLog().info("Peer pid %d has no readable code identity: %@", static_cast<int>(cred.pid), identity.error());
            state->identityError = std::move(identity).error();
        }
    } else {
        state->identityError = posixErrorFromErrno("SO_PEERCRED");
    }
    return std::shared_ptr<Connection>(new Connection(std::move(state)));
}

void Connection::start(dispatch::Queue queue, MessageHandler onMessage, CloseHandler onClose)
{
    if (m_state->started.exchange(true))
        return;
    m_state->queue = std::move(queue);
    m_state->onMessage = std::move(onMessage);
    m_state->onClose = std::move(onClose);
    if (m_state->localClosed.load()) {
        m_state->postClose(CloseEvent { CloseReason::LocalClose, std::nullopt });
        return;
    }
    m_state->reader = std::thread([self = m_state] { self->readLoop(); });
}

Result<void> Connection::send(const Value& value)
{
    auto frame = encodeFrame(value);
    if (!frame)
        return std::move(frame).error();
    std::lock_guard lock(m_state->sendMutex);
    if (m_state->localClosed.load())
        return posixError(DarwinErrno::kENOTCONN, "connection is closed");

    const std::vector<std::uint8_t>& bytes = frame->bytes;
    const std::vector<int>& fds = frame->fds;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxEnvelopeDescriptors)];
    std::size_t sent = 0;
    bool fdsSent = fds.empty();
    while (sent < bytes.size()) {
        iovec iov { const_cast<std::uint8_t*>(bytes.data() + sent), bytes.size() - sent };
        msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (!fdsSent) {
            // The descriptors ride on the frame's first bytes.
            const std::size_t size = sizeof(int) * fds.size();
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(size);
            std::memset(control, 0, msg.msg_controllen);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(size);
            std::memcpy(CMSG_DATA(c), fds.data(), size);
        }
        const ssize_t n = ::sendmsg(m_state->fd(), &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            if (m_state->localClosed.load())
                return posixError(DarwinErrno::kENOTCONN, "connection is closed");
            if (err == EPIPE || err == ECONNRESET || err == ENOTCONN)
                return posixErrorFromLinux(err, "peer closed the connection");
            return posixErrorFromLinux(err, "send failed");
        }
        fdsSent = true;
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

void Connection::close() { m_state->close(); }

bool Connection::isClosed() const { return m_state->localClosed.load() || m_state->closePosted.load(); }

const PeerCredentials& Connection::peerCredentials() const { return m_state->credentials; }

const CodeIdentity& Connection::peerIdentity() const { return m_state->identity; }

const std::optional<ErrorObject>& Connection::peerIdentityError() const { return m_state->identityError; }

int Connection::socketDescriptor() const { return m_state->localClosed.load() ? -1 : m_state->fd(); }

// ---- Listener ------------------------------------------------------------------------------------

struct Listener::State : std::enable_shared_from_this<Listener::State> {
    FileDescriptor socket;
    FileDescriptor wake; // eventfd that stops the accept loop
    std::string path;    // bound by us; removed on close when still ours
    dev_t dev = 0;
    ino_t ino = 0;

    std::atomic<bool> started { false };
    std::atomic<bool> closed { false };
    std::mutex closeMutex;
    dispatch::Queue queue;
    AcceptHandler onAccept;
    std::thread acceptor;

    void acceptLoop()
    {
        for (;;) {
            pollfd p[2] = { { socket.fd(), POLLIN, 0 }, { wake.fd(), POLLIN, 0 } };
            const int rc = ::poll(p, 2, -1);
            if (rc < 0 && errno == EINTR)
                continue;
            if (closed.load() || (p[1].revents & POLLIN))
                return;
            if (rc < 0) {
                ipcLog().error("Listener %@: poll failed: %@", path, posixErrorFromErrno());
                return;
            }
            const int fd = ::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (err == EINTR || err == EAGAIN || err == ECONNABORTED)
                    continue;
                ipcLog().error("Listener %@: accept failed: %@", path, posixErrorFromLinux(err));
                // Out of descriptors: the pending connection stays queued, so wait a little (or for
                // close) instead of spinning.
                pollfd w { wake.fd(), POLLIN, 0 };
                ::poll(&w, 1, 100);
                continue;
            }
            auto connection = Connection::adopt(FileDescriptor::adopt(fd));
            if (!connection) {
                ipcLog().error("Listener %@: dropping accepted socket: %@", path, connection.error());
                continue;
            }
            queue.async([self = shared_from_this(), c = std::move(connection).value()] {
                if (self->closed.load() || !self->onAccept)
                    return; // c closes as it goes
                self->onAccept(c);
            });
        }
    }

    void close()
    {
        std::lock_guard lock(closeMutex);
        if (closed.exchange(true))
            return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wake.fd(), &one, sizeof one);
        if (acceptor.joinable()) {
            if (acceptor.get_id() == std::this_thread::get_id())
                acceptor.detach();
            else
                acceptor.join();
        }
        if (!path.empty()) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
                ::unlink(path.c_str());
        }
        ::shutdown(socket.fd(), SHUT_RDWR);
    }
};

Listener::Listener(std::shared_ptr<State> state) : m_state(std::move(state)) { }

Listener::~Listener() { m_state->close(); }

namespace {

Result<FileDescriptor> makeWake()
{
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return posixErrorFromErrno("eventfd");
    return FileDescriptor::adopt(fd);
}

} // namespace

Result<std::shared_ptr<Listener>> Listener::listen(const std::string& socketPath, int backlog)
{
    auto addr = socketAddress(socketPath);
    if (!addr)
        return std::move(addr).error();
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        // A socket file nobody answers on is left over from a listener that died: take its place.
        if (auto live = Connection::connect(socketPath))
            return posixError(DarwinErrno::kEADDRINUSE, "a listener is already active on " + socketPath);
        ::unlink(socketPath.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return posixErrorFromErrno("socket");
    FileDescriptor owned = FileDescriptor::adopt(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
        return posixErrorFromErrno("bind " + socketPath);
    if (::listen(fd, backlog) != 0) {
        const int err = errno;
        ::unlink(socketPath.c_str());
        return posixErrorFromLinux(err, "listen " + socketPath);
    }
    auto wake = makeWake();
    if (!wake) {
        ::unlink(socketPath.c_str());
        return std::move(wake).error();
    }
    auto state = std::make_shared<State>();
    state->socket = std::move(owned);
    state->wake = std::move(wake).value();
    state->path = socketPath;
    if (::lstat(socketPath.c_str(), &st) == 0) {
        state->dev = st.st_dev;
        state->ino = st.st_ino;
    }
    return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

Result<std::shared_ptr<Listener>> Listener::adopt(FileDescriptor listeningSocket)
{
    QSX_TRY(checkUnixStream(listeningSocket.fd(), true));
    setBlocking(listeningSocket.fd());
    auto wake = makeWake();
    if (!wake)
        return std::move(wake).error();
    auto state = std::make_shared<State>();
    state->socket = std::move(listeningSocket);
    state->wake = std::move(wake).value();
    return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

void Listener::start(dispatch::Queue queue, AcceptHandler onAccept)
{
    std::lock_guard lock(m_state->closeMutex);
    if (m_state->closed.load() || m_state->started.exchange(true))
        return;
    m_state->queue = std::move(queue);
    m_state->onAccept = std::move(onAccept);
    m_state->acceptor = std::thread([self = m_state] { self->acceptLoop(); });
}

void Listener::close() { m_state->close(); }

const std::string& Listener::path() const { return m_state->path; }

int Listener::socketDescriptor() const { return m_state->closed.load() ? -1 : m_state->socket.fd(); }

} // namespace qsx::ipc
