// A disk coming up: the whole media at once, the partitions and every BSD client while a filter
// driver still waits inside its start step, with the properties a driver reads and the provider chain
// it walks.
#include "platform/kernel/iokit/IOMediaBSDClient.h"
#include "platform/kernel/iokit/IOPartitionScheme.h"
#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/tests/StorageTestSupport.h"

#include <mutex>

using namespace qsx::kernel;
using namespace qsx::kernel::testing;

namespace {

// Holds plain copies and no kernel objects, so a test can read it after the client itself has
// gone.
struct SeenClient {
    std::string bsdName;
    bool reachesDriver = false; // the first IOBlockStorageDriver above the client is the waiting one
};

} // namespace

// Waits, as a filter driver does, up to 1500 ms inside handleStart for the BSD clients of its disk,
// and records those it saw by then.
class WaitingDriver : public IOBlockStorageDriver {
    OSDeclareDefaultStructors(WaitingDriver);

public:
    // The kernel creates the driver from its personality, so a test can't hand it arguments. It
    // sets this count before attaching the disk instead. At 0 the driver doesn't wait at all.
    static inline std::atomic<size_t> s_expected { 0 };
    // Set as the last step of a successful start and polled by the test's thread. It holds no
    // reference.
    static inline std::atomic<WaitingDriver*> s_started { nullptr };

    // Written before s_started is set and not changed afterwards, so a test that has seen
    // s_started may read it without the lock. The same goes for startReturnedAt.
    std::vector<SeenClient> seenInStart;
    UInt64 startReturnedAt = 0;

    // Returns a copy made under the lock, because publications may still be adding clients after
    // the start has returned.
    std::vector<SeenClient> seen()
    {
        IOLockLock(m_lock);
        auto copy = m_seen;
        IOLockUnlock(m_lock);
        return copy;
    }

protected:
    // Runs on a kernel thread while the clients it waits for are published on others. The lock
    // comes first, since the callback uses it, and the notification must be registered before the
    // base's start makes the media, so that no client is missed.
    bool handleStart(IOService* provider) override
    {
        m_lock = IOLockAlloc();
        OSDictionary* matching = IOService::serviceMatching("IOMediaBSDClient");
        m_notifier = IOService::addMatchingNotification(gIOFirstPublishNotification, matching, &WaitingDriver::published, this);
        matching->release();
        // An early return cleans up nothing here; free() removes whichever of the notifier and the
        // lock was made.
        if (!m_notifier || !IOBlockStorageDriver::handleStart(provider))
            return false;
        UInt64 deadline = 0;
        // The deadline is a fixed point in time worked out once, so wakeups for single clients
        // don't stretch the 1500 ms.
        clock_interval_to_deadline(1500, kMillisecondScale, &deadline);
        IOLockLock(m_lock);
        // The sleep gives up the lock, which lets published() add a client, and holds it again on
        // return. The count is checked after each wakeup, so with four clients expected the first
        // three wakeups just lead back to sleep. The loop ends on the full count or on the
        // deadline.
        while (m_seen.size() < s_expected && IOLockSleepDeadline(m_lock, &m_seen, deadline, THREAD_UNINT) != THREAD_TIMED_OUT) { }
        // Copied before the lock is dropped, so a client arriving just after the wait doesn't
        // count as seen during the start.
        seenInStart = m_seen;
        IOLockUnlock(m_lock);
        clock_get_uptime(&startReturnedAt);
        s_started = this;
        return true;
    }

