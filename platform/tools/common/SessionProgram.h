#pragma once
// The start that the Qt programs of a console session share (the menu bar, the notice center, the login
// window, the authorization agent):
//
//     qsx::tools::prepareSessionDisplay();
//     qsx::tools::SessionApplication app(argc, argv);
//     if (!app.installMainQueueDriver("menubar")) return 1;
//     auto server = qsx::tools::startSessionServer<StatusBarServer>("menubar", kStatusBarServiceName, host);
//     if (!server) return 1;
//     return app.exec();
//
// Errors go to stderr as "<program>: <what>"; the caller decides its exit status.
#include "platform/core/LogFormat.h"
#include "platform/dispatch-qt/QtDriver.h"
#include "platform/services/launchd/Launchd.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace qsx::tools {

// Without a display (a machine driven from a terminal) the program's windows are drawn off screen
// instead of the application failing to start. Call it before the application exists.
void prepareSessionDisplay();

// The Qt application of a session program. Its windows come and go with its work, so closing the last
// one does not end it; main-queue blocks run on its event loop once the driver is installed.
class SessionApplication : public QApplication {
public:
    SessionApplication(int& argc, char** argv);
    // False, after saying so on stderr, when another main-queue driver is installed.
    [[nodiscard]] bool installMainQueueDriver(const char* program);

private:
    // Destroyed before the application, as the driver wants.
    dispatch::QtMainQueueDriver m_mainQueue;
};

// The server of the program's service `serviceName`, resumed. Started by launchd, the program serves the
// socket launchd checked it in with; run by hand, the server listens itself. `Server` is constructed as
// Server(handler) or Server(handler, serviceName, listeningSocket). Null, after saying why on stderr,
// when launchd did not hand the socket over or the server cannot resume.
template<class Server, class Handler>
std::unique_ptr<Server> startSessionServer(const char* program, const char* serviceName, Handler handler)
{
    std::unique_ptr<Server> server;
    if (std::getenv(launchd::kCheckInEnvironment)) {
        auto checkIn = launchd::checkIn();
        if (!checkIn || !checkIn->machServices.count(serviceName)) {
            std::fprintf(stderr, "%s: Could not communicate with launchd\n", program);
            return nullptr;
        }
        server = std::make_unique<Server>(
            std::move(handler), serviceName, std::move(checkIn->machServices.at(serviceName)));
    } else {
        server = std::make_unique<Server>(std::move(handler));
    }
    if (auto r = server->resume(); !r) {
        std::fprintf(stderr, "%s: %s\n", program, errorObjectDescription(r.error()).c_str());
        return nullptr;
    }
    return server;
}

} // namespace qsx::tools
