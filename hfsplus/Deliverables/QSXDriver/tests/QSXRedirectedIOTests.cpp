// Redirected I/O on a frozen disk: what the file system reads back, what reaches the image's blocks,
// what the free space and the mapping table become, in both completion modes and under concurrency.
#include "QSXDriver.h"
#include "QSXDriverConstants.h"
#include "QSXKernelFixture.h"

#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/tests/StorageTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

using namespace qsx::kernel;
using namespace qsx::kernel::testing;
using qsx::driver::testing::driverPersonality;

// Puts hand-built tables into a running instance as start-up would, and gives the instance's own back.
struct QSXDriverTestAccess {
    using Driver = com_tessaril_driver_QSXDriver;

    // What freeze took out of the instance, so that restore can put it back. The two flags record
    // which locks freeze had to make itself; restore frees only those.
    struct Saved {
        bool madeTableLock = false;
        bool madeGateLock = false;
        FreezeMeTbl* freezeTable = nullptr;
        FSTVector* freeSpace = nullptr;
        RDTVector* redirection = nullptr;
        bool redirectionActive = false;
        bool gateClosed = true;
    };

    // Hands both tables over: restore deletes them, so the caller must not. The returned Saved
    // belongs to this one swap and has to go to restore exactly once, since a second restore would
    // delete the instance's own tables.
    static Saved freeze(Driver& driver, FreezeMeTbl* table, FSTVector* freeSpace)
    {
        Saved saved;
        if (!driver.tableLock) {
            driver.tableLock = IORecursiveLockAlloc();
            saved.madeTableLock = true;
        }
        if (!driver.startGateLock) {
            driver.startGateLock = IOLockAlloc();
            saved.madeGateLock = true;
        }
        // All table pointers and the active flag change under one hold of the table lock, so code
        // that takes the lock sees either the old set or the new one, not a mixture.
        IORecursiveLockLock(driver.tableLock);
        saved.freezeTable = driver.freezeTable;
        saved.freeSpace = driver.freeSpace;
        saved.redirection = driver.redirection;
        saved.redirectionActive = driver.redirectionActive;
        driver.freezeTable = table;
        driver.freeSpace = freeSpace;
        // Each freeze starts without mappings; the table is made here and not by the caller, and
        // restore deletes it with the other two.
        driver.redirection = new RDTVector();
        driver.redirectionActive = true;
        IORecursiveLockUnlock(driver.tableLock);
        // The flag is cleared under the gate's lock before the wake-up, so a sleeper that checks
        // it again finds the gate open. The last argument, false, wakes every sleeper and not just
        // one.
        IOLockLock(driver.startGateLock);
        saved.gateClosed = driver.startGateClosed;
        driver.startGateClosed = false;
        IOLockWakeup(driver.startGateLock, &driver.startGateClosed, false);
        IOLockUnlock(driver.startGateLock);
        return saved;
    }

    // Only once every request has completed.
    static void restore(Driver& driver, const Saved& saved)
    {
        // What is deleted is whatever the driver holds now, that is, the tables freeze installed;
        // the saved ones go back in their place. No lock is taken here, hence the condition above.
        delete driver.freezeTable;
        delete driver.freeSpace;
        delete driver.redirection;
        driver.freezeTable = saved.freezeTable;
        driver.freeSpace = saved.freeSpace;
        driver.redirection = saved.redirection;
        driver.redirectionActive = saved.redirectionActive;
        driver.startGateClosed = saved.gateClosed;
        // A lock made by freeze is freed and its pointer cleared, so that the next freeze on the
        // same instance sees none and makes a new one.
        if (saved.madeTableLock) {
            IORecursiveLockFree(driver.tableLock);
            driver.tableLock = nullptr;
        }
        if (saved.madeGateLock) {
            IOLockFree(driver.startGateLock);
            driver.startGateLock = nullptr;
        }
    }

    // Sets the flag without the table lock, so call it only while no request is in flight.
    static void setRedirectionActive(Driver& driver, bool active) { driver.redirectionActive = active; }
    static IORecursiveLock* tableLock(Driver& driver) { return driver.tableLock; }
};

