/*
 * Passes each request on to the workspace, to launchd or to Qt. None of the methods returns a
 * result to the caller.
 */
#include "apfs/admin-app/views/WidgetSystemActions.h"

#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/services/workspace/Workspace.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace qsx::app {

void WidgetSystemActions::openURL(const Url& url)
{
    workspace::openURL(url);
}

void WidgetSystemActions::beep()
{
    workspace::beep();
}

void WidgetSystemActions::restartComputer()
{
    // The lambda captures nothing, so it does not depend on this object still existing when the
    // queue runs it.
    dispatch::Queue::global().async([] {
        if (auto requested = launchd::requestRestartFromConsoleUser(); !requested)
            Logger().error("Error requesting restart: (%ld) %{public}@", requested.error().code, errorDescription(requested.error()));
    });
}

void WidgetSystemActions::terminate()
{
    // Without an application instance the call does nothing.
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

} // namespace qsx::app
