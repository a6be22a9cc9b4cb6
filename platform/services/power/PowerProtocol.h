#pragma once
// The wire contract of the power service.
//
// Messages reach a client by long polling: after registering, the client keeps one
// "nextPowerMessage:reply:" outstanding per registration; the server answers it with the next message
// (type, notification id, ended = false), or with ended = true once the registration is gone. A
// messageType of 0 carries nothing (a poll that another poll replaced).
//
// IOReturn codes travel as Integer. An injected sleep's outcome is {"result": name (sleepResultName),
// "vetoedBy": [registration], "timedOut": [registration]}.
#include "platform/xpc/XpcInterface.h"

namespace qsx::power {

inline constexpr const char* kPowerServiceName = "com.qsx.platform.power";
// Messages a registration may have waiting for its poll before the oldest are dropped.
inline constexpr std::size_t kMaxWaitingPowerMessages = 256;

const XpcInterface& powerInterface();

} // namespace qsx::power
