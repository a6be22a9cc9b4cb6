/*
 * Boots a simulated kernel around a disk image made on the spot, and lets a test look at the
 * driver from two sides: the calls that reach it and the data file on the image. The constructor
 * makes the image, boots, adds the driver's personality, attaches the disk, waits for the driver
 * and then opens the bridge; a missing disk, kernel, device, driver or bridge ends it early with
 * ready still false. The personality names QSXRecordingClient as user client class, whose
 * externalMethod passes each call on and keeps it in gCalls until takeCalls empties the list.
 */
#include "QSXDriverKernel.h"

#include "QSXClient.h"
#include "QSXDataFileFixture.h"
#include "QSXDriver.h"
#include "QSXDriverConstants.h"
#include "QSXKernelFixture.h"

#include "platform/hfs/Volume.h"
#include "platform/kernel/iokit/IOBlockStorageDevice.h"
#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/IOStorage.h"
#include "platform/kernel/iokit/SimKernel.h"
#include "platform/kernel/iokit/tests/StorageTestSupport.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/userclient/UserClientBridge.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <utility>

namespace qsx::testing {

namespace {

constexpr std::uint64_t kDiskBytes = 16ull << 20;
// The same name goes into the boot arguments as the root device and out through volumeBSDName(),
// so it must stay the name of the partition that holds the image's one HFS volume.
constexpr const char* kBootVolume = "disk0s2";

// False until the property exists, is an OSBoolean and is true: OSDynamicCast answers null for a
// missing value or another class.
bool publishedPDB(IORegistryEntry* driver)
{
    auto* value = OSDynamicCast(OSBoolean, driver->getProperty(kQSXPbdProperty));
    return value && value->isTrue();
}

// Every call that reaches a user client, as it came in and as it was answered: the driver's own client
// with nothing changed but the record kept.
std::mutex gCallsMutex;
// Guarded by gCallsMutex together with gRecording. Both belong to the process, not to one kernel,
// so the constructor empties the list.
std::vector<QSXDriverKernel::MethodCall> gCalls;
bool gRecording = true;

} // namespace

} // namespace qsx::testing

class QSXRecordingClient : public com_tessaril_driver_QSXClient {
    OSDeclareDefaultStructors(QSXRecordingClient);

public:
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments, IOExternalMethodDispatch* dispatch,
        OSObject* target, void* reference) override
    {
        // The counts are copied before the driver runs, because a handler may overwrite the output
        // sizes with what it delivered.
        qsx::testing::QSXDriverKernel::MethodCall call;
        call.selector = selector;
        if (arguments) {
            call.scalarInputCount = arguments->scalarInputCount;
            call.structureInputSize = arguments->structureInputSize;
            call.scalarOutputCount = arguments->scalarOutputCount;
            call.structureOutputSize = arguments->structureOutputSize;
        }
        // The lock is taken only after the driver has answered, so a slow method does not hold up
        // other clients here. The list is therefore in order of completion, and a call still
        // running is not in it.
        call.status = com_tessaril_driver_QSXClient::externalMethod(selector, arguments, dispatch, target, reference);
        std::lock_guard lock(qsx::testing::gCallsMutex);
        if (qsx::testing::gRecording)
            qsx::testing::gCalls.push_back(call);
        return call.status;
    }
};

OSDefineMetaClassAndStructors(QSXRecordingClient, com_tessaril_driver_QSXClient);

