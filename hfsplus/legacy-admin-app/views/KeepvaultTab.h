#pragma once
// The Keepvaults tab: the table "keepvaultTableView" (type, name, size), the box "infoView" shown over
// an empty table, and the buttons "addKeepvault", "deleteKeepvault", "resizeKeepvault". Its sheets:
// "addKeepvaultSheet" (candidates "systemUsersTableView", "sizeTextField", "units", "ok", "cancel"),
// "resizeKeepvaultSheet" ("resizeTableView" with the used space, the same size controls), the
// progress sheet "keepvaultProgress" and the results sheet "keepvaultResultsWindow".
#include "hfsplus/legacy-admin-app/core/KeepvaultList.h"
#include "hfsplus/legacy-admin-app/views/WidgetPrompter.h"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace qsx::control {

class KeepvaultTab final : public QWidget, public KeepvaultSheets {
public:
    // `window` owns the sheets.
    KeepvaultTab(QWidget* window, KeepvaultSystem& system);
    void setList(KeepvaultList* list) { m_list = list; }

    // The names of the selected entries.
    std::vector<std::string> selectedNames() const;
    QDialog* openSheet() const { return m_sheet; }

    // KeepvaultSheets
    void openAdd(const Array& candidates, std::function<void(std::optional<Array>)> done) override;
    void openResize(const Array& entries, std::function<void(std::optional<std::uint64_t>)> done) override;
    void showProgress(const std::string& text) override;
    void setProgress(const std::string& text, std::optional<double> percent) override;
    void closeProgress() override;
    void listChanged() override;

private:
    QWidget* m_window;
    KeepvaultSystem& m_system;
    KeepvaultList* m_list = nullptr;
    QTableWidget* m_table = nullptr;
    QLabel* m_info = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_delete = nullptr;
    QPushButton* m_resize = nullptr;
    QDialog* m_sheet = nullptr;
    QDialog* m_progress = nullptr;
    QLabel* m_progressText = nullptr;
    QProgressBar* m_progressBar = nullptr;
    std::uint64_t m_lastSize = 500;
};

// The results of the last Apply's Keepvault tasks, as a sheet on `window`; `done` when it closes.
QDialog* showKeepvaultResults(QWidget* window, const Array& results, std::function<void()> done);

} // namespace qsx::control
