#include "platform/core/Process.h"

#include "platform/core/Errors.h"
#include "platform/core/PathMapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using qsx::Data;
using qsx::PathMapper;
using qsx::Task;
using qsx::TaskTerminationReason;

namespace {

namespace fs = std::filesystem;

// Only detects a hang; a passing test never waits this long.
constexpr auto kDeadline = std::chrono::seconds(30);

std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

// A machine root in a temporary folder, with the path mapper pointed at it.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qsx-process-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        ASSERT_TRUE(PathMapper::setRoot(m_root.string()).ok());
    }

    void TearDown() override
    {
        PathMapper::reset();
        fs::remove_all(m_root);
    }

    // Writes a shell script at the Mac path `macPath` of the machine.
    void writeScript(const std::string& macPath, const std::string& body, fs::perms mode = fs::perms(0755))
    {
        fs::path host = m_root / macPath.substr(1);
        fs::create_directories(host.parent_path());
        std::ofstream(host) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(host, mode);
    }

    fs::path m_root;
};

// True while `pid` is in the process table as a child of this process, zombies included.
bool isChildOfThisProcess(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // "pid (command) state ppid ...": the command may hold spaces and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state;
    pid_t parent;
    rest >> state >> parent;
    return parent == ::getpid();
}

// What a task delivered, in the order it arrived.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> events;
    std::string output[2];
    std::promise<std::pair<TaskTerminationReason, int>> ended;

    void attach(Task& task)
    {
        for (auto s : {Task::Stream::StandardOutput, Task::Stream::StandardError}) {
            int i = s == Task::Stream::StandardOutput ? 0 : 1;
            task.setPipe(s);
            task.setReadabilityHandler(s, [this, &task, s, i](const Data& chunk) {
                std::lock_guard lock(mutex);
                if (chunk.empty()) {
                    events.push_back(i == 0 ? "out-eof" : "err-eof");
                    task.setReadabilityHandler(s, nullptr); // as product code does at end of file
                } else {
                    output[i] += text(chunk);
                }
            });
        }
        task.setTerminationHandler([this](TaskTerminationReason reason, int status) {
            {
                std::lock_guard lock(mutex);
                events.push_back("terminated with " + output[0] + "|" + output[1]);
            }
            ended.set_value({reason, status});
        });
    }

    // The termination, or a test failure (and the child killed) if it does not come.
    std::pair<TaskTerminationReason, int> waitForEnd(Task& task)
    {
        auto future = ended.get_future();
        if (future.wait_for(kDeadline) != std::future_status::ready) {
            ::kill(task.processIdentifier(), SIGKILL);
            ADD_FAILURE() << "child did not end";
            return future.get();
        }
        return future.get();
    }
};

TEST_F(ProcessTest, ReportsExitStatusOrSignal)
{
    struct Case {
        const char* body;
        TaskTerminationReason reason;
        int status;
    } cases[] = {
        {"exit 0", TaskTerminationReason::Exit, 0},
        {"exit 3", TaskTerminationReason::Exit, 3},
        {"kill -TERM $$", TaskTerminationReason::UncaughtSignal, SIGTERM},
        {"kill -KILL $$", TaskTerminationReason::UncaughtSignal, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        writeScript("/usr/sbin/tool", c.body);
        Recorder recorder;
        Task task("/usr/sbin/tool");
        recorder.attach(task);
        ASSERT_TRUE(task.launch().ok());
        EXPECT_GT(task.processIdentifier(), 0);
        auto [reason, status] = recorder.waitForEnd(task);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(status, c.status);
        task.waitUntilExit();
        EXPECT_FALSE(task.isRunning());
        EXPECT_EQ(task.terminationReason(), c.reason);
        EXPECT_EQ(task.terminationStatus(), c.status);
    }
}

// Daemons ignore and block SIGINT and SIGTERM; their children must still die of them.
TEST_F(ProcessTest, ChildDiesOfSignalsTheParentIgnoresAndBlocks)
{
    struct Case {
        const char* name;
        void (Task::*send)();
        int signal;
    } cases[] = {
        {"interrupt", &Task::interrupt, SIGINT},
        {"terminate", &Task::terminate, SIGTERM},
    };
    struct sigaction ignore = {}, oldInt = {}, oldTerm = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGTERM, &ignore, &oldTerm);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

    writeScript("/usr/sbin/softwareupdate", "echo ready\nexec tail -f /dev/null");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> ready;
        bool readySet = false;
        std::promise<std::pair<TaskTerminationReason, int>> ended;
        Task task("/usr/sbin/softwareupdate");
        task.setPipe(Task::Stream::StandardOutput);
        task.setReadabilityHandler(Task::Stream::StandardOutput, [&](const Data& chunk) {
            if (!chunk.empty() && !std::exchange(readySet, true))
                ready.set_value();
        });
        task.setTerminationHandler([&](TaskTerminationReason r, int s) { ended.set_value({r, s}); });
        ASSERT_TRUE(task.launch().ok());
        ASSERT_EQ(ready.get_future().wait_for(kDeadline), std::future_status::ready);
        EXPECT_TRUE(task.isRunning());
        (task.*c.send)();
        auto future = ended.get_future();
        if (future.wait_for(kDeadline) != std::future_status::ready) {
            ::kill(task.processIdentifier(), SIGKILL);
            ADD_FAILURE() << "child survived " << c.name;
        }
        auto [reason, status] = future.get();
        EXPECT_EQ(reason, TaskTerminationReason::UncaughtSignal);
        EXPECT_EQ(status, c.signal);
    }

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
}

