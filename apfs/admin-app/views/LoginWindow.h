#pragma once
// The login window ("loginWindow"): the product password field ("passwordField") with "Log In" and
// "Cancel". It only reports the buttons; AppDelegate decides what a login does. Closing the window
// by its title bar is a cancel too: before a login there is no other window, and no menu, from which
// the application could still be ended.
#include <QWidget>

class QLabel;
class QLineEdit;
class QPropertyAnimation;
class QPushButton;

namespace qsx::app {

class LoginWindow final : public QWidget {
    Q_OBJECT
public:
    // The duration of the shake and how far it moves, as a share of the window's width.
    static constexpr int kShakeDurationMs = 500;
    static constexpr double kShakeShare = 0.03;
    static constexpr int kShakeCount = 4;

    explicit LoginWindow(QWidget* parent = nullptr);

    QLineEdit* passwordField() const { return m_password; }
    QPushButton* loginButton() const { return m_login; }
    QPushButton* cancelButton() const { return m_cancel; }

    // Centred on the screen, the password field focused, in front.
    void present();
    // Takes the window away after a login, without counting as a cancel.
    void dismiss();
    // Shakes the window from side to side and brings it back where it was.
    void shake();
    bool isShaking() const;

protected:
    void closeEvent(QCloseEvent* event) override;

signals:
    void loginRequested(const QString& password);
    void cancelRequested();

private:
    QLineEdit* m_password;
    QPushButton* m_login;
    QPushButton* m_cancel;
    QPropertyAnimation* m_shake;
    bool m_dismissing = false;
};

} // namespace qsx::app
