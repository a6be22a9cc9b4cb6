#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/hfs/HfsUnicode.h"
#include "platform/hfs/HfsVolumeImpl.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <set>

namespace qsx::hfs {

namespace {

ErrorObject err(DarwinErrno code, std::string_view what = {}) { return posixError(code, what); }

constexpr std::uint64_t kMaxFileSize = std::uint64_t(1) << 62;
constexpr std::size_t kChunk = 1 << 20;

std::uint64_t roundUp(std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; }
bool powerOfTwo(std::uint64_t v) { return v && !(v & (v - 1)); }

// A window of another device: the embedded volume of an HFS wrapper.
class WindowDevice final : public BlockDevice {
public:
    WindowDevice(BlockDevice& base, std::uint64_t offset, std::uint64_t size)
        : m_base(base)
        , m_offset(offset)
        , m_size(size)
    {
    }
    std::uint64_t size() const override { return m_size; }
    Result<void> read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        if (offset > m_size || length > m_size - offset)
            return err(DarwinErrno::kEINVAL);
        return m_base.read(m_offset + offset, buffer, length);
    }
    Result<void> write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        if (offset > m_size || length > m_size - offset)
            return err(DarwinErrno::kEINVAL);
        return m_base.write(m_offset + offset, buffer, length);
    }
    Result<void> flush() override { return m_base.flush(); }

private:
    BlockDevice& m_base;
    std::uint64_t m_offset;
    std::uint64_t m_size;
};

// A tree written at format time, in one contiguous run of the device.
class LinearStore final : public BTreeStore {
public:
    LinearStore(BlockDevice& device, std::uint64_t offset)
        : m_device(device)
        , m_offset(offset)
    {
    }
    Result<void> readNode(std::uint32_t node, std::span<std::uint8_t> out) override
    {
        return m_device.read(m_offset + std::uint64_t(node) * out.size(), out.data(), out.size());
    }
    Result<void> writeNode(std::uint32_t node, std::span<const std::uint8_t> bytes) override
    {
        return m_device.write(m_offset + std::uint64_t(node) * bytes.size(), bytes.data(), bytes.size());
    }
    Result<std::uint32_t> extend(std::uint32_t) override { return err(DarwinErrno::kENOSPC); }

private:
    BlockDevice& m_device;
    std::uint64_t m_offset;
};

std::string displayName(std::u16string_view stored)
{
    std::string name = hfsToUtf8(stored);
    for (char& c : name)
        c = c == ':' ? '/' : c == '/' ? ':' : c;
    return name;
}

std::vector<Extent> coalesce(std::vector<Extent> extents)
{
    std::vector<Extent> out;
    for (const auto& e : extents) {
        if (e.blockCount == 0)
            continue;
        if (!out.empty() && out.back().startBlock + out.back().blockCount == e.startBlock)
            out.back().blockCount += e.blockCount;
        else
            out.push_back(e);
    }
    return out;
}

} // namespace

