#include "platform/tools/common/ToolStandIn.h"

#include "platform/core/ClockPage.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"

#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <utility>
#include <optional>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace qsx;
using namespace qsx::tools;

constexpr auto kDeadline = std::chrono::seconds(60); // only detects failures
// Lies outside 0..255, so it cannot be mistaken for a real exit status.
constexpr int kNotExited = -1;

using qsx::testing::TempDir;

// The tables of expected results fill this by position, so the order of the fields matters:
// output, errors, exit status, signal.
struct Outcome {
    std::string out;
    std::string err;
    int exitStatus = kNotExited; // or the signal below
    int signal = 0;
};

// One run of the example stand-in, with its output on pipes.
class StandIn {
public:
    // Starts the process and returns without waiting for it, so several can run at once.
    // `extraEnv` is the only source of the machine's variables.
    StandIn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv)
    {
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // Default dispositions and no blocked signal, whatever the test runner has.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            // The machine variables of the test runner are dropped, so a run given none of its own
            // really has no machine, which the test of the refusal relies on.
            if (!v.starts_with("QSX_MACHINE_STATE=") && !v.starts_with("QSX_CLOCK_PAGE=") && !v.starts_with("QSX_LOG_FILE="))
                env.emplace_back(v);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // The pointers lead into the strings of env, so env must not change from here until the
        // spawn.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStore { "example" };
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&m_pid, QSX_EXAMPLE_STANDIN, &actions, &attr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(out[1]);
        ::close(err[1]);
        // The write ends are closed in this process by now, so end of file arrives as soon as the
        // child's side is closed.
        m_fds[0] = out[0];
        m_fds[1] = err[0];
    }

    // A process that finish has not collected, for example because an assertion left the test
    // early, is killed and reaped here. After finish, m_pid is -1 and only the pipes are looked
    // at.
    ~StandIn()
    {
        for (int fd : m_fds) {
            if (fd >= 0)
                ::close(fd);
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    pid_t pid() const { return m_pid; }
    // waitpid returns 0 while the child runs. If the child has ended, this call reaps it, and
    // finish can no longer learn its status.
    bool stillRunning() const { return ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

    // Reads until stdout holds `text` (true) or the stand-in closed it / the deadline passed (false).
    bool waitForOutput(const std::string& text) { return pump([&] { return m_out[0].find(text) != std::string::npos; }); }

    // The condition never holds, so pump reads until both pipes are closed or the deadline passes.
    // The status is collected after that, so a child with much to write is not left blocked on a
    // full pipe.
    Outcome finish()
    {
        pump([] { return false; });
        Outcome o { m_out[0], m_out[1] };
        int status = 0;
        if (::waitpid(m_pid, &status, 0) == m_pid) {
            if (WIFEXITED(status))
                o.exitStatus = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                o.signal = WTERMSIG(status);
        }
        // Keeps the destructor from signalling a process id that is already reaped and may be in
        // use again.
        m_pid = -1;
        return o;
    }

private:
    // Reads both pipes until `done` or both reached end of file; false at end of file or deadline.
    template <typename F>
    bool pump(F done)
    {
        // The steady clock is used because a change of the system time does not move it.
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!done()) {
            pollfd p[2];
            int n = 0;
            int which[2];
            // Closed pipes are left out of the poll, so p can be shorter than m_fds; `which` leads
            // from a place in p back to the pipe. With stdout closed, p[0] is stderr and which[0]
            // is 1.
            for (int i = 0; i < 2; ++i) {
                if (m_fds[i] >= 0) {
                    p[n] = { m_fds[i], POLLIN, 0 };
                    which[n++] = i;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (n == 0 || left.count() <= 0)
                return false;
            // A timeout or an interrupted poll goes round again, where the condition and the
            // deadline are both checked afresh.
            if (::poll(p, static_cast<nfds_t>(n), static_cast<int>(left.count())) <= 0)
                continue;
            for (int k = 0; k < n; ++k) {
                // POLLHUP has to count as well: a pipe whose writer has gone may report it without
                // POLLIN, and only a read then shows the end of file.
                if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char chunk[4096];
                ssize_t r = ::read(p[k].fd, chunk, sizeof chunk);
                // End of file and a read error both retire the pipe; when both pipes are retired,
                // the next round returns false.
                if (r <= 0) {
                    ::close(m_fds[which[k]]);
                    m_fds[which[k]] = -1;
                } else {
                    m_out[which[k]].append(chunk, static_cast<std::size_t>(r));
                }
            }
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_fds[2] = { -1, -1 };
    // Index 0 is stdout and 1 is stderr, as in m_fds.
    std::string m_out[2];
};

// Every test gets a new object and so a new folder: scripts, records and the clock of one test do
// not reach another.
class ToolStandInTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(createClockPage(clockPage).ok()); }

    std::vector<std::string> env() const { return { "QSX_MACHINE_STATE=" + dir.path(), "QSX_CLOCK_PAGE=" + clockPage }; }
    Outcome run(const std::vector<std::string>& args) { return StandIn(args, env()).finish(); }
    void setScript(const Value& script) { ASSERT_TRUE(setToolScript(dir.path(), "example", script).ok()); }
    // A failed read is reported as a test failure and then gives an empty list, so the calling
    // test can go on without dereferencing an error.
    std::vector<ToolRecord> records()
    {
        auto r = readToolRecords(dir.path(), "example");
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : std::vector<ToolRecord> {};
    }

    TempDir dir;
    // Declared after dir because its initializer uses dir's path, and members are initialized in
    // the order of declaration.
    std::string clockPage = dir.path() + "/clock";
};

Value dict(Dictionary d)
{
    return Value(std::move(d));
}

Value strings(std::vector<std::string> items)
{
    Array a;
    for (auto& s : items)
        a.emplace_back(std::move(s));
    return Value(std::move(a));
}

TEST_F(ToolStandInTest, AnswersAsTheScriptSays)
{
    // The rule for --install Update-1 stands before the one for --install. The other way round the
    // shorter prefix would answer both calls and the longer rule would never be reached.
    const Value listAndInstall = dict({
        { "rules", Value(Array {
                       dict({ { "arguments", strings({ "--list" }) }, { "stdout", "* Label: Update-1\n" } }),
                       dict({ { "arguments", strings({ "--install", "Update-1" }) }, { "exit", 1 }, { "stderr", "failed\n" } }),
                       dict({ { "arguments", strings({ "--install" }) }, { "signal", "SIGTERM" } }),
                   }) },
    });
    struct Case {
        const char* name;
        std::optional<Value> script; // nullopt: no script at all
        std::vector<std::string> args;
        Outcome expected;
        int rule;
    };
    // The "partial" case shows that output is written before the signal ends the process. In the
    // --install-all case the argument only resembles --install: whole arguments are compared, not
    // their characters, so no rule matches.
    const Case cases[] = {
        { "no script runs the built-in behaviour", std::nullopt, { "a", "b" }, { "built-in a b\n", "", 3 }, -2 },
        { "exit status and output", dict({ { "exit", 4 }, { "stdout", "out\n" }, { "stderr", "err\n" } }), { "x" }, { "out\n", "err\n", 4 }, -1 },
        { "death by a named signal", dict({ { "signal", "SIGINT" }, { "stdout", "partial" } }), {}, { "partial", "", kNotExited, SIGINT }, -1 },
        { "death by a shared signal number", dict({ { "signal", 15 } }), {}, { "", "", kNotExited, SIGTERM }, -1 },
        { "a rule matched by its argument prefix", listAndInstall, { "--list", "--all" }, { "* Label: Update-1\n", "", 0 }, 0 },
        { "the first matching rule wins", listAndInstall, { "--install", "Update-1", "--restart" }, { "", "failed\n", 1 }, 1 },
        { "a shorter prefix matches later", listAndInstall, { "--install", "Other" }, { "", "", kNotExited, SIGTERM }, 2 },
        { "a prefix longer than the call does not match", listAndInstall, { "--install-all" }, { "built-in --install-all\n", "", 3 }, -2 },
        { "an empty top level falls back to the built-in", dict({ { "rules", Value(Array {}) } }), { "q" }, { "built-in q\n", "", 3 }, -2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Setting a script leaves the records alone, so they are removed here for each case to
        // find exactly one. Removing a file that does not exist yet is not an error.
        std::filesystem::remove(toolRecordsPath(dir.path(), "example"));
        // A nil value removes the script of the case before, which leaves the built-in behaviour
        // to answer.
        setScript(c.script ? *c.script : Value());
        const Outcome o = run(c.args);
        EXPECT_EQ(o.out, c.expected.out);
        EXPECT_EQ(o.err, c.expected.err);
        EXPECT_EQ(o.exitStatus, c.expected.exitStatus);
        EXPECT_EQ(o.signal, c.expected.signal);
        auto recs = records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].arguments, c.args);
        EXPECT_EQ(recs[0].rule, c.rule);
        EXPECT_EQ(recs[0].uid, ::getuid());
    }
}

TEST_F(ToolStandInTest, SequencesAnswerCallByCallPerRuleAndRestartWithANewScript)
{
    // The rule and the top level each have a list of responses, so mixing their calls shows
    // whether they are counted apart.
    const Value script = dict({
        { "rules", Value(Array { dict({ { "arguments", strings({ "--list" }) },
                                        { "responses", Value(Array { dict({ { "stdout", "A" } }), dict({ { "stdout", "B" }, { "exit", 2 } }) }) } }) }) },
        { "responses", Value(Array { dict({ { "stdout", "first" } }), dict({ { "stdout", "second" } }) }) },
    });
    setScript(script);
    struct Step {
        std::vector<std::string> args;
        std::string out;
        int exit;
    };
    // The third call is the second one for --list and gets B with status 2, although "other" was
    // called between. The fourth and the sixth come after their list has run out and repeat its
    // last response.
    const Step steps[] = {
        { { "--list" }, "A", 0 },   { { "other" }, "first", 0 }, { { "--list" }, "B", 2 },
        { { "--list" }, "B", 2 },   { { "other" }, "second", 0 }, { { "other" }, "second", 0 },
    };
    for (const auto& s : steps) {
        const Outcome o = run(s.args);
        EXPECT_EQ(o.out, s.out) << s.args[0];
        EXPECT_EQ(o.exitStatus, s.exit) << s.args[0];
    }
    // Setting the script again counts afresh; the records stay.
    setScript(script);
    EXPECT_EQ(run({ "--list" }).out, "A");
    EXPECT_EQ(run({ "other" }).out, "first");
    // Six calls from the steps and two after the script was set again: the new count starts
    // without removing any records.
    EXPECT_EQ(records().size(), 8u);
}

TEST_F(ToolStandInTest, ADelayOnTheMachineClockEndsWhenTheClockAdvances)
{
    // The delay of 900 seconds is far longer than kDeadline, so the test can pass only if
    // advancing the machine clock ends the wait.
    setScript(dict({
        { "rules", Value(Array { dict({ { "arguments", strings({ "slow" }) }, { "stdout", "waiting\n" }, { "delay", 900 }, { "exit", 7 } }) }) },
        { "exit", 0 },
    }));
    StandIn slow({ "slow" }, env());
    // The output comes before the wait, so seeing it proves that the process has chosen its
    // answer. Advancing the clock earlier could move it before the delay had begun.
    ASSERT_TRUE(slow.waitForOutput("waiting\n"));
    // Another call runs to its end meanwhile; the delayed one is still waiting on the clock.
    EXPECT_EQ(run({ "fast" }).exitStatus, 0);
    // Shows that the other call, which took the top-level answer, neither waited for the delayed
    // one nor ended it.
    EXPECT_TRUE(slow.stillRunning());
    ASSERT_TRUE(advanceClock(clockPage, 900).ok());
    const Outcome o = slow.finish();
    EXPECT_EQ(o.exitStatus, 7);

    // A signal sent while it waits ends it as it ends the real tool (a cancelled download).
    StandIn cancelled({ "slow" }, env());
    // Without this wait the signal could arrive before the answer and would not test the delay.
    ASSERT_TRUE(cancelled.waitForOutput("waiting\n"));
    ASSERT_EQ(::kill(cancelled.pid(), SIGINT), 0);
    EXPECT_EQ(cancelled.finish().signal, SIGINT);
}

TEST_F(ToolStandInTest, ConcurrentCallsKeepEveryRecordAndShareOneSequence)
{
    // Moves the machine clock about eleven and a half days ahead of the host's, so that the check
    // of the times below can tell the two apart.
    ASSERT_TRUE(advanceClock(clockPage, 1e6).ok());
    setScript(dict({ { "responses", Value(Array { dict({ { "exit", 10 } }), dict({ { "exit", 11 } }) }) } }));
    constexpr int kCalls = 16;
    // All the processes are started before the first is collected, so that their calls can
    // overlap.
    std::vector<std::unique_ptr<StandIn>> calls;
    for (int i = 0; i < kCalls; ++i)
        calls.push_back(std::make_unique<StandIn>(std::vector<std::string> { "call", std::to_string(i) }, env()));
    // Which call comes first is not fixed, so statuses are counted rather than compared in order:
    // one 10 and fifteen 11s, whichever process got them.
    std::multiset<int> statuses;
    for (auto& c : calls)
        statuses.insert(c->finish().exitStatus);
    EXPECT_EQ(statuses.count(10), 1u) << "exactly one call is the first";
    EXPECT_EQ(statuses.count(11), static_cast<std::size_t>(kCalls - 1));

    auto recs = records();
    ASSERT_EQ(recs.size(), static_cast<std::size_t>(kCalls));
    std::set<std::string> seen;
    std::set<pid_t> pids;
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    for (const auto& r : recs) {
        ASSERT_EQ(r.arguments.size(), 2u);
        seen.insert(r.arguments[1]);
        pids.insert(r.pid);
        // The host time is read after the calls, so their times may lie a little below it plus
        // 1e6; 600 seconds leave room for a slow run. Times from the host clock would be about a
        // million seconds too low.
        EXPECT_GT(r.time.unixSeconds(), static_cast<double>(ts.tv_sec) + 1e6 - 600) << "time comes from the machine clock";
    }
    // Sixteen records with sixteen different arguments mean that no call was lost and none was
    // stored twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
    EXPECT_EQ(pids.size(), static_cast<std::size_t>(kCalls));
    std::vector<int> responses;
    for (const auto& r : recs)
        responses.push_back(r.response);
    // The records have to agree with the exit statuses: a single call took response 0.
    EXPECT_EQ(std::count(responses.begin(), responses.end(), 0), 1);
}

TEST_F(ToolStandInTest, RefusesScriptsItWouldNotUnderstand)
{
    struct Case {
        const char* name;
        Value script;
    };
    // Each script is built to break one rule. In "responses and a response key" the list itself is
    // valid, so the refusal comes from the mix, and 256 is the first number above the allowed exit
    // statuses.
    const Case cases[] = {
        { "not a dictionary", Value(Array {}) },
        { "exit out of range", dict({ { "exit", 256 } }) },
        { "exit as a boolean", dict({ { "exit", true } }) },
        { "unknown signal", dict({ { "signal", "SIGFOO" } }) },
        { "a number the systems do not share", dict({ { "signal", 10 } }) },
        { "negative delay", dict({ { "delay", -1 } }) },
        { "a misspelt key", dict({ { "exitt", 1 } }) },
        { "empty responses", dict({ { "responses", Value(Array {}) } }) },
        { "responses and a response key", dict({ { "responses", Value(Array { dict({}) }) }, { "exit", 1 } }) },
        { "arguments that are not strings", dict({ { "rules", Value(Array { dict({ { "arguments", Value(Array { 1 }) }, { "exit", 1 } }) }) } }) },
        { "nested rules", dict({ { "rules", Value(Array { dict({ { "rules", Value(Array {}) } }) }) } }) },
        { "a response that is not a dictionary", dict({ { "responses", Value(Array { 1 }) } }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = setToolScript(dir.path(), "example", c.script);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(isPosixError(r.error(), DarwinErrno::kEINVAL));
    }
    // Reading is checked along with writing, because both build a path from the name.
    for (const char* name : { "", ".", "..", "a/b" }) {
        EXPECT_FALSE(setToolScript(dir.path(), name, dict({})).ok()) << name;
        EXPECT_FALSE(readToolRecords(dir.path(), name).ok()) << name;
    }
    // Validation comes before the write, so none of the refused scripts may have left a file.
    EXPECT_FALSE(std::filesystem::exists(toolScriptPath(dir.path(), "example")));
}

TEST_F(ToolStandInTest, WithoutAMachineOrAReadableScriptItRefusesAndRecordsNothing)
{
    // With no variables passed, the process has no state folder, and the error has to name the
    // variable it needs.
    const Outcome outside = StandIn({ "x" }, {}).finish();
    EXPECT_EQ(outside.exitStatus, 70);
    EXPECT_NE(outside.err.find("QSX_MACHINE_STATE"), std::string::npos);

    // These scripts are written directly, since setToolScript would refuse them. The first cannot
    // be parsed; the second is a property list whose "exit" has the wrong type, so parsing alone
    // is not enough to accept a script.
    std::filesystem::create_directories(dir.path() + "/tools");
    for (const std::string& bytes : { std::string("not a property list"), std::string("<plist><dict><key>exit</key><string>x</string></dict></plist>") }) {
        ASSERT_TRUE(writeFileAtomically(toolScriptPath(dir.path(), "example"), bytes, 0644).ok());
        const Outcome o = run({ "x" });
        EXPECT_EQ(o.exitStatus, 70) << bytes;
        EXPECT_NE(o.err.find("example.plist"), std::string::npos) << o.err;
    }
    EXPECT_TRUE(records().empty());

    // Removing the script brings the built-in behaviour back.
    setScript(Value());
    // 3 is the status of the example's built-in behaviour, so the refusals above came from the
    // script and not from the folder.
    EXPECT_EQ(run({ "x" }).exitStatus, 3);
}

constexpr uid_t kNobody = 65534;
// The number needs no account on the host, because root can switch to any uid.
constexpr uid_t kOtherUser = 4321;

// Runs `step` in a child process as `uid`; whether it returned true there.
bool asUser(uid_t uid, const std::function<bool()>& step)
{
    pid_t child = ::fork();
    if (child == 0) {
        // The groups and the gid are changed first, while the process is still root; after setuid
        // it would no longer be allowed to change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(3);
        ::_exit(step() ? 0 : 1);
    }
    // A fork that fails, a child killed by a signal and a failed change of user all give false,
    // the same as a step that returned false.
    int status = -1;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The stand-in `program` run as `uid`: its exit status and standard output.
std::pair<int, std::string> runAs(const std::string& program, uid_t uid, const std::vector<std::string>& env, const std::vector<std::string>& args)
{
    // Unlike StandIn, this passes only the variables in `env`, and standard error is not captured
    // but goes where the test's own goes.
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // 99 here and 127 after a failed exec differ from the statuses these tests expect, so
        // neither can look like an answer.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(99);
        std::vector<std::string> argStore { "example" };
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore = env;
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char chunk[1024];
    // Reads to end of file before waiting, so the child cannot be stuck on a full pipe while this
    // process waits for it to end.
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = -1;
    ::waitpid(child, &status, 0);
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, text };
}

class ToolStandInAsUsersTest : public ToolStandInTest {
protected:
    void SetUp() override
    {
        // A skip in SetUp returns at once and the test body does not run, so nothing below is
        // attempted without root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as other users";
        // The base SetUp creates the clock page, so it has to run before the mode of that page is
        // changed.
        ToolStandInTest::SetUp();
        // The other users have to enter the folder and read the clock page; the modes are set
        // outright rather than left to the umask.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(clockPage.c_str(), 0644), 0);
        // The other users run a copy in the test's folder: the build tree may lie where they cannot reach.
        ASSERT_TRUE(std::filesystem::copy_file(QSX_EXAMPLE_STANDIN, standIn));
        ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
        // Other users run the stand-in from the build tree, with its libraries beside it: a tree in a
        // folder only its owner may enter (a private clone) leaves nothing to show.
        if (!asUser(kNobody, [] { return ::access(QSX_EXAMPLE_STANDIN, X_OK) == 0; }))
            GTEST_SKIP() << "other users cannot reach the build tree at " << QSX_EXAMPLE_STANDIN;
        // A file of root's that a records file could be made to name.
        ASSERT_TRUE(writeFileAtomically(victim, std::string_view("root's own\n"), 0600).ok());
    }
    // A file that cannot be read gives an empty string, which differs from the expected text and
    // so fails the comparison.
    std::string victimContent() const
    {
        auto bytes = readFile(victim);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
    // The mask drops the file type and keeps the permission bits, so the result compares directly
    // with 0600.
    mode_t victimMode() const
    {
        struct stat st {};
        ::stat(victim.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::string victim = dir.path() + "/holdbayd.plist";
    std::string standIn = dir.path() + "/example";
};

// Another user can neither script root's answers nor touch root's records; that user's calls are
// answered and recorded as theirs, and never move root's sequence of answers.
TEST_F(ToolStandInAsUsersTest, UsersCannotScriptOrEditRootsCallsAndTheirOwnAreTheirs)
{
    // The two answers differ, so a count moved by the wrong user's call shows in the output.
    setScript(dict({ { "responses", Value(Array { dict({ { "stdout", "first" } }), dict({ { "stdout", "second" } }) }) } }));
    const std::string script = toolScriptPath(dir.path(), "example");
    const std::string rootRecords = toolRecordsPath(dir.path(), "example");
    // No call has been made yet, so root's records file does not exist. The link is therefore
    // refused by the folder and not merely because the name is taken.
    struct {
        const char* what;
        std::function<bool()> attempt;
    } const attacks[] = {
        { "replace the script", [&] { return ::open(script.c_str(), O_WRONLY | O_TRUNC) >= 0; } },
        { "add a script beside it", [&] { return ::open((dir.path() + "/tools/other.plist").c_str(), O_WRONLY | O_CREAT, 0644) >= 0; } },
        { "remove the script", [&] { return ::unlink(script.c_str()) == 0; } },
        { "plant root's records as a link", [&] { return ::symlink(victim.c_str(), rootRecords.c_str()) == 0; } },
    };
    for (const auto& a : attacks)
        EXPECT_FALSE(asUser(kNobody, a.attempt)) << a.what;

    EXPECT_EQ(runAs(standIn, kNobody, env(), { "u1" }), std::make_pair(0, std::string("first")));
    EXPECT_EQ(run({ "r1" }).out, "first") << "a user's call moved root's answers";
    // Root's call above has created the file, so this tries a real one, by opening it to append
    // and by cutting it to nothing.
    EXPECT_FALSE(asUser(kNobody, [&] { return ::open(rootRecords.c_str(), O_WRONLY | O_APPEND) >= 0 || ::truncate(rootRecords.c_str(), 0) == 0; }))
        << "a user could edit root's records";
    EXPECT_EQ(run({ "r2" }).out, "second");

    auto all = records();
    ASSERT_EQ(all.size(), 3u);
    std::vector<std::pair<std::string, uid_t>> seen;
    for (const auto& r : all)
        seen.emplace_back(r.arguments.at(0), r.uid);
    // The times of the calls may tie, so the records are sorted by argument to compare them
    // whatever their order.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, uid_t>> { { "r1", 0 }, { "r2", 0 }, { "u1", kNobody } }));
}

// Records are written only into plain files reached without following a link, and never get a mode
// changed: a link named like a records file, in root's folder or made by one user for another, leaves
// its target as it was. Root's call is refused; the other user's call, whose records file a user can
// take before it exists, runs unrecorded.
TEST_F(ToolStandInAsUsersTest, ALinkNamedLikeARecordsFileIsNeverWrittenThrough)
{
    ASSERT_EQ(run({ "first" }).exitStatus, 3); // the built-in behaviour; the folders are made
    const std::string planted = dir.path() + "/tools/users/example." + std::to_string(kOtherUser) + ".records";
    // The link is made before the other user's first call, so the name is already taken when that
    // user's records file would be created.
    ASSERT_TRUE(asUser(kNobody, [&] { return ::symlink(victim.c_str(), planted.c_str()) == 0; }));
    auto other = runAs(standIn, kOtherUser, env(), { "x" });
    EXPECT_EQ(other.first, 3);
    ASSERT_EQ(::unlink(toolRecordsPath(dir.path(), "example").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), toolRecordsPath(dir.path(), "example").c_str()), 0);
    // Root now finds a link in place of its own records file and has to refuse with 70, where the
    // other user's call above still ran.
    EXPECT_EQ(run({ "x" }).exitStatus, 70);
    EXPECT_EQ(victimContent(), "root's own\n");
    EXPECT_EQ(victimMode(), 0600u);
}

// Whatever one user leaves in the users' folder under another user's name (a file of their own, closed
// to the other, a folder, a FIFO), the other user's calls are answered as the script says, unrecorded,
// and count nothing for later answers.
TEST_F(ToolStandInAsUsersTest, AFilePlantedUnderAnotherUsersNameDoesNotStopTheirCalls)
{
    // Root's one call creates the folders and is the only record expected at the end of the test.
    setScript(dict({ { "responses", Value(Array { dict({ { "stdout", "first" } }), dict({ { "stdout", "second" } }) }) } }));
    ASSERT_EQ(run({ "r1" }).out, "first"); // the folders are made
    const std::string planted = dir.path() + "/tools/users/example." + std::to_string(kOtherUser) + ".records";
    struct {
        const char* what;
        std::function<bool()> plant;
    } const plants[] = {
        { "a file of the planter's, closed to others", [&] { return ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) >= 0; } },
        { "a file of the planter's, open to all", [&] { return ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666) >= 0 && ::chmod(planted.c_str(), 0666) == 0; } },
        { "a folder", [&] { return ::mkdir(planted.c_str(), 0755) == 0; } },
        { "a FIFO", [&] { return ::mkfifo(planted.c_str(), 0666) == 0; } },
    };
    for (const auto& p : plants) {
        SCOPED_TRACE(p.what);
        ASSERT_TRUE(asUser(kNobody, p.plant));
        EXPECT_EQ(runAs(standIn, kOtherUser, env(), { "x" }), std::make_pair(0, std::string("second")));
        EXPECT_EQ(runAs(standIn, kOtherUser, env(), { "y" }), std::make_pair(0, std::string("second")));
        // unlink fails on a folder, so rmdir follows. The planter removes the entry itself, as the
        // sticky users' folder lets an owner do, and frees the name for the next case.
        ASSERT_TRUE(asUser(kNobody, [&] { return ::unlink(planted.c_str()) == 0 || ::rmdir(planted.c_str()) == 0; }));
    }
    auto all = records();
    // None of the other user's calls may show up here, whatever was planted at the time.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].arguments, std::vector<std::string> { "r1" });
}

// A tools folder that others can change (as machines once had) is not trusted: nothing is read from it
// and nothing recorded in it.
TEST_F(ToolStandInAsUsersTest, AToolsFolderOthersCanChangeIsNotUsed)
{
    setScript(dict({ { "stdout", "scripted" } }));
    ASSERT_EQ(::chmod((dir.path() + "/tools").c_str(), 01777), 0);
    const Outcome o = run({ "x" });
    EXPECT_EQ(o.exitStatus, 70);
    // The script would have printed "scripted", so empty output shows that it did not answer.
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("users other than root"), std::string::npos) << o.err;
    // The mode is put back before reading, because readToolRecords opens the tools folder through
    // the same check and would return an error instead of a list.
    ASSERT_EQ(::chmod((dir.path() + "/tools").c_str(), 0755), 0);
    EXPECT_TRUE(records().empty());
}

} // namespace
