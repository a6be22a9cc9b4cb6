#pragma once
// Text work on the shell scripts of the task templates: putting credentials into them and reading the
// credentials of a saved schedule task back out.
//
// The templates hold credentials only inside double quotes (QSXPSWD="password" ... -u "admin"), so
// whatever is put there is escaped for that context: a backslash before each of " $ ` \ . Without it a
// password such as `a"; rm -rf ~; "` or `$(id)` would become shell code run as root on every client.
// Reading back undoes exactly that escaping, so a refreshed script passes the same password on.
#include <optional>
#include <string>
#include <string_view>

namespace qsx::tasks {

// `text` escaped for the inside of a double-quoted shell word.
std::string escapeForDoubleQuotes(std::string_view text);

// Every `from` in `text` replaced by `to`, case-sensitively.
std::string replacingAll(std::string_view text, std::string_view from, std::string_view to);

// The HFS+ template placeholders "admin" and "password" replaced by the escaped `user` and `password`
// in one left-to-right pass: inserted text is never looked at again, so a user named "password1"
// stays "password1".
std::string fillHFSPlusPlaceholders(std::string_view script, std::string_view user, std::string_view password);

struct ScheduleCredentials {
    std::string user;
    std::string password;
};

// The credentials of a saved schedule task's script, which must read
//     QSXPSWD="<password>" <word> <word> <word> -u "<user>"...
// from its first byte: each quoted field 1 to kMaxScheduleCredentialLength bytes once its escapes are
// undone, closed by its quote, the three words between (any non-blank text) skipped. nullopt when the
// script is not of that form, a field is longer, or a quote is missing.
inline constexpr std::size_t kMaxScheduleCredentialLength = 32;
std::optional<ScheduleCredentials> scanScheduleCredentials(std::string_view script);

} // namespace qsx::tasks
