// Which disks the driver takes, how it finds the boot media, which HFS+ volumes it recognises on its
// disk and when a disk's volumes count as complete, and the volume list every instance shares.
#include "QSXDriver.h"
#include "QSXDriverConstants.h"
#include "QSXKernelFixture.h"

#include "platform/hfs/Volume.h"
#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/tests/StorageTestSupport.h"
#include "platform/kernel/libkern/BootArgs.h"
#include "platform/kernel/libkern/Log.h"
#include "platform/kernel/libkern/Threads.h"

#include <atomic>
#include <cstring>
#include <map>

using namespace qsx::kernel;
using namespace qsx::kernel::testing;
using qsx::driver::testing::blockStoragePersonality;
using Driver = com_tessaril_driver_QSXDriver;
using HfsVolume = com_tessaril_driver_AppleStorageHFSPlus;

// Holds static helpers that reach into the driver's own fields and shared statics, so the fixtures
// can drive single steps of its start-up without running the whole of it. Per-driver helpers take
// the driver as an argument; resetShared, finish and the two shared readers work on state that
// belongs to the class and so carries over from one test to the next unless it is reset.
struct QSXDriverTestAccess {
    // What start-up would have made before the volume code runs; remembers what it made itself.
    struct Made {
        // Each flag records that prepare created the object, not merely that it exists. cleanUp
        // releases just those, so a lock or array the driver made for itself stays with its owner
        // and is not released twice.
        bool lock = false;
        bool array = false;
    };
    static Made prepare(Driver* driver)
    {
        Made made;
        if (!driver->volumeLock) {
            driver->volumeLock = IOLockAlloc();
            made.lock = true;
        }
        if (!driver->volumeObjects) {
            // Four is a starting capacity, not a limit: the shared list test puts 20 volumes into
            // one such array and relies on it growing.
            driver->volumeObjects = OSArray::withCapacity(4);
            made.array = true;
        }
        return made;
    }
    // Undoes prepare and whatever discovery left behind, in order of dependence. The notifier and
    // the timer go first because they are what can still call into the driver; the volume array
    // and its lock go last because volume code uses them. Each pointer is cleared after its
    // release, so a second call finds nothing to do.
    static void cleanUp(Driver* driver, Made made)
    {
        if (driver->volumeNotifier) {
            driver->volumeNotifier->remove();
            driver->volumeNotifier = nullptr;
        }
        if (driver->volumeWatchdog) {
            driver->volumeWatchdog->cancelTimeout();
            // The work loop keeps its own hold on an event source, so the timer has to be taken
            // off the loop before our reference is dropped. A timer that was not added to a loop
            // has none, hence the test for null.
            if (IOWorkLoop* workLoop = driver->volumeWatchdog->getWorkLoop())
                workLoop->removeEventSource(driver->volumeWatchdog);
            driver->volumeWatchdog->release();
            driver->volumeWatchdog = nullptr;
        }
        if (driver->bootMedia) {
            driver->bootMedia->release();
            driver->bootMedia = nullptr;
        }
        if (made.array && driver->volumeObjects) {
            driver->volumeObjects->release();
            driver->volumeObjects = nullptr;
        }
        if (made.lock && driver->volumeLock) {
            IOLockFree(driver->volumeLock);
            driver->volumeLock = nullptr;
        }
    }
    static bool arm(Driver* driver) { return driver->armVolumeDiscovery(); }
    static UInt64 wait(Driver* driver, UInt32 deadlineMS) { return driver->waitForVolumes(deadlineMS); }
    static void setDriverIndex(Driver* driver, UInt32 index) { driver->driverIndex = index; }
    static void setRole(Driver* driver, bool master, const char* rootBSDName)
    {
        driver->isMaster = master;
        // strncpy fills the rest of the field with zeros after a shorter name such as disk0s2, and
        // the size minus one leaves the last byte untouched for the terminator.
        std::strncpy(driver->rootBSDName, rootBSDName, sizeof(driver->rootBSDName) - 1);
    }
    // Empties the array but keeps the array object, under the lock that guards it. Tests call this
    // before handing one media to recordSupportedVolume again, so that what they find afterwards
    // comes from that call alone.
    static void forgetVolumes(Driver* driver)
    {
        IOLockLock(driver->volumeLock);
        driver->volumeObjects->flushCollection();
        IOLockUnlock(driver->volumeLock);
    }
    // Every instance gone: the shared state as a fresh module has it, `started` instances counted.
    static void resetShared(SInt32 started)
    {
        // The lock is created once and then kept for later tests, while the counters and entries
        // are set anew each time. `started` is the number of finish calls that addRemoveVolumes
        // waits for: with 2, one finished instance is not enough to let it go on.
        if (!Driver::m_sSharedVolListLock)
            Driver::m_sSharedVolListLock = IOLockAlloc();
        Driver::m_sSharedDriverCount = started;
        Driver::m_sSharedDriverFinished = 0;
        Driver::m_sSharedVolListCount = 0;
        std::memset(Driver::m_sSharedVolList, 0, sizeof(Driver::m_sSharedVolList));
    }
    // What start-up does once an instance's volumes are listed.
    static void finish()
    {
        // The counter changes under the lock, and the wakeup uses the counter's address as the
        // event, which is what a waiter in addRemoveVolumes has to sleep on. The final false wakes
        // every sleeper on that event, not just one. Raising the counter without the lock could
        // slip between a waiter's check and its sleep, and the wakeup would be lost.
        IOLockLock(Driver::m_sSharedVolListLock);
        ++Driver::m_sSharedDriverFinished;
        IOLockWakeup(Driver::m_sSharedVolListLock, &Driver::m_sSharedDriverFinished, false);
        IOLockUnlock(Driver::m_sSharedVolListLock);
    }
    static UInt32 sharedCount() { return Driver::m_sSharedVolListCount; }
    static const SharedVolumeEntry& shared(UInt32 index) { return Driver::m_sSharedVolList[index]; }
};

// The driver as start-up runs it up to the end of the volume wait: the block-storage start, then
// discovery armed, the boot media looked for when asked, and the wait for the disk's volumes.
class VolumeTestDriver : public com_tessaril_driver_QSXDriver {
    OSDeclareDefaultStructors(VolumeTestDriver);

public:
    // Set as the last step of a successful handleStart, after waitedMS is written. The start runs
    // on another thread, so a test that sees this pointer set may also read waitedMS and the
    // volumes found during the wait. It stays null when the start fails, and the polling in
    // startDriver then times out.
    static inline std::atomic<VolumeTestDriver*> s_started { nullptr };
    // Read once during handleStart, so a test has to set it before startDriver; SetUp turns it
    // back to false.
    static inline std::atomic<bool> s_findRoot { false };
    // The time waitForVolumes reported for this instance, compared in the timing tests with
    // watchdog and deadline values in milliseconds.
    UInt64 waitedMS = 0;

