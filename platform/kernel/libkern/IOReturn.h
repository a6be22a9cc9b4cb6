#pragma once
// The kernel's basic types and return codes, in the global namespace as kernel code spells them.
//
// IOReturn numbers are the ones of platform/core/Errors.h; they are re-exported here so that driver
// code compiles unchanged (`return kIOReturnNoSpace;`).
#include "platform/core/Errors.h"

#include <cstddef>
#include <cstdint>

typedef std::uint8_t UInt8;
typedef std::uint16_t UInt16;
typedef std::uint32_t UInt32;
typedef std::uint64_t UInt64;
typedef std::int8_t SInt8;
typedef std::int16_t SInt16;
typedef std::int32_t SInt32;
typedef std::int64_t SInt64;
typedef bool Boolean;

typedef qsx::IOReturn IOReturn;
typedef std::uint32_t IOOptionBits;
typedef std::uint64_t IOByteCount;
typedef std::uint32_t IOItemCount;
typedef std::uintptr_t IOVirtualAddress;
typedef std::uint64_t mach_vm_address_t;
typedef std::uint64_t mach_vm_size_t;
typedef std::uintptr_t vm_address_t;
typedef std::size_t vm_size_t;
typedef unsigned int u_int;

// Kernel time: one unit of absolute time is one nanosecond here (KernelClock.h), so the conversion
// functions exist but are the identity.
typedef std::uint64_t AbsoluteTime;

typedef int kern_return_t;
inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t KERN_RESOURCE_SHORTAGE = 6;

typedef int OSReturn;
inline constexpr OSReturn kOSReturnSuccess = 0;

// A task (a client process as the kernel knows it). Opaque here; the user-client bridge defines it.
typedef struct task* task_t;
#define TASK_NULL ((task_t) nullptr)

// ---- IOReturn codes -------------------------------------------------------------------------------
using qsx::kIOReturnAborted;
using qsx::kIOReturnBadArgument;
using qsx::kIOReturnBadMedia;
using qsx::kIOReturnBadMessageID;
using qsx::kIOReturnBusy;
using qsx::kIOReturnCannotLock;
using qsx::kIOReturnCannotWire;
using qsx::kIOReturnDMAError;
using qsx::kIOReturnDeviceError;
using qsx::kIOReturnError;
using qsx::kIOReturnExclusiveAccess;
using qsx::kIOReturnIOError;
using qsx::kIOReturnIPCError;
using qsx::kIOReturnInternalError;
using qsx::kIOReturnInvalid;
using qsx::kIOReturnIsoTooNew;
using qsx::kIOReturnIsoTooOld;
using qsx::kIOReturnLockedRead;
using qsx::kIOReturnLockedWrite;
using qsx::kIOReturnMessageTooLarge;
using qsx::kIOReturnNoBandwidth;
using qsx::kIOReturnNoChannels;
using qsx::kIOReturnNoCompletion;
using qsx::kIOReturnNoDevice;
using qsx::kIOReturnNoFrames;
using qsx::kIOReturnNoInterrupt;
using qsx::kIOReturnNoMedia;
using qsx::kIOReturnNoMemory;
using qsx::kIOReturnNoPower;
using qsx::kIOReturnNoResources;
using qsx::kIOReturnNoSpace;
using qsx::kIOReturnNotAligned;
using qsx::kIOReturnNotAttached;
using qsx::kIOReturnNotFound;
using qsx::kIOReturnNotOpen;
using qsx::kIOReturnNotPermitted;
using qsx::kIOReturnNotPrivileged;
using qsx::kIOReturnNotReadable;
using qsx::kIOReturnNotReady;
using qsx::kIOReturnNotResponding;
using qsx::kIOReturnNotWritable;
using qsx::kIOReturnOffline;
using qsx::kIOReturnOverrun;
using qsx::kIOReturnPortExists;
using qsx::kIOReturnRLDError;
using qsx::kIOReturnStillOpen;
using qsx::kIOReturnSuccess;
using qsx::kIOReturnTimeout;
using qsx::kIOReturnUnderrun;
using qsx::kIOReturnUnformattedMedia;
using qsx::kIOReturnUnsupported;
using qsx::kIOReturnUnsupportedMode;
using qsx::kIOReturnVMError;
