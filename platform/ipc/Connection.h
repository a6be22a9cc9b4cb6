#pragma once
// Connections: framed Values (Frame.h) over a Unix stream socket, with descriptor passing and the
// peer's credentials and code identity. The transport under the XPC stand-in.
//
// Model. A Connection wraps one connected socket. Once started, the process's event loop (a few threads
// for all connections, see EventLoop.h) receives its frames and delivers each Value, in order, as a
// block of the serial queue given to start(); when the connection ends, the close handler runs exactly
// once on that queue, after the last message. A connection ends when the peer closes, on a protocol
// error (logged; only this connection is closed), on a receive error, or on close(). send() may be
// called from any thread, also before start().
//
// Hand-offs. When the queue is idle and another loop thread is free to watch the other sockets, the
// loop thread runs the message handler itself, as a block of the queue (Queue::tryRunHere), instead of
// waking a thread for it; otherwise the message is queued. Either way a handler that blocks holds up
// its own connection only, and the order of messages and the close event is kept. A handler run so
// that sends on its own connection (a reply, the next request of a chain) stops the socket being
// watched until it returns, and the loop thread then reads once more: a peer on the same CPU has
// answered by then, and its answer wakes no other thread only to find the socket taken. Where such
// reads keep finding nothing, they are left out for a while.
//
// Limits (ConnectionLimits). A connection accepted by a Listener counts against its peer's uid until
// it ends (or is destroyed unstarted); past the cap, new connections of that uid are closed as soon as
// they are accepted (logged once while the uid stays at the cap). Root is exempt: it can end the
// process anyway, and its requests must get through a flood. A frame begun must arrive whole within
// frameTimeout, and an accepted connection must bring its first whole frame within idleTimeout;
// otherwise the connection ends with ProtocolError and NSPOSIXErrorDomain ETIMEDOUT.
//
// Memory (root exempt, as above). What an accepted connection holds of frames not yet received whole
// counts against its peer's uid, over all listeners of the process, until it ends: past
// bufferedBytesPerUid, or past bufferedBytesBeforeFirstFrame while the connection has not brought a
// whole frame yet, the connection that goes past ends with ProtocolError and NSPOSIXErrorDomain ENOBUFS.
// The check follows each receive, so a connection may be one receive (64 KiB) over before it ends.
// A frame announcing more than its listener's largest request (setLargestRequest, else
// ConnectionLimits::largestRequest) ends the connection as soon as the length is read, before the frame
// is buffered (ProtocolError, NSCocoaErrorDomain 4864 as in Frame.h). A connection's buffer goes back
// when it ends. So what one user sends costs a process at most its budget (and a receive per loop
// thread), however many connections it opens and whatever lengths it announces.
//
// A Listener owns a listening socket (bound by it, or adopted from whoever bound it, such as launchd)
// and hands each accepted Connection, not yet started, to its handler on the listener's queue.
//
// Peer audit. Each Connection records the peer's pid, uid and gid (SO_PEERCRED, as of connect/accept)
// and the code identity of its executable, read when the Connection is created, i.e. while the peer is
// connected (see CodeIdentity.h). On the connecting side these are the credentials the kernel
// recorded when the listening socket was set up: those of the process that called listen(), which for
// a socket bound by launchd and handed over at check-in is launchd, not the service.
//
// Waiting for a reply. A thread that has nothing to do until a message arrives (a synchronous call)
// waits with wait(): while no loop thread is reading the socket, the waiting thread reads it itself and
// runs the message handler there, as a block of the queue when the queue is idle (queued as usual
// otherwise), which saves waking a loop thread and then the waiting one. Order of messages and the close
// event is the same either way; other threads' waits are served by whoever reads. A wait inside a block
// of the main queue only sleeps, so that no handler runs where the main queue is current.
//
// Lifetime. Handlers may hold a shared_ptr to their own Connection: after the close handler has run,
// both handlers are released, which breaks the cycle. Destroying the last reference is close(): the
// socket shuts down, the reader thread is joined, and the close handler still runs once (LocalClose)
// if the connection was started and had not ended yet. After close() returns no message handler
// starts (messages already received but not yet delivered are dropped).
//
// Error contract (all errors in NSPOSIXErrorDomain with Darwin numbers unless noted):
// - connect: ENAMETOOLONG for a path that does not fit sun_path; ENOENT / ECONNREFUSED / EACCES as the
//   socket call reports them.
// - adopt: ENOTSOCK, or EINVAL when the socket is not a connected (or, for Listener::adopt, listening)
//   Unix stream socket.
// - send: the frame encoder's NSCocoaErrorDomain 3852 errors (connection stays open); ENOTCONN after
//   close(); EPIPE / ECONNRESET once the peer has gone (or after a protocol error closed the socket).
// - start (Connection and Listener): EAGAIN when the event loop has no thread and none can be started;
//   a Connection is then closed, and its close handler runs with ReceiveError and that error.
// - Listener::listen: ENAMETOOLONG; EADDRINUSE when a live listener answers on the path; a stale socket
//   file (nobody listening) is removed first; other bind/listen failures as reported.
#include "platform/core/Envelope.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/dispatch/Queue.h"
#include "platform/ipc/CodeIdentity.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qsx::ipc {

