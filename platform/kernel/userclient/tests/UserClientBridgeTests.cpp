// User clients through the bridge, as user processes reach them: the caller's identity as the kernel
// sees it, the method-table checks, one user client per open, and clientDied for a process that dies.
// The test process itself is a root caller; other callers are child processes running
// UserClientTestClient, started as root or as uid 501.
#include "platform/iokit/IOKitLib.h"
#include "platform/ipc/Connection.h"
#include "platform/kernel/userclient/BridgeProtocol.h"
#include "platform/kernel/userclient/tests/TestKernel.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qsx;
using namespace qsx::testing;

namespace {

// A UserClientTestClient started as `uid`, with a pipe from its output and one to its input.
class ClientProcess {
public:
    ClientProcess(uid_t uid, const char* command)
    {
        int out[2], in[2];
        // Close-on-exec keeps the raw pipe ends out of the program. It is left with only the
        // copies that dup2 puts at 0 and 1, since dup2 clears the flag on them. If a client
        // inherited in[1], its read of standard input could never reach the end.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            // The program drops to `uid` itself, once it is loaded: the build tree may lie in a folder
            // only root may enter, and the user's process must still reach the kernel as that user.
            const std::string as = std::to_string(uid);
            ::execl(QSX_UC_TEST_CLIENT, QSX_UC_TEST_CLIENT, command, as.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        // The parent has just closed its copies of the child's ends. With out[1] still open here,
        // line() would block instead of seeing the end of the output once the child has exited.
        m_out = out[0];
        m_in = in[1];
    }
    ~ClientProcess()
    {
        if (m_in >= 0)
            ::close(m_in);
        // The check matters beyond a failed start: kill() leaves -1 here, and signalling pid -1
        // would reach every process the caller may signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }

    pid_t pid() const { return m_pid; }

    // The next line of its output ("" at its end).
    std::string line()
    {
        // Reads byte by byte so that nothing past the newline is taken from the pipe and the next
        // call starts at the next line. It blocks until the client writes or exits, and an empty
        // line also gives "".
        std::string text;
        char c;
        while (::read(m_out, &c, 1) == 1 && c != '\n')
            text += c;
        return text;
    }

    // Reaps the child as well, then forgets the pid so that the destructor does not signal it
    // again. Callers that still need the pid must copy it first.
    void kill()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1, m_in = -1;
};

// Each test gets its own folder, socket and kernel, which is what lets the tests expect exact
// event counts.
class UserClientBridge : public ::testing::Test {
protected:
    // The member initialisers have already started the kernel, so this only checks the result. A
    // fatal failure here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        // Other users reach the socket in it.
        ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
        ASSERT_TRUE(m_kernel.ok());
    }

    // Failures are recorded without stopping the test, since a function that returns a value
    // cannot use ASSERT; callers check for 0 themselves. The matching dictionary needs no release,
    // because IOServiceGetMatchingService consumes it.
    io_connect_t open()
    {
        io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("BridgeTestService"));
        EXPECT_NE(service, 0u);
        io_connect_t connect = 0;
        EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnSuccess);
        IOObjectRelease(service);
        return connect;
    }

    std::uint64_t serial(io_connect_t connect)
    {
        std::uint64_t out = 0;
        // Goes in as the room in `out`, and comes back as the number of scalars returned.
        std::uint32_t count = 1;
        EXPECT_EQ(IOConnectCallScalarMethod(connect, kClientSerial, nullptr, 0, &out, &count), kIOReturnSuccess);
        return out;
    }

    // The order of these members matters: the socket path is built from the folder, and the
    // variable is set before the kernel starts. Child processes inherit the variable, so a
    // ClientProcess finds this test's kernel.
    TempDir m_dir;
    std::string m_socket = m_dir.path() + "/kernel";
    ScopedEnv m_env { "QSX_KERNEL_SOCKET", m_socket };
    TestKernel m_kernel { m_socket };
};

} // namespace

