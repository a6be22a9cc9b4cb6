#pragma once
// The client side of a declared protocol (XpcProtocol.h): typed calls of one method.
//
//     auto status = xpc::callSync<Post>(*connection, name);                 // Result<void>
//     xpc::call<Next>(*connection, [](Result<Array> names) { ... });         // on the connection's queue
//
// The connection's remote object interface should be the protocol's (P::interface()), so that a
// request is checked before it is sent. The reply arrives exactly once, as XpcConnection.h promises:
// Result<R> with the method's results, the error the service answered with, or the connection's own
// error (4097 interrupted, 4099 invalid, 4101 refused or a reply of the wrong shape, ETIMEDOUT for a
// synchronous call that was not answered in time).
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcProtocol.h"

#include <chrono>
#include <functional>
#include <utility>

namespace qsx::xpc {

template <typename M, typename... T>
typename M::Reply callSync(const XpcSynchronousProxy& proxy, T&&... args)
{
    auto reply = proxy.send(M::selector, M::encodeArguments(std::forward<T>(args)...));
    if (!reply)
        return std::move(reply).error();
    return M::decodeReply(*reply);
}

template <typename M, typename... T>
typename M::Reply callSync(XpcConnection& connection, T&&... args)
{
    return callSync<M>(connection.synchronousRemoteObjectProxyWithErrorHandler(), std::forward<T>(args)...);
}

template <typename M, typename Done, typename... T>
void call(const XpcRemoteProxy& proxy, Done done, T&&... args)
{
    proxy.send(M::selector, M::encodeArguments(std::forward<T>(args)...), [done = std::move(done)](Result<Array> reply) mutable {
        if (!reply)
            done(typename M::Reply(std::move(reply).error()));
        else
            done(M::decodeReply(*reply));
    });
}

template <typename M, typename Done, typename... T>
void call(XpcConnection& connection, Done done, T&&... args)
{
    call<M>(connection.remoteObjectProxyWithErrorHandler(), std::move(done), std::forward<T>(args)...);
}

} // namespace qsx::xpc
