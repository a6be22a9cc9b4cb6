/*
 * Decides whether a login may go on by asking the daemon, and holds it behind a lock-out window
 * during maintenance. invoke() asks two questions in turn, whether users are locked out and until
 * when; the answers lead either to allowLogin() or to blockUsers(). Allow is the one result ever
 * sent, so locking means leaving the engine without an answer. While the window is up, a
 * notification or a poll timer triggers recheck(), which releases the login once the lock is gone
 * or the daemon cannot be asked. Invocation and screen numbers travel with the callbacks so that
 * late ones can be recognised and dropped.
 */
#include "QSXMaintenanceAuthMechanism.h"

#include "LockOutText.h"
#include "QSXDaemonProtocol.h"
#include "platform/core/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/notify/Notify.h"
#include "platform/xpc/XpcCall.h"

#include <utility>

namespace qsx::securityplugin {

using daemonproto::LimitedGetInMaintenanceMethod;
using daemonproto::LimitedGetLockOutUserMethod;

namespace {

constexpr const char* kBlockUsersReason = "Locking out users.";

// Daemon replies are passed through here before they touch the mechanism's state, which puts them
// in one order with the timers and the notification handler, all on the main queue.
void onMain(dispatch::Block block)
{
    dispatch::Queue::main().async(std::move(block));
}

} // namespace

QSXMaintenanceAuthMechanism::QSXMaintenanceAuthMechanism(
    const AuthorizationCallbacks* callbacks, AuthorizationEngineRef engineRef, MechanismEnvironment environment)
    : m_callbacks(callbacks)
    , m_engineRef(engineRef)
    , m_environment(std::move(environment))
{
}

QSXMaintenanceAuthMechanism::~QSXMaintenanceAuthMechanism()
{
    // Normally the engine's deactivation or destruction has taken the screen down already; a timer or
    // a registration must not outlive the object whatever happened.
    if (m_notifyToken)
        notify::notify_cancel(*m_notifyToken);
    if (m_timer)
        m_timer->cancel();
    if (m_pollTimer)
        m_pollTimer->cancel();
}

const Logger& QSXMaintenanceAuthMechanism::securityPluginLog()
{
    // One for the process: mechanisms come and go while replies of others are still being logged.
    static const Logger log("com.tessaril.quiescor.securityplugin", "SecurityPlugin");
    return log;
}

// Returns 0 before the daemon has answered; the outcome reaches the engine later through
// SetResult. When no connection can be made, SetResult is called before this returns.
OSStatus QSXMaintenanceAuthMechanism::invoke()
{
    Self self = shared_from_this(); // SetResult may make the engine drop its reference at once
    // Numbers this run. If it is 5, a following deactivate() moves the counter to 6, and a reply
    // still carrying 5 no longer counts.
    const std::uint64_t invocation = ++m_invocation;
    m_awaitingAnswer = true;
    // A screen left from an earlier invocation must not stay up while the daemon is asked anew.
    tearDownScreen(Dismissal::Close);

    std::shared_ptr<XpcConnection> connection = m_environment.makeConnection ? m_environment.makeConnection() : nullptr;
    if (!connection) {
        // No daemon to ask means no maintenance to wait for.
        allowLogin(invocation, "Error when setting result: %d");
        return 0;
    }
    connection->setInterruptionHandler([] { securityPluginLog().error("Quiescor connection Interrupted"); });
    connection->resume();

    // This handler serves both questions, since lockOutReplied() reuses the proxy; a failure in
    // either ends in allowLogin().
    XpcRemoteProxy proxy = connection->remoteObjectProxyWithErrorHandler([self, invocation, connection](const ErrorObject& error) {
        connection->invalidate();
        securityPluginLog().error("Proxy error when connecting to Quiescor daemon (%ld): %{public}@", error.code, error.localizedDescription());
        // Answered on the main queue like every other answer, where it is checked against the
        // invocation still being the engine's.
        onMain([self, invocation] { self->allowLogin(invocation, "Error allowing users to log in: %d"); });
    });
    // The connection and proxy are captured so that they live until the reply and can carry the
    // second question.
    xpc::call<LimitedGetLockOutUserMethod>(proxy, [self, invocation, connection, proxy](LimitedGetLockOutUserMethod::Reply reply) {
        if (!reply)
            return; // the proxy's error handler has heard it and answers
        auto [lockOut, error] = std::move(*reply);
        onMain([self, invocation, connection, proxy, lockOut, error] { self->lockOutReplied(invocation, connection, proxy, lockOut, error); });
    });
    return 0;
}

// Handles the first answer on the main queue. An error or a "no" lets the user in; a "yes" leads
// to the second question on the same connection. Each path that asks nothing more invalidates the
// connection.
void QSXMaintenanceAuthMechanism::lockOutReplied(std::uint64_t invocation, const std::shared_ptr<XpcConnection>& connection,
    const XpcRemoteProxy& proxy, bool lockOut, const std::optional<ErrorObject>& error)
{
    if (error) {
        connection->invalidate();
        allowLogin(invocation, "Error when setting result: %d");
        return;
    }
    if (!lockOut) {
        connection->invalidate();
        allowLogin(invocation, "Error allowing users log in: %d");
        return;
    }
    if (!isAwaiting(invocation)) {
        connection->invalidate(); // ended meanwhile: nothing more to ask
        return;
    }
    Self self = shared_from_this();
    xpc::call<LimitedGetInMaintenanceMethod>(proxy, [self, invocation, connection](LimitedGetInMaintenanceMethod::Reply reply) {
        connection->invalidate();
        if (!reply)
            return; // the proxy's error handler has heard it and answers
        auto [inMaintenance, endDate, error] = std::move(*reply);
        onMain([self, invocation, inMaintenance, endDate, error] { self->inMaintenanceReplied(invocation, inMaintenance, endDate, error); });
    });
}

// Locks only when there is no error, an end date is given and maintenance is on. For example,
// (true, no date) allows the login, because the count-down would have no end to show.
void QSXMaintenanceAuthMechanism::inMaintenanceReplied(
    std::uint64_t invocation, bool inMaintenance, std::optional<Date> endDate, const std::optional<ErrorObject>& error)
{
    if (!isAwaiting(invocation))
        return;
    bool locks = false;
    if (error) {
        m_endDate.reset();
    } else if (endDate) {
        m_endDate = endDate;
        locks = inMaintenance;
    }
    if (locks)
        blockUsers(kBlockUsersReason);
    else
        allowLogin(invocation, "Error allowing user login: %d");
}

// The single place where the engine is given a result. A call for an invocation that is no longer
// awaited does nothing, so callers need not check first.
void QSXMaintenanceAuthMechanism::allowLogin(std::uint64_t invocation, const char* failureMessage)
{
    if (!isAwaiting(invocation))
        return;
    Self self = shared_from_this();
    // Cleared before the engine is called, so that another path arriving for the same invocation
    // finds nothing left to answer.
    m_awaitingAnswer = false;
    tearDownScreen(Dismissal::Close);
    // A missing callback is treated like a failing one: the status is logged and nothing is
    // retried.
    const OSStatus status = m_callbacks->SetResult ? m_callbacks->SetResult(m_engineRef, kAuthorizationResultAllow) : errAuthorizationInternal;
    if (status != 0)
        securityPluginLog().error(failureMessage, status);
}

// Withdraws the pending question without a result, then confirms to the engine. The new invocation
// number comes first, so replies already queued are stale by the time they run.
OSStatus QSXMaintenanceAuthMechanism::deactivate()
{
    Self self = shared_from_this();
    ++m_invocation;
    m_awaitingAnswer = false;
    tearDownScreen(Dismissal::OrderOut);
    m_endDate.reset();
    return m_callbacks->DidDeactivate ? m_callbacks->DidDeactivate(m_engineRef) : errAuthorizationInternal;
}

// Sends the engine nothing, as its reference is going away. The caller must still hold the object
// during the call, because no reference is taken here.
void QSXMaintenanceAuthMechanism::destroyed()
{
    ++m_invocation;
    m_awaitingAnswer = false;
    tearDownScreen(Dismissal::Close);
}

void QSXMaintenanceAuthMechanism::blockUsers(std::string_view)
{
    const std::uint64_t invocation = m_invocation;
    // A second screen for the same invocation replaces the first rather than leaving its timer and
    // registration running.
    tearDownScreen(Dismissal::Close);

    // A missing loader and a loader that returns null are handled alike: without a window to
    // explain the wait, the user is let in.
    std::unique_ptr<LockOutWindow> window = m_environment.loadWindow ? m_environment.loadWindow(m_environment.bundle) : nullptr;
    if (!window) {
        allowLogin(invocation, "Error when setting result: %d");
        return;
    }
    m_window = std::move(window);
    // Gives this screen its own number. A timer event queued for screen 3 that runs once screen 4
    // is up carries the old number and is ignored.
    const std::uint64_t screen = ++m_screen;
    m_window->setTimeText("");
    m_shownStatus.reset();
    m_sourceString = m_environment.bundle.localizedString(kCountdownFormatKey);

    // The object owns its timers, so a strong reference in their handlers would form a cycle and
    // keep it from being destroyed.
    std::weak_ptr<QSXMaintenanceAuthMechanism> weak = weak_from_this();
    int token = 0;
    const std::uint32_t status = notify::notify_register_dispatch(kStatusChangedNotification, &token, dispatch::Queue::main(), [weak, screen](int) {
        if (Self self = weak.lock())
            self->recheck(screen);
    });
    // A failed registration is not fatal: m_notifyToken stays empty, which makes the code below
    // start polling at once.
    if (status != notify::NOTIFY_STATUS_OK)
        securityPluginLog().error("Notification status change error: %d", status);
    else
        m_notifyToken = token;

    m_timer = std::make_unique<dispatch::TimerSource>(dispatch::Queue::main());
    m_timer->setEventHandler([weak, screen] {
        Self self = weak.lock();
        if (self && self->isCurrentScreen(screen))
            self->countdownTimerFired();
    });
    // The first event comes one full interval after the start; until then the time text stays
    // blank.
    m_timer->setTimer(dispatch::TimerStart::afterDelay(kCountdownInterval), kCountdownInterval);
    m_timer->resume();

    m_window->show();

    // Without notifications, polling is what discovers the end of the lock. It must come after
    // m_window is set, as startPolling() does nothing without a window.
    if (!m_notifyToken)
        startPolling();
    // A change announced before the registration above was not heard: ask once now.
    recheck(screen);
}

// Refreshes both lines of the screen. With 5400 seconds left the time is 1, 30, 0 and the English
// line reads "Please come back in 01:30:00."
void QSXMaintenanceAuthMechanism::countdownTimerFired()
{
    if (!m_window)
        return;
    const CountdownTime time = countdownTime(currentClock().now(), m_endDate);
    if (time.expired) {
        if (m_timer)
            m_timer->cancel();
        // Reaching the end does not end the lock; from here on the daemon is asked now and then.
        startPolling();
    }
    m_window->setTimeText(countdownText(m_sourceString, time));
    std::string status = currentStatusLine(m_environment.bundle);
    // What the users were told, for whoever has to find out later why they waited.
    if (status != m_shownStatus)
        securityPluginLog().info("Lock-out screen: %{public}s", status);
    m_window->setStatusText(status);
    m_shownStatus = std::move(status);
}

// Safe to call repeatedly: a running poll timer is kept, so the expiry of the count-down does not
// restart one begun because registration failed.
void QSXMaintenanceAuthMechanism::startPolling()
{
    if (m_pollTimer || !m_window)
        return;
    const std::uint64_t screen = m_screen;
    std::weak_ptr<QSXMaintenanceAuthMechanism> weak = weak_from_this();
    m_pollTimer = std::make_unique<dispatch::TimerSource>(dispatch::Queue::main());
    m_pollTimer->setEventHandler([weak, screen] {
        if (Self self = weak.lock())
            self->recheck(screen);
    });
    m_pollTimer->setTimer(dispatch::TimerStart::afterDelay(kRecheckInterval), kRecheckInterval);
    m_pollTimer->resume();
}

// Asks the daemon whether the lock still holds, with at most one question in flight per screen.
// Without a connection it answers itself at once, and the screen may be gone when this returns.
void QSXMaintenanceAuthMechanism::recheck(std::uint64_t screen)
{
    if (!isCurrentScreen(screen))
        return;
    if (m_recheckInFlight) {
        // Its answer may predate this notice: ask again once it is in, unless it releases.
        m_recheckAgain = true;
        return;
    }
    m_recheckInFlight = true;
    m_recheckAgain = false;

    std::shared_ptr<XpcConnection> connection = m_environment.makeConnection ? m_environment.makeConnection() : nullptr;
    if (!connection) {
        recheckAnswered(screen, std::nullopt, "Error allowing users login: %d");
        return;
    }
    connection->setInterruptionHandler([] { securityPluginLog().error("Daemon connection Interrupted"); });
    connection->resume();
    // Unlike the timers, a reply may hold the object strongly, since it comes once and then lets
    // go.
    Self self = shared_from_this();
    XpcRemoteProxy proxy = connection->remoteObjectProxyWithErrorHandler([self, screen, connection](const ErrorObject& error) {
        connection->invalidate();
        securityPluginLog().error("Proxy error connecting to Quiescor daemon at the end of maintenance (%ld): %{public}@", error.code,
            error.localizedDescription());
        onMain([self, screen] { self->recheckAnswered(screen, std::nullopt, "Error allowing users login: %d"); });
    });
    xpc::call<LimitedGetLockOutUserMethod>(proxy, [self, screen, connection](LimitedGetLockOutUserMethod::Reply reply) {
        connection->invalidate();
        if (!reply)
            return; // the proxy's error handler has heard it and answers
        auto [lockOut, error] = std::move(*reply);
        onMain([self, screen, lockOut, error] {
            if (error)
                self->recheckAnswered(screen, std::nullopt, "Error allowing login after maintenance: %d");
            else
                self->recheckAnswered(screen, lockOut, "Error allowing user login after maintenance: %d");
        });
    });
}

// Takes true as "still locked", false as "released" and nullopt as "could not be asked"; the last
// two both let the user in. A true answer leaves the screen up until the next notice or poll.
void QSXMaintenanceAuthMechanism::recheckAnswered(std::uint64_t screen, std::optional<bool> lockOut, const char* failureMessage)
{
    if (!isCurrentScreen(screen))
        return;
    m_recheckInFlight = false;
    if (lockOut && *lockOut) {
        // A notice came in while the question was open. The flag was cleared just above, so this
        // call asks again instead of being deferred once more.
        if (m_recheckAgain)
            recheck(screen);
        return;
    }
    // NO, or any failure: the users are let in.
    allowLogin(m_invocation, failureMessage);
}

// Can be called with no screen up, or with one partly built, since each part is tested first.
// m_endDate is left alone; deactivate() clears it itself.
void QSXMaintenanceAuthMechanism::tearDownScreen(Dismissal dismissal)
{
    if (m_notifyToken) {
        notify::notify_cancel(*m_notifyToken);
        m_notifyToken.reset();
    }
    if (m_timer) {
        m_timer->cancel();
        m_timer.reset();
    }
    if (m_pollTimer) {
        m_pollTimer->cancel();
        m_pollTimer.reset();
    }
    // Reset with the screen: a question still open for the old one would otherwise make the next
    // screen's first recheck() wait for an answer that is going to be dropped.
    m_recheckInFlight = false;
    m_recheckAgain = false;
    m_sourceString.clear();
    if (m_window) {
        if (dismissal == Dismissal::OrderOut)
            m_window->orderOut();
        else
            m_window->close();
        m_window.reset();
    }
}

} // namespace qsx::securityplugin
