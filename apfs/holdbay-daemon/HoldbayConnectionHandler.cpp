/*
 * Guards the daemon's XPC service and answers its two requests. The factory compiles the code
 * requirement and builds the handler, whose constructor gives the listener two callbacks. The
 * first tests a peer and returns its connection object, or null to refuse it; the second ties that
 * object to the replies for the mount point URL and for uninstalling. The daemon is held weakly
 * throughout and locked again for each request, so a connection never decides how long it lives.
 */
#include "apfs/holdbay-daemon/HoldbayConnectionHandler.h"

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
    // Tested before the daemon pointer, so a peer that is not root gets EACCES even when the
    // daemon is already gone.
    if (m_uid != 0) {
        xpcLog().error("Must be root to uninstall Holdbay");
        return posixError(DarwinErrno::kEACCES);
    }
    // The bound handler passes the result of a weak lock, which is null once the daemon has been
    // destroyed.
    if (!daemon)
        return posixError(DarwinErrno::kESRCH);
    // The block below fills this by reference; that works because sync returns only after the
    // block has run.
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
    // Compiled before the object exists, so there is never a handler without a requirement to test
    // peers against.
    auto requirement = ipc::CodeRequirement::compile(kHoldbayRequirement);
    if (!requirement) {
        xpcLog().error("Could not create code requirement: (%ld) %{public}@", requirement.error().code,
            errorDescription(requirement.error()));
        return nullptr;
    }
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<HoldbayConnectionHandler>(new HoldbayConnectionHandler(std::move(daemon), *requirement, std::move(socket)));
}

HoldbayConnectionHandler::HoldbayConnectionHandler(std::weak_ptr<HoldbayDaemon> daemon, ipc::CodeRequirement requirement, FileDescriptor socket)
    : m_daemon(std::move(daemon))
    , m_requirement(std::move(requirement))
{
    // Both callbacks hold a bare this, so the listener must not outlive the handler that owns it.
    auto accept = [this](const xpc::PeerAudit& peer) { return this->accept(peer); };
    auto bind = [this](xpc::Exports<HoldbayConnectionProtocol>& exports, const std::shared_ptr<HoldbayConnectionObject>& object) {
        this->bind(exports, object);
    };
    if (socket.valid())
        m_listener = std::make_unique<Listener>(kHoldbayMachServiceName, std::move(socket), accept, bind);
    else
        m_listener = std::make_unique<Listener>(kHoldbayMachServiceName, kXpcConnectionPrivileged, accept, bind);
}

std::shared_ptr<HoldbayConnectionObject> HoldbayConnectionHandler::accept(const xpc::PeerAudit& peer) const
{
    // A peer whose identity could not even be looked up (it is gone) proves nothing.
    if (peer.pid <= 0 || peer.identityError) {
        // The lookup's own error is preferred; a pid of zero or less without one is logged as
        // ESRCH.
        ErrorObject e = peer.identityError ? *peer.identityError : posixError(DarwinErrno::kESRCH);
        xpcLog().error("Connection refused : (%d) %{public}@", static_cast<int>(e.code), errorDescription(e));
        return nullptr;
    }
    if (!m_requirement.isSatisfiedBy(peer.identity)) {
        xpcLog().error("Connection refused : (%ld) %{public}@", kRequirementFailedStatus,
            "code " + peer.identity.description() + " failed to satisfy specified code requirement(s)");
        return nullptr;
    }
    // The uid kept here is the one uninstall later tests for root.
    return std::make_shared<HoldbayConnectionObject>(peer.uid, peer.gid);
}

void HoldbayConnectionHandler::bind(xpc::Exports<HoldbayConnectionProtocol>& exports, const std::shared_ptr<HoldbayConnectionObject>& object) const
{
    // Once the daemon is gone, the URL request is answered with nothing and root's uninstall with
    // ESRCH.
    std::weak_ptr<HoldbayDaemon> weak = m_daemon;
    exports.on<HoldbayURLMethod>([object, weak](xpc::Responder<HoldbayURLMethod> reply) {
        auto daemon = weak.lock();
        reply(daemon ? std::optional<Url>(object->holdbayURL(*daemon)) : std::nullopt);
    });
    exports.on<UninstallMethod>([object, weak](xpc::Responder<UninstallMethod> reply) { reply(object->uninstall(weak.lock())); });
}

} // namespace qsx::holdbay
