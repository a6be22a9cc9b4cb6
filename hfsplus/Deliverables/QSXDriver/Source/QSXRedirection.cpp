// The redirection table: which home ranges of a frozen disk were written during this start, and
// where their data went.
#include "QSXRedirection.h"
#include "QSXPageArray.h"

#include "platform/kernel/libkern/Memory.h"

#include <algorithm>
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
    m_recentSummary.keys = m_recentKeys;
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
    if (m_mainSummary.keys)
        IOFree(m_mainSummary.keys, m_mainSummaryRoom * sizeof(UInt64));
}

namespace {

// Index of the first of `n` entries, sorted by home offset, whose home offset is greater than `home` (n
// when none). Each step only chooses which part goes on, which the compiler makes a conditional move:
// a branch there would be mispredicted half of the time, at each step of the search every read and
// write of a frozen disk makes. Without a branch nothing is fetched ahead either, and a large table is
// mostly out of the cache by the next request: each step asks for the entries the next two steps may
// look at, so that their waits for memory overlap with this one's instead of following it.
UInt32 firstAbove(const RDTEntry* entries, UInt32 n, UInt64 home)
{
    if (n == 0)
        return 0;
    const RDTEntry* base = entries;
    while (n > 1) {
        const UInt32 half = n / 2;
        const UInt32 rest = n - half;
        const UInt32 next = rest / 2;
        const UInt32 after = (rest - next) / 2;
        __builtin_prefetch(base + after);
        __builtin_prefetch(base + next);
        __builtin_prefetch(base + next + after);
        __builtin_prefetch(base + half + after);
        __builtin_prefetch(base + half + next);
        __builtin_prefetch(base + half + next + after);
        base = base[half].home <= home ? base + half : base;
        n = rest;
    }
    return static_cast<UInt32>(base - entries) + (base->home <= home ? 1 : 0);
}

// Index of the first of `n` sorted entries whose home offset is `home` or more.
UInt32 firstFrom(const RDTEntry* entries, UInt32 n, UInt64 home)
{
    UInt32 low = 0, high = n;
    while (low < high) {
        const UInt32 mid = low + (high - low) / 2;
        if (entries[mid].home >= home)
            high = mid;
        else
            low = mid + 1;
    }
    return low;
}

// The first of `n` sorted entries that ends after `offset`, or null, given `above`: the index of the
// first entry starting after the offset. Entries are apart: it is the last one starting at or before
// the offset when that one reaches past it, else the one after. Searched by home offset alone, so each
// step reads one cache line, never the two an entry may straddle.
const RDTEntry* endingAfter(const RDTEntry* entries, UInt32 n, UInt32 above, UInt64 offset)
{
    if (above > 0 && endOf(entries[above - 1]) > offset)
        return &entries[above - 1];
    return above < n ? &entries[above] : nullptr;
}

// The keys a summary of `n` entries takes, all levels together.
constexpr UInt64 summaryKeysFor(UInt64 n)
{
    UInt64 keys = 0;
    for (UInt64 below = n; below > RDTSummary::kFanOut;) {
        below = (below + RDTSummary::kFanOut - 1) / RDTSummary::kFanOut;
        keys += below;
    }
    return keys;
}

static_assert(summaryKeysFor(RDTVector::kRecentCapacity) == RDTVector::kRecentSummaryKeys);

// Builds the summary of `n` entries whole, in keys with room for summaryKeysFor(n).
void buildSummary(RDTSummary& summary, const RDTEntry* entries, UInt32 n)
{
    constexpr UInt32 kFanOut = RDTSummary::kFanOut;
    summary.levels = 0;
    UInt32 at = 0;
    for (UInt32 below = n; below > kFanOut && summary.levels < RDTSummary::kMostLevels; ++summary.levels) {
        const UInt32 keys = (below + kFanOut - 1) / kFanOut;
        UInt64* level = summary.keys + at;
        if (summary.levels == 0) {
            for (UInt32 j = 0; j < keys; ++j)
                level[j] = entries[j * kFanOut].home;
        } else {
            const UInt64* under = summary.keys + summary.start[summary.levels - 1];
            for (UInt32 j = 0; j < keys; ++j)
                level[j] = under[j * kFanOut];
        }
        summary.start[summary.levels] = at;
        summary.count[summary.levels] = keys;
        at += keys;
        below = keys;
    }
}

// Brings the summary up to date after the home offset of entry `index` changed in place.
void updateSummary(RDTSummary& summary, const RDTEntry* entries, UInt32 index)
{
    const UInt64 home = entries[index].home;
    for (UInt32 l = 0; l < summary.levels && index % RDTSummary::kFanOut == 0; ++l) {
        index /= RDTSummary::kFanOut;
        summary.keys[summary.start[l] + index] = home;
    }
}

// The group of 16 entries that holds the last entry at or below `home`, through the summary: from the
// top level down, the group to look at is the one whose first key is the last at or below `home` in
// the group above it. Counting the keys at or below in a group of sorted keys finds it without a
// branch that depends on them. False when every entry lies above `home`.
bool summaryGroup(const RDTSummary& summary, UInt64 home, UInt32* group)
{
    constexpr UInt32 kFanOut = RDTSummary::kFanOut;
    *group = 0;
    for (UInt32 l = summary.levels; l > 0; --l) {
        const UInt64* keys = summary.keys + summary.start[l - 1] + *group * kFanOut;
        const UInt32 inGroup = std::min(kFanOut, summary.count[l - 1] - *group * kFanOut);
        UInt32 atOrBelow = 0;
        for (UInt32 i = 0; i < inGroup; ++i)
            atOrBelow += keys[i] <= home ? 1 : 0;
        if (atOrBelow == 0)
            return false; // only at the top: below it a group's first key is the one chosen above
        *group = *group * kFanOut + atOrBelow - 1;
    }
    return true;
}

// Asks for the entries of a group ahead of groupFirstAbove, so that the waits of two groups overlap.
void prefetchGroup(const RDTEntry* entries, UInt32 n, UInt32 group)
{
    const UInt32 from = group * RDTSummary::kFanOut;
    const UInt32 to = std::min(from + RDTSummary::kFanOut, n);
    for (UInt32 i = from; i < to; i += 2)
        __builtin_prefetch(entries + i);
    if (to > from)
        __builtin_prefetch(&entries[to - 1].length);
}

// firstAbove within the group summaryGroup found.
UInt32 groupFirstAbove(const RDTEntry* entries, UInt32 n, UInt32 group, UInt64 home)
{
    const RDTEntry* first = entries + group * RDTSummary::kFanOut;
    const UInt32 inGroup = std::min(RDTSummary::kFanOut, n - group * RDTSummary::kFanOut);
    UInt32 atOrBelow = 0;
    for (UInt32 i = 0; i < inGroup; ++i)
        atOrBelow += first[i].home <= home ? 1 : 0;
    return group * RDTSummary::kFanOut + atOrBelow;
}

// firstAbove through the summary of the `n` entries.
UInt32 summaryFirstAbove(const RDTSummary& summary, const RDTEntry* entries, UInt32 n, UInt64 home)
{
    UInt32 group = 0;
    return summaryGroup(summary, home, &group) ? groupFirstAbove(entries, n, group, home) : 0;
}

const RDTEntry* lower(const RDTEntry* a, const RDTEntry* b)
{
    if (!a || !b)
        return a ? a : b;
    return a->home < b->home ? a : b;
}

} // namespace