namespace detail {
struct UidSlot;
}

struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

enum class CloseReason {
    PeerClosed,    // the peer closed its end between frames
    ProtocolError, // malformed input from the peer (the error says what)
    ReceiveError,  // the socket failed (for instance ECONNRESET)
    LocalClose,    // close() or destruction on this side
};
const char* closeReasonName(CloseReason); // "PeerClosed", ...

struct CloseEvent {
    CloseReason reason = CloseReason::LocalClose;
    std::optional<ErrorObject> error; // set for ProtocolError and ReceiveError
};

struct ConnectionLimits {
    // Accepted connections open at once per peer uid, over all listeners of the process (root exempt).
    std::size_t connectionsPerUid = 256;
    // Time for a frame to arrive whole once its first byte came.
    std::chrono::milliseconds frameTimeout { std::chrono::seconds(10) };
    // Time for an accepted connection's peer to send its first whole frame.
    std::chrono::milliseconds idleTimeout { std::chrono::seconds(30) };
    // Bytes of partly received frames one uid's accepted connections may hold at once (root exempt).
    std::size_t bufferedBytesPerUid = 16u * 1024u * 1024u;
    // What an accepted connection may hold before its first whole frame: a peer that has not yet sent
    // one whole request gets no more than a request of the usual size.
    std::size_t bufferedBytesBeforeFirstFrame = 64u * 1024u;
    // The largest envelope a listener's peers may send, where the listener declares none.
    std::size_t largestRequest = 1024u * 1024u;
};
// The process's limits; a change applies to connections accepted or started afterwards.
ConnectionLimits connectionLimits();
void setConnectionLimits(const ConnectionLimits& limits);
// What the accepted connections of `uid` hold of partly received frames now, as counted against
// bufferedBytesPerUid (0 for root, which is not counted). For diagnostics and tests.
std::size_t bufferedBytesOfUid(uid_t uid);

class Connection {
public:
    using MessageHandler = std::function<void(Value)>;
    using CloseHandler = std::function<void(const CloseEvent&)>;
    struct State;

    // What a waiting thread waits for: finish() ends the wait, from any thread (the message handler the
    // waiting thread runs itself included).
    class Waiter {
    public:
        Waiter() = default;
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

        void finish();
        bool finished() const { return m_finished.load(std::memory_order_acquire); }
        // Sleeps until finish(), reading nothing (for a wait that has no connection to read).
        void wait();

    private:
        friend class Connection;
        std::mutex m_mutex;
        std::condition_variable m_finishedChanged;
        std::atomic<bool> m_finished { false };
        int m_wakeDescriptor = -1; // set while the waiting thread sleeps in poll(2); under m_mutex
    };

    // Connects to the listener at `socketPath` (a host path). Not started.
    static Result<std::shared_ptr<Connection>> connect(const std::string& socketPath);
    // Takes over a connected Unix stream socket (from accept(), socketpair() or a parent process).
    // Not started.
    static Result<std::shared_ptr<Connection>> adopt(FileDescriptor socket);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts receiving. `queue` must be a serial queue. Only the first call has an effect. If the
    // connection was already closed, the close handler runs at once (on `queue`).
    Result<void> start(dispatch::Queue queue, MessageHandler onMessage, CloseHandler onClose);

