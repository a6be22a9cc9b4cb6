#pragma once
// The two ways to reach quiescord, used by every client: a new connection per request to
// "com.tessaril.quiescord" in the system domain, not yet resumed, with the remote interface of the
// full or the limited protocol. The caller sets its interruption handler, resumes it, sends one request
// and invalidates it in the reply.
#include "QSXDaemonProtocol.h"
#include "platform/xpc/XpcConnection.h"

#include <memory>

namespace qsx {

// QSXDaemonConnectionProtocol. Making a connection does not fail here: it connects at the first request,
// and a missing service is that request's 4099.
std::shared_ptr<XpcConnection> qsxDaemonConnection();
// QSXDaemonLimitedConnectionProtocol, the same way.
std::shared_ptr<XpcConnection> qsxDaemonLimitedConnection();

} // namespace qsx
