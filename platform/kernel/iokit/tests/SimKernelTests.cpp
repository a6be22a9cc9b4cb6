/*
 * Boots whole simulated machines from a description and checks what comes up, what a filter driver
 * from a kext sees, and what is left after shutdown. The fixture writes a partitioned disk image
 * once per test, and machine() turns it into a description whose boot-uuid names one of its
 * partitions. Tests then wait for services or properties with a time limit instead of looking at
 * once, because partitions are published with a delay. The last test needs no kernel and only
 * reads descriptions from their property-list form.
 */
#include "KernelTestSupport.h"
#include "ToyKexts.h"

#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/kernel/iokit/IOMedia.h"
#include "platform/kernel/iokit/IOResources.h"
#include "platform/kernel/libkern/Threads.h"
#include "platform/testing/TestSupport.h"

#include <map>
#include <string>
#include <vector>

using namespace qsx::kernel;
using namespace qsx::kernel::testing;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// A GPT disk image: the EFI partition and three HFS+ partitions.
class SimKernelTest : public KernelTest {
protected:
    // A failed assertion here keeps the test body from running, so the tests can rely on the image
    // and the map. The map is kept because the partitions' UUIDs are needed later.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        m_image = m_dir.path() + "/disk.img";
        ASSERT_TRUE(qsx::hfs::createImageFile(m_image, 64 * kMiB).ok());
        auto device = qsx::hfs::openImageFile(m_image, true);
        ASSERT_TRUE(device.ok());
        auto map = qsx::hfs::writePartitionMap(**device, qsx::hfs::PartitionScheme::GPT,
            { { qsx::hfs::kGptEfiSystemType, 8 * kMiB, "EFI", "" },
                { qsx::hfs::kGptHfsPlusType, 16 * kMiB, "Macintosh HD", "" },
                { qsx::hfs::kGptHfsPlusType, 16 * kMiB, "Data", "" },
                { qsx::hfs::kGptHfsPlusType, 0, "Third", "" } });
        ASSERT_TRUE(map.ok());
        m_map = *map;
    }

    // Needs the map from SetUp. Index 1 is the second partition, "Macintosh HD", so the boot-uuid
    // below points at what comes up as disk0s2. The disk's device path lets its partitions be
    // found by device-tree path.
    SimKernelDescription machine(uint32_t partitionDelayMs = 100) const
    {
        SimKernelDescription description;
        DiskDescription disk;
        disk.imagePath = m_image;
        disk.devicePath = "/PCI0@0/SATA@1f,2/@0";
        description.disks = { disk };
        description.partitionDelayMs = partitionDelayMs;
        description.deviceTree["/chosen"] = { { "boot-uuid", m_map.partitions[1].uuid } };
        return description;
    }

    // Waits on a kernel thread (kernel time) for a service, retained.
    IOService* waitFor(OSDictionary* matching)
    {
        IOService* found = nullptr;
        // Capturing by reference is sound because join returns only after the thread has finished
        // with the locals. If nothing matches within 10 seconds, found is null, so callers must
        // check it.
        startKernelThread("waiter", [&] { found = IOService::waitForMatchingService(matching, 10ull * kSecondScale); }).join();
        return found;
    }

    qsx::testing::TempDir m_dir;
    std::string m_image;
    qsx::hfs::PartitionMap m_map;
};

TEST_F(SimKernelTest, TheDisksPartitionsAppearWithTheirPathsAndTheBootMediaIsAResource)
{
    boot(machine());
    // Matches the resources service only once it carries this property, so the wait ends when the
    // boot media has been found.
    Ref<OSDictionary> bootMedia(IOService::resourceMatching("boot-uuid-media"));
    Ref<IOService> resources(waitFor(bootMedia.get()));
    ASSERT_TRUE(resources) << m_kernel->dump();
    // This pointer is borrowed from the property, and the reference held on resources keeps it
    // usable.
    auto* media = OSDynamicCast(IOMedia, resources->getProperty("boot-uuid-media"));
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(textOf(media, "BSD Name"), "disk0s2");

    Ref<OSDictionary> byPath(OSDictionary::withCapacity(1));
    // The part after the colon picks the partition on the disk's node, so ":3" must lead to
    // disk0s3.
    Ref<OSString> path(OSString::withCString("IODeviceTree:/PCI0@0/SATA@1f,2/@0:3"));
    byPath->setObject(kIOPathMatchKey, path.get());
    Ref<IOService> third(waitFor(byPath.get()));
    ASSERT_TRUE(third);
    EXPECT_EQ(textOf(third.get(), "BSD Name"), "disk0s3");
}

