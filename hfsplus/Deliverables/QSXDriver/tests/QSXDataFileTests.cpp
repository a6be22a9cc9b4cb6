// The master's data file on a booted kernel: a GPT disk whose HFS+ volume holds "/.qsxdata.dat" in
// more extents than the catalog record has room for, the driver taking the disk through its
// personality, and the records read and written through the file's blocks on the raw media.
#include "QSXDriver.h"
#include "QSXDriverConstants.h"
#include "QSXKernelFixture.h"
#include "VCypher.h"

#include "platform/hfs/Volume.h"
#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/tests/StorageTestSupport.h"
#include "platform/kernel/libkern/Log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Exercises the driver's data file methods on a booted kernel and checks the outcome on the raw
// disk image. The fixture builds a GPT disk with a fragmented data file, attaches it, finds the
// driver among the boot media's providers and makes it master with a static copy the fixture owns.
// Tests that need the file call findPDB first, then read and write records through the driver and
// compare image bytes with records encoded independently here. This struct sets the driver's
// fields directly, so forget has to take the planted pointers out before the test ends.
struct QSXDriverTestAccess {
    // Takes the instance over from whatever its own start-up left.
    static void makeMaster(com_tessaril_driver_QSXDriver* d, IOMedia* boot, QSXData* staticCopy)
    {
        // Without this, an access object left by start-up would make findPDB answer
        // kIOReturnInternalError, because it refuses to run when a file has already been found.
        if (d->dataFileAccess)
            d->dataFileAccess->release();
        d->dataFileAccess = nullptr;
        // Frees a copy that start-up allocated. The pointer set below belongs to the caller and
        // did not come from IOMalloc, so calling makeMaster twice without forget in between would
        // pass the caller's record to IOFree.
        if (d->staticPDB)
            IOFree(d->staticPDB, sizeof(QSXData));
        d->isMaster = true;
        d->bootMedia = boot;
        d->staticPDB = staticCopy;
    }
    static void setMaster(com_tessaril_driver_QSXDriver* d, bool master) { d->isMaster = master; }
    static void setBootMedia(com_tessaril_driver_QSXDriver* d, IOMedia* boot) { d->bootMedia = boot; }
    static void setStatic(com_tessaril_driver_QSXDriver* d, QSXData* staticCopy) { d->staticPDB = staticCopy; }
    // Swaps the pointer without releasing the old one. The caller has to keep the old pointer and
    // put it back, or its reference is lost.
    static void setAccess(com_tessaril_driver_QSXDriver* d, com_tessarilQSX_DataFileExtentsAccess* a)
    {
        d->dataFileAccess = a;
    }
    // What start-up would own: handed back so that nothing outlives the test.
    static void forget(com_tessaril_driver_QSXDriver* d)
    {
        // Releases the access object that findPDB left, if there is one.
        if (d->dataFileAccess)
            d->dataFileAccess->release();
        d->dataFileAccess = nullptr;
        // Cleared but not freed: since makeMaster it points to a record that the test owns.
        d->staticPDB = nullptr;
        d->bootMedia = nullptr;
        d->isMaster = false;
        // After this the driver has no lock for the data file, so forget has to be the last use of
        // those methods in a test.
        if (d->dataFileLock)
            IOLockFree(d->dataFileLock);
        d->dataFileLock = nullptr;
    }
};

