#pragma once
// A listener for a named service.
//
//     XpcListener listener("com.tessaril.quiescord", kXpcConnectionPrivileged);
//     listener.setDelegate(&delegate);
//     if (auto r = listener.resume(); !r) ...
//
// The socket is bound when the listener is constructed (its folder is created if needed), so clients
// that connect before resume() are accepted and served once it is called. For each new connection the
// delegate's shouldAcceptNewConnection() runs on the listener's serial queue, one connection at a time,
// with the peer's audit available on the connection. Returning true accepts the connection (calling
// resume() on it is allowed and not needed); returning false, or having no delegate, closes it with
// the invalidation notice, so the client sees 4099.
//
// The system domain's socket is open to every local user (mode 0666): the listener decides by the
// peer's audit. A user domain's folder is only its user's (0700).
//
// invalidate() stops accepting and closes the listening socket; connections already accepted go on.
// Destroying the listener invalidates it and every connection it accepted; once the destructor (or an
// invalidate() called outside the delegate) returns, the delegate is not running and is not called again.
//
// Error contract: resume() returns the error of binding, if the constructor could not bind
// (xpcServiceSocketPath's errors; NSPOSIXErrorDomain EADDRINUSE when a live listener already serves
// the name; mkdir/bind errors as Darwin errnos), or EINVAL after invalidate().
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/xpc/XpcConnection.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qsx {

class XpcListenerDelegate {
public:
    virtual ~XpcListenerDelegate() = default;
    virtual bool shouldAcceptNewConnection(XpcConnection& newConnection) = 0;
};

class XpcListener {
public:
    explicit XpcListener(std::string machServiceName, std::uint64_t options = kXpcConnectionNoOptions);
    // Adopts an already bound, listening Unix stream socket (launchd's check-in).
    XpcListener(std::string machServiceName, FileDescriptor listeningSocket);
    ~XpcListener();
    XpcListener(const XpcListener&) = delete;
    XpcListener& operator=(const XpcListener&) = delete;

    // The caller keeps the delegate alive until the listener is destroyed or invalidated.
    void setDelegate(XpcListenerDelegate* delegate);
    Result<void> resume();
    void invalidate();

    const std::string& serviceName() const;
    // The bound socket's path (empty for an adopted socket or when binding failed).
    std::string socketPath() const;
    // Connections accepted and not yet invalid.
    std::size_t connectionCount() const;

private:
    std::shared_ptr<detail::XpcListenerState> m_state;
};

} // namespace qsx
