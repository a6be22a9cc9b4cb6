#pragma once
// The product's rights in the authorization database, and the login-window mechanism in the console
// login right.
#include "platform/services/authorization/Authorization.h"

namespace qsx::quiescord {

inline constexpr const char* kMaintenanceMechanism = "QuiescorSecurityPlugin:maintenance";
inline constexpr const char* kConsoleLoginRightName = "system.login.console";

// Creates the product's rights that are missing and upgrades definitions of older installations.
// Failures are logged and never stop the caller.
void setupRights(AuthorizationRef authorization);

// True when the mechanism is in the console login right afterwards.
bool insertMaintenanceMechanism();
// True when the mechanism is no longer in the console login right afterwards.
bool removeMaintenanceMechanism();

} // namespace qsx::quiescord
