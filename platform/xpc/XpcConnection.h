#pragma once
// A connection to a named service, or a listener's connection from one client.
//
// Client side:
//     XpcConnection connection("com.tessaril.holdbayd", kXpcConnectionPrivileged);
//     connection.setRemoteObjectInterface(HoldbayConnectionProtocol::interface());
//     connection.setInvalidationHandler([] { ... });
//     connection.resume();
//     connection.remoteObjectProxyWithErrorHandler([](const ErrorObject& e) { log(e); })
//         .send(HoldbayURLMethod::selector, {}, [](Result<Array> reply) { ... });
// (XpcCall.h makes the same call typed, from a protocol's declaration.)
//
// Replies. Each request gets exactly one answer, delivered on the connection's own serial queue (never
// the main queue): the reply block runs once, with the reply's values or with the error that replaces
// them. The proxy's error handler hears every such error just before the reply block does. A
// synchronous request made outside the main queue reads its reply on the waiting thread when the
// connection's queue is idle, so the reply blocks of other requests due meanwhile may run there too, as
// blocks of the connection's queue (one at a time, in order).
//   NSCocoaErrorDomain 4097  the service went away with the request outstanding (interrupted); the
//                            connection stays usable and the next request connects again;
//   NSCocoaErrorDomain 4099  the connection is invalid: invalidate() was called, the service does not
//                            exist or refused the connection, or the service closed it deliberately;
//   NSCocoaErrorDomain 4101  the request was not delivered: a selector the service does not export
//                            or implement, arguments of the wrong kinds, or a handler that dropped its
//                            reply; also a reply whose values do not fit the remote interface. The
//                            reason is under "NSDebugDescription";
//   NSPOSIXErrorDomain 60    (ETIMEDOUT) a synchronous request not answered within its time-out;
//   NSPOSIXErrorDomain 11    (EDEADLK) a synchronous request made from the connection's own queue,
//                            where its reply could never run;
//   the envelope encoder's NSCocoaErrorDomain 3852 for arguments that cannot be sent.
// Requests made before resume() wait for it. With a remote object interface set, a selector outside it
// or arguments that do not fit are refused locally (4101, logged) without being sent.
//
// Interruption and invalidation handlers run on the connection's queue. The invalidation handler runs
// once; afterwards both handlers and the exported object are released, so they may capture the
// connection's owner.
//
// Listener side: the listener creates the connection and hands it to its delegate (XpcListener.h), which
// reads the peer's audit (pid, uid, gid, code identity) and sets the exported interface and object.
// Requests are checked before any handler runs: a selector outside the exported interface, or one the
// exported object has no handler for, is answered with 4101 and the connection goes on; arguments of
// the wrong kinds are answered with 4101, logged, and the connection is closed (a peer that does not
// speak the protocol is cut off; its other requests get 4099). Handlers run one at a time on the
// connection's queue and may reply later from any thread. The layer keeps a transaction open
// (XpcTransaction.h) from a request's arrival until its reply.
//
// Wire: each message is one envelope Value over the ipc frames. Request {"id": unsigned, "selector":
// string, "args": array}; reply {"id", "reply": array} or {"id", "error": error object}; a listener
// that closes a connection on purpose first sends {"invalidate": reason}, which is how the client tells
// invalidation (4099) from the service dying (4097). Descriptors travel as FileDescriptor values.
//
// Lifetime. Destroying a connection invalidates it; on a client, unless it is destroyed on its own queue,
// the destructor returns only after every reply block and handler already due (including the 4099
// answers it caused) has run, so they may capture the owner. The listener owns its connections and drops
// each one once it is invalid.
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/dispatch/Queue.h"
#include "platform/ipc/CodeIdentity.h"
#include "platform/ipc/Connection.h"
#include "platform/xpc/XpcInterface.h"
#include "platform/xpc/XpcServiceName.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qsx {

class FakeXpcService;
class XpcListener;

namespace detail {
struct XpcConnectionState;
struct XpcListenerState;
} // namespace detail

using XpcReplyBlock = std::function<void(Result<Array> reply)>;
using XpcErrorHandler = std::function<void(const ErrorObject& error)>;

inline constexpr std::chrono::seconds kXpcDefaultSynchronousTimeout { 30 };

// The reply block of a request, as its handler receives it. Call it exactly once with the reply's
// values; it may be moved to another thread or queue first. Destroying it uncalled answers the client
// with 4101 ("reply dropped"), so a client never waits forever. A second call is logged and ignored.
class XpcReply {
public:
    XpcReply() = default;
    XpcReply(XpcReply&&) noexcept;
    XpcReply& operator=(XpcReply&&) noexcept;
    XpcReply(const XpcReply&) = delete;
    XpcReply& operator=(const XpcReply&) = delete;
    ~XpcReply();

