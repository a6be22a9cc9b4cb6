#include "platform/ipc/Connection.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/LocalSocket.h"
#include "platform/core/Log.h"
#include "platform/ipc/ConnectionInternal.h"
#include "platform/ipc/EventLoop.h"
#include "platform/ipc/Frame.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qsx::ipc {

namespace {

constexpr std::size_t kReceiveChunk = 64 * 1024;

using detail::EventLoop;
using detail::LoopClock;
using detail::Watch;
using detail::UidSlot;
using detail::UidSlots;
using detail::ipcLog;
using local::socketAddress;
using detail::checkUnixStream;
using detail::setBlocking;

ErrorObject timeoutError(const std::string& what, std::chrono::milliseconds limit)
{
    return posixError(DarwinErrno::kETIMEDOUT, what + " within " + std::to_string(limit.count()) + " ms");
}

} // namespace

// ---- Connection ----------------------------------------------------------------------------------

struct Connection::State : Watch, std::enable_shared_from_this<Connection::State> {
    FileDescriptor socket;
    PeerCredentials credentials;
    CodeIdentity identity;
    std::optional<ErrorObject> identityError; // the lookup failed: the peer proves nothing, not even "unknown"
    std::shared_ptr<UidSlot> uidSlot; // accepted by a Listener: its place under the uid's limits, until it ends
    std::size_t largestRequest = kMaxFrameLength; // accepted by a Listener: the largest frame its peer may send

    std::mutex sendMutex;
    std::atomic<bool> localClosed { false };
    std::atomic<bool> started { false };
    std::atomic<bool> closePosted { false };

    dispatch::Queue queue;
    MessageHandler onMessage; // touched only before start and then on `queue`
    CloseHandler onClose;

    // Touched by the one loop thread handling the socket at a time (and by start() before that).
    EventLoop* loop = nullptr;
    FrameReader frames;
    ConnectionLimits limits;
    LoopClock::time_point idleDeadline = LoopClock::time_point::max(); // accepted, no frame yet
    LoopClock::time_point frameStarted = LoopClock::time_point::max(); // a frame is partly here
    LoopClock::time_point deadline = LoopClock::time_point::max();     // as given to the loop
    bool ranInline = false;
    std::atomic<bool> spoke { false };   // a whole frame came
    std::atomic<bool> partial { false }; // part of a frame is here
    enum class Timeout { None, Idle, Frame };
    std::atomic<Timeout> timedOut { Timeout::None };

    // Who reads the socket: one loop thread or a thread in Connection::wait(), which disarms it
    // meanwhile; never two at once. The socket is watched edge-triggered, so an event may reach a
    // second loop thread while one reads: it leaves the socket to the reader and marks kRescan, and
    // the reader takes one more pass before it lets go, so that nothing that came is left unread.
    // One word, changed by compare-and-swap: claiming and letting go happen on every event, and a
    // lock pair each time cost more than the flags themselves.
    static constexpr unsigned kReading = 1; // someone reads the socket
    static constexpr unsigned kRescan = 2;  // an event came while it did
    std::atomic<unsigned> readerFlags { 0 };

