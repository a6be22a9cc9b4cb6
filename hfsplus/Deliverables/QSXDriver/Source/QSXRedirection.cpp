// The redirection table: which home ranges of a frozen disk were written during this start, and
// where their data went.
#include "QSXRedirection.h"
#include "QSXPageArray.h"

#include "platform/kernel/libkern/Memory.h"

#include <cstring>
#include <limits>

namespace {

constexpr UInt64 kEntryBytes = sizeof(RDTEntry);
constexpr UInt64 kMostOffset = std::numeric_limits<UInt64>::max();

UInt64 endOf(const RDTEntry& e) { return e.home + e.length; }

} // namespace

static_assert(sizeof(RDTEntry) == 24);

RDTVector::RDTVector()
{
    m_entries = QSXAllocatePageArray<RDTEntry>(kInitialCapacity);
    if (m_entries) {
        m_allocation = m_entries;
        m_capacity = kInitialCapacity;
        m_allocationSize = kInitialCapacity * kEntryBytes;
    }
}

RDTVector::~RDTVector()
{
    if (m_allocation)
        IOFreeAligned(m_allocation, m_allocationSize);
}

UInt32 RDTVector::firstAbove(UInt64 home) const
{
    UInt32 low = 0, high = m_count;
    while (low < high) {
        const UInt32 mid = low + (high - low) / 2;
        if (m_entries[mid].home > home)
            high = mid;
        else
            low = mid + 1;
    }
    return low;
}

IOReturn RDTVector::Add(const RDTEntry& entry)
{
    if (!m_entries)
        return kIOReturnNoMemory;
    // An empty entry would make the cutting of a range stand still, and one running past the end of
    // the disk address space cannot be cut at all.
    if (entry.length == 0 || entry.length > kMostOffset - entry.home || entry.length > kMostOffset - entry.redirected)
        return kIOReturnBadArgument;

    // Entries never overlap: a range has one home for its data.
    const UInt32 next = firstAbove(entry.home);
    RDTEntry* before = next > 0 ? &m_entries[next - 1] : nullptr;
    RDTEntry* after = next < m_count ? &m_entries[next] : nullptr;
    if ((before && endOf(*before) > entry.home) || (after && after->home < endOf(entry)))
        return kIOReturnBadArgument;

    // Sequential writes land in sequential free blocks: extending a neighbour keeps the table, and the
    // cost of each insertion, small. The pieces cut from the table are the same either way.
    const bool joinsBefore = before && endOf(*before) == entry.home && before->redirected + before->length == entry.redirected;
    const bool joinsAfter = after && endOf(entry) == after->home && entry.redirected + entry.length == after->redirected;
    if (joinsBefore && joinsAfter) {
        before->length += entry.length + after->length;
        std::memmove(after, after + 1, (m_count - next - 1) * kEntryBytes);
        --m_count;
        return kIOReturnSuccess;
    }
    if (joinsBefore) {
        before->length += entry.length;
        return kIOReturnSuccess;
    }
    if (joinsAfter) {
        after->home = entry.home;
        after->redirected = entry.redirected;
        after->length += entry.length;
        return kIOReturnSuccess;
    }

    if (m_count + 1 > m_capacity) {
        if (m_capacity > std::numeric_limits<UInt32>::max() - kGrowthStep)
            return kIOReturnNoMemory;
        const UInt32 capacity = m_capacity + kGrowthStep;
        // m_allocation is m_entries: the one allocation, freed as it grows.
        RDTEntry* grown = QSXGrowPageArray(m_entries, m_allocationSize, m_count, capacity);
        if (!grown)
            return kIOReturnNoMemory;
        m_entries = grown;
        m_allocation = grown;
        m_capacity = capacity;
        m_allocationSize = capacity * kEntryBytes;
    }
    insert(entry);
    ++m_count;
    return kIOReturnSuccess;
}

void RDTVector::insert(const RDTEntry& entry)
{
    const UInt32 at = firstAbove(entry.home);
    std::memmove(&m_entries[at + 1], &m_entries[at], (m_count - at) * kEntryBytes);
    m_entries[at] = entry;
}

SInt64 RDTVector::existsInRange(UInt64 offset, UInt64 length) const
{
    if (!m_entries)
        return -1;
    const UInt64 end = length > kMostOffset - offset ? kMostOffset : offset + length;
    // Entries are sorted and apart, so their ends are sorted too: the first one ending after the
    // offset is the only candidate for the lowest overlap.
    UInt32 low = 0, high = m_count;
    while (low < high) {
        const UInt32 mid = low + (high - low) / 2;
        if (endOf(m_entries[mid]) > offset)
            high = mid;
        else
            low = mid + 1;
    }
    if (low == m_count)
        return -1;
    const RDTEntry& e = m_entries[low];
    const bool startsInside = e.home >= offset && e.home < end;
    const bool covers = e.home <= offset && endOf(e) > offset;
    return startsInside || covers ? SInt64(low) : -1;
}

IOReturn RDTVector::GetRedirectionArray(UInt64 offset, UInt64 length, RedirectionTable** pieces, UInt32* pieceCount) const
{
    if (!pieces || !pieceCount)
        return kIOReturnBadArgument;
    *pieces = nullptr;
    *pieceCount = 0;
    if (length == 0 || length > kMostOffset - offset)
        return kIOReturnBadArgument;

    // One walk counts (out == nullptr), the second fills an array of exactly that size.
    auto cut = [&](RedirectionTable* out) {
        UInt64 n = 0;
        UInt64 cur = offset, rest = length;
        while (rest > 0) {
            RedirectionTable piece;
            const SInt64 found = existsInRange(cur, rest);
            if (found < 0) {
                piece = { cur, cur, rest, 0 };
            } else {
                const RDTEntry& e = m_entries[found];
                if (e.home > cur) {
                    piece = { cur, cur, e.home - cur, 0 };
                } else {
                    const UInt64 left = endOf(e) - cur;
                    piece = { cur, e.redirected + (cur - e.home), left < rest ? left : rest, 1 };
                }
            }
            if (out)
                out[n] = piece;
            ++n;
            cur += piece.length;
            rest -= piece.length;
        }
        return n;
    };

    const UInt64 count = cut(nullptr);
    if (count > std::numeric_limits<UInt32>::max())
        return kIOReturnNoMemory;
    auto* out = static_cast<RedirectionTable*>(IOMalloc(count * sizeof(RedirectionTable)));
    if (!out)
        return kIOReturnNoMemory;
    cut(out);
    *pieces = out;
    *pieceCount = static_cast<UInt32>(count);
    return kIOReturnSuccess;
}
