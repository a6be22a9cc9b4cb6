#pragma once
// The wire contract of the machine's notify service.
//
//   "post:withReply:"               name (String)      → status (Integer)
//   "register:withReply:"           name (String)      → status (Integer)   subscribes this connection
//   "cancel:withReply:"             name (String)      → status (Integer)   one subscription less
//   "nextNotificationsWithReply:"   -                  → names (Array of String)
// The last one is answered when at least one post for this connection's subscriptions has arrived
// since the previous answer (all of them, oldest first); the client asks again after each answer. One
// such request may be outstanding per connection: a second one is answered with an empty array.
#include "platform/xpc/XpcInterface.h"

namespace qsx::notify {

inline constexpr const char* kNotifyServiceName = "com.qsx.platform.notify";

const XpcInterface& notifyInterface();

} // namespace qsx::notify
