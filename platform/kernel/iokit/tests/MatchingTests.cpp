/*
 * Boots a simulated kernel with one disk and its media, then asks IOService for services by
 * matching dictionary and compares the names that come back. Dictionaries are either parsed from
 * text or built by the helper functions, and both kinds go through the same lookup. The later
 * tests use waits instead of lookups: they run on a virtual clock, so elapsed times are compared
 * for equality, and threads must be started and released in a fixed order for those times to hold.
 */
#include "KernelTestSupport.h"

#include "platform/kernel/iokit/IOMedia.h"
#include "platform/kernel/iokit/IOResources.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/OSSerialize.h"
#include "platform/kernel/libkern/Threads.h"

#include <optional>
#include <string>
#include <vector>

using namespace qsx::kernel;
using namespace qsx::kernel::testing;

namespace {

// Shared by the firmware's root-matching dictionary and the UUID property of disk0s2; the boot
// media test depends on the two being equal.
constexpr const char* kBootUUID = "8A1D3C5E-2B4F-4E6A-9C8D-0F1E2D3C4B5A";

uint64_t uptimeNs()
{
    uint64_t now = 0;
    clock_get_uptime(&now);
    return now;
}

// A disk with a device path, its whole media and four partitions (the fourth never published).
class MatchingTest : public KernelTest {
protected:
    // The description has to be complete before boot() takes it, and the services can be published
    // only after that. Only disk0s2 gets the UUID, which makes it the single answer to the
    // dictionary under /chosen.
    void SetUp() override
    {
        SimKernelDescription description;
        description.deviceTree["/chosen"] = { { "root-matching",
            std::string("<dict><key>IOProviderClass</key><string>IOMedia</string><key>IOPropertyMatch</key><dict>"
                        "<key>UUID</key><string>")
                + kBootUUID + "</string></dict></dict>" } };
        boot(description);
        m_disk = publish("disk");
        m_disk->setProperty(kDevicePathKey, "/PCI0@0/SATA@1f,2/@0");
        m_whole = media(m_disk, "disk0", 0, "GUID_partition_scheme", true);
        media(m_whole, "disk0s1", 1, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
        media(m_whole, "disk0s2", 2, "48465300-0000-11AA-AA11-00306543ECAC")->setProperty("UUID", kBootUUID);
        media(m_whole, "disk0s3", 3, "Apple_HFS");
        media(m_whole, "disk0s4", 4, "Apple_HFS", false, false);
    }

    // The returned pointer is borrowed: attach() leaves the registry holding the media, so the
    // creator's reference is dropped at once. With registered false the media hangs in the plane
    // but is never published, which is how disk0s4 stays out of the results.
    IOMedia* media(IOService* provider, const char* bsdName, unsigned int partition, const char* content,
        bool whole = false, bool registered = true)
    {
        auto* made = OSTypeAlloc(IOMedia);
        made->init(partition * 1048576ull, 1048576, 512, 0, whole, true, content);
        made->setName(bsdName);
        made->setProperty(kIOBSDNameKey, bsdName);
        if (partition)
            made->setProperty("Partition ID", partition, 32);
        made->attach(provider);
        made->release();
        if (registered)
            made->registerService();
        return made;
    }

    // Keeps the iterator's order, so expected lists must name services in registry order. The
    // names are copied, and no match gives an empty vector.
    static std::vector<std::string> matchingNames(OSDictionary* matching)
    {
        std::vector<std::string> out;
        Ref<OSIterator> found(IOService::getMatchingServices(matching));
        while (OSObject* object = found->getNextObject())
            out.push_back(static_cast<IOService*>(object)->getName());
        return out;
    }

    // The caller owns the dictionary returned. A syntax error fails the test here with the
    // parser's message and yields null, so callers still have to check.
    static OSDictionary* parse(const char* text)
    {
        OSString* error = nullptr;
        OSObject* parsed = OSUnserialize(text, &error);
        EXPECT_TRUE(parsed) << text << ": " << (error ? error->getCStringNoCopy() : "");
        if (error)
            error->release();
        return OSDynamicCast(OSDictionary, parsed);
    }

    IOService* m_disk = nullptr;
    IOMedia* m_whole = nullptr;
};

using Names = std::vector<std::string>;

TEST_F(MatchingTest, EveryKeyOfATableMustMatch)
{
    // An IOPropertyMatch dictionary needs all its keys to agree, while an array needs just one of
    // its dictionaries to: Apple_HFS or partition 1 gives disk0s3 and disk0s1, but both together
    // give nothing. A class name also matches subclasses, as IOStorage does for media. The number
    // after the colon in a path picks a partition, so :2 is disk0s2 and :4, unpublished, is
    // nothing. IOParentMatch drops disk0 because its provider is the disk, not a whole media.
    // IOClass and IOProbeScore do not narrow the result.
    struct Row {
        const char* table;
        Names expected;
    } rows[] = {
        { "{IOProviderClass=IOMedia;}", { "disk0", "disk0s1", "disk0s2", "disk0s3" } },
        { "{IOProviderClass=IOStorage;}", { "disk0", "disk0s1", "disk0s2", "disk0s3" } },
        { "{IOPropertyMatch={Content='Apple_HFS';};}", { "disk0s3" } },
        { "{IOPropertyMatch=({Content='Apple_HFS';}, {'Partition ID'=1:32;});}", { "disk0s1", "disk0s3" } },
        { "{IOPropertyMatch={Content='Apple_HFS'; 'Partition ID'=1:32;};}", {} },
        { "{IOPathMatch='IODeviceTree:/PCI0@0/SATA@1f,2/@0:2';}", { "disk0s2" } },
        { "{IOPathMatch='IODeviceTree:/PCI0@0/SATA@1f,2/@0';}", { "disk" } },
        { "{IOPathMatch='IODeviceTree:/PCI0@0/SATA@1f,2/@0:4';}", {} },
        { "{IOProviderClass=IOMedia; IOParentMatch={IOPropertyMatch={Whole=.true.;};};}",
            { "disk0s1", "disk0s2", "disk0s3" } },
        { "{IONameMatch=(nothing, disk);}", { "disk" } },
        { "{IOProviderClass=IOMedia; Content='Apple_HFS';}", { "disk0s3" } },
        { "{IOProviderClass=IOMedia; Content='Apple_HFS'; 'Partition ID'=2:32;}", {} },
        { "{IOProviderClass=IOMedia; IOClass=Whatever; IOProbeScore=5;}", { "disk0", "disk0s1", "disk0s2", "disk0s3" } },
        { "{IOProviderClass=IOBlockStorageDevice;}", {} },
    };
    for (const auto& row : rows) {
        Ref<OSDictionary> table(parse(row.table));
        ASSERT_TRUE(table) << row.table;
        EXPECT_EQ(matchingNames(table.get()), row.expected) << row.table;
    }
}

TEST_F(MatchingTest, BuiltTablesFindTheirServices)
{
    // Registry IDs are handed out in sequence. The first child of the whole media is disk0s1, and
    // disk0s2 was the next entry created, so its ID is one higher. Creating anything between the
    // two in SetUp() would break this.
    const uint64_t s2 = OSDynamicCast(IOService, m_whole->getChildEntry(gIOServicePlane))->getRegistryEntryID() + 1;
    const Ref<const OSSymbol> content(OSSymbol::withCString("Content"));
    const Ref<OSString> hfs(OSString::withCString("Apple_HFS"));
    struct Row {
        const char* what;
        OSDictionary* table;
        Names expected;
    } rows[] = {
        { "IOBSDNameMatching", IOBSDNameMatching("disk0s2"), { "disk0s2" } },
        { "IOBSDNameMatching of an unpublished media", IOBSDNameMatching("disk0s4"), {} },
        { "serviceMatching", IOService::serviceMatching("IOMedia", IOService::nameMatching("disk0")), { "disk0" } },
        { "nameMatching", IOService::nameMatching("disk"), { "disk" } },
        { "propertyMatching", IOService::propertyMatching(content.get(), hfs.get()), { "disk0s3" } },
        { "registryEntryIDMatching", IOService::registryEntryIDMatching(s2), { "disk0s2" } },
    };
    for (auto& row : rows) {
        // Takes over the reference the building function returned. The serviceMatching row passes
        // a second table in, and the result carries both conditions: class IOMedia and name disk0.
        Ref<OSDictionary> table(row.table);
        EXPECT_EQ(matchingNames(table.get()), row.expected) << row.what;
    }
}

TEST_F(MatchingTest, TheFirmwareRootMatchingFindsTheBootMedia)
{
    Ref<IORegistryEntry> chosen(IORegistryEntry::fromPath("IODeviceTree:/chosen"));
    ASSERT_TRUE(chosen);
    // Device tree properties arrive as OSData, not OSString, so the XML is read from the raw
    // bytes.
    auto* text = OSDynamicCast(OSData, chosen->getProperty("root-matching"));
    ASSERT_NE(text, nullptr);
    Ref<OSObject> parsed(OSUnserialize(static_cast<const char*>(text->getBytesNoCopy())));
    auto* matching = OSDynamicCast(OSDictionary, parsed.get());
    ASSERT_NE(matching, nullptr);
    Ref<IOService> found(IOService::copyMatchingService(matching));
    ASSERT_TRUE(found);
    EXPECT_STREQ(found->getName(), "disk0s2");
}

TEST_F(MatchingTest, ATerminatedServiceMatchesNoMore)
{
    Ref<OSDictionary> whole(IOBSDNameMatching("disk0"));
    Ref<OSDictionary> partition(IOBSDNameMatching("disk0s3"));
    // Only the whole media is terminated, yet disk0s3 must vanish too, because it is attached
    // below it.
    m_whole->terminate();
    EXPECT_EQ(matchingNames(whole.get()), Names {});
    EXPECT_EQ(matchingNames(partition.get()), Names {}) << "the clients go with their provider";
}

TEST_F(MatchingTest, WaitingEndsAtTheTimeoutOnTheKernelClock)
{
    Ref<OSDictionary> absent(IOBSDNameMatching("disk9"));
    const uint64_t before = uptimeNs();
    // Nothing publishes disk9, so the wait can end only by its timeout. The clock is virtual: the
    // 55 seconds pass without real waiting and the difference is exactly 55 * kSecondScale.
    EXPECT_EQ(IOService::waitForMatchingService(absent.get(), 55ull * kSecondScale), nullptr);
    EXPECT_EQ(uptimeNs() - before, 55ull * kSecondScale);

    Ref<OSDictionary> present(IOBSDNameMatching("disk0s1"));
    Ref<IOService> found(IOService::waitForMatchingService(present.get(), 0));
    ASSERT_TRUE(found) << "a service already there is returned even with no time to wait";
    EXPECT_STREQ(found->getName(), "disk0s1");
}

TEST_F(MatchingTest, AWaiterWakesWhenTheServiceOrResourceAppears)
{
    IOService* disk = m_disk;
    // Both threads exist before either can block: otherwise the publisher's sleep could move the clock
    // before the waiter has started, and the waiter would find the media at once.
    std::optional<KernelThreadScope> starting(std::in_place);
    // Publishes at 250 ms and again at 500 ms after the start. The waiter measures both from one
    // starting point, so it expects 250 and 500, not 250 twice. The call to media() here still
    // means the fixture's method, since the local variable of that name is declared further down.
    KernelThread publisher = startKernelThread("publisher", [this, disk] {
        IOSleep(250);
        media(disk, "disk1", 0, "", true);
        IOSleep(250);
        IOService::publishResource("toy.resource", disk);
    });
    // The waits run on a kernel thread: the test's own thread does not hold the virtual clock back
    // once woken, so only a kernel thread reads the time of its wakeup exactly.
    uint64_t mediaAfter = 0, resourceAfter = 0;
    IOService* media = nullptr;
    IOService* resources = nullptr;
    KernelThread waiter = startKernelThread("waiter", [&] {
        const uint64_t before = uptimeNs();
        Ref<OSDictionary> byName(IOBSDNameMatching("disk1"));
        media = IOService::waitForMatchingService(byName.get(), 60ull * kSecondScale);
        mediaAfter = uptimeNs() - before;
        Ref<OSDictionary> resource(IOService::resourceMatching("toy.resource"));
        resources = IOService::waitForMatchingService(resource.get(), 60ull * kSecondScale);
        resourceAfter = uptimeNs() - before;
    });
    // Lets the two threads run. It must come before the joins, as neither thread could finish
    // while the clock is held.
    starting.reset();
    waiter.join();
    publisher.join();
    // The waits return references, which these two take over and drop at the end of the test.
    Ref<IOService> heldMedia(media), heldResources(resources);
    ASSERT_TRUE(heldMedia);
    EXPECT_STREQ(media->getName(), "disk1");
    EXPECT_EQ(mediaAfter, 250ull * kMillisecondScale);
    ASSERT_TRUE(heldResources);
    EXPECT_EQ(resources, IOService::getResourceService());
    EXPECT_EQ(OSDynamicCast(IOService, resources->getProperty("toy.resource")), disk)
        << "a resource's value is the object published";
    EXPECT_EQ(resourceAfter, 500ull * kMillisecondScale);
}

TEST_F(MatchingTest, ShutdownReleasesAWaiterWithoutATimeout)
{
    // A value that is not null to begin with, so that null at the end proves the wait returned and
    // stored its result.
    IOService* result = reinterpret_cast<IOService*>(1);
    KernelThread waiter = startKernelThread("waiter", [&result] {
        Ref<OSDictionary> absent(IOBSDNameMatching("disk9"));
        result = IOService::waitForMatchingService(absent.get());
    });
    // Lets the waiter get into its wait first. The shutdown must then precede the join: without a
    // timeout nothing else would end the wait, and join() would hang.
    settle();
    m_kernel->shutdown();
    waiter.join();
    EXPECT_EQ(result, nullptr);
}

} // namespace
