#pragma once
// The passwords page of the main window: the switch that turns the product passwords on and off, the
// list of up to four passwords by description, and the buttons that add, remove and edit them.
#include "apfs/admin-app/core/AppContext.h"
#include "apfs/admin-app/core/PasswordsPresenter.h"
#include "apfs/admin-app/views/TabView.h"

class QAbstractButton;
class QPushButton;
class QStandardItemModel;
class QTableView;

namespace qsx::app {

// No Q_OBJECT: it adds no signals or slots, and moc does not read the platform's C++20 headers.
class PasswordsView final : public TabView {
public:
    PasswordsView(AppContext& context, QWidget* parent);
    ~PasswordsView() override;

    // The list is read the first time the page comes to the front.
    void viewWillAppear() override;

    PasswordsPresenter& presenter() { return m_presenter; }

private:
    void openSheet(const PasswordSheetSetup& setup, std::function<void(PasswordSheetResult)> done);
    void refresh();

    AppContext& m_context;
    PasswordsPresenter m_presenter;
    bool m_loaded = false;
    bool m_refreshing = false;
    QAbstractButton* m_switch;
    QTableView* m_table;
    QStandardItemModel* m_model;
    QPushButton* m_add;
    QPushButton* m_remove;
    QPushButton* m_edit;
};

} // namespace qsx::app
