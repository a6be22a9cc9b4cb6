#include "platform/core/Errors.h"
#include "platform/core/VirtualClock.h"
#include "platform/dispatch/Testing.h"
#include "platform/testing/FakeXpcService.h"
#include "platform/testing/TestSupport.h"
#include "platform/xpc/XpcTransaction.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

using namespace qsx;
using namespace std::chrono_literals;
using K = Value::Kind;

namespace {

constexpr const char* kService = "com.tessaril.holdbayd";

XpcInterface holdbay()
{
    return XpcInterface("HoldbayProtocol", {
        { "locationWithReply:", {}, { K::Url } },
        { "removeWithReply:", {}, { K::Error } },
    });
}

class FakeXpcServiceTests : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_run.ok());
    }
    void TearDown() override
    {
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        EXPECT_EQ(xpcTransactionCount(), 0);
    }
    qsx::testing::RunDirectory m_run { kXpcRunDirectoryEnvironment };
};

// One request through a fresh connection; the answer its reply block got.
Result<Array> callOnce(const char* selector)
{
    XpcConnection connection(kService, kXpcConnectionPrivileged);
    connection.setRemoteObjectInterface(holdbay());
    connection.resume();
    return connection.synchronousRemoteObjectProxyWithErrorHandler().send(selector, {});
}

TEST_F(FakeXpcServiceTests, ScriptedBehavioursReachTheClientAsTheRealServiceWould)
{
    const Url holdbayUrl { "file:///Volumes/Holdbay/" };
    struct Case {
        const char* name;
        std::function<void(FakeXpcService&)> script;
        const char* domain; // nullptr: a reply
        std::int64_t code;
        std::size_t callsRecorded;
    } cases[] = {
        { "canned reply", [&](FakeXpcService& s) { s.reply("locationWithReply:", { Value(holdbayUrl) }); }, nullptr, 0, 1 },
        { "nothing scripted: reply dropped", [](FakeXpcService&) { }, kCocoaErrorDomain, 4101, 1 },
        { "dies mid-request", [](FakeXpcService& s) { s.dieOnRequest("locationWithReply:"); }, kCocoaErrorDomain, 4097, 1 },
        { "refuses connections", [](FakeXpcService& s) { s.setRefusesConnections(true); }, kCocoaErrorDomain, 4099, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeXpcService service(kService, holdbay(), kXpcConnectionPrivileged);
        c.script(service);
        auto reply = callOnce("locationWithReply:");
        if (!c.domain) {
            ASSERT_TRUE(reply.ok()) << errorDescription(reply.error());
            EXPECT_EQ(*reply->at(0).url(), holdbayUrl);
        } else {
            ASSERT_FALSE(reply.ok());
            EXPECT_TRUE(isError(reply.error(), c.domain, c.code)) << reply.error().domain << " " << reply.error().code;
        }
        const auto calls = service.calls();
        ASSERT_EQ(calls.size(), c.callsRecorded);
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].selector, "locationWithReply:");
            EXPECT_EQ(calls[0].peer.pid, ::getpid());
            EXPECT_EQ(calls[0].peer.uid, ::geteuid());
        }
    }
}

TEST_F(FakeXpcServiceTests, LatencyAndSilenceFollowTheVirtualClock)
{
    VirtualClock clock;
    setCurrentClock(&clock);
    {
        FakeXpcService service(kService, holdbay());
        service.reply("locationWithReply:", { Value() });
        service.neverReply("removeWithReply:");
        service.setLatency(10s);
        XpcConnection connection(kService);
        connection.setRemoteObjectInterface(holdbay());
        connection.resume();

        std::atomic<int> replies { 0 };
        std::promise<void> answered;
        connection.remoteObjectProxyWithErrorHandler().send("locationWithReply:", {}, [&](Result<Array> r) {
            EXPECT_TRUE(r.ok());
            if (++replies == 1)
                answered.set_value();
        });
        ASSERT_TRUE(service.waitForCalls(1));
        ASSERT_TRUE(dispatch::testing::drainUntilIdle());
        EXPECT_EQ(replies, 0) << "answered before its latency passed";
        clock.advance(10);
        ASSERT_EQ(answered.get_future().wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(dispatch::testing::drainUntilIdle());
        EXPECT_EQ(replies, 1);

        // A synchronous call to a service that stays silent ends with its time-out.
        std::thread advancer([&] {
            EXPECT_TRUE(service.waitForCalls(2));
            clock.advance(3);
        });
        auto reply = connection.synchronousRemoteObjectProxyWithErrorHandler({}, 3s).send("removeWithReply:", {});
        advancer.join();
        EXPECT_TRUE(!reply.ok() && isPosixError(reply.error(), DarwinErrno::kETIMEDOUT));
    }
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    setCurrentClock(nullptr);
}

} // namespace
