// A booted machine: launchd's sockets, KeepAlive, socket activation, restart, exec.
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/services/launchd/LaunchdProtocol.h"
#include "platform/tools/common/ToolStandIn.h"
#include "platform/xpc/XpcConnection.h"
#include "tests/E2EMachine.h"
#include "tests/daemon/TestDaemonProtocol.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <span>

using namespace qsx;
using namespace qsx::test;

namespace {

// A request sent before the daemon resumes its listener waits in launchd's socket and is served once
// it does.
TEST(MachineE2E, ClientConnectedBeforeTheListenerResumesIsServed)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NE(m.waitForLog("testd com.qsx.test.late waiting for"), "");

    auto connection = std::make_shared<XpcConnection>("com.qsx.test.late", kXpcConnectionPrivileged);
    connection->setRemoteObjectInterface(testDaemonInterface());
    connection->resume();
    std::promise<Result<Array>> answered;
    connection->remoteObjectProxyWithErrorHandler().send(kPingSelector, {}, [&](Result<Array> reply) {
        answered.set_value(std::move(reply));
    });
    auto future = answered.get_future();
    EXPECT_FALSE(m.logContains("testd com.qsx.test.late resumed"));

    std::ofstream(m.layout().host("/private/tmp/qsx-test-resume")) << "go\n";
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    auto reply = future.get();
    ASSERT_TRUE(reply.ok()) << errorObjectDescription(reply.error());
    EXPECT_GT(reply->at(0).int64Value(), 0);
    EXPECT_TRUE(m.logContains("testd com.qsx.test.late resumed"));
    connection->invalidate();
}

// KeepAlive: a daemon killed by a signal is started again, on the same socket.
TEST(MachineE2E, KeepAliveRestartsADaemonKilledByASignal)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    for (int signal : { SIGKILL, SIGUSR1 }) {
        std::int64_t before = m.ping("com.qsx.test.keepalive");
        ASSERT_GT(before, 0);
        auto from = m.logEnd();
        ASSERT_EQ(::kill(static_cast<pid_t>(before), signal), 0);
        // A request made while it is down waits for the next run.
        std::int64_t after = m.ping("com.qsx.test.keepalive");
        EXPECT_GT(after, 0);
        EXPECT_NE(after, before) << "signal " << signal;
        EXPECT_TRUE(m.logContains("ended by signal " + std::to_string(signal), from));
    }
}

std::string askSocket(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "connect failed: " + std::string(std::strerror(errno));
    }
    std::string answer;
    char buffer[128];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// An on-demand job does not run after boot and is started by its first connection.
TEST(MachineE2E, SocketActivationStartsAnOnDemandJobAtItsFirstConnection)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    struct Case {
        const char* label;
        bool mach;
    };
    for (const Case& c : { Case { "com.qsx.test.ondemand-mach", true }, Case { "com.qsx.test.ondemand-socket", false } }) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(m.job(c.label), std::make_pair(std::int64_t(0), std::int64_t(0)));
        std::int64_t served = 0;
        if (c.mach) {
            served = m.ping("com.qsx.test.ondemand-mach");
        } else {
            std::string answer = askSocket(m.layout().host("/var/run/com.qsx.test.ondemand.sock"));
            ASSERT_EQ(answer.rfind("served by ", 0), 0u) << answer;
            served = std::stoll(answer.substr(10));
        }
        EXPECT_GT(served, 0);
        EXPECT_EQ(m.job(c.label).second, 1);
    }
}

