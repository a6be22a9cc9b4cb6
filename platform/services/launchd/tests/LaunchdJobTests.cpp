/*
 * Checks how launchd jobs are read from property lists by Job::fromPlist, how descriptors are
 * written to and read from the hand-over text, and when check-in is refused. The job tests start
 * from the valid dictionary of base() and alter keys in it, so a changed outcome traces back to
 * those keys. Refused jobs and a refused check-in must also carry the expected errno as their
 * error code.
 */
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/services/launchd/LaunchdJob.h"

#include <gtest/gtest.h>

using namespace qsx;
using namespace qsx::launchd;

namespace {

// Returned by value, so each test can alter its own copy without affecting another.
Dictionary base()
{
    return { { "Label", "com.example.d" }, { "ProgramArguments", Array { "/usr/libexec/d", "-v" } } };
}

TEST(LaunchdJob, ReadsWhatLaunchdReads)
{
    Dictionary d = base();
    d["RunAtLoad"] = true;
    d["KeepAlive"] = Dictionary { { "SuccessfulExit", false } };
    // A service mapped to false is left out: of these two names, only com.example.d is expected in
    // machServices.
    d["MachServices"] = Dictionary { { "com.example.d", true }, { "com.example.off", false } };
    d["Sockets"] = Dictionary { { "MasterSocket", Dictionary { { "SockPathName", "/var/run/d.socket" } } } };
    d["UserName"] = "nobody";
    d["EnvironmentVariables"] = Dictionary { { "A", "1" } };
    d["ExitTimeOut"] = 3;
    auto job = Job::fromPlist(Value(d));
    // ASSERT rather than EXPECT, because the lines below read through the Result and need it to
    // hold a job.
    ASSERT_TRUE(job.ok()) << errorObjectDescription(job.error());
    EXPECT_EQ(job->program, "/usr/libexec/d");
    EXPECT_EQ(job->arguments, (std::vector<std::string> { "/usr/libexec/d", "-v" }));
    EXPECT_TRUE(job->runAtLoad);
    EXPECT_EQ(job->machServices, std::vector<std::string> { "com.example.d" });
    EXPECT_EQ(job->sockets.at("MasterSocket"), std::vector<std::string> { "/var/run/d.socket" });
    EXPECT_EQ(job->userName, "nobody");
    EXPECT_EQ(job->environment.at("A"), "1");
    EXPECT_EQ(job->exitTimeOut, std::chrono::seconds(3));
    EXPECT_FALSE(job->startsOnDemand());
    // KeepAlive {SuccessfulExit: false}: again after a failure or a signal, not after a clean exit.
    EXPECT_FALSE(job->restartsAfter(true, 0));
    // (true, 1) stands for an exit with code 1, (false, 9) for an end by signal; both must bring
    // the job back.
    EXPECT_TRUE(job->restartsAfter(true, 1));
    EXPECT_TRUE(job->restartsAfter(false, 9));
}

TEST(LaunchdJob, RefusesMalformedJobs)
{
    struct Case {
        const char* what;
        const char* key;
        Value value;
    };
    // Each case spoils one key of an otherwise valid job, so the refusal can only come from that
    // key. RunAtLoad = 1, for example, must be refused and not read as true.
    const Case cases[] = {
        { "no label", "Label", Value() },
        { "relative program", "ProgramArguments", Array { "d" } },
        { "argument not a string", "ProgramArguments", Array { "/d", 1 } },
        { "RunAtLoad as integer", "RunAtLoad", 1 },
        { "KeepAlive as string", "KeepAlive", "yes" },
        { "service name with slash", "MachServices", Dictionary { { "a/b", true } } },
        { "socket without path", "Sockets", Dictionary { { "S", Dictionary {} } } },
        { "relative socket path", "Sockets", Dictionary { { "S", Dictionary { { "SockPathName", "x" } } } } },
        { "relative StandardOutPath", "StandardOutPath", "log" },
        { "negative ExitTimeOut", "ExitTimeOut", -1 },
    };
    for (const auto& c : cases) {
        Dictionary d = base();
        // A nil value means the key is to be absent, which is not the same as present with a nil
        // value.
        if (c.value.isNil())
            d.erase(c.key);
        else
            d[c.key] = c.value;
        auto job = Job::fromPlist(Value(d));
        ASSERT_FALSE(job.ok()) << c.what;
        EXPECT_EQ(job.error().code, static_cast<std::int64_t>(DarwinErrno::kEINVAL)) << c.what;
    }
}

TEST(LaunchdHandOver, RoundTripsAndRefusesMalformedText)
{
    // Two entries share a name but hold descriptors 4 and 5: a repeated name is legal, and the
    // order must survive the round trip.
    std::vector<HandOverEntry> entries = { { 'M', "com.example.d", 3 }, { 'S', "MasterSocket", 4 }, { 'S', "MasterSocket", 5 } };
    auto decoded = decodeHandOver(encodeHandOver(entries));
    ASSERT_TRUE(decoded.ok());
    ASSERT_EQ(decoded->size(), 3u);
    EXPECT_EQ((*decoded)[1].name, "MasterSocket");
    EXPECT_EQ((*decoded)[2].fd, 5);
    // In turn: no final newline, unknown kind, empty name, descriptor below 3 (the standard
    // streams), descriptor that is no number, and descriptor 3 given twice.
    for (const char* bad : { "M\tname\t3", "X\tname\t3\n", "M\t\t3\n", "M\tname\t2\n", "M\tname\tx\n", "M\ta\t3\nS\tb\t3\n" })
        EXPECT_FALSE(decodeHandOver(bad).ok()) << bad;
}

// The variable is removed first, since the test runner's own environment might carry it.
TEST(LaunchdCheckIn, AProcessNotStartedByLaunchdCannotCheckIn)
{
    ::unsetenv(kCheckInEnvironment);
    auto r = checkIn();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, static_cast<std::int64_t>(DarwinErrno::kESRCH));
}

} // namespace
