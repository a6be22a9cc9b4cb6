/*
 * Holds the settings window's model between the driver and the user interface. A load fills the
 * settings, users, drives and keepvaults; edits change these copies and raise m_edited; a save
 * sends them back and clears it. Apply, restart and saving on close all go through saveData, which
 * refuses to write before a load has succeeded. Keepvaults, schedules and user mapping are left to
 * the neighbours, which must be asked in a fixed order during a save. The login in m_credentials
 * authorizes the writes and is updated when a save changes that user's name or password.
 */
#include "hfsplus/legacy-admin-app/core/SettingsSession.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"

#include "QSXDataObject.h"

#include "platform/core/Errors.h"
#include "platform/core/Uuid.h"

#include <cstring>
#include <set>
#include <utility>

namespace qsx::control {

namespace {

const char* const kReadingMessage = "Encountered a problem when reading data, the error code is";
const char* const kWritingMessage = "Encountered a problem when writing data, the error code is";

// A missing key counts as off, so an absent flag equals a stored 0.
bool flagOf(const Dictionary& dictionary, std::string_view key)
{
    const Value* value = find(dictionary, key);
    return value && value->boolValue();
}

// The length is bounded by the field's size because a name that fills the field may have no
// terminating zero.
std::string fieldText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

} // namespace

// Tells whether the window's model departs from the stored block in a way that counts as a policy
// change; saveData turns a true answer into the policyChanged flag. Values not compared here, such
// as the keepvaults, do not raise it.
bool policyDiffers(const QSXData& stored, const Dictionary& settings, const Array& users, const Array& drives)
{
    if ((stored.hideFrozenIcon != 0) != flagOf(settings, "hideFrozenIcon")
        || (stored.hideThawedIcon != 0) != flagOf(settings, "hideThawedIcon")
        || (stored.restartInsteadOfLogoff != 0) != flagOf(settings, "restartInsteadOfLogoff")
        || (stored.dontBadgeFrozenPartitions != 0) != flagOf(settings, "dontBadgeFrozenPartitions"))
        return true;
    // The stored byte joins the switch and the choice: 0 means off, otherwise it is the choice
    // plus one. With the status on, choice 2 is compared as 3 and a missing choice as 1.
    std::uint8_t ardField = 0;
    if (flagOf(settings, "ardInfoFieldStatus")) {
        const Value* field = find(settings, "ardInfoField");
        ardField = static_cast<std::uint8_t>((field ? field->uint64Value() : 0) + 1);
    }
    if (ardField != stored.ardInfoField)
        return true;

    // Users: every stored slot (up to the first with an empty name) must still be there with its name,
    // uuid and administrator flag; every user must be a stored one; a password typed in is a change.
    std::set<std::pair<std::string, std::string>> storedUsers;
    std::size_t storedCount = 0;
    for (const User& slot : stored.users) {
        const std::string name = fieldText(slot.name, sizeof(slot.name));
        if (name.empty())
            break;
        ++storedCount;
        const std::string uuid = Uuid::fromRaw(slot.uuid).string();
        bool kept = false;
        for (const Value& value : users) {
            const Dictionary* user = value.dictionary();
            // All three must match on the same entry, so a renamed user or a changed administrator
            // flag counts as a difference even though the uuid is still there.
            if (user && stringOf(*user, "name") == name && stringOf(*user, "uuid") == uuid
                && flagOf(*user, "isAdmin") == (slot.isAdmin != 0)) {
                kept = true;
                break;
            }
        }
        if (!kept)
            return true;
    }
    // The loop above has found each stored user in the list, so what remains to detect is an added
    // one, which shows as a different count.
    if (users.size() != storedCount)
        return true;
    // The key's presence is enough: typing the old password again also counts as a change.
    // saveData removes the key after a successful write, so the next comparison does not see it.
    for (const Value& value : users)
        if (const Dictionary* user = value.dictionary(); user && find(*user, "password"))
            return true;

    for (const VolInfo& volume : stored.volume) {
        // An unused slot is skipped rather than ending the loop, since used volumes may follow it.
        if (volume.bsd_name[0] == 0 && volume.apple_name[0] == 0)
            continue;
        const std::string uuid = Uuid::fromRaw(volume.uuid).string();
        for (const Value& value : drives) {
            const Dictionary* drive = value.dictionary();
            // Drives are paired by uuid. A volume present on one side only is no difference; what
            // counts is a frozen state that disagrees.
            if (drive && stringOf(*drive, "uuid") == uuid && flagOf(*drive, "isFrozen") != (volume.isFrozen != 0))
                return true;
        }
    }
    return false;
}

std::string userDisplayName(const Dictionary& user)
{
    return stringOf(user, "name") + " " + (flagOf(user, "isAdmin") ? localized("(Admin)") : std::string());
}

SettingsSession::SettingsSession(std::shared_ptr<DriverAccess> driver, SettingsWindowUi& ui, UserSheet& userSheet,
    Prompter& prompter, SystemActions& system, std::shared_ptr<SettingsNeighbours> neighbours)
    : m_driver(std::move(driver))
    , m_ui(ui)
    , m_prompter(prompter)
    , m_system(system)
    , m_neighbours(neighbours ? std::move(neighbours) : std::make_shared<SettingsNeighbours>())
    , m_userManagement(userSheet, prompter, system)
{
}

// Null credentials keep the ones already held, so the administrator state can change alone. The
// uuid is looked up among the loaded users; when the login comes before the load, loadData looks
// it up instead.
void SettingsSession::setLogin(std::shared_ptr<Credentials> credentials, bool isAdmin)
{
    if (credentials)
        m_credentials = std::move(credentials);
    m_isAdmin = isAdmin;
    if (const auto uuid = loginUuid())
        m_loginUuid = *uuid;
    m_ui.stateChanged();
}

// Matches by name, which is all the login gives. The uuid is remembered because the name may be
// edited afterwards, and refreshCredentials must still find the same user.
std::optional<std::string> SettingsSession::loginUuid() const
{
    for (const Value& value : m_users)
        if (const Dictionary* user = value.dictionary(); user && stringOf(*user, "name") == m_credentials->user())
            return stringOf(*user, "uuid");
    return std::nullopt;
}

void SettingsSession::windowDidLoad()
{
    loadData();
    bool inUse = false;
    // Both answers are needed: if either call fails, the two policy members keep their earlier
    // values. A policy in use but not enforced still allows local changes.
    if (m_driver->isPolicyInUse(&inUse) == 0) {
        bool enforced = false;
        if (m_driver->isPolicyEnforced(&enforced) == 0) {
            m_allowLocalChanges = !enforced;
            m_managedByCloud = inUse;
        }
    }
    // Stays without a value when no driver answers, which tabShouldSelect treats as not thawed.
    m_frozen = m_driver->masterIsFrozen();
    m_ui.modelChanged();
    m_ui.stateChanged();
}

void SettingsSession::loadData()
{
    QSXDataObject object;
    const int code = m_driver->readData(object.qsxdata());
    // Leaves before any member is touched, so a failed load neither clears the model nor sets
    // m_loaded.
    if (code != 0) {
        m_system.log(messageWithCode(kReadingMessage, static_cast<std::uint32_t>(code)));
        m_ui.stateChanged();
        return;
    }
    m_settings = object.thawData();
    m_users = object.users();
    m_drives = object.drives();
    m_webAgentData = object.webAgentData();
    m_globalKeepvault = object.globalKeepvault();
    m_userKeepvaults = object.userKeepvaults();
    // The neighbours receive the keepvaults as just read, before the interface is told to redraw
    // from the model.
    m_neighbours->keepvaultsLoaded(m_globalKeepvault, m_userKeepvaults);
    if (const Value* count = find(m_settings, "howManyTimes"))
        m_oldHowManyTimes = static_cast<std::uint32_t>(count->uint64Value());
    m_loaded = true;
    if (const auto uuid = loginUuid())
        m_loginUuid = *uuid;
    m_ui.modelChanged();
    m_ui.stateChanged();
}

// Drops the marks of pending edits without restoring any value; the model keeps what it holds
// until the next load.
void SettingsSession::forgetEdits()
{
    m_neighbours->keepvaultWritten();
    m_edited = false;
    m_ui.stateChanged();
}

void SettingsSession::markEdited()
{
    // Further edits return here, so the interface hears about the change from clean to edited once
    // and not at each keystroke.
    if (m_edited)
        return;
    m_edited = true;
    m_ui.stateChanged();
}

void SettingsSession::setSetting(const std::string& key, const Value& value)
{
    m_settings[key] = value;
    markEdited();
}

// A uuid that matches no drive changes nothing and does not mark the window as edited.
void SettingsSession::setDriveFrozen(const std::string& uuid, bool frozen)
{
    for (Value& value : m_drives) {
        Dictionary* drive = value.dictionary();
        if (drive && stringOf(*drive, "uuid") == uuid) {
            (*drive)["isFrozen"] = frozen;
            markEdited();
            return;
        }
    }
}

void SettingsSession::setRestartInsteadOfLogout(bool on)
{
    if (on) {
        Alert alert;
        alert.style = AlertStyle::Warning;
        alert.message
            = localized("This option requires Fast User Switching to be disabled from the System Preferences.");
        alert.buttons = { localized("OK") };
        m_system.beep();
        // The alert informs and does not ask: its answer is ignored and the setting below is
        // stored without waiting for it.
        m_prompter.showAlert(alert, Modality::Sheet, [](int) {});
    }
    setSetting("restartInsteadOfLogoff", on);
}

// Writes the model to the driver and returns 0, the first failing code, or kSaveStopped. On a
// failure m_edited stays set, so the same edits can be sent again. Callers that must write even
// without edits call markEdited first, because a clean window returns 0 at once.
int SettingsSession::saveData()
{
    if (!m_edited)
        return 0;
    // A window whose load failed holds empty lists: writing them would reset the stored block.
    if (!m_loaded)
        return kIOReturnNotReady;
    // Read again rather than kept from the load: the comparison and the policyChanged flag must
    // start from what the driver holds now.
    QSXData stored {};
    if (const int code = m_driver->readData(&stored); code != 0)
        return code;
    // Must come before keepvaultsToWrite, so that the values collected there include the edits
    // applied here. A refusal ends the save with kSaveStopped, for which the callers show no write
    // error.
    if (!m_neighbours->applyKeepvaultChanges())
        return kSaveStopped;
    m_neighbours->keepvaultsToWrite(&m_globalKeepvault, &m_userKeepvaults);

    QSXDataObject object;
    object.setThawData(m_settings);
    if (!object.setUsers(m_users))
        return kIOReturnNoMemory;
    object.setDrives(m_drives);
    object.setGlobalKeepvault(m_globalKeepvault);
    object.setUserKeepvaults(m_userKeepvaults);
    Dictionary webAgentData = m_webAgentData;
    // Carries the stored flag over, so a save without policy changes does not clear one raised
    // earlier. The work is done on a copy; the member takes it after the write has succeeded.
    webAgentData["policyChanged"] = stored.policyChanged != 0;
    object.setWebAgentData(webAgentData);

    int code = 0;
    if (m_allowLocalChanges) {
        const bool differs = policyDiffers(stored, m_settings, m_users, m_drives);
        bool schedulesChanged = false;
        // Schedules go before the block because their result decides a flag inside it. If they
        // fail, the block is not written; schedules that were accepted by then stay written.
        code = m_neighbours->writeSchedules(*m_credentials, &schedulesChanged);
        if (code == 0) {
            if (differs || schedulesChanged) {
                webAgentData["policyChanged"] = true;
                object.setWebAgentData(webAgentData);
            }
            code = m_driver->writeData(m_credentials->user(), m_credentials->password(), object);
        }
    } else {
        // With local changes disallowed the schedules are not sent and policyChanged goes back as
        // it was read, but the block itself is still written.
        code = m_driver->writeData(m_credentials->user(), m_credentials->password(), object);
    }
    if (code != 0)
        return code;
    m_webAgentData = webAgentData;
    // Must run before the loop below, which erases the typed passwords this call reads.
    if (m_isAdmin)
        refreshCredentials();
    // The passwords are stored now: the users look as a new load would show them, so that a later
    // write neither hashes them again nor counts them as changed.
    for (Value& value : m_users)
        if (Dictionary* user = value.dictionary(); user && user->erase("password"))
            (*user)["passwordsalt"] = "Not empty";
    // From here the model counts as saved. afterSave comes last, so the neighbours find the edited
    // mark already cleared.
    m_neighbours->keepvaultWritten();
    m_edited = false;
    m_ui.stateChanged();
    m_neighbours->afterSave();
    return 0;
}

void SettingsSession::showInfo(const std::string& message)
{
    Alert alert;
    alert.style = AlertStyle::Informational;
    alert.message = message;
    alert.buttons = { localized("OK") };
    m_system.beep();
    m_prompter.showAlert(alert, Modality::Sheet, [](int) {});
}

void SettingsSession::showWriteError(int code)
{
    const std::string text = messageWithCode(kWritingMessage, static_cast<std::uint32_t>(code));
    m_system.log(text);
    showInfo(text);
}

void SettingsSession::apply()
{
    if (!canApply())
        return;
    // Without this, saveData would return 0 for a window with no edits and the user would be told
    // that data was saved though nothing was sent.
    markEdited();
    const int code = saveData();
    if (code == kSaveStopped)
        return;
    // A refused login gets its own message instead of a bare error code; the edits remain pending.
    if (code == kIOReturnNotPrivileged) {
        showInfo(localized("That password is incorrect!"));
        return;
    }
    if (code != 0) {
        showWriteError(code);
        return;
    }
    // The neighbours may show the results themselves; the plain confirmation appears when they
    // answer false.
    if (!m_neighbours->showSaveResults())
        showInfo(localized("Data Saved."));
}

// Brings the login used for later writes in line with the user as just saved; otherwise the next
// write would go out with the old name or password.
void SettingsSession::refreshCredentials()
{
    // The logged-in user, by uuid; the last administrator only when that user is not known by uuid.
    const Dictionary* user = nullptr;
    if (!m_loginUuid.empty())
        if (const auto index = indexOfUser(m_users, m_loginUuid))
            user = m_users[*index].dictionary();
    // No break, so the last administrator in the list wins. When the uuid is known but its user
    // has been deleted, this fallback is skipped and the credentials stay as they are.
    if (!user && m_loginUuid.empty())
        for (const Value& value : m_users)
            if (const Dictionary* candidate = value.dictionary(); candidate && flagOf(*candidate, "isAdmin"))
                user = candidate;
    if (!user)
        return;
    const Value* name = find(*user, "name");
    const Value* password = find(*user, "password");
    if (name && name->string() && password && password->string()) {
        // A password is in the entry when it was typed since the last load or save. Without one,
        // the branch below can still take over a new name and keeps the known password.
        if (*name->string() != m_credentials->user() || *password->string() != m_credentials->password())
            m_credentials->set(*name->string(), *password->string());
    } else if (name && name->string() && *name->string() != m_credentials->user()) {
        m_credentials->setUser(*name->string());
    }
}

void SettingsSession::restart()
{
    if (!canApply())
        return;
    markEdited();
    const int code = saveData();
    if (code == kSaveStopped)
        return;
    if (code != 0) {
        showWriteError(code);
        return;
    }
    // Keepvault edits still pending after the save hold the restart back, as restarting would
    // interrupt them.
    if (!m_neighbours->keepvaultHasPendingEdits())
        m_system.restartComputer();
}

void SettingsSession::addUser()
{
    // The user list is changed in place and the outcome arrives in finishedUserAction, which also
    // handles the first run. The callback holds this session's address, so the session must still
    // exist when it runs.
    m_userManagement.addUser(
        m_users, kMaxProductUsers, [this](UserActionResult result) { finishedUserAction(result); });
}

void SettingsSession::editUser(const std::string& uuid)
{
    if (!m_isAdmin)
        return;
    m_userManagement.editUser(m_users, uuid, [this](UserActionResult result) { finishedUserAction(result); });
}

void SettingsSession::deleteUser(const std::string& uuid)
{
    m_userManagement.deleteUser(m_users, uuid, [this](UserActionResult result) { finishedUserAction(result); });
}

// Runs the first-run creation of keepvaults when either stored flag is set, then writes the model
// back. It does not go through saveData, so m_edited is neither needed nor cleared.
void SettingsSession::createInitialKeepvaults()
{
    QSXData stored {};
    if (m_driver->readData(&stored) != 0 || (stored.createKVOnFirstRun == 0 && stored.createUserKVOnFirstRun == 0))
        return;
    m_ui.selectTab(kTabKeepvaults);
    // A false answer leaves the stored block as it is, so the flags remain and the creation is
    // offered again the next time this is called.
    if (!m_neighbours->addInitialKeepvaults())
        return;
    // Nothing is left to make: the window's values go back to the driver. The first-run flags go back as
    // the window's model holds them: the driver keeps a flag only where both the stored block and the
    // write set it, so a write can clear them but never set them; while nothing was missing they stay set
    // and this write repeats at the next login (an account made later is then still offered one).
    if (m_driver->readData(&stored) != 0)
        return;
    m_neighbours->keepvaultsToWrite(&m_globalKeepvault, &m_userKeepvaults);
    QSXDataObject object;
    object.setThawData(m_settings);
    if (!object.setUsers(m_users))
        return;
    object.setDrives(m_drives);
    object.setGlobalKeepvault(m_globalKeepvault);
    object.setUserKeepvaults(m_userKeepvaults);
    int code = m_driver->writeData(m_credentials->user(), m_credentials->password(), object);
    bool schedulesChanged = false;
    // Sent after the block has been accepted. A failure of either write reaches the same message
    // below, and the keepvault edits are then not marked as written.
    if (code == 0)
        code = m_neighbours->writeSchedules(*m_credentials, &schedulesChanged);
    if (code == 0) {
        m_neighbours->keepvaultWritten();
        return;
    }
    const std::string text = messageWithCode(kWritingMessage, static_cast<std::uint32_t>(code), true);
    m_system.log(text);
    showInfo(text);
}

void SettingsSession::doFirstRun()
{
    // Stays set until a user has been accepted, so that finishedUserAction asks again after a
    // refused entry.
    m_firstRun = true;
    m_ui.selectTab(kTabUsers);
    addUser();
}

// Common end of adding, editing and deleting a user. Outside the first run, a failed or cancelled
// action leaves the model and the edited mark untouched.
void SettingsSession::finishedUserAction(const UserActionResult& result)
{
    if (result.result != 0) {
        if (m_firstRun) {
            // Without a first administrator there is nothing to administer: Cancel ends the
            // application; a refused entry (names, passwords) asks again.
            if (result.cancelled)
                m_system.terminate();
            else
                addUser();
        }
        return;
    }
    m_firstRun = false;
    m_isAdmin = true;
    // An add that leaves exactly one user means the list was empty: this is the first
    // administrator, whose name and password become the login for the coming write.
    if (result.added && m_users.size() == 1) {
        const Dictionary& user = *m_users.front().dictionary();
        m_credentials->set(stringOf(user, "name"), stringOf(user, "password"));
        m_loginUuid = stringOf(user, "uuid");
    }
    m_ui.modelChanged();
    // Set directly because markEdited returns early when an edit is already pending, and the
    // interface must still hear of the new administrator state.
    m_edited = true;
    m_ui.stateChanged();
}

// With unsaved edits the answer is false for now; the alert's buttons decide later and send the
// delayed reply to the application.
bool SettingsSession::windowShouldClose()
{
    if (!m_edited)
        return true;
    m_shouldTerminateCalled = true;
    showSaveChangesAlert();
    return false;
}

bool SettingsSession::applicationShouldTerminate() { return windowShouldClose(); }

void SettingsSession::showSaveChangesAlert()
{
    Alert alert;
    alert.style = AlertStyle::Warning;
    alert.message = localized("You have unsaved changes. Do you wish to save them?");
    alert.informativeText = localized("If you don't save your changes they will be lost.");
    alert.buttons = { localized("Save"), localized("Cancel"), localized("Don't Save") };
    m_system.beep();
    m_prompter.showAlert(alert, Modality::Sheet, [this](int button) {
        // Button numbers follow the order of the list above: 0 is Save, 1 is Cancel, and 2, Don't
        // Save, takes the default branch.
        switch (button) {
        case 0:
            saveDataWithTest();
            break;
        case 1:
            if (m_shouldTerminateCalled) {
                // Cleared before the reply, here and in the other branches, so that one request to
                // quit is answered once.
                m_shouldTerminateCalled = false;
                m_ui.replyToApplicationShouldTerminate(false);
            }
            break;
        default:
            // Cleared before the window closes, so that a further close check finds nothing to
            // save and does not ask again.
            m_edited = false;
            m_ui.stateChanged();
            m_ui.closeWindow();
            if (m_shouldTerminateCalled) {
                m_shouldTerminateCalled = false;
                m_ui.replyToApplicationShouldTerminate(true);
            }
            break;
        }
    });
}

void SettingsSession::saveDataWithTest()
{
    markEdited();
    const int code = saveData();
    if (m_shouldTerminateCalled) {
        m_shouldTerminateCalled = false;
        // A failed or stopped save cancels the quit; the window then stays open with its edits,
        // since closeWindow is reached after success alone.
        m_ui.replyToApplicationShouldTerminate(code == 0);
    }
    if (code == kSaveStopped)
        return;
    if (code != 0) {
        showWriteError(code);
        return;
    }
    m_ui.closeWindow();
}

bool SettingsSession::tabShouldSelect(const std::string& current, const std::string& target)
{
    bool answer = true;
    // The component paths are built on the first visit to the mapping tab. A failure keeps the tab
    // from being selected and leaves m_didMapFetch false, so the next attempt builds them again.
    if (target == kTabUserMapping && !m_didMapFetch) {
        answer = m_neighbours->buildComponentPaths();
        m_didMapFetch = answer;
    }
    // An unknown state counts as not thawed, so the question below is asked when the driver is
    // known to be thawed.
    const bool thawed = m_frozen && !*m_frozen;
    if ((current == kTabKeepvaults && thawed && m_neighbours->keepvaultHasPendingEdits())
        || (current == kTabUserMapping && thawed && m_neighbours->userMappingChanged())) {
        Alert alert;
        alert.style = AlertStyle::Warning;
        alert.message = localized("You have unsaved changes. Do you wish to save them?");
        alert.buttons = { localized("Save"), localized("Don't Save") };
        m_system.beep();
        // The answer to the tab change does not depend on this alert: the method's result comes
        // from the mapping fetch, and the button acts through the callback.
        m_prompter.showAlert(alert, Modality::Sheet, [this](int button) {
            if (button == 0) {
                m_shouldTerminateCalled = false;
                apply();
            } else if (m_shouldTerminateCalled) {
                m_shouldTerminateCalled = false;
                m_ui.replyToApplicationShouldTerminate(false);
            }
        });
    }
    return answer;
}

void SettingsSession::coreStorageWarning()
{
    Alert alert;
    alert.style = AlertStyle::Warning;
    alert.message = localized("Startup volume not protected");
    alert.informativeText = localized("CORESTORAGEWARNING");
    alert.buttons = { localized("OK") };
    m_prompter.showAlert(alert, Modality::Sheet, [](int) {});
}

} // namespace qsx::control
