#include "platform/dispatch/SignalSource.h"

#include "platform/dispatch/Internal.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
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
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace detail {

struct SignalState {
    std::mutex mutex;
    std::condition_variable handlerReturned;
    Queue queue;
    Block handler;
    Block cancelHandler;
    int suspendCount = 1;
    bool started = false;
    bool cancelled = false;
    bool deliveryPending = false; // a delivery block is on the queue
    bool missedWhileSuspended = false;
    bool inFlight = false;
    std::thread::id inFlightThread;
    bool cancelHandlerDeferred = false;

    int signalFd = -1;
    int stopFd = -1;
    std::thread reader;
};

namespace {

void deliver(const std::shared_ptr<SignalState>& s)
{
    Block handler;
    bool run = false;
    {
        std::lock_guard lock(s->mutex);
        s->deliveryPending = false;
        if (s->cancelled) {
        } else if (s->suspendCount > 0) {
            s->missedWhileSuspended = true;
        } else {
            run = true;
            s->inFlight = true;
            s->inFlightThread = std::this_thread::get_id();
            handler = s->handler;
        }
    }
    if (run && handler)
        runGuarded(handler, "a signal source of " + s->queue.label());
    handler = nullptr;
    Block cancelHandler;
    {
        std::lock_guard lock(s->mutex);
        if (run) {
            s->inFlight = false;
            s->handlerReturned.notify_all();
        }
        if (s->cancelled && s->cancelHandlerDeferred) {
            s->cancelHandlerDeferred = false;
            cancelHandler = std::move(s->cancelHandler);
            s->cancelHandler = nullptr;
        }
    }
    if (cancelHandler)
        s->queue.async(std::move(cancelHandler));
}

void submitDelivery(const std::shared_ptr<SignalState>& s)
{
    {
        std::lock_guard lock(s->mutex);
        if (s->cancelled || s->deliveryPending)
            return;
        s->deliveryPending = true;
    }
    s->queue.async([s] { deliver(s); });
}

void readLoop(std::shared_ptr<SignalState> s, int signalFd, int stopFd)
{
    for (;;) {
        pollfd fds[2] = { { signalFd, POLLIN, 0 }, { stopFd, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            logLine("signal source: poll failed, errno " + std::to_string(errno));
            return;
        }
        if (fds[1].revents)
            return;
        if (fds[0].revents) {
            signalfd_siginfo info;
            const auto n = ::read(signalFd, &info, sizeof info);
            if (n == static_cast<ssize_t>(sizeof info))
                submitDelivery(s);
        }
    }
}

// Ends the reader thread and closes the descriptors. Called once, by whoever cancels, with the thread
// and descriptors taken out of the state under its lock.
struct Reader {
    std::thread thread;
    int signalFd = -1;
    int stopFd = -1;
};

Reader takeReader(SignalState& s)
{
    Reader r { std::move(s.reader), s.signalFd, s.stopFd };
    s.signalFd = s.stopFd = -1;
    return r;
}

void stopReader(Reader r)
{
    if (r.stopFd >= 0) {
        const std::uint64_t one = 1;
        while (::write(r.stopFd, &one, sizeof one) < 0 && errno == EINTR) { }
    }
    if (r.thread.joinable())
        r.thread.join();
    if (r.signalFd >= 0)
        ::close(r.signalFd);
    if (r.stopFd >= 0)
        ::close(r.stopFd);
}

} // namespace
} // namespace detail

SignalSource::SignalSource(int signal, Queue queue)
    : m_signal(signal)
    , m_state(std::make_shared<detail::SignalState>())
{
    if (!queue)
        throw std::logic_error("dispatch: signal source on an invalid queue");
    m_state->queue = std::move(queue);
}

SignalSource::~SignalSource()
{
    detail::Reader reader;
    {
        std::unique_lock lock(m_state->mutex);
        reader = detail::takeReader(*m_state);
        m_state->cancelled = true;
        m_state->cancelHandler = nullptr;
        m_state->cancelHandlerDeferred = false;
        m_state->handler = nullptr;
        if (m_state->inFlightThread != std::this_thread::get_id())
            m_state->handlerReturned.wait(lock, [&] { return !m_state->inFlight; });
    }
    detail::stopReader(std::move(reader));
}

void SignalSource::setEventHandler(Block handler)
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->cancelled)
        m_state->handler = std::move(handler);
}

void SignalSource::setCancelHandler(Block handler)
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->cancelled)
        m_state->cancelHandler = std::move(handler);
}

void SignalSource::resume()
{
    bool deliverMissed = false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->suspendCount == 0)
            throw std::logic_error("dispatch: signal source resumed more often than suspended");
        if (--m_state->suspendCount > 0 || m_state->cancelled)
            return;
        deliverMissed = m_state->missedWhileSuspended;
        m_state->missedWhileSuspended = false;
        if (!m_state->started) {
            m_state->started = true;
            startReader();
        }
    }
    if (deliverMissed)
        detail::submitDelivery(m_state);
}

// Called once, with the state's lock held.
void SignalSource::startReader()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, m_signal);
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    if (!sigismember(&current, m_signal))
        detail::logLine("signal " + std::to_string(m_signal)
                        + " is not blocked; call blockSignalsAtStart in main before threads start");
    const int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0)
        throw std::system_error(errno, std::generic_category(), "signalfd");
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        const int error = errno;
        ::close(signalFd);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    m_state->signalFd = signalFd;
    m_state->stopFd = stopFd;
    m_state->reader = std::thread(detail::readLoop, m_state, signalFd, stopFd);
}

void SignalSource::suspend()
{
    std::lock_guard lock(m_state->mutex);
    ++m_state->suspendCount;
}

void SignalSource::cancel()
{
    Block cancelHandler;
    detail::Reader reader;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled)
            return;
        m_state->cancelled = true;
        m_state->handler = nullptr;
        reader = detail::takeReader(*m_state);
        if (m_state->inFlight) {
            m_state->cancelHandlerDeferred = true;
        } else {
            cancelHandler = std::move(m_state->cancelHandler);
            m_state->cancelHandler = nullptr;
        }
    }
    detail::stopReader(std::move(reader));
    if (cancelHandler)
        m_state->queue.async(std::move(cancelHandler));
}

} // namespace qsx::dispatch
