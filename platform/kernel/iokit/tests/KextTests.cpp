/*
 * Checks how kext bundles are loaded and how the drivers of a toy kext behave once they match.
 * KextLoadTest boots without kexts, calls loadKext() itself and compares the catalogue's
 * personalities before and after. ToyKextTest boots with the toy kext, publishes services whose
 * properties steer the drivers, and reads the results from properties on the driver objects. Timed
 * steps run on a kernel thread, so the waits are exact figures of the virtual clock.
 */
#include "KernelTestSupport.h"
#include "ToyKexts.h"

#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/Threads.h"
#include "platform/testing/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace qsx::kernel;
using namespace qsx::kernel::testing;
namespace fs = std::filesystem;

namespace {

const std::string kToyBinary = std::string(QSX_TOY_DRIVERS_KEXT) + "/Contents/MacOS/ToyDrivers";

// The body must consist of complete key and value pairs, since it is pasted into the top
// dictionary as it is.
std::string infoPlist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

// Gives a single personality that differs between callers in its IOClass alone, so a refusal can
// be traced to the class name.
std::string personality(const std::string& ioClass)
{
    return "<key>IOKitPersonalities</key><dict><key>P</key><dict><key>IOClass</key><string>" + ioClass
        + "</string><key>IOProviderClass</key><string>IOService</string></dict></dict>\n";
}

// The executable name has to agree with the file that the test creates under Contents/MacOS;
// otherwise each row would fail for want of an executable.
const std::string kIdentity = "<key>CFBundleIdentifier</key><string>com.qsx.test.Broken</string>\n"
                              "<key>CFBundleExecutable</key><string>Broken</string>\n";

// The executable is the toy kext's own binary, linked: loading it again is loading the same object.
enum class Executable { None, Toy, Text };

// One row of the refusal table. The plist text is borrowed, so the strings behind it must outlive
// the rows.
struct BrokenBundle {
    const char* what;
    const char* plist; // null: no Info.plist
    Executable executable;
    // A plain errno number: 2 is ENOENT, 3 ESRCH, 8 ENOEXEC and 22 EINVAL.
    int expectedErrno;
};

class KextLoadTest : public KernelTest { };

TEST_F(KextLoadTest, BrokenBundlesAreRefusedWithTheirReasonAndAddNothing)
{
    const std::string good = infoPlist(kIdentity + personality("ToyFilterDriver"));
    const std::string noExecutable = infoPlist("<key>CFBundleIdentifier</key><string>x</string>\n" + personality("ToyFilterDriver"));
    const std::string noClass = infoPlist(kIdentity
        + "<key>IOKitPersonalities</key><dict><key>P</key><dict><key>IOProviderClass</key><string>IOService</string>"
          "</dict></dict>\n");
    const std::string unknownClass = infoPlist(kIdentity + personality("NoSuchDriver"));
    const BrokenBundle rows[] = {
        { "no Info.plist", nullptr, Executable::Toy, 2 },
        { "Info.plist is no property list", "not a plist", Executable::Toy, 22 },
        { "no CFBundleExecutable", noExecutable.c_str(), Executable::Toy, 22 },
        { "a personality without IOClass", noClass.c_str(), Executable::Toy, 22 },
        { "no executable", good.c_str(), Executable::None, 2 },
        { "an executable that is no shared object", good.c_str(), Executable::Text, 8 },
        { "an IOClass no loaded class has", unknownClass.c_str(), Executable::Toy, 3 },
    };
    // One snapshot serves all rows, because a refused bundle must leave the count as it was. A
    // personality leaked by one row would also show in the rows after it.
    Ref<OSArray> before(copyPersonalities());
    for (const auto& row : rows) {
        // Each row gets its own folder, so no plist or binary of an earlier row can satisfy a
        // later one.
        qsx::testing::TempDir dir;
        const fs::path bundle = fs::path(dir.path()) / "Broken.kext";
        fs::create_directories(bundle / "Contents" / "MacOS");
        if (row.plist)
            std::ofstream(bundle / "Contents" / "Info.plist") << row.plist;
        const fs::path binary = bundle / "Contents" / "MacOS" / "Broken";
        // Executable::None passes both branches and leaves the path empty, which is what the "no
        // executable" row needs.
        if (row.executable == Executable::Toy)
            fs::create_symlink(kToyBinary, binary);
        else if (row.executable == Executable::Text)
            std::ofstream(binary) << "#!/bin/sh\n";
        auto loaded = loadKext(bundle.string());
        ASSERT_FALSE(loaded.ok()) << row.what;
        EXPECT_EQ(loaded.error().code, row.expectedErrno) << row.what << ": " << loaded.error().localizedDescription();
        Ref<OSArray> after(copyPersonalities());
        EXPECT_EQ(after->getCount(), before->getCount()) << row.what;
    }
}

TEST_F(KextLoadTest, ABundleAddsItsPersonalitiesWithItsIdentifier)
{
    Ref<OSArray> before(copyPersonalities());
    ASSERT_TRUE(loadKext(QSX_TOY_DRIVERS_KEXT).ok());
    Ref<OSArray> after(copyPersonalities());
    // The toy kext brings seven personalities. They are expected behind the existing ones, so the
    // loop below starts at the old count.
    ASSERT_EQ(after->getCount(), before->getCount() + 7);
    for (unsigned int i = before->getCount(); i < after->getCount(); ++i) {
        auto* personality = OSDynamicCast(OSDictionary, after->getObject(i));
        EXPECT_TRUE(OSDynamicCast(OSString, personality->getObject("CFBundleIdentifier"))->isEqualTo("com.qsx.test.ToyDrivers"));
    }
    EXPECT_NE(OSMetaClass::getMetaClassWithName("ToyRoleDriver"), nullptr) << "loading registers the kext's classes";
    // Shut down here to look at the catalogue afterwards; the second call from TearDown() returns
    // at once. The earlier snapshot stays usable because the test holds its own reference.
    m_kernel->shutdown();
    Ref<OSArray> afterShutdown(copyPersonalities());
    EXPECT_EQ(afterShutdown->getCount(), before->getCount()) << "a kext's personalities end with the boot";
}

class ToyKextTest : public KernelTest {
protected:
    // Replaces the boot without kexts. bootWithToys() can also be called again within a test,
    // since boot() shuts the previous kernel down first.
    void SetUp() override { bootWithToys(); }
    void bootWithToys()
    {
        SimKernelDescription description;
        description.kexts = { QSX_TOY_DRIVERS_KEXT };
        boot(description);
    }

