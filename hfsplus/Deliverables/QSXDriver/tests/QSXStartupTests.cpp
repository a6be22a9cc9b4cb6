// Start-up of the freeze driver on kernels booted on the virtual clock: the master's role with and
// without a data file, apprentices, the volume wait, the frozen ranges and free space it builds, the
// status it publishes, what it writes back, and the Keepvault extents it keeps thawed.
#include "QSXDataFileFixture.h"
#include "QSXDriver.h"
#include "QSXDriverConstants.h"
#include "QSXKernelFixture.h"

#include "platform/kernel/iokit/IOBlockStorageDevice.h"
#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/IOResources.h"
#include "platform/kernel/iokit/IOStorage.h"
#include "platform/kernel/iokit/SimKernel.h"
#include "platform/kernel/iokit/tests/StorageTestSupport.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Log.h"
#include "platform/kernel/libkern/Threads.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <utility>

using namespace qsx::kernel;
using namespace qsx::driver::testing;

// Opens up parts of the driver that its getters leave out: the start gate, the volume array and
// the freeze table builder. With these a test can feed volumes in by hand and build the table
// without running a start-up.
struct QSXDriverTestAccess {
    static bool gateClosed(com_tessaril_driver_QSXDriver* driver) { return driver->startGateClosed; }
    // Returns a reference to the driver's own pointer, not a copy, so what a test adds to the
    // array is what buildFreezeTable() then works on.
    static OSArray*& volumes(com_tessaril_driver_QSXDriver* driver) { return driver->volumeObjects; }
    static void buildFreezeTable(com_tessaril_driver_QSXDriver* driver, bool frozen, UInt64 reserved, UInt64 end)
    {
        driver->buildFreezeTable(frozen, reserved, end);
    }
};

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint32_t kNow = 1'700'000'000; // the test clock's calendar at start

// Reads the whole file in binary mode, so two snapshots can be compared byte for byte. A file that
// cannot be opened gives an empty string, not an error.
std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "48465300-0000-11AA-..." -> its 16 bytes in text order.
std::vector<UInt8> uuidBytes(const std::string& text)
{
    std::vector<UInt8> bytes;
    std::string hex;
    for (char c : text)
        if (c != '-')
            hex += c;
    // Takes the digits in pairs once the dashes are gone: "48465300" becomes 0x48, 0x46, 0x53,
    // 0x00. An odd last digit is dropped by the i + 1 bound, which is why the caller checks that
    // it got 16 bytes.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<UInt8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Tells a missing property apart from a false one: the result says whether an OSBoolean is there,
// and *value is left untouched when it is not. Callers that expect false therefore preset value to
// true, so that a stale false cannot pass for an answer.
bool boolProperty(IORegistryEntry* entry, const char* key, bool* value)
{
    auto* object = OSDynamicCast(OSBoolean, entry->getProperty(key));
    if (object)
        *value = object->isTrue();
    return object != nullptr;
}

// A test writes its disk images first, then calls boot(), attach() and startedDriver() in that
// order. Tests that loop over cases boot several times within one fixture and call shutdown() and
// m_log.clear() between rounds.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its temporary directory.
        ASSERT_TRUE(m_dir.ok());
        setCompletionMode(CompletionMode::Threaded);
    }
    // Runs after a failed assertion too. A test that has already called shutdown() loses nothing,
    // because the second call finds no devices and no kernel.
    void TearDown() override { shutdown(); }

    // The assertion in here returns from boot() alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. The default argument makes the second
    // partition of the first disk the root, which is where bootDisk() has its first volume under
    // GPT.
    void boot(const std::string& bootArgs = "rd=disk0s2")
    {
        // The driver's static state outlives a simulated kernel. Without this reset a second boot
        // in the same process would not start from driver number 0, and the looping tests wait for
        // "Master 0" in each round.
        com_tessaril_driver_QSXDriver::resetSharedState();
        SimKernelDescription description;
        description.bootArgs = bootArgs;
        auto kernel = SimKernel::boot(description);
        ASSERT_TRUE(kernel.ok());
        m_kernel = std::move(*kernel);
        // The personality goes in before a disk is attached, so the driver can already be matched
        // when the media appear. The release gives up the reference held here.
        OSDictionary* personality = driverPersonality();
        addPersonality(personality);
        personality->release();
    }

    void shutdown()
    {
        // The fixture's references to the devices go first, then the kernel is shut down and
        // destroyed. Tests that examine the image afterwards call this first, so that the kernel
        // is no longer writing to it.
        for (auto* device : m_devices)
            device->release();
        m_devices.clear();
        if (m_kernel)
            m_kernel->shutdown();
        m_kernel.reset();
    }

    DiskImageDevice* attach(const std::string& path, const std::function<void(DiskImageDevice*)>& prepare = {},
        const std::string& interconnect = "SATA", UInt32 partitionDelayMS = 0)
    {
        DiskImageConfig config;
        config.imagePath = path;
        config.interconnect = interconnect;
        config.partitionDelayMS = partitionDelayMS;
        DiskImageDevice* device = DiskImageDevice::withImage(config);
        // EXPECT with an explicit return, because GoogleTest's ASSERT macros cannot be used in a
        // function that returns a value.
        EXPECT_NE(device, nullptr);
        if (!device)
            return nullptr;
        // Runs before the device joins the registry, so injected faults are in place before the
        // driver can issue its first read.
        if (prepare)
            prepare(device);
        EXPECT_TRUE(device->attach(IOService::getServiceRoot()));
        device->registerService();
        // m_devices keeps the reference from withImage(). The pointer returned to the test is
        // borrowed and ends with shutdown().
        m_devices.push_back(device);
        return device;
    }

    IOMedia* media(const std::string& bsdName) { return qsx::kernel::testing::waitForMedia(bsdName.c_str()); }

    // The driver above a whole disk's media, once its start-up has printed its ready line.
    com_tessaril_driver_QSXDriver* startedDriver(const std::string& wholeBSDName, const std::string& readyLine)
    {
        // The log is awaited first because the media can show up long before start-up is done.
        // After this line the tests read the driver's tables and properties without further
        // waiting.
        EXPECT_TRUE(m_log.waitFor(readyLine)) << "no \"" << readyLine << "\"";
        IOMedia* whole = media(wholeBSDName);
        if (!whole)
            return nullptr;
        // Gives null when something other than the freeze driver sits above the media, such as the
        // stock driver.
        return OSDynamicCast(com_tessaril_driver_QSXDriver, whole->getProvider());
    }

    // Waits (real time, to detect failure only) for a kprintf line matching `pattern`.
    bool waitForLine(const std::string& pattern)
    {
        // The whole text has to match, not a part of it, so patterns must include the trailing
        // newline.
        const std::regex wanted(pattern);
        return qsx::testing::waitUntil([&] {
            for (const auto& text : m_log.texts(KernelLogSink::Kprintf))
                if (std::regex_match(text, wanted))
                    return true;
            return false;
        });
    }

    // The driver's own lines of one sink, in order.
    std::vector<std::string> quiescorLines(KernelLogSink sink) const
    {
        // Picks lines by their beginning, "Quiescor" or "Can not find keepvault", or by "keep
        // vault" anywhere in them. A driver message worded differently would slip past the tests
        // that compare the complete list.
        std::vector<std::string> lines;
        for (const auto& text : m_log.texts(sink))
            if (text.rfind("Quiescor", 0) == 0 || text.find("keep vault") != std::string::npos
                || text.rfind("Can not find keepvault", 0) == 0)
                lines.push_back(text);
        return lines;
    }

    static void expectLinesMatch(const std::vector<std::string>& lines, const std::vector<std::string>& patterns)
    {
        // Guards the index into patterns below. It ends this helper alone; the calling test goes
        // on, marked as failed.
        ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i] << " vs " << patterns[i];
    }

    HfsDisk bootDisk(const std::string& name, hfs::PartitionScheme scheme = hfs::PartitionScheme::GPT,
        std::vector<VolumeSpec> volumes = { { "Macintosh HD", 0 } }, std::uint64_t size = 16 * kMiB)
    {
        return makeHfsDisk(m_dir.path() + "/" + name, size, scheme, volumes);
    }

    std::string path(const std::string& name) const { return m_dir.path() + "/" + name; }

    // Members are destroyed in reverse order, so the kernel would go before the directory with its
    // images, the log capture and the clock. Keep m_kernel below these three.
    KernelTestClock m_clock;
    KernelLogCapture m_log;
    qsx::testing::TempDir m_dir;
    std::unique_ptr<SimKernel> m_kernel;
    // One owned reference for each attached device, given back in shutdown().
    std::vector<DiskImageDevice*> m_devices;
};