    // prepare runs only once the base class has initialised, because it looks at the driver's
    // fields to decide what is lacking. Init fails if there is still no volume array afterwards,
    // since the volume code could not record anything.
    bool init(OSDictionary* properties) override
    {
        if (!com_tessaril_driver_QSXDriver::init(properties))
            return false;
        m_made = QSXDriverTestAccess::prepare(this);
        return getVolumeObjects() != nullptr;
    }

protected:
    // Calls IOBlockStorageDriver's handleStart directly, passing over the QSX driver's own
    // start-up, and then runs the volume steps by hand. Discovery is armed before the boot media
    // search and the wait, so media published in the meantime are noticed. The result of
    // findBSDRoot is not checked: a disk without the boot media still has to go through its wait.
    bool handleStart(IOService* provider) override
    {
        if (!IOBlockStorageDriver::handleStart(provider) || !QSXDriverTestAccess::arm(this))
            return false;
        if (s_findRoot)
            findBSDRoot();
        waitedMS = QSXDriverTestAccess::wait(this, kQSXVolumeWaitMS);
        s_started = this;
        return true;
    }
    // cleanUp has to come before the base class's free, while the fields it looks at still belong
    // to a live object.
    void free() override
    {
        QSXDriverTestAccess::cleanUp(this, m_made);
        com_tessaril_driver_QSXDriver::free();
    }

private:
    QSXDriverTestAccess::Made m_made;
};
// Registers the class by name with the runtime, which is how the personality that startDriver
// adds, naming only the string VolumeTestDriver, can lead to an instance.
OSDefineMetaClassAndStructors(VolumeTestDriver, com_tessaril_driver_QSXDriver);

// Stands in for the network interface class our kernel does not have: a boot device of that class
// must be refused by its name.
class IONetworkInterface : public IOService {
    OSDeclareDefaultStructors(IONetworkInterface);
};
// The definition makes the class available to allocClassWithName, which publishService uses to
// create it from its name.
OSDefineMetaClassAndStructors(IONetworkInterface, IOService);

namespace {

// A GPT type other than the HFS+ one. Partition s1 carries it over a properly formatted HFS+
// volume, which shows that the bytes alone do not make a partition count.
constexpr const char* kOtherDataType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
// Serves twice: as the partition's own UUID of s3, and as the property value set on s2 in the UUID
// test, where its digits have to come back as the 16 bytes of the volume's uuid.
constexpr const char* kCaseUUID = "5A6F1C2E-0B3D-4E8F-9A10-112233445566";
constexpr UInt64 kVolumeIdentifier = 0x0123456789ABCDEFull;
// 15 * 4096 is 61440 and 8 * 512 is 4096, so the embedded volume begins 65536 bytes into the
// partition. The 15 and the 8 are the defaults of writeWrapper's last two parameters; changing one
// side alone would make the wrapper point at bytes that hold no volume header.
constexpr UInt64 kEmbeddedOffset = 15 * 4096 + 8 * 512; // allocation blocks of the wrapper + its first block

// Formats only the window of `length` bytes at `offset`, leaving the partition map and the
// neighbouring partitions alone. A failed ASSERT marks the test as failed but leaves just this
// helper, so the caller runs on.
void formatAt(const std::string& image, UInt64 offset, UInt64 length, hfs::FormatOptions options)
{
    auto device = hfs::openImageFile(image, true, offset, length);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(hfs::format(**device, options).ok());
}

// Stores the high byte first, because HFS and HFS+ keep their on-disk numbers big-endian whatever
// the machine's own order.
void put16(UInt8* at, UInt16 value)
{
    at[0] = UInt8(value >> 8);
    at[1] = UInt8(value);
}

// An HFS wrapper's master directory block at byte 1024 of the partition; `embeddedSignature` 0 is a
// wrapper that holds no HFS+ volume.
void writeWrapper(const std::string& image, UInt64 partitionOffset, UInt16 embeddedSignature,
    UInt16 firstSector = 8, UInt16 embeddedStart = 15)
{
    // Fields not written below stay zero, so the block holds just what is needed to locate an
    // embedded volume.
    UInt8 block[512] = {};
    put16(block, kQSXHfsWrapperSignature);
    const UInt32 allocationBlockSize = 4096;
    // Writes the 32-bit block size big-endian with shifts of 24, 16, 8 and 0: 4096, which is
    // 0x1000, becomes the bytes 00 00 10 00 at offsets 20 to 23.
    for (int i = 0; i < 4; ++i)
        block[20 + i] = UInt8(allocationBlockSize >> (24 - 8 * i));
    put16(block + 28, firstSector); // first allocation block, in sectors
    put16(block + 124, embeddedSignature);
    put16(block + 126, embeddedStart); // embedded volume's first allocation block
    // The embedded volume's length in allocation blocks. 400 blocks of 4096 bytes are 1600 KiB,
    // which fits into the 1984 KiB that the 2048 KiB partition s4 has left after the first 64 KiB.
    put16(block + 128, embeddedSignature ? 400 : 0);
    // Opened without O_CREAT or O_TRUNC: the image has to exist already, and everything outside
    // the 512 bytes written here is kept.
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, block, sizeof(block), static_cast<off_t>(partitionOffset + 1024)), 512);
    ::close(fd);
}

// A missing or non-string name comes back as an empty string, so callers can compare without a
// null check.
std::string bsdNameOf(IORegistryEntry* entry)
{
    auto* name = OSDynamicCast(OSString, entry->getProperty("BSD Name"));
    return name ? name->getCStringNoCopy() : "";
}

// Indexes the driver's recorded volumes by BSD name. The pointers are borrowed from the driver's
// array and end with it, or with forgetVolumes. Two volumes of the same name would collapse into
// one entry, so a test that has to count records asks the array itself.
std::map<std::string, HfsVolume*> volumesByName(Driver* driver)
{
    std::map<std::string, HfsVolume*> volumes;
    OSArray* objects = driver->getVolumeObjects();
    for (unsigned int i = 0; i < objects->getCount(); ++i) {
        auto* volume = OSDynamicCast(HfsVolume, objects->getObject(i));
        if (volume)
            volumes[volume->bsdName] = volume;
    }
    return volumes;
}

class VolumesTest : public StorageTest {
protected:
    // Puts class-wide state back to its starting point: shared list empty, no started driver
    // remembered, no boot arguments. Tests with several cases call TearDown and SetUp themselves
    // between cases, so both have to bear being run repeatedly within one test.
    void SetUp() override
    {
        StorageTest::SetUp();
        QSXDriverTestAccess::resetShared(0);
        VolumeTestDriver::s_started = nullptr;
        VolumeTestDriver::s_findRoot = false;
        setBootArgs("");
    }
    void TearDown() override
    {
        StorageTest::TearDown();
        setBootArgs("");
        QSXDriverTestAccess::resetShared(0);
    }

