/*
 * Runs the path from launch to the settings window: it waits for the driver service, checks the
 * properties it reports, then opens either the first-run window or the login window. Startup holds
 * the state that the menu enabling depends on and tells the windows when to reread it.
 * LoginPresenter checks the entered name and password with the driver and hands a good login to a
 * callback, whose Login value is the kind Startup::loggedIn takes. Failures that leave nothing to
 * work with end in an alert that quits the application.
 */
#include "hfsplus/legacy-admin-app/core/Startup.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"

#include "platform/core/Bundle.h"
#include "platform/core/OSVersion.h"

#include <QString>

#include <cstdio>

namespace qsx::control {

namespace {

// A boolean property: its value when it is a boolean, NO otherwise.
bool booleanOrNo(const Value& value) { return value.isBoolean() && value.boolValue(); }

// The driver's data block flag, as the client library reads it: missing means loaded.
bool hasPDB(const std::optional<Value>& value)
{
    // Only an absent property counts as loaded; one that is present but not a boolean gives false
    // and leads to the fatal alert.
    if (!value)
        return true;
    return booleanOrNo(*value);
}

} // namespace

std::vector<MenuRemoval> cloudMenuRemovals()
{
    // Each pair is menu tag, then item tag. Item tag 1005 occurs under both 1010 and 1012, so an
    // item tag alone does not identify an item.
    return { { 1010, 1003 }, { 1010, 1005 }, { 1011, 1001 }, { 1012, 1006 }, { 1012, 1005 } };
}

std::string precomposed(const std::string& text)
{
    // An "e" followed by U+0301 becomes the single character U+00E9, so both ways of typing it
    // give the driver the same bytes.
    return QString::fromStdString(text).normalized(QString::NormalizationForm_C).toStdString();
}

Startup::Startup(std::shared_ptr<DriverAccess> driver, std::unique_ptr<MasterServiceWatch> watch,
    StartupWindows& windows, Prompter& prompter, SystemActions& system, After after)
    : m_driver(std::move(driver))
    , m_watch(std::move(watch))
    , m_windows(windows)
    , m_prompter(prompter)
    , m_system(system)
    , m_after(std::move(after))
{
}

void Startup::applicationDidFinishLaunching()
{
    int error = 0;
    const bool registered = m_watch->start(
        [this](MasterServiceProperties properties) {
            m_foundDriver = true;
            if (m_searching) {
                // Found while the search window is up: it goes, and the time-out finds the flag cleared.
                m_searching = false;
                m_windows.hideDriverSearch();
                m_windows.menuStateChanged();
            }
            foundDriver(properties);
        },
        &error);
    // A failed registration is only logged; the search window still appears and the time-out then
    // ends the wait.
    if (!registered) {
        char line[96];
        std::snprintf(line, sizeof line, "Error (0x%08X) returned by IOServiceAddMatchingNotification",
            static_cast<unsigned>(error));
        m_system.log(line);
    }
    // The callback may already have run inside start(); showing the search window now would leave
    // it up with nobody to hide it.
    if (m_foundDriver)
        return;
    m_windows.showDriverSearch();
    m_searching = true;
    m_windows.menuStateChanged();
    // The timer can fire after this object is gone. The weak pointer then fails to lock, and the
    // test short-circuits before it touches m_searching.
    std::weak_ptr<bool> alive = m_alive;
    m_after(kDriverSearchLimit, [this, alive] {
        if (alive.lock() && m_searching)
            searchTimedOut();
    });
}

void Startup::searchTimedOut()
{
    // Stopped first, so that a driver turning up late does not open a login window beside the
    // fatal alert.
    m_watch->stop();
    m_searching = false;
    m_windows.hideDriverSearch();
    m_windows.menuStateChanged();
    fatal(isOperatingSystemAtLeastVersion({ 10, 13, 0 }) ? "DRIVERNOTFOUNDHIGHSIERRA" : "DRIVERNOTFOUND");
}

void Startup::fatal(const std::string& informativeKey)
{
    Alert alert;
    alert.style = AlertStyle::Critical;
    alert.message = localized("Problem communicating with driver");
    alert.informativeText = localized(informativeKey);
    alert.buttons = { localized("Quit") };
    // Termination happens in the alert's callback, so a caller has to return by itself after
    // calling this.
    m_prompter.showAlert(alert, Modality::Application, [this](int) { m_system.terminate(); });
}

void Startup::foundDriver(const MasterServiceProperties& properties)
{
    if (properties.cloud) {
        m_managedByCloud = booleanOrNo(*properties.cloud);
        if (m_managedByCloud)
            m_windows.removeMenuItems(cloudMenuRemovals());
    }
    if (!hasPDB(properties.pbd)) {
        fatal("DATAFILENOTFOUND");
        return;
    }
    m_firstRun = properties.firstRun ? booleanOrNo(*properties.firstRun) : false;
    if (m_firstRun) {
        m_windows.showFirstRun();
        return;
    }
    // A driver reported again after a login must not bring the login window back.
    if (!m_isLoggedIn)
        m_windows.showLogin();
}

void Startup::createFirstUser()
{
    // Called before the flag is cleared, because the window needs to be told that this is the
    // first run.
    m_windows.showMainInterface(std::nullopt, m_firstRun);
    if (m_firstRun) {
        m_firstRun = false;
        m_isAdmin = true;
    }
    m_windows.menuStateChanged();
}

void Startup::loggedIn(Login login)
{
    m_isAdmin = login.isAdmin;
    m_isLoggedIn = true;
    const bool firstRun = m_firstRun;
    m_firstRun = false;
    // In first run the user counts as an administrator, whatever the driver answered.
    if (firstRun)
        m_isAdmin = true;
    m_windows.showMainInterface(std::move(login), firstRun);
    m_windows.menuStateChanged();
}

void Startup::setCheckingForUpdates(bool checking)
{
    m_checkingForUpdates = checking;
    m_windows.menuStateChanged();
}

bool Startup::menuEnabled(MenuAction action, bool settingsWindowWithoutSheet) const
{
    switch (action) {
    case MenuAction::Import:
    case MenuAction::Export:
        return m_isAdmin && settingsWindowWithoutSheet;
    case MenuAction::ShowLogin:
        return false;
    case MenuAction::CheckForUpdates:
        return !m_searching && !m_checkingForUpdates;
    case MenuAction::ShowLocalHelp:
        return !m_searching;
    case MenuAction::Other:
        return true;
    }
    return true;
}

LoginPresenter::LoginPresenter(std::shared_ptr<DriverAccess> driver, Prompter& prompter, SystemActions& system,
    std::function<void(Login)> loggedIn)
    : m_driver(std::move(driver)), m_prompter(prompter), m_system(system), m_loggedIn(std::move(loggedIn))
{
}

std::string LoginPresenter::versionText()
{
    const std::string version = Bundle::main().stringForInfoDictionaryKey("CFBundleVersion");
    if (version.empty())
        return {};
    return localized("Version ") + version;
}

void LoginPresenter::windowDidLoad()
{
    if (auto service = m_driver->masterService(); service && service->cloud && service->cloud->isBoolean())
        m_managedByCloud = service->cloud->boolValue();
}

bool LoginPresenter::ok(std::string user, std::string password)
{
    std::string name = precomposed(user);
    std::string secret = precomposed(password);
    wipe(password);
    bool isAdmin = false;
    const int result = m_driver->authenticate(name, secret, &isAdmin);
    if (result == 0) {
        // Set before the callback, so that closing the login window from there does not quit the
        // application.
        m_goodLogin = true;
        m_tryCount = 0;
        Login login;
        login.credentials = std::make_shared<Credentials>(std::move(name), std::move(secret));
        login.isAdmin = isAdmin;
        m_loggedIn(std::move(login));
        return true;
    }
    wipe(secret);
    m_goodLogin = false;
    m_tryCount += 1;
    m_system.beep();
    // Failures one and two give a warning; the third makes the count 3, and dismissing that alert
    // quits. A good login resets the count.
    const bool tooMany = m_tryCount > 2;
    Alert alert;
    alert.style = tooMany ? AlertStyle::Critical : AlertStyle::Warning;
    alert.message = localized(tooMany ? "Too many login attempts. Quitting." : "That password is incorrect!");
    alert.buttons = { localized("OK") };
    m_prompter.showAlert(alert, Modality::Sheet, [this](int) {
        if (m_tryCount > 2)
            m_system.terminate();
    });
    return false;
}

void LoginPresenter::windowShouldClose()
{
    if (!m_goodLogin)
        m_system.terminate();
}

} // namespace qsx::control