TEST_F(SimKernelTest, AFilterDriverSeesTheDisksPartitionsWhileItWaitsInsideStart)
{
    // Publications are 200 ms apart. The whole disk and four partitions make five, or about 1000
    // ms, which fits below the 1500 ms checked at the end.
    SimKernelDescription description = machine(200);
    description.kexts = { QSX_TOY_DRIVERS_KEXT };
    description.bootArgs = "-v toyvolumes=4";
    boot(description);
    Ref<OSDictionary> filters(IOService::serviceMatching("ToyStorageFilter"));
    // Waits for the property and not just for the service, so that the numbers below are read
    // after the driver has set ToyDone.
    Ref<IOService> filter(m_kernel->waitForProperty(filters.get(), "ToyDone", kOSBooleanTrue, 10ull * kSecondScale));
    ASSERT_TRUE(filter) << m_kernel->dump();
    EXPECT_EQ(filter->getProvider(), m_kernel->disks()[0]);
    EXPECT_EQ(numberOf(filter.get(), "ToySeenVolumes"), 4u);
    EXPECT_LT(numberOf(filter.get(), "ToyWaitedMs"), 1500u) << "the partitions must appear before the deadline";
}

TEST_F(SimKernelTest, ShutdownEndsEveryKernelThreadAndFreesEveryObject)
{
    // Made before the counts are taken, so that the root is part of the baseline and not mistaken
    // for a leftover.
    IORegistryEntry::getRegistryRoot(); // lives for the process
    const char* classes[] = { "IORegistryEntry", "IOService", "IOResources", "IOMedia", "IOMediaBSDClient",
        "IOBlockStorageDevice", "ToyStorageFilter" };
    SimKernelDescription description = machine();
    description.kexts = { QSX_TOY_DRIVERS_KEXT };
    description.bootArgs = "toyvolumes=4";
    std::map<std::string, unsigned int> before;
    for (const char* name : classes) {
        const OSMetaClass* meta = OSMetaClass::getMetaClassWithName(name);
        before[name] = meta ? meta->getInstanceCount() : 0; // the kext's classes exist once it is loaded
    }
    const std::size_t threadsBefore = liveKernelThreadCount();
    for (int round = 0; round < 2; ++round) { // a restart boots from the same image again
        boot(description);
        // Both references end with the loop body. One still held at the shutdown would keep its
        // object alive and spoil the counts below.
        Ref<OSDictionary> filters(IOService::serviceMatching("ToyStorageFilter"));
        Ref<IOService> filter(m_kernel->waitForProperty(filters.get(), "ToyDone", kOSBooleanTrue, 10ull * kSecondScale));
        ASSERT_TRUE(filter) << "round " << round << "\n" << m_kernel->dump();
        EXPECT_EQ(numberOf(filter.get(), "ToySeenVolumes"), 4u) << "round " << round;
    }
    m_kernel->shutdown();
    EXPECT_EQ(liveKernelThreadCount(), threadsBefore);
    for (const char* name : classes) {
        // Looked up again, as a class from the kext may have had no metaclass before the first
        // boot. It must still be registered after the shutdown, and its count must be back at the
        // baseline, which is 0 in that case.
        const OSMetaClass* meta = OSMetaClass::getMetaClassWithName(name);
        ASSERT_NE(meta, nullptr) << name;
        EXPECT_EQ(meta->getInstanceCount(), before[name]) << name << " objects outlived the kernel";
    }
}

