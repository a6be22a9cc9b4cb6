/*
 * Tests Connection and Listener over Unix stream sockets, some against a separate peer program and
 * some with both ends in this process. The cross-process tests build an EchoPeer, which listens in
 * a temporary directory, starts the program and takes the connection it makes; a value then goes
 * out through send and its echo comes back through an Inbox. The bad-input test bypasses
 * Connection on the sending side and writes bytes and descriptors with the raw helpers. The
 * in-process tests adopt the two ends of a socketpair instead. Handlers run on dispatch queues, so
 * results are awaited before they are checked, and whatever a handler captures by reference has to
 * outlive it.
 */
#include "platform/ipc/Connection.h"

#include "IpcTestSupport.h"

#include "platform/core/Errors.h"
#include "platform/core/LogCapture.h"
#include "platform/ipc/Frame.h"
#include "platform/dispatch/Testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace qsx;
using namespace qsx::ipc;
using namespace qsx::ipc::test;

namespace {

// Both paths come from macros set outside this code. The credentials test expects a known identity
// for the first program and an unknown one for the second.
const std::string kPeer = QSX_IPC_TEST_PEER;
const std::string kUnsignedPeer = QSX_IPC_TEST_PEER_UNSIGNED;

// Descriptor numbers change when a descriptor is passed between processes, so files are compared
// by device and inode. A failed fstat gives false. A match says that both refer to the same file
// or pipe, not that they share an open description or an offset.
bool sameFile(int a, int b)
{
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A listener in this process and the peer program connected to it, echoing.
struct EchoPeer {
    // Members are destroyed in reverse order, so the directory that holds the socket goes last,
    // after the connection, the child and the listener.
    TempDir dir;
    std::shared_ptr<Listener> listener;
    AcceptBox accepted;
    std::unique_ptr<Child> child;
    std::shared_ptr<Connection> connection;
    Inbox inbox;

    // ASSERT_ macros cannot be used in a constructor, so a failed setup is recorded with EXPECT_
    // and leaves `connection` null. A test has to check `connection` before it calls roundTrip,
    // which dereferences it.
    explicit EchoPeer(const std::string& program)
    {
        auto l = Listener::listen(dir.file("s"));
        EXPECT_TRUE(l.ok());
        if (!l)
            return;
        listener = std::move(l).value();
        EXPECT_TRUE(listener->start(dispatch::Queue::serial("echo-listener"), accepted.handler()).ok());
        // The socket is listening and has its accept handler before the child starts, so the
        // child's connect needs no retry.
        child = std::make_unique<Child>(program, std::vector<std::string> { "connect", dir.file("s") });
        connection = accepted.next();
        if (connection)
            inbox.start(*connection);
    }
    // Matches a value with its echo by order alone: the next message in the inbox is taken as the
    // answer, whatever it holds. One call must therefore finish before the next begins, and a
    // message left unread would shift all later answers by one.
    std::optional<Value> roundTrip(const Value& v)
    {
        auto sent = connection->send(v);
        EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : errorDescription(sent.error()));
        return inbox.next();
    }
};

TEST(Connection, EveryKindRoundTripsBetweenProcesses)
{
    EchoPeer peer(kPeer);
    ASSERT_TRUE(peer.connection);

    ErrorObject posix { kPOSIXErrorDomain, 2, { { "NSFilePath", Value("/Library/x.plist") } } };
    // One whole error sits in the other's user info, so the round trip has to carry an error
    // nested as a value inside another error.
    ErrorObject outer { kCocoaErrorDomain, 4097, { { ErrorObject::kUnderlyingErrorKey, Value(posix) } } };
    // The values sit where kinds or sizes are easily lost. The uint64 is 2^64 - 2, which no signed
    // 64-bit integer holds; the array puts 1 as signed, 1 as unsigned and true side by side; the
    // dictionary has an empty key. The large data is 3 * 1048576 + 7 = 3145735 bytes, far more
    // than a Unix socket buffers by default on Linux, so it cannot cross in one piece.
    const std::pair<const char*, Value> cases[] = {
        { "nil", Value() },
        { "NO", Value(false) },
        { "YES", Value(true) },
        { "int64 min", Value(std::numeric_limits<std::int64_t>::min()) },
        { "uint64 above 2^63", Value(std::numeric_limits<std::uint64_t>::max() - 1) },
        { "real", Value(-0.1) },
        { "date", Value(Date { -1.5 }) },
        { "empty data", Value(Data {}) },
        { "data", Value(Data { 0, 1, 0xFF }) },
        { "string", Value("Keepvault \u00e9\u2019") },
        { "url", Value(Url { "file:///Volumes/Holdbay/" }) },
        { "array", Value(Array { Value(1), Value(std::uint64_t(1)), Value(true), Value() }) },
        { "dictionary", Value(Dictionary { { "a", Value(Dictionary { { "b", Value(1.0) } }) }, { "", Value("") } }) },
        { "error with underlying error", Value(outer) },
        { "large data", Value(Data(3 * 1024 * 1024 + 7, 0x5A)) },
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        auto back = peer.roundTrip(value);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(back->identical(value)) << back->description();
    }

    // A descriptor comes back as a new descriptor of the same open file.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    FileDescriptor r = FileDescriptor::adopt(p[0]), w = FileDescriptor::adopt(p[1]);
    // `r` appears twice to show that a repeated descriptor arrives as one, and the empty
    // FileDescriptor shows that an entry without a descriptor keeps its place and does not shift
    // the others.
    auto back = peer.roundTrip(Value(Array { Value(r), Value(w), Value(r), Value(FileDescriptor()) }));
    ASSERT_TRUE(back && back->array() && back->array()->size() == 4);
    // Refers into `back`, which has to stay alive and unchanged while `a` is used.
    const auto& a = *back->array();
    ASSERT_TRUE(a[0].fileDescriptor() && a[1].fileDescriptor() && a[3].fileDescriptor());
    EXPECT_NE(a[0].fileDescriptor()->fd(), r.fd());
    EXPECT_TRUE(sameFile(a[0].fileDescriptor()->fd(), r.fd()));
    EXPECT_TRUE(sameFile(a[1].fileDescriptor()->fd(), w.fd()));
    EXPECT_TRUE(*a[0].fileDescriptor() == *a[2].fileDescriptor()); // one slot, one descriptor
    EXPECT_FALSE(a[3].fileDescriptor()->valid());
}

TEST(Connection, PassedDescriptorSharesTheFileOffset)
{
    EchoPeer peer(kPeer);
    ASSERT_TRUE(peer.connection);
    const std::string path = peer.dir.file("f");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    FileDescriptor file = FileDescriptor::adopt(fd);
    // Leaves the offset at 3. The peer's four bytes then take it to 7, and the final "!" lands at
    // position 7 and makes the file 8 bytes long. With an offset of its own starting at 0, the
    // peer would overwrite "abc" instead.
    ASSERT_EQ(::write(fd, "abc", 3), 3);

    auto reply = peer.roundTrip(Value(Dictionary { { "write", Value(Data { 'p', 'e', 'e', 'r' }) }, { "fd", Value(file) } }));
    ASSERT_TRUE(reply && reply->string());
    EXPECT_EQ(*reply->string(), "wrote");
    // The peer wrote through its duplicate: our offset moved with it, and our next write follows.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7);
    ASSERT_EQ(::write(fd, "!", 1), 1);
    char buf[16] = {};
    // pread reads from position 0 without moving the shared offset. The buffer is zeroed and
    // longer than the 8 bytes read, so it ends as a C string.
    ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 8);
    EXPECT_STREQ(buf, "abcpeer!");
}

