#pragma once
// The wire contract of the machine's session service.
//
// Every method answers its results, then an error or nil. The errors are the session host's own
// (Sessions.h): NSPOSIXErrorDomain codes, and the agent hook's error as it came. A kind outside EndKind
// is EINVAL; a service whose host is gone answers ESHUTDOWN.
#include "platform/core/Value.h"
#include "platform/services/sessions/Sessions.h"
#include "platform/xpc/XpcProtocol.h"

#include <cstdint>
#include <string>

namespace qsx::sessions {

inline constexpr const char* kSessionsServiceName = "com.qsx.platform.sessions";

// The user's name, then the session's display ("" for none).
struct LoginMethod : xpc::Method<"loginUser:display:withReply:", xpc::Args<std::string, std::string>, xpc::Returns<>> { };
struct LogoutMethod : xpc::Method<"logoutUser:withReply:", xpc::Args<std::string>, xpc::Returns<>> { };
// The kind is EndKind's value.
struct EndSessionsMethod : xpc::Method<"endSessionsOfKind:withReply:", xpc::Args<std::int64_t>, xpc::Returns<>> { };
struct CancelEndMethod : xpc::Method<"cancelEndOfKind:withReply:", xpc::Args<std::int64_t>, xpc::Returns<>> { };
// The console users' names (Strings).
struct LoggedInUsersMethod : xpc::Method<"loggedInUsersWithReply:", xpc::Args<>, xpc::Returns<Array>> { };

using SessionsProtocol
    = xpc::Protocol<"QSXSessionsProtocol", LoginMethod, LogoutMethod, EndSessionsMethod, CancelEndMethod, LoggedInUsersMethod>;

} // namespace qsx::sessions
