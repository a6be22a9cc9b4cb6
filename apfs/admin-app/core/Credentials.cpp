/*
 * Turns an authorization attempt into either a credential for a request or a failure that says why
 * there is none. chooseCredential returns the logged-in password if it can and otherwise falls
 * through to obtainForm, which obtains the right first and then exports it. credentialOrReport
 * takes either result and reduces it to a credential or nullopt, so its caller has only one case
 * left to stop on.
 */
#include "apfs/admin-app/core/Credentials.h"

#include "apfs/admin-app/core/LoggedInPassword.h"
#include "apfs/admin-app/core/Strings.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"

namespace qsx::app {

void CredentialFailure::log(const char* obtainFailedLine, const char* formFailedLine) const
{
    if (cancelled)
        return;
    if (kind == Kind::ObtainFailed)
        Logger().error(obtainFailedLine, static_cast<long>(status));
    else
        Logger().error(formFailedLine, static_cast<int>(status));
}

std::optional<Credential> credentialOrReport(std::variant<Credential, CredentialFailure> chosen, const char* obtainFailedLine,
    const char* formFailedLine, const std::function<void(const ErrorObject&)>& present)
{
    if (auto* credential = std::get_if<Credential>(&chosen))
        return std::move(*credential);
    const auto& failure = std::get<CredentialFailure>(chosen);
    // Tested here as well as in log, because a cancel must skip present too.
    if (failure.cancelled)
        return std::nullopt;
    failure.log(obtainFailedLine, formFailedLine);
    present(failure.error);
    return std::nullopt;
}

std::variant<Credential, CredentialFailure> chooseCredential(SFAuthorization& authorization, const std::string& right,
    const std::string& prompt)
{
    // Returning here leaves the authorization untouched, so no prompt appears while a password is
    // held.
    if (auto password = QSLoggedInPassword::currentPassword().password())
        return Credential { std::move(password), std::nullopt };
    return obtainForm(authorization, right, prompt);
}

std::variant<Credential, CredentialFailure> obtainForm(SFAuthorization& authorization, const std::string& right,
    const std::string& prompt)
{
    // The prompt is looked up by its English text; a text the table lacks (or one already localized)
    // reads as itself.
    if (auto error = authorization.obtainWithRight(right, kObtainFlags, localized(prompt))) {
        CredentialFailure failure { CredentialFailure::Kind::ObtainFailed, false, 0, {} };
        // Domain and code must both match: the same number in another domain is an ordinary
        // failure, which gets logged and presented.
        failure.cancelled = error->domain == kOSStatusErrorDomain && error->code == errAuthorizationCanceled;
        failure.status = error->code;
        failure.error = std::move(*error);
        return failure;
    }
    Data form;
    // The form can be made only once the right has been obtained. A cancel reported at this step
    // counts as a cancel too.
    if (const OSStatus status = authorization.makeExternalForm(form); status != errAuthorizationSuccess) {
        CredentialFailure failure { CredentialFailure::Kind::FormFailed, false, 0, {} };
        failure.cancelled = status == errAuthorizationCanceled;
        failure.status = status;
        failure.error = osStatusError(status);
        return failure;
    }
    return Credential { std::nullopt, std::move(form) };
}

} // namespace qsx::app