    bool claimReading()
    {
        unsigned flags = readerFlags.load(std::memory_order_relaxed);
        for (;;) {
            const unsigned wanted = (flags & kReading) ? flags | kRescan : kReading;
            if (readerFlags.compare_exchange_weak(flags, wanted, std::memory_order_acq_rel, std::memory_order_relaxed))
                return !(flags & kReading);
        }
    }
    // Lets go of the socket after a pass that saw everything there was (`drained`); false (still
    // reading) when something came meanwhile and another pass is due.
    bool releaseReading(bool drained)
    {
        unsigned flags = readerFlags.load(std::memory_order_relaxed);
        for (;;) {
            const bool again = drained && (flags & kRescan);
            if (readerFlags.compare_exchange_weak(flags, again ? kReading : 0u, std::memory_order_acq_rel, std::memory_order_relaxed))
                return !again;
        }
    }
    // A waiting thread takes the socket (false when it cannot read it), and gives it back; `ended`: it
    // read the end of the connection.
    bool takeForWaiter();
    void giveBack(bool ended);
    // How many waits with a turn of their own poll before reading, after a read first that found
    // nothing (see wait()); touched only by the waiting thread that reads the socket.
    static constexpr int kReadFirstSkipsAfterMiss = 8;
    int readFirstSkips = 0;
    // Answers read where their request was sent. A handler run here by a loop thread that sends on this
    // connection (a reply, or the next request of a chain) disarms the socket first, and the thread
    // reads once more when the handler is done. A peer that shares the CPU answers as soon as it is
    // woken, before the handler is done: its answer would otherwise wake a second loop thread only to
    // find the socket taken, and that switch is what costs most. Where the answer is not there yet
    // (the peer runs elsewhere), the socket is armed again, and the next few handlers send without
    // this. (One miss in a row is no sign: of two peers that both wait so, one finds nothing each
    // time, as the other has not run yet.) Touched only by the loop thread that reads the socket.
    static thread_local const State* t_handlerRunsHere;
    static constexpr int kAnswerMissesBeforeSkipping = 2;
    static constexpr int kAnswerSkipsAfterMisses = 16;
    int answerSkips = 0;
    int answerMisses = 0; // in a row
    bool awaitingAnswer = false; // disarmed for an answer; the pass reads until it finds none

    // Called by send() before the frame leaves.
    void sending()
    {
        if (t_handlerRunsHere != this || awaitingAnswer)
            return;
        if (answerSkips > 0) {
            --answerSkips;
            return;
        }
        loop->setArmed(*this, false);
        awaitingAnswer = true;
    }

    // The pass found nothing more: arms the socket again if a send had disarmed it.
    void answerMissed()
    {
        if (!std::exchange(awaitingAnswer, false))
            return;
        if (++answerMisses == kAnswerMissesBeforeSkipping) {
            answerMisses = 0;
            answerSkips = kAnswerSkipsAfterMisses;
        }
        loop->setArmed(*this, true);
    }

    // Taken by a ReadTurn not yet used by wait() (cleared by whoever gives it back or uses it).
    std::atomic<bool> turnOut { false };
    // Whether the calling thread reads this socket from wait(): it runs the handlers itself.
    bool waiterReadsHere() const { return t_waiterReading == this; }
    static thread_local const State* t_waiterReading;

    int fd() const { return socket.fd(); }
    int watchedDescriptor() const override { return fd(); }

    void shutdownSocket() { ::shutdown(fd(), SHUT_RDWR); }

    void postClose(CloseEvent event)
    {
        if (closePosted.exchange(true))
            return;
        uidSlot.reset(); // an ended connection no longer counts against its user
        frames.discard();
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
        spoke.store(true);
        // Running the handler here saves waking a thread; only while another loop thread watches the
        // other sockets, since the handler may block, or on a thread in wait(), which has nothing else
        // to do.
        if (waiterReadsHere() || loop->anotherThreadWaits()) {
            // This socket is not read while the handler runs: no deadline may run out meanwhile.
            setDeadline(LoopClock::time_point::max());
            const State* outer = std::exchange(t_handlerRunsHere, waiterReadsHere() ? nullptr : this);
            const bool ran = queue.tryRunHere([&] {
                if (!localClosed.load() && onMessage)
                    onMessage(std::move(value));
            });
            t_handlerRunsHere = outer;
            if (ran) {
                ranInline = true;
                return;
            }
        }
        queue.async([self = shared_from_this(), value = std::move(value)]() mutable {
            if (self->localClosed.load() || !self->onMessage)
                return;
            self->onMessage(std::move(value));
        });
    }

    void setDeadline(LoopClock::time_point when)
    {
        if (when == deadline)
            return;
        deadline = when;
        loop->setDeadline(*this, when);
    }

