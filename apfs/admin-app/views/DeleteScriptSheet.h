#pragma once
// The script deletion sheet: a window-modal dialog on the schedule editor, opened with open(); its
// presenter decides which rows may be selected and what Delete does once the sheet has ended.
#include "apfs/admin-app/core/DeleteScriptPresenter.h"

#include <QDialog>

#include <memory>

class QTableView;

namespace qsx::app {

// No Q_OBJECT: moc does not read the platform's C++20 headers.
class DeleteScriptSheet final : public QDialog {
public:
    // The sheet deletes itself after closing.
    DeleteScriptSheet(std::shared_ptr<DeleteScriptPresenter> presenter, QWidget* editorWindow);

    void reject() override { end(0); }

private:
    void end(int response);

    std::shared_ptr<DeleteScriptPresenter> m_presenter;
    QTableView* m_table;
};

} // namespace qsx::app
