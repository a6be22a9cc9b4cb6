// Connections across two processes: the peer program (XpcTestPeer) serves or calls the test protocol.
#include "XpcTestProtocol.h"

#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/core/VirtualClock.h"
#include "platform/dispatch/ManualExecutor.h"
#include "platform/dispatch/Testing.h"
#include "platform/ipc/CodeIdentity.h"
#include "platform/testing/TestSupport.h"
#include "platform/xpc/XpcListener.h"
#include "platform/xpc/XpcTransaction.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

using namespace qsx;
using namespace std::chrono_literals;

namespace {

constexpr const char* kService = "com.tessaril.xpc-test";

// A child process with a pipe to its standard input and one from its standard output.
// stop() closes its input, which makes a server exit, and reaps it.
class Peer : public qsx::testing::PipedChild {
public:
    using PipedChild::PipedChild;

    // The next line of its output; empty at end of file.
    std::string readLine()
    {
        // Reads one byte at a time so that nothing after the newline is taken from the pipe and
        // the next call starts at the next line. A read error ends the line just as end of file
        // does.
        std::string line;
        char c;
        while (::read(output(), &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
};

// Collects reply-block calls.
struct Replies {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Result<Array>> results;
    std::vector<int> order; // request tags in arrival order

    // The block captures this object, which must therefore outlive every request it is given to. A
    // result and its tag are appended together, so results[i] belongs to the request tagged
    // order[i].
    XpcReplyBlock block(int tag = 0)
    {
        return [this, tag](Result<Array> r) {
            std::lock_guard lock(mutex);
            results.push_back(std::move(r));
            order.push_back(tag);
            // Notifying while the lock is held keeps a waiter from returning, and perhaps
            // destroying this object, before the notification is done.
            changed.notify_all();
        };
    }
    // True as soon as at least n replies are in, false after 30 seconds. It cannot show that no
    // extra reply follows; tests that need an exact number drain the queues and then read count().
    bool waitFor(std::size_t n)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return results.size() >= n; });
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return results.size();
    }
};

// Counts handler calls that arrive from the transport's own thread, which drainUntilIdle() does not
// wait for.
struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    int n = 0;

    void increment()
    {
        std::lock_guard lock(mutex);
        ++n;
        changed.notify_all();
    }
    // Like Replies::waitFor(), a lower bound only: a test that expects exactly one call compares
    // value() afterwards.
    bool waitFor(int wanted)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return n >= wanted; });
    }
    int value()
    {
        std::lock_guard lock(mutex);
        return n;
    }
};

// A successful reply gives false without touching error(), so an unexpected success fails the
// test's expectation.
bool hasError(const Result<Array>& r, const char* domain, std::int64_t code)
{
    return !r.ok() && isError(r.error(), domain, code);
}

class XpcConnectionTests : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Checked here because a fatal assertion cannot be used in a constructor; when it fails in
        // SetUp(), the test body is skipped.
        ASSERT_TRUE(m_run.ok());
    }
    void TearDown() override
    {
        // The test body's locals are gone by now, so handlers that capture them have to be
        // finished inside the body. This drain only keeps leftover work from running into the next
        // test.
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
    }

    // Blocks until the child prints its first line, so a caller does not send before the server
    // has reported that it is ready.
    std::unique_ptr<Peer> startServer()
    {
        auto peer = std::make_unique<Peer>(QSX_XPC_TEST_PEER, std::vector<std::string> { "serve", kService });
        EXPECT_EQ(peer->readLine(), "ready");
        return peer;
    }

    // Needs no running service: a test also calls this without one and sees the failure in the
    // replies to its requests.
    std::unique_ptr<XpcConnection> connect()
    {
        auto c = std::make_unique<XpcConnection>(kService);
        c->setRemoteObjectInterface(xpctest::testProtocol());
        c->resume();
        return c;
    }

    qsx::testing::RunDirectory m_run { kXpcRunDirectoryEnvironment };
};

