#pragma once
// The computer's name, where a Mac keeps it: the system configuration preferences,
// "/Library/Preferences/SystemConfiguration/preferences.plist", under "System" → "System" →
// "ComputerName". `machine create` stores the machine's name there; programs of the machine read it
// as they would read the computer name on a Mac.
//
// Error contract: nothing fails; a missing or unreadable file, or one without the name, gives nullopt.
#include "platform/core/Value.h"

#include <optional>
#include <string>

namespace qsx::prefs {

inline constexpr const char* kSystemConfigurationPreferencesPath
    = "/Library/Preferences/SystemConfiguration/preferences.plist";

// The file's content that names the computer `name` (what `machine create` writes).
inline Dictionary systemConfigurationNaming(const std::string& name)
{
    return Dictionary { { "System", Dictionary { { "System", Dictionary { { "ComputerName", name } } } } } };
}

// The computer's name; nullopt when none is kept or it is empty.
std::optional<std::string> SCDynamicStoreCopyComputerName();

} // namespace qsx::prefs