namespace qsx::testing {

// Members are destroyed in reverse order, so the clock and the folder with the image outlive the
// kernel and the bridge. device is a reference of its own, released in the destructor; driver is
// borrowed from the registry.
struct QSXDriverKernel::State {
    // Kernel time is virtual, as in every kernel unit test; the driver's start-up waits run on it.
    kernel::KernelTestClock clock;
    TempDir dir;
    std::string socketPath;
    driver::testing::HfsDisk disk;
    std::unique_ptr<kernel::SimKernel> kernel;
    kernel::DiskImageDevice* device = nullptr;
    std::unique_ptr<kernel::UserClientBridge> bridge;
    com_tessaril_driver_QSXDriver* driver = nullptr;
    // The tasks of callUnopened's connections: a user client may keep its task after it is closed.
    std::vector<std::unique_ptr<task>> tasks;
    bool ready = false;
};

// An early return still leaves a complete object, whose destructor then meets null members; ok()
// tells the two cases apart.
QSXDriverKernel::QSXDriverKernel(const QSXData& data, const QSXSchedule& schedules)
    : m_state(std::make_unique<State>())
{
    State& s = *m_state;
    if (!s.dir.ok())
        return;
    // Tests drop to other users in child programs, which must reach the socket in it.
    if (::chmod(s.dir.path().c_str(), 0755) != 0) {
        ADD_FAILURE() << "chmod " << s.dir.path();
        return;
    }
    s.socketPath = s.dir.path() + "/kernel";
    s.disk = driver::testing::makeHfsDisk(s.dir.path() + "/disk0.img", kDiskBytes, hfs::PartitionScheme::GPT,
        { { "Macintosh HD", 0 } });
    if (s.disk.volumes.size() != 1) {
        ADD_FAILURE() << "the boot disk was not made";
        return;
    }
    // A failure here shows as a failed expectation of its own, and the driver then finds no data file.
    driver::testing::writeDataFile(s.disk.path, s.disk.volumes[0], data, schedules);

    kernel::setCompletionMode(kernel::CompletionMode::Threaded);
    // This state is static in the driver and outlives a kernel, so what an earlier kernel in the
    // process left is cleared before the boot.
    com_tessaril_driver_QSXDriver::resetSharedState();
    kernel::SimKernelDescription description;
    description.bootArgs = std::string("rd=") + kBootVolume;
    auto booted = kernel::SimKernel::boot(description);
    if (!booted) {
        ADD_FAILURE() << "the kernel does not boot: " << booted.error().localizedDescription();
        return;
    }
    s.kernel = std::move(*booted);
    // The user client class is set before the personality reaches the catalogue, so a driver
    // matched from it already has the recording class. setObject retains the string, which leaves
    // this function's own reference to be released.
    OSDictionary* personality = driver::testing::driverPersonality();
    OSString* recordingClient = OSString::withCString("QSXRecordingClient");
    personality->setObject(kIOUserClientClassKey, recordingClient);
    recordingClient->release();
    kernel::addPersonality(personality);
    personality->release();

    kernel::DiskImageConfig config;
    config.imagePath = s.disk.path;
    s.device = kernel::DiskImageDevice::withImage(config);
    if (!s.device || !s.device->attach(IOService::getServiceRoot())) {
        ADD_FAILURE() << "the disk cannot be attached";
        return;
    }
    // Registration starts matching, so the disk must be attached and the driver's personality in
    // the catalogue by now.
    s.device->registerService();

    IOMedia* whole = kernel::testing::waitForMedia("disk0");
    if (!whole) {
        ADD_FAILURE() << "no disk0";
        return;
    }
    // Real time, only to detect a driver that never gets there: start-up's own waits are virtual.
    IORegistryEntry* driver = nullptr;
    // Each poll asks disk0 for its provider anew, and the cast gives null until that is the
    // driver. The last answer stays in the outer variable and is used after the wait.
    const bool published = waitUntil([&] {
        driver = OSDynamicCast(com_tessaril_driver_QSXDriver, whole->getProvider());
        return driver && publishedPDB(driver);
    });
    if (!published) {
        ADD_FAILURE() << "the master driver never published " << kQSXPbdProperty;
        return;
    }

    auto bridge = kernel::UserClientBridge::listen(s.socketPath);
    if (!bridge) {
        ADD_FAILURE() << "the bridge does not listen: " << bridge.error().localizedDescription();
        return;
    }
    s.bridge = std::move(*bridge);
    s.driver = OSDynamicCast(com_tessaril_driver_QSXDriver, driver);
    {
        std::lock_guard lock(gCallsMutex);
        gCalls.clear();
    }
    s.ready = true;
}

QSXDriverKernel::~QSXDriverKernel()
{
    // Taken down from the outside in: with the bridge stopped, no program's call comes through it
    // while the device and the kernel go. The shared state is cleared last, after the kernel's
    // shutdown.
    State& s = *m_state;
    if (s.bridge)
        s.bridge->stop();
    if (s.device)
        s.device->release();
    if (s.kernel)
        s.kernel->shutdown();
    com_tessaril_driver_QSXDriver::resetSharedState();
}

bool QSXDriverKernel::ok() const { return m_state->ready; }

const std::string& QSXDriverKernel::socketPath() const { return m_state->socketPath; }

std::string QSXDriverKernel::volumeBSDName() const { return kBootVolume; }

QSXData QSXDriverKernel::storedData() const
{
    QSXData data {};
    if (!m_state->disk.volumes.empty())
        driver::testing::readDataFile(m_state->disk.path, m_state->disk.volumes[0], &data);
    return data;
}

QSXSchedule QSXDriverKernel::storedSchedules() const
{
    QSXData data {};
    QSXSchedule schedules {};
    if (!m_state->disk.volumes.empty())
        driver::testing::readDataFile(m_state->disk.path, m_state->disk.volumes[0], &data, &schedules);
    return schedules;
}

std::vector<std::uint8_t> QSXDriverKernel::dataFileBytes() const
{
    std::vector<std::uint8_t> bytes;
    if (m_state->disk.volumes.empty())
        return bytes;
    // The image is opened as a window on the partition, so the volume finds its own start at byte
    // 0 whatever precedes it on the disk.
    const hfs::Partition& partition = m_state->disk.volumes[0];
    auto device = hfs::openImageFile(m_state->disk.path, false, partition.offset, partition.size);
    if (!device.ok()) {
        ADD_FAILURE() << "the disk image cannot be opened";
        return bytes;
    }
    auto volume = hfs::Volume::open(**device, false);
    if (!volume.ok()) {
        ADD_FAILURE() << "the boot volume cannot be opened";
        return bytes;
    }
    auto file = (*volume)->lookup(hfs::kRootFolderID, driver::testing::kDataFileName);
    if (!file.ok()) {
        ADD_FAILURE() << "no data file";
        return bytes;
    }
    bytes.resize(driver::testing::kDataFileBytes);
    auto read = (*volume)->read(file->id, 0, bytes.data(), bytes.size());
    if (!read.ok()) {
        ADD_FAILURE() << "the data file cannot be read";
        bytes.clear();
        return bytes;
    }
    // A short read cuts the buffer to the bytes that came, so no zero filler passes for file
    // content.
    bytes.resize(*read);
    return bytes;
}

std::vector<QSXDriverKernel::MethodCall> QSXDriverKernel::takeCalls()
{
    std::lock_guard lock(gCallsMutex);
    // The list is handed over and emptied in one step under the lock, so no call is lost or given
    // twice between two takes.
    return std::exchange(gCalls, {});
}

std::uint32_t QSXDriverKernel::methodTableSize()
{
    return static_cast<std::uint32_t>(com_tessaril_driver_QSXClient::sMethods.size());
}

QSXDriverKernel::MethodEntry QSXDriverKernel::methodTableEntry(std::uint32_t selector)
{
    // at() throws for a selector that is not below methodTableSize().
    const IOExternalMethodDispatch& entry = com_tessaril_driver_QSXClient::sMethods.at(selector);
    MethodEntry result;
    result.served = entry.function != nullptr;
    result.scalarInputCount = entry.checkScalarInputCount;
    result.scalarOutputCount = entry.checkScalarOutputCount;
    // A structure is taken only as variable in size: the handler tests the size, not the table.
    result.takesStructureIn = entry.checkStructureInputSize == kIOUCVariableStructureSize;
    result.givesStructureOut = entry.checkStructureOutputSize == kIOUCVariableStructureSize;
    // A bool cannot show a fixed size, so a table entry with one fails here instead of being read
    // as refused.
    EXPECT_TRUE(result.takesStructureIn || entry.checkStructureInputSize == 0) << "selector " << selector;
    EXPECT_TRUE(result.givesStructureOut || entry.checkStructureOutputSize == 0) << "selector " << selector;
    return result;
}

int QSXDriverKernel::callUnopened(const MethodCall& shape)
{
    State& s = *m_state;
    if (!s.driver) {
        ADD_FAILURE() << "no driver";
        return kIOReturnNotAttached;
    }
    auto owner = std::make_unique<task>();
    owner->pid = 4000 + static_cast<pid_t>(s.tasks.size());
    owner->uid = owner->euid = 0;
    owner->gid = 0;
    IOUserClient* made = nullptr;
    if (IOReturn status = s.driver->newUserClient(owner.get(), owner.get(), 0, nullptr, &made); status != kIOReturnSuccess) {
        ADD_FAILURE() << "no user client: " << status;
        return status;
    }
    // Moving the unique_ptr does not move the task, so the pointer the client was given stays
    // good.
    s.tasks.push_back(std::move(owner));

    std::vector<std::uint64_t> scalarsIn(shape.scalarInputCount, 0), scalarsOut(shape.scalarOutputCount, 0);
    std::vector<std::uint8_t> structIn(shape.structureInputSize, 0), structOut(shape.structureOutputSize, 0);
    IOExternalMethodArguments arguments;
    arguments.selector = shape.selector;
    arguments.scalarInput = scalarsIn.empty() ? nullptr : scalarsIn.data();
    arguments.scalarInputCount = shape.scalarInputCount;
    arguments.structureInput = structIn.empty() ? nullptr : structIn.data();
    arguments.structureInputSize = shape.structureInputSize;
    arguments.scalarOutput = scalarsOut.empty() ? nullptr : scalarsOut.data();
    arguments.scalarOutputCount = shape.scalarOutputCount;
    arguments.structureOutput = structOut.empty() ? nullptr : structOut.data();
    arguments.structureOutputSize = shape.structureOutputSize;
    {
        std::lock_guard lock(gCallsMutex);
        // Recording is off for the whole process, so other clients' calls that end in this time
        // are not kept either. The lock is let go before the call, as externalMethod takes the
        // same non-recursive mutex and would otherwise block on it.
        gRecording = false;
    }
    const IOReturn status = made->externalMethod(shape.selector, &arguments);
    made->clientClose();
    {
        std::lock_guard lock(gCallsMutex);
        gRecording = true;
    }
    return status;
}

void QSXDriverKernel::setCalendar(std::uint32_t secondsSince1970)
{
    m_state->clock.setCalendar(qsx::Date::fromUnix(secondsSince1970));
}

QSXData QSXDriverKernel::freshData() { return driver::testing::freshData(); }

QSXSchedule QSXDriverKernel::freshSchedules() { return driver::testing::freshSchedules(); }

} // namespace qsx::testing
