// The driver's in-memory tables: free space decoded from allocation bitmaps and handed out, the
// frozen ranges of a disk, and the redirection of written ranges. Plain classes: no kernel boots.
#include "FSTVector.h"
#include "QSXAppleStorageHFSPlus.h"
#include "QSXDriverConstants.h"
#include "QSXFreezeMeTbl.h"
#include "QSXRedirection.h"

#include "platform/kernel/libkern/Memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Beside the types, where comparisons in std and gtest find them.
static bool operator==(const freeSpaceTable& a, const freeSpaceTable& b) { return a.start == b.start && a.length == b.length; }
// When an EXPECT_EQ on these types or on vectors of them fails, gtest prints the values through
// operator<<. Without these overloads the report would be a dump of raw bytes.
static std::ostream& operator<<(std::ostream& os, const freeSpaceTable& e) { return os << "{" << e.start << ", " << e.length << "}"; }
static bool operator==(const QSXExtent& a, const QSXExtent& b) { return a.offset == b.offset && a.length == b.length; }
static std::ostream& operator<<(std::ostream& os, const QSXExtent& e) { return os << "{" << e.offset << ", " << e.length << "}"; }
static bool operator==(const RDTEntry& a, const RDTEntry& b)
{
    // All three fields count: two mappings of the same home range to different places on the disk
    // must not pass as equal.
    return a.home == b.home && a.redirected == b.redirected && a.length == b.length;
}
static std::ostream& operator<<(std::ostream& os, const RDTEntry& e)
{
    return os << "{" << e.home << " -> " << e.redirected << ", " << e.length << "}";
}
static bool operator==(const RedirectionTable& a, const RedirectionTable& b)
{
    // The flag is compared as well as the addresses, so a piece with the right numbers but marked
    // as lying at home when it was redirected still fails the test.
    return a.home == b.home && a.redirected == b.redirected && a.length == b.length && a.isRedirected == b.isRedirected;
}
static std::ostream& operator<<(std::ostream& os, const RedirectionTable& p)
{
    return os << "{" << p.home << " -> " << p.redirected << ", " << p.length << (p.isRedirected ? ", redirected}" : ", home}");
}

namespace {

using qsx::kernel::FailAllocations;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Refuses the first allocation made while the FailAllocations object lives. Create the object
// directly before the call whose allocation is meant to fail, or another allocation uses up the
// failure.
FailAllocations::Plan nextAllocationFails() { return { .failNth = 1, .failAboveBytes = std::nullopt }; }
// The size threshold is zero, so a request for one byte or more is refused for as long as the
// object lives, however many are made. Use this where the number of allocations before the
// interesting one should not matter.
FailAllocations::Plan everyAllocationFails() { return { .failNth = std::nullopt, .failAboveBytes = 0 }; }

std::vector<freeSpaceTable> entriesOf(const FSTVector& table)
{
    // Copies the entries in the table's present order, so a snapshot stays as it was when the
    // table is later sorted, consumed or grown.
    return { table.entries(), table.entries() + table.count() };
}

// Entries as a set, for checks that must not depend on the order a sort left.
std::vector<freeSpaceTable> sortedEntriesOf(const FSTVector& table)
{
    std::vector<freeSpaceTable> all = entriesOf(table);
    // Length breaks ties between equal starts, which gives entries with the same start a fixed
    // place and makes two snapshots comparable element by element.
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.start != b.start ? a.start < b.start : a.length < b.length; });
    return all;
}

void fill(FSTVector& table, const std::vector<freeSpaceTable>& entries)
{
    // A failing ASSERT_EQ returns from this helper but not from the test that called it. The
    // failure is recorded and the test runs on with a partly filled table.
    for (const freeSpaceTable& e : entries)
        ASSERT_EQ(table.Add(e), kIOReturnSuccess);
}

// A piece array handed out by ConsumeFreeSpace, freed as callers free it.
struct Pieces {
    freeSpaceTable* array = nullptr;
    std::uint16_t count = 0;
    ~Pieces()
    {
        // IOFree needs the size of the allocation, which is worked out from the count that came
        // with the array. Array and count must therefore stay a pair: changing count while array
        // is set would free the wrong size.
        if (array)
            IOFree(array, count * sizeof(freeSpaceTable));
    }
    std::vector<freeSpaceTable> all() const { return { array, array + count }; }
};

// The volume object that decodes a bitmap; only its block size and offset matter.
class Volume {
public:
    Volume(UInt32 blockSize, UInt64 volumeOffset)
        : m_volume(OSTypeAlloc(com_tessaril_driver_AppleStorageHFSPlus))
    {
        // The decoder is a method of a driver class, so an instance is allocated and initialised
        // here without being attached to any device. The two fields set below are the inputs it
        // scales block numbers with. The reference from the allocation is dropped by release() in
        // the destructor.
        m_volume->init();
        m_volume->blockSize = blockSize;
        m_volume->volumeOffset = volumeOffset;
    }
    ~Volume() { m_volume->release(); }
    com_tessaril_driver_AppleStorageHFSPlus* operator->() const { return m_volume; }

private:
    com_tessaril_driver_AppleStorageHFSPlus* m_volume;
};

// ---- Decoding allocation bitmaps ----

struct DecodeCase {
    const char* name;
    UInt32 blockSize;
    UInt64 volumeOffset;
    std::uint64_t limit;
    std::vector<std::vector<UInt8>> chunks; // decoded one call each, the counters running on
    std::vector<freeSpaceTable> extents;    // in blocks from the volume's start, scaled below
    // The three counters expected after the last chunk. blockIndex stops at the start of a run
    // that is still open, and openRun holds that run's length so far. For FF 0F 00 they are 16 and
    // 8, which together make the 24 blocks read. blocksFound takes in a run once it is closed,
    // here the 4 blocks at 8.
    UInt64 blockIndex, openRun, blocksFound;
};

