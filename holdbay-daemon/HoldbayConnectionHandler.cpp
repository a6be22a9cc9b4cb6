/*
 * Decides which XPC peers may reach the daemon and answers their two requests, one for the mount
 * point's URL and one to uninstall. A peer passes a process check and then a code check before it
 * gets an object holding its user and group ids; uninstall checks that user id again for root. The
 * connections hold the daemon weakly, so an open one does not keep it alive.
 */
#include "holdbay-daemon/HoldbayConnectionHandler.h"

#include "holdbay-daemon/HoldbayProtocol.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"

#include <future>

namespace qsx::holdbay {

namespace {

const Logger& xpcLog()
{
    static const Logger log(kHoldbayLogSubsystem, "XPC");
    return log;
}

// Security's "code failed to satisfy the requirement".
constexpr std::int64_t kRequirementFailedStatus = -67050;

} // namespace

std::optional<ErrorObject> HoldbayConnectionObject::uninstall(const std::shared_ptr<HoldbayDaemon>& daemon) const
{
    // Tested before the daemon pointer, so a peer that is not root gets the same answer whether or
    // not the daemon still exists.
    if (m_uid != 0) {
        xpcLog().error("Must be root to uninstall Holdbay");
        return posixError(DarwinErrno::kEACCES);
    }
    if (!daemon)
        return posixError(DarwinErrno::kESRCH);
    // The sync call waits for its block, so the block may write to this local by reference.
    std::optional<ErrorObject> error;
    // On the main queue, so that it is serialised with the rest of the daemon's main-thread work.
    dispatch::Queue::main().sync([&] {
        if (auto r = daemon->uninstall(); !r)
            error = r.error();
    });
    return error;
}

std::unique_ptr<HoldbayConnectionHandler> HoldbayConnectionHandler::create(std::weak_ptr<HoldbayDaemon> daemon, FileDescriptor socket)
{
    auto requirement = ipc::CodeRequirement::compile(kHoldbayRequirement);
    if (!requirement) {
        xpcLog().error("Could not create code requirement: (%ld) %{public}@", requirement.error().code,
            errorDescription(requirement.error()));
        return nullptr;
    }
    return std::unique_ptr<HoldbayConnectionHandler>(new HoldbayConnectionHandler(std::move(daemon), *requirement, std::move(socket)));
}

HoldbayConnectionHandler::HoldbayConnectionHandler(std::weak_ptr<HoldbayDaemon> daemon, ipc::CodeRequirement requirement, FileDescriptor socket)
    : m_daemon(std::move(daemon))
    , m_requirement(std::move(requirement))
{
    if (socket.valid())
        m_listener = std::make_unique<XpcListener>(kHoldbayServiceName, socket);
    else
        m_listener = std::make_unique<XpcListener>(kHoldbayServiceName, kXpcConnectionPrivileged);
    m_listener->setDelegate(this);
}

// The listener has this object as its delegate, so it goes first, while the object is still whole.
HoldbayConnectionHandler::~HoldbayConnectionHandler() { m_listener.reset(); }

bool HoldbayConnectionHandler::shouldAcceptNewConnection(XpcConnection& connection)
{
    if (connection.processIdentifier() <= 0) {
        ErrorObject e = posixError(DarwinErrno::kESRCH);
        xpcLog().error("Connection refused : (%d) %{public}@", static_cast<int>(e.code), errorDescription(e));
        return false;
    }
    const ipc::CodeIdentity& identity = connection.codeIdentity();
    if (!m_requirement.isSatisfiedBy(identity)) {
        xpcLog().error("Connection refused : (%ld) %{public}@", kRequirementFailedStatus,
            "code " + identity.description() + " failed to satisfy specified code requirement(s)");
        return false;
    }
    auto object = std::make_shared<HoldbayConnectionObject>(connection.effectiveUserIdentifier(), connection.effectiveGroupIdentifier());
    auto exported = std::make_shared<XpcExportedObject>();
    std::weak_ptr<HoldbayDaemon> weak = m_daemon;
    // The handlers own the connection object but lock the daemon anew for each request. Once the
    // daemon is gone, this one replies with an empty value.
    exported->setHandler(kHoldbayURLSelector, [object, weak](Array, XpcReply reply) {
        auto daemon = weak.lock();
        reply(Array { daemon ? Value(object->holdbayURL(*daemon)) : Value() });
    });
    exported->setHandler(kHoldbayUninstallSelector, [object, weak](Array, XpcReply reply) {
        auto error = object->uninstall(weak.lock());
        // An empty value tells the peer that the uninstall succeeded.
        reply(Array { error ? Value(*error) : Value() });
    });
    connection.setExportedInterface(holdbayConnectionInterface());
    connection.setExportedObject(exported);
    // Comes last, so that no message can arrive before the interface and the handlers are in
    // place.
    connection.resume();
    return true;
}

} // namespace qsx::holdbay
