#pragma once
// The Prompter of a window, over QMessageBox (object name "alert", its buttons found by their titles).
//
// Sheets are window-modal boxes opened with open() on the window; a window shows one sheet at a time,
// so a sheet asked for while another is up (from this prompter or any other on the same window) waits
// and appears when the earlier one has ended. Application-modal alerts are shown at once, modal to
// the whole application; they are also what a sheet becomes when the prompter has no window.
//
// Buttons: the first is the default (Return), one titled "Cancel" answers Escape, a single button
// answers both. The completion runs from the event loop with kAlertFirstButtonReturn + the button's
// index, or with the response given to AlertHandle::end().
//
// Errors are shown as the application words them: applicationWillPresentError, then describeError:
// the description as the message, the recovery suggestion (else a failure reason the description
// does not already hold) as the informative text, the recovery options as buttons ("OK" when none);
// the completion gets the chosen option's index.
#include "apfs/admin-app/core/AppServices.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace qsx::app {

// (No Q_OBJECT: it has no signals, and moc cannot read the platform headers.)
class WidgetPrompter final : public QObject, public Prompter {
public:
    // `window`: the window the sheets belong to (nullptr: every alert is application-modal).
    explicit WidgetPrompter(QWidget* window, QObject* parent = nullptr);

    std::shared_ptr<AlertHandle> showAlert(const Alert& alert, Modality modality, std::function<void(int)> done) override;
    void presentError(const ErrorObject& error, Modality modality, std::function<void(int)> done) override;

private:
    QPointer<QWidget> m_window;
};

} // namespace qsx::app
