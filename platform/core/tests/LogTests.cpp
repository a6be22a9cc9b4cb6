/*
 * Follows log records from Logger and logSyslog to the sinks that receive them. The first tests
 * install a CaptureSink, log, and then query it by filter or wait for a matching text. The last
 * one has forked children write to the file named by QSX_LOG_FILE, which the parent reads back
 * with parseLogLine. The threaded and forked tests count records to show that none is lost or
 * doubled.
 */
#include "platform/core/Log.h"
#include "platform/core/LogCapture.h"
#include "platform/core/LogLine.h"
#include "platform/core/LogSinks.h"
#include "platform/core/VirtualClock.h"
#include "platform/testing/TestSupport.h"

#include <cstdlib>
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

TEST(LogStore, CaptureSinkRecordsAndFilters)
{
    // A fixed clock makes the record's time predictable. The clock is a local object registered by
    // pointer, so it is unregistered below, before it goes out of scope.
    VirtualClock clock(Date { 12345.0 });
    setCurrentClock(&clock);
    CaptureSink capture;
    // Logs before the sink is installed: install must not bring in earlier records.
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
    // The priority packs facility and severity into one integer; the record is expected under
    // subsystem "syslog" with LOG_ERR turned into LogLevel::Error.
    logSyslog(LOG_AUTH | LOG_ERR, "helper failed");
    capture.uninstall();
    init.error("not captured: after uninstall");
    setCurrentClock(nullptr);

    auto all = capture.records();
    // Six are the calls between install and uninstall: one from init, two from prefs, and one each
    // from other, the default logger and syslog.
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
    // Fields left unset do not restrict the result, so this finds both categories: one Init record
    // and two Preferences records.
    bySubsystem.subsystem = "com.example.test";
    EXPECT_EQ(capture.records(bySubsystem).size(), 3u);
    CaptureSink::Filter byCategory;
    byCategory.subsystem = "com.example.test";
    // Set fields must all match: the Init record shares the subsystem but is left out.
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
            // t is captured by value because the loop goes on changing it. Thread and index
            // together make each message unique, which the duplicate check below relies on.
            Logger log("com.example.concurrent", "T" + std::to_string(t));
            for (int i = 0; i < kEach; ++i)
                log.info("%d:%d", t, i);
        });
    // A second capture coming and going meanwhile must not disturb the first.
    for (int i = 0; i < 20; ++i) {
        CaptureSink transient;
        transient.install();
    }
    // The writers must finish before uninstall, or their last records would miss the sink.
    for (auto& th : threads)
        th.join();
    capture.uninstall();

    std::set<std::string> seen;
    // A failed insert reveals a duplicate, and the final size of 8 * 500 = 4000 reveals a loss;
    // together they prove exactly once.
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
    // EXPECT lets the test go on to join after a failure; destroying a joinable thread would
    // terminate the program.
    EXPECT_TRUE(capture.waitFor(f, std::chrono::seconds(30)));
    worker.join();
}

// Several processes append to one log file; every line must stay whole and parse back.
TEST(LogStore, ProcessesAppendWholeLinesToTheLogFile)
{
    testing::TempDir dir;
    const std::string file = dir.path() + "/log";
    constexpr int kChildren = 3, kEach = 400;
    const std::string padding(300, 'p'); // long lines make torn writes visible

    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("QSX_LOG_FILE", file.c_str(), 1);
            // The sink is chosen after the fork, so the parent's environment and sink stay as they
            // were.
            chooseDefaultLogSinkFromEnvironment();
            Logger log("com.example.file", "Child");
            // The newline in the message must be escaped in the file, or getline below would see
            // two lines for one record.
            for (int i = 0; i < kEach; ++i)
                log.log("%d\n%s", i, padding.c_str());
            // Skips the exit handlers and stdio buffers inherited from the parent, and keeps the
            // child from running the rest of the test.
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
        // Only the part after the first newline is compared, as the number before it varies.
        EXPECT_EQ(record->message.substr(record->message.find('\n') + 1), padding);
        ++perProcess[record->pid];
    }
    ASSERT_EQ(perProcess.size(), static_cast<std::size_t>(kChildren));
    for (auto [pid, count] : perProcess)
        EXPECT_EQ(count, kEach) << pid;
}

} // namespace
} // namespace qsx