    // Sends one Value (descriptors in it are passed along). Thread-safe; frames of concurrent calls
    // never interleave. Blocks while the socket buffer is full; close() unblocks it.
    Result<void> send(const Value& value);
    // The same for an envelope already encoded (encodeEnvelopeDictionary); its descriptors are borrowed
    // from the Values it was encoded from, which must stay alive until this returns.
    Result<void> send(const EncodedEnvelope& envelope);

    // The socket taken for the calling thread's next wait() before its request goes out, so that a reply
    // quicker than the caller finds the socket waiting for it rather than a loop thread. Empty when the
    // wait could not read (see wait()). Destroying it unused gives the socket back.
    class ReadTurn {
    public:
        ReadTurn() = default;
        ReadTurn(ReadTurn&& other) noexcept : m_state(std::move(other.m_state)) { }
        ReadTurn& operator=(ReadTurn&& other) noexcept;
        ~ReadTurn();
        explicit operator bool() const { return m_state != nullptr; }

    private:
        friend class Connection;
        std::shared_ptr<State> m_state;
    };
    ReadTurn takeReadTurn();

    // Returns once `waiter` is finished, reading the socket and running the message handler on the
    // calling thread meanwhile when it can (see the header's "Waiting for a reply"), with `turn` when
    // it was taken from this connection. Never from a block of the connection's queue: the handler that
    // finishes the wait could not run.
    void wait(Waiter& waiter, ReadTurn turn = {});

    // Closes the connection: the peer sees end of stream, pending and later sends fail with ENOTCONN,
    // and the close handler (if started) runs with LocalClose unless the connection had already ended.
    // Safe from any thread, including the handlers; idempotent.
    void close();

    bool isClosed() const;
    const PeerCredentials& peerCredentials() const;
    const CodeIdentity& peerIdentity() const;
    // Why the peer's identity could not be looked up (it exited before the connection was adopted, its
    // executable cannot be read); nothing when peerIdentity() is what the peer runs, known or unknown.
    const std::optional<ErrorObject>& peerIdentityError() const;
    // The socket, for diagnostics and tests; -1 after close().
    int socketDescriptor() const;

private:
    friend class Listener;
    explicit Connection(std::shared_ptr<State>);
    std::shared_ptr<State> m_state;
};

class Listener {
public:
    using AcceptHandler = std::function<void(std::shared_ptr<Connection>)>;

    // Binds and listens on `socketPath` (removing a stale socket file first). The file is removed
    // again when the listener closes, if it is still ours.
    static Result<std::shared_ptr<Listener>> listen(const std::string& socketPath, int backlog = 128);
    // Takes over an already bound, listening Unix stream socket; never removes any file.
    static Result<std::shared_ptr<Listener>> adopt(FileDescriptor listeningSocket);

    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Starts accepting; each accepted connection (not started) goes to `onAccept` on `queue`. Only the
    // first successful call has an effect. A failing accept (for instance EMFILE) is logged and
    // accepting goes on a little later. Connections past their uid's cap never reach `onAccept`.
    Result<void> start(dispatch::Queue queue, AcceptHandler onAccept);
    // Stops accepting and closes the socket. No accept handler starts after close() returns (one
    // already running may finish). Idempotent; safe from the accept handler.
    void close();

    // The largest envelope (in bytes, at most kMaxFrameLength) this service's requests can need:
    // a peer announcing a longer frame is closed before any of it is buffered (root exempt). For
    // connections accepted afterwards; without it, ConnectionLimits::largestRequest applies.
    void setLargestRequest(std::size_t bytes);

    const std::string& path() const; // empty for an adopted socket
    int socketDescriptor() const;    // -1 after close()

    struct State;

private:
    explicit Listener(std::shared_ptr<State>);
    // A Connection for a socket this process accepted, holding `uidSlot` (its place under the cap and
    // its share of the uid's buffer budget) and taking frames of at most `largestRequest` bytes.
    static Result<std::shared_ptr<Connection>> adoptAccepted(
        FileDescriptor socket, std::shared_ptr<detail::UidSlot> uidSlot, std::size_t largestRequest);
    std::shared_ptr<State> m_state;
};

} // namespace qsx::ipc