TEST(Connection, PeerCredentialsAndIdentityOnBothSides)
{
    struct Case {
        const char* program;
        bool known;
    };
    const Case cases[] = { { QSX_IPC_TEST_PEER, true }, { QSX_IPC_TEST_PEER_UNSIGNED, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // Accepting side: the peer connects to us.
        EchoPeer peer(c.program);
        ASSERT_TRUE(peer.connection);
        // The pid must be that of the child itself, so the program has to connect from its own
        // process and not from one it starts. The user and group are compared with our effective
        // ids, which the child inherits.
        const auto& cred = peer.connection->peerCredentials();
        EXPECT_EQ(cred.pid, peer.child->pid());
        EXPECT_EQ(cred.uid, ::geteuid());
        EXPECT_EQ(cred.gid, ::getegid());
        const auto& id = peer.connection->peerIdentity();
        EXPECT_EQ(id.known(), c.known);
        EXPECT_EQ(id.identifier, c.known ? "com.tessaril.ipc-test-peer" : "");
        EXPECT_EQ(id.teamId, c.known ? "ABCDE12345" : "");
        // Unlike the identifier and the team, the path is expected for both programs. It is
        // compared as text, so symbolic links in the build path are resolved first.
        EXPECT_EQ(id.executablePath, std::filesystem::canonical(c.program).string());

        // Connecting side: the peer serves on a socket we bound and handed to it (as launchd does).
        TempDir dir;
        // Made without SOCK_CLOEXEC, since this socket is meant for the child program and a
        // descriptor with that flag is closed at exec.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        FileDescriptor listening = FileDescriptor::adopt(fd);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        const std::string path = dir.file("s");
        // The terminating zero is not copied; it comes from the zeroed address, so the path must
        // be shorter than sun_path.
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Once the socket listens, the kernel queues connections by itself. The connect below can
        // therefore succeed before the child has got as far as accepting.
        ASSERT_EQ(::listen(fd, 4), 0);
        Child server(c.program, { "serve-fd", "100" }, fd);
        auto client = Connection::connect(path);
        ASSERT_TRUE(client.ok());
        // The kernel reports whoever called listen(): here this process, which handed the socket over.
        EXPECT_EQ((*client)->peerCredentials().pid, ::getpid());
        EXPECT_EQ((*client)->peerCredentials().uid, ::geteuid());
        Inbox inbox;
        inbox.start(**client);
        ASSERT_TRUE((*client)->send(Value("ping")).ok());
        auto echo = inbox.next();
        ASSERT_TRUE(echo && echo->string());
        EXPECT_EQ(*echo->string(), "ping");
    }
}

// Raw access to a listener, for writing what a well-behaved peer never would.
int rawConnect(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // As above, the zeroed address ends the string, and the caller must pass a path shorter than
    // sun_path, which is 108 bytes on Linux.
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes in one sendmsg call with `descriptors` freshly opened descriptors of /dev/null
// attached. True means that the kernel took all of the bytes; a partial send counts as failure.
bool rawSend(int fd, const std::vector<std::uint8_t>& bytes, int descriptors)
{
    std::vector<int> fds;
    for (int i = 0; i < descriptors; ++i)
        fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The buffer is written through a cmsghdr pointer, hence the alignment. It has room for 8
    // descriptors, so `descriptors` must not go above 8.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
    std::uint8_t dummy = 0;
    // On a stream socket descriptors travel with at least one byte of ordinary data, so an empty
    // `bytes` becomes a single zero byte and the length compared below becomes 1. The const_cast
    // is needed because iovec has no const form; sendmsg only reads through it.
    iovec iov { bytes.empty() ? &dummy : const_cast<std::uint8_t*>(bytes.data()), bytes.empty() ? 1 : bytes.size() };
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = control;
        // CMSG_SPACE counts the padding after the data and CMSG_LEN does not: for one descriptor
        // on 64-bit Linux they give 24 and 20. The length has to be set before CMSG_FIRSTHDR,
        // which returns null when the control buffer is too short for a header.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns a write to a closed socket into an error return; otherwise SIGPIPE would
    // end the whole test program.
    const bool ok = ::sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(iov.iov_len);
    // A message in flight holds its own references to the open files, so our copies can be closed
    // whether or not the send worked.
    for (int f : fds)
        ::close(f);
    return ok;
}

// True when the other side closed `fd` (end of stream or reset) before the hang guard.
bool closedByPeer(int fd)
{
    pollfd p { fd, POLLIN, 0 };
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        // A time-out or an interrupted poll goes round again. Because one poll may last 1000 ms,
        // the guard can be overrun by up to about a second.
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        char buf[256];
        // Data still waiting is read and dropped until the end shows. On Linux a Unix socket that
        // is closed with unread input gives its peer ECONNRESET instead of an end of stream, so
        // both results count as closed.
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return n == 0 || errno == ECONNRESET;
    }
    return false;
}

// Writes the length with the highest byte first: 300 becomes 0, 0, 1, 44.
std::vector<std::uint8_t> prefix(std::uint32_t n) { return { std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n) }; }