    void operator()(Array values);
    // Whether the reply is still owed.
    explicit operator bool() const { return m_pending; }
    const std::string& selector() const { return m_selector; }

private:
    friend struct detail::XpcConnectionState;
    XpcReply(std::weak_ptr<detail::XpcConnectionState> connection, std::uint64_t id, std::string selector);
    void finish(const char* key, const Value& answer);

    std::weak_ptr<detail::XpcConnectionState> m_connection;
    std::uint64_t m_id = 0;
    std::string m_selector;
    bool m_pending = false;
};

// The methods a listener's connection serves, by selector.
class XpcExportedObject {
public:
    using Handler = std::function<void(Array args, XpcReply reply)>;

    void setHandler(std::string selector, Handler handler);
    const Handler* handler(std::string_view selector) const;

private:
    std::map<std::string, Handler, std::less<>> m_handlers;
};

// Sends requests and hands each reply, or the error replacing it, to its reply block.
class XpcRemoteProxy {
public:
    void send(std::string_view selector, Array args, XpcReplyBlock reply) const;

private:
    friend class XpcConnection;
    XpcRemoteProxy(std::shared_ptr<detail::XpcConnectionState> c, XpcErrorHandler e) : m_connection(std::move(c)), m_errorHandler(std::move(e)) { }
    std::shared_ptr<detail::XpcConnectionState> m_connection;
    XpcErrorHandler m_errorHandler;
};

// Sends a request and waits for its reply, at most the time-out on the current clock's monotonic line.
class XpcSynchronousProxy {
public:
    Result<Array> send(std::string_view selector, Array args) const;

private:
    friend class XpcConnection;
    XpcSynchronousProxy(std::shared_ptr<detail::XpcConnectionState> c, XpcErrorHandler e, std::chrono::nanoseconds t)
        : m_connection(std::move(c)), m_errorHandler(std::move(e)), m_timeout(t)
    {
    }
    std::shared_ptr<detail::XpcConnectionState> m_connection;
    XpcErrorHandler m_errorHandler;
    std::chrono::nanoseconds m_timeout;
};

class XpcConnection : public std::enable_shared_from_this<XpcConnection> {
public:
    // A client connection to `machServiceName` in the domain `options` selects; not yet resumed. It
    // connects when the first request is sent after resume().
    explicit XpcConnection(std::string machServiceName, std::uint64_t options = kXpcConnectionNoOptions);
    ~XpcConnection();
    XpcConnection(const XpcConnection&) = delete;
    XpcConnection& operator=(const XpcConnection&) = delete;

    const std::string& serviceName() const;
    // The serial queue on which this connection's replies, handlers and event handlers run.
    const dispatch::Queue& queue() const;

    void setRemoteObjectInterface(XpcInterface interface);
    void setExportedInterface(XpcInterface interface);
    void setExportedObject(std::shared_ptr<XpcExportedObject> object);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    void resume();
    // Idempotent; safe from any thread and from the connection's own handlers.
    void invalidate();
    bool isInvalidated() const;

    XpcRemoteProxy remoteObjectProxyWithErrorHandler(XpcErrorHandler handler = {});
    XpcSynchronousProxy synchronousRemoteObjectProxyWithErrorHandler(
        XpcErrorHandler handler = {}, std::chrono::nanoseconds timeout = kXpcDefaultSynchronousTimeout);

    // The peer's audit, as of the connection (listener side; -1 on a client before it connected).
    pid_t processIdentifier() const;
    uid_t effectiveUserIdentifier() const;
    gid_t effectiveGroupIdentifier() const;
    const ipc::CodeIdentity& codeIdentity() const;
    // Listener side: why the peer's identity could not be looked up at all (see ipc::Connection), so
    // that a listener can refuse such a peer instead of treating it as merely unknown.
    const std::optional<ErrorObject>& codeIdentityError() const;

private:
    friend class XpcListener;
    friend class FakeXpcService;
    friend struct detail::XpcListenerState;
    XpcConnection(std::shared_ptr<ipc::Connection> accepted, std::string serviceName, std::weak_ptr<detail::XpcListenerState> listener);
    // Listener side: drops the client without the invalidation notice, as a crashing service would.
    void abandon();

    std::shared_ptr<detail::XpcConnectionState> m_state;
};

// Errors of this layer, for clients and tests that compare them.
ErrorObject xpcInterruptedError(std::string_view reason = {});
ErrorObject xpcInvalidError(std::string_view reason = {});
ErrorObject xpcRequestRefusedError(std::string_view reason);

} // namespace qsx
