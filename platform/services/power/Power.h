#pragma once
// The power manager as programs call it: the root domain's sleep and wake messages, scheduled power
// events, assertions and process activities. Every call goes to the process's current backend
// (PowerBackend.h).
//
//     IONotificationPortRef port = nullptr;
//     io_object_t notifier = 0;
//     io_connect_t rootDomain = IORegisterForSystemPower(self, &port, callback, &notifier);
//     if (rootDomain && port) IONotificationPortSetDispatchQueue(port, dispatch::Queue::main());
//
// The callback gets (refcon, service, messageType, messageArgument); for the messages that expect an
// answer, messageArgument carries the notification id to pass to IOAllowPowerChange or
// IOCancelPowerChange. Messages wait in the port until a dispatch queue is set, then run there in order.
//
// Error contract: IOReturn codes as a Mac gives them (PowerTypes.h); kIOReturnBadArgument for an
// unknown connection, notifier, port or a missing out-parameter; kIOReturnNotPrivileged for scheduling
// or cancelling power events as a user other than root; kIOReturnNotFound for cancelling an event
// that is not in the list or releasing an assertion that is not held; a backend that cannot be reached
// gives kIOReturnIPCError (or a null list / a zero connection / an invalid activity).
#include "platform/dispatch/Queue.h"
#include "platform/services/power/PowerBackend.h"
#include "platform/services/power/PowerTypes.h"

#include <optional>
#include <string_view>

namespace qsx::power {

struct IONotificationPort;
using IONotificationPortRef = IONotificationPort*;
using IOServiceInterestCallback = void (*)(void* refcon, io_service_t service, natural_t messageType, void* messageArgument);

// The root domain's connection (non-zero), or 0 when registration failed (then *thePortRef is null).
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef, IOServiceInterestCallback callback, io_object_t* notifier);
void IONotificationPortSetDispatchQueue(IONotificationPortRef notifyPort, const dispatch::Queue& queue);
// Messages not yet run are dropped.
void IONotificationPortDestroy(IONotificationPortRef notifyPort);
IOReturn IOAllowPowerChange(io_connect_t kernelPort, std::intptr_t notificationID);
IOReturn IOCancelPowerChange(io_connect_t kernelPort, std::intptr_t notificationID);
// Ends the registration; *notifier becomes 0.
IOReturn IODeregisterForSystemPower(io_object_t* notifier);
IOReturn IOServiceClose(io_connect_t connect);

// Array of {"time": date, "scheduledby": string, "eventtype": string}, ordered by time; nullopt when
// the list cannot be had.
std::optional<Array> IOPMCopyScheduledPowerEvents();
IOReturn IOPMSchedulePowerEvent(Date timeToWake, std::string_view myID, std::string_view type);
IOReturn IOPMCancelScheduledPowerEvent(Date timeToWake, std::string_view myID, std::string_view type);

IOReturn IOPMAssertionCreateWithName(std::string_view assertionType, IOPMAssertionLevel level, std::string_view name, IOPMAssertionID* assertionID);
// An empty details or reason text means none.
IOReturn IOPMAssertionCreateWithDescription(std::string_view assertionType, std::string_view name, std::string_view details,
    std::string_view humanReadableReason, IOPMAssertionID* assertionID);
// Keys "Details", "HumanReadableReason" and "AssertName", with string values.
IOReturn IOPMAssertionSetProperty(IOPMAssertionID assertionID, std::string_view key, std::string_view value);
IOReturn IOPMAssertionRelease(IOPMAssertionID assertionID);

// A process activity (beginActivityWithOptions:reason:). The reason must not be empty.
struct ActivityToken {
    std::uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
};
ActivityToken beginActivity(std::uint64_t options, std::string_view reason);
void endActivity(ActivityToken activity);

// Test hooks (through the current backend, so they reach platformd from inside a machine).
Array copyHeldAssertions();
Array copyActivities();
void injectSleep(SleepRequest request, std::function<void(SleepOutcome)> done);
bool injectWake();

} // namespace qsx::power
