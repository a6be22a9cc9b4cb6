// fuzz-libs: $<LINK_LIBRARY:WHOLE_ARCHIVE,QSXDriverCore> qsxhfs
// Calls as a process sends them to the freeze driver's user client: a kernel is booted once with the
// driver as master over a disk whose volume holds the data file, and each input is one connection,
// made fresh for a root or a non-root task, that may open the driver and authenticate before its
// calls. Each call is whatever the input says: any selector, any scalar counts and values, any
// structure and any room for answers. Nothing may crash; every call must be answered with one of the
// codes the interface uses, never with more than the room it was given; and whatever the calls did,
// the stored records must stay ones the next start can read (version 12, counts within the tables)
// and no password record may leave the driver.
//
// Input: a flags byte (bit 0 root, bit 1 skip the open, bits 2-3: authenticate as nobody, the
// administrator, the non-administrator or with a wrong password), then up to 16 calls, each a header
// of selector (u8), scalar count (u8), scalar room (u8), structure size (u16 LE), structure room
// (u16 LE), then the scalars (8 bytes each, LE) and the structure's bytes; a short input is padded
// with zeros.
#include "fuzz/FuzzSupport.h"
#include "QSXClient.h"
#include "QSXUserClientProtocol.h"
#include "QSXData.h"
#include "QSXDriver.h"
#include "VCypher.h"

#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"
#include "platform/kernel/iokit/IOBlockStorageDevice.h"
#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/IOStorage.h"
#include "platform/kernel/iokit/SimKernel.h"
#include "platform/kernel/iokit/tests/TestPersonality.h"
#include "platform/kernel/libkern/Log.h"
#include "platform/kernel/userclient/IOUserClient.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

// The fuzz target resets what start-up owns between inputs, so each input runs against the same state.
struct QSXDriverTestAccess {
    static QSXData* staticCopy(com_tessaril_driver_QSXDriver* driver) { return driver->staticPDB; }
    static void setMaintenanceSet(com_tessaril_driver_QSXDriver* driver, bool set) { driver->maintenanceSet = set; }
};

