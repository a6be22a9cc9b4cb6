#pragma once
// The login-window mechanism in the console login right: put in by the set-up tool at installation,
// taken out by the uninstall.
#include "platform/core/Value.h"

#include <string>
#include <string_view>

namespace qsx {

inline constexpr const char* kMaintenanceMechanism = "QuiescorSecurityPlugin:maintenance";
inline constexpr const char* kConsoleLoginRightName = "system.login.console";

// True when the mechanism is in the console login right afterwards: already there (nothing written),
// or put in front of the first "loginwindow:login…" entry (at the end when there is none) and written.
// False, with nothing changed, when the right is missing or not an "evaluate-mechanisms" right with a
// mechanism array, or when the write fails.
bool insertMaintenanceMechanism();
// True when the mechanism is no longer in the console login right afterwards.
bool removeMaintenanceMechanism();

// Puts `mechanism` into the list in front of the first string entry that begins with `prefix`
// (`before`), or behind the last such entry (not `before`); at the end when no entry begins with it.
void insertMechanismRelativeTo(Array& mechanisms, const std::string& mechanism, std::string_view prefix, bool before);

} // namespace qsx