namespace {

using Driver = com_tessaril_driver_QSXDriver;

constexpr UInt64 KiB = 1024;
constexpr UInt64 MiB = 1024 * KiB;

// Offsets in the boot partition: all of it is frozen except one Keepvault extent, and its free blocks
// are one extent near its end.
constexpr UInt64 kFrozenSize = 1 * MiB;
// The thawed 64 KiB lie in the middle of the frozen range, so that requests can cross a boundary
// on either side.
constexpr UInt64 kThawedStart = 512 * KiB;
constexpr UInt64 kThawedEnd = 576 * KiB;
// 768 + 256 KiB is exactly the 1 MiB of kFrozenSize: redirected data lands inside the frozen
// partition itself. The tests' own writes stay below 768 KiB, clear of these blocks.
constexpr UInt64 kFreeStart = 768 * KiB;
constexpr UInt64 kFreeSize = 256 * KiB;

// Test data in which misplaced sectors show. 512 * 13 is a multiple of 256, so without the i >> 9
// term every sector would be the same; with it each starts one higher. With seed 1, byte 0 is 1,
// byte 1 is 14 and byte 512 is 2. The pattern repeats only after 128 KiB.
std::vector<UInt8> filled(size_t length, UInt8 seed)
{
    std::vector<UInt8> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<UInt8>(seed + i * 13 + (i >> 9));
    return bytes;
}

// Takes the first vector by value and appends to that copy, so the caller's data stays as it was.
std::vector<UInt8> concat(std::vector<UInt8> a, const std::vector<UInt8>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The range has to lie within the vector; nothing checks it.
std::vector<UInt8> slice(const std::vector<UInt8>& bytes, size_t from, size_t length)
{
    return std::vector<UInt8>(bytes.begin() + from, bytes.begin() + from + length);
}

// Boots the driver on a three-partition disk, then swaps hand-built tables into it, so each test
// knows exactly which bytes are frozen, thawed and free. Offsets given to the helpers count from
// the start of the boot partition, except in writeToDriver; the driver's tables and the pieces it
// returns use whole-disk offsets, m_base higher.
class RedirectedIOTest : public PartitionedDiskTest, public ::testing::WithParamInterface<CompletionMode> {
protected:
    void SetUp() override
    {
        // StorageTest's set-up is called by name because the disk is made and attached in
        // bootDriver, after the driver's personality has been added to the catalogue.
        StorageTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(bootDriver());
        // Set after start-up has finished, so the parameter governs the requests the test makes.
        setCompletionMode(GetParam());
        ASSERT_NO_FATAL_FAILURE(freeze());
    }
    void TearDown() override
    {
        // The tables go back while the driver still exists; only then may the base class take the
        // disk down. The driver's class-wide state is reset last, so that the next test does not
        // inherit it.
        thaw();
        PartitionedDiskTest::TearDown();
        Driver::resetSharedState();
    }

    void bootDriver()
    {
        addPersonality(driverPersonality());
        // The image is made only the first time. The restart test calls bootDriver again and has
        // to find the bytes the earlier run left on the disk.
        if (m_disk.path.empty())
            m_disk = makeDisk(imagePath("disk.img"), 4 * MiB, hfs::PartitionScheme::GPT,
                { { hfs::kGptEfiSystemType, 64 * KiB, "EFI", "" },
                    { hfs::kGptHfsPlusType, kFrozenSize, "Macintosh HD", "" },
                    { hfs::kGptHfsPlusType, 0, "Data", "" } });
        ASSERT_NO_FATAL_FAILURE(attachPartitionedDisk());
        // The provider of the whole-disk media is the block storage driver that matched; the cast
        // gives null if it is not the one under test.
        m_driver = OSDynamicCast(Driver, media("disk0")->getProvider());
        ASSERT_NE(m_driver, nullptr);
        // Start-up runs to its end (its waits are on the virtual clock) before the tables are replaced.
        for (int step = 0; step < 1500 && !m_driver->isRegistered(); ++step) {
            m_clock.waitUntilIdle();
            m_clock.advance(100'000'000);
        }
        // The loop gives up after 1500 steps, so a start-up that never ends fails here and does
        // not hang the test.
        ASSERT_TRUE(m_driver->isRegistered());
        // The partition's first byte on the whole disk, needed wherever a partition offset meets
        // the driver's tables or the raw image.
        m_base = m_partition->getBase();
        // A plain service stands in as the client of the requests; thaw releases it.
        m_client = OSTypeAlloc(IOService);
        ASSERT_TRUE(m_client->init());
    }

    void freeze()
    {
        auto* table = new FreezeMeTbl(true);
        // The order matters: the whole partition is frozen first, then the Keepvault extent is cut
        // out of it. The other way round, freezing would cover the extent again.
        ASSERT_TRUE(table->markFrozen(m_base, m_base + kFrozenSize));
        ASSERT_TRUE(table->markThawed(m_base + kThawedStart, m_base + kThawedEnd));
        auto* freeSpace = new FSTVector(kQSXFreeSpaceLimit);
        ASSERT_EQ(freeSpace->Add({ m_base + kFreeStart, kFreeSize }), kIOReturnSuccess);
        freeSpace->Sort();
        m_saved = QSXDriverTestAccess::freeze(*m_driver, table, freeSpace);
        // Set only after the swap, so that thaw does not restore from an m_saved that was never
        // filled.
        m_frozen = true;
    }

    // Can be called twice: the restart test calls it before shutting down, and TearDown calls it
    // again. The flag and the null client make the second call do nothing for what is already
    // undone.
    void thaw()
    {
        if (m_frozen)
            QSXDriverTestAccess::restore(*m_driver, m_saved);
        m_frozen = false;
        if (m_client)
            m_client->release();
        m_client = nullptr;
    }

    // Through the partition, as the file system does.
    IOReturn writeAt(UInt64 offset, const std::vector<UInt8>& data)
    {
        // The descriptor needs a writable address, so it is built on a copy of the const data; the
        // copy outlives the synchronous write.
        std::vector<UInt8> copy = data;
        IOMemoryDescriptor* out = IOMemoryDescriptor::withAddress(copy.data(), copy.size(), kIODirectionOut);
        UInt64 actual = 0;
        const IOReturn status = m_partition->write(m_client, offset, out, nullptr, &actual);
        // Checked after failed writes too: every prepare of the buffer must have been matched by a
        // complete, whichever way the request ended.
        EXPECT_EQ(prepareCount(out), 0u);
        if (status == kIOReturnSuccess)
            EXPECT_EQ(actual, data.size());
        out->release();
        return status;
    }
    std::vector<UInt8> readAt(UInt64 offset, size_t length)
    {
        // The buffer starts as zeros, so a read that moves too little shows up in the comparison
        // as well as in the byte count.
        std::vector<UInt8> bytes(length);
        IOMemoryDescriptor* in = IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionIn);
        UInt64 actual = 0;
        EXPECT_EQ(m_partition->read(m_client, offset, in, nullptr, &actual), kIOReturnSuccess);
        EXPECT_EQ(actual, length);
        EXPECT_EQ(prepareCount(in), 0u);
        in->release();
        return bytes;
    }
    // Straight to the driver at whole-disk offsets, past the media's own checks.
    Outcome writeToDriver(UInt64 diskOffset, std::vector<UInt8>& bytes)
    {
        // The write is asynchronous, so waitForRequest collects the status, the byte count and the
        // number of completions. Exactly one completion is demanded here, for failed requests as
        // well; the descriptor is released only after it.
        IOMemoryDescriptor* out = IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionOut);
        const Outcome outcome = waitForRequest(m_clock, [&](IOStorageCompletion* completion) {
            m_driver->write(m_client, diskOffset, out, nullptr, completion);
        });
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(prepareCount(out), 0u);
        out->release();
        return outcome;
    }

