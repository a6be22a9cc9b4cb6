/*
 * Owns the login, main and About windows for the application delegate and starts the program. Each
 * window is created when first needed and then kept, so hiding or closing one does not discard it.
 * Button and menu signals are forwarded to the delegate, which decides what happens and drives the
 * windows back through the same object. runApplication() sets up the Qt application, the
 * main-queue driver, the services and the delegate in that order, then enters the event loop.
 */
#include "apfs/admin-app/views/Application.h"

#include "apfs/admin-app/core/MainWindowController.h"
#include "apfs/admin-app/views/AboutWindow.h"
#include "apfs/admin-app/views/LoginWindow.h"
#include "apfs/admin-app/views/WidgetPrompter.h"
#include "apfs/admin-app/views/WidgetSystemActions.h"
#include "platform/dispatch-qt/QtDriver.h"
#include "platform/dispatch/Queue.h"

#include <QApplication>
#include <QLineEdit>

#include <cstdio>
#include <utility>

namespace qsx::app {

WidgetWindows::WidgetWindows(MainWindow::PrompterFactory makePrompter, SystemActions& system, MainWindow::PageFactory pages)
    : m_makePrompter(std::move(makePrompter))
    , m_system(system)
    , m_pages(std::move(pages))
{
}

WidgetWindows::~WidgetWindows() = default;

// Creates the login window on first call and connects its signals once, so repeated calls do not
// deliver a login twice. The other login methods test m_login instead of calling this, so asking
// about or closing the window never creates it.
LoginWindow* WidgetWindows::loginWindow()
{
    if (!m_login) {
        m_login = std::make_unique<LoginWindow>();
        connect(m_login.get(), &LoginWindow::loginRequested, this, [this](const QString& password) {
            // The delegate is looked up when the signal arrives, not when it is connected; without
            // one the request is dropped.
            if (m_delegate)
                m_delegate->login(password.toStdString());
        });
        connect(m_login.get(), &LoginWindow::cancelRequested, this, [this] {
            if (m_delegate)
                m_delegate->cancelLogin();
        });
    }
    return m_login.get();
}

void WidgetWindows::showLoginWindow()
{
    loginWindow()->present();
}

void WidgetWindows::closeLoginWindow()
{
    if (m_login)
        m_login->dismiss();
}

bool WidgetWindows::loginWindowVisible() const
{
    return m_login && m_login->isVisible();
}

void WidgetWindows::clearPasswordField()
{
    if (m_login)
        m_login->passwordField()->clear();
}

void WidgetWindows::focusPasswordField()
{
    if (m_login)
        m_login->passwordField()->setFocus(Qt::OtherFocusReason);
}

void WidgetWindows::shakeLoginWindow()
{
    if (m_login)
        m_login->shake();
}

bool WidgetWindows::mainWindowVisible() const
{
    return m_main && m_main->isVisible();
}

// Shows the main window, creating and centring it on the first call only. Later calls leave it
// where the user put it and just bring it to the front.
void WidgetWindows::showMainWindow(std::shared_ptr<SFAuthorization> authorization)
{
    if (!m_main) {
        m_main = std::make_unique<MainWindow>(m_makePrompter, m_system, m_pages);
        connect(m_main.get(), &MainWindow::aboutRequested, this, [this] { showAbout(); });
        connect(m_main.get(), &MainWindow::helpRequested, this, [this] {
            if (m_delegate)
                m_delegate->showLocalHelp();
        });
        connect(m_main.get(), &MainWindow::quitRequested, this, [this] {
            if (!m_delegate)
                return;
            // The decision comes back through a callback, which may run after this handler has
            // returned. It therefore captures the system actions by pointer and ends the program
            // only when the answer is true.
            m_delegate->applicationShouldTerminate([system = &m_system](bool terminate) {
                if (terminate)
                    system->terminate();
            });
        });
        // From now on closing the last window ends the application; before, the login window alone
        // may close without ending it.
        if (qApp)
            QApplication::setQuitOnLastWindowClosed(true);
        m_main->centre();
    }
    // A null authorization leaves the controller's present one in place instead of clearing it.
    if (authorization)
        m_main->controller().setAuthorization(std::move(authorization));
    m_main->show();
    m_main->raise();
    m_main->activateWindow();
}

// Runs the callback once the main window has closed, or at once when there is no main window, so a
// caller can continue the same way in both cases.
void WidgetWindows::closeMainWindow(std::function<void()> closed)
{
    if (!m_main) {
        closed();
        return;
    }
    // Connected before close(), because the signal may be emitted during that call. The
    // single-shot connection removes itself after firing, so a callback from one closing is not
    // run again at the next.
    connect(m_main.get(), &MainWindow::closed, this, [closed = std::move(closed)] { closed(); }, Qt::SingleShotConnection);
    m_main->close();
}

void WidgetWindows::showAbout()
{
    if (!m_about)
        m_about = std::make_unique<AboutWindowController>();
    m_about->showAbout();
}

int runApplication(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quiescor Mac"));
    // While only the login window exists, closing it must not end the event loop. showMainWindow()
    // turns this back on.
    QApplication::setQuitOnLastWindowClosed(false);

    dispatch::QtMainQueueDriver driver;
    // The delegate's start is delivered through the main queue, so the program gives up with
    // status 1 if the driver cannot be installed.
    if (!driver.install()) {
        std::fprintf(stderr, "Quiescor Mac: another main-queue driver is installed\n");
        return 1;
    }

    WidgetSystemActions system;
    // Before a main window exists the delegate's alerts block the whole application.
    WidgetPrompter prompter(nullptr);
    WidgetWindows windows([](QWidget* window) -> std::unique_ptr<Prompter> { return std::make_unique<WidgetPrompter>(window); },
        system);
    // The window set and the delegate are given references to objects declared above them, so this
    // order of declaration also keeps those objects alive longer.
    AppDelegate delegate(windows, prompter, system);
    windows.setDelegate(&delegate);
    // Queued instead of called directly, so that the delegate starts from the running event loop
    // after exec() has begun.
    dispatch::Queue::main().async([&delegate] { delegate.applicationDidFinishLaunching(); });
    return application.exec();
}

} // namespace qsx::app
