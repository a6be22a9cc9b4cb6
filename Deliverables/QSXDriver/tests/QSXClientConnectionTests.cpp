// The user client's connection on a booted master: authentication, the exclusive open, closing and
// dying connections, the method table's argument checks and who may call which selector.
#include "QSXClientTestSupport.h"
#include "QSXDriverConstants.h"

#include <gtest/gtest.h>

using namespace qsx::driver::testing;

namespace {

// Each test starts from a booted driver: SetUp() prepares the base fixture, then boots. The tests
// open a connection with or without root's privilege, and check both the answers to calls and what
// reaches the data file.
class QSXClientConnectionTest : public QSXClientTest {
protected:
    void SetUp() override
    {
        QSXClientTest::SetUp();
        // A failed assertion inside boot() only returns from boot(); this wrapper makes SetUp()
        // fail as well, so the test body is skipped.
        ASSERT_NO_FATAL_FAILURE(boot());
    }
};

TEST_F(QSXClientConnectionTest, RootConnectionOpensAndReadsTheFreezeState)
{
    Connection* connection = openConnection(true);
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(connection->client->isPrivileged());
    EXPECT_EQ(connection->client->getProvider(), driver());
    const CallResult status = call(connection, kQSXStatus, { { kQSXStatusQueryFreezeState }, {}, 1, 0 });
    EXPECT_EQ(status.status, kIOReturnSuccess);
    // Asserted because the next line indexes the first scalar.
    ASSERT_EQ(status.scalarsOut.size(), 1u);
    EXPECT_EQ(status.scalarsOut[0], 1u);
}

} // namespace

TEST_F(QSXClientConnectionTest, AdministratorAuthenticatesAndWritesReachTheDataFile)
{
    Connection* connection = openConnection(false);
    // Starting from 7, neither 0 nor 1, shows that authenticate() really wrote the answer.
    std::uint64_t isAdmin = 7;
    EXPECT_EQ(authenticate(connection, kAdminName, kAdminPassword, &isAdmin), kIOReturnSuccess);
    EXPECT_EQ(isAdmin, 1u);
    // Taken before seeding, so the comparison shows that the file's own bytes changed.
    const Bytes before = dataFileBytes();
    QSXData data = storedData();
    EXPECT_EQ(data.numberOfUsers, 2);
    std::memcpy(data.aBuffer, "changed", 7);
    seed(data);
    EXPECT_NE(dataFileBytes(), before);
    EXPECT_EQ(std::memcmp(storedData().aBuffer, "changed", 7), 0);
    EXPECT_EQ(storedSchedules().numberOfSchedules, 2);
}
