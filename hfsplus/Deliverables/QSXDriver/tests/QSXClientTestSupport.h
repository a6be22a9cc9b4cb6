#pragma once
// The user client on a booted kernel: the driver started as master on a GPT disk whose HFS+ volume
// holds "/.qsxdata.dat" with the records a test chose, and connections made in-process for a root or
// a non-root task through the driver's newUserClient, as the kernel's user-client bridge makes them.
// Calls go through externalMethod with the scalars and structures a process would send, so the
// method table's own count checks run too.
//
// A test file that includes this header gets QSXDriverTestAccess from it and must not declare its own.
#include "QSXClient.h"
#include "QSXUserClientProtocol.h"
#include "QSXDataFileFixture.h"
#include "QSXDriver.h"
#include "QSXKernelFixture.h"

#include "platform/core/Date.h"
#include "platform/hfs/Volume.h"
#include "platform/kernel/iokit/IOBlockStorageDevice.h"
#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/IOStorage.h"
#include "platform/kernel/iokit/SimKernel.h"
#include "platform/kernel/iokit/tests/StorageTestSupport.h"
#include "platform/kernel/libkern/Crypto.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Log.h"
#include "platform/kernel/userclient/IOUserClient.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// What start-up owns and a test sets directly: the static copy and the once-per-start window flag.
struct QSXDriverTestAccess {
    static QSXData* staticCopy(com_tessaril_driver_QSXDriver* driver) { return driver->staticPDB; }
    static void setMaintenanceSet(com_tessaril_driver_QSXDriver* driver, bool set) { driver->maintenanceSet = set; }
};

namespace qsx::driver::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kClientTestNow = 1'700'000'000; // the calendar when a test starts
inline constexpr uid_t kNonRootUid = 501;

// Short names for the replies, so a table of cases reads as one line a case.
inline constexpr IOReturn OK = kIOReturnSuccess;
inline constexpr IOReturn NP = kIOReturnNotPrivileged;
inline constexpr IOReturn NO = kIOReturnNotOpen;
inline constexpr IOReturn UN = kIOReturnUnsupported;
inline constexpr IOReturn EX = kIOReturnExclusiveAccess;
inline constexpr IOReturn BA = kIOReturnBadArgument;
inline constexpr IOReturn NF = kIOReturnNotFound;
inline constexpr IOReturn NS = kIOReturnNoSpace;
inline constexpr IOReturn NW = kIOReturnNotWritable;

// A name that fills its 32 bytes, with no terminator.
inline const std::string kFullName = "abcdefghijklmnopqrstuvwxyz012345";

// The product users the default record holds.
inline constexpr const char* kAdminName = "alice";
inline constexpr const char* kAdminPassword = "correct horse";
inline constexpr const char* kUserName = "bob";
inline constexpr const char* kUserPassword = "battery staple";

template <typename Record>
Bytes bytesOf(const Record& record)
{
    Bytes bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return bytes;
}

template <typename Record>
Record recordOf(const Bytes& bytes)
{
    Record record {};
    EXPECT_EQ(bytes.size(), sizeof(Record));
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(Record)));
    return record;
}

// A uuid whose 16 bytes are all `seed` (never null for a non-zero seed).
inline void fillUUID(std::uint8_t (&uuid)[16], std::uint8_t seed) { std::memset(uuid, seed, sizeof(uuid)); }

inline void setName(char* field, std::size_t fieldSize, const std::string& name)
{
    std::memset(field, 0, fieldSize);
    std::memcpy(field, name.data(), std::min(name.size(), fieldSize));
}

// A product user's name, role and uuid, with no password yet.
inline User namedUser(const std::string& name, bool isAdmin, std::uint8_t uuidSeed)
{
    User user {};
    user.isAdmin = isAdmin ? 1 : 0;
    fillUUID(user.uuid, uuidSeed);
    setName(user.name, sizeof(user.name), name);
    return user;
}

// A product user with a "   0" password derived by the driver's own helper.
inline User pbkdf2User(const std::string& name, const std::string& password, bool isAdmin, std::uint8_t uuidSeed)
{
    User user = namedUser(name, isAdmin, uuidSeed);
    std::memcpy(user.password.type, kPBKDF2HashType, 4);
    for (int i = 0; i < 8; ++i)
        user.password.salt[i] = static_cast<std::uint8_t>(uuidSeed * 16 + i + 1);
    char field[128] = {};
    std::memcpy(field, password.data(), std::min<std::size_t>(password.size(), sizeof(field)));
    EXPECT_TRUE(qsxDerivePasswordHash(field, sizeof(field), user.password.salt, user.password.hash));
    return user;
}