std::uint32_t VolumeImpl::now()
{
    const double unix = currentClock().now().unixSeconds();
    const double hfs = unix + double(kHfsEpochOffset);
    if (hfs <= 0)
        return 0;
    if (hfs >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(hfs);
}

int compareCatalogRecords(bool caseFolding, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    auto parse = [](std::span<const std::uint8_t> r, std::array<char16_t, 256>& units, std::size_t& length) -> std::uint32_t {
        length = 0;
        const auto size = keySize(r);
        if (!size || *size < 8)
            return 0;
        length = std::min<std::size_t>({ getU16(r.data() + 6), (*size - 8) / 2, 255 });
        for (std::size_t i = 0; i < length; ++i)
            units[i] = getU16(r.data() + 8 + 2 * i);
        return getU32(r.data() + 2);
    };
    std::array<char16_t, 256> ua, ub;
    std::size_t la, lb;
    const std::uint32_t pa = parse(a, ua, la);
    const std::uint32_t pb = parse(b, ub, lb);
    if (pa != pb)
        return pa < pb ? -1 : 1;
    return compareCatalogNames(caseFolding, { ua.data(), la }, { ub.data(), lb });
}

int compareExtentRecords(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    const auto ka = decodeExtentKey(a).value_or(ExtentKey {});
    const auto kb = decodeExtentKey(b).value_or(ExtentKey {});
    return compareExtentKeys(ka, kb);
}

// ---- format -------------------------------------------------------------------------------------

Result<void> format(BlockDevice& device, const FormatOptions& o)
{
    const std::uint64_t size = device.size() / kSectorSize * kSectorSize;
    if (!powerOfTwo(o.blockSize) || o.blockSize < 512 || o.blockSize > (1u << 20))
        return err(DarwinErrno::kEINVAL, "block size");
    if (!powerOfTwo(o.catalogNodeSize) || o.catalogNodeSize < 4096 || o.catalogNodeSize > 32768)
        return err(DarwinErrno::kEINVAL, "catalog node size");
    if (!powerOfTwo(o.extentsNodeSize) || o.extentsNodeSize < 512 || o.extentsNodeSize > 32768)
        return err(DarwinErrno::kEINVAL, "extents node size");
    if (size < (1u << 20))
        return err(DarwinErrno::kEINVAL, "a volume needs at least 1 MiB");
    std::string volumeName = o.volumeName;
    for (char& c : volumeName)
        c = c == '/' ? ':' : c == ':' ? '/' : c;
    auto name = hfsDecomposeChecked(volumeName);
    if (!name || name->empty())
        return err(DarwinErrno::kEINVAL, "volume name");
    if (name->size() > kMaxNameLength)
        return err(DarwinErrno::kENAMETOOLONG);

    const std::uint64_t bs = o.blockSize;
    const std::uint64_t totalBlocks64 = std::min<std::uint64_t>(size / bs, 0xFFFFFFFFu);
    const auto totalBlocks = static_cast<std::uint32_t>(totalBlocks64);
    const std::uint32_t reserved = static_cast<std::uint32_t>(roundUp(kVolumeHeaderOffset + kVolumeHeaderSize, bs) / bs);
    const std::uint32_t bitmapBlocks = static_cast<std::uint32_t>(roundUp(roundUp(totalBlocks64, 8) / 8, bs) / bs);
    auto treeBytes = [&](std::uint64_t share, std::uint32_t nodeSize, std::uint64_t cap) {
        const std::uint64_t unit = std::max<std::uint64_t>(bs, nodeSize);
        return roundUp(std::clamp<std::uint64_t>(size / share, 4 * std::uint64_t(nodeSize), cap), unit);
    };
    const std::uint64_t extentsBytes = treeBytes(512, o.extentsNodeSize, 4u << 20);
    const std::uint64_t catalogBytes = treeBytes(128, o.catalogNodeSize, 16u << 20);
    const auto extentsBlocks = static_cast<std::uint32_t>(extentsBytes / bs);
    const auto catalogBlocks = static_cast<std::uint32_t>(catalogBytes / bs);
    const std::uint32_t bitmapStart = reserved;
    const std::uint32_t extentsStart = bitmapStart + bitmapBlocks;
    const std::uint32_t catalogStart = extentsStart + extentsBlocks;
    const std::uint32_t firstFree = catalogStart + catalogBlocks;
    const std::uint32_t alternateBlock = static_cast<std::uint32_t>(std::min<std::uint64_t>((size - 1024) / bs, totalBlocks64));
    if (std::uint64_t(firstFree) + 1 > totalBlocks)
        return err(DarwinErrno::kENOSPC, "device too small for the volume's structures");

    // Zero the structures' blocks first: nothing stale may read as a node or a used block.
    {
        Bytes zero(kChunk, 0);
        for (std::uint64_t at = 0; at < std::uint64_t(firstFree) * bs; at += kChunk)
            QSX_TRY(device.write(at, zero.data(), std::min<std::uint64_t>(kChunk, std::uint64_t(firstFree) * bs - at)));
    }

    const std::uint32_t date = VolumeImpl::now();
    VolumeHeader h;
    h.signature = o.caseSensitive ? kSignatureHFSX : kSignatureHFSPlus;
    h.version = o.caseSensitive ? 5 : 4;
    h.attributes = kVolumeUnmountedMask;
    h.createDate = h.modifyDate = h.checkedDate = date;
    h.blockSize = o.blockSize;
    h.totalBlocks = totalBlocks;
    h.nextAllocation = firstFree;
    h.rsrcClumpSize = h.dataClumpSize = static_cast<std::uint32_t>(std::max<std::uint64_t>(bs, 65536));
    h.nextCatalogID = kFirstUserCatalogNodeID;
    h.encodingsBitmap = 1;
    std::uint64_t identifier = o.volumeIdentifier;
    if (identifier == 0) {
        std::random_device random;
        identifier = (std::uint64_t(random()) << 32) | random();
    }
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
    auto mark = [&](std::uint32_t block) {
        if (block < totalBlocks && !(bitmap[block / 8] & (0x80 >> (block % 8)))) {
            bitmap[block / 8] |= std::uint8_t(0x80 >> (block % 8));
            ++used;
        }
    };
    for (std::uint32_t b = 0; b < firstFree; ++b)
        mark(b);
    mark(alternateBlock);
    mark(totalBlocks - 1);
    h.freeBlocks = totalBlocks - used;
    QSX_TRY(device.write(std::uint64_t(bitmapStart) * bs, bitmap.data(), bitmap.size()));

    BTreeHeader extents;
    extents.nodeSize = static_cast<std::uint16_t>(o.extentsNodeSize);
    extents.maxKeyLength = kExtentsKeyLength;
    extents.clumpSize = static_cast<std::uint32_t>(extentsBytes);
    extents.attributes = kBTBigKeysMask;
    LinearStore extentsStore(device, std::uint64_t(extentsStart) * bs);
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
    root.bsd.fileMode = static_cast<std::uint16_t>(S_IFDIR | (o.rootMode & 07777));
    Bytes rootRecord = encodeCatalogKey({ kRootParentID, *name });
    const Bytes rootData = encodeFolderRecord(root);
    rootRecord.insert(rootRecord.end(), rootData.begin(), rootData.end());
    Bytes threadRecord = encodeCatalogKey({ kRootFolderID, u"" });
    const Bytes threadData = encodeThreadRecord({ kFolderThreadRecord, kRootParentID, *name });
    threadRecord.insert(threadRecord.end(), threadData.begin(), threadData.end());
    LinearStore catalogStore(device, std::uint64_t(catalogStart) * bs);
    QSX_TRY(BTree::create(catalogStore, catalog, static_cast<std::uint32_t>(catalogBytes / o.catalogNodeSize), { rootRecord, threadRecord }));

    Bytes sector(kVolumeHeaderSize);
    encodeVolumeHeader(sector.data(), h);
    QSX_TRY(device.write(kVolumeHeaderOffset, sector.data(), sector.size()));
    QSX_TRY(device.write(size - 1024, sector.data(), sector.size()));
    return device.flush();
}

// ---- forks --------------------------------------------------------------------------------------

Result<void> ForkStore::readNode(std::uint32_t node, std::span<std::uint8_t> out)
{
    const auto& extents = m_fileID == kCatalogFileID ? m_volume.m_catalogExtents : m_volume.m_extentsExtents;
    return m_volume.forkIO(extents, std::uint64_t(node) * out.size(), out.data(), out.size(), false);
}

Result<void> ForkStore::writeNode(std::uint32_t node, std::span<const std::uint8_t> bytes)
{
    const auto& extents = m_fileID == kCatalogFileID ? m_volume.m_catalogExtents : m_volume.m_extentsExtents;
    return m_volume.forkIO(extents, std::uint64_t(node) * bytes.size(), const_cast<std::uint8_t*>(bytes.data()), bytes.size(), true);
}

Result<std::uint32_t> ForkStore::extend(std::uint32_t nodes)
{
    auto& v = m_volume;
    if (!v.m_writable)
        return err(DarwinErrno::kEROFS);
    const bool catalog = m_fileID == kCatalogFileID;
    ForkData& fork = catalog ? v.m_header.catalogFile : v.m_header.extentsFile;
    const BTree* tree = catalog ? v.m_catalog.get() : v.m_extents.get();
    const std::uint64_t nodeSize = tree->nodeSize();
    const std::uint64_t blocks = roundUp(std::uint64_t(nodes) * nodeSize, v.blockSize()) / v.blockSize();
    if (blocks > 0xFFFFFFFFu)
        return err(DarwinErrno::kENOSPC);
    QSX_TRY(v.resizeFork(m_fileID, kDataFork, fork, static_cast<std::uint32_t>(blocks)));
    fork.logicalSize = std::uint64_t(fork.totalBlocks) * v.blockSize();
    auto extents = v.forkExtents(m_fileID, kDataFork, fork);
    if (!extents)
        return std::move(extents).error();
    (catalog ? v.m_catalogExtents : v.m_extentsExtents) = std::move(*extents);
    QSX_TRY(v.writeHeaders());
    return static_cast<std::uint32_t>(fork.logicalSize / nodeSize);
}

Result<void> VolumeImpl::forkIO(const std::vector<Extent>& extents, std::uint64_t offset, void* buffer, std::size_t length, bool writing)
{
    const std::uint64_t bs = blockSize();
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint64_t forkStart = 0; // the fork's byte where the current extent begins
    for (const auto& e : extents) {
        if (length == 0)
            break;
        const std::uint64_t extentBytes = std::uint64_t(e.blockCount) * bs;
        if (offset < forkStart + extentBytes) {
            const std::uint64_t within = offset - forkStart;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, extentBytes - within));
            const std::uint64_t at = std::uint64_t(e.startBlock) * bs + within;
            if (writing)
                QSX_TRY(m_device->write(at, out, n));
            else
                QSX_TRY(m_device->read(at, out, n));
            out += n;
            offset += n;
            length -= n;
        }
        forkStart += extentBytes;
    }
    if (length != 0)
        return err(DarwinErrno::kEIO, "fork shorter than its contents");
    return {};
}

Result<std::vector<Extent>> VolumeImpl::forkExtents(CatalogNodeID id, std::uint8_t forkType, const ForkData& fork)
{
    std::vector<Extent> all;
    std::uint64_t blocks = 0;
    auto add = [&](const ExtentDescriptor& d) -> bool {
        if (d.blockCount == 0)
            return false;
        if (std::uint64_t(d.startBlock) + d.blockCount > m_header.totalBlocks)
            return false;
        all.push_back({ d.startBlock, d.blockCount });
        blocks += d.blockCount;
        return true;
    };
    for (const auto& d : fork.extents)
        if (blocks < fork.totalBlocks && !add(d))
            break;
    if (blocks < fork.totalBlocks && id != kExtentsFileID && id != kAllocationFileID && m_extents) {
        // Overflow records must continue the fork exactly where the previous extents ended.
        bool broken = false;
        const Bytes key = encodeExtentKey({ forkType, id, static_cast<std::uint32_t>(blocks) });
        QSX_TRY(m_extents->forEachFrom(key, [&](std::span<const std::uint8_t> record) {
            auto k = decodeExtentKey(record);
            if (!k || k->fileID != id || k->forkType != forkType || record.size() < 12 + kExtentRecordSize)
                return false;
            if (k->startBlock != blocks) {
                broken = true;
                return false;
            }
            for (const auto& d : decodeExtentRecord(record.data() + 12))
                if (blocks < fork.totalBlocks && !add(d))
                    break;
            return blocks < fork.totalBlocks;
        }));
        if (broken)
            return err(DarwinErrno::kEIO, "extents overflow records do not continue the fork");
    }
    if (blocks < fork.totalBlocks)
        return err(DarwinErrno::kEIO, "fork's extents do not cover its blocks");
    if (blocks > fork.totalBlocks) {
        // Trim an extent that runs past the fork's block count.
        std::uint64_t excess = blocks - fork.totalBlocks;
        all.back().blockCount -= static_cast<std::uint32_t>(excess);
    }
    return all;
}

