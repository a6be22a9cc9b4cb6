#include "platform/core/LogStore.h"
#include "platform/core/LogSinks.h"

#include "platform/core/Errors.h"

#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace qsx;
using namespace std::chrono_literals;

constexpr auto kDeadline = std::chrono::milliseconds(60'000); // only detects failures

using qsx::testing::TempDir;

std::string line(const std::string& message, const std::string& subsystem = "com.qsx.test")
{
    LogRecord r;
    r.time = Date::fromUnix(1'700'000'000.25);
    r.pid = 42;
    r.subsystem = subsystem;
    r.category = "tests";
    r.level = LogLevel::Default;
    r.message = message;
    return formatLogLine(r);
}

void append(const std::string& path, const std::string& bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

class LogStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string log = dir.path() + "/log";
};

TEST_F(LogStoreTest, ReadsWholeRecordsAndSkipsTheRest)
{
    append(log, line("first") + "not a record\n" + line("second\twith a tab") + line("third").substr(0, 20));
    auto records = readLogRecords(log);
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].message, "first");
    EXPECT_EQ((*records)[1].message, "second\twith a tab");
    EXPECT_EQ((*records)[1].pid, 42);

    auto missing = readLogRecords(dir.path() + "/none");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT));
    auto end = logStoreEnd(dir.path() + "/none");
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 0u);
}

// Each case prepares the file, then runs `writer` on another thread while waiting for "needle".
TEST_F(LogStoreTest, WaitForFindsTheRecordWhereverItIsWritten)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> before; // before the wait starts
        std::function<void(const std::string&)> writer; // concurrently with it
        bool fromEnd;                                   // wait only for records written after `before`
        std::string expected;
    };
    auto many = [](const std::string& path) {
        // A burst of lines while the wait opens and watches the file: none may be missed.
        std::string burst;
        for (int i = 0; i < 300; ++i)
            burst += line("noise " + std::to_string(i));
        append(path, burst);
        append(path, line("the needle, late"));
    };
    const Case cases[] = {
        { "already written", [](auto& p) { append(p, line("x") + line("a needle here") + line("needle again")); }, nullptr, false, "a needle here" },
        { "written during the wait", [](auto& p) { append(p, line("x")); }, many, false, "the needle, late" },
        { "the file appears during the wait", nullptr, many, false, "the needle, late" },
        { "a line completed in two writes",
          nullptr,
          [](auto& p) {
              const std::string l = line("split needle");
              append(p, l.substr(0, l.size() / 2));
              append(p, l.substr(l.size() / 2));
          },
          false, "split needle" },
        { "only after the offset", [](auto& p) { append(p, line("old needle")); },
          [](auto& p) { append(p, line("new needle")); }, true, "new needle" },
        { "a file renamed over the old one is read from its start", [](auto& p) { append(p, line("x")); },
          [](auto& p) {
              const std::string next = p + ".next";
              append(next, line("replaced needle"));
              ASSERT_EQ(std::rename(next.c_str(), p.c_str()), 0);
          },
          false, "replaced needle" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log);
        if (c.before)
            c.before(log);
        std::uint64_t from = 0;
        if (c.fromEnd) {
            auto end = logStoreEnd(log);
            ASSERT_TRUE(end.ok());
            from = *end;
        }
        std::thread writer;
        if (c.writer)
            writer = std::thread([&] { c.writer(log); });
        auto found = waitForLogText(log, "needle", kDeadline, from);
        if (writer.joinable())
            writer.join();
        ASSERT_TRUE(found.ok()) << errorDescription(found.error());
        EXPECT_EQ(found->message, c.expected);
        EXPECT_EQ(found->subsystem, "com.qsx.test");
    }
}

TEST_F(LogStoreTest, WaitForTimesOutWhenNothingMatches)
{
    append(log, line("hay") + line("more hay"));
    auto found = waitForLogText(log, "needle", 20ms);
    ASSERT_FALSE(found.ok());
    EXPECT_TRUE(isPosixError(found.error(), DarwinErrno::kETIMEDOUT));

    auto noFolder = waitForLogText(dir.path() + "/missing/log", "needle", kDeadline);
    ASSERT_FALSE(noFolder.ok());
    EXPECT_TRUE(isPosixError(noFolder.error(), DarwinErrno::kENOENT));
}

TEST_F(LogStoreTest, WaitForSeesWhatTheLoggerWritesToTheStore)
{
    ASSERT_EQ(::setenv("QSX_LOG_FILE", log.c_str(), 1), 0);
    chooseDefaultLogSinkFromEnvironment();
    std::thread writer([] { Logger("com.qsx.test", "store").error("Error %{darwin.errno}d getting volume state", 2); });
    auto found = waitForLogText(log, "getting volume state", kDeadline);
    writer.join();
    ::unsetenv("QSX_LOG_FILE");
    chooseDefaultLogSinkFromEnvironment();
    ASSERT_TRUE(found.ok()) << errorDescription(found.error());
    EXPECT_EQ(found->message, "Error [2: No such file or directory] getting volume state");
    EXPECT_EQ(found->level, LogLevel::Error);
    EXPECT_EQ(found->pid, ::getpid());
}

