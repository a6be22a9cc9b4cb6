#pragma once
// Local (Unix) stream sockets for programs that speak a byte protocol of their own over a socket path,
// rather than framed messages (platform/ipc): a listening socket, a connect that gives up after a
// time-out, non-blocking reads and writes for a readiness source's handler (ReadinessSource.h), and
// half-close, so that a peer reading until the end of the stream sees the end of a reply while the
// socket stays open for reading.
//
// Paths are the caller's own (inside a machine, "/" is the machine's root). Every descriptor made here
// is close-on-exec and non-blocking; writes never raise SIGPIPE.
//
// Errors: NSPOSIXErrorDomain with the Darwin errno: ENAMETOOLONG for a path that does not fit a socket
// address; ENOENT, ECONNREFUSED (nobody listens), EACCES as connect(2) gives them; ETIMEDOUT when the
// listener's queue stayed full for the whole time-out; EAGAIN from accept, read and write when nothing
// can be done now (wait for readiness); EPIPE from a write after the peer closed; EADDRINUSE from
// listen when something other than a socket has the path.
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/un.h>

namespace qsx::local {

// The address of the socket at `path`; ENAMETOOLONG when the path is empty or does not fit.
Result<sockaddr_un> socketAddress(const std::string& path);

// Binds and listens at `path`, replacing a socket a dead listener left there.
Result<FileDescriptor> listen(const std::string& path, int backlog = 16);
// Connects to the listener at `path`, waiting at most `timeout` for room in its queue.
Result<FileDescriptor> connect(const std::string& path, std::chrono::milliseconds timeout);
// The next waiting connection of a listening socket.
Result<FileDescriptor> accept(const FileDescriptor& listener);
// Reads what is there, up to the buffer's size: 0 at the end of the stream.
Result<std::size_t> readSome(const FileDescriptor& socket, std::span<std::uint8_t> buffer);
// Writes what fits now; at least one byte unless it fails.
Result<std::size_t> writeSome(const FileDescriptor& socket, std::span<const std::uint8_t> bytes);
// Ends the writing side: the peer reads the end of the stream once it has read what was written.
Result<void> shutdownWrite(const FileDescriptor& socket);
// The uid of the process at the other end (as it was when the connection was made).
Result<uid_t> peerUid(const FileDescriptor& socket);

} // namespace qsx::local
