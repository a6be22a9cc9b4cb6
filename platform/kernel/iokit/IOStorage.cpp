#include "platform/kernel/iokit/IOStorage.h"

#include "platform/kernel/libkern/Locks.h"

#include <cstdint>

#include <atomic>
#include <thread>

OSDefineMetaClassAndStructors(IOStorage, IOService);

namespace {

std::atomic<qsx::kernel::CompletionMode> s_completionMode { qsx::kernel::CompletionMode::Threaded };

// How many synchronous requests the thread is issuing, one inside another when a layer serves its
// request with synchronous ones of its own.
thread_local unsigned t_issuingSynchronously = 0;

// One synchronous request: the completion records the outcome and wakes the issuing thread, which
// sleeps in the kernel's primitive (so the kernel clock knows it waits). A request done on the issuing
// thread itself completes before anyone sleeps on it (callerWaits): it is recorded with no lock and no
// wakeup.
struct SyncRequest {
    IOLock* lock = nullptr;
    std::thread::id issuer = std::this_thread::get_id();
    bool doneOnIssuer = false; // touched by the issuing thread only
    bool done = false;         // under the lock
    IOReturn status = kIOReturnSuccess;
    UInt64 actual = 0;

    static void finished(void* target, void*, IOReturn status, UInt64 actual)
    {
        auto* self = static_cast<SyncRequest*>(target);
        // After issuing, the issuing thread only sleeps until the request is done: on that thread the
        // completion can only come while the request is being issued.
        if (std::this_thread::get_id() == self->issuer) {
            self->status = status;
            self->actual = actual;
            self->doneOnIssuer = true;
            return;
        }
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
    ++t_issuingSynchronously;
    issue(&completion);
    --t_issuingSynchronously;
    if (!request.doneOnIssuer) {
        IOLockLock(request.lock);
        while (!request.done)
            IOLockSleep(request.lock, &request, THREAD_UNINT);
        IOLockUnlock(request.lock);
    }
    IOLockFree(request.lock);
    if (actualByteCount)
        *actualByteCount = request.actual;
    return request.status;
}

} // namespace

namespace qsx::kernel {

void setCompletionMode(CompletionMode mode) { s_completionMode = mode; }
CompletionMode completionMode() { return s_completionMode; }
bool callerWaits() { return t_issuingSynchronously > 0; }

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
