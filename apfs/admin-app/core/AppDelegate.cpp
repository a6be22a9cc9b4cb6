/*
 * Takes the application from launch to a logged-in main window, and handles its end. Launch makes
 * sure the login right exists, asks the daemon for its passwords, and then opens the login window
 * or asks for the login right directly. Both ways in finish by showing the main window; a refused
 * right ends the application, while wrong passwords are counted up to a limit. Answers come back
 * through onMain(), which drops them if the delegate no longer exists.
 */
#include "apfs/admin-app/core/AppDelegate.h"

#include "apfs/admin-app/core/ErrorKeys.h"
#include "apfs/admin-app/core/ErrorPresentation.h"
#include "apfs/admin-app/core/HelpURL.h"
#include "apfs/admin-app/core/LoggedInPassword.h"
#include "apfs/admin-app/core/QSXPreferences.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "platform/core/Bundle.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/authorization/Authorization.h"

#include <utility>

namespace qsx::app {

namespace {

constexpr unsigned kMaximumFailedLogins = 3;

// Shared by the code that adds the Continue and Quit options and the code that judges the answer,
// so the two agree on which errors can be recovered from.
bool isPreferenceStartError(const ErrorObject& error)
{
    return error.domain == kQSXPreferenceErrorDomain && (error.code == 3109 || error.code == 3111);
}

// Runs `block` on the main queue while the delegate still exists.
template <typename F>
void onMain(std::weak_ptr<AppDelegate*> weak, F block)
{
    dispatch::Queue::main().async([weak, block = std::move(block)]() mutable {
        if (auto alive = weak.lock())
            block(**alive);
    });
}

} // namespace

// Asks for a member of the admin group. The credential is not shared with other rights and stays
// valid for 300 seconds, that is five minutes.
Value loginRightRule()
{
    return Value(Dictionary {
        { "class", Value("user") },
        { "group", Value("admin") },
        { "shared", Value(false) },
        { "timeout", Value(300) },
        { "version", Value(1) },
        { "comment", Value("Used by Quiescor to login.") },
    });
}

// m_self owns a small cell holding this pointer, not the delegate. It dies with the delegate, so
// weak references to it stop locking even though the delegate itself need not be owned by a
// shared_ptr.
AppDelegate::AppDelegate(AppWindows& windows, Prompter& prompter, SystemActions& system)
    : m_windows(windows)
    , m_prompter(prompter)
    , m_system(system)
    , m_self(std::make_shared<AppDelegate*>(this))
{
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    // Relaunching at the next login has no counterpart here, and the texts of the product's error
    // domains are looked up wherever an error is described (ErrorPresentation.h).
    ensureLoginRight();
    // Asked after the right is ensured, because the answer may lead straight to standardLogin(),
    // which needs it.
    QSXPreferences().getPasswordsWithCompletionHandler(
        [self = std::weak_ptr<AppDelegate*>(m_self)](std::optional<Array> passwords, bool enabled, std::optional<ErrorObject> error) mutable {
            onMain(self, [passwords = std::move(passwords), enabled, error = std::move(error)](AppDelegate& delegate) mutable {
                delegate.passwordsArrived(std::move(passwords), enabled, std::move(error));
            });
        });
}

void AppDelegate::ensureLoginRight()
{
    AuthorizationRef reference = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &reference) != errAuthorizationSuccess)
        return;
    // The null argument makes this a test for existence only. The rule is written when the right
    // is missing, so an existing rule, perhaps adjusted by an administrator, is not overwritten.
    if (AuthorizationRightGet(kLoginRight, nullptr) == errAuthorizationDenied) {
        OSStatus status = AuthorizationRightSet(reference, kLoginRight, loginRightRule());
        if (status != errAuthorizationSuccess)
            Logger().error("Error setting login right: (%d) %{public}@", status, SecCopyErrorMessageString(status));
    }
    AuthorizationFree(reference, kAuthorizationFlagDefaults);
}

// An error is settled first and ends in either the standard login or termination. Without one, the
// password window needs both the enabled flag and at least one password; enabled with an empty
// list goes to the standard login.
void AppDelegate::passwordsArrived(std::optional<Array> passwords, bool enabled, std::optional<ErrorObject> error)
{
    if (error) {
        Logger().error("Error starting application: (%ld) %{public}@", error->code, describeError(*error).description);
        ErrorObject shown = *error;
        if (isPreferenceStartError(shown)) {
            shown.userInfo[kLocalizedRecoverySuggestionErrorKey] = Value(localized(
                "Set Quiescor to Thawed and restart the computer to see if the problem can be resolved, otherwise contact Tessaril Technical Support."));
            // The order is binding: attemptRecovery() takes index 0 as Continue.
            shown.userInfo[kLocalizedRecoveryOptionsErrorKey] = Value(Array { Value(localized("Continue")), Value(localized("Quit")) });
        }
        presentApplicationModal(shown, [weak = std::weak_ptr<AppDelegate*>(m_self), shown](int optionIndex) {
            auto self = weak.lock();
            if (!self)
                return;
            AppDelegate& delegate = **self;
            if (attemptRecovery(shown, optionIndex))
                delegate.standardLogin();
            else
                delegate.m_system.terminate();
        });
        return;
    }
    if (enabled && passwords && !passwords->empty())
        m_windows.showLoginWindow();
    else
        standardLogin();
}