// The tests fill this by position, so the order of the fields matters: { true, false, true, true,
// false, 0 } means frozen, not in maintenance, icon shown, volumes badged, no restart on log-out,
// ARD field 0.
struct StatusExpectation {
    bool frozen, inMaintenance, showIcon, badgeVolumes, restartOnLogOut;
    std::uint32_t ardInfoField;
};

void expectStatus(IORegistryEntry* driver, const StatusExpectation& want)
{
    auto* status = OSDynamicCast(OSDictionary, driver->getProperty(kQSXStatusProperty));
    ASSERT_NE(status, nullptr);
    // Five flags and two numbers make seven. The exact count also catches a key that was added
    // without a check here.
    EXPECT_EQ(status->getCount(), 7u);
    auto flag = [&](const char* key) {
        auto* value = OSDynamicCast(OSBoolean, status->getObject(key));
        EXPECT_NE(value, nullptr) << key;
        return value && value->isTrue();
    };
    // A missing or mistyped number is reported and then read as 0xFFFFFFFF, which equals none of
    // the values the tests expect, so there is no null access and the comparison fails too.
    auto number = [&](const char* key) {
        auto* value = OSDynamicCast(OSNumber, status->getObject(key));
        EXPECT_NE(value, nullptr) << key;
        if (value) {
            EXPECT_EQ(value->numberOfBits(), 32u) << key;
        }
        return value ? value->unsigned32BitValue() : 0xFFFFFFFFu;
    };
    EXPECT_EQ(flag(kQSXStatusFrozen), want.frozen);
    EXPECT_EQ(flag(kQSXStatusInMaintenance), want.inMaintenance);
    EXPECT_EQ(flag(kQSXStatusShowIcon), want.showIcon);
    EXPECT_EQ(flag(kQSXStatusBadgeVolumes), want.badgeVolumes);
    EXPECT_EQ(flag(kQSXStatusRestartOnLogOut), want.restartOnLogOut);
    EXPECT_EQ(number(kQSXStatusVersion), 12u);
    EXPECT_EQ(number(kQSXStatusArdInfoField), want.ardInfoField);
}

// What the driver publishes when it has no usable data block: thawed, with just the icon shown.
// The cases without a data file, without root media and with an unreadable one share it.
constexpr StatusExpectation kDefaultStatus { false, false, true, false, false, 0 };

// Looks at the presence of the property alone, not at which driver it names, and treats a missing
// resource service as not published.
bool masterResourcePublished()
{
    IOService* resources = IOService::getResourceService();
    return resources && resources->getProperty(kQSXMasterProperty) != nullptr;
}

} // namespace

// The reference case for a normal start: one internal disk with a valid data file. The tests that
// follow each depart from it in some point.
TEST_F(StartupTest, MasterWithDataFileStartsFrozenAndPublishesItsState)
{
    HfsDisk disk = bootDisk("boot.img");
    ASSERT_NO_FATAL_FAILURE(writeDataFile(disk.path, disk.volumes[0], freshData()));
    ASSERT_NO_FATAL_FAILURE(boot());
    attach(disk.path);
    auto* driver = startedDriver("disk0", "Quiescor Master 0 ready");
    ASSERT_NE(driver, nullptr);

    EXPECT_TRUE(driver->getIsMaster());
    EXPECT_STREQ(driver->getRootBSDName(), "disk0s2");
    ASSERT_NE(driver->getStaticPDBPointer(), nullptr);
    auto* pdb = OSDynamicCast(OSString, driver->getProperty(kQSXPDBProperty));
    ASSERT_NE(pdb, nullptr);
    EXPECT_TRUE(pdb->isEqualTo(kQSXPDBYes));
    bool value = false;
    EXPECT_TRUE(boolProperty(driver, kQSXPbdProperty, &value) && value);
    EXPECT_TRUE(boolProperty(driver, kQSXMasterProperty, &value) && value);
    // Set here because the fresh block is used as it is. The cases further down that set
    // numberOfUsers expect this property to be missing.
    EXPECT_TRUE(boolProperty(driver, kQSXFirstRunProperty, &value) && value);
    EXPECT_EQ(driver->getProperty(kQSXCloudProperty), nullptr);
    EXPECT_EQ(driver->getProperty(kQSXScriptHasRunProperty), nullptr);
    expectStatus(driver, { true, false, true, true, false, 0 });
    // The resource holds the driver object itself, not a flag, so whoever looks it up gets
    // straight to the master.
    EXPECT_EQ(IOService::getResourceService()->getProperty(kQSXMasterProperty), driver);

    IOMedia* volume = media("disk0s2");
    ASSERT_NE(volume, nullptr);
    EXPECT_TRUE(boolProperty(volume, kQSXFrozenProperty, &value) && value);

    FreezeMeTbl* table = driver->getFreezeTable();
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->frozen());
    // First byte, last byte and the byte after the end: a frozen range includes its start and
    // excludes its end, so an error of one byte at either side shows up here.
    EXPECT_TRUE(table->isFrozen(volume->getBase()));
    EXPECT_TRUE(table->isFrozen(volume->getBase() + volume->getSize() - 1));
    EXPECT_FALSE(table->isFrozen(volume->getBase() + volume->getSize()));
    // By the time of the ready line redirection must be running and the start gate open.
    EXPECT_TRUE(driver->isRedirectionActive());
    EXPECT_FALSE(QSXDriverTestAccess::gateClosed(driver));

    // Every free extent lies inside the volume, and together they are the blocks the volume calls free.
    FSTVector* space = driver->getFreeSpaceTable();
    ASSERT_NE(space, nullptr);
    ASSERT_GT(space->count(), 0u);
    // Bounds alone would let missing or doubled extents through. The sum is therefore compared
    // twice, with the table's own total and with the count kept by the volume.
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < space->count(); ++i) {
        const freeSpaceTable& entry = space->entries()[i];
        EXPECT_GE(entry.start, volume->getBase());
        EXPECT_LE(entry.start + entry.length, volume->getBase() + volume->getSize());
        total += entry.length;
    }
    EXPECT_EQ(total, space->totalFree());
    // Reads the statistics straight from the image, independent of the driver, so both sides of
    // the comparison below come from different code.
    OfflineVolume offline(disk.path, disk.volumes[0]);
    ASSERT_TRUE(offline);
    // The cast makes the product 64 bits wide, so blocks times block size cannot wrap.
    EXPECT_EQ(total, std::uint64_t(offline->statistics().freeBlocks) * offline->statistics().blockSize);

    // Fixes the order of the start-up phases as well as their wording. The durations are matched
    // as plain digits because they may differ between runs.
    expectLinesMatch(quiescorLines(KernelLogSink::Kprintf),
        {
            R"(Quiescor Master 0 setup complete \(\d+ ms\)\n)",
            R"(Quiescor driver 0 waited \d+ ms for volumes\n)",
            R"(Quiescor Master driver free space initialization complete \(\d+ ms\) \(sort \d+ ms\)\n)",
            R"(Quiescor Master 0 Keepvault initialization complete \(\d+ ms\)\n)",
            R"(Quiescor Master 0 waiting at \d+ ms\n)",
            R"(Quiescor Master 0 ready \(\d+ ms\)\n)",
        });
    // A start without trouble leaves the IOLog sink empty; the failure tests below look for their
    // messages there.
    EXPECT_TRUE(quiescorLines(KernelLogSink::IOLog).empty()) << ::testing::PrintToString(quiescorLines(KernelLogSink::IOLog));
}