    // A GPT disk: s1 an HFS+ volume in a partition of another type, s2 plain HFS+, s3 HFSX, s4 HFS+
    // inside an HFS wrapper, s5 a wrapper without an HFS+ volume, s6 a wrapper whose embedded volume
    // would begin past its end, where s7's HFS+ volume lies.
    TestDisk makeVolumeDisk()
    {
        // The seven partitions add up to 8192 KiB, which leaves 2 MiB of the 10 MiB image for the
        // partition maps and alignment. Their order matters: partition index i is BSD name
        // disk0s(i+1), and s7 has to follow s6 directly.
        TestDisk disk = makeDisk(imagePath("volumes.img"), 10 * 1024 * 1024, hfs::PartitionScheme::GPT,
            {
                { kOtherDataType, 1280 * 1024, "Other", "" },
                { hfs::kGptHfsPlusType, 1536 * 1024, "Macintosh HD", "" },
                { hfs::kGptHfsPlusType, 1536 * 1024, "Case", kCaseUUID },
                { hfs::kGptHfsPlusType, 2048 * 1024, "Wrapped", "" },
                { hfs::kGptHfsPlusType, 256 * 1024, "Wrapper only", "" },
                { hfs::kGptHfsPlusType, 256 * 1024, "Wrapper past its end", "" },
                { hfs::kGptHfsPlusType, 1280 * 1024, "Next", "" },
            });
        EXPECT_TRUE(disk.map);
        if (!disk.map)
            return disk;
        const auto& parts = disk.map->partitions;
        formatAt(disk.path, parts[0].offset, parts[0].size, {});
        hfs::FormatOptions plain;
        // A fixed identifier makes the name-based UUID of s2 predictable; the UUID test compares
        // it with a digest worked out beforehand.
        plain.volumeIdentifier = kVolumeIdentifier;
        formatAt(disk.path, parts[1].offset, parts[1].size, plain);
        hfs::FormatOptions sensitive;
        sensitive.caseSensitive = true;
        formatAt(disk.path, parts[2].offset, parts[2].size, sensitive);
        // The volume is formatted 64 KiB into the partition and the wrapper block is written
        // afterwards at byte 1024 of the partition. The two ranges do not touch, so neither write
        // damages the other.
        formatAt(disk.path, parts[3].offset + kEmbeddedOffset, parts[3].size - kEmbeddedOffset, {});
        writeWrapper(disk.path, parts[3].offset, kQSXHfsPlusSignature);
        writeWrapper(disk.path, parts[4].offset, 0);
        // Guards the next step: s6 is 64 blocks of 4096 bytes, and the case is meaningful only if
        // s7 starts exactly where s6 ends. Padding between the two would make the wrapper point at
        // empty space, and the partition would then be refused for the wrong reason.
        EXPECT_EQ(parts[6].offset - parts[5].offset, 64u * 4096);
        // With first sector 0 and start block 64 the embedded volume would lie at 64 * 4096 =
        // 262144 bytes, the first byte after s6. A genuine HFS+ header is waiting there, so only a
        // check against the partition's end keeps s6 from being taken for a volume.
        writeWrapper(disk.path, parts[5].offset, kQSXHfsPlusSignature, 0, 64);
        formatAt(disk.path, parts[6].offset, parts[6].size, {});
        return disk;
    }

    // Attaches a device over the image after `prepare` has set its controls, and waits until the test
    // driver's start has returned.
    template <typename Prepare>
    VolumeTestDriver* startDriver(DiskImageConfig config, Prepare prepare)
    {
        // The personality has to be in the catalogue before registerService, which is what sets
        // off matching for the new device.
        addPersonality(blockStoragePersonality("VolumeTestDriver"));
        DiskImageDevice* device = DiskImageDevice::withImage(config);
        EXPECT_NE(device, nullptr);
        // ASSERT macros return void and cannot be used in a function with a result, so failures
        // here are reported by EXPECT and a null return. Callers have to check the pointer.
        if (!device)
            return nullptr;
        // Runs before the device is attached, so an injected read error already applies to the
        // first reads the driver makes.
        prepare(device);
        m_devices.push_back(device);
        EXPECT_TRUE(device->attach(IOService::getServiceRoot()));
        device->registerService();
        // Relies on SetUp having cleared s_started; otherwise the pointer of an earlier driver
        // would end the wait at once.
        EXPECT_TRUE(qsx::testing::waitUntil([] { return VolumeTestDriver::s_started.load() != nullptr; }));
        return VolumeTestDriver::s_started.load();
    }
    VolumeTestDriver* startDriver(DiskImageConfig config)
    {
        return startDriver(config, [](DiskImageDevice*) {});
    }

    static DiskImageConfig configFor(const TestDisk& disk)
    {
        DiskImageConfig config;
        config.imagePath = disk.path;
        return config;
    }
};

// ---- which disks the driver takes ---------------------------------------------------------------

struct ProbeCase {
    const char* name;
    bool removable;
    IOReturn removability;
    const char* interconnect;
    const char* location;
    bool matches;
};

// Calls probe directly on a device that is not attached, without any matching. The removable, USB
// and external rows each change one setting of the first row, so a failure points to a single
// check. In the last row the device reads as fixed but the query itself fails, and a failed answer
// has to count as a refusal.
TEST_F(VolumesTest, ProbeTakesOnlyFixedInternalDisksOnListedInterconnects)
{
    const ProbeCase cases[] = {
        { "SATA internal", false, kIOReturnSuccess, "SATA", "Internal", true },
        { "PCI-Express internal", false, kIOReturnSuccess, "PCI-Express", "Internal", true },
        { "removable", true, kIOReturnSuccess, "SATA", "Internal", false },
        { "USB", false, kIOReturnSuccess, "USB", "Internal", false },
        { "external", false, kIOReturnSuccess, "SATA", "External", false },
        { "no interconnect entry", false, kIOReturnSuccess, "", "Internal", false },
        { "no dictionary", false, kIOReturnSuccess, "", "", false },
        { "removability query fails", false, kIOReturnIOError, "SATA", "Internal", false },
    };
    const TestDisk disk = makeDisk(imagePath("probe.img"), 1024 * 1024, std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskImageConfig config = configFor(disk);
        config.removable = c.removable;
        config.removabilityStatus = c.removability;
        config.interconnect = c.interconnect;
        config.location = c.location;
        DiskImageDevice* device = DiskImageDevice::withImage(config);
        ASSERT_NE(device, nullptr);
        // A new driver for each row, so nothing that one probe stores can influence the next.
        auto* driver = OSTypeAlloc(Driver);
        ASSERT_TRUE(driver->init());
        SInt32 score = 1000;
        EXPECT_EQ(driver->probe(device, &score) != nullptr, c.matches);
        driver->release();
        device->release();
    }
}

// ---- volumes on the disk --------------------------------------------------------------------------