// Checks extents, total and counters for each bitmap. A set bit is a used block and the high bit
// of a byte is its lowest block: A5 is 10100101, so blocks 1, 3, 4 and 6 are free. A run becomes
// an extent when a used block closes it.
TEST(QSXFreeSpaceDecode, BitmapsBecomeFreeExtents)
{
    // The last case has a limit of one entry: 7F, 3F and 1F hold runs of 1, 2 and 3 free blocks.
    // The first is stored and the other two are dropped, yet blocksFound still reaches 6. That
    // counter can thus exceed what the table holds.
    const DecodeCase cases[] = {
        { "a used byte, three free, then 0x0F: one run of 28", 4096, 0, kQSXFreeSpaceLimit,
          { { 0xFF, 0x00, 0x00, 0x00, 0x0F } }, { { 8, 28 } }, 40, 0, 28 },
        { "a run across chunks", 4096, 0, kQSXFreeSpaceLimit, { { 0xF0 }, { 0x00 }, { 0x01 } }, { { 4, 19 } }, 24, 0, 19 },
        { "a run across the end of one bitmap extent into the next", 4096, 0, kQSXFreeSpaceLimit,
          { { 0xFF, 0x00, 0x00 }, { 0x00, 0x80, 0x7F } }, { { 8, 24 }, { 33, 8 } }, 48, 0, 32 },
        { "a trailing open run is not added", 4096, 0, kQSXFreeSpaceLimit, { { 0xFF, 0x0F, 0x00 } }, { { 8, 4 } }, 16, 8, 4 },
        { "used bytes only", 4096, 0, kQSXFreeSpaceLimit, { { 0xFF, 0xFF } }, {}, 16, 0, 0 },
        { "a free byte closed by a used one", 4096, 0, kQSXFreeSpaceLimit, { { 0x00, 0xFF } }, { { 0, 8 } }, 16, 0, 8 },
        { "mixed bits, the first block in the high bit", 4096, 0, kQSXFreeSpaceLimit, { { 0xA5, 0x55 } },
          { { 1, 1 }, { 3, 2 }, { 6, 1 }, { 8, 1 }, { 10, 1 }, { 12, 1 }, { 14, 1 } }, 16, 0, 8 },
        { "block size and volume offset applied", 512, 0x100000, kQSXFreeSpaceLimit, { { 0xC0, 0x00, 0x01 } },
          { { 2, 21 } }, 24, 0, 21 },
        { "a full table drops extents, decoding goes on", 4096, 0, 1, { { 0x7F, 0x3F, 0x1F } }, { { 0, 1 } }, 24, 0, 6 },
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Volume volume(c.blockSize, c.volumeOffset);
        FSTVector table(c.limit);
        // Fresh counters for each case but shared by its chunks. This is what carries an open run
        // over a chunk border: F0, 00 and 01 decoded in three calls give 4 + 8 + 7 = 19 blocks
        // from block 4.
        UInt64 blockIndex = 0, openRun = 0, blocksFound = 0;
        for (const auto& chunk : c.chunks)
            volume->decodeImage8Bit(&table, chunk.data(), chunk.size(), &blockIndex, &openRun, &blocksFound);
        std::vector<freeSpaceTable> expected;
        std::uint64_t total = 0;
        for (const freeSpaceTable& e : c.extents) {
            // Scales blocks to bytes as the decoder must: the volume offset is added to the start
            // but not to the length. With 512-byte blocks and offset 0x100000, blocks { 2, 21 }
            // become start 1049600 and length 10752.
            expected.push_back({ e.start * c.blockSize + c.volumeOffset, e.length * c.blockSize });
            total += e.length * c.blockSize;
        }
        EXPECT_EQ(entriesOf(table), expected);
        EXPECT_EQ(table.totalFree(), total);
        EXPECT_EQ(blockIndex, c.blockIndex);
        EXPECT_EQ(openRun, c.openRun);
        EXPECT_EQ(blocksFound, c.blocksFound);
    }
}

// ---- The free-space table ----

TEST(QSXFreeSpaceTable, GrowsByStepsUpToItsLimit)
{
    FSTVector table(kQSXFreeSpaceLimit);
    ASSERT_EQ(table.capacity(), FSTVector::kGrowthStep);
    std::uint64_t total = 0;
    // The bound is inclusive, so kGrowthStep + 1 entries are added and the last one forces a
    // single growth. Each length differs by its index, so an entry lost or copied to the wrong
    // place would show.
    for (std::uint64_t i = 0; i <= FSTVector::kGrowthStep; ++i) {
        ASSERT_EQ(table.Add({ i * 8192, 4096 + i }), kIOReturnSuccess);
        total += 4096 + i;
    }
    EXPECT_EQ(table.capacity(), 2 * FSTVector::kGrowthStep);
    EXPECT_EQ(table.count(), FSTVector::kGrowthStep + 1);
    EXPECT_EQ(table.totalFree(), total);
    // The first entry, the last one before the growth and the first one after it: the places where
    // moving to a larger array would go wrong.
    for (std::uint64_t i : { std::uint64_t(0), FSTVector::kGrowthStep - 1, FSTVector::kGrowthStep })
        EXPECT_EQ(table.entries()[i], (freeSpaceTable { i * 8192, 4096 + i }));

    // A limit below one growth step still binds. The fourth entry is refused with
    // kIOReturnNoMemory, although no allocation failed, and neither count nor total changes.
    FSTVector small(3);
    fill(small, { { 0, 4096 }, { 8192, 4096 }, { 16384, 4096 } });
    EXPECT_EQ(small.Add({ 32768, 4096 }), kIOReturnNoMemory);
    EXPECT_EQ(small.count(), 3u);
    EXPECT_EQ(small.totalFree(), 3 * 4096u);
}

TEST(QSXFreeSpaceTable, AllocationFailuresRefuseEntries)
{
    {
        // Set up before the table, so that the constructor's own allocation is refused. The table
        // can still be used afterwards: it has no capacity and refuses entries instead of writing
        // to a missing array.
        FailAllocations failing(nextAllocationFails());
        FSTVector table(kQSXFreeSpaceLimit);
        EXPECT_EQ(table.capacity(), 0u);
        EXPECT_EQ(table.Add({ 0, 4096 }), kIOReturnNoMemory);
        EXPECT_EQ(table.totalFree(), 0u);
    }
    FSTVector table(kQSXFreeSpaceLimit);
    // Fills the first allocation exactly, so that the next Add has to grow the array.
    for (std::uint64_t i = 0; i < FSTVector::kGrowthStep; ++i)
        ASSERT_EQ(table.Add({ i * 8192, 4096 }), kIOReturnSuccess);
    {
        FailAllocations failing(nextAllocationFails());
        EXPECT_EQ(table.Add({ 1ull << 40, 4096 }), kIOReturnNoMemory);
    }
    // A failed growth must leave the old array in place with its entries, count and total intact.
    // The last entry is read back to show that the contents survived too.
    EXPECT_EQ(table.capacity(), FSTVector::kGrowthStep);
    EXPECT_EQ(table.count(), FSTVector::kGrowthStep);
    EXPECT_EQ(table.totalFree(), FSTVector::kGrowthStep * 4096);
    EXPECT_EQ(table.entries()[FSTVector::kGrowthStep - 1], (freeSpaceTable { (FSTVector::kGrowthStep - 1) * 8192, 4096 }));
    // The refusal is not remembered: the same entry goes in as soon as memory can be had.
    EXPECT_EQ(table.Add({ 1ull << 40, 4096 }), kIOReturnSuccess);
}

TEST(QSXFreeSpaceTable, SortPutsTheLongestFirst)
{
    FSTVector table(kQSXFreeSpaceLimit);
    // The starts are plain labels that show where each entry went. The lengths are all different,
    // so the sorted order has just one right answer.
    const std::vector<freeSpaceTable> entries = { { 1, 4096 }, { 2, 65536 }, { 3, 8192 }, { 4, 1 * kMiB }, { 5, 12288 }, { 6, 512 } };
    fill(table, entries);
    table.Sort();
    EXPECT_EQ(entriesOf(table), (std::vector<freeSpaceTable> { { 4, 1 * kMiB }, { 2, 65536 }, { 5, 12288 }, { 3, 8192 }, { 1, 4096 }, { 6, 512 } }));
    // firstLength() reports the entry at the front, which is the longest one after a sort. The
    // total must not depend on the order.
    EXPECT_EQ(table.firstLength(), 1 * kMiB);
    EXPECT_EQ(table.totalFree(), 4096 + 65536 + 8192 + kMiB + 12288 + 512);
}

struct ConsumeCase {
    const char* name;
    std::vector<freeSpaceTable> entries;
    std::vector<std::uint64_t> requests; // all but the last succeed first
    std::vector<freeSpaceTable> pieces;  // of the last request
    std::vector<freeSpaceTable> after;   // the table, in its order
    // The length left in the front entry after the last request. It is 0 when that entry was used
    // up, even if later entries still have space.
    std::uint64_t firstLength;
};

