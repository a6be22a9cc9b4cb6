/*
 * Gives the power service and its callers one set of numeric codes and string keys, with no
 * behaviour of its own. The numbers are plain 32-bit integers: IOReturn is signed, message types
 * are unsigned. The string keys name entries in the dictionaries that the event, assertion and
 * activity listings return, so changing one breaks their readers and, for scheduled events, the
 * lists already on disk.
 */
#pragma once
// Numbers and keys of the power manager, as programs compare and log them.
#include <cstdint>

namespace qsx::power {

using IOReturn = std::int32_t;
using io_object_t = std::uint32_t;
using io_service_t = io_object_t;
using io_connect_t = io_object_t;
using natural_t = std::uint32_t;
using IOPMAssertionID = std::uint32_t;
using IOPMAssertionLevel = std::uint32_t;

inline constexpr IOReturn kIOReturnSuccess = 0;
// The codes lie above the range of a signed 32-bit integer, so the casts make them negative:
// 0xe00002bc becomes -536870212. Compare them as IOReturn, not as unsigned literals.
inline constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xe00002bc);
inline constexpr IOReturn kIOReturnNoMemory = static_cast<IOReturn>(0xe00002bd);
inline constexpr IOReturn kIOReturnNoResources = static_cast<IOReturn>(0xe00002be);
inline constexpr IOReturn kIOReturnIPCError = static_cast<IOReturn>(0xe00002bf);
inline constexpr IOReturn kIOReturnNotPrivileged = static_cast<IOReturn>(0xe00002c1);
inline constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xe00002c2);
inline constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xe00002c7);
inline constexpr IOReturn kIOReturnTimeout = static_cast<IOReturn>(0xe00002d6);
inline constexpr IOReturn kIOReturnNotReady = static_cast<IOReturn>(0xe00002d8);
inline constexpr IOReturn kIOReturnNotPermitted = static_cast<IOReturn>(0xe00002e2);
inline constexpr IOReturn kIOReturnNotResponding = static_cast<IOReturn>(0xe00002ed);
inline constexpr IOReturn kIOReturnNotFound = static_cast<IOReturn>(0xe00002f0);

// Messages of the root power domain.
inline constexpr natural_t kIOMessageCanSystemSleep = 0xe0000270;
// Follows the question when no client cancels it, and comes without a question for a forced sleep.
inline constexpr natural_t kIOMessageSystemWillSleep = 0xe0000280;
// Sent in place of the announcement after a cancel, so that clients that had allowed the sleep
// know it is off.
inline constexpr natural_t kIOMessageSystemWillNotSleep = 0xe0000290;
inline constexpr natural_t kIOMessageSystemHasPoweredOn = 0xe0000300;
// On wake this one is sent first and kIOMessageSystemHasPoweredOn second, although its number is
// higher.
inline constexpr natural_t kIOMessageSystemWillPowerOn = 0xe0000320;

// Scheduled power events: dictionary keys and event types.
inline constexpr const char* kIOPMPowerEventTimeKey = "time";
inline constexpr const char* kIOPMPowerEventAppNameKey = "scheduledby";
inline constexpr const char* kIOPMPowerEventTypeKey = "eventtype";
inline constexpr const char* kIOPMAutoWake = "wake";
inline constexpr const char* kIOPMAutoPowerOn = "poweron";
inline constexpr const char* kIOPMAutoWakeOrPowerOn = "wakepoweron";
inline constexpr const char* kIOPMAutoSleep = "sleep";
inline constexpr const char* kIOPMAutoShutdown = "shutdown";
inline constexpr const char* kIOPMAutoRestart = "restart";

// Assertions: types, levels and the keys of an assertion's properties.
inline constexpr const char* kIOPMAssertionTypePreventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
inline constexpr const char* kIOPMAssertionTypeNoIdleSleep = "NoIdleSleepAssertion";
inline constexpr const char* kIOPMAssertionTypePreventSystemSleep = "PreventSystemSleep";
inline constexpr const char* kIOPMAssertionTypePreventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";
inline constexpr const char* kIOPMAssertionTypeNoDisplaySleep = "NoDisplaySleepAssertion";
inline constexpr IOPMAssertionLevel kIOPMAssertionLevelOff = 0;
// A level that is neither of these two, such as 7, is refused with kIOReturnBadArgument.
inline constexpr IOPMAssertionLevel kIOPMAssertionLevelOn = 255;
inline constexpr const char* kIOPMAssertionTypeKey = "AssertType";
inline constexpr const char* kIOPMAssertionNameKey = "AssertName";
inline constexpr const char* kIOPMAssertionDetailsKey = "Details";
inline constexpr const char* kIOPMAssertionHumanReadableReasonKey = "HumanReadableReason";
// Shown in listings, but refused as a property to set on an existing assertion.
inline constexpr const char* kIOPMAssertionLevelKey = "AssertLevel";
inline constexpr const char* kIOPMAssertionIDKey = "AssertID";
inline constexpr const char* kIOPMAssertionPIDKey = "AssertPID";

// Process activity options.
inline constexpr std::uint64_t NSActivityIdleDisplaySleepDisabled = 1ull << 40;
inline constexpr std::uint64_t NSActivityIdleSystemSleepDisabled = 1ull << 20;
inline constexpr std::uint64_t NSActivitySuddenTerminationDisabled = 1ull << 14;
inline constexpr std::uint64_t NSActivityAutomaticTerminationDisabled = 1ull << 15;
// The low 24 bits already contain bits 14, 15 and 20, so this value also disables sudden and
// automatic termination and idle system sleep; the OR spells out the last without changing the
// number. Bit 40, display sleep, is not included.
inline constexpr std::uint64_t NSActivityUserInitiated = 0x00FFFFFFull | NSActivityIdleSystemSleepDisabled;
// Clears bit 20 alone: 0x00ffffff becomes 0x00efffff.
inline constexpr std::uint64_t NSActivityUserInitiatedAllowingIdleSystemSleep = NSActivityUserInitiated & ~NSActivityIdleSystemSleepDisabled;
inline constexpr std::uint64_t NSActivityBackground = 0x000000FFull;
// Bits 32 to 39, which overlap neither the low 24 bits nor bit 40.
inline constexpr std::uint64_t NSActivityLatencyCritical = 0xFF00000000ull;

// Keys of the test listing of activities.
inline constexpr const char* kActivityIDKey = "ActivityID";
inline constexpr const char* kActivityOptionsKey = "Options";
inline constexpr const char* kActivityReasonKey = "Reason";
inline constexpr const char* kActivityPIDKey = "PID";

} // namespace qsx::power
