// Forks: their extents, reading and writing through them, and the allocation of blocks to them.
#include "platform/core/Errors.h"
#include "platform/hfs/HfsVolumeImpl.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace qsx::hfs {

namespace {

// Maps forks onto the device and gives them blocks. forkExtents gathers a fork's extents from its
// eight inline descriptors and the overflow tree, forkIO moves bytes through such a list, and
// resizeFork changes a fork's block count by way of allocate, writeOverflow and markBlocks. Blocks
// are marked in the bitmap in memory and reach the device through writeBitmap. ForkStore lets the
// two B-trees live in forks of their own, so growing a fork can insert into the extents tree,
// whose growth comes back to resizeFork; it ends there because the extents file is never given
// overflow records.
ErrorObject err(DarwinErrno code, std::string_view what = {}) { return posixError(code, what); }

// Merges only neighbours in the list, so the fork's order is kept: {10, 4}, {14, 2}, {30, 1}
// becomes {10, 6}, {30, 1}.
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

Result<void> ForkStore::readNode(std::uint32_t node, std::span<std::uint8_t> out)
{
    const auto& extents = m_fileID == kCatalogFileID ? m_volume.m_catalogExtents : m_volume.m_extentsExtents;
    return m_volume.forkIO(extents, std::uint64_t(node) * out.size(), out.data(), out.size(), false);
}

Result<void> ForkStore::writeNode(std::uint32_t node, std::span<const std::uint8_t> bytes)
{
    // Before the write: a node that fails to reach the device may still have changed in memory.
    ++m_volume.m_treeWrites;
    const auto& extents = m_fileID == kCatalogFileID ? m_volume.m_catalogExtents : m_volume.m_extentsExtents;
    return m_volume.forkIO(extents, std::uint64_t(node) * bytes.size(), const_cast<std::uint8_t*>(bytes.data()), bytes.size(), true);
}

Result<std::uint32_t> ForkStore::extend(std::uint32_t nodes)
{
    auto& v = m_volume;
    ++v.m_treeWrites;
    if (!v.m_writable)
        return err(DarwinErrno::kEROFS);
    const bool catalog = m_fileID == kCatalogFileID;
    ForkData& fork = catalog ? v.m_header.catalogFile : v.m_header.extentsFile;
    // Asked for the node size, so the tree must already be open when its file grows.
    const BTree* tree = catalog ? v.m_catalog.get() : v.m_extents.get();
    const std::uint64_t nodeSize = tree->nodeSize();
    // Rounded up to whole blocks: 3 nodes of 1024 bytes take one block of 4096, and the call then
    // returns 4.
    const std::uint64_t blocks = roundUp(std::uint64_t(nodes) * nodeSize, v.blockSize()) / v.blockSize();
    if (blocks > 0xFFFFFFFFu)
        return err(DarwinErrno::kENOSPC);
    QSX_TRY(v.resizeFork(m_fileID, kDataFork, fork, static_cast<std::uint32_t>(blocks)));
    fork.logicalSize = std::uint64_t(fork.totalBlocks) * v.blockSize();
    // The tree's reads and writes go through this cached list, so it is renewed before the new
    // nodes are used. The header is written next because it holds the fork's descriptors.
    QSX_TRY_ASSIGN(auto extents, v.forkExtents(m_fileID, kDataFork, fork));
    (catalog ? v.m_catalogExtents : v.m_extentsExtents) = std::move(extents);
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
        // offset moves on with each piece and never lies before forkStart. With 4096-byte blocks
        // and extents {100, 2}, {50, 3}, 4000 bytes at offset 6000 become 2192 bytes at 415600 and
        // 1808 at 204800.
        if (offset < forkStart + extentBytes) {
            const std::uint64_t within = offset - forkStart;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, extentBytes - within));
            const std::uint64_t at = std::uint64_t(e.startBlock) * bs + within;
            if (writing) {
                QSX_TRY(markInUse());
                QSX_TRY(m_device->write(at, out, n));
            }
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
    // An empty descriptor, or one past the volume's end, ends the list; blocks it leaves uncovered
    // are looked for in the overflow tree or end in EIO.
    for (const auto& d : fork.extents)
        if (blocks < fork.totalBlocks && !add(d))
            break;
    // The extents file cannot be looked up in the tree it holds, and the allocation file is
    // likewise kept to its eight descriptors.
    if (blocks < fork.totalBlocks && id != kExtentsFileID && id != kAllocationFileID && m_extents) {
        // Overflow records must continue the fork exactly where the previous extents ended.
        bool broken = false;
        // The key names the first fork block not yet covered: eight descriptors holding 40 blocks
        // lead to the record at 40, and if that holds 25, the next must start at 65.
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
        // Gathering stops once the count is reached, so the excess is always smaller than the last
        // extent: 8 and 4 blocks for a fork of 10 leave 8 and 2.
        all.back().blockCount -= static_cast<std::uint32_t>(excess);
    }
    return all;
}

