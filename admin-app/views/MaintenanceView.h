#pragma once
// The Maintenance page of the main window.
#include "admin-app/core/AppContext.h"
#include "admin-app/views/TabView.h"

namespace qsx::app {

// No Q_OBJECT: moc does not read the platform's C++20 headers.
class MaintenanceView final : public TabView {
public:
    MaintenanceView(AppContext& context, QWidget* parent);
    ~MaintenanceView() override;

private:
    AppContext& m_context;
};

} // namespace qsx::app
