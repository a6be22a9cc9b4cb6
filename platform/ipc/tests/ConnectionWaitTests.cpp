// Connection::wait: a thread that waits for a reply reads the socket itself when it can. What it must
// keep: the order of messages and the close event, the queue's one-at-a-time rule, replies of other
// waiting threads, and waits ended by a close or from another thread.
#include "platform/ipc/Connection.h"

#include "IpcTestSupport.h"

#include "platform/dispatch/MainQueueDriver.h"
#include "platform/dispatch/ManualExecutor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <sys/socket.h>
#include <thread>

using namespace qsx;
using namespace qsx::ipc;
using namespace qsx::ipc::test;

namespace {

// A client connection whose handler records every message and finishes the wait registered for a
// reply's id; its peer answers each request {"id": n} with the events {"event": n} asked for, then
// {"reply": n}.
class WaitPair {
public:
    WaitPair()
    {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        client = Connection::adopt(FileDescriptor::adopt(sv[0])).value();
        server = Connection::adopt(FileDescriptor::adopt(sv[1])).value();
        Connection* s = server.get();
        EXPECT_TRUE(
            server
                ->start(
                    dispatch::Queue::serial("wait-server"),
                    [s](Value request) {
                        const std::int64_t id = request.find("id")->int64Value();
                        const Value* pad = request.find("pad");
                        for (std::int64_t e = 0; e < request.find("events")->int64Value(); ++e)
                            (void)s->send(Value(Dictionary { { "event", Value(id) },
                                { "pad", Value(Data(pad ? static_cast<std::size_t>(pad->int64Value()) : 0, 1)) } }));
                        (void)s->send(Value(Dictionary { { "reply", Value(id) } }));
                    },
                    [](const CloseEvent&) {})
                .ok());
        EXPECT_TRUE(client
                        ->start(
                            queue,
                            [this](Value message) {
                                EXPECT_TRUE(queue.isCurrent()) << "a handler runs as a block of its queue";
                                EXPECT_FALSE(dispatch::Queue::main().isCurrent())
                                    << "a handler ran inside a block of the main queue";
                                EXPECT_FALSE(inHandler.exchange(true)) << "two handlers at once";
                                std::shared_ptr<Connection::Waiter> waiter;
                                {
                                    std::lock_guard lock(mutex);
                                    seen.push_back(message.find("reply")
                                            ? "r" + std::to_string(message.find("reply")->int64Value())
                                            : "e" + std::to_string(message.find("event")->int64Value()));
                                    if (const Value* r = message.find("reply"); r && waiters.count(r->int64Value()))
                                        waiter = waiters[r->int64Value()];
                                    changed.notify_all();
                                }
                                inHandler = false;
                                if (waiter)
                                    waiter->finish();
                            },
                            [this](const CloseEvent&) {
                                std::lock_guard lock(mutex);
                                seen.push_back("closed");
                                for (auto& [id, waiter] : waiters)
                                    waiter->finish();
                                changed.notify_all();
                            })
                        .ok());
    }

    ~WaitPair()
    {
        // The client's handlers use this object: its close handler, their last, runs before it goes.
        client->close();
        server->close();
        EXPECT_TRUE(waitFor("closed"));
    }

    // Sends request `id` and waits for its reply with Connection::wait, every other time with the socket
    // taken before the request leaves.
    void call(std::int64_t id, std::int64_t events = 0)
    {
        auto waiter = expect(id);
        Connection::ReadTurn turn = id % 2 ? client->takeReadTurn() : Connection::ReadTurn();
        ASSERT_TRUE(client->send(Value(Dictionary { { "id", Value(id) }, { "events", Value(events) } })).ok());
        client->wait(*waiter, std::move(turn));
        std::lock_guard lock(mutex);
        EXPECT_NE(std::find(seen.begin(), seen.end(), "r" + std::to_string(id)), seen.end())
            << "returned before the reply";
    }
    std::shared_ptr<Connection::Waiter> expect(std::int64_t id)
    {
        std::lock_guard lock(mutex);
        return waiters[id] = std::make_shared<Connection::Waiter>();
    }
    std::vector<std::string> messages()
    {
        std::lock_guard lock(mutex);
        return seen;
    }

    dispatch::Queue queue = dispatch::Queue::serial("wait-client");
    // Whether `what` was handled ("closed": the close handler ran), waiting for it.
    bool waitFor(const std::string& what)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, kHangGuard, [&] { return std::find(seen.begin(), seen.end(), what) != seen.end(); });
    }
    std::shared_ptr<Connection> client, server;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    std::map<std::int64_t, std::shared_ptr<Connection::Waiter>> waiters;
    std::atomic<bool> inHandler { false };
};

