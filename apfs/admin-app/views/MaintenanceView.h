#pragma once
// The Maintenance page of the main window: the maintenance schedules in a table (a check box that
// switches each one on or off, its name, frequency, days, start and end, and icons that sum up what the
// window does), the buttons that add, edit and delete them, and a note while there are none.
#include "apfs/admin-app/core/AppContext.h"
#include "apfs/admin-app/core/MaintenancePresenter.h"
#include "apfs/admin-app/views/TabView.h"

#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QStandardItemModel;
class QTableView;

namespace qsx::app {

// No Q_OBJECT: moc does not read the platform's C++20 headers.
class MaintenanceView final : public TabView {
public:
    MaintenanceView(AppContext& context, QWidget* parent);
    ~MaintenanceView() override;

    // The list is read the first time the page comes to the front.
    void viewWillAppear() override;

    MaintenancePresenter& presenter() { return *m_presenter; }

private:
    void refresh();
    void rebuildRows();
    void updateCheckboxes();

    AppContext& m_context;
    std::unique_ptr<ScheduleEditorLauncher> m_editor; // before the presenter, which uses it
    std::shared_ptr<MaintenancePresenter> m_presenter;
    bool m_loaded = false;
    bool m_refreshing = false;
    std::vector<Dictionary> m_shown; // the records the table shows, in order
    QTableView* m_table;
    QStandardItemModel* m_model;
    QLabel* m_infoView;
    QPushButton* m_add;
    QPushButton* m_remove;
    QPushButton* m_edit;
};

} // namespace qsx::app