// `shutdown -r now` inside the machine (the machine's stand-in, never the host's tool) and `machine
// restart` both stop every job (SIGTERM, then SIGKILL after ExitTimeOut) and boot again.
TEST(MachineE2E, RestartStopsEveryJobAndBootsAgain)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    struct Case {
        const char* how;
        std::int64_t generation;
    };
    // Each boot's stubborn job must have said it ignores SIGTERM before the restart, or the signal could
    // come before it does: look for the line of this boot, after the previous restart.
    std::uint64_t bootFrom = 0;
    for (const Case& c : { Case { "shutdown -r now", 2 }, Case { "machine restart", 3 } }) {
        SCOPED_TRACE(c.how);
        ASSERT_NE(m.waitForLog("testd stubborn ignores SIGTERM", bootFrom), "");
        std::int64_t before = m.ping("com.qsx.test.keepalive");
        auto from = m.logEnd();
        if (std::string(c.how) == "shutdown -r now") {
            EXPECT_EQ(m.exec({ "/sbin/shutdown", "-r", "now" }), 0);
            auto records = tools::readToolRecords(m.layout().run(), "shutdown");
            ASSERT_TRUE(records.ok());
            ASSERT_EQ(records->size(), 1u);
            EXPECT_EQ(records->front().arguments, (std::vector<std::string> { "-r", "now" }));
        } else {
            auto r = machine::restartMachine(m.layout());
            ASSERT_TRUE(r.ok()) << errorObjectDescription(r.error());
        }
        std::string booted = "boot complete (generation " + std::to_string(c.generation);
        ASSERT_NE(m.waitForLog(booted, from), "");
        EXPECT_TRUE(m.logContains("testd com.qsx.test.keepalive got SIGTERM", from));
        EXPECT_TRUE(m.logContains("job com.qsx.test.stubborn", from));
        EXPECT_TRUE(m.logContains("still running after its ExitTimeOut: SIGKILL", from));
        std::int64_t after = m.ping("com.qsx.test.keepalive");
        EXPECT_GT(after, 0);
        EXPECT_NE(after, before);
        bootFrom = from;
    }
}

