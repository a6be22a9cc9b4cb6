#pragma once
// QSXControl's application delegate: the start-up windows, the settings window, the main menu and
// the update check, help and About. runApplication is main's body.
#include "hfsplus/legacy-admin-app/core/MachineActions.h"
#include "hfsplus/legacy-admin-app/core/Rights.h"
#include "hfsplus/legacy-admin-app/core/Startup.h"
#include "hfsplus/legacy-admin-app/views/SettingsWindow.h"
#include "hfsplus/legacy-admin-app/views/StartupWindows.h"
#include "hfsplus/legacy-admin-app/views/WidgetPrompter.h"

#include <QMenuBar>
#include <QObject>
#include <QPointer>

#include <memory>

namespace qsx::control {

class AppController final : public StartupWindows {
public:
    AppController(std::shared_ptr<DriverAccess> driver, std::unique_ptr<MasterServiceWatch> watch, After after);
    ~AppController() override;

    void start() { m_startup.applicationDidFinishLaunching(); }
    Startup& startup() { return m_startup; }
    SystemActions& system() { return m_system; }
    QMenuBar* menuBar() { return m_menuBar.get(); }
    SettingsWindow* settingsWindow() { return m_settings; }
    LoginWindow* loginWindow() { return m_login; }

    // Menu actions.
    void quit();
    void checkForUpdates();
    void showLocalHelp(bool managedByCloud);
    void showAbout();

    // StartupWindows
    void showDriverSearch() override;
    void hideDriverSearch() override;
    void removeMenuItems(const std::vector<MenuRemoval>& removals) override;
    void showFirstRun() override;
    void showLogin() override;
    void showMainInterface(std::optional<Login> login, bool firstRun) override;
    void menuStateChanged() override;

private:
    void buildMenu();

    std::shared_ptr<DriverAccess> m_driver;
    MachineActions m_system;
    WidgetPrompter m_appPrompter;
    WidgetPrompter m_loginPrompter;
    Startup m_startup;
    LoginPresenter m_loginPresenter;
    std::unique_ptr<QMenuBar> m_menuBar;
    QPointer<DriverSearchWindow> m_search;
    QPointer<FirstRunWindow> m_firstRun;
    QPointer<LoginWindow> m_login;
    QPointer<SettingsWindow> m_settings;
    QPointer<QWidget> m_about;
    // Made with the settings window: the rights of the root tasks are registered with it.
    std::unique_ptr<SettingsAuthorization> m_authorization;
    bool m_quitPending = false;
};

int runApplication(int argc, char** argv);

} // namespace qsx::control
