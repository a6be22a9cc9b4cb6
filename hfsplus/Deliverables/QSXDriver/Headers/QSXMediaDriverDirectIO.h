#pragma once
// Synchronous byte-addressed I/O on one media. When the media's disk is driven by our block-storage
// driver, requests go through its qsxread/qsxwrite at the media's base: they reach the disk below the
// freeze, so the data file and the Keepvault bookkeeping are written in place while the disk is frozen.
#include "QSXBlockStorageDriver.h"

#include "platform/kernel/iokit/IOMedia.h"

class com_tessarilQSX_MediaDriverDirectIO : public OSObject {
    OSDeclareDefaultStructors(com_tessarilQSX_MediaDriverDirectIO);

public:
    // A new object over `media`, or null with the failure in *result (when given).
    static com_tessarilQSX_MediaDriverDirectIO* instance(IOMedia* media, IOReturn* result);

    // `byteStart` is relative to the media.
    virtual IOReturn read(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, UInt64* actualByteCount);
    virtual IOReturn write(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, UInt64* actualByteCount);
    // False with a block driver (nothing is opened) or without media.
    virtual bool open(IOService* client, IOOptionBits options, IOStorageAccess access);
    virtual void close(IOService* client, IOOptionBits options = 0);
    virtual IOReturn init(IOMedia* media);
    using OSObject::init;

    IOMedia* getMedia() const { return media; }
    com_tessaril_driver_QSXBlockStorageDriver* getBlockDriver() const { return blockDriver; }

protected:
    void free() override;

    IOMedia* media = nullptr;
    com_tessaril_driver_QSXBlockStorageDriver* blockDriver = nullptr;

private:
    IOReturn transfer(bool isWrite, IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, UInt64* actualByteCount);
};