namespace {

using namespace qsx::kernel;
using namespace qsx::kernel::testing;
using qsx::driver::testing::driverPersonality;
using Bytes = std::vector<UInt8>;

constexpr UInt64 kDiskSize = 8 * 1024 * 1024;
// Has to equal the allocation block size of the formatted volume, since fileBytes and
// changedOutside turn block numbers into byte offsets with it.
constexpr UInt32 kBlock = 4096;
// Has to stay above eight, the number of extents an HFS+ catalog record holds for a fork, or the
// overflow tree would not be used.
constexpr int kFileBlocks = 12; // 48 KiB, one extent per block

// Builds the expected on-disk bytes without the driver's help. The record is taken by value, so
// wrapping changes only this copy, and a new VCypher starts each record from the seed. Wrapping
// has to come before scrambling, in the order the file is laid out.
template<typename Record>
Bytes fileForm(Record record, void (*wrap)(Record*))
{
    wrap(&record);
    Bytes bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    VCypher().CypherBuf(bytes.data(), bytes.size());
    return bytes;
}

QSXData storedRecord()
{
    QSXData d {};
    d.version = kQSXDataVersion;
    d.howManyTimes = 1;
    std::memcpy(d.aBuffer, "stored", 6);
    return d;
}

QSXSchedule storedSchedules()
{
    QSXSchedule s {};
    s.version = kQSXDataVersion;
    s.numberOfSchedules = 1;
    s.schedules[0].warningMinutes = 15;
    s.schedules[0].dayOfWeek = 0x04;
    s.schedules[0].active = 1;
    std::memcpy(s.schedules[0].name, "nightly", 7);
    return s;
}

// Gives the raw bytes of a record, so that a comparison covers every field at once and gtest can
// print the difference.
template<typename Record>
Bytes bytesOf(const Record& r)
{
    Bytes b(sizeof(Record));
    std::memcpy(b.data(), &r, sizeof(Record));
    return b;
}

// Each test gets its own disk, booted driver and static copy. findPDB is left to the tests, so
// that one of them can remove the file first.
class QSXDataFileTest : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        // A failed ASSERT in a helper returns only from that helper; this wrapper stops SetUp as
        // well.
        ASSERT_NO_FATAL_FAILURE(makeVolume());
        // The volume is complete and the personality registered before the disk is attached, so
        // matching sees both when the media appear.
        addPersonality(driverPersonality());
        DiskImageConfig config;
        config.imagePath = m_disk.path;
        attachDisk(config);
        // Slices count from 1 and the partition list from 0, so disk0s2 is partitions[1], the HFS+
        // volume after the EFI partition.
        m_boot = media("disk0s2");
        ASSERT_NE(m_boot, nullptr);
        // Matching has to settle before the search below, or the driver might not be in the
        // provider chain yet.
        ASSERT_TRUE(m_clock.waitUntilIdle());
        // Climbs from the boot media towards the disk and stops at the first provider that is a
        // QSXDriver.
        for (IOService* s = m_boot->getProvider(); s && !m_driver; s = s->getProvider())
            m_driver = OSDynamicCast(com_tessaril_driver_QSXDriver, s);
        ASSERT_NE(m_driver, nullptr) << "the driver did not take the disk";
        m_static = storedRecord();
        QSXDriverTestAccess::makeMaster(m_driver, m_boot, &m_static);
    }

    void TearDown() override
    {
        // SetUp may have stopped before it found the driver. The planted pointers are removed
        // while the driver still exists, so this comes before the base class tears the kernel
        // down.
        if (m_driver)
            QSXDriverTestAccess::forget(m_driver);
        StorageTest::TearDown();
    }

    // Works on the volume as another system would, through the image file.
    void withVolume(const std::function<void(hfs::Volume&)>& work)
    {
        const hfs::Partition& part = m_disk.map->partitions[1];
        auto device = hfs::openImageFile(m_disk.path, true, part.offset, part.size);
        ASSERT_TRUE(device.ok());
        auto volume = hfs::Volume::open(**device, true);
        ASSERT_TRUE(volume.ok());
        // An ASSERT that fails inside the callback leaves only the callback; the flush below still
        // runs.
        work(**volume);
        ASSERT_TRUE((*volume)->flush().ok());
    }

    void makeVolume()
    {
        // A size of 0 gives the HFS+ partition the rest of the disk.
        m_disk = makeDisk(imagePath("disk.img"), kDiskSize, hfs::PartitionScheme::GPT,
            { { hfs::kGptEfiSystemType, 64 * 1024, "EFI", "" }, { hfs::kGptHfsPlusType, 0, "Macintosh HD", "" } });
        ASSERT_TRUE(m_disk.map);
        const hfs::Partition& part = m_disk.map->partitions[1];
        {
            // The inner scope closes this device before withVolume opens the same partition again.
            auto device = hfs::openImageFile(m_disk.path, true, part.offset, part.size);
            ASSERT_TRUE(device.ok());
            ASSERT_TRUE(hfs::format(**device).ok());
        }
        withVolume([&](hfs::Volume& v) {
            auto file = v.createFile(hfs::kRootFolderID, ".qsxdata.dat", 0644, 0, 0);
            auto filler = v.createFile(hfs::kRootFolderID, "filler", 0644, 0, 0);
            ASSERT_TRUE(file.ok() && filler.ok());
            // Growing two files in turn leaves each block of the data file in an extent of its own.
            const Bytes zeros(kBlock, 0);
            for (int i = 0; i < kFileBlocks; ++i) {
                ASSERT_TRUE(v.write(file->id, UInt64(i) * kBlock, zeros.data(), kBlock).ok());
                ASSERT_TRUE(v.write(filler->id, UInt64(i) * kBlock, zeros.data(), kBlock).ok());
            }
            // Both records overwrite blocks that are already allocated, so the one-block extents
            // made above stay as they are.
            const Bytes data = fileForm(storedRecord(), QSXDataSwapHostToBig);
            const Bytes schedules = fileForm(storedSchedules(), QSXScheduleSwapHostToBig);
            ASSERT_TRUE(v.write(file->id, 0, data.data(), data.size()).ok());
            ASSERT_TRUE(v.write(file->id, kQSXScheduleOffset, schedules.data(), schedules.size()).ok());
            auto extents = v.extents(file->id);
            ASSERT_TRUE(extents.ok());
            ASSERT_GT(extents->size(), 8u) << "the fixture wants the extents-overflow tree in use";
            // Flattens the extents into one entry per file block. With extents that start at
            // blocks 100 and 102, one block each, the list is 100, 102, and file offset 4101 lies
            // 5 bytes into volume block 102.
            for (const hfs::Extent& e : *extents)
                for (UInt32 b = 0; b < e.blockCount; ++b)
                    m_fileBlocks.push_back(e.startBlock + b);
        });
    }

    // File bytes as they stand on the image, through the file's blocks at start-up.
    Bytes fileBytes(UInt64 offset, size_t length)
    {
        // Uses the block list recorded by makeVolume, so it shows the original blocks even after
        // the file has been moved. The range has to stay within the 12 recorded blocks.
        Bytes out;
        const UInt64 base = m_disk.map->partitions[1].offset;
        while (out.size() < length) {
            const UInt64 at = offset + out.size();
            // Stops each piece at the block's end, because the next file block lies elsewhere on
            // disk. Offset 5000 with length 8000 gives pieces of 3192, 4096 and 712 bytes.
            const size_t n = std::min<size_t>(kBlock - at % kBlock, length - out.size());
            const Bytes piece = readImage(m_disk.path, base + UInt64(m_fileBlocks[at / kBlock]) * kBlock + at % kBlock, n);
            out.insert(out.end(), piece.begin(), piece.end());
        }
        return out;
    }

    // Reads the image file rather than asking the driver, so it shows what really reached the
    // disk.
    Bytes wholeImage() { return readImage(m_disk.path, 0, kDiskSize); }

    // Which image bytes differ, outside the given file range.
    std::vector<UInt64> changedOutside(const Bytes& before, const Bytes& after, UInt64 fileOffset, UInt64 length)
    {
        // One flag per image byte. Both images have to be kDiskSize bytes long. An empty result
        // proves only that nothing outside the range changed; the tests check the range itself
        // with fileBytes.
        std::vector<bool> inside(kDiskSize, false);
        const UInt64 base = m_disk.map->partitions[1].offset;
        for (UInt64 o = fileOffset; o < fileOffset + length; ++o)
            inside[base + UInt64(m_fileBlocks[o / kBlock]) * kBlock + o % kBlock] = true;
        std::vector<UInt64> changed;
        for (UInt64 i = 0; i < kDiskSize; ++i)
            if (before[i] != after[i] && !inside[i])
                changed.push_back(i);
        return changed;
    }

    TestDisk m_disk;
    IOMedia* m_boot = nullptr;
    com_tessaril_driver_QSXDriver* m_driver = nullptr;
    // The driver holds a pointer to this record as its static copy, so writes through the driver
    // change it.
    QSXData m_static {};
    // Volume block number of each file block, in file order, as it was before the driver saw the
    // disk.
    std::vector<UInt32> m_fileBlocks;
};

