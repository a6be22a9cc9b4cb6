/*
 * Keeps track of the selected tab and decides whether the window may close. The tab methods keep
 * the selected index below the tab count, or at 0 when there are no tabs. windowShouldClose() asks
 * the daemon for its status and waits; unless a restart is pending it allows closing at once,
 * otherwise it refuses, shows an alert and leaves the closing to closeLater.
 */
#include "apfs/admin-app/core/MainWindowController.h"

#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/QSXDaemonConnection.h"
#include "platform/core/Log.h"
#include "platform/xpc/XpcCall.h"

#include <utility>

namespace qsx::app {

namespace {

// A change that waits for the next restart: frozen with a thaw pending, or thawed with a freeze pending.
bool restartPending(std::int64_t status)
{
    return status == 5 || status == 7;
}

void logStatusError(const ErrorObject& error)
{
    Logger().error("Error getting thawed state: (%ld) %{public}@", error.code, error.localizedDescription());
}

} // namespace

MainWindowController::MainWindowController(Prompter& prompter, SystemActions& system, std::shared_ptr<SFAuthorization> authorization)
{
    m_context.authorization = authorization ? std::move(authorization) : std::make_shared<SFAuthorization>();
    m_context.allowLocalChanges = true;
    m_context.prompter = &prompter;
    m_context.system = &system;
}

MainWindowController::~MainWindowController() = default;

void MainWindowController::setTabCount(std::size_t count)
{
    m_tabCount = count;
    // With tab 3 of 4 selected, a count of 2 moves the selection to 0.
    if (m_selected >= count)
        m_selected = 0;
}

void MainWindowController::didSelectTab(std::size_t index)
{
    if (index < m_tabCount)
        m_selected = index;
}

bool MainWindowController::changeTab(std::size_t buttonIndex)
{
    if (buttonIndex >= m_tabCount)
        return false;
    m_selected = buttonIndex;
    return true;
}

std::vector<bool> MainWindowController::buttonStates() const
{
    std::vector<bool> states(m_tabCount, false);
    if (m_selected < m_tabCount)
        states[m_selected] = true;
    return states;
}

bool MainWindowController::windowShouldClose(std::function<void()> closeLater)
{
    // While the alert is open, another attempt to close is refused without a second request or
    // alert.
    if (m_closeCheckPending)
        return false;

    auto connection = qsxDaemonConnection();
    connection->setInterruptionHandler([] { Logger().error("Window Close Connection Interrupted"); });
    connection->resume();
    // The reply is waited for here, on the main thread, so it must arrive on the connection's queue:
    // a reply routed through the main queue would wait for this very wait to end.
    auto reply = xpc::callSync<daemonproto::StatusMethod>(connection->synchronousRemoteObjectProxyWithErrorHandler({}, m_closeCheckTimeLimit));
    connection->invalidate();

    // A failed or late status request must not trap the user in the window, so it is logged and
    // closing goes ahead.
    if (!reply) {
        logStatusError(reply.error());
        return true;
    }
    const auto& [status, error] = *reply;
    if (!restartPending(status)) {
        if (error)
            logStatusError(*error);
        return true;
    }

    Alert alert;
    alert.style = AlertStyle::Critical;
    alert.message = localized("Restart required.");
    alert.informativeText = localized("The computer needs to be restarted to thaw the volumes.");
    alert.buttons = { localized("Restart Now"), localized("Later") };
    m_closeCheckPending = true;
    // The alert may outlive this controller. The handler checks this weak flag before touching
    // members, and holds system separately so that "Restart Now" works even then.
    std::weak_ptr<bool> alive = m_alive;
    SystemActions* system = m_context.system;
    m_context.prompter->showAlert(alert, Modality::Sheet, [this, alive, system, closeLater = std::move(closeLater)](int response) {
        if (response == kAlertFirstButtonReturn)
            system->restartComputer();
        if (alive.expired())
            return;
        // Cleared before closeLater(), so that a new close check started from there is not
        // refused.
        m_closeCheckPending = false;
        closeLater();
    });
    return false;
}

} // namespace qsx::app
