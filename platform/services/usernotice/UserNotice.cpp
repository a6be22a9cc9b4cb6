/*
 * Sends each notice over a connection made for that one call and reduces the outcome to 0 or -1.
 * The error behind a -1 is kept per thread, so lastNoticeError() has to be asked on the thread
 * that called displayNotice(); a later success leaves the older error in place.
 */
#include "platform/services/usernotice/UserNotice.h"

#include "platform/services/usernotice/UserNoticeServer.h"
#include "platform/xpc/XpcCall.h"
#include "platform/xpc/XpcConnection.h"

namespace qsx::usernotice {

namespace {

thread_local ErrorObject t_lastError;

} // namespace

std::int32_t displayNotice(double timeout, std::uint64_t flags, const std::string& header, const std::string& message,
    const std::string& defaultButton, const std::string& serviceName)
{
    XpcConnection connection(
        serviceName.empty() ? std::string(kUserNoticeServiceName) : serviceName, kXpcConnectionNoOptions);
    connection.setRemoteObjectInterface(UserNoticeProtocol::interface());
    connection.resume();
    auto shown = xpc::callSync<DisplayNoticeMethod>(
        connection, timeout, static_cast<std::int64_t>(flags), header, message, defaultButton);
    // Done before the result is looked at, so success and failure both give up the connection.
    connection.invalidate();
    if (!shown) {
        t_lastError = shown.error();
        return -1;
    }
    return 0;
}

ErrorObject lastNoticeError() { return t_lastError; }

const char* alertLevelName(std::uint64_t level)
{
    // The higher flag bits are dropped: 0x12 & 3 is 2, "caution". The remaining value, 3, falls to
    // "plain".
    switch (level & 3) {
    case kStopAlertLevel:
        return "stop";
    case kNoteAlertLevel:
        return "note";
    case kCautionAlertLevel:
        return "caution";
    default:
        return "plain";
    }
}

} // namespace qsx::usernotice
