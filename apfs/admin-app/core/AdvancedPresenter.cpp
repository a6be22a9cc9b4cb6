/*
 * Drives the page of advanced settings: reads four values from the daemon, applies each click to
 * the page state at once, and takes it back if authorization or the daemon refuses. The setting
 * actions describe themselves as a Change and pass it to send(), which gets a credential, makes
 * the daemon call and settles the result on the main queue. Code that alters m_state calls
 * changed() afterwards so that the registered handler hears of it. Uninstalling takes its own
 * path: a confirmation, a fresh authorization, then a progress sheet whose Restart button stays
 * disabled until the daemon reports success.
 */
#include "apfs/admin-app/core/AdvancedPresenter.h"

#include "apfs/admin-app/core/Credentials.h"
#include "apfs/admin-app/core/DaemonRequest.h"
#include "apfs/admin-app/core/ErrorKeys.h"
#include "apfs/admin-app/core/HelpURL.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/xpc/XpcCall.h"

namespace qsx::app {

namespace {

using ErrorReply = Result<daemonproto::Err>;
using ErrorDone = std::function<void(ErrorReply)>;
// Sends one setting with the credential's variant of its method.
using SettingSender = std::function<void(const char* interruption, const Credential&, ErrorDone)>;

// Binds a value to a pair of daemon methods and leaves the choice between them to the moment the
// credential is known. The value is captured by copy because the sender outlives the click that
// made it. Both methods must take the value first and the credential second.
template <typename PasswordMethod, typename AuthorizationMethod, typename V>
SettingSender settingSender(V value)
{
    return [value](const char* interruption, const Credential& credential, ErrorDone done) {
        // A password wins when present. Otherwise the form is dereferenced unchecked, so a
        // Credential that reaches this point must hold one or the other.
        if (credential.password)
            daemonRequest<PasswordMethod>(interruption, std::move(done), value, daemonproto::OptString(*credential.password));
        else
            daemonRequest<AuthorizationMethod>(interruption, std::move(done), value, daemonproto::OptData(*credential.form));
    };
}

// For calls that brought back no daemon answer at all. An error the daemon itself reports arrives
// inside a successful reply and is logged by the caller with its own text.
void logProxyError(const ErrorObject& error)
{
    Logger().error("Proxy error (%ld): %{public}@", error.code, error.localizedDescription());
}

} // namespace

// Domain and code survive the rewrite, so the result still identifies the same failure, but
// userInfo is rebuilt from empty and the original description is lost. Callers therefore log the
// error they received and leave the rewriting to present().
ErrorObject advancedWillPresentError(const ErrorObject& error)
{
    if (error.domain == kQSXFreezeThawErrorDomain && (error.code == 1000 || error.code == 1001)) {
        ErrorObject rewritten { error.domain, error.code, {} };
        rewritten.userInfo[ErrorObject::kLocalizedDescriptionKey] = Value(localized("Uninstall Failed."));
        rewritten.userInfo[kLocalizedRecoverySuggestionErrorKey] = Value(localized("All volumes must be thawed before uninstalling."));
        return rewritten;
    }
    return error;
}

// One pending change of a setting, filled by position in the actions below, so the order of the
// fields matters.
struct AdvancedPresenter::Change {
    const char* interruption;
    // A format that must accept a long code and then an object description, since send() passes
    // them in that order.
    const char* errorLine;
    SettingSender sendSetting;
    // Undoes what the action did to the state before sending. It runs on refusal by authorization
    // as well as by the daemon, so it must not rely on a reply.
    std::function<void(AdvancedState&)> restore;
    // May be empty, for settings whose state is already final after the click; send() tests it
    // before calling.
    std::function<void(AdvancedState&)> succeeded;
};

std::shared_ptr<AdvancedPresenter> AdvancedPresenter::create(AppContext& context)
{
    // The constructor is private, which rules out make_shared. The object has to be owned by a
    // shared_ptr because weak_from_this() is used for the replies.
    return std::shared_ptr<AdvancedPresenter>(new AdvancedPresenter(context));
}

void AdvancedPresenter::changed()
{
    if (m_changed)
        m_changed();
}

// Without a prompter the error goes unshown, so callers do their logging separately. The empty
// callback means that no recovery option is acted on.
void AdvancedPresenter::present(const ErrorObject& error)
{
    if (m_context.prompter)
        m_context.prompter->presentError(advancedWillPresentError(error), Modality::Sheet, [](int) { });
}

// ---- loading ------------------------------------------------------------------------------------------

void AdvancedPresenter::load()
{
    auto connection = newDaemonConnection("Advanced Setting Connection Interrupted");
    auto group = std::make_shared<dispatch::Group>();
    std::weak_ptr<AdvancedPresenter> weak = weak_from_this();

    // Each answer is handled on the main queue and only then leaves the group, so the connection is
    // closed after the last of them.
    auto onMain = [weak, group](auto handle) {
        // Wraps a typed handler as a reply callback. The reply is generic because the four methods
        // answer with different types, and it is moved into the main queue block since it must
        // outlive this call.
        return [weak, group, handle = std::move(handle)](auto reply) {
            dispatch::Queue::main().async([weak, group, handle, reply = std::move(reply)] {
                if (auto self = weak.lock()) {
                    handle(*self, reply);
                    self->changed();
                }
                // Stands outside the test for a living page: if the page is gone, the group must
                // still empty or the connection would never be closed.
                group->leave();
            });
        };
    };

    // All four entries are made before the first call. If each call entered by itself, a quick
    // answer could empty the group while others were still to be sent. The count must match the
    // number of calls below.
    for (int i = 0; i < 4; ++i)
        group->enter();

    xpc::call<daemonproto::StatusMethod>(*connection, onMain([](AdvancedPresenter& self, const daemonproto::StatusMethod::Reply& reply) {
        AdvancedState& s = self.m_state;
        // Without an answer the uninstall is blocked, but appearance and hasStatus keep their
        // values, so a state drawn earlier stays on the page.
        if (!reply) {
            s.allowUninstall = false;
            logProxyError(reply.error());
            self.present(reply.error());
            return;
        }
        const auto& [status, error] = *reply;
        // The status is applied even when an error came with it; that error is logged and not
        // presented. Status 3 gives allowUninstall true, and any other value gives false.
        s.allowUninstall = status == 3;
        s.appearance = statusAppearance(status);
        s.hasStatus = true;
        if (error)
            Logger().error("Error getting Quiescor status: %{public}@", error->localizedDescription());
    }));

    xpc::call<daemonproto::GetHideIconMethod>(*connection, onMain([](AdvancedPresenter& self, const daemonproto::GetHideIconMethod::Reply& reply) {
        AdvancedState& s = self.m_state;
        // Cleared first, so that both early returns below leave the boxes off instead of showing
        // values from an earlier load.
        s.hideFrozenIcon = false;
        s.hideThawedIcon = false;
        if (!reply) {
            logProxyError(reply.error());
            self.present(reply.error());
            return;
        }
        const auto& [hideFrozen, hideThawed, error] = *reply;
        if (error) {
            Logger().error("Error getting hide icon settings: %{public}@", error->localizedDescription());
            return;
        }
        s.hideFrozenIcon = hideFrozen;
        s.hideThawedIcon = hideThawed;
    }));

    xpc::call<daemonproto::GetARDInfoFieldMethod>(*connection, onMain([](AdvancedPresenter& self, const daemonproto::GetARDInfoFieldMethod::Reply& reply) {
        AdvancedState& s = self.m_state;
        if (!reply) {
            // The selected item is kept as the remembered field, so the pop-up does not jump
            // although showing is turned off.
            s.infoField = s.ardPopupTag;
            s.ardShowStatus = false;
            s.allowArdInfoField = false;
            logProxyError(reply.error());
            self.present(reply.error());
            return;
        }
        const auto& [value, error] = *reply;
        // Example: a value of 3 selects item 3 and turns showing on. A value of 0 fails the range
        // test, so showing goes off and the current item, 1 on a new page, stays selected.
        if (!error && isArdInfoField(value)) {
            s.infoField = value;
            s.ardShowStatus = true;
        } else {
            s.infoField = s.ardPopupTag;
            s.ardShowStatus = false;
            if (error)
                Logger().error("Error getting ARD Info Field setting: %{public}@", error->localizedDescription());
        }
        s.allowArdInfoField = s.ardShowStatus;
        // Brings the pop-up in line with the daemon's field. In the branch where showing went off
        // this changes nothing, because infoField was just copied from the pop-up.
        s.ardPopupTag = s.infoField;
    }));

    xpc::call<daemonproto::GetRestartInsteadOfLogoutMethod>(*connection,
        onMain([](AdvancedPresenter& self, const daemonproto::GetRestartInsteadOfLogoutMethod::Reply& reply) {
            AdvancedState& s = self.m_state;
            // Off unless the daemon answers without an error, as with the icon boxes above.
            s.restartInstead = false;
            if (!reply) {
                logProxyError(reply.error());
                self.present(reply.error());
                return;
            }
            const auto& [restart, error] = *reply;
            if (error) {
                Logger().error("Error getting restart instead of logout settings: %{public}@", error->localizedDescription());
                return;
            }
            s.restartInstead = restart;
        }));

    // The block's capture also keeps the connection alive after load() returns, until the four
    // answers have been handled.
    group->notify(dispatch::Queue::main(), [connection] { connection->invalidate(); });
}

// ---- the five settings --------------------------------------------------------------------------------

void AdvancedPresenter::send(Change change)
{
    std::shared_ptr<SFAuthorization> authorization = m_context.authorization;
    // With no window authorization, an empty one is made so that the right can still be asked for.
    if (!authorization)
        authorization = std::make_shared<SFAuthorization>();
    auto chosen = chooseCredential(*authorization, kAdvancedRight, localized("__APPNAME__ is trying to change an advanced setting."));
    if (auto* failure = std::get_if<CredentialFailure>(&chosen)) {
        // The control goes back before any error is shown, so the page already displays the true
        // setting behind the sheet. Cancelling restores it too, but is neither logged nor
        // presented.
        change.restore(m_state);
        changed();
        if (failure->cancelled)
            return;
        failure->log("Advanced settings authorization error (%ld)", "Advanced settings authorization error (%d)");
        present(failure->error);
        return;
    }

    std::weak_ptr<AdvancedPresenter> weak = weak_from_this();
    // Copied out of the Change because the reply arrives after this parameter is gone. Copying
    // errorLine as a bare pointer works since the actions pass string literals, which live as long
    // as the program.
    auto restore = change.restore;
    auto succeeded = change.succeeded;
    const char* errorLine = change.errorLine;
    change.sendSetting(change.interruption, std::get<Credential>(chosen), [weak, restore, succeeded, errorLine](ErrorReply reply) {
        dispatch::Queue::main().async([weak, restore, succeeded, errorLine, reply = std::move(reply)] {
            auto self = weak.lock();
            if (!self)
                return;
            // Two layers of failure: an empty Result means the call did not get through, while a
            // filled one may still carry the daemon's own refusal. Both restore the state.
            if (!reply) {
                restore(self->m_state);
                self->changed();
                logProxyError(reply.error());
                self->present(reply.error());
                return;
            }
            if (const auto& error = *reply) {
                restore(self->m_state);
                self->changed();
                Logger().error(errorLine, error->code, error->localizedDescription());
                self->present(*error);
                return;
            }
            if (succeeded) {
                succeeded(self->m_state);
                self->changed();
            }
        });
    });
}

void AdvancedPresenter::hideFrozenIcon(bool on)
{
    m_state.hideFrozenIcon = on;
    changed();
    send({ "Hide Frozen Icon Connection Interrupted", "Error modifying hide frozen icon (%ld): %{public}@",
        settingSender<daemonproto::SetHideFrozenIconPasswordMethod, daemonproto::SetHideFrozenIconAuthorizationMethod>(on),
        [](AdvancedState& s) { s.hideFrozenIcon = !s.hideFrozenIcon; }, {} });
}

void AdvancedPresenter::hideThawedIcon(bool on)
{
    m_state.hideThawedIcon = on;
    changed();
    send({ "Hide Thawed Icon Connection Interrupted", "Error modifying hide thawed icon (%ld): %{public}@",
        settingSender<daemonproto::SetHideThawedIconPasswordMethod, daemonproto::SetHideThawedIconAuthorizationMethod>(on),
        [](AdvancedState& s) { s.hideThawedIcon = !s.hideThawedIcon; }, {} });
}

void AdvancedPresenter::restartInstead(bool on)
{
    m_state.restartInstead = on;
    changed();
    send({ "Restart Instead of Logout Connection Interrupted", "Error modifying restart instead of logout (%ld): %{public}@",
        settingSender<daemonproto::SetRestartInsteadOfLogoutPasswordMethod, daemonproto::SetRestartInsteadOfLogoutAuthorizationMethod>(on),
        [](AdvancedState& s) { s.restartInstead = !s.restartInstead; }, {} });
}

void AdvancedPresenter::showStatusInARD(bool on)
{
    m_state.ardShowStatus = on;
    changed();
    // Off is sent as 0, which lies outside the fields 1 to 4 and reads back in load() as not
    // shown. On sends the remembered item, so with item 3 selected the daemon gets 3.
    const std::uint64_t value = on ? m_state.ardPopupTag : 0;
    send({ "Show Status in ARD Connection Interrupted", "Error modifying ARD Info Field (%ld): %{public}@",
        settingSender<daemonproto::SetARDInfoFieldPasswordMethod, daemonproto::SetARDInfoFieldAuthorizationMethod>(value),
        [](AdvancedState& s) { s.ardShowStatus = !s.ardShowStatus; },
        [on](AdvancedState& s) { s.allowArdInfoField = on; } });
}

// While showing is on, infoField holds the last confirmed field and serves as the way back.
// Example: with field 2 confirmed, choosing 4 moves the pop-up to 4; a refusal returns it to 2,
// and acceptance sets infoField to 4.
void AdvancedPresenter::selectInfoField(std::uint64_t tag)
{
    m_state.ardPopupTag = tag;
    if (!m_state.ardShowStatus) {
        // Remembered for the next time showing is switched on.
        m_state.infoField = tag;
        changed();
        return;
    }
    changed();
    send({ "ARD Info Field  Connection Interrupted", "Error modifying ARD Info Field (%ld): %{public}@",
        settingSender<daemonproto::SetARDInfoFieldPasswordMethod, daemonproto::SetARDInfoFieldAuthorizationMethod>(tag),
        [](AdvancedState& s) { s.ardPopupTag = s.infoField; },
        [tag](AdvancedState& s) { s.infoField = tag; } });
}

// ---- uninstall ----------------------------------------------------------------------------------------

void AdvancedPresenter::setKeepKeepvaults(bool keep)
{
    m_state.keepKeepvaults = keep;
    changed();
}

void AdvancedPresenter::uninstall()
{
    if (!m_context.prompter)
        return;
    Alert confirmation;
    confirmation.style = AlertStyle::Critical;
    confirmation.message = localized("Click the Uninstall button to uninstall Quiescor.");
    confirmation.informativeText = localized("The computer needs to be restarted to complete the process.");
    // The order decides the meaning of the response: Uninstall comes first and so answers
    // kAlertFirstButtonReturn, and any other response leaves everything as it was.
    confirmation.buttons = { localized("Uninstall"), localized("Cancel") };
    std::weak_ptr<AdvancedPresenter> weak = weak_from_this();
    m_context.prompter->showAlert(confirmation, Modality::Sheet, [weak](int response) {
        if (response != kAlertFirstButtonReturn)
            return;
        if (auto self = weak.lock())
            self->uninstallConfirmed();
    });
}

void AdvancedPresenter::uninstallConfirmed()
{
    // Never the window's authorization nor the product password: the uninstall right is asked afresh.
    auto authorization = std::make_shared<SFAuthorization>();
    auto chosen = obtainForm(*authorization, kUninstallRight, localized("__APPNAME__ is trying to uninstall Quiescor."));
    if (auto* failure = std::get_if<CredentialFailure>(&chosen)) {
        if (failure->cancelled)
            return;
        failure->log("Uninstall authorization error (%ld)", "Uninstall authorization error (%d)");
        return;
    }
    // Copied out, so the request below does not depend on the credential variant.
    const Data form = *std::get<Credential>(chosen).form;

    Alert progress;
    progress.style = AlertStyle::Critical;
    progress.message = localized("Click restart to complete the uninstallation process.");
    progress.buttons = { localized("Restart") };
    progress.progressIndicator = true;
    // Taken as a plain pointer instead of through the page, so Restart works even if the presenter
    // has gone by then.
    SystemActions* system = m_context.system;
    std::shared_ptr<AlertHandle> sheet = m_context.prompter->showAlert(progress, Modality::Sheet, [system](int response) {
        if (response == kAlertFirstButtonReturn && system)
            system->restartComputer();
    });
    // Restart must not be possible while the daemon is still uninstalling; success enables the
    // button again further down.
    sheet->setButtonsEnabled(false);
    sheet->setProgressRunning(true);

    std::weak_ptr<AdvancedPresenter> weak = weak_from_this();
    // The authorization lives until the daemon has answered: its form names it.
    daemonRequest<daemonproto::UninstallKeepKeepvaultsAuthorizationMethod>("Unistall Connection Interrupted",
        [weak, sheet, authorization](ErrorReply reply) {
            dispatch::Queue::main().async([weak, sheet, authorization, reply = std::move(reply)] {
                // Not returned on when null, unlike in send(): the sheet has to be ended or
                // released whether or not the page still exists.
                auto self = weak.lock();
                if (!reply) {
                    sheet->end(kModalResponseAbort);
                    logProxyError(reply.error());
                    if (self)
                        self->present(reply.error());
                    return;
                }
                if (const auto& error = *reply) {
                    sheet->end(kModalResponseAbort);
                    // The daemon may report that the user cancelled. The sheet closes without a
                    // log entry or an error, as for a cancelled prompt.
                    if (isError(*error, kOSStatusErrorDomain, errAuthorizationCanceled))
                        return;
                    Logger().error("Uninstall error (%ld): %{public}@", error->code, error->localizedDescription());
                    if (self)
                        self->present(*error);
                    return;
                }
                sheet->setButtonsEnabled(true);
                sheet->setProgressRunning(false);
                if (self && self->m_context.system)
                    self->m_context.system->beep();
            });
        },
        m_state.keepKeepvaults, daemonproto::OptData(form));
}

void AdvancedPresenter::showLocalHelp()
{
    // Nothing happens when no address can be formed or no system actions were supplied.
    if (auto url = qsxWebHelpRedirectorURL(); url && m_context.system)
        m_context.system->openURL(*url);
}

} // namespace qsx::app
