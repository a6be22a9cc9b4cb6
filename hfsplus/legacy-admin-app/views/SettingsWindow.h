#pragma once
// The settings window ("settingsWindow"): the tabs "tabs" (boot options and volumes, Keepvaults,
// product users, user-folder mapping, schedules), the state of the computer, and "applyButton" /
// "restartButton". It shows the SettingsSession's model and hands every edit to it. Named children:
// "bootFrozen", "bootThawedFor", "bootThawed", "bootThawCount", "hideFrozenIcon", "hideThawedIcon",
// "restartInsteadOfLogout", "dontBadgeFrozenPartitions", "ardInfoFieldStatus", "ardInfoField",
// "driveTable", "qsUserTableView", "addUser", "editUser", "deleteUser", "exportButton",
// "importButton", "uninstallButton", "statusIcon", "thawedOrFrozen", "version".
#include "hfsplus/legacy-admin-app/core/SettingsSession.h"
#include "hfsplus/legacy-admin-app/core/Uninstall.h"
#include "hfsplus/legacy-admin-app/views/WidgetPrompter.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace qsx::control {

class SettingsWindow final : public QWidget, public SettingsWindowUi, public UserSheet {
public:
    SettingsWindow(std::shared_ptr<DriverAccess> driver, SystemActions& system,
        std::shared_ptr<SettingsNeighbours> neighbours = nullptr);
    ~SettingsWindow() override;

    SettingsSession& session() { return *m_session; }
    Prompter& prompter() { return m_prompter; }
    // The help button's action.
    void setHelp(std::function<void()> help) { m_help = std::move(help); }
    // The user sheet's help button (its own reading of whether the computer is managed remotely).
    void setSheetHelp(std::function<void()> help) { m_sheetHelp = std::move(help); }
    // The answer to a quit that waited for the unsaved-changes alert.
    void setTerminateReply(std::function<void(bool)> reply) { m_terminateReply = std::move(reply); }
    bool hasSheet() const;
    // What the Uninstall button runs: the removal through quiescorhelperd unless replaced.
    void setUninstallTask(std::unique_ptr<UninstallTask> task);
    // The row of the users table that shows the user with this uuid; -1 when none.
    int userRow(const std::string& uuid) const;

    // SettingsWindowUi
    void modelChanged() override;
    void stateChanged() override;
    void selectTab(const std::string& id) override;
    void closeWindow() override;
    void replyToApplicationShouldTerminate(bool terminate) override;

    // UserSheet
    void open(const UserForm& form, bool editing, std::function<void(std::optional<UserForm>)> done) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* makeBootTab();
    QWidget* makeUsersTab();
    std::string selectedUserUuid() const;
    std::string tabId(int index) const;

    WidgetPrompter m_prompter;
    std::unique_ptr<SettingsSession> m_session;
    std::function<void()> m_help;
    std::function<void()> m_sheetHelp;
    std::function<void(bool)> m_terminateReply;
    bool m_updating = false;
    bool m_closing = false;
    int m_currentTab = 0;

    QTabWidget* m_tabs = nullptr;
    QButtonGroup* m_bootHow = nullptr;
    QLineEdit* m_bootThawCount = nullptr;
    QCheckBox* m_hideFrozenIcon = nullptr;
    QCheckBox* m_hideThawedIcon = nullptr;
    QCheckBox* m_restartInsteadOfLogout = nullptr;
    QCheckBox* m_dontBadge = nullptr;
    QCheckBox* m_ardStatus = nullptr;
    QComboBox* m_ardField = nullptr;
    QLabel* m_ardLabel = nullptr;
    QTableWidget* m_driveTable = nullptr;
    QTableWidget* m_userTable = nullptr;
    QPushButton* m_addUser = nullptr;
    QPushButton* m_editUser = nullptr;
    QPushButton* m_deleteUser = nullptr;
    QPushButton* m_export = nullptr;
    QPushButton* m_import = nullptr;
    QPushButton* m_uninstall = nullptr;
    QButtonGroup* m_uninstallKVOptions = nullptr;
    SystemActions& m_system;
    std::unique_ptr<UninstallTask> m_uninstallTask;
    std::unique_ptr<Uninstall> m_uninstaller;
    QPushButton* m_apply = nullptr;
    QPushButton* m_restart = nullptr;
    QLabel* m_statusIcon = nullptr;
    QLabel* m_stateLabel = nullptr;
};

} // namespace qsx::control
