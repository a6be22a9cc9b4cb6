#pragma once
// The wizard's one window ("wizardWindow"): the application menu, a box ("boxView", titled with the
// step's title, in the named colour "InstallViewBGColor") whose content is the step's page, and the
// Back ("backButton") and Continue ("continueButton") buttons. The pages and their controls carry the
// names the wizard gives them (introductionView, passwordViewForAPFS, passwordView, doneView; the
// check boxes, fields and result lines under their property names); a field's marker shows as a
// warning icon ("<field>Marker") beside it and a red frame around it.
//
// It is the presenter's WizardWindow: alerts are window-modal boxes ("alert") that answer from the
// event loop; an installer's error is a window-modal box too.
#include "apfs/task-installer/core/TaskTemplateMerging.h"
#include "apfs/task-installer/core/ViewController.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <map>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace qsx::tasks {

// The page behind the introduction's link.
inline constexpr const char* kARDInformationURL = "https://www.tessaril.com/remote-desktop";

class TasksWindow final : public QMainWindow, public WizardWindow {
public:
    // Makes the installer the wizard runs, given how the window presents an installer's error.
    using InstallerMaker = std::function<ViewController::Installer(TaskInstaller::ErrorPresenter presentError)>;

    TasksWindow(WizardSystem& system, const InstallerMaker& makeInstaller, QWidget* parent = nullptr);

    ViewController& controller() { return *m_controller; }
    // The menu's "About QuiescorTasks" runs `showAbout`.
    void setAboutAction(std::function<void()> showAbout) { m_showAbout = std::move(showAbout); }
    // The alert on the window now, if any.
    QMessageBox* currentAlert() const { return m_alert.data(); }

    bool endEditing() override;
    std::optional<std::string> fieldText(WizardField field) const override;
    void focusField(WizardField field) override;
    void showAlert(const WizardAlert& alert, std::function<void(int response)> done) override;
    void presentError(const ErrorObject& error);

private:
    QWidget* makeIntroduction();
    QWidget* makeAPFSPage();
    QWidget* makeHFSPlusPage();
    QWidget* makeDonePage();
    // A field and its marker side by side, for a form row.
    QWidget* fieldRow(WizardField which, const char* name, bool secret, QWidget* page);
    void refresh();
    void checkBoxesToggled();

    ViewController* m_controller = nullptr;
    std::function<void()> m_showAbout;
    int m_shownStep = -1;

    QGroupBox* m_box = nullptr;
    QStackedWidget* m_pages = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_continue = nullptr;
    QCheckBox* m_installAPFS = nullptr;
    QCheckBox* m_installHFSPlus = nullptr;
    QCheckBox* m_useQSPassword = nullptr;
    std::map<WizardField, QLineEdit*> m_fields;
    std::map<WizardField, QLabel*> m_markers;
    QLabel* m_installMessage = nullptr;
    QLabel* m_secondInstallMessage = nullptr;
    QPointer<QMessageBox> m_alert;
};

} // namespace qsx::tasks
