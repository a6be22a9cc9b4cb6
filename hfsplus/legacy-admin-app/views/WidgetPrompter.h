#pragma once
// The Prompter of a window, over QMessageBox (object name "alert", its buttons found by their titles).
// Sheets are window-modal boxes opened with open() on the window, one at a time: a sheet asked for
// while another is up appears when the earlier one has ended. Application-modal alerts (and sheets of
// a prompter without a window) are modal to the whole application.
#include "hfsplus/legacy-admin-app/core/AppServices.h"

#include <QPointer>
#include <QWidget>

#include <deque>

namespace qsx::control {

class WidgetPrompter final : public Prompter {
public:
    explicit WidgetPrompter(QWidget* window = nullptr) : m_window(window) { }
    void setWindow(QWidget* window) { m_window = window; }
    void showAlert(const Alert& alert, Modality modality, std::function<void(int)> done) override;

private:
    struct Pending {
        Alert alert;
        Modality modality;
        std::function<void(int)> done;
    };
    void showNext();

    QPointer<QWidget> m_window;
    std::deque<Pending> m_pending;
    bool m_showing = false;
};

} // namespace qsx::control