    // After each pass over the socket: the frame clock runs from the first byte of a frame (restarted
    // after a handler ran here, while the socket was not read), the idle clock until the first whole
    // frame.
    void updateDeadline()
    {
        const auto never = LoopClock::time_point::max();
        if (frames.bufferedBytes() == 0)
            frameStarted = never;
        else if (frameStarted == never || ranInline)
            frameStarted = LoopClock::now();
        ranInline = false;
        partial.store(frameStarted != never);
        auto when = spoke.load() ? never : idleDeadline;
        if (frameStarted != never)
            when = std::min(when, frameStarted + limits.frameTimeout);
        setDeadline(when);
    }

    void expired() override
    {
        if (localClosed.load() || closePosted.load())
            return;
        timedOut.store(partial.load() ? Timeout::Frame : Timeout::Idle);
        shutdownSocket(); // the loop thread that reads the end of stream reports it
    }

    // What the partial frame costs, counted against the peer's uid: an error when it goes past the limits.
    std::optional<ErrorObject> overBudget()
    {
        if (!uidSlot)
            return std::nullopt;
        const std::size_t held = frames.bufferedBytes();
        if (uidSlot->uid != 0 && !spoke.load() && held > limits.bufferedBytesBeforeFirstFrame)
            return posixError(DarwinErrno::kENOBUFS,
                std::to_string(held) + " bytes buffered before a whole frame, past "
                    + std::to_string(limits.bufferedBytesBeforeFirstFrame));
        if (!UidSlots::shared().charge(*uidSlot, held, limits.bufferedBytesPerUid))
            return posixError(DarwinErrno::kENOBUFS,
                std::to_string(held) + " bytes buffered would take uid " + std::to_string(uidSlot->uid) + " past its "
                    + std::to_string(limits.bufferedBytesPerUid));
        return std::nullopt;
    }

    void protocolError(ErrorObject error)
    {
        const Value* why = find(error.userInfo, kDebugDescriptionErrorKey);
        ipcLog().error("Closing connection from pid %d (%@): protocol error: %@", static_cast<int>(credentials.pid),
            identity.description(), why && why->string() ? *why->string() : errorObjectDescription(error));
        shutdownSocket();
        postClose(CloseEvent { CloseReason::ProtocolError, std::move(error) });
    }

    bool edgeTriggered() const override { return true; }

