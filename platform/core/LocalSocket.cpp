/*
 * Wraps the Unix stream socket calls so that each failure comes back as a Result carrying the
 * errno. listen and connect prepare address and socket before they touch the path; accept yields
 * further sockets, and the remaining calls work on a descriptor passed in. Nothing is kept between
 * calls, so the caller holds the descriptors and deals with short reads and writes.
 */
#include "platform/core/LocalSocket.h"

#include "platform/core/Errors.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qsx::local {

namespace {

Result<FileDescriptor> newSocket(bool nonBlocking)
{
    // The flags go in with socket() itself: with a later fcntl, another thread could fork and exec
    // in between and leak the descriptor.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return posixErrorFromErrno("socket");
    return FileDescriptor::adopt(fd);
}

// `call` must return a signed result, negative on failure with errno set. errno is left as the
// last try set it, so callers can build their error from it.
template<typename Call>
auto retryInterrupted(Call call)
{
    decltype(call()) rc;
    do
        rc = call();
    while (rc < 0 && errno == EINTR);
    return rc;
}

} // namespace

Result<sockaddr_un> socketAddress(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // `>=` keeps room for the closing null byte, which the zeroed struct supplies: with Linux's
    // 108-byte sun_path, 107 bytes fit and 108 do not. An empty path is refused because a leading
    // null byte means an abstract name there, not a file.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return posixError(DarwinErrno::kENAMETOOLONG, "socket path does not fit: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

Result<FileDescriptor> listen(const std::string& path, int backlog)
{
    QSX_TRY_ASSIGN(const sockaddr_un address, socketAddress(path));
    QSX_TRY_ASSIGN(FileDescriptor socket, newSocket(true));
    // lstat does not follow a symbolic link, so a link or plain file stays in place and bind
    // reports it. A failed unlink surfaces the same way, hence its ignored result.
    struct stat st { };
    // Raw lstat/unlink: the path names a socket node, which the file layer does not make or remove.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        (void)::unlink(path.c_str());
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return posixErrorFromErrno("bind " + path);
    if (::listen(socket.fd(), backlog) != 0)
        return posixErrorFromErrno("listen " + path);
    return socket;
}

Result<FileDescriptor> connect(const std::string& path, std::chrono::milliseconds timeout)
{
    QSX_TRY_ASSIGN(const sockaddr_un address, socketAddress(path));
    // Blocking while it connects: a local connect waits only for room in the listener's queue, and the
    // send time-out bounds that wait (a non-blocking one would fail at once instead).
    QSX_TRY_ASSIGN(FileDescriptor socket, newSocket(false));
    // At least 1 ms, since a zero SO_SNDTIMEO means no limit. 1500 ms becomes 1500000 µs, split
    // into 1 s and 500000 µs.
    const auto micros
        = std::chrono::duration_cast<std::chrono::microseconds>(std::max(timeout, std::chrono::milliseconds(1)));
    timeval limit { static_cast<time_t>(micros.count() / 1000000), static_cast<suseconds_t>(micros.count() % 1000000) };
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return posixErrorFromErrno("setsockopt SO_SNDTIMEO");
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Linux reports an expired send time-out on a Unix connect as EAGAIN.
        if (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR)
            return posixError(DarwinErrno::kETIMEDOUT, "connect " + path + ": its queue stayed full");
        return posixErrorFromErrno("connect " + path);
    }
    // Zero lifts the limit again; a failure here is harmless because sends no longer wait once
    // O_NONBLOCK is set below.
    const timeval none {};
    (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0)
        return posixErrorFromErrno("fcntl O_NONBLOCK");
    return socket;
}

Result<FileDescriptor> accept(const FileDescriptor& listener)
{
    // Linux does not pass the listener's O_NONBLOCK on to accepted sockets, so both flags are
    // asked for here.
    const int fd
        = retryInterrupted([&] { return ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
    if (fd < 0)
        return posixErrorFromErrno("accept");
    return FileDescriptor::adopt(fd);
}

Result<std::size_t> readSome(const FileDescriptor& socket, std::span<std::uint8_t> buffer)
{
    // Pass a non-empty buffer: a zero-length recv can also return 0, which callers take for the
    // end of the stream.
    const ssize_t n = retryInterrupted([&] { return ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT); });
    if (n < 0)
        return posixErrorFromErrno("read from socket");
    return static_cast<std::size_t>(n);
}

Result<std::size_t> writeSome(const FileDescriptor& socket, std::span<const std::uint8_t> bytes)
{
    // The count may be less than bytes.size(); the caller must keep the rest and send it later.
    const ssize_t n = retryInterrupted(
        [&] { return ::send(socket.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (n < 0)
        return posixErrorFromErrno("write to socket");
    return static_cast<std::size_t>(n);
}

Result<void> shutdownWrite(const FileDescriptor& socket)
{
    if (::shutdown(socket.fd(), SHUT_WR) != 0)
        return posixErrorFromErrno("shutdown");
    return {};
}

Result<uid_t> peerUid(const FileDescriptor& socket)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return posixErrorFromErrno("SO_PEERCRED");
    return credentials.uid;
}

} // namespace qsx::local
