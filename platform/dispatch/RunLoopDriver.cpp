#include "platform/dispatch/RunLoopDriver.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace qsx::dispatch {

RunLoopDriver::RunLoopDriver() : m_eventFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_eventFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

RunLoopDriver::~RunLoopDriver()
{
    uninstallMainQueueDriver(*this);
    ::close(m_eventFd);
}

bool RunLoopDriver::install() { return installMainQueueDriver(*this); }

void RunLoopDriver::run()
{
    for (;;) {
        drainMainQueue();
        if (m_stopRequested.exchange(false))
            return;
        pollfd pfd { m_eventFd, POLLIN, 0 };
        // A signal handler of the host process may interrupt the wait; just wait again.
        while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) { }
        std::uint64_t count;
        while (::read(m_eventFd, &count, sizeof count) < 0 && errno == EINTR) { }
    }
}

void RunLoopDriver::stop()
{
    m_stopRequested = true;
    wake();
}

void RunLoopDriver::wake()
{
    const std::uint64_t one = 1;
    // EAGAIN means the counter is saturated: a wake is pending anyway.
    while (::write(m_eventFd, &one, sizeof one) < 0 && errno == EINTR) { }
}

} // namespace qsx::dispatch
