#pragma once
// The settings window's logic: the model read from the driver's data block (settings, product users,
// volumes), the edited mark, the write of everything back with the logged-in user's credentials
// (Apply, Restart, the unsaved-changes alert), the user sheets, closing with unsaved changes and the
// rules of switching tabs. The widgets show the model and call in here; nothing here knows a widget.
//
// Write rules kept here:
//   - Apply and Restart are possible only after a good load: a window whose load failed shows empty
//     lists, and writing them would reset the settings and volumes.
//   - Every edit marks the window edited, text fields included, so closing never drops an edit
//     silently.
//   - After a write the credentials follow the logged-in user (found by uuid) when that user's name or
//     password was changed.
#include "hfsplus/legacy-admin-app/core/AppServices.h"
#include "hfsplus/legacy-admin-app/core/Credentials.h"
#include "hfsplus/legacy-admin-app/core/DriverAccess.h"
#include "hfsplus/legacy-admin-app/core/UserManagement.h"

#include "platform/core/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qsx::control {

// Tab identifiers.
inline constexpr const char* kTabBootOptions = "1";
inline constexpr const char* kTabKeepvaults = "3";
inline constexpr const char* kTabUsers = "5";
inline constexpr const char* kTabUserMapping = "7";

// The code of a write that the Keepvault step refused or that was cancelled: nothing is shown.
inline constexpr int kSaveStopped = 5;

// What the settings window shows, as the widgets do it.
class SettingsWindowUi {
public:
    virtual ~SettingsWindowUi() = default;
    // The model was replaced or a list changed: show it again.
    virtual void modelChanged() = 0;
    // The edited mark or the enabling of the buttons changed.
    virtual void stateChanged() = 0;
    virtual void selectTab(const std::string& id) = 0;
    virtual void closeWindow() = 0;
    // The answer to a quit that waits for the unsaved-changes alert.
    virtual void replyToApplicationShouldTerminate(bool terminate) = 0;
};

// The window's neighbours that other parts of the application bring: the Keepvault list, the
// schedules and the user-folder mapping. The defaults stand for "nothing pending".
class SettingsNeighbours {
public:
    virtual ~SettingsNeighbours() = default;
    // Runs the pending Keepvault tasks; false: refused or cancelled (the write stops).
    virtual bool applyKeepvaultChanges() { return true; }
    virtual bool keepvaultHasPendingEdits() { return false; }
    virtual void keepvaultWritten() { }
    // Writes the schedules' deletions, edits and additions; *changed when any was written.
    virtual int writeSchedules(const Credentials&, bool* changed)
    {
        *changed = false;
        return 0;
    }
    // The data block's Keepvaults, given at every load; what the write stores of them.
    virtual void keepvaultsLoaded(const Dictionary&, const Array&) { }
    virtual void keepvaultsToWrite(Dictionary*, Array*) { }
    // After a good write: the user-folder moves. After Apply: whether result sheets are shown instead
    // of "Data Saved.".
    virtual void afterSave() { }
    virtual bool showSaveResults() { return false; }
    virtual bool buildComponentPaths() { return true; }
    virtual bool userMappingChanged() { return false; }
    // Adds the Keepvaults the data block asks for at first run to the list; true when none was missing
    // (the first-run flags are then only cleared in the stored block).
    virtual bool addInitialKeepvaults() { return false; }
};

// Whether the settings about to be written differ from the stored block in what the policy covers:
// the four display flags, the Remote Desktop field, the product users (a stored user that no longer
// exists with its name and uuid, a new user, a changed password or administrator flag) and the volumes'
// frozen flags (matched by uuid).
bool policyDiffers(const QSXData& stored, const Dictionary& settings, const Array& users, const Array& drives);

// The product users' table cell: "%@ %@" of the name and, for an administrator, "(Admin)".
std::string userDisplayName(const Dictionary& user);

