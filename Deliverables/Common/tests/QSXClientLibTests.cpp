// The client library against a kernel with the freeze driver, served from this process: finding the
// driver, the frame every call shares (its checks, authentication and the codes it returns), the
// schedule read and the whole-schedule write, and the flag readers.
#include "QSXClientLib.h"
#include "QSXDriverKernel.h"

#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using qsx::testing::QSXDriverKernel;
using qsx::testing::ScopedEnv;

namespace {

// The fixture starts a kernel from a data record and a schedule record and points
// QSX_KERNEL_SOCKET at its socket, so that the library calls under test reach that kernel. The
// derived fixtures differ only in the records they hand over. Services found are compared by
// registry entry ID, and the flag readers are tried both on the driver and on an object that is
// not the driver.
std::uint64_t entryID(io_registry_entry_t entry)
{
    std::uint64_t id = 0;
    EXPECT_EQ(IORegistryEntryGetRegistryEntryID(entry, &id), KERN_SUCCESS);
    return id;
}

// A service released at the end of the scope.
struct Service {
    // Zero stands for no service; the destructor then has nothing to release.
    io_service_t handle = 0;
    explicit Service(io_service_t h)
        : handle(h)
    {
    }
    ~Service()
    {
        if (handle)
            IOObjectRelease(handle);
    }
};

class ClientLibTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so m_kernel has a socket path by the
    // time m_env needs one. Swapping the two declarations would read the path from a kernel not
    // yet constructed. On teardown m_env goes first, while the kernel still exists.
    explicit ClientLibTest(const QSXData& data = QSXDriverKernel::freshData(),
        const QSXSchedule& schedules = QSXDriverKernel::freshSchedules())
        : m_kernel(data, schedules)
        , m_env("QSX_KERNEL_SOCKET", m_kernel.socketPath())
    {
    }
    // A fatal failure in SetUp() makes the framework skip the test body, so no test runs against a
    // kernel that did not come up.
    void SetUp() override { ASSERT_TRUE(m_kernel.ok()); }

    QSXDriverKernel m_kernel;
    ScopedEnv m_env;
};

QSXData markedData()
{
    QSXData data = QSXDriverKernel::freshData();
    // Six letters are copied without a terminator, which is why the reader builds its string with
    // an explicit length of 6.
    std::memcpy(data.aBuffer, "marked", 6);
    return data;
}

QSXSchedule oneSchedule()
{
    QSXSchedule schedules = QSXDriverKernel::freshSchedules();
    schedules.numberOfSchedules = 1;
    schedules.schedules[0].warningMinutes = 15;
    schedules.schedules[0].dayOfWeek = 0x04;
    // Seven letters and no terminator: the later comparison as a C string relies on the byte after
    // them being zero in the fresh record.
    std::memcpy(schedules.schedules[0].name, "nightly", 7);
    return schedules;
}

class MarkedClientLibTest : public ClientLibTest {
protected:
    MarkedClientLibTest()
        : ClientLibTest(markedData(), oneSchedule())
    {
    }
};

QSXData thawedData()
{
    QSXData data = QSXDriverKernel::freshData();
    // This value alone turns the answer of QSXDriverIsFrozen() to false; the fresh record gives
    // true.
    data.bootHow = 2;
    return data;
}

class ThawedClientLibTest : public ClientLibTest {
protected:
    ThawedClientLibTest()
        : ClientLibTest(thawedData())
    {
    }
};

} // namespace

TEST_F(ClientLibTest, TheThreeSearchesFindTheMasterDriver)
{
    Service pdb(QSXFindPDBService());
    Service master(QSXFindMasterService());
    Service driver(QSXFindMasterDriver());
    ASSERT_NE(pdb.handle, 0u);
    ASSERT_NE(master.handle, 0u);
    ASSERT_NE(driver.handle, 0u);
    // Separate searches may return different handles for one service, so the registry IDs are
    // compared instead.
    EXPECT_EQ(entryID(pdb.handle), entryID(master.handle));
    EXPECT_EQ(entryID(pdb.handle), entryID(driver.handle));
    io_name_t className {};
    ASSERT_EQ(IOObjectGetClass(pdb.handle, className), KERN_SUCCESS);
    EXPECT_STREQ(className, kDriversIOKitClassName);

    EXPECT_TRUE(QSXDriverHasPDB(pdb.handle));
    EXPECT_TRUE(QSXDriverIsFrozen(pdb.handle)) << "the stored record boots frozen";
}

TEST_F(ThawedClientLibTest, IsFrozenReadsTheDriversStatus)
{
    Service pdb(QSXFindPDBService());
    ASSERT_NE(pdb.handle, 0u);
    EXPECT_FALSE(QSXDriverIsFrozen(pdb.handle));
}

TEST_F(ClientLibTest, AServiceWithoutTheDriversPropertiesCountsAsFrozenWithItsDataBlock)
{
    qsx::Dictionary matching = IOServiceMatching("IOMedia");
    // The class alone would match other media too; the BSD name narrows the search to the volume.
    matching["IOPropertyMatch"] = qsx::Dictionary { { "BSD Name", m_kernel.volumeBSDName() } };
    Service volume(IOServiceGetMatchingService(kIOMainPortDefault, matching));
    ASSERT_NE(volume.handle, 0u);
    // A media object lacks the driver's properties, so both readers fall back to true. A false
    // here would mean that a missing property had been taken for a thawed driver.
    EXPECT_TRUE(QSXDriverIsFrozen(volume.handle));
    EXPECT_TRUE(QSXDriverHasPDB(volume.handle));
}

TEST_F(ClientLibTest, MatchingNotificationFindKeepsTheFirstAndDrainsTheRest)
{
    io_iterator_t iterator = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOMedia"), &iterator), KERN_SUCCESS);
    Service first(QSXMatchingNotificationFind(iterator));
    EXPECT_NE(first.handle, 0u);
    EXPECT_EQ(IOIteratorNext(iterator), 0u) << "the iterator was left holding services";
    // Searching a drained iterator again gives 0, not a stale service.
    EXPECT_EQ(QSXMatchingNotificationFind(iterator), 0u);
    // The search leaves the iterator itself to its caller, so it is released here.
    IOObjectRelease(iterator);
}

TEST_F(MarkedClientLibTest, TheServedKernelBootsFromTheRecordsGiven)
{
    const QSXData stored = m_kernel.storedData();
    EXPECT_EQ(stored.version, kQSXDataVersion);
    EXPECT_EQ(std::string(stored.aBuffer, 6), "marked");
    const QSXSchedule schedules = m_kernel.storedSchedules();
    ASSERT_EQ(schedules.numberOfSchedules, 1);
    EXPECT_EQ(schedules.schedules[0].warningMinutes, 15);
    EXPECT_EQ(schedules.schedules[0].dayOfWeek, 0x04);
    EXPECT_STREQ(schedules.schedules[0].name, "nightly");

    // On the disk the records are scrambled: the plain text is nowhere in the file.
    const std::vector<std::uint8_t> bytes = m_kernel.dataFileBytes();
    // The size is asserted first because the searches below would also find nothing in an empty
    // file.
    ASSERT_EQ(bytes.size(), 12288u);
    const std::string file(bytes.begin(), bytes.end());
    EXPECT_EQ(file.find("marked"), std::string::npos);
    EXPECT_EQ(file.find("nightly"), std::string::npos);
    EXPECT_EQ(m_kernel.volumeBSDName(), "disk0s2");
}