// The driver is still the master and still publishes the resource and a status, but the machine
// stays thawed and the image must not change by a single byte.
TEST_F(StartupTest, MasterWithoutDataFileRunsThawedAndWritesNothing)
{
    HfsDisk disk = bootDisk("boot.img");
    // Taken before the boot, so that writes made at any point of the start count.
    const std::string before = fileBytes(disk.path);
    ASSERT_NO_FATAL_FAILURE(boot());
    attach(disk.path);
    auto* driver = startedDriver("disk0", "Quiescor Master 0 ready");
    ASSERT_NE(driver, nullptr);

    EXPECT_TRUE(driver->getIsMaster());
    EXPECT_EQ(driver->getStaticPDBPointer(), nullptr);
    auto* pdb = OSDynamicCast(OSString, driver->getProperty(kQSXPDBProperty));
    ASSERT_NE(pdb, nullptr);
    EXPECT_TRUE(pdb->isEqualTo(kQSXPDBNo));
    bool value = true;
    EXPECT_TRUE(boolProperty(driver, kQSXPbdProperty, &value));
    EXPECT_FALSE(value);
    EXPECT_TRUE(boolProperty(driver, kQSXMasterProperty, &value) && value);
    EXPECT_EQ(driver->getProperty(kQSXFirstRunProperty), nullptr);
    expectStatus(driver, kDefaultStatus);
    EXPECT_EQ(IOService::getResourceService()->getProperty(kQSXMasterProperty), driver);

    IOMedia* volume = media("disk0s2");
    ASSERT_NE(volume, nullptr);
    // The master check above left value true, so the false expected next can come only from the
    // volume's own property.
    EXPECT_TRUE(boolProperty(volume, kQSXFrozenProperty, &value));
    EXPECT_FALSE(value);
    // The table exists even on a thawed start; it just reports the volume as not frozen.
    ASSERT_NE(driver->getFreezeTable(), nullptr);
    EXPECT_FALSE(driver->getFreezeTable()->isFrozen(volume->getBase()));
    EXPECT_EQ(driver->getFreeSpaceTable()->count(), 0u);
    EXPECT_FALSE(QSXDriverTestAccess::gateClosed(driver));

    EXPECT_EQ(quiescorLines(KernelLogSink::IOLog), std::vector<std::string> { QSX_LOG_NO_DATA_FILE });
    shutdown();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB images on failure.
    EXPECT_TRUE(fileBytes(disk.path) == before) << "a start without a data block wrote to the disk";
}

// The data disk comes first and becomes disk0, the boot disk becomes disk1. So driver 0 has to
// wait for driver 1 and take the data block from it, its own disk having no data file.
TEST_F(StartupTest, ApprenticeStartedFirstWaitsForTheMasterAndCopiesItsDataBlock)
{
    HfsDisk other = bootDisk("other.img", hfs::PartitionScheme::GPT, { { "Data", 0 } }, 8 * kMiB);
    HfsDisk boot = bootDisk("boot.img");
    QSXData data = freshData();
    data.numberOfUsers = 1;
    ASSERT_NO_FATAL_FAILURE(writeDataFile(boot.path, boot.volumes[0], data));
    // Needs this-> because the local disk named boot hides the method.
    ASSERT_NO_FATAL_FAILURE(this->boot("rd=disk1s2"));
    {
        // Holds the kernel clock while the boot disk is not there yet: the apprentice's search for
        // the root media must not time out in the meantime.
        KernelThreadScope hold;
        attach(other.path);
        // The data disk must be numbered before the boot disk is attached, otherwise "rd=disk1s2"
        // could name the wrong disk.
        ASSERT_NE(media("disk0s2"), nullptr);
        attach(boot.path);
        // The clock is released only when the master can be found, so the apprentice cannot run
        // into its time limit however slow the machine running the test is.
        ASSERT_TRUE(qsx::testing::waitUntil(masterResourcePublished));
    }
    auto* apprentice = startedDriver("disk0", "Quiescor Apprentice 0 ready");
    auto* master = startedDriver("disk1", "Quiescor Master 1 ready");
    ASSERT_NE(apprentice, nullptr);
    ASSERT_NE(master, nullptr);

    EXPECT_FALSE(apprentice->getIsMaster());
    EXPECT_EQ(apprentice->getDriverIndex(), 0u);
    EXPECT_EQ(master->getDriverIndex(), 1u);
    ASSERT_NE(apprentice->getStaticPDBPointer(), nullptr);
    ASSERT_NE(master->getStaticPDBPointer(), nullptr);
    // Compares the complete blocks byte for byte, so a copy that misses some field fails.
    EXPECT_EQ(std::memcmp(apprentice->getStaticPDBPointer(), master->getStaticPDBPointer(), sizeof(QSXData)), 0);
    // An apprentice publishes no status of its own.
    EXPECT_EQ(apprentice->getProperty(kQSXStatusProperty), nullptr);
    EXPECT_EQ(apprentice->getProperty(kQSXPDBProperty), nullptr);
    EXPECT_EQ(apprentice->getProperty(kQSXMasterProperty), nullptr);
    bool value = false;
    // Frozen although no data file lies on this disk: the state comes from the master's block.
    EXPECT_TRUE(boolProperty(media("disk0s2"), kQSXFrozenProperty, &value) && value);
    EXPECT_TRUE(apprentice->getFreezeTable()->frozen());
    EXPECT_GT(apprentice->getFreeSpaceTable()->count(), 0u);

    std::vector<std::string> apprenticeLines;
    // Two drivers write to the log at once, so the order between them is open and only driver 0 is
    // compared. The space after "driver 0" keeps the number from matching as part of a longer one.
    for (const auto& line : quiescorLines(KernelLogSink::Kprintf))
        if (line.find("Apprentice") != std::string::npos || line.find("driver 0 ") != std::string::npos)
            apprenticeLines.push_back(line);
    char found[128];
    // Builds the master's address into the pattern, so a line naming some other object fails. The
    // parentheses are escaped for the regular expression, with doubled backslashes because this is
    // not a raw string.
    snprintf(found, sizeof(found), "Quiescor Apprentice 0 found master driver \\(%p\\) at \\d+ ms\n", static_cast<void*>(master));
    expectLinesMatch(apprenticeLines,
        {
            R"(Quiescor Apprentice 0 waited \d+ ms for master\n)",
            found,
            R"(Quiescor Apprentice 0 setup complete \(\d+ ms\)\n)",
            R"(Quiescor driver 0 waited \d+ ms for volumes\n)",
            R"(Quiescor Apprentice driver free space initialization complete \(\d+ ms\) \(sort \d+ ms\)\n)",
            R"(Quiescor Apprentice 0 ready \(\d+ ms\)\n)",
        });
}

