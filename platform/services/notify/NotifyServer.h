#pragma once
// Serves a NotifyHost to the processes of the machine (system domain). Each connection is one
// subscriber of the host; its posts are checked by the peer's uid (postAs). A connection that ends
// drops its subscriptions.
//
// Error contract: resume() returns the listener's binding error.
#include "platform/core/Result.h"
#include "platform/services/notify/NotifyHost.h"
#include "platform/services/notify/NotifyProtocol.h"

#include <memory>
#include <string>

namespace qsx::notify {

class NotifyServer {
public:
    explicit NotifyServer(std::shared_ptr<NotifyHost> host, std::string serviceName = kNotifyServiceName);
    ~NotifyServer();
    NotifyServer(const NotifyServer&) = delete;
    NotifyServer& operator=(const NotifyServer&) = delete;

    Result<void> resume();
    // Connections being served.
    std::size_t connectionCount() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace qsx::notify