// The left side is taken by value, so it can be extended and returned while the caller's vector
// stays as it was.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Connection, BadInputClosesOnlyThatConnection)
{
    CaptureSink log;
    log.install();
    EchoPeer peer(kPeer); // the well-behaved connection that must survive
    ASSERT_TRUE(peer.connection);
    auto frame = encodeFrame(Value("x"));
    ASSERT_TRUE(frame.ok());
    // Ten bytes, to agree with the prefix(10) put before it below. That case attaches one
    // descriptor, while the expected log text speaks of two.
    const std::vector<std::uint8_t> nilEnvelope2 { 'Q', 'S', 'X', 'E', 1, 0, 0, 0, 2, 0x00 };

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int descriptors;
        bool endStream; // close our writing side after the bytes
        const char* logged;
    };
    // The truncated frame promises 100 bytes and brings 10, so it becomes an error only when the
    // stream ends; without endStream the reader would go on waiting for the other 90. The
    // remaining cases are refused on what has already arrived. In the garbage case the bytes of
    // "GET " are read as a length, 0x47455420 or 1195725856, hence the log text about the frame
    // length. The case without a frame sends a valid frame that contains no descriptor, with two
    // attached.
    const Case cases[] = {
        { "truncated frame", prefix(100) + std::vector<std::uint8_t>(10, 0), 0, true, "ended inside a frame" },
        { "length past the limit", prefix(kMaxFrameLength + 1), 0, false, "frame length" },
        { "bad envelope", prefix(10) + std::vector<std::uint8_t> { 'Q', 'S', 'X', 'X', 1, 0, 0, 0, 0, 0 }, 0, false, "does not decode" },
        { "descriptor count too high", prefix(10) + nilEnvelope2, 1, false, "declares 2 descriptors" },
        { "descriptors without a frame", frame->bytes, 2, false, "without a frame" },
        { "garbage", std::vector<std::uint8_t> { 'G', 'E', 'T', ' ', '/', '\r', '\n' }, 0, false, "frame length" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that the count of one Error record below covers this case
        // alone.
        log.clear();
        const int raw = rawConnect(peer.dir.file("s"));
        ASSERT_GE(raw, 0);
        // The EchoPeer constructor already took its own connection from `accepted`, so the next
        // one is the raw socket's.
        auto victim = peer.accepted.next();
        ASSERT_TRUE(victim);
        Inbox inbox;
        inbox.start(*victim);
        ASSERT_TRUE(rawSend(raw, c.bytes, c.descriptors));
        // Shuts the writing half alone, so `raw` can still see the other side close.
        if (c.endStream)
            ::shutdown(raw, SHUT_WR);
        auto closed = inbox.waitForClose();
        ASSERT_TRUE(closed.has_value());
        EXPECT_EQ(closed->reason, CloseReason::ProtocolError);
        ASSERT_TRUE(closed->error.has_value());
        // Looks from outside, before `raw` is closed here: the close event alone would not prove
        // that the socket was let go.
        EXPECT_TRUE(closedByPeer(raw));
        ::close(raw);
        EXPECT_TRUE(log.contains(c.logged)) << testing::PrintToString(log.messages());
        EXPECT_EQ(log.records(CaptureSink::Filter { std::nullopt, std::nullopt, LogLevel::Error, std::nullopt }).size(), 1u);
        EXPECT_EQ(inbox.pendingMessages(), 0u);

        // The payload differs from case to case, so an echo left over from an earlier case would
        // not match.
        auto echo = peer.roundTrip(Value(c.name));
        ASSERT_TRUE(echo && echo->string());
        EXPECT_EQ(*echo->string(), c.name);
    }
}

