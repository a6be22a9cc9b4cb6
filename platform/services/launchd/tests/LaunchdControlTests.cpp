// Machine control, the same contract in-process and through platformd's launchd service: the server
// runs here on a fake machine, the client talks to it through the real socket, and another user is this
// program started again as a child (QSX_LAUNCHD_TEST_CHILD) that drops root first.
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/core/LogCapture.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/services/launchd/LaunchdControl.h"
#include "platform/services/launchd/LaunchdServer.h"
#include "platform/services/sessions/Utmpx.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

using namespace qsx;
using namespace qsx::launchd;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;

template <typename T>
std::string outcome(const Result<T>& r)
{
    return r ? std::string("ok") : r.error().domain + " " + std::to_string(r.error().code);
}

// What another user is told, one line per request.
std::vector<std::string> askEverything(MachineControl& control)
{
    return { "restart " + outcome(control.restart(false)), "restart and wait " + outcome(control.restart(true)),
        "shutdown " + outcome(control.shutdown()), "status " + outcome(control.status()),
        "console restart " + outcome(control.restartFromConsoleUser()) };
}

const bool g_isChild = [] {
    if (!std::getenv("QSX_LAUNCHD_TEST_CHILD"))
        return false;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        std::_Exit(3);
    for (const auto& line : askEverything(*makeControlClient()))
        std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    std::_Exit(0);
}();

// A machine whose restarts can be held at their start, recording what it was asked in order.
class FakeMachine final : public ControlledMachine {
public:
    std::int64_t generation() const override
    {
        std::lock_guard lock(m_mutex);
        return m_generation;
    }
    Dictionary status() const override
    {
        std::lock_guard lock(m_mutex);
        return { { "BootGeneration", m_generation },
            { "Jobs", Array { Dictionary { { "Label", "com.example.d" }, { "PID", std::int64_t(42) }, { "Runs", m_generation } } } } };
    }
    Result<void> restart() override
    {
        std::unique_lock lock(m_mutex);
        m_calls.push_back("restart");
        m_mostAtOnce = std::max(m_mostAtOnce, ++m_running);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held; });
        --m_running;
        m_changed.notify_all();
        if (auto failure = std::exchange(m_failure, std::nullopt))
            return *failure;
        ++m_generation;
        return {};
    }
    void shutdown() override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("shutdown");
        m_changed.notify_all();
    }

    // The next restart cannot boot again.
    void failNextRestart(ErrorObject why)
    {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(why);
    }
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    int mostAtOnce() const
    {
        std::lock_guard lock(m_mutex);
        return m_mostAtOnce;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::int64_t m_generation = 1;
    bool m_held = false;
    int m_running = 0;
    int m_mostAtOnce = 0;
    std::vector<std::string> m_calls;
    std::optional<ErrorObject> m_failure;
};

// ---- the two sides of the contract ---------------------------------------------------------------

struct InProcess {
    std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
    std::shared_ptr<ControlHost> host = std::make_shared<ControlHost>(machine);

    bool start() { return true; }
    MachineControl& control() { return *host; }

    std::vector<std::string> askAsAnotherUser()
    {
        auto restartAs = [&](bool wait) {
            std::promise<Result<std::int64_t>> answered;
            host->restartAs(kNobody, wait, [&](Result<std::int64_t> r) { answered.set_value(std::move(r)); });
            return answered.get_future().get();
        };
        return { "restart " + outcome(restartAs(false)), "restart and wait " + outcome(restartAs(true)),
            "shutdown " + outcome(host->shutdownAs(kNobody)), "status " + outcome(host->status()),
            "console restart " + outcome(host->restartFromConsoleUserAs(kNobody)) };
    }
};

struct ThroughServer {
    qsx::testing::RunDirectory run;
    std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
    std::shared_ptr<ControlHost> host = std::make_shared<ControlHost>(machine);
    std::unique_ptr<LaunchdServer> server;
    std::shared_ptr<MachineControl> client = makeControlClient();

    bool start()
    {
        if (!run.ok() || ::chmod(run.path().c_str(), 0755) != 0) // the other user reaches the system domain too
            return false;
        server = std::make_unique<LaunchdServer>(host);
        return server->resume().ok();
    }
    MachineControl& control() { return *client; }

