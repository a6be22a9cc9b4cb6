/*
 * Keeps the state that the status page draws and carries out its freeze and thaw requests. A
 * status reply goes from loadQuiescorStatus() through the main queue to statusArrived(), which
 * rebuilds the display and calls changed(). A click records the new button state first and then
 * runs change(), which obtains a credential, sends one of four requests and corrects or redraws
 * the display when the reply comes. Callbacks that wait for the daemon or for a sheet hold weak
 * pointers, so a late answer for a presenter that is gone does nothing.
 */
#include "apfs/admin-app/core/StatusPresenter.h"

#include "apfs/admin-app/core/Credentials.h"
#include "apfs/admin-app/core/DaemonRequest.h"
#include "apfs/admin-app/core/ErrorKeys.h"
#include "apfs/admin-app/core/HelpURL.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"

namespace qsx::app {

namespace {

// Has this meaning only together with kQSXFreezeThawErrorDomain; the code alone is not enough.
constexpr std::int64_t kInconsistentStateError = 1000;
// In kQSXPreferenceErrorDomain: logged but not shown to the user, and the status that came with it
// is still drawn.
constexpr std::int64_t kHoldbayNotMountedError = 3111;

} // namespace

StatusAppearance statusAppearance(std::int64_t status)
{
    return status == 3 ? StatusAppearance::Thawed : StatusAppearance::Frozen;
}

AppearanceResources appearanceResources(StatusAppearance appearance)
{
    if (appearance == StatusAppearance::Thawed)
        return { "QSXThawed", "THAWED", "statusThawedColor" };
    return { "QSXFrozen", "FROZEN", "statusFrozenColor" };
}

// Status 1 with `inconsistent` false lights the freeze button; with true it lights the thaw button
// instead, still with the frozen picture. The flag has no effect on the other statuses.
StatusDisplay statusDisplay(std::int64_t status, bool inconsistent)
{
    StatusDisplay d;
    d.appearance = statusAppearance(status);
    switch (status) {
    case 1:
    case 5:
        // Frozen by its value, but the daemon found the volumes disagreeing: thawing is the way out.
        d.freezeOn = !inconsistent;
        d.thawOn = inconsistent;
        break;
    case 3:
        d.thawOn = true;
        break;
    case 7:
        d.thawOn = true;
        d.restartShown = true;
        break;
    // Status 0 or a value not listed lights neither button and keeps the frozen picture.
    default:
        break;
    }
    return d;
}

// The constructor is private, so make_shared cannot be used. The object must be owned by a
// shared_ptr, because the requests call weak_from_this().
std::shared_ptr<StatusPresenter> StatusPresenter::create(AppContext& context)
{
    return std::shared_ptr<StatusPresenter>(new StatusPresenter(context));
}

// Call it after m_display is fully written, as the handler reads display().
void StatusPresenter::changed()
{
    if (m_changed)
        m_changed();
}

// The prompter is given a callable in every case, an empty one when the caller has no interest in
// the chosen option. Without a prompter the error is dropped and `done` does not run.
void StatusPresenter::present(const ErrorObject& error, std::function<void(int)> done)
{
    if (!m_context.prompter)
        return;
    m_context.prompter->presentError(error, Modality::Sheet,
        done ? std::move(done) : [](int) { });
}

void StatusPresenter::loadQuiescorStatus()
{
    std::weak_ptr<StatusPresenter> weak = weak_from_this();
    daemonRequest<daemonproto::StatusMethod>("Computer State Connection Interrupted",
        [weak](daemonproto::StatusMethod::Reply reply) {
            // The weak pointer is locked on the main queue, where the presenter is used, not on
            // the thread that delivers the reply.
            dispatch::Queue::main().async([weak, reply = std::move(reply)] {
                auto self = weak.lock();
                if (!self)
                    return;
                if (!reply) {
                    // The page keeps what it showed.
                    self->present(reply.error());
                    return;
                }
                self->statusArrived(std::get<0>(*reply), std::get<1>(*reply));
            });
        });
}

// Here the daemon did answer, so the status is drawn even when an error came with it; a failed
// connection does not get this far.
void StatusPresenter::statusArrived(std::int64_t status, const std::optional<ErrorObject>& error)
{
    bool inconsistent = false;
    if (error) {
        if (isError(*error, kQSXFreezeThawErrorDomain, kInconsistentStateError)) {
            inconsistent = true;
            // Domain and code are copied unchanged because attemptRecovery() tests them again;
            // only the texts are replaced or added.
            ErrorObject recoverable { error->domain, error->code, error->userInfo };
            recoverable.userInfo[kLocalizedFailureErrorKey] = Value(localized("INCONSISTENTSTATEERROR"));
            recoverable.userInfo[kLocalizedRecoverySuggestionErrorKey] = Value(localized("INCONSISTENTSTATERECOVERYSUGGESTION"));
            // The order matters: attemptRecovery() takes index 0 as "Thaw". Index 1, "Continue",
            // changes nothing.
            recoverable.userInfo[kLocalizedRecoveryOptionsErrorKey]
                = Value(Array { Value(localized("Thaw")), Value(localized("Continue")) });
            std::weak_ptr<StatusPresenter> weak = weak_from_this();
            present(recoverable, [weak, recoverable](int option) {
                if (auto self = weak.lock())
                    self->attemptRecovery(recoverable, option);
            });
        } else {
            Logger().error("Error loading status: (%ld) %{public}@", error->code, error->localizedDescription());
            if (!isError(*error, kQSXPreferenceErrorDomain, kHoldbayNotMountedError))
                present(*error);
        }
    }
    m_display = statusDisplay(status, inconsistent);
    m_hasStatus = true;
    changed();
}

void StatusPresenter::attemptRecovery(const ErrorObject& error, int optionIndex)
{
    if (isError(error, kQSXFreezeThawErrorDomain, kInconsistentStateError) && optionIndex == 0)
        thaw(Sender::None);
}

void StatusPresenter::freeze(Sender sender) { change(true, sender); }
void StatusPresenter::thaw(Sender sender) { change(false, sender); }

// The button is drawn in its new state before the credential is asked for; resetButton() turns it
// off if that fails. The click asks for a freeze whatever `nowOn` is.
void StatusPresenter::freezeButtonClicked(bool nowOn)
{
    m_display.freezeOn = nowOn;
    changed();
    freeze(Sender::FreezeButton);
}

void StatusPresenter::thawButtonClicked(bool nowOn)
{
    m_display.thawOn = nowOn;
    changed();
    thaw(Sender::ThawButton);
}

// Turns off only the button that started the change. Sender::None, or a sender that does not match
// the direction, returns without a redraw.
void StatusPresenter::resetButton(bool freezing, Sender sender)
{
    if (freezing && sender == Sender::FreezeButton)
        m_display.freezeOn = false;
    else if (!freezing && sender == Sender::ThawButton)
        m_display.thawOn = false;
    else
        return;
    changed();
}

void StatusPresenter::change(bool freezing, Sender sender)
{
    // A context without an authorization gets one made for this change alone.
    std::shared_ptr<SFAuthorization> authorization = m_context.authorization;
    if (!authorization)
        authorization = std::make_shared<SFAuthorization>();
    // Freezing asks for the same right as thawing; only the prompt differs.
    auto chosen = chooseCredential(*authorization, kThawRight,
        localized(freezing ? "__APPNAME__ is trying to freeze a volume." : "__APPNAME__ is trying to thaw a volume."));
    // Nothing has been sent yet. A cancelled prompt just turns the button back, without an error
    // sheet.
    if (auto* failure = std::get_if<CredentialFailure>(&chosen)) {
        resetButton(freezing, sender);
        if (!failure->cancelled)
            present(failure->error);
        return;
    }
    const Credential& credential = std::get<Credential>(chosen);

    std::weak_ptr<StatusPresenter> weak = weak_from_this();
    // Shared by all four requests below, so their reply types must stay compatible with this one.
    auto done = [weak, freezing, sender](daemonproto::FreezeWithPasswordMethod::Reply reply) {
        dispatch::Queue::main().async([weak, freezing, sender, reply = std::move(reply)] {
            auto self = weak.lock();
            if (!self)
                return;
            // The connection failed, so there is no answer to draw: the button goes off and the
            // rest of the display stays.
            if (!reply) {
                self->resetButton(freezing, sender);
                self->present(reply.error());
                return;
            }
            // The daemon refused or failed. The reload replaces the whole display, the clicked
            // button included, so resetButton() is not needed.
            if (const auto& error = *reply) {
                self->present(*error);
                self->loadQuiescorStatus();
                return;
            }
            if (freezing) {
                // The same display as statusDisplay(1, false).
                self->m_display = StatusDisplay { true, false, false, StatusAppearance::Frozen };
                self->m_hasStatus = true;
            } else {
                // The volumes thaw at the next restart: the picture stays as it was until then.
                self->m_display.freezeOn = false;
                // From a frozen page this gives the same display as status 7: thaw on, restart
                // shown, frozen picture.
                self->m_display.thawOn = true;
                self->m_display.restartShown = true;
            }
            self->changed();
        });
    };

    if (freezing) {
        // The password wins when there is one. Otherwise the authorization form is read, and it
        // must be set.
        if (credential.password)
            daemonRequest<daemonproto::FreezeWithPasswordMethod>("Computer Freeze Connection Interrupted", std::move(done),
                daemonproto::OptString(*credential.password));
        else
            daemonRequest<daemonproto::FreezeWithAuthorizationMethod>("Computer Freeze Connection Interrupted", std::move(done),
                daemonproto::OptData(*credential.form));
    } else {
        if (credential.password)
            daemonRequest<daemonproto::ThawWithPasswordMethod>("Computer Thaw Connection Interrupted", std::move(done),
                daemonproto::OptString(*credential.password));
        else
            daemonRequest<daemonproto::ThawWithAuthorizationMethod>("Computer Thaw Connection Interrupted", std::move(done),
                daemonproto::OptData(*credential.form));
    }
}

void StatusPresenter::showLocalHelp()
{
    if (auto url = qsxWebHelpRedirectorURL(); url && m_context.system)
        m_context.system->openURL(*url);
}

} // namespace qsx::app
