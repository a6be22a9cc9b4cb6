#pragma once
// QSXPreferences: the product passwords as the daemon keeps them, one connection per call. Every
// completion runs exactly once, on the connection's queue (never the main thread), and may be empty.
#include "platform/core/Value.h"

#include <functional>
#include <optional>
#include <string>

namespace qsx::app {

class QSXPreferences {
public:
    using ErrorDone = std::function<void(std::optional<ErrorObject> error)>;
    // The rows ({"UUID", "Description"}), whether the passwords are enabled, or the error (nullopt, false).
    using PasswordsDone = std::function<void(std::optional<Array> passwords, bool enabled, std::optional<ErrorObject> error)>;
    using AuthenticateDone = std::function<void(bool accepted, std::optional<std::string> description, std::optional<ErrorObject> error)>;

    void getPasswordsWithCompletionHandler(PasswordsDone done);
    void setEnablePasswords(bool enable, const Data& authorization, ErrorDone done);
    void setEnablePasswords(bool enable, const std::string& authPassword, ErrorDone done);
    // With `authPassword` the password variant (even when `authorization` is given too), else with
    // `authorization` the authorization variant, else 3107 at once without a message.
    void addPassword(const std::string& password, const std::string& description, const std::optional<Data>& authorization,
        const std::optional<std::string>& authPassword, ErrorDone done);
    void deletePasswordWithDescription(const std::string& description, const std::optional<Data>& authorization,
        const std::optional<std::string>& authPassword, ErrorDone done);
    void editPassword(const std::string& password, const std::string& description, const std::string& newDescription,
        const std::optional<Data>& authorization, const std::optional<std::string>& authPassword, ErrorDone done);
    void authenticateQSPassword(const std::string& password, AuthenticateDone done);
};

} // namespace qsx::app