// What `machine ARGS...` printed (standard output and error) and its exit status, as "exit N" on the
// last line.
std::string runMachineCommand(const std::vector<std::string>& args, const std::vector<std::string>& environment = {})
{
    std::string script;
    for (const auto& e : environment)
        script += e + " ";
    script += "\"$0\"";
    // Braced: "$10" would be "$1" followed by a 0.
    for (std::size_t i = 1; i <= args.size(); ++i)
        script += " \"${" + std::to_string(i) + "}\"";
    script += " 2>&1; echo \"exit $?\"";
    std::vector<std::string> shellArgs { "-c", script, QSX_MACHINE_CLI };
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    qsx::testing::PipedChild child("/bin/sh", shellArgs);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(child.output(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Boots of one machine that run at once: exactly one starts platformd; the others say the machine is
// already running and leave the pid file alone, so the machine can still be stopped.
TEST(MachineE2E, ConcurrentBootsStartOneMachineAndTheOthersSayItIsAlreadyRunning)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    auto stopped = machine::shutdownMachine(m.layout(), kDeadline);
    ASSERT_TRUE(stopped.ok()) << errorObjectDescription(stopped.error());

    constexpr int kBoots = 4;
    std::vector<std::future<std::string>> boots;
    for (int i = 0; i < kBoots; ++i)
        boots.push_back(std::async(std::launch::async, [&] { return runMachineCommand({ "-r", m.layout().root, "boot" }); }));
    int winners = 0;
    long winner = 0;
    for (auto& boot : boots) {
        const std::string said = boot.get();
        SCOPED_TRACE(said);
        if (said.ends_with("exit 0\n")) {
            ++winners;
            const auto at = said.find("platformd pid ");
            ASSERT_NE(at, std::string::npos);
            winner = std::atol(said.c_str() + at + 14);
        } else {
            EXPECT_TRUE(said.ends_with("exit 1\n"));
            EXPECT_NE(said.find("already running"), std::string::npos);
        }
    }
    ASSERT_EQ(winners, 1);
    auto running = machine::runningPlatformd(m.layout());
    ASSERT_TRUE(running.ok()) << errorObjectDescription(running.error());
    EXPECT_EQ(*running, winner);
    EXPECT_EQ(runMachineCommand({ "-r", m.layout().root, "boot" }).find("already running") != std::string::npos, true);
    EXPECT_EQ(machine::runningPlatformd(m.layout()).valueOr(0), winner);

    stopped = machine::shutdownMachine(m.layout(), kDeadline);
    ASSERT_TRUE(stopped.ok()) << errorObjectDescription(stopped.error());
    EXPECT_FALSE(machine::runningPlatformd(m.layout()).ok());
}

// A root whose sockets would not fit a Unix socket address is refused when the machine is made, with
// the reason, and nothing is made.
TEST(MachineE2E, CreateRefusesARootTooLongForItsSockets)
{
    const std::string tooLong = "/tmp/qsx-" + std::string(40, 'r');
    const std::string said = runMachineCommand({ "create", "long" }, { "QSX_MACHINE=" + tooLong });
    EXPECT_TRUE(said.ends_with("exit 1\n")) << said;
    EXPECT_NE(said.find("Unix socket address"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(tooLong));
}

// A restart after which the machine cannot boot again is a failure for `machine restart` (status 1
// and the reason), and platformd, having answered, ends.
TEST(MachineE2E, ARestartThatCannotBootAgainFailsWithItsReason)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    auto pid = machine::runningPlatformd(m.layout());
    ASSERT_TRUE(pid.ok());
    // The disk world's records no longer read: the restart cannot unmount and mount the volumes.
    std::ofstream(m.layout().state() + "/disk/disk.plist", std::ios::trunc) << "not a disk world\n";
    const std::string said = runMachineCommand({ "-r", m.layout().root, "restart" });
    EXPECT_TRUE(said.ends_with("exit 1\n")) << said;
    EXPECT_NE(said.find("disk.plist"), std::string::npos) << said;
    // This test's child (the machine was booted here): reaped once it has ended.
    EXPECT_TRUE(qsx::testing::waitUntil([&] { return ::waitpid(*pid, nullptr, WNOHANG) == *pid; }, kDeadline));
}

// A user of the machine can neither decide how root's tools answer, nor redirect their records, nor
// write or empty the log; the user's own calls of a tool are recorded as that user's.
TEST(MachineE2E, AUserCannotScriptRootsToolsNorWriteTheLog)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    const std::string added = runMachineCommand({ "-r", m.layout().root, "user", "add", "mallory", "--password", "secret" });
    ASSERT_TRUE(added.ends_with("exit 0\n")) << added;
    const auto logBefore = m.logEnd();
    const char* const attacks[] = {
        "printf '<plist><dict><key>exit</key><integer>1</integer></dict></plist>' > /.qsx/tools/mount.plist",
        "ln -s /Library/Preferences/com.tessaril.holdbayd.plist /.qsx/tools/mount.records",
        "printf '2026-01-01 00:00:00.000000+0000\\t1\\tDefault\\tcom.tessaril.holdbayd\\tx\\tforged\\n' >> /.qsx/log",
        ": > /.qsx/log",
    };
    for (const char* attack : attacks)
        EXPECT_NE(m.exec({ "/bin/sh", "-c", attack }, "mallory"), 0) << attack;
    EXPECT_FALSE(m.logContains("forged"));
    EXPECT_GE(m.logEnd(), logBefore);

    EXPECT_EQ(m.exec({ "/usr/sbin/pkgutil", "--pkgs" }, "mallory"), 0);
    EXPECT_EQ(m.exec({ "/usr/sbin/pkgutil", "--pkgs" }), 0);
    auto records = tools::readToolRecords(m.layout().run(), "pkgutil");
    ASSERT_TRUE(records.ok()) << errorObjectDescription(records.error());
    ASSERT_EQ(records->size(), 2u);
    std::vector<uid_t> uids { records->at(0).uid, records->at(1).uid };
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids.front(), 0u);
    EXPECT_GE(uids.back(), 501u);
}