TEST_F(SimKernelTest, OneKernelAtATimeAndNothingLeftByAFailedBoot)
{
    boot({});
    auto second = SimKernel::boot({});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, 16) << "EBUSY";

    // The running kernel has to go first, or the next boot would fail with 16 for being the second
    // one and never reach the missing image.
    m_kernel->shutdown();
    const std::size_t threadsBefore = liveKernelThreadCount();
    SimKernelDescription missing = machine();
    missing.disks[0].imagePath = m_dir.path() + "/nothing.img";
    auto failed = SimKernel::boot(missing);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, 2) << "ENOENT";
    EXPECT_EQ(liveKernelThreadCount(), threadsBefore);
    // Besides the error code, the failed boot must have ended its threads and left no service root
    // behind.
    EXPECT_EQ(IOService::getServiceRoot(), nullptr);
    auto again = SimKernel::boot({});
    EXPECT_TRUE(again.ok()) << "a failed boot must leave the kernel free to boot";
}

TEST(SimKernelDescriptionTest, ThePropertyListFormReadsEveryFieldAndRefusesWrongKinds)
{
    using qsx::Array;
    using qsx::Dictionary;
    using qsx::Value;
    // The delay appears on the disk as 7 and on the machine as 100, with different values so that
    // a mix-up of the two levels shows.
    Dictionary disk { { "Image", "/tmp/d.img" }, { "Removable", true }, { "Physical Interconnect", "USB" },
        { "Physical Interconnect Location", "External" }, { "Device Path", "/PCI0@0/@1" }, { "Partition Delay", 7 } };
    Dictionary full { { "Disks", Array { disk } }, { "Boot Args", "rd=disk0s2" },
        { "Device Tree", Dictionary { { "/chosen", Dictionary { { "rootpath", "sd/@0:2" } } } } },
        { "Kexts", Array { "/k/A.kext" } }, { "Partition Delay", 100 } };
    auto read = SimKernelDescription::fromPlist(full);
    ASSERT_TRUE(read.ok()) << read.error().localizedDescription();
    ASSERT_EQ(read->disks.size(), 1u);
    const DiskDescription& d = read->disks[0];
    EXPECT_EQ(d.imagePath, "/tmp/d.img");
    EXPECT_TRUE(d.removable);
    EXPECT_EQ(d.interconnect, "USB");
    EXPECT_EQ(d.interconnectLocation, "External");
    EXPECT_EQ(d.devicePath, "/PCI0@0/@1");
    EXPECT_EQ(d.partitionDelayMs, 7u);
    EXPECT_EQ(read->bootArgs, "rd=disk0s2");
    EXPECT_EQ(read->deviceTree["/chosen"]["rootpath"], "sd/@0:2");
    EXPECT_EQ(read->kexts, std::vector<std::string> { "/k/A.kext" });
    EXPECT_EQ(read->partitionDelayMs, 100u);

    // Each entry has one fault: the wrong outer kind, a disk without an image, text for a boolean,
    // a number for the boot arguments, a number for a device-tree text, text for the kext array,
    // and text for a number. All must give code 22, which is EINVAL.
    const Value wrong[] = {
        Value("not a dictionary"),
        Dictionary { { "Disks", Array { Dictionary { { "Removable", true } } } } },
        Dictionary { { "Disks", Array { Dictionary { { "Image", "/x" }, { "Removable", "yes" } } } } },
        Dictionary { { "Boot Args", 3 } },
        Dictionary { { "Device Tree", Dictionary { { "/chosen", Dictionary { { "boot-uuid", 5 } } } } } },
        Dictionary { { "Kexts", "/k/A.kext" } },
        Dictionary { { "Partition Delay", "100" } },
    };
    for (const Value& plist : wrong) {
        auto refused = SimKernelDescription::fromPlist(plist);
        ASSERT_FALSE(refused.ok()) << plist.description();
        EXPECT_EQ(refused.error().code, 22) << plist.description();
    }
}

} // namespace