// Follows requests through the table. One that the longest entry can meet takes one piece from it;
// a larger one sorts the table and takes whole entries from the front, then part of the last.
// Pieces have the exact length asked for, but entries advance in 4 KiB steps: 1000 bytes from
// 16384 leave 12288.
TEST(QSXFreeSpaceTable, ConsumeHandsOutTheLargestFirstInWhole4KUnits)
{
    const std::uint64_t A = 100 * kMiB, B = 200 * kMiB, C = 300 * kMiB;
    // In the several-pieces case 10 MiB are taken from entries of 5, 6 and 0.5 MiB. Sorted, the 6
    // MiB entry goes whole and 4 MiB come from the 5 MiB one, which keeps 1 MiB. The used entry
    // stays in front as { 0, 0 } until the next request sorts it to the back. In the last case
    // 5000 rounds up to 8192, more than the entry's 6144, so the entry becomes empty rather than
    // its length wrapping below zero.
    const ConsumeCase cases[] = {
        { "one piece moves its entry on by whole 4 KiB", { { A, 16384 } }, { 1000 }, { { A, 1000 } }, { { A + 4096, 12288 } }, 12288 },
        { "an exact fit empties the entry", { { A, 8192 } }, { 8192 }, { { A, 8192 } }, { { 0, 0 } }, 0 },
        { "the longest entry serves, not the first", { { A, 4096 }, { B, 65536 } }, { 4096 }, { { B, 4096 } },
          { { B + 4096, 61440 }, { A, 4096 } }, 61440 },
        { "several pieces: the last entry keeps the rest", { { A, 5 * kMiB }, { B, 6 * kMiB }, { C, 512 * 1024 } }, { 10 * kMiB },
          { { B, 6 * kMiB }, { A, 4 * kMiB } }, { { 0, 0 }, { A + 4 * kMiB, 1 * kMiB }, { C, 512 * 1024 } }, 0 },
        { "after several pieces the next request sorts again", { { A, 5 * kMiB }, { B, 6 * kMiB }, { C, 512 * 1024 } },
          { 10 * kMiB, 4096 }, { { A + 4 * kMiB, 4096 } }, { { A + 4 * kMiB + 4096, 1 * kMiB - 4096 }, { C, 512 * 1024 }, { 0, 0 } },
          1 * kMiB - 4096 },
        { "an unaligned last piece rounds its entry's advance", { { A, 6 * kMiB }, { B, 5 * kMiB } }, { 6 * kMiB + 1000 },
          { { A, 6 * kMiB }, { B, 1000 } }, { { 0, 0 }, { B + 4096, 5 * kMiB - 4096 } }, 0 },
        { "rounding past a short last entry empties it", { { A, 8192 }, { B, 6144 } }, { 8192 + 5000 },
          { { A, 8192 }, { B, 5000 } }, { { 0, 0 }, { 0, 0 } }, 0 },
    };
    for (const ConsumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        FSTVector table(kQSXFreeSpaceLimit);
        fill(table, c.entries);
        // Runs the requests before the last to bring the table into the state under test. Their
        // pieces are freed at the end of each turn and are not compared.
        for (std::size_t i = 0; i + 1 < c.requests.size(); ++i) {
            Pieces earlier;
            ASSERT_EQ(table.ConsumeFreeSpace(c.requests[i], &earlier.array, &earlier.count), kIOReturnSuccess);
        }
        // Taken after the earlier requests, so the bound at the end covers the last request alone.
        const std::uint64_t total = table.totalFree();
        Pieces pieces;
        ASSERT_EQ(table.ConsumeFreeSpace(c.requests.back(), &pieces.array, &pieces.count), kIOReturnSuccess);
        EXPECT_EQ(pieces.all(), c.pieces);
        EXPECT_EQ(entriesOf(table), c.after);
        EXPECT_EQ(table.firstLength(), c.firstLength);
        // The total must equal the sum of what the entries hold, so bytes lost to rounding have to
        // leave the total as well.
        std::uint64_t left = 0;
        for (const freeSpaceTable& e : c.after)
            left += e.length;
        EXPECT_EQ(table.totalFree(), left);
        // An inequality because of the rounding: in the first case 16384 - 1000 would be 15384,
        // while 12288 are left. The table may give up more than was asked for but never less, or
        // the same bytes could be handed out twice.
        EXPECT_LE(left, total - c.requests.back());
    }
}

struct RefusalCase {
    const char* name;
    std::uint64_t entryCount; // of 4096 bytes each
    std::uint64_t bytes;
    // Refuses allocations during the request, so that the array for the pieces cannot be had
    // although the table has the space.
    bool failPieceArray;
    int result;
};

// A refused request must give no pieces and take no space. Entries are compared without regard to
// order, because a request for several pieces may already have sorted the table when its array is
// refused.
TEST(QSXFreeSpaceTable, ARefusedRequestLeavesTheTableAsItWas)
{
    // The first case asks for 16385 bytes of 16384. In the second the bytes are there, but at 4096
    // to an entry they need 65536 pieces, one more than the 16-bit piece count can hold.
    const RefusalCase cases[] = {
        { "more than the total", 4, 4 * 4096 + 1, false, kIOReturnNoSpace },
        { "more than 65535 pieces", 65536, 65536 * 4096ull, false, kIOReturnNoSpace },
        { "no memory for one piece", 4, 4096, true, kIOReturnNoMemory },
        { "no memory for several pieces, after the sort", 4, 3 * 4096, true, kIOReturnNoMemory },
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        FSTVector table(kQSXFreeSpaceLimit);
        for (std::uint64_t i = 0; i < c.entryCount; ++i)
            ASSERT_EQ(table.Add({ i * 65536, 4096 }), kIOReturnSuccess);
        const std::vector<freeSpaceTable> before = sortedEntriesOf(table);
        const std::uint64_t total = table.totalFree();
        Pieces pieces;
        // A stale count with a null array, so the check for 0 below shows that the refused call
        // wrote the count itself.
        pieces.count = 7;
        {
            // The optional ties the failure to this block and to the cases that want it.
            // Allocations must work again before the retry further down.
            std::optional<FailAllocations> failing;
            if (c.failPieceArray)
                failing.emplace(everyAllocationFails());
            EXPECT_EQ(table.ConsumeFreeSpace(c.bytes, &pieces.array, &pieces.count), c.result);
        }
        EXPECT_EQ(pieces.array, nullptr);
        EXPECT_EQ(pieces.count, 0);
        EXPECT_EQ(sortedEntriesOf(table), before);
        EXPECT_EQ(table.totalFree(), total);
        // The same request, once it can be met, is served from the untouched table.
        if (c.result == kIOReturnNoMemory) {
            // The array is still null from the refused call, so the same holder can take the new
            // one without losing an allocation. The sizes in these cases are multiples of 4096, so
            // exactly c.bytes leave the total.
            ASSERT_EQ(table.ConsumeFreeSpace(c.bytes, &pieces.array, &pieces.count), kIOReturnSuccess);
            EXPECT_EQ(table.totalFree(), total - c.bytes);
        }
    }
}

