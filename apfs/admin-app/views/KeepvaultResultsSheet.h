#pragma once
// The sheet that follows a Keepvault batch as it runs: one row per Keepvault with its kind's image, its
// name and its status (image and words in the status's colour, a spinner while its operation runs).
// The close button ("doneButton") is enabled once the whole batch has ended; until then the sheet
// cannot be dismissed.
#include "apfs/admin-app/core/KeepvaultsPresenter.h"

#include <QDialog>

#include <memory>

class QPushButton;
class QStandardItemModel;
class QTableView;

namespace qsx::app {

// No Q_OBJECT: moc does not read the platform's C++20 headers.
class KeepvaultResultsSheet final : public QDialog {
public:
    // A window-modal sheet on `window`, opened with open(); it deletes itself when closed.
    KeepvaultResultsSheet(std::shared_ptr<KeepvaultBatch> batch, QWidget* window);
    ~KeepvaultResultsSheet() override;

    void accept() override;
    void reject() override;

private:
    void refresh();

    std::shared_ptr<KeepvaultBatch> m_batch;
    QTableView* m_table;
    QStandardItemModel* m_model;
    QPushButton* m_done;
    // The results in the order shown (type, then name).
    std::vector<std::shared_ptr<KeepvaultResult>> m_rows;
};

} // namespace qsx::app