TEST_F(VolumesTest, RecognisesHfsPlusHfsxAndWrappedVolumesAtTheirOffsets)
{
    const TestDisk disk = makeVolumeDisk();
    ASSERT_TRUE(disk.map);
    VolumeTestDriver* driver = startDriver(configFor(disk));
    ASSERT_NE(driver, nullptr);

    struct Expected {
        const char* bsdName;
        bool recognised;
        UInt64 offsetInPartition;
    };
    const Expected expected[] = {
        { "disk0s1", false, 0 }, // HFS+ bytes, but not an HFS partition
        { "disk0s2", true, 0 },
        { "disk0s3", true, 0 },
        { "disk0s4", true, kEmbeddedOffset },
        { "disk0s5", false, 0 }, // a wrapper and nothing inside
        { "disk0s6", false, 0 }, // its embedded volume would be s7's
        { "disk0s7", true, 0 },
    };
    auto volumes = volumesByName(driver);
    // The four are s2, s3, s4 and s7. The count also catches a volume recorded under a name that
    // the table does not list.
    EXPECT_EQ(volumes.size(), 4u);
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE(e.bsdName);
        // Ties row i of the table to partition i of the map, so the rows have to stay in partition
        // order.
        const auto& partition = disk.map->partitions[i];
        IOMedia* partitionMedia = media(e.bsdName);
        ASSERT_NE(partitionMedia, nullptr);
        auto* mark = OSDynamicCast(OSBoolean, partitionMedia->getProperty(kQSXRecognisedProperty));
        EXPECT_EQ(mark != nullptr && mark->isTrue(), e.recognised);
        if (!e.recognised) {
            EXPECT_EQ(volumes.count(e.bsdName), 0u);
            continue;
        }
        // Has to stop the test when the name is missing: the map's operator[] on the next line
        // would otherwise insert a null pointer and hand it back.
        ASSERT_EQ(volumes.count(e.bsdName), 1u);
        const HfsVolume* volume = volumes[e.bsdName];
        // For s4 the volume begins 65536 bytes after its partition, while mediaStart and mediaEnd
        // still describe the whole partition. In the other recognised rows volumeOffset and
        // mediaStart are equal.
        EXPECT_EQ(volume->volumeOffset, partition.offset + e.offsetInPartition);
        EXPECT_EQ(volume->mediaStart, partition.offset);
        EXPECT_EQ(volume->mediaEnd, partition.offset + partition.size);
        EXPECT_EQ(volume->registryID, partitionMedia->getRegistryEntryID());
        EXPECT_STREQ(volume->name, partitionMedia->getName());
        EXPECT_TRUE(volume->isFrozenVolume);

        // The header as an independent reader of the volume sees it.
        auto device = hfs::openImageFile(disk.path, false, volume->volumeOffset,
            partition.offset + partition.size - volume->volumeOffset);
        ASSERT_TRUE(device.ok());
        auto opened = hfs::Volume::open(**device, false);
        ASSERT_TRUE(opened.ok());
        const auto statistics = (*opened)->statistics();
        EXPECT_EQ(volume->blockSize, statistics.blockSize);
        EXPECT_EQ(volume->freeBlocks, statistics.freeBlocks);
        // The allocation file's extents as the header lists them; together they hold a bit per block.
        const auto fork = readImage(disk.path, volume->volumeOffset + 1024 + 128, 64);
        UInt64 bitmapBytes = 0;
        // Each extent is eight bytes, two big-endian 32-bit numbers: the first block and the
        // number of blocks. The driver keeps both in bytes, counted from the start of the volume
        // and not of the disk, so with 4096-byte blocks an extent of block 1, length 1 is expected
        // as 4096 and 4096. Unused extents are zero in both fields and remain so.
        for (size_t k = 0; k < 8; ++k) {
            const UInt8* extent = fork.data() + k * 8;
            const UInt64 start = (UInt64(extent[0]) << 24) | (extent[1] << 16) | (extent[2] << 8) | extent[3];
            const UInt64 count = (UInt64(extent[4]) << 24) | (extent[5] << 16) | (extent[6] << 8) | extent[7];
            EXPECT_EQ(volume->bitmapExtentStart[k], start * statistics.blockSize) << k;
            EXPECT_EQ(volume->bitmapExtentLength[k], count * statistics.blockSize) << k;
            bitmapBytes += volume->bitmapExtentLength[k];
        }
        // The allocation bitmap has one bit per block, so its bytes times eight must reach the
        // block count. It may be larger, because extents are whole blocks: 384 blocks need 48
        // bytes, yet take up at least one block.
        EXPECT_GE(bitmapBytes * 8, statistics.totalBlocks);
        EXPECT_LT(volume->bitmapExtentStart[0] + volume->bitmapExtentLength[0],
            volume->mediaEnd - volume->volumeOffset);
    }
}

TEST_F(VolumesTest, VolumeUuidIsTheMediasOrNameBasedOnTheVolumeIdentifier)
{
    // python3 -c "import hashlib;d=bytearray(hashlib.md5(bytes.fromhex('B3E20F39F29211D697A400306543ECAC')
    //   +bytes.fromhex('0123456789ABCDEF')).digest());d[6]=d[6]&0x0F|0x30;d[8]=d[8]&0x3F|0x80;print(d.hex())"
    const std::vector<UInt8> nameBased { 0xDE, 0x53, 0x34, 0x9F, 0x21, 0xAD, 0x3C, 0x08, 0x90, 0x44, 0xAE, 0x10, 0xCD,
        0x95, 0x87, 0xD3 };
    // The bytes are the digits of kCaseUUID read from left to right, with no swapping of the first
    // three groups.
    const std::vector<UInt8> fromProperty { 0x5A, 0x6F, 0x1C, 0x2E, 0x0B, 0x3D, 0x4E, 0x8F, 0x9A, 0x10, 0x11, 0x22,
        0x33, 0x44, 0x55, 0x66 };
    struct Case {
        const char* name;
        const char* uuidProperty; // null: none
        const std::vector<UInt8>& expected;
    };
    // The lower-case row has to give the same bytes as the upper-case one. In the last row the
    // final group has 10 digits where a UUID has 12, so the property is passed over and the
    // identifier decides, just as when there is no property.
    const Case cases[] = {
        { "no UUID property", nullptr, nameBased },
        { "UUID property", kCaseUUID, fromProperty },
        { "UUID property in lower case", "5a6f1c2e-0b3d-4e8f-9a10-112233445566", fromProperty },
        { "UUID property that does not parse", "5A6F1C2E-0B3D-4E8F-9A10-1122334455", nameBased },
    };
    const TestDisk disk = makeVolumeDisk();
    ASSERT_TRUE(disk.map);
    // The identifier as the volume header stores it.
    const auto identifier = readImage(disk.path, disk.map->partitions[1].offset + 1024 + 104, 8);
    // Confirms the byte order that went into the expected digest. The volume header begins 1024
    // bytes into the volume and keeps the identifier at offset 104, so a formatter that stored it
    // otherwise would fail here and not as a puzzling UUID mismatch below.
    ASSERT_EQ(identifier, (std::vector<UInt8> { 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF }));
    VolumeTestDriver* driver = startDriver(configFor(disk));
    ASSERT_NE(driver, nullptr);
    IOMedia* partition = media("disk0s2");
    ASSERT_NE(partition, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.uuidProperty)
            partition->setProperty("UUID", c.uuidProperty);
        else
            partition->removeProperty("UUID");
        // Twice, as at two starts: the same identity each time.
        for (int start = 0; start < 2; ++start) {
            // Without this the volume from the driver's start, or from the previous case, would
            // still be in the array next to the new record.
            QSXDriverTestAccess::forgetVolumes(driver);
            driver->recordSupportedVolume(partition);
            auto volumes = volumesByName(driver);
            ASSERT_EQ(volumes.count("disk0s2"), 1u);
            EXPECT_EQ(std::vector<UInt8>(volumes["disk0s2"]->uuid, volumes["disk0s2"]->uuid + 16), c.expected);
        }
    }
}

TEST_F(VolumesTest, AHeaderThatCouldNotBeReadIsNotAVolume)
{
    // The second half of the header fails: the signature arrived, the read did not succeed.
    struct Case {
        const char* name;
        size_t partition;
        UInt64 headerInPartition;
        const char* lost;
    };
    const Case cases[] = {
        { "plain volume", 1, 0, "disk0s2" },
        { "volume inside a wrapper", 3, kEmbeddedOffset, "disk0s4" },
    };
    const TestDisk disk = makeVolumeDisk();
    ASSERT_TRUE(disk.map);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a driver that meets the read error on its very first look, hence a fresh
        // fixture. The disk image is made once, before the loop, and so has to outlive TearDown.
        TearDown();
        SetUp();
        // An absolute position on the disk. For s4 this is the embedded volume's header, 65536 +
        // 1024 = 66560 bytes into the partition, and not the wrapper's own block, which stays
        // readable.
        const UInt64 header = disk.map->partitions[c.partition].offset + c.headerInPartition + 1024;
        VolumeTestDriver* driver = startDriver(configFor(disk), [&](DiskImageDevice* device) {
            // Fails bytes 256 to 511 of the 512-byte header. The signature sits at byte 0, in the
            // half that still arrives, so code that looked at the signature without looking at the
            // read's result would record the volume.
            device->injectFault(DiskFaultKind::Read, header + 256, 256);
        });
        ASSERT_NE(driver, nullptr);
        auto volumes = volumesByName(driver);
        EXPECT_EQ(volumes.count(c.lost), 0u);
        EXPECT_EQ(volumes.size(), 3u);
        // The partition is still published; what must be absent is the mark, and it has to be
        // missing altogether, not present and false.
        EXPECT_EQ(media(c.lost)->getProperty(kQSXRecognisedProperty), nullptr);
    }
}

