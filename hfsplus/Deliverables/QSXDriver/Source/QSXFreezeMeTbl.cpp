// Frozen ranges and thawed Keepvault extents of one disk.
#include "QSXFreezeMeTbl.h"

#include "platform/kernel/libkern/Memory.h"

#include <cstring>
#include <limits>

// Keeps the byte ranges of one disk that are frozen and the ranges inside them that are exempt,
// and answers whether a write at an offset falls on frozen ground. Frozen ranges stay sorted by
// start in a single page that never grows, which lets lookups stop early; thawed ranges are
// appended unsorted to an array that grows. Ends are exclusive throughout. No lock is taken here,
// so callers must keep changes apart from lookups.
UInt32 kIncrementSize = PAGE_SIZE / sizeof(QSXRange);

// "/Library/Application Support/Tessaril/Quiescor/Keepvaults/"
const UInt16 keepvaultFolder[] = {
    '/', 'L', 'i', 'b', 'r', 'a', 'r', 'y', '/', 'A', 'p', 'p', 'l', 'i', 'c', 'a', 't', 'i', 'o', 'n', ' ',
    'S', 'u', 'p', 'p', 'o', 'r', 't', '/', 'T', 'e', 's', 's', 'a', 'r', 'i', 'l', '/', 'Q', 'u', 'i', 'e',
    's', 'c', 'o', 'r', '/', 'K', 'e', 'e', 'p', 'v', 'a', 'u', 'l', 't', 's', '/', 0
};
// A size in bytes with the terminator included, not a number of characters.
const UInt32 keepvaultFolderBytes = sizeof(keepvaultFolder);
// "keepvault.dmg"
const UInt16 globalKeepvaultFileName[] = { 'k', 'e', 'e', 'p', 'v', 'a', 'u', 'l', 't', '.', 'd', 'm', 'g', 0 };
// Has no terminator, so its length must come from sizeof.
const UInt16 fileExt[] = { '.', 'd', 'm', 'g' };

static_assert(sizeof(globalKeepvaultFileName) == 28);
static_assert(sizeof(QSXRange) == 16 && sizeof(QSXExtent) == 16);

namespace {

constexpr UInt32 kFirstThawedCapacity = 16384;

QSXRange* allocateRanges(UInt32 capacity)
{
    // The product is formed in vm_size_t so that a large capacity does not overflow 32 bits.
    // IOFreeAligned must later get the same product.
    auto* ranges = static_cast<QSXRange*>(IOMallocAligned(vm_size_t(capacity) * sizeof(QSXRange), PAGE_SIZE));
    if (ranges)
        std::memset(ranges, 0, vm_size_t(capacity) * sizeof(QSXRange));
    return ranges;
}

} // namespace

void unicharToChar(const UInt16* units, UInt32 count, char* out)
{
    // Only the low byte survives, so 0x0141 becomes 'A' (0x41). out needs room for count + 1
    // bytes.
    for (UInt32 i = 0; i < count; ++i)
        out[i] = static_cast<char>(units[i] & 0xFF);
    out[count] = 0;
}

void charToUniChar(const char* chars, UInt32 mostUnits, UInt16* out, UInt32* outCount)
{
    UInt32 i = 0;
    // The cast prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9. No terminator is
    // written, so the caller relies on outCount.
    for (; i < mostUnits && chars[i] != 0; ++i)
        out[i] = static_cast<unsigned char>(chars[i]);
    *outCount = i;
}

FreezeMeTbl::FreezeMeTbl(bool frozen) : m_frozen(frozen ? 1 : 0)
{
    // One page of ranges: a disk has few volumes, and isFrozen scans them on every write.
    m_frozenRanges = allocateRanges(PAGE_SIZE / sizeof(QSXRange));
    if (m_frozenRanges)
        m_frozenCapacity = PAGE_SIZE / sizeof(QSXRange);
}

FreezeMeTbl::~FreezeMeTbl()
{
    if (m_frozenRanges)
        IOFreeAligned(m_frozenRanges, vm_size_t(m_frozenCapacity) * sizeof(QSXRange));
    if (m_thawed)
        IOFreeAligned(m_thawed, vm_size_t(m_thawedCapacity) * sizeof(QSXRange));
}

bool FreezeMeTbl::markFrozen(UInt64 start, UInt64 end)
{
    // Refused rather than dropped: the caller must not let the range's volume run unfrozen.
    if (m_frozenCount >= m_frozenCapacity)
        return false;
    UInt32 i = m_frozenCount++;
    // Insertion from the end keeps the order: adding start 200 to 100 and 300 moves 300 up one
    // place. isFrozen depends on this order.
    for (; i > 0 && m_frozenRanges[i - 1].start > start; --i)
        m_frozenRanges[i] = m_frozenRanges[i - 1];
    m_frozenRanges[i] = { start, end };
    return true;
}

