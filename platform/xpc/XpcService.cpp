/*
 * Gathers a peer's identity from its connection and builds the errors for malformed requests and
 * replies.
 */
#include "platform/xpc/XpcService.h"

namespace qsx::xpc {

PeerAudit PeerAudit::of(const XpcConnection& connection)
{
    return PeerAudit { connection.processIdentifier(), connection.effectiveUserIdentifier(), connection.effectiveGroupIdentifier(),
        connection.codeIdentity(), connection.codeIdentityError() };
}

ErrorObject badArgumentsError(std::string_view selector)
{
    return posixError(DarwinErrno::kEINVAL, "bad arguments to " + std::string(selector));
}

namespace detail {

ErrorObject replyShapeError(std::string_view selector, std::string_view why)
{
    ErrorObject e = cocoaError(CocoaError::XPCConnectionReplyInvalid);
    // The selector keeps its own colon, so "ping:" gives "ping:: wrong number of values".
    e.userInfo[kDebugDescriptionErrorKey] = Value(std::string(selector) + ": " + std::string(why));
    return e;
}

} // namespace detail

} // namespace qsx::xpc