    Next ready(std::uint32_t events) override
    {
        // A waiting thread polls, which reports whatever is left: it may stop at a short read.
        if (waiterReadsHere())
            return readPass(true);
        // While another thread reads the socket, a loop thread leaves it alone (see kRescan).
        if (!claimReading())
            return Next::Keep;
        // The end of the stream is no byte: when it came with the data that raised this event, the
        // short read that takes the data does not see it, and no later event would tell. So then, and
        // on a pass for another thread's event (whose kind is unknown here), read until told "nothing".
        bool shortReadDrains = !(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR));
        for (;;) {
            const Next next = readPass(shortReadDrains);
            // An ended connection stays claimed: a thread woken by the shutdown that ended it (the
            // socket stays armed until the loop has removed it) must not read the end again.
            if (next == Next::Remove)
                return next;
            if (releaseReading(next == Next::Keep))
                return next;
            shortReadDrains = false;
        }
    }

    // Reads what the socket has. Keep: it had nothing more (each later arrival is an event); Rearm: it
    // may have more, to be looked at again; Remove: the connection ended. `shortReadDrains`: a receive
    // that fills less than the buffer shows that nothing more is waiting.
    Next readPass(bool shortReadDrains)
    {
        // One receive buffer per loop thread, not one per connection.
        thread_local std::vector<std::uint8_t> chunk(kReceiveChunk);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxEnvelopeDescriptors)];
        // A bounded number of receives per turn, so that one busy peer does not keep a loop thread;
        // re-armed, the socket comes back at once if more is waiting.
        for (int turn = 0; turn < 16; ++turn) {
            iovec iov { chunk.data(), chunk.size() };
            msghdr msg {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n;
            do
                n = ::recvmsg(fd(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            while (n < 0 && errno == EINTR);
            const int err = errno;
            if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK) && !localClosed.load()) {
                answerMissed();
                updateDeadline();
                return Next::Keep;
            }
            if (awaitingAnswer)
                answerMisses = 0;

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
                return Next::Remove;
            }
            if (n <= 0 && timedOut.load() != Timeout::None) {
                protocolError(timedOut.load() == Timeout::Idle
                    ? timeoutError("nothing received", limits.idleTimeout)
                    : timeoutError("frame not received whole", limits.frameTimeout));
                return Next::Remove;
            }
            if (n < 0) {
                ErrorObject error = posixErrorFromLinux(err, "receive failed");
                ipcLog().error("Connection from pid %d: receive failed: %@", static_cast<int>(credentials.pid), error);
                shutdownSocket();
                postClose(CloseEvent { CloseReason::ReceiveError, std::move(error) });
                return Next::Remove;
            }
            if (garbage || (msg.msg_flags & MSG_CTRUNC)) {
                ErrorObject error = cocoaError(CocoaError::CoderReadCorrupt);
                error.userInfo[kDebugDescriptionErrorKey] = Value(std::string(
                    garbage ? "unexpected ancillary data" : "ancillary data truncated (too many descriptors)"));
                protocolError(std::move(error));
                return Next::Remove;
            }
            if (n == 0) {
                if (auto end = frames.finish(); !end) {
                    protocolError(std::move(end).error());
                    return Next::Remove;
                }
                postClose(CloseEvent { CloseReason::PeerClosed, std::nullopt });
                return Next::Remove;
            }
            frames.append(std::span(chunk.data(), static_cast<std::size_t>(n)), std::move(fds));
            for (;;) {
                auto next = frames.next();
                if (!next) {
                    protocolError(std::move(next).error());
                    return Next::Remove;
                }
                if (!next->has_value())
                    break;
                deliver(std::move(**next));
            }
            if (auto over = overBudget()) {
                protocolError(std::move(*over));
                return Next::Remove;
            }
            // A short read took everything there was, so there is no need for one more receive that
            // would only say "nothing": anything newer is an event of its own. Unless descriptors came
            // with it: a receive ends after the bytes that carry them, whatever follows.
            // (While an answer is awaited, the socket is not armed: the next receive is the one that
            // looks for it.)
            if (shortReadDrains && static_cast<std::size_t>(n) < chunk.size() && msg.msg_controllen == 0 && !awaitingAnswer) {
                updateDeadline();
                return Next::Keep;
            }
        }
        // Turns enough for now: the re-armed socket comes back at once if more is waiting.
        awaitingAnswer = false;
        updateDeadline();
        return Next::Rearm;
    }

    void close()
    {
        if (localClosed.exchange(true))
            return;
        shutdownSocket();
        // The loop thread that reads the end of stream posts the close event; before start() nobody
        // reads, and start() posts it instead.
    }

    // start() could not hand the socket to the loop.
    Result<void> failStart(ErrorObject error)
    {
        ipcLog().error("Connection from pid %d cannot be served: %@", static_cast<int>(credentials.pid), error);
        localClosed.store(true);
        shutdownSocket();
        postClose(CloseEvent { CloseReason::ReceiveError, error });
        return error;
    }
};

thread_local const Connection::State* Connection::State::t_waiterReading = nullptr;
thread_local const Connection::State* Connection::State::t_handlerRunsHere = nullptr;

namespace {

// The calling thread's descriptor for being woken from poll(2) in Connection::wait(), made on first use.
int threadWakeDescriptor()
{
    struct Owned {
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ~Owned()
        {
            if (fd >= 0)
                ::close(fd);
        }
    };
    thread_local Owned wake;
    return wake.fd;
}

} // namespace

void Connection::Waiter::finish()
{
    std::lock_guard lock(m_mutex);
    m_finished.store(true, std::memory_order_release);
    m_finishedChanged.notify_all();
    // Under the mutex: once the waiting thread has taken its descriptor back, nothing writes to it.
    if (m_wakeDescriptor >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_wakeDescriptor, &one, sizeof one);
    }
}

void Connection::Waiter::wait()
{
    std::unique_lock lock(m_mutex);
    m_finishedChanged.wait(lock, [&] { return finished(); });
}

