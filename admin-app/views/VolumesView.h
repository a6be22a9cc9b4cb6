#pragma once
// The Volumes page of the main window.
#include "admin-app/core/AppContext.h"
#include "admin-app/views/TabView.h"

namespace qsx::app {

// No Q_OBJECT: moc does not read the platform's C++20 headers.
class VolumesView final : public TabView {
public:
    VolumesView(AppContext& context, QWidget* parent);
    ~VolumesView() override;

private:
    AppContext& m_context;
};

} // namespace qsx::app
