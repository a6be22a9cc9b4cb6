#pragma once
// Preferences by domain, user and host, kept in property list files, as CFPreferences keeps them.
//
//     prefs::CFPreferencesSetValue("AutoUpdate", false, "com.apple.commerce",
//                                  prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
//     if (!prefs::CFPreferencesSynchronize("com.apple.commerce", prefs::kCFPreferencesAnyUser,
//                                          prefs::kCFPreferencesCurrentHost)) ...
//
// Where a domain lives (Mac paths, through the path mapper):
//   any user, current host      "/Library/Preferences/<domain>.plist"
//   current user, any host      "<home>/Library/Preferences/<domain>.plist"
// <home> is the user's NFSHomeDirectory in the directory, or "/Users/<name>" when the record has none.
// The user is kCFPreferencesCurrentUser (the directory user whose uid is the process's effective uid,
// or the name setCurrentUserForTesting gave) or a record name. Other combinations (any user and any host, current user and current host) are not
// kept: reads give nil and writes fail.
//
// Reads always reflect the file as it is now: nothing is cached, so a file changed or deleted by
// another process is seen at once. A set writes the whole file at once (atomic replace; the folder is
// locked around read-modify-write, so two processes setting different keys both keep theirs), in the
// format the file already had (binary for a new file). Setting nil removes the key. When a write fails
// the change is kept in this process, read back by its own reads, and retried by Synchronize, which
// returns false while anything is unwritten.
//
// Keys are strings; values are property list values (no nil inside, no URL, error or descriptor).
// Error contract: nothing throws. Copy functions give nil / an empty dictionary when the domain or key
// is missing or unreadable (an unreadable file is logged); SetValue reports failure only through
// Synchronize.
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::prefs {

inline constexpr const char* kCFPreferencesAnyUser = "kCFPreferencesAnyUser";
inline constexpr const char* kCFPreferencesCurrentUser = "kCFPreferencesCurrentUser";
inline constexpr const char* kCFPreferencesAnyHost = "kCFPreferencesAnyHost";
inline constexpr const char* kCFPreferencesCurrentHost = "kCFPreferencesCurrentHost";

// current user, any host
Value CFPreferencesCopyAppValue(std::string_view key, std::string_view applicationID);
Value CFPreferencesCopyValue(std::string_view key, std::string_view applicationID, std::string_view userName, std::string_view hostName);
// The values of `keys` that exist; all keys of the domain when `keys` is empty.
Dictionary CFPreferencesCopyMultiple(const std::vector<std::string>& keys, std::string_view applicationID, std::string_view userName,
                                     std::string_view hostName);

void CFPreferencesSetAppValue(std::string_view key, const Value& value, std::string_view applicationID);
void CFPreferencesSetValue(std::string_view key, const Value& value, std::string_view applicationID, std::string_view userName,
                           std::string_view hostName);
// Sets every key of `keysToSet` and removes every key of `keysToRemove`, in one write.
void CFPreferencesSetMultiple(const Dictionary& keysToSet, const std::vector<std::string>& keysToRemove, std::string_view applicationID,
                              std::string_view userName, std::string_view hostName);

bool CFPreferencesAppSynchronize(std::string_view applicationID);
bool CFPreferencesSynchronize(std::string_view applicationID, std::string_view userName, std::string_view hostName);

// The Mac path of a domain's file for this user and host (EINVAL for an unsupported scope or a domain
// that is not a plain file name; ENOENT for an unknown user).
Result<std::string> preferencesPath(std::string_view applicationID, std::string_view userName, std::string_view hostName);

// ---- test hooks ------------------------------------------------------------------------------------

// The record name that kCFPreferencesCurrentUser means (nullopt: by the effective uid).
void setCurrentUserForTesting(std::optional<std::string> userName);
// Called before each write of a domain file with its Mac path; an error makes that write fail with it
// (as a full disk would). nullptr removes the hook.
using WriteFault = std::function<std::optional<ErrorObject>(const std::string& macPath)>;
void setWriteFaultForTesting(WriteFault fault);
// Forgets changes this process could not write.
void discardUnwrittenForTesting();

} // namespace qsx::prefs