void VolumeImpl::markBlocks(std::uint32_t start, std::uint32_t count, bool used)
{
    for (std::uint32_t b = start; b < start + count && b < m_header.totalBlocks; ++b) {
        const bool was = blockUsed(b);
        if (was == used)
            continue;
        if (used) {
            m_bitmap[b / 8] |= std::uint8_t(0x80 >> (b % 8));
            --m_header.freeBlocks;
        } else {
            m_bitmap[b / 8] &= std::uint8_t(~(0x80 >> (b % 8)));
            ++m_header.freeBlocks;
        }
        m_bitmapDirtyFrom = std::min(m_bitmapDirtyFrom, b / 8);
        m_bitmapDirtyTo = std::max(m_bitmapDirtyTo, b / 8 + 1);
    }
}

Result<void> VolumeImpl::writeBitmap()
{
    if (m_bitmapDirtyFrom >= m_bitmapDirtyTo)
        return {};
    const std::uint64_t from = m_bitmapDirtyFrom / kSectorSize * kSectorSize;
    const std::uint64_t to = std::min<std::uint64_t>(roundUp(m_bitmapDirtyTo, kSectorSize), m_bitmap.size());
    QSX_TRY(forkIO(m_allocationExtents, from, m_bitmap.data() + from, static_cast<std::size_t>(to - from), true));
    m_bitmapDirtyFrom = UINT32_MAX;
    m_bitmapDirtyTo = 0;
    return {};
}

Result<std::vector<Extent>> VolumeImpl::allocate(std::uint32_t count, std::uint32_t near)
{
    if (count == 0)
        return std::vector<Extent> {};
    if (count > m_header.freeBlocks)
        return err(DarwinErrno::kENOSPC);
    std::vector<Extent> chosen;
    std::uint32_t remaining = count;
    // Continue the fork in place while the blocks after it are free.
    std::uint32_t end = near;
    while (end < m_header.totalBlocks && end - near < remaining && !blockUsed(end))
        ++end;
    if (end > near) {
        chosen.push_back({ near, end - near });
        remaining -= end - near;
    }
    // The first free run that holds the rest, searched from the roving allocation point; the runs
    // passed on the way are kept in case none does.
    std::vector<Extent> runs;
    auto isFree = [&](std::uint32_t b) { return !blockUsed(b) && !(b >= near && b < end); };
    const std::uint32_t rover = m_header.nextAllocation < m_header.totalBlocks ? m_header.nextAllocation : 0;
    const std::pair<std::uint32_t, std::uint32_t> passes[] = { { rover, m_header.totalBlocks }, { 0, rover } };
    for (const auto& [from, to] : passes) {
        for (std::uint32_t b = from; b < to && remaining;) {
            if (!isFree(b)) {
                // Whole used bytes at a time.
                b = (b % 8 == 0 && m_bitmap[b / 8] == 0xFF) ? b + 8 : b + 1;
                continue;
            }
            std::uint32_t e = b;
            while (e < to && isFree(e))
                ++e;
            if (e - b >= remaining) {
                chosen.push_back({ b, remaining });
                remaining = 0;
            } else {
                runs.push_back({ b, e - b });
            }
            b = e;
        }
    }
    if (remaining) {
        // Fragmented free space: the largest runs first, so the fork has as few extents as can be.
        std::stable_sort(runs.begin(), runs.end(), [](const Extent& a, const Extent& b) { return a.blockCount > b.blockCount; });
        for (const auto& r : runs) {
            if (!remaining)
                break;
            const std::uint32_t n = std::min(remaining, r.blockCount);
            chosen.push_back({ r.startBlock, n });
            remaining -= n;
        }
    }
    if (remaining)
        return err(DarwinErrno::kENOSPC);
    for (const auto& c : chosen)
        markBlocks(c.startBlock, c.blockCount, true);
    m_header.nextAllocation = chosen.back().startBlock + chosen.back().blockCount;
    if (m_header.nextAllocation >= m_header.totalBlocks)
        m_header.nextAllocation = 0;
    return chosen;
}

Result<void> VolumeImpl::writeOverflow(CatalogNodeID id, std::uint8_t forkType, const std::vector<Extent>& all)
{
    // The records the fork needs, keyed by the fork block each starts at.
    std::map<std::uint32_t, ExtentRecord> wanted;
    std::uint32_t fileBlock = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(8, all.size()); ++i)
        fileBlock += all[i].blockCount;
    for (std::size_t first = 8; first < all.size(); first += 8) {
        ExtentRecord extents {};
        const std::uint32_t start = fileBlock;
        for (std::size_t i = 0; i < 8 && first + i < all.size(); ++i) {
            extents[i] = { all[first + i].startBlock, all[first + i].blockCount };
            fileBlock += all[first + i].blockCount;
        }
        wanted.emplace(start, extents);
    }
    std::map<std::uint32_t, Bytes> existing;
    QSX_TRY(m_extents->forEachFrom(encodeExtentKey({ forkType, id, 0 }), [&](std::span<const std::uint8_t> record) {
        auto k = decodeExtentKey(record);
        if (!k || k->fileID != id || k->forkType != forkType)
            return false;
        existing.emplace(k->startBlock, Bytes(record.begin(), record.end()));
        return true;
    }));
    // Only what differs is written: a fork that grows at its end changes its last record and perhaps
    // adds one, so the tree rarely needs room. Room for every insert is made first, so that the fork
    // is never left half rewritten.
    std::uint32_t inserts = 0;
    for (const auto& [start, extents] : wanted)
        inserts += !existing.contains(start);
    if (inserts)
        QSX_TRY(m_extents->reserve(inserts * m_extents->nodesForChange() + 1));
    for (const auto& [start, record] : existing)
        if (!wanted.contains(start))
            QSX_TRY(m_extents->remove(record));
    for (const auto& [start, extents] : wanted) {
        Bytes record = encodeExtentKey({ forkType, id, start });
        record.resize(12 + kExtentRecordSize, 0);
        encodeExtentRecord(record.data() + 12, extents);
        auto old = existing.find(start);
        if (old == existing.end())
            QSX_TRY(m_extents->insert(record));
        else if (old->second != record)
            QSX_TRY(m_extents->replace(record));
    }
    return {};
}

