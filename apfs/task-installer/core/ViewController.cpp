/*
 * Drives the four wizard steps, from the choice of task sets through the credentials for each to
 * the result. next dispatches on m_step; each step's handler checks its input and either reports a
 * problem and stays, or moves on through setStep. Alerts answer through callbacks, so the
 * introduction's path continues in the alertDidEnd methods. After the last credentials step,
 * installTasks passes the collected values to the installer and keeps its outcome for step 4.
 * State changes are announced with the changed signal, after which the titles and flags can be
 * read again.
 */
#include "apfs/task-installer/core/ViewController.h"

#include "platform/core/Bundle.h"
#include "platform/core/Log.h"
#include "platform/services/workspace/Workspace.h"
#include "apfs/task-installer/core/RemoteDesktop.h"
#include "apfs/task-installer/core/TaskTemplateMerging.h"

#include <algorithm>

namespace qsx::tasks {

namespace {

std::string localized(const char* key)
{
    return Bundle::main().localizedString(key);
}

bool isMissingOrEmpty(const std::optional<std::string>& text)
{
    return !text || text->empty();
}

// Runs `source`; a failure is logged with `format` ("... : (%ld) %{public}@") and reported.
bool runQuitScript(const char* source, const char* format)
{
    const auto error = workspace::executeAppleScript(source);
    if (!error)
        return true;
    // An entry missing from the error leaves its default, so the log line is written in any case.
    std::int64_t number = 0;
    std::string message;
    if (auto it = error->find("NSAppleScriptErrorNumber"); it != error->end())
        number = it->second.int64Value();
    if (auto it = error->find("NSAppleScriptErrorMessage"); it != error->end() && it->second.string())
        message = *it->second.string();
    tasksLog().error(format, number, message);
    return false;
}

} // namespace

ViewController::ViewController(WizardWindow& window, WizardSystem& system, Installer installer, QObject* parent)
    : QObject(parent)
    , m_window(window)
    , m_system(system)
    , m_installer(std::move(installer))
{
}

void ViewController::viewDidLoad()
{
    // Relaunching at the next login has no counterpart here; the link text and the box's colour are the
    // view's.
    setStep(1);
}

// The step is stored before the signal goes out, so slots that ask for titles or buttons get those
// of the new step.
void ViewController::setStep(int step)
{
    m_step = step;
    Q_EMIT changed();
}

std::string ViewController::stepTitle() const
{
    switch (m_step) {
    case 1:
        return localized("Introduction");
    case 2:
        return localized("Quiescor tasks for APFS");
    case 3:
        return localized("Quiescor tasks for HFS+");
    case 4:
        return localized("Done");
    }
    return {};
}

std::string ViewController::nextButtonTitle() const
{
    // The title follows the same flag that next uses in step 4 to choose between restarting and
    // quitting.
    if (m_step == 4)
        return localized(m_restartRequired ? "Restart" : "Quit");
    if (m_step >= 1 && m_step <= 3)
        return localized("Continue");
    return {};
}

std::string ViewController::nextButtonHelpTag() const
{
    if (m_step >= 1 && m_step <= 3)
        return localized("Continue to the next step");
    return {};
}

bool ViewController::enablePrevious() const
{
    return m_step == 2 || m_step == 3;
}

void ViewController::installCheckBoxSelected(bool apfsOn, bool hfsPlusOn)
{
    m_installAPFS = apfsOn;
    m_installHFSPlus = hfsPlusOn;
    // With neither box on there is no step to go to, and this flag makes next do nothing.
    m_continueEnabled = apfsOn || hfsPlusOn;
    Q_EMIT changed();
}

void ViewController::setUseQSPassword(bool on)
{
    m_useQSPassword = on;
    Q_EMIT changed();
}

void ViewController::next()
{
    // A disabled Continue button sends nothing; callers other than the button get the same answer.
    if (!m_continueEnabled)
        return;
    // When the window does not end editing, the wizard stays where it is and no field is checked.
    if (!m_window.endEditing())
        return;
    switch (m_step) {
    case 1:
        nextFromIntroduction();
        break;
    case 2:
        nextFromAPFS();
        break;
    case 3:
        nextFromHFSPlus();
        break;
    case 4:
        if (m_restartRequired)
            m_system.requestRestart();
        else
            m_system.terminate();
        break;
    }
}

void ViewController::previous()
{
    if (!m_window.endEditing())
        return;
    // Step 3 goes back to the introduction even when step 2 came before it. The markers of the
    // step being left are cleared before setStep emits, so they are gone when the signal arrives.
    if (m_step == 3) {
        m_invalidName = m_invalidPasswordForHFSPlus = m_cantVerifyForHFSPlus = false;
        setStep(1);
    } else if (m_step == 2) {
        m_invalidPasswordForAPFS = m_cantVerifyForAPFS = false;
        setStep(1);
    }
}

void ViewController::nextFromIntroduction()
{
    // The restart warning comes before the check for a running Remote Desktop. If both apply, the
    // user sees two alerts one after the other, the second opened from the first one's callback.
    if (isARDSandboxed() && (m_installAPFS || m_installHFSPlus)) {
        WizardAlert alert;
        alert.message = localized("Restart required after install.");
        alert.informativeText = localized(
            "You must restart your computer after installing Quiescor tasks for Apple Remote Desktop. Are you sure you want to install the tasks now?");
        alert.buttons = { localized("Continue Installation"), localized("Cancel") };
        // The callback captures this, so the window must not invoke it after the controller is
        // destroyed.
        m_window.showAlert(alert, [this](int response) { alertDidEndForARDSandboxed(response); });
        return;
    }
    if (isARDRunning()) {
        showQuitAlert();
        return;
    }
    nextButtonSelectedFromIntroduction();
}

void ViewController::alertDidEndForARDSandboxed(int response)
{
    if (response != kAlertFirstButtonReturn)
        return;
    // Asked only now, after the answer, because Remote Desktop may have been opened or quit while
    // the alert was up.
    if (isARDRunning())
        showQuitAlert();
    else
        nextButtonSelectedFromIntroduction();
}

void ViewController::showQuitAlert()
{
    WizardAlert alert;
    alert.message = localized("Apple Remote Desktop is open.");
    alert.informativeText = localized("QUIT_ARD_INFORMATIVE_TEXT");
    alert.buttons = { localized("Quit Remote Desktop"), localized("Don't Quit") };
    m_window.showAlert(alert, [this](int response) { alertDidEndForARDRunning(response); });
}

void ViewController::alertDidEndForARDRunning(int response)
{
    // Any other answer leaves the wizard on the introduction, with nothing installed.
    if (response != kAlertFirstButtonReturn)
        return;
    // The installers refuse to work while Remote Desktop still runs, so a failed quit only shows on the
    // Done step; the wizard goes on either way.
    if (isARDRunning()) {
        // Quiescor Remote is asked to quit first, and not running counts as having quit. If its
        // script fails, Remote Desktop is not asked at all.
        const bool remoteQuit = !isApplicationRunning(kQuiescorRemoteBundleIdentifier)
            || runQuitScript("tell application \"Quiescor Remote\" to quit", "Error quitting Quiescor Remote : (%ld) %{public}@");
        if (remoteQuit)
            runQuitScript("tell application \"Remote Desktop\" to quit", "Error quitting ARD : (%ld) %{public}@");
    }
    nextButtonSelectedFromIntroduction();
}

// With both boxes on, step 2 comes first and leads to step 3 itself; with only HFS+ on, step 2 is
// skipped.
void ViewController::nextButtonSelectedFromIntroduction()
{
    if (m_installAPFS)
        setStep(2);
    else if (m_installHFSPlus)
        setStep(3);
}

void ViewController::nextFromAPFS()
{
    // Without the password option the fields are not looked at, so leftover text in them cannot
    // hold up the wizard.
    if (m_useQSPassword) {
        const auto password = m_window.fieldText(WizardField::PasswordForAPFS);
        if (isMissingOrEmpty(password)) {
            // Only this step's two markers change; the HFS+ ones are passed through as they are.
            setMarkers(true, false, m_invalidName, m_invalidPasswordForHFSPlus, m_cantVerifyForHFSPlus);
            m_window.focusField(WizardField::PasswordForAPFS);
            showAlert("Password missing.", "Please enter a Quiescor password.");
            return;
        }
        // Compares optionals, so a verify field without a value also counts as a mismatch, the
        // password being known to hold text here.
        if (password != m_window.fieldText(WizardField::VerifyForAPFS)) {
            setMarkers(false, true, m_invalidName, m_invalidPasswordForHFSPlus, m_cantVerifyForHFSPlus);
            m_window.focusField(WizardField::PasswordForAPFS);
            showAlert("Password could not be verified.", "The password could not be verified. Please re-enter and verify the password.");
            return;
        }
        setMarkers(false, false, m_invalidName, m_invalidPasswordForHFSPlus, m_cantVerifyForHFSPlus);
    }
    if (m_installHFSPlus)
        setStep(3);
    else
        taskInstallSucessFullyMessage();
}

void ViewController::nextFromHFSPlus()
{
    // Name, password and verification are checked in that order, and the first problem ends the
    // attempt. Only one HFS+ marker is therefore set at a time.
    if (isMissingOrEmpty(m_window.fieldText(WizardField::UserNameForHFSP))) {
        setMarkers(m_invalidPasswordForAPFS, m_cantVerifyForAPFS, true, false, false);
        m_window.focusField(WizardField::UserNameForHFSP);
        showAlert("Name missing.", "Please enter a name for the Quiescor Administrator.");
        return;
    }
    const auto password = m_window.fieldText(WizardField::PasswordForHFSP);
    if (isMissingOrEmpty(password)) {
        setMarkers(m_invalidPasswordForAPFS, m_cantVerifyForAPFS, false, true, false);
        m_window.focusField(WizardField::PasswordForHFSP);
        showAlert("Password missing.", "Please enter a password for the Quiescor Administrator.");
        return;
    }
    if (password != m_window.fieldText(WizardField::VerifyForHFSP)) {
        setMarkers(m_invalidPasswordForAPFS, m_cantVerifyForAPFS, false, false, true);
        m_window.focusField(WizardField::PasswordForHFSP);
        showAlert("Password could not be verified.", "The password could not be verified. Please re-enter and verify the password.");
        return;
    }
    // The HFS+ markers are not cleared on this path; the wizard goes straight to installing and
    // the Done step.
    taskInstallSucessFullyMessage();
}

void ViewController::taskInstallSucessFullyMessage()
{
    // Has to come before setStep, whose signal makes the Done step's title and messages due:
    // restart flag and lines must already be stored.
    installTasks();
    setStep(4);
}

void ViewController::installTasks()
{
    InstallerInputs inputs;
    inputs.installAPFS = m_installAPFS;
    inputs.installHFSPlus = m_installHFSPlus;
    inputs.useQSPassword = m_useQSPassword;
    // Handed over whether or not the option is on; the merge uses it only together with
    // useQSPassword.
    inputs.passwordForApfs = m_passwordForApfs;
    inputs.username = m_username;
    inputs.password = m_password;
    // The passwords go to the installer as typed: quoting them for the tasks' shell scripts is its work.
    const InstallerOutcome outcome = m_installer ? m_installer(inputs) : InstallerOutcome {};
    // With no installer set the outcome is a default one, so no restart is asked for and both
    // lines are empty.
    m_restartRequired = outcome.restartRequired;
    m_installMessage = outcome.installMessage;
    m_secondInstallMessage = outcome.secondInstallMessage;
}

void ViewController::showAlert(const char* message, const char* informativeText)
{
    WizardAlert alert;
    alert.message = localized(message);
    alert.informativeText = localized(informativeText);
    alert.buttons = { localized("OK") };
    // The answer has no effect: the wizard has already stayed on its step when the alert opens.
    m_window.showAlert(alert, [](int) { });
}

// Sets all five markers and then emits once, so slots do not see a mix of old and new ones.
// Callers pass the current value for a marker they want to keep.
void ViewController::setMarkers(bool invalidPasswordForAPFS, bool cantVerifyForAPFS, bool invalidName, bool invalidPasswordForHFSPlus,
    bool cantVerifyForHFSPlus)
{
    m_invalidPasswordForAPFS = invalidPasswordForAPFS;
    m_cantVerifyForAPFS = cantVerifyForAPFS;
    m_invalidName = invalidName;
    m_invalidPasswordForHFSPlus = invalidPasswordForHFSPlus;
    m_cantVerifyForHFSPlus = cantVerifyForHFSPlus;
    Q_EMIT changed();
}

} // namespace qsx::tasks
