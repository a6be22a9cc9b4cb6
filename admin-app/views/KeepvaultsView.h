#pragma once
// The Keepvaults page of the main window.
#include "admin-app/core/AppContext.h"
#include "admin-app/views/TabView.h"

namespace qsx::app {

// No Q_OBJECT: moc does not read the platform's C++20 headers.
class KeepvaultsView final : public TabView {
public:
    KeepvaultsView(AppContext& context, QWidget* parent);
    ~KeepvaultsView() override;

private:
    AppContext& m_context;
};

} // namespace qsx::app