    // The notifier goes before the lock, because its callback takes that lock. Either may be null
    // if the start failed early or never ran. The base's free comes last, as the object is gone
    // after it.
    void free() override
    {
        if (m_notifier)
            m_notifier->remove();
        if (m_lock)
            IOLockFree(m_lock);
        IOBlockStorageDriver::free();
    }

private:
    // Called for each BSD client as it is published; target is the driver that registered. It
    // collects everything about the client first and takes the lock only to add the finished
    // record.
    static bool published(void* target, void*, IOService* service, IONotifier*)
    {
        auto* self = static_cast<WaitingDriver*>(target);
        SeenClient seen;
        if (auto* media = OSDynamicCast(IOMedia, service->getProvider())) {
            if (auto* name = OSDynamicCast(OSString, media->getProperty("BSD Name")))
                seen.bsdName = name->getCStringNoCopy();
        }
        // Climbs from the client towards the root and stops at the first block storage driver,
        // whichever subclass it is. For a partition's client the way is media, scheme, whole
        // media, driver. Only if that driver is this very object does the client belong to the
        // waiting driver's disk.
        for (IOService* up = service->getProvider(); up; up = up->getProvider()) {
            if (OSDynamicCast(IOBlockStorageDriver, up)) {
                seen.reachesDriver = up == self;
                break;
            }
        }
        IOLockLock(self->m_lock);
        self->m_seen.push_back(seen);
        // The address of m_seen is the event the start step sleeps on, so both places must name
        // the same one. The false wakes all sleepers and not just one.
        IOLockWakeup(self->m_lock, &self->m_seen, false);
        IOLockUnlock(self->m_lock);
        return true;
    }

    IOLock* m_lock = nullptr;
    IONotifier* m_notifier = nullptr;
    // Guarded by m_lock. Its address also serves as the event for sleeping and waking.
    std::vector<SeenClient> m_seen;
};

OSDefineMetaClassAndStructors(WaitingDriver, IOBlockStorageDriver);

// A filter driver that gives up after the base made the disk's media.
class GivingUpDriver : public IOBlockStorageDriver {
    OSDeclareDefaultStructors(GivingUpDriver);

protected:
    // Ignores the base's answer and always fails, so that media already made have to be taken down
    // by the kernel.
    bool handleStart(IOService* provider) override
    {
        IOBlockStorageDriver::handleStart(provider);
        return false;
    }
};

OSDefineMetaClassAndStructors(GivingUpDriver, IOBlockStorageDriver);

namespace {

// Takes over the caller's reference to the dictionary and releases it, so a freshly made one can
// be passed straight in but must not be used afterwards.
size_t countMatching(OSDictionary* matching)
{
    OSIterator* services = IOService::getMatchingServices(matching);
    matching->release();
    size_t count = 0;
    while (services->getNextObject())
        ++count;
    services->release();
    return count;
}

std::string stringProperty(IORegistryEntry* entry, const char* key)
{
    auto* value = OSDynamicCast(OSString, entry->getProperty(key));
    return value ? value->getCStringNoCopy() : "<none>";
}

// Gives no value for a missing property or one that isn't a number, so that it can't be taken for
// a real 0.
std::optional<UInt64> numberProperty(IORegistryEntry* entry, const char* key)
{
    auto* value = OSDynamicCast(OSNumber, entry->getProperty(key));
    return value ? std::optional<UInt64>(value->unsigned64BitValue()) : std::nullopt;
}

class StorageBootTest : public StorageTest {
protected:
    // The driver's statics outlive a single test. Without the reset, waitForDriver could return at
    // once with the pointer of an earlier test's driver.
    void SetUp() override
    {
        StorageTest::SetUp();
        WaitingDriver::s_expected = 0;
        WaitingDriver::s_started = nullptr;
    }