Result<void> VolumeImpl::resizeFork(CatalogNodeID id, std::uint8_t forkType, ForkData& fork, std::uint32_t blocks)
{
    auto current = forkExtents(id, forkType, fork);
    if (!current)
        return std::move(current).error();
    std::vector<Extent> all = *current;
    const bool hadOverflow = all.size() > 8;
    std::vector<Extent> added, freed;
    if (blocks > fork.totalBlocks) {
        // A fork with blocks grows in place when it can; a new one goes where a run fits.
        const std::uint32_t near = all.empty() ? m_header.totalBlocks : all.back().startBlock + all.back().blockCount;
        auto runs = allocate(blocks - fork.totalBlocks, near);
        if (!runs)
            return std::move(runs).error();
        added = *runs;
        all.insert(all.end(), added.begin(), added.end());
        all = coalesce(all);
    } else if (blocks < fork.totalBlocks) {
        std::uint32_t keep = blocks;
        std::vector<Extent> kept;
        for (const auto& e : all) {
            if (keep >= e.blockCount) {
                kept.push_back(e);
                keep -= e.blockCount;
            } else {
                if (keep)
                    kept.push_back({ e.startBlock, keep });
                freed.push_back({ e.startBlock + keep, e.blockCount - keep });
                keep = 0;
            }
        }
        all = kept;
    } else {
        return {};
    }
    auto undo = [&] {
        for (const auto& e : added)
            markBlocks(e.startBlock, e.blockCount, false);
    };
    if (all.size() > 8 && (id == kExtentsFileID || id == kAllocationFileID)) {
        // These forks are found through the volume header alone.
        undo();
        return err(DarwinErrno::kENOSPC, "the extents file cannot grow past eight extents");
    }
    if (all.size() > 8 || hadOverflow) {
        if (auto written = writeOverflow(id, forkType, all); !written) {
            undo();
            return written;
        }
    }
    for (const auto& e : freed)
        markBlocks(e.startBlock, e.blockCount, false);
    fork.extents = {};
    for (std::size_t i = 0; i < std::min<std::size_t>(8, all.size()); ++i)
        fork.extents[i] = { all[i].startBlock, all[i].blockCount };
    fork.totalBlocks = blocks;
    return writeBitmap();
}

Result<void> VolumeImpl::zeroFork(const std::vector<Extent>& extents, std::uint64_t from, std::uint64_t to)
{
    const std::uint64_t bs = blockSize();
    while (from < to) {
        // Whole blocks: the first one read so that the bytes before `from` survive.
        const std::uint64_t blockStart = from / bs * bs;
        const std::uint64_t end = std::min<std::uint64_t>(roundUp(to, bs), blockStart + std::max<std::uint64_t>(kChunk, bs));
        Bytes buffer(static_cast<std::size_t>(end - blockStart), 0);
        if (from != blockStart)
            QSX_TRY(forkIO(extents, blockStart, buffer.data(), static_cast<std::size_t>(bs), false));
        std::memset(buffer.data() + (from - blockStart), 0, static_cast<std::size_t>(std::min(to, end) - from));
        if (to < end) {
            // The tail of the last block past `to` is kept as read.
            Bytes tail(static_cast<std::size_t>(bs));
            QSX_TRY(forkIO(extents, end - bs, tail.data(), tail.size(), false));
            const std::uint64_t keepFrom = to - (end - bs);
            std::memcpy(buffer.data() + (end - bs - blockStart) + keepFrom, tail.data() + keepFrom, static_cast<std::size_t>(bs - keepFrom));
        }
        QSX_TRY(forkIO(extents, blockStart, buffer.data(), buffer.size(), true));
        from = std::min(to, end);
    }
    return {};
}

// ---- catalog ------------------------------------------------------------------------------------

Result<std::optional<CatalogEntry>> VolumeImpl::findCatalog(CatalogNodeID parent, std::u16string_view name)
{
    auto found = m_catalog->find(encodeCatalogKey({ parent, std::u16string(name) }));
    if (!found)
        return std::move(found).error();
    if (!*found)
        return std::optional<CatalogEntry> {};
    auto key = decodeCatalogKey(**found);
    if (!key)
        return err(DarwinErrno::kEIO, "catalog key does not decode");
    const std::size_t size = *keySize(**found);
    return std::optional<CatalogEntry>(CatalogEntry { std::move(*key), Bytes((*found)->begin() + static_cast<std::ptrdiff_t>(size), (*found)->end()) });
}

Result<ThreadRecord> VolumeImpl::threadFor(CatalogNodeID id)
{
    auto found = findCatalog(id, u"");
    if (!found)
        return std::move(found).error();
    if (!*found)
        return err(DarwinErrno::kENOENT);
    auto thread = decodeThreadRecord((*found)->data);
    if (!thread)
        return err(DarwinErrno::kEIO, "thread record does not decode");
    return *thread;
}

Result<CatalogEntry> VolumeImpl::entryForID(CatalogNodeID id)
{
    if (id < kRootFolderID)
        return err(DarwinErrno::kENOENT);
    auto thread = threadFor(id);
    if (!thread)
        return std::move(thread).error();
    auto found = findCatalog(thread->parentID, thread->name);
    if (!found)
        return std::move(found).error();
    if (!*found)
        return err(DarwinErrno::kEIO, "thread record without its item");
    const auto type = catalogRecordType((*found)->data);
    if ((type != kFolderRecord && type != kFileRecord) || (*found)->data.size() < 12 || getU32((*found)->data.data() + 8) != id)
        return err(DarwinErrno::kEIO, "thread record names another item");
    return std::move(**found);
}

Result<std::uint32_t> VolumeImpl::subfolderCount(const FolderRecord& folder)
{
    if (folder.flags & kHasFolderCountMask)
        return folder.folderCount;
    std::uint32_t count = 0;
    QSX_TRY(m_catalog->forEachFrom(encodeCatalogKey({ folder.id, u"" }), [&](std::span<const std::uint8_t> record) {
        auto key = decodeCatalogKey(record);
        if (!key || key->parentID != folder.id)
            return false;
        if (catalogRecordType(record.subspan(*keySize(record))) == kFolderRecord)
            ++count;
        return true;
    }));
    return count;
}

Attributes VolumeImpl::attributesOf(const CatalogEntry& entry)
{
    Attributes a;
    a.parent = entry.key.parentID;
    auto fill = [&](const CatalogCommon& c) {
        a.id = c.id;
        a.uid = c.bsd.ownerID;
        a.gid = c.bsd.groupID;
        a.createTime = std::int64_t(c.createDate) - kHfsEpochOffset;
        a.modifyTime = std::int64_t(c.contentModDate) - kHfsEpochOffset;
        a.changeTime = std::int64_t(c.attributeModDate) - kHfsEpochOffset;
        a.accessTime = std::int64_t(c.accessDate) - kHfsEpochOffset;
    };
    if (auto folder = decodeFolderRecord(entry.data)) {
        fill(*folder);
        a.mode = S_IFDIR | (folder->bsd.fileMode ? (folder->bsd.fileMode & 07777) : 0755);
        a.size = folder->valence;
        a.links = 2 + subfolderCount(*folder).valueOr(0u);
    } else if (auto file = decodeFileRecord(entry.data)) {
        fill(*file);
        if (file->fileType() == kSymLinkFileType)
            a.mode = S_IFLNK | 0755;
        else
            a.mode = S_IFREG | (file->bsd.fileMode ? (file->bsd.fileMode & 07777) : 0644);
        a.size = file->dataFork.logicalSize;
        a.blocks = (std::uint64_t(file->dataFork.totalBlocks) + file->resourceFork.totalBlocks) * blockSize() / 512;
        a.links = 1;
    }
    return a;
}

Result<std::u16string> VolumeImpl::storedName(std::string_view name) const
{
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
        return err(DarwinErrno::kEINVAL, "name");
    std::string swapped(name);
    for (char& c : swapped)
        c = c == '/' ? ':' : c == ':' ? '/' : c;
    auto stored = hfsDecomposeChecked(swapped);
    if (!stored)
        return err(DarwinErrno::kEINVAL, "name is not UTF-8");
    if (stored->size() > kMaxNameLength)
        return err(DarwinErrno::kENAMETOOLONG);
    return std::move(*stored);
}

Result<std::optional<CatalogEntry>> VolumeImpl::findInFolder(CatalogNodeID parent, std::u16string_view stored)
{
    auto dir = entryForID(parent);
    if (!dir)
        return std::move(dir).error();
    if (catalogRecordType(dir->data) != kFolderRecord)
        return err(DarwinErrno::kENOTDIR);
    return findCatalog(parent, stored);
}

