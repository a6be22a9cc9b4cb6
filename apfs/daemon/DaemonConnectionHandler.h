#pragma once
// quiescord's XPC front: the listener on "com.tessaril.quiescord", the peer check, the two gates that
// every state-changing request passes, and the methods of QSXDaemonConnectionProtocol and
// QSXDaemonLimitedConnectionProtocol (QSXDaemonProtocol.h).
//
// Peers. A peer whose code satisfies kDaemonRequirement gets the full protocol; any other accepted peer
// gets the limited one (the two limited getters); a peer whose identity cannot be looked up at all is
// refused ("Connection refused : (%d) %{public}@").
//
// Gates. The authorization variant of a method checks one right against the client's 32-byte external
// form (authorize); the password variant checks a product password (authenticateQSPassword). A refusal
// is replied at once and the worker never runs; a pass calls the worker, which hops to its own queue and
// replies exactly once. The daemon's check never shows a prompt: a right the client's form does not
// already hold is refused at once. Failed password checks are throttled per peer user (see
// PasswordThrottle).
//
// Threads. The peer check runs on the listener's queue, each connection's requests on its own serial
// queue; the handler's only mutable state is the throttle (under its own lock).
#include "QSXDaemonProtocol.h"
#include "QSXPasswordThrottle.h"
#include "apfs/daemon/QuiescorDaemon.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/ipc/CodeIdentity.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/xpc/XpcService.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <type_traits>

namespace qsx::quiescord {

inline constexpr const char* kDaemonRequirement =
    "anchor apple generic and (certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = ZQ7K4W2N8T)";

inline constexpr const char* kThawRight = "com.tessaril.apfs.quiescor.thaw";
inline constexpr const char* kPasswordRight = "com.tessaril.apfs.quiescor.password";
inline constexpr const char* kKeepvaultsRight = "com.tessaril.apfs.quiescor.keepvaults";
inline constexpr const char* kAdvancedRight = "com.tessaril.apfs.quiescor.advanced";
inline constexpr const char* kSchedulingRight = "com.tessaril.apfs.quiescor.scheduling";
inline constexpr const char* kUninstallRight = "com.tessaril.apfs.quiescor.uninstall";

// Preference error: a wrong product password at a password variant.
inline constexpr std::int64_t kWrongPasswordError = 3108;

// Failed product-password checks, counted per peer user, on the schedule every product-password check
// keeps (QSXPasswordThrottle.h), measured on the daemon's clock. A waiting check is only scheduled
// later: other users and the preferences queue are never held up.
class PasswordThrottle : public ProductPasswordThrottle {
public:
    using ProductPasswordThrottle::reserve;
    // How long the next check of `uid` must wait (0 when it may run now); reserves that turn.
    std::chrono::nanoseconds reserve(uid_t uid) { return reserve(uid, currentClock().monotonicNanos()); }
};

// A method's reply block shared by the copies of a callback (a Responder is moved, never copied).
template <typename M>
std::shared_ptr<xpc::Responder<M>> hold(xpc::Responder<M> responder)
{
    return std::make_shared<xpc::Responder<M>>(std::move(responder));
}

// Who is on the other end of one connection.
struct DaemonPeer {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    bool full = false; // the peer's code satisfies the requirement
};

class DaemonConnectionHandler : public std::enable_shared_from_this<DaemonConnectionHandler> {
public:
    using ErrorReply = std::function<void(std::optional<ErrorObject> error)>;
    using PasswordReply = std::function<void(bool matched, std::optional<std::string> description)>;

    // nullptr when the requirement cannot be compiled (logged): the daemon then has no XPC service.
    // The listener serves `listeningSocket` when it is valid (launchd's check-in), else binds the name;
    // it is not resumed. `requirement` is replaced only by tests.
    static std::shared_ptr<DaemonConnectionHandler> create(QuiescorDaemon& daemon, FileDescriptor listeningSocket,
        std::string_view requirement = kDaemonRequirement);
    ~DaemonConnectionHandler();
    DaemonConnectionHandler(const DaemonConnectionHandler&) = delete;
    DaemonConnectionHandler& operator=(const DaemonConnectionHandler&) = delete;

    Result<void> resume();

    // The "XPC" log of "com.tessaril.quiescord".
    static const Logger& log();

