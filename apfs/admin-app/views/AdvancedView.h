#pragma once
// The Advanced page: the computer's state, the status icon and Remote Desktop settings, restart
// instead of logging out, and the uninstall (offered only while the computer is thawed).
#include "apfs/admin-app/views/TabView.h"

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace qsx::app {

// Kept out of this header: moc reads it and does not parse the platform's C++20 headers.
struct AppContext;
class AdvancedPresenter;

class AdvancedView final : public TabView {
public:
    AdvancedView(AppContext& context, QWidget* parent = nullptr);
    ~AdvancedView() override;

    void viewWillAppear() override;

    AdvancedPresenter& presenter() { return *m_presenter; }

private:
    void redraw();

    AppContext& m_context;
    std::shared_ptr<AdvancedPresenter> m_presenter;
    QLabel* m_statusImageView = nullptr;
    QLabel* m_statusField = nullptr;
    QCheckBox* m_hideFrozenIconCheckbox = nullptr;
    QCheckBox* m_hideThawedIconCheckbox = nullptr;
    QCheckBox* m_restartInsteadCheckbox = nullptr;
    QCheckBox* m_ardShowStatusCheckbox = nullptr;
    QComboBox* m_ardInfoFieldPopupbutton = nullptr;
    QCheckBox* m_keepKeepvaultsCheckbox = nullptr;
    QPushButton* m_uninstallButton = nullptr;
    QPushButton* m_helpButton = nullptr;
};

} // namespace qsx::app
