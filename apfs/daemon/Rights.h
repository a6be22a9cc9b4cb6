#pragma once
// The product's rights in the authorization database, and the login-window mechanism in the console
// login right.
#include "QSXMaintenanceMechanism.h"
#include "platform/services/authorization/Authorization.h"

namespace qsx::quiescord {

// Creates the product's rights that are missing and upgrades definitions of older installations.
// Failures are logged and never stop the caller.
void setupRights(AuthorizationRef authorization);

} // namespace qsx::quiescord
