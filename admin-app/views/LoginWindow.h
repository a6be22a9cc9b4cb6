#pragma once
// The login window ("loginWindow"): the product password field ("passwordField") with "Log In" and
// "Cancel". It only reports the buttons; AppDelegate decides what a login does. Closing the window
// is not a cancel: the application goes on until it is told to end.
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
    // Shakes the window from side to side and brings it back where it was.
    void shake();
    bool isShaking() const;

signals:
    void loginRequested(const QString& password);
    void cancelRequested();

private:
    QLineEdit* m_password;
    QPushButton* m_login;
    QPushButton* m_cancel;
    QPropertyAnimation* m_shake;
};

} // namespace qsx::app
