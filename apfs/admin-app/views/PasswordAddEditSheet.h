#pragma once
// The sheet in which one product password is entered: a window-modal dialog on the passwords page's
// window, opened with open(); its presenter makes the checks and says how it ends.
#include "apfs/admin-app/core/PasswordAddEditPresenter.h"

#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qsx::app {

// No Q_OBJECT: it adds no signals or slots, and moc does not read the platform's C++20 headers.
class PasswordAddEditSheet final : public QDialog {
public:
    // `done` runs once, when the sheet ends; the sheet deletes itself after closing.
    PasswordAddEditSheet(PasswordSheetSetup setup, SystemActions* system, QWidget* window,
        std::function<void(PasswordSheetResult)> done);

    PasswordAddEditPresenter& presenter() { return m_presenter; }

public:
    void reject() override;

private:
    void refresh();

    PasswordAddEditPresenter m_presenter;
    SystemActions* m_system;
    QLineEdit* m_descriptionField;
    QLineEdit* m_passwordField;
    QLineEdit* m_verifyField;
    QLabel* m_errorMessage;
    QLabel* m_invalidNameView;
    QLabel* m_invalidPasswordView;
};

} // namespace qsx::app
