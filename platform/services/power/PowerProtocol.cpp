#include "platform/services/power/PowerProtocol.h"

namespace qsx::power {

const XpcInterface& powerInterface()
{
    using K = Value::Kind;
    static const XpcInterface interface("QSXPowerProtocol", {
        { "registerForSystemPowerWithReply:", {}, { K::Integer, K::Unsigned } },
        { "nextPowerMessage:reply:", { K::Unsigned }, { K::Unsigned, K::Integer, K::Boolean } },
        { "allowPowerChange:notification:reply:", { K::Unsigned, K::Integer }, { K::Integer } },
        { "cancelPowerChange:notification:reply:", { K::Unsigned, K::Integer }, { K::Integer } },
        { "deregisterForSystemPower:reply:", { K::Unsigned }, { K::Integer } },
        { "copyScheduledPowerEventsWithReply:", {}, { K::Array } },
        { "schedulePowerEvent:owner:type:reply:", { K::Date, K::String, K::String }, { K::Integer } },
        { "cancelScheduledPowerEvent:owner:type:reply:", { K::Date, K::String, K::String }, { K::Integer } },
        { "createAssertionWithType:name:details:reason:level:reply:", { K::String, K::String, K::String, K::String, K::Unsigned }, { K::Integer, K::Unsigned } },
        { "setAssertion:property:value:reply:", { K::Unsigned, K::String, K::String }, { K::Integer } },
        { "releaseAssertion:reply:", { K::Unsigned }, { K::Integer } },
        { "beginActivityWithOptions:reason:reply:", { K::Unsigned, K::String }, { K::Unsigned } },
        { "endActivity:reply:", { K::Unsigned }, {} },
        { "heldAssertionsWithReply:", {}, { K::Array } },
        { "activitiesWithReply:", {}, { K::Array } },
        { "injectSleep:timeout:reply:", { K::Boolean, K::Real }, { K::Dictionary } },
        { "injectWakeWithReply:", {}, { K::Boolean } },
    });
    return interface;
}

} // namespace qsx::power
