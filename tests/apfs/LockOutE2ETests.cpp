// The login window of a booted machine with the maintenance mechanism in its console login right: the
// set-up tool puts it there once, a login outside a locking window (or with quiescord gone) goes on at
// once, and a login during a window whose schedule locks users out waits on the count-down screen
// until the window ends. The machine clock is moved, never waited for.
#include "platform/core/ClockPage.h"
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/sessions/Sessions.h"
#include "platform/testing/TestSupport.h"
#include "tests/apfs/E2EAdministrator.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kUser = "bob";
constexpr const char* kDrop = "/System/Volumes/Data/drop";
constexpr const char* kStatusInfo = "/Library/Preferences/com.tessaril.statusinfo.plist";
constexpr const char* kMechanismAllows = "mechanism QuiescorSecurityPlugin:maintenance: result allow";
constexpr const char* kMechanismInvoked = "mechanism QuiescorSecurityPlugin:maintenance: invoked";
constexpr const char* kLoginAllowed = "login of bob allowed";

// How often `text` appears in the machine's log after `from` (a byte offset, as logEnd gives).
int logCount(const E2EMachine& m, std::string_view text, std::uint64_t from)
{
    std::ifstream in(m.layout().run() + "/log", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string log = all.str();
    int count = 0;
    for (std::size_t at = std::min<std::size_t>(from, log.size()); (at = log.find(text, at)) != std::string::npos; at += text.size())
        ++count;
    return count;
}

// The console login right's mechanisms as the machine's rights database holds them.
std::vector<std::string> consoleMechanisms()
{
    Value definition;
    std::vector<std::string> out;
    if (AuthorizationRightGet("system.login.console", &definition) != errAuthorizationSuccess || !definition.isDictionary())
        return out;
    const Value* mechanisms = definition.find("mechanisms");
    if (!mechanisms || !mechanisms->array())
        return out;
    for (const Value& v : *mechanisms->array())
        out.push_back(v.string() ? *v.string() : std::string("<not a string>"));
    return out;
}

bool loggedIn(const std::string& user)
{
    auto users = sessions::loggedInUsers();
    return users && std::find(users->begin(), users->end(), user) != users->end();
}

void addUser(const E2EMachine& m)
{
    HostRun added = machineCli(m, { "user", "add", kUser, "--password", "secret-bob" });
    ASSERT_EQ(added.status, 0) << added.out;
}

void setUpMechanism(const E2EMachine& m)
{
    ASSERT_EQ(m.exec({ "/usr/local/bin/authmechsetup" }), 0);
}

} // namespace

TEST(LockOutE2E, SetupPutsTheMechanismOnceBeforeTheConsoleLogin)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    for (int run = 0; run < 2; ++run) {
        HostRun setup = machineCli(m, { "exec", "--", "/usr/local/bin/authmechsetup" });
        EXPECT_EQ(setup.status, 0);
        EXPECT_EQ(setup.out, "") << "the tool prints nothing";
    }
    const auto mechanisms = consoleMechanisms();
    ASSERT_FALSE(mechanisms.empty());
    EXPECT_EQ(std::count(mechanisms.begin(), mechanisms.end(), "QuiescorSecurityPlugin:maintenance"), 1);
    auto ours = std::find(mechanisms.begin(), mechanisms.end(), "QuiescorSecurityPlugin:maintenance");
    auto login = std::find(mechanisms.begin(), mechanisms.end(), "loginwindow:login");
    ASSERT_NE(login, mechanisms.end());
    EXPECT_EQ(ours + 1, login) << "the mechanism goes right before the console login";
}

// Outside a maintenance window the daemon says nobody is locked out; with the daemon gone the
// mechanism cannot ask: either way the user is let in at once, by exactly one result.
TEST(LockOutE2E, OutsideAWindowAndWithoutTheDaemonTheLoginGoesOnAtOnce)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NO_FATAL_FAILURE(setUpMechanism(m));
    ASSERT_NO_FATAL_FAILURE(addUser(m));

    auto from = m.logEnd();
    HostRun login = machineCli(m, { "login", kUser });
    ASSERT_EQ(login.status, 0) << login.out;
    EXPECT_TRUE(loggedIn(kUser));
    EXPECT_EQ(logCount(m, kMechanismAllows, from), 1);
    EXPECT_EQ(logCount(m, kLoginAllowed, from), 1);
    ASSERT_EQ(machineCli(m, { "logout", kUser }).status, 0);

    // quiescord's job gone: its service does not exist after the restart.
    ASSERT_EQ(m.exec({ "/bin/rm", "/Library/LaunchDaemons/com.tessaril.quiescord.plist" }), 0);
    ASSERT_NO_FATAL_FAILURE(restartAndWait(m, 2));
    from = m.logEnd();
    login = machineCli(m, { "login", kUser });
    ASSERT_EQ(login.status, 0) << login.out;
    EXPECT_TRUE(loggedIn(kUser));
    EXPECT_NE(m.waitForLog("Proxy error when connecting to Quiescor daemon", from), "");
    EXPECT_EQ(logCount(m, kMechanismAllows, from), 1);
}

