// A booted machine's platform services as its processes see them: notifications between processes,
// the machine clock's timers and notice, users, console sessions with their agents and the login
// window's notifications, authd, power and the workspace.
#include "platform/core/Errors.h"
#include "platform/core/PathMapper.h"
#include "platform/services/sessions/Sessions.h"
#include "platform/services/sessions/Utmpx.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kClient = "/usr/libexec/qsx-test-client";

HostRun machineCli(const E2EMachine& m, std::vector<std::string> args)
{
    args.insert(args.begin(), { QSX_MACHINE_CLI, "-r", m.layout().root });
    return runOnHost(std::move(args));
}

// `machine user add`; the new uid (0 on failure).
uid_t addUser(const E2EMachine& m, const std::string& name, bool admin = false)
{
    std::vector<std::string> args = { "user", "add", name, "--password", "secret-" + name };
    if (admin)
        args.push_back("--admin");
    HostRun run = machineCli(m, args);
    EXPECT_EQ(run.status, 0) << "user add " << name;
    return run.status == 0 ? static_cast<uid_t>(std::stoul(run.out)) : 0;
}

std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// An observer process in the machine (qsx-test-client observe), started and registered.
class Observer {
public:
    Observer(const E2EMachine& m, std::string user, std::size_t count, const std::vector<std::string>& names)
        : m_machine(m), m_out("/private/tmp/observed-" + std::to_string(++s_serial))
    {
        std::vector<std::string> command = { kClient, "observe", m_out, std::to_string(count) };
        command.insert(command.end(), names.begin(), names.end());
        auto from = m.logEnd();
        m_exit = std::async(std::launch::async, [&m, command, user] { return m.exec(command, user); });
        m_registered = m.waitForLog("testclient observing", from) != "";
    }

    bool registered() const { return m_registered; }

    // What it saw, once it has seen its count (empty when it did not end in time).
    std::vector<std::string> seen()
    {
        if (m_exit.wait_for(kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "the observer did not end";
            return {};
        }
        EXPECT_EQ(m_exit.get(), 0) << "observer status";
        return readLines(m_machine.layout().host(m_out));
    }

private:
    static inline int s_serial = 0;
    const E2EMachine& m_machine;
    std::string m_out;
    std::future<int> m_exit;
    bool m_registered = false;
};

// A post made by one process reaches a handler another process registered, across users; a user
// cannot post a reserved name.
TEST(ServicesE2E, NotificationPostedInOneProcessReachesAnotherProcess)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_GT(addUser(m, "alice"), 0u);
    struct Post {
        const char* user;
        const char* name;
        int status;
    };
    struct Case {
        const char* observer;
        std::vector<Post> posts;
        std::vector<std::string> arrives;
    };
    const Case cases[] = {
        { "root", { { "alice", "com.qsx.test.a", 0 } }, { "com.qsx.test.a" } },
        { "alice", { { "root", "com.qsx.test.b", 0 } }, { "com.qsx.test.b" } },
        { "alice", { { "alice", "com.qsx.test.c", 0 }, { "root", "com.qsx.test.d", 0 } }, { "com.qsx.test.c", "com.qsx.test.d" } },
        // Refused (NOTIFY_STATUS_NOT_AUTHORIZED), so the next post is the first to arrive.
        { "root", { { "alice", "com.apple.system.qsx-test", 7 }, { "alice", "com.qsx.test.e", 0 } }, { "com.qsx.test.e" } },
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& p : c.posts)
            names.push_back(p.name);
        SCOPED_TRACE(std::string(c.observer) + " observes " + names.back());
        Observer observer(m, c.observer, c.arrives.size(), names);
        ASSERT_TRUE(observer.registered());
        for (const auto& p : c.posts)
            EXPECT_EQ(m.exec({ kClient, "post", p.name }, p.user), p.status) << p.user << " posts " << p.name;
        EXPECT_EQ(observer.seen(), c.arrives);
    }
}

// `machine clock advance 900` fires a daemon's 900 s monotonic timer without the wall-clock one or
// the notice; `machine clock set` fires the wall-clock timer and posts the clock-change notice.
TEST(ServicesE2E, MachineClockFiresTimersAndPostsTheNotice)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    std::string armed = m.waitForLog("testd timers armed (wall clock at ");
    ASSERT_NE(armed, "");
    long long wallAt = std::stoll(armed.substr(armed.find(" at ") + 4));

    auto from = m.logEnd();
    EXPECT_EQ(machineCli(m, { "clock", "advance", "900" }).status, 0);
    EXPECT_NE(m.waitForLog("testd monotonic timer fired", from), "");
    EXPECT_FALSE(m.logContains("testd wall-clock timer fired", from));
    EXPECT_FALSE(m.logContains("testd noticed the clock change", from));

    from = m.logEnd();
    EXPECT_EQ(machineCli(m, { "clock", "set", std::to_string(wallAt + 60) }).status, 0);
    EXPECT_NE(m.waitForLog("testd wall-clock timer fired", from), "");
    EXPECT_NE(m.waitForLog("testd noticed the clock change", from), "");
}

