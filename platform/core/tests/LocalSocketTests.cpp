// Local stream sockets against the kernel's own behaviour: what connect does when nobody listens or the
// listener's queue is full, what a half-close shows the peer, and that a write to a closed peer fails
// instead of killing the process.
#include "platform/core/Errors.h"
#include "platform/core/LocalSocket.h"
#include "platform/core/LogFormat.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qsx;
using namespace std::chrono_literals;

namespace {

// Copies the characters without a terminator, so request.size() below equals the number of
// characters sent.
std::vector<std::uint8_t> bytes(const std::string& text) { return { text.begin(), text.end() }; }

// Reads until the end of the stream; fails the test if the peer never ends it.
std::string readToEnd(const FileDescriptor& socket)
{
    std::string text;
    std::uint8_t buffer[256];
    for (;;) {
        // A failed read is expected here while the peer has sent nothing yet: the descriptor does
        // not block, so an empty socket shows up as EAGAIN.
        auto n = local::readSome(socket, buffer);
        if (!n) {
            EXPECT_TRUE(isPosixError(n.error(), DarwinErrno::kEAGAIN)) << errorObjectDescription(n.error());
            pollfd ready { socket.fd(), POLLIN, 0 };
            // Sleeps until the socket is readable or hung up, for at most 10 seconds. A time-out
            // (0) or a poll error (-1) leaves the loop for the failure below.
            if (::poll(&ready, 1, 10000) != 1)
                break;
            continue;
        }
        // Zero bytes is the end of the stream, which differs from "no data yet", reported as an
        // error above.
        if (*n == 0)
            return text;
        // The count is needed because the buffer has no terminator and may still hold bytes of an
        // earlier, longer read.
        text.append(reinterpret_cast<const char*>(buffer), *n);
    }
    ADD_FAILURE() << "no end of stream";
    return text;
}

class LocalSocketTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return m_dir.path() + "/" + name; }
    // GoogleTest builds a new fixture for each test, so equal socket names in two tests cannot
    // collide.
    qsx::testing::TempDir m_dir;
};

TEST_F(LocalSocketTest, ConnectFailsAsTheKernelSaysAndTimesOutOnAFullQueue)
{
    auto missing = local::connect(path("none.socket"), 100ms);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT));

    // The path field of a Unix socket address holds little more than 100 bytes, so 200 characters
    // cannot fit.
    EXPECT_FALSE(local::listen(std::string(200, 'x'))) << "a path longer than a socket address";
    {
        // Leaving this block closes the listener but leaves its socket file behind. That is why
        // the connect below expects ECONNREFUSED, not the ENOENT of a missing path.
        auto gone = local::listen(path("gone.socket"));
        ASSERT_TRUE(gone) << errorObjectDescription(gone.error());
    }
    auto refused = local::connect(path("gone.socket"), 100ms);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isPosixError(refused.error(), DarwinErrno::kECONNREFUSED));

    // A listener that never accepts: once its queue is full, a connect waits its time-out, then gives up.
    auto listener = local::listen(path("busy.socket"), 1);
    ASSERT_TRUE(listener) << errorObjectDescription(listener.error());
    // Keeps the connected clients open while the queue fills.
    std::vector<FileDescriptor> queued;
    Result<FileDescriptor> next = local::connect(path("busy.socket"), 50ms);
    // How many connections a backlog of 1 really admits is up to the kernel, so the loop runs to
    // the first failure instead of assuming a number. The bound of 16 ends the test if no connect
    // fails.
    for (int i = 0; next && i < 16; ++i) {
        queued.push_back(std::move(*next));
        next = local::connect(path("busy.socket"), 50ms);
    }
    ASSERT_FALSE(next) << "the queue never filled";
    EXPECT_TRUE(isPosixError(next.error(), DarwinErrno::kETIMEDOUT)) << errorObjectDescription(next.error());

    // Accepting makes room again.
    auto accepted = local::accept(*listener);
    ASSERT_TRUE(accepted) << errorObjectDescription(accepted.error());
    EXPECT_TRUE(local::connect(path("busy.socket"), 1s));
}

TEST_F(LocalSocketTest, AHalfCloseEndsTheStreamForThePeerWhileItCanStillAnswer)
{
    auto listener = local::listen(path("h.socket"));
    ASSERT_TRUE(listener);
    auto client = local::connect(path("h.socket"), 1s);
    ASSERT_TRUE(client) << errorObjectDescription(client.error());
    auto server = local::accept(*listener);
    ASSERT_TRUE(server);
    // Both ends belong to this process, so the peer's uid must be our own effective uid.
    EXPECT_EQ(*local::peerUid(*server), ::geteuid());

    // The only client has been accepted, so the queue is empty and accept must return at once with
    // EAGAIN instead of waiting.
    auto nothing = local::accept(*listener);
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(isPosixError(nothing.error(), DarwinErrno::kEAGAIN));

    const auto request = bytes("request");
    ASSERT_EQ(*local::writeSome(*client, request), request.size());
    // Closes only the client's sending direction. Without it readToEnd on the server would get
    // "request" and then wait until its poll times out; the client's receiving direction stays
    // open for the reply.
    ASSERT_TRUE(local::shutdownWrite(*client));
    EXPECT_EQ(readToEnd(*server), "request");
    const auto reply = bytes("reply");
    ASSERT_EQ(*local::writeSome(*server, reply), reply.size());
    ASSERT_TRUE(local::shutdownWrite(*server));
    EXPECT_EQ(readToEnd(*client), "reply");
}

TEST_F(LocalSocketTest, WritingToAClosedPeerFailsWithoutASignal)
{
    // The default action of SIGPIPE would end this test program.
    ASSERT_NE(std::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    auto listener = local::listen(path("p.socket"));
    ASSERT_TRUE(listener);
    auto client = local::connect(path("p.socket"), 1s);
    ASSERT_TRUE(client);
    {
        // The accepted end is closed when this block ends, before the write, so the write meets a
        // peer that is already gone.
        auto server = local::accept(*listener);
        ASSERT_TRUE(server);
    }
    const auto some = bytes("x");
    auto written = local::writeSome(*client, some);
    ASSERT_FALSE(written);
    EXPECT_TRUE(isPosixError(written.error(), DarwinErrno::kEPIPE)) << errorObjectDescription(written.error());
}

TEST_F(LocalSocketTest, ListenReplacesADeadListenersSocketButNotAFile)
{
    {
        auto first = local::listen(path("r.socket"));
        ASSERT_TRUE(first);
    }
    struct stat st { };
    // Proves that the dead listener left its socket file, so the second listen really has
    // something to replace.
    ASSERT_EQ(::lstat(path("r.socket").c_str(), &st), 0);
    auto second = local::listen(path("r.socket"));
    ASSERT_TRUE(second) << errorObjectDescription(second.error());
    EXPECT_TRUE(local::connect(path("r.socket"), 1s));

    // If creat fails it returns -1, and close(-1) fails too, so this one check covers both calls.
    ASSERT_TRUE(::close(::creat(path("file").c_str(), 0600)) == 0);
    auto onFile = local::listen(path("file"));
    ASSERT_FALSE(onFile);
    EXPECT_TRUE(isPosixError(onFile.error(), DarwinErrno::kEADDRINUSE));
}

} // namespace