// The other side of the limit in the refusal cases: 65535 pieces still fit the 16-bit count. Of
// 65536 entries one is left over, hence the 4096 bytes at the end.
TEST(QSXFreeSpaceTable, The65535thPieceIsTheLast)
{
    FSTVector table(kQSXFreeSpaceLimit);
    for (std::uint64_t i = 0; i < 65536; ++i)
        ASSERT_EQ(table.Add({ i * 65536, 4096 }), kIOReturnSuccess);
    Pieces pieces;
    ASSERT_EQ(table.ConsumeFreeSpace(65535 * 4096ull, &pieces.array, &pieces.count), kIOReturnSuccess);
    EXPECT_EQ(pieces.count, 65535);
    EXPECT_EQ(table.totalFree(), 4096u);
}

// ---- Frozen ranges ----

constexpr UInt64 kNoOffset = std::numeric_limits<UInt64>::max();

TEST(QSXFreezeMeTbl, FrozenMeansInARangeAndNotThawed)
{
    struct Probe {
        UInt64 offset;
        bool frozen;
    };
    // Ranges include their start and exclude their end: 0xFFFFF is frozen and 0x100000 is not. The
    // thawed extent cuts 0x250000 to 0x25FFFF out of the second range, with both of its neighbours
    // still frozen.
    const Probe probes[] = {
        { 0, true }, { 0xFFFFF, true }, { 0x100000, false }, { 0x1FFFFF, false }, { 0x200000, true },
        { 0x24FFFF, true }, { 0x250000, false }, { 0x25FFFF, false }, { 0x260000, true }, { 0x2FFFFF, true },
        { 0x300000, false }, { kNoOffset, false },
    };
    // On a thawed machine the ranges are recorded and sorted just the same, but isFrozen() answers
    // false for each probe. The machine's state overrides the ranges and does not replace them.
    for (bool machineFrozen : { true, false }) {
        FreezeMeTbl table(machineFrozen);
        // Marked out of order: the table keeps them by start.
        ASSERT_TRUE(table.markFrozen(0x200000, 0x300000));
        ASSERT_TRUE(table.markFrozen(0, 0x100000));
        ASSERT_TRUE(table.markThawed(0x250000, 0x260000));
        ASSERT_EQ(table.frozenCount(), 2u);
        EXPECT_EQ(table.frozenRanges()[0].start, 0u);
        EXPECT_EQ(table.frozenRanges()[1].start, 0x200000u);
        for (const Probe& p : probes) {
            SCOPED_TRACE(testing::Message() << (machineFrozen ? "frozen machine, " : "thawed machine, ") << std::hex << p.offset);
            EXPECT_EQ(table.isFrozen(p.offset), machineFrozen && p.frozen);
        }
    }
    // A frozen machine without ranges freezes nothing: being frozen has to come from a marked
    // range.
    FreezeMeTbl empty(true);
    EXPECT_FALSE(empty.isFrozen(0));
}

TEST(QSXFreezeMeTbl, ARangeBeyondThePageIsRefused)
{
    FreezeMeTbl table(true);
    // The ranges live in a single page at 16 bytes each, so a 4096-byte page holds 256. Unlike the
    // thawed extents, this array does not grow.
    ASSERT_EQ(table.frozenCapacity(), PAGE_SIZE / 16);
    // Marked downwards, so that every one moves past all before it.
    for (UInt32 i = table.frozenCapacity(); i > 0; --i)
        ASSERT_TRUE(table.markFrozen(i * 0x10000, i * 0x10000 + 0x1000));
    // The refused range would have gone in front of the others. Count, order and the highest range
    // are checked because an insertion that moved entries before it noticed the lack of room would
    // disturb them.
    EXPECT_FALSE(table.markFrozen(0, 0x1000));
    EXPECT_EQ(table.frozenCount(), table.frozenCapacity());
    EXPECT_FALSE(table.isFrozen(0));
    for (UInt32 i = 1; i < table.frozenCount(); ++i)
        EXPECT_LT(table.frozenRanges()[i - 1].start, table.frozenRanges()[i].start);
    EXPECT_TRUE(table.isFrozen(table.frozenCapacity() * 0x10000));
}

TEST(QSXFreezeMeTbl, ThawedExtentsGrowAndFailVisibly)
{
    FreezeMeTbl table(true);
    ASSERT_TRUE(table.markFrozen(0, 1ull << 40));
    // Thaws the first half of each 8 KiB and fills the array of thawed extents so far that the
    // next one needs an allocation. That is what the injected failure below relies on.
    for (UInt64 i = 0; i < 16384; ++i)
        ASSERT_TRUE(table.markThawed(i * 8192, i * 8192 + 4096));
    {
        FailAllocations failing(nextAllocationFails());
        EXPECT_FALSE(table.markThawed(1ull << 30, (1ull << 30) + 4096));
    }
    EXPECT_EQ(table.thawedCount(), 16384u);
    // A refused thaw leaves the offset frozen. The caller learns of it from the false return, and
    // the extent can be marked again later.
    EXPECT_TRUE(table.isFrozen(1ull << 30));
    EXPECT_TRUE(table.markThawed(1ull << 30, (1ull << 30) + 4096));
    EXPECT_EQ(table.thawedCount(), 16385u);
    EXPECT_FALSE(table.isFrozen(1ull << 30));
    // The last extent added before the growth is still there, and it ends after 4096 bytes: the
    // next byte is frozen again.
    EXPECT_FALSE(table.isFrozen(16383 * 8192));
    EXPECT_TRUE(table.isFrozen(16383 * 8192 + 4096));

    // The same refusal with no thawed extents yet, where the first allocation of their array fails
    // instead of a growth. The frozen range is marked beforehand so that its own work is not
    // affected.
    FreezeMeTbl unallocated(true);
    ASSERT_TRUE(unallocated.markFrozen(0, 1ull << 40));
    {
        FailAllocations failing(everyAllocationFails());
        EXPECT_FALSE(unallocated.markThawed(4096, 8192));
    }
    EXPECT_EQ(unallocated.thawedCount(), 0u);
    EXPECT_TRUE(unallocated.isFrozen(4096));
}

struct ThawedCase {
    const char* name;
    std::vector<QSXExtent> extents;
    std::vector<QSXExtent> thawed;
};