TEST(Connection, CloseHandlerRunsExactlyOnceAfterTheLastMessage)
{
    // PeerClosedBeforeStart: the messages and the end of the stream are all waiting when reading
    // starts, so that one wake-up brings both and the end comes with no event of its own.
    enum class How { PeerCloses, PeerClosedBeforeStart, LocalClose, Destroyed, ClosedBeforeStart };
    const std::pair<How, CloseReason> cases[] = {
        { How::PeerCloses, CloseReason::PeerClosed },
        { How::PeerClosedBeforeStart, CloseReason::PeerClosed },
        { How::LocalClose, CloseReason::LocalClose },
        { How::Destroyed, CloseReason::LocalClose },
        { How::ClosedBeforeStart, CloseReason::LocalClose },
    };
    for (const auto& [how, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(how));
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        auto a = Connection::adopt(FileDescriptor::adopt(sv[0]));
        auto b = Connection::adopt(FileDescriptor::adopt(sv[1]));
        ASSERT_TRUE(a.ok() && b.ok());
        // Moved out of `b`, since a reference left there would keep the connection alive and
        // `weak` could not expire at the end.
        std::shared_ptr<Connection> receiver = std::move(b).value();
        Inbox inbox;
        if (how == How::ClosedBeforeStart)
            receiver->close();
        // The handler keeps its own connection alive; the close releases it.
        std::weak_ptr<Connection> weak = receiver;
        // In the PeerClosedBeforeStart case these messages go out while nobody reads, so together
        // they must be small enough to be sent without a reader.
        constexpr int kMessages = 200;
        const bool peerSends = how == How::PeerCloses || how == How::PeerClosedBeforeStart;
        // A failed ASSERT_ in here leaves the lambda and not the test; the loop that receives the
        // messages then stops at the missing one.
        auto peerSendsAndCloses = [&] {
            for (int i = 0; i < kMessages; ++i)
                ASSERT_TRUE((*a)->send(Value(i)).ok());
            (*a)->close();
        };
        if (how == How::PeerClosedBeforeStart)
            peerSendsAndCloses();
        // Has to succeed even when the connection is closed already; the close event is then still
        // delivered through the handler given here.
        ASSERT_TRUE(receiver->start(dispatch::Queue::serial("receiver"),
            [deliver = inbox.messageHandler(), keep = receiver](Value v) { deliver(std::move(v)); },
            inbox.closeHandler()).ok());

        if (how == How::PeerCloses)
            peerSendsAndCloses();
        if (peerSends) {
            for (int i = 0; i < kMessages; ++i) {
                auto v = inbox.next();
                ASSERT_TRUE(v.has_value());
                EXPECT_EQ(v->int64Value(), i); // in order, all before the close
            }
        } else if (how == How::LocalClose) {
            // The second call must change nothing, which the close count of 1 below confirms.
            receiver->close();
            receiver->close();
        } else if (how == How::Destroyed) {
            // Dropping the caller's reference alone does not end it (the handler holds one) ...
            receiver.reset();
            ASSERT_FALSE(weak.expired());
            // ... its peer ending does, which shows close releases the handlers.
            (*a)->close();
        }
        auto closed = inbox.waitForClose();
        ASSERT_TRUE(closed.has_value());
        // In the Destroyed case the stream is ended from `a`, so the reason is PeerClosed and the
        // table's value is not used.
        EXPECT_EQ(closed->reason, how == How::Destroyed ? CloseReason::PeerClosed : expected);
        if (receiver) {
            auto sent = receiver->send(Value(1));
            // `receiver` is null in the Destroyed case and skipped altogether. ENOTCONN is
            // required after a local close; after a close by the peer the result of send is left
            // open.
            if (!peerSends) {
                ASSERT_FALSE(sent.ok());
                EXPECT_TRUE(isPosixError(sent.error(), DarwinErrno::kENOTCONN));
            }
            EXPECT_TRUE(receiver->isClosed());
        }
        receiver.reset();
        // Queued blocks have to run out before the two checks: a second close event still waiting
        // would escape the count, and a handler not yet destroyed could still hold the connection.
        ASSERT_TRUE(dispatch::testing::drainUntilIdle());
        EXPECT_EQ(inbox.closeCount(), 1u);
        EXPECT_TRUE(weak.expired()) << "a handler still holds the connection";
    }
}

