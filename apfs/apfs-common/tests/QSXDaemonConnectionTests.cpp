// The connection constructors every client of quiescord uses: the service, the domain and the remote
// interface, seen from a scripted quiescord.
#include "QSXConstants.h"
#include "QSXDaemonConnection.h"

#include "platform/core/Errors.h"
#include "platform/testing/FakeXpcService.h"
#include "platform/testing/TestSupport.h"
#include "platform/xpc/XpcCall.h"

#include <gtest/gtest.h>

namespace qsx {
namespace {

using namespace daemonproto;

class QSXDaemonConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(runDir.ok()); }

    qsx::testing::RunDirectory runDir;
    // quiescord as a scripted service in the system domain, exporting everything.
    FakeXpcService quiescord { kQSXDaemonMachServiceName, QSXDaemonConnectionProtocol::interface(), kXpcConnectionPrivileged };
};

TEST_F(QSXDaemonConnectionTest, FullConnectionReachesTheDaemonInTheSystemDomain)
{
    quiescord.reply<StatusMethod>(std::int64_t(5), Err());
    auto connection = qsxDaemonConnection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->serviceName(), "com.tessaril.quiescord");
    connection->resume();
    auto status = xpc::callSync<StatusMethod>(*connection);
    connection->invalidate();
    ASSERT_TRUE(status) << errorDescription(status.error());
    EXPECT_EQ(std::get<0>(*status), 5);
    EXPECT_FALSE(std::get<1>(*status));
}

TEST_F(QSXDaemonConnectionTest, LimitedConnectionSendsOnlyTheLimitedGetters)
{
    quiescord.reply<LimitedGetLockOutUserMethod>(true, Err());
    quiescord.reply<StatusMethod>(std::int64_t(1), Err());
    auto connection = qsxDaemonLimitedConnection();
    ASSERT_TRUE(connection);
    connection->resume();

    auto lockOut = xpc::callSync<LimitedGetLockOutUserMethod>(*connection);
    ASSERT_TRUE(lockOut) << errorDescription(lockOut.error());
    EXPECT_TRUE(std::get<0>(*lockOut));

    // A full-protocol request is refused before it is sent.
    auto status = xpc::callSync<StatusMethod>(*connection);
    ASSERT_FALSE(status);
    EXPECT_TRUE(isError(status.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::XPCConnectionReplyInvalid)));
    connection->invalidate();
    ASSERT_EQ(quiescord.calls().size(), 1u);
    EXPECT_EQ(quiescord.calls()[0].selector, "limitedGetLockOutUserWithReply:");
}

// The kinds both ends must agree on where a near miss would still compile on one side: a BOOL is never
// an integer, the status is signed, the Remote Desktop field unsigned, a script travels as an open file.
TEST(QSXDaemonProtocolTest, ArgumentAndReplyKindsOnTheWire)
{
    using K = Value::Kind;
    struct Row {
        const char* selector;
        std::vector<K> arguments;
        std::vector<K> reply;
    };
    const Row rows[] = {
        { "statusWithReply:", {}, { K::Integer, K::Error } },
        { "freezeWithAuthorization:reply:", { K::Data }, { K::Error } },
        { "thawVolume:password:reply:", { K::Url, K::String }, { K::Error } },
        { "volume:valuesForKeys:reply:", { K::Url, K::Array }, { K::Dictionary, K::Error } },
        { "getInMaintenanceWithReply:", {}, { K::Boolean, K::Date, K::Error } },
        { "getPasswordsWithReply:", {}, { K::Array, K::Boolean, K::Error } },
        { "authenticateQSPassword:reply:", { K::String }, { K::Boolean, K::String } },
        { "setPasswords:enabled:authorization:reply:", { K::Array, K::Boolean, K::Data }, { K::Error } },
        { "editPassword:withDescription:newDescription:pswdAuthorization:reply:", { K::String, K::String, K::String, K::String }, { K::Error } },
        { "createKeepvault:authorization:reply:", { K::Dictionary, K::Data }, { K::String, K::Error } },
        { "getHideIconWithReply:", {}, { K::Boolean, K::Boolean, K::Error } },
        { "getARDInfoFieldWithReply:", {}, { K::Unsigned, K::Error } },
        { "setARDInfoField:password:reply:", { K::Unsigned, K::String }, { K::Error } },
        { "setSchedule:active:authorization:reply:", { K::Dictionary, K::Boolean, K::Data }, { K::Error } },
        { "addScript:name:authorization:reply:", { K::FileDescriptor, K::String, K::Data }, { K::Error } },
        { "thawVolume:authorization:pswdAuthorization:reply:", { K::Url, K::Data, K::String }, { K::Error } },
        { "limitedGetInMaintenanceWithReply:", {}, { K::Boolean, K::Date, K::Error } },
    };
    const XpcInterface& full = QSXDaemonConnectionProtocol::interface();
    for (const Row& row : rows) {
        const XpcMethod* m = full.method(row.selector);
        ASSERT_NE(m, nullptr) << row.selector;
        EXPECT_EQ(m->arguments, row.arguments) << row.selector;
        EXPECT_EQ(m->reply, row.reply) << row.selector;
    }
    // 66 methods of the table and the two limited getters.
    EXPECT_EQ(full.selectors().size(), 68u);
    const XpcInterface& limited = QSXDaemonLimitedConnectionProtocol::interface();
    EXPECT_EQ(limited.selectors(), (std::vector<std::string> { "limitedGetInMaintenanceWithReply:", "limitedGetLockOutUserWithReply:" }));
}

} // namespace
} // namespace qsx
