// Readiness sources on real sockets: a handler runs while there is something to do and not otherwise,
// a suspended source keeps what became ready, the end of a stream counts as readable, and a daemon's
// shape (a listener, a request read, a reply written and half-closed, all on the main queue) runs.
#include "platform/core/Errors.h"
#include "platform/core/LocalSocket.h"
#include "platform/core/LogFormat.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ReadinessSource.h"
#include "platform/dispatch/RunLoopDriver.h"
#include "platform/dispatch/tests/DispatchTestSupport.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qsx::dispatch::test {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0) {
            a = FileDescriptor::adopt(fds[0]);
            b = FileDescriptor::adopt(fds[1]);
        }
    }
    FileDescriptor a, b;
};

void send(const FileDescriptor& socket, const std::string& text)
{
    auto n = local::writeSome(socket, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(n && *n == text.size());
}

std::unique_ptr<ReadinessSource> make(const FileDescriptor& socket, ReadinessSource::Kind kind, Queue queue)
{
    auto made = ReadinessSource::create(socket.fd(), kind, std::move(queue));
    EXPECT_TRUE(made) << errorObjectDescription(made.error());
    return made ? std::move(*made) : nullptr;
}

// A handler that takes one byte per call is called once per byte; one that drains is not called
// again until more arrives; the end of the stream is readable.
TEST(ReadinessSourceTest, AReadHandlerRunsWhileBytesAreLeftAndAtTheEnd)
{
    SocketPair pair;
    ASSERT_TRUE(pair.a.valid());
    auto queue = Queue::serial("reader");
    Transcript t;
    auto source = make(pair.b, ReadinessSource::Kind::Read, queue);
    ASSERT_TRUE(source);
    source->setEventHandler([&] {
        std::uint8_t byte;
        auto n = local::readSome(pair.b, std::span(&byte, 1));
        if (!n)
            t.add("nothing");
        else
            t.add(*n == 0 ? "end" : std::string(1, static_cast<char>(byte)));
    });
    source->resume();
    send(pair.a, "abc");
    ASSERT_TRUE(t.waitFor("c"));
    send(pair.a, "d");
    ASSERT_TRUE(t.waitFor("d"));
    ::shutdown(pair.a.fd(), SHUT_WR);
    ASSERT_TRUE(t.waitFor("end"));
    source->cancel();
    ASSERT_TRUE(testing::drainUntilIdle());
    const auto lines = t.lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
        (std::vector<std::string> { "a", "b", "c", "d", "end" }));
    // The end stays readable until the source is cancelled; nothing was ever read from an empty socket.
    EXPECT_EQ(t.count("nothing"), 0u);
}

// What becomes ready while the source is suspended is delivered once it is resumed, and not before.
TEST(ReadinessSourceTest, ASuspendedSourceKeepsWhatBecameReady)
{
    SocketPair pair;
    auto queue = Queue::serial("reader");
    std::atomic<int> calls { 0 };
    auto source = make(pair.b, ReadinessSource::Kind::Read, queue);
    ASSERT_TRUE(source);
    source->setEventHandler([&] {
        std::uint8_t buffer[16];
        (void)local::readSome(pair.b, buffer);
        ++calls;
    });
    send(pair.a, "before resume");
    // A round trip through the queue after the write: a delivery, had one been made, would have run.
    ASSERT_TRUE(testing::drainUntilIdle());
    queue.sync([] {});
    EXPECT_EQ(calls, 0);
    source->resume();
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return calls == 1; }));
    source->suspend();
    send(pair.a, "while suspended");
    queue.sync([] {});
    EXPECT_EQ(calls, 1);
    source->resume();
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return calls == 2; }));
}

// A write source fires while the send buffer has room; a full buffer holds it until the peer reads.
// A read and a write source watch one descriptor at once.
TEST(ReadinessSourceTest, AWriteSourceWaitsForRoomAndSharesItsDescriptorWithAReader)
{
    SocketPair pair;
    auto queue = Queue::serial("writer");
    std::atomic<std::size_t> written { 0 };
    std::atomic<bool> full { false };
    std::atomic<int> readable { 0 };
    const std::vector<std::uint8_t> chunk(64 * 1024, 'x');
    auto writer = make(pair.a, ReadinessSource::Kind::Write, queue);
    auto reader = make(pair.a, ReadinessSource::Kind::Read, queue);
    ASSERT_TRUE(writer && reader);
    writer->setEventHandler([&] {
        for (;;) {
            auto n = local::writeSome(pair.a, chunk);
            if (!n) {
                full = true;
                writer->suspend();
                return;
            }
            written += *n;
        }
    });
    reader->setEventHandler([&] {
        std::uint8_t buffer[64];
        (void)local::readSome(pair.a, buffer);
        ++readable;
    });
    writer->resume();
    reader->resume();
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return full.load(); }));
    EXPECT_EQ(readable, 0);

    // The peer drains; the writer, resumed, finds room again.
    std::size_t drained = 0;
    std::vector<std::uint8_t> buffer(1 << 20);
    while (drained < written) {
        auto n = local::readSome(pair.b, buffer);
        ASSERT_TRUE(n) << errorObjectDescription(n.error());
        drained += *n;
    }
    const std::size_t before = written;
    full = false;
    queue.async([&] { writer->resume(); });
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return full.load() && written > before; }));

    send(pair.b, "r");
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return readable >= 1; }));
    queue.sync([&] {
        writer->cancel();
        reader->cancel();
    });
}