// The root volume exists and even holds a valid data file, but no freeze driver sits above it. The
// apprentice must give up waiting and run thawed instead of using that file or hanging.
TEST_F(StartupTest, ApprenticeWithoutMasterWaitsSixtySecondsAndRunsThawed)
{
    HfsDisk other = bootDisk("other.img", hfs::PartitionScheme::GPT, { { "Data", 0 } }, 8 * kMiB);
    HfsDisk external = bootDisk("external.img");
    ASSERT_NO_FATAL_FAILURE(writeDataFile(external.path, external.volumes[0], freshData()));
    ASSERT_NO_FATAL_FAILURE(boot("rd=disk1s2"));
    {
        KernelThreadScope hold;
        attach(other.path);
        ASSERT_NE(media("disk0s2"), nullptr);
        // Not internal: the stock driver takes it, so the root media has no master above it.
        attach(external.path, {}, "USB");
        // Both disks are in place before the clock runs on, so the wait measured below is for the
        // master and not for the root media.
        ASSERT_NE(media("disk1s2"), nullptr);
    }
    auto* apprentice = startedDriver("disk0", "Quiescor Apprentice 0 ready");
    ASSERT_NE(apprentice, nullptr);
    // The wait can be compared exactly because it is counted on the virtual clock; no real minute
    // passes.
    EXPECT_TRUE(m_log.contains("Quiescor Apprentice 0 waited 60000 ms for master\n"));
    EXPECT_FALSE(m_log.contains("found master driver"));
    EXPECT_EQ(apprentice->getStaticPDBPointer(), nullptr);
    EXPECT_FALSE(apprentice->getFreezeTable()->frozen());
    bool value = true;
    EXPECT_TRUE(boolProperty(media("disk0s2"), kQSXFrozenProperty, &value));
    EXPECT_FALSE(value);
    EXPECT_EQ(apprentice->getFreeSpaceTable()->count(), 0u);
}

// No attached disk matches "rd=disk7s2", so the driver counts as an apprentice. Unlike an ordinary
// apprentice it still publishes a status, and the valid data file on disk0s2 must have no
// influence.
TEST_F(StartupTest, WithoutRootMediaTheDefaultStatusIsPublishedButNoResource)
{
    HfsDisk disk = bootDisk("boot.img");
    ASSERT_NO_FATAL_FAILURE(writeDataFile(disk.path, disk.volumes[0], freshData()));
    ASSERT_NO_FATAL_FAILURE(boot("rd=disk7s2"));
    attach(disk.path);
    auto* driver = startedDriver("disk0", "Quiescor Apprentice 0 ready");
    ASSERT_NE(driver, nullptr);
    EXPECT_FALSE(driver->getIsMaster());
    EXPECT_EQ(driver->getBootMedia(), nullptr);
    expectStatus(driver, kDefaultStatus);
    auto* pdb = OSDynamicCast(OSString, driver->getProperty(kQSXPDBProperty));
    ASSERT_NE(pdb, nullptr);
    EXPECT_TRUE(pdb->isEqualTo(kQSXPDBNo));
    bool value = true;
    EXPECT_TRUE(boolProperty(driver, kQSXPbdProperty, &value));
    EXPECT_FALSE(value);
    // The driver carries the property on its own registry entry, while the shared resource checked
    // next stays unset. These are two separate places, and apprentices look at the second.
    EXPECT_TRUE(boolProperty(driver, kQSXMasterProperty, &value) && value);
    // An apprentice must never take a driver without a data block for its master.
    EXPECT_FALSE(masterResourcePublished());
    EXPECT_FALSE(driver->getFreezeTable()->frozen());
    EXPECT_TRUE(m_log.contains("Quiescor driver 0 could not find root media object"));
}

// The second disk has nothing but an EFI partition, so its driver finds no volume to record. It
// still has to reach its ready line, and the master must do so beside it.
TEST_F(StartupTest, DiskWithoutHfsVolumesStillFinishesSoTheMasterCompletes)
{
    HfsDisk boot = bootDisk("boot.img");
    ASSERT_NO_FATAL_FAILURE(writeDataFile(boot.path, boot.volumes[0], freshData()));
    const std::string bare = path("bare.img");
    ASSERT_TRUE(hfs::createImageFile(bare, 4 * kMiB).ok());
    {
        auto device = hfs::openImageFile(bare, true);
        ASSERT_TRUE(device.ok());
        ASSERT_TRUE(hfs::writePartitionMap(**device, hfs::PartitionScheme::GPT, { { hfs::kGptEfiSystemType, 0, "EFI", "" } }).ok());
    }
    ASSERT_NO_FATAL_FAILURE(this->boot());
    {
        KernelThreadScope hold;
        // Disk numbers go by start order: the boot disk must be disk0 before the bare one comes, or
        // "rd=disk0s2" would name a partition the bare disk does not have.
        attach(boot.path);
        ASSERT_NE(media("disk0s2"), nullptr);
        attach(bare);
        ASSERT_NE(media("disk1s1"), nullptr);
    }
    // Which of the two instances finished first is not fixed.
    ASSERT_TRUE(waitForLine(R"(Quiescor Master \d ready \(\d+ ms\)\n)"));
    ASSERT_TRUE(waitForLine(R"(Quiescor Apprentice \d ready \(\d+ ms\)\n)"));
    // The drivers are found through their media and not by driver number, since that number is
    // left open in the patterns above.
    auto* master = OSDynamicCast(com_tessaril_driver_QSXDriver, media("disk0")->getProvider());
    auto* bareDriver = OSDynamicCast(com_tessaril_driver_QSXDriver, media("disk1")->getProvider());
    ASSERT_NE(master, nullptr);
    ASSERT_NE(bareDriver, nullptr);
    // The array must exist and be empty; the call goes through it without a null check.
    EXPECT_EQ(bareDriver->getVolumeObjects()->getCount(), 0u);
    auto* pdb = OSDynamicCast(OSString, master->getProperty(kQSXPDBProperty));
    ASSERT_NE(pdb, nullptr);
    EXPECT_TRUE(pdb->isEqualTo(kQSXPDBYes));
}