// Cuts the frozen ranges [100, 200) and [300, 400) out of the given extents and returns what is
// left in order. Extents are offset and length: { 50, 400 } covers [50, 450) and leaves [50, 100),
// [200, 300) and [400, 450). An extent whose end would overflow is cut at the largest offset.
TEST(QSXFreezeMeTbl, GetThawedKeepsWhatLiesOutsideTheFrozenRanges)
{
    const ThawedCase cases[] = {
        { "before", { { 0, 50 } }, { { 0, 50 } } },
        { "ending at a range's start", { { 50, 50 } }, { { 50, 50 } } },
        { "into a range", { { 50, 100 } }, { { 50, 50 } } },
        { "inside a range", { { 120, 30 } }, {} },
        { "inside a thawed extent of a range", { { 120, 10 } }, {} },
        { "between ranges, from one's end to the next's start", { { 200, 100 } }, { { 200, 100 } } },
        { "across both ranges", { { 50, 400 } }, { { 50, 50 }, { 200, 100 }, { 400, 50 } } },
        { "after", { { 400, 10 } }, { { 400, 10 } } },
        { "several extents, in order", { { 0, 10 }, { 150, 10 }, { 350, 100 } }, { { 0, 10 }, { 400, 50 } } },
        { "all frozen", { { 100, 100 }, { 300, 100 } }, {} },
        { "running past the end of the address space", { { 1000, kNoOffset } }, { { 1000, kNoOffset - 1000 } } },
        { "none given", {}, {} },
    };
    FreezeMeTbl table(true);
    ASSERT_TRUE(table.markFrozen(300, 400));
    ASSERT_TRUE(table.markFrozen(100, 200));
    // This thawed extent changes no result: { 120, 10 } lies exactly on it and still gives
    // nothing. getThawed() goes by the frozen ranges alone, whereas isFrozen() takes thawed
    // extents into account.
    ASSERT_TRUE(table.markThawed(120, 130));
    for (const ThawedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Values that no valid answer has, so that a call which left its outputs alone would be
        // noticed, above all when the result is empty and must be a null array with count 0.
        QSXExtent* result = reinterpret_cast<QSXExtent*>(1);
        UInt32 count = 99;
        ASSERT_EQ(table.getThawed(c.extents.data(), c.extents.size(), &result, &count), kIOReturnSuccess);
        EXPECT_EQ(std::vector<QSXExtent>(result, result + count), c.thawed);
        // The caller owns the array and frees it by the count returned. With nothing left there is
        // no array to free.
        if (count)
            IOFree(result, count * sizeof(QSXExtent));
        else
            EXPECT_EQ(result, nullptr);
    }

    FailAllocations failing(everyAllocationFails());
    // One extent with something left and one without. The first needs an array and fails; the
    // second succeeds while allocations are still refused, so an empty answer must not depend on
    // memory.
    const QSXExtent before { 0, 50 }, frozen { 100, 50 };
    QSXExtent* result = nullptr;
    UInt32 count = 0;
    EXPECT_EQ(table.getThawed(&before, 1, &result, &count), kIOReturnNoMemory);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(table.getThawed(&frozen, 1, &result, &count), kIOReturnSuccess);
    EXPECT_EQ(count, 0u);
}

std::string narrow(const UInt16* units, UInt32 count)
{
    // One char more than the text, filled with 'x', so that the check on out[count] proves the
    // conversion wrote the terminator. The resize then drops it from the returned string.
    std::string out(count + 1, 'x');
    unicharToChar(units, count, out.data());
    EXPECT_EQ(out[count], '\0');
    out.resize(count);
    return out;
}

TEST(QSXFreezeMeTbl, KeepvaultNamesAndTheirConversions)
{
    const std::string folder = "/Library/Application Support/Tessaril/Quiescor/Keepvaults/";
    // The size is in bytes, with two for each UTF-16 unit, and includes the terminating zero unit.
    // Code that takes it for a number of characters would read past the name.
    ASSERT_EQ(keepvaultFolderBytes, (folder.size() + 1) * 2);
    EXPECT_EQ(narrow(keepvaultFolder, folder.size()), folder);
    EXPECT_EQ(keepvaultFolder[folder.size()], 0);
    EXPECT_EQ(narrow(globalKeepvaultFileName, 13), "keepvault.dmg");
    EXPECT_EQ(globalKeepvaultFileName[13], 0);
    EXPECT_EQ(narrow(fileExt, 4), ".dmg");
    EXPECT_EQ(kIncrementSize, PAGE_SIZE / 16);

    // By the low byte: a unit above 0xFF loses its high byte, a char above 0x7F is not sign-extended.
    const UInt16 wide[] = { 0x0141, 'b', 0x00E9 };
    EXPECT_EQ(narrow(wide, 3), "Ab\xE9");

    struct Case {
        const char* chars;
        UInt32 mostUnits;
        std::vector<UInt16> units;
    };
    // mostUnits caps the output: "abcdef" with 4 gives four units. The 0xE9 chars must become
    // 0x00E9; sign extension would make them 0xFFE9.
    const Case cases[] = {
        { "abc", 32, { 'a', 'b', 'c' } },
        { "", 32, {} },
        { "abcdef", 4, { 'a', 'b', 'c', 'd' } },
        { "\xE9t\xE9", 32, { 0xE9, 't', 0xE9 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chars);
        UInt16 out[64];
        // A marker in each unit of the buffer, so that one written behind the reported count shows
        // up. charToUniChar() adds no terminator, unlike the conversion the other way.
        std::fill(std::begin(out), std::end(out), 0xAAAA);
        UInt32 count = 1234;
        charToUniChar(c.chars, c.mostUnits, out, &count);
        EXPECT_EQ(std::vector<UInt16>(out, out + count), c.units);
        EXPECT_EQ(out[count], 0xAAAA); // nothing written past the count
    }
}

// ---- The redirection table ----

std::vector<RDTEntry> entriesOf(const RDTVector& table) { return { table.entries(), table.entries() + table.count() }; }

// A, B and C: B follows A at home but not on the disk, so they stay apart.
void fillABC(RDTVector& table)
{
    // Added with the highest home first, so the table has to sort them. B starts at 1100 where A
    // ends, but A's data ends at 50100 and B's is at 70000.
    for (const RDTEntry& e : { RDTEntry { 2000, 90000, 100 }, RDTEntry { 1000, 50000, 100 }, RDTEntry { 1100, 70000, 50 } })
        ASSERT_EQ(table.Add(e), kIOReturnSuccess);
}

TEST(QSXRedirectionTable, ExistsInRangeFindsTheLowestOverlap)
{
    struct Case {
        UInt64 offset, length;
        SInt64 index;
    };
    // Ranges exclude their end: [0, 1000) misses A and one byte more finds it. A range over
    // several entries gives the lowest index, as 1050 + 5000 gives 0. A length of zero at a mapped
    // offset still finds the entry there, even at its first byte.
    const Case cases[] = {
        { 0, 1000, -1 }, { 0, 1001, 0 }, { 1050, 10, 0 }, { 1099, 1, 0 }, { 1050, 5000, 0 }, { 1100, 10, 1 },
        { 1150, 850, -1 }, { 1150, 851, 2 }, { 1200, 5000, 2 }, { 2099, 1, 2 }, { 2100, 10, -1 },
        { 1050, 0, 0 }, { 1000, 0, 0 }, { 0, kNoOffset, 0 }, { kNoOffset - 1, 1, -1 },
    };
    RDTVector table;
    fillABC(table);
    ASSERT_EQ(entriesOf(table), (std::vector<RDTEntry> { { 1000, 50000, 100 }, { 1100, 70000, 50 }, { 2000, 90000, 100 } }));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " + " << c.length);
        EXPECT_EQ(table.existsInRange(c.offset, c.length), c.index);
    }
}

struct CutCase {
    const char* name;
    UInt64 offset, length;
    std::vector<RedirectionTable> pieces;
};