TEST(ConnectionWait, RepliesAndEventsKeepTheirOrder)
{
    // Plain, with the queue busy when the reply comes, from a block of another queue (a handler that
    // makes a synchronous call of its own), and from a block of the main queue.
    enum class From { Thread, QueueBusy, OtherQueue, MainQueue };
    for (From from : { From::Thread, From::QueueBusy, From::OtherQueue, From::MainQueue }) {
        SCOPED_TRACE(static_cast<int>(from));
        WaitPair pair;
        std::vector<std::string> expected;
        for (std::int64_t id = 0; id < 50; ++id) {
            if (from == From::QueueBusy) {
                // The reply arrives while a block holds the queue: it waits for it, and so does the caller.
                std::atomic<bool> release { false };
                std::atomic<bool> running { false };
                pair.queue.async([&] {
                    running = true;
                    while (!release)
                        std::this_thread::yield();
                });
                while (!running)
                    std::this_thread::yield();
                std::thread opener([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(id % 5 ? 0 : 2));
                    release = true;
                });
                pair.call(id, 2);
                opener.join();
            } else if (from == From::OtherQueue) {
                dispatch::Queue::serial("caller").sync([&] { pair.call(id, 2); });
            } else if (from == From::MainQueue) {
                dispatch::ManualExecutor executor;
                ASSERT_TRUE(executor.install());
                bool called = false;
                dispatch::Queue::main().async([&] {
                    pair.call(id, 2);
                    called = true;
                });
                EXPECT_TRUE(executor.runUntil([&] { return called; }));
                dispatch::uninstallMainQueueDriver(executor);
            } else {
                pair.call(id, 2);
            }
            for (const char* what : { "e", "e", "r" })
                expected.push_back(what + std::to_string(id));
        }
        EXPECT_EQ(pair.messages(), expected);
        // After the waits, and a turn taken and not used, the loop reads the socket again.
        {
            // A loop thread may still be finishing its last pass over the socket.
            const auto until = std::chrono::steady_clock::now() + kHangGuard;
            Connection::ReadTurn turn;
            while (!(turn = pair.client->takeReadTurn()) && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            EXPECT_TRUE(turn);
        }
        ASSERT_TRUE(pair.client->send(Value(Dictionary { { "id", Value(99) }, { "events", Value(1) } })).ok());
        ASSERT_TRUE(pair.waitFor("r99"));
        pair.client->close();
        ASSERT_TRUE(pair.waitFor("closed"));
        expected.insert(expected.end(), { "e99", "r99", "closed" });
        EXPECT_EQ(pair.messages(), expected);
    }
}

// Several threads wait on one connection at once: whoever reads delivers the others' replies too.
TEST(ConnectionWait, ConcurrentWaitersEachGetTheirReply)
{
    WaitPair pair;
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                pair.call(t * kEach + i, i % 3);
        });
    for (auto& thread : threads)
        thread.join();
    const auto seen = pair.messages();
    EXPECT_EQ(
        std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s[0] == 'r'; }), kThreads * kEach);
    // Each reply after its own events.
    std::map<std::string, int> events;
    for (const auto& s : seen) {
        if (s[0] == 'e')
            ++events[s.substr(1)];
        else
            EXPECT_EQ(events[s.substr(1)], std::stoi(s.substr(1)) % kEach % 3) << s;
    }
}

// A turn is out while the peer floods the connection and the caller's own request is larger than the
// socket's buffer: the peer, blocked sending, reads nothing until someone reads its flood, so the
// caller's send gives the turn back instead of blocking for good.
TEST(ConnectionWait, ASendThatWouldBlockGivesTheTurnBack)
{
    WaitPair pair;
    auto flood = pair.expect(1), big = pair.expect(2);
    Connection::ReadTurn turn = pair.client->takeReadTurn();
    ASSERT_TRUE(turn);
    ASSERT_TRUE(
        pair.client->send(Value(Dictionary { { "id", Value(1) }, { "events", Value(20) }, { "pad", Value(300000) } }))
            .ok());
    ASSERT_TRUE(pair.client
                    ->send(Value(
                        Dictionary { { "id", Value(2) }, { "events", Value(0) }, { "blob", Value(Data(4 << 20, 2)) } }))
                    .ok());
    pair.client->wait(*big, std::move(turn));
    EXPECT_TRUE(flood->finished());
    const auto seen = pair.messages();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "e1"), 20);
    EXPECT_EQ(seen.back(), "r2");
}

// A wait ends without its reply: the connection closes under it (locally or by the peer), or another
// thread finishes it (a time-out). The socket is watched again afterwards.
TEST(ConnectionWait, EndedWithoutItsReply)
{
    enum class How { LocalClose, PeerCloses, FinishedElsewhere };
    for (How how : { How::LocalClose, How::PeerCloses, How::FinishedElsewhere }) {
        SCOPED_TRACE(static_cast<int>(how));
        WaitPair pair;
        pair.call(1); // the caller has read the socket once already
        auto waiter = pair.expect(2);
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (how == How::LocalClose)
                pair.client->close();
            else if (how == How::PeerCloses)
                pair.server->close();
            else
                waiter->finish();
        });
        // No request 2 is sent: nothing but the other thread ends this wait.
        pair.client->wait(*waiter);
        other.join();
        EXPECT_TRUE(waiter->finished());
        if (how == How::FinishedElsewhere) {
            pair.call(3, 1);
            EXPECT_EQ(pair.messages(), (std::vector<std::string> { "r1", "e3", "r3" }));
        } else {
            ASSERT_TRUE(pair.waitFor("closed"));
            EXPECT_EQ(pair.messages(), (std::vector<std::string> { "r1", "closed" }));
        }
    }
}

} // namespace