TEST(Connection, DestroyingAStartedConnectionReportsLocalClose)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto a = Connection::adopt(FileDescriptor::adopt(sv[0]));
    auto b = Connection::adopt(FileDescriptor::adopt(sv[1]));
    ASSERT_TRUE(a.ok() && b.ok());
    Inbox inbox, peerInbox;
    inbox.start(**b);
    peerInbox.start(**a);
    // Overwrites the result with one that holds a null pointer, which drops the test's reference
    // to a started connection. No close is called on this end, so its destruction has to produce
    // both events awaited below.
    b = Result<std::shared_ptr<Connection>>(std::shared_ptr<Connection>());
    auto closed = inbox.waitForClose();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->reason, CloseReason::LocalClose);
    auto peerClosed = peerInbox.waitForClose();
    ASSERT_TRUE(peerClosed.has_value());
    EXPECT_EQ(peerClosed->reason, CloseReason::PeerClosed);
}

TEST(Connection, ConcurrentSendsNeverInterleave)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto a = Connection::adopt(FileDescriptor::adopt(sv[0]));
    auto b = Connection::adopt(FileDescriptor::adopt(sv[1]));
    ASSERT_TRUE(a.ok() && b.ok());
    Inbox inbox;
    inbox.start(**b);
    // 4 * 50 = 200 frames of 300000 bytes each, about 60 MB through one socket.
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Large enough that each frame needs several writes.
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE((*a)->send(Value(Dictionary { { "t", Value(t) }, { "pad", Value(Data(300000, std::uint8_t(t))) } })).ok());
        });
    // The order between threads is not fixed, so messages are counted by sender and compared with
    // 50 for each.
    std::vector<int> seen(kThreads, 0);
    for (int i = 0; i < kThreads * kEach; ++i) {
        auto v = inbox.next();
        ASSERT_TRUE(v.has_value());
        const int t = static_cast<int>(v->find("t")->int64Value());
        // Every byte of the pad carries its sender's number, so a piece of another thread's frame
        // would show up as a wrong value even if the frame still decoded.
        EXPECT_EQ(*v->find("pad")->data(), Data(300000, std::uint8_t(t)));
        ++seen[t];
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(seen, std::vector<int>(kThreads, kEach));
}