// Commands run inside the machine, chrooted, with the machine's environment; the status passes through.
TEST(MachineE2E, ExecRunsInsideTheMachineAndPassesTheStatusThrough)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    struct Case {
        std::vector<std::string> command;
        int status;
    };
    const Case cases[] = {
        { { "/bin/sh", "-c", "exit 7" }, 7 },
        { { "/bin/sh", "-c", "kill -TERM $$" }, 128 + SIGTERM },
        { { "/no/such/program" }, 127 },
        { { "/bin/sh", "-c", "test -L /Users && test -d /System/Volumes/Data/Users && test -d /private/var/db" }, 0 },
        { { "/bin/sh", "-c", "test \"$QSX_RUN_DIR\" = /.qsx && test -S /.qsx/system/com.qsx.platform.launchd" }, 0 },
        // The machine's own tools, never the host's.
        { { "/bin/sh", "-c", "test -x /sbin/shutdown && test ! -e /bin/systemctl && test ! -e /bin/mount" }, 0 },
        { { "/bin/sh", "-c", "touch /Library/Preferences/x && test -f /System/Volumes/Data/Library/Preferences/x" }, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.back());
        EXPECT_EQ(m.exec(c.command), c.status);
    }

    // Programs with windows find the host's fonts and their configuration (Qt reads them through
    // fontconfig), where the host has them.
    if (std::filesystem::exists("/etc/fonts/fonts.conf") && std::filesystem::is_directory("/usr/share/fonts")) {
        EXPECT_EQ(m.exec({ "/bin/sh", "-c", "test -f /etc/fonts/fonts.conf && test -d /System/Volumes/Data/private/etc/fonts && test -n \"$(ls /usr/share/fonts)\"" }), 0);
    }

    // The command line's --env: repeatable, the value may hold '=', a later one wins, and it takes
    // precedence over the machine's own value; anything but NAME=VALUE is a usage error.
    struct CliCase {
        std::vector<std::string> args;
        const char* ending;
    };
    const CliCase cli[] = {
        { { "--env", "DISPLAY=:7", "--env", "QT_QPA_PLATFORM=offscreen", "--env", "A=b=c", "--env", "A=d=e", "--env", "TZ=Asia/Kolkata", "--",
              "/bin/sh", "-c", "test \"$DISPLAY\" = :7 && test \"$QT_QPA_PLATFORM\" = offscreen && test \"$A\" = d=e && test \"$TZ\" = Asia/Kolkata" },
            "exit 0\n" },
        { { "--env", "EMPTY=", "--", "/bin/sh", "-c", "test \"${EMPTY-unset}\" = \"\"" }, "exit 0\n" },
        { { "--env", "NOEQUALS", "--", "/bin/true" }, "exit 64\n" },
        { { "--env", "=value", "--", "/bin/true" }, "exit 64\n" },
        { { "--env", "1A=x", "--", "/bin/true" }, "exit 64\n" },
        { { "--env", "A B=x", "--", "/bin/true" }, "exit 64\n" },
    };
    for (const auto& c : cli) {
        std::vector<std::string> args { "-r", m.layout().root, "exec" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[1]);
        const std::string ran = runMachineCommand(args);
        EXPECT_TRUE(ran.ends_with(c.ending)) << ran;
    }
}

// A user who opens 24,000 connections to a platform service gets its share and the rest are closed as
// they come; root's status request is answered during the flood and platformd lives on.
TEST(MachineE2E, AConnectionFloodByAUserLeavesRootAnsweredAndPlatformdAlive)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    const std::string ready = "/tmp/flood-ready", hold = "/tmp/flood-hold";
    // Both ends stay open here (read and write), so that neither side's open waits and the holders see
    // the end only when this test lets go.
    int fifos[2];
    for (int i = 0; i < 2; ++i) {
        const std::string host = m.layout().fs() + (i == 0 ? ready : hold);
        ASSERT_EQ(::mkfifo(host.c_str(), 0666), 0) << host;
        ASSERT_EQ(::chmod(host.c_str(), 0666), 0);
        fifos[i] = ::open(host.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fifos[i], 0);
    }
    const auto from = m.logEnd();
    auto flood = std::async(std::launch::async, [&] {
        return m.exec({ QSX_IPC_TEST_PEER, "flood", std::string("/.qsx/system/") + launchd::kLaunchdServiceName, "24000", ready, hold }, "daemon");
    });
    pollfd p { fifos[0], POLLIN, 0 };
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1) << "the flood did not finish opening";
    char opened[32] = {};
    ASSERT_GT(::read(fifos[0], opened, sizeof opened - 1), 0);
    EXPECT_STREQ(opened, "24000\n");

    auto status = launchd::machineStatus();
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : errorObjectDescription(status.error()));
    std::ifstream pidFile(m.layout().pidFile());
    pid_t platformd = 0;
    pidFile >> platformd;
    ASSERT_GT(platformd, 0);
    EXPECT_EQ(::kill(platformd, 0), 0) << "platformd died";
    EXPECT_TRUE(m.logContains("Refusing connections of uid 1 ", from));

    ::close(fifos[1]); // the holders let go
    EXPECT_EQ(flood.get(), 0);
    ::close(fifos[0]);
    EXPECT_EQ(::kill(platformd, 0), 0);
    EXPECT_TRUE(launchd::machineStatus().ok());
}