// A product user with an older " MD5" password: MD5 over salt bytes 0-3 and the password in 32
// zero-padded bytes (cut at 32).
inline User md5User(const std::string& name, const std::string& password, bool isAdmin, std::uint8_t uuidSeed)
{
    User user = namedUser(name, isAdmin, uuidSeed);
    std::memcpy(user.password.type, kMD5HashType, 4);
    for (int i = 0; i < 8; ++i)
        user.password.salt[i] = static_cast<std::uint8_t>(0xA0 + i);
    std::uint8_t buffer[36] = {};
    std::memcpy(buffer, user.password.salt, 4);
    std::memcpy(buffer + 4, password.data(), std::min<std::size_t>(password.size(), 32));
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, buffer, sizeof(buffer));
    MD5Final(user.password.hash, &context);
    return user;
}

// The default stored record: frozen, an administrator and a non-administrator.
inline QSXData seededData()
{
    QSXData data = freshData();
    data.users[0] = pbkdf2User(kAdminName, kAdminPassword, true, 0x11);
    data.users[1] = pbkdf2User(kUserName, kUserPassword, false, 0x22);
    data.numberOfUsers = 2;
    return data;
}

// A valid, active schedule item: every Monday 02:00-04:00, 15 minutes of warning.
inline QSXScheduleItem scheduleItem(const std::string& name, std::uint8_t uuidSeed)
{
    QSXScheduleItem item {};
    item.warningMinutes = 15;
    item.dayOfWeek = 0x02;
    item.startHour = 2;
    item.endHour = 4;
    item.active = 1;
    fillUUID(item.uuid, uuidSeed);
    setName(item.name, sizeof(item.name), name);
    setName(item.message, sizeof(item.message), "Maintenance tonight");
    return item;
}

// The default stored schedules: two items.
inline QSXSchedule seededSchedules()
{
    QSXSchedule schedules = freshSchedules();
    schedules.schedules[0] = scheduleItem("nightly", 0x51);
    schedules.schedules[1] = scheduleItem("weekly", 0x52);
    schedules.schedules[1].dayOfWeek = 0x80;
    schedules.numberOfSchedules = 2;
    return schedules;
}

inline QSXAuthRequest authRequest(const std::string& name, const std::string& password)
{
    QSXAuthRequest request {};
    std::memcpy(request.name, name.data(), std::min(name.size(), sizeof(request.name)));
    std::memcpy(request.password, password.data(), std::min(password.size(), sizeof(request.password)));
    return request;
}

// One call as a process makes it: what it sends and how much room it gives for the answer.
struct CallFrame {
    std::vector<std::uint64_t> scalarsIn;
    Bytes structIn;
    std::uint32_t scalarsOutCount = 0;
    std::uint32_t structOutCapacity = 0;
};

struct CallResult {
    IOReturn status = kIOReturnSuccess;
    std::vector<std::uint64_t> scalarsOut; // as many as the method left in the count
    Bytes structOut;                       // as many bytes as the method reported
};

// A connection of one task; closed (clientClose) and released by the fixture unless a test closed it.
struct Connection {
    com_tessaril_driver_QSXClient* client = nullptr;
    bool closed = false;
};

class QSXClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        setCompletionMode(qsx::kernel::CompletionMode::Threaded);
    }

    void TearDown() override { shutdown(); }

    // Makes the disk with the data file holding `data` and `schedules`, boots a kernel and waits until
    // the master driver is ready and has published its data block.
    // A test may shut down and boot again with other records.
    void boot(const QSXData& data = seededData(), const QSXSchedule& schedules = seededSchedules())
    {
        ASSERT_NO_FATAL_FAILURE(bootDisk(&data, &schedules));
        ASSERT_NE(m_driver->getStaticPDBPointer(), nullptr) << "the master found no data block";
    }

    // The master of a boot volume that holds no data file: it runs without a data block.
    void bootWithoutDataFile()
    {
        ASSERT_NO_FATAL_FAILURE(bootDisk(nullptr, nullptr));
        ASSERT_EQ(m_driver->getStaticPDBPointer(), nullptr);
    }

    void bootDisk(const QSXData* data, const QSXSchedule* schedules)
    {
        m_log.clear(); // the ready line waited for below must be this start's
        m_disk = makeHfsDisk(m_dir.path() + "/boot.img", 16 * 1024 * 1024, hfs::PartitionScheme::GPT,
            { { "Macintosh HD", 0 } });
        ASSERT_EQ(m_disk.volumes.size(), 1u);
        if (data) {
            ASSERT_NO_FATAL_FAILURE(writeDataFile(m_disk.path, m_disk.volumes[0], *data, *schedules));
        }

        com_tessaril_driver_QSXDriver::resetSharedState();
        qsx::kernel::SimKernelDescription description;
        description.bootArgs = "rd=disk0s2";
        auto kernel = qsx::kernel::SimKernel::boot(description);
        ASSERT_TRUE(kernel.ok());
        m_kernel = std::move(*kernel);
        OSDictionary* personality = driverPersonality();
        qsx::kernel::addPersonality(personality);
        personality->release();

        qsx::kernel::DiskImageConfig config;
        config.imagePath = m_disk.path;
        m_device = qsx::kernel::DiskImageDevice::withImage(config);
        ASSERT_NE(m_device, nullptr);
        ASSERT_TRUE(m_device->attach(IOService::getServiceRoot()));
        m_device->registerService();

        ASSERT_TRUE(m_log.waitFor("Quiescor Master 0 ready")) << "the master did not start";
        IOMedia* whole = qsx::kernel::testing::waitForMedia("disk0");
        ASSERT_NE(whole, nullptr);
        m_driver = OSDynamicCast(com_tessaril_driver_QSXDriver, whole->getProvider());
        ASSERT_NE(m_driver, nullptr);
        ASSERT_TRUE(m_driver->getIsMaster());
    }

    void shutdown()
    {
        for (Connection& connection : m_connections) {
            if (!connection.closed)
                connection.client->clientClose();
            connection.client->release();
        }
        m_connections.clear();
        if (m_device)
            m_device->release();
        m_device = nullptr;
        m_driver = nullptr;
        if (m_kernel)
            m_kernel->shutdown();
        m_kernel.reset();
    }

    com_tessaril_driver_QSXDriver* driver() const { return m_driver; }

    // --- tasks and connections ---

    // A task of that effective uid; lives as long as the fixture (a client may keep it).
    task* makeTask(uid_t euid)
    {
        auto owned = std::make_unique<task>();
        owned->pid = 1000 + static_cast<pid_t>(m_tasks.size());
        owned->uid = euid;
        owned->gid = euid == 0 ? 0 : 20;
        owned->euid = euid;
        m_tasks.push_back(std::move(owned));
        return m_tasks.back().get();
    }

    // A new connection of a root (euid 0) or non-root (euid 501) task, made as the bridge makes one.
    Connection* connect(bool root) { return connectAs(root ? 0 : kNonRootUid); }

    // A new connection of a task of that effective uid.
    Connection* connectAs(uid_t euid)
    {
        task* owner = makeTask(euid);
        IOUserClient* made = nullptr;
        const IOReturn status = m_driver->newUserClient(owner, owner, 0, nullptr, &made);
        EXPECT_EQ(status, kIOReturnSuccess);
        auto* client = OSDynamicCast(com_tessaril_driver_QSXClient, made);
        EXPECT_NE(client, nullptr) << "the driver's user client is of another class";
        if (!client) {
            if (made)
                made->release();
            return nullptr;
        }
        m_connections.push_back({ client, false });
        return &m_connections.back();
    }

    // A connection that opened the driver (selector 0) and, when a name is given, authenticated.
    Connection* openConnection(bool root, const char* name = nullptr, const char* password = nullptr)
    {
        Connection* connection = connect(root);
        if (!connection)
            return nullptr;
        EXPECT_EQ(call(connection, kQSXOpenUserClient, {}).status, kIOReturnSuccess);
        if (name) {
            EXPECT_EQ(authenticate(connection, name, password ? password : ""), kIOReturnSuccess);
        }
        return connection;
    }

    // The process closed the connection (clientClose), as the bridge does on IOServiceClose.
    IOReturn closeConnection(Connection* connection)
    {
        connection->closed = true;
        return connection->client->clientClose();
    }

    // Closes every connection still open (clientClose), so the next one can open the driver.
    void closeAll()
    {
        for (Connection& connection : m_connections)
            if (!connection.closed)
                closeConnection(&connection);
    }

    // The process went away with the connection open.
    IOReturn connectionDied(Connection* connection)
    {
        connection->closed = true;
        return connection->client->clientDied();
    }

    // --- calls ---

    CallResult call(Connection* connection, std::uint32_t selector, const CallFrame& frame)
    {
        CallResult result;
        std::vector<std::uint64_t> scalarsOut(frame.scalarsOutCount, 0);
        Bytes structOut(frame.structOutCapacity, 0);
        IOExternalMethodArguments arguments;
        arguments.selector = selector;
        arguments.scalarInput = frame.scalarsIn.empty() ? nullptr : frame.scalarsIn.data();
        arguments.scalarInputCount = static_cast<std::uint32_t>(frame.scalarsIn.size());
        arguments.structureInput = frame.structIn.empty() ? nullptr : frame.structIn.data();
        arguments.structureInputSize = static_cast<std::uint32_t>(frame.structIn.size());
        arguments.scalarOutput = scalarsOut.empty() ? nullptr : scalarsOut.data();
        arguments.scalarOutputCount = frame.scalarsOutCount;
        arguments.structureOutput = structOut.empty() ? nullptr : structOut.data();
        arguments.structureOutputSize = frame.structOutCapacity;
        result.status = connection->client->externalMethod(selector, &arguments);
        scalarsOut.resize(std::min(arguments.scalarOutputCount, frame.scalarsOutCount));
        structOut.resize(std::min(arguments.structureOutputSize, frame.structOutCapacity));
        result.scalarsOut = std::move(scalarsOut);
        result.structOut = std::move(structOut);
        return result;
    }

    IOReturn authenticate(Connection* connection, const std::string& name, const std::string& password,
        std::uint64_t* isAdmin = nullptr)
    {
        const CallResult result
            = call(connection, kQSXClientAuthenticate, { {}, bytesOf(authRequest(name, password)), 1, 0 });
        if (isAdmin)
            *isAdmin = result.scalarsOut.empty() ? ~0ull : result.scalarsOut[0];
        return result.status;
    }

    // A structure-in call without scalars.
    template <typename Record>
    IOReturn send(Connection* connection, std::uint32_t selector, const Record& record)
    {
        return call(connection, selector, { {}, bytesOf(record), 0, 0 }).status;
    }

    // A structure-out call without scalars; `out` is left untouched on failure.
    template <typename Record>
    IOReturn receive(Connection* connection, std::uint32_t selector, Record* out, std::vector<std::uint64_t> scalars = {})
    {
        const CallResult result = call(connection, selector, { std::move(scalars), {}, 0, sizeof(Record) });
        if (result.status == kIOReturnSuccess && out) {
            EXPECT_EQ(result.structOut.size(), sizeof(Record));
            *out = recordOf<Record>(result.structOut);
        }
        return result.status;
    }

    // --- the data file and the driver's state ---

    // The data file's 12288 bytes as they stand on the image (wrapped and scrambled).
    Bytes dataFileBytes()
    {
        const hfs::Partition& partition = m_disk.volumes.at(0);
        auto device = hfs::openImageFile(m_disk.path, false, partition.offset, partition.size);
        EXPECT_TRUE(device.ok());
        if (!device.ok())
            return {};
        auto volume = hfs::Volume::open(**device, false);
        EXPECT_TRUE(volume.ok());
        if (!volume.ok())
            return {};
        auto file = (*volume)->lookup(hfs::kRootFolderID, kDataFileName);
        EXPECT_TRUE(file.ok());
        if (!file.ok())
            return {};
        Bytes bytes(kDataFileBytes);
        auto read = (*volume)->read(file->id, 0, bytes.data(), bytes.size());
        EXPECT_TRUE(read.ok() && *read == kDataFileBytes);
        return bytes;
    }

    // The records the data file holds, decoded.
    QSXData storedData()
    {
        QSXData data {};
        decodeDataFile(dataFileBytes(), &data, nullptr);
        return data;
    }
    QSXSchedule storedSchedules()
    {
        QSXData data {};
        QSXSchedule schedules {};
        decodeDataFile(dataFileBytes(), &data, &schedules);
        return schedules;
    }

    // Replaces the stored records through the driver (the static copy takes what a data write gives
    // it: the users, and the window when it holds none).
    void seed(const QSXData& data)
    {
        QSXData copy = data;
        ASSERT_EQ(m_driver->qsxWritePDB(&copy), kIOReturnSuccess);
    }
    void seed(const QSXSchedule& schedules)
    {
        QSXSchedule copy = schedules;
        ASSERT_EQ(m_driver->qsxScheduleWrite(&copy), kIOReturnSuccess);
    }

    // The driver's static copy, for a test to read or set.
    QSXData& staticCopy() { return *QSXDriverTestAccess::staticCopy(m_driver); }
    void setMaintenanceSet(bool set) { QSXDriverTestAccess::setMaintenanceSet(m_driver, set); }

    // The calendar clock the driver reads as now.
    void setNow(std::uint32_t seconds) { m_clock.setCalendar(qsx::Date::fromUnix(seconds)); }

    qsx::kernel::KernelTestClock m_clock { 1'000'000'000ull, qsx::Date::fromUnix(kClientTestNow) };
    qsx::kernel::KernelLogCapture m_log;
    qsx::testing::TempDir m_dir;
    HfsDisk m_disk;

private:
    std::unique_ptr<qsx::kernel::SimKernel> m_kernel;
    qsx::kernel::DiskImageDevice* m_device = nullptr;
    com_tessaril_driver_QSXDriver* m_driver = nullptr;
    std::vector<std::unique_ptr<task>> m_tasks;
    std::deque<Connection> m_connections; // a deque: connect() hands out pointers into it
};

} // namespace qsx::driver::testing
