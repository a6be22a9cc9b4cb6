#pragma once
// The XPC front of holdbayd: accepts only peers whose code satisfies the maker's requirement and
// gives each connection a HoldbayConnectionObject that remembers the peer's effective user and group.
#include "HoldbayProtocol.h"
#include "apfs/holdbay-daemon/HoldbayDaemon.h"
#include "platform/ipc/CodeIdentity.h"
#include "platform/xpc/XpcService.h"

#include <memory>
#include <optional>
#include <sys/types.h>

namespace qsx::holdbay {

class HoldbayConnectionObject {
public:
    HoldbayConnectionObject(uid_t uid, gid_t gid) : m_uid(uid), m_gid(gid) { }
    uid_t effectiveUserIdentifier() const { return m_uid; }
    gid_t effectiveGroupIdentifier() const { return m_gid; }

    Url holdbayURL(const HoldbayDaemon& daemon) const { return daemon.mountPointURL(); }
    // Nothing on success, else the error to reply. A non-root peer gets NSPOSIXErrorDomain 13 and
    // nothing is touched; root runs the daemon's uninstall on the main queue and waits for it.
    std::optional<ErrorObject> uninstall(const std::shared_ptr<HoldbayDaemon>& daemon) const;

private:
    uid_t m_uid;
    gid_t m_gid;
};

class HoldbayConnectionHandler {
public:
    // nullptr when the requirement cannot be made; the listener serves `listeningSocket` when it is
    // valid (launchd's check-in), else binds the service name.
    static std::unique_ptr<HoldbayConnectionHandler> create(std::weak_ptr<HoldbayDaemon> daemon, FileDescriptor listeningSocket);

    Result<void> resume() { return m_listener->resume(); }

private:
    using Listener = xpc::ServiceListener<HoldbayConnectionProtocol, HoldbayConnectionObject>;

    HoldbayConnectionHandler(std::weak_ptr<HoldbayDaemon> daemon, ipc::CodeRequirement requirement, FileDescriptor socket);
    // The peer's connection object, or nullptr to refuse it (logged).
    std::shared_ptr<HoldbayConnectionObject> accept(const xpc::PeerAudit& peer) const;
    void bind(xpc::Exports<HoldbayConnectionProtocol>& exports, const std::shared_ptr<HoldbayConnectionObject>& object) const;

    std::weak_ptr<HoldbayDaemon> m_daemon;
    ipc::CodeRequirement m_requirement;
    std::unique_ptr<Listener> m_listener; // last: gone before what its handlers use
};

} // namespace qsx::holdbay