void RDTVector::rebuildSummary() const
{
    m_mainSummary.levels = 0;
    if (m_mainCount <= RDTSummary::kFanOut)
        return;
    // Room for a full main array, so that merges do not allocate again until the array grows.
    const UInt64 room = summaryKeysFor(m_capacity);
    if (room > m_mainSummaryRoom) {
        if (m_mainSummary.keys)
            IOFree(m_mainSummary.keys, m_mainSummaryRoom * sizeof(UInt64));
        m_mainSummary.keys = static_cast<UInt64*>(IOMalloc(room * sizeof(UInt64)));
        m_mainSummaryRoom = m_mainSummary.keys ? room : 0;
        if (!m_mainSummary.keys)
            return;
    }
    buildSummary(m_mainSummary, m_entries, m_mainCount);
}

UInt32 RDTVector::mainFirstAbove(UInt64 home) const
{
    if (m_mainSummary.levels == 0 && m_mainCount > RDTSummary::kFanOut)
        return firstAbove(m_entries, m_mainCount, home);
    return summaryFirstAbove(m_mainSummary, m_entries, m_mainCount, home);
}

void RDTVector::neighbours(UInt64 home, RDTEntry** previous, RDTEntry** next)
{
    const UInt32 inMain = mainFirstAbove(home);
    const UInt32 inRecent = summaryFirstAbove(m_recentSummary, m_recent, m_recentCount, home);
    RDTEntry* a = inMain > 0 ? &m_entries[inMain - 1] : nullptr;
    RDTEntry* b = inRecent > 0 ? &m_recent[inRecent - 1] : nullptr;
    *previous = !a || !b ? (a ? a : b) : (a->home > b->home ? a : b);
    a = inMain < m_mainCount ? &m_entries[inMain] : nullptr;
    b = inRecent < m_recentCount ? &m_recent[inRecent] : nullptr;
    *next = const_cast<RDTEntry*>(lower(a, b));
}