// A user's connections that each announce a frame and send all of it but its last byte, to a service
// of platformd's and to a daemon's: while the flood lasts each process holds no more for it than a
// fixed bound and answers root, and once the flood is gone the memory is too. Every flood sends several
// times the bound; the first announces frames past any service's largest request, the second holds
// frames cut short on connections that sent a whole request first, as many as the user may have.
TEST(MachineE2E, CutShortFramesByAUserLeavePlatformdAndADaemonWithinABoundAndAnsweringRoot)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    std::ifstream pidFile(m.layout().pidFile());
    pid_t platformd = 0;
    pidFile >> platformd;
    ASSERT_GT(platformd, 0);
    const std::string daemonService = "com.qsx.test.keepalive";
    const pid_t daemon = static_cast<pid_t>(m.ping(daemonService));
    ASSERT_GT(daemon, 0);
    // A user's buffer budget (16 MiB) may cost twice itself while buffers grow; the connections their
    // own bookkeeping besides.
    constexpr std::size_t kMiB = 1024 * 1024, kBound = 48 * kMiB;

    struct Case {
        const char* name;
        std::string service;
        pid_t pid;
        int connections;
        std::uint32_t length;
        bool wholeFirst;
    };
    const std::string notify = "com.qsx.platform.notify";
    const Case cases[] = {
        { "platformd, 16 MiB announced", notify, platformd, 16, 16 * kMiB, false },
        { "platformd, a request and then a frame cut short", notify, platformd, 128, kMiB - 16, true },
        { "daemon, 16 MiB announced", daemonService, daemon, 16, 16 * kMiB, false },
        { "daemon, a request and then a frame cut short", daemonService, daemon, 128, kMiB - 16, true },
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ready = "/tmp/frames-ready-" + std::to_string(round),
                          hold = "/tmp/frames-hold-" + std::to_string(round);
        ++round;
        // Both ends stay open here, so that neither side's open waits and the flood sees the end only
        // when this test lets go.
        int fifos[2];
        for (int i = 0; i < 2; ++i) {
            const std::string host = m.layout().fs() + (i == 0 ? ready : hold);
            ASSERT_EQ(::mkfifo(host.c_str(), 0666), 0) << host;
            ASSERT_EQ(::chmod(host.c_str(), 0666), 0);
            fifos[i] = ::open(host.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fifos[i], 0);
        }
        const std::size_t before = qsx::testing::residentBytesOf(c.pid);
        ASSERT_GT(before, 0u);
        auto flood = std::async(std::launch::async, [&] {
            return m.exec(
                { QSX_IPC_TEST_PEER, "partial-frames", "/.qsx/system/" + c.service, std::to_string(c.connections),
                    std::to_string(c.length), c.wholeFirst ? "1" : "0", ready, hold },
                "daemon");
        });
        pollfd p { fifos[0], POLLIN, 0 };
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1)
            << "the flood did not finish sending";
        char shut[32] = {};
        EXPECT_GT(::read(fifos[0], shut, sizeof shut - 1), 0);

        const std::size_t during = qsx::testing::residentBytesOf(c.pid);
        EXPECT_LT(during, before + kBound)
            << (static_cast<long long>(during) - static_cast<long long>(before)) / static_cast<long long>(kMiB)
            << " MiB more while the flood holds; connections shut: " << shut;
        EXPECT_TRUE(launchd::machineStatus().ok());
        EXPECT_EQ(m.ping(daemonService), daemon);

        ::close(fifos[1]); // the flood lets go
        EXPECT_EQ(flood.get(), 0);
        ::close(fifos[0]);
        ASSERT_TRUE(qsx::testing::waitUntil(
            [&] { return qsx::testing::residentBytesOf(c.pid) < before + 8 * kMiB; }, kDeadline))
            << (static_cast<long long>(qsx::testing::residentBytesOf(c.pid)) - static_cast<long long>(before))
                / static_cast<long long>(kMiB)
            << " MiB kept after the flood";
    }
    EXPECT_EQ(::kill(platformd, 0), 0);
}