// The child writes less than a pipe holds and exits at once, so its output is still in the pipes when
// it ends. All of it, and both end-of-file calls, must come before the termination handler.
TEST_F(ProcessTest, OutputLeftInPipesArrivesBeforeTermination)
{
    writeScript("/usr/sbin/softwareupdate",
        "i=0\n"
        "while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done\n"
        "echo 'last words' >&2\n"
        "exit 0");
    std::string expected;
    for (int i = 0; i < 3000; ++i)
        expected += "line " + std::to_string(i) + "\n";

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Recorder recorder;
        Task task("/usr/sbin/softwareupdate");
        recorder.attach(task);
        ASSERT_TRUE(task.launch().ok());
        recorder.waitForEnd(task);
        std::lock_guard lock(recorder.mutex);
        ASSERT_EQ(recorder.events.size(), 3u);
        EXPECT_EQ(std::set<std::string>(recorder.events.begin(), recorder.events.begin() + 2),
            (std::set<std::string> {"out-eof", "err-eof"}));
        EXPECT_TRUE(recorder.events[2] == "terminated with " + expected + "|last words\n")
            << recorder.events[2].substr(0, 200);
    }
}

TEST_F(ProcessTest, PassesArgumentsEnvironmentAndDirectory)
{
    writeScript("/usr/sbin/tool", "printf '%s|%s|%s|%s|' \"$#\" \"$1\" \"$2\" \"$QSX_PROBE\"\npwd -P");
    fs::create_directories(m_root / "private/tmp");
    const std::string directory = fs::canonical(m_root / "private/tmp").string();

    struct Case {
        const char* name;
        bool givenEnvironment;
        std::string expected;
    } cases[] = {
        {"given environment", true, "2|a b|*|given|" + directory + "\n"},
        {"inherited environment", false, "2|a b|*|inherited|" + directory + "\n"},
    };
    ::setenv("QSX_PROBE", "inherited", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task task("/usr/sbin/tool");
        task.setArguments({"a b", "*"});
        if (c.givenEnvironment)
            task.setEnvironment({{"QSX_PROBE", "given"}, {"PATH", "/usr/bin:/bin"}});
        task.setCurrentDirectoryPath("/private/tmp");
        task.setPipe(Task::Stream::StandardOutput);
        ASSERT_TRUE(task.launch().ok());
        // No handler: the synchronous read gets everything.
        EXPECT_EQ(text(task.readDataToEndOfFile(Task::Stream::StandardOutput)), c.expected);
        task.waitUntilExit();
        EXPECT_EQ(task.terminationStatus(), 0);
    }
    ::unsetenv("QSX_PROBE");
}

TEST_F(ProcessTest, LaunchFailuresAreErrors)
{
    writeScript("/usr/sbin/notexecutable", "exit 0", fs::perms(0644));
    writeScript("/usr/sbin/tool", "exit 0");
    struct Case {
        const char* name;
        std::string executable;
        std::string directory;
        qsx::DarwinErrno code;
    } cases[] = {
        {"missing executable", "/usr/sbin/missing", "", qsx::DarwinErrno::kENOENT},
        // Present on the host, absent from the machine: the host's tool must not run.
        {"host tool only", "/bin/true", "", qsx::DarwinErrno::kENOENT},
        {"not executable", "/usr/sbin/notexecutable", "", qsx::DarwinErrno::kEACCES},
        {"missing directory", "/usr/sbin/tool", "/private/missing", qsx::DarwinErrno::kENOENT},
        {"relative path", "usr/sbin/tool", "", qsx::DarwinErrno::kEINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task task(c.executable);
        if (!c.directory.empty())
            task.setCurrentDirectoryPath(c.directory);
        task.setPipe(Task::Stream::StandardOutput);
        bool terminated = false;
        task.setTerminationHandler([&](TaskTerminationReason, int) { terminated = true; });
        auto result = task.launch();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().domain, qsx::kPOSIXErrorDomain);
        EXPECT_EQ(result.error().code, static_cast<int>(c.code));
        EXPECT_EQ(qsx::errorDescription(result.error()),
            "The operation couldn\u2019t be completed. " + qsx::darwinStrerror(c.code));
        // A task that never started neither runs nor blocks its waiters.
        EXPECT_FALSE(task.isRunning());
        EXPECT_EQ(task.processIdentifier(), 0);
        task.waitUntilExit();
        EXPECT_TRUE(task.readDataToEndOfFile(Task::Stream::StandardOutput).empty());
        EXPECT_FALSE(terminated);
    }

    Task twice("/usr/sbin/tool");
    ASSERT_TRUE(twice.launch().ok());
    auto again = twice.launch();
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(qsx::isPosixError(again.error(), qsx::DarwinErrno::kEINVAL));
    twice.waitUntilExit();
}

