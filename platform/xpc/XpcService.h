#pragma once
// The server side of a declared protocol (XpcProtocol.h): typed handlers, and one listener skeleton
// with per-peer state that every platform service and product daemon serves through.
//
//     xpc::ServiceListener<NotifyProtocol, Peer> listener(kNotifyServiceName, kXpcConnectionPrivileged,
//         [](const xpc::PeerAudit& audit) { return std::make_shared<Peer>(audit); },   // nullptr refuses
//         [](xpc::Exports<NotifyProtocol>& exports, const std::shared_ptr<Peer>& peer) {
//             exports.on<Post>([peer](std::string name, xpc::Responder<Post> reply) { reply(); });
//             ...
//         },
//         [](Peer& peer) { /* the peer's connection ended */ });
//     QSX_TRY(listener.resume());
//
// Every method of the protocol must have a handler: a protocol method without one is a programming
// error, reported by throwing std::logic_error when the peer is accepted (tests see it at once).
// A handler receives its arguments decoded; a request whose object argument is nil where the method
// does not allow it is answered with NSPOSIXErrorDomain EINVAL ("bad arguments to <selector>"), or
// for a Block reply with 4101, without reaching the handler. A Responder must be called exactly once (XpcReply's rule: one dropped uncalled
// answers the client with 4101).
//
// The listener owns the connections; the peer state lives as long as its connection (the handlers hold
// it), and `ended` runs once when the connection ends, on the connection's queue. Destroying the
// ServiceListener stops accepting and ends every connection.
#include "platform/core/Errors.h"
#include "platform/core/Result.h"
#include "platform/ipc/CodeIdentity.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcListener.h"
#include "platform/xpc/XpcProtocol.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <tuple>
#include <utility>

namespace qsx::xpc {

// Who is on the other end of a new connection.
struct PeerAudit {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    ipc::CodeIdentity identity;
    // Set when the peer's identity could not be looked up at all (for example it exited before it
    // was accepted): such a peer is not merely unknown, and a service that decides by identity
    // refuses it.
    std::optional<ErrorObject> identityError;

    static PeerAudit of(const XpcConnection& connection);
};

// The reply block of method M, typed: call it with the results, or fail it with an error.
template <typename M>
class Responder {
public:
    explicit Responder(XpcReply reply) : m_reply(std::move(reply)) { }

    template <typename... R>
    void operator()(R&&... results)
    {
        m_reply(M::encodeSuccess(std::forward<R>(results)...));
    }
    void fail(ErrorObject error) { m_reply(M::encodeFailure(std::move(error))); }
    // The results of `result`, or its error.
    void send(typename M::Reply result)
    {
        if (!result)
            return fail(std::move(result).error());
        constexpr std::size_t count = std::tuple_size_v<typename M::Results>;
        if constexpr (count == 0)
            (*this)();
        else if constexpr (count == 1)
            (*this)(std::move(*result));
        else
            std::apply([this](auto&&... r) { (*this)(std::move(r)...); }, std::move(*result));
    }
    // Whether the reply is still owed.
    explicit operator bool() const { return static_cast<bool>(m_reply); }

private:
    XpcReply m_reply;
};

ErrorObject badArgumentsError(std::string_view selector);

// The handlers one connection exports, one per method of protocol P.
template <typename P>
class Exports {
public:
    Exports() : m_object(std::make_shared<XpcExportedObject>()) { }

    // `handler` is called with M's arguments, then its Responder<M>.
    template <typename M, typename F>
    void on(F handler)
    {
        static_assert(P::template contains<M>, "the method is not part of this protocol");
        m_bound.insert(std::string(M::selector));
        m_object->setHandler(std::string(M::selector), [handler = std::move(handler)](Array args, XpcReply reply) mutable {
            auto decoded = M::decodeArguments(args);
            if (!decoded) {
                // A reply block of the product's own shape has no error slot: the reply is dropped,
                // which the client sees as 4101.
                if constexpr (requires { M::encodeFailure(ErrorObject {}); })
                    Responder<M>(std::move(reply)).fail(badArgumentsError(M::selector));
                return;
            }
            std::apply([&](auto&&... a) { handler(std::move(a)..., Responder<M>(std::move(reply))); }, std::move(*decoded));
        });
    }

    // Leaves an optional method of the protocol without a handler on purpose: the layer answers it as
    // not implemented (4101), as it would a selector the object does not respond to.
    template <typename M>
    void leaveUnimplemented()
    {
        static_assert(P::template contains<M>, "the method is not part of this protocol");
        m_bound.insert(std::string(M::selector));
    }

    // The object to export; throws std::logic_error naming the first method that has no handler.
    std::shared_ptr<XpcExportedObject> object() const
    {
        P::forEachMethod([this]<typename M>() {
            if (!m_bound.count(std::string(M::selector)))
                throw std::logic_error(std::string(P::name) + " has no handler for " + std::string(M::selector));
        });
        return m_object;
    }

private:
    std::shared_ptr<XpcExportedObject> m_object;
    std::set<std::string> m_bound;
};

template <typename P, typename Peer>
class ServiceListener final : private XpcListenerDelegate {
public:
    using Accept = std::function<std::shared_ptr<Peer>(const PeerAudit&)>;
    using Bind = std::function<void(Exports<P>&, const std::shared_ptr<Peer>&)>;
    using Ended = std::function<void(Peer&)>;

    ServiceListener(std::string serviceName, std::uint64_t options, Accept accept, Bind bind, Ended ended = {})
        : m_accept(std::move(accept)), m_bind(std::move(bind)), m_ended(std::move(ended)), m_listener(std::move(serviceName), options)
    {
        m_listener.setDelegate(this);
    }
    // Serves on a socket launchd handed over at check-in.
    ServiceListener(std::string serviceName, FileDescriptor listeningSocket, Accept accept, Bind bind, Ended ended = {})
        : m_accept(std::move(accept)), m_bind(std::move(bind)), m_ended(std::move(ended)), m_listener(std::move(serviceName), std::move(listeningSocket))
    {
        m_listener.setDelegate(this);
    }
    ~ServiceListener() override { m_listener.invalidate(); }
    ServiceListener(const ServiceListener&) = delete;
    ServiceListener& operator=(const ServiceListener&) = delete;

    // The interface a peer's connection exports, for a service that serves some peers less than the
    // whole protocol (every method still needs its handler); by default P's. Set before resume().
    void setExportedInterfaceForPeer(std::function<XpcInterface(const Peer&)> choose) { m_interface = std::move(choose); }

    Result<void> resume() { return m_listener.resume(); }
    void invalidate() { m_listener.invalidate(); }
    std::size_t connectionCount() const { return m_listener.connectionCount(); }
    const std::string& serviceName() const { return m_listener.serviceName(); }

private:
    bool shouldAcceptNewConnection(XpcConnection& connection) override
    {
        std::shared_ptr<Peer> peer = m_accept(PeerAudit::of(connection));
        if (!peer)
            return false;
        Exports<P> exports;
        m_bind(exports, peer);
        connection.setExportedInterface(m_interface ? m_interface(*peer) : P::interface());
        connection.setExportedObject(exports.object());
        if (m_ended)
            connection.setInvalidationHandler([ended = m_ended, peer] { ended(*peer); });
        return true;
    }

    Accept m_accept;
    Bind m_bind;
    Ended m_ended;
    std::function<XpcInterface(const Peer&)> m_interface;
    XpcListener m_listener; // last: destroyed first, so no delegate call outlives the members above
};

} // namespace qsx::xpc