TEST_F(VolumesTest, MediaThatDoNotDescribeAnHfsVolumeAreIgnored)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(IOMedia*);
        bool recorded;
    };
    const Case cases[] = {
        { "as published", [](IOMedia*) {}, true },
        { "CoreStorage physical volume", [](IOMedia* m) { m->setProperty(kQSXCoreStorageProperty, kOSBooleanTrue); },
            false },
        { "CoreStorage false", [](IOMedia* m) { m->setProperty(kQSXCoreStorageProperty, kOSBooleanFalse); }, true },
        { "no BSD name", [](IOMedia* m) { m->removeProperty("BSD Name"); }, false },
        { "no content", [](IOMedia* m) { m->removeProperty("Content"); }, false },
    };
    const TestDisk disk = makeVolumeDisk();
    ASSERT_TRUE(disk.map);
    VolumeTestDriver* driver = startDriver(configFor(disk));
    ASSERT_NE(driver, nullptr);
    IOMedia* partition = media("disk0s2");
    ASSERT_NE(partition, nullptr);
    // A copy of the properties as first published, owned by the test and released at its end. It
    // supplies the values that individual cases remove from the media.
    OSDictionary* original = partition->dictionaryWithProperties();
    ASSERT_NE(original, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QSXDriverTestAccess::forgetVolumes(driver);
        c.change(partition);
        driver->recordSupportedVolume(partition);
        // Counts the array and not the map by name, so a volume recorded without a usable name
        // would still be noticed.
        EXPECT_EQ(driver->getVolumeObjects()->getCount(), c.recorded ? 1u : 0u);
        // Undoes the case on the same media object, since all rows share one driver. Without it,
        // the removed name of one row would make the next row fail for the wrong reason.
        for (const char* key : { "BSD Name", "Content" })
            partition->setProperty(key, original->getObject(key));
        partition->removeProperty(kQSXCoreStorageProperty);
    }
    original->release();
}

// ---- when a disk's volumes are complete ------------------------------------------------------------

TEST_F(VolumesTest, ALateNonHfsPartitionStillDelaysTheWatchdog)
{
    // One publication each 60 ms: the whole disk at 60, the HFS+ volume at 120, a partition of another
    // type at 180. Complete 100 ms after that last one, long before the deadline.
    TestDisk disk = makeDisk(imagePath("late.img"), 4 * 1024 * 1024, hfs::PartitionScheme::GPT,
        { { hfs::kGptHfsPlusType, 1536 * 1024, "Macintosh HD", "" }, { kOtherDataType, 0, "Other", "" } });
    ASSERT_TRUE(disk.map);
    formatAt(disk.path, disk.map->partitions[0].offset, disk.map->partitions[0].size, {});
    DiskImageConfig config = configFor(disk);
    config.partitionDelayMS = 60;
    VolumeTestDriver* driver = startDriver(config);
    ASSERT_NE(driver, nullptr);
    // 180 + 100 = 280. Had the last partition been ignored because of its type, the watchdog would
    // have run from the HFS+ volume and ended the wait near 120 + 100 = 220.
    EXPECT_GE(driver->waitedMS, 280u);
    EXPECT_LT(driver->waitedMS, kQSXVolumeWaitMS);
    EXPECT_EQ(driver->getVolumeObjects()->getCount(), 1u);
}

