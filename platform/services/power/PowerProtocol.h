#pragma once
// The wire contract of the power service.
//
// An IOReturn other than kIOReturnSuccess travels as an error of NSMachErrorDomain whose code is the
// IOReturn; methods whose C function answers an IOReturn answer nothing else on success.
//
// Messages reach a client by long polling (platform/xpc/LongPollMailbox.h): after registering, the
// client keeps one NextPowerMessage outstanding per registration; the server answers it with the next
// message (type, notification id, ended = false), or with ended = true once the registration is gone.
// A message type of 0 carries nothing (a poll that another poll replaced).
//
// A list of scheduled events that cannot be had is an error. An activity that could not be begun is
// activity 0. An injected sleep's outcome is its result's name (sleepResultName) and the registrations
// that vetoed and that timed out.
#include "platform/core/Result.h"
#include "platform/services/power/PowerTypes.h"
#include "platform/xpc/XpcProtocol.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

namespace qsx::power {

inline constexpr const char* kPowerServiceName = "com.qsx.platform.power";
// Messages a registration may have waiting for its poll before the oldest are dropped.
inline constexpr std::size_t kMaxWaitingPowerMessages = 256;

struct RegisterForSystemPowerMethod
    : xpc::Method<"registerForSystemPowerWithReply:", xpc::Args<>, xpc::Returns<std::uint64_t>> { };
// registration -> message type, notification id, ended
struct NextPowerMessageMethod
    : xpc::Method<"nextPowerMessage:reply:", xpc::Args<std::uint64_t>, xpc::Returns<std::uint64_t, std::int64_t, bool>> { };
struct AllowPowerChangeMethod
    : xpc::Method<"allowPowerChange:notification:reply:", xpc::Args<std::uint64_t, std::int64_t>, xpc::Returns<>> { };
struct CancelPowerChangeMethod
    : xpc::Method<"cancelPowerChange:notification:reply:", xpc::Args<std::uint64_t, std::int64_t>, xpc::Returns<>> { };
struct DeregisterForSystemPowerMethod
    : xpc::Method<"deregisterForSystemPower:reply:", xpc::Args<std::uint64_t>, xpc::Returns<>> { };
struct CopyScheduledPowerEventsMethod
    : xpc::Method<"copyScheduledPowerEventsWithReply:", xpc::Args<>, xpc::Returns<Array>> { };
// time, owner, type
struct SchedulePowerEventMethod
    : xpc::Method<"schedulePowerEvent:owner:type:reply:", xpc::Args<Date, std::string, std::string>, xpc::Returns<>> { };
struct CancelScheduledPowerEventMethod
    : xpc::Method<"cancelScheduledPowerEvent:owner:type:reply:", xpc::Args<Date, std::string, std::string>, xpc::Returns<>> { };
// type, name, details (nil: none), reason (nil: none), level -> assertion id
struct CreateAssertionMethod
    : xpc::Method<"createAssertionWithType:name:details:reason:level:reply:",
          xpc::Args<std::string, std::string, std::optional<std::string>, std::optional<std::string>, std::uint64_t>,
          xpc::Returns<std::uint64_t>> { };
// assertion id, key, value
struct SetAssertionPropertyMethod
    : xpc::Method<"setAssertion:property:value:reply:", xpc::Args<std::uint64_t, std::string, std::string>, xpc::Returns<>> { };
struct ReleaseAssertionMethod : xpc::Method<"releaseAssertion:reply:", xpc::Args<std::uint64_t>, xpc::Returns<>> { };
// options, reason -> activity (0: not begun)
struct BeginActivityMethod
    : xpc::Method<"beginActivityWithOptions:reason:reply:", xpc::Args<std::uint64_t, std::string>, xpc::Returns<std::uint64_t>> { };
struct EndActivityMethod : xpc::Method<"endActivity:reply:", xpc::Args<std::uint64_t>, xpc::Returns<>> { };
struct HeldAssertionsMethod : xpc::Method<"heldAssertionsWithReply:", xpc::Args<>, xpc::Returns<Array>> { };
struct ActivitiesMethod : xpc::Method<"activitiesWithReply:", xpc::Args<>, xpc::Returns<Array>> { };
// idle, timeout in seconds -> result name, vetoed by, timed out
struct InjectSleepMethod
    : xpc::Method<"injectSleep:timeout:reply:", xpc::Args<bool, double>, xpc::Returns<std::string, Array, Array>> { };
struct InjectWakeMethod : xpc::Method<"injectWakeWithReply:", xpc::Args<>, xpc::Returns<bool>> { };

using PowerProtocol = xpc::Protocol<"QSXPowerProtocol", RegisterForSystemPowerMethod, NextPowerMessageMethod, AllowPowerChangeMethod,
    CancelPowerChangeMethod, DeregisterForSystemPowerMethod, CopyScheduledPowerEventsMethod, SchedulePowerEventMethod,
    CancelScheduledPowerEventMethod, CreateAssertionMethod, SetAssertionPropertyMethod, ReleaseAssertionMethod, BeginActivityMethod,
    EndActivityMethod, HeldAssertionsMethod, ActivitiesMethod, InjectSleepMethod, InjectWakeMethod>;

// The error an IOReturn other than kIOReturnSuccess stands for.
ErrorObject ioReturnError(IOReturn code);
// Success for kIOReturnSuccess, else the IOReturn as an error.
Result<void> resultOfIOReturn(IOReturn code);
// The IOReturn an error stands for: its own code for NSMachErrorDomain, kIOReturnBadArgument for
// arguments the service refused to read, kIOReturnIPCError when the service cannot be reached or
// answered out of shape.
IOReturn ioReturnOf(const ErrorObject& error);
// kIOReturnSuccess for success, else ioReturnOf its error.
template <typename T>
IOReturn ioReturnOf(const Result<T>& result)
{
    return result ? kIOReturnSuccess : ioReturnOf(result.error());
}

} // namespace qsx::power