    std::vector<UInt8> image(UInt64 offset, size_t length) const
    {
        // Reads the image file behind the driver's back, so it shows what is physically at the
        // home blocks, whatever is mapped there.
        return readImage(m_disk.path, m_base + offset, length);
    }
    std::vector<UInt8> frozenContent(UInt64 offset, size_t length) const
    {
        // The pattern depends on the whole-disk offset, which is why m_base is added: a sector
        // read from the wrong place does not match.
        return patternBytes(m_base + offset, length);
    }
    UInt64 totalFree() const { return m_driver->getFreeSpaceTable()->totalFree(); }

    // The pieces [offset, offset + length) of the partition is cut into.
    std::vector<RedirectionTable> pieces(UInt64 offset, UInt64 length)
    {
        // The driver allocates the array and the caller frees it, with the same size it was made
        // with: count entries. With no array and a count of 0 the result is an empty vector.
        RedirectionTable* array = nullptr;
        UInt32 count = 0;
        EXPECT_EQ(m_driver->getRedirectionArrayForBytes(m_base + offset, length, &array, &count), kIOReturnSuccess);
        std::vector<RedirectionTable> result(array, array + count);
        if (array)
            IOFree(array, count * sizeof(RedirectionTable));
        return result;
    }

    // Not retained here, so it is valid only while the disk is attached; bootDriver sets it anew
    // after a restart.
    Driver* m_driver = nullptr;
    IOService* m_client = nullptr;
    UInt64 m_base = 0;
    // Meaningful only while m_frozen is true.
    QSXDriverTestAccess::Saved m_saved;
    bool m_frozen = false;
};

TEST_P(RedirectedIOTest, WrittenDataReadsBackWhileTheFrozenBlocksKeepTheirContent)
{
    const auto data = filled(8 * KiB, 1);
    ASSERT_EQ(writeAt(16 * KiB, data), kIOReturnSuccess);
    EXPECT_EQ(readAt(16 * KiB, 8 * KiB), data);
    EXPECT_EQ(readAt(12 * KiB, 4 * KiB), frozenContent(12 * KiB, 4 * KiB));
    EXPECT_EQ(image(16 * KiB, 8 * KiB), frozenContent(16 * KiB, 8 * KiB));
    // 256 - 8 = 248 KiB are left: the write took exactly its own length.
    EXPECT_EQ(totalFree(), kFreeSize - 8 * KiB);

    const auto mapped = pieces(16 * KiB, 8 * KiB);
    // The free space is one extent, so the whole 8 KiB fit behind a single mapping.
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_TRUE(mapped[0].isRedirected);
    // A piece's redirected offset already counts from the start of the disk, so readImage is used
    // directly; image() would add m_base a second time.
    EXPECT_EQ(readImage(m_disk.path, mapped[0].redirected, 8 * KiB), data);

    // A second write goes to the same blocks and takes no free space.
    const auto again = filled(8 * KiB, 77);
    ASSERT_EQ(writeAt(16 * KiB, again), kIOReturnSuccess);
    EXPECT_EQ(readAt(16 * KiB, 8 * KiB), again);
    EXPECT_EQ(totalFree(), kFreeSize - 8 * KiB);
    EXPECT_EQ(readImage(m_disk.path, mapped[0].redirected, 8 * KiB), again);
    EXPECT_EQ(image(16 * KiB, 8 * KiB), frozenContent(16 * KiB, 8 * KiB));
}

