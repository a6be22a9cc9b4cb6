#pragma once
// The task installer's wizard, without widgets: four steps in one box (1 Introduction, 2 the APFS
// password, 3 the HFS+ administrator, 4 Done), the field markers, the alerts in their order, quitting
// Remote Desktop by script before anything is read, and the one installation on the way into Done.
//
// The window (WizardWindow) ends field edits, gives the fields' current texts, moves the focus and
// shows the alerts as sheets; the presenter never waits for an answer: each alert's completion runs
// later with the chosen button (kAlertFirstButtonReturn for the first). The bound values (`username`,
// `password`, `passwordForApfs`, `useQSPassword`, the install check boxes) are set by the view as the
// person edits; the validation reads the fields themselves, as they are when Continue is pressed.
//
// Main thread only; changed() announces every change of what the view shows.
#include <QObject>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qsx::tasks {

// TaskTemplateMerging.h (kept out of this header: moc cannot read the platform headers).
struct InstallerInputs;
struct InstallerOutcome;

// Responses as the window system numbers an alert's buttons.
inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;

// A warning-style alert shown as a sheet on the wizard's window.
struct WizardAlert {
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons; // in order; the first is the default
};

// The text fields the wizard checks.
enum class WizardField { PasswordForAPFS, VerifyForAPFS, UserNameForHFSP, PasswordForHFSP, VerifyForHFSP };

class WizardWindow {
public:
    virtual ~WizardWindow() = default;
    // Ends any field edit, as the window making itself first responder does; false when it refused.
    virtual bool endEditing() = 0;
    // The field's text as it is now; nullopt when the window has no such field.
    virtual std::optional<std::string> fieldText(WizardField field) const = 0;
    virtual void focusField(WizardField field) = 0;
    // `done` runs later, from the event loop, with the chosen button's response.
    virtual void showAlert(const WizardAlert& alert, std::function<void(int response)> done) = 0;
};

// The computer and the application around the wizard.
class WizardSystem {
public:
    virtual ~WizardSystem() = default;
    // Asks the system to restart; nothing waits for it and its result is not looked at.
    virtual void requestRestart() = 0;
    virtual void terminate() = 0;
};

class ViewController final : public QObject {
    Q_OBJECT
public:
    // Merges the templates of the boxes that are on (TaskInstaller::installTasks in the program).
    using Installer = std::function<InstallerOutcome(const InstallerInputs& inputs)>;

    ViewController(WizardWindow& window, WizardSystem& system, Installer installer, QObject* parent = nullptr);

    // The window is up: the Introduction.
    void viewDidLoad();

    int step() const { return m_step; }
    // Shows the step's page (1 to 4; any other value shows none).
    void setStep(int step);

    // Derived from the step, localized.
    std::string stepTitle() const;
    std::string nextButtonTitle() const;
    std::string nextButtonHelpTag() const; // empty: none
    bool enablePrevious() const;
    bool continueEnabled() const { return m_continueEnabled; }

    // The install check boxes' action: Continue is enabled exactly when at least one is on.
    void installCheckBoxSelected(bool apfsOn, bool hfsPlusOn);
    bool installQSTasksForAPFS() const { return m_installAPFS; }
    bool installQSTasksForHFSPlus() const { return m_installHFSPlus; }

    // Bound values.
    void setUseQSPassword(bool on);
    bool useQSPassword() const { return m_useQSPassword; }
    void setUsername(std::optional<std::string> value) { m_username = std::move(value); }
    void setPassword(std::optional<std::string> value) { m_password = std::move(value); }
    void setPasswordForApfs(std::optional<std::string> value) { m_passwordForApfs = std::move(value); }
    const std::optional<std::string>& username() const { return m_username; }
    const std::optional<std::string>& password() const { return m_password; }
    const std::optional<std::string>& passwordForApfs() const { return m_passwordForApfs; }

    // Field markers.
    bool invalidPasswordForAPFS() const { return m_invalidPasswordForAPFS; }
    bool cantVerifyForAPFS() const { return m_cantVerifyForAPFS; }
    bool invalidName() const { return m_invalidName; }
    bool invalidPasswordForHFSPlus() const { return m_invalidPasswordForHFSPlus; }
    bool cantVerifyForHFSPlus() const { return m_cantVerifyForHFSPlus; }

    // The Done step's lines.
    const std::optional<std::string>& installMessage() const { return m_installMessage; }
    const std::optional<std::string>& secondInstallMessage() const { return m_secondInstallMessage; }
    bool restartRequired() const { return m_restartRequired; }

    // The Continue and Back buttons.
    void next();
    void previous();

signals:
    void changed();

private:
    void nextFromIntroduction();
    void nextFromAPFS();
    void nextFromHFSPlus();
    void alertDidEndForARDSandboxed(int response);
    void showQuitAlert();
    void alertDidEndForARDRunning(int response);
    void nextButtonSelectedFromIntroduction();
    void taskInstallSucessFullyMessage();
    void installTasks();
    void showAlert(const char* message, const char* informativeText);
    void setMarkers(bool invalidPasswordForAPFS, bool cantVerifyForAPFS, bool invalidName, bool invalidPasswordForHFSPlus,
        bool cantVerifyForHFSPlus);

    WizardWindow& m_window;
    WizardSystem& m_system;
    Installer m_installer;

    int m_step = 0;
    bool m_continueEnabled = false;
    bool m_installAPFS = false;
    bool m_installHFSPlus = false;
    bool m_useQSPassword = false;
    std::optional<std::string> m_username;
    std::optional<std::string> m_password;
    std::optional<std::string> m_passwordForApfs;
    bool m_invalidPasswordForAPFS = false;
    bool m_cantVerifyForAPFS = false;
    bool m_invalidName = false;
    bool m_invalidPasswordForHFSPlus = false;
    bool m_cantVerifyForHFSPlus = false;
    std::optional<std::string> m_installMessage;
    std::optional<std::string> m_secondInstallMessage;
    bool m_restartRequired = false;
};

} // namespace qsx::tasks
