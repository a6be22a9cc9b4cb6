// The free-space table: extents that were free on the frozen volumes at start, handed out to
// redirected writes largest first.
#include "FSTVector.h"
#include "QSXPageArray.h"

#include "platform/kernel/libkern/IOReturn.h"
#include "platform/kernel/libkern/Memory.h"

#include <bsd/stdlib.h>

#include <cstring>
#include <limits>

namespace {

constexpr std::uint64_t kEntryBytes = sizeof(freeSpaceTable);
// Every piece handed out moves its entry on by whole 4 KiB units, so later writes stay aligned.
constexpr std::uint64_t kPieceRounding = 4096;
// The piece count travels in 16 bits.
constexpr std::uint64_t kMostPieces = std::numeric_limits<std::uint16_t>::max();

// Longer first. Never 0: among equal lengths the order is whatever heapsort leaves.
int longerFirst(const void* a, const void* b)
{
    return static_cast<const freeSpaceTable*>(b)->length > static_cast<const freeSpaceTable*>(a)->length ? 1 : -1;
}

std::uint64_t roundedUp(std::uint64_t bytes)
{
    const std::uint64_t rest = bytes % kPieceRounding;
    return rest ? bytes + (kPieceRounding - rest) : bytes;
}

} // namespace

static_assert(sizeof(freeSpaceTable) == 16, "callers free piece arrays as count * 16 bytes");

FSTVector::FSTVector(std::uint64_t limit) : m_limit(limit)
{
    m_allocation = QSXAllocatePageArray<freeSpaceTable>(kGrowthStep);
    if (m_allocation) {
        m_capacity = kGrowthStep;
        m_allocationSize = kGrowthStep * kEntryBytes;
    }
}

FSTVector::~FSTVector()
{
    if (m_allocation)
        IOFreeAligned(m_allocation, m_allocationSize);
}

int FSTVector::Add(const freeSpaceTable& entry)
{
    if (!m_allocation || m_count >= m_limit)
        return kIOReturnNoMemory;
    if (m_count + 1 > m_capacity) {
        const std::uint64_t capacity = m_capacity + kGrowthStep;
        freeSpaceTable* grown = QSXGrowPageArray(m_allocation, m_allocationSize, m_count, capacity);
        if (!grown)
            return kIOReturnNoMemory;
        m_allocation = grown;
        m_capacity = capacity;
        m_allocationSize = capacity * kEntryBytes;
    }
    m_allocation[m_count++] = entry;
    m_totalFree += entry.length;
    return kIOReturnSuccess;
}

void FSTVector::Sort()
{
    if (m_count > 1)
        heapsort(m_allocation, m_count, kEntryBytes, longerFirst);
    m_firstLength = m_count ? m_allocation[0].length : 0;
}

int FSTVector::ConsumeFreeSpace(std::uint64_t bytes, freeSpaceTable** pieces, std::uint16_t* pieceCount)
{
    if (!pieces || !pieceCount)
        return kIOReturnBadArgument;
    *pieces = nullptr;
    *pieceCount = 0;
    // A request for nothing would hand out an empty piece of an entry that may not exist.
    if (bytes == 0)
        return kIOReturnBadArgument;
    if (m_totalFree < bytes)
        return kIOReturnNoSpace;
    if (m_firstLength < bytes)
        Sort();

    // Count the pieces before touching an entry, so that every refusal leaves the table as it was.
    // The entries are longest first (just sorted, or entry 0 alone suffices), and their lengths sum
    // to total free, so the walk reaches the request.
    std::uint64_t count = 0;
    for (std::uint64_t taken = 0; taken < bytes; ++count) {
        if (count >= m_count || count >= kMostPieces)
            return kIOReturnNoSpace;
        taken += m_allocation[count].length;
    }

    auto* out = static_cast<freeSpaceTable*>(IOMalloc(count * kEntryBytes));
    if (!out)
        return kIOReturnNoMemory;

    std::uint64_t taken = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        freeSpaceTable& entry = m_allocation[i];
        const std::uint64_t want = bytes - taken;
        if (entry.length < want) {
            out[i] = entry;
            taken += entry.length;
            m_totalFree -= entry.length;
            entry = { 0, 0 };
            continue;
        }
        out[i] = { entry.start, want };
        const std::uint64_t used = roundedUp(want);
        if (entry.length > used) {
            entry.start += used;
            entry.length -= used;
            m_totalFree -= used;
        } else {
            m_totalFree -= entry.length;
            entry = { 0, 0 };
        }
        taken = bytes;
    }
    // With one piece entry 0 is still the longest known; after several it is empty and the next
    // request sorts again.
    m_firstLength = count == 1 ? m_allocation[0].length : 0;
    *pieces = out;
    *pieceCount = static_cast<std::uint16_t>(count);
    return kIOReturnSuccess;
}
