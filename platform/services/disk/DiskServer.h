#pragma once
// Serves a DiskHost as "com.qsx.platform.disk" in the system domain (DiskProtocol.h). Each connection
// is a peer with the connection's uid and pid; when it ends, its DiskArbitration sessions are closed
// and approvals it still owes count as given, as when a process exits.
//
// Bad input never reaches the host: missing or malformed values are answered with EINVAL.
//
// Error contract: resume() returns the listener's binding error.
#include "platform/core/Result.h"
#include "platform/services/disk/DiskHost.h"
#include "platform/services/disk/DiskProtocol.h"

#include <cstddef>
#include <memory>
#include <string>

namespace qsx::disk {

class DiskServer {
public:
    explicit DiskServer(std::shared_ptr<DiskHost> host, std::string serviceName = kDiskServiceName);
    ~DiskServer();
    DiskServer(const DiskServer&) = delete;
    DiskServer& operator=(const DiskServer&) = delete;

    Result<void> resume();
    const std::shared_ptr<DiskHost>& host() const;
    // Connections being served.
    std::size_t connectionCount() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace qsx::disk
