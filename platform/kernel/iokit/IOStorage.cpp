#include "platform/kernel/iokit/IOStorage.h"

#include "platform/kernel/libkern/Locks.h"

#include <cstdint>

#include <atomic>

OSDefineMetaClassAndStructors(IOStorage, IOService);

namespace {

std::atomic<qsx::kernel::CompletionMode> s_completionMode { qsx::kernel::CompletionMode::Threaded };

// One synchronous request: the completion records the outcome and wakes the issuing thread, which
// sleeps in the kernel's primitive (so the kernel clock knows it waits).
struct SyncRequest {
    IOLock* lock = nullptr;
    bool done = false;
    IOReturn status = kIOReturnSuccess;
    UInt64 actual = 0;

    static void finished(void* target, void*, IOReturn status, UInt64 actual)
    {
        auto* self = static_cast<SyncRequest*>(target);
        IOLockLock(self->lock);
        self->status = status;
        self->actual = actual;
        self->done = true;
        IOLockWakeup(self->lock, self, false);
        IOLockUnlock(self->lock);
    }
};

template <typename Issue>
IOReturn runSynchronously(Issue issue, UInt64* actualByteCount)
{
    SyncRequest request;
    request.lock = IOLockAlloc();
    if (!request.lock)
        return kIOReturnNoMemory;
    IOStorageCompletion completion { &request, &SyncRequest::finished, nullptr };
    issue(&completion);
    IOLockLock(request.lock);
    while (!request.done)
        IOLockSleep(request.lock, &request, THREAD_UNINT);
    IOLockUnlock(request.lock);
    IOLockFree(request.lock);
    if (actualByteCount)
        *actualByteCount = request.actual;
    return request.status;
}

} // namespace

namespace qsx::kernel {

void setCompletionMode(CompletionMode mode) { s_completionMode = mode; }
CompletionMode completionMode() { return s_completionMode; }

} // namespace qsx::kernel

bool IOStorage::open(IOService* client, IOOptionBits options, IOStorageAccess access)
{
    return IOService::open(client, options, reinterpret_cast<void*>(static_cast<std::uintptr_t>(access)));
}

void IOStorage::complete(IOStorageCompletion* completion, IOReturn status, UInt64 actualByteCount)
{
    if (completion && completion->action)
        completion->action(completion->target, completion->parameter, status, actualByteCount);
}

void IOStorage::read(IOService*, UInt64, IOMemoryDescriptor*, IOStorageAttributes*, IOStorageCompletion* completion)
{
    complete(completion, kIOReturnUnsupported, 0);
}

void IOStorage::write(IOService*, UInt64, IOMemoryDescriptor*, IOStorageAttributes*, IOStorageCompletion* completion)
{
    complete(completion, kIOReturnUnsupported, 0);
}

IOReturn IOStorage::unmap(IOService*, IOStorageExtent*, UInt32, UInt32) { return kIOReturnUnsupported; }

IOReturn IOStorage::read(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
    IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    return runSynchronously(
        [&](IOStorageCompletion* completion) { read(client, byteStart, buffer, attributes, completion); },
        actualByteCount);
}

IOReturn IOStorage::write(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
    IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    return runSynchronously(
        [&](IOStorageCompletion* completion) { write(client, byteStart, buffer, attributes, completion); },
        actualByteCount);
}