TEST_P(RedirectedIOTest, AWriteOverTheEndOfAMappingMapsOnlyTheRest)
{
    // The first write covers 16 to 24 KiB, the second 20 to 28. The 4 KiB they share go to blocks
    // already mapped, and only 24 to 28 KiB need new ones: 8 + 4 = 12 KiB taken in all.
    const auto first = filled(8 * KiB, 3);
    const auto second = filled(8 * KiB, 151);
    ASSERT_EQ(writeAt(16 * KiB, first), kIOReturnSuccess);
    ASSERT_EQ(writeAt(20 * KiB, second), kIOReturnSuccess);
    EXPECT_EQ(totalFree(), kFreeSize - 12 * KiB);
    EXPECT_EQ(readAt(16 * KiB, 12 * KiB), concat(slice(first, 0, 4 * KiB), second));
    EXPECT_EQ(image(16 * KiB, 12 * KiB), frozenContent(16 * KiB, 12 * KiB));

    // The read is cut along both mappings; together they tile the range, every byte redirected.
    UInt64 at = m_base + 16 * KiB;
    for (const auto& piece : pieces(16 * KiB, 12 * KiB)) {
        EXPECT_TRUE(piece.isRedirected);
        EXPECT_EQ(piece.home, at);
        at += piece.length;
    }
    // Without this check a list that stopped early, or an empty one, would pass the loop.
    EXPECT_EQ(at, m_base + 28 * KiB);
}

// Writes are split where frozen and thawed bytes meet: the thawed parts land in place (they survive a
// restart), the frozen parts are mapped; a Keepvault extent is never mapped.
TEST_P(RedirectedIOTest, WritesAreSplitWhereFrozenAndThawedBytesMeet)
{
    struct Case {
        const char* name;
        UInt64 offset;
        UInt64 length;
        UInt64 mapped; // bytes that take free space
    };
    // The last case runs from 504 to 584 KiB: 80 KiB, of which 64 are thawed and 8 on each side
    // are frozen, so 16 KiB are mapped. The third runs from 572 to 588 KiB, with 4 KiB thawed and
    // 12 frozen.
    const Case cases[] = {
        { "inside the thawed extent", kThawedStart + 4 * KiB, 8 * KiB, 0 },
        { "frozen into thawed", kThawedStart - 4 * KiB, 16 * KiB, 4 * KiB },
        { "thawed into frozen", kThawedEnd - 4 * KiB, 16 * KiB, 12 * KiB },
        { "across the whole thawed extent", kThawedStart - 8 * KiB, kThawedEnd - kThawedStart + 16 * KiB, 16 * KiB },
    };
    UInt8 seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on tables of its own.
        QSXDriverTestAccess::restore(*m_driver, m_saved);
        ASSERT_NO_FATAL_FAILURE(freeze());
        // A new seed per case, because thawed bytes written by an earlier case stay in the image
        // and must not pass for this one's.
        const auto data = filled(c.length, seed += 40);
        const UInt64 freeBefore = totalFree();
        ASSERT_EQ(writeAt(c.offset, data), kIOReturnSuccess);
        EXPECT_EQ(freeBefore - totalFree(), c.mapped);
        EXPECT_EQ(readAt(c.offset, c.length), data);
        // Every boundary in the cases is a multiple of 512, so each sector is wholly thawed or
        // wholly frozen and can be judged by its first byte.
        for (UInt64 at = c.offset; at < c.offset + c.length; at += 512) {
            const bool thawed = at >= kThawedStart && at < kThawedEnd;
            const auto expected = thawed ? slice(data, at - c.offset, 512) : frozenContent(at, 512);
            ASSERT_EQ(image(at, 512), expected) << "at " << at;
        }
        for (const auto& piece : pieces(c.offset, c.length)) {
            const bool thawed = piece.home >= m_base + kThawedStart && piece.home < m_base + kThawedEnd;
            EXPECT_EQ(piece.isRedirected, !thawed) << "piece at " << piece.home - m_base;
        }
    }
}

