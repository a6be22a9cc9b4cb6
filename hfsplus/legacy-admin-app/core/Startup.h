#pragma once
// The application delegate's start-up: the search for the master driver service (shown in the
// search window, given up after 5 seconds), the choice between the first-run window and the login
// window, and the login itself (three failures in a row end the application). Then the settings
// window takes over with the logged-in user's credentials.
#include "hfsplus/legacy-admin-app/core/AppServices.h"
#include "hfsplus/legacy-admin-app/core/Credentials.h"
#include "hfsplus/legacy-admin-app/core/DriverAccess.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx::control {

inline constexpr std::chrono::seconds kDriverSearchLimit { 5 };

// A menu item to take out of the main menu: the item `itemTag` of the submenu of the main-menu item
// `menuTag`.
struct MenuRemoval {
    int menuTag = 0;
    int itemTag = 0;
    friend bool operator==(const MenuRemoval&, const MenuRemoval&) = default;
};
// What a computer managed remotely loses of the main menu.
std::vector<MenuRemoval> cloudMenuRemovals();

// A good login: the user's credentials and whether they are an administrator.
struct Login {
    std::shared_ptr<Credentials> credentials;
    bool isAdmin = false;
};

// The windows of the start-up, as the application delegate shows them.
class StartupWindows {
public:
    virtual ~StartupWindows() = default;
    virtual void showDriverSearch() = 0;
    virtual void hideDriverSearch() = 0;
    virtual void removeMenuItems(const std::vector<MenuRemoval>& removals) = 0;
    virtual void showFirstRun() = 0;
    virtual void showLogin() = 0;
    // Opens the settings window: after a login with it, in first run without.
    virtual void showMainInterface(std::optional<Login> login, bool firstRun) = 0;
    // The menu's enabling may have changed.
    virtual void menuStateChanged() = 0;
};

using After = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;

// Menu actions whose enabling depends on the state.
enum class MenuAction { Import, Export, ShowLogin, CheckForUpdates, ShowLocalHelp, Other };

class Startup {
public:
    Startup(std::shared_ptr<DriverAccess> driver, std::unique_ptr<MasterServiceWatch> watch, StartupWindows& windows,
        Prompter& prompter, SystemActions& system, After after);

    // Start-up: the driver search.
    void applicationDidFinishLaunching();

    bool searchingForDriver() const { return m_searching; }
    bool managedByCloud() const { return m_managedByCloud; }
    bool isLoggedIn() const { return m_isLoggedIn; }
    bool isAdmin() const { return m_isAdmin; }
    bool firstRun() const { return m_firstRun; }

    // The first-run window's "Create User": the settings window opens and creates the first
    // administrator.
    void createFirstUser();
    // A good login (from the login window).
    void loggedIn(Login login);
    // The first administrator was created in first run.
    void firstAdministratorCreated() { m_isAdmin = true; }

    bool checkingForUpdates() const { return m_checkingForUpdates; }
    void setCheckingForUpdates(bool checking);

    // `settingsWindowWithoutSheet`: the settings window exists and shows no sheet.
    bool menuEnabled(MenuAction action, bool settingsWindowWithoutSheet) const;

private:
    void foundDriver(const MasterServiceProperties& properties);
    void searchTimedOut();
    void fatal(const std::string& informativeKey);

    std::shared_ptr<DriverAccess> m_driver;
    std::unique_ptr<MasterServiceWatch> m_watch;
    StartupWindows& m_windows;
    Prompter& m_prompter;
    SystemActions& m_system;
    After m_after;
    bool m_searching = false;
    bool m_foundDriver = false;
    bool m_checkingForUpdates = false;
    bool m_managedByCloud = false;
    bool m_firstRun = false;
    bool m_isLoggedIn = false;
    bool m_isAdmin = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The login window's logic: the credentials checked with the driver, the count of failures.
class LoginPresenter {
public:
    LoginPresenter(std::shared_ptr<DriverAccess> driver, Prompter& prompter, SystemActions& system,
        std::function<void(Login)> loggedIn);

    // "Version " + the bundle's version; empty when it has none.
    static std::string versionText();
    // The managed-remotely flag the login window's help uses.
    bool managedByCloud() const { return m_managedByCloud; }
    void windowDidLoad();

    // The OK button with the fields' texts. After a good login both fields are to be emptied (the
    // return value says so) and the window closes; the password is then held only by the credentials
    // handed to `loggedIn`.
    bool ok(std::string user, std::string password);
    // Closing the window: after a failed attempt (or none) it ends the application.
    void windowShouldClose();

    std::uint64_t tryCount() const { return m_tryCount; }
    bool goodLogin() const { return m_goodLogin; }

private:
    std::shared_ptr<DriverAccess> m_driver;
    Prompter& m_prompter;
    SystemActions& m_system;
    std::function<void(Login)> m_loggedIn;
    bool m_managedByCloud = false;
    bool m_goodLogin = false;
    std::uint64_t m_tryCount = 0;
};

// The text in precomposed canonical form (NFC).
std::string precomposed(const std::string& text);

} // namespace qsx::control
