/*
 * Serves the daemon's clients: it decides who may connect and with which protocol, and puts an
 * authorization or password check in front of guarded work. create() compiles the code requirement
 * and makes the listener, and resume() starts it; from then on accept() classifies each peer and
 * bind() attaches the method handlers. Preferences are read on the daemon's preferences queue, and
 * blocks queued there hold a shared pointer to the handler, so it outlives them.
 */
#include "apfs/daemon/DaemonConnectionHandler.h"

#include "QSXConstants.h"
#include "apfs/daemon/ProductPasswords.h"
#include "platform/core/Clock.h"
#include "platform/core/Errors.h"

#include <algorithm>
#include <span>

namespace qsx::quiescord {

using namespace daemonproto;

// ---- the handler --------------------------------------------------------------------------------------

const Logger& DaemonConnectionHandler::log()
{
    static const Logger log(kLogSubsystem, "XPC");
    return log;
}

// Returns null when the requirement text does not compile, so the caller must check before calling
// resume(). Ownership of the socket passes to the listener.
std::shared_ptr<DaemonConnectionHandler> DaemonConnectionHandler::create(QuiescorDaemon& daemon, FileDescriptor socket, std::string_view requirementText)
{
    auto requirement = ipc::CodeRequirement::compile(requirementText);
    if (!requirement) {
        log().error("Could not create code requirement: (%ld) %{public}@", requirement.error().code, errorDescription(requirement.error()));
        return nullptr;
    }
    // The handler must belong to a shared_ptr from the start, since its methods call
    // shared_from_this() when they queue work.
    std::shared_ptr<DaemonConnectionHandler> handler(new DaemonConnectionHandler(daemon, std::move(*requirement)));
    handler->makeListener(std::move(socket));
    return handler;
}

DaemonConnectionHandler::DaemonConnectionHandler(QuiescorDaemon& daemon, ipc::CodeRequirement requirement)
    : m_daemon(daemon)
    , m_requirement(std::move(requirement))
{
}

DaemonConnectionHandler::~DaemonConnectionHandler() = default;

void DaemonConnectionHandler::makeListener(FileDescriptor socket)
{
    // The listener and its connections die with the handler (its last member), so their handlers may
    // use `this`; work they queue holds the handler itself.
    auto accept = [this](const xpc::PeerAudit& audit) { return this->accept(audit); };
    auto bind = [this](xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer) { this->bind(exports, peer); };
    if (socket.valid())
        m_listener = std::make_unique<Listener>(kQSXDaemonMachServiceName, std::move(socket), accept, bind);
    else
        m_listener = std::make_unique<Listener>(kQSXDaemonMachServiceName, kXpcConnectionPrivileged, accept, bind);
    // This choice is what separates full from limited peers: bind() does not look at peer.full and
    // registers its handlers for both.
    m_listener->setExportedInterfaceForPeer([](const DaemonPeer& peer) {
        return peer.full ? QSXDaemonConnectionProtocol::interface() : QSXDaemonLimitedConnectionProtocol::interface();
    });
}

Result<void> DaemonConnectionHandler::resume() { return m_listener->resume(); }

std::shared_ptr<DaemonPeer> DaemonConnectionHandler::accept(const xpc::PeerAudit& audit) const
{
    // A peer whose code cannot even be looked up (its process is gone) is refused; one whose code is
    // merely not the maker's is served the limited protocol, without a log line.
    if (audit.pid <= 0 || audit.identityError) {
        // A missing process without an identity error is reported as ESRCH, so the log line has a
        // code either way.
        ErrorObject e = audit.identityError ? *audit.identityError : posixError(DarwinErrno::kESRCH);
        log().error("Connection refused : (%d) %{public}@", static_cast<int>(e.code), errorDescription(e));
        return nullptr;
    }
    // The peer's identity is settled once, here. Its uid later decides which user's failed
    // password attempts are counted.
    auto peer = std::make_shared<DaemonPeer>();
    peer->pid = audit.pid;
    peer->uid = audit.uid;
    peer->full = m_requirement.isSatisfiedBy(audit.identity);
    return peer;
}

// ---- gates ----------------------------------------------------------------------------------------------

OSStatus DaemonConnectionHandler::authorize(const std::optional<Data>& externalForm, const AuthorizationRights* rights) const
{
    // The length is checked before the bytes go to the authorization library, and both checks come
    // before a reference exists, so these early returns have nothing to free.
    if (!externalForm || externalForm->size() != kAuthorizationExternalFormLength) {
        log().error("Authorization invalid data");
        return errAuthorizationInvalidRef;
    }
    if (!rights) {
        log().error("Authorization invalid rights");
        return errAuthorizationInvalidSet;
    }
    AuthorizationRef authorization = nullptr;
    OSStatus status = AuthorizationCreateFromExternalForm(std::span<const std::uint8_t>(*externalForm), &authorization);
    if (status != errAuthorizationSuccess) {
        log().error("Authorization create from external (%d)", static_cast<int>(status));
        return status;
    }
    // Extend rights without interaction: the client obtained the right already, so a right its form
    // does not hold (expired, another right, never obtained) is refused at once, and a root daemon never
    // puts a dialog in front of the console user or holds this connection waiting for one.
    status = AuthorizationCopyRights(authorization, rights, nullptr, kAuthorizationFlagExtendRights, nullptr);
    // A cancelled request is not logged, but its status is still returned, so the caller refuses
    // it like any other failure.
    if (status != errAuthorizationSuccess && status != errAuthorizationCanceled)
        log().error("Authorization copy right (%d)", static_cast<int>(status));
    // Reached on success and failure alike, so the reference does not leak. The default flags
    // release only the reference and do not destroy the client's rights.
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    return status;
}

void DaemonConnectionHandler::authenticateQSPassword(const DaemonPeer& peer, std::optional<std::string> password, PasswordReply reply)
{
    auto self = shared_from_this();
    // Copied out because the check runs later on another queue, when the peer reference may no
    // longer be valid.
    const uid_t uid = peer.uid;
    auto check = [self, uid, password = std::move(password), reply = std::move(reply)] {
        PasswordMatch match;
        // Without a password, or when the preferences cannot be read, nothing is compared and
        // nothing is recorded as an attempt. The read error is not passed on.
        if (password) {
            ErrorObject error;
            if (auto preferences = self->m_daemon.readPreferencesWithError(&error)) {
                match = matchPassword(*preferences, password);
                self->m_throttle.record(uid, match.matched);
            }
        }
        if (reply)
            reply(match.matched, match.matched ? match.description : std::nullopt);
    };
    // A user who failed too often waits for the check without holding the preferences queue: the check
    // is only queued later.
    const auto delay = m_throttle.reserve(uid);
    // Both branches queue the same check, so the password is compared on the preferences queue
    // whether or not the user has to wait.
    if (delay.count() > 0)
        QuiescorDaemon::prefsQueue().after(delay, std::move(check));
    else
        QuiescorDaemon::prefsQueue().async(std::move(check));
}

// Runs the worker at once, on the calling thread, if the form holds the right; the worker then has
// to send its own reply. On refusal the worker does not run and the reply, if there is one, gets
// the status.
void DaemonConnectionHandler::withRight(const char* right, const std::optional<Data>& form, const ErrorReply& reply,
    const std::function<void()>& worker, bool preferenceDomain) const
{
    const AuthorizationRights rights { AuthorizationItem { right, {}, 0 } };
    const OSStatus status = authorize(form, &rights);
    if (status == errAuthorizationSuccess) {
        worker();
        return;
    }
    if (!reply)
        return;
    // The same status goes out under one of two error domains, so the flag must match the domain
    // that the method's clients look for.
    if (preferenceDomain)
        reply(ErrorObject { kQSXPreferenceErrorDomain, status, {} });
    else
        reply(osStatusError(status));
}

// Unlike withRight(), this returns before the outcome is known: the worker runs later, on the
// preferences queue. The reply is copied rather than moved, because the worker may hold its own
// copy for the successful case.
void DaemonConnectionHandler::withPassword(const DaemonPeer& peer, std::optional<std::string> password, ErrorReply reply, std::function<void()> worker)
{
    authenticateQSPassword(peer, std::move(password), [reply, worker = std::move(worker)](bool matched, std::optional<std::string>) {
        if (matched)
            worker();
        else if (reply)
            reply(ErrorObject { kQSXPreferenceErrorDomain, kWrongPasswordError, {} });
    });
}

void DaemonConnectionHandler::workerStarts(std::string_view worker) const
{
    std::function<void(std::string_view)> observer;
    {
        // The lock covers only the copy. Calling the observer after it is released lets the
        // observer take the same mutex without a deadlock.
        std::lock_guard lock(m_observerMutex);
        observer = m_workerObserver;
    }
    if (observer)
        observer(worker);
}

// Passes on the result of the read as it is: the preferences may be absent, and `then` must check
// for that before using them. It runs on the preferences queue, not on the caller's thread.
void DaemonConnectionHandler::withPreferences(std::function<void(const std::optional<Dictionary>&, const ErrorObject&)> then)
{
    QuiescorDaemon::prefsQueue().async([self = shared_from_this(), then = std::move(then)] {
        ErrorObject error;
        auto preferences = self->m_daemon.readPreferencesWithError(&error);
        then(preferences, error);
    });
}

// ---- limited getters ------------------------------------------------------------------------------------

void DaemonConnectionHandler::limitedGetInMaintenance(std::function<void(bool, std::optional<Date>, std::optional<ErrorObject>)> reply)
{
    if (!reply)
        return;
    auto self = shared_from_this();
    // The flag and the end date are read in the same block on the queue, and the error is left
    // empty because no preferences are read here.
    QuiescorDaemon::prefsQueue().async([self, reply = std::move(reply)] {
        reply(self->m_daemon.inMaintenance(), self->m_daemon.maintenanceEnd(), std::nullopt);
    });
}

void DaemonConnectionHandler::limitedGetLockOutUser(std::function<void(bool, std::optional<ErrorObject>)> reply)
{
    if (!reply)
        return;
    withPreferences([reply = std::move(reply)](const std::optional<Dictionary>& preferences, const ErrorObject& error) {
        if (!preferences)
            return reply(false, error);
        // A missing key, or a value that is not a number, reads as not locked out and is not an
        // error; only a failed read of the preferences sends one.
        const Value* lockOut = find(*preferences, kPreferenceLockOutUserKey);
        reply(lockOut && lockOut->isNumber() && lockOut->boolValue(), std::nullopt);
    });
}

// ---- binding --------------------------------------------------------------------------------------------

void DaemonConnectionHandler::bind(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer)
{
    // The lambda is generic because it serves two methods, each with its own reply type.
    // std::function needs a callable that can be copied, so the reply is kept behind `r`, which
    // the inner lambda copies.
    auto inMaintenance = [this](auto reply) {
        auto r = hold(std::move(reply));
        limitedGetInMaintenance([r](bool in, std::optional<Date> end, std::optional<ErrorObject> e) { (*r)(in, std::move(end), std::move(e)); });
    };
    auto lockOut = [this](auto reply) {
        auto r = hold(std::move(reply));
        limitedGetLockOutUser([r](bool lock, std::optional<ErrorObject> e) { (*r)(lock, std::move(e)); });
    };
    // The limited and the full method share one handler, so both kinds of client get the same
    // answer.
    exports.on<LimitedGetInMaintenanceMethod>(inMaintenance);
    exports.on<GetInMaintenanceMethod>(inMaintenance);
    exports.on<LimitedGetLockOutUserMethod>(lockOut);
    exports.on<GetLockOutUserMethod>(lockOut);

    bindFreezeThaw(exports, peer);
    bindPasswords(exports, peer);
    bindKeepvaults(exports, peer);
    bindSettings(exports, peer);
    bindUninstall(exports, peer);
    bindSchedules(exports, peer);
    bindScripts(exports, peer);
}

} // namespace qsx::quiescord