// The log service is the store's only writer: a record carries the pid and uid the kernel gives for
// its sender, whatever the record claims, and no other user can write, forge into or empty the store.
TEST(LogService, StampsTheSendersPidAndUidAndKeepsTheStoreItsOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kNobody = 65534;
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string store = dir.path() + "/log";
    const std::string socket = dir.path() + "/logd";
    // A store an earlier boot left writable by everyone, even made by another user.
    append(store, line("from before"));
    ASSERT_EQ(::chown(store.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(store.c_str(), 0666), 0);

    auto service = LogService::start(store, socket);
    ASSERT_TRUE(service.ok()) << errorObjectDescription(service.error());
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(3);
        // Straight into the store: refused.
        if (::open(store.c_str(), O_WRONLY | O_APPEND) >= 0 || ::truncate(store.c_str(), 0) == 0 || ::unlink(store.c_str()) == 0)
            ::_exit(4);
        ::setenv("QSX_LOG_SERVICE", socket.c_str(), 1);
        ::unsetenv("QSX_LOG_FILE");
        chooseDefaultLogSinkFromEnvironment();
        Logger("com.qsx.test", "user").log("said by the user");
        // A record in holdbayd's name: pid 1, uid 0.
        LogRecord forged;
        forged.pid = 1;
        forged.uid = 0;
        forged.subsystem = "com.tessaril.holdbayd";
        forged.message = "forged by the user";
        emitLogRecord(forged);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "3: could not become the user; 4: the user wrote the store directly";

    for (const char* text : { "said by the user", "forged by the user" }) {
        auto found = waitForLogText(store, text, kDeadline);
        ASSERT_TRUE(found.ok()) << text;
        EXPECT_EQ(found->pid, child) << text;
        EXPECT_EQ(found->uid, static_cast<std::int64_t>(kNobody)) << text;
    }
    (*service)->append(LogRecord { Date::fromUnix(1'700'000'000), 1, "com.qsx.test", "own", LogLevel::Default, "the service's own" });
    auto own = waitForLogText(store, "the service's own", kDeadline);
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->pid, ::getpid());
    EXPECT_EQ(own->uid, 0);
    auto all = readLogRecords(store);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->front().message, "from before");
}

// A user who floods the socket gets no more into the store than a burst and a rate allow, whatever
// the number of processes or sockets: the rest is dropped, and every dropped record is counted in the
// service's reports.
TEST(LogService, KeepsEachUserToItsRateAndCountsWhatItDrops)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kNobody = 65534;
    constexpr int kProcesses = 4;
    constexpr int kRecordsEach = 4000;
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string store = dir.path() + "/log";
    const std::string socket = dir.path() + "/logd";
    const LogLimits limits { 64ull << 20, 16u << 10, 64u << 10 };
    auto service = LogService::start(store, socket, limits);
    ASSERT_TRUE(service.ok()) << errorObjectDescription(service.error());

    // Every child is forked before any sends: a fork while the service thread formats a record
    // (gmtime_r holds libc's time-zone lock) leaves the child with that lock held forever.
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    const auto started = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t child = ::fork();
        if (child == 0) {
            ::close(gate[1]);
            char go;
            while (::read(gate[0], &go, 1) < 0 && errno == EINTR) { }
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(3);
            ::setenv("QSX_LOG_SERVICE", socket.c_str(), 1);
            ::unsetenv("QSX_LOG_FILE");
            chooseDefaultLogSinkFromEnvironment();
            const std::string filler(1000, 'x');
            for (int n = 0; n < kRecordsEach; ++n)
                Logger("com.qsx.test", "flood").log("flood %{public}s", filler);
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]); // every child reads its end of file: go
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Every record sent is either in the store or in a report's count.
    std::uint64_t kept = 0, keptBytes = 0, dropped = 0;
    const std::string reportOf = " of uid " + std::to_string(kNobody) + ":";
    auto all = waitForLogRecord(store, [&](const LogRecord& r) {
        if (r.uid == static_cast<std::int64_t>(kNobody)) {
            ++kept;
            keptBytes += formatLogLine(r).size();
        } else if (r.message.starts_with("dropped ") && r.message.find(reportOf) != std::string::npos) {
            dropped += std::stoull(r.message.substr(8));
        }
        return kept + dropped == kProcesses * kRecordsEach;
    }, kDeadline);
    ASSERT_TRUE(all.ok()) << "kept " << kept << ", dropped " << dropped;
    EXPECT_GT(dropped, 0u);
    // A record's stored line is about the size of its datagram.
    EXPECT_LE(static_cast<double>(keptBytes), limits.senderBurstBytes + limits.senderBytesPerSecond * (elapsed + 2) + 8192);
}

// The store never grows past its cap: past it, it becomes the older store (replacing the one before)
// and the newest records are always in the store.
TEST(LogService, RotatesTheStoreAtItsCap)
{
    TempDir dir;
    const std::string store = dir.path() + "/log";
    const std::uint64_t cap = 64 << 10;
    auto service = LogService::start(store, dir.path() + "/logd", LogLimits { cap, 16u << 10, 64u << 10 });
    ASSERT_TRUE(service.ok()) << errorObjectDescription(service.error());
    const std::string filler(1000, 'x');
    for (int n = 0; n < 500; ++n)
        (*service)->append(LogRecord { Date::fromUnix(1'700'000'000), 1, "com.qsx.test", "own", LogLevel::Default, std::to_string(n) + " " + filler });
    for (const std::string& path : { store, store + ".0" }) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_LE(static_cast<std::uint64_t>(st.st_size), cap) << path;
        if (path != store) {
            EXPECT_GT(static_cast<std::uint64_t>(st.st_size), cap / 2) << "rotated before its cap";
        }
    }
    auto records = readLogRecords(store);
    ASSERT_TRUE(records.ok());
    ASSERT_FALSE(records->empty());
    EXPECT_TRUE(records->back().message.starts_with("499 "));
}

} // namespace
