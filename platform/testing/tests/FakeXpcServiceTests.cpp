/*
 * Checks a scripted XPC service by calling it from client connections in the same process. Each
 * test builds a service, scripts its behaviour per selector, sends requests, and compares what the
 * client got back, often together with what the service recorded. The fixture supplies a run
 * directory and afterwards requires idle queues and no open transactions. All tests but the last
 * go through callOnce(), which opens a new connection per request; the last keeps one connection
 * and moves time with a virtual clock.
 */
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
#include <stdexcept>
#include <thread>

using namespace qsx;
using namespace std::chrono_literals;
using K = Value::Kind;

namespace {

constexpr const char* kService = "com.tessaril.holdbayd";

// Service and client both take their interface from here, so the selectors and reply kinds agree
// on both sides. Neither selector takes arguments, and each reply carries one value.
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
        // A fatal failure in SetUp() keeps the test body from running without its directory.
        ASSERT_TRUE(m_run.ok());
    }
    void TearDown() override
    {
        // The queues are drained before the count is read, because a block still waiting could
        // hold a transaction open.
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        EXPECT_EQ(xpcTransactionCount(), 0);
    }
    // As a fixture member this outlives the services and connections in the test body, and also
    // the drain in TearDown().
    qsx::testing::RunDirectory m_run { kXpcRunDirectoryEnvironment };
};

// One request through a fresh connection; the answer its reply block got.
Result<Array> callOnce(const char* selector)
{
    XpcConnection connection(kService, kXpcConnectionPrivileged);
    connection.setRemoteObjectInterface(holdbay());
    connection.resume();
    // No error handler is passed; a failed connection comes back in the Result, which is where the
    // callers look for it.
    return connection.synchronousRemoteObjectProxyWithErrorHandler().send(selector, {});
}

// The failures are told apart by code: 4101 for a dropped reply, 4097 for a death during the
// request, 4099 for a refused connection. Only the refusal leaves no recorded call, since that
// request never gets to the service.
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
        // A new service per case keeps scripts and recorded calls from carrying over, and the
        // previous one is destroyed before its name is used again.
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
            // The fake runs inside the test process, so the caller it sees is this process itself.
            EXPECT_EQ(calls[0].peer.pid, ::getpid());
            EXPECT_EQ(calls[0].peer.uid, ::geteuid());
        }
    }
}

// Answers queued for one request each are used in order before the standing script; other selectors
// keep their own queues, and a selector without a standing script drops its reply once they run out.
TEST_F(FakeXpcServiceTests, OneTimeRepliesComeFirstInOrder)
{
    const Url wrong { "file:///Volumes/Wrong/" };
    const Url right { "file:///Volumes/Right/" };
    const Url standing { "file:///Volumes/Holdbay/" };
    FakeXpcService service(kService, holdbay(), kXpcConnectionPrivileged);
    // The standing answer is set before the queued ones, so the test also shows that precedence
    // does not depend on the order of scripting.
    service.reply("locationWithReply:", { Value(standing) });
    service.replyOnce("locationWithReply:", { Value(wrong) });
    service.replyOnce("locationWithReply:", { Value(right) });
    service.replyOnce("removeWithReply:", { Value(ErrorObject { "NSPOSIXErrorDomain", 1, {} }) });

    std::vector<std::string> answers;
    // The first two rounds use up the queue (Wrong, then Right); rounds three and four both fall
    // back to the standing Holdbay answer.
    for (int i = 0; i < 4; ++i) {
        auto reply = callOnce("locationWithReply:");
        ASSERT_TRUE(reply.ok()) << errorDescription(reply.error());
        answers.push_back(reply->at(0).url()->text);
    }
    EXPECT_EQ(answers, (std::vector<std::string> { wrong.text, right.text, standing.text, standing.text }));

    auto removed = callOnce("removeWithReply:");
    // The call succeeds although its payload is an error: an error the service sends is a reply
    // value, not a failure of the connection.
    ASSERT_TRUE(removed.ok()) << errorDescription(removed.error());
    ASSERT_TRUE(removed->at(0).error());
    EXPECT_EQ(removed->at(0).error()->code, 1);
    auto dropped = callOnce("removeWithReply:");
    ASSERT_FALSE(dropped.ok());
    EXPECT_TRUE(isError(dropped.error(), kCocoaErrorDomain, 4101));
    // Four location requests and two removals; the one whose reply was dropped is recorded as
    // well.
    EXPECT_EQ(service.calls().size(), 6u);
}