Result<void> VolumeImpl::replaceCatalog(const CatalogKey& key, const Bytes& data)
{
    Bytes record = encodeCatalogKey(key);
    record.insert(record.end(), data.begin(), data.end());
    return m_catalog->replace(record);
}

Result<void> VolumeImpl::adjustParent(CatalogNodeID parent, int items, int folders)
{
    auto entry = entryForID(parent);
    if (!entry)
        return std::move(entry).error();
    auto folder = decodeFolderRecord(entry->data);
    if (!folder)
        return err(DarwinErrno::kEIO, "parent is not a folder");
    folder->valence = static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t(folder->valence) + items));
    if (folder->flags & kHasFolderCountMask)
        folder->folderCount = static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t(folder->folderCount) + folders));
    folder->contentModDate = folder->attributeModDate = now();
    return replaceCatalog(entry->key, encodeFolderRecord(*folder));
}

Result<void> VolumeImpl::writeHeaders()
{
    m_header.modifyDate = now();
    ++m_header.writeCount;
    Bytes sector(kVolumeHeaderSize);
    encodeVolumeHeader(sector.data(), m_header);
    QSX_TRY(m_device->write(kVolumeHeaderOffset, sector.data(), sector.size()));
    return m_device->write(m_device->size() / kSectorSize * kSectorSize - 1024, sector.data(), sector.size());
}

Result<void> VolumeImpl::checkWritable() const
{
    if (!m_writable)
        return err(DarwinErrno::kEROFS);
    return {};
}

// ---- open ---------------------------------------------------------------------------------------

VolumeImpl::VolumeImpl(BlockDevice& device, bool writable)
    : m_base(device)
    , m_device(&device)
    , m_writable(writable)
    , m_catalogStore(*this, kCatalogFileID)
    , m_extentsStore(*this, kExtentsFileID)
{
}

Result<std::unique_ptr<Volume>> Volume::open(BlockDevice& device, bool writable)
{
    auto volume = VolumeImpl::openImpl(device, writable);
    if (!volume)
        return std::move(volume).error();
    return std::unique_ptr<Volume>(std::move(*volume));
}

Result<std::unique_ptr<VolumeImpl>> VolumeImpl::openImpl(BlockDevice& device, bool writable)
{
    auto v = std::make_unique<VolumeImpl>(device, writable);
    if (device.size() < kVolumeHeaderOffset + kVolumeHeaderSize)
        return err(DarwinErrno::kEIO, "device too small for a volume");
    Bytes sector(kVolumeHeaderSize);
    QSX_TRY(device.read(kVolumeHeaderOffset, sector.data(), sector.size()));
    if (auto wrapper = decodeWrapper(sector)) {
        // An HFS wrapper: the HFS+ volume is embedded in its allocation blocks.
        if ((wrapper->embeddedSignature != kSignatureHFSPlus && wrapper->embeddedSignature != kSignatureHFSX)
            || wrapper->allocationBlockSize == 0 || wrapper->allocationBlockSize % kSectorSize)
            return err(DarwinErrno::kEIO, "an HFS volume without an embedded HFS+ volume");
        const std::uint64_t offset = std::uint64_t(wrapper->firstAllocationBlock) * kSectorSize
            + std::uint64_t(wrapper->embeddedStartBlock) * wrapper->allocationBlockSize;
        const std::uint64_t length = std::uint64_t(wrapper->embeddedBlockCount) * wrapper->allocationBlockSize;
        if (offset + length > device.size() || length < kVolumeHeaderOffset + kVolumeHeaderSize)
            return err(DarwinErrno::kEIO, "embedded volume outside its wrapper");
        v->m_window = std::make_unique<WindowDevice>(device, offset, length);
        v->m_device = v->m_window.get();
        QSX_TRY(v->m_device->read(kVolumeHeaderOffset, sector.data(), sector.size()));
    }
    auto& h = v->m_header;
    h = decodeVolumeHeader(sector.data());
    if (!((h.signature == kSignatureHFSPlus && h.version == 4) || (h.signature == kSignatureHFSX && h.version == 5)))
        return err(DarwinErrno::kEIO, "not an HFS+ volume");
    // A journal this code does not replay, or a volume locked by its owner: read, never written.
    if (h.attributes & (kVolumeJournaledMask | kVolumeSoftwareLockMask))
        v->m_writable = false;
    if (!powerOfTwo(h.blockSize) || h.blockSize < 512 || h.blockSize > (1u << 20) || h.totalBlocks == 0
        || std::uint64_t(h.totalBlocks) * h.blockSize > v->m_device->size() + h.blockSize || h.freeBlocks > h.totalBlocks)
        return err(DarwinErrno::kEIO, "volume header's sizes are inconsistent");

    auto inlineExtents = [&](const ForkData& fork) -> Result<std::vector<Extent>> { return v->forkExtents(kAllocationFileID, kDataFork, fork); };
    auto allocation = inlineExtents(h.allocationFile);
    if (!allocation)
        return std::move(allocation).error();
    v->m_allocationExtents = std::move(*allocation);
    const std::uint64_t bitmapBytes = roundUp(roundUp(h.totalBlocks, 8) / 8, kSectorSize);
    if (bitmapBytes > std::uint64_t(h.allocationFile.totalBlocks) * h.blockSize)
        return err(DarwinErrno::kEIO, "allocation file too small for the volume");
    v->m_bitmap.resize(static_cast<std::size_t>(bitmapBytes));
    QSX_TRY(v->forkIO(v->m_allocationExtents, 0, v->m_bitmap.data(), v->m_bitmap.size(), false));

    auto extents = v->forkExtents(kExtentsFileID, kDataFork, h.extentsFile);
    if (!extents)
        return std::move(extents).error();
    v->m_extentsExtents = std::move(*extents);
    auto extentsTree = BTree::open(v->m_extentsStore, compareExtentRecords);
    if (!extentsTree)
        return std::move(extentsTree).error();
    v->m_extents = std::move(*extentsTree);
    if (std::uint64_t(v->m_extents->header().totalNodes) * v->m_extents->nodeSize() > std::uint64_t(h.extentsFile.totalBlocks) * h.blockSize)
        return err(DarwinErrno::kEIO, "extents tree larger than its file");

    auto catalogExtents = v->forkExtents(kCatalogFileID, kDataFork, h.catalogFile);
    if (!catalogExtents)
        return std::move(catalogExtents).error();
    v->m_catalogExtents = std::move(*catalogExtents);
    // Read the compare type before the tree is used: it decides the catalog's order.
    Bytes head(512);
    QSX_TRY(v->forkIO(v->m_catalogExtents, 0, head.data(), head.size(), false));
    v->m_caseFolding = !(h.signature == kSignatureHFSX && head[kNodeDescriptorSize + 37] == kCompareBinary);
    VolumeImpl* raw = v.get();
    auto catalogTree = BTree::open(v->m_catalogStore, [raw](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
        return compareCatalogRecords(raw->m_caseFolding, a, b);
    });
    if (!catalogTree)
        return std::move(catalogTree).error();
    v->m_catalog = std::move(*catalogTree);
    if (std::uint64_t(v->m_catalog->header().totalNodes) * v->m_catalog->nodeSize() > std::uint64_t(h.catalogFile.totalBlocks) * h.blockSize)
        return err(DarwinErrno::kEIO, "catalog larger than its file");
    return v;
}

// ---- operations ---------------------------------------------------------------------------------