TEST_F(ProcessTest, ChildSeesOnlyStandardDescriptors)
{
    // Descriptors the parent opened without close-on-exec, as a library might; kept above the lowest
    // numbers so that they cannot be mistaken for ls's own.
    std::vector<int> leaked;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    for (int fd : {::open("/dev/null", O_RDONLY), pipeFds[0], pipeFds[1]}) {
        leaked.push_back(::fcntl(fd, F_DUPFD, 100)); // F_DUPFD leaves close-on-exec off
        ::close(fd);
    }

    // ls itself opens one descriptor to read the folder; anything else came from the parent.
    writeScript("/usr/sbin/tool", "exec ls -1 /proc/self/fd");
    Task task("/usr/sbin/tool");
    task.setPipe(Task::Stream::StandardOutput);
    task.setPipe(Task::Stream::StandardError);
    ASSERT_TRUE(task.launch().ok());
    std::istringstream lines(text(task.readDataToEndOfFile(Task::Stream::StandardOutput)));
    std::set<int> open;
    for (std::string line; std::getline(lines, line);)
        open.insert(std::stoi(line));
    task.waitUntilExit();
    for (int fd : leaked)
        ::close(fd);

    EXPECT_TRUE(open.count(0) && open.count(1) && open.count(2));
    open.erase(0), open.erase(1), open.erase(2);
    EXPECT_LE(open.size(), 1u) << "descriptors beyond ls's own reached the child";
    for (int fd : leaked)
        EXPECT_EQ(open.count(fd), 0u) << fd;
}

// Dropping a task whose child still runs leaves the child alone, calls no handler, and reaps the child
// once it ends, so no zombie remains.
TEST_F(ProcessTest, DestroyedWhileRunningReapsInBackground)
{
    writeScript("/sbin/shutdown", "exec tail -f /dev/null");
    pid_t pid;
    std::atomic<bool> called {false};
    {
        Task task("/sbin/shutdown");
        task.setPipe(Task::Stream::StandardOutput);
        task.setReadabilityHandler(Task::Stream::StandardOutput, [&](const Data&) { called = true; });
        task.setTerminationHandler([&](TaskTerminationReason, int) { called = true; });
        ASSERT_TRUE(task.launch().ok());
        pid = task.processIdentifier();
    }
    ASSERT_EQ(::kill(pid, 0), 0) << "child ended with its task";
    ::kill(pid, SIGTERM);

    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (isChildOfThisProcess(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(isChildOfThisProcess(pid)) << "child left unreaped";
    EXPECT_FALSE(called);
}

} // namespace

// A wait with a deadline gives up on a child that goes on, leaving it running to be ended, and returns
// true once the child has ended and its termination handler has returned. A task never launched has
// nothing to wait for; from its own handler the wait cannot wait and says the task is not done.
TEST_F(ProcessTest, WaitWithADeadline)
{
    EXPECT_TRUE(Task("/usr/sbin/tool").waitUntilExit(std::chrono::hours(1))) << "a task never launched";

    writeScript("/usr/sbin/tool", "exec tail -f /dev/null");
    std::atomic<bool> handlerReturned {false};
    std::promise<bool> fromHandler;
    Task task("/usr/sbin/tool");
    task.setTerminationHandler([&](TaskTerminationReason, int) {
        // Waiting here would wait for this very handler: it must answer at once.
        fromHandler.set_value(task.waitUntilExit(2 * kDeadline));
        handlerReturned = true;
    });
    ASSERT_TRUE(task.launch().ok());

    EXPECT_FALSE(task.waitUntilExit(std::chrono::milliseconds(20))) << "the child never ends by itself";
    EXPECT_TRUE(task.isRunning());
    EXPECT_FALSE(handlerReturned);

    task.terminate();
    auto answered = fromHandler.get_future();
    ASSERT_EQ(answered.wait_for(kDeadline), std::future_status::ready) << "the wait inside the handler waited";
    EXPECT_FALSE(answered.get());
    EXPECT_TRUE(task.waitUntilExit(kDeadline));
    EXPECT_TRUE(handlerReturned);
    EXPECT_FALSE(task.isRunning());
    EXPECT_EQ(task.terminationReason(), TaskTerminationReason::UncaughtSignal);
    EXPECT_EQ(task.terminationStatus(), SIGTERM);
    EXPECT_TRUE(task.waitUntilExit(std::chrono::nanoseconds(0))) << "an ended task is done at once";
}
