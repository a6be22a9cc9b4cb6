// Making a new, empty volume on a device.
#include "platform/core/Errors.h"
#include "platform/hfs/HfsUnicode.h"
#include "platform/hfs/HfsVolumeImpl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace qsx::hfs {

namespace {

// Lays out an empty volume on a block device: reserved start, allocation bitmap, extents tree,
// catalog tree, then free space up to the alternate header near the end. The option checks and the
// layout arithmetic come before the first write, so a refused request leaves the device as it was.
// After that the structures' area is zeroed, the bitmap and the two trees are written, and the two
// copies of the volume header go last. The header is filled in along the way because its free
// block count is known only once the bitmap is marked. The trees reach the device through a small
// store that maps node numbers to offsets.
ErrorObject err(DarwinErrno code, std::string_view what = {}) { return posixError(code, what); }

// A tree written at format time, in one contiguous run of the device.
class LinearStore final : public BTreeStore {
public:
    // The offset is in bytes from the start of the device. The store keeps a reference, so the
    // device must outlive it.
    LinearStore(BlockDevice& device, std::uint64_t offset)
        : m_device(device)
        , m_offset(offset)
    {
    }
    Result<void> readNode(std::uint32_t node, std::span<std::uint8_t> out) override
    {
        // The node size is taken from the span, so each call must pass exactly one node's worth of
        // bytes. With 4096-byte nodes, node 3 lies 12288 bytes into the run.
        return m_device.read(m_offset + std::uint64_t(node) * out.size(), out.data(), out.size());
    }
    Result<void> writeNode(std::uint32_t node, std::span<const std::uint8_t> bytes) override
    {
        return m_device.write(m_offset + std::uint64_t(node) * bytes.size(), bytes.data(), bytes.size());
    }
    // The run is followed directly by other blocks, so a tree that needs more nodes than it was
    // given fails instead of growing.
    Result<std::uint32_t> extend(std::uint32_t) override { return err(DarwinErrno::kENOSPC); }

private:
    BlockDevice& m_device;
    std::uint64_t m_offset;
};

} // namespace

