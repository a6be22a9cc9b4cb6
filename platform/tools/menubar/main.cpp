// menubar: the console session's menu bar, a LaunchAgent of every session. It draws the row at the top
// of the session's screen with the status items of the session's programs (StatusBar.h) and the clock,
// and posts the menu bar clock's notice when the machine's clock is set (MenuBarClock.h).
//
//   menubar                  the menu bar (as launchd starts it; it also runs without launchd)
//   menubar open-menu N      asks the running menu bar to open the menu of its item N (0 the leftmost)
//   menubar close-menu       ... to close it
//   menubar choose N E       ... to choose entry E of the menu of its item N, as a click would
//   menubar grab PATH        ... to save a picture of the whole screen as PNG at PATH
//   menubar grab-menu PATH   ... the same of the bar's right end and the open menu only
//
// Log (subsystem "com.qsx.platform.menubar"): the status items (StatusBarServer.h), the menus
// (MenuBarWindow.h), and, category "clock", "clock set: posted com.apple.MenuBarClock.ClockNotification".
#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/core/LogFormat.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/notify/Notify.h"
#include "platform/services/statusbar/MenuBarClock.h"
#include "platform/services/statusbar/StatusBarServer.h"
#include "platform/tools/menubar/MenuBarControl.h"
#include "platform/tools/common/SessionProgram.h"
#include "platform/tools/menubar/MenuBarWindow.h"
#include "platform/xpc/XpcCall.h"
#include "platform/xpc/XpcService.h"

#include <QGuiApplication>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace qsx;

namespace {

const Logger& clockLog()
{
    static const Logger logger("com.qsx.platform.menubar", "clock");
    return logger;
}

int control(int argc, char** argv)
{
    const std::string command = argv[1];
    XpcConnection connection(menubar::kMenuBarControlServiceName, kXpcConnectionNoOptions);
    connection.setRemoteObjectInterface(menubar::MenuBarControlProtocol::interface());
    connection.resume();
    Result<void> r = posixError(
        DarwinErrno::kEINVAL, "usage: menubar [open-menu N | close-menu | choose N E | grab PATH | grab-menu PATH]");
    if (command == "open-menu" && argc == 3)
        r = xpc::callSync<menubar::OpenMenuMethod>(connection, static_cast<std::int64_t>(std::atoll(argv[2])));
    else if (command == "close-menu" && argc == 2)
        r = xpc::callSync<menubar::CloseMenuMethod>(connection);
    else if (command == "choose" && argc == 4)
        r = xpc::callSync<menubar::ChooseEntryMethod>(
            connection, static_cast<std::int64_t>(std::atoll(argv[3])), static_cast<std::int64_t>(std::atoll(argv[2])));
    else if ((command == "grab" || command == "grab-menu") && argc == 3)
        r = xpc::callSync<menubar::GrabScreenMethod>(connection, std::string(argv[2]), command == "grab-menu");
    connection.invalidate();
    if (!r) {
        std::fprintf(stderr, "menubar: %s\n", errorObjectDescription(r.error()).c_str());
        return 1;
    }
    return 0;
}

struct ControlPeer { };

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        return control(argc, argv);
    tools::prepareSessionDisplay();
    tools::SessionApplication app(argc, argv);
    if (!app.installMainQueueDriver("menubar"))
        return 1;

    auto host = std::make_shared<statusbar::StatusBarHost>();
    menubar::MenuBarWindow window(host);
    host->setChangeHandler([&window] { dispatch::Queue::main().async([&window] { window.refresh(); }); });

    // Started by launchd, the status bar's socket is handed over; run by hand, it listens itself.
    auto server
        = tools::startSessionServer<statusbar::StatusBarServer>("menubar", statusbar::kStatusBarServiceName, host);
    if (!server)
        return 1;

