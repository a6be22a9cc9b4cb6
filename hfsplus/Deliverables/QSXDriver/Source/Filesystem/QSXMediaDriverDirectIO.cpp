// Synchronous I/O on one media, below the freeze when our driver is on the disk.
#include "QSXMediaDriverDirectIO.h"

#include "QSXDriverConstants.h"

#include "platform/kernel/libkern/OSContainers.h"

// Reads and writes one media synchronously by one of two routes, chosen once in init. If the
// nearest block storage driver on the provider chain is of this module's class, transfer turns
// media offsets into disk offsets and calls that driver directly; otherwise, and for a CoreStorage
// media, the request goes through the media itself. A null blockDriver stands for the second
// route, and open works only there.
OSDefineMetaClassAndStructors(com_tessarilQSX_MediaDriverDirectIO, OSObject);

com_tessarilQSX_MediaDriverDirectIO* com_tessarilQSX_MediaDriverDirectIO::instance(IOMedia* media, IOReturn* result)
{
    auto* object = OSTypeAlloc(com_tessarilQSX_MediaDriverDirectIO);
    IOReturn status = object ? object->init(media) : kIOReturnNoMemory;
    if (status != kIOReturnSuccess && object) {
        object->release();
        object = nullptr;
    }
    if (result)
        *result = status;
    return object;
}

IOReturn com_tessarilQSX_MediaDriverDirectIO::init(IOMedia* aMedia)
{
    if (!OSObject::init())
        return kIOReturnNoMemory;
    if (!aMedia)
        return kIOReturnBadArgument;
    aMedia->retain();
    media = aMedia;
    blockDriver = nullptr;
    // A logical volume's physical media: its bytes are not the volume's, so no driver offset applies.
    auto* coreStorage = OSDynamicCast(OSBoolean, media->getProperty(kQSXCoreStorageProperty));
    if (coreStorage && coreStorage->isTrue())
        return kIOReturnSuccess;
    // Only the nearest driver counts: if it is of another class, the cast gives null and the media
    // route is used. The pointer is not retained here, so free() only clears it.
    blockDriver = OSDynamicCast(com_tessaril_driver_QSXBlockStorageDriver, qsxFirstBlockStorageDriver(media->getProvider()));
    return kIOReturnSuccess;
}

IOReturn com_tessarilQSX_MediaDriverDirectIO::read(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
    IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    return transfer(false, client, byteStart, buffer, attributes, actualByteCount);
}

IOReturn com_tessarilQSX_MediaDriverDirectIO::write(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
    IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    return transfer(true, client, byteStart, buffer, attributes, actualByteCount);
}

IOReturn com_tessarilQSX_MediaDriverDirectIO::transfer(bool isWrite, IOService* client, UInt64 byteStart,
    IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    if (!media || !buffer)
        return kIOReturnBadArgument;
    // The qualified name picks IOStorage's synchronous calls, which return the status, without
    // virtual dispatch.
    if (!blockDriver)
        return isWrite ? media->IOStorage::write(client, byteStart, buffer, attributes, actualByteCount)
                       : media->IOStorage::read(client, byteStart, buffer, attributes, actualByteCount);
    const UInt64 length = buffer->getLength();
    // The driver addresses the whole disk, so the media's bounds are checked here. Comparing with
    // what is left avoids an overflowing sum: at size 1000 and start 900, a length of 101 is
    // refused.
    if (byteStart > media->getSize() || length > media->getSize() - byteStart)
        return kIOReturnBadArgument;
    const UInt64 diskStart = media->getBase() + byteStart;
    return isWrite ? blockDriver->qsxwrite(client, diskStart, buffer, attributes, actualByteCount)
                   : blockDriver->qsxread(client, diskStart, buffer, attributes, actualByteCount);
}

bool com_tessarilQSX_MediaDriverDirectIO::open(IOService* client, IOOptionBits options, IOStorageAccess access)
{
    // The driver route does not open the media, so false here also means that no open is held.
    if (blockDriver || !media)
        return false;
    return media->open(client, options, access);
}

void com_tessarilQSX_MediaDriverDirectIO::close(IOService* client, IOOptionBits options)
{
    if (media)
        media->close(client, options);
}

void com_tessarilQSX_MediaDriverDirectIO::free()
{
    if (media)
        media->release();
    media = nullptr;
    blockDriver = nullptr;
    OSObject::free();
}
