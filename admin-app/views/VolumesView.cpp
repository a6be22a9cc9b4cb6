/*
 * Creates a tab page on a borrowed context, which must outlive it.
 */
#include "admin-app/views/VolumesView.h"

namespace qsx::app {

VolumesView::VolumesView(AppContext& context, QWidget* parent)
    : TabView(parent)
    , m_context(context)
{
}

VolumesView::~VolumesView() = default;

} // namespace qsx::app
