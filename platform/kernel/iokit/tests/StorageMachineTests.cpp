// Disks as the boot harness makes them from a machine's description: the storage stack's devices,
// drivers and media under the kernel's own matching, device paths and boot resources.
#include "platform/kernel/iokit/IOMediaBSDClient.h"
#include "platform/kernel/iokit/tests/StorageTestSupport.h"

#include <algorithm>

using namespace qsx::kernel;
using namespace qsx::kernel::testing;

namespace {

// Two images are described to the harness and booted. The test then follows the results from the
// top down: the published boot media, the devices in the order described, and each BSD client back
// through its providers to one of those devices.
TEST(StorageMachineTest, ABootedMachinesDisksCarryTheirMediaPathsAndBootMedia)
{
    // Locals are destroyed in reverse order, so the clock and the image directory outlive the
    // kernel booted below.
    KernelTestClock clock;
    qsx::testing::TempDir dir;
    const TestDisk internal = makeDisk(dir.path() + "/internal.img", 2 * 1024 * 1024, hfs::PartitionScheme::GPT, threePartitions());
    const TestDisk external = makeDisk(dir.path() + "/external.img", 1024 * 1024, hfs::PartitionScheme::APM, threeApmPartitions());
    ASSERT_TRUE(internal.map && external.map);
    // Index 1 is the second partition, which is why the boot media is expected as disk0s2.
    const std::string bootUuid = internal.map->partitions[1].uuid;

    SimKernelDescription description;
    // The order of the entries decides the BSD units: this disk becomes disk0, the next one disk1.
    // Only this one gets a device path.
    description.disks.push_back({ internal.path, false, "SATA", "Internal", "/PCI0@0/SATA@1f,2/@0", 0 });
    description.disks.push_back({ external.path, true, "USB", "External", "", 0 });
    description.deviceTree["/chosen"]["boot-uuid"] = bootUuid;
    // Partitions are published late on purpose, so the lookups below have to poll rather than look
    // once.
    description.partitionDelayMs = 50;
    auto kernel = SimKernel::boot(description);
    ASSERT_TRUE(kernel.ok());

    // The harness publishes the boot media once the partition with that UUID appears.
    OSDictionary* resource = IOService::resourceMatching("boot-uuid-media");
    IOService* resources = nullptr;
    // The same dictionary serves every poll, so it is released only after the wait. The service
    // found comes with a reference, which is dropped once the property has been fetched.
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return (resources = IOService::copyMatchingService(resource)) != nullptr; }));
    resource->release();
    auto* bootMedia = OSDynamicCast(IOMedia, resources->getProperty("boot-uuid-media"));
    resources->release();
    ASSERT_NE(bootMedia, nullptr);
    EXPECT_EQ(OSDynamicCast(OSString, bootMedia->getProperty("BSD Name"))->getCStringNoCopy(), std::string("disk0s2"));
    // The partition's path is the disk's own path with a colon and the partition number added.
    EXPECT_EQ(devicePath(bootMedia), std::optional<std::string>("IODeviceTree:/PCI0@0/SATA@1f,2/@0:2"));

    const auto& disks = (*kernel)->disks();
    ASSERT_EQ(disks.size(), 2u);
    auto* first = OSDynamicCast(DiskImageDevice, disks[0]);
    auto* second = OSDynamicCast(DiskImageDevice, disks[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->getBSDUnit(), 0u);
    EXPECT_EQ(second->getBSDUnit(), 1u);
    EXPECT_EQ(first->getPartitionPublishDelayMS(), 50u);
    bool removable = false;
    EXPECT_EQ(second->reportRemovability(&removable), kIOReturnSuccess);
    EXPECT_TRUE(removable);

    // Every media of both disks gets its BSD client under the built-in driver.
    ASSERT_TRUE(qsx::testing::waitUntil([] {
        // Each poll takes a new reference to the media and drops it at once. After that the
        // pointer is only compared with null.
        OSDictionary* matching = IOBSDNameMatching("disk1s4");
        IOService* media = IOService::copyMatchingService(matching);
        matching->release();
        if (media)
            media->release();
        return media != nullptr;
    }));
    // Finding disk1s4 doesn't prove that every other client has attached, so the kernel must
    // settle before the clients are listed.
    ASSERT_TRUE(clock.waitUntilIdle());
    OSDictionary* matching = IOService::serviceMatching("IOMediaBSDClient");
    OSIterator* clients = IOService::getMatchingServices(matching);
    matching->release();
    std::vector<std::string> names;
    while (auto* client = OSDynamicCast(IOMediaBSDClient, clients->getNextObject())) {
        auto* name = OSDynamicCast(OSString, client->getProvider()->getProperty("BSD Name"));
        // A missing name is kept as an empty string, so it appears as a difference in the final
        // list instead of a null dereference.
        names.push_back(name ? name->getCStringNoCopy() : "");
        IOService* driver = client->getProvider();
        // The whole-disk media is one step from the driver and a partition's media is further up,
        // so the walk goes on until a block storage driver is found. Running out of providers
        // gives null and fails the assertion.
        while (driver && !OSDynamicCast(IOBlockStorageDriver, driver))
            driver = driver->getProvider();
        ASSERT_NE(driver, nullptr);
        EXPECT_TRUE(driver->getProvider() == first || driver->getProvider() == second);
    }
    clients->release();
    // The iterator's order isn't part of what is tested, so the names are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "disk0", "disk0s1", "disk0s2", "disk0s3", "disk1", "disk1s1", "disk1s2", "disk1s3", "disk1s4" }));

    (*kernel)->shutdown();
    // Shutdown must have ended every kernel thread; one left running would carry over into later
    // tests.
    EXPECT_EQ(liveKernelThreadCount(), 0u);
}

} // namespace