namespace {

using namespace qsx;

constexpr std::uint64_t kDiskSize = 16 * 1024 * 1024;
constexpr std::size_t kMaxCalls = 16;
constexpr std::uint32_t kMaxScalars = 16;
constexpr std::uint32_t kMaxStructure = 16384;

const char kAdminName[] = "alice";
const char kAdminPassword[] = "correct horse";
const char kUserName[] = "bob";
const char kUserPassword[] = "battery staple";

User user(const char* name, const char* password, bool isAdmin, std::uint8_t seed)
{
    User u {};
    u.isAdmin = isAdmin ? 1 : 0;
    std::memset(u.uuid, seed, sizeof(u.uuid));
    std::strncpy(u.name, name, sizeof(u.name));
    std::memcpy(u.password.type, kPBKDF2HashType, 4);
    for (int i = 0; i < 8; ++i)
        u.password.salt[i] = static_cast<std::uint8_t>(seed + i);
    char field[128] = {};
    std::strncpy(field, password, sizeof(field));
    if (!qsxDerivePasswordHash(field, sizeof(field), u.password.salt, u.password.hash))
        fuzz::broken("cannot derive a password");
    return u;
}

QSXData seedData()
{
    QSXData data {};
    data.version = kQSXDataVersion;
    data.howManyTimes = 1;
    data.users[0] = user(kAdminName, kAdminPassword, true, 0x11);
    data.users[1] = user(kUserName, kUserPassword, false, 0x22);
    data.numberOfUsers = 2;
    std::strncpy(data.userKeepvault[0].name, kUserName, sizeof(data.userKeepvault[0].name));
    data.userKeepvault[0].sizeInMB = 500;
    return data;
}

QSXSchedule seedSchedules()
{
    QSXSchedule schedules {};
    schedules.version = kQSXDataVersion;
    QSXScheduleItem& item = schedules.schedules[0];
    item.warningMinutes = 15;
    item.dayOfWeek = 0x02;
    item.startHour = 2;
    item.endHour = 4;
    item.active = 1;
    std::memset(item.uuid, 0x51, sizeof(item.uuid));
    std::strncpy(item.name, "nightly", sizeof(item.name));
    schedules.numberOfSchedules = 1;
    return schedules;
}

// The data file's bytes: each record wrapped to file byte order, then scrambled.
std::vector<std::uint8_t> dataFile()
{
    std::vector<std::uint8_t> bytes(sizeof(QSXData) + sizeof(QSXSchedule));
    QSXData data = seedData();
    QSXDataSwapHostToBig(&data);
    std::memcpy(bytes.data(), &data, sizeof(data));
    VCypher().CypherBuf(bytes.data(), sizeof(QSXData));
    QSXSchedule schedules = seedSchedules();
    QSXScheduleSwapHostToBig(&schedules);
    std::memcpy(bytes.data() + sizeof(QSXData), &schedules, sizeof(schedules));
    VCypher().CypherBuf(bytes.data() + sizeof(QSXData), sizeof(QSXSchedule));
    return bytes;
}

void makeDisk(const std::string& path)
{
    if (!hfs::createImageFile(path, kDiskSize).ok())
        fuzz::broken("cannot make the disk image");
    hfs::Partition volume {};
    {
        auto device = hfs::openImageFile(path, true);
        if (!device.ok())
            fuzz::broken("cannot open the disk image");
        auto map = hfs::writePartitionMap(**device, hfs::PartitionScheme::GPT,
            { { hfs::kGptEfiSystemType, 256 * 1024, "EFI", "" }, { hfs::kGptHfsPlusType, 0, "Macintosh HD", "" } });
        if (!map.ok() || map->partitions.size() < 2)
            fuzz::broken("cannot write the partition map");
        volume = map->partitions[1];
    }
    auto window = hfs::openImageFile(path, true, volume.offset, volume.size);
    if (!window.ok())
        fuzz::broken("cannot open the volume");
    hfs::FormatOptions options;
    options.volumeName = "Macintosh HD";
    if (!hfs::format(**window, options).ok())
        fuzz::broken("cannot format the volume");
    auto opened = hfs::Volume::open(**window, true);
    if (!opened.ok())
        fuzz::broken("cannot open the formatted volume");
    auto file = (*opened)->createFile(hfs::kRootFolderID, ".qsxdata.dat", S_IFREG | 0644, 0, 0);
    const std::vector<std::uint8_t> bytes = dataFile();
    if (!file.ok() || !(*opened)->write(file->id, 0, bytes.data(), bytes.size()).ok() || !(*opened)->flush().ok())
        fuzz::broken("cannot write the data file");
}

struct Machine {
    std::unique_ptr<kernel::SimKernel> kernel;
    kernel::DiskImageDevice* device = nullptr;
    com_tessaril_driver_QSXDriver* driver = nullptr;
    QSXData bootStatic {};
    task rootTask { 100, 0, 0, 0 };
    task userTask { 101, 501, 20, 501 };

    Machine()
    {
        kernel::KernelLogCapture log;
        const std::string path = fuzz::Scratch::path() + "/boot.img";
        makeDisk(path);
        kernel::setCompletionMode(kernel::CompletionMode::Threaded);
        com_tessaril_driver_QSXDriver::resetSharedState();
        kernel::SimKernelDescription description;
        description.bootArgs = "rd=disk0s2";
        auto booted = kernel::SimKernel::boot(description);
        if (!booted.ok())
            fuzz::broken("cannot boot the kernel");
        kernel = std::move(*booted);
        // The driver's personality as its bundle declares it, with its user-client class.
        OSDictionary* personality = kernel::testing::blockStoragePersonality("com_tessaril_driver_QSXDriver");
        OSString* userClient = OSString::withCString("com_tessaril_driver_QSXClient");
        personality->setObject(kIOUserClientClassKey, userClient);
        userClient->release();
        kernel::addPersonality(personality);
        personality->release();
        kernel::DiskImageConfig config;
        config.imagePath = path;
        device = kernel::DiskImageDevice::withImage(config);
        if (!device || !device->attach(IOService::getServiceRoot()))
            fuzz::broken("cannot attach the disk");
        device->registerService();
        if (!log.waitFor("Quiescor Master 0 ready"))
            fuzz::broken("the master did not start");
        OSDictionary* matching = IOBSDNameMatching("disk0");
        IOService* whole = IOService::copyMatchingService(matching);
        matching->release();
        if (whole) {
            driver = OSDynamicCast(com_tessaril_driver_QSXDriver, whole->getProvider());
            whole->release();
        }
        if (!driver || !driver->getStaticPDBPointer())
            fuzz::broken("no master with a data block");
        bootStatic = *driver->getStaticPDBPointer();
    }

