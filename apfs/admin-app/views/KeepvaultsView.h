#pragma once
// The Keepvaults page of the main window: the computer's Keepvaults (the shared one and the users'),
// the buttons that add and delete them, and the sheets of a batch (views/KeepvaultAddSheet.h,
// views/KeepvaultResultsSheet.h) on the page's window.
#include "apfs/admin-app/core/AppContext.h"
#include "apfs/admin-app/core/KeepvaultsPresenter.h"
#include "apfs/admin-app/views/TabView.h"

class QLabel;
class QPushButton;
class QStandardItemModel;
class QTableView;

namespace qsx::app {

// No Q_OBJECT: moc does not read the platform's C++20 headers.
class KeepvaultsView final : public TabView, private KeepvaultSheets {
public:
    KeepvaultsView(AppContext& context, QWidget* parent);
    ~KeepvaultsView() override;

    // The list is read the first time the page comes to the front.
    void viewWillAppear() override;

    KeepvaultsPresenter& presenter() { return m_presenter; }

private:
    void openAddSheet(const SystemUsers& candidates, std::function<void(int, SystemUsers)> done) override;
    void openResultsSheet(std::shared_ptr<KeepvaultBatch> batch) override;
    void sortBy(int column);
    void refresh();

    AppContext& m_context;
    KeepvaultsPresenter m_presenter;
    bool m_loaded = false;
    bool m_refreshing = false;
    Array m_shown; // the rows the table holds now
    QTableView* m_table;
    QStandardItemModel* m_model;
    QLabel* m_info;
    QPushButton* m_add;
    QPushButton* m_remove;
};

} // namespace qsx::app
