#pragma once
// A media: a byte range of a disk that something can be stored on, the whole disk or one partition.
//
// I/O on a media goes down the driver chain: a partition's media adds its base and passes the request
// to its partition scheme, which passes it to the whole disk's media, which passes it to its provider,
// the block-storage driver (whatever subclass of it drives the disk, so a filter driver sees the I/O of
// everything above it). A media refuses requests that leave it (kIOReturnBadArgument) or that are not
// whole blocks of its preferred block size (kIOReturnNotAligned), and writes when it is not writable
// (kIOReturnNotWritable).
//
// Opening a media records who uses it and how: any number of readers, and one reader-writer at a
// time; a second writer is refused. I/O itself does not ask whether its client opened the media.
#include "platform/kernel/iokit/IOStorage.h"

#include <map>

typedef UInt32 IOMediaAttributeMask;
inline constexpr IOMediaAttributeMask kIOMediaAttributeEjectableMask = 0x00000001;
inline constexpr IOMediaAttributeMask kIOMediaAttributeRemovableMask = 0x00000002;

class IOMedia : public IOStorage {
    OSDeclareDefaultStructors(IOMedia);

public:
    // Sets the media's properties: "Base" (partitions), "Size", "Preferred Block Size", "Whole",
    // "Writable", "Removable", "Ejectable", "Leaf", "Content" and "Content Hint" (both the hint).
    virtual bool init(UInt64 base, UInt64 size, UInt64 preferredBlockSize, IOMediaAttributeMask attributes,
        bool isWhole, bool isWritable, const char* contentHint = nullptr, OSDictionary* properties = nullptr);

    UInt64 getBase() const { return m_base; }
    UInt64 getSize() const { return m_size; }
    UInt64 getPreferredBlockSize() const { return m_preferredBlockSize; }
    bool isWhole() const { return m_isWhole; }
    bool isWritable() const { return m_isWritable; }
    bool isEjectable() const { return m_attributes & kIOMediaAttributeEjectableMask; }
    bool isRemovable() const { return m_attributes & kIOMediaAttributeRemovableMask; }

    void read(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
        IOStorageCompletion* completion) override;
    void write(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
        IOStorageCompletion* completion) override;
    IOReturn unmap(IOService* client, IOStorageExtent* extents, UInt32 extentsCount, UInt32 options = 0) override;
    using IOStorage::read;
    using IOStorage::write;

protected:
    // open(client, options, access) with kIOStorageAccessReader or kIOStorageAccessReaderWriter; a
    // client that has it open already changes its access. Refused for another access value, for a
    // writer while another client writes, and for a writer on a media that is not writable.
    bool handleOpen(IOService* client, IOOptionBits options, void* access) override;
    void handleClose(IOService* client, IOOptionBits options) override;
    bool handleIsOpen(const IOService* client) const override;

private:
    IOReturn check(UInt64 byteStart, UInt64 byteCount) const;
    IOStorage* storageProvider() const;
    // Where a read or write of this media goes on: its provider, once the request passed this media's
    // rules; otherwise null, and the completion has had the refusal.
    IOStorage* route(UInt64 byteStart, IOMemoryDescriptor* buffer, bool isWrite, IOStorageCompletion* completion);

    UInt64 m_base = 0;
    UInt64 m_size = 0;
    UInt64 m_preferredBlockSize = 512;
    IOMediaAttributeMask m_attributes = 0;
    bool m_isWhole = false;
    bool m_isWritable = false;
    std::map<const IOService*, IOStorageAccess> m_openers;
};