    // Every input starts from the records and the state of the start.
    void reset()
    {
        QSXData data = seedData();
        QSXSchedule schedules = seedSchedules();
        if (driver->qsxWritePDB(&data) != kIOReturnSuccess || driver->qsxScheduleWrite(&schedules) != kIOReturnSuccess)
            fuzz::broken("cannot reset the data file");
        *QSXDriverTestAccess::staticCopy(driver) = bootStatic;
        QSXDriverTestAccess::setMaintenanceSet(driver, false);
    }
};

Machine& machine()
{
    static Machine* made = new Machine; // lives as long as the process: the kernel's threads use it
    return *made;
}

class Reader {
public:
    Reader(const std::uint8_t* bytes, std::size_t size)
        : m_bytes(bytes)
        , m_size(size)
    {
    }
    bool atEnd() const { return m_at >= m_size; }
    std::uint8_t u8() { return m_at < m_size ? m_bytes[m_at++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
    std::uint64_t u64()
    {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(u8()) << (8 * i);
        return v;
    }
    std::vector<std::uint8_t> bytes(std::size_t n)
    {
        std::vector<std::uint8_t> out(n, 0);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = u8();
        return out;
    }

private:
    const std::uint8_t* m_bytes;
    std::size_t m_size;
    std::size_t m_at = 0;
};

bool knownAnswer(IOReturn status)
{
    switch (status) {
    case kIOReturnSuccess:
    case kIOReturnNoMemory:
    case kIOReturnNotPrivileged:
    case kIOReturnBadArgument:
    case kIOReturnExclusiveAccess:
    case kIOReturnUnsupported:
    case kIOReturnInternalError:
    case kIOReturnNotOpen:
    case kIOReturnNotWritable:
    case kIOReturnNotReady:
    case kIOReturnNotAttached:
    case kIOReturnNoSpace:
    case kIOReturnNotFound:
        return true;
    default:
        return false;
    }
}

IOReturn call(com_tessaril_driver_QSXClient* client, std::uint32_t selector, std::vector<std::uint64_t> scalars,
    std::vector<std::uint8_t> structIn, std::uint32_t scalarRoom, std::uint32_t structRoom,
    std::vector<std::uint8_t>* structOut = nullptr)
{
    std::vector<std::uint64_t> scalarsOut(scalarRoom, 0);
    std::vector<std::uint8_t> out(structRoom, 0);
    IOExternalMethodArguments arguments;
    arguments.selector = selector;
    arguments.scalarInput = scalars.empty() ? nullptr : scalars.data();
    arguments.scalarInputCount = static_cast<std::uint32_t>(scalars.size());
    arguments.structureInput = structIn.empty() ? nullptr : structIn.data();
    arguments.structureInputSize = static_cast<std::uint32_t>(structIn.size());
    arguments.scalarOutput = scalarsOut.empty() ? nullptr : scalarsOut.data();
    arguments.scalarOutputCount = scalarRoom;
    arguments.structureOutput = out.empty() ? nullptr : out.data();
    arguments.structureOutputSize = structRoom;
    const IOReturn status = client->externalMethod(selector, &arguments);
    if (!knownAnswer(status))
        fuzz::broken("an answer the interface does not use");
    if (arguments.scalarOutputCount > scalarRoom || arguments.structureOutputSize > structRoom)
        fuzz::broken("an answer larger than the room given");
    if (structOut) {
        out.resize(arguments.structureOutputSize);
        *structOut = std::move(out);
    }
    return status;
}

std::vector<std::uint8_t> authRequest(const char* name, const char* password)
{
    QSXAuthRequest request {};
    std::strncpy(request.name, name, sizeof(request.name));
    std::strncpy(request.password, password, sizeof(request.password));
    std::vector<std::uint8_t> bytes(sizeof(request));
    std::memcpy(bytes.data(), &request, sizeof(request));
    return bytes;
}

void checkNoPasswordLeaves(std::uint32_t selector, IOReturn status, const std::vector<std::uint8_t>& out)
{
    if (status != kIOReturnSuccess || (selector != kQSXClientPDBRead && selector != kQSXClientPDBStatus)
        || out.size() != sizeof(QSXData))
        return;
    QSXData data;
    std::memcpy(&data, out.data(), sizeof(data));
    for (const User& u : data.users)
        for (std::size_t i = 0; i < sizeof(u.password); ++i)
            if (reinterpret_cast<const std::uint8_t*>(&u.password)[i] != 0)
                fuzz::broken("a password record left the driver");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    (void)machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    Machine& m = machine();
    m.reset();
    Reader in(bytes, size);
    const std::uint8_t flags = in.u8();
    task* owner = (flags & 1) ? &m.rootTask : &m.userTask;
    IOUserClient* made = nullptr;
    if (m.driver->newUserClient(owner, owner, 0, nullptr, &made) != kIOReturnSuccess || !made)
        fuzz::broken("the driver refused a connection");
    auto* client = OSDynamicCast(com_tessaril_driver_QSXClient, made);
    if (!client)
        fuzz::broken("the user client is of another class");

    if (!(flags & 2) && call(client, kQSXOpenUserClient, {}, {}, 0, 0) != kIOReturnSuccess)
        fuzz::broken("a fresh connection could not open the driver");
    switch ((flags >> 2) & 3) {
    case 1:
        (void)call(client, kQSXClientAuthenticate, {}, authRequest(kAdminName, kAdminPassword), 1, 0);
        break;
    case 2:
        (void)call(client, kQSXClientAuthenticate, {}, authRequest(kUserName, kUserPassword), 1, 0);
        break;
    case 3:
        (void)call(client, kQSXClientAuthenticate, {}, authRequest(kAdminName, "wrong"), 1, 0);
        break;
    default:
        break;
    }

    for (std::size_t n = 0; n < kMaxCalls && !in.atEnd(); ++n) {
        const std::uint32_t selector = in.u8() % 48; // past the table too
        const std::uint32_t scalarCount = in.u8() % (kMaxScalars + 1);
        const std::uint32_t scalarRoom = in.u8() % (kMaxScalars + 1);
        const std::uint32_t structSize = in.u16() % (kMaxStructure + 1);
        const std::uint32_t structRoom = in.u16() % (kMaxStructure + 1);
        std::vector<std::uint64_t> scalars;
        for (std::uint32_t i = 0; i < scalarCount; ++i)
            scalars.push_back(in.u64());
        std::vector<std::uint8_t> structure = in.bytes(structSize);
        std::vector<std::uint8_t> out;
        const IOReturn status = call(client, selector, std::move(scalars), std::move(structure), scalarRoom, structRoom, &out);
        checkNoPasswordLeaves(selector, status, out);
    }

    client->clientClose();
    client->release();
    if (m.driver->isOpen())
        fuzz::broken("a closed connection still holds the driver open");

    // What was stored must be something the next start can read.
    QSXData stored {};
    QSXSchedule schedules {};
    if (m.driver->qsxReadPDB(&stored, true) != kIOReturnSuccess || m.driver->qsxScheduleRead(&schedules) != kIOReturnSuccess)
        fuzz::broken("the data file cannot be read back");
    if (stored.version != kQSXDataVersion || stored.numberOfUsers > kQSXMaxUsers)
        fuzz::broken("a stored data block the next start cannot use");
    if (schedules.version != kQSXDataVersion || schedules.numberOfSchedules > kQSXMaxSchedules)
        fuzz::broken("a stored schedule block the next start cannot use");
    return 0;
}
