// qsxauthagent: the console session's authorization agent. It registers with authd and, whenever authd
// needs a name and password for a right, asks the person at the console in a window.
#include "platform/services/authorization/AuthorizationServer.h"
#include "platform/services/directory/Directory.h"
#include "platform/tools/agent/AgentDialog.h"
#include "platform/tools/agent/AgentPresenter.h"
#include "platform/tools/common/SessionProgram.h"

#include <unistd.h>

int main(int argc, char** argv)
{
    // The window comes and goes with the prompts; the agent stays for the whole session.
    qsx::tools::SessionApplication app(argc, argv);
    if (!app.installMainQueueDriver("qsxauthagent"))
        return 1;

    QString sessionUser;
    if (auto user = qsx::directory::Directory::user(::geteuid()))
        sessionUser = QString::fromStdString(user->name);

    qsx::authorization::AgentPresenter presenter(sessionUser);
    qsx::authorization::AgentDialog dialog(presenter);
    qsx::authorization::AuthorizationAgentLink link(presenter.agent());
    return app.exec();
}