// A schedule that locks users out: while its window runs the script, a login waits on the count-down
// screen, which names the script; when the window ends the user is let in, once.
TEST(LockOutE2E, ALockingWindowHoldsTheLoginUntilTheWindowEnds)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    const std::string adminUid = addAdministrator(m);
    ASSERT_EQ(m.exec({ "/bin/sh", "-c", std::string("mkdir '") + kDrop + "' && chown " + adminUid + " '" + kDrop + "'" }), 0);
    logInAdministrator(m);
    ASSERT_NO_FATAL_FAILURE(setUpMechanism(m));
    ASSERT_NO_FATAL_FAILURE(addUser(m));

    // The script runs until the test lets it end.
    const std::string go = std::string(kDrop) + "/go";
    const std::string scriptSource = std::string(kDrop) + "/nightly.sh";
    ASSERT_TRUE(writeHostFile(m.layout().host(scriptSource),
        "#!/bin/sh\nwhile [ ! -f " + go + " ]; do sleep 0.1; done\n"));
    ASSERT_EQ(adminClient(m, { "script-add", scriptSource, "nightly.sh" }).substr(0, 2), "ok");

    // A window an hour and a half from now, an hour long, every day, locking users out.
    const std::time_t soon = static_cast<std::time_t>(machineNow(m).unixSeconds()) + 5400;
    std::tm local {};
    ::gmtime_r(&soon, &local);
    const std::int64_t start = local.tm_hour * 60 + local.tm_min;
    Dictionary nightly {
        { "ScheduleName", Value(std::string("Nightly")) },
        { "UUID", Value(std::string("7D3E2A10-5B4C-4F6E-8A9D-0C1B2E3F4A5B")) },
        { "ActivateSchedule", Value(true) },
        { "OnceOnly", Value(false) },
        { "StartTime", Value(start) },
        { "EndTime", Value((start + 60) % 1440) },
        { "DayOfWeek", Value(std::int64_t(0xFE)) },
        { "ScriptFile", Value(std::string("nightly.sh")) },
        { "LockOutUser", Value(true) },
        // The warning tells when the machine places the window.
        { "WarnUser", Value(true) },
        { "WarnMinutesBeforeStart", Value(std::int64_t(15)) },
    };
    const std::string request = std::string(kDrop) + "/schedule.plist";
    auto bytes = writePropertyList(Value(nightly), PropertyListFormat::Xml);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(writeHostFile(m.layout().host(request), std::string(bytes->begin(), bytes->end())));
    ASSERT_EQ(adminClient(m, { "schedule-add", request }).substr(0, 2), "ok");
    ASSERT_EQ(adminClient(m, { "freeze" }).substr(0, 2), "ok");

    // Into the window: thawed, restarted, the script running.
    std::istringstream warning(adminClient(m, { "warning" }));
    std::string word;
    long long warnAt = 0, startAt = 0;
    ASSERT_TRUE(warning >> word >> warnAt >> startAt) << warning.str();
    auto from = m.logEnd();
    ASSERT_NO_FATAL_FAILURE(advanceTo(m, static_cast<double>(startAt)));
    ASSERT_NE(m.waitForLog("Entered maintenance schedule \"Nightly\"", from), "");
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return readMacFile(m, kStatusInfo).find("nightly.sh") != std::string::npos; }, kDeadline));
    long long endAt = 0;
    const std::string inWindow = adminClient(m, { "in-maintenance" });
    ASSERT_EQ(std::sscanf(inWindow.c_str(), "in-maintenance YES %lld", &endAt), 1) << inWindow;

    // The login waits on the count-down screen, which tells what runs.
    from = m.logEnd();
    auto login = std::async(std::launch::async, [&] { return machineCli(m, { "login", kUser }); });
    ASSERT_NE(m.waitForLog(kMechanismInvoked, from), "");
    ASSERT_NE(m.waitForLog("Lock-out screen: Running script nightly.sh.", from), "");
    EXPECT_EQ(login.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "let in during the window";
    EXPECT_FALSE(loggedIn(kUser));
    EXPECT_EQ(logCount(m, kMechanismAllows, from), 0);

    // The script ends, then the window: the computer freezes and the user is let in.
    ASSERT_TRUE(writeHostFile(m.layout().host(go), ""));
    ASSERT_NE(m.waitForLog("Script \"nightly.sh\" exited with status: (0)", from), "");
    ASSERT_NO_FATAL_FAILURE(advanceTo(m, static_cast<double>(endAt)));
    ASSERT_NE(m.waitForLog("Exited maintenance schedule \"Nightly\"", from), "");
    ASSERT_EQ(login.wait_for(kDeadline), std::future_status::ready) << "still locked out after the window";
    HostRun done = login.get();
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_TRUE(loggedIn(kUser));
    EXPECT_EQ(logCount(m, kMechanismAllows, from), 1);
    EXPECT_EQ(logCount(m, kLoginAllowed, from), 1);
}
