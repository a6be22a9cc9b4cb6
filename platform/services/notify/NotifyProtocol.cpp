/*
 * Builds, on first use, one static description of the notify service's methods: three take a name
 * as a string, the fetch takes nothing and answers an array.
 */
#include "platform/services/notify/NotifyProtocol.h"

namespace qsx::notify {

const XpcInterface& notifyInterface()
{
    using K = Value::Kind;
    static const XpcInterface interface("QSXNotifyProtocol",
        {
            { "post:withReply:", { K::String }, { K::Integer } },
            { "register:withReply:", { K::String }, { K::Integer } },
            { "cancel:withReply:", { K::String }, { K::Integer } },
            { "nextNotificationsWithReply:", {}, { K::Array } },
        });
    return interface;
}

} // namespace qsx::notify