VolumeStatistics VolumeImpl::statistics() const
{
    std::lock_guard lock(m_mutex);
    VolumeStatistics s;
    s.blockSize = m_header.blockSize;
    s.totalBlocks = m_header.totalBlocks;
    s.freeBlocks = m_header.freeBlocks;
    s.fileCount = m_header.fileCount;
    s.folderCount = m_header.folderCount;
    s.nextCatalogID = m_header.nextCatalogID;
    s.caseSensitive = !m_caseFolding;
    auto* self = const_cast<VolumeImpl*>(this);
    if (auto thread = self->threadFor(kRootFolderID))
        s.volumeName = displayName(thread->name);
    return s;
}

Result<Attributes> VolumeImpl::lookup(CatalogNodeID parent, std::string_view name)
{
    std::lock_guard lock(m_mutex);
    if (name == ".") {
        auto self = entryForID(parent);
        if (!self)
            return std::move(self).error();
        return attributesOf(*self);
    }
    auto stored = storedName(name);
    if (!stored)
        return std::move(stored).error();
    auto found = findInFolder(parent, *stored);
    if (!found)
        return std::move(found).error();
    if (!*found)
        return err(DarwinErrno::kENOENT);
    const auto type = catalogRecordType((*found)->data);
    if (type != kFolderRecord && type != kFileRecord)
        return err(DarwinErrno::kEIO, "catalog record of a name is a thread");
    return attributesOf(**found);
}

Result<Attributes> VolumeImpl::attributes(CatalogNodeID id)
{
    std::lock_guard lock(m_mutex);
    auto entry = entryForID(id);
    if (!entry)
        return std::move(entry).error();
    return attributesOf(*entry);
}

Result<Attributes> VolumeImpl::resolve(std::string_view path)
{
    std::lock_guard lock(m_mutex);
    if (path.empty() || path.front() != '/')
        return err(DarwinErrno::kEINVAL, "path is not absolute");
    CatalogNodeID current = kRootFolderID;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        auto dir = entryForID(current);
        if (!dir)
            return std::move(dir).error();
        if (catalogRecordType(dir->data) != kFolderRecord)
            return err(DarwinErrno::kENOTDIR);
        if (part == "..") {
            if (current != kRootFolderID)
                current = dir->key.parentID;
            continue;
        }
        auto stored = storedName(part);
        if (!stored)
            return std::move(stored).error();
        auto found = findCatalog(current, *stored);
        if (!found)
            return std::move(found).error();
        if (!*found)
            return err(DarwinErrno::kENOENT);
        const auto& data = (*found)->data;
        if (data.size() < 12)
            return err(DarwinErrno::kEIO);
        current = getU32(data.data() + 8);
    }
    auto entry = entryForID(current);
    if (!entry)
        return std::move(entry).error();
    return attributesOf(*entry);
}

Result<std::vector<DirectoryEntry>> VolumeImpl::list(CatalogNodeID folder)
{
    std::lock_guard lock(m_mutex);
    auto dir = entryForID(folder);
    if (!dir)
        return std::move(dir).error();
    if (catalogRecordType(dir->data) != kFolderRecord)
        return err(DarwinErrno::kENOTDIR);
    std::vector<DirectoryEntry> entries;
    QSX_TRY(m_catalog->forEachFrom(encodeCatalogKey({ folder, u"" }), [&](std::span<const std::uint8_t> record) {
        auto key = decodeCatalogKey(record);
        if (!key || key->parentID != folder)
            return false;
        const auto data = record.subspan(*keySize(record));
        const auto type = catalogRecordType(data);
        if (type == kFolderRecord) {
            if (auto f = decodeFolderRecord(data))
                entries.push_back({ displayName(key->name), f->id, S_IFDIR });
        } else if (type == kFileRecord) {
            if (auto f = decodeFileRecord(data))
                entries.push_back({ displayName(key->name), f->id, mode_t(f->fileType() == kSymLinkFileType ? S_IFLNK : S_IFREG) });
        }
        return true;
    }));
    return entries;
}

Result<Attributes> VolumeImpl::create(CatalogNodeID parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid,
    std::optional<std::string_view> linkTarget)
{
    QSX_TRY(checkWritable());
    auto stored = storedName(name);
    if (!stored)
        return std::move(stored).error();
    auto existing = findInFolder(parent, *stored);
    if (!existing)
        return std::move(existing).error();
    if (*existing)
        return err(DarwinErrno::kEEXIST);
    if (m_header.nextCatalogID < kFirstUserCatalogNodeID || m_header.nextCatalogID == 0xFFFFFFFFu)
        return err(DarwinErrno::kENOSPC, "no catalog node ids left");
    if (linkTarget && (linkTarget->empty() || linkTarget->size() > 1024))
        return err(linkTarget->empty() ? DarwinErrno::kEINVAL : DarwinErrno::kENAMETOOLONG);
    const bool folder = S_ISDIR(mode);
    const CatalogNodeID id = m_header.nextCatalogID;
    QSX_TRY(m_catalog->reserve(2 * m_catalog->nodesForChange()));

    const std::uint32_t date = now();
    Bytes data;
    if (folder) {
        FolderRecord r;
        r.flags = kHasFolderCountMask;
        r.id = id;
        r.createDate = r.contentModDate = r.attributeModDate = r.accessDate = date;
        r.bsd = { uid, gid, 0, 0, static_cast<std::uint16_t>(S_IFDIR | (mode & 07777)), 0 };
        data = encodeFolderRecord(r);
    } else {
        FileRecord r;
        r.flags = kThreadExistsMask;
        r.id = id;
        r.createDate = r.contentModDate = r.attributeModDate = r.accessDate = date;
        r.bsd = { uid, gid, 0, 0, static_cast<std::uint16_t>(linkTarget ? (S_IFLNK | 0755) : (S_IFREG | (mode & 07777))), 0 };
        if (linkTarget) {
            putU32(r.userInfo.data(), kSymLinkFileType);
            putU32(r.userInfo.data() + 4, kSymLinkCreator);
        }
        data = encodeFileRecord(r);
    }
    const CatalogKey key { parent, *stored };
    Bytes record = encodeCatalogKey(key);
    record.insert(record.end(), data.begin(), data.end());
    QSX_TRY(m_catalog->insert(record));
    Bytes thread = encodeCatalogKey({ id, u"" });
    const Bytes threadData = encodeThreadRecord({ folder ? kFolderThreadRecord : kFileThreadRecord, parent, *stored });
    thread.insert(thread.end(), threadData.begin(), threadData.end());
    if (auto inserted = m_catalog->insert(thread); !inserted) {
        (void)m_catalog->remove(record);
        return std::move(inserted).error();
    }
    ++m_header.nextCatalogID;
    ++(folder ? m_header.folderCount : m_header.fileCount);
    QSX_TRY(adjustParent(parent, 1, folder ? 1 : 0));
    QSX_TRY(writeHeaders());
    if (linkTarget) {
        auto written = writeData(id, 0, linkTarget->data(), linkTarget->size());
        if (!written) {
            (void)removeItem(parent, name, false);
            return std::move(written).error();
        }
    }
    auto entry = entryForID(id);
    if (!entry)
        return std::move(entry).error();
    return attributesOf(*entry);
}

Result<Attributes> VolumeImpl::createFile(CatalogNodeID parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid)
{
    std::lock_guard lock(m_mutex);
    return create(parent, name, S_IFREG | (mode & 07777), uid, gid, std::nullopt);
}

Result<Attributes> VolumeImpl::createFolder(CatalogNodeID parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid)
{
    std::lock_guard lock(m_mutex);
    return create(parent, name, S_IFDIR | (mode & 07777), uid, gid, std::nullopt);
}

Result<Attributes> VolumeImpl::createSymbolicLink(CatalogNodeID parent, std::string_view name, std::string_view target, uid_t uid, gid_t gid)
{
    std::lock_guard lock(m_mutex);
    return create(parent, name, S_IFLNK | 0755, uid, gid, target);
}

