/*
 * Answers password requests without storing or checking anything: adding, deleting and editing
 * return ENOTSUP, and queries report an empty list and passwords as disabled. The dictionaries
 * passed in are left as they were.
 */
#include "daemon/ProductPasswords.h"

#include "platform/core/Errors.h"

namespace qsx::quiescord {

namespace {
ErrorObject unavailable() { return posixError(DarwinErrno::kENOTSUP); }
}

PasswordMatch matchPassword(const Dictionary&, const std::optional<std::string>&) { return {}; }
std::optional<ErrorObject> addPassword(Dictionary&, const std::optional<std::string>&, const std::optional<std::string>&) { return unavailable(); }
// The flag behind the pointer is not written, so the caller's initial value stands.
std::optional<ErrorObject> deletePassword(Dictionary&, const std::optional<std::string>&, bool*) { return unavailable(); }
std::optional<ErrorObject> editPassword(Dictionary&, const std::optional<std::string>&, const std::optional<std::string>&,
    const std::optional<std::string>&) { return unavailable(); }
// Returns nothing, so a caller learns the state from passwordsEnabled(), which stays false.
void setPasswordsEnabled(Dictionary&, bool) { }
void replacePasswords(Dictionary&, const std::optional<Array>&, bool) { }
Array listPasswords(const Dictionary&) { return {}; }
bool passwordsEnabled(const Dictionary&) { return false; }
void setSaltSourceForTesting(SaltSource) { }
void setKeyDeriverForTesting(KeyDeriver) { }

} // namespace qsx::quiescord
