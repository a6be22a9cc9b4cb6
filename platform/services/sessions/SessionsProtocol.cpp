/*
 * Builds, on first use, one table of session selectors with the value kinds they take and answer,
 * and hands out that same instance by reference afterwards; the error is the last reply kind in
 * each entry.
 */
#include "platform/services/sessions/SessionsProtocol.h"

namespace qsx::sessions {

const XpcInterface& sessionsInterface()
{
    using K = Value::Kind;
    static const XpcInterface interface("QSXSessionsProtocol",
        {
            { "loginUser:withReply:", { K::String }, { K::Error } },
            { "logoutUser:withReply:", { K::String }, { K::Error } },
            { "endSessionsOfKind:withReply:", { K::Integer }, { K::Error } },
            { "cancelEndOfKind:withReply:", { K::Integer }, { K::Error } },
            { "loggedInUsersWithReply:", {}, { K::Array, K::Error } },
        });
    return interface;
}

} // namespace qsx::sessions