TEST_F(StartupTest, VolumesLaterThanTheDeadlineAreNotRecorded)
{
    // Partitions every 60 ms: the watchdog (100 ms) never fires between them, so the wait ends at its
    // deadline and the last volume comes too late.
    std::vector<VolumeSpec> volumes { { "Macintosh HD", 4 * kMiB } };
    const std::string image = path("slow.img");
    ASSERT_TRUE(hfs::createImageFile(image, 24 * kMiB).ok());
    std::vector<hfs::PartitionSpec> specs { { hfs::kGptEfiSystemType, 256 * 1024, "EFI", "" },
        { hfs::kGptHfsPlusType, 4 * kMiB, "Macintosh HD", "" } };
    // The spare partitions only stretch time: with the EFI, system and late partitions there are
    // 33, and at 60 ms apart the last one comes after roughly 33 x 60 = 1980 ms, well past the
    // 1500 ms deadline.
    for (int i = 0; i < 30; ++i)
        specs.push_back({ hfs::kGptEfiSystemType, 64 * 1024, "Spare " + std::to_string(i), "" });
    specs.push_back({ hfs::kGptHfsPlusType, 0, "Late", "" });
    hfs::PartitionMap map;
    {
        auto device = hfs::openImageFile(image, true);
        ASSERT_TRUE(device.ok());
        auto written = hfs::writePartitionMap(**device, hfs::PartitionScheme::GPT, specs);
        ASSERT_TRUE(written.ok());
        map = *written;
    }
    // The map is made by hand here, so the two HFS+ partitions must be formatted one by one, each
    // through a window limited to its offset and size.
    for (const auto& partition : map.partitions) {
        if (partition.type != hfs::kGptHfsPlusType)
            continue;
        auto window = hfs::openImageFile(image, true, partition.offset, partition.size);
        ASSERT_TRUE(window.ok());
        hfs::FormatOptions options;
        options.volumeName = partition.name;
        ASSERT_TRUE(hfs::format(**window, options).ok());
    }
    // Index 1 is the second partition, "Macintosh HD", which the kernel names disk0s2.
    ASSERT_NO_FATAL_FAILURE(writeDataFile(image, map.partitions[1], freshData()));
    ASSERT_NO_FATAL_FAILURE(boot());
    attach(image, {}, "SATA", 60);
    auto* driver = startedDriver("disk0", "Quiescor Master 0 ready");
    ASSERT_NE(driver, nullptr);
    // Exactly the deadline. A wait ended by the watchdog would give another number.
    EXPECT_TRUE(m_log.contains("Quiescor driver 0 waited 1500 ms for volumes\n"));
    EXPECT_EQ(driver->getVolumeObjects()->getCount(), 1u);
    const std::string lateName = "disk0s" + std::to_string(map.partitions.back().index);
    IOMedia* late = media(lateName);
    // Waits until the late volume has really appeared; otherwise the missing property below would
    // prove nothing.
    ASSERT_NE(late, nullptr);
    // The property is absent, not false: the driver never took a decision on this volume.
    EXPECT_EQ(late->getProperty(kQSXFrozenProperty), nullptr);
    EXPECT_FALSE(driver->getFreezeTable()->isFrozen(late->getBase()));
    EXPECT_TRUE(driver->getFreezeTable()->isFrozen(media("disk0s2")->getBase()));
}

TEST_F(StartupTest, VolumeTableOfTheDataBlockDecidesEachVolume)
{
    HfsDisk disk = bootDisk("boot.img", hfs::PartitionScheme::GPT,
        { { "Macintosh HD", 6 * kMiB }, { "Data", 4 * kMiB }, { "Scratch", 0 } }, 16 * kMiB);
    ASSERT_EQ(disk.volumes.size(), 3u);
    QSXData data = freshData();
    // Fills one slot of the volume table so that name, uuid and disk name fit the given partition.
    // The callers then spoil one of the matching fields or repeat an entry.
    auto entry = [&](int slot, const hfs::Partition& partition, const char* name, UInt8 drive, UInt8 frozen) {
        VolInfo& info = data.volume[slot];
        snprintf(info.apple_name, sizeof(info.apple_name), "%s", name);
        snprintf(info.bsd_name, sizeof(info.bsd_name), "disk0s%u", partition.index);
        const auto bytes = uuidBytes(partition.uuid);
        // Keeps the copy below from reading past a short vector. It leaves the lambda only, not
        // the test.
        ASSERT_EQ(bytes.size(), 16u);
        std::memcpy(info.uuid, bytes.data(), 16);
        info.pdb_drive = drive;
        info.isFrozen = frozen;
    };
    // Only an entry equal in uuid, name and disk applies; the first such entry wins.
    entry(0, disk.volumes[0], "Macintosh HD", 0, 0); // another disk's entry
    entry(1, disk.volumes[1], "Data", 1, 0);         // thawed
    entry(2, disk.volumes[1], "Data", 1, 1);         // a later duplicate
    entry(3, disk.volumes[2], "Other name", 1, 0);   // the name differs
    ASSERT_NO_FATAL_FAILURE(writeDataFile(disk.path, disk.volumes[0], data));
    ASSERT_NO_FATAL_FAILURE(boot());
    attach(disk.path);
    auto* driver = startedDriver("disk0", "Quiescor Master 0 ready");
    ASSERT_NE(driver, nullptr);

    // Slot 0 has the wrong drive, so disk0s2 matches nothing and follows the frozen block. For
    // disk0s3 slot 1 says thawed and wins over slot 2. The name in slot 3 is wrong, so disk0s4
    // stays frozen in spite of isFrozen 0.
    const struct {
        const char* bsdName;
        bool frozen;
    } cases[] = { { "disk0s2", true }, { "disk0s3", false }, { "disk0s4", true } };
    for (const auto& c : cases) {
        IOMedia* volume = media(c.bsdName);
        ASSERT_NE(volume, nullptr) << c.bsdName;
        // Starts as the opposite of the expected state, so a property that was not read cannot
        // pass.
        bool value = !c.frozen;
        EXPECT_TRUE(boolProperty(volume, kQSXFrozenProperty, &value)) << c.bsdName;
        EXPECT_EQ(value, c.frozen) << c.bsdName;
        EXPECT_EQ(driver->getFreezeTable()->isFrozen(volume->getBase()), c.frozen) << c.bsdName;
        // A thawed volume gives no free space to redirected writes.
        bool inside = false;
        for (std::uint64_t i = 0; i < driver->getFreeSpaceTable()->count(); ++i) {
            const auto& free = driver->getFreeSpaceTable()->entries()[i];
            inside |= free.start >= volume->getBase() && free.start < volume->getBase() + volume->getSize();
        }
        // Works in both directions: no free extent may start in the thawed volume, and each frozen
        // one must supply at least one.
        EXPECT_EQ(inside, c.frozen) << c.bsdName;
    }
}

// The partition map is not part of a volume, so it needs a frozen range of its own at the start of
// the disk.
TEST_F(StartupTest, ReservedStartOfTheDiskIsFrozen)
{
    const struct {
        hfs::PartitionScheme scheme;
        unsigned failedIterators; // the registry cannot be walked at first: start-up tries again
    } cases[] = { { hfs::PartitionScheme::GPT, 0 }, { hfs::PartitionScheme::APM, 0 }, { hfs::PartitionScheme::GPT, 20 } };
    int n = 0;
    for (const auto& c : cases) {
        const auto scheme = c.scheme;
        SCOPED_TRACE(std::string(scheme == hfs::PartitionScheme::GPT ? "GPT" : "APM") + " with "
            + std::to_string(c.failedIterators) + " failed iterators");
        HfsDisk disk = bootDisk("disk-" + std::to_string(++n) + ".img", scheme);
        ASSERT_NO_FATAL_FAILURE(writeDataFile(disk.path, disk.volumes[0], freshData()));
        ASSERT_NO_FATAL_FAILURE(boot());
        // The callback ignores the device and is used for its timing: the iterators begin to fail
        // after the boot and just before the disk is attached. A count of 0 is the plain case.
        attach(disk.path, [&](DiskImageDevice*) { failRegistryIterators(c.failedIterators); });
        auto* driver = startedDriver("disk0", "Quiescor Master 0 ready");
        ASSERT_NE(driver, nullptr);
        // GPT: everything before the first partition; APM: the map, which is partition 1, as well.
        const hfs::Partition& first = disk.map.partitions.front();
        // The computation of the reserved size relies on the first list entry being partition 1.
        ASSERT_EQ(first.index, 1u);
        const std::uint64_t reserved = scheme == hfs::PartitionScheme::GPT ? first.offset : first.offset + first.size;
        const FreezeMeTbl* table = driver->getFreezeTable();
        // At least the reserved start and one volume. The reserved range must come first,
        // beginning at byte 0.
        ASSERT_GE(table->frozenCount(), 2u);
        EXPECT_EQ(table->frozenRanges()[0].start, 0u);
        EXPECT_EQ(table->frozenRanges()[0].end, reserved);
        shutdown();
        // Without this the next round would find the old ready line at once and look at a driver
        // that is still starting.
        m_log.clear();
    }
}