Result<std::string> VolumeImpl::readSymbolicLink(CatalogNodeID id)
{
    std::lock_guard lock(m_mutex);
    auto entry = entryForID(id);
    if (!entry)
        return std::move(entry).error();
    auto file = decodeFileRecord(entry->data);
    if (!file || file->fileType() != kSymLinkFileType)
        return err(DarwinErrno::kEINVAL, "not a symbolic link");
    if (file->dataFork.logicalSize > 65536)
        return err(DarwinErrno::kEIO, "symbolic link too long");
    std::string target(static_cast<std::size_t>(file->dataFork.logicalSize), '\0');
    auto n = readData(id, 0, target.data(), target.size());
    if (!n)
        return std::move(n).error();
    target.resize(*n);
    return target;
}

Result<std::size_t> VolumeImpl::read(CatalogNodeID file, std::uint64_t offset, void* buffer, std::size_t length)
{
    std::lock_guard lock(m_mutex);
    return readData(file, offset, buffer, length);
}

Result<std::size_t> VolumeImpl::readData(CatalogNodeID id, std::uint64_t offset, void* buffer, std::size_t length)
{
    auto entry = entryForID(id);
    if (!entry)
        return std::move(entry).error();
    if (catalogRecordType(entry->data) == kFolderRecord)
        return err(DarwinErrno::kEISDIR);
    auto file = decodeFileRecord(entry->data);
    if (!file)
        return err(DarwinErrno::kEIO);
    const std::uint64_t size = file->dataFork.logicalSize;
    if (offset >= size || length == 0)
        return std::size_t(0);
    if (size > std::uint64_t(file->dataFork.totalBlocks) * blockSize())
        return err(DarwinErrno::kEIO, "file larger than its blocks");
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
    auto extents = forkExtents(id, kDataFork, file->dataFork);
    if (!extents)
        return std::move(extents).error();
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint64_t at = offset;
    const std::uint64_t end = offset + n;
    while (at < end) {
        const std::uint64_t from = at / kSectorSize * kSectorSize;
        const std::uint64_t to = std::min<std::uint64_t>(roundUp(end, kSectorSize), from + kChunk);
        Bytes chunk(static_cast<std::size_t>(to - from));
        QSX_TRY(forkIO(*extents, from, chunk.data(), chunk.size(), false));
        const std::uint64_t take = std::min(to, end) - at;
        std::memcpy(out + (at - offset), chunk.data() + (at - from), static_cast<std::size_t>(take));
        at += take;
    }
    return n;
}

Result<void> VolumeImpl::resizeData(CatalogEntry& entry, FileRecord& file, std::uint64_t size)
{
    const std::uint64_t bs = blockSize();
    const std::uint64_t blocks = roundUp(size, bs) / bs;
    if (size > kMaxFileSize || blocks > 0xFFFFFFFFu)
        return err(DarwinErrno::kEFBIG);
    const std::uint64_t oldSize = file.dataFork.logicalSize;
    if (blocks != file.dataFork.totalBlocks)
        QSX_TRY(resizeFork(file.id, kDataFork, file.dataFork, static_cast<std::uint32_t>(blocks)));
    if (size > oldSize) {
        // Bytes past the old end were never written, or were written before a truncation: zeros.
        auto extents = forkExtents(file.id, kDataFork, file.dataFork);
        if (!extents)
            return std::move(extents).error();
        QSX_TRY(zeroFork(*extents, oldSize, size));
    }
    file.dataFork.logicalSize = size;
    (void)entry;
    return {};
}

Result<std::size_t> VolumeImpl::write(CatalogNodeID id, std::uint64_t offset, const void* buffer, std::size_t length)
{
    std::lock_guard lock(m_mutex);
    return writeData(id, offset, buffer, length);
}

Result<std::size_t> VolumeImpl::writeData(CatalogNodeID id, std::uint64_t offset, const void* buffer, std::size_t length)
{
    QSX_TRY(checkWritable());
    auto entry = entryForID(id);
    if (!entry)
        return std::move(entry).error();
    if (catalogRecordType(entry->data) == kFolderRecord)
        return err(DarwinErrno::kEISDIR);
    auto file = decodeFileRecord(entry->data);
    if (!file)
        return err(DarwinErrno::kEIO);
    if (length == 0)
        return std::size_t(0);
    const std::uint64_t bs = blockSize();
    if (offset > kMaxFileSize || length > kMaxFileSize - offset || roundUp(offset + length, bs) / bs > 0xFFFFFFFFu)
        return err(DarwinErrno::kEFBIG);
    const std::uint64_t end = offset + length;
    const std::uint64_t oldSize = file->dataFork.logicalSize;
    if (end > oldSize) {
        // Allocate first, so that ENOSPC leaves the file as it was.
        const auto blocks = static_cast<std::uint32_t>(roundUp(end, bs) / bs);
        if (blocks > file->dataFork.totalBlocks)
            QSX_TRY(resizeFork(id, kDataFork, file->dataFork, blocks));
    }
    auto extents = forkExtents(id, kDataFork, file->dataFork);
    if (!extents)
        return std::move(extents).error();
    if (offset > oldSize)
        QSX_TRY(zeroFork(*extents, oldSize, offset)); // the gap reads as zeros
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::uint64_t at = offset;
    while (at < end) {
        // Whole blocks: the first and the last are read first when the write covers them in part.
        const std::uint64_t from = at / bs * bs;
        const std::uint64_t to = std::min<std::uint64_t>(roundUp(end, bs), from + std::max<std::uint64_t>(kChunk, bs));
        Bytes chunk(static_cast<std::size_t>(to - from));
        const std::uint64_t take = std::min(to, end) - at;
        const bool partialHead = at != from;
        const bool partialTail = at + take < to;
        if (partialHead)
            QSX_TRY(forkIO(*extents, from, chunk.data(), static_cast<std::size_t>(bs), false));
        if (partialTail && !(partialHead && to - bs == from))
            QSX_TRY(forkIO(*extents, to - bs, chunk.data() + (to - bs - from), static_cast<std::size_t>(bs), false));
        std::memcpy(chunk.data() + (at - from), in + (at - offset), static_cast<std::size_t>(take));
        QSX_TRY(forkIO(*extents, from, chunk.data(), chunk.size(), true));
        at += take;
    }
    file->dataFork.logicalSize = std::max(oldSize, end);
    file->contentModDate = file->attributeModDate = now();
    QSX_TRY(replaceCatalog(entry->key, encodeFileRecord(*file)));
    QSX_TRY(writeHeaders());
    return length;
}

Result<Attributes> VolumeImpl::change(CatalogNodeID id, const AttributeChanges& changes)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY(checkWritable());
    auto entry = entryForID(id);
    if (!entry)
        return std::move(entry).error();
    const std::uint32_t date = now();
    auto apply = [&](CatalogCommon& c) {
        if (changes.mode)
            c.bsd.fileMode = static_cast<std::uint16_t>((c.bsd.fileMode & S_IFMT) | (*changes.mode & 07777));
        if (changes.uid)
            c.bsd.ownerID = *changes.uid;
        if (changes.gid)
            c.bsd.groupID = *changes.gid;
        auto toHfs = [](std::int64_t unix) {
            return static_cast<std::uint32_t>(std::clamp<std::int64_t>(unix + kHfsEpochOffset, 0, 0xFFFFFFFFll));
        };
        if (changes.accessTime)
            c.accessDate = toHfs(*changes.accessTime);
        if (changes.modifyTime)
            c.contentModDate = toHfs(*changes.modifyTime);
        c.attributeModDate = date;
    };
    if (auto folder = decodeFolderRecord(entry->data)) {
        if (changes.size)
            return err(DarwinErrno::kEISDIR);
        apply(*folder);
        if (!folder->bsd.fileMode && changes.mode)
            folder->bsd.fileMode = static_cast<std::uint16_t>(S_IFDIR | (*changes.mode & 07777));
        entry->data = encodeFolderRecord(*folder);
    } else if (auto file = decodeFileRecord(entry->data)) {
        if (changes.size && *changes.size != file->dataFork.logicalSize) {
            QSX_TRY(resizeData(*entry, *file, *changes.size));
            if (!changes.modifyTime)
                file->contentModDate = date;
        }
        apply(*file);
        if (!file->bsd.fileMode && changes.mode)
            file->bsd.fileMode = static_cast<std::uint16_t>(S_IFREG | (*changes.mode & 07777));
        entry->data = encodeFileRecord(*file);
    } else {
        return err(DarwinErrno::kEIO);
    }
    QSX_TRY(replaceCatalog(entry->key, entry->data));
    QSX_TRY(writeHeaders());
    return attributesOf(*entry);
}

