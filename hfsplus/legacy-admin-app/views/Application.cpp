/*
 * Runs QSXControl: runApplication sets up Qt and the main dispatch queue, then an AppController
 * builds the main menu and leaves the start-up sequence to its Startup object. Startup works back
 * through the StartupWindows methods, which make the driver search, first-run, login and settings
 * windows on first use and hold them in QPointers. A login goes from the LoginPresenter to
 * Startup, and showMainInterface passes the one it is given to the settings session. Quitting may
 * have to wait for that session, and m_quitPending carries the wait from quit to the window's
 * reply.
 */
#include "hfsplus/legacy-admin-app/views/Application.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"
#include "hfsplus/legacy-admin-app/core/SystemFunctions.h"
#include "hfsplus/legacy-admin-app/core/UpdateCheck.h"
#include "hfsplus/legacy-admin-app/views/KeepvaultSettings.h"
#include "hfsplus/legacy-admin-app/views/ScheduleTab.h"
#include "hfsplus/legacy-admin-app/views/UpdateResultWindow.h"

#include "AboutValues.h"
#include "widgets/AboutWindow.h"

#include "platform/core/Bundle.h"
#include "platform/dispatch-qt/QtDriver.h"
#include "platform/dispatch/Queue.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QMetaObject>
#include <QScreen>

#include <unistd.h>

