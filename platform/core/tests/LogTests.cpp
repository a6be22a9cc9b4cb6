#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/core/Uuid.h"
#include "platform/core/VirtualClock.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace qsx {
namespace {

TEST(LogFormat, Specifiers)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const void* pointer = reinterpret_cast<const void*>(0x1234);
    const char* nullText = nullptr;
    auto uuid = Uuid::parse("0a1b2c3d-0000-4000-8000-00000000abcd").value();
    struct Case {
        std::string rendered, expected;
    } cases[] = {
        { formatLog("Error %{darwin.errno}d getting volume state", 2), "Error [2: No such file or directory] getting volume state" },
        { formatLog("Error in open: %{darwin.errno}d", DarwinErrno::kENOTSUP), "Error in open: [45: Operation not supported]" },
        { formatLog("(%ld) %{public}@", 260L, std::string("The file doesn't exist.")), "(260) The file doesn't exist." },
        { formatLog("Error in open %{public}s: %d", "/Volumes/X", -1), "Error in open /Volumes/X: -1" },
        { formatLog("%@ and %s", std::string_view("view"), nullText), "view and (null)" },
        { formatLog("%{public}@", posixError(DarwinErrno::kENOENT)),
            "Error Domain=NSPOSIXErrorDomain Code=2 \"The operation couldn\u2019t be completed. No such file or directory\"" },
        { formatLog("%{public}@", uuid), "0A1B2C3D-0000-4000-8000-00000000ABCD" },
        { formatLog("%d %u %lu %ld", -5, 7u, static_cast<unsigned long>(ULONG_MAX), LONG_MIN),
            "-5 7 18446744073709551615 -9223372036854775808" },
        { formatLog("0x%08X %08x %x %hhx", 0xBEEFu, 0xabcu, -1, 300), "0x0000BEEF 00000abc ffffffff 2c" },
        { formatLog("%{time_t}ld", static_cast<time_t>(978307200)), "2001-01-01 00:00:00" },
        { formatLog("100%% done"), "100% done" },
        { formatLog("[%5s|%-5s|%.3s|%.*s]", "ab", "ab", "abcdef", 2, "xyz"), "[   ab|ab   |abc|xy]" },
        { formatLog("%p %c %.2f %d", pointer, 'q', 1.5, true), "0x1234 q 1.50 1" },
        // Mismatches and malformed formats render something harmless.
        { formatLog("%d/%s/%@", "text", 42, 2.5), "text/42/2.5" },
        { formatLog("%d and %d", 1), "1 and <missing>" },
        { formatLog("%k %d", 3), "%k 3" },
        { formatLog("trailing %"), "trailing %" },
        { formatLog("%{public", 1), "%{public" },
        { formatLog("%99999999999d|", 1).size() <= 1100 ? std::string("bounded") : std::string("huge"), "bounded" },
        { formatLog("no specifiers", 1, 2), "no specifiers" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.rendered, c.expected);
}

TEST(LogStore, CaptureSinkRecordsAndFilters)
{
    VirtualClock clock(Date { 12345.0 });
    setCurrentClock(&clock);
    CaptureSink capture;
    Logger before("com.example.test", "Init");
    before.log("not captured: before install");
    capture.install();

    Logger init("com.example.test", "Init");
    Logger prefs("com.example.test", "Preferences");
    Logger other("com.example.other", "Init");
    init.error("Error %{darwin.errno}d in open", 2);
    prefs.info("Replaced script %{public}@", std::string("a.sh"));
    prefs.debug("cache %s", "hit");
    other.fault("boom");
    Logger().log("default log");
    logSyslog(LOG_AUTH | LOG_ERR, "helper failed");
    capture.uninstall();
    init.error("not captured: after uninstall");
    setCurrentClock(nullptr);

    auto all = capture.records();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].subsystem, "com.example.test");
    EXPECT_EQ(all[0].category, "Init");
    EXPECT_EQ(all[0].level, LogLevel::Error);
    EXPECT_EQ(all[0].message, "Error [2: No such file or directory] in open");
    EXPECT_EQ(all[0].pid, ::getpid());
    EXPECT_EQ(all[0].time, Date { 12345.0 });
    EXPECT_EQ(all[4].subsystem, "");
    EXPECT_EQ(all[5].subsystem, "syslog");
    EXPECT_EQ(all[5].level, LogLevel::Error);

    CaptureSink::Filter bySubsystem;
    bySubsystem.subsystem = "com.example.test";
    EXPECT_EQ(capture.records(bySubsystem).size(), 3u);
    CaptureSink::Filter byCategory;
    byCategory.subsystem = "com.example.test";
    byCategory.category = "Preferences";
    EXPECT_EQ(capture.messages(byCategory), (std::vector<std::string> { "Replaced script a.sh", "cache hit" }));
    CaptureSink::Filter byLevel;
    byLevel.level = LogLevel::Fault;
    EXPECT_EQ(capture.messages(byLevel), std::vector<std::string> { "boom" });
    EXPECT_TRUE(capture.contains("Replaced script"));
    EXPECT_FALSE(capture.contains("not captured"));
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
}

