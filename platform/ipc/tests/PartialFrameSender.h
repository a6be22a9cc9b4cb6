#pragma once
// The flood tests' sender, shared by the tests' forked children and the peer program: system calls
// only, so that it may run after fork().
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

namespace qsx::ipc::test {

// Sends `bytes` on the connected socket and waits until the listener has taken them: 0 when it read
// them all, 1 when it shut the connection, -1 when it did neither within `waits` milliseconds.
inline int sendUntilTaken(int fd, const std::uint8_t* bytes, std::size_t size, int waits)
{
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // shut by the listener
        sent += static_cast<std::size_t>(n);
    }
    for (int waited = 0;; ++waited) {
        pollfd p { fd, POLLRDHUP, 0 };
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)))
            return 1;
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0)
            return 0; // all read
        if (waited == waits)
            return -1;
        ::poll(nullptr, 0, 1);
    }
}

} // namespace qsx::ipc::test
