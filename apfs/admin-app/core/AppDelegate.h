#pragma once
// AppDelegate: the application's launch sequence, the two ways to log in (a product password in the
// application's own login window, or an administrator account through the login right), and the end
// of the application. It works on the main thread only; daemon replies and the login right's answer
// are handed to the main queue before they touch anything here.
//
// It drives the windows through AppWindows, so the whole sequence runs headless in tests.
#include "apfs/admin-app/core/AppServices.h"
#include "apfs/admin-app/core/SFAuthorization.h"
#include "platform/core/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qsx::app {

inline constexpr const char* kLoginRight = "com.tessaril.apfs.quiescor.login";

// The rule the application gives the login right when the rights database lacks it.
Value loginRightRule();

// The windows the delegate opens and closes.
class AppWindows {
public:
    virtual ~AppWindows() = default;
    // The login window centred, its password field first responder, in front.
    virtual void showLoginWindow() = 0;
    virtual void closeLoginWindow() = 0;
    virtual bool loginWindowVisible() const = 0;
    virtual void clearPasswordField() = 0;
    virtual void focusPasswordField() = 0;
    virtual void shakeLoginWindow() = 0;

    virtual bool hasMainWindow() const = 0;
    virtual bool mainWindowVisible() const = 0;
    // Makes the main window when there is none (centred), then shows it. `authorization`, when given,
    // becomes the window's authorization (the standard login's); otherwise the window keeps the empty
    // one it made for itself.
    virtual void showMainWindow(std::shared_ptr<SFAuthorization> authorization) = 0;
    // Closes the main window the way its close button does (the restart check included); `closed`
    // runs once it is gone.
    virtual void closeMainWindow(std::function<void()> closed) = 0;

    virtual void showAbout() = 0;
};

class AppDelegate {
public:
    // `prompter` presents application-modally (no main window exists while the delegate asks).
    AppDelegate(AppWindows& windows, Prompter& prompter, SystemActions& system);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch sequence: the login right ensured, the daemon asked for its passwords, then the login
    // window or the standard login.
    void applicationDidFinishLaunching();

    // Login with an administrator account: the login right, asked without blocking.
    void standardLogin();
    // Login with a product password.
    void loginWithPassword(const std::string& password);
    // The login window's buttons.
    void login(const std::string& passwordFieldText) { loginWithPassword(passwordFieldText); }
    void cancelLogin();

    // Whether a presented launch error was recovered from: only "Continue" (option 0) of preference
    // errors 3109 and 3111.
    static bool attemptRecovery(const ErrorObject& error, int optionIndex);

    // Quitting: with the main window visible, its close check runs first; `reply(true)` once the
    // application may end.
    void applicationShouldTerminate(std::function<void(bool terminate)> reply);
    bool applicationShouldTerminateAfterLastWindowClosed() const { return m_hasMainWindowController; }

    // The bundle's "CFBundleShortVersionString".
    static std::string version();
    void showLocalHelp();
    void showAbout() { m_windows.showAbout(); }

    unsigned failedLogins() const { return m_failedLogins; }

private:
    void ensureLoginRight();
    void passwordsArrived(std::optional<Array> passwords, bool enabled, std::optional<ErrorObject> error);
    void authenticated(const std::string& password, bool accepted, std::optional<std::string> description,
        std::optional<ErrorObject> error);
    void loginRightAnswered(std::shared_ptr<SFAuthorization> authorization, OSStatus status);
    void presentApplicationModal(const ErrorObject& error, std::function<void(int optionIndex)> done);

    AppWindows& m_windows;
    Prompter& m_prompter;
    SystemActions& m_system;
    unsigned m_failedLogins = 0;
    bool m_hasMainWindowController = false;
    // Blocks handed to the main queue hold this weakly: a delegate gone by then is left alone.
    std::shared_ptr<AppDelegate*> m_self;
};

} // namespace qsx::app
