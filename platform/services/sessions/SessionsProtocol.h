#pragma once
// The wire contract of the machine's session service. Each reply is an error object or nil.
//   "loginUser:withReply:"          user (String)            → error (Error or nil)
//   "logoutUser:withReply:"         user (String)            → error
//   "endSessionsOfKind:withReply:"  kind (Integer, EndKind)  → error
//   "cancelEndOfKind:withReply:"    kind (Integer)           → error
//   "loggedInUsersWithReply:"       -                        → users (Array of String), error
#include "platform/xpc/XpcInterface.h"

namespace qsx::sessions {

inline constexpr const char* kSessionsServiceName = "com.qsx.platform.sessions";

const XpcInterface& sessionsInterface();

} // namespace qsx::sessions
