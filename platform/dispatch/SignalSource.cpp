/*
 * Turns a blocked signal into event-handler runs on a queue. create() opens a signalfd and an
 * eventfd and starts a reader thread; every complete record that thread reads becomes a post() on
 * the shared source core, which deals with suspension, coalescing and cancellation. stopReader()
 * ends the thread through the eventfd, and both cancel() and the destructor call it only after the
 * core is marked cancelled.
 */
#include "platform/dispatch/SignalSource.h"

#include "platform/core/Errors.h"
#include "platform/dispatch/Internal.h"
#include "platform/dispatch/SourceCore.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace qsx::dispatch {

int blockSignalsAtStart(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals)
        sigaddset(&set, s);
    // SIG_BLOCK adds to the calling thread's mask, so signals blocked earlier stay blocked.
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace detail {

// The life cycle plus the reader: a thread that polls the signalfd and posts a delivery per read.
struct SignalState final : SourceCore {
    using SourceCore::SourceCore;

    // Guarded by mutex(); taken out once, by whoever stops the reader first.
    std::thread reader;
    // Both descriptors are -1 until create() has started the reader, and again once stopReader()
    // has taken them.
    int signalFd = -1;
    int stopFd = -1;
};

namespace {

void readLoop(SignalState* s, int signalFd, int stopFd)
{
    for (;;) {
        pollfd fds[2] = { { signalFd, POLLIN, 0 }, { stopFd, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            dispatchLog().error("signal source: %{public}@", posixErrorFromErrno("poll"));
            return;
        }
        // Stop is checked first, so a signal that is ready at the same moment is not posted.
        if (fds[1].revents)
            return;
        if (fds[0].revents) {
            signalfd_siginfo info;
            const auto n = ::read(signalFd, &info, sizeof info);
            // Another source for the same signal may have read the record first; the non-blocking
            // read then fails and the loop polls again.
            if (n == static_cast<ssize_t>(sizeof info))
                s->post();
        }
    }
}

// Ends the reader thread and closes the descriptors; the second call finds nothing to do.
void stopReader(SignalState& s)
{
    std::thread thread;
    int signalFd, stopFd;
    {
        // The lock covers only the handover. Joining under it could deadlock, because the reader
        // takes the same mutex in post().
        std::lock_guard lock(s.mutex());
        thread = std::move(s.reader);
        signalFd = s.signalFd;
        stopFd = s.stopFd;
        s.signalFd = s.stopFd = -1;
    }
    if (stopFd >= 0) {
        const std::uint64_t one = 1;
        while (::write(stopFd, &one, sizeof one) < 0 && errno == EINTR) { }
    }
    if (thread.joinable())
        thread.join();
    // Closed after the join, so the reader cannot poll a descriptor number that has been reused.
    if (signalFd >= 0)
        ::close(signalFd);
    if (stopFd >= 0)
        ::close(stopFd);
}

} // namespace
} // namespace detail

Result<std::unique_ptr<SignalSource>> SignalSource::create(int signal, Queue queue)
{
    // An invalid queue throws here, before there is a descriptor to close.
    auto state = std::make_shared<detail::SignalState>(std::move(queue), "signal source");
    sigset_t set;
    sigemptyset(&set);
    if (sigaddset(&set, signal) != 0)
        return posixError(DarwinErrno::kEINVAL, "signal source: " + std::to_string(signal) + " is not a signal to catch");
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    if (!sigismember(&current, signal))
        detail::dispatchLog().error("signal %d is not blocked; call blockSignalsAtStart in main before threads start", signal);
    const int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0)
        return posixErrorFromErrno("signal source: signalfd");
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        // The error is built before close(), which may overwrite errno.
        auto error = posixErrorFromErrno("signal source: eventfd");
        ::close(signalFd);
        return error;
    }
    try {
        // The thread is joined before the state can go: it needs no share of it.
        state->reader = std::thread(detail::readLoop, state.get(), signalFd, stopFd);
    } catch (const std::system_error& e) {
        ::close(signalFd);
        ::close(stopFd);
        return posixErrorFromLinux(e.code().value(), "signal source: start its reader");
    }
    // The reader got the descriptors as arguments, so setting the fields after its start does not
    // race with it.
    state->signalFd = signalFd;
    state->stopFd = stopFd;
    return std::unique_ptr<SignalSource>(new SignalSource(signal, std::move(state)));
}

SignalSource::SignalSource(int signal, std::shared_ptr<detail::SignalState> state)
    : m_signal(signal)
    , m_state(std::move(state))
{
}

SignalSource::~SignalSource()
{
    // From here on post() returns early, so a signal read before the thread stops starts no
    // handler.
    m_state->shutDown();
    detail::stopReader(*m_state);
}

void SignalSource::setEventHandler(Block handler) { m_state->setEventHandler(std::move(handler)); }
void SignalSource::setCancelHandler(Block handler) { m_state->setCancelHandler(std::move(handler)); }
void SignalSource::resume() { (void)m_state->resume(); }
void SignalSource::suspend() { m_state->suspend(); }

void SignalSource::cancel()
{
    if (m_state->cancel())
        detail::stopReader(*m_state);
}

} // namespace qsx::dispatch