namespace qsx::control {

namespace {

QString localizedText(const char* key) { return QString::fromStdString(localized(key)); }

// The size is adjusted first because the position depends on it. On a free area of 1440 by 900 at
// the origin, a 400 by 300 window gets 719 - 199 = 520 and 449 - 149 = 300 as its corner. A window
// without a screen is left where it is.
void centre(QWidget* window)
{
    window->adjustSize();
    if (QScreen* screen = window->screen())
        window->move(screen->availableGeometry().center() - window->rect().center());
}

// The quit is queued, so it takes effect from the event loop after the current handler has
// returned, not in the middle of a menu action or a session's reply.
void quitApplication()
{
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

// Menu tags: main-menu items and the items of their submenus.
constexpr int kAppMenu = 1010, kFileMenu = 1011, kHelpMenu = 1012;

} // namespace

// Startup gets references to this object, the prompter and m_system, so those members must stay
// declared before it. The menu bar is only made in the body, so start may be called only after
// construction: the menu callbacks use m_menuBar without a check.
AppController::AppController(
    std::shared_ptr<DriverAccess> driver, std::unique_ptr<MasterServiceWatch> watch, After after)
    : m_driver(driver)
    , m_system(&quitApplication)
    , m_startup(driver, std::move(watch), *this, m_appPrompter, m_system, std::move(after))
    , m_loginPresenter(driver, m_loginPrompter, m_system, [this](Login login) { m_startup.loggedIn(std::move(login)); })
{
    buildMenu();
}

// The windows go first, while the presenter, driver, actions and authorization they were given
// still exist. A window that has already been destroyed leaves a null QPointer, and deleting null
// does nothing.
AppController::~AppController()
{
    for (QWidget* w : std::initializer_list<QWidget*> { m_search, m_firstRun, m_login, m_settings, m_about })
        delete w;
}

void AppController::buildMenu()
{
    m_menuBar = std::make_unique<QMenuBar>();
    m_menuBar->setObjectName(QStringLiteral("mainMenu"));
    auto addMenu = [this](const char* title, int tag) {
        QMenu* menu = m_menuBar->addMenu(localizedText(title));
        menu->menuAction()->setData(tag);
        QObject::connect(menu, &QMenu::aboutToShow, menu, [this] { menuStateChanged(); });
        return menu;
    };
    // The object name is what menuStateChanged looks an item up by, and the tag is what
    // removeMenuItems uses. Changing either here means changing it there too.
    auto addItem = [](QMenu* menu, const char* title, int tag, const char* name, std::function<void()> action) {
        QAction* item = menu->addAction(localizedText(title));
        item->setData(tag);
        item->setObjectName(QString::fromLatin1(name));
        if (action)
            QObject::connect(item, &QAction::triggered, item, std::move(action));
        else
            item->setEnabled(false); // another part of the application brings it
        return item;
    };
    QMenu* app = addMenu("QSXControl", kAppMenu);
    addItem(app, "About QSXControl", 1001, "showAbout", [this] { showAbout(); });
    addItem(app, "Check for Updates...", 1003, "checkForUpdates", [this] { checkForUpdates(); });
    addItem(app, "Uninstall...", 1005, "uninstall", nullptr);
    addItem(app, "Quit QSXControl", 1008, "quit", [this] { quit(); })->setShortcut(QKeySequence::Quit);
    QMenu* file = addMenu("File", kFileMenu);
    // The lambda holds this and not the window, so m_settings is read at the click. It is null
    // until showMainInterface has made the window.
    addItem(file, "Import...", 1001, "import", [this] { exportImportFromMenu(m_settings, false); });
    addItem(file, "Export...", 1002, "export", [this] { exportImportFromMenu(m_settings, true); });
    addItem(file, "Login...", 1003, "showLogin", [this] { showLogin(); });
    QMenu* help = addMenu("Help", kHelpMenu);
    addItem(help, "QSXControl Help", 1001, "showLocalHelp", [this] { showLocalHelp(m_startup.managedByCloud()); });
    addItem(help, "Tessaril Web Site", 1005, "webSite", [this] { m_system.openURL("http://www.tessaril.com"); });
    addItem(help, "Contact Tessaril Support", 1006, "support", [this] { m_system.openURL(kSupportURL); });
}

void AppController::menuStateChanged()
{
    // Without a settings window this is false, the same as when a sheet covers it.
    const bool settingsFree = m_settings && !m_settings->hasSheet();
    for (QAction* top : m_menuBar->actions()) {
        if (!top->menu())
            continue;
        for (QAction* item : top->menu()->actions()) {
            const QString name = item->objectName();
            MenuAction action = MenuAction::Other;
            if (name == u"showLogin")
                action = MenuAction::ShowLogin;
            else if (name == u"checkForUpdates")
                action = MenuAction::CheckForUpdates;
            else if (name == u"showLocalHelp")
                action = MenuAction::ShowLocalHelp;
            else
                continue; // import, export and uninstall stay as their own parts leave them
            item->setEnabled(m_startup.menuEnabled(action, settingsFree));
        }
    }
}

// Both tags are needed because item tags repeat between menus: 1010 with 1003 removes the update
// check, while 1011 with 1003 removes Login. actions() returns a copy of the list, so removing
// inside the loop is harmless, and the break ends the search of that menu only.
void AppController::removeMenuItems(const std::vector<MenuRemoval>& removals)
{
    for (const MenuRemoval& removal : removals)
        for (QAction* top : m_menuBar->actions())
            if (top->menu() && top->data().toInt() == removal.menuTag)
                for (QAction* item : top->menu()->actions())
                    if (item->data().toInt() == removal.itemTag) {
                        top->menu()->removeAction(item);
                        break;
                    }
}

void AppController::showDriverSearch()
{
    if (!m_search)
        m_search = new DriverSearchWindow;
    centre(m_search);
    m_search->show();
    m_search->raise();
}

void AppController::hideDriverSearch()
{
    if (m_search)
        m_search->hide();
}

void AppController::showFirstRun()
{
    if (!m_firstRun)
        m_firstRun = new FirstRunWindow([this] { m_startup.createFirstUser(); }, [this] { m_system.terminate(); });
    centre(m_firstRun);
    m_firstRun->show();
    m_firstRun->raise();
}

void AppController::showLogin()
{
    if (m_startup.isLoggedIn())
        return;
    // The window is centred only when it is made, so showing it again leaves it where the user
    // moved it. The prompter must know the window before the presenter has anything to ask.
    if (!m_login) {
        m_login = new LoginWindow(m_loginPresenter, [this] { showLocalHelp(m_loginPresenter.managedByCloud()); });
        m_loginPrompter.setWindow(m_login);
        centre(m_login);
    }
    m_login->show();
    m_login->raise();
    m_login->activateWindow();
}

// Can be called again: an existing settings window is kept, and only the login, the showing and
// the closing steps are repeated on it.
void AppController::showMainInterface(std::optional<Login> login, bool firstRun)
{
    const bool created = !m_settings;
    if (created) {
        // Made before the root tasks, whose lambda asks m_authorization for its reference when it
        // is called.
        m_authorization = std::make_unique<SettingsAuthorization>();
        auto keepvaults = std::make_shared<KeepvaultSettings>(
            makePrivilegedRootTasks([this] { return m_authorization->reference(); }), makeLocalKeepvaultSystem(),
            m_system, static_cast<std::uint32_t>(::getuid()), [driver = m_driver] { return driver->masterIsFrozen(); });
        m_settings = new SettingsWindow(m_driver, m_system,
            std::make_shared<ScheduleNeighbours>(keepvaults, makeClientLibraryScheduleDriver()));
        // The tabs must be filled before windowDidLoad below, since loading hands data to them.
        keepvaults->attach(*m_settings);
        m_settings->setHelp([this] { showLocalHelp(m_settings ? m_settings->session().managedByCloud() : false); });
        // The sheet reads the master service's "cloud" property, as the start-up did.
        m_settings->setSheetHelp([this] { showLocalHelp(m_startup.managedByCloud()); });
        // Answers a quit that the session held back. A reply with no quit pending is ignored, and
        // a refusal clears the flag so that the application stays open and a later quit starts
        // afresh.
        m_settings->setTerminateReply([this](bool terminate) {
            if (!m_quitPending)
                return;
            m_quitPending = false;
            if (terminate)
                quitApplication();
        });
    }
    SettingsSession& session = m_settings->session();
    if (created)
        session.windowDidLoad();
    if (login)
        session.setLogin(login->credentials, login->isAdmin);
    // The settings window is up before the login window goes, or the last window would close.
    centre(m_settings);
    m_settings->show();
    m_settings->raise();
    if (m_login)
        m_login->closeAfterLogin();
    // The first run and the initial Keepvaults exclude each other. The Core Storage warning is
    // also kept out of the first run, and appears only if the session has loaded its data.
    if (firstRun) {
        session.doFirstRun();
    } else {
        session.createInitialKeepvaults();
        if (session.loaded() && QSXRootIsCoreStorage())
            session.coreStorageWarning();
    }
}

// A visible settings window is asked first. If its session returns false, nothing quits yet, and
// the terminate reply set in showMainInterface decides later. With the window hidden or not yet
// made, the application quits at once.
void AppController::quit()
{
    if (m_settings && m_settings->isVisible()) {
        if (!m_settings->session().applicationShouldTerminate()) {
            m_quitPending = true;
            return;
        }
    }
    quitApplication();
}

// The flag set here stays on through the request and until the result window is finished, so the
// menu state can reflect a running check.
void AppController::checkForUpdates()
{
    if (!m_startup.menuEnabled(MenuAction::CheckForUpdates, false))
        return;
    m_startup.setCheckingForUpdates(true);
    const std::string development = Bundle::main().stringForInfoDictionaryKey("CFBundleDevelopmentRegion");
    const QByteArray body = updateRequestXml(Bundle::main().stringForInfoDictionaryKey("CFBundleVersion"),
        updateLanguage(development.empty() ? "en" : development));
    sendUpdateRequest(updateCheckURL(), body, [this](UpdateAnswer answer) {
        const UpdateOutcome outcome = classifyUpdateAnswer(answer);
        if (!outcome.logLine.empty())
            m_system.log(outcome.logLine);
        auto* window
            = new UpdateResultWindow(outcome.message, [this](const std::string& url) { m_system.openURL(url); });
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowModality(Qt::ApplicationModal);
        // Connected to finished, so that closing the window in any way, not only with a button,
        // ends the check.
        QObject::connect(window, &QDialog::finished, window, [this] { m_startup.setCheckingForUpdates(false); });
        centre(window);
        window->open();
    });
}

void AppController::showLocalHelp(bool managedByCloud) { m_system.openURL(helpURL(managedByCloud, localized("EN"))); }

void AppController::showAbout()
{
    if (!m_about) {
        AboutValues values = aboutValues();
        values.appName = Bundle::main().stringForInfoDictionaryKey("CFBundleName");
        values.version = Bundle::main().stringForInfoDictionaryKey("CFBundleVersion");
        auto* about = new AboutWindow(values);
        about->setWindowFlag(Qt::WindowStaysOnTopHint);
        m_about = about;
    }
    // The cast holds because m_about is set only above, and to an AboutWindow.
    static_cast<AboutWindow*>(m_about.data())->showCentred();
}

int runApplication(int argc, char** argv)
{
    // The order of these locals matters: widgets need the QApplication, and the controller,
    // declared last, is destroyed first, taking its windows with it. Because closing the last
    // window quits, one window must be up before another goes.
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(true);
    // Lets blocks on the main dispatch queue run from Qt's event loop; the delayed start-up blocks
    // below depend on it, so a failed install ends the program with 1.
    dispatch::QtMainQueueDriver driver;
    if (!driver.install())
        return 1;
    AppController controller(makeClientLibraryDriverAccess(), makeRegistryMasterServiceWatch(),
        [](std::chrono::nanoseconds delay, std::function<void()> block) {
            dispatch::Queue::main().after(delay, std::move(block));
        });
    controller.start();
    return application.exec();
}

} // namespace qsx::control