bool Connection::State::takeForWaiter()
{
    // Read here only when nobody else does; not on the queue, whose handler could then never run here;
    // not in a block of the main queue, which handlers run here would see as current. Otherwise the
    // waiting thread wakes when the handler that runs elsewhere finishes the wait.
    if (threadWakeDescriptor() < 0 || !started.load() || !loop || localClosed.load() || closePosted.load() || queue.isCurrent()
        || dispatch::Queue::main().isCurrent() || t_waiterReading || !claimReading())
        return false;
    // The loop would wake a thread of its own for what this one reads.
    loop->setArmed(*this, false);
    return true;
}

void Connection::State::giveBack(bool ended)
{
    // An ended connection leaves the loop before another reader could find its end of stream again.
    if (ended)
        loop->remove(*this);
    // Arming looks at the socket again, which covers whatever a loop thread found it had meanwhile.
    releaseReading(false);
    if (!ended)
        loop->setArmed(*this, true);
}

Connection::ReadTurn& Connection::ReadTurn::operator=(ReadTurn&& other) noexcept
{
    if (this != &other) {
        if (m_state && m_state->turnOut.exchange(false))
            m_state->giveBack(false);
        m_state = std::move(other.m_state);
    }
    return *this;
}

Connection::ReadTurn::~ReadTurn()
{
    if (m_state && m_state->turnOut.exchange(false))
        m_state->giveBack(false);
}

Connection::ReadTurn Connection::takeReadTurn()
{
    ReadTurn turn;
    // Not while a send is under way: one blocked before the turn was out would not give it back.
    std::lock_guard sending(m_state->sendMutex);
    if (m_state->takeForWaiter()) {
        m_state->turnOut.store(true);
        turn.m_state = m_state;
    }
    return turn;
}

void Connection::wait(Waiter& waiter, ReadTurn turn)
{
    State& s = *m_state;
    // A turn of this connection is used up here, unless a blocked send gave it back meanwhile; one of
    // another connection goes back.
    const bool mine = turn.m_state == m_state && s.turnOut.exchange(false);
    if (mine)
        turn.m_state.reset();
    else
        turn = ReadTurn();
    if (!mine && (waiter.finished() || !s.takeForWaiter())) {
        waiter.wait();
        return;
    }
    const int wake = threadWakeDescriptor();
    State::t_waiterReading = &s;
    bool ended = false;
    // When the peer ran while the request went out (it shares the CPU, or took it over on being woken),
    // the reply is here already: reading it at once saves the poll. Where that keeps missing (the peer
    // runs elsewhere), the try is only made now and then, as each miss costs a receive.
    if (mine) {
        if (s.readFirstSkips > 0) {
            --s.readFirstSkips;
        } else {
            ended = s.ready(0) == Watch::Next::Remove;
            if (!ended && !waiter.finished())
                s.readFirstSkips = State::kReadFirstSkipsAfterMiss;
        }
    }
    while (!ended && !waiter.finished()) {
        {
            std::lock_guard lock(waiter.m_mutex);
            if (waiter.finished())
                break;
            waiter.m_wakeDescriptor = wake;
        }
        pollfd fds[2] = { { s.fd(), POLLIN | POLLRDHUP, 0 }, { wake, POLLIN, 0 } };
        const int n = ::poll(fds, 2, -1);
        {
            std::lock_guard lock(waiter.m_mutex);
            waiter.m_wakeDescriptor = -1;
        }
        if (n < 0)
            continue; // EINTR
        if (fds[1].revents) {
            std::uint64_t count;
            [[maybe_unused]] auto r = ::read(wake, &count, sizeof count);
        }
        if (fds[0].revents && s.ready(0) == Watch::Next::Remove) {
            ended = true;
            break;
        }
    }
    State::t_waiterReading = nullptr;
    s.giveBack(ended);
    // After the end of the connection the close handler, run on the queue, is what finishes the wait.
    waiter.wait();
}

Connection::Connection(std::shared_ptr<State> state) : m_state(std::move(state)) { }

Connection::~Connection() { m_state->close(); }

