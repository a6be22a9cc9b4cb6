#pragma once
// The sheet in which the users who get a Keepvault are chosen: the candidates with their picture, full
// name, short name and kind of account; several may be chosen at once. OK ends it with code 1 and the
// chosen users (in the order shown), Cancel (or Escape) with 0.
#include "apfs/admin-app/core/AppServices.h"
#include "apfs/admin-app/core/KeepvaultsPresenter.h"

#include <QDialog>

#include <functional>

class QPushButton;
class QStandardItemModel;
class QTableView;

namespace qsx::app {

// No Q_OBJECT: moc does not read the platform's C++20 headers.
class KeepvaultAddSheet final : public QDialog {
public:
    // A window-modal sheet on `window`, opened with open(); `done` runs once when it ends, and the sheet
    // deletes itself after closing.
    KeepvaultAddSheet(SystemUsers candidates, SystemActions* system, QWidget* window,
        std::function<void(int code, SystemUsers chosen)> done);

    void accept() override;
    void reject() override;

private:
    void finish(int code);

    SystemUsers m_candidates; // in the order shown
    SystemActions* m_system;
    std::function<void(int, SystemUsers)> m_done;
    QTableView* m_table;
    QStandardItemModel* m_model;
    QPushButton* m_ok;
};

} // namespace qsx::app
