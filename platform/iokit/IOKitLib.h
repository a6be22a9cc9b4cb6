#pragma once
// The I/O Kit user side: what a program calls to find services in the kernel's registry, read their
// properties, follow matching notifications and talk to a service's user client. Names and argument
// order are those product code calls; everything travels to the kernel's user-client bridge over one
// Unix socket per process (platform/kernel/userclient/BridgeProtocol.h), which the kernel reads the
// caller's credentials from.
//
// The socket: $QSX_KERNEL_SOCKET when set, otherwise the kernel's service socket in the machine's
// system run folder (as for XPC services: $QSX_RUN_DIR/system/com.qsx.platform.kernel). The process
// connects on its first call and again after the kernel went away; a forked child makes its own
// connection (and never touches its parent's).
//
// Objects are handles (io_object_t, 32-bit, 0 = none) that the caller owns: every handle a call
// returns must be released with IOObjectRelease. A service handle names a registry entry by its id, so
// it stays valid as long as the entry exists; a connection and a notification belong to the kernel
// connection that made them.
//
// Matching dictionaries are qsx::Dictionary values (there are no Core Foundation types here):
// IOServiceMatching("IOMedia") gives {"IOProviderClass": "IOMedia"}, to which the caller adds keys such
// as "IOPropertyMatch" (a dictionary). The calls that "consume" a matching dictionary take it by value.
// Property values come back as qsx::Value (dictionary, array, string, number, boolean, data); an absent
// property is std::nullopt.
//
// Without a kernel (nothing listening at the socket, or it went away): IOServiceGetMatchingService
// gives MACH_PORT_NULL, IORegistryEntryCreateCFProperty gives std::nullopt, and every call that
// returns a kern_return_t returns kIOReturnNoDevice, also when the kernel goes away during the call.
// An unknown or released handle gives kIOReturnBadArgument; an answer from the kernel that does not fit
// what was asked (more output than the caller has room for) gives kIOReturnIPCError and writes nothing.
//
// Releasing the last handle of a connection closes it as IOServiceClose does (the user client gets
// clientClose); only the process's end makes the kernel call clientDied.
//
// Matching notifications follow the documented rule: IOServiceAddMatchingNotification returns an
// iterator that already holds the services matching now; the caller must drain it (IOIteratorNext
// until it returns 0) to arm it. Once armed, the next services found are queued in the iterator and the
// callback runs once, on the dispatch queue of the notification port, and must drain it again to be
// called again. Releasing the iterator ends the notification.
#include "platform/core/Errors.h"
#include "platform/core/Value.h"
#include "platform/dispatch/Queue.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

using kern_return_t = int;
using mach_port_t = std::uint32_t;
using task_port_t = mach_port_t;
using io_object_t = mach_port_t;
using io_service_t = io_object_t;
using io_registry_entry_t = io_object_t;
using io_iterator_t = io_object_t;
using io_connect_t = io_object_t;
using io_name_t = char[128];
using IOOptionBits = std::uint32_t;

typedef qsx::IOReturn IOReturn;
using qsx::kIOReturnBadArgument;
using qsx::kIOReturnError;
using qsx::kIOReturnExclusiveAccess;
using qsx::kIOReturnInternalError;
using qsx::kIOReturnNoDevice;
using qsx::kIOReturnNoMemory;
using qsx::kIOReturnNoSpace;
using qsx::kIOReturnNotAttached;
using qsx::kIOReturnNotFound;
using qsx::kIOReturnNotOpen;
using qsx::kIOReturnNotPrivileged;
using qsx::kIOReturnNotReady;
using qsx::kIOReturnNotWritable;
using qsx::kIOReturnSuccess;
using qsx::kIOReturnUnsupported;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr mach_port_t MACH_PORT_NULL = 0;
inline constexpr mach_port_t kIOMainPortDefault = MACH_PORT_NULL;
inline constexpr mach_port_t kIOMasterPortDefault = MACH_PORT_NULL;

