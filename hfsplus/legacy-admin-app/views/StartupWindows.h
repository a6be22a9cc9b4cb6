#pragma once
// The small windows before the settings window: the driver search ("driverSearchWindow"), the first
// run ("firstRunWindow": "createUserButton", "quitButton") and the login ("loginWindow":
// "usernameField", "passwordField", "okButton", "cancelButton", "helpButton", "versionLabel").
#include "hfsplus/legacy-admin-app/core/Startup.h"

#include <QWidget>

#include <functional>

class QLineEdit;
class QLabel;

namespace qsx::control {

class DriverSearchWindow final : public QWidget {
public:
    DriverSearchWindow();
};

class FirstRunWindow final : public QWidget {
public:
    FirstRunWindow(std::function<void()> createUser, std::function<void()> quit);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> m_quit;
    bool m_leaving = false;
};

class LoginWindow final : public QWidget {
public:
    // `presenter` decides; `help` opens the web help.
    LoginWindow(LoginPresenter& presenter, std::function<void()> help);
    // Closes without asking the presenter (after a good login).
    void closeAfterLogin();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void ok();

    LoginPresenter& m_presenter;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
    bool m_closingAfterLogin = false;
};

} // namespace qsx::control