// A handler that answers on its own connection has its socket unwatched until it returns, when the loop
// thread looks for the peer's next message itself: whether that message is there already, comes
// later, or comes in a burst longer than one pass reads, each one arrives, in order.
TEST(Connection, HandlersAnsweringOnTheirOwnConnectionMissNothing)
{
    enum class Next { FromTheAnswersHandler, AfterTheAnswerArrived, AllAtOnce };
    constexpr std::int64_t kRounds = 200;
    for (Next next : { Next::FromTheAnswersHandler, Next::AfterTheAnswerArrived, Next::AllAtOnce }) {
        SCOPED_TRACE(static_cast<int>(next));
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        auto client = Connection::adopt(FileDescriptor::adopt(sv[0]));
        auto server = Connection::adopt(FileDescriptor::adopt(sv[1]));
        ASSERT_TRUE(client.ok() && server.ok());
        // The handlers get raw pointers, because a connection whose own handler held a shared one
        // would keep itself alive until it closed. `client` and `server` keep both ends alive for
        // the whole round.
        Connection* s = server->get();
        Connection* c = client->get();
        ASSERT_TRUE((*server)->start(dispatch::Queue::serial("ipc-test-answering"), [s](Value v) { (void)s->send(v); },
            [](const CloseEvent&) {}).ok());
        Inbox inbox;
        const auto record = inbox.messageHandler();
        // `n` is read first, because `record` takes the value over. The lambda refers to locals of
        // this loop, so they must outlast the last call of the handler.
        ASSERT_TRUE((*client)->start(dispatch::Queue::serial("ipc-test-asking"), [&, c](Value v) {
            const std::int64_t n = v.int64Value();
            record(std::move(v));
            if (next == Next::FromTheAnswersHandler && n < kRounds)
                (void)c->send(Value(n + 1));
        }, inbox.closeHandler()).ok());

        if (next == Next::AllAtOnce) {
            for (std::int64_t n = 1; n <= kRounds; ++n)
                ASSERT_TRUE(c->send(Value(n)).ok());
        } else {
            // One message starts the chain in the other two modes. Answer 1 leads to message 2 and
            // so on, sent either by the client's handler or by the loop below; answer 200 sends
            // nothing, as `n < kRounds` no longer holds.
            ASSERT_TRUE(c->send(Value(std::int64_t { 1 })).ok());
        }
        for (std::int64_t n = 1; n <= kRounds; ++n) {
            auto answer = inbox.next();
            ASSERT_TRUE(answer.has_value()) << "answer " << n << " never came";
            EXPECT_EQ(answer->int64Value(), n);
            if (next == Next::AfterTheAnswerArrived && n < kRounds) {
                ASSERT_TRUE(c->send(Value(n + 1)).ok());
            }
        }
        (*client)->close();
        // Also a matter of lifetime: the close event comes after the last message, so once it is
        // here the client's message handler no longer touches `record` or `inbox`.
        EXPECT_TRUE(inbox.waitForClose().has_value());
        (*server)->close();
    }
}