    xpc::ServiceListener<menubar::MenuBarControlProtocol, ControlPeer> controlService(
        menubar::kMenuBarControlServiceName, kXpcConnectionNoOptions,
        [](const xpc::PeerAudit&) { return std::make_shared<ControlPeer>(); },
        [&window](xpc::Exports<menubar::MenuBarControlProtocol>& exports, const std::shared_ptr<ControlPeer>&) {
            exports.on<menubar::OpenMenuMethod>(
                [&window](std::int64_t position, xpc::Responder<menubar::OpenMenuMethod> reply) {
                    auto shared = std::make_shared<decltype(reply)>(std::move(reply));
                    dispatch::Queue::main().async([&window, position, shared] {
                        window.refresh();
                        if (position < 0 || !window.openMenu(static_cast<std::size_t>(position)))
                            return shared->fail(posixError(DarwinErrno::kENOENT, "no status item there"));
                        (*shared)();
                    });
                });
            exports.on<menubar::CloseMenuMethod>([&window](xpc::Responder<menubar::CloseMenuMethod> reply) {
                auto shared = std::make_shared<decltype(reply)>(std::move(reply));
                dispatch::Queue::main().async([&window, shared] {
                    if (QMenu* menu = window.openedMenu())
                        menu->close();
                    (*shared)();
                });
            });
            exports.on<menubar::ChooseEntryMethod>(
                [&window](std::int64_t entry, std::int64_t position, xpc::Responder<menubar::ChooseEntryMethod> reply) {
                    auto shared = std::make_shared<decltype(reply)>(std::move(reply));
                    dispatch::Queue::main().async([&window, entry, position, shared] {
                        window.refresh();
                        if (QMenu* menu = window.openedMenu())
                            menu->close();
                        const auto& items = window.items();
                        if (position < 0 || entry < 0 || static_cast<std::size_t>(position) >= items.size()
                            || !window.host()->choose(
                                items[static_cast<std::size_t>(position)].id, static_cast<std::size_t>(entry)))
                            return shared->fail(posixError(DarwinErrno::kENOENT, "no such menu entry"));
                        (*shared)();
                    });
                });
            exports.on<menubar::GrabScreenMethod>(
                [&window](std::string path, bool menuOnly, xpc::Responder<menubar::GrabScreenMethod> reply) {
                    auto shared = std::make_shared<decltype(reply)>(std::move(reply));
                    dispatch::Queue::main().async([&window, path, menuOnly, shared] {
                        QScreen* screen = QGuiApplication::primaryScreen();
                        QPixmap picture = screen ? screen->grabWindow(0) : QPixmap();
                        if (menuOnly && !picture.isNull()) {
                            QRect area(window.width() - 560, 0, 560, menubar::kBarHeight + 8);
                            if (QMenu* menu = window.openedMenu(); menu && menu->isVisible())
                                area = area.united(menu->geometry().adjusted(-8, 0, 8, 8));
                            picture = picture.copy(area.intersected(picture.rect()));
                        }
                        if (picture.isNull() || !picture.save(QString::fromStdString(path), "PNG"))
                            return shared->fail(posixError(DarwinErrno::kEIO, "the screen was not saved to " + path));
                        (*shared)();
                    });
                });
        });
    if (auto r = controlService.resume(); !r)
        std::fprintf(stderr, "menubar: no control service: %s\n", errorObjectDescription(r.error()).c_str());

    // A set clock: the clock shows the new time, and the session's programs hear of it.
    int clockToken = 0;
    notify::notify_register_dispatch(
        statusbar::kSystemClockSetNotification, &clockToken, dispatch::Queue::main(), [&window](int) {
            window.update();
            const std::uint32_t status = notify::notify_post(statusbar::kMenuBarClockNotification);
            if (status == notify::NOTIFY_STATUS_OK)
                clockLog().log("clock set: posted %{public}s", statusbar::kMenuBarClockNotification);
            else
                clockLog().error(
                    "clock set: %{public}s not posted (status %u)", statusbar::kMenuBarClockNotification, status);
        });
    auto clockRegistration
        = currentClock().observe([&window] { dispatch::Queue::main().async([&window] { window.update(); }); });
    QTimer minute;
    QObject::connect(&minute, &QTimer::timeout, &window, [&window] { window.update(); });
    minute.start(15000);

    window.refresh();
    window.show();
    const int status = app.exec();
    notify::notify_cancel(clockToken);
    host->setChangeHandler({});
    return status;
}
