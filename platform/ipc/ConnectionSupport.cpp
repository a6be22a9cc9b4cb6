// The ipc pieces that are not one connection's: the log, the checks of a socket that the connection and
// the listener share, the connection limits and the names of the close reasons.
#include "platform/ipc/Connection.h"

#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/ipc/ConnectionInternal.h"

#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace qsx::ipc {

namespace {

int intOption(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, level, name, &v, &len) != 0)
        return -1;
    return v;
}

std::mutex g_limitsMutex;
ConnectionLimits g_limits;

} // namespace

namespace detail {

const Logger& ipcLog()
{
    static const Logger log("com.qsx.platform.ipc", "connection");
    return log;
}

// EINVAL unless `fd` is a Unix stream socket; `listening` selects which kind is wanted.
Result<void> checkUnixStream(int fd, bool listening)
{
    struct stat st { };
    // Raw fstat(2): a socket's descriptor, not a file.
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

void setBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && bool(flags & O_NONBLOCK) == blocking)
        ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

} // namespace detail

using detail::UidSlots;

ConnectionLimits connectionLimits()
{
    std::lock_guard lock(g_limitsMutex);
    return g_limits;
}

void setConnectionLimits(const ConnectionLimits& limits)
{
    std::lock_guard lock(g_limitsMutex);
    g_limits = limits;
}

std::size_t bufferedBytesOfUid(uid_t uid) { return UidSlots::shared().buffered(uid); }

const char* closeReasonName(CloseReason r)
{
    switch (r) {
    case CloseReason::PeerClosed:
        return "PeerClosed";
    case CloseReason::ProtocolError:
        return "ProtocolError";
    case CloseReason::ReceiveError:
        return "ReceiveError";
    case CloseReason::LocalClose:
        return "LocalClose";
    }
    return "?";
}

} // namespace qsx::ipc
