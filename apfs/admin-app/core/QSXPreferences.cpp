/*
 * Wraps the daemon's password requests so that callers get plain completion arguments instead of
 * reply objects. Each method picks the protocol message that fits the credential it was given and
 * passes it to daemonRequest(), most of them through errorRequest(), which folds a connection
 * failure and a daemon refusal into one optional error. The methods keep no state in the object,
 * so what a reply handler needs is captured by value and outlives the call.
 */
#include "apfs/admin-app/core/QSXPreferences.h"

#include "apfs/admin-app/core/DaemonRequest.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/dispatch/Queue.h"

#include <utility>

namespace qsx::app {

namespace {

using namespace daemonproto;

constexpr const char* kInterrupted = "Connection Interrupted";
constexpr const char* kEnableInterrupted = "Enable Passwords Connection Interrupted";

// A request whose reply is the error alone; `failed` runs before the completion when the daemon
// answered with an error.
template <typename M, typename Failed, typename... A>
void errorRequest(const char* interruptionLine, QSXPreferences::ErrorDone done, Failed failed, A&&... args)
{
    daemonRequest<M>(interruptionLine,
        [done = std::move(done), failed = std::move(failed)](typename M::Reply reply) {
            // Flattens two layers into one: no reply gives the connection's error, a reply gives
            // the daemon's error, and a reply holding nullopt gives nullopt, which means success.
            std::optional<ErrorObject> error = reply ? *reply : std::optional<ErrorObject>(reply.error());
            // Tests the reply as well as the error, so a connection failure does not produce the
            // log line meant for a refusal by the daemon.
            if (reply && error)
                failed();
            if (done)
                done(std::move(error));
        },
        std::forward<A>(args)...);
}

// Neither credential: the daemon would refuse, so nothing is sent. The completion still runs off the
// caller's thread, as every other completion of the facade does, so a caller never sees it run inside
// its own call or on the main thread.
void missingCredential(QSXPreferences::ErrorDone done)
{
    // With an empty completion there is nobody to tell, so no work is queued.
    if (done)
        dispatch::Queue::global().async([done = std::move(done)] { done(ErrorObject { kQSXPreferenceErrorDomain, 3107, {} }); });
}

} // namespace

void QSXPreferences::getPasswordsWithCompletionHandler(PasswordsDone done)
{
    daemonRequest<GetPasswordsMethod>(kInterrupted, [done = std::move(done)](GetPasswordsMethod::Reply reply) {
        if (!done)
            return;
        // Without a reply there are no rows to hand over; false here says nothing about the
        // daemon's actual setting, so callers must look at the error first.
        if (!reply)
            return done(std::nullopt, false, reply.error());
        // Bound by reference to the reply this handler owns, so the rows are moved out and not
        // copied.
        auto& [passwords, enabled, error] = *reply;
        done(std::move(passwords), enabled, std::move(error));
    });
}

void QSXPreferences::setEnablePasswords(bool enable, const Data& authorization, ErrorDone done)
{
    // The empty callback means a refusal is reported through the completion alone, without an
    // extra log line.
    errorRequest<SetEnablePasswordsAuthorizationMethod>(kEnableInterrupted, std::move(done), [] { }, enable, OptData(authorization));
}

void QSXPreferences::setEnablePasswords(bool enable, const std::string& authPassword, ErrorDone done)
{
    errorRequest<SetEnablePasswordsPasswordMethod>(kEnableInterrupted, std::move(done), [] { }, enable, OptString(authPassword));
}

void QSXPreferences::addPassword(const std::string& password, const std::string& description,
    const std::optional<Data>& authorization, const std::optional<std::string>& authPassword, ErrorDone done)
{
    // Captures the description by value because the reply comes after this call may have returned.
    // The log line carries the description and leaves out the password.
    auto failed = [description] { Logger().error("Error when adding password: %{public}@", description); };
    // Tests whether a password was given, not whether it has text: an optional holding an empty
    // string still selects the password message.
    if (authPassword)
        errorRequest<AddPasswordPasswordMethod>(kInterrupted, std::move(done), failed, OptString(password),
            OptString(description), OptString(authPassword));
    else if (authorization)
        errorRequest<AddPasswordAuthorizationMethod>(kInterrupted, std::move(done), failed, OptString(password),
            OptString(description), OptData(authorization));
    else
        missingCredential(std::move(done));
}

void QSXPreferences::deletePasswordWithDescription(const std::string& description, const std::optional<Data>& authorization,
    const std::optional<std::string>& authPassword, ErrorDone done)
{
    // The description identifies the failed request in the log; deletion sends no other detail of
    // the entry.
    auto failed = [description] { Logger().error("Error when deleting password: %{public}@", description); };
    if (authPassword)
        errorRequest<DeletePasswordPasswordMethod>(kInterrupted, std::move(done), failed, OptString(description), OptString(authPassword));
    else if (authorization)
        errorRequest<DeletePasswordAuthorizationMethod>(kInterrupted, std::move(done), failed, OptString(description), OptData(authorization));
    else
        missingCredential(std::move(done));
}

void QSXPreferences::editPassword(const std::string& password, const std::string& description, const std::string& newDescription,
    const std::optional<Data>& authorization, const std::optional<std::string>& authPassword, ErrorDone done)
{
    // Logs both descriptions, old and new, since a failed edit may concern either one.
    auto failed = [description, newDescription] {
        Logger().error("Error when editing description: %{public}@ with new description: %{public}@", description, newDescription);
    };
    // Same choice as in addPassword(): a given password goes before the authorization, and with
    // neither the completion gets the missing-credential error.
    if (authPassword)
        errorRequest<EditPasswordPasswordMethod>(kInterrupted, std::move(done), failed, OptString(password),
            OptString(description), OptString(newDescription), OptString(authPassword));
    else if (authorization)
        errorRequest<EditPasswordAuthorizationMethod>(kInterrupted, std::move(done), failed, OptString(password),
            OptString(description), OptString(newDescription), OptData(authorization));
    else
        missingCredential(std::move(done));
}

void QSXPreferences::authenticateQSPassword(const std::string& password, AuthenticateDone done)
{
    daemonRequest<AuthenticatePasswordMethod>(kInterrupted, [done = std::move(done)](AuthenticatePasswordMethod::Reply reply) {
        if (!done)
            return;
        // Separates not having an answer from a negative answer: a connection failure gives false
        // with an error, while a password the daemon rejects gives false with no error.
        if (!reply)
            return done(false, std::nullopt, reply.error());
        auto& [accepted, description] = *reply;
        done(accepted, std::move(description), std::nullopt);
    }, OptString(password));
}

} // namespace qsx::app