void RDTVector::remove(RDTEntry* entry)
{
    const bool recent = entry >= m_recent && entry < m_recent + kRecentCapacity;
    RDTEntry* first = recent ? m_recent : m_entries;
    UInt32& n = recent ? m_recentCount : m_mainCount;
    std::memmove(entry, entry + 1, (first + n - entry - 1) * kEntryBytes);
    --n;
    --m_count;
    if (recent)
        buildSummary(m_recentSummary, m_recent, m_recentCount);
    else
        rebuildSummary();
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
    RDTEntry* previous = nullptr;
    RDTEntry* next = nullptr;
    neighbours(entry.home, &previous, &next);
    if ((previous && endOf(*previous) > entry.home) || (next && next->home < endOf(entry)))
        return kIOReturnBadArgument;

    // Sequential writes land in sequential free blocks: extending a neighbour keeps the table, and the
    // cost of each insertion, small. The pieces cut from the table are the same either way. A
    // neighbour keeps its place in its array when it grows towards the new entry.
    const bool joinsBefore
        = previous && endOf(*previous) == entry.home && previous->redirected + previous->length == entry.redirected;
    const bool joinsAfter = next && endOf(entry) == next->home && entry.redirected + entry.length == next->redirected;
    if (joinsBefore && joinsAfter) {
        previous->length += entry.length + next->length;
        remove(next);
        return kIOReturnSuccess;
    }
    if (joinsBefore) {
        previous->length += entry.length;
        return kIOReturnSuccess;
    }
    if (joinsAfter) {
        next->home = entry.home;
        next->redirected = entry.redirected;
        next->length += entry.length;
        if (next >= m_recent && next < m_recent + kRecentCapacity)
            updateSummary(m_recentSummary, m_recent, static_cast<UInt32>(next - m_recent));
        else
            updateSummary(m_mainSummary, m_entries, static_cast<UInt32>(next - m_entries));
        return kIOReturnSuccess;
    }

    if (m_count + 1 > m_capacity) {
        if (m_capacity > std::numeric_limits<UInt32>::max() - kGrowthStep)
            return kIOReturnNoMemory;
        const UInt32 capacity = m_capacity + kGrowthStep;
        // m_allocation is m_entries: the one allocation, freed as it grows.
        RDTEntry* grown = QSXGrowPageArray(m_entries, m_allocationSize, m_mainCount, capacity);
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
    if (m_recentCount == kRecentCapacity)
        mergeRecent();
    const UInt32 at = firstAbove(m_recent, m_recentCount, entry.home);
    std::memmove(&m_recent[at + 1], &m_recent[at], (m_recentCount - at) * kEntryBytes);
    m_recent[at] = entry;
    ++m_recentCount;
    buildSummary(m_recentSummary, m_recent, m_recentCount);
}

// Backwards from the end of both, so the main array takes the merged entries in place: its room holds
// every entry.
void RDTVector::mergeRecent() const
{
    if (m_recentCount == 0)
        return;
    UInt32 main = m_mainCount, recent = m_recentCount, to = m_mainCount + m_recentCount;
    while (recent > 0) {
        if (main > 0 && m_entries[main - 1].home > m_recent[recent - 1].home)
            m_entries[--to] = m_entries[--main];
        else
            m_entries[--to] = m_recent[--recent];
    }
    m_mainCount += m_recentCount;
    m_recentCount = 0;
    m_recentSummary.levels = 0;
    rebuildSummary();
}

const RDTEntry* RDTVector::entries() const
{
    mergeRecent();
    return m_entries;
}

const RDTEntry* RDTVector::lowestOverlap(UInt64 offset, UInt64 end) const
{
    // The first entry ending after the offset is the only candidate for the lowest overlap. Both arrays'
    // groups are found before either is read, so that the two waits for memory overlap.
    UInt32 inMain = 0, inRecent = 0;
    UInt32 mainGroup = 0, recentGroup = 0;
    const bool mainSummarised = m_mainSummary.levels > 0 || m_mainCount <= RDTSummary::kFanOut;
    const bool inAMainGroup = mainSummarised && summaryGroup(m_mainSummary, offset, &mainGroup);
    const bool inARecentGroup = summaryGroup(m_recentSummary, offset, &recentGroup);
    if (inAMainGroup)
        prefetchGroup(m_entries, m_mainCount, mainGroup);
    if (inARecentGroup)
        prefetchGroup(m_recent, m_recentCount, recentGroup);
    if (!mainSummarised)
        inMain = firstAbove(m_entries, m_mainCount, offset);
    else if (inAMainGroup)
        inMain = groupFirstAbove(m_entries, m_mainCount, mainGroup, offset);
    if (inARecentGroup)
        inRecent = groupFirstAbove(m_recent, m_recentCount, recentGroup, offset);
    const RDTEntry* e = lower(endingAfter(m_entries, m_mainCount, inMain, offset),
        endingAfter(m_recent, m_recentCount, inRecent, offset));
    if (!e)
        return nullptr;
    const bool startsInside = e->home >= offset && e->home < end;
    const bool covers = e->home <= offset && endOf(*e) > offset;
    return startsInside || covers ? e : nullptr;
}

SInt64 RDTVector::existsInRange(UInt64 offset, UInt64 length) const
{
    if (!m_entries)
        return -1;
    const UInt64 end = length > kMostOffset - offset ? kMostOffset : offset + length;
    const RDTEntry* e = lowestOverlap(offset, end);
    if (!e)
        return -1;
    // Its place in home order: the entries of both arrays that start before it.
    return SInt64(firstFrom(m_entries, m_mainCount, e->home)) + SInt64(firstFrom(m_recent, m_recentCount, e->home));
}

UInt64 RDTVector::cutInto(UInt64 offset, UInt64 length, RedirectionTable* out, UInt32 room) const
{
    if (length == 0 || length > kMostOffset - offset)
        return 0;
    UInt64 n = 0;
    UInt64 cur = offset, rest = length;
    while (rest > 0) {
        RedirectionTable piece;
        const RDTEntry* e = m_entries ? lowestOverlap(cur, cur + rest) : nullptr;
        if (!e) {
            piece = { cur, cur, rest, 0 };
        } else if (e->home > cur) {
            piece = { cur, cur, e->home - cur, 0 };
        } else {
            const UInt64 left = endOf(*e) - cur;
            piece = { cur, e->redirected + (cur - e->home), left < rest ? left : rest, 1 };
        }
        if (n < room)
            out[n] = piece;
        ++n;
        cur += piece.length;
        rest -= piece.length;
    }
    return n;
}

IOReturn RDTVector::GetRedirectionArray(
    UInt64 offset, UInt64 length, RedirectionTable** pieces, UInt32* pieceCount) const
{
    if (!pieces || !pieceCount)
        return kIOReturnBadArgument;
    *pieces = nullptr;
    *pieceCount = 0;
    if (length == 0 || length > kMostOffset - offset)
        return kIOReturnBadArgument;

    // One walk counts, the second fills an array of exactly that size.
    const UInt64 count = cutInto(offset, length, nullptr, 0);
    if (count > std::numeric_limits<UInt32>::max())
        return kIOReturnNoMemory;
    auto* out = static_cast<RedirectionTable*>(IOMalloc(count * sizeof(RedirectionTable)));
    if (!out)
        return kIOReturnNoMemory;
    cutInto(offset, length, out, static_cast<UInt32>(count));
    *pieces = out;
    *pieceCount = static_cast<UInt32>(count);
    return kIOReturnSuccess;
}