TEST_F(XpcConnectionTests, ReplyRunsOnceOnTheConnectionsQueueWithEveryKindAndADescriptor)
{
    auto server = startServer();
    auto connection = connect();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The unsigned value is 2^63 + 5 = 9223372036854775813, above the int64 maximum, so it
    // survives only if unsigned integers keep their own kind. The descriptor is last so that the
    // comparison loop can leave it out.
    const Array payload { Value(), Value(true), Value(std::uint64_t(1) << 63 | 5), Value(-2), Value(1.5), Value(Date { 1e6 }),
        Value(Data { 0, 255 }), Value("é"), Value(Url { "file:///Volumes/Holdbay/" }),
        Value(Dictionary { { "k", Value(Array { Value(false) }) } }),
        Value(withUnderlyingError(cocoaError(CocoaError::FileNoSuchFile), posixError(DarwinErrno::kENOENT))),
        Value(FileDescriptor::adopt(fds[1])) };

    Replies replies;
    std::atomic<bool> onQueue { false };
    connection->remoteObjectProxyWithErrorHandler().send("echo:reply:", { Value(payload) }, [&](Result<Array> r) {
        // Both halves are needed: the second would catch a connection whose own queue is the main
        // queue. The flag is stored before the reply is recorded, so it is final once waitFor()
        // returns.
        onQueue = connection->queue().isCurrent() && !dispatch::Queue::main().isCurrent();
        replies.block()(std::move(r));
    });
    ASSERT_TRUE(replies.waitFor(1));
    // Gives a wrong second call of the block the chance to arrive before the count is compared
    // with one.
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    EXPECT_EQ(replies.count(), 1u);
    EXPECT_TRUE(onQueue);
    ASSERT_TRUE(replies.results[0].ok()) << errorObjectDescription(replies.results[0].error());
    const Array& echoed = *replies.results[0]->at(0).array();
    ASSERT_EQ(echoed.size(), payload.size());
    // Stops before the last of the 12 elements, the descriptor, which is not expected to come back
    // identical.
    for (std::size_t i = 0; i + 1 < payload.size(); ++i)
        EXPECT_TRUE(echoed[i].identical(payload[i])) << i << ": " << echoed[i].description();
    // The descriptor came back as another descriptor of the same pipe.
    const int returned = echoed.back().fileDescriptor()->fd();
    ASSERT_GE(returned, 0);
    // The payload still exists and was given fds[1], so an equal number would mean the original
    // descriptor and not one that made the trip.
    EXPECT_NE(returned, fds[1]);
    ASSERT_EQ(::write(returned, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(fds[0]);
}

TEST_F(XpcConnectionTests, SeveralRequestsInFlightAreEachAnsweredWithTheirOwnReply)
{
    auto server = startServer();
    auto connection = connect();
    auto proxy = connection->remoteObjectProxyWithErrorHandler();
    Replies replies;
    // All four requests are sent before any reply is awaited, and each carries its tag as its
    // argument, so that a reply can be traced to its request by value.
    for (int tag = 0; tag < 4; ++tag)
        proxy.send("hold:reply:", { Value(tag) }, replies.block(tag));
    proxy.send("releaseWithReply:", {}, replies.block(99));
    ASSERT_TRUE(replies.waitFor(5));
    // The service answers the held requests last first; each reply reaches its own request.
    EXPECT_EQ(replies.order, (std::vector<int> { 3, 2, 1, 0, 99 }));
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(replies.results[i].ok());
        // The first reply to arrive should hold 3 and should have reached the block tagged 3.
        // Matching replies to requests by sending order would give that block's 3 to tag 0.
        EXPECT_EQ(replies.results[i]->at(0).int64Value(), replies.order[i]);
    }
    // The releasing call is itself answered with the number of requests that were held, here four.
    EXPECT_EQ(replies.results[4]->at(0).int64Value(), 4);
}

TEST_F(XpcConnectionTests, ServiceDyingMidRequestInterruptsOnceAndTheNextRequestConnectsAgain)
{
    std::atomic<int> interruptions { 0 }, invalidations { 0 }; // outlive the connection's last handler
    auto server = startServer();
    auto connection = connect();
    connection->setInterruptionHandler([&] { ++interruptions; });
    connection->setInvalidationHandler([&] { ++invalidations; });
    std::atomic<int> errorHandlerCalls { 0 };
    auto proxy = connection->remoteObjectProxyWithErrorHandler([&](const ErrorObject&) { ++errorHandlerCalls; });
    Replies replies;
    // This request stays unanswered on the service's side, so two requests are outstanding when
    // the next one makes the service exit.
    proxy.send("hold:reply:", { Value(1) }, replies.block(1));
    proxy.send("dieWithReply:", {}, replies.block(2));
    ASSERT_TRUE(replies.waitFor(2));
    server->stop();
    // The counters below are exact only when no handler is still queued.
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    ASSERT_EQ(replies.count(), 2u);
    for (const auto& r : replies.results)
        EXPECT_TRUE(hasError(r, kCocoaErrorDomain, 4097));
    // The error handler runs once for each failed request, in addition to that request's reply
    // block. The interruption handler runs once for the connection, however many requests were
    // lost.
    EXPECT_EQ(errorHandlerCalls, 2);
    EXPECT_EQ(interruptions, 1);
    // An interruption is not an invalidation: the connection object stays usable, which the rest
    // of the test relies on.
    EXPECT_EQ(invalidations, 0);

    auto restarted = startServer();
    // Uses the proxy made before the service died, so neither the proxy nor the connection has to
    // be rebuilt after an interruption.
    proxy.send("echo:reply:", { Value(Array { Value("again") }) }, replies.block(3));
    ASSERT_TRUE(replies.waitFor(3));
    EXPECT_TRUE(replies.results[2].ok());
}

TEST_F(XpcConnectionTests, InvalidConnectionsAnswer4099)
{
    struct Case {
        const char* name;
        bool serve;
    } cases[] = { { "invalidated with a request outstanding", true }, { "no such service", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = c.serve ? startServer() : nullptr;
        auto connection = connect();
        std::atomic<int> invalidations { 0 };
        connection->setInvalidationHandler([&] { ++invalidations; });
        auto proxy = connection->remoteObjectProxyWithErrorHandler();
        Replies replies;
        // With a server this request is held, so invalidate() finds it outstanding. Without one it
        // fails by itself, and that failure is what invalidates the connection.
        proxy.send("hold:reply:", { Value(1) }, replies.block());
        if (c.serve)
            connection->invalidate();
        ASSERT_TRUE(replies.waitFor(1));
        // A request sent on a connection that is already invalid must still be answered with an
        // error, not dropped.
        proxy.send("echo:reply:", { Value(Array {}) }, replies.block());
        ASSERT_TRUE(replies.waitFor(2));
        // Has to come before the end of the loop body, because the handlers capture locals of this
        // iteration.
        ASSERT_TRUE(dispatch::testing::drainUntilIdle());
        ASSERT_EQ(replies.count(), 2u);
        EXPECT_TRUE(hasError(replies.results[0], kCocoaErrorDomain, 4099));
        EXPECT_TRUE(hasError(replies.results[1], kCocoaErrorDomain, 4099));
        // Two requests failed but the handler ran once, whether the client invalidated the
        // connection itself or the service could not be reached.
        EXPECT_EQ(invalidations, 1);
        EXPECT_TRUE(connection->isInvalidated());
    }
}

TEST_F(XpcConnectionTests, UnknownSelectorIsAnsweredAndWrongKindsCloseOnlyThatConnection)
{
    auto server = startServer();
    // No remote interface: these clients send whatever they are told, as a mismatched peer would.
    XpcConnection raw(kService);
    raw.resume();
    XpcConnection bystander(kService);
    bystander.resume();
    Counter invalidations;
    raw.setInvalidationHandler([&] { invalidations.increment(); });
    auto proxy = raw.remoteObjectProxyWithErrorHandler();
    Replies replies;
    // The service does not know this selector. It answers with an error, and the next request on
    // the same connection shows that nothing was closed.
    proxy.send("frobnicate:reply:", { Value(1) }, replies.block());
    proxy.send("echo:reply:", { Value(Array { Value(1) }) }, replies.block());
    ASSERT_TRUE(replies.waitFor(2));
    EXPECT_TRUE(hasError(replies.results[0], kCocoaErrorDomain, 4101));
    EXPECT_TRUE(replies.results[1].ok()) << "an unknown selector leaves the connection usable";
    EXPECT_EQ(invalidations.value(), 0);

    // The selector is known but its argument must be an array. With no remote interface set, the
    // client does not check this, so the refusal comes from the service.
    proxy.send("echo:reply:", { Value("not an array") }, replies.block());
    ASSERT_TRUE(replies.waitFor(3));
    // The code is the same 4101 as for the unknown selector; only the closing of the connection
    // tells the two cases apart.
    EXPECT_TRUE(hasError(replies.results[2], kCocoaErrorDomain, 4101));
    // The server closes the connection after its error reply; the close reaches us on the reader.
    ASSERT_TRUE(invalidations.waitFor(1));
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    EXPECT_EQ(invalidations.value(), 1);
    EXPECT_TRUE(raw.isInvalidated());

    bystander.remoteObjectProxyWithErrorHandler().send("echo:reply:", { Value(Array {}) }, replies.block());
    ASSERT_TRUE(replies.waitFor(4));
    EXPECT_TRUE(replies.results[3].ok()) << "the service goes on serving others";
}

TEST_F(XpcConnectionTests, SynchronousCallToAServiceThatNeverAnswersTimesOutOnTheCurrentClock)
{
    auto server = startServer();
    auto connection = connect();
    VirtualClock clock;
    setCurrentClock(&clock);
    // The test's thread is blocked inside the synchronous call, so another thread has to move the
    // clock.
    std::thread advancer([&] {
        // The time-out is armed before the request leaves, so once the service has it, time may pass.
        EXPECT_EQ(server->readLine(), "received neverWithReply:");
        clock.advance(5);
    });
    std::atomic<int> errorHandlerCalls { 0 };
    // The limit equals the five seconds that the advancer adds, so the time-out must fire on
    // reaching the limit, and no real time is spent waiting for it.
    auto reply = connection->synchronousRemoteObjectProxyWithErrorHandler([&](const ErrorObject&) { ++errorHandlerCalls; }, 5s)
                     .send("neverWithReply:", {});
    advancer.join();
    // Errors use Darwin's numbers, where 60 is ETIMEDOUT; Linux's own number differs.
    EXPECT_TRUE(hasError(reply, kPOSIXErrorDomain, 60));
    EXPECT_EQ(errorHandlerCalls, 1);
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    // The clock is a local variable, so it is taken out of use once the queues are idle and before
    // it is destroyed.
    setCurrentClock(nullptr);
}

TEST_F(XpcConnectionTests, RepliesRunOnTheConnectionsQueueWhileTheMainThreadWaitsSynchronously)
{
    dispatch::ManualExecutor executor;
    ASSERT_TRUE(executor.install());
    auto server = startServer();
    auto connection = connect();
    std::atomic<bool> asyncReplyRan { false }, ranOnConnectionQueue { false };
    connection->remoteObjectProxyWithErrorHandler().send("hold:reply:", { Value(7) }, [&](Result<Array> r) {
        // Stored before asyncReplyRan, so whoever sees that flag set also sees the final value
        // here.
        ranOnConnectionQueue = r.ok() && connection->queue().isCurrent();
        asyncReplyRan = true;
    });
    // Nobody drains the main queue meanwhile: a reply routed through it would never arrive.
    auto released = connection->synchronousRemoteObjectProxyWithErrorHandler().send("releaseWithReply:", {});
    ASSERT_TRUE(released.ok());
    // No wait is needed: the service answers the held request before the releasing one, so the
    // block must have run by the time the synchronous call returns.
    EXPECT_TRUE(asyncReplyRan);
    EXPECT_TRUE(ranOnConnectionQueue);
    dispatch::uninstallMainQueueDriver(executor);
}

// Where a synchronous call is made, and what ends it: from a reply block on its own connection's queue it
// is refused at once; from a reply block of another connection (a handler that calls on) it gets its
// reply, and other requests' replies still reach their blocks; invalidating the connection from another
// thread ends it with 4099 while the caller is reading the socket.
TEST_F(XpcConnectionTests, SynchronousCallsFromQueuesAndEndedByInvalidation)
{
    auto server = startServer();
    auto first = connect();
    auto second = connect();
    Replies replies;
    // Written on the first connection's queue and read by the test only after waitFor(2). The
    // block records its own reply last, so both are set by then.
    std::optional<Result<Array>> ownQueue, otherQueue;
    first->remoteObjectProxyWithErrorHandler().send("echo:reply:", { Value(Array { Value("a") }) }, [&](Result<Array> r) {
        // Waiting here would block the very queue on which this connection's replies run, so the
        // call has to fail instead of waiting.
        ownQueue = first->synchronousRemoteObjectProxyWithErrorHandler().send("echo:reply:", { Value(Array { Value("own") }) });
        // Meanwhile an asynchronous request on the same connection as the synchronous one.
        second->remoteObjectProxyWithErrorHandler().send("echo:reply:", { Value(Array { Value("async") }) }, replies.block(1));
        // The second connection's queue is free while this block occupies the first one's, so the
        // asynchronous reply can run during this wait.
        otherQueue = second->synchronousRemoteObjectProxyWithErrorHandler().send("echo:reply:", { Value(Array { Value("other") }) });
        replies.block(0)(std::move(r));
    });
    ASSERT_TRUE(replies.waitFor(2));
    ASSERT_TRUE(ownQueue && otherQueue);
    // In Darwin's numbering 11 is EDEADLK, whereas on Linux the same number means EAGAIN.
    EXPECT_TRUE(hasError(*ownQueue, kPOSIXErrorDomain, 11));
    ASSERT_TRUE(otherQueue->ok());
    EXPECT_EQ(*otherQueue->value().at(0).array()->at(0).string(), "other");
    {
        std::lock_guard lock(replies.mutex);
        EXPECT_EQ(replies.order, (std::vector<int> { 1, 0 })) << "the asynchronous reply ran before the block that waited";
        EXPECT_EQ(*replies.results[0]->at(0).array()->at(0).string(), "async");
    }
    EXPECT_TRUE(first->synchronousRemoteObjectProxyWithErrorHandler().send("echo:reply:", { Value(Array { Value("b") }) }).ok())
        << "the refused call left its connection usable";

    std::thread invalidator([&] {
        // The line shows that the request has reached the service, so invalidate() meets a call in
        // progress and not one still to be sent.
        EXPECT_EQ(server->readLine(), "received neverWithReply:");
        second->invalidate();
    });
    auto never = second->synchronousRemoteObjectProxyWithErrorHandler().send("neverWithReply:", {});
    invalidator.join();
    EXPECT_TRUE(hasError(never, kCocoaErrorDomain, 4099));
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
}

// Records who connects and chooses the interface each peer gets. The listener calls it on its own
// queue while tests read from theirs, hence the mutex.
class CountingDelegate final : public XpcListenerDelegate {
public:
    bool shouldAcceptNewConnection(XpcConnection& connection) override
    {
        // Held for the whole call, so a reader sees the three lists with equal lengths and index i
        // means the same peer in each.
        std::lock_guard lock(mutex);
        pids.push_back(connection.processIdentifier());
        uids.push_back(connection.effectiveUserIdentifier());
        identities.push_back(connection.codeIdentity());
        auto requirement = ipc::CodeRequirement::compile(xpctest::kRequirement);
        // A requirement that fails to compile counts as not met, so the peer then gets the limited
        // interface.
        const bool trusted = requirement && requirement->isSatisfiedBy(connection.codeIdentity());
        // Unknown peers get only what the policy gives them.
        connection.setExportedInterface(trusted ? xpctest::testProtocol() : xpctest::testProtocol().restrictedTo({ "releaseWithReply:" }));
        // The object has both handlers for every peer. What keeps echo:reply: from an unknown peer
        // is the exported interface set above, not a missing handler.
        auto object = std::make_shared<XpcExportedObject>();
        object->setHandler("echo:reply:", [](Array args, XpcReply reply) { reply({ args.at(0) }); });
        object->setHandler("releaseWithReply:", [](Array, XpcReply reply) { reply({ Value(0) }); });
        connection.setExportedObject(object);
        return true;
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return pids.size();
    }
    std::mutex mutex;
    std::vector<pid_t> pids;
    std::vector<uid_t> uids;
    std::vector<ipc::CodeIdentity> identities;
};

TEST_F(XpcConnectionTests, ClientThatConnectsBeforeTheListenerResumesIsServedOnceItResumes)
{
    CountingDelegate delegate;
    // Constructing the listener is enough for the name to exist: the client's request below waits,
    // where a missing service would have ended it with 4099.
    XpcListener listener(kService);
    listener.setDelegate(&delegate);
    auto connection = connect();
    Replies replies;
    connection->remoteObjectProxyWithErrorHandler().send("releaseWithReply:", {}, replies.block());
    // The request has been sent but nobody has been accepted, since accepting starts with
    // resume().
    EXPECT_EQ(delegate.count(), 0u);
    EXPECT_EQ(replies.count(), 0u);
    ASSERT_TRUE(listener.resume().ok());
    ASSERT_TRUE(replies.waitFor(1));
    EXPECT_TRUE(replies.results[0].ok());
    EXPECT_EQ(delegate.count(), 1u);
    // Client and listener share this process, so the peer's process identifier is our own.
    EXPECT_EQ(delegate.pids.at(0), ::getpid());
}

TEST_F(XpcConnectionTests, PeerWithTheProductIdentityGetsTheFullInterfaceAndAnUnknownPeerTheLimitedOne)
{
    CountingDelegate delegate;
    XpcListener listener(kService);
    listener.setDelegate(&delegate);
    ASSERT_TRUE(listener.resume().ok());
    struct Case {
        const char* program;
        bool known;
        const char* echoLine;
    } cases[] = {
        { QSX_XPC_TEST_PEER, true, "reply ((\"hello\"))" },
        { QSX_XPC_TEST_PEER_UNSIGNED, false, "error NSCocoaErrorDomain 4101" },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.program);
        Peer peer(c.program, { "call", kService, "echo:reply:" });
        // Taken while the child is still there, before stop() reaps it.
        const pid_t pid = peer.pid();
        EXPECT_EQ(peer.readLine(), c.echoLine);
        peer.stop();
        // Each program connects once, so the count grows by one per case. count() takes the
        // delegate's mutex, which is not recursive, so it must be called before the lock below.
        ASSERT_EQ(delegate.count(), i + 1);
        // The next peer's accept appends on the listener's queue; read under the delegate's lock.
        std::lock_guard lock(delegate.mutex);
        EXPECT_EQ(delegate.pids[i], pid);
        EXPECT_EQ(delegate.uids[i], ::geteuid());
        EXPECT_EQ(delegate.identities[i].known(), c.known);
        EXPECT_EQ(delegate.identities[i].teamId, c.known ? xpctest::kTeam : "");
    }
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    // The count covers the whole process, which is the listening side here, so zero also takes in
    // requests served by earlier tests of the same run. Draining first lets the last ones close.
    EXPECT_EQ(xpcTransactionCount(), 0);
}

} // namespace