TEST_F(QSXDataFileTest, EachSectionIsWrittenAloneAndReadsBack)
{
    // Builds the access object that the reads and writes below depend on.
    ASSERT_EQ(m_driver->findPDB(), kIOReturnSuccess);
    ASSERT_NE(m_driver->getDataFileAccess(), nullptr);

    QSXData data;
    ASSERT_EQ(m_driver->qsxReadPDB(&data, true), kIOReturnSuccess);
    EXPECT_EQ(bytesOf(data), bytesOf(storedRecord()));
    QSXSchedule schedules;
    ASSERT_EQ(m_driver->qsxScheduleRead(&schedules), kIOReturnSuccess);
    EXPECT_EQ(bytesOf(schedules), bytesOf(storedSchedules()));

    // Schedules: bytes 0-4095 of the file and everything outside the section stay as they were.
    QSXSchedule newSchedules = storedSchedules();
    newSchedules.numberOfSchedules = 2;
    newSchedules.schedules[1] = newSchedules.schedules[0];
    // Seven letters over the seven of "nightly", so nothing of the old name is left behind.
    std::memcpy(newSchedules.schedules[1].name, "weekly!", 7);
    // Entry 9 lies beyond numberOfSchedules, which is 2; it has to be stored all the same, as the
    // section is written whole.
    newSchedules.schedules[9].dayOfWeek = 0x80; // the section's last extent is written too
    // Kept to show that the driver swaps and scrambles a copy of its own and not the caller's
    // record.
    const QSXSchedule scheduleArgument = newSchedules;
    Bytes before = wholeImage();
    ASSERT_EQ(m_driver->qsxScheduleWrite(&newSchedules), kIOReturnSuccess);
    EXPECT_EQ(bytesOf(newSchedules), bytesOf(scheduleArgument)) << "the caller's record was changed";
    Bytes after = wholeImage();
    EXPECT_TRUE(changedOutside(before, after, kQSXScheduleOffset, sizeof(QSXSchedule)).empty());
    EXPECT_EQ(fileBytes(kQSXScheduleOffset, sizeof(QSXSchedule)), fileForm(newSchedules, QSXScheduleSwapHostToBig));
    ASSERT_EQ(m_driver->qsxScheduleRead(&schedules), kIOReturnSuccess);
    EXPECT_EQ(bytesOf(schedules), bytesOf(newSchedules));

    // The data block: the schedules and everything outside bytes 0-4095 stay.
    QSXData newData = storedRecord();
    newData.bootHow = 1;
    newData.howManyTimes = 3;
    newData.inMaintenanceMode = 1;
    newData.userKeepvault[31].sizeInMB = 700;
    const QSXData dataArgument = newData;
    // Only reads have run since that image was taken, so it also serves as the state before the
    // next write.
    before = after;
    ASSERT_EQ(m_driver->qsxWritePDB(&newData), kIOReturnSuccess);
    EXPECT_EQ(bytesOf(newData), bytesOf(dataArgument)) << "the caller's record was changed";
    after = wholeImage();
    EXPECT_TRUE(changedOutside(before, after, kQSXDataOffset, sizeof(QSXData)).empty());
    EXPECT_EQ(fileBytes(0, sizeof(QSXData)), fileForm(newData, QSXDataSwapHostToBig));
    ASSERT_EQ(m_driver->qsxReadPDB(&data, true), kIOReturnSuccess);
    EXPECT_EQ(bytesOf(data), bytesOf(newData));
    // The schedules from the first half have to survive the write of the data block.
    ASSERT_EQ(m_driver->qsxScheduleRead(&schedules), kIOReturnSuccess);
    EXPECT_EQ(bytesOf(schedules), bytesOf(newSchedules));
}

