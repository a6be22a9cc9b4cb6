// The notification centre in-process, and across processes through its server.
#include "platform/services/notify/NotifyHost.h"
#include "platform/services/notify/NotifyServer.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

using namespace qsx;
using namespace qsx::notify;
using namespace std::chrono_literals;

namespace {

// Names seen by handlers, in the order they ran, with whether each ran on the queue it was given.
class Seen {
public:
    NotifyHandler handler(std::string label, dispatch::Queue queue)
    {
        return [this, label, queue](int) {
            std::lock_guard lock(m_mutex);
            m_names.push_back(label);
            if (!queue.isCurrent())
                m_wrongQueue = true;
            m_cv.notify_all();
        };
    }
    // Waits (generously; only a failure waits this long) until `count` names arrived.
    std::vector<std::string> waitFor(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, 30s, [&] { return m_names.size() >= count; });
        return m_names;
    }
    bool wrongQueue()
    {
        std::lock_guard lock(m_mutex);
        return m_wrongQueue;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_names;
    bool m_wrongQueue = false;
};

// ---- across processes (first in the file: the child is forked before any test made threads) ----

class NotifyServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_run.ok()); }
    qsx::testing::RunDirectory m_run;
};

// A child process: once it reads a byte from `in`, registers for `names` with its own client and writes
// each delivered name as a line to `out`, after writing "ready". It exits when `in` reaches end of file.
pid_t startListeningChild(std::vector<std::string> names, int& out, int& in)
{
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(up[0]);
        ::close(down[1]);
        char go;
        if (::read(down[0], &go, 1) != 1)
            ::_exit(3);
        auto client = makeNotifyClient();
        auto q = dispatch::Queue::serial("child-handlers");
        const int w = up[1];
        for (const auto& n : names) {
            int token;
            if (client->registerDispatch(n, &token, q, [w, n, q](int) {
                    std::string line = n + (q.isCurrent() ? "\n" : " (wrong queue)\n");
                    (void)!::write(w, line.data(), line.size());
                }) != NOTIFY_STATUS_OK)
                ::_exit(2);
        }
        (void)!::write(w, "ready\n", 6);
        char c;
        while (::read(down[0], &c, 1) > 0) { }
        ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    out = up[0];
    in = down[1];
    return pid;
}

std::string readLine(int fd)
{
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

TEST_F(NotifyServerTest, APostInOneProcessReachesHandlersInAnother)
{
    // Forked before any thread of this process exists.
    int fromChild = -1, toChild = -1;
    const pid_t child = startListeningChild({ "com.apple.system.loginwindow.logoutNoReturn", "com.apple.coregraphics.GUISessionUserChanged" },
                                            fromChild, toChild);
    ASSERT_GT(child, 0);

    auto host = std::make_shared<NotifyHost>();
    NotifyServer server(host);
    ASSERT_TRUE(server.resume());
    ASSERT_EQ(::write(toChild, "g", 1), 1);
    ASSERT_EQ(readLine(fromChild), "ready");

    // The machine's own posts (as the session host makes them) and a peer's post both reach the child.
    ASSERT_EQ(host->post("com.apple.system.loginwindow.logoutNoReturn"), NOTIFY_STATUS_OK);
    auto poster = makeNotifyClient();
    ASSERT_EQ(poster->post("com.example.nobody-listens"), NOTIFY_STATUS_OK);
    ASSERT_EQ(poster->post("com.apple.coregraphics.GUISessionUserChanged"), NOTIFY_STATUS_OK);
    ASSERT_EQ(host->post("com.apple.system.loginwindow.logoutNoReturn"), NOTIFY_STATUS_OK);

    EXPECT_EQ(readLine(fromChild), "com.apple.system.loginwindow.logoutNoReturn");
    EXPECT_EQ(readLine(fromChild), "com.apple.coregraphics.GUISessionUserChanged");
    EXPECT_EQ(readLine(fromChild), "com.apple.system.loginwindow.logoutNoReturn");

    ::close(toChild);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Nothing else was delivered (the unheard name in particular).
    EXPECT_EQ(readLine(fromChild), "");
    ::close(fromChild);
}

TEST_F(NotifyServerTest, ClientRegistrationOrderAndCancel)
{
    auto host = std::make_shared<NotifyHost>();
    NotifyServer server(host);
    ASSERT_TRUE(server.resume());
    auto listener = makeNotifyClient();
    auto poster = makeNotifyClient();
    Seen seen;
    auto q = dispatch::Queue::serial("handlers");
    int x = 0, y = 0;
    ASSERT_EQ(listener->registerDispatch("x", &x, q, seen.handler("x", q)), NOTIFY_STATUS_OK);
    ASSERT_EQ(listener->registerDispatch("y", &y, q, seen.handler("y", q)), NOTIFY_STATUS_OK);
    for (const char* n : { "y", "x", "x", "y" })
        ASSERT_EQ(poster->post(n), NOTIFY_STATUS_OK);
    EXPECT_EQ(seen.waitFor(4), (std::vector<std::string> { "y", "x", "x", "y" }));

    ASSERT_EQ(listener->cancel(x), NOTIFY_STATUS_OK);
    EXPECT_EQ(listener->cancel(x), NOTIFY_STATUS_INVALID_TOKEN);
    poster->post("x");
    poster->post("y");
    EXPECT_EQ(seen.waitFor(5), (std::vector<std::string> { "y", "x", "x", "y", "y" }));
    EXPECT_FALSE(seen.wrongQueue());
    EXPECT_EQ(poster->post(""), NOTIFY_STATUS_INVALID_NAME);
}

TEST_F(NotifyServerTest, NoServiceIsReported)
{
    auto client = makeNotifyClient("com.qsx.platform.notify-missing");
    int token = 0;
    EXPECT_EQ(client->post("a"), NOTIFY_STATUS_SERVER_NOT_FOUND);
    EXPECT_EQ(client->registerDispatch("a", &token, dispatch::Queue::serial("q"), [](int) { }), NOTIFY_STATUS_SERVER_NOT_FOUND);
}

// ---- the contract of every backend ----------------------------------------------------------------

// The backends under the one contract: the in-process host, and a client of a server over a host.
struct InProcess {
    std::shared_ptr<NotifyHost> host = std::make_shared<NotifyHost>();
    bool ok() const { return true; }
    std::shared_ptr<NotifyBackend> backend() { return host; }
};

struct ThroughServer {
    qsx::testing::RunDirectory run;
    std::shared_ptr<NotifyHost> host = std::make_shared<NotifyHost>();
    NotifyServer server { host };
    std::shared_ptr<NotifyBackend> client = makeNotifyClient();
    bool ok() { return run.ok() && server.resume().ok(); }
    std::shared_ptr<NotifyBackend> backend() { return client; }
};

template <typename Backend>
class NotifyContract : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_backend.ok()); }
    NotifyBackend& backend() { return *m_backend.backend(); }
    NotifyHost& host() { return *m_backend.host; }
    Backend m_backend;
};

