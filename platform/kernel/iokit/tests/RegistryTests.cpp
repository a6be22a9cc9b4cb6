/*
 * Checks the simulated kernel's registry and services through the same calls a driver would make.
 * Tests build small trees with publish and compare what lookups, iterators and paths answer.
 * Several tests use a class's live instance count to prove who holds an object's last reference,
 * so the order of publishing, counting and releasing matters in them. The device-tree tests boot
 * from a description of their own, and the service tests cover exclusive opening, user clients and
 * the registry dump.
 */
#include "KernelTestSupport.h"

#include "platform/kernel/libkern/Threads.h"

#include <functional>
#include <string>
#include <vector>

using namespace qsx::kernel;
using namespace qsx::kernel::testing;

namespace {

class RegistryTest : public KernelTest { };

// Flattens the array into plain strings so that a whole walk can be compared at once, order
// included. The cast is unchecked, so the array may hold registry entries only.
std::vector<std::string> names(OSArray* entries)
{
    std::vector<std::string> out;
    for (unsigned int i = 0; i < entries->getCount(); ++i)
        out.push_back(static_cast<IORegistryEntry*>(entries->getObject(i))->getName());
    return out;
}

TEST_F(RegistryTest, PropertiesAnswerToEveryFormOfKeyAndSnapshotsStayPut)
{
    IOService* entry = publish("entry");
    ASSERT_TRUE(entry->setProperty("Content", "Apple_HFS"));
    Ref<OSString> asString(OSString::withCString("Content"));
    Ref<const OSSymbol> asSymbol(OSSymbol::withCString("Content"));
    // The three calls pick three overloads, for a C string, an OSString and an OSSymbol, and all
    // must reach the one value stored under the C string.
    for (OSObject* value : { entry->getProperty("Content"), entry->getProperty(asString.get()),
             entry->getProperty(asSymbol.get()) })
        EXPECT_TRUE(value && OSDynamicCast(OSString, value)->isEqualTo("Apple_HFS"));

    // Taken while the value is Apple_HFS. The two calls after it first replace the value and then
    // remove the key, so the snapshot must keep both the key and its old value.
    Ref<OSDictionary> snapshot(entry->dictionaryWithProperties());
    entry->setProperty("Content", "Apple_HFSX");
    entry->removeProperty(asString.get());
    EXPECT_EQ(entry->getProperty("Content"), nullptr);
    EXPECT_TRUE(OSDynamicCast(OSString, snapshot->getObject("Content"))->isEqualTo("Apple_HFS"))
        << "a snapshot must not follow later changes";

    // The casts choose the overload, since a bare nullptr would fit several. A null value and a
    // null key are both refused with false.
    EXPECT_FALSE(entry->setProperty("Nothing", static_cast<OSObject*>(nullptr)));
    EXPECT_FALSE(entry->setProperty(static_cast<const char*>(nullptr), kOSBooleanTrue));
}

TEST_F(RegistryTest, AServiceHeldAsAPropertyLivesUntilThePropertyGoes)
{
    IOService* holder = publish("holder");
    // Counted after the holder is published, so that the only service added to the count from here
    // on is the one made below.
    const unsigned int before = IOService::metaClass->getInstanceCount();
    auto* held = OSTypeAlloc(IOService);
    held->init();
    holder->setProperty("driver", held);
    // Gives up the creation reference. The property's reference is now the only one, so the count
    // stays at before + 1 until removeProperty drops it and frees the service.
    held->release();
    ASSERT_EQ(IOService::metaClass->getInstanceCount(), before + 1);
    EXPECT_EQ(OSDynamicCast(IOService, holder->getProperty("driver")), held);
    holder->removeProperty("driver");
    EXPECT_EQ(IOService::metaClass->getInstanceCount(), before);
}

TEST_F(RegistryTest, PropertiesMayBeChangedFromManyThreadsAtOnce)
{
    IOService* entry = publish("busy");
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<KernelThread> threads;
    // Thread t alone writes its own key, so that key's last value is certain, while all threads
    // contend for "shared" and read "key0". Entry and t are captured by value, because t changes
    // as the loop goes on.
    for (int t = 0; t < kThreads; ++t)
        threads.push_back(startKernelThread("writer", [entry, t] {
            const std::string key = "key" + std::to_string(t);
            for (int i = 1; i <= kRounds; ++i) {
                entry->setProperty(key.c_str(), static_cast<unsigned long long>(i), 32);
                // The copy form returns a reference of its own, so the number can't be freed while
                // thread 0 replaces it. It may be null until thread 0 has stored its first value.
                if (OSObject* value = entry->copyProperty("key0"))
                    value->release();
                entry->setProperty("shared", i % 2 == 0);
                // Each thread takes 2000 / 100 = 20 snapshots, which copy the whole table while
                // the other threads are changing it.
                if (i % 100 == 0)
                    entry->dictionaryWithProperties()->release();
            }
        }));
    for (auto& thread : threads)
        thread.join();
    // Each writer's last round stored i = 2000 under its key, so a smaller or missing number would
    // mean a lost update. The joins above make sure that no writer is still running.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(numberOf(entry, ("key" + std::to_string(t)).c_str()), static_cast<uint64_t>(kRounds));
}

TEST_F(RegistryTest, EntryIDsAreUniqueAndFindOnlyLiveEntries)
{
    IOService* first = publish("first");
    IOService* second = publish("second");
    EXPECT_NE(first->getRegistryEntryID(), 0u);
    EXPECT_NE(first->getRegistryEntryID(), second->getRegistryEntryID());
    Ref<IORegistryEntry> found(IORegistryEntry::fromRegistryEntryID(second->getRegistryEntryID()));
    EXPECT_EQ(found.get(), second);

    auto* loose = OSTypeAlloc(IORegistryEntry);
    loose->init();
    // The id has to be read before the release, which drops the only reference and frees the
    // entry.
    const uint64_t id = loose->getRegistryEntryID();
    loose->release();
    EXPECT_EQ(copyRegistryEntryForID(id), nullptr) << "a freed entry must not be found by its id";
}

TEST_F(RegistryTest, LinksRefuseCyclesAndDuplicatesAndHoldBothEnds)
{
    IOService* top = publish("top");
    IOService* middle = publish("middle", top);
    IOService* bottom = publish("bottom", middle, false); // unpublished: only the link holds it
    // Bottom hangs below top by way of middle, so making bottom the provider of top would close a
    // loop. The third refusal below is the shortest cycle, an entry as its own parent.
    EXPECT_FALSE(top->attach(bottom)) << "a cycle";
    EXPECT_FALSE(bottom->attach(middle)) << "the same link twice";
    EXPECT_FALSE(top->attachToParent(top, gIOServicePlane));
    // The refused calls must leave the existing link as it was, seen from both of its ends.
    EXPECT_EQ(bottom->getProvider(), middle);
    EXPECT_EQ(middle->getClient(), bottom);

    // Bottom is still counted here. Detaching drops the link's reference and frees it, so bottom
    // must not be used after the detach.
    const unsigned int before = IOService::metaClass->getInstanceCount();
    bottom->detach(middle);
    EXPECT_EQ(IOService::metaClass->getInstanceCount(), before - 1) << "the link was the last reference";
    EXPECT_EQ(middle->getClient(), nullptr);
}

// The tree is a with the children a1, a2 and b, and a11 below a1. The walks never list the entry
// they start from.
TEST_F(RegistryTest, IteratorsWalkDepthFirstInAttachOrder)
{
    IOService* a = publish("a");
    IOService* a1 = publish("a1", a);
    publish("a11", a1);
    publish("a2", a);
    publish("b", a);
    // a1 has a11 as its one child, so asking for a child entry can only give that one.
    IOService* a11 = OSDynamicCast(IOService, a1->getChildEntry(gIOServicePlane));

    // Each row is one walk. Going down from a recursively visits a11 right after a1 and before a2,
    // while without recursion only the direct children come. Going up from a11 recursively climbs
    // to the registry's root, and without recursion it stops at a1.
    struct Row {
        IORegistryEntry* start;
        IOOptionBits options;
        std::vector<std::string> expected;
    } rows[] = {
        { a, kIORegistryIterateRecursively, { "a1", "a11", "a2", "b" } },
        { a, 0, { "a1", "a2", "b" } },
        { a11, kIORegistryIterateRecursively | kIORegistryIterateParents, { "a1", "a", "SimPlatform", "Root" } },
        { a11, kIORegistryIterateParents, { "a1" } },
    };
    for (const auto& row : rows) {
        Ref<IORegistryIterator> iterator(IORegistryIterator::iterateOver(row.start, gIOServicePlane, row.options));
        ASSERT_TRUE(iterator);
        Ref<OSArray> all(iterator->iterateAll());
        EXPECT_EQ(names(all.get()), row.expected) << "from " << row.start->getName() << " options " << row.options;
        // iterateAll has already run the walk to its end, so without the reset the next object
        // would be null and not the first entry again.
        iterator->reset();
        EXPECT_EQ(iterator->getNextObject()->getName(), row.expected.front()) << "reset starts over";
    }
}

TEST_F(RegistryTest, IteratorCreationFailsAsOftenAsToldThenWorks)
{
    IOService* top = publish("top");
    publish("child", top);
    // Each refused creation uses up one of the two failures, so the third call must work without
    // anything being switched back.
    failRegistryIterators(2);
    EXPECT_EQ(IORegistryIterator::iterateOver(top, gIOServicePlane), nullptr);
    EXPECT_EQ(IORegistryIterator::iterateOver(top, gIOServicePlane), nullptr);
    Ref<IORegistryIterator> third(IORegistryIterator::iterateOver(top, gIOServicePlane));
    ASSERT_TRUE(third);
    EXPECT_STREQ(third->getNextObject()->getName(), "child");
}

class DeviceTreeTest : public KernelTest {
protected:
    // Builds the tree the tests below look into: a node with a property, an alias "sd" for the
    // SATA node, and a disk node without properties. Only the full path of the disk node is given,
    // yet the nodes above it can be found too.
    void SetUp() override
    {
        SimKernelDescription description;
        description.deviceTree["/chosen"] = { { "boot-uuid", "5F4C8DD2-1C2B-4E0E-9A3B-6C1B8F0D3A11" } };
        description.deviceTree["/aliases"] = { { "sd", "/PCI0@0/SATA@1f,2" } };
        description.deviceTree["/PCI0@0/SATA@1f,2/@0"] = {};
        description.deviceTree["/"] = { { "net-boot", "" } };
        boot(description);
    }
};

TEST_F(DeviceTreeTest, PathsAndAliasesLeadToTheirNodes)
{
    // A row names its plane either in the path's prefix or in the plane argument; "/chosen" with
    // neither finds nothing. Text after the last colon comes back as the residual: "sd/@0:3" first
    // becomes "/PCI0@0/SATA@1f,2/@0:3" through the alias, then leads to the @0 node and leaves
    // "3". A name without its location, as in "/PCI0/SATA", still matches, but a wrong location,
    // as in "/PCI0@1", does not.
    struct Row {
        const char* path;
        const IORegistryPlane* plane;
        const char* expectedPath; // null: no entry
        const char* residual;
    } rows[] = {
        { "IODeviceTree:/chosen", nullptr, "IODeviceTree:/chosen", "" },
        { "/chosen", gIODTPlane, "IODeviceTree:/chosen", "" },
        { "IODeviceTree:/", nullptr, "IODeviceTree:/", "" },
        { "/PCI0@0/SATA@1f,2/@0:2", gIODTPlane, "IODeviceTree:/PCI0@0/SATA@1f,2/@0", "2" },
        { "/PCI0/SATA", gIODTPlane, "IODeviceTree:/PCI0@0/SATA@1f,2", "" },
        { "sd/@0:3", gIODTPlane, "IODeviceTree:/PCI0@0/SATA@1f,2/@0", "3" },
        { "IODeviceTree:sd", nullptr, "IODeviceTree:/PCI0@0/SATA@1f,2", "" },
        { "/PCI0@1", gIODTPlane, nullptr, "" },
        { "cd/@0:1", gIODTPlane, nullptr, "" },
        { "/options", gIODTPlane, nullptr, "" },
        { "/chosen", nullptr, nullptr, "" },
    };
    for (const auto& row : rows) {
        // Starts as "x" so that a lookup which leaves the buffer untouched doesn't pass for one
        // that wrote the right residual.
        char residual[16] = "x";
        // The length goes in as the buffer's size and may come back changed, so it is set anew for
        // each row. The same holds for the path's length below.
        int residualLength = sizeof residual;
        Ref<IORegistryEntry> entry(IORegistryEntry::fromPath(row.path, row.plane, residual, &residualLength));
        if (!row.expectedPath) {
            EXPECT_FALSE(entry) << row.path;
            continue;
        }
        ASSERT_TRUE(entry) << row.path;
        char path[128];
        int length = sizeof path;
        ASSERT_TRUE(entry->getPath(path, &length, gIODTPlane));
        EXPECT_STREQ(path, row.expectedPath) << row.path;
        EXPECT_STREQ(residual, row.residual) << row.path;
    }
}

TEST_F(DeviceTreeTest, FirmwareTextIsDataWithItsTerminator)
{
    Ref<IORegistryEntry> chosen(IORegistryEntry::fromPath("/chosen", gIODTPlane));
    ASSERT_TRUE(chosen);
    auto* uuid = OSDynamicCast(OSData, chosen->getProperty("boot-uuid"));
    ASSERT_NE(uuid, nullptr);
    // The text has 36 characters, and the terminating zero byte makes 37. The string comparison
    // below relies on that byte, as the data is read as a C string.
    EXPECT_EQ(uuid->getLength(), 37u);
    EXPECT_STREQ(static_cast<const char*>(uuid->getBytesNoCopy()), "5F4C8DD2-1C2B-4E0E-9A3B-6C1B8F0D3A11");
    Ref<IORegistryEntry> top(IORegistryEntry::fromPath("/", gIODTPlane));
    EXPECT_NE(top->getProperty("net-boot"), nullptr);
}

TEST_F(DeviceTreeTest, TheDeviceTreeIsGoneAfterShutdown)
{
    // Asking by path after the shutdown must answer null, even though the plane is still named.
    m_kernel->shutdown();
    EXPECT_EQ(IORegistryEntry::fromPath("/chosen", gIODTPlane), nullptr);
}

} // namespace

