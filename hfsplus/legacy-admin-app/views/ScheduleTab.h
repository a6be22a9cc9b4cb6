#pragma once
// The Schedules tab of the settings window ("schedulesTab"): the table "schTableView" (on/off box,
// name, frequency, days, start, end, the five summary icons), the box "infoView" over an empty table,
// "addSchedule", "editSchedule", "removeSchedule"; the schedule editor ("scheduleEditor") with its
// script menu ("scriptPopUp") and the delete-scripts sheet ("deleteScriptSheet"). The tab also runs
// the window's "exportButton" and "importButton" and imports a settings file dropped on the window.
#include "hfsplus/legacy-admin-app/core/ExportImport.h"
#include "hfsplus/legacy-admin-app/core/ScheduleEditor.h"
#include "hfsplus/legacy-admin-app/core/ScheduleList.h"
#include "hfsplus/legacy-admin-app/core/ScheduleNeighbours.h"
#include "hfsplus/legacy-admin-app/views/WidgetPrompter.h"

#include <QDialog>
#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimeEdit;
class QToolButton;

namespace qsx::control {

class SettingsWindow;

// The editor window: one schedule, modal to the settings window.
class ScheduleEditorWindow final : public QDialog, public ScriptPanels {
public:
    ScheduleEditorWindow(QWidget* parent, ScriptServices& scripts);
    ScheduleEditor& editor() { return *m_editor; }
    // Shows the schedule (null: a new one); `done` gets the result, or nullopt when cancelled.
    void run(const QString& title, const Dictionary* schedule, const Array& list,
        std::function<void(std::optional<Dictionary>)> done);
    QComboBox* scriptPopUp() const { return m_scriptPopUp; }

    // ScriptPanels
    void chooseScriptFile(std::function<void(std::string)> done) override;
    void chooseScriptsToDelete(const std::vector<ScriptEntry>& entries, bool showInUseNote,
        std::function<void(std::optional<std::vector<std::string>>)> done) override;

private:
    void showSchedule();
    void showMenu();
    void showDays();
    void take();

    WidgetPrompter m_prompter;
    std::unique_ptr<ScheduleEditor> m_editor;
    std::function<void(std::optional<Dictionary>)> m_done;
    bool m_updating = false;
    QLineEdit* m_name = nullptr;
    QComboBox* m_frequency = nullptr;
    std::vector<QToolButton*> m_days;
    QTimeEdit* m_start = nullptr;
    QTimeEdit* m_end = nullptr;
    QCheckBox* m_installUpdates = nullptr;
    QCheckBox* m_takeover = nullptr;
    QCheckBox* m_shutdown = nullptr;
    QCheckBox* m_warn = nullptr;
    QLineEdit* m_warningMinutes = nullptr;
    QLineEdit* m_message = nullptr;
    QCheckBox* m_runScript = nullptr;
    QComboBox* m_scriptPopUp = nullptr;
    QPushButton* m_reveal = nullptr;
};

class ScheduleTab final : public QWidget, public ScheduleEditorRunner, public SettingsFilePanels {
public:
    ScheduleTab(SettingsWindow& window, std::shared_ptr<DriverAccess> driver, SystemActions& system,
        std::shared_ptr<ScheduleNeighbours> neighbours);
    ~ScheduleTab() override;

    ScheduleList& list() { return *m_list; }
    SettingsExportImport& exportImport() { return *m_exportImport; }
    ScheduleEditorWindow& editorWindow() { return *m_editorWindow; }
    // The stored index of a table row.
    std::size_t indexOfRow(int row) const;

    // ScheduleEditorRunner
    void run(const std::string& title, const Dictionary* schedule, const Array& list,
        std::function<void(std::optional<Dictionary>)> done) override;
    // SettingsFilePanels
    void chooseExportFile(const std::string& proposedName, std::function<void(std::string)> done) override;
    void chooseImportFile(std::function<void(std::string)> done) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showList();
    void hookWindowButtons();
    std::vector<std::size_t> selectedIndexes() const;

    SettingsWindow& m_window;
    std::shared_ptr<ScheduleNeighbours> m_neighbours;
    std::unique_ptr<ScriptServices> m_scripts;
    std::unique_ptr<ScheduleList> m_list;
    std::unique_ptr<SettingsExportImport> m_exportImport;
    ScheduleEditorWindow* m_editorWindow = nullptr;
    std::vector<std::size_t> m_rows;
    bool m_updating = false;
    bool m_buttonsHooked = false;
    QTableWidget* m_table = nullptr;
    QLabel* m_info = nullptr;
    QPushButton* m_edit = nullptr;
    QPushButton* m_remove = nullptr;
};

// The application menu's Export... and Import...: for a logged-in administrator whose settings window
// is open without a sheet.
void exportImportFromMenu(SettingsWindow* window, bool exporting);

// A Mac path for a path the host's file dialog gave (below the machine's root), and back.
std::string macPathOfHostPath(const std::string& hostPath);
QString hostPathOfMacPath(const std::string& macPath);

} // namespace qsx::control