// The media refuses unaligned requests itself; the driver, called directly, refuses them before
// anything is mapped.
TEST_P(RedirectedIOTest, UnalignedRequestsToFrozenBytesFailWithNoSpaceAndMapNothing)
{
    struct Case {
        const char* name;
        UInt64 offset;
        UInt64 length;
    };
    const Case cases[] = {
        { "offset", 16 * KiB + 100, 8 * KiB },
        { "length", 16 * KiB, 8 * KiB + 100 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UInt8> data = filled(c.length, 9);
        // Sent past the media, whose own alignment check would otherwise answer first.
        EXPECT_EQ(writeToDriver(m_base + c.offset, data).status, kIOReturnNoSpace);
        EXPECT_EQ(totalFree(), kFreeSize);
        EXPECT_EQ(m_driver->getRedirectionTable()->count(), 0u);
    }
    // 12 KiB are compared because the shifted request ends 100 bytes beyond 24 KiB.
    EXPECT_EQ(image(16 * KiB, 12 * KiB), frozenContent(16 * KiB, 12 * KiB));
}

TEST_P(RedirectedIOTest, TrimsReachOnlyRedirectedBlocksAndThawedBytes)
{
    // Two mappings whose redirected blocks are neighbours though their home ranges are not.
    ASSERT_EQ(writeAt(16 * KiB, filled(4 * KiB, 1)), kIOReturnSuccess);
    ASSERT_EQ(writeAt(32 * KiB, filled(4 * KiB, 2)), kIOReturnSuccess);
    // at() throws on an empty list, where an index would read out of bounds.
    const UInt64 redirected = pieces(16 * KiB, 4 * KiB).at(0).redirected;
    ASSERT_EQ(pieces(32 * KiB, 4 * KiB).at(0).redirected, redirected + 4 * KiB);
    // The freeze table covers the boot partition only, so bytes of the third partition count as
    // thawed and their trim passes through unchanged.
    const UInt64 dataBase = media("disk0s3")->getBase();

    struct Case {
        const char* name;
        std::vector<IOStorageExtent> extents;
        std::vector<DiskTrim> reached;
    };
    // In the second case the trim covers 12 to 40 KiB, and only the mapped 16 to 20 and 32 to 36
    // KiB reach the disk. Their redirected blocks touch, so one trim of 8 KiB is expected, not two
    // of 4. In the third, the thawed extent comes out first although it was given second.
    const std::vector<Case> cases = {
        { "frozen without a mapping", { { m_base + 64 * KiB, 64 * KiB } }, {} },
        { "mapped, merged", { { m_base + 12 * KiB, 28 * KiB } }, { { redirected, 8 * KiB } } },
        { "thawed first, then mapped",
            { { m_base + 16 * KiB, 4 * KiB }, { dataBase, 8 * KiB }, { m_base + 32 * KiB, 4 * KiB } },
            { { dataBase, 8 * KiB }, { redirected, 8 * KiB } } },
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IOStorageExtent> extents = c.extents;
        EXPECT_EQ(m_driver->unmap(m_client, extents.data(), static_cast<UInt32>(extents.size()), 0), kIOReturnSuccess);
        // The device's log keeps growing, so each case compares only the entries after those
        // already seen.
        const auto log = m_device->trimLog();
        ASSERT_GE(log.size(), seen);
        EXPECT_EQ(std::vector<DiskTrim>(log.begin() + seen, log.end()), c.reached);
        seen = log.size();
    }
    // The mappings stay: the data written this start still reads back.
    EXPECT_EQ(readAt(16 * KiB, 4 * KiB), filled(4 * KiB, 1));
}

TEST_P(RedirectedIOTest, ExhaustedFreeSpaceFailsTheWholeWriteAndMapsNothingOfIt)
{
    // These 8 KiB are mapped beforehand and lie inside the range of the failing write, so the test
    // also sees whether that write disturbed an existing mapping.
    const auto kept = filled(8 * KiB, 5);
    ASSERT_EQ(writeAt(100 * KiB, kept), kIOReturnSuccess);
    const UInt64 freeBefore = totalFree();
    const UInt32 mappingsBefore = m_driver->getRedirectionTable()->count();

    // 256 KiB of it is unmapped, more than the 248 KiB left.
    EXPECT_EQ(writeAt(96 * KiB, filled(264 * KiB, 6)), kIOReturnNoSpace);
    EXPECT_EQ(totalFree(), freeBefore);
    EXPECT_EQ(m_driver->getRedirectionTable()->count(), mappingsBefore);
    EXPECT_EQ(image(96 * KiB, 264 * KiB), frozenContent(96 * KiB, 264 * KiB));
    auto expected = frozenContent(96 * KiB, 264 * KiB);
    // The kept data starts at 100 KiB, 4 KiB into a range that starts at 96.
    std::copy(kept.begin(), kept.end(), expected.begin() + 4 * KiB);
    EXPECT_EQ(readAt(96 * KiB, 264 * KiB), expected);

    // What is left is still handed out.
    const auto fits = filled(freeBefore, 7);
    // 248 KiB from 200 KiB on end at 448, below the thawed extent, so every byte needs a mapping
    // and the free space is used up to the last block.
    ASSERT_EQ(writeAt(200 * KiB, fits), kIOReturnSuccess);
    EXPECT_EQ(totalFree(), 0u);
    EXPECT_EQ(readAt(200 * KiB, fits.size()), fits);
}

TEST_P(RedirectedIOTest, ConcurrentWritesToOneUnmappedRangeMapItOnce)
{
    constexpr int kThreads = 8;
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread fills its buffer with one value of its own, 0x10 to 0x17, so any byte
            // read back can be traced to a writer.
            std::vector<UInt8> data(64 * KiB, static_cast<UInt8>(0x10 + t));
            IOMemoryDescriptor* out = IOMemoryDescriptor::withAddress(data.data(), data.size(), kIODirectionOut);
            if (m_partition->write(m_client, 128 * KiB, out, nullptr) != kIOReturnSuccess)
                ++failures;
            out->release();
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    // Had two threads each mapped the range, more than 64 KiB would be gone.
    EXPECT_EQ(totalFree(), kFreeSize - 64 * KiB);
    const auto mapped = pieces(128 * KiB, 64 * KiB);
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_TRUE(mapped[0].isRedirected);
    // The writes may finish in any order and may mix, so no winner is expected, only that each
    // byte came from one of the threads.
    for (UInt8 byte : readAt(128 * KiB, 64 * KiB))
        ASSERT_TRUE(byte >= 0x10 && byte < 0x10 + kThreads);
}

TEST_P(RedirectedIOTest, EightThreadsWriteAndReadTheirOwnRanges)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 6;
    std::atomic<int> mismatches { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each range straddles the thawed extent's start or lies in frozen bytes.
            const UInt64 offset = t < 4 ? kThawedStart - 16 * KiB + t * 8 * KiB - 2 * KiB : 32 * KiB + t * 24 * KiB;
            // Threads 0 to 3 work at 494, 502, 510 and 518 KiB, 6 KiB each; the third crosses the
            // boundary at 512 and the fourth lies past it. Threads 4 to 7 start at 128 KiB, 24
            // apart. No two ranges overlap, so each thread must read back its own data.
            for (int round = 0; round < kRounds; ++round) {
                // The seeds, at most 7 * 31 + 5 = 222, differ for every thread and round, so data
                // of an earlier round does not pass for the current one.
                std::vector<UInt8> data = filled(6 * KiB, static_cast<UInt8>(t * 31 + round));
                std::vector<UInt8> back(data.size());
                IOMemoryDescriptor* out = IOMemoryDescriptor::withAddress(data.data(), data.size(), kIODirectionOut);
                IOMemoryDescriptor* in = IOMemoryDescriptor::withAddress(back.data(), back.size(), kIODirectionIn);
                if (m_partition->write(m_client, offset, out, nullptr) != kIOReturnSuccess
                    || m_partition->read(m_client, offset, in, nullptr) != kIOReturnSuccess || back != data)
                    ++mismatches;
                out->release();
                in->release();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, 0);
    // Covers the ranges of threads 4 to 7, which end at 206 KiB: all frozen, so none of their data
    // may show at home.
    EXPECT_EQ(image(32 * KiB, 256 * KiB), frozenContent(32 * KiB, 256 * KiB));
}

// A request cut in two: the failure of either sub-request reaches the caller, once, with the bytes the
// other moved.
TEST_P(RedirectedIOTest, AFailedSubRequestFailsTheRequestOnceWithTheBytesMoved)
{
    struct Case {
        const char* name;
        UInt64 faultAt; // whole-disk offset
        UInt64 bytesMoved;
    };
    // The frozen 4 KiB go to the front of the free extent, the thawed 12 KiB home.
    const Case cases[] = {
        { "redirected part", m_base + kFreeStart, 12 * KiB },
        { "part in place", m_base + kThawedStart, 4 * KiB },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the second case the fault covers only the first 4 of the 12 thawed KiB, yet that
        // whole sub-request counts as not moved; just the redirected 4 KiB are reported.
        m_device->injectFault(DiskFaultKind::Write, c.faultAt, 4 * KiB);
        std::vector<UInt8> data = filled(16 * KiB, 11);
        const Outcome outcome = writeToDriver(m_base + kThawedStart - 4 * KiB, data);
        EXPECT_EQ(outcome.status, kIOReturnIOError);
        EXPECT_EQ(outcome.actual, c.bytesMoved);
        m_device->clearFaults();
    }
}

TEST_P(RedirectedIOTest, FailuresWhileIssuingLeaveDescriptorsBalanced)
{
    {
        // The sub-descriptor of the part in place cannot be made.
        setSubRangeFailure([](IOByteCount offset, IOByteCount) { return offset == 4 * KiB; });
        std::vector<UInt8> data = filled(16 * KiB, 12);
        EXPECT_EQ(writeToDriver(m_base + kThawedStart - 4 * KiB, data).status, kIOReturnNoSpace);
        setSubRangeFailure({});
        EXPECT_EQ(image(kThawedStart, 12 * KiB), frozenContent(kThawedStart, 12 * KiB));
    }
    // Each allocation of a request in turn fails; every request completes once, and succeeds or
    // fails with NoSpace, its descriptor balanced.
    int failed = 0;
    // Ends at the first nth beyond the number of allocations a request makes, when nothing was
    // made to fail; 64 is only an upper bound.
    for (std::uint64_t nth = 1; nth < 64; ++nth) {
        SCOPED_TRACE(nth);
        std::vector<UInt8> data = filled(4 * KiB, static_cast<UInt8>(nth));
        // A fresh frozen block each time, so that every request has to make a mapping and does not
        // reuse one. At most 63 * 4 = 252 KiB are needed, which fits the free space even beside
        // the 4 KiB of the block above.
        const UInt64 offset = m_base + nth * 4 * KiB;
        Outcome outcome;
        bool reached = false;
        {
            // The inner scope ends the failures before the outcome is judged.
            FailAllocations failing({ nth, std::nullopt });
            outcome = writeToDriver(offset, data);
            reached = failing.failures() > 0;
        }
        if (!reached)
            break;
        EXPECT_TRUE(outcome.status == kIOReturnSuccess || outcome.status == kIOReturnNoSpace);
        failed += outcome.status != kIOReturnSuccess;
    }
    // Guards against a loop in which every request succeeded and no failure path was tried.
    EXPECT_GT(failed, 0);
}

TEST_P(RedirectedIOTest, OnceNoMappingCanBeMadeWritesFailButReadsFollowTheMappings)
{
    const auto data = filled(8 * KiB, 21);
    ASSERT_EQ(writeAt(16 * KiB, data), kIOReturnSuccess);
    // From here every write is refused, even where no new mapping is needed: to the range already
    // mapped and to the thawed extent.
    QSXDriverTestAccess::setRedirectionActive(*m_driver, false);
    EXPECT_EQ(writeAt(16 * KiB, filled(8 * KiB, 22)), kIOReturnNoSpace);
    EXPECT_EQ(writeAt(kThawedStart, filled(8 * KiB, 23)), kIOReturnNoSpace);
    EXPECT_EQ(readAt(16 * KiB, 8 * KiB), data);
    EXPECT_EQ(image(kThawedStart, 8 * KiB), frozenContent(kThawedStart, 8 * KiB));
}

TEST_P(RedirectedIOTest, ATableThatCannotGrowEndsRedirectionAndKeepsWhatWasMapped)
{
    const auto data = filled(8 * KiB, 24);
    ASSERT_EQ(writeAt(16 * KiB, data), kIOReturnSuccess);
    // The table is filled to its capacity with mappings far past the disk, none adjacent to another.
    constexpr UInt64 kFar = 1024 * MiB;
    RDTVector* table = m_driver->getRedirectionTable();
    // The test edits the table directly, so it holds the lock the driver uses for it.
    IORecursiveLockLock(QSXDriverTestAccess::tableLock(*m_driver));
    // Homes are 1024 bytes apart and 512 long, so neighbours leave a gap and cannot be joined;
    // each Add therefore raises the count and the loop reaches the capacity.
    for (UInt64 i = 0; table->count() < table->capacity(); ++i)
        ASSERT_EQ(table->Add({ kFar + 2 * i * 512, kFar + 4 * i * 512, 512 }), kIOReturnSuccess);
    IORecursiveLockUnlock(QSXDriverTestAccess::tableLock(*m_driver));
    const UInt64 freeBefore = totalFree();

    {
        // Growing the table needs more than a megabyte.
        FailAllocations failing({ std::nullopt, 1 * MiB });
        EXPECT_EQ(writeAt(64 * KiB, filled(8 * KiB, 25)), kIOReturnNoSpace);
    }
    // The one failed growth switches redirection off for good in this run, which is why the last
    // write fails although its range was mapped long before.
    EXPECT_FALSE(m_driver->isRedirectionActive());
    EXPECT_EQ(totalFree(), freeBefore);
    EXPECT_EQ(image(64 * KiB, 8 * KiB), frozenContent(64 * KiB, 8 * KiB));
    EXPECT_EQ(readAt(64 * KiB, 8 * KiB), frozenContent(64 * KiB, 8 * KiB));
    EXPECT_EQ(readAt(16 * KiB, 8 * KiB), data);
    EXPECT_EQ(writeAt(16 * KiB, filled(8 * KiB, 26)), kIOReturnNoSpace);
}

TEST_P(RedirectedIOTest, AnInconsistentPieceListIsRefusedAtOnce)
{
    std::vector<UInt8> data = filled(8 * KiB, 31);
    IOMemoryDescriptor* out = IOMemoryDescriptor::withAddress(data.data(), data.size(), kIODirectionOut);
    struct Case {
        const char* name;
        std::vector<RedirectionTable> pieces;
    };
    const UInt64 at = m_base + 16 * KiB;
    // The pieces must start at the request's offset, follow each other without a hole and add up
    // to its 8 KiB. The gap case ends at the right place, 5 + 3 = 8 KiB, so checking the end alone
    // would not catch it.
    const std::vector<Case> cases = {
        { "gap", { { at, at, 4 * KiB, 0 }, { at + 5 * KiB, at + 5 * KiB, 3 * KiB, 0 } } },
        { "short", { { at, at, 4 * KiB, 0 } } },
        { "too long", { { at, at, 12 * KiB, 0 } } },
        { "not at the offset", { { at + 512, at + 512, 8 * KiB, 0 } } },
    };
    int completions = 0;
    IOStorageCompletion completion { &completions,
        [](void* target, void*, IOReturn, UInt64) { ++*static_cast<int*>(target); }, nullptr };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto count = static_cast<UInt32>(c.pieces.size());
        // A new list for each case: it is handed over with the call and not freed here afterwards.
        auto* pieces = static_cast<RedirectionTable*>(IOMalloc(count * sizeof(RedirectionTable)));
        std::copy(c.pieces.begin(), c.pieces.end(), pieces);
        EXPECT_EQ(m_driver->redirectIOAsync(m_client, at, out, nullptr, &completion, pieces, count), kIOReturnInvalid);
        EXPECT_EQ(prepareCount(out), 0u);
    }
    // A refusal is told by the return value alone; a completion on top would answer the caller
    // twice.
    EXPECT_EQ(completions, 0);
    out->release();
    EXPECT_EQ(image(16 * KiB, 8 * KiB), frozenContent(16 * KiB, 8 * KiB));
}