using Backends = ::testing::Types<InProcess, ThroughServer>;
TYPED_TEST_SUITE(NotifyContract, Backends);

TYPED_TEST(NotifyContract, StatusesOfBadCalls)
{
    NotifyBackend& b = this->backend();
    auto q = dispatch::Queue::serial("t");
    int token = 0;
    struct Case {
        const char* what;
        std::uint32_t status;
        std::uint32_t expected;
    };
    const Case cases[] = {
        { "empty name", b.post(""), NOTIFY_STATUS_INVALID_NAME },
        { "overlong name", b.post(std::string(kMaxNameLength + 1, 'x')), NOTIFY_STATUS_INVALID_NAME },
        { "null token", b.registerDispatch("a", nullptr, q, [](int) { }), NOTIFY_STATUS_NULL_INPUT },
        { "no queue", b.registerDispatch("a", &token, dispatch::Queue(), [](int) { }), NOTIFY_STATUS_INVALID_REQUEST },
        { "no handler", b.registerDispatch("a", &token, q, {}), NOTIFY_STATUS_INVALID_REQUEST },
        { "unknown token", b.cancel(12345), NOTIFY_STATUS_INVALID_TOKEN },
        { "nobody registered", b.post("com.example.unheard"), NOTIFY_STATUS_OK },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, c.expected) << c.what;
    // Only accepted posts reach the host.
    EXPECT_EQ(this->host().posted(), (std::vector<std::string> { "com.example.unheard" }));
}

TYPED_TEST(NotifyContract, DeliversInOrderOnTheGivenQueueAndStopsAfterCancel)
{
    NotifyBackend& b = this->backend();
    Seen seen;
    auto q = dispatch::Queue::serial("handlers");
    int a = 0, c = 0;
    ASSERT_EQ(b.registerDispatch("a", &a, q, seen.handler("a", q)), NOTIFY_STATUS_OK);
    ASSERT_EQ(b.registerDispatch("b", &c, q, seen.handler("b", q)), NOTIFY_STATUS_OK);
    EXPECT_NE(a, c);
    // Posts by the backend's own process and by the machine (the host) alike.
    ASSERT_EQ(b.post("b"), NOTIFY_STATUS_OK);
    ASSERT_EQ(this->host().post("a"), NOTIFY_STATUS_OK);
    ASSERT_EQ(b.post("b"), NOTIFY_STATUS_OK);
    EXPECT_EQ(seen.waitFor(3), (std::vector<std::string> { "b", "a", "b" }));
    ASSERT_EQ(b.cancel(a), NOTIFY_STATUS_OK);
    EXPECT_EQ(b.cancel(a), NOTIFY_STATUS_INVALID_TOKEN);
    b.post("a");
    b.post("b");
    // "a" would have run before the last "b" on the same queue.
    EXPECT_EQ(seen.waitFor(4), (std::vector<std::string> { "b", "a", "b", "b" }));
    EXPECT_FALSE(seen.wrongQueue());
}

TEST(NotifyHost, ReservedNamesArePostedOnlyByRoot)
{
    NotifyHost host;
    EXPECT_EQ(host.postAs("com.apple.system.loginwindow.logoutNoReturn", 501), NOTIFY_STATUS_NOT_AUTHORIZED);
    EXPECT_EQ(host.postAs("com.apple.system.loginwindow.logoutNoReturn", 0), NOTIFY_STATUS_OK);
    EXPECT_EQ(host.postAs("com.tessaril.apfs.quiescor.statuschanged", 501), NOTIFY_STATUS_OK);
    EXPECT_EQ(host.posted(),
        (std::vector<std::string> { "com.apple.system.loginwindow.logoutNoReturn", "com.tessaril.apfs.quiescor.statuschanged" }));
}

} // namespace
