// The block-storage base: which disks we take, and synchronous I/O below the freeze.
#include "QSXBlockStorageDriver.h"

#include "platform/kernel/libkern/OSContainers.h"

#include <cstring>

// Takes internal, fixed disks and gives callers block I/O that waits for its result. probe turns
// away devices that isInternalDisk does not accept. qsxread and qsxwrite meet in transferAndWait,
// which starts the base class's asynchronous transfer and sleeps until syncerCompletion has stored
// the outcome in a syncer on its stack. One global lock guards the syncers of all transfers, so it
// has to exist before the first one.
IOLock* gQSXStorageSyncerLock = nullptr;

namespace {

// The module's load and unload: one lock for every syncer.
struct SyncerLockLifetime {
    SyncerLockLifetime() { gQSXStorageSyncerLock = IOLockAlloc(); }
    ~SyncerLockLifetime()
    {
        IOLockFree(gQSXStorageSyncerLock);
        gQSXStorageSyncerLock = nullptr;
    }
} gSyncerLockLifetime;

const char* const kInternalInterconnects[] = { "SATA", "PCI", "PCI-Express", "SAS", "ATA", "SCSI Parallel Interface" };

bool isInternalDisk(IOBlockStorageDevice* device)
{
    // Starts as true, and the status is tested too, so a device that cannot answer counts as
    // removable.
    bool removable = true;
    if (device->reportRemovability(&removable) != kIOReturnSuccess || removable)
        return false;
    auto* characteristics = OSDynamicCast(OSDictionary, device->getProperty("Protocol Characteristics"));
    if (!characteristics)
        return false;
    auto* location = OSDynamicCast(OSString, characteristics->getObject("Physical Interconnect Location"));
    auto* interconnect = OSDynamicCast(OSString, characteristics->getObject("Physical Interconnect"));
    if (!location || !interconnect || !location->isEqualTo("Internal"))
        return false;
    // The location alone is not enough: a disk marked Internal on SATA is taken, one marked
    // Internal on USB is not.
    for (const char* name : kInternalInterconnects)
        if (interconnect->isEqualTo(name))
            return true;
    return false;
}

void syncerCompletion(void* target, void* parameter, IOReturn status, UInt64 actualByteCount)
{
    auto* syncer = static_cast<com_tessaril_QSXStorageSyncer*>(parameter);
    IOLockLock(gQSXStorageSyncerLock);
    syncer->status = status;
    syncer->actualByteCount = actualByteCount;
    syncer->done = 1;
    // The syncer's address is the event, so waiters for other transfers stay asleep. The syncer
    // lies on the waiter's stack and may be gone once the lock is dropped, so nothing may touch it
    // after that.
    IOLockWakeup(gQSXStorageSyncerLock, syncer, false);
    IOLockUnlock(gQSXStorageSyncerLock);
}

} // namespace

OSDefineMetaClassAndStructors(com_tessaril_driver_QSXBlockStorageDriver, IOBlockStorageDriver);

IOBlockStorageDriver* qsxFirstBlockStorageDriver(IOService* service)
{
    // Starts with the service itself, so a driver passed in is its own answer; null gives null.
    for (IOService* entry = service; entry; entry = entry->getProvider())
        if (auto* driver = OSDynamicCast(IOBlockStorageDriver, entry))
            return driver;
    return nullptr;
}

IOService* com_tessaril_driver_QSXBlockStorageDriver::probe(IOService* provider, SInt32* score)
{
    auto* device = OSDynamicCast(IOBlockStorageDevice, provider);
    if (!device || !isInternalDisk(device))
        return nullptr;
    return IOBlockStorageDriver::probe(provider, score);
}

IOReturn com_tessaril_driver_QSXBlockStorageDriver::qsxread(IOService* client, UInt64 byteStart,
    IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    return transferAndWait(false, client, byteStart, buffer, attributes, actualByteCount);
}

IOReturn com_tessaril_driver_QSXBlockStorageDriver::qsxwrite(IOService* client, UInt64 byteStart,
    IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    return transferAndWait(true, client, byteStart, buffer, attributes, actualByteCount);
}

IOReturn com_tessaril_driver_QSXBlockStorageDriver::transferAndWait(bool isWrite, IOService* client,
    UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    com_tessaril_QSXStorageSyncer syncer { kIOReturnSuccess, 0, 0 };
    IOStorageCompletion completion {};
    completion.target = this;
    completion.action = syncerCompletion;
    completion.parameter = &syncer;
    // The base's own I/O: never the redirecting overrides of a subclass.
    if (isWrite)
        IOBlockStorageDriver::write(client, byteStart, buffer, attributes, &completion);
    else
        IOBlockStorageDriver::read(client, byteStart, buffer, attributes, &completion);
    // The transfer may complete before this point, so done is tested under the lock before
    // sleeping, and again after each wakeup. The sleep is uninterruptible because leaving early
    // would let a late completion write to a dead stack frame.
    IOLockLock(gQSXStorageSyncerLock);
    while (!syncer.done)
        IOLockSleep(gQSXStorageSyncerLock, &syncer, THREAD_UNINT);
    IOLockUnlock(gQSXStorageSyncerLock);
    if (actualByteCount)
        *actualByteCount = syncer.actualByteCount;
    return syncer.status;
}
