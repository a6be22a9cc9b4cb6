/*
 * Passes partition I/O down to the provider media with offsets unchanged and the scheme itself as
 * the client, and reads a disk's partition map through a temporary block device.
 */
#include "platform/kernel/iokit/IOPartitionScheme.h"

#include "platform/kernel/iokit/IOMediaBlockDevice.h"

OSDefineMetaClassAndStructors(IOPartitionScheme, IOStorage);

IOMedia* IOPartitionScheme::getProvider() const
{
    return OSDynamicCast(IOMedia, IOService::getProvider());
}

// The partition media added their bases already: offsets here are the whole media's.
void IOPartitionScheme::read(IOService*, UInt64 byteStart, IOMemoryDescriptor* buffer,
    IOStorageAttributes* attributes, IOStorageCompletion* completion)
{
    // Without a provider the request is still completed, with an error and 0 bytes, so that a
    // caller waiting on its completion hears of it.
    if (IOMedia* media = getProvider())
        media->read(this, byteStart, buffer, attributes, completion);
    else
        complete(completion, kIOReturnNotAttached, 0);
}

void IOPartitionScheme::write(IOService*, UInt64 byteStart, IOMemoryDescriptor* buffer,
    IOStorageAttributes* attributes, IOStorageCompletion* completion)
{
    if (IOMedia* media = getProvider())
        media->write(this, byteStart, buffer, attributes, completion);
    else
        complete(completion, kIOReturnNotAttached, 0);
}

IOReturn IOPartitionScheme::unmap(IOService*, IOStorageExtent* extents, UInt32 extentsCount, UInt32 options)
{
    // Unmap has no completion, so a missing provider is reported through the return value.
    IOMedia* media = getProvider();
    return media ? media->unmap(this, extents, extentsCount, options) : kIOReturnNotAttached;
}

namespace qsx::kernel {

std::optional<hfs::PartitionMap> readPartitionMap(IOMedia* media, IOService* client)
{
    // Uses the constructor and not open(), so the media is neither opened nor closed here. Passing
    // false makes write() on this device answer EROFS.
    IOMediaBlockDevice device(media, client, false);
    auto map = hfs::readPartitionMap(device);
    if (!map)
        return std::nullopt;
    return std::move(map).value();
}

const char* schemeContent(hfs::PartitionScheme scheme)
{
    // Any scheme other than GPT gets the Apple name.
    return scheme == hfs::PartitionScheme::GPT ? "GUID_partition_scheme" : "Apple_partition_map";
}

} // namespace qsx::kernel