// A limited interface goes to peers whose code does not satisfy the requirement: a selector outside it
// is refused without reaching the script, while a peer of the required team gets the whole interface.
TEST_F(FakeXpcServiceTests, LimitedInterfaceForPeersOfAnotherTeam)
{
    const XpcInterface limited("HoldbayLimitedProtocol", { { "locationWithReply:", {}, { K::Url } } });
    const Url holdbayUrl { "file:///Volumes/Holdbay/" };
    struct Case {
        const char* requirement;
        bool full;
    } cases[] = {
        { "anchor apple generic and certificate leaf[subject.OU] = ABCDE12345", true }, // this program's team
        { "anchor apple generic and certificate leaf[subject.OU] = ZQ7K4W2N8T", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requirement);
        FakeXpcService service(kService, holdbay(), kXpcConnectionPrivileged);
        service.setLimitedInterface(limited, c.requirement);
        service.reply("locationWithReply:", { Value(holdbayUrl) });
        // Scripted in both cases, so the 4101 in the limited case comes from the interface and not
        // from a missing script, which would give the same code.
        service.reply("removeWithReply:", { Value() });

        auto location = callOnce("locationWithReply:");
        ASSERT_TRUE(location.ok()) << errorDescription(location.error());
        EXPECT_EQ(*location->at(0).url(), holdbayUrl);
        auto removed = callOnce("removeWithReply:");
        EXPECT_EQ(removed.ok(), c.full) << (removed.ok() ? std::string("answered") : errorDescription(removed.error()));
        if (!c.full) {
            EXPECT_TRUE(isError(removed.error(), kCocoaErrorDomain, 4101));
        }
        const auto calls = service.calls();
        // The refused selector is not recorded, which leaves only the location call in the limited
        // case.
        ASSERT_EQ(calls.size(), c.full ? 2u : 1u);
        EXPECT_EQ(calls[0].identity.teamId, "ABCDE12345");
    }
    FakeXpcService service(kService, holdbay(), kXpcConnectionPrivileged);
    // A requirement that names no team is rejected with an exception when it is set, before any
    // peer connects.
    EXPECT_THROW(service.setLimitedInterface(limited, "anchor apple generic"), std::runtime_error);
}

TEST_F(FakeXpcServiceTests, LatencyAndSilenceFollowTheVirtualClock)
{
    VirtualClock clock;
    // The clock is installed before the service exists and removed only after the inner block has
    // destroyed service and connection and the queues are idle, since it is a local object that
    // late timers could still use.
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
            // Only the first reply fulfils the promise, because a second set_value() would throw;
            // a duplicate shows up in the count checked below instead.
            if (++replies == 1)
                answered.set_value();
        });
        // The request must have arrived before the clock moves, or its ten seconds would begin
        // after the advance and never run out.
        ASSERT_TRUE(service.waitForCalls(1));
        ASSERT_TRUE(dispatch::testing::drainUntilIdle());
        EXPECT_EQ(replies, 0) << "answered before its latency passed";
        clock.advance(10);
        // This wait runs on real time and only limits a hang; the virtual advance of 10 has
        // already covered the latency.
        ASSERT_EQ(answered.get_future().wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(dispatch::testing::drainUntilIdle());
        EXPECT_EQ(replies, 1);

        // A synchronous call to a service that stays silent ends with its time-out.
        std::thread advancer([&] {
            // The synchronous call blocks the test's thread, so another thread has to move the
            // clock. The count includes the earlier location request, hence 2, and advancing by 3
            // reaches the call's limit of 3s.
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
