#pragma once
// One request to quiescord the way every caller of the application makes it: a new connection whose
// interruption handler only logs `interruptionLine` (error level, default log), resumed, one message,
// and the connection invalidated first thing in the reply (or in the error handler), which the
// connection's own blocks keep it alive for. `done` gets the method's Reply (the results, or the
// connection's error: 4097, 4099, 4101) exactly once, on the connection's queue, never on the main
// thread: callers that touch the interface hand the result to the main queue.
#include "apfs/apfs-common/QSXDaemonConnection.h"
#include "platform/core/Log.h"
#include "platform/xpc/XpcCall.h"

#include <memory>
#include <string>
#include <utility>

namespace qsx::app {

std::shared_ptr<XpcConnection> newDaemonConnection(const char* interruptionLine);

template <typename M, typename Done, typename... A>
void daemonRequest(const char* interruptionLine, Done done, A&&... args)
{
    auto connection = newDaemonConnection(interruptionLine);
    xpc::call<M>(*connection,
        [connection, done = std::move(done)](typename M::Reply reply) mutable {
            connection->invalidate();
            done(std::move(reply));
        },
        std::forward<A>(args)...);
}

} // namespace qsx::app