// The first driver sets the reference time, and a later one reports its distance from it.
TEST_F(StartupTest, InstanceStartingLaterSaysHowMuchLater)
{
    HfsDisk boot = bootDisk("boot.img");
    ASSERT_NO_FATAL_FAILURE(writeDataFile(boot.path, boot.volumes[0], freshData()));
    HfsDisk other = bootDisk("other.img", hfs::PartitionScheme::GPT, { { "Data", 0 } }, 8 * kMiB);
    ASSERT_NO_FATAL_FAILURE(this->boot());
    attach(boot.path);
    ASSERT_NE(startedDriver("disk0", "Quiescor Master 0 ready"), nullptr);
    // Jumps the virtual clock by 5000 ms between the two attachments, so the second driver must
    // report at least that much.
    m_clock.advance(5000ull * kMillisecondScale);
    attach(other.path);
    ASSERT_NE(startedDriver("disk1", "Quiescor Apprentice 1 ready"), nullptr);
    std::smatch match;
    bool seen = false;
    for (const auto& line : quiescorLines(KernelLogSink::Kprintf)) {
        if (std::regex_match(line, match, std::regex(R"(Quiescor driver 1 started (\d+) ms later\.\n)"))) {
            seen = true;
            EXPECT_GE(std::stoull(match[1].str()), 5000u);
        }
    }
    EXPECT_TRUE(seen);
    // The first instance has nothing to be later than, so it must not print such a line.
    EXPECT_FALSE(m_log.contains("Quiescor driver 0 started"));
}

// Each case breaks another step on the way to the data file: the file itself, the catalog needed
// to find it, or the volume header. Each must give its own message, and the result is the same
// thawed start.
TEST_F(StartupTest, DataFileProblemsAreLoggedAndTheMachineRunsThawed)
{
    const struct {
        const char* name;
        bool withFile;
        bool unreadableCatalog;
        bool notHfs;
        std::string line; // a pattern
    } cases[] = {
        { "no data file", false, false, false, R"(Quiescor driver: Could not find data file\.\n)" },
        { "catalog unreadable", true, true, false, R"(Quiescor driver: Error \(0x[0-9a-f]{8}\) finding data file\.\n)" },
        { "boot volume not HFS+", true, false, true,
            R"(Quiescor driver: Could not find data file \(Startup volume not supported\)\.\n)" },
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HfsDisk disk = bootDisk("disk-" + std::to_string(++n) + ".img");
        if (c.withFile) {
            ASSERT_NO_FATAL_FAILURE(writeDataFile(disk.path, disk.volumes[0], freshData()));
        }
        // The catalog file's first extent, from the volume header (big-endian, fork at 272, extents at 288).
        std::uint8_t header[512];
        {
            std::ifstream in(disk.path, std::ios::binary);
            // An HFS+ volume header lies 1024 bytes into the volume, here counted from the start
            // of the partition within the image.
            in.seekg(static_cast<std::streamoff>(disk.volumes[0].offset + 1024));
            in.read(reinterpret_cast<char*>(header), sizeof(header));
        }
        // The first byte is widened to unsigned before the shift, because 0x80 or more shifted by
        // 24 would not fit a signed int.
        auto be32 = [&](int at) {
            return std::uint32_t(header[at]) << 24 | header[at + 1] << 16 | header[at + 2] << 8 | header[at + 3];
        };
        const std::uint64_t blockSize = be32(40);
        // Turns an allocation block into a byte offset in the image. With 4096-byte blocks, start
        // block 10 would lie 40960 bytes after the start of the volume. The extents start at 288
        // because 16 bytes of sizes precede them in the fork at 272.
        const std::uint64_t catalogStart = disk.volumes[0].offset + be32(288) * blockSize;
        const std::uint64_t catalogBytes = std::uint64_t(be32(292)) * blockSize;
        if (c.notHfs) {
            // Opened for input and output together, since output alone would empty the image.
            // Zeroing the header removes the signature that marks the volume as HFS+.
            std::fstream out(disk.path, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(static_cast<std::streamoff>(disk.volumes[0].offset + 1024));
            const std::vector<char> zeros(512, 0);
            out.write(zeros.data(), zeros.size());
        }
        ASSERT_NO_FATAL_FAILURE(boot());
        attach(disk.path, [&](DiskImageDevice* device) {
            if (c.unreadableCatalog)
                device->injectFault(DiskFaultKind::Read, catalogStart, catalogBytes);
        });
        auto* driver = startedDriver("disk0", "Quiescor Master 0 ready");
        ASSERT_NE(driver, nullptr);
        const auto lines = quiescorLines(KernelLogSink::IOLog);
        // Exactly one message: a failure must not be reported again by later steps.
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.line))) << lines[0];
        EXPECT_EQ(driver->getStaticPDBPointer(), nullptr);
        EXPECT_FALSE(driver->getFreezeTable()->frozen());
        expectStatus(driver, kDefaultStatus);
        shutdown();
        m_log.clear();
    }
}

// Boots the same image four times, so each round starts from what the one before wrote back.
TEST_F(StartupTest, ThawedForThreeRestartsCountsDownThenFreezes)
{
    HfsDisk disk = bootDisk("boot.img");
    QSXData data = freshData();
    data.bootHow = 1;
    data.howManyTimes = 3;
    ASSERT_NO_FATAL_FAILURE(writeDataFile(disk.path, disk.volumes[0], data));
    // From bootHow 1 with 3 restarts, the first two starts store 2 and then 1. The third is still
    // thawed but stores bootHow 0 and leaves the count at 1. The fourth start finds bootHow 0 and
    // is frozen, and changes neither field.
    const struct {
        bool frozenThisStart;
        std::uint32_t storedBootHow;
        std::uint16_t storedTimes;
    } starts[] = { { false, 1, 2 }, { false, 1, 1 }, { false, 0, 1 }, { true, 0, 1 } };
    int n = 0;
    for (const auto& start : starts) {
        SCOPED_TRACE("start " + std::to_string(++n));
        ASSERT_NO_FATAL_FAILURE(boot());
        attach(disk.path);
        auto* driver = startedDriver("disk0", "Quiescor Master 0 ready");
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->getFreezeTable()->frozen(), start.frozenThisStart);
        expectStatus(driver, { start.frozenThisStart, false, true, start.frozenThisStart, false, 0 });
        // The kernel has to be down before the file is read back, so that the write of this start
        // has reached the image.
        shutdown();
        m_log.clear();
        QSXData stored {};
        ASSERT_NO_FATAL_FAILURE(readDataFile(disk.path, disk.volumes[0], &stored));
        EXPECT_EQ(stored.bootHow, start.storedBootHow);
        EXPECT_EQ(stored.howManyTimes, start.storedTimes);
    }
}

