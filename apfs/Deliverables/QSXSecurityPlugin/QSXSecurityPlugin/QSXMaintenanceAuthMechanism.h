#pragma once
// The mechanism "QuiescorSecurityPlugin:maintenance": keeps users out of the login window while a
// maintenance window that locks them out is running.
//
// invoke() asks quiescord, over a new limited connection, whether users are locked out and then whether
// a maintenance window is running. When both hold it opens the lock-out screen (a count-down to the
// window's end and what the maintenance is doing) and answers only once the daemon, asked again, no
// longer locks users out; in every other case, errors included, it allows the login at once. The only
// result it ever gives is kAuthorizationResultAllow.
//
// Threads. The engine calls invoke(), deactivate() and destroyed() on the main queue. Replies and the
// connection's handlers arrive on the connection's queue and hand everything over to the main queue,
// where every decision, every property and every engine callback is handled. The mechanism keeps no
// lock.
//
// Answers. Each invoke() starts a new invocation; deactivate() and destroyed() end it. An invocation
// gets at most one SetResult, and none once it has ended: replies that come late are dropped on the
// main queue.
//
// Lifetime. The engine holds the mechanism through a std::shared_ptr handed out by mechanismCreate;
// blocks waiting for daemon replies hold it too, until they have run. The screen's timers and its
// notification handler hold it weakly and are stopped when the screen goes.
//
// The screen ends only by the daemon's answer (NO, or an error) or by the engine. Besides the status
// change notice, the daemon is asked once right after the screen registers for the notice (a change
// between its first answers and the registration is not lost), and every kRecheckInterval while the
// screen is up once the count-down has reached zero or the registration failed (the daemon does not
// post on every path that ends a lock).
#include "LockOutWindow.h"

#include "platform/core/Bundle.h"
#include "platform/core/Date.h"
#include "platform/core/Log.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/services/authorization/AuthorizationPlugin.h"
#include "platform/xpc/XpcConnection.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qsx::securityplugin {

inline constexpr const char* kStatusChangedNotification = "com.tessaril.apfs.quiescor.statuschanged";
inline constexpr std::chrono::seconds kCountdownInterval { 1 };
inline constexpr std::chrono::seconds kRecheckInterval { 30 };

// What a mechanism reaches outside itself.
struct MechanismEnvironment {
    // The plug-in's own bundle: the window resource and the string tables.
    Bundle bundle { std::string() };
    // The lock-out window of `bundle`; nullptr when it cannot be loaded.
    std::function<std::unique_ptr<LockOutWindow>(const Bundle&)> loadWindow;
    // A new, not yet resumed limited connection to quiescord; nullptr when none can be made.
    std::function<std::shared_ptr<XpcConnection>()> makeConnection;
};

class QSXMaintenanceAuthMechanism : public std::enable_shared_from_this<QSXMaintenanceAuthMechanism> {
public:
    // initWithCallbacks:andEngineRef:. Neither is owned.
    QSXMaintenanceAuthMechanism(const AuthorizationCallbacks* callbacks, AuthorizationEngineRef engineRef, MechanismEnvironment environment);
    ~QSXMaintenanceAuthMechanism();
    QSXMaintenanceAuthMechanism(const QSXMaintenanceAuthMechanism&) = delete;
    QSXMaintenanceAuthMechanism& operator=(const QSXMaintenanceAuthMechanism&) = delete;

    // The plug-in's log, one for the process.
    static const Logger& securityPluginLog();

    // Starts the decision flow; the answer comes later through SetResult. Always 0.
    OSStatus invoke();
    // Ends the invocation: hides and drops the screen, then tells the engine (DidDeactivate's result).
    OSStatus deactivate();
    // The engine let go of the mechanism: ends the invocation and closes the screen without telling it.
    void destroyed();

    // Opens the lock-out screen for the current invocation (`reason` is not shown).
    void blockUsers(std::string_view reason);
    // One tick of the count-down.
    void countdownTimerFired();

    const AuthorizationCallbacks* callbacks() const { return m_callbacks; }
    AuthorizationEngineRef engineRef() const { return m_engineRef; }
    std::optional<Date> endDate() const { return m_endDate; }
    bool isScreenUp() const { return m_window != nullptr; }

private:
    using Self = std::shared_ptr<QSXMaintenanceAuthMechanism>;

    bool isAwaiting(std::uint64_t invocation) const { return invocation == m_invocation && m_awaitingAnswer; }
    bool isCurrentScreen(std::uint64_t screen) const { return m_window && screen == m_screen && m_awaitingAnswer; }
    void lockOutReplied(std::uint64_t invocation, const std::shared_ptr<XpcConnection>& connection, const XpcRemoteProxy& proxy,
        bool lockOut, const std::optional<ErrorObject>& error);
    void inMaintenanceReplied(std::uint64_t invocation, bool inMaintenance, std::optional<Date> endDate, const std::optional<ErrorObject>& error);
    // Allows the login for `invocation` unless it has ended or was answered; logs `failureMessage`
    // with SetResult's status when that fails. The screen, if any, is closed.
    void allowLogin(std::uint64_t invocation, const char* failureMessage);

    // The status-change handler's question to the daemon; at most one in flight per screen.
    void recheck(std::uint64_t screen);
    void recheckAnswered(std::uint64_t screen, std::optional<bool> lockOut, const char* failureMessage);
    void startPolling();
    enum class Dismissal { OrderOut, Close };
    void tearDownScreen(Dismissal dismissal);

    const AuthorizationCallbacks* m_callbacks;
    AuthorizationEngineRef m_engineRef;
    MechanismEnvironment m_environment;

    // The current invocation and whether it still owes the engine its answer.
    std::uint64_t m_invocation = 0;
    bool m_awaitingAnswer = false;

    // The screen.
    std::unique_ptr<LockOutWindow> m_window;
    std::uint64_t m_screen = 0;
    std::unique_ptr<dispatch::TimerSource> m_timer;
    std::unique_ptr<dispatch::TimerSource> m_pollTimer;
    std::optional<int> m_notifyToken;
    std::optional<Date> m_endDate;
    std::string m_sourceString;
    // The status line last shown, so that each change is logged once.
    std::optional<std::string> m_shownStatus;
    bool m_recheckInFlight = false;
    bool m_recheckAgain = false;
};

} // namespace qsx::securityplugin
