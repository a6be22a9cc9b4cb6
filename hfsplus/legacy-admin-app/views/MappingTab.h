#pragma once
// The user-folder mapping tab: the users table "userMappingTable", the home menu "globalLocation", and
// per movable folder a check box ("_bDocuments", "_bLibrary", "_bDesktop", "_bPictures", "_bMovies",
// "_bMusic", "_bSafariBookmarks", "_bFirefoxBookmarks") with its destination menu (named by the part
// key, "_iDocumentsLocation" ...). Its sheets: the progress "mappingUserMessageWindow" and the results
// "userMappingResults".
#include "hfsplus/legacy-admin-app/core/MappingSession.h"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QTableWidget;

namespace qsx::control {

class MappingTab final : public QWidget, public MappingProgress {
public:
    explicit MappingTab(QWidget* window);
    void setSession(MappingSession* session) { m_session = session; }

    // Shows the session's rows again (after a read or a move), keeping the selected row.
    void refresh();
    std::optional<std::size_t> selectedRow() const { return m_selected; }
    void selectRow(std::size_t row);

    // MappingProgress
    void showUser(const std::string& text, const Value& picture, double percent) override;
    void closeProgress() override;

private:
    void showSelected();
    void fillMenu(QComboBox* menu, bool home);

    QWidget* m_window;
    MappingSession* m_session = nullptr;
    std::optional<std::size_t> m_selected;
    bool m_updating = false;
    QTableWidget* m_table = nullptr;
    QComboBox* m_home = nullptr;
    QCheckBox* m_checks[std::size(kMappingParts)] = {};
    QComboBox* m_menus[std::size(kMappingParts)] = {};
    QDialog* m_progress = nullptr;
    QLabel* m_progressText = nullptr;
    QLabel* m_progressPicture = nullptr;
    QProgressBar* m_progressBar = nullptr;
};

// The results of the last moves, as a sheet on `window`; `done` when it closes.
QDialog* showMappingResults(QWidget* window, const Array& results, std::function<void()> done);

} // namespace qsx::control