    // ---- peer check ----
    // The peer's record, or nullptr to refuse it (logged).
    std::shared_ptr<DaemonPeer> accept(const xpc::PeerAudit& audit) const;

    // ---- gates ----
    // 0 when the form holds `rights` (exactly one item); the status otherwise.
    OSStatus authorize(const std::optional<Data>& externalForm, const AuthorizationRights* rights) const;
    // The password gate, as `peer` asks it (throttled by the peer's user); replies on the preferences
    // queue, or not at all when `reply` is empty.
    void authenticateQSPassword(const DaemonPeer& peer, std::optional<std::string> password, PasswordReply reply);
    PasswordThrottle& passwordThrottle() { return m_throttle; }

    // ---- limited getters (also the full protocol's getLockOutUser / getInMaintenance) ----
    void limitedGetInMaintenance(std::function<void(bool, std::optional<Date>, std::optional<ErrorObject>)> reply);
    void limitedGetLockOutUser(std::function<void(bool, std::optional<ErrorObject>)> reply);

    // ---- freeze and thaw (HandlerFreezeThaw.cpp) ----
    // The volume that carries the snapshots for `volume`: itself, or the mounted Data volume of a
    // System volume's group.
    std::optional<Url> realURLForVolume(const std::optional<Url>& volume, ErrorObject* error) const;
    void volumeValuesForKeys(std::optional<Url> volume, std::optional<Array> keys,
        std::function<void(std::optional<Dictionary>, std::optional<ErrorObject>)> reply);
    void snapshotsForVolume(std::optional<Url> volume, std::function<void(std::optional<Array>, std::optional<ErrorObject>)> reply) const;
    void statusWithReply(std::function<void(std::int64_t, std::optional<ErrorObject>)> reply);
    void freezeVolume(std::optional<Url> volume, ErrorReply reply);
    void thawVolume(std::optional<Url> volume, ErrorReply reply);

    // ---- product passwords (HandlerPasswords.cpp) ----
    void getPasswords(std::function<void(std::optional<Array>, bool, std::optional<ErrorObject>)> reply);
    void getEnablePasswords(std::function<void(bool, std::optional<ErrorObject>)> reply);
    void setEnablePasswords(bool enabled, ErrorReply reply);
    void addPassword(std::optional<std::string> password, std::optional<std::string> description, ErrorReply reply);
    void deletePassword(std::optional<std::string> description, ErrorReply reply);
    void editPassword(std::optional<std::string> newPassword, std::optional<std::string> description,
        std::optional<std::string> newDescription, ErrorReply reply);
    void setPasswords(std::optional<Array> passwords, bool enabled, ErrorReply reply);

    // ---- settings (HandlerSettings.cpp) ----
    // Getters read the preferences on the preferences queue (a missing key reads as NO or 0) and reply
    // the value, or NO / 0 and the read error; nothing happens without a reply.
    void getHideIcon(std::function<void(bool hideFrozen, bool hideThawed, std::optional<ErrorObject>)> reply);
    void getARDInfoField(std::function<void(std::uint64_t, std::optional<ErrorObject>)> reply);
    // One of the BOOL settings, by its preference key.
    void getBoolSetting(const char* key, std::function<void(bool, std::optional<ErrorObject>)> reply);
    void getMaintenanceWarning(std::function<void(std::optional<Dictionary>, std::optional<ErrorObject>)> reply);
    // Setters store the value (even an unchanged one) with a whole write and, only once it is written,
    // do their setting's follow-up; a failed read or write is replied and changes nothing else.
    void setHideFrozenIcon(bool hide, ErrorReply reply);
    void setHideThawedIcon(bool hide, ErrorReply reply);
    // A field of 5 or more is refused with preference error 3105 and stores nothing.
    void setARDInfoField(std::uint64_t field, ErrorReply reply);
    void setRestartInsteadOfLogout(bool restart, ErrorReply reply);
    void setPolicyChanged(bool set, ErrorReply reply);
    void setAllowLocalConfigChange(bool set, ErrorReply reply);
    void setUninstallKeepKeepvaults(bool keep, ErrorReply reply);
    void setDeleteDuringPolicyUpdate(bool set, ErrorReply reply);
    // One of the four policy flags: stored, then its change logged at debug level.
    void setFlag(const char* key, bool set, const char* setLine, const char* clearedLine, ErrorReply reply);
    // ---- uninstall (HandlerUninstall.cpp) ----
    // Both reply nil or the uninstall's refusal from one barrier block of the concurrent queue; the second
    // keeps the Keepvaults when the stored "UninstallKeepKeepvaults" says so (a read error is replied).
    void uninstallKeepKeepvaults(bool keepKeepvaults, ErrorReply reply);
    void uninstallWithStoredChoice(ErrorReply reply);