TEST(LogStore, ConcurrentLoggingCapturesEveryRecordOnce)
{
    CaptureSink capture;
    capture.install();
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            Logger log("com.example.concurrent", "T" + std::to_string(t));
            for (int i = 0; i < kEach; ++i)
                log.info("%d:%d", t, i);
        });
    // A second capture coming and going meanwhile must not disturb the first.
    for (int i = 0; i < 20; ++i) {
        CaptureSink transient;
        transient.install();
    }
    for (auto& th : threads)
        th.join();
    capture.uninstall();

    std::set<std::string> seen;
    for (const auto& m : capture.messages())
        EXPECT_TRUE(seen.insert(m).second) << "twice: " << m;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(LogStore, WaitForDetectsARecordFromAnotherThread)
{
    CaptureSink capture;
    capture.install();
    std::thread worker([] { Logger("com.example.wait", "W").log("Holdbay needs to be remounted"); });
    CaptureSink::Filter f;
    f.text = "needs to be remounted";
    EXPECT_TRUE(capture.waitFor(f, std::chrono::seconds(30)));
    worker.join();
}

TEST(LogStore, LineFormatRoundTripsAndEscapesControlCharacters)
{
    LogRecord r { Date::fromUnix(1714564800.25), 4242, "com.example.x", "Cat\tegory", LogLevel::Fault, "two\nlines \\ and\ttab\r" };
    std::string line = formatLogLine(r);
    EXPECT_EQ(line, "2024-05-01 12:00:00.250000+0000\t4242\tFault\tcom.example.x\tCat\\tegory\ttwo\\nlines \\\\ and\\ttab\\r\n");
    auto back = parseLogLine(line);
    ASSERT_TRUE(back.has_value());
    EXPECT_DOUBLE_EQ(back->time.seconds, r.time.seconds);
    EXPECT_EQ(back->pid, r.pid);
    EXPECT_EQ(back->level, r.level);
    EXPECT_EQ(back->subsystem, r.subsystem);
    EXPECT_EQ(back->category, r.category);
    EXPECT_EQ(back->message, r.message);

    for (const char* bad : { "", "garbage", "2024-05-01 12:00:00.250000+0000\tx\tFault\ta\tb\tc",
             "2024-05-01 12:00:00.250000+0000\t1\tLoud\ta\tb\tc", "2024-05-01 12:00:00.250000+0000\t1\tInfo\ta\tb\tbad \\q" })
        EXPECT_FALSE(parseLogLine(bad).has_value()) << bad;
}

// Several processes append to one log file; every line must stay whole and parse back.
TEST(LogStore, ProcessesAppendWholeLinesToTheLogFile)
{
    char dir[] = "/tmp/qsx-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/log";
    constexpr int kChildren = 3, kEach = 400;
    const std::string padding(300, 'p'); // long lines make torn writes visible

    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("QSX_LOG_FILE", file.c_str(), 1);
            chooseDefaultLogSinkFromEnvironment();
            Logger log("com.example.file", "Child");
            for (int i = 0; i < kEach; ++i)
                log.log("%d\n%s", i, padding.c_str());
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::ifstream in(file);
    std::map<pid_t, int> perProcess;
    std::string line;
    while (std::getline(in, line)) {
        auto record = parseLogLine(line);
        ASSERT_TRUE(record.has_value()) << line.substr(0, 120);
        EXPECT_EQ(record->message.substr(record->message.find('\n') + 1), padding);
        ++perProcess[record->pid];
    }
    ASSERT_EQ(perProcess.size(), static_cast<std::size_t>(kChildren));
    for (auto [pid, count] : perProcess)
        EXPECT_EQ(count, kEach) << pid;
    ::unlink(file.c_str());
    ::rmdir(dir);
}

} // namespace
} // namespace qsx