// Time passing moves the wall clock too: `machine clock advance` past a daemon's wall-clock timer fires
// it (as a maintenance window's end timer), with no clock-change notice, since nobody set the clock.
TEST(ServicesE2E, MachineClockAdvanceFiresWallClockTimersItReaches)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NE(m.waitForLog("testd timers armed (wall clock at "), "");
    auto from = m.logEnd();
    EXPECT_EQ(machineCli(m, { "clock", "advance", "86400" }).status, 0);
    EXPECT_NE(m.waitForLog("testd wall-clock timer fired", from), "");
    EXPECT_NE(m.waitForLog("testd monotonic timer fired", from), "");
    EXPECT_FALSE(m.logContains("testd noticed the clock change", from));
}

// Daemons run as their UserName's account from the machine's directory; one whose account the
// directory does not know is not started, never as root instead.
TEST(ServicesE2E, DaemonsRunAsTheirUserNameAndNeverAsRootInstead)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    EXPECT_NE(m.waitForLog("testd com.qsx.test.as-daemon runs as uid 1 "), "");
    EXPECT_NE(m.waitForLog("job com.qsx.test.no-account not started: no account for user qsx-nobody"), "");
    EXPECT_EQ(m.job("com.qsx.test.no-account"), std::make_pair(std::int64_t(0), std::int64_t(0)));
    EXPECT_FALSE(m.logContains("testd com.qsx.test.no-account"));
}

std::vector<sessions::Utmpx> consoleRecords(const E2EMachine& m)
{
    EXPECT_TRUE(PathMapper::setRoot(m.layout().fs()).ok());
    return sessions::consoleUsers();
}

// A console session: its record while logged in, its agents under the user's uid serving the user's
// domain, and their end at logout.
TEST(ServicesE2E, ConsoleSessionRunsTheUsersAgentsUnderTheUsersUid)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    uid_t uid = addUser(m, "bob");
    ASSERT_GE(uid, 501u);
    EXPECT_TRUE(consoleRecords(m).empty());

    auto from = m.logEnd();
    ASSERT_EQ(machineCli(m, { "login", "bob" }).status, 0);
    EXPECT_NE(m.waitForLog("testd com.qsx.test.agent runs as uid " + std::to_string(uid) + " gid 20", from), "");
    auto records = consoleRecords(m);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].user, "bob");
    EXPECT_EQ(records[0].type, sessions::USER_PROCESS);
    EXPECT_EQ(m.exec({ kClient, "ping", "com.qsx.test.agent" }, "bob"), 0);
    EXPECT_EQ(m.exec({ "/bin/sh", "-c", "test \"$(id -u)\" = " + std::to_string(uid) + " && test \"$HOME\" = /Users/bob" }, "bob"), 0);

    struct Refused {
        std::vector<std::string> command;
    };
    for (const auto& r : { Refused { { "login", "bob" } }, Refused { { "login", "nobody-here" } }, Refused { { "logout", "root" } } })
        EXPECT_NE(machineCli(m, r.command).status, 0) << r.command[0] << " " << r.command[1];

    from = m.logEnd();
    ASSERT_EQ(machineCli(m, { "logout", "bob" }).status, 0);
    EXPECT_TRUE(m.logContains("testd com.qsx.test.agent got SIGTERM", from));
    EXPECT_TRUE(consoleRecords(m).empty());
    EXPECT_NE(machineCli(m, { "logout", "bob" }).status, 0);
}

// The login window's notifications, in a Mac's order, as an observer inside the machine sees them for
// a logout, a restart and a shut-down of a logged-in user's machine.
TEST(ServicesE2E, LoginWindowNotificationsArriveInOrder)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_GT(addUser(m, "carol"), 0u);
    const std::vector<std::string> all = { sessions::kShutdownInitiatedNotification, sessions::kRestartInitiatedNotification,
        sessions::kSoftwareUpdateLogoutInitiatedNotification, sessions::kLogoutCancelledNotification,
        sessions::kLogoutNoReturnNotification, sessions::kGUISessionUserChangedNotification };
    enum class End { Logout, Restart, ShutDown };
    struct Case {
        End end;
        std::vector<std::string> arrives;
    };
    const Case cases[] = {
        { End::Logout, { sessions::kLogoutNoReturnNotification, sessions::kGUISessionUserChangedNotification } },
        { End::Restart,
            { sessions::kRestartInitiatedNotification, sessions::kLogoutNoReturnNotification, sessions::kGUISessionUserChangedNotification } },
        { End::ShutDown,
            { sessions::kShutdownInitiatedNotification, sessions::kLogoutNoReturnNotification, sessions::kGUISessionUserChangedNotification } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arrives.front());
        const auto loggedIn = m.logEnd();
        ASSERT_EQ(machineCli(m, { "login", "carol" }).status, 0);
        // The agent's SIGTERM is only told once it has started: a session ended before that ends it silently.
        ASSERT_NE(m.waitForLog("testd com.qsx.test.agent resumed its listener", loggedIn), "");
        Observer observer(m, "root", c.arrives.size(), all);
        ASSERT_TRUE(observer.registered());
        auto from = m.logEnd();
        switch (c.end) {
        case End::Logout:
            EXPECT_EQ(machineCli(m, { "logout", "carol" }).status, 0);
            break;
        case End::Restart: {
            auto r = machine::restartMachine(m.layout());
            EXPECT_TRUE(r.ok()) << errorObjectDescription(r.error());
            break;
        }
        case End::ShutDown: {
            auto r = machine::shutdownMachine(m.layout(), kDeadline);
            EXPECT_TRUE(r.ok()) << errorObjectDescription(r.error());
            break;
        }
        }
        EXPECT_EQ(observer.seen(), c.arrives);
        EXPECT_TRUE(m.logContains("testd com.qsx.test.agent got SIGTERM", from));
        EXPECT_TRUE(consoleRecords(m).empty());
    }
}