    // Tests: called with the worker's name ("freezeVolume:reply:", ...) when a gate lets it run.
    void setWorkerObserverForTesting(std::function<void(std::string_view)> observer)
    {
        std::lock_guard lock(m_observerMutex);
        m_workerObserver = std::move(observer);
    }

private:
    using Listener = xpc::ServiceListener<QSXDaemonConnectionProtocol, DaemonPeer>;

    DaemonConnectionHandler(QuiescorDaemon& daemon, ipc::CodeRequirement requirement);
    void makeListener(FileDescriptor socket);
    void bind(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer);
    void bindFreezeThaw(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer);
    void bindPasswords(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer);
    void bindKeepvaults(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer);
    void bindSettings(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer);
    void bindUninstall(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer);
    void bindSchedules(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer);
    void bindScripts(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer);
    void workerStarts(std::string_view worker) const;
    // The two stages of statusWithReply, read again when a whole-computer freeze or thaw ran between them.
    void readComputerStatus(std::function<void(std::int64_t, std::optional<ErrorObject>)> reply);
    // On the preferences queue: `then` gets the preferences read, or nothing and the read error.
    void withPreferences(std::function<void(const std::optional<Dictionary>&, const ErrorObject&)> then);

    // The gated-pair pattern: run `worker` when the right or the password passes, else reply the refusal
    // (when `reply` is set). `preferenceDomain` puts a refused right into the preference domain.
    void withRight(const char* right, const std::optional<Data>& form, const ErrorReply& reply, const std::function<void()>& worker,
        bool preferenceDomain = false) const;
    void withPassword(const DaemonPeer& peer, std::optional<std::string> password, ErrorReply reply, std::function<void()> worker);

    template <typename M>
    static ErrorReply errorReplyOf(xpc::Responder<M> responder)
    {
        auto r = hold(std::move(responder));
        return [r](std::optional<ErrorObject> error) { (*r)(std::move(error)); };
    }

    // The authorization variant M of a pair: arguments A..., then the form; `work` is the worker.
    template <typename M, typename... A>
    void onRight(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const char* right, std::string_view worker,
        std::type_identity_t<std::function<void(A..., ErrorReply)>> work, bool preferenceDomain = false)
    {
        exports.template on<M>([this, right, worker, work = std::move(work), preferenceDomain](A... args, std::optional<Data> form,
                                   xpc::Responder<M> responder) {
            ErrorReply reply = errorReplyOf(std::move(responder));
            withRight(right, form, reply, [&] {
                workerStarts(worker);
                work(std::move(args)..., reply);
            }, preferenceDomain);
        });
    }

    // The password variant M of a pair: arguments A..., then the product password.
    template <typename M, typename... A>
    void onPassword(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer, std::string_view worker,
        std::type_identity_t<std::function<void(A..., ErrorReply)>> work)
    {
        exports.template on<M>([this, peer, worker, work = std::move(work)](A... args, std::optional<std::string> password,
                                   xpc::Responder<M> responder) {
            ErrorReply reply = errorReplyOf(std::move(responder));
            withPassword(*peer, std::move(password), reply, [this, worker, work, reply, ... args = std::move(args)]() mutable {
                workerStarts(worker);
                work(std::move(args)..., reply);
            });
        });
    }

    // Freeze one volume once its checks passed (barrier block on the concurrent queue).
    void freezeVolumeBarrier(const std::string& uuid, const Url& realURL, const std::string& name, ErrorReply reply);

    QuiescorDaemon& m_daemon;
    ipc::CodeRequirement m_requirement;
    PasswordThrottle m_throttle;
    mutable std::mutex m_observerMutex;
    std::function<void(std::string_view)> m_workerObserver;
    std::unique_ptr<Listener> m_listener; // last: gone before what its handlers use
};

} // namespace qsx::quiescord
