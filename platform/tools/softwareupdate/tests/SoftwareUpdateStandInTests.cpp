// The softwareupdate stand-in restarts the machine after a successful install asked to restart, and
// only then. platformd's launchd service runs here on a machine that only records what it is asked;
// the stand-in is the built program, run as a child that finds the service through QSX_RUN_DIR.
#include "platform/core/Errors.h"
#include "platform/core/LogFormat.h"
#include "platform/services/launchd/LaunchdControl.h"
#include "platform/services/launchd/LaunchdServer.h"
#include "platform/testing/TestSupport.h"
#include "platform/tools/common/ToolStandIn.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::launchd;

namespace {

// Records what it is asked; a restart stops the stand-in that asked for it with SIGTERM, as platformd's
// stops every job's process group, before the stand-in may have heard the answer.
class RecordingMachine final : public ControlledMachine {
public:
    std::int64_t generation() const override
    {
        std::lock_guard lock(m_mutex);
        return m_generation;
    }
    Dictionary status() const override { return { { "BootGeneration", generation() }, { "Jobs", Array {} } }; }
    Result<void> restart() override
    {
        std::unique_lock lock(m_mutex);
        m_calls.push_back("restart");
        ++m_generation;
        // The host carries a restart out after answering, so it may come while the call is being
        // started (wait for its pid), while it runs (stop it), or after it ended (nothing to stop).
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_caller != kCallStarting; });
        if (m_caller > 0)
            ::kill(m_caller, SIGTERM);
        return {};
    }
    // A call is being started; its pid follows with setCaller.
    void callStarting() { setCaller(kCallStarting); }
    // The stand-in running now (0: none); it is not reaped while set, so the pid is never another's.
    void setCaller(pid_t pid)
    {
        std::lock_guard lock(m_mutex);
        m_caller = pid;
        m_changed.notify_all();
    }
    void shutdown() override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("shutdown");
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    static constexpr pid_t kCallStarting = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    pid_t m_caller = 0;
    std::int64_t m_generation = 1;
    std::vector<std::string> m_calls;
};

Value dict(Dictionary d) { return Value(std::move(d)); }

// "exit N" or "signal N".
std::string ending(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

class SoftwareUpdateStandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root restarts the machine";
        ASSERT_TRUE(run.ok() && state.ok());
    }

    void serve()
    {
        server = std::make_unique<LaunchdServer>(host);
        auto resumed = server->resume();
        ASSERT_TRUE(resumed.ok()) << errorObjectDescription(resumed.error());
    }

    std::string call(const std::vector<std::string>& arguments)
    {
        qsx::testing::ScopedEnv machineState("QSX_MACHINE_STATE", state.path());
        machine->callStarting();
        qsx::testing::PipedChild child(QSX_SOFTWAREUPDATE, arguments);
        machine->setCaller(child.pid());
        siginfo_t ended {};
        EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &ended, WEXITED | WNOWAIT), 0);
        machine->setCaller(0);
        return ending(child.wait());
    }

    // What the machine was asked since the last look: the host runs requests one at a time in the
    // order asked, so once a shutdown asked now has been carried out, every restart the call asked
    // for is in the list.
    std::vector<std::string> askedSinceLastLook()
    {
        EXPECT_TRUE(host->shutdown().ok());
        EXPECT_TRUE(qsx::testing::waitUntil([&] { return machine->calls().size() > m_seen && machine->calls().back() == "shutdown"; }));
        auto calls = machine->calls();
        std::vector<std::string> fresh(calls.begin() + static_cast<long>(m_seen), calls.end() - 1);
        m_seen = calls.size();
        return fresh;
    }

    qsx::testing::RunDirectory run;
    qsx::testing::TempDir state;
    std::shared_ptr<RecordingMachine> machine = std::make_shared<RecordingMachine>();
    std::shared_ptr<ControlHost> host = std::make_shared<ControlHost>(machine);
    std::unique_ptr<LaunchdServer> server;

private:
    std::size_t m_seen = 0;
};

TEST_F(SoftwareUpdateStandInTest, ASuccessfulInstallAskedToRestartRestartsTheMachine)
{
    serve();
    const Value succeeds = dict({ { "stdout", "Installing macOS Update\nDone.\n" }, { "exit", 0 } });
    const Value fails = dict({ { "stderr", "Install failed\n" }, { "exit", 1 } });
    const Value killed = dict({ { "signal", "SIGINT" } });
    const Value succeedsAlone = dict({ { "exit", 0 }, { "after", false } });
    const Value noAnswer = dict({});
    struct Case {
        const char* what;
        Value script; // answers every call; nil: no script
        std::vector<std::string> arguments;
        std::string ending;
        std::vector<std::string> asked;
    };
    const std::vector<std::string> restart { "restart" };
    const std::vector<Case> cases = {
        { "unscripted install with restart", Value(), { "--install", "Update-1.0", "--restart" }, "exit 0", restart },
        { "unscripted install without restart", Value(), { "--install", "Update-1.0" }, "exit 0", {} },
        { "list with restart", Value(), { "--list", "--restart" }, "exit 0", {} },
        { "download", Value(), { "--download", "Update-1.0" }, "exit 0", {} },
        { "script with no answer", noAnswer, { "--install", "Update-1.0", "--restart" }, "exit 0", restart },
        { "scripted success", succeeds, { "--install", "Update-1.0", "--restart" }, "exit 0", restart },
        { "scripted success, two updates", succeeds, { "--install", "A-1", "B-2", "--restart" }, "exit 0", restart },
        { "scripted success without restart", succeeds, { "--install", "Update-1.0" }, "exit 0", {} },
        { "scripted failure", fails, { "--install", "Update-1.0", "--restart" }, "exit 1", {} },
        { "scripted kill", killed, { "--install", "Update-1.0", "--restart" }, "signal 2", {} },
        { "scripted success that is the whole call", succeedsAlone, { "--install", "Update-1.0", "--restart" }, "exit 0", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(tools::setToolScript(state.path(), "softwareupdate", c.script).ok());
        EXPECT_EQ(call(c.arguments), c.ending);
        EXPECT_EQ(askedSinceLastLook(), c.asked);
        auto records = tools::readToolRecords(state.path(), "softwareupdate");
        ASSERT_TRUE(records.ok());
        ASSERT_FALSE(records->empty());
        EXPECT_EQ(records->back().arguments, c.arguments) << "every call is recorded";
    }
}

// Without platformd to restart the machine the install is no success, though its updates went in.
TEST_F(SoftwareUpdateStandInTest, AnInstallWhoseRestartIsNotCarriedOutFails)
{
    EXPECT_EQ(call({ "--install", "Update-1.0", "--restart" }), "exit 1");
    EXPECT_EQ(call({ "--install", "Update-1.0" }), "exit 0");
    EXPECT_TRUE(machine->calls().empty());
}

} // namespace