Result<void> VolumeImpl::removeItem(CatalogNodeID parent, std::string_view name, bool folder)
{
    QSX_TRY(checkWritable());
    auto stored = storedName(name);
    if (!stored)
        return std::move(stored).error();
    auto found = findInFolder(parent, *stored);
    if (!found)
        return std::move(found).error();
    if (!*found)
        return err(DarwinErrno::kENOENT);
    CatalogEntry entry = std::move(**found);
    const auto type = catalogRecordType(entry.data);
    CatalogNodeID id = 0;
    if (folder) {
        auto record = decodeFolderRecord(entry.data);
        if (!record)
            return err(type == kFileRecord ? DarwinErrno::kENOTDIR : DarwinErrno::kEIO);
        if (record->valence != 0)
            return err(DarwinErrno::kENOTEMPTY);
        id = record->id;
    } else {
        auto record = decodeFileRecord(entry.data);
        if (!record)
            return err(type == kFolderRecord ? DarwinErrno::kEISDIR : DarwinErrno::kEIO);
        id = record->id;
        QSX_TRY(m_catalog->reserve(m_catalog->nodesForChange()));
        QSX_TRY(resizeFork(id, kDataFork, record->dataFork, 0));
        QSX_TRY(resizeFork(id, kResourceFork, record->resourceFork, 0));
    }
    QSX_TRY(m_catalog->reserve(m_catalog->nodesForChange()));
    QSX_TRY(m_catalog->remove(encodeCatalogKey(entry.key)));
    QSX_TRY(m_catalog->remove(encodeCatalogKey({ id, u"" })));
    auto& count = folder ? m_header.folderCount : m_header.fileCount;
    if (count)
        --count;
    QSX_TRY(adjustParent(parent, -1, folder ? -1 : 0));
    return writeHeaders();
}

Result<void> VolumeImpl::removeFile(CatalogNodeID parent, std::string_view name)
{
    std::lock_guard lock(m_mutex);
    return removeItem(parent, name, false);
}

Result<void> VolumeImpl::removeFolder(CatalogNodeID parent, std::string_view name)
{
    std::lock_guard lock(m_mutex);
    return removeItem(parent, name, true);
}

Result<void> VolumeImpl::rename(CatalogNodeID fromParent, std::string_view fromName, CatalogNodeID toParent, std::string_view toName)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY(checkWritable());
    auto fromStored = storedName(fromName);
    if (!fromStored)
        return std::move(fromStored).error();
    auto toStored = storedName(toName);
    if (!toStored)
        return std::move(toStored).error();
    for (CatalogNodeID dirID : { fromParent, toParent }) {
        auto dir = entryForID(dirID);
        if (!dir)
            return std::move(dir).error();
        if (catalogRecordType(dir->data) != kFolderRecord)
            return err(DarwinErrno::kENOTDIR);
    }
    auto source = findCatalog(fromParent, *fromStored);
    if (!source)
        return std::move(source).error();
    if (!*source)
        return err(DarwinErrno::kENOENT);
    CatalogEntry entry = std::move(**source);
    const bool isFolder = catalogRecordType(entry.data) == kFolderRecord;
    if (entry.data.size() < 12)
        return err(DarwinErrno::kEIO);
    const CatalogNodeID id = getU32(entry.data.data() + 8);
    if (isFolder) {
        // A folder may not move into itself or below itself.
        CatalogNodeID at = toParent;
        std::set<CatalogNodeID> seen;
        while (at != kRootFolderID) {
            if (at == id)
                return err(DarwinErrno::kEINVAL, "a folder moved into itself");
            if (!seen.insert(at).second)
                return err(DarwinErrno::kEIO, "folder threads form a cycle");
            auto thread = threadFor(at);
            if (!thread)
                return std::move(thread).error();
            at = thread->parentID;
        }
    }
    auto target = findCatalog(toParent, *toStored);
    if (!target)
        return std::move(target).error();
    if (*target) {
        const auto& targetData = (*target)->data;
        const CatalogNodeID targetID = targetData.size() >= 12 ? getU32(targetData.data() + 8) : 0;
        if (targetID == id) {
            // The same item: a change of case (or of nothing) under a folding order.
            if ((*target)->key.name == *toStored && fromParent == toParent)
                return {};
        } else {
            const bool targetFolder = catalogRecordType(targetData) == kFolderRecord;
            if (isFolder && !targetFolder)
                return err(DarwinErrno::kENOTDIR);
            if (!isFolder && targetFolder)
                return err(DarwinErrno::kEISDIR);
            QSX_TRY(removeItem(toParent, displayName((*target)->key.name), targetFolder));
        }
    }
    QSX_TRY(m_catalog->reserve(2 * m_catalog->nodesForChange()));
    QSX_TRY(m_catalog->remove(encodeCatalogKey(entry.key)));
    const CatalogKey newKey { toParent, *toStored };
    if (auto folder = decodeFolderRecord(entry.data)) {
        folder->attributeModDate = now();
        entry.data = encodeFolderRecord(*folder);
    } else if (auto file = decodeFileRecord(entry.data)) {
        file->attributeModDate = now();
        entry.data = encodeFileRecord(*file);
    }
    Bytes record = encodeCatalogKey(newKey);
    record.insert(record.end(), entry.data.begin(), entry.data.end());
    QSX_TRY(m_catalog->insert(record));
    Bytes thread = encodeCatalogKey({ id, u"" });
    const Bytes threadData = encodeThreadRecord({ isFolder ? kFolderThreadRecord : kFileThreadRecord, toParent, *toStored });
    thread.insert(thread.end(), threadData.begin(), threadData.end());
    QSX_TRY(m_catalog->replace(thread));
    if (fromParent != toParent) {
        QSX_TRY(adjustParent(fromParent, -1, isFolder ? -1 : 0));
        QSX_TRY(adjustParent(toParent, 1, isFolder ? 1 : 0));
    } else {
        QSX_TRY(adjustParent(fromParent, 0, 0));
    }
    return writeHeaders();
}

Result<std::vector<Extent>> VolumeImpl::extents(CatalogNodeID id)
{
    std::lock_guard lock(m_mutex);
    auto entry = entryForID(id);
    if (!entry)
        return std::move(entry).error();
    auto file = decodeFileRecord(entry->data);
    if (!file)
        return err(DarwinErrno::kEISDIR);
    return forkExtents(id, kDataFork, file->dataFork);
}

Result<void> VolumeImpl::flush()
{
    std::lock_guard lock(m_mutex);
    if (!m_writable)
        return {};
    QSX_TRY(writeBitmap());
    QSX_TRY(writeHeaders());
    return m_device->flush();
}

} // namespace qsx::hfs
