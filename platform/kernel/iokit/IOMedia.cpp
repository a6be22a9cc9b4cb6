/*
 * Implements a media as a window onto the storage object below it. A read or write passes through
 * route(), which checks it against this media's range, block size and writability, and then goes
 * to the provider with the base added; a refused one is completed on the spot. unmap() applies the
 * same checks to each extent but returns its status directly. Opens are kept in a table with one
 * access level per client, which the I/O paths do not consult.
 */
#include "platform/kernel/iokit/IOMedia.h"

#include "platform/kernel/libkern/OSContainers.h"

#include <cstdint>
#include <vector>

OSDefineMetaClassAndStructors(IOMedia, IOStorage);

namespace {

void setNumber(IOService* service, const char* key, UInt64 value, UInt32 bits)
{
    // The property table holds its own reference, so the local one is released.
    OSNumber* number = OSNumber::withNumber(value, bits);
    service->setProperty(key, number);
    number->release();
}

void setBoolean(IOService* service, const char* key, bool value)
{
    service->setProperty(key, value ? kOSBooleanTrue : kOSBooleanFalse);
}

} // namespace

bool IOMedia::init(UInt64 base, UInt64 size, UInt64 preferredBlockSize, IOMediaAttributeMask attributes,
    bool isWhole, bool isWritable, const char* contentHint, OSDictionary* properties)
{
    // A zero block size is refused because check() divides by it.
    if (!IOStorage::init(properties) || preferredBlockSize == 0)
        return false;
    // The fields are set before the properties, since isRemovable() and isEjectable() below read
    // m_attributes.
    m_base = base;
    m_size = size;
    m_preferredBlockSize = preferredBlockSize;
    m_attributes = attributes;
    m_isWhole = isWhole;
    m_isWritable = isWritable;

    if (!isWhole)
        setNumber(this, "Base", base, 64);
    setNumber(this, "Size", size, 64);
    setNumber(this, "Preferred Block Size", preferredBlockSize, 64);
    setBoolean(this, "Whole", isWhole);
    setBoolean(this, "Writable", isWritable);
    setBoolean(this, "Removable", isRemovable());
    setBoolean(this, "Ejectable", isEjectable());
    setBoolean(this, "Leaf", true);
    setProperty("Content", contentHint ? contentHint : "");
    setProperty("Content Hint", contentHint ? contentHint : "");
    return true;
}


// The service's open lock is held around these three, so the table needs no lock of its own.
bool IOMedia::handleOpen(IOService* client, IOOptionBits, void* arg)
{
    // The access level travels as an integer inside the pointer argument; it is never
    // dereferenced.
    const auto access = static_cast<IOStorageAccess>(reinterpret_cast<std::uintptr_t>(arg));
    if (!client || (access != kIOStorageAccessReader && access != kIOStorageAccessReaderWriter))
        return false;
    if (access == kIOStorageAccessReaderWriter) {
        if (!m_isWritable)
            return false;
        for (const auto& [opener, level] : m_openers) {
            // The client's own entry is skipped, so a sole writer can open again and a reader can
            // become the writer. Other clients' reader entries do not stand in the way.
            if (opener != client && level == kIOStorageAccessReaderWriter)
                return false;
        }
    }
    // Overwrites an earlier entry, so a client that opened twice is gone after one close.
    m_openers[client] = access;
    return true;
}

void IOMedia::handleClose(IOService* client, IOOptionBits) { m_openers.erase(client); }

bool IOMedia::handleIsOpen(const IOService* client) const
{
    // A null client asks whether anyone at all has the media open.
    return client ? m_openers.count(client) > 0 : !m_openers.empty();
}

IOReturn IOMedia::check(UInt64 byteStart, UInt64 byteCount) const
{
    // Subtracting avoids a sum that could wrap past 64 bits, and the first test keeps the
    // subtraction from underflowing. With a size of 4096, a start of 3584 and a count of 1024,
    // 1024 exceeds the 512 bytes left and is refused. An empty request exactly at the end passes.
    if (byteStart > m_size || byteCount > m_size - byteStart)
        return kIOReturnBadArgument;
    if (byteStart % m_preferredBlockSize != 0 || byteCount % m_preferredBlockSize != 0)
        return kIOReturnNotAligned;
    return kIOReturnSuccess;
}

IOStorage* IOMedia::storageProvider() const
{
    // Null when there is no provider or when it is not an IOStorage; callers report both as
    // kIOReturnNotAttached.
    return OSDynamicCast(IOStorage, IOService::getProvider());
}

IOStorage* IOMedia::route(UInt64 byteStart, IOMemoryDescriptor* buffer, bool isWrite, IOStorageCompletion* completion)
{
    IOReturn status;
    if (!buffer)
        status = kIOReturnBadArgument;
    else if (isWrite && !m_isWritable)
        status = kIOReturnNotWritable;
    else
        status = check(byteStart, buffer->getLength());
    IOStorage* provider = status == kIOReturnSuccess ? storageProvider() : nullptr;
    if (status == kIOReturnSuccess && !provider)
        status = kIOReturnNotAttached;
    // A null return means the completion has already been called with zero bytes, so the caller
    // must not complete it again. Otherwise the completion goes on to the provider.
    if (!provider)
        complete(completion, status, 0);
    return provider;
}

void IOMedia::read(IOService*, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
    IOStorageCompletion* completion)
{
    // Offsets are relative to this media: with a base of 1048576, byte 4096 becomes 1052672 for
    // the provider. The media passes itself as the client.
    if (IOStorage* provider = route(byteStart, buffer, false, completion))
        provider->read(this, m_base + byteStart, buffer, attributes, completion);
}

void IOMedia::write(IOService*, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
    IOStorageCompletion* completion)
{
    if (IOStorage* provider = route(byteStart, buffer, true, completion))
        provider->write(this, m_base + byteStart, buffer, attributes, completion);
}

IOReturn IOMedia::unmap(IOService*, IOStorageExtent* extents, UInt32 extentsCount, UInt32 options)
{
    if (extentsCount > 0 && !extents)
        return kIOReturnBadArgument;
    if (!m_isWritable)
        return kIOReturnNotWritable;
    // Works on a copy, so the caller's extents keep their offsets. All are checked before the
    // provider is called, so one bad extent refuses the whole request with nothing unmapped.
    std::vector<IOStorageExtent> shifted(extents, extents + extentsCount);
    for (auto& extent : shifted) {
        if (const IOReturn status = check(extent.byteStart, extent.byteCount); status != kIOReturnSuccess)
            return status;
        extent.byteStart += m_base;
    }
    IOStorage* provider = storageProvider();
    if (!provider)
        return kIOReturnNotAttached;
    return provider->unmap(this, shifted.data(), extentsCount, options);
}