    // Watches a flag only: while the driver waits, this thread must not take the kernel's locks, or
    // a kernel thread waiting for one of them could let the virtual clock run past the publications.
    WaitingDriver* waitForDriver()
    {
        qsx::testing::waitUntil([] { return WaitingDriver::s_started.load() != nullptr; });
        return WaitingDriver::s_started.load();
    }
};

struct SchemeCase {
    const char* name;
    hfs::PartitionScheme scheme;
    const char* wholeContent;
};

class StorageBootSchemeTest : public StorageBootTest, public ::testing::WithParamInterface<SchemeCase> { };

TEST_P(StorageBootSchemeTest, PartitionsAppearWhileTheDriverWaitsInsideItsStart)
{
    const SchemeCase& c = GetParam();
    // Must be in place before the disk is attached, as the device is matched against the drivers
    // known by then.
    addPersonality(blockStoragePersonality("WaitingDriver"));
    const TestDisk disk = makeDisk(imagePath("disk.img"), 2 * 1024 * 1024, c.scheme,
        c.scheme == hfs::PartitionScheme::GPT ? threePartitions() : threeApmPartitions());
    ASSERT_TRUE(disk.map);
    const size_t partitions = disk.map->partitions.size();
    // One client for each partition and one for the whole media, so a disk with three partitions
    // makes the driver wait for four.
    WaitingDriver::s_expected = partitions + 1;

    DiskImageConfig config;
    config.imagePath = disk.path;
    config.partitionDelayMS = 100;
    UInt64 bootedAt = 0;
    // Read before the attach, so that the time checked below covers the device's matching as well
    // as the driver's start.
    clock_get_uptime(&bootedAt);
    DiskImageDevice* device = attachDisk(config);
    ASSERT_NE(device, nullptr);
    WaitingDriver* driver = waitForDriver();
    ASSERT_NE(driver, nullptr);

    // Every client arrived while the driver waited: one publication each 100 ms, well before 1500 ms.
    ASSERT_EQ(driver->seenInStart.size(), partitions + 1);
    // Staying below 1500 ms shows that the wait ended because all clients were there and not
    // because the deadline passed.
    EXPECT_LT(driver->startReturnedAt - bootedAt, 1500ull * kMillisecondScale);
    std::vector<std::string> names;
    for (const auto& seen : driver->seenInStart) {
        names.push_back(seen.bsdName);
        EXPECT_TRUE(seen.reachesDriver) << seen.bsdName;
    }
    std::vector<std::string> expectedNames { "disk0" };
    for (const auto& partition : disk.map->partitions)
        expectedNames.push_back("disk0s" + std::to_string(partition.index));
    // Compares the order too: the whole disk's client comes first, then the partitions as the map
    // lists them.
    EXPECT_EQ(names, expectedNames);

    IOMedia* whole = media("disk0");
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(whole->isWhole());
    // Comparing pointers is enough, as the kernel has one shared object for true and one for
    // false.
    EXPECT_EQ(whole->getProperty("Whole"), kOSBooleanTrue);
    EXPECT_EQ(stringProperty(whole, "Content"), c.wholeContent);
    EXPECT_EQ(whole->getBase(), 0u);
    EXPECT_EQ(whole->getSize(), disk.size);
    // The driver sits between device and whole media, and the two checks after it confirm the link
    // below and the driver's own idea of its media.
    EXPECT_EQ(whole->getProvider(), driver);
    EXPECT_EQ(driver->getProvider(), device);
    EXPECT_EQ(driver->getMedia(), whole);
    EXPECT_NE(driver->getWorkLoop(), nullptr);
    // The driver must hand on its device's work loop and not make another. The check before it
    // keeps two null pointers from passing as equal.
    EXPECT_EQ(driver->getWorkLoop(), device->getWorkLoop());

    for (const auto& partition : disk.map->partitions) {
        const std::string bsdName = "disk0s" + std::to_string(partition.index);
        SCOPED_TRACE(bsdName);
        // The local variable hides the fixture's function of the same name, hence the explicit
        // this.
        IOMedia* media = this->media(bsdName.c_str());
        ASSERT_NE(media, nullptr);
        EXPECT_FALSE(media->isWhole());
        EXPECT_EQ(media->getProperty("Whole"), kOSBooleanFalse);
        EXPECT_EQ(numberProperty(media, "Partition ID"), partition.index);
        EXPECT_EQ(stringProperty(media, "Content"), partition.type);
        // Only the GPT case has a UUID to compare; for APM the property must be absent altogether
        // and not just blank.
        if (c.scheme == hfs::PartitionScheme::GPT) {
            EXPECT_EQ(stringProperty(media, "UUID"), partition.uuid);
        } else {
            EXPECT_EQ(media->getProperty("UUID"), nullptr);
        }
        EXPECT_EQ(media->getBase(), partition.offset);
        EXPECT_EQ(media->getSize(), partition.size);
        EXPECT_EQ(std::string(media->getName()), partition.name);
        EXPECT_EQ(media->getPreferredBlockSize(), 512u);

        // The chain a filter driver walks: media, scheme, whole media, driver, device.
        auto* scheme = OSDynamicCast(IOPartitionScheme, media->getProvider());
        ASSERT_NE(scheme, nullptr);
        // Each partition's scheme must lead back to the same whole media that was looked up by
        // name above.
        EXPECT_EQ(scheme->getProvider(), whole);
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, StorageBootSchemeTest,
    ::testing::Values(SchemeCase { "GPT", hfs::PartitionScheme::GPT, "GUID_partition_scheme" },
        SchemeCase { "APM", hfs::PartitionScheme::APM, "Apple_partition_map" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StorageBootTest, PartitionsPublishedAfterTheDeadlineStillAppear)
{
    // One publication each 600 ms: the whole media's client at 600, the first partition's at 1200,
    // the rest after the driver stopped waiting at 1500.
    addPersonality(blockStoragePersonality("WaitingDriver"));
    const TestDisk disk = makeDisk(imagePath("slow.img"), 2 * 1024 * 1024, hfs::PartitionScheme::GPT, threePartitions());
    // More than can arrive in time: the publications fall at 600, 1200, 1800 and 2400 ms, so the
    // wait ends at its 1500 ms deadline with two clients.
    WaitingDriver::s_expected = 4;
    DiskImageConfig config;
    config.imagePath = disk.path;
    config.partitionDelayMS = 600;
    attachDisk(config);
    WaitingDriver* driver = waitForDriver();
    ASSERT_NE(driver, nullptr);

    ASSERT_EQ(driver->seenInStart.size(), 2u);
    EXPECT_EQ(driver->seenInStart[0].bsdName, "disk0");
    EXPECT_EQ(driver->seenInStart[1].bsdName, "disk0s1");
    EXPECT_NE(media("disk0s3"), nullptr);
    // A media can be found before its client has reached the driver's callback, so the full list
    // is read only after the pending work is done.
    ASSERT_TRUE(m_clock.waitUntilIdle());
    const auto all = driver->seen();
    // The notification stays in force after the start step returns, which is how the last two
    // clients still get into the list.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].bsdName, "disk0s3");
    EXPECT_TRUE(all[3].reachesDriver);
}

TEST_F(StorageBootTest, ADriverThatFailsToStartLeavesNoMediaBehindForTheNextOne)
{
    // Offers the kernel a driver that will take the disk and then fail, leaving the built-in one
    // to follow it.
    addPersonality(blockStoragePersonality("GivingUpDriver"));
    const TestDisk disk = makeDisk(imagePath("disk.img"), 2 * 1024 * 1024, hfs::PartitionScheme::GPT, threePartitions());
    DiskImageConfig config;
    config.imagePath = disk.path;
    config.partitionDelayMS = 10;
    attachDisk(config);
    IOMedia* partition = media("disk0s3");
    ASSERT_NE(partition, nullptr);
    ASSERT_TRUE(m_clock.waitUntilIdle());

    // The built-in driver took the disk after the filter gave up, and its media are the only ones.
    IOMedia* whole = media("disk0");
    EXPECT_EQ(std::string(whole->getProvider()->getMetaClass()->getClassName()), "IOBlockStorageDriver");
    // A media left over from the failed driver would carry the same BSD name and make this count
    // 2.
    EXPECT_EQ(countMatching(IOBSDNameMatching("disk0")), 1u);
    EXPECT_EQ(countMatching(IOBSDNameMatching("disk0s3")), 1u);
    // One client for the whole disk and one for each of its three partitions; leftovers of the
    // first attempt would raise the number.
    EXPECT_EQ(countMatching(IOService::serviceMatching("IOMediaBSDClient")), 4u);
    EXPECT_EQ(countMatching(IOService::serviceMatching("GivingUpDriver")), 0u);
}

TEST_F(StorageBootTest, AKernelShutDownWhilePartitionsArePublishedLeavesNoMediaBehind)
{
    // Shut down right after the disk's driver started, while its partitions are still being
    // published: every media, scheme and client must be gone with the kernel, none freed while still
    // listed as published, none published into the dead registry to surface in the next kernel.
    std::vector<hfs::PartitionSpec> partitions;
    // Twelve partitions of 32 KiB take 384 KiB of the 1 MiB image and give the shutdown a long row
    // of publications to cut into.
    for (int i = 1; i <= 12; ++i)
        partitions.push_back({ hfs::kGptHfsPlusType, 32 * 1024, "P" + std::to_string(i), "" });
    const TestDisk disk = makeDisk(imagePath("many.img"), 1024 * 1024, hfs::PartitionScheme::GPT, partitions);
    ASSERT_TRUE(disk.map);
    // The counts are compared with these values and not with zero, so objects that were already
    // alive don't matter.
    const unsigned int mediaBefore = OSTypeID(IOMedia)->getInstanceCount();
    const unsigned int schemesBefore = OSTypeID(IOPartitionScheme)->getInstanceCount();
    const unsigned int clientsBefore = OSTypeID(IOMediaBSDClient)->getInstanceCount();

    struct Case {
        const char* filter; // a driver that takes the disk first, or none
        UInt32 delayMS;
    };
    const Case cases[] = { { nullptr, 0 }, { nullptr, 1 }, { "GivingUpDriver", 0 }, { "GivingUpDriver", 1 } };
    // Where the shutdown meets the publishing differs from run to run, so the four cases are
    // repeated, which makes 160 shutdowns in all.
    for (int round = 0; round < 40; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " filter " << (c.filter ? c.filter : "none")
                                              << " delay " << c.delayMS);
            // The first pass can use the fixture's kernel. Each pass ends by dropping its kernel,
            // so the later ones boot a new one here.
            if (!m_kernel) {
                auto kernel = SimKernel::boot({});
                ASSERT_TRUE(kernel.ok());
                m_kernel = std::move(*kernel);
            }
            if (c.filter)
                addPersonality(blockStoragePersonality(c.filter));
            DiskImageConfig config;
            config.imagePath = disk.path;
            config.partitionDelayMS = c.delayMS;
            ASSERT_NE(attachDisk(config), nullptr);
            // Called straight after the attach, without waiting for any media, so that
            // publications are likely still under way.
            m_kernel->shutdown();
            m_kernel.reset();
            // These are the test's own references to the devices, given up after the kernel is
            // gone. The list is then cleared, so that no pointer in it can be released a second
            // time.
            for (auto* device : m_devices)
                device->release();
            m_devices.clear();

            // Checked at once and without waiting, so the shutdown must not return before the last
            // media, scheme and client are freed.
            ASSERT_EQ(OSTypeID(IOMedia)->getInstanceCount(), mediaBefore);
            ASSERT_EQ(OSTypeID(IOPartitionScheme)->getInstanceCount(), schemesBefore);
            ASSERT_EQ(OSTypeID(IOMediaBSDClient)->getInstanceCount(), clientsBefore);
        }
    }
}

TEST_F(StorageBootTest, DisksAreNumberedInTheOrderTheirDevicesCameAndAnUnpartitionedDiskHasOnlyItsWholeMedia)
{
    const TestDisk first = makeDisk(imagePath("first.img"), 1024 * 1024, hfs::PartitionScheme::GPT, threePartitions());
    const TestDisk bare = makeDisk(imagePath("bare.img"), 512 * 1024, std::nullopt);
    DiskImageConfig config;
    config.imagePath = first.path;
    attachDisk(config);
    config.imagePath = bare.path;
    // The configuration is reused, so this affects only the second disk. The first was attached
    // before the change and must still report false.
    config.removable = true;
    attachDisk(config);

    IOMedia* bareMedia = media("disk1");
    ASSERT_NE(bareMedia, nullptr);
    EXPECT_EQ(bareMedia->getSize(), bare.size);
    EXPECT_EQ(stringProperty(bareMedia, "Content"), "");
    EXPECT_EQ(bareMedia->getProperty("Removable"), kOSBooleanTrue);
    ASSERT_NE(media("disk0s3"), nullptr);
    EXPECT_EQ(media("disk0")->getProperty("Removable"), kOSBooleanFalse);

    // The clients are counted, so all publications have to be finished first.
    ASSERT_TRUE(m_clock.waitUntilIdle());
    OSDictionary* matching = IOService::serviceMatching("IOMediaBSDClient");
    OSIterator* clients = IOService::getMatchingServices(matching);
    matching->release();
    std::vector<std::string> bareClients;
    size_t count = 0;
    while (auto* client = OSDynamicCast(IOMediaBSDClient, clients->getNextObject())) {
        ++count;
        // Picks out the clients sitting on the bare disk's media. There must be one, named disk1,
        // as no partition exists to add another.
        if (client->getProvider() == bareMedia)
            bareClients.push_back(stringProperty(client->getProvider(), "BSD Name"));
    }
    clients->release();
    EXPECT_EQ(count, 5u); // disk0, its three partitions, disk1
    EXPECT_EQ(bareClients, std::vector<std::string> { "disk1" });
    OSDictionary* partitionOfBare = IOBSDNameMatching("disk1s1");
    // This lookup doesn't wait, so a null answer means something only because the kernel is
    // already idle.
    EXPECT_EQ(IOService::copyMatchingService(partitionOfBare), nullptr);
    partitionOfBare->release();
}

// A device takes its number when it is made, without being attached, and gives it back when it is
// freed. Three devices get 0, 1 and 2.
TEST_F(StorageBootTest, ADiskTakesTheLowestNumberNoLiveDiskHas)
{
    const TestDisk disk = makeDisk(imagePath("d.img"), 64 * 1024, std::nullopt);
    DiskImageConfig config;
    config.imagePath = disk.path;
    DiskImageDevice* a = DiskImageDevice::withImage(config);
    DiskImageDevice* b = DiskImageDevice::withImage(config);
    DiskImageDevice* c = DiskImageDevice::withImage(config);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(std::vector<UInt32>({ a->getBSDUnit(), b->getBSDUnit(), c->getBSDUnit() }), std::vector<UInt32>({ 0, 1, 2 }));
    b->release();
    // With 1 given back, this device fills the gap. The next finds 0, 1 and 2 in use and gets 3.
    DiskImageDevice* d = DiskImageDevice::withImage(config);
    DiskImageDevice* e = DiskImageDevice::withImage(config);
    EXPECT_EQ(d->getBSDUnit(), 1u);
    EXPECT_EQ(e->getBSDUnit(), 3u);
    for (auto* device : { a, c, d, e })
        device->release();
    // All numbers are free again by now, so counting restarts at 0 and doesn't go on from the
    // highest number used.
    DiskImageDevice* again = DiskImageDevice::withImage(config);
    EXPECT_EQ(again->getBSDUnit(), 0u);
    again->release();
}

TEST_F(StorageBootTest, TheDeviceDescribesItselfAsConfigured)
{
    // One configuration together with the answers expected from it; removability is the status the
    // device's report returns, which may be an error.
    struct Case {
        const char* interconnect;
        const char* location;
        IOReturn removability;
        bool removable;
    };
    const Case cases[] = {
        { "SATA", "Internal", kIOReturnSuccess, false },
        { "USB", "External", kIOReturnSuccess, true },
        { "PCI-Express", "Internal", kIOReturnIOError, false },
        { "", "", kIOReturnSuccess, false },
    };
    const TestDisk disk = makeDisk(imagePath("d.img"), 64 * 1024, std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interconnect);
        DiskImageConfig config;
        config.imagePath = disk.path;
        config.interconnect = c.interconnect;
        config.location = c.location;
        config.removable = c.removable;
        config.removabilityStatus = c.removability;
        DiskImageDevice* device = DiskImageDevice::withImage(config);
        ASSERT_NE(device, nullptr);
        // Starts as the opposite of the expected answer, so a report that succeeds without writing
        // the value is noticed.
        bool removable = !c.removable;
        EXPECT_EQ(device->reportRemovability(&removable), c.removability);
        // When the report fails, the value it leaves behind is not checked.
        if (c.removability == kIOReturnSuccess) {
            EXPECT_EQ(removable, c.removable);
        }
        auto* protocol = OSDynamicCast(OSDictionary, device->getProperty("Protocol Characteristics"));
        // The dictionary exists only if an interconnect is configured; otherwise the property must
        // be missing altogether.
        if (*c.interconnect) {
            ASSERT_NE(protocol, nullptr);
            auto* interconnect = OSDynamicCast(OSString, protocol->getObject("Physical Interconnect"));
            auto* location = OSDynamicCast(OSString, protocol->getObject("Physical Interconnect Location"));
            ASSERT_TRUE(interconnect && location);
            EXPECT_STREQ(interconnect->getCStringNoCopy(), c.interconnect);
            EXPECT_STREQ(location->getCStringNoCopy(), c.location);
        } else {
            EXPECT_EQ(protocol, nullptr);
        }
        device->release();
    }
    // An image that can't be opened gives no device at all, so callers of withImage must check for
    // null.
    DiskImageConfig missing;
    missing.imagePath = imagePath("absent.img");
    EXPECT_EQ(DiskImageDevice::withImage(missing), nullptr);
}

} // namespace
