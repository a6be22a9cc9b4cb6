#pragma once
// The accounts every authorization test works with: an administrator and a standard user.
#include "platform/services/authorization/Authorization.h"
#include "platform/services/authorization/AuthorizationAccounts.h"

#include <memory>
#include <sys/types.h>

namespace qsx::authorization::testing {

inline constexpr uid_t kAdminUid = 501; // "ada", password "ada-pw", groups admin and staff
inline constexpr uid_t kStaffUid = 502; // "bob", password "bob-pw", group staff
inline constexpr AuthorizationFlags kAsk = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;

inline std::shared_ptr<StaticAccounts> makeTestAccounts()
{
    auto accounts = std::make_shared<StaticAccounts>();
    accounts->addUser("ada", kAdminUid, "ada-pw", { "admin", "staff" });
    accounts->addUser("bob", kStaffUid, "bob-pw", { "staff" });
    return accounts;
}

} // namespace qsx::authorization::testing