// The error is tested along with the index because other errors can be dismissed with option 0
// too, and that must not count as Continue. Code 3109 with option 0 gives true; with option 1 it
// gives false.
bool AppDelegate::attemptRecovery(const ErrorObject& error, int optionIndex)
{
    return isPreferenceStartError(error) && optionIndex == 0;
}

void AppDelegate::standardLogin()
{
    // The callback holds the authorization so that it lives until the answer, and then passes the
    // same object on to the main window.
    auto authorization = std::make_shared<SFAuthorization>();
    authorization->obtainWithRightAsync(kLoginRight, kObtainFlags, localized("__APPNAME__ requires you to login."),
        [self = std::weak_ptr<AppDelegate*>(m_self), authorization](OSStatus status) {
            onMain(self, [authorization, status](AppDelegate& delegate) { delegate.loginRightAnswered(authorization, status); });
        });
}

// Anything but success ends the application, since there is no other way in from here. A cancelled
// prompt is an ordinary choice and is not logged.
void AppDelegate::loginRightAnswered(std::shared_ptr<SFAuthorization> authorization, OSStatus status)
{
    if (status == errAuthorizationSuccess) {
        m_hasMainWindowController = true;
        m_windows.showMainWindow(std::move(authorization));
        return;
    }
    if (status != errAuthorizationCanceled)
        Logger().error("Error authorizing login: (%d) %{public}@", status, SecCopyErrorMessageString(status));
    m_system.terminate();
}

void AppDelegate::loginWithPassword(const std::string& password)
{
    // The password travels with the callback because it is needed again after acceptance, when it
    // is stored as the logged-in password.
    QSXPreferences().authenticateQSPassword(password,
        [self = std::weak_ptr<AppDelegate*>(m_self), password](bool accepted, std::optional<std::string> description, std::optional<ErrorObject> error) mutable {
            onMain(self, [password, accepted, description = std::move(description), error = std::move(error)](AppDelegate& delegate) mutable {
                delegate.authenticated(password, accepted, std::move(description), std::move(error));
            });
        });
}

void AppDelegate::authenticated(const std::string& password, bool accepted, std::optional<std::string> description,
    std::optional<ErrorObject> error)
{
    // A failed check says nothing about the password, so it does not count as a wrong attempt and
    // the field keeps its text.
    if (error) {
        Logger().error("Error authenticating Quiescor password: (%ld) %{public}@", error->code, describeError(*error).description);
        presentApplicationModal(*error, [](int) { });
        return;
    }
    if (accepted) {
        m_failedLogins = 0;
        m_windows.clearPasswordField();
        // Set before any window changes. From here on, closing the last window ends the
        // application, so the main window is shown before the login window closes.
        m_hasMainWindowController = true;
        m_windows.showMainWindow(nullptr);
        m_windows.closeLoginWindow();
        QSLoggedInPassword::currentPassword().set(password, description.value_or(std::string()));
        return;
    }
    ++m_failedLogins;
    if (m_windows.loginWindowVisible()) {
        // The wrong password goes, so the next attempt starts from an empty field.
        m_windows.clearPasswordField();
        m_windows.focusPasswordField();
        m_windows.shakeLoginWindow();
    }
    // With a limit of 3, the first two wrong passwords only clear and shake the window; the third
    // also brings the alert, whose dismissal quits whatever the response. An accepted password
    // resets the count.
    if (m_failedLogins >= kMaximumFailedLogins) {
        Alert alert;
        alert.style = AlertStyle::Warning;
        alert.message = localized("Too many login attempts.");
        alert.informativeText = localized("An incorrect Quiescor password has been used too many times.");
        alert.buttons = { localized("Quit") };
        m_system.beep();
        m_prompter.showAlert(alert, Modality::Application, [weak = std::weak_ptr<AppDelegate*>(m_self)](int) {
            if (auto self = weak.lock())
                (*self)->m_system.terminate();
        });
    }
}

void AppDelegate::cancelLogin()
{
    m_system.terminate();
}

void AppDelegate::presentApplicationModal(const ErrorObject& error, std::function<void(int optionIndex)> done)
{
    m_prompter.presentError(applicationWillPresentError(error), Modality::Application, std::move(done));
}

void AppDelegate::applicationShouldTerminate(std::function<void(bool terminate)> reply)
{
    if (m_windows.hasMainWindow() && m_windows.mainWindowVisible()) {
        // The reply waits for the window to be gone, so the close check can run before the
        // application ends.
        m_windows.closeMainWindow([reply = std::move(reply)] { reply(true); });
        return;
    }
    reply(true);
}

std::string AppDelegate::version()
{
    return Bundle::main().stringForInfoDictionaryKey("CFBundleShortVersionString");
}

void AppDelegate::showLocalHelp()
{
    if (auto url = qsxWebHelpRedirectorURL())
        m_system.openURL(*url);
}

} // namespace qsx::app