// Pieces follow one another without gaps and add up to the request: 950 + 1200 gives 50 + 100 + 50
// + 850 + 100 + 50. Unmapped pieces have redirected equal to home. A piece that starts inside a
// mapping is moved by the same distance: 1050 lies 50 into A, so its data is at 50050.
TEST(QSXRedirectionTable, RangesAreCutAlongTheMappings)
{
    const CutCase cases[] = {
        { "no mapping", 5000, 10, { { 5000, 5000, 10, 0 } } },
        { "a mapping after the range", 900, 50, { { 900, 900, 50, 0 } } },
        { "a mapping starting inside", 900, 150, { { 900, 900, 100, 0 }, { 1000, 50000, 50, 1 } } },
        { "a mapping starting at the offset, longer", 1000, 60, { { 1000, 50000, 60, 1 } } },
        { "a mapping starting at the offset, exactly", 1000, 100, { { 1000, 50000, 100, 1 } } },
        { "a mapping starting before the offset", 1050, 20, { { 1050, 50050, 20, 1 } } },
        { "a mapping starting before and ending inside", 2050, 100, { { 2050, 90050, 50, 1 }, { 2100, 2100, 50, 0 } } },
        { "several mappings",
          950,
          1200,
          { { 950, 950, 50, 0 }, { 1000, 50000, 100, 1 }, { 1100, 70000, 50, 1 }, { 1150, 1150, 850, 0 }, { 2000, 90000, 100, 1 },
            { 2100, 2100, 50, 0 } } },
    };
    RDTVector table;
    fillABC(table);
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        RedirectionTable* pieces = nullptr;
        UInt32 count = 0;
        ASSERT_EQ(table.GetRedirectionArray(c.offset, c.length, &pieces, &count), kIOReturnSuccess);
        EXPECT_EQ(std::vector<RedirectionTable>(pieces, pieces + count), c.pieces);
        // The array belongs to the caller and is freed by the piece count. There is at least one
        // piece, because a range of length zero is refused.
        IOFree(pieces, count * sizeof(RedirectionTable));
    }

    RedirectionTable* pieces = reinterpret_cast<RedirectionTable*>(1);
    UInt32 count = 5;
    // A length of zero is an error here, while existsInRange() accepts it. The next request is
    // refused because its end would wrap past the largest 64-bit offset.
    EXPECT_EQ(table.GetRedirectionArray(1000, 0, &pieces, &count), kIOReturnBadArgument);
    EXPECT_EQ(table.GetRedirectionArray(kNoOffset - 10, 20, &pieces, &count), kIOReturnBadArgument);
    {
        FailAllocations failing(everyAllocationFails());
        EXPECT_EQ(table.GetRedirectionArray(950, 1200, &pieces, &count), kIOReturnNoMemory);
    }
    // After the failed calls the outputs are null and 0 instead of the values put in above, so a
    // caller that goes on has no stray pointer to use or free.
    EXPECT_EQ(pieces, nullptr);
    EXPECT_EQ(count, 0u);
}

struct AddCase {
    const char* name;
    std::vector<RDTEntry> before;
    RDTEntry added;
    IOReturn result;
    std::vector<RDTEntry> after;
};

TEST(QSXRedirectionTable, AddKeepsEntriesSortedApartAndJoinsNeighbours)
{
    const std::vector<RDTEntry> two = { { 1000, 50000, 100 }, { 2000, 90000, 100 } };
    // A join needs both sides to continue. { 1100, 50100, 900 } starts where the first entry ends
    // and finishes at 2000 and 51000, where the second begins, so three become one of 100 + 900 +
    // 100 = 1100. Continuing at home alone leaves the entries apart. Overlaps, empty entries and
    // wrapping ends are refused and change nothing.
    const AddCase cases[] = {
        { "between, alone", two, { 1500, 10000, 100 }, kIOReturnSuccess,
          { { 1000, 50000, 100 }, { 1500, 10000, 100 }, { 2000, 90000, 100 } } },
        { "first", two, { 0, 10000, 100 }, kIOReturnSuccess, { { 0, 10000, 100 }, { 1000, 50000, 100 }, { 2000, 90000, 100 } } },
        { "continuing the one before on both sides", two, { 1100, 50100, 100 }, kIOReturnSuccess,
          { { 1000, 50000, 200 }, { 2000, 90000, 100 } } },
        { "continuing at home only", two, { 1100, 60000, 100 }, kIOReturnSuccess,
          { { 1000, 50000, 100 }, { 1100, 60000, 100 }, { 2000, 90000, 100 } } },
        { "leading into the one after", two, { 1900, 89900, 100 }, kIOReturnSuccess, { { 1000, 50000, 100 }, { 1900, 89900, 200 } } },
        { "closing the gap between two", { { 1000, 50000, 100 }, { 2000, 51000, 100 }, { 3000, 0, 10 } }, { 1100, 50100, 900 },
          kIOReturnSuccess, { { 1000, 50000, 1100 }, { 3000, 0, 10 } } },
        { "overlapping the one before", two, { 1050, 70000, 100 }, kIOReturnBadArgument, two },
        { "overlapping the one after", two, { 1950, 70000, 100 }, kIOReturnBadArgument, two },
        { "covering one", two, { 900, 70000, 300 }, kIOReturnBadArgument, two },
        { "the same home", two, { 1000, 70000, 10 }, kIOReturnBadArgument, two },
        { "empty", two, { 1500, 70000, 0 }, kIOReturnBadArgument, two },
        { "past the end of the address space", two, { kNoOffset - 10, 70000, 100 }, kIOReturnBadArgument, two },
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.name);
        RDTVector table;
        for (const RDTEntry& e : c.before)
            ASSERT_EQ(table.Add(e), kIOReturnSuccess);
        EXPECT_EQ(table.Add(c.added), c.result);
        EXPECT_EQ(entriesOf(table), c.after);
    }
}

TEST(QSXRedirectionTable, GrowsPastItsFirstCapacity)
{
    RDTVector apart;
    ASSERT_EQ(apart.capacity(), RDTVector::kInitialCapacity);
    const UInt32 n = RDTVector::kInitialCapacity + 1;
    // Entries are 4096 long and 8192 apart at home and on the disk, so none joins and the last one
    // needs a growth.
    for (UInt32 i = 0; i < n; ++i)
        ASSERT_EQ(apart.Add({ i * 8192ull, (1ull << 40) + i * 8192ull, 4096 }), kIOReturnSuccess);
    EXPECT_EQ(apart.count(), n);
    EXPECT_EQ(apart.capacity(), RDTVector::kInitialCapacity + RDTVector::kGrowthStep);
    EXPECT_EQ(apart.entries()[n - 1], (RDTEntry { (n - 1) * 8192ull, (1ull << 40) + (n - 1) * 8192ull, 4096 }));
    EXPECT_EQ(apart.existsInRange((n - 1) * 8192ull + 100, 1), SInt64(n - 1));

    // More pieces than 16 bits count: every entry and every gap between them.
    RedirectionTable* pieces = nullptr;
    UInt32 count = 0;
    ASSERT_EQ(apart.GetRedirectionArray(0, n * 8192ull, &pieces, &count), kIOReturnSuccess);
    // Each entry is followed by a gap of 4096 bytes that becomes a piece of its own, the last gap
    // included because the range ends at n * 8192. The last entry is therefore at 2 * n - 2, not
    // at the end.
    EXPECT_EQ(count, 2 * n);
    EXPECT_EQ(pieces[2 * n - 2], (RedirectionTable { (n - 1) * 8192ull, (1ull << 40) + (n - 1) * 8192ull, 4096, 1 }));
    IOFree(pieces, count * sizeof(RedirectionTable));

    // A sequential writer's mappings join into one entry.
    RDTVector sequential;
    // Now home and redirected offsets both continue the entry before, so the same number of writes
    // takes up one entry.
    for (UInt32 i = 0; i < n; ++i)
        ASSERT_EQ(sequential.Add({ i * 4096ull, (1ull << 40) + i * 4096ull, 4096 }), kIOReturnSuccess);
    EXPECT_EQ(entriesOf(sequential), (std::vector<RDTEntry> { { 0, 1ull << 40, n * 4096ull } }));
}

