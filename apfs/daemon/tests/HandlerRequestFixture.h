#pragma once
// quiescord's XPC service as its clients reach it: the test accounts with an administrator at the
// console who answers every prompt, the external form of a client process that obtained a right, and
// one request on a new full connection.
#include "apfs/daemon/tests/QuiescordFixture.h"

#include "QSXDaemonConnection.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/authorization/ScriptedAgent.h"
#include "platform/services/authorization/tests/AuthorizationTestAccounts.h"
#include "platform/xpc/XpcCall.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::quiescord::testing {

class HandlerRequestFixture : public QuiescordFixture {
protected:
    void SetUp() override
    {
        QuiescordFixture::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        authHost = std::make_shared<authorization::AuthorizationHost>(authorization::testing::makeTestAccounts());
        authorization::setBackend(authHost->connect({ 0, ::getpid() }));
        agent = std::make_shared<authorization::ScriptedAgent>();
        agent->setFallback(authorization::AgentAnswer::credentials("ada", "ada-pw"));
        authHost->setAgent(agent);
    }

    void TearDown() override
    {
        clients.clear();
        QuiescordFixture::TearDown();
    }

    // A started daemon with the Holdbay mounted, its preference file holding `preferences` (none: no file).
    void startDaemonOnHoldbay(const Dictionary& preferences = {})
    {
        mountHoldbay();
        if (!preferences.empty())
            writePlist(std::string(kHoldbayMountPoint) + "/Quiescor/com.tessaril.quiescord.plist", Value(preferences));
        startHoldbayd();
        ASSERT_EQ(makeDaemon().startUp(), 0);
        ASSERT_TRUE(drainUntilStarted());
    }

    // The 32-byte form of an administrator's client process that obtained `right` (with a prompt).
    Data formFor(const char* right)
    {
        auto client = authHost->connect({ authorization::testing::kAdminUid, ::getpid() + 1 });
        clients.push_back(client); // the form lives as long as its creator's connection
        authorization::Handle handle = 0;
        EXPECT_EQ(client->create({}, {}, kAuthorizationFlagDefaults, &handle), errAuthorizationSuccess);
        EXPECT_EQ(client->copyRights(handle, { AuthorizationItem { right } }, {},
                      authorization::testing::kAsk | kAuthorizationFlagPreAuthorize, nullptr),
            errAuthorizationSuccess);
        AuthorizationExternalForm form;
        EXPECT_EQ(client->makeExternalForm(handle, &form), errAuthorizationSuccess);
        return Data(form.bytes.begin(), form.bytes.end());
    }

    // Sends one request on a new full connection and returns its reply values (or the error replacing them).
    Result<Array> send(std::string_view selector, Array args)
    {
        auto connection = qsxDaemonConnection();
        connection->resume();
        auto reply = connection->synchronousRemoteObjectProxyWithErrorHandler().send(selector, std::move(args));
        connection->invalidate();
        return reply;
    }

    // Whether a line containing `text` was logged at `level`.
    bool logged(LogLevel level, const std::string& text)
    {
        CaptureSink::Filter filter;
        filter.level = level;
        filter.text = text;
        return !logs.messages(filter).empty();
    }

    std::shared_ptr<authorization::ScriptedAgent> agent;
    std::vector<std::shared_ptr<authorization::AuthorizationBackend>> clients;
};

} // namespace qsx::quiescord::testing