class SettingsSession {
public:
    SettingsSession(std::shared_ptr<DriverAccess> driver, SettingsWindowUi& ui, UserSheet& userSheet,
        Prompter& prompter, SystemActions& system, std::shared_ptr<SettingsNeighbours> neighbours = nullptr);

    // The logged-in user (absent in first run until the first administrator exists).
    void setLogin(std::shared_ptr<Credentials> credentials, bool isAdmin);
    const Credentials& credentials() const { return *m_credentials; }

    // Set-up: loads the model, reads the policy flags and the frozen state.
    void windowDidLoad();
    void loadData();
    bool loaded() const { return m_loaded; }

    const Dictionary& settings() const { return m_settings; }
    const Array& users() const { return m_users; }
    const Array& drives() const { return m_drives; }
    std::optional<std::uint32_t> oldHowManyTimes() const { return m_oldHowManyTimes; }

    // Edits; each marks the window edited.
    void setSetting(const std::string& key, const Value& value);
    void setDriveFrozen(const std::string& uuid, bool frozen);
    // The "Restart Instead of Log Out" box: the reminder when it is switched on.
    void setRestartInsteadOfLogout(bool on);

    bool isEdited() const { return m_edited; }
    void markEdited();
    // After the uninstall: nothing is left to save, so quitting asks nothing.
    void forgetEdits();

    bool allowLocalChanges() const { return m_allowLocalChanges; }
    bool managedByCloud() const { return m_managedByCloud; }
    bool isAdmin() const { return m_isAdmin; }
    bool firstRun() const { return m_firstRun; }
    // Thawed: the uninstall is possible and the state shows "THAWED"; nullopt when no driver answered.
    std::optional<bool> frozen() const { return m_frozen; }

    // Enabling.
    bool canApply() const { return m_loaded; }
    bool canEditUsers() const { return m_isAdmin && m_allowLocalChanges; }

    // The write sequence; 0, kSaveStopped or a driver code.
    int saveData();
    void apply();
    void restart();

    void addUser();
    void editUser(const std::string& uuid);
    void deleteUser(const std::string& uuid);
    void doFirstRun();
    // After a login: the Keepvaults the stored block asks for at first run, on the Keepvaults tab.
    void createInitialKeepvaults();

    // Closing and quitting.
    bool windowShouldClose();
    // The application's quit: true to end now; false when the quit waits for the alert's answer.
    bool applicationShouldTerminate();

    // Tab switching: whether to go from `current` to `target` (the alert for pending Keepvault or
    // mapping edits is shown while the switch goes on).
    bool tabShouldSelect(const std::string& current, const std::string& target);

    // After a login: the warning when the startup volume is not protected.
    void coreStorageWarning();

private:
    void finishedUserAction(const UserActionResult& result);
    void showSaveChangesAlert();
    void showWriteError(int code);
    void showInfo(const std::string& message);
    void refreshCredentials();
    void saveDataWithTest();
    std::optional<std::string> loginUuid() const;

    std::shared_ptr<DriverAccess> m_driver;
    SettingsWindowUi& m_ui;
    Prompter& m_prompter;
    SystemActions& m_system;
    std::shared_ptr<SettingsNeighbours> m_neighbours;
    UserManagement m_userManagement;
    std::shared_ptr<Credentials> m_credentials = std::make_shared<Credentials>();
    std::string m_loginUuid;

    Dictionary m_settings;
    Array m_users;
    Array m_drives;
    Dictionary m_webAgentData;
    Dictionary m_globalKeepvault;
    Array m_userKeepvaults;
    std::optional<std::uint32_t> m_oldHowManyTimes;

    bool m_loaded = false;
    bool m_edited = false;
    bool m_allowLocalChanges = true;
    bool m_managedByCloud = false;
    bool m_isAdmin = false;
    bool m_firstRun = false;
    bool m_shouldTerminateCalled = false;
    bool m_didMapFetch = false;
    std::optional<bool> m_frozen;
};

} // namespace qsx::control