    std::vector<std::string> askAsAnotherUser()
    {
        qsx::testing::ScopedEnv child("QSX_LAUNCHD_TEST_CHILD", "1");
        qsx::testing::PipedChild asker("/proc/self/exe");
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = ::read(asker.output(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        std::vector<std::string> lines;
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
};

template <typename Side>
class LaunchdControlContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root controls the machine";
        ASSERT_TRUE(side.start());
    }
    // A failed test may leave a restart held on the host's queue.
    void TearDown() override { side.machine->release(); }
    MachineControl& control() { return side.control(); }
    FakeMachine& machine() { return *side.machine; }

    Side side;
};

using Sides = ::testing::Types<InProcess, ThroughServer>;
TYPED_TEST_SUITE(LaunchdControlContract, Sides);

TYPED_TEST(LaunchdControlContract, StatusIsTheMachines)
{
    auto status = this->control().status();
    ASSERT_TRUE(status.ok()) << errorObjectDescription(status.error());
    EXPECT_EQ(Value(*status), Value(this->machine().status()));
}

// A restart answers the generation it ends: at once, while the machine is still restarting, unless the
// caller waits; then only once the new boot is there.
TYPED_TEST(LaunchdControlContract, RestartAnswersTheEndingGenerationWhenAskedTo)
{
    this->machine().hold();
    auto ending = this->control().restart(false);
    ASSERT_TRUE(ending.ok()) << errorObjectDescription(ending.error());
    EXPECT_EQ(*ending, 1);
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return this->machine().calls().size() == 1; }));
    EXPECT_EQ(this->machine().generation(), 1);
    this->machine().release();
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return this->machine().generation() == 2; }));

    this->machine().hold();
    auto waiting = std::async(std::launch::async, [&] { return this->control().restart(true); });
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return this->machine().calls().size() == 2; }));
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "answered before the new boot";
    this->machine().release();
    auto waited = waiting.get();
    ASSERT_TRUE(waited.ok()) << errorObjectDescription(waited.error());
    EXPECT_EQ(*waited, 2);
    EXPECT_EQ(this->machine().generation(), 3);
}

// A restart that cannot boot again is a failure with the machine's reason for the caller who waits,
// never the generation it ended; the machine is then shut down. A caller who does not wait was
// answered at once and is not told otherwise.
TYPED_TEST(LaunchdControlContract, ARestartThatCannotBootAgainFailsAndShutsTheMachineDown)
{
    const ErrorObject why = posixError(DarwinErrno::kEIO, "the Data volume did not mount");
    this->machine().failNextRestart(why);
    auto waited = this->control().restart(true);
    ASSERT_FALSE(waited.ok()) << "a failed restart answered generation " << *waited;
    EXPECT_EQ(waited.error().domain, why.domain);
    EXPECT_EQ(waited.error().code, why.code);
    EXPECT_EQ(errorObjectDescription(waited.error()), errorObjectDescription(why));
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return this->machine().calls().size() == 2; }));
    EXPECT_EQ(this->machine().calls(), (std::vector<std::string> { "restart", "shutdown" }));
    EXPECT_EQ(this->machine().generation(), 1);

    this->machine().failNextRestart(why);
    auto unwaited = this->control().restart(false);
    ASSERT_TRUE(unwaited.ok()) << errorObjectDescription(unwaited.error());
    EXPECT_EQ(*unwaited, 1);
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return this->machine().calls().size() == 4; }));
    EXPECT_EQ(this->machine().calls().back(), "shutdown");
}

// Restarts and shutdowns run one at a time, in the order asked; a shutdown answers once queued.
TYPED_TEST(LaunchdControlContract, RequestsRunOneAtATimeInOrder)
{
    this->machine().hold();
    ASSERT_TRUE(this->control().restart(false).ok());
    ASSERT_TRUE(this->control().restart(false).ok());
    auto shutdown = this->control().shutdown();
    ASSERT_TRUE(shutdown.ok()) << errorObjectDescription(shutdown.error());
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return this->machine().calls().size() == 1; }));
    this->machine().release();
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return this->machine().calls().size() == 3; }));
    EXPECT_EQ(this->machine().calls(), (std::vector<std::string> { "restart", "restart", "shutdown" }));
    EXPECT_EQ(this->machine().mostAtOnce(), 1);
}

