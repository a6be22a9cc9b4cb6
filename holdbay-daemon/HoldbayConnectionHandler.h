#pragma once
// The XPC front of holdbayd: accepts only peers whose code satisfies the maker's requirement and
// gives each connection a HoldbayConnectionObject that remembers the peer's effective user and group.
#include "holdbay-daemon/HoldbayDaemon.h"
#include "platform/ipc/CodeIdentity.h"
#include "platform/xpc/XpcListener.h"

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

class HoldbayConnectionHandler : public XpcListenerDelegate {
public:
    // nullptr when the requirement cannot be made; the listener binds `listeningSocket` when it is
    // valid (launchd's check-in), else the service name.
    static std::unique_ptr<HoldbayConnectionHandler> create(std::weak_ptr<HoldbayDaemon> daemon, FileDescriptor listeningSocket);
    ~HoldbayConnectionHandler() override;

    XpcListener& listener() { return *m_listener; }
    bool shouldAcceptNewConnection(XpcConnection& connection) override;

private:
    HoldbayConnectionHandler(std::weak_ptr<HoldbayDaemon> daemon, ipc::CodeRequirement requirement, FileDescriptor socket);

    std::weak_ptr<HoldbayDaemon> m_daemon;
    ipc::CodeRequirement m_requirement;
    std::unique_ptr<XpcListener> m_listener;
};

} // namespace qsx::holdbay
