#pragma once
// The common base of the block-storage stack and the values its requests carry.
//
// A storage object (a driver, a partition scheme, a media) moves bytes between a memory descriptor and
// a byte offset of its own address space. The asynchronous read/write are the stack's one path: each
// object adds what it must (a media its base) and passes the request to its provider, down to the
// block-storage driver, which reaches the device. A request's completion is called exactly once, on
// success and on failure alike, possibly before read/write returns and possibly on another thread.
// The synchronous forms issue the asynchronous one and wait for its completion; what the request
// reaches of the simulated device is done on the caller's thread while it waits (see callerWaits).
#include "platform/kernel/iokit/IOMemoryDescriptor.h"
#include "platform/kernel/iokit/IOService.h"

typedef UInt32 IOStorageAccess;
inline constexpr IOStorageAccess kIOStorageAccessNone = 0x00;
inline constexpr IOStorageAccess kIOStorageAccessReader = 0x01;
inline constexpr IOStorageAccess kIOStorageAccessReaderWriter = 0x03;

typedef UInt32 IOStorageOptions;
inline constexpr IOStorageOptions kIOStorageOptionNone = 0x00000000;
inline constexpr IOStorageOptions kIOStorageOptionForceUnitAccess = 0x00000001;

// Passed through the stack unchanged; the simulated device ignores it.
struct IOStorageAttributes {
    IOStorageOptions options;
    UInt32 reserved0032;
    UInt64 reserved0064;
    UInt64 reserved0128;
    UInt64 reserved0192;
};

typedef void (*IOStorageCompletionAction)(void* target, void* parameter, IOReturn status, UInt64 actualByteCount);

struct IOStorageCompletion {
    void* target;
    IOStorageCompletionAction action;
    void* parameter;
};

struct IOStorageExtent {
    UInt64 byteStart;
    UInt64 byteCount;
};

class IOStorage : public IOService {
    OSDeclareDefaultStructors(IOStorage);

public:
    // Opens for `client` with an IOStorageAccess level (IOMedia decides what is allowed).
    using IOService::open;
    bool open(IOService* client, IOOptionBits options, IOStorageAccess access);

    // Calls the completion's action, when there is one.
    static void complete(IOStorageCompletion* completion, IOReturn status, UInt64 actualByteCount = 0);

    // The base has no storage behind it: both complete with kIOReturnUnsupported.
    virtual void read(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, IOStorageCompletion* completion);
    virtual void write(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, IOStorageCompletion* completion);
    // Synchronous; kIOReturnUnsupported in the base.
    virtual IOReturn unmap(IOService* client, IOStorageExtent* extents, UInt32 extentsCount, UInt32 options = 0);

    // Synchronous I/O over the asynchronous virtuals above (so a subclass's overrides are what runs).
    IOReturn read(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes = nullptr, UInt64* actualByteCount = nullptr);
    IOReturn write(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes = nullptr, UInt64* actualByteCount = nullptr);
};

namespace qsx::kernel {

// Where the simulated device completes asynchronous requests: before read/write returns (Inline), or
// on the device's completion threads (Threaded, the default). The product's counters and contexts must
// be right in both. A synchronous caller's request is done on its own thread in either mode.
enum class CompletionMode { Inline, Threaded };
void setCompletionMode(CompletionMode mode);
CompletionMode completionMode();

// True while the calling thread is inside a synchronous read or write, issuing its request down the
// stack. A device runs a transfer it is given then on this thread and completes it before returning,
// whatever the completion mode: the caller would only sleep while a completion thread did the work,
// and two thread switches cost more than a small transfer itself. What such a request issues to serve
// itself (a filter driver's sub-requests) is issued from the same thread and so runs there too, with
// its own completions; requests issued from other threads, asynchronous callers, keep the mode's
// completion threads.
bool callerWaits();

} // namespace qsx::kernel