TEST_F(VolumesTest, TheBootDiskWaitsForItsBootVolumeOthersKeepTheWatchdogRule)
{
    // The disk publishes its media one by one, `gapMS` apart: the whole disk, the EFI partition, then
    // the boot volume. The watchdog (100 ms after the last media) ends the wait long before the boot
    // volume comes, except on the disk that holds the boot media, which waits for it within its
    // 1500 ms. The publications are the disk's own, so no ordering between the driver's notifications
    // and another observer's decides the outcome.
    struct Case {
        const char* name;
        bool bootDisk;
        UInt32 gapMS;
    };
    // Both gaps exceed the watchdog's 100 ms, so it would fire between two publications. At 300 ms
    // the third media comes at about 900 ms, inside the boot disk's 1500. At 600 ms it comes at
    // about 1800, long after the other disk's wait has ended near 700, so it cannot slip in before
    // the check.
    const Case cases[] = { { "boot disk", true, 300 }, { "other disk", false, 600 } };
    TestDisk disk = makeDisk(imagePath("boot.img"), 4 * 1024 * 1024, hfs::PartitionScheme::GPT,
        { { hfs::kGptEfiSystemType, 256 * 1024, "EFI", "" }, { hfs::kGptHfsPlusType, 0, "Macintosh HD", "" } });
    ASSERT_TRUE(disk.map);
    formatAt(disk.path, disk.map->partitions[1].offset, disk.map->partitions[1].size, {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        setBootArgs("rd=disk0s2");
        // Has to follow SetUp, which clears both settings. The boot argument is the same in both
        // cases; what differs is whether this driver looks for the boot media, and so whether it
        // knows that its disk holds them.
        VolumeTestDriver::s_findRoot = c.bootDisk;
        DiskImageConfig config = configFor(disk);
        config.partitionDelayMS = c.gapMS;
        VolumeTestDriver* driver = startDriver(config);
        ASSERT_NE(driver, nullptr);
        EXPECT_LT(driver->waitedMS, kQSXVolumeWaitMS);
        EXPECT_EQ(volumesByName(driver).count("disk0s2"), c.bootDisk ? 1u : 0u);
    }
}

// ---- the shared volume list ---------------------------------------------------------------------------

class SharedVolumeListTest : public VolumesTest {
protected:
    // These drivers are created directly and never attached or started, so no kernel object will
    // let go of them. They are cleaned up and released here, before the base fixture is torn down.
    void TearDown() override
    {
        for (auto& [driver, made] : m_drivers) {
            QSXDriverTestAccess::cleanUp(driver, made);
            driver->release();
        }
        m_drivers.clear();
        VolumesTest::TearDown();
    }

    // An instance with `count` volumes named after `prefix`.
    Driver* instance(bool master, const char* rootBSDName, int count, const char* prefix)
    {
        // Builds an instance without a disk: the role and the volumes are filled in by hand,
        // leaving only the shared list code to be exercised.
        auto* driver = OSTypeAlloc(Driver);
        EXPECT_TRUE(driver->init());
        m_drivers.emplace_back(driver, QSXDriverTestAccess::prepare(driver));
        QSXDriverTestAccess::setRole(driver, master, rootBSDName);
        for (int i = 0; i < count; ++i) {
            auto* volume = OSTypeAlloc(HfsVolume);
            EXPECT_TRUE(volume->init());
            // Numbers run on across instances, from 100 upwards, so each volume made within a test
            // has an ID of its own and a list entry can be traced to its source.
            volume->registryID = m_nextID++;
            std::snprintf(volume->bsdName, sizeof(volume->bsdName), "%ss%d", prefix, i + 1);
            std::snprintf(volume->name, sizeof(volume->name), "Volume %s %d", prefix, i + 1);
            // Fills all 16 bytes with the low byte of the ID, so volume 100 gets sixteen times
            // 0x64. The 31 volumes of the largest test use 100 to 130, which all fit into a byte
            // and give 31 different UUIDs.
            std::memset(volume->uuid, static_cast<int>(volume->registryID), sizeof(volume->uuid));
            driver->getVolumeObjects()->setObject(volume);
            // The array holds its own reference, so dropping ours leaves it as the owner.
            volume->release();
        }
        return driver;
    }
    static HfsVolume* volumeOf(Driver* driver, unsigned int index)
    {
        return OSDynamicCast(HfsVolume, driver->getVolumeObjects()->getObject(index));
    }

    std::vector<std::pair<Driver*, QSXDriverTestAccess::Made>> m_drivers;
    // Starts anew with every test, because each test has its own fixture object.
    UInt64 m_nextID = 100;
};

TEST_F(SharedVolumeListTest, ListsThirtyVolumesAndTheirRolesTheThirtyFirstIsLeftOut)
{
    // 20 and 11 volumes make 31, one more than the list takes. Both instances are counted as
    // started, so both have to call finish before addRemoveVolumes; otherwise that call would wait
    // on the test's own thread.
    QSXDriverTestAccess::resetShared(2);
    Driver* master = instance(true, "disk0s2", 20, "disk0");
    Driver* apprentice = instance(false, "disk0s2", 11, "disk1");
    volumeOf(master, 4)->isFrozenVolume = false;
    // Longer than the list keeps: 35 characters of the name, 9 of the BSD name.
    std::strcpy(volumeOf(apprentice, 0)->name, "A name of exactly thirty-six chars.");
    // At 35 and 9 characters the two strings just reach the lengths that the comparisons below
    // keep with substr.
    std::strcpy(volumeOf(apprentice, 0)->bsdName, "disk1s123");

    // The list is filled in the order of these calls: the master's volumes take entries 0 to 19
    // and the apprentice's first ten take 20 to 29.
    master->addToSharedVolumeList();
    QSXDriverTestAccess::finish();
    apprentice->addToSharedVolumeList();
    QSXDriverTestAccess::finish();
    ASSERT_EQ(QSXDriverTestAccess::sharedCount(), kQSXMaxSharedVolumes);

    auto data = std::make_unique<QSXData>();
    // The pattern makes a field that is not written stand out: 0xAB matches none of the 0 and 1
    // values expected below. invalidVolumes starts at 1 for the same reason, as it has to become
    // 0.
    std::memset(data.get(), 0xAB, sizeof(QSXData));
    data->invalidVolumes = 1;
    master->addRemoveVolumes(data.get());
    EXPECT_EQ(data->invalidVolumes, 0);
    for (UInt32 i = 0; i < kQSXMaxSharedVolumes; ++i) {
        SCOPED_TRACE(i);
        const bool onMaster = i < 20;
        // Entry 25, for instance, is the apprentice's volume at index 5, disk1s6.
        const HfsVolume* volume = onMaster ? volumeOf(master, i) : volumeOf(apprentice, i - 20);
        const VolInfo& info = data->volume[i];
        EXPECT_EQ(QSXDriverTestAccess::shared(i).registryID, volume->registryID);
        EXPECT_EQ(QSXDriverTestAccess::shared(i).valid, 1);
        // strnlen bounds the read to the field, so the comparison does not depend on a terminator
        // being there when a name fills it.
        EXPECT_EQ(std::string(info.apple_name, strnlen(info.apple_name, sizeof(info.apple_name))),
            std::string(volume->name).substr(0, 35));
        EXPECT_EQ(std::string(info.bsd_name, strnlen(info.bsd_name, sizeof(info.bsd_name))),
            std::string(volume->bsdName).substr(0, 9));
        EXPECT_EQ(info.pdb_drive, onMaster ? 1 : 0);
        // True for a single entry, the master's second volume at index 1, because disk0s2 is the
        // root name given to both instances. pdb_drive, in contrast, is set for all 20 volumes of
        // the master's disk.
        EXPECT_EQ(info.pdb_volume, std::strcmp(volume->bsdName, "disk0s2") == 0 ? 1 : 0);
        EXPECT_EQ(info.isFrozen, i == 4 ? 0 : 1);
        EXPECT_EQ(std::memcmp(info.uuid, volume->uuid, 16), 0);
    }
    // The apprentice's 11th volume is nowhere.
    for (UInt32 i = 0; i < kQSXMaxSharedVolumes; ++i)
        EXPECT_NE(QSXDriverTestAccess::shared(i).registryID, volumeOf(apprentice, 10)->registryID);
}

TEST_F(SharedVolumeListTest, TheVolumeTableWaitsForEveryStartedInstanceAndZeroesUnusedEntries)
{
    QSXDriverTestAccess::resetShared(2);
    Driver* master = instance(true, "disk0s2", 2, "disk0");
    Driver* apprentice = instance(false, "disk0s2", 1, "disk1");
    master->addToSharedVolumeList();
    QSXDriverTestAccess::finish();

    auto data = std::make_unique<QSXData>();
    std::memset(data.get(), 0xAB, sizeof(QSXData));
    data->invalidVolumes = 1;
    // Atomic because the reader thread sets it while the test's thread looks at it.
    std::atomic<bool> done { false };
    // addRemoveVolumes blocks until two instances have finished and only one has, so it needs a
    // thread of its own; called here it would keep the test from ever letting the second one
    // finish.
    KernelThread reader = startKernelThread("volume table", [&] {
        master->addRemoveVolumes(data.get());
        done = true;
    });
    // Every kernel thread asleep: the reader waits for the apprentice.
    ASSERT_TRUE(m_clock.waitUntilIdle());
    // Meaningful only after the clock reports every thread asleep. Checked earlier, it would also
    // pass when the reader simply had not run yet.
    EXPECT_FALSE(done.load());

    apprentice->addToSharedVolumeList();
    QSXDriverTestAccess::finish();
    // The table is plain memory written by the reader, so it may be examined only after the join.
    reader.join();
    ASSERT_TRUE(done.load());
    EXPECT_EQ(data->invalidVolumes, 0);
    EXPECT_STREQ(data->volume[0].bsd_name, "disk0s1");
    EXPECT_STREQ(data->volume[1].bsd_name, "disk0s2");
    EXPECT_STREQ(data->volume[2].bsd_name, "disk1s1");
    const UInt8 zero[sizeof(VolInfo)] = {};
    // Three volumes were listed, so entries 3 and up are unused and must be zero. The 0xAB fill
    // from above proves that they were cleared by the call and not zero to begin with.
    for (int i = 3; i < kQSXMaxVolumes; ++i)
        EXPECT_EQ(std::memcmp(&data->volume[i], zero, sizeof(VolInfo)), 0) << i;
    // Only the table changed.
    EXPECT_EQ(data->hasGlbKeepvault, 0xAB);
}

// ---- the boot media -----------------------------------------------------------------------------------

constexpr const char* kDevicePath = "/PCI0@0/SATA@1f,2/@0";
// The unique UUID of the Data partition, s3. The boot-uuid rows give it in the device tree and
// expect disk0s3.
constexpr const char* kDataUUID = "0C9E5D41-7B2A-4C3D-8E9F-A0B1C2D3E4F5";

// Tests findBSDRoot by itself: a simulated kernel with one disk is booted, and a driver that is
// never started is asked for the boot media.
class RootMediaTest : public ::testing::Test {
protected:
    // Called at the end of each case and again by the test framework, so each pointer is checked
    // and cleared. The driver, with the boot media it holds, and the extra service are released
    // before the kernel they came from is shut down.
    void TearDown() override
    {
        if (m_driver) {
            QSXDriverTestAccess::cleanUp(m_driver, m_made);
            m_driver->release();
            m_driver = nullptr;
        }
        if (m_extra) {
            m_extra->release();
            m_extra = nullptr;
        }
        if (m_kernel)
            m_kernel->shutdown();
        m_kernel.reset();
        setBootArgs("");
    }

    void boot(SimKernelDescription description, std::optional<hfs::PartitionScheme> scheme = hfs::PartitionScheme::GPT)
    {
        std::vector<hfs::PartitionSpec> partitions = threeApmPartitions();
        // The GPT layout gives EFI, Macintosh HD and Data as s1, s2 and s3, the names the tables
        // below expect. For any other scheme the ready-made Apple partition map list is used.
        if (scheme == hfs::PartitionScheme::GPT)
            partitions = {
                { hfs::kGptEfiSystemType, 64 * 1024, "EFI", "" },
                { hfs::kGptHfsPlusType, 256 * 1024, "Macintosh HD", "" },
                { hfs::kGptHfsPlusType, 0, "Data", kDataUUID },
            };
        const TestDisk disk = makeDisk(m_dir.path() + "/root.img", 2 * 1024 * 1024, scheme, partitions);
        ASSERT_TRUE(disk.map);
        DiskDescription diskDescription;
        diskDescription.imagePath = disk.path;
        diskDescription.devicePath = kDevicePath;
        description.disks.push_back(diskDescription);
        auto kernel = SimKernel::boot(description);
        ASSERT_TRUE(kernel.ok());
        m_kernel = std::move(*kernel);
        // The disk is whole before anything looks at it: a shutdown while partitions are still being
        // published is no case of ours.
        const std::string last = "disk0s" + std::to_string(disk.map->partitions.back().index);
        // Polls for the last partition by name. Both the matching dictionary and a service that is
        // found come with a reference, which has to be given back on every round.
        ASSERT_TRUE(qsx::testing::waitUntil([&] {
            OSDictionary* matching = IOBSDNameMatching(last.c_str());
            IOService* service = IOService::copyMatchingService(matching);
            matching->release();
            if (service)
                service->release();
            return service != nullptr;
        }));
        m_driver = OSTypeAlloc(Driver);
        ASSERT_TRUE(m_driver->init());
        m_made = QSXDriverTestAccess::prepare(m_driver);
    }

    // A service of `className` published below the service root.
    void publishService(const char* className)
    {
        // Creates the object from its class name at run time and keeps the reference in m_extra
        // for TearDown. It has to be registered before findBSDRoot is called, so that the search
        // can match it.
        m_extra = OSDynamicCast(IOService, OSMetaClass::allocClassWithName(className));
        ASSERT_NE(m_extra, nullptr);
        ASSERT_TRUE(m_extra->init());
        ASSERT_TRUE(m_extra->attach(IOService::getServiceRoot()));
        m_extra->registerService();
    }

    // Comes before the directory and the kernel in the class, so it is destroyed after them;
    // likewise the directory with the disk image outlives the kernel that reads it.
    KernelTestClock m_clock;
    qsx::testing::TempDir m_dir;
    std::unique_ptr<SimKernel> m_kernel;
    Driver* m_driver = nullptr;
    QSXDriverTestAccess::Made m_made;
    IOService* m_extra = nullptr;
};

struct RootCase {
    const char* name;
    std::string bootArgs;
    std::map<std::string, std::map<std::string, std::string>> deviceTree;
    hfs::PartitionScheme scheme;
    const char* extraService; // published before the search, or null
    IOReturn status;
    const char* bootMedia; // BSD name, "" for none
};

TEST_F(RootMediaTest, FindsTheBootMediaFromBootArgumentsAndTheDeviceTree)
{
    const auto gpt = hfs::PartitionScheme::GPT;
    const std::string slot = std::string("/PCI0@0/SATA@1f,2/@0");
    // Beside the single sources, the rows settle which source wins: root-matching over rd, and rd
    // over rootdev. With rootdev=disk0s3 rd=disk0s1 the answer is disk0s1, although rootdev comes
    // first in the text. In a device path the number after the colon is the partition, so :2 leads
    // to disk0s2.
    const RootCase cases[] = {
        { "rd names a BSD name", "rd=disk0s2", {}, gpt, nullptr, kIOReturnSuccess, "disk0s2" },
        { "rootdev without rd", "rootdev=disk0s3", {}, gpt, nullptr, kIOReturnSuccess, "disk0s3" },
        { "rd wins over rootdev", "rootdev=disk0s3 rd=disk0s1", {}, gpt, nullptr, kIOReturnSuccess, "disk0s1" },
        { "star names a device path", "rd=*" + slot + ":2", {}, gpt, nullptr, kIOReturnSuccess, "disk0s2" },
        { "RAM disk", "rd=md0", {}, gpt, nullptr, kIOReturnUnsupported, "" },
        { "network interface name", "rd=en0", {}, gpt, nullptr, kIOReturnUnsupported, "" },
        { "optical disc", "rd=cdrom", {}, gpt, nullptr, kIOReturnUnsupported, "" },
        { "uuid asks for the firmware's boot-uuid", "rd=uuid", { { "/chosen", { { "boot-uuid", kDataUUID } } } },
            gpt, nullptr, kIOReturnSuccess, "disk0s3" },
        { "chosen boot-uuid", "", { { "/chosen", { { "boot-uuid", kDataUUID } } } }, gpt, nullptr,
            kIOReturnSuccess, "disk0s3" },
        { "chosen root-matching", "",
            { { "/chosen", { { "root-matching", "{IOProviderClass='IOMedia'; 'BSD Name'='disk0s3';}" } } } }, gpt,
            nullptr, kIOReturnSuccess, "disk0s3" },
        { "root-matching wins over boot arguments", "rd=disk0s1",
            { { "/chosen", { { "root-matching", "{IOProviderClass='IOMedia'; 'BSD Name'='disk0s3';}" } } } }, gpt,
            nullptr, kIOReturnSuccess, "disk0s3" },
        { "chosen rootpath", "", { { "/chosen", { { "rootpath", slot + ":3" } } } }, gpt, nullptr, kIOReturnSuccess,
            "disk0s3" },
        { "options boot-file", "", { { "/options", { { "boot-file", slot + ":2" } } } }, gpt, nullptr,
            kIOReturnSuccess, "disk0s2" },
        { "net boot", "", { { "/chosen", { { "rootpath", slot + ":2" } } }, { "/", { { "net-boot", "1" } } } }, gpt,
            nullptr, kIOReturnUnsupported, "" },
        { "enet device path", "", { { "/chosen", { { "rootpath", "enet:10.0.0.1" } } } }, gpt, nullptr,
            kIOReturnUnsupported, "" },
        { "nothing given: the first Apple_HFS media", "", {}, hfs::PartitionScheme::APM, nullptr, kIOReturnSuccess,
            "disk0s2" },
        { "a network interface matched", "",
            { { "/chosen", { { "root-matching", "{IOProviderClass='IONetworkInterface';}" } } } }, gpt,
            "IONetworkInterface", kIOReturnUnsupported, "" },
        { "a service that is no media", "",
            { { "/chosen", { { "root-matching", "{IOProviderClass='IOResources';}" } } } }, gpt, nullptr,
            kIOReturnNotFound, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimKernelDescription description;
        description.bootArgs = c.bootArgs;
        description.deviceTree = c.deviceTree;
        // A failed ASSERT inside boot leaves only boot, so without this wrapper the loop would go
        // on with a driver that was not made.
        ASSERT_NO_FATAL_FAILURE(boot(description, c.scheme));
        if (c.extraService) {
            ASSERT_NO_FATAL_FAILURE(publishService(c.extraService));
        }
        KernelLogCapture log;
        EXPECT_EQ(m_driver->findBSDRoot(), c.status);
        IOMedia* found = m_driver->getBootMedia();
        // An unsupported or failed search must leave no boot media behind, which shows as an empty
        // name.
        EXPECT_EQ(found ? bsdNameOf(found) : std::string(), c.bootMedia);
        if (found && c.scheme == hfs::PartitionScheme::APM) {
            auto* content = OSDynamicCast(OSString, found->getProperty("Content"));
            ASSERT_NE(content, nullptr);
            EXPECT_STREQ(content->getCStringNoCopy(), kQSXHfsContent);
        }
        // Holds for the refused rows too. Even IOResources, which is found but is no media, ends
        // with kIOReturnNotFound without the message that belongs to a search that ran out of
        // time.
        EXPECT_FALSE(log.contains("could not find root media object"));
        TearDown();
    }
}

TEST_F(RootMediaTest, NoMatchWithinFiftyFiveSecondsIsLoggedAndNotFound)
{
    struct Case {
        const char* name;
        const char* bootArgs;
    };
    // A GPT disk holds no "Apple_HFS" media; no disk is called disk7.
    const Case cases[] = { { "nothing given", "" }, { "unknown BSD name", "rd=disk7" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimKernelDescription description;
        description.bootArgs = c.bootArgs;
        ASSERT_NO_FATAL_FAILURE(boot(description));
        // The index appears in the message checked below as "driver 3", which shows that the text
        // names the instance that searched.
        QSXDriverTestAccess::setDriverIndex(m_driver, 3);
        KernelLogCapture log;
        const UInt64 before = m_clock.uptimeNanos();
        EXPECT_EQ(m_driver->findBSDRoot(), kIOReturnNotFound);
        // 55 seconds are 55,000,000,000 nanoseconds, more than 32 bits can hold, so the constant
        // is widened to 64 bits before it is multiplied.
        EXPECT_GE(m_clock.uptimeNanos() - before, 55ull * kSecondScale);
        EXPECT_EQ(m_driver->getBootMedia(), nullptr);
        // Compares the complete list of IOLog lines, so a repeated message or an additional one
        // fails as well.
        EXPECT_EQ(log.texts(KernelLogSink::IOLog),
            std::vector<std::string> { "Quiescor driver 3 could not find root media object" });
        TearDown();
    }
}

TEST_F(RootMediaTest, DiskMatchingBuildsThePathOfAUnitAndPartition)
{
    struct Case {
        const char* name;
        const char* devicePath;
        int bufferLength; // 0: the expected text's length plus its terminator
        const char* expected; // null: no matching
    };
    // The rows fix how the path is rewritten: the name before the @ is dropped from the last
    // component, hexadecimal digits become lower case, the partition is printed in decimal (0x10
    // becomes 16) and an alias is replaced by its path. A missing partition, a missing unit or too
    // little room gives no dictionary at all.
    const Case cases[] = {
        { "unit", "/PCI0@0/SATA@1f,2/@0:2", 256, "{IOPathMatch='IODeviceTree:/PCI0@0/SATA@1f,2/@0:2';}" },
        { "unit and function", "/PCI0@0/SATA@1f,2/disk@1A,b:3", 256,
            "{IOPathMatch='IODeviceTree:/PCI0@0/SATA@1f,2/@1a,b:3';}" },
        { "partition in any base", "/PCI0@0/SATA@1f,2/@0:0x10", 256,
            "{IOPathMatch='IODeviceTree:/PCI0@0/SATA@1f,2/@0:16';}" },
        { "alias", "sd/@0:2", 256, "{IOPathMatch='IODeviceTree:/PCI0@0/SATA@1f,2/@0:2';}" },
        { "exactly enough room", "/PCI0@0/SATA@1f,2/@0:2", 0, "{IOPathMatch='IODeviceTree:/PCI0@0/SATA@1f,2/@0:2';}" },
        { "one byte short", "/PCI0@0/SATA@1f,2/@0:2", -1, nullptr },
        { "no partition", "/PCI0@0/SATA@1f,2/@0", 256, nullptr },
        { "no unit", "/PCI0@0/SATA@1f,2/disk:2", 256, nullptr },
    };
    SimKernelDescription description;
    description.deviceTree = { { "/aliases", { { "sd", "/PCI0@0/SATA@1f,2" } } } };
    ASSERT_NO_FATAL_FAILURE(boot(description));
    // The text is 52 characters long, so 53 bytes are exactly enough with the terminator. In the
    // row with -1 the buffer has 52 and the call has to refuse instead of cutting the text short.
    const int fullLength = static_cast<int>(std::strlen("{IOPathMatch='IODeviceTree:/PCI0@0/SATA@1f,2/@0:2';}")) + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int length = c.bufferLength > 0 ? c.bufferLength : fullLength + c.bufferLength;
        std::vector<char> buffer(static_cast<size_t>(length), '\0');
        OSDictionary* matching = Driver::diskMatching(c.devicePath, buffer.data(), length);
        if (!c.expected) {
            EXPECT_EQ(matching, nullptr);
            continue;
        }
        ASSERT_NE(matching, nullptr);
        EXPECT_STREQ(buffer.data(), c.expected);
        auto* path = OSDynamicCast(OSString, matching->getObject(kIOPathMatchKey));
        ASSERT_NE(path, nullptr);
        const std::string text = c.expected;
        // Cuts the 14 characters before the path and the 3 after it. For the first row that leaves
        // 52 - 17 = 35 characters, the bare device tree path, which must be what the parsed
        // dictionary holds.
        EXPECT_EQ(path->getCStringNoCopy(), text.substr(14, text.size() - 14 - 3));
        matching->release();
    }
    // The path names the partition's media.
    char buffer[256];
    OSDictionary* matching = Driver::diskMatching("sd/@0:2", buffer, sizeof(buffer));
    ASSERT_NE(matching, nullptr);
    // Checks the built dictionary against the registry: it has to lead to a published media and
    // not just look right as text. boot has already waited for the last partition, so the five
    // seconds are only an upper limit.
    IOService* service = IOService::waitForMatchingService(matching, 5ull * kSecondScale);
    matching->release();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(bsdNameOf(service), "disk0s2");
    service->release();
}

} // namespace
