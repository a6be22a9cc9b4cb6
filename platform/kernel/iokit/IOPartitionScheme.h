#pragma once
// A partition scheme: the object between a whole disk's media and its partitions' media. It reads the
// partition map (GPT, else the Apple partition map) and passes its partitions' I/O to the whole media.
#include "platform/hfs/PartitionMap.h"
#include "platform/kernel/iokit/IOMedia.h"

#include <optional>

class IOPartitionScheme : public IOStorage {
    OSDeclareDefaultStructors(IOPartitionScheme);

public:
    void read(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
        IOStorageCompletion* completion) override;
    void write(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
        IOStorageCompletion* completion) override;
    IOReturn unmap(IOService* client, IOStorageExtent* extents, UInt32 extentsCount, UInt32 options = 0) override;
    using IOStorage::read;
    using IOStorage::write;

    // The whole disk's media below.
    IOMedia* getProvider() const;
};

namespace qsx::kernel {

// The partition map of a disk, read through `media` (its whole media) by `client`; nothing when the
// disk holds none (or the reads fail).
std::optional<hfs::PartitionMap> readPartitionMap(IOMedia* media, IOService* client);

// The whole media's "Content" for a scheme: "GUID_partition_scheme" or "Apple_partition_map".
const char* schemeContent(hfs::PartitionScheme scheme);

} // namespace qsx::kernel