// Each case edits a fresh block and states the complete outcome, so the influence of one field on
// another is covered too.
TEST_F(StartupTest, StatusAndPropertiesFollowTheCorrectedDataBlock)
{
    const struct Case {
        const char* name;
        std::function<void(QSXData&)> change;
        StatusExpectation status;
        bool cloud, cloudEnforced, scriptHasRun, firstRun;
    } cases[] = {
        { "frozen, icon hidden, policy enforced",
            [](QSXData& d) {
                // Hides the icon because this start is frozen. In the next case the same flag has
                // no effect, as a thawed start goes by hideThawedIcon.
                d.hideFrozenIcon = 1;
                d.restartInsteadOfLogoff = 1;
                d.ardInfoField = 3;
                d.policyInUse = 1;
                d.policyEnforced = 1;
                d.numberOfUsers = 1;
            },
            { true, false, false, true, true, 3 }, true, true, false, false },
        { "thawed, unbadged, no policy in use, bad ARD field",
            [](QSXData& d) {
                d.bootHow = 2;
                d.dontBadgeFrozenPartitions = 1;
                d.hideFrozenIcon = 1;
                // Out of range, so it is published as 0, whereas the 3 in the case above passes
                // unchanged.
                d.ardInfoField = 7;
                // Enforcement without policyInUse counts for nothing: neither cloud property may
                // appear.
                d.policyEnforced = 1;
            },
            { false, false, true, false, false, 0 }, false, false, false, true },
        { "in an open maintenance window with its script run",
            [](QSXData& d) {
                d.bootHow = 2;
                d.inMaintenanceMode = 1;
                // The window opened 60 seconds before the test clock's start and ends an hour
                // after it, so the start falls inside and the maintenance flag is kept.
                d.maintenance.start = kNow - 60;
                d.maintenance.end = kNow + 3600;
                d.scriptHasRun = 1;
                d.hideThawedIcon = 1;
                d.numberOfUsers = 2;
            },
            { false, true, false, false, false, 0 }, false, false, true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HfsDisk disk = bootDisk(std::string("boot-") + std::to_string(&c - cases) + ".img");
        QSXData data = freshData();
        c.change(data);
        ASSERT_NO_FATAL_FAILURE(writeDataFile(disk.path, disk.volumes[0], data));
        ASSERT_NO_FATAL_FAILURE(boot());
        attach(disk.path);
        auto* driver = startedDriver("disk0", "Quiescor Master 0 ready");
        ASSERT_NE(driver, nullptr);
        expectStatus(driver, c.status);
        bool value = false;
        EXPECT_EQ(boolProperty(driver, kQSXCloudProperty, &value) && value, c.cloud);
        // The enforced property must exist exactly when the cloud property is true. Its value is
        // looked at separately, since a present false differs from an absent one.
        EXPECT_EQ(driver->getProperty(kQSXCloudEnforcedProperty) != nullptr, c.cloud);
        if (c.cloud) {
            EXPECT_EQ(boolProperty(driver, kQSXCloudEnforcedProperty, &value) && value, c.cloudEnforced);
        }
        EXPECT_EQ(boolProperty(driver, kQSXScriptHasRunProperty, &value) && value, c.scriptHasRun);
        // Together with the line above this demands that the property be absent, not false, when
        // the script has not run.
        EXPECT_EQ(driver->getProperty(kQSXScriptHasRunProperty) != nullptr, c.scriptHasRun);
        EXPECT_EQ(driver->getProperty(kQSXFirstRunProperty) != nullptr, c.firstRun);
        shutdown();
        m_log.clear();
    }
}

// The two bootHow values take different paths to the first write, a plain write-back or a
// countdown, and each names itself in the log. The schedules are written separately and fail with
// a line of their own.
TEST_F(StartupTest, WriteBackFailuresAreLoggedWithTheirCode)
{
    const struct {
        std::uint32_t bootHow;
        const char* dataLine;
    } cases[] = {
        { 0, R"(Quiescor Master 0 could not write the data block back \(0x[0-9a-f]{8}\)\n)" },
        { 1, R"(Quiescor Master 0 could not count down the thawed restarts \(0x[0-9a-f]{8}\)\n)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bootHow " + std::to_string(c.bootHow));
        HfsDisk disk = bootDisk("boot-" + std::to_string(c.bootHow) + ".img");
        QSXData data = freshData();
        data.bootHow = c.bootHow;
        data.howManyTimes = 2;
        ASSERT_NO_FATAL_FAILURE(writeDataFile(disk.path, disk.volumes[0], data));
        std::vector<hfs::Extent> extents;
        std::uint32_t blockSize = 0;
        {
            // The inner scope closes this offline view before the kernel opens the same image. The
            // extents are copied out because the faults are set later.
            OfflineVolume volume(disk.path, disk.volumes[0]);
            ASSERT_TRUE(volume);
            auto file = volume->lookup(hfs::kRootFolderID, kDataFileName);
            ASSERT_TRUE(file.ok());
            extents = volume.extents(file->id);
            blockSize = volume.blockSize();
        }
        ASSERT_NO_FATAL_FAILURE(boot());
        attach(disk.path, [&](DiskImageDevice* device) {
            // Only writes to the blocks of the data file fail. Reading still works, so the driver
            // gets its data block and reaches the ready line.
            for (const auto& extent : extents)
                device->injectFault(DiskFaultKind::Write, disk.volumes[0].offset + std::uint64_t(extent.startBlock) * blockSize,
                    std::uint64_t(extent.blockCount) * blockSize);
        });
        auto* driver = startedDriver("disk0", "Quiescor Master 0 ready");
        ASSERT_NE(driver, nullptr);
        expectLinesMatch(quiescorLines(KernelLogSink::IOLog),
            { c.dataLine, R"(Quiescor Master 0 could not write the schedules back \(0x[0-9a-f]{8}\)\n)" });
        shutdown();
        m_log.clear();
    }
}

// A bitmap that cannot be read says nothing about which blocks are free. Treating them as free
// would let redirected writes land on live data.
TEST_F(StartupTest, UnreadableBitmapGivesNoFreeSpaceForThatVolume)
{
    HfsDisk disk = bootDisk("boot.img", hfs::PartitionScheme::GPT, { { "Macintosh HD", 8 * kMiB }, { "Data", 0 } });
    ASSERT_NO_FATAL_FAILURE(writeDataFile(disk.path, disk.volumes[0], freshData()));
    // The allocation file's first extent, from the Data volume's header (big-endian, fork at 112).
    const hfs::Partition& data = disk.volumes[1];
    std::uint8_t header[512];
    {
        std::ifstream in(disk.path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(data.offset + 1024));
        in.read(reinterpret_cast<char*>(header), sizeof(header));
    }
    auto be32 = [&](int at) { return std::uint32_t(header[at]) << 24 | header[at + 1] << 16 | header[at + 2] << 8 | header[at + 3]; };
    const std::uint64_t blockSize = be32(40);
    // The allocation fork starts at 112 in the header and its extents 16 bytes later, so 128 holds
    // the first start block.
    const std::uint64_t bitmapStart = data.offset + be32(128) * blockSize;
    ASSERT_NO_FATAL_FAILURE(boot());
    attach(disk.path, [&](DiskImageDevice* device) { device->injectFault(DiskFaultKind::Read, bitmapStart, blockSize); });
    auto* driver = startedDriver("disk0", "Quiescor Master 0 ready");
    ASSERT_NE(driver, nullptr);

    const FSTVector* space = driver->getFreeSpaceTable();
    ASSERT_GT(space->count(), 0u) << "the readable volume still gives its free space";
    for (std::uint64_t i = 0; i < space->count(); ++i) {
        const auto& entry = space->entries()[i];
        // An extent passes when it ends at or before the volume or starts at or after its end, so
        // even a partial overlap fails.
        EXPECT_TRUE(entry.start + entry.length <= data.offset || entry.start >= data.offset + data.size)
            << "free extent at " << entry.start << " taken from an unread bitmap";
    }
    // Matches up to the start of the error code, whose value is left open.
    EXPECT_TRUE(m_log.contains("Quiescor Master 0 could not read the allocation bitmap of volume at "
        + std::to_string(data.offset) + " (0x"));
    // The volume itself stays frozen: only its free space is withheld.
    EXPECT_TRUE(driver->getFreezeTable()->isFrozen(data.offset));
}

TEST_F(StartupTest, FrozenRangesBeyondTheTableFreezeTheWholeDisk)
{
    ASSERT_NO_FATAL_FAILURE(boot());
    // This driver is created and initialised but never started, so the table builder runs on its
    // own with volumes made up by the test.
    auto* driver = OSTypeAlloc(com_tessaril_driver_QSXDriver);
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(driver->init());
    constexpr UInt64 kVolumeBytes = 1 * kMiB;
    constexpr UInt64 kDiskEnd = 400 * kVolumeBytes;
    // Lays out 300 volumes of 1 MiB end to end: n = 0 covers 1 to 2 MiB and n = 299 covers 300 to
    // 301 MiB. Though they touch, they are expected to overflow the table as separate ranges.
    for (UInt64 n = 0; n < 300; ++n) {
        auto* volume = OSTypeAlloc(com_tessaril_driver_AppleStorageHFSPlus);
        ASSERT_TRUE(volume->init());
        volume->mediaStart = volume->volumeOffset = (n + 1) * kVolumeBytes;
        volume->mediaEnd = (n + 2) * kVolumeBytes;
        QSXDriverTestAccess::volumes(driver)->setObject(volume);
        // The array holds its own reference, so it keeps the volume after this release.
        volume->release();
    }
    QSXDriverTestAccess::buildFreezeTable(driver, true, 4096, kDiskEnd);
    // The offsets below probe the reserved start, the first volume, one in the middle and the last
    // one. The final byte, just under 400 MiB, belongs to no volume and is frozen only if the
    // whole disk is.
    const FreezeMeTbl* table = driver->getFreezeTable();
    ASSERT_NE(table, nullptr);
    // Every volume stays frozen, the last ones included, though their ranges did not fit.
    for (UInt64 offset : { UInt64(0), kVolumeBytes, 256 * kVolumeBytes, 300 * kVolumeBytes, kDiskEnd - 1 })
        EXPECT_TRUE(table->isFrozen(offset)) << offset;
    EXPECT_TRUE(m_log.contains("Quiescor driver 0: too many frozen ranges, the whole disk stays frozen\n"));
    driver->release();
}

// The image files must stay writable inside a frozen volume, so the table needs their exact
// extents. The test records these offline and then compares them with what the driver found.
TEST_F(StartupTest, KeepvaultImagesStayThawedExtentByExtent)
{
    HfsDisk disk = bootDisk("boot.img", hfs::PartitionScheme::GPT, { { "Macintosh HD", 0 } }, 24 * kMiB);
    const hfs::Partition& volumePartition = disk.volumes[0];
    std::set<std::pair<UInt64, UInt64>> expected;
    {
        OfflineVolume volume(disk.path, volumePartition);
        ASSERT_TRUE(volume);
        const hfs::CatalogNodeID folder = volume.folder(kKeepvaultFolderPath);
        ASSERT_NE(folder, 0u);
        const std::uint64_t blockSize = volume.blockSize();
        // Twelve fragments are more than the eight extents an HFS+ catalog record can hold, so for
        // alice.dmg the driver also has to follow the extents overflow file.
        for (auto [name, count] : { std::pair<std::string, std::uint32_t> { kGlobalKeepvaultName, 3 }, { "alice.dmg", 12 } }) {
            const hfs::CatalogNodeID id = volume.writeFragmentedFile(folder, name, count);
            for (const auto& extent : volume.extents(id)) {
                // Extents count blocks from the start of the volume, the freeze table counts bytes
                // from the start of the disk, so the partition offset is added. The end is
                // exclusive.
                const UInt64 start = volumePartition.offset + extent.startBlock * blockSize;
                expected.insert({ start, start + extent.blockCount * blockSize });
            }
        }
        // An image the data block does not list stays frozen.
        volume.writeFragmentedFile(folder, "carol.dmg", 2);
    }
    QSXData data = freshData();
    data.hasGlbKeepvault = 1;
    auto keepvault = [&](int slot, const char* name, std::uint32_t size) {
        // Copies 32 bytes at most and no terminating NUL, so a name of full length would fill the
        // field without one.
        std::memcpy(data.userKeepvault[slot].name, name, std::min<size_t>(strlen(name), 32));
        data.userKeepvault[slot].sizeInMB = size;
    };
    // The block stores names without a suffix; "alice" stands for the file alice.dmg.
    keepvault(0, "alice", 100);
    keepvault(1, "bob", 50);     // no image
    keepvault(2, "carol", 0);    // not in use: skipped silently
    keepvault(3, "../alice", 5); // names that would leave the folder or hide a file
    keepvault(4, "al/ice", 5);
    keepvault(5, ".alice", 5);
    keepvault(6, "", 5);
    // Written directly because the helper stops at strlen: it would store a plain "alice", which
    // is a valid name. The seven bytes include the NUL and the x after it.
    std::memcpy(data.userKeepvault[7].name, "alice\0x", 7); // a NUL inside
    data.userKeepvault[7].sizeInMB = 5;
    ASSERT_NO_FATAL_FAILURE(writeDataFile(disk.path, volumePartition, data));
    ASSERT_NO_FATAL_FAILURE(boot());
    attach(disk.path);
    auto* driver = startedDriver("disk0", "Quiescor Master 0 ready");
    ASSERT_NE(driver, nullptr);

    const FreezeMeTbl* table = driver->getFreezeTable();
    // Collected in a set because the order of the extents in the table does not matter here.
    std::set<std::pair<UInt64, UInt64>> thawed;
    for (UInt32 i = 0; i < table->thawedCount(); ++i)
        thawed.insert({ table->thawedExtents()[i].start, table->thawedExtents()[i].end });
    EXPECT_EQ(thawed, expected);
    // The set hides duplicates, so the raw count is compared as well.
    EXPECT_EQ(table->thawedCount(), expected.size());
    for (const auto& [start, end] : expected) {
        EXPECT_FALSE(table->isFrozen(start));
        EXPECT_FALSE(table->isFrozen(end - 1));
    }
    // The messages follow the slots: one for bob in slot 1, nothing for carol in slot 2, then one
    // for each of the five bad names in slots 3 to 7.
    EXPECT_EQ(quiescorLines(KernelLogSink::IOLog),
        (std::vector<std::string> { "Can not find keepvault file, bob.dmg\n", QSX_LOG_INVALID_KEEPVAULT,
            QSX_LOG_INVALID_KEEPVAULT, QSX_LOG_INVALID_KEEPVAULT, QSX_LOG_INVALID_KEEPVAULT, QSX_LOG_INVALID_KEEPVAULT }));
}
