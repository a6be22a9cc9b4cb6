// UserNoticeCenter: the console session's notice center, a LaunchAgent started on demand when a program
// of the session shows a notice (platform/services/usernotice/UserNotice.h). It stays for the session.
#include "platform/services/usernotice/UserNoticeServer.h"
#include "platform/tools/common/SessionProgram.h"
#include "platform/tools/usernotice/NoticeWindow.h"

using namespace qsx;

int main(int argc, char** argv)
{
    tools::prepareSessionDisplay();
    tools::SessionApplication app(argc, argv);
    if (!app.installMainQueueDriver("UserNoticeCenter"))
        return 1;
    usernotice::NoticeCenter center;
    auto show = [&center](const usernotice::Notice& notice) { center.show(notice); };
    auto server = tools::startSessionServer<usernotice::UserNoticeServer>(
        "UserNoticeCenter", usernotice::kUserNoticeServiceName, show);
    if (!server)
        return 1;
    return app.exec();
}
