#pragma once
// Serves a DiskHost as "com.qsx.platform.disk" in the system domain (DiskProtocol.h). Each connection
// is a peer with the connection's uid and pid; when it ends, its DiskArbitration sessions are closed
// and approvals it still owes count as given, as when a process exits.
//
// Bad input never reaches the host: missing or malformed values are answered with EINVAL.
#include "platform/core/Result.h"
#include "platform/services/disk/DiskHost.h"
#include "platform/xpc/XpcListener.h"

#include <memory>

namespace qsx::disk {

class DiskServer final : private XpcListenerDelegate {
public:
    explicit DiskServer(std::shared_ptr<DiskHost> host);
    ~DiskServer() override;
    DiskServer(const DiskServer&) = delete;
    DiskServer& operator=(const DiskServer&) = delete;

    // The listener's binding error, if any.
    Result<void> resume();
    const std::shared_ptr<DiskHost>& host() const { return m_host; }

private:
    bool shouldAcceptNewConnection(XpcConnection& connection) override;

    std::shared_ptr<DiskHost> m_host;
    XpcListener m_listener;
};

} // namespace qsx::disk