// The pieces of [offset, offset + length) cut from a sorted list of apart entries, one byte-run at a time.
std::vector<RedirectionTable> cutByHand(const std::vector<RDTEntry>& sorted, UInt64 offset, UInt64 length)
{
    std::vector<RedirectionTable> pieces;
    UInt64 cur = offset;
    const UInt64 end = offset + length;
    for (const RDTEntry& e : sorted) {
        // Entries that merely touch the range count as outside. Without this test they would add
        // pieces of length zero or less.
        if (e.home + e.length <= cur || e.home >= end)
            continue;
        if (e.home > cur)
            pieces.push_back({ cur, cur, e.home - cur, 0 });
        // Clamps the entry to what is left of the range. For [1050, 1150) and the entry { 1000,
        // 50000, 100 } this is 1050 to 1100, redirected to 50050. The 50 bytes after it become the
        // home piece at the end.
        const UInt64 from = std::max(cur, e.home), to = std::min(end, e.home + e.length);
        pieces.push_back({ from, e.redirected + (from - e.home), to - from, 1 });
        cur = to;
    }
    if (cur < end)
        pieces.push_back({ cur, cur, end - cur, 0 });
    return pieces;
}

// Scattered insertions land among the latest ones and are merged into the main array in batches; every
// answer must be the one a single sorted list gives, before and after each merge.
TEST(QSXRedirectionTable, ScatteredInsertionsAnswerAsOneSortedList)
{
    RDTVector table;
    std::vector<RDTEntry> model;
    // A fixed seed makes each run use the same sequence, so a failure can be repeated. The
    // unsigned arithmetic below wraps on purpose, and the low bits are shifted out because they
    // repeat after short periods in such a generator.
    std::uint64_t state = 20261214;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    // Enough accepted entries for several merges, and not a multiple of the batch size, so the
    // checks see merged and recent entries together.
    const UInt32 n = 3 * RDTVector::kRecentCapacity + 100;
    for (UInt32 i = 0; model.size() < n; ++i) {
        // 4 KiB slots spaced 8 KiB apart, redirected never next to another: no two entries join.
        const UInt64 home = (next() % (16 * n)) * 8192;
        // i counts attempts, including refused ones, so no two entries get the same place on the
        // disk.
        const RDTEntry entry { home, (1ull << 40) + i * 8192ull, 4096 };
        // Slots have equal size and spacing, so two entries overlap just when their homes are
        // equal. A repeated home must be refused, and the model leaves it out too.
        const bool taken = std::any_of(model.begin(), model.end(), [&](const RDTEntry& e) { return e.home == home; });
        ASSERT_EQ(table.Add(entry), taken ? kIOReturnBadArgument : kIOReturnSuccess);
        if (taken)
            continue;
        const auto byHome = [](const RDTEntry& a, const RDTEntry& b) { return a.home < b.home; };
        model.insert(std::upper_bound(model.begin(), model.end(), entry, byHome), entry);
        if (model.size() % 500 != 0)
            continue;
        SCOPED_TRACE(model.size());
        for (int probe = 0; probe < 50; ++probe) {
            const UInt64 offset = (next() % (16 * n)) * 4096, length = (1 + next() % 8) * 4096;
            const auto expected = cutByHand(model, offset, length);
            RedirectionTable* pieces = nullptr;
            UInt32 count = 0;
            ASSERT_EQ(table.GetRedirectionArray(offset, length, &pieces, &count), kIOReturnSuccess);
            EXPECT_EQ(std::vector<RedirectionTable>(pieces, pieces + count), expected);
            IOFree(pieces, count * sizeof(RedirectionTable));
            const auto lowest = std::find_if(model.begin(), model.end(),
                [&](const RDTEntry& e) { return e.home < offset + length && e.home + e.length > offset; });
            // The index is the position in the whole sorted list, even while some entries are
            // still among the latest. An index into the main array alone would be too low whenever
            // a recent entry sorts before the one found.
            EXPECT_EQ(table.existsInRange(offset, length), lowest == model.end() ? -1 : SInt64(lowest - model.begin()));
        }
    }
    EXPECT_EQ(table.count(), n);
    // entries() merges what is still among the latest, so this comparison comes after count(),
    // which must be right without that.
    EXPECT_EQ(entriesOf(table), model);

    // A new entry that closes the gap between one merged into the main array and one still among the
    // latest joins both into one.
    RDTVector joined;
    ASSERT_EQ(joined.Add({ 0, 1 << 20, 4096 }), kIOReturnSuccess);
    // The call to entries() is needed for its effect, not just for the check: it moves the first
    // entry into the main array. Without it both neighbours would still be recent and the join
    // across the two arrays would go untested.
    ASSERT_EQ(joined.entries()[0].length, 4096u); // merged
    ASSERT_EQ(joined.Add({ 8192, (1 << 20) + 8192, 4096 }), kIOReturnSuccess);
    ASSERT_EQ(joined.Add({ 4096, (1 << 20) + 4096, 4096 }), kIOReturnSuccess);
    EXPECT_EQ(joined.count(), 1u);
    EXPECT_EQ(entriesOf(joined), (std::vector<RDTEntry> { { 0, 1 << 20, 12288 } }));
}

// Without memory for the summary above the main array, lookups search the array itself; the summary
// comes with the first merge that has memory for it. Answers are the same throughout.
TEST(QSXRedirectionTable, AnswersDoNotDependOnMemoryForTheSummary)
{
    RDTVector table;
    std::vector<RDTEntry> model;
    std::uint64_t state = 20261216;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    const UInt32 n = 2 * RDTVector::kRecentCapacity + 10;
    auto addScattered = [&](UInt32 until) {
        while (model.size() < until) {
            const UInt64 home = (next() % (16 * n)) * 8192;
            // Skips a taken home before it reaches the table, so each Add here must succeed.
            if (std::any_of(model.begin(), model.end(), [&](const RDTEntry& e) { return e.home == home; }))
                continue;
            // The number of entries so far gives each one its own place on the disk, 8 KiB from
            // the next, so none of them join.
            const RDTEntry entry { home, (1ull << 40) + model.size() * 8192ull, 4096 };
            ASSERT_EQ(table.Add(entry), kIOReturnSuccess);
            const auto byHome = [](const RDTEntry& a, const RDTEntry& b) { return a.home < b.home; };
            model.insert(std::upper_bound(model.begin(), model.end(), entry, byHome), entry);
        }
    };
    auto expectModel = [&] {
        for (int probe = 0; probe < 200; ++probe) {
            // Offsets and lengths are multiples of 4 KiB, half a slot, so probes start both on
            // mapped halves and in the gaps and may span several slots.
            const UInt64 offset = (next() % (16 * n)) * 4096, length = (1 + next() % 8) * 4096;
            RedirectionTable* pieces = nullptr;
            UInt32 count = 0;
            ASSERT_EQ(table.GetRedirectionArray(offset, length, &pieces, &count), kIOReturnSuccess);
            EXPECT_EQ(std::vector<RedirectionTable>(pieces, pieces + count), cutByHand(model, offset, length));
            IOFree(pieces, count * sizeof(RedirectionTable));
        }
    };
    {
        // The table's own arrays are there already; only the summary's allocation is refused.
        FailAllocations noSummary({ .failAboveBytes = 64 * 1024 });
        // The assertions inside the lambda return from the lambda only. This wrapper ends the test
        // as well, so that later steps do not run on a half-filled table.
        ASSERT_NO_FATAL_FAILURE(addScattered(n));
        // Proves that an allocation was in fact refused. If the sizes changed and the threshold
        // were no longer reached, the test would otherwise pass without trying the case it is for.
        EXPECT_GT(noSummary.failures(), 0u);
        ASSERT_NO_FATAL_FAILURE(expectModel());
    }
    // A further batch with memory available again, so that a merge takes place which can build the
    // summary. The same probes must then still agree with the model.
    ASSERT_NO_FATAL_FAILURE(addScattered(n + RDTVector::kRecentCapacity));
    ASSERT_NO_FATAL_FAILURE(expectModel());
    EXPECT_EQ(entriesOf(table), model);
}