TEST_F(UserClientBridge, TheKernelSeesTheCallersUidAndOnlyRootHoldsTheAdministratorPrivilege)
{
    struct Case {
        uid_t uid;
        const char* root;
    };
    // The client sends 41 to the root-only method, so root gets status 0 and 42. For uid 501 the
    // call is refused and the client's answer stays at its initial 0.
    const Case cases[] = {
        { 0, "root 0x0 42" },
        { 501, "root 0xe00002c1 0" },
    };
    for (const Case& c : cases) {
        ClientProcess client(c.uid, "report");
        EXPECT_EQ(client.line(), "uid " + std::to_string(c.uid));
        EXPECT_EQ(client.line(), c.root) << "uid " << c.uid;
        const std::string serialLine = client.line();
        // rfind from position 0 matches only at the start of the line. This must be fatal, because
        // the substr(7) and stoull below throw on a line without the seven-character prefix and a
        // number: "serial 12" gives 12.
        ASSERT_EQ(serialLine.rfind("serial ", 0), 0u) << serialLine;
        EXPECT_EQ(client.line(), "closed 0x0");
        const std::uint64_t serial = std::stoull(serialLine.substr(7));
        // The event is polled for, because the client's output does not show when the kernel's
        // record can be seen here.
        EXPECT_TRUE(waitUntil([&] { return m_kernel.count("close", client.pid()) == 1; }));
        EXPECT_EQ(m_kernel.count("died", client.pid()), 0u) << "a closed connection does not die";
        bool closedItsOwn = false;
        // Ties the serial the client printed to the close event of the same pid, so another
        // client's close cannot satisfy the check.
        for (const UserClientEvent& e : m_kernel.events())
            closedItsOwn = closedItsOwn || (e.kind == "close" && e.pid == client.pid() && e.serial == serial);
        EXPECT_TRUE(closedItsOwn);
    }
}

TEST_F(UserClientBridge, CallsThatDoNotFitTheMethodTableAreRefused)
{
    io_connect_t connect = open();
    ASSERT_NE(connect, 0u);
    struct Case {
        const char* what;
        std::uint32_t selector;
        std::uint32_t scalarsIn;
        std::size_t structIn;
        std::uint32_t scalarsOut;
        std::size_t structOut;
        IOReturn expected;
    };
    // 16384 bytes is the largest structure accepted in either direction, and 16385 the first
    // refused. The 64-byte echo into 8 bytes passes the table, whose sizes are variable there, so
    // the method itself answers with kIOReturnNoSpace.
    const Case cases[] = {
        { "exact structures", kExactStruct, 0, 16, 0, 16, kIOReturnSuccess },
        { "structure in one byte short", kExactStruct, 0, 15, 0, 16, kIOReturnBadArgument },
        { "structure out one byte long", kExactStruct, 0, 16, 0, 17, kIOReturnBadArgument },
        { "a scalar too many for an exact method", kExactStruct, 1, 16, 0, 16, kIOReturnBadArgument },
        { "variable structures, empty", kEchoStruct, 0, 0, 0, 0, kIOReturnSuccess },
        { "variable structures, 16 KiB", kEchoStruct, 0, 16384, 0, 16384, kIOReturnSuccess },
        { "variable structures, the method's own refusal", kEchoStruct, 0, 64, 0, 8, kIOReturnNoSpace },
        { "scalar out missing", kCallerUid, 0, 0, 0, 0, kIOReturnBadArgument },
        { "scalar out one too many", kCallerUid, 0, 0, 2, 0, kIOReturnBadArgument },
        { "scalar in missing", kRootOnly, 0, 0, 1, 0, kIOReturnBadArgument },
        { "17 scalars in", kRootOnly, 17, 0, 1, 0, kIOReturnBadArgument },
        { "structure in past 16 KiB", kEchoStruct, 0, 16385, 0, 16384, kIOReturnBadArgument },
        { "structure out past 16 KiB", kEchoStruct, 0, 0, 0, 16385, kIOReturnBadArgument },
        { "a selector with no method", 99, 0, 0, 0, 0, kIOReturnUnsupported },
    };
    for (const Case& c : cases) {
        // The output buffers hold at least one element, so their pointers are valid even when the
        // capacity passed is 0.
        std::vector<std::uint64_t> in(c.scalarsIn, 41), out(std::max<std::uint32_t>(c.scalarsOut, 1), 0);
        // The 0xEE filler keeps an output that was never written from passing as zeros.
        std::vector<std::uint8_t> structIn(c.structIn), structOut(std::max<std::size_t>(c.structOut, 1), 0xEE);
        for (std::size_t i = 0; i < structIn.size(); ++i)
            structIn[i] = static_cast<std::uint8_t>(i * 7);
        // Both sizes are read as capacity and overwritten with what was produced, so each call
        // needs fresh copies.
        std::uint32_t outCount = c.scalarsOut;
        std::size_t outSize = c.structOut;
        const IOReturn status = IOConnectCallMethod(connect, c.selector, in.data(), c.scalarsIn, structIn.data(), c.structIn,
            out.data(), &outCount, structOut.data(), &outSize);
        EXPECT_EQ(status, c.expected) << c.what;
        if (status != kIOReturnSuccess)
            continue;
        if (c.selector == kExactStruct) {
            ASSERT_EQ(outSize, 16u) << c.what;
            // With input bytes of i * 7, output byte 0 must be 105 (15 * 7) and output byte 15
            // must be 0.
            for (std::size_t i = 0; i < 16; ++i)
                EXPECT_EQ(structOut[i], structIn[15 - i]) << c.what << " byte " << i;
        } else if (c.selector == kEchoStruct) {
            ASSERT_EQ(outSize, c.structIn) << c.what;
            EXPECT_TRUE(std::equal(structIn.begin(), structIn.end(), structOut.begin())) << c.what;
        }
    }
    EXPECT_EQ(IOServiceClose(connect), kIOReturnSuccess);
    std::uint64_t out = 0;
    std::uint32_t count = 1;
    // One scalar out is the right shape for this method, so only the closed connection can cause
    // the refusal.
    EXPECT_EQ(IOConnectCallScalarMethod(connect, kCallerUid, nullptr, 0, &out, &count), kIOReturnBadArgument)
        << "a closed connection";
}