    // The caller owns the returned array. The array retains its strings, so each Ref may drop its
    // own reference at the end of the pass.
    static OSArray* labels(std::initializer_list<const char*> list)
    {
        OSArray* array = OSArray::withCapacity(4);
        for (const char* label : list) {
            Ref<OSString> string(OSString::withCString(label));
            array->setObject(string.get());
        }
        return array;
    }

    // A service of `name` with the given properties, registered only now, so that matching sees them.
    IOService* provider(const char* name, std::initializer_list<std::pair<const char*, OSObject*>> properties)
    {
        IOService* service = publish(name, nullptr, false);
        // Takes over one reference to each value: the service retains what it stores, and the
        // caller's reference is released here. Callers therefore pass newly made objects.
        for (auto& [key, value] : properties) {
            service->setProperty(key, value);
            value->release();
        }
        service->registerService();
        return service;
    }
};

TEST_F(ToyKextTest, ProbeScoresAndMatchCategoriesDecideWhichDriversStart)
{
    // Labels a, b and c compete for one place, in that order unless boosted, while x starts beside
    // the winner. In the seventh row c declines despite its boost and a fails to start, which
    // leaves b and x.
    struct Row {
        std::initializer_list<const char*> decline, failStart, boost;
        std::set<std::string> started;
    } rows[] = {
        { {}, {}, {}, { "a", "x" } },
        { { "a" }, {}, {}, { "b", "x" } },
        { {}, { "a" }, {}, { "b", "x" } },
        { {}, { "a", "b" }, {}, { "c", "x" } },
        { { "a", "b", "c" }, {}, {}, { "x" } },
        { {}, {}, { "c" }, { "c", "x" } },
        { { "c" }, { "a" }, { "c" }, { "b", "x" } },
        { {}, { "x" }, {}, { "a" } },
    };
    // Counts live objects by class rather than through the registry, so a losing driver that was
    // detached but never freed is still noticed.
    auto instances = [] {
        unsigned int count = 0;
        for (const char* name : { "ToyScoreda", "ToyScoredb", "ToyScoredc", "ToyScoredx" })
            count += OSMetaClass::getMetaClassWithName(name)->getInstanceCount();
        return count;
    };
    int n = 0;
    for (const auto& row : rows) {
        IOService* disk = provider("toy-scored",
            { { "ToyDecline", labels(row.decline) }, { "ToyFailStart", labels(row.failStart) }, { "ToyBoost", labels(row.boost) } });
        // Matching runs on other threads, so the clients may be read only after everything has
        // come to rest.
        settle();
        std::set<std::string> started;
        {
            Ref<OSArray> clients(disk->copyChildEntries(gIOServicePlane));
            for (unsigned int i = 0; i < clients->getCount(); ++i) {
                auto* client = static_cast<IORegistryEntry*>(clients->getObject(i));
                EXPECT_EQ(client->getProperty("ToyStarted"), kOSBooleanTrue) << "row " << n << ": an attached driver that did not start";
                started.insert(textOf(client, "ToyLabel"));
            }
        }
        EXPECT_EQ(started, row.started) << "row " << n;
        // In the first row a and x started, so exactly two objects may be alive; a third would be
        // a candidate that lost and was kept.
        EXPECT_EQ(instances(), row.started.size()) << "row " << n << ": the losers must be freed";
        // Each row must end with no drivers alive, or the instance count of the next row would
        // include them.
        disk->terminate();
        settle(); // the terminated notifications hold the services until they are delivered
        EXPECT_EQ(instances(), 0u) << "row " << n << ": terminate frees the drivers";
        ++n;
    }
}

TEST_F(ToyKextTest, FilterDriversSeeTheVolumesPublishedWhileTheyWaitInsideStart)
{
    // Makes a new number on each call, because provider() consumes the reference.
    auto expected = [](unsigned int count) { return OSNumber::withNumber(count, 32); };
    IOService* disks[3] = {};
    inKernel([&] {
        for (unsigned int d = 0; d < 3; ++d)
            disks[d] = provider("toy-disk", { { "ToyExpectedVolumes", expected(d < 2 ? 3 : 1) } });
        // Volumes for the first two disks, 200 ms apart; the third disk never gets its volume.
        for (int round = 0; round < 3; ++round) {
            // Volumes arrive at 200, 400 and 600 ms. The third completes the expected count of 3,
            // hence the 600 ms in the table below; the last disk waits for one volume in vain and
            // gives up at 1500 ms.
            IOSleep(200);
            for (int d = 0; d < 2; ++d) {
                IOService* volume = publish("toy-volume", disks[d], false);
                // The disk's ID is set before registration, so the volume already carries it when
                // the waiting drivers are notified.
                volume->setProperty("ToyDiskID", disks[d]->getRegistryEntryID(), 64);
                volume->registerService();
            }
        }
    });
    Ref<OSDictionary> drivers(IOService::serviceMatching("ToyFilterDriver"));
    // Returns as soon as one driver is done, which may be long before the third disk's driver
    // gives up; settle() lets the remaining ones finish.
    Ref<IOService> done(m_kernel->waitForProperty(drivers.get(), "ToyDone", kOSBooleanTrue, 10ull * kSecondScale));
    settle();

    struct Expect {
        uint64_t seen, waitedMs;
    } expect[] = { { 3, 600 }, { 3, 600 }, { 0, 1500 } };
    // Equal start times show that the starts overlap. Were they run one after another, the second
    // driver would begin 600 ms after the first.
    const uint64_t startedAt = numberOf(disks[0]->getClient(), "ToyStartedAtMs");
    for (int d = 0; d < 3; ++d) {
        IOService* driver = disks[d]->getClient();
        ASSERT_NE(driver, nullptr) << m_kernel->dump();
        EXPECT_EQ(driver->getProperty("ToyDone"), kOSBooleanTrue) << "disk " << d;
        EXPECT_EQ(numberOf(driver, "ToySeenVolumes"), expect[d].seen) << "disk " << d;
        EXPECT_EQ(numberOf(driver, "ToyWaitedMs"), expect[d].waitedMs) << "disk " << d;
        EXPECT_EQ(numberOf(driver, "ToyStartedAtMs"), startedAt) << "disk " << d << " did not start with the others";
    }
    const uint64_t lastVolume = numberOf(disks[1]->getClient(), "ToyLastVolume");
    // The resource name ends in the ID of the last volume seen: for 42 it is "toy.volume.42".
    Ref<OSDictionary> resource(IOService::resourceMatching(("toy.volume." + std::to_string(lastVolume)).c_str()));
    EXPECT_TRUE(Ref<IOService>(IOService::copyMatchingService(resource.get()))) << "a handler's resource";
}

TEST_F(ToyKextTest, AnApprenticeFindsTheMasterThatStartsLaterOrGivesUpAfterSixtySeconds)
{
    // With a master, the wait ends when that service appears after 300 ms; without one, it runs
    // for the full 60,000 ms.
    struct Row {
        bool master;
        bool found;
        uint64_t waitedMs;
    } rows[] = { { true, true, 300 }, { false, false, 60000 } };
    for (const auto& row : rows) {
        // A new kernel for each row, so that the master of the first row cannot be found by the
        // apprentice of the second.
        bootWithToys();
        Ref<OSString> apprentice(OSString::withCString("apprentice"));
        IOService* disk = nullptr;
        inKernel([&] {
            disk = provider("toy-role-disk", { { "ToyRole", OSString::withCString("apprentice") } });
            if (!row.master)
                return;
            IOSleep(300);
            provider("toy-role-disk", { { "ToyRole", OSString::withCString("master") } });
        });
        Ref<OSDictionary> matching(IOService::serviceMatching("ToyRoleDriver"));
        // The class alone would also match the master's driver. The property match narrows the
        // search to the driver whose "ToyRole" is "apprentice".
        OSDictionary* property = OSDictionary::withCapacity(1);
        property->setObject("ToyRole", apprentice.get());
        matching->setObject(kIOPropertyMatchKey, property);
        property->release();
        // The limit of 120 s is twice the apprentice's longest wait, so the row without a master
        // ends by the driver giving up and not by this call.
        Ref<IOService> driver(m_kernel->waitForProperty(matching.get(), "ToyDone", kOSBooleanTrue, 120ull * kSecondScale));
        ASSERT_TRUE(driver) << m_kernel->dump();
        EXPECT_EQ(driver->getProvider(), disk);
        EXPECT_EQ(driver->getProperty("ToyFoundMaster"), row.master ? kOSBooleanTrue : kOSBooleanFalse);
        EXPECT_EQ(numberOf(driver.get(), "ToyWaitedMs"), row.waitedMs);
    }
}

} // namespace
