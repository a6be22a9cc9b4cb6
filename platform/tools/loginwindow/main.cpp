// loginwindow: the login window of the simulated Mac. `loginwindow login USER` evaluates the console
// login right for USER, running its authorization plug-ins (which may show windows), and exits 0 when
// the user was logged in, 1 when the login was refused, 2 on a usage or other error.
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/tools/common/SessionProgram.h"
#include "platform/tools/loginwindow/LoginWindowEngine.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace qsx;

int main(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], "login") != 0 || !*argv[2]) {
        std::fprintf(stderr, "usage: loginwindow login USER\n");
        return 2;
    }
    const std::string user = argv[2];
    // Before any thread exists, so that the signal sources see every delivery.
    if (dispatch::blockSignalsAtStart({ SIGTERM, SIGINT }) != 0) {
        std::fprintf(stderr, "loginwindow: cannot block SIGTERM and SIGINT\n");
        return 2;
    }
    // The plug-ins' windows, drawn off screen without a display.
    tools::prepareSessionDisplay();
    // Plug-ins open and close their windows; the evaluation alone decides when this ends.
    tools::SessionApplication app(argc, argv);
    if (!app.installMainQueueDriver("loginwindow"))
        return 2;

    int status = 2;
    {
        loginwindow::LoginWindowEngine engine;
        std::vector<std::unique_ptr<dispatch::SignalSource>> watchers;
        for (int number : { SIGTERM, SIGINT }) {
            auto source = dispatch::SignalSource::create(number, dispatch::Queue::main());
            if (!source) {
                std::fprintf(stderr, "loginwindow: cannot watch signal %d\n", number);
                return 2;
            }
            (*source)->setEventHandler([&engine] { engine.cancel(); });
            (*source)->resume();
            watchers.push_back(std::move(*source));
        }
        dispatch::Queue::main().async([&] {
            engine.evaluate(loginwindow::kConsoleLoginRight, user, [&](const loginwindow::Outcome& outcome) {
                if (outcome.result == kAuthorizationResultAllow && outcome.loggedIn) {
                    status = 0;
                } else {
                    status = outcome.rightUnusable ? 2 : 1;
                    std::fprintf(stderr, "loginwindow: login of %s refused (%s)\n", user.c_str(), outcome.reason.c_str());
                }
                QCoreApplication::exit(status);
            });
        });
        app.exec();
    }
    return status;
}
