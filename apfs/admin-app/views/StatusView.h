#pragma once
// The Status page: the computer's frozen or thawed state as an image and a coloured word, the Freeze
// and Thaw buttons, and the notice that a restart will finish a thaw.
#include "apfs/admin-app/views/TabView.h"

#include <memory>

class QLabel;
class QPushButton;

namespace qsx::app {

// Kept out of this header: moc reads it and does not parse the platform's C++20 headers.
struct AppContext;
class StatusPresenter;

class StatusView final : public TabView {
public:
    StatusView(AppContext& context, QWidget* parent = nullptr);
    ~StatusView() override;

    void viewWillAppear() override;

    StatusPresenter& presenter() { return *m_presenter; }

private:
    void redraw();

    std::shared_ptr<StatusPresenter> m_presenter;
    QLabel* m_statusImageView = nullptr;
    QLabel* m_statusField = nullptr;
    QLabel* m_restartField = nullptr;
    QPushButton* m_freezeButton = nullptr;
    QPushButton* m_thawButton = nullptr;
    QPushButton* m_helpButton = nullptr;
};

} // namespace qsx::app
