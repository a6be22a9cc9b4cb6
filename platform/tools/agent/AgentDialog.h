#pragma once
// The authorization agent's window: the current request of an AgentPresenter, with its prompt text, the
// right's name, a name field (pre-filled with the session's user) and a password field. OK answers with
// the fields, Cancel (also Escape or closing the window) with a cancel. The window shows itself while
// the presenter has a request and hides when none is left; it is never run with exec().
#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qsx::authorization {

class AgentPresenter;

class AgentDialog final : public QDialog {
    Q_OBJECT
public:
    explicit AgentDialog(AgentPresenter& presenter, QWidget* parent = nullptr);

    void accept() override;
    void reject() override;

    QLabel* promptLabel() const { return m_prompt; }
    QLabel* rightLabel() const { return m_right; }
    QLabel* messageLabel() const { return m_message; }
    QLineEdit* userField() const { return m_user; }
    QLineEdit* passwordField() const { return m_password; }
    QPushButton* okButton() const;
    QPushButton* cancelButton() const;

private:
    void refresh();

    AgentPresenter& m_presenter;
    QLabel* m_prompt;
    QLabel* m_right;
    QLabel* m_message;
    QLineEdit* m_user;
    QLineEdit* m_password;
    QDialogButtonBox* m_buttons;
};

} // namespace qsx::authorization