TEST_F(UserClientBridge, EachOpenHasAUserClientOfItsOwn)
{
    io_connect_t first = open(), second = open();
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    const std::uint64_t a = serial(first), b = serial(second);
    EXPECT_NE(a, b);
    // Checked without waiting: the test relies on "init" being recorded before the open returns,
    // and below on "close" being recorded before IOServiceClose returns.
    EXPECT_EQ(m_kernel.count("init", ::getpid()), 2u);

    EXPECT_EQ(IOServiceClose(first), kIOReturnSuccess);
    EXPECT_EQ(serial(second), b) << "closing one connection leaves the other's user client";
    const auto events = m_kernel.events();
    // Fatal, so that the loop below has exactly one close event to compare and cannot pass by
    // finding none.
    ASSERT_EQ(m_kernel.count("close", ::getpid()), 1u);
    for (const UserClientEvent& e : events)
        if (e.kind == "close")
            EXPECT_EQ(e.serial, a);
    EXPECT_EQ(IOServiceClose(second), kIOReturnSuccess);
    EXPECT_EQ(m_kernel.count("close", ::getpid()), 2u);
    EXPECT_EQ(m_kernel.count("died", ::getpid()), 0u);
    EXPECT_TRUE(waitUntil([&] { return m_kernel.liveUserClients() == 0; })) << "closed user clients are freed";
}

TEST_F(UserClientBridge, AKilledProcessesUserClientsDie)
{
    // This client waits on its standard input, whose write end the ClientProcess holds, so both
    // connections stay open until it is killed.
    ClientProcess client(501, "hold");
    std::istringstream line(client.line());
    std::string word;
    std::uint64_t a = 0, b = 0;
    line >> word >> a >> b;
    ASSERT_EQ(word, "serial");
    ASSERT_NE(a, b);
    // Copied now because kill() resets the pid to -1.
    const pid_t pid = client.pid();
    EXPECT_EQ(m_kernel.count("died", pid), 0u);
    client.kill();
    // The client never closes its connections, so the kernel has to notice the death itself, once
    // for each of the two.
    ASSERT_TRUE(waitUntil([&] { return m_kernel.count("died", pid) == 2; }));
    std::vector<std::uint64_t> died;
    for (const UserClientEvent& e : m_kernel.events())
        if (e.kind == "died" && e.pid == pid)
            died.push_back(e.serial);
    // The two may die in either order, so both sides are compared sorted.
    std::sort(died.begin(), died.end());
    EXPECT_EQ(died, (std::vector<std::uint64_t> { std::min(a, b), std::max(a, b) }));
    EXPECT_TRUE(waitUntil([&] { return m_kernel.liveUserClients() == 0; })) << "dead user clients are freed";
}