TEST_F(QSXDataFileTest, StaticCopyTakesUsersAtOnceAndTheWindowOnlyWhenItHasNone)
{
    ASSERT_EQ(m_driver->findPDB(), kIOReturnSuccess);

    QSXData first = storedRecord();
    first.numberOfUsers = 1;
    std::memcpy(first.users[0].name, "ada", 3);
    first.bootHow = 2;
    // The static copy starts with an all-zero window, so this one, 1000 to 2000, is taken over at
    // once.
    first.maintenance = { 1000, 2000, 0, 0x04, 2, 30, 4, 30 };
    first.scriptHasRun = 1;
    ASSERT_EQ(m_driver->qsxWritePDB(&first), kIOReturnSuccess);

    QSXData seen;
    ASSERT_EQ(m_driver->getStaticPDB(&seen), kIOReturnSuccess);
    EXPECT_EQ(seen.numberOfUsers, 1);
    EXPECT_STREQ(seen.users[0].name, "ada");
    EXPECT_EQ(seen.bootHow, 0u) << "bootHow waits for the next start";
    EXPECT_EQ(seen.maintenance.start, 1000u);
    EXPECT_EQ(seen.scriptHasRun, 1);

    // Differs from the first record in just what the rules treat differently: one more user, a new
    // window and a cleared scriptHasRun.
    QSXData second = first;
    second.numberOfUsers = 2;
    std::memcpy(second.users[1].name, "grace", 5);
    second.maintenance.start = 3000;
    second.maintenance.end = 4000;
    second.scriptHasRun = 0;
    ASSERT_EQ(m_driver->qsxWritePDB(&second), kIOReturnSuccess);
    ASSERT_EQ(m_driver->getStaticPDB(&seen), kIOReturnSuccess);
    EXPECT_EQ(seen.numberOfUsers, 2);
    EXPECT_STREQ(seen.users[1].name, "grace");
    EXPECT_EQ(seen.maintenance.start, 1000u) << "a valid window in the static copy stays";
    EXPECT_EQ(seen.scriptHasRun, 1) << "a write never clears scriptHasRun";

    // The stored record is the one written, whole.
    QSXData stored;
    // The file now holds the window from 3000 and scriptHasRun 0, while the static copy keeps 1000
    // and 1: the merge rules apply to the copy in memory, not to the file.
    ASSERT_EQ(m_driver->qsxReadPDB(&stored, true), kIOReturnSuccess);
    EXPECT_EQ(bytesOf(stored), bytesOf(second));

    // Writing the static copy itself stores it and leaves it as it is.
    const Bytes staticBefore = bytesOf(m_static);
    // The file still holds the second record, which differs from the static copy, so the matching
    // read below shows that this write took place.
    ASSERT_EQ(m_driver->qsxWritePDB(&m_static), kIOReturnSuccess);
    EXPECT_EQ(bytesOf(m_static), staticBefore);
    ASSERT_EQ(m_driver->qsxReadPDB(&stored, true), kIOReturnSuccess);
    EXPECT_EQ(bytesOf(stored), staticBefore);
}

