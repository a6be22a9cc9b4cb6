#pragma once
// Serves a DiskHost as "com.qsx.platform.disk" in the system domain (DiskProtocol.h). Each connection
// is a peer with the connection's uid and pid; when it ends, its DiskArbitration sessions are closed
// and approvals it still owes count as given, as when a process exits.
//
// Bad input never reaches the host: missing or malformed values are answered with EINVAL.
//
// Who may unmount: root any volume; any user an external volume, or an internal one whose mounted root
// folder is theirs (their own Keepvault, say), except the running system's "/" and Data volume and
// except by force, which stay root's. Any other internal volume (a shared Keepvault, another user's)
// needs kUnmountInternalVolumeRight, which the server asks the right check for, for the peer; without
// a right check nobody but root holds it.
//
// Error contract: resume() returns the listener's binding error.
#include "platform/core/Result.h"
#include "platform/services/disk/DiskHost.h"
#include "platform/services/disk/DiskProtocol.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace qsx::disk {

inline constexpr const char* kUnmountInternalVolumeRight = "system.volume.internal.unmount";

// Whether the process `pid` of user `uid` holds the authorization right named, asking whom the right's
// rule says (it may block while an agent asks the user).
using RightCheck = std::function<bool(uid_t uid, pid_t pid, const std::string& right)>;

class DiskServer {
public:
    explicit DiskServer(std::shared_ptr<DiskHost> host, std::string serviceName = kDiskServiceName, RightCheck rightCheck = {});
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