TEST_P(RedirectedIOTest, ARequestOfMoreThan65535PiecesIsRefusedBeforeAnythingIsTaken)
{
    // Every other sector of a range far past the disk is mapped: a write over it has 65536 pieces.
    constexpr UInt64 kFar = 1024 * MiB;
    constexpr UInt32 kMappings = 32768;
    IORecursiveLockLock(QSXDriverTestAccess::tableLock(*m_driver));
    // 2 * 32768 sectors of 512 bytes are 32 MiB. With every other one mapped, mapped and unmapped
    // sectors alternate, which gives 65536 pieces, one over the limit.
    ASSERT_TRUE(m_driver->getFreezeTable()->markFrozen(kFar, kFar + 2 * kMappings * 512));
    // The unmapped half needs 16 MiB. With 64 MiB added, a shortage of free space cannot be what
    // causes the NoSpace status below.
    ASSERT_EQ(m_driver->getFreeSpaceTable()->Add({ 2048 * MiB, 64 * MiB }), kIOReturnSuccess);
    for (UInt32 i = 0; i < kMappings; ++i)
        ASSERT_EQ(m_driver->getRedirectionTable()->Add({ kFar + 2 * i * 512, 3072 * MiB + 2 * i * 512, 512 }),
            kIOReturnSuccess);
    IORecursiveLockUnlock(QSXDriverTestAccess::tableLock(*m_driver));
    const UInt64 freeBefore = totalFree();

    std::vector<UInt8> data(2 * kMappings * 512, 0x5A);
    EXPECT_EQ(writeToDriver(kFar, data).status, kIOReturnNoSpace);
    EXPECT_EQ(totalFree(), freeBefore);
    EXPECT_EQ(m_driver->getRedirectionTable()->count(), kMappings);
}

