/*
 * Builds a tab page that borrows the application context, which must outlive it.
 */
#include "admin-app/views/KeepvaultsView.h"

namespace qsx::app {

KeepvaultsView::KeepvaultsView(AppContext& context, QWidget* parent)
    : TabView(parent)
    , m_context(context)
{
}

KeepvaultsView::~KeepvaultsView() = default;

} // namespace qsx::app