// Handlers that block, however many, hold up only their own connections: the loop's threads never all
// wait inside handlers, and the others' messages, in order, still arrive.
TEST(Connection, BlockedHandlersNeverStallOtherConnections)
{
    constexpr int kBlocked = 8;
    // Guards `open` and `waiting`. The blocked handlers use all four of these variables by
    // reference, so they must have returned before the test does.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
    std::vector<std::shared_ptr<Connection>> keep;
    for (int i = 0; i < kBlocked; ++i) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        auto a = Connection::adopt(FileDescriptor::adopt(sv[0]));
        auto b = Connection::adopt(FileDescriptor::adopt(sv[1]));
        ASSERT_TRUE(a.ok() && b.ok());
        ASSERT_TRUE((*b)->start(dispatch::Queue::serial("blocked"), [&](Value) {
            std::unique_lock lock(mutex);
            ++waiting;
            changed.notify_all();
            // Waiting releases the mutex, which lets the other handlers come in and be counted.
            // The time limit makes the handlers return even if the test fails before it sets
            // `open`.
            changed.wait_for(lock, kHangGuard, [&] { return open; });
        }, [](const CloseEvent&) { }).ok());
        ASSERT_TRUE((*a)->send(Value(i)).ok());
        keep.push_back(*a);
        keep.push_back(*b);
    }
    {
        std::unique_lock lock(mutex);
        // The second half means something only once all eight handlers are blocked at the same
        // moment, so the test waits for the full count before it opens another connection.
        ASSERT_TRUE(changed.wait_for(lock, kHangGuard, [&] { return waiting == kBlocked; }));
    }

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto a = Connection::adopt(FileDescriptor::adopt(sv[0]));
    auto b = Connection::adopt(FileDescriptor::adopt(sv[1]));
    ASSERT_TRUE(a.ok() && b.ok());
    Inbox inbox;
    inbox.start(**b);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE((*a)->send(Value(i)).ok());
    for (int i = 0; i < 100; ++i) {
        auto v = inbox.next();
        ASSERT_TRUE(v.has_value()) << "stalled behind the blocked handlers";
        EXPECT_EQ(v->int64Value(), i);
    }

    {
        // `open` changes under the mutex, so a handler that has just found it false cannot miss
        // the notification before it sleeps.
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    keep.clear();
    // Lets the released handlers finish before the mutex and the other locals they use are
    // destroyed.
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
}