TEST_P(RedirectedIOTest, ARestartShowsTheFrozenContentAgain)
{
    ASSERT_EQ(writeAt(16 * KiB, filled(8 * KiB, 41)), kIOReturnSuccess);
    ASSERT_EQ(writeAt(kThawedStart, filled(8 * KiB, 42)), kIOReturnSuccess);
    // Has to come before the shutdown, while the driver whose tables are given back still exists.
    thaw();
    for (auto* device : m_devices)
        device->release();
    // The references were just released, so the list must not keep the old pointers.
    m_devices.clear();
    m_kernel->shutdown();
    Driver::resetSharedState();
    auto kernel = SimKernel::boot({});
    ASSERT_TRUE(kernel.ok());
    m_kernel = std::move(*kernel);
    // Attaches the same image again, as m_disk still has its path. The hand-built tables are not
    // put in this time: the mappings went with the old ones, so the reads below find the home
    // blocks.
    ASSERT_NO_FATAL_FAILURE(bootDriver());

    EXPECT_EQ(readAt(16 * KiB, 8 * KiB), frozenContent(16 * KiB, 8 * KiB));
    // The Keepvault's bytes were written in place and stay.
    EXPECT_EQ(readAt(kThawedStart, 8 * KiB), filled(8 * KiB, 42));
}

INSTANTIATE_TEST_SUITE_P(BothCompletionModes, RedirectedIOTest,
    ::testing::Values(CompletionMode::Inline, CompletionMode::Threaded),
    [](const ::testing::TestParamInfo<CompletionMode>& info) {
        // Gives the test names a readable suffix in place of the parameter's index.
        return info.param == CompletionMode::Inline ? std::string("Inline") : std::string("Threaded");
    });

} // namespace
