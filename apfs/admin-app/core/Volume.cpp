/*
 * Carries a volume's requests to the daemon, which knows the volume by its URL, and turns the
 * reply of a reload into the model's state. reload() hands its reply to the main queue, where
 * stateArrived() writes all the state at once. The public freeze and thaw methods lead to two
 * change() overloads, one obtaining an authorization form first and one sending a password; both
 * report through errorOnly() and leave the state as it is.
 */
#include "apfs/admin-app/core/Volume.h"

#include "apfs/admin-app/core/Credentials.h"
#include "apfs/admin-app/core/DaemonRequest.h"
#include "apfs/admin-app/core/StatusPresenter.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/dispatch/Queue.h"

namespace qsx::app {

namespace {

// A missing key or a value that is not a number reads as false.
bool flag(const Dictionary& values, const char* key)
{
    const Value* v = find(values, key);
    return v && v->isNumber() && v->boolValue();
}

const char* promptFor(bool freezing)
{
    return freezing ? "__APPNAME__ is trying to freeze a volume." : "__APPNAME__ is trying to thaw a volume.";
}

const char* interruptionLineFor(bool freezing)
{
    return freezing ? "Freeze Connection Interrupted" : "Thaw Connection Interrupted";
}

// The reply of a freeze or thaw, or the connection's error, as one optional error.
auto errorOnly(Volume::Completion done)
{
    // Generic because each request has its own method type. A reply that arrived already holds an
    // optional error, empty on success; a connection failure is wrapped into the same form.
    return [done = std::move(done)](auto reply) {
        if (!done)
            return;
        done(reply ? *reply : std::optional<ErrorObject>(reply.error()));
    };
}

} // namespace

// reload() calls shared_from_this(), so a volume must be owned by a shared_ptr; the private
// constructor ensures that.
std::shared_ptr<Volume> Volume::create(std::string uuidString)
{
    return std::shared_ptr<Volume>(new Volume(std::move(uuidString)));
}

void Volume::reload(Completion done)
{
    const Array keys { Value(kQSXIsFrozenKey), Value(kQSXIsThawedKey), Value(kQSXWillBeThawedKey), Value(kQSXDateFrozenKey) };
    // The request holds a strong reference, so the volume stays alive until its reply has been
    // handled, even if the list drops it meanwhile.
    daemonRequest<daemonproto::VolumeValuesForKeysMethod>("Volume Connection Interrupted",
        [self = shared_from_this(), done = std::move(done)](daemonproto::VolumeValuesForKeysMethod::Reply reply) mutable {
            dispatch::Queue::main().async([self, done = std::move(done), reply = std::move(reply)] {
                std::optional<ErrorObject> error;
                // The connection's error comes first, then the daemon's; either leaves the old
                // state in place. A reply with neither error nor values is taken as an empty
                // dictionary, which makes every flag false and the badge frozen.
                if (!reply)
                    error = reply.error();
                else if (std::get<1>(*reply))
                    error = std::get<1>(*reply);
                else
                    self->stateArrived(std::get<0>(*reply).value_or(Dictionary {}));
                // Runs after the state is written, so the completion can read the new values.
                if (done)
                    done(std::move(error));
            });
        },
        daemonproto::OptUrl(m_url), daemonproto::OptArray(keys));
}

void Volume::stateArrived(const Dictionary& values)
{
    m_thawed = flag(values, kQSXIsThawedKey);
    m_willBeThawed = flag(values, kQSXWillBeThawedKey);
    m_frozen = flag(values, kQSXIsFrozenKey);
    // The badge depends on IsThawed alone, not on IsFrozen.
    m_badgeIcon = m_thawed ? kVolumeThawedImage : kVolumeFrozenImage;
    // IsThawed 0 with WillBeThawed 1 gives true; with both 1 it gives false, as the volume is
    // thawed already.
    m_remountRequired = !m_thawed && m_willBeThawed;
    const Value* date = find(values, kQSXDateFrozenKey);
    // A missing date, or a value of another type, clears the date from an earlier reload.
    m_dateFrozen = date && date->date() ? std::optional<Date>(*date->date()) : std::nullopt;
    // Called once, after the last field, so the handler does not see a mix of old and new values.
    changed();
}

void Volume::freeze(SFAuthorization& authorization, Completion done) { change(true, authorization, std::move(done)); }
void Volume::thaw(SFAuthorization& authorization, Completion done) { change(false, authorization, std::move(done)); }
void Volume::freeze(const std::string& password, Completion done) { change(true, password, std::move(done)); }
void Volume::thaw(const std::string& password, Completion done) { change(false, password, std::move(done)); }

void Volume::change(bool freezing, SFAuthorization& authorization, Completion done)
{
    // Both directions ask for the thaw right; `freezing` only picks the prompt.
    auto obtained = obtainForm(authorization, kThawRight, localized(promptFor(freezing)));
    // A cancelled prompt is passed on like any other failure; whether to show it is left to the
    // caller.
    if (auto* failure = std::get_if<CredentialFailure>(&obtained)) {
        if (done)
            done(failure->error);
        return;
    }
    const Data form = std::get<Credential>(obtained).form.value_or(Data {});
    if (freezing)
        daemonRequest<daemonproto::FreezeVolumeAuthorizationMethod>(interruptionLineFor(freezing), errorOnly(std::move(done)),
            daemonproto::OptUrl(m_url), daemonproto::OptData(form));
    else
        daemonRequest<daemonproto::ThawVolumeAuthorizationMethod>(interruptionLineFor(freezing), errorOnly(std::move(done)),
            daemonproto::OptUrl(m_url), daemonproto::OptData(form));
}

// No right is asked for and the password is not checked here; the daemon's answer arrives through
// `done`.
void Volume::change(bool freezing, const std::string& password, Completion done)
{
    if (freezing)
        daemonRequest<daemonproto::FreezeVolumePasswordMethod>(interruptionLineFor(freezing), errorOnly(std::move(done)),
            daemonproto::OptUrl(m_url), daemonproto::OptString(password));
    else
        daemonRequest<daemonproto::ThawVolumePasswordMethod>(interruptionLineFor(freezing), errorOnly(std::move(done)),
            daemonproto::OptUrl(m_url), daemonproto::OptString(password));
}

} // namespace qsx::app