TEST(Listener, SetupErrors)
{
    TempDir dir;
    // A stale socket file (its listener is gone) is replaced.
    {
        auto first = Listener::listen(dir.file("stale"));
        ASSERT_TRUE(first.ok());
        const int fd = ::dup((*first)->socketDescriptor());
        (*first)->close();
        ::close(fd);
    }
    {
        // Leave a socket file behind without a listener.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        const std::string p = dir.file("stale");
        std::memcpy(addr.sun_path, p.c_str(), p.size());
        // bind fails when the path exists, so this also shows that closing `first` removed its
        // file. The bind creates the file anew, and closing the plain socket leaves it there with
        // nobody listening.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto replaced = Listener::listen(dir.file("stale"));
    ASSERT_TRUE(replaced.ok());
    AcceptBox accepted;
    ASSERT_TRUE((*replaced)->start(dispatch::Queue::serial("l"), accepted.handler()).ok());
    // A client that gets through shows that the path now leads to the new listener and not to the
    // leftover file.
    auto client = Connection::connect(dir.file("stale"));
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(accepted.next());

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    FileDescriptor connected = FileDescriptor::adopt(sv[0]);
    ::close(sv[1]);
    // These three are handed over as raw numbers and not closed here, so each may be used by one
    // attempt only. `connected` belongs to a FileDescriptor already, so its attempt passes a
    // duplicate.
    const int dgram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int unbound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    struct Case {
        const char* name;
        // Held as a function, so that an attempt runs inside the loop, under the trace with its
        // name.
        std::function<ErrorObject()> attempt;
        // DarwinErrno values are not the host's on Linux: EADDRINUSE, for one, is 48 on Darwin and
        // 98 on Linux. Comparing with the host's errno constants would be wrong.
        DarwinErrno expected;
    };
    // An unexpected success is turned into an empty ErrorObject, so that it fails the comparison
    // with the expected code instead of stopping the loop.
    auto listenError = [](const std::string& path) {
        auto r = Listener::listen(path);
        return r ? ErrorObject {} : std::move(r).error();
    };
    auto adoptListener = [](int fd) {
        auto r = Listener::adopt(FileDescriptor::adopt(fd));
        return r ? ErrorObject {} : std::move(r).error();
    };
    // The first case needs `replaced` still listening, so the loop must run before the close
    // below. The name of 120 characters is by itself longer than the 108 bytes of sun_path on
    // Linux, so the result does not depend on how long the directory's path is.
    const Case cases[] = {
        { "live listener on the path", [&] { return listenError(dir.file("stale")); }, DarwinErrno::kEADDRINUSE },
        { "path too long", [&] { return listenError(dir.path() + "/" + std::string(120, 'x')); }, DarwinErrno::kENAMETOOLONG },
        { "connect without listener", [&] {
              auto r = Connection::connect(dir.file("none"));
              return r ? ErrorObject {} : std::move(r).error();
          }, DarwinErrno::kENOENT },
        { "adopt a connected socket as listener", [&] { return adoptListener(::dup(connected.fd())); }, DarwinErrno::kEINVAL },
        { "adopt a datagram socket", [&] { return adoptListener(dgram); }, DarwinErrno::kEINVAL },
        { "adopt an unconnected socket as connection", [&] {
              auto r = Connection::adopt(FileDescriptor::adopt(unbound));
              return r ? ErrorObject {} : std::move(r).error();
          }, DarwinErrno::kEINVAL },
        { "adopt a file", [&] { return adoptListener(file); }, DarwinErrno::kENOTSOCK },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ErrorObject e = c.attempt();
        EXPECT_TRUE(isPosixError(e, c.expected)) << errorObjectDescription(e);
    }
    // Closing removes the socket file we bound.
    (*replaced)->close();
    // Nothing is waited for in between, so the file has to be gone by the time close returns.
    EXPECT_FALSE(std::filesystem::exists(dir.file("stale")));
}

} // namespace