// authd and power inside the machine: a user's client lacks an administrator's right without an
// agent to ask, root gets it through allow-root; the rights database is the Data volume's file.
TEST(ServicesE2E, AuthdAndPowerServeTheMachinesProcesses)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_GT(addUser(m, "dave"), 0u);
    const std::string right = "com.qsx.test.right";
    ASSERT_EQ(m.exec({ kClient, "auth-set", right }), 0);
    std::ifstream database(m.layout().host("/private/var/db/auth.db.plist"));
    std::stringstream text;
    text << database.rdbuf();
    EXPECT_NE(text.str().find(right), std::string::npos);

    struct Case {
        const char* user;
        std::vector<std::string> request;
        const char* expected;
    };
    const Case cases[] = {
        { "dave", { "auth-copy", right, "3" }, "-60007" }, // interaction allowed, but no agent
        { "dave", { "auth-copy", right, "2" }, "-60007" }, // credentials needed, interaction not allowed
        { "dave", { "auth-copy", right, "0" }, "-60005" }, // credentials needed, rights not extended
        { "root", { "auth-copy", right, "0" }, "0" },      // allow-root
        { "dave", { "auth-get", right }, "0" },
        { "dave", { "auth-get", "com.qsx.test.missing" }, "-60005" },
        { "root", { "power-schedule" }, "0" },
        { "dave", { "power-schedule" }, "-536870207" },    // kIOReturnNotPrivileged
    };
    for (const auto& c : cases) {
        std::vector<std::string> command = { kClient };
        command.insert(command.end(), c.request.begin(), c.request.end());
        command.push_back(c.expected);
        SCOPED_TRACE(std::string(c.user) + " " + c.request[0] + " " + c.request.back());
        EXPECT_EQ(m.exec(command, c.user), 0);
    }

    // Neither a user without a console session nor root may take the place of a console user's agent.
    for (const char* user : { "dave", "root" })
        EXPECT_EQ(m.exec({ kClient, "auth-agent" }, user), 1) << user;

    // At the console, dave's own process is the agent of his session: his prompt reaches it. Until it
    // has registered the prompt finds no agent (-60007); then it is asked and cancels (-60006).
    ASSERT_EQ(machineCli(m, { "login", "dave" }).status, 0);
    auto agent = std::async(std::launch::async, [&] { return m.exec({ kClient, "auth-agent" }, "dave"); });
    int asked = 1;
    for (int i = 0; i < 300 && asked != 0 && agent.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
        asked = m.exec({ kClient, "auth-copy", right, "3", "-60006" }, "dave");
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(agent.get(), 0);
}

// The workspace is one registry for the machine: what `machine app` sets, a user's program inside
// sees; its quit script meets the scripted answer, and the quit it makes shows in `machine app list`.
TEST(ServicesE2E, WorkspaceIsOneRegistryForTheMachineAndItsProcesses)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_GT(addUser(m, "erin"), 0u);
    const std::string id = "com.apple.RemoteDesktop";
    auto app = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "app");
        return machineCli(m, std::move(args));
    };
    auto client = [&](std::vector<std::string> args) {
        args.insert(args.begin(), kClient);
        return m.exec(std::move(args), "erin");
    };

    EXPECT_EQ(client({ "app-state", id, "0" }), 0);
    ASSERT_EQ(app({ "register", "/Applications/Remote Desktop.app", id, "Remote Desktop" }).status, 0);
    EXPECT_EQ(client({ "app-state", id, "1" }), 0);
    ASSERT_EQ(app({ "running", id, "yes" }).status, 0);
    EXPECT_EQ(client({ "app-state", id, "2" }), 0);

    ASSERT_EQ(app({ "quit-answer", id, "-128", "User canceled." }).status, 0);
    EXPECT_EQ(client({ "app-quit", "Remote Desktop", "-128" }), 0);
    EXPECT_EQ(client({ "app-state", id, "2" }), 0);
    ASSERT_EQ(app({ "quit-answer", id, "0", "" }).status, 0);
    EXPECT_EQ(client({ "app-quit", "Remote Desktop", "0" }), 0);
    EXPECT_EQ(app({ "list" }).out, id + "\tRemote Desktop\t/Applications/Remote Desktop.app\tnot running\n");
    EXPECT_NE(app({ "running", "com.example.missing", "yes" }).status, 0);
}

} // namespace