TEST_F(QSXDataFileTest, AFileMovedOrDeletedSinceStartUpIsNeverWritten)
{
    // The driver learns the file's blocks here, before the changes below make them out of date.
    ASSERT_EQ(m_driver->findPDB(), kIOReturnSuccess);
    KernelLogCapture log;
    const struct {
        const char* name;
        std::function<void(hfs::Volume&)> change;
    } cases[] = {
        { "moved aside and replaced by a new file elsewhere",
            [](hfs::Volume& v) {
                // The renamed file keeps its blocks, so the driver's recorded extents now belong
                // to old.dat, and a write through them would damage that file.
                ASSERT_TRUE(v.rename(hfs::kRootFolderID, ".qsxdata.dat", hfs::kRootFolderID, "old.dat").ok());
                ASSERT_TRUE(v.removeFile(hfs::kRootFolderID, "filler").ok());
                auto fresh = v.createFile(hfs::kRootFolderID, ".qsxdata.dat", 0644, 0, 0);
                ASSERT_TRUE(fresh.ok());
                // Three blocks, 12288 bytes, are enough for both records, so the refusal comes
                // from the file's new place and not from its size.
                const Bytes zeros(3 * kBlock, 0);
                ASSERT_TRUE(v.write(fresh->id, 0, zeros.data(), zeros.size()).ok());
            } },
        { "deleted",
            [](hfs::Volume& v) { ASSERT_TRUE(v.removeFile(hfs::kRootFolderID, ".qsxdata.dat").ok()); } },
    };
    // The cases run on the same volume and build on each other: the second deletes the replacement
    // file that the first one made.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        withVolume(c.change);
        // Cleared for each case, so that the count of refusals below covers this case alone.
        log.clear();
        const Bytes staticBefore = bytesOf(m_static);
        const Bytes before = wholeImage();

        QSXData data = storedRecord();
        // Differs from the static copy and the stored record, so a write that got through would
        // show in both comparisons below.
        data.numberOfUsers = 1;
        std::memcpy(data.users[0].name, "eve", 3);
        EXPECT_EQ(m_driver->qsxWritePDB(&data), kIOReturnNotReady);
        QSXSchedule schedules = storedSchedules();
        schedules.numberOfSchedules = 0;
        EXPECT_EQ(m_driver->qsxScheduleWrite(&schedules), kIOReturnNotReady);

        EXPECT_EQ(wholeImage(), before) << "a refused write reached the disk";
        EXPECT_EQ(bytesOf(m_static), staticBefore) << "a refused write changed the static copy";
        const auto lines = log.texts(KernelLogSink::IOLog);
        const std::string prefix = "Quiescor driver " + std::to_string(m_driver->getDriverIndex()) + ": data file moved or missing";
        int refusals = 0;
        // Searching backwards from position 0 can match only at the start of the line, so this
        // counts the lines that begin with the prefix.
        for (const std::string& line : lines)
            refusals += line.rfind(prefix, 0) == 0 ? 1 : 0;
        // One line for the refused data block and one for the refused schedules.
        EXPECT_EQ(refusals, 2);
    }
}

