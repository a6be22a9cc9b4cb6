/*
 * User lists and info come back empty, while globalKeepvaultUser() makes a new object at each call
 * instead of sharing one.
 */
#include "admin-app/core/SystemUser.h"

namespace qsx::app {

std::vector<std::shared_ptr<SystemUser>> SystemUser::users() { return {}; }
std::vector<std::shared_ptr<SystemUser>> SystemUser::users(std::string_view) { return {}; }
std::shared_ptr<SystemUser> SystemUser::globalKeepvaultUser() { return std::make_shared<GlobalKeepvaultUser>(); }
std::string SystemUser::info() const { return {}; }

} // namespace qsx::app