// Cancelling stops deliveries at once and runs the cancel handler once; destroying a source whose
// descriptor is still ready leaves nothing behind to run.
TEST(ReadinessSourceTest, CancelIsFinal)
{
    SocketPair pair;
    auto queue = Queue::serial("reader");
    Transcript t;
    auto source = make(pair.b, ReadinessSource::Kind::Read, queue);
    ASSERT_TRUE(source);
    source->setEventHandler([&] { t.add("event"); });
    source->setCancelHandler([&] { t.add("cancelled"); });
    source->resume();
    send(pair.a, "x"); // never read: the source stays ready
    ASSERT_TRUE(t.waitFor("event"));
    queue.sync([&] { source->cancel(); });
    source->cancel();
    ASSERT_TRUE(t.waitFor("cancelled"));
    const std::size_t events = t.count("event");
    queue.sync([] {});
    EXPECT_EQ(t.count("event"), events);
    EXPECT_EQ(t.count("cancelled"), 1u);

    auto another = make(pair.b, ReadinessSource::Kind::Read, queue);
    ASSERT_TRUE(another);
    another->setEventHandler([&] { t.add("another"); });
    another->resume();
    ASSERT_TRUE(t.waitFor("another"));
    another.reset();
    const std::size_t others = t.count("another");
    ASSERT_TRUE(testing::drainUntilIdle());
    EXPECT_EQ(t.count("another"), others);
}

TEST(ReadinessSourceTest, ADescriptorThatCannotBeWatchedIsRefused)
{
    auto closed = ReadinessSource::create(-1, ReadinessSource::Kind::Read, Queue::serial("q"));
    ASSERT_FALSE(closed);
    EXPECT_TRUE(isPosixError(closed.error(), DarwinErrno::kEBADF));
    qsx::testing::TempDir dir;
    const std::string file = dir.path() + "/plain";
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto regular = ReadinessSource::create(fd, ReadinessSource::Kind::Read, Queue::serial("q"));
    ::close(fd);
    ASSERT_FALSE(regular);
    EXPECT_TRUE(isPosixError(regular.error(), DarwinErrno::kEPERM));
}

// A daemon's main thread: a listener accepts, reads a request to its end, answers and half-closes, all
// in main-queue blocks of the run loop; the client sees the reply end without the daemon closing.
TEST(ReadinessSourceTest, ADaemonOnTheMainQueueAnswersAndEndsItsReply)
{
    qsx::testing::TempDir dir;
    const std::string path = dir.path() + "/d.socket";
    auto listener = local::listen(path);
    ASSERT_TRUE(listener) << errorObjectDescription(listener.error());
    RunLoopDriver loop;
    ASSERT_TRUE(loop.install());

    FileDescriptor accepted;
    std::string request;
    std::unique_ptr<ReadinessSource> reading, writing;
    std::string reply = "reply to ";
    std::size_t replied = 0;
    auto acceptor = make(*listener, ReadinessSource::Kind::Read, Queue::main());
    ASSERT_TRUE(acceptor);
    acceptor->setEventHandler([&] {
        auto next = local::accept(*listener);
        if (!next)
            return;
        accepted = std::move(*next);
        acceptor->cancel();
        reading = make(accepted, ReadinessSource::Kind::Read, Queue::main());
        reading->setEventHandler([&] {
            std::uint8_t buffer[4];
            auto n = local::readSome(accepted, buffer);
            if (!n)
                return;
            if (*n > 0) {
                request.append(reinterpret_cast<const char*>(buffer), *n);
                return;
            }
            reading->cancel();
            reply += request;
            writing = make(accepted, ReadinessSource::Kind::Write, Queue::main());
            writing->setEventHandler([&] {
                auto n = local::writeSome(accepted,
                    std::span(reinterpret_cast<const std::uint8_t*>(reply.data()) + replied, reply.size() - replied));
                if (n)
                    replied += *n;
                if (replied == reply.size()) {
                    writing->cancel();
                    (void)local::shutdownWrite(accepted);
                }
            });
            writing->resume();
        });
        reading->resume();
    });
    acceptor->resume();

    std::string answer;
    std::thread client([&] {
        auto socket = local::connect(path, 5s);
        ASSERT_TRUE(socket) << errorObjectDescription(socket.error());
        send(*socket, "a request of some length");
        ASSERT_TRUE(local::shutdownWrite(*socket));
        std::uint8_t buffer[7];
        for (;;) {
            auto n = local::readSome(*socket, buffer);
            if (!n) {
                pollfd ready { socket->fd(), POLLIN, 0 };
                ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "no reply";
                continue;
            }
            if (*n == 0)
                break;
            answer.append(reinterpret_cast<const char*>(buffer), *n);
        }
        Queue::main().async([&] { loop.stop(); });
    });
    loop.run();
    client.join();
    EXPECT_EQ(answer, "reply to a request of some length");
}

} // namespace
} // namespace qsx::dispatch::test
