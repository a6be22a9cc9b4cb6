#pragma once
// The credential of a state-changing request: the logged-in product password when there is one,
// otherwise one right obtained through the window's authorization and its 32-byte external form.
#include "apfs/admin-app/core/SFAuthorization.h"
#include "platform/core/Value.h"

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace qsx::app {

struct Credential {
    std::optional<std::string> password; // exactly one of the two is set
    std::optional<Data> form;
};

// Why no request is sent. `cancelled`: the person cancelled (-60006), nothing is shown or logged.
// Otherwise the caller logs its line with `status` ("(%ld)" for ObtainFailed, "(%d)" for FormFailed)
// and presents `error` (NSOSStatusErrorDomain, the status).
struct CredentialFailure {
    enum class Kind { ObtainFailed, FormFailed } kind;
    bool cancelled = false;
    std::int64_t status = 0;
    ErrorObject error;

    // Logs the failure (error level) with the caller's line for its kind: `obtainFailedLine` takes the
    // status as "(%ld)", `formFailedLine` as "(%d)". A cancel is not logged.
    void log(const char* obtainFailedLine, const char* formFailedLine) const;
};

// The credential; or, when there is none, nullopt after the failure was dealt with: a cancel silently,
// any other failure logged with the caller's two lines and handed to `present`.
std::optional<Credential> credentialOrReport(std::variant<Credential, CredentialFailure> chosen, const char* obtainFailedLine,
    const char* formFailedLine, const std::function<void(const ErrorObject&)>& present);

// The password when QSLoggedInPassword has one (no authorization asked); else obtains `right` with
// `prompt` (kObtainFlags) and makes the external form.
std::variant<Credential, CredentialFailure> chooseCredential(SFAuthorization& authorization, const std::string& right,
    const std::string& prompt);
// Always the right, never the password (the uninstall).
std::variant<Credential, CredentialFailure> obtainForm(SFAuthorization& authorization, const std::string& right,
    const std::string& prompt);

} // namespace qsx::app
