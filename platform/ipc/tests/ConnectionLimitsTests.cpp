// What a local user can do to a process that serves connections: hold thousands of them open, start
// frames and never finish them, connect and say nothing; and what the process does when it runs out of
// threads.
#include "platform/ipc/Connection.h"

#include "IpcTestSupport.h"
#include "PartialFrameSender.h"

#include "platform/core/Errors.h"
#include "platform/core/LogCapture.h"
#include "platform/dispatch/Testing.h"
#include "platform/ipc/EventLoop.h"
#include "platform/ipc/Frame.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qsx;
using namespace qsx::ipc;
using namespace qsx::ipc::test;

namespace {

int rawConnect(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using Bytes = std::vector<std::uint8_t>;

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True when the other side closed `fd` before the hang guard.
bool closedByPeer(int fd)
{
    pollfd p { fd, POLLIN, 0 };
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return n == 0 || errno == ECONNRESET;
    }
    return false;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int threadCount()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// A listener whose accepted connections echo every message back, as a service would serve them. The
// close events are kept apart, since the connections' close handlers run after the service is gone.
struct EchoService {
    struct Closes {
        std::mutex mutex;
        std::vector<CloseEvent> events;
    };
    TempDir dir;
    std::shared_ptr<Listener> listener;
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> connections;
    std::atomic<int> accepted { 0 };
    std::shared_ptr<Closes> closes = std::make_shared<Closes>();

    // `largestRequest`: what the service declares (0: nothing, the process's default applies).
    explicit EchoService(std::size_t largestRequest = 0)
    {
        ::chmod(dir.path().c_str(), 0755); // other users connect too
        auto l = Listener::listen(dir.file("s"));
        EXPECT_TRUE(l.ok());
        if (!l)
            return;
        listener = std::move(l).value();
        if (largestRequest)
            listener->setLargestRequest(largestRequest);
        ::chmod(dir.file("s").c_str(), 0666);
        EXPECT_TRUE(listener->start(dispatch::Queue::serial("echo-service"), [this](std::shared_ptr<Connection> c) {
            // Counted before the connection starts, so that an echo on it is never heard before the count.
            ++accepted;
            std::weak_ptr<Connection> weak = c;
            auto started = c->start(dispatch::Queue::serial("echo-connection"),
                [weak](Value v) {
                    if (auto self = weak.lock())
                        (void)self->send(v);
                },
                [closes = closes](const CloseEvent& e) {
                    std::lock_guard lock(closes->mutex);
                    closes->events.push_back(e);
                });
            EXPECT_TRUE(started.ok());
            std::lock_guard lock(mutex);
            connections.push_back(std::move(c));
        }).ok());
    }
    ~EchoService()
    {
        if (listener)
            listener->close(); // no accept handler starts once the members go
    }
    std::string path() const { return dir.file("s"); }
    std::vector<CloseEvent> closeEvents()
    {
        std::lock_guard lock(closes->mutex);
        return closes->events;
    }
};

// A child process that becomes `uid` and opens `count` connections to `path`, then reports on `report`
// how many it opened and waits until `hold` reaches end of stream. Only system calls after fork().
pid_t floodAs(uid_t uid, const std::string& path, int count, int report, int hold, int parentsEnd)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::close(parentsEnd);
    rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(3);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int opened = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            break;
        ++opened;
    }
    [[maybe_unused]] auto w = ::write(report, &opened, sizeof opened);
    char c;
    while (::read(hold, &c, 1) > 0) { }
    ::_exit(0);
}

// A child that becomes `uid`, sends one frame and exits 0 when the same frame comes back.
pid_t roundTripAs(uid_t uid, const std::string& path, const std::vector<std::uint8_t>& frame)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(3);
    const int fd = rawConnect(path);
    if (fd < 0 || ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        ::_exit(4);
    std::uint8_t buf[4096];
    std::size_t got = 0;
    while (got < frame.size()) {
        const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0)
            ::_exit(5);
        got += static_cast<std::size_t>(n);
    }
    ::_exit(got == frame.size() && std::memcmp(buf, frame.data(), got) == 0 ? 0 : 6);
}