// Anyone else (here a user without a console session) is refused restart and shutdown (EPERM) and
// leaves the machine alone; the status is open.
TYPED_TEST(LaunchdControlContract, OnlyRootRestartsOrShutsDown)
{
    const std::string eperm = std::string(kPOSIXErrorDomain) + " " + std::to_string(static_cast<int>(DarwinErrno::kEPERM));
    EXPECT_EQ(this->side.askAsAnotherUser(),
        (std::vector<std::string> { "restart " + eperm, "restart and wait " + eperm, "shutdown " + eperm, "status ok",
            "console restart " + eperm }));
    EXPECT_TRUE(this->machine().calls().empty());
    EXPECT_EQ(this->machine().generation(), 1);
}

// Root's own console-user restart: answered at once, the restart runs afterwards.
TYPED_TEST(LaunchdControlContract, ConsoleUserRestartByRootDoesNotWait)
{
    this->machine().hold();
    auto asked = this->control().restartFromConsoleUser();
    ASSERT_TRUE(asked.ok()) << errorObjectDescription(asked.error());
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return this->machine().calls().size() == 1; }));
    EXPECT_EQ(this->machine().generation(), 1);
    this->machine().release();
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return this->machine().generation() == 2; }));
}

// An application's restart request: the user logged in at the console may ask, a user logged in
// elsewhere or not at all may not, and neither may a uid whose console record names another user.
TEST(LaunchdConsoleUserRestart, AcceptedFromTheConsoleUserOnly)
{
    qsx::testing::MachineRoot root;
    ASSERT_TRUE(root.ok());
    directory::Directory::setHashIterationsForTesting(1);
    auto anna = directory::Directory::addUser("anna", "Anna", "pw", true);
    auto bob = directory::Directory::addUser("bob", "Bob", "pw", false);
    auto carol = directory::Directory::addUser("carol", "Carol", "pw", false);
    ASSERT_TRUE(anna && bob && carol);
    ASSERT_TRUE(sessions::pututxline({ sessions::USER_PROCESS, "anna", "cons", "console", 100, "", {} }));
    ASSERT_TRUE(sessions::pututxline({ sessions::USER_PROCESS, "bob", "s000", "ttys000", 101, "", {} }));
    // A console record of a user who no longer exists stands for no uid.
    ASSERT_TRUE(sessions::pututxline({ sessions::USER_PROCESS, "dave", "con2", "Console", 102, "", {} }));

    struct Case {
        const char* who;
        uid_t uid;
        bool accepted;
    };
    const Case cases[] = {
        { "root", 0, true },
        { "anna", *anna, true },
        { "bob", *bob, false },
        { "carol", *carol, false },
        { "an unknown uid", 4242, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        auto machine = std::make_shared<FakeMachine>();
        ControlHost host(machine);
        CaptureSink log;
        log.install();
        CaptureSink::Filter requested;
        requested.text = "restart requested";
        auto answer = host.restartFromConsoleUserAs(c.uid);
        const std::string line = std::string("restart requested by ") + c.who + " (uid " + std::to_string(c.uid) + ")";
        if (c.accepted) {
            ASSERT_TRUE(answer.ok()) << errorObjectDescription(answer.error());
            ASSERT_TRUE(qsx::testing::waitUntil([&] { return machine->generation() == 2; }));
            auto logged = log.records(requested);
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].message, line);
            EXPECT_EQ(logged[0].subsystem, "com.qsx.platform.launchd");
        } else {
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error().domain, kPOSIXErrorDomain);
            EXPECT_EQ(answer.error().code, static_cast<int>(DarwinErrno::kEPERM));
            EXPECT_TRUE(log.records(requested).empty());
            EXPECT_TRUE(machine->calls().empty());
        }
    }
}

// Without platformd, the tools hear that the service is not there, at once.
TEST(LaunchdControlClient, ServiceNotServedIsTheConnectionsError)
{
    qsx::testing::RunDirectory run;
    ASSERT_TRUE(run.ok());
    for (auto result : { outcome(requestRestart(false)), outcome(requestShutdown()), outcome(machineStatus()),
             outcome(requestRestartFromConsoleUser()) })
        EXPECT_EQ(result, std::string(kCocoaErrorDomain) + " " + std::to_string(static_cast<int>(CocoaError::XPCConnectionInvalid)));
}

} // namespace
