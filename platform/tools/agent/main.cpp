// qsxauthagent: the console session's authorization agent. It registers with authd and, whenever authd
// needs a name and password for a right, asks the person at the console in a window.
#include "platform/dispatch-qt/QtDriver.h"
#include "platform/services/authorization/AuthorizationServer.h"
#include "platform/services/directory/Directory.h"
#include "platform/tools/agent/AgentDialog.h"
#include "platform/tools/agent/AgentPresenter.h"

#include <QApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The window comes and goes with the prompts; the agent stays for the whole session.
    app.setQuitOnLastWindowClosed(false);

    qsx::dispatch::QtMainQueueDriver driver;
    if (!driver.install()) {
        std::fprintf(stderr, "qsxauthagent: another main-queue driver is installed\n");
        return 1;
    }

    QString sessionUser;
    if (auto user = qsx::directory::Directory::user(::geteuid()))
        sessionUser = QString::fromStdString(user->name);

    qsx::authorization::AgentPresenter presenter(sessionUser);
    qsx::authorization::AgentDialog dialog(presenter);
    qsx::authorization::AuthorizationAgentLink link(presenter.agent());
    return app.exec();
}