void VolumeImpl::markBlocks(std::uint32_t start, std::uint32_t count, bool used)
{
    for (std::uint32_t b = start; b < start + count && b < m_header.totalBlocks; ++b) {
        // Blocks already in the wanted state are passed over, which keeps freeBlocks exact when a
        // range is marked twice.
        const bool was = blockUsed(b);
        if (was == used)
            continue;
        if (used) {
            // The highest bit is the lowest block: block 10 is mask 0x20 in byte 1.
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
    // Widened to whole sectors: with 512-byte sectors, the dirty range 700 to 1030 is written as
    // 512 to 1536, unless the bitmap ends sooner.
    const std::uint64_t from = m_bitmapDirtyFrom / kSectorSize * kSectorSize;
    const std::uint64_t to = std::min<std::uint64_t>(roundUp(m_bitmapDirtyTo, kSectorSize), m_bitmap.size());
    QSX_TRY(forkIO(m_allocationExtents, from, m_bitmap.data() + from, static_cast<std::size_t>(to - from), true));
    // Reset to the empty range only after the write, so a failed one is tried again next time.
    m_bitmapDirtyFrom = UINT32_MAX;
    m_bitmapDirtyTo = 0;
    return {};
}

// Chooses first and marks last, so ENOSPC leaves the bitmap as it was. near is where the fork
// would go on; a value of totalBlocks or more asks for no such place.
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
    // The blocks taken after near are not marked yet, so they are excluded here by hand.
    auto isFree = [&](std::uint32_t b) { return !blockUsed(b) && !(b >= near && b < end); };
    const std::uint32_t rover = m_header.nextAllocation < m_header.totalBlocks ? m_header.nextAllocation : 0;
    // From the rover to the end, then from the start to the rover; a run that spans the rover
    // counts as two.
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
            // With 10 blocks to find, runs of 3, 6 and 5 give 6 and then 4 of the 5. Equal runs
            // keep the order of the search.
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
    // Each record starts at the fork block its first extent holds: ten extents of 4 blocks give
    // one record at 32 with two extents. Eight or fewer give none, and the old records are all
    // removed.
    for (std::size_t first = 8; first < all.size(); first += 8) {
        ExtentRecord extents {};
        const std::uint32_t start = fileBlock;
        for (std::size_t i = 0; i < 8 && first + i < all.size(); ++i) {
            extents[i] = { all[first + i].startBlock, all[first + i].blockCount };
            fileBlock += all[first + i].blockCount;
        }
        wanted.emplace(start, extents);
    }
    // Copied out, so that the walk is over before the tree is changed.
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
    // Each insert may split every level: three inserts in a tree of depth 2 reserve 3 * 4 + 1 = 13
    // nodes.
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
    QSX_TRY_ASSIGN(std::vector<Extent> all, forkExtents(id, forkType, fork));
    // Remembered because a fork that shrinks to eight extents or fewer still has records to
    // remove.
    const bool hadOverflow = all.size() > 8;
    std::vector<Extent> added, freed;
    if (blocks > fork.totalBlocks) {
        // A fork with blocks grows in place when it can; a new one goes where a run fits.
        const std::uint32_t near = all.empty() ? m_header.totalBlocks : all.back().startBlock + all.back().blockCount;
        // The blocks are marked before writeOverflow runs, so the extents tree cannot take them if
        // it grows there.
        QSX_TRY_ASSIGN(auto runs, allocate(blocks - fork.totalBlocks, near));
        added = runs;
        all.insert(all.end(), added.begin(), added.end());
        all = coalesce(all);
    } else if (blocks < fork.totalBlocks) {
        std::uint32_t keep = blocks;
        std::vector<Extent> kept;
        for (const auto& e : all) {
            // Two extents of 5 cut to 7 keep 5 and 2 and free the last 3 blocks. With keep at 0,
            // every later extent is freed whole.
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
    // Freed only after the overflow records have been rewritten; if that failed, the fork would
    // still name these blocks.
    for (const auto& e : freed)
        markBlocks(e.startBlock, e.blockCount, false);
    // Cleared first, so unused descriptors have a count of 0, which forkExtents takes as the end.
    // fork is changed in memory only; storing it is the caller's part, as extend does through
    // writeHeaders.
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
        // At most one chunk per round, or one block where blocks are larger.
        const std::uint64_t end = std::min<std::uint64_t>(roundUp(to, bs), blockStart + std::max<std::uint64_t>(kChunk, bs));
        Bytes buffer(static_cast<std::size_t>(end - blockStart), 0);
        if (from != blockStart)
            QSX_TRY(forkIO(extents, blockStart, buffer.data(), static_cast<std::size_t>(bs), false));
        // With 4096-byte blocks, zeroing 5000 to 9000 rewrites the bytes from 4096 up to 12288:
        // 5000 to 8999 become zero, and the rest goes back as read.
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

} // namespace qsx::hfs
