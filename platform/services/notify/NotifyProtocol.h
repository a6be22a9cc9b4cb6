#pragma once
// The wire contract of the machine's notify service.
//
// Post, Register and Cancel answer nothing on success; a status other than NOTIFY_STATUS_OK travels as
// an error of kNotifyStatusDomain whose code is the status. NextNotifications is the subscriber's
// long poll (platform/xpc/LongPollMailbox.h): it is answered with every name posted for this
// connection's subscriptions since the previous answer, oldest first, as soon as there is one.
#include "platform/core/Result.h"
#include "platform/services/notify/Notify.h"
#include "platform/xpc/XpcProtocol.h"

namespace qsx::notify {

inline constexpr const char* kNotifyServiceName = "com.qsx.platform.notify";
inline constexpr const char* kNotifyStatusDomain = "com.qsx.platform.notify.status";
// Names a subscriber that does not fetch may have waiting before the oldest are dropped.
inline constexpr std::size_t kOutboxLimit = 8192;

struct PostMethod : xpc::Method<"post:withReply:", xpc::Args<std::string>, xpc::Returns<>> { };
struct RegisterMethod : xpc::Method<"register:withReply:", xpc::Args<std::string>, xpc::Returns<>> { };
struct CancelMethod : xpc::Method<"cancel:withReply:", xpc::Args<std::string>, xpc::Returns<>> { };
struct NextNotificationsMethod : xpc::Method<"nextNotificationsWithReply:", xpc::Args<>, xpc::Returns<Array>> { };

using NotifyProtocol = xpc::Protocol<"QSXNotifyProtocol", PostMethod, RegisterMethod, CancelMethod, NextNotificationsMethod>;

// Success for NOTIFY_STATUS_OK, else the status as an error.
Result<void> resultOfStatus(std::uint32_t status);
// The status a reply stands for: its own status, NOTIFY_STATUS_SERVER_NOT_FOUND when the service
// cannot be reached, NOTIFY_STATUS_FAILED for anything else.
std::uint32_t statusOf(const Result<void>& reply);

} // namespace qsx::notify