Result<std::shared_ptr<Connection>> Connection::connect(const std::string& socketPath)
{
    QSX_TRY_ASSIGN(auto addr, socketAddress(socketPath));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return posixErrorFromErrno("socket");
    FileDescriptor owned = FileDescriptor::adopt(fd);
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un));
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return posixErrorFromErrno("connect " + socketPath);
    return adopt(std::move(owned));
}

Result<std::shared_ptr<Connection>> Connection::adopt(FileDescriptor socket)
{
    QSX_TRY(checkUnixStream(socket.fd(), false));
    // Sends block while the socket buffer is full; receives never do (MSG_DONTWAIT).
    setBlocking(socket.fd(), true);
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

Result<void> Connection::start(dispatch::Queue queue, MessageHandler onMessage, CloseHandler onClose)
{
    if (m_state->started.exchange(true))
        return {};
    m_state->queue = std::move(queue);
    m_state->onMessage = std::move(onMessage);
    m_state->onClose = std::move(onClose);
    if (m_state->localClosed.load()) {
        m_state->postClose(CloseEvent { CloseReason::LocalClose, std::nullopt });
        return {};
    }
    auto loop = EventLoop::shared();
    if (!loop)
        return m_state->failStart(std::move(loop).error());
    m_state->loop = *loop;
    m_state->limits = connectionLimits();
    if (m_state->uidSlot) {
        if (m_state->uidSlot->uid != 0)
            m_state->frames.setLargestFrame(m_state->largestRequest);
        m_state->idleDeadline = LoopClock::now() + m_state->limits.idleTimeout;
        m_state->deadline = m_state->idleDeadline;
        (*loop)->setDeadline(*m_state, m_state->deadline);
    }
    if (auto added = (*loop)->add(m_state); !added)
        return m_state->failStart(std::move(added).error());
    return {};
}

Result<void> Connection::send(const Value& value)
{
    QSX_TRY_ASSIGN(auto envelope, encodeFrameEnvelope(value));
    return send(envelope);
}

Result<void> Connection::send(const EncodedEnvelope& envelope)
{
    QSX_TRY(checkFrameEnvelope(envelope));
    m_state->sending();
    std::lock_guard lock(m_state->sendMutex);
    if (m_state->localClosed.load())
        return posixError(DarwinErrno::kENOTCONN, "connection is closed");

    // The header and the envelope leave with one call, without being copied together first.
    const auto header = frameHeader(envelope.bytes.size());
    const std::vector<int>& fds = envelope.fds;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxEnvelopeDescriptors)];
    const std::size_t total = header.size() + envelope.bytes.size();
    std::size_t sent = 0;
    bool fdsSent = fds.empty();
    while (sent < total) {
        iovec iov[2];
        int count = 0;
        if (sent < header.size())
            iov[count++] = { const_cast<std::uint8_t*>(header.data() + sent), header.size() - sent };
        const std::size_t bodySent = sent > header.size() ? sent - header.size() : 0;
        iov[count++] = { const_cast<std::uint8_t*>(envelope.bytes.data() + bodySent), envelope.bytes.size() - bodySent };
        msghdr msg {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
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
        // While a read turn is out nobody reads the socket: a send that would block gives it back first,
        // or a peer that is itself blocked sending to us would never read this. (The turn is taken under
        // the send lock, which this holds.)
        const bool turnOut = m_state->turnOut.load();
        const ssize_t n = ::sendmsg(m_state->fd(), &msg, MSG_NOSIGNAL | (turnOut ? MSG_DONTWAIT : 0));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (turnOut && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (m_state->turnOut.exchange(false))
                    m_state->giveBack(false);
                continue;
            }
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

// ---- Listener: the part that reaches into a connection (the rest is Listener.cpp) ---------------

Result<std::shared_ptr<Connection>> Listener::adoptAccepted(
    FileDescriptor socket, std::shared_ptr<UidSlot> uidSlot, std::size_t largestRequest)
{
    auto connection = Connection::adopt(std::move(socket));
    if (connection) {
        (*connection)->m_state->uidSlot = std::move(uidSlot);
        (*connection)->m_state->largestRequest = largestRequest;
    }
    return connection;
}

} // namespace qsx::ipc
