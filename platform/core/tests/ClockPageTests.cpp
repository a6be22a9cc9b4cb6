/*
 * Checks a clock whose offsets from real time live in a page file, so that processes opening the
 * same page share one time. advanceClock and setWallClock change the page, an open MachineClock
 * reads it, and its observers are called after a change. For the tests across processes this
 * binary starts itself again, and a static initializer takes over in the child before any test
 * runs, talking to the parent by lines on a pipe. The fixture gives each test a new page in its
 * own temporary folder.
 */
#include "platform/core/ClockPage.h"

#include "platform/core/Errors.h"

#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <cstdio>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

// POSIX leaves it to the program to declare this; Child copies the environment from it.
extern char** environ;

namespace {

using namespace qsx;

// ---- The second process ------------------------------------------------------------------------------
// The test binary runs itself with QSX_CLOCK_PAGE and QSX_CLOCK_PAGE_TEST_CHILD set. This initializer
// runs after qsxcore's (which installs the machine clock) and before gtest's main, does one wait on the
// installed clock without any dispatch machinery, reports on stdout and exits:
//   "observer"        waits for one observer call;
//   "monotonic:S"     waits until the monotonic clock moved S seconds;
//   "wall:U"          waits until the wall clock reached Unix time U.
// It prints "ready" once waiting and "done <monotonic seconds elapsed> <wall unix time>" at the end.

void say(const std::string& line)
{
    // One direct write of the whole line, past the stdio buffers: the child leaves through _Exit,
    // which need not flush them, and the parent waits for "ready" while the child is still
    // running.
    std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

int childMain(const std::string& mode)
{
    // The installed clock is a MachineClock only if the page was picked up at startup. Otherwise
    // the parent reads "not installed" where it expects "ready", and its test fails at once.
    auto* clock = dynamic_cast<MachineClock*>(&currentClock());
    if (!clock) {
        say("not installed");
        return 2;
    }
    std::mutex mutex;
    std::condition_variable changed;
    unsigned changes = 0;
    // The observer is registered before "ready" is printed, so a change the parent makes after
    // reading that line cannot slip past it. The registration has to stay in a variable, because
    // dropping it ends the calls.
    auto registration = clock->observe([&] {
        std::lock_guard lock(mutex);
        ++changes;
        changed.notify_all();
    });
    // Taken before "ready" too, so that the whole of every later advance counts as elapsed.
    const std::uint64_t start = clock->monotonicNanos();
    // Runs with the mutex held, which guards the change counter. The numbers 10 and 5 below skip
    // the prefixes "monotonic:" and "wall:", so "monotonic:900" waits for 900 * 1e9 nanoseconds.
    auto reached = [&] {
        if (mode == "observer")
            return changes > 0;
        if (mode.starts_with("monotonic:"))
            return clock->monotonicNanos() - start >= static_cast<std::uint64_t>(std::atof(mode.c_str() + 10) * 1e9);
        if (mode.starts_with("wall:"))
            return clock->now().unixSeconds() >= std::atof(mode.c_str() + 5);
        // An unknown mode does not wait at all.
        return true;
    };
    say("ready");
    {
        // The condition is tested under the lock before the first sleep, so a change that arrives
        // between "ready" and this point is seen and not waited for again.
        std::unique_lock lock(mutex);
        // Only an observer call wakes this wait: no real-time bound, so a wait that ends early or
        // never is the clock page's doing.
        changed.wait(lock, [&] { return reached(); });
    }
    char line[128];
    std::snprintf(line, sizeof line, "done %.3f %.3f", static_cast<double>(clock->monotonicNanos() - start) / 1e9,
                  clock->now().unixSeconds());
    say(line);
    return 0;
}

// Nothing reads the value; the initializer exists for its side effect. In an ordinary run the
// variable is unset and the tests go on.
[[maybe_unused]] const bool s_child = [] {
    // _Exit ends the child here without static destructors or exit handlers, which could otherwise
    // run while the program is only partly initialized.
    if (const char* mode = std::getenv("QSX_CLOCK_PAGE_TEST_CHILD"))
        std::_Exit(childMain(mode));
    return false;
}();

// ---- Helpers --------------------------------------------------------------------------------------------

constexpr auto kDeadline = std::chrono::seconds(60); // only detects failures

using qsx::testing::TempDir;

// Reads the host's clock directly, so the offsets in a page do not shift the targets computed from
// it.
double realUnixNow()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The test binary as a child process in one of the modes above; its stdout is read line by line.
class Child {
public:
    Child(const std::string& page, const std::string& mode)
    {
        int fds[2];
        // Both ends close on exec in the child. The copy that dup2 puts on stdout does not inherit
        // the flag and stays open.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> env;
        // Drops inherited settings before adding the new ones, so that no name occurs twice. The
        // prefix matches both QSX_CLOCK_PAGE and QSX_CLOCK_PAGE_TEST_CHILD.
        for (char** e = environ; *e; ++e) {
            if (!std::string_view(*e).starts_with("QSX_CLOCK_PAGE"))
                env.emplace_back(*e);
        }
        env.push_back("QSX_CLOCK_PAGE=" + page);
        env.push_back("QSX_CLOCK_PAGE_TEST_CHILD=" + mode);
        // These pointers lead into the strings of env, so env must be complete by now: another
        // push_back could move the strings and leave the pointers dangling.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        // posix_spawn finds the end of the environment by this null pointer.
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = { self, nullptr };
        EXPECT_EQ(::posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // With the parent's write end closed, the child's exit shows up as end of file in
        // readLine() and not as a wait until the deadline.
        m_out = fds[0];
    }

    ~Child()
    {
        ::close(m_out);
        // Still positive if a failed assertion left the test before exitStatus(). Killing first
        // keeps waitpid from blocking on a child that is still waiting for its clock.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // The next line, or "<timeout>" / "<eof>".
    std::string readLine()
    {
        // One deadline for the whole call, however many reads the line takes.
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                // Text after the newline stays for the next call, as one read may bring several
                // lines.
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "<timeout>";
            pollfd p { m_out, POLLIN, 0 };
            // Covers both a timeout and an interrupted poll; the check at the top of the loop
            // decides whether time is left.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[256];
            ssize_t n = ::read(m_out, chunk, sizeof chunk);
            // A read error counts as the end as well, and an unfinished last line is not returned.
            if (n <= 0)
                return "<eof>";
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int exitStatus()
    {
        int status = -1;
        ::waitpid(m_pid, &status, 0);
        // The process has been reaped and its id may be reused, so the destructor must not signal
        // it.
        m_pid = -1;
        // A death by signal becomes 128 plus the signal number, as in a shell: SIGKILL, 9, gives
        // 137. It cannot be taken for the clean 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

class ClockPageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(createClockPage(page).ok()); }
    TempDir dir;
    // Initialized from dir, so dir has to be declared before it.
    std::string page = dir.path() + "/clock";
};

// ---- Across processes ----------------------------------------------------------------------------------

TEST_F(ClockPageTest, ChangesMadeInOneProcessWakeWaitsInAnother)
{
    // Thirty days ahead, far more than the 1805 s that the earlier cases add to the same page, so
    // the wall clock cannot reach the target before it is set.
    const double wallTarget = realUnixNow() + 86400 * 30;
    struct Case {
        const char* name;
        std::string mode;
        std::vector<double> advances; // applied in order
        std::optional<double> setWallTo;
        double minElapsed; // monotonic seconds the child must have seen pass
    };
    const Case cases[] = {
        { "observer fires on an advance", "observer", { 5 }, std::nullopt, 5 },
        { "a 900 s monotonic wait ends on advance 900", "monotonic:900", { 900 }, std::nullopt, 900 },
        { "a 900 s monotonic wait needs the whole 900 s", "monotonic:900", { 600, 300 }, std::nullopt, 900 },
        { "a wall-clock wait ends when the clock is set", "wall:" + std::to_string(wallTarget), {}, wallTarget, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child(page, c.mode);
        // Changing the page before this line arrives could put the advance ahead of the child's
        // start time, where it would not count as elapsed.
        ASSERT_EQ(child.readLine(), "ready");
        // With 600 and then 300, the first advance wakes the child 300 s short of its goal, and it
        // has to go back to waiting.
        for (double a : c.advances)
            ASSERT_TRUE(advanceClock(page, a).ok());
        if (c.setWallTo) {
            ASSERT_TRUE(setWallClock(page, Date::fromUnix(*c.setWallTo)).ok());
        }
        const std::string done = child.readLine();
        ASSERT_TRUE(done.starts_with("done ")) << done;
        double elapsed = 0, wall = 0;
        ASSERT_EQ(std::sscanf(done.c_str(), "done %lf %lf", &elapsed, &wall), 2) << done;
        // The child prints three decimals, so rounding may take up to half a millisecond off the
        // true value.
        EXPECT_GE(elapsed, c.minElapsed - 0.001);
        if (c.setWallTo) {
            EXPECT_GE(wall, *c.setWallTo - 0.001);
        }
        EXPECT_EQ(child.exitStatus(), 0);
    }
}

// ---- One process -----------------------------------------------------------------------------------------

TEST_F(ClockPageTest, AdvanceMovesBothLinesAndSetMovesOnlyTheWall)
{
    auto clock = MachineClock::open(page);
    ASSERT_TRUE(clock.ok());
    auto fresh = readClockPage(page);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->monotonicOffsetNanos, 0);
    EXPECT_EQ(fresh->wallOffsetNanos, 0);

    const std::uint64_t monoBefore = (*clock)->monotonicNanos();
    const Date wallBefore = (*clock)->now();
    ASSERT_TRUE(advanceClock(page, 900.5).ok());
    // A lower bound, because real time also passes between the two readings. The clock was opened
    // before the advance and must see it without being opened again. The offsets read from the
    // page below are exact.
    EXPECT_GE((*clock)->monotonicNanos(), monoBefore + 900'500'000'000ull);
    EXPECT_GE((*clock)->now().seconds, wallBefore.seconds + 900.5);
    auto advanced = readClockPage(page);
    ASSERT_TRUE(advanced.ok());
    EXPECT_EQ(advanced->monotonicOffsetNanos, 900'500'000'000);
    EXPECT_EQ(advanced->wallOffsetNanos, 900'500'000'000);
    EXPECT_EQ(advanced->generation, fresh->generation + 1);

    // Back to 2001: the wall clock goes back, the monotonic line keeps its offset.
    const Date target = Date::fromUnix(978307200.0 + 3600);
    // The target is 01:00 UTC on 1 January 2001, so the wall offset turns strongly negative.
    ASSERT_TRUE(setWallClock(page, target).ok());
    const Date after = (*clock)->now();
    EXPECT_GE(after.seconds, target.seconds);
    EXPECT_LT(after.seconds, target.seconds + 600); // generous: a loaded machine is slow, not hours slow
    auto set = readClockPage(page);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->monotonicOffsetNanos, 900'500'000'000);
    EXPECT_EQ(set->generation, fresh->generation + 2);

    // Creating again keeps the page and its time (a machine keeps its clock across restarts).
    ASSERT_TRUE(createClockPage(page).ok());
    auto kept = readClockPage(page);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->monotonicOffsetNanos, 900'500'000'000);
    EXPECT_EQ(kept->wallOffsetNanos, set->wallOffsetNanos);
}

TEST_F(ClockPageTest, RefusesBadTimesAndFilesThatAreNoPages)
{
    const double nan = std::nan("");
    struct Case {
        const char* name;
        double seconds;
        bool ok;
    };
    const Case advances[] = {
        { "zero is a no-op", 0, true },
        { "backwards", -1, false },
        { "not a number", nan, false },
        { "infinite", INFINITY, false },
        { "beyond the page's range", 1e12, false },
    };
    for (const auto& c : advances) {
        SCOPED_TRACE(c.name);
        auto r = advanceClock(page, c.seconds);
        EXPECT_EQ(r.ok(), c.ok);
        if (!r.ok()) {
            EXPECT_TRUE(isPosixError(r.error(), DarwinErrno::kEINVAL));
        }
    }
    auto state = readClockPage(page);
    ASSERT_TRUE(state.ok());
    // The generation goes up by one with each applied change, so 0 shows that even the accepted
    // advance by zero left the page alone.
    EXPECT_EQ(state->generation, 0u) << "nothing above may wake anybody";
    EXPECT_EQ(state->monotonicOffsetNanos, 0);
    EXPECT_FALSE(setWallClock(page, Date { nan }).ok());

    auto missing = MachineClock::open(dir.path() + "/none");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT));

    const std::string garbage = dir.path() + "/garbage";
    {
        std::string bytes(8192, 'x');
        int fd = ::open(garbage.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    for (const std::string& p : { garbage, dir.path() }) {
        auto r = MachineClock::open(p);
        ASSERT_FALSE(r.ok()) << p;
        // Opening a directory for writing fails with EISDIR, while a file with the wrong content
        // is refused as EINVAL. Either code is accepted for both paths.
        EXPECT_TRUE(isPosixError(r.error(), DarwinErrno::kEINVAL) || isPosixError(r.error(), DarwinErrno::kEISDIR)) << p;
        EXPECT_FALSE(advanceClock(p, 1).ok()) << p;
    }
    // Creating over a file that is no page replaces it.
    ASSERT_TRUE(createClockPage(garbage).ok());
    EXPECT_TRUE(MachineClock::open(garbage).ok());
}

TEST_F(ClockPageTest, ObserversFollowTheirRegistrations)
{
    auto clock = MachineClock::open(page);
    ASSERT_TRUE(clock.ok());
    std::mutex mutex;
    std::condition_variable changed;
    int first = 0, second = 0, selfDropping = 0;
    // Declared after the mutex and the condition variable, like r1 and r2 below, so the
    // registrations end before the things their observers use are destroyed.
    std::unique_ptr<Clock::Registration> self;

    auto r1 = (*clock)->observe([&] {
        std::lock_guard lock(mutex);
        ++first;
        changed.notify_all();
    });
    self = (*clock)->observe([&] {
        // Dropped before the mutex is taken, so the registration does not end while the test's
        // lock is held.
        self.reset(); // a registration may end inside its own observer
        std::lock_guard lock(mutex);
        ++selfDropping;
    });
    auto r2 = (*clock)->observe([&] {
        std::lock_guard lock(mutex);
        ++second;
        changed.notify_all();
    });
    // Gives false once the deadline passes, so a lost notification fails the test and does not
    // hang it.
    auto waitFor = [&](int& counter, int value) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return counter >= value; });
    };

    ASSERT_TRUE(advanceClock(page, 1).ok());
    ASSERT_TRUE(waitFor(first, 1));
    ASSERT_TRUE(waitFor(second, 1));

    // Once r1 is gone, a later change reaches r2 but not r1; both sit in one notification pass, so
    // when r2 has heard of it r1 would have too.
    r1.reset();
    ASSERT_TRUE(setWallClock(page, Date::fromUnix(realUnixNow() + 60)).ok());
    ASSERT_TRUE(waitFor(second, 2));
    // The counters are written by the observers under this mutex, so they are read under it as
    // well.
    std::lock_guard lock(mutex);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(selfDropping, 1);
}

TEST_F(ClockPageTest, ConcurrentAdvancesAllCount)
{
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures { 0 };
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                // Failures are counted, since an ASSERT inside the lambda would only return from
                // the lambda. The counter is atomic because all the threads share it.
                if (!advanceClock(page, 1).ok())
                    ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    auto state = readClockPage(page);
    ASSERT_TRUE(state.ok());
    // 8 threads times 50 advances of 1 s make 400 s. Had two threads read the same old offset and
    // both written it back plus one, the total would fall short, and so would the generation of
    // 400.
    EXPECT_EQ(state->monotonicOffsetNanos, std::int64_t { kThreads * kEach } * 1'000'000'000);
    EXPECT_EQ(state->wallOffsetNanos, std::int64_t { kThreads * kEach } * 1'000'000'000);
    EXPECT_EQ(state->generation, static_cast<std::uint32_t>(kThreads * kEach));
}

TEST_F(ClockPageTest, OnlySettingTheClockPostsTheNotice)
{
    int notices = 0;
    setClockChangeNotice([&] { ++notices; });
    ASSERT_TRUE(advanceClock(page, 10).ok());
    EXPECT_EQ(notices, 0);
    ASSERT_TRUE(setWallClock(page, Date::fromUnix(realUnixNow() - 3600)).ok());
    // Checked right after the call with no wait, so the notice has to be delivered before
    // setWallClock returns.
    EXPECT_EQ(notices, 1);
    EXPECT_FALSE(setWallClock(dir.path() + "/none", Date {}).ok());
    EXPECT_EQ(notices, 1) << "a failed set changes nothing and posts nothing";
    // The notice refers to a local variable and must be removed before the test returns. The set
    // that follows shows that setting the clock works without one.
    setClockChangeNotice(nullptr);
    ASSERT_TRUE(setWallClock(page, Date::fromUnix(realUnixNow())).ok());
    EXPECT_EQ(notices, 1);
}

} // namespace