bool FreezeMeTbl::markThawed(UInt64 start, UInt64 end)
{
    if (!m_thawed) {
        m_thawed = allocateRanges(kFirstThawedCapacity);
        m_thawedCapacity = m_thawed ? kFirstThawedCapacity : 0;
    }
    // Also serves as a second try after a failed first allocation: count and capacity are then
    // both 0, and one page is asked for instead of 256 KiB. A failed growth leaves the old array
    // untouched.
    if (m_thawedCount == m_thawedCapacity && m_thawedCapacity <= std::numeric_limits<UInt32>::max() - kIncrementSize) {
        const UInt32 capacity = m_thawedCapacity + kIncrementSize;
        if (QSXRange* grown = allocateRanges(capacity)) {
            if (m_thawed) {
                std::memcpy(grown, m_thawed, vm_size_t(m_thawedCount) * sizeof(QSXRange));
                IOFreeAligned(m_thawed, vm_size_t(m_thawedCapacity) * sizeof(QSXRange));
            }
            m_thawed = grown;
            m_thawedCapacity = capacity;
        }
    }
    if (m_thawedCount == m_thawedCapacity)
        return false;
    m_thawed[m_thawedCount++] = { start, end };
    return true;
}

bool FreezeMeTbl::isFrozen(UInt64 offset) const
{
    if (!m_frozen || m_frozenCount == 0)
        return false;
    bool inFrozenRange = false;
    // With frozen [100, 200) and thawed [150, 160), offset 155 is not frozen, but 160 is.
    for (UInt32 i = 0; i < m_frozenCount && m_frozenRanges[i].start <= offset; ++i)
        if (offset < m_frozenRanges[i].end) {
            inFrozenRange = true;
            break;
        }
    if (!inFrozenRange)
        return false;
    // Thawed ranges have no order, so all of them may have to be looked at.
    for (UInt32 i = 0; i < m_thawedCount; ++i)
        if (m_thawed[i].start <= offset && offset < m_thawed[i].end)
            return false;
    return true;
}

// Returns the parts of the extents that lie outside every frozen range; m_thawed plays no part.
// With [100, 200) frozen, offset 50 and length 200 give {50, 50} and {200, 50}.
IOReturn FreezeMeTbl::getThawed(const QSXExtent* extents, UInt32 extentCount, QSXExtent** result, UInt32* resultCount) const
{
    if (!result || !resultCount || (extentCount && !extents))
        return kIOReturnBadArgument;
    *result = nullptr;
    *resultCount = 0;

    // One walk counts (out == nullptr), the second fills an array of exactly that size.
    auto walk = [&](QSXExtent* out) {
        UInt64 n = 0;
        auto emit = [&](UInt64 from, UInt64 to) {
            if (out)
                out[n] = { from, to - from };
            ++n;
        };
        for (UInt32 i = 0; i < extentCount; ++i) {
            const UInt64 s = extents[i].offset;
            // An extent running past the end of the address space ends there.
            const UInt64 e = extents[i].length > std::numeric_limits<UInt64>::max() - s
                ? std::numeric_limits<UInt64>::max()
                : s + extents[i].length;
            UInt64 p = s;
            for (UInt32 r = 0; r < m_frozenCount && p < e; ++r) {
                const QSXRange& range = m_frozenRanges[r];
                if (p >= range.end)
                    continue;
                if (p < range.start)
                    emit(p, e < range.start ? e : range.start);
                // p may now lie past e, which ends the loop and emits nothing more for this
                // extent.
                p = range.end;
            }
            if (p < e)
                emit(p, e);
        }
        return n;
    };

    const UInt64 count = walk(nullptr);
    // Success with a null result means that nothing lies outside the frozen ranges.
    if (count == 0)
        return kIOReturnSuccess;
    if (count > std::numeric_limits<UInt32>::max())
        return kIOReturnNoMemory;
    // The caller owns the array and frees it with IOFree, using resultCount * sizeof(QSXExtent).
    auto* out = static_cast<QSXExtent*>(IOMalloc(count * sizeof(QSXExtent)));
    if (!out)
        return kIOReturnNoMemory;
    walk(out);
    *result = out;
    *resultCount = static_cast<UInt32>(count);
    return kIOReturnSuccess;
}
