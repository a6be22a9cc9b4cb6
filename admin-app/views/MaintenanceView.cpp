/*
 * Sets up a tab page around a borrowed application context that must outlive it.
 */
#include "admin-app/views/MaintenanceView.h"

namespace qsx::app {

MaintenanceView::MaintenanceView(AppContext& context, QWidget* parent)
    : TabView(parent)
    , m_context(context)
{
}

MaintenanceView::~MaintenanceView() = default;

} // namespace qsx::app
