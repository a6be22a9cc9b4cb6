// Growing and shrinking an unmounted volume. The volume's own blocks at its end (the block of the
// alternate header and the last block) move with the end; everything else stays where it is, so a
// shrink is possible only down to just past the highest allocated block.
#include "platform/core/Errors.h"
#include "platform/hfs/HfsVolumeImpl.h"

#include <algorithm>

namespace qsx::hfs {

namespace {

ErrorObject err(DarwinErrno code, std::string_view what) { return posixError(code, what); }

std::uint64_t ceilDiv(std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m; }

// The bytes of bitmap a volume of `blocks` blocks reads: whole sectors.
std::uint64_t bitmapBytes(std::uint64_t blocks) { return ceilDiv(ceilDiv(blocks, 8), kSectorSize) * kSectorSize; }

// The blocks the volume keeps for itself at its end: the one holding the alternate header (1024
// bytes before the end of `size` bytes, or none when that lies past the last whole block) and the
// last block.
std::vector<std::uint32_t> tailBlocks(std::uint64_t size, std::uint64_t blockSize, std::uint32_t totalBlocks)
{
    const auto alternate = static_cast<std::uint32_t>(std::min<std::uint64_t>((size - 1024) / blockSize, totalBlocks - 1));
    if (alternate == totalBlocks - 1)
        return { alternate };
    return { alternate, totalBlocks - 1 };
}

// The tail of the volume as it is: its byte size is not recorded, only its blocks, but whatever the
// size was, the alternate header lay in the last block, or with 512-byte blocks in the one before it.
std::vector<std::uint32_t> currentTail(const VolumeImpl& v)
{
    const std::uint32_t total = v.m_header.totalBlocks;
    if (v.blockSize() == kSectorSize && total >= 2)
        return { total - 2, total - 1 };
    return { total - 1 };
}

// The highest allocated block other than the volume's own end blocks; 0 when there is none.
std::uint32_t highestAllocated(const VolumeImpl& v, const std::vector<std::uint32_t>& tail)
{
    for (std::uint32_t b = v.m_header.totalBlocks; b-- > 0;) {
        if (b % 8 == 7 && v.m_bitmap[b / 8] == 0) {
            b -= 7; // a whole free byte
            continue;
        }
        if (v.blockUsed(b) && std::find(tail.begin(), tail.end(), b) == tail.end())
            return b;
    }
    return 0;
}

Result<std::unique_ptr<VolumeImpl>> openForResize(BlockDevice& device)
{
    QSX_TRY_ASSIGN(auto volume, VolumeImpl::openImpl(device, true));
    if (volume->m_window)
        return err(DarwinErrno::kENOTSUP, "a volume inside an HFS wrapper is not resized");
    if (!volume->m_writable)
        return err(DarwinErrno::kEROFS, "the volume is journaled or locked");
    return volume;
}

// The smallest size in bytes that keeps every block up to `highest`: the end blocks come right after it.
std::uint64_t minimumSize(std::uint64_t blockSize, std::uint32_t highest)
{
    // With blocks of 1024 bytes or more the alternate header shares the last block; with 512-byte
    // blocks it takes the one before the last.
    const std::uint64_t endBlocks = ceilDiv(1024, blockSize);
    return (std::uint64_t(highest) + 1 + endBlocks) * blockSize;
}

} // namespace

Result<ResizeLimits> resizeLimits(BlockDevice& device)
{
    QSX_TRY_ASSIGN(auto volume, openForResize(device));
    const VolumeImpl& v = *volume;
    ResizeLimits limits;
    limits.current = device.size() / kSectorSize * kSectorSize;
    limits.minimum = std::min(limits.current, minimumSize(v.blockSize(), highestAllocated(v, currentTail(v))));
    limits.maximum = std::max(limits.current, std::uint64_t(0xFFFFFFFFu) * v.blockSize());
    return limits;
}

Result<void> resize(BlockDevice& device, std::uint64_t newSize)
{
    QSX_TRY_ASSIGN(auto volume, openForResize(device));
    VolumeImpl& v = *volume;
    std::lock_guard lock(v.m_mutex);
    // An offline change that writes headers of its own, in its own order: the volume is neither marked
    // in use nor closed on the way.
    v.m_inUse = true;
    struct Offline {
        VolumeImpl& v;
        ~Offline() { v.m_inUse = false; }
    } offline { v };
    VolumeHeader& h = v.m_header;
    const std::uint64_t bs = v.blockSize();
    const std::uint64_t size = newSize / kSectorSize * kSectorSize;
    if (size > device.size())
        return err(DarwinErrno::kEINVAL, "the device is smaller than the new size");
    if (size < kVolumeHeaderOffset + kVolumeHeaderSize + 1024 || size / bs < 2)
        return err(DarwinErrno::kEINVAL, "no volume fits in the new size");
    if (size / bs > 0xFFFFFFFFu)
        return err(DarwinErrno::kEINVAL, "the new size needs more than 2^32 - 1 blocks");
    const std::uint32_t oldTotal = h.totalBlocks;
    const auto newTotal = static_cast<std::uint32_t>(size / bs);
    const std::vector<std::uint32_t> oldTail = currentTail(v);
    const std::vector<std::uint32_t> newTail = tailBlocks(size, bs, newTotal);

    // Checked before anything changes: the new end blocks and everything past them must be free.
    const std::uint32_t highest = highestAllocated(v, oldTail);
    if (highest >= *std::min_element(newTail.begin(), newTail.end()))
        return err(DarwinErrno::kENOSPC, "allocated blocks lie past the new end; the volume needs at least "
                + std::to_string(minimumSize(bs, highest)) + " bytes");

    for (std::uint32_t b : oldTail)
        v.markBlocks(b, 1, false);
    // Every block from the new end on is free now: the counts follow the block total.
    if (newTotal > oldTotal) {
        v.m_bitmap.resize(static_cast<std::size_t>(bitmapBytes(newTotal)), 0);
        h.freeBlocks += newTotal - oldTotal;
    } else {
        h.freeBlocks -= oldTotal - newTotal;
        v.m_bitmap.resize(static_cast<std::size_t>(bitmapBytes(newTotal)));
    }
    h.totalBlocks = newTotal;
    for (std::uint32_t b : newTail)
        v.markBlocks(b, 1, true);

    // The allocation file holds the bitmap; it is found through the header alone, so it may have no
    // more than its eight extents.
    const auto neededBlocks = static_cast<std::uint32_t>(ceilDiv(bitmapBytes(newTotal), bs));
    if (neededBlocks > h.allocationFile.totalBlocks) {
        const Extent& last = v.m_allocationExtents.back();
        QSX_TRY_ASSIGN(auto added, v.allocate(neededBlocks - h.allocationFile.totalBlocks, last.startBlock + last.blockCount));
        std::vector<Extent> all = v.m_allocationExtents;
        for (const Extent& e : added) {
            if (all.back().startBlock + all.back().blockCount == e.startBlock)
                all.back().blockCount += e.blockCount;
            else
                all.push_back(e);
        }
        if (all.size() > 8)
            return err(DarwinErrno::kENOSPC, "the allocation file cannot grow past eight extents");
        h.allocationFile.extents = {};
        for (std::size_t i = 0; i < all.size(); ++i)
            h.allocationFile.extents[i] = { all[i].startBlock, all[i].blockCount };
        h.allocationFile.totalBlocks = neededBlocks;
        h.allocationFile.logicalSize = std::uint64_t(neededBlocks) * bs;
        v.m_allocationExtents = std::move(all);
    }
    if (h.nextAllocation >= newTotal)
        h.nextAllocation = 0;

    // The whole allocation file: bits past the last block stay clear.
    Bytes allocation(static_cast<std::size_t>(std::uint64_t(h.allocationFile.totalBlocks) * bs), 0);
    std::copy(v.m_bitmap.begin(), v.m_bitmap.end(), allocation.begin());
    QSX_TRY(v.forkIO(v.m_allocationExtents, 0, allocation.data(), allocation.size(), true));

    h.modifyDate = VolumeImpl::now();
    ++h.writeCount;
    Bytes sector(kVolumeHeaderSize);
    encodeVolumeHeader(sector.data(), h);
    // The new alternate header first: until the primary one is written, the old one describes a volume
    // that is still whole.
    QSX_TRY(device.write(size - 1024, sector.data(), sector.size()));
    QSX_TRY(device.write(kVolumeHeaderOffset, sector.data(), sector.size()));
    return device.flush();
}

} // namespace qsx::hfs