// The environment of a process of the host's pid namespace, one "NAME=value" a line.
std::string environmentOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', '\n');
    return text;
}

// `machine create --time-zone` keeps a zone of the database and refuses any other, making nothing.
TEST(MachineE2E, CreateKeepsAKnownTimeZoneAndRefusesAnUnknownOne)
{
    qsx::testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string refused = dir.path() + "/mars";
    std::string said = runMachineCommand({ "create", "mars", "--time-zone", "Mars/Olympus" }, { "QSX_MACHINE=" + refused });
    EXPECT_TRUE(said.ends_with("exit 1\n")) << said;
    EXPECT_NE(said.find("unknown time zone \"Mars/Olympus\""), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(refused));

    const std::string kept = dir.path() + "/kolkata";
    said = runMachineCommand({ "create", "kolkata", "--time-zone", "Asia/Kolkata" }, { "QSX_MACHINE=" + kept });
    EXPECT_TRUE(said.ends_with("exit 0\n")) << said;
    auto opened = machine::openMachine(kept);
    ASSERT_TRUE(opened.ok()) << errorObjectDescription(opened.error());
    EXPECT_EQ(opened->timeZone, "Asia/Kolkata");
}

// The machine's time zone is the TZ of platformd, of launchd's jobs and of commands run in it, and the
// C library inside the machine reads it (India: +0530 all year).
TEST(MachineE2E, TheMachinesTimeZoneIsEveryProcesssZone)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.exec({ "/bin/sh", "-c", "test \"$TZ\" = UTC && test \"$(date -d @0 +%z)\" = +0000" }), 0) << "the template is in UTC";

    auto stopped = machine::shutdownMachine(m.layout(), kDeadline);
    ASSERT_TRUE(stopped.ok()) << errorObjectDescription(stopped.error());
    auto description = readPropertyListFile(m.layout().description());
    ASSERT_TRUE(description.ok() && description->dictionary());
    Dictionary changed = *description->dictionary();
    changed["TimeZone"] = "Asia/Kolkata";
    auto bytes = writePropertyList(Value(changed), PropertyListFormat::Xml);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(writeFileAtomically(m.layout().description(), std::span<const std::uint8_t>(*bytes), 0644).ok());
    const std::string booted = runMachineCommand({ "-r", m.layout().root, "boot" });
    ASSERT_TRUE(booted.ends_with("exit 0\n")) << booted;

    const std::string ran = runMachineCommand(
        { "-r", m.layout().root, "exec", "--", "/bin/sh", "-c", "test \"$TZ\" = Asia/Kolkata && test \"$(date -d @0 +%z)\" = +0530" });
    EXPECT_TRUE(ran.ends_with("exit 0\n")) << ran;
    auto platformd = machine::runningPlatformd(m.layout());
    ASSERT_TRUE(platformd.ok());
    EXPECT_NE(("\n" + environmentOf(*platformd)).find("\nTZ=Asia/Kolkata\n"), std::string::npos);
    const std::int64_t job = m.ping("com.qsx.test.keepalive");
    ASSERT_GT(job, 0);
    EXPECT_NE(("\n" + environmentOf(static_cast<pid_t>(job))).find("\nTZ=Asia/Kolkata\n"), std::string::npos);
}

// `softwareupdate --install NAME --restart` inside the machine restarts it once the install (here the
// script's) has succeeded, as the real tool does.
TEST(MachineE2E, SoftwareUpdateRestartsTheMachineAfterAnInstallAskedToRestart)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(tools::setToolScript(m.layout().run(), "softwareupdate",
        Value(Dictionary { { "stdout", "Installing Security Update\nDone.\n" }, { "exit", 0 } }))
                    .ok());
    auto from = m.logEnd();
    EXPECT_EQ(m.exec({ "/usr/sbin/softwareupdate", "--install", "Security-1", "--restart" }), 0);
    EXPECT_NE(m.waitForLog("boot complete (generation 2", from), "");
    auto records = tools::readToolRecords(m.layout().run(), "softwareupdate");
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().arguments, (std::vector<std::string> { "--install", "Security-1", "--restart" }));
}

} // namespace