TEST_F(QSXDataFileTest, ChecksRunInTheirOrder)
{
    ASSERT_EQ(m_driver->findPDB(), kIOReturnSuccess);
    com_tessarilQSX_DataFileExtentsAccess* access = m_driver->getDataFileAccess();
    QSXData data {};
    QSXSchedule schedules {};

    // Which of the driver's three preconditions hold during a call. The initializers below follow
    // this field order.
    struct State {
        bool master;
        bool access;
        bool staticCopy;
    };
    // With several conditions broken at once, the returned code tells which check ran first. Under
    // none, a schedule read gives kIOReturnNotReady and not kIOReturnUnsupported, so the file is
    // checked before the role.
    const State none { false, false, false };
    const State apprentice { false, true, true };
    const State noAccess { true, false, true };
    const State noStatic { true, true, false };
    // The order differs by method: qsxWritePDB checks for a null record first, while
    // qsxScheduleWrite checks the file, then the role, then the record.
    const struct {
        const char* name;
        State state;
        std::function<IOReturn(com_tessaril_driver_QSXDriver*)> call;
        IOReturn expected;
    } cases[] = {
        { "read, null record first", none, [](auto* d) { return d->qsxReadPDB(nullptr, true); }, kIOReturnBadArgument },
        { "read, apprentice", apprentice, [&](auto* d) { return d->qsxReadPDB(&data, true); }, kIOReturnUnsupported },
        { "read, no file", noAccess, [&](auto* d) { return d->qsxReadPDB(&data, true); }, kIOReturnInternalError },
        { "write, null record first", none, [](auto* d) { return d->qsxWritePDB(nullptr); }, kIOReturnBadArgument },
        { "write, apprentice", apprentice, [&](auto* d) { return d->qsxWritePDB(&data); }, kIOReturnUnsupported },
        { "write, no file", noAccess, [&](auto* d) { return d->qsxWritePDB(&data); }, kIOReturnInternalError },
        { "write, no static copy", noStatic, [&](auto* d) { return d->qsxWritePDB(&data); }, kIOReturnInternalError },
        { "schedule read, null record first", none, [](auto* d) { return d->qsxScheduleRead(nullptr); }, kIOReturnBadArgument },
        { "schedule read, no file before the role", none, [&](auto* d) { return d->qsxScheduleRead(&schedules); },
            kIOReturnNotReady },
        { "schedule read, apprentice", apprentice, [&](auto* d) { return d->qsxScheduleRead(&schedules); },
            kIOReturnUnsupported },
        { "schedule write, no file first", none, [](auto* d) { return d->qsxScheduleWrite(nullptr); }, kIOReturnNotReady },
        { "schedule write, apprentice before the record", apprentice, [](auto* d) { return d->qsxScheduleWrite(nullptr); },
            kIOReturnUnsupported },
        { "schedule write, null record last", noStatic, [](auto* d) { return d->qsxScheduleWrite(nullptr); },
            kIOReturnBadArgument },
        { "static read, null first", none, [](auto* d) { return d->qsxReadStaticPDB(nullptr); }, kIOReturnBadArgument },
        { "static read, apprentice", apprentice, [&](auto* d) { return d->qsxReadStaticPDB(&data); }, kIOReturnUnsupported },
        { "static read, none loaded", noStatic, [&](auto* d) { return d->qsxReadStaticPDB(&data); }, kIOReturnInternalError },
        { "static copy, null first", none, [](auto* d) { return d->getStaticPDB(nullptr); }, kIOReturnBadArgument },
        { "static copy, apprentice", apprentice, [&](auto* d) { return d->getStaticPDB(&data); }, kIOReturnUnsupported },
        { "static copy, none loaded", noStatic, [&](auto* d) { return d->getStaticPDB(&data); }, kIOReturnInternalError },
        { "find, already found", noStatic, [](auto* d) { return d->findPDB(); }, kIOReturnInternalError },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three are set again for each case, so no case depends on the one before it.
        QSXDriverTestAccess::setMaster(m_driver, c.state.master);
        QSXDriverTestAccess::setAccess(m_driver, c.state.access ? access : nullptr);
        QSXDriverTestAccess::setStatic(m_driver, c.state.staticCopy ? &m_static : nullptr);
        EXPECT_EQ(c.call(m_driver), c.expected);
    }
    // The access object has to be gone as well, or findPDB would fail because a file was already
    // found, and the missing boot media would go untested.
    QSXDriverTestAccess::setAccess(m_driver, nullptr);
    QSXDriverTestAccess::setBootMedia(m_driver, nullptr);
    EXPECT_EQ(m_driver->findPDB(), kIOReturnInternalError) << "no boot media";
    // Puts back the only pointer to the access object, so that forget can release it in TearDown.
    QSXDriverTestAccess::setAccess(m_driver, access);
}

TEST_F(QSXDataFileTest, AMissingFileIsReportedAsNotFound)
{
    // The file was there when the driver started, but makeMaster dropped whatever start-up had
    // found, so findPDB has to search the changed volume afresh.
    withVolume([](hfs::Volume& v) { ASSERT_TRUE(v.removeFile(hfs::kRootFolderID, ".qsxdata.dat").ok()); });
    EXPECT_EQ(m_driver->findPDB(), kIOReturnNotFound);
    EXPECT_EQ(m_driver->getDataFileAccess(), nullptr);
}

} // namespace