// An error after the zeroing has begun leaves a partly written device; nothing is rolled back.
Result<void> format(BlockDevice& device, const FormatOptions& o)
{
    // A trailing partial sector is ignored, and the place of the alternate header is counted from
    // this rounded size.
    const std::uint64_t size = device.size() / kSectorSize * kSectorSize;
    if (!powerOfTwo(o.blockSize) || o.blockSize < 512 || o.blockSize > (1u << 20))
        return err(DarwinErrno::kEINVAL, "block size");
    // The upper bound also keeps the size within the 16-bit node size field of the tree header:
    // 32768 fits, 65536 would not.
    if (!powerOfTwo(o.catalogNodeSize) || o.catalogNodeSize < 4096 || o.catalogNodeSize > 32768)
        return err(DarwinErrno::kEINVAL, "catalog node size");
    if (!powerOfTwo(o.extentsNodeSize) || o.extentsNodeSize < 512 || o.extentsNodeSize > 32768)
        return err(DarwinErrno::kEINVAL, "extents node size");
    if (size < (1u << 20))
        return err(DarwinErrno::kEINVAL, "a volume needs at least 1 MiB");
    // The two characters trade places in one pass over a copy, so "a/b:c" becomes "a:b/c". Two
    // separate replacements would turn the swapped characters back.
    std::string volumeName = o.volumeName;
    for (char& c : volumeName)
        c = c == '/' ? ':' : c == ':' ? '/' : c;
    auto name = hfsDecomposeChecked(volumeName);
    if (!name || name->empty())
        return err(DarwinErrno::kEINVAL, "volume name");
    // The limit applies to the converted name, whose length can differ from that of the name in
    // the options.
    if (name->size() > kMaxNameLength)
        return err(DarwinErrno::kENAMETOOLONG);

    const std::uint64_t bs = o.blockSize;
    // Block numbers are 32 bits wide, so a device with more blocks than that is used only up to
    // the limit.
    const std::uint64_t totalBlocks64 = std::min<std::uint64_t>(size / bs, 0xFFFFFFFFu);
    const auto totalBlocks = static_cast<std::uint32_t>(totalBlocks64);
    const std::uint32_t reserved = static_cast<std::uint32_t>(roundUp(kVolumeHeaderOffset + kVolumeHeaderSize, bs) / bs);
    // One bit for each block, rounded up to whole bytes and then to whole blocks: 262144 blocks
    // need 32768 bytes, which is 8 blocks of 4096.
    const std::uint32_t bitmapBlocks = static_cast<std::uint32_t>(roundUp(roundUp(totalBlocks64, 8) / 8, bs) / bs);
    auto treeBytes = [&](std::uint64_t share, std::uint32_t nodeSize, std::uint64_t cap) {
        // Rounding to the larger of block and node size, both powers of two, makes the result a
        // whole number of each. A share below four nodes is raised to four. For 1 GiB, a share of
        // 128 gives 8 MiB, which is under the 16 MiB cap.
        const std::uint64_t unit = std::max<std::uint64_t>(bs, nodeSize);
        return roundUp(std::clamp<std::uint64_t>(size / share, 4 * std::uint64_t(nodeSize), cap), unit);
    };
    const std::uint64_t extentsBytes = treeBytes(512, o.extentsNodeSize, 4u << 20);
    const std::uint64_t catalogBytes = treeBytes(128, o.catalogNodeSize, 16u << 20);
    const auto extentsBlocks = static_cast<std::uint32_t>(extentsBytes / bs);
    const auto catalogBlocks = static_cast<std::uint32_t>(catalogBytes / bs);
    // The structures follow each other without gaps. For 1 GiB with 4096-byte blocks and nodes of
    // at most 8192 bytes, and one reserved block: bitmap at 1, extents at 9, catalog at 521, first
    // free block 2569.
    const std::uint32_t bitmapStart = reserved;
    const std::uint32_t extentsStart = bitmapStart + bitmapBlocks;
    const std::uint32_t catalogStart = extentsStart + extentsBlocks;
    const std::uint32_t firstFree = catalogStart + catalogBlocks;
    // When the size is no multiple of the block size, the alternate header can lie past the last
    // whole block. The result is then totalBlocks, which marks nothing in the bitmap below.
    const std::uint32_t alternateBlock = static_cast<std::uint32_t>(std::min<std::uint64_t>((size - 1024) / bs, totalBlocks64));
    // At least one block must remain after the structures, because the last block is marked used
    // as well.
    if (std::uint64_t(firstFree) + 1 > totalBlocks)
        return err(DarwinErrno::kENOSPC, "device too small for the volume's structures");

    // Zero the structures' blocks first: nothing stale may read as a node or a used block.
    {
        Bytes zero(kChunk, 0);
        // The last pass is cut short so that nothing from firstFree on is touched. This also wipes
        // a primary header left by an earlier volume.
        for (std::uint64_t at = 0; at < std::uint64_t(firstFree) * bs; at += kChunk)
            QSX_TRY(device.write(at, zero.data(), std::min<std::uint64_t>(kChunk, std::uint64_t(firstFree) * bs - at)));
    }

    const std::uint32_t date = VolumeImpl::now();
    VolumeHeader h;
    h.signature = o.caseSensitive ? kSignatureHFSX : kSignatureHFSPlus;
    h.version = o.caseSensitive ? 5 : 4;
    // The volume is born cleanly unmounted; VolumeImpl clears this bit before its first change.
    h.attributes = kVolumeUnmountedMask;
    h.createDate = h.modifyDate = h.checkedDate = date;
    h.blockSize = o.blockSize;
    h.totalBlocks = totalBlocks;
    h.nextAllocation = firstFree;
    h.rsrcClumpSize = h.dataClumpSize = static_cast<std::uint32_t>(std::max<std::uint64_t>(bs, 65536));
    h.nextCatalogID = kFirstUserCatalogNodeID;
    h.encodingsBitmap = 1;
    std::uint64_t identifier = o.volumeIdentifier;
    // Zero asks for a random identifier, built from two 32-bit draws.
    if (identifier == 0) {
        std::random_device random;
        identifier = (std::uint64_t(random()) << 32) | random();
    }
    // The identifier takes the eight bytes from offset 24 of the Finder information.
    putU64(h.finderInfo.data() + 24, identifier);
    h.allocationFile.logicalSize = std::uint64_t(bitmapBlocks) * bs;
    h.allocationFile.clumpSize = static_cast<std::uint32_t>(bs);
    h.allocationFile.totalBlocks = bitmapBlocks;
    h.allocationFile.extents[0] = { bitmapStart, bitmapBlocks };
    h.extentsFile.logicalSize = extentsBytes;
    h.extentsFile.clumpSize = static_cast<std::uint32_t>(extentsBytes);
    h.extentsFile.totalBlocks = extentsBlocks;
    h.extentsFile.extents[0] = { extentsStart, extentsBlocks };
    h.catalogFile.logicalSize = catalogBytes;
    h.catalogFile.clumpSize = static_cast<std::uint32_t>(catalogBytes);
    h.catalogFile.totalBlocks = catalogBlocks;
    h.catalogFile.extents[0] = { catalogStart, catalogBlocks };

    // The bitmap: the reserved start, the structures, and the block of the alternate header.
    Bytes bitmap(std::size_t(bitmapBlocks) * bs, 0);
    std::uint32_t used = 0;
    // The highest bit of a byte stands for the lowest block, as blockUsed() reads it: block 10 is
    // bit 0x20 of byte 1. Blocks out of range or already marked are skipped, so the count stays
    // exact when the calls below name one block twice.
    auto mark = [&](std::uint32_t block) {
        if (block < totalBlocks && !(bitmap[block / 8] & (0x80 >> (block % 8)))) {
            bitmap[block / 8] |= std::uint8_t(0x80 >> (block % 8));
            ++used;
        }
    };
    for (std::uint32_t b = 0; b < firstFree; ++b)
        mark(b);
    mark(alternateBlock);
    // With 512-byte blocks the alternate header is in the last block but one, so this marks a
    // second block. With larger blocks that divide the size evenly, it is the same block again.
    mark(totalBlocks - 1);
    // In the 1 GiB example 2569 + 1 blocks are used, which leaves 259574 free.
    h.freeBlocks = totalBlocks - used;
    QSX_TRY(device.write(std::uint64_t(bitmapStart) * bs, bitmap.data(), bitmap.size()));

    BTreeHeader extents;
    extents.nodeSize = static_cast<std::uint16_t>(o.extentsNodeSize);
    extents.maxKeyLength = kExtentsKeyLength;
    extents.clumpSize = static_cast<std::uint32_t>(extentsBytes);
    extents.attributes = kBTBigKeysMask;
    LinearStore extentsStore(device, std::uint64_t(extentsStart) * bs);
    // The extents tree starts without records, since each structure fits in the single extent its
    // header entry holds.
    QSX_TRY(BTree::create(extentsStore, extents, static_cast<std::uint32_t>(extentsBytes / o.extentsNodeSize), {}));

    BTreeHeader catalog;
    catalog.nodeSize = static_cast<std::uint16_t>(o.catalogNodeSize);
    catalog.maxKeyLength = kCatalogMaxKeyLength;
    catalog.clumpSize = static_cast<std::uint32_t>(catalogBytes);
    catalog.keyCompareType = o.caseSensitive ? kCompareBinary : kCompareCaseFolding;
    catalog.attributes = kBTBigKeysMask | kBTVariableIndexKeysMask;
    FolderRecord root;
    root.flags = kHasFolderCountMask;
    root.id = kRootFolderID;
    root.createDate = root.contentModDate = root.attributeModDate = root.accessDate = date;
    root.bsd.ownerID = o.rootOwner;
    root.bsd.groupID = o.rootGroup;
    // Only the permission bits, with set-ID and sticky, are taken from the options; the file type
    // is always a folder.
    root.bsd.fileMode = static_cast<std::uint16_t>(S_IFDIR | (o.rootMode & 07777));
    // A record is its key followed directly by its data. The root folder is filed under its
    // parent's ID and the volume's name.
    Bytes rootRecord = encodeCatalogKey({ kRootParentID, *name });
    const Bytes rootData = encodeFolderRecord(root);
    rootRecord.insert(rootRecord.end(), rootData.begin(), rootData.end());
    // The thread record leads back from the root's own ID to its parent and name. Its key has an
    // empty name, and it follows the root record in key order.
    Bytes threadRecord = encodeCatalogKey({ kRootFolderID, u"" });
    const Bytes threadData = encodeThreadRecord({ kFolderThreadRecord, kRootParentID, *name });
    threadRecord.insert(threadRecord.end(), threadData.begin(), threadData.end());
    LinearStore catalogStore(device, std::uint64_t(catalogStart) * bs);
    QSX_TRY(BTree::create(catalogStore, catalog, static_cast<std::uint32_t>(catalogBytes / o.catalogNodeSize), { rootRecord, threadRecord }));

    Bytes sector(kVolumeHeaderSize);
    encodeVolumeHeader(sector.data(), h);
    // The header goes out after everything it points to. Until then the zeroed start of the device
    // holds no header that could present a half-made volume.
    QSX_TRY(device.write(kVolumeHeaderOffset, sector.data(), sector.size()));
    // The alternate header is an identical copy, 1024 bytes before the end of the rounded size.
    QSX_TRY(device.write(size - 1024, sector.data(), sector.size()));
    return device.flush();
}

} // namespace qsx::hfs