// Writes that continue mappings already merged into the main array change it in place: an entry's
// home moves down when a write leads into it, and one of two entries goes when a write closes the gap
// between them. Every answer must follow, the main array's search included.
TEST(QSXRedirectionTable, JoinsIntoMergedEntriesAnswerAsOneSortedList)
{
    // Homes in 2 KiB units; each unit's data goes to the same place plus a fixed distance, so that
    // neighbours at home are neighbours on the disk and join.
    constexpr UInt64 kUnit = 2048, kAway = 1ull << 40;
    const UInt32 n = 3 * RDTVector::kRecentCapacity + 100;
    // One flag for each 2 KiB unit, from which the expected entries are worked out anew each time.
    // The model thus shares no joining logic with the table.
    std::vector<bool> mapped(4 * n);
    auto modelOf = [&] {
        std::vector<RDTEntry> runs;
        for (UInt64 u = 0; u < mapped.size(); ++u) {
            if (!mapped[u])
                continue;
            // Looking at home alone is enough: a fixed distance separates home and disk, so units
            // that follow each other at home do so on the disk too.
            if (!runs.empty() && runs.back().home + runs.back().length == u * kUnit)
                runs.back().length += kUnit;
            else
                runs.push_back({ u * kUnit, kAway + u * kUnit, kUnit });
        }
        return runs;
    };
    std::uint64_t state = 20261215;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    // Every fourth pair of units mapped, in scattered order: entries apart, most merged into the main array.
    std::vector<UInt64> starts;
    // Units 4i and 4i + 1 are mapped and 4i + 2 and 4i + 3 stay free, which leaves n entries with
    // 4 KiB between them.
    for (UInt64 i = 0; i < n; ++i)
        starts.push_back(i * 4);
    // A Fisher-Yates shuffle from the back: position i - 1 is swapped with one of the first i
    // positions, itself included.
    for (std::size_t i = starts.size(); i > 1; --i)
        std::swap(starts[i - 1], starts[next() % i]);
    RDTVector table;
    for (UInt64 u : starts) {
        ASSERT_EQ(table.Add({ u * kUnit, kAway + u * kUnit, 2 * kUnit }), kIOReturnSuccess);
        mapped[u] = mapped[u + 1] = true;
    }
    // Then the gaps fill one unit at a time, in scattered order.
    std::vector<UInt64> gaps;
    for (UInt64 u = 0; u < mapped.size(); ++u)
        if (!mapped[u])
            gaps.push_back(u);
    for (std::size_t i = gaps.size(); i > 1; --i)
        std::swap(gaps[i - 1], gaps[next() % i]);
    // Each free pair is filled in two steps. The first unit extends a neighbour: 4i + 2 lengthens
    // the entry before it, while 4i + 3 moves the home of the next one down by 2048. The second
    // unit closes the gap and makes two entries one. The pair at the very end has no entry after
    // it, so the n entries shrink to one.
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        const UInt64 u = gaps[i];
        ASSERT_EQ(table.Add({ u * kUnit, kAway + u * kUnit, kUnit }), kIOReturnSuccess);
        mapped[u] = true;
        // Rebuilding the model and probing is costly, so it is done once in 211 units. 211 has no
        // factor in common with the 5 used below.
        if (i % 211 != 0)
            continue;
        SCOPED_TRACE(i);
        const auto model = modelOf();
        for (int probe = 0; probe < 40; ++probe) {
            const UInt64 offset = (next() % mapped.size()) * kUnit, length = (1 + next() % 9) * kUnit;
            RedirectionTable* pieces = nullptr;
            UInt32 count = 0;
            ASSERT_EQ(table.GetRedirectionArray(offset, length, &pieces, &count), kIOReturnSuccess);
            EXPECT_EQ(std::vector<RedirectionTable>(pieces, pieces + count), cutByHand(model, offset, length));
            IOFree(pieces, count * sizeof(RedirectionTable));
        }
        EXPECT_EQ(table.count(), model.size());
        // True for every fifth checked step, that is once in 1055 units. The checks between leave
        // the latest entries unmerged, so lookups are tried in that state too.
        if (i % 5 == 0) // reading the whole table merges the latest entries: also between merges
            EXPECT_EQ(entriesOf(table), model);
    }
    EXPECT_EQ(entriesOf(table), (std::vector<RDTEntry> { { 0, kAway, mapped.size() * kUnit } }));
}

TEST(QSXRedirectionTable, AllocationFailuresRefuseEntries)
{
    {
        // Made before the table so that its first allocation is refused. A table left without
        // capacity must still answer: adding is refused and a lookup finds nothing.
        FailAllocations failing(nextAllocationFails());
        RDTVector table;
        EXPECT_EQ(table.capacity(), 0u);
        EXPECT_EQ(table.Add({ 0, 4096, 4096 }), kIOReturnNoMemory);
        EXPECT_EQ(table.existsInRange(0, 4096), -1);
    }
    RDTVector table;
    // Fills the first capacity exactly with entries that cannot join, so the next separate entry
    // has to grow the table.
    for (UInt32 i = 0; i < RDTVector::kInitialCapacity; ++i)
        ASSERT_EQ(table.Add({ i * 8192ull, (1ull << 40) + i * 8192ull, 4096 }), kIOReturnSuccess);
    const UInt64 next = RDTVector::kInitialCapacity * 8192ull;
    {
        FailAllocations failing(nextAllocationFails());
        EXPECT_EQ(table.Add({ next, 4096, 4096 }), kIOReturnNoMemory);
        // Joining a neighbour needs no room.
        const UInt64 last = (RDTVector::kInitialCapacity - 1) * 8192ull;
        // The write continues the last entry at home and on the disk, so it lengthens that entry
        // from 4096 to 4196 although the table is full and has just failed to grow.
        EXPECT_EQ(table.Add({ last + 4096, (1ull << 40) + last + 4096, 100 }), kIOReturnSuccess);
        EXPECT_EQ(table.entries()[RDTVector::kInitialCapacity - 1].length, 4196u);
    }
    EXPECT_EQ(table.count(), RDTVector::kInitialCapacity);
    EXPECT_EQ(table.existsInRange(next, 4096), -1);
    // The entry refused before is accepted now, which shows that the failed attempt left nothing
    // behind to overlap with. The lengthened neighbour ends well before it.
    EXPECT_EQ(table.Add({ next, 4096, 4096 }), kIOReturnSuccess);
    EXPECT_EQ(table.existsInRange(next, 4096), SInt64(RDTVector::kInitialCapacity));
}

} // namespace
