#pragma once
// The notice center's side of user notices (UserNotice.h): requests from the session's programs, handed
// to `show` on the main queue.
//
// Log (subsystem "com.qsx.platform.usernotice", category "server"), one line per notice:
//   "notice from <owner>: <header>: <message> (level <level>, time-out <n> s, button <title>)"
// <owner> is "<code identifier> (pid <pid>)", or "pid <pid>" for a program of unknown identity.
#include "platform/core/Result.h"
#include "platform/services/usernotice/UserNotice.h"
#include "platform/xpc/XpcProtocol.h"

#include <functional>
#include <memory>

namespace qsx::usernotice {

// Timeout, flags, header, message, default button; answers once the notice was handed to the screen.
struct DisplayNoticeMethod
    : xpc::Method<"displayNoticeWithTimeout:flags:header:message:defaultButton:withReply:",
          xpc::Args<double, std::int64_t, std::string, std::string, std::string>, xpc::Returns<>> { };
using UserNoticeProtocol = xpc::Protocol<"QSXUserNoticeProtocol", DisplayNoticeMethod>;

class UserNoticeServer {
public:
    using Show = std::function<void(const Notice&)>;
    // Serves `serviceName` (kUserNoticeServiceName when empty) in the calling user's domain...
    explicit UserNoticeServer(Show show, std::string serviceName = {});
    // ...or on the socket launchd handed over at check-in.
    UserNoticeServer(Show show, std::string serviceName, FileDescriptor listeningSocket);
    ~UserNoticeServer();
    Result<void> resume();

    struct Listener;

private:
    std::unique_ptr<Listener> m_listener;
};

} // namespace qsx::usernotice
