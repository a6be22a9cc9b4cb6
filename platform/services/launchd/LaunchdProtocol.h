#pragma once
// The wire contract of platformd's launchd service: machine control (LaunchdControl.h).
//
// Restart answers the boot generation the restart ends; Shutdown answers once the request is accepted;
// Status answers the machine's status dictionary. RestartFromConsoleUser answers once the restart is
// under way. A request the service refuses (restart or shutdown by anyone but root; the console user's
// restart by anyone but root or a user logged in at the console) is answered with NSPOSIXErrorDomain
// EPERM.
#include "platform/xpc/XpcProtocol.h"

#include <cstdint>

namespace qsx::launchd {

inline constexpr const char* kLaunchdServiceName = "com.qsx.platform.launchd";

struct RestartMethod : xpc::Method<"restartWaitingUntilBooted:reply:", xpc::Args<bool>, xpc::Returns<std::int64_t>> { };
struct ShutdownMethod : xpc::Method<"shutdownWithReply:", xpc::Args<>, xpc::Returns<>> { };
struct StatusMethod : xpc::Method<"statusWithReply:", xpc::Args<>, xpc::Returns<Dictionary>> { };
struct RestartFromConsoleUserMethod : xpc::Method<"restartFromConsoleUserWithReply:", xpc::Args<>, xpc::Returns<>> { };

using LaunchdProtocol = xpc::Protocol<"QSXLaunchdProtocol", RestartMethod, ShutdownMethod, StatusMethod, RestartFromConsoleUserMethod>;

} // namespace qsx::launchd