// Notification types of IOServiceAddMatchingNotification.
inline constexpr const char* kIOMatchedNotification = "IOServiceMatched";
inline constexpr const char* kIOFirstMatchNotification = "IOServiceFirstMatch";
inline constexpr const char* kIOPublishNotification = "IOServicePublish";
inline constexpr const char* kIOFirstPublishNotification = "IOServiceFirstPublish";
inline constexpr const char* kIOTerminatedNotification = "IOServiceTerminate";
// The only registry plane the user side offers.
inline constexpr const char* kIOServicePlane = "IOService";

// The calling task; the kernel knows the caller by its socket's credentials, so this only has to be
// the value IOServiceOpen expects.
task_port_t mach_task_self();

// ---- Objects and iterators --------------------------------------------------------------------------
kern_return_t IOObjectRelease(io_object_t object);
kern_return_t IOObjectRetain(io_object_t object);
// The class name of a service, e.g. "IOMedia".
kern_return_t IOObjectGetClass(io_object_t object, io_name_t className);
// The next object of the iterator (a new handle), or 0 at the end.
io_object_t IOIteratorNext(io_iterator_t iterator);

// ---- Matching and the registry ----------------------------------------------------------------------
qsx::Dictionary IOServiceMatching(const char* className);
// The first service matching now, or MACH_PORT_NULL.
io_service_t IOServiceGetMatchingService(mach_port_t mainPort, qsx::Dictionary matching);
kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, qsx::Dictionary matching, io_iterator_t* existing);

std::optional<qsx::Value> IORegistryEntryCreateCFProperty(io_registry_entry_t entry, std::string_view key,
    const void* allocator = nullptr, IOOptionBits options = 0);
kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, qsx::Dictionary* properties,
    const void* allocator = nullptr, IOOptionBits options = 0);
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, std::uint64_t* entryID);
// Service plane only (kIOServicePlane); another plane is kIOReturnUnsupported.
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane, io_registry_entry_t* parent);
kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane, io_iterator_t* iterator);

// ---- Matching notifications -------------------------------------------------------------------------
struct IONotificationPort;
using IONotificationPortRef = IONotificationPort*;
using IOServiceMatchingCallback = void (*)(void* refcon, io_iterator_t iterator);

IONotificationPortRef IONotificationPortCreate(mach_port_t mainPort);
// Ends delivery through the port; the notifications' iterators stay valid until released.
void IONotificationPortDestroy(IONotificationPortRef notify);
// Callbacks of the port's notifications run on `queue` (a serial queue).
void IONotificationPortSetDispatchQueue(IONotificationPortRef notify, qsx::dispatch::Queue queue);
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType,
    qsx::Dictionary matching, IOServiceMatchingCallback callback, void* refCon, io_iterator_t* notification);

// ---- User clients -----------------------------------------------------------------------------------
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, std::uint32_t type, io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);
// At most 16 scalars each way and 16 KiB of structure each way (kIOReturnBadArgument past that). On
// return *outputCnt and *outputStructCnt hold what the user client produced.
kern_return_t IOConnectCallMethod(io_connect_t connection, std::uint32_t selector, const std::uint64_t* input,
    std::uint32_t inputCnt, const void* inputStruct, std::size_t inputStructCnt, std::uint64_t* output,
    std::uint32_t* outputCnt, void* outputStruct, std::size_t* outputStructCnt);
kern_return_t IOConnectCallScalarMethod(io_connect_t connection, std::uint32_t selector, const std::uint64_t* input,
    std::uint32_t inputCnt, std::uint64_t* output, std::uint32_t* outputCnt);
// What the connection's user client sends on its own (IOUserClient::sendAsyncEvent: a device's input
// reports, a message about its provider) runs `callback` on `queue`, in the order sent, until the
// connection is closed or the callback is replaced (a null callback stops it).
using IOAsyncCallback = std::function<void(const qsx::Value& payload)>;
kern_return_t IOConnectSetAsyncCallback(io_connect_t connection, qsx::dispatch::Queue queue, IOAsyncCallback callback);
kern_return_t IOConnectCallStructMethod(io_connect_t connection, std::uint32_t selector, const void* inputStruct,
    std::size_t inputStructCnt, void* outputStruct, std::size_t* outputStructCnt);