// A peer that speaks the protocol itself, past what the user side would send.
TEST_F(UserClientBridge, ARawPeerPastTheLimitsIsRefusedAndOneWithoutRequestIdsIsDisconnected)
{
    // Filled by the connection's callbacks while the test thread polls, hence the mutex and the
    // atomic. It is declared before the connection because the callbacks hold references to it.
    struct Inbox {
        std::mutex mutex;
        std::map<std::uint64_t, bridge::Reply> replies;
        std::atomic<bool> closed { false };
    } inbox;
    auto connection = ipc::Connection::connect(m_socket);
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->start(
        dispatch::Queue::serial("test.raw"),
        [&inbox](Value message) {
            if (auto reply = bridge::decodeReply(message)) {
                std::lock_guard lock(inbox.mutex);
                inbox.replies[reply->id] = *reply;
            }
        },
        [&inbox](const ipc::CloseEvent&) { inbox.closed = true; }));
    // Waits for the reply with this id, whatever order replies arrive in. On a timeout it returns
    // a kIOReturnError reply, so the caller's comparison fails instead of an empty optional being
    // read.
    auto reply = [&](std::uint64_t id) {
        std::optional<bridge::Reply> found;
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard lock(inbox.mutex);
            auto it = inbox.replies.find(id);
            if (it != inbox.replies.end())
                found = it->second;
            return found.has_value();
        })) << "no reply to " << id;
        return found.value_or(bridge::Reply { id, kIOReturnError, {} });
    };

    ASSERT_TRUE((*connection)->send(bridge::encodeRequest({ 1, bridge::OpenRequest { m_kernel.serviceID(), 0 } })));
    const bridge::Reply opened = reply(1);
    ASSERT_EQ(opened.status, kIOReturnSuccess);
    const std::uint64_t userClient = bridge::unsignedField(opened.results, "connection").value_or(0);

    bridge::CallRequest huge;
    huge.connection = userClient;
    huge.selector = kEchoStruct;
    huge.structOutputCapacity = 0xFFFFFFFFu;
    bridge::CallRequest many = huge;
    // Back to 0, so the output capacity copied from `huge` cannot be what gets this request
    // refused.
    many.structOutputCapacity = 0;
    many.scalars.assign(bridge::kMaxScalars + 1, 1);
    ASSERT_TRUE((*connection)->send(bridge::encodeRequest({ 2, huge })));
    ASSERT_TRUE((*connection)->send(bridge::encodeRequest({ 3, many })));
    // Unknown as it is, this request carries an id, so it gets a reply and the connection
    // survives.
    ASSERT_TRUE((*connection)->send(Value(Dictionary { { "id", 4u }, { "op", "reboot" } })));
    EXPECT_EQ(reply(2).status, kIOReturnBadArgument) << "4 GiB of output asked for";
    EXPECT_EQ(reply(3).status, kIOReturnBadArgument) << "17 scalars";
    EXPECT_EQ(reply(4).status, kIOReturnUnsupported) << "an unknown request";
    EXPECT_EQ(m_kernel.count("died", ::getpid()), 0u);

    // A request that cannot be answered ends the connection, and its user client with it.
    ASSERT_TRUE((*connection)->send(Value(Dictionary { { "op", "call" } })));
    // The kernel closes its end first, then the user client opened by request 1 must die without
    // any close call.
    EXPECT_TRUE(waitUntil([&] { return inbox.closed.load(); }));
    EXPECT_TRUE(waitUntil([&] { return m_kernel.count("died", ::getpid()) == 1; }));

    // Other processes are served as before.
    ClientProcess other(0, "report");
    EXPECT_EQ(other.line(), "uid 0");
}