namespace {

class ServiceTest : public KernelTest { };

TEST_F(ServiceTest, OpenIsExclusiveByDefault)
{
    IOService* media = publish("media");
    IOService* first = publish("first");
    IOService* second = publish("second");
    // The steps share one service and run in order, each starting from the state the one before
    // left. Opens don't add up: the first client opens twice, yet its single close is enough for
    // the second client to get in.
    struct Step {
        const char* what;
        std::function<bool()> act;
        bool expected;
    } steps[] = {
        { "the first client opens", [&] { return media->open(first); }, true },
        { "a second client is refused", [&] { return media->open(second); }, false },
        { "the first client may open again", [&] { return media->open(first); }, true },
        { "open for the first client", [&] { return media->isOpen(first); }, true },
        { "not open for the second", [&] { return media->isOpen(second); }, false },
        { "open for anyone", [&] { return media->isOpen(); }, true },
        { "a close by the second client changes nothing", [&] { media->close(second); return media->isOpen(first); }, true },
        { "after the first client's close the second may open", [&] { media->close(first); return media->open(second); }, true },
        { "no open without a client", [&] { return media->open(nullptr); }, false },
        // Held across the termination: the registry's reference may go on a kernel thread at any moment.
        { "an inactive service is not opened", [&] {
             // Frees the service first, so that the refusal below can only come from its being
             // inactive and not from another client holding it.
             media->close(second);
             media->retain();
             media->terminate();
             const bool opened = media->open(first);
             media->release();
             return opened;
         },
            false },
    };
    for (auto& step : steps)
        EXPECT_EQ(step.act(), step.expected) << step.what;
}

struct StarterCall {
    IOService* provider = nullptr;
    OSObject* object = nullptr;
    UInt32 type = 0;
    int calls = 0;
};
// Lives outside the test because recordingStarter is a plain function and can't capture a test's
// locals. The object pointer is borrowed; the reference behind it is the one handed out with the
// handler.
StarterCall gStarterCall;

// Stands in for the user-client library: it notes what newUserClient passed and hands the new
// object back as the client without starting anything.
IOReturn recordingStarter(IOService* provider, OSObject* object, task_t, void*, UInt32 type, OSDictionary*,
    IOUserClient** handler)
{
    gStarterCall.provider = provider;
    gStarterCall.object = object;
    gStarterCall.type = type;
    gStarterCall.calls++;
    object->retain(); // the caller's reference, as a real client keeps one
    *handler = reinterpret_cast<IOUserClient*>(object);
    return kIOReturnSuccess;
}

TEST_F(ServiceTest, NewUserClientMakesTheClassItsPropertyNames)
{
    IOService* driver = publish("driver");
    IOUserClient* client = nullptr;
    setUserClientStarter(recordingStarter);
    EXPECT_EQ(driver->newUserClient(TASK_NULL, nullptr, 0, &client), kIOReturnUnsupported) << "no IOUserClientClass";
    driver->setProperty(kIOUserClientClassKey, "NoSuchUserClient");
    EXPECT_EQ(driver->newUserClient(TASK_NULL, nullptr, 0, &client), kIOReturnUnsupported) << "an unknown class";
    // Neither failure may get as far as the starter, so the missing property and the unknown class
    // are both found before it is called.
    EXPECT_EQ(gStarterCall.calls, 0);

    driver->setProperty(kIOUserClientClassKey, "IOService");
    EXPECT_EQ(driver->newUserClient(TASK_NULL, nullptr, 7, &client), kIOReturnSuccess);
    EXPECT_EQ(gStarterCall.calls, 1);
    EXPECT_EQ(gStarterCall.provider, driver);
    EXPECT_EQ(gStarterCall.type, 7u);
    ASSERT_NE(OSDynamicCast(IOService, gStarterCall.object), nullptr) << "an object of the named class";
    // The pointer is only compared, never called through, since the object behind it is a plain
    // IOService.
    EXPECT_EQ(client, reinterpret_cast<IOUserClient*>(gStarterCall.object));
    // Gives back the reference the starter took for the caller.
    gStarterCall.object->release();

    // The property still names a class that can be made, so the failure that follows comes from
    // the missing starter alone. It also keeps the function from staying registered after the
    // test.
    setUserClientStarter(nullptr);
    EXPECT_EQ(driver->newUserClient(TASK_NULL, nullptr, 0, &client), kIOReturnUnsupported)
        << "without the user-client library nothing can finish the client";
}

TEST_F(ServiceTest, TheRegistryDumpNamesEveryEntryAndItsProperties)
{
    IOService* disk = publish("dumped-disk");
    disk->setProperty("Content", "Apple_HFS");
    const std::string dump = m_kernel->dump();
    for (const char* text : { "SimPlatform", "IOResources", "dumped-disk", "\"Content\" = \"Apple_HFS\"" })
        EXPECT_NE(dump.find(text), std::string::npos) << text << " missing from\n" << dump;
}

} // namespace
