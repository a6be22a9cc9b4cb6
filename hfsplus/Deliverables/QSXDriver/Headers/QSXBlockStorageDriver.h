#pragma once
// The block-storage driver that sits on every internal disk: it takes only internal, fixed disks and
// offers a synchronous read and write that reach the disk through the base driver directly, below
// whatever a subclass does to I/O that comes from above.
#include "platform/kernel/iokit/IOBlockStorageDriver.h"
#include "platform/kernel/iokit/IOMemoryDescriptor.h"
#include "platform/kernel/libkern/Locks.h"

// One synchronous request: what its completion leaves for the waiting caller.
struct com_tessaril_QSXStorageSyncer {
    IOReturn status;
    UInt32 done;
    UInt64 actualByteCount;
};

// Serves every syncer; made when the module loads and freed when it unloads.
extern IOLock* gQSXStorageSyncerLock;

// The first block-storage driver at or below `service`, walking provider by provider: the driver whose
// disk a media lies on.
IOBlockStorageDriver* qsxFirstBlockStorageDriver(IOService* service);

class com_tessaril_driver_QSXBlockStorageDriver : public IOBlockStorageDriver {
    OSDeclareDefaultStructors(com_tessaril_driver_QSXBlockStorageDriver);

public:
    // The base's result for an internal, fixed disk on one of the listed interconnects; else none.
    IOService* probe(IOService* provider, SInt32* score) override;

    // Synchronous I/O through IOBlockStorageDriver::read/write at a whole-disk byte offset; stores the
    // bytes moved in *actualByteCount when asked.
    virtual IOReturn qsxread(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, UInt64* actualByteCount);
    virtual IOReturn qsxwrite(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, UInt64* actualByteCount);

private:
    IOReturn transferAndWait(bool isWrite, IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, UInt64* actualByteCount);
};