// A child that becomes `uid`, opens `count` connections to `path`, sends `bytes` on each and waits
// until the listener has taken them (read them all, or shut the connection), then reports on `report`
// how many connections the listener shut and holds them until `hold` reaches end of stream. Only
// system calls after fork().
pid_t sendAs(uid_t uid, const std::string& path, int count, const std::vector<std::uint8_t>& bytes, int report,
    int hold, int parentsEnd)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::close(parentsEnd);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(3);
    int shut = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = rawConnect(path);
        if (fd < 0)
            ::_exit(4);
        const int taken = qsx::ipc::test::sendUntilTaken(fd, bytes.data(), bytes.size(), 30000);
        if (taken < 0)
            ::_exit(5);
        shut += taken;
    }
    [[maybe_unused]] auto w = ::write(report, &shut, sizeof shut);
    char c;
    while (::read(hold, &c, 1) > 0) { }
    ::_exit(0);
}

Bytes lengthPrefix(std::uint32_t n)
{
    return { std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n) };
}

int exitStatus(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LimitsTest : public ::testing::Test {
protected:
    void TearDown() override { setConnectionLimits(ConnectionLimits {}); }
};

TEST_F(LimitsTest, AFloodOfIdleConnectionsFromOneUserIsCappedAndOthersAreStillServed)
{
    constexpr uid_t kFlooder = 64001, kOther = 64002;
    constexpr int kFlood = 3000;
    constexpr std::size_t kCap = 100;
    ConnectionLimits limits;
    limits.connectionsPerUid = kCap;
    setConnectionLimits(limits);
    CaptureSink log;
    log.install();
    EchoService service;
    ASSERT_TRUE(service.listener);
    const int threadsBefore = threadCount();

    int report[2], hold[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t flooder = floodAs(kFlooder, service.path(), kFlood, report[1], hold[0], hold[1]);
    ASSERT_GT(flooder, 0);
    ::close(hold[0]);
    ::close(report[1]);
    int opened = 0;
    ASSERT_EQ(::read(report[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    ::close(report[0]);
    EXPECT_EQ(opened, kFlood) << "every connect went through: the listener kept accepting";

    // Another user, and root, are answered while the flood holds its connections open.
    auto frame = encodeFrame(Value("from another user"));
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(exitStatus(roundTripAs(kOther, service.path(), frame->bytes)), 0);
    auto root = Connection::connect(service.path());
    ASSERT_TRUE(root.ok());
    Inbox inbox;
    inbox.start(**root);
    ASSERT_TRUE((*root)->send(Value("from root")).ok());
    auto echo = inbox.next();
    ASSERT_TRUE(echo && echo->string());
    EXPECT_EQ(*echo->string(), "from root");

    // The flood got exactly its share; the rest were closed as they came, with one line in the log.
    EXPECT_EQ(service.accepted.load(), static_cast<int>(kCap) + 2);
    EXPECT_EQ(log.messages(CaptureSink::Filter { std::nullopt, std::nullopt, std::nullopt, std::string("Refusing connections of uid 64001") }).size(), 1u)
        << ::testing::PrintToString(log.messages());
    EXPECT_LT(threadCount(), threadsBefore + 16) << "held connections must not cost a thread each";

    ::close(hold[1]);
    EXPECT_EQ(exitStatus(flooder), 0);
    // Once they are gone the user may connect again.
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return service.closeEvents().size() >= kCap + 1; }));
    EXPECT_EQ(exitStatus(roundTripAs(kFlooder, service.path(), frame->bytes)), 0);
}

// A user's frames announced long and never finished. Whatever the flood sends, the process holds no
// more for the user than its budget while the flood lasts, and nothing once it is gone; a frame longer
// than the service takes is refused at its length; root and other users are served throughout. Each
// flood sends several times the bound, so a process that keeps what it is sent fails.
TEST_F(LimitsTest, CutShortFramesFromOneUserStayWithinItsBudgetAndOthersAreStillServed)
{
    constexpr uid_t kFlooder = 64001, kOther = 64002;
    constexpr std::uint32_t kMiB = 1024 * 1024;
    ConnectionLimits limits; // the default largest request (1 MiB) and first-frame allowance (64 KiB)
    limits.bufferedBytesPerUid = 4 * kMiB;
    // A buffer grows by doubling, so the budget may cost up to twice itself; and the connections' own
    // costs besides.
    constexpr std::size_t kBound = 2 * 4 * kMiB + 8 * kMiB;
    auto whole = encodeFrame(Value("whole"));
    ASSERT_TRUE(whole.ok());
    // The frame's length, then all of it but its last byte.
    auto cutShort = [](std::uint32_t length) {
        Bytes bytes = lengthPrefix(length);
        bytes.resize(kFrameHeaderLength + length - 1, 0x5A);
        return bytes;
    };

    struct Case {
        const char* name;
        std::size_t declared; // the service's largest request (0: none declared)
        int connections;
        Bytes bytes; // what each connection sends
        bool allShut; // every connection is shut, or only those past the budget
        const char* logged;
    };
    const Case cases[] = {
        { "16 MiB announced", 0, 8, cutShort(kMaxFrameLength), true, "frame length 16777216 outside 9..1048576" },
        { "more than the service declares", 256 * 1024, 32, cutShort(kMiB), true,
            "frame length 1048576 outside 9..262144" },
        { "a first frame cut short", 0, 64, cutShort(kMiB - 16), true,
            "bytes buffered before a whole frame, past 65536" },
        { "a whole frame, then one cut short", 0, 64, whole->bytes + cutShort(kMiB - 16), false,
            "would take uid 64001 past its 4194304" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setConnectionLimits(limits);
        CaptureSink log;
        log.install();
        EchoService service(c.declared);
        ASSERT_TRUE(service.listener);
        const std::size_t before = qsx::testing::residentBytesOf(::getpid());

        int report[2], hold[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
        const pid_t flooder = sendAs(kFlooder, service.path(), c.connections, c.bytes, report[1], hold[0], hold[1]);
        ASSERT_GT(flooder, 0);
        ::close(hold[0]);
        ::close(report[1]);
        int shut = -1;
        EXPECT_EQ(::read(report[0], &shut, sizeof shut), static_cast<ssize_t>(sizeof shut));
        ::close(report[0]);

        // The flood holds its connections: what it costs now is what it can cost.
        const std::size_t during = qsx::testing::residentBytesOf(::getpid());
        EXPECT_LE(bufferedBytesOfUid(kFlooder), limits.bufferedBytesPerUid);
        EXPECT_LT(during, before + kBound) << (static_cast<long long>(during) - static_cast<long long>(before)) / kMiB
                                           << " MiB more while the flood holds";
        if (c.allShut) {
            EXPECT_EQ(shut, c.connections);
        } else {
            EXPECT_GT(shut, 0);
            EXPECT_LT(shut, c.connections) << "a user within its budget is served";
        }
        EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.messages());

        EXPECT_EQ(exitStatus(roundTripAs(kOther, service.path(), whole->bytes)), 0);
        {
            auto root = Connection::connect(service.path());
            ASSERT_TRUE(root.ok());
            Inbox inbox;
            inbox.start(**root);
            ASSERT_TRUE((*root)->send(Value("from root")).ok());
            auto echo = inbox.next();
            ASSERT_TRUE(echo && echo->string());
            EXPECT_EQ(*echo->string(), "from root");
        }

        // Once the flood is gone, so is what it held.
        ::close(hold[1]);
        EXPECT_EQ(exitStatus(flooder), 0);
        ASSERT_TRUE(qsx::testing::waitUntil(
            [&] { return service.closeEvents().size() >= static_cast<std::size_t>(c.connections) + 2; }));
        EXPECT_EQ(bufferedBytesOfUid(kFlooder), 0u);
        const std::size_t after = qsx::testing::residentBytesOf(::getpid());
        EXPECT_LT(after, before + 4 * kMiB)
            << (static_cast<long long>(after) - static_cast<long long>(before)) / kMiB << " MiB kept after the flood";
    }
}

TEST_F(LimitsTest, FramesCutShortAndSilentPeersAreTimedOut)
{
    // One clock short at a time, so that which one ran out never depends on how busy the machine is.
    ConnectionLimits frameLimit, idleLimit;
    frameLimit.frameTimeout = std::chrono::milliseconds(200);
    frameLimit.idleTimeout = kHangGuard;
    idleLimit.frameTimeout = kHangGuard;
    idleLimit.idleTimeout = std::chrono::milliseconds(200);
    setConnectionLimits(frameLimit);
    CaptureSink log;
    log.install();
    EchoService service;
    ASSERT_TRUE(service.listener);
    auto whole = encodeFrame(Value("whole"));
    ASSERT_TRUE(whole.ok());
    std::vector<std::uint8_t> half(whole->bytes.begin(), whole->bytes.begin() + static_cast<long>(whole->bytes.size() / 2));

    // A peer that spoke and then waits (as a client between requests does) is left alone.
    const int patient = rawConnect(service.path());
    ASSERT_GE(patient, 0);
    ASSERT_TRUE(writeAll(patient, whole->bytes));

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const ConnectionLimits& limits;
        const char* logged;
    };
    const Case cases[] = {
        { "half a frame", half, frameLimit, "frame not received whole within 200 ms" },
        { "only the length", std::vector<std::uint8_t>(whole->bytes.begin(), whole->bytes.begin() + 4), frameLimit, "frame not received whole" },
        { "a frame, then half of one", whole->bytes + half, frameLimit, "frame not received whole" },
        { "nothing at all", {}, idleLimit, "nothing received within 200 ms" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setConnectionLimits(c.limits);
        log.clear();
        const std::size_t closesBefore = service.closeEvents().size();
        const int raw = rawConnect(service.path());
        ASSERT_GE(raw, 0);
        if (!c.bytes.empty()) {
            ASSERT_TRUE(writeAll(raw, c.bytes));
        }
        EXPECT_TRUE(closedByPeer(raw));
        ::close(raw);
        ASSERT_TRUE(qsx::testing::waitUntil([&] { return service.closeEvents().size() > closesBefore; }));
        const CloseEvent closed = service.closeEvents().back();
        EXPECT_EQ(closed.reason, CloseReason::ProtocolError);
        ASSERT_TRUE(closed.error.has_value());
        EXPECT_TRUE(isPosixError(*closed.error, DarwinErrno::kETIMEDOUT));
        EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.messages());
    }

    // Many frame time-outs have passed since the patient peer last wrote: only a frame begun is timed.
    ASSERT_TRUE(writeAll(patient, whole->bytes));
    std::vector<std::uint8_t> back(2 * whole->bytes.size());
    std::size_t got = 0;
    while (got < back.size()) {
        const ssize_t n = ::recv(patient, back.data() + got, back.size() - got, 0);
        ASSERT_GT(n, 0) << "the patient peer was cut off";
        got += static_cast<std::size_t>(n);
    }
    ::close(patient);
}

// Each test runs in a process of its own, so the event loop starts here, with no thread to be had.
TEST(ThreadStartFailure, IsAnErrorTheCallerSeesNotAnAbort)
{
    if (threadCount() > 1)
        GTEST_SKIP() << "needs a process of its own, as ctest runs it";
    dispatch::testing::failThreadStarts(1);
    TempDir dir;
    auto listener = Listener::listen(dir.file("s"));
    ASSERT_TRUE(listener.ok());
    auto refused = (*listener)->start(dispatch::Queue::serial("listener"), [](std::shared_ptr<Connection>) { });
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isPosixError(refused.error(), DarwinErrno::kEAGAIN));

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto a = Connection::adopt(FileDescriptor::adopt(sv[0]));
    auto b = Connection::adopt(FileDescriptor::adopt(sv[1]));
    ASSERT_TRUE(a.ok() && b.ok());
    dispatch::testing::failThreadStarts(1);
    Inbox failed;
    auto started = (*b)->start(dispatch::Queue::serial("b"), failed.messageHandler(), failed.closeHandler());
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(isPosixError(started.error(), DarwinErrno::kEAGAIN));
    auto closed = failed.waitForClose();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->reason, CloseReason::ReceiveError);
    EXPECT_TRUE((*b)->isClosed());

    // Threads to be had again: the next start brings the loop up and serves.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto c = Connection::adopt(FileDescriptor::adopt(sv[0]));
    auto d = Connection::adopt(FileDescriptor::adopt(sv[1]));
    ASSERT_TRUE(c.ok() && d.ok());
    Inbox inbox;
    ASSERT_TRUE((*d)->start(dispatch::Queue::serial("d"), inbox.messageHandler(), inbox.closeHandler()).ok());
    ASSERT_TRUE((*c)->send(Value(1)).ok());
    auto v = inbox.next();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->int64Value(), 1);
    ASSERT_TRUE((*listener)->start(dispatch::Queue::serial("listener"), [](std::shared_ptr<Connection>) { }).ok());
}

TEST(ThreadStartFailure, ABlockWithoutAThreadRunsOnTheNextThreadThatComesFree)
{
    dispatch::testing::failThreadStarts(1);
    std::atomic<int> ran { 0 };
    dispatch::Queue::serial("first").async([&] { ++ran; }); // no thread for it
    dispatch::Queue::serial("second").async([&] { ++ran; });
    EXPECT_TRUE(qsx::testing::waitUntil([&] { return ran.load() == 2; }));
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
}

} // namespace
