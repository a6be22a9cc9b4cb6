#include "platform/services/power/PowerProtocol.h"

#include "platform/core/Errors.h"

namespace qsx::power {

ErrorObject ioReturnError(IOReturn code)
{
    return ErrorObject { kMachErrorDomain, static_cast<std::int64_t>(code), {} };
}

Result<void> resultOfIOReturn(IOReturn code)
{
    if (code == kIOReturnSuccess)
        return {};
    return ioReturnError(code);
}

IOReturn ioReturnOf(const ErrorObject& error)
{
    if (error.domain == kMachErrorDomain)
        return static_cast<IOReturn>(error.code);
    if (isError(error, kPOSIXErrorDomain, static_cast<std::int64_t>(DarwinErrno::kEINVAL)))
        return kIOReturnBadArgument;
    // The connection's own errors (interrupted, invalid, a reply out of shape, no answer in time):
    // the power manager cannot be reached.
    return kIOReturnIPCError;
}

} // namespace qsx::power
