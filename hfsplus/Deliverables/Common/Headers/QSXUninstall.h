#pragma once
// Root routines that take the HFS+ generation off a computer and edit the login right.
#include "platform/core/Value.h"

#include <string>

inline constexpr const char* kConsoleLoginRightName = "system.login.console";
inline constexpr const char* kQSXMaintenanceMechanismStr = "QuiescorSecurityPlugin:maintenance";
inline constexpr const char* kLoginMechanismStr = "loginwindow:login";
inline constexpr const char* kQSXKeepvaultPath = "/Library/Application Support/Tessaril/Quiescor/Keepvaults";

// Forgets the packages, gives users on their Keepvault their home in /Users back, keeps or deletes
// the Keepvault images, removes every installed file and the login mechanism, clears the Remote
// Desktop status fields. Best effort; always 1.
int DoUninstall(bool keepKeepvaults);
void restoreBaseUserIfRequired();
// True when the mechanism is in the console login right afterwards.
bool AuthMechSetup();
void InsertMechanismRelativeToMatchingMechanism(qsx::Array& mechanisms, const std::string& mechanism,
    const std::string& prefix, bool before);
// True when the mechanism is not in the console login right afterwards.
bool RemoveSecurityPluginMechanisms();
