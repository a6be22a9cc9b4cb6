// UserNoticeCenter: the console session's notice center, a LaunchAgent started on demand when a program
// of the session shows a notice (platform/services/usernotice/UserNotice.h). It stays for the session.
#include "platform/core/LogFormat.h"
#include "platform/dispatch-qt/QtDriver.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/services/usernotice/UserNoticeServer.h"
#include "platform/tools/usernotice/NoticeWindow.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

using namespace qsx;

int main(int argc, char** argv)
{
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    dispatch::QtMainQueueDriver mainQueue;
    if (!mainQueue.install()) {
        std::fprintf(stderr, "UserNoticeCenter: another main-queue driver is installed\n");
        return 1;
    }
    usernotice::NoticeCenter center;
    auto show = [&center](const usernotice::Notice& notice) { center.show(notice); };
    std::unique_ptr<usernotice::UserNoticeServer> server;
    if (std::getenv(launchd::kCheckInEnvironment)) {
        auto checkIn = launchd::checkIn();
        if (!checkIn || !checkIn->machServices.count(usernotice::kUserNoticeServiceName)) {
            std::fprintf(stderr, "UserNoticeCenter: Could not communicate with launchd\n");
            return 1;
        }
        server = std::make_unique<usernotice::UserNoticeServer>(show, usernotice::kUserNoticeServiceName,
            std::move(checkIn->machServices.at(usernotice::kUserNoticeServiceName)));
    } else {
        server = std::make_unique<usernotice::UserNoticeServer>(show);
    }
    if (auto r = server->resume(); !r) {
        std::fprintf(stderr, "UserNoticeCenter: %s\n", errorObjectDescription(r.error()).c_str());
        return 1;
    }
    return app.exec();
}
