// Restart instead of logout: the login window's notifications, as a Mac posts them, decide whether the
// daemon runs "/sbin/shutdown -r now" once the last console user has logged out of a frozen computer.
#include "apfs/daemon/tests/QuiescordFixture.h"

#include "platform/services/directory/Directory.h"
#include "platform/services/notify/Notify.h"
#include "platform/services/sessions/SessionHost.h"
#include "platform/services/sessions/Utmpx.h"
#include "platform/tools/common/ToolStandIn.h"

#include <string>
#include <vector>

namespace qsx::quiescord::testing {
namespace {

using Arguments = std::vector<std::string>;

class LogoutTest : public QuiescordFixture {
protected:
    void SetUp() override
    {
        QuiescordFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(machineState.ok());
        // The built stand-in takes the place of the machine's /sbin/shutdown; its script only records the
        // call, so nothing asks for a real restart.
        installStandIn(kShutdownToolPath, QSX_SHUTDOWN_STANDIN);
        ASSERT_TRUE(tools::setToolScript(machineState.path(), "shutdown", Value(Dictionary { { "exit", 0 } })));
        std::filesystem::create_directories(std::filesystem::path(hostOf(sessions::kUtmpxPath)).parent_path());
        mountHoldbay();
        startHoldbayd();
    }

    // The login records: `console` (0 or 1) users at the console, and always one remote shell, which is no console
    // session.
    void setLoginRecords(int console)
    {
        std::filesystem::remove(hostOf(sessions::kUtmpxPath));
        auto add = [](std::string user, std::string line) {
            sessions::Utmpx u;
            u.type = sessions::USER_PROCESS;
            u.id = u.user = std::move(user);
            u.line = std::move(line);
            ASSERT_TRUE(sessions::pututxline(u));
        };
        add("remote", "ttys000");
        if (console > 0)
            add("bob", "console");
    }

    // The calls of the shutdown stand-in, each as its argument list.
    std::vector<Arguments> shutdownCalls()
    {
        auto records = tools::readToolRecords(machineState.path(), "shutdown");
        EXPECT_TRUE(records);
        std::vector<Arguments> calls;
        if (records)
            for (const auto& r : *records)
                calls.push_back(r.arguments);
        return calls;
    }

    // The launches the daemon made. It logs each one on the preferences queue as it starts the child, so
    // after a drain this is final even while a child has not yet recorded its call.
    std::size_t restartsLaunched()
    {
        CaptureSink::Filter launches;
        launches.category = "Restart";
        launches.text = "Restarting System";
        return logs.messages(launches).size();
    }

    qsx::testing::RunDirectory machineState { "QSX_MACHINE_STATE" };
};

const std::string kShutdown = kShutdownInitiatedNotification;
const std::string kRestart = kRestartInitiatedNotification;
const std::string kSoftwareUpdate = kSoftwareUpdateLogoutNotification;
const std::string kCancelled = kLogoutCancelledNotification;
const std::string kNoReturn = kLogoutNoReturnNotification;
const std::string kUserChanged = kGUISessionUserChangedNotification;

TEST_F(LogoutTest, OnlyAPlainLogoutOfTheLastConsoleUserOfAFrozenComputerRestartsIt)
{
    struct Sequence {
        const char* what;
        std::vector<std::string> posts;
        bool plainLogout; // whether the sequence ends a session with no restart or shut-down under way
    };
    const std::vector<Sequence> sequences = {
        { "logout", { kNoReturn, kUserChanged }, true },
        { "logout, then the next user logs in", { kNoReturn, kUserChanged, kUserChanged }, true },
        { "login", { kUserChanged }, false },
        { "restart", { kRestart, kNoReturn, kUserChanged }, false },
        { "restart of two users", { kRestart, kNoReturn, kUserChanged, kNoReturn, kUserChanged }, false },
        { "shut-down", { kShutdown, kNoReturn, kUserChanged }, false },
        { "software-update logout", { kSoftwareUpdate, kNoReturn, kUserChanged }, false },
        { "cancelled restart", { kRestart, kCancelled }, false },
        { "cancelled restart, then logout", { kRestart, kCancelled, kNoReturn, kUserChanged }, true },
        { "cancelled shut-down, then logout", { kShutdown, kCancelled, kNoReturn, kUserChanged }, true },
        { "cancelled software-update logout, then logout", { kSoftwareUpdate, kCancelled, kNoReturn, kUserChanged }, true },
    };

    for (const Sequence& s : sequences)
        for (bool frozen : { false, true })
            for (bool setting : { false, true })
                for (int consoleLeft : { 0, 1 }) {
                    SCOPED_TRACE(::testing::Message() << s.what << ", frozen " << frozen << ", RestartInsteadOfLogout "
                                                      << setting << ", console sessions left " << consoleLeft);
                    std::filesystem::remove(tools::toolRecordsPath(machineState.path(), "shutdown"));
                    setLoginRecords(consoleLeft);
                    writePlist(std::string(kHoldbayMountPoint) + "/Quiescor/com.tessaril.quiescord.plist",
                        Value(Dictionary { { "Frozen", frozen }, { "RestartInsteadOfLogout", setting } }));
                    logs.clear();
                    ASSERT_EQ(makeDaemon().startUp(), 0);
                    ASSERT_TRUE(drainUntilStarted());

                    for (const std::string& name : s.posts)
                        ASSERT_EQ(notify::notify_post(name.c_str()), notify::NOTIFY_STATUS_OK) << name;
                    ASSERT_TRUE(drain());

                    const bool checked = s.plainLogout && frozen && setting;
                    const bool restart = checked && consoleLeft == 0;
                    EXPECT_EQ(logs.contains("A user is still logged in (Not restarting)"), checked && !restart);
                    EXPECT_EQ(logs.contains("Last user logged out (Restarting)"), restart);
                    EXPECT_FALSE(logs.contains("Restart task failed to launch"));
                    EXPECT_EQ(restartsLaunched(), restart ? 1u : 0u);
                    // The child records its call on its own time; every launch was logged before the drain
                    // ended, so wait for that many records.
                    ASSERT_TRUE(drainUntil([&] { return shutdownCalls().size() >= restartsLaunched(); }));
                    const std::vector<Arguments> expected = restart ? std::vector<Arguments> { { "-r", "now" } } : std::vector<Arguments> {};
                    EXPECT_EQ(shutdownCalls(), expected);
                }
}

// Fast user switching through the machine's own login window, which removes each console record before
// it posts the user change: the first of two users to log out leaves the computer running, the second
// restarts it, and a restart that follows the logouts is not doubled by the daemon.
TEST_F(LogoutTest, LastOfTwoConsoleUsersLoggingOutRestartsOnce)
{
    directory::Directory::setHashIterationsForTesting(1);
    ASSERT_TRUE(directory::Directory::addUser("anna", "Anna", "pw", true));
    ASSERT_TRUE(directory::Directory::addUser("bob", "Bob", "pw", false));
    writePlist(std::string(kHoldbayMountPoint) + "/Quiescor/com.tessaril.quiescord.plist",
        Value(Dictionary { { "Frozen", true }, { "RestartInsteadOfLogout", true } }));
    ASSERT_EQ(makeDaemon().startUp(), 0);
    ASSERT_TRUE(drainUntilStarted());
    sessions::SessionHost loginWindow(notifications);

    struct Step {
        const char* what;
        std::function<Result<void>()> act;
        bool stillLoggedIn;
        std::vector<Arguments> calls; // the stand-in's calls so far
    };
    const std::vector<Step> steps = {
        { "anna logs in", [&] { return loginWindow.login("anna"); }, false, {} },
        { "bob logs in", [&] { return loginWindow.login("bob"); }, false, {} },
        { "anna logs out", [&] { return loginWindow.logout("anna"); }, true, {} },
        { "anna logs in again", [&] { return loginWindow.login("anna"); }, false, {} },
        { "a cancelled restart", [&] { return loginWindow.cancelEnd(sessions::EndKind::Restart); }, false, {} },
        { "anna logs out", [&] { return loginWindow.logout("anna"); }, true, {} },
        { "bob logs out", [&] { return loginWindow.logout("bob"); }, false, { { "-r", "now" } } },
        { "bob logs in", [&] { return loginWindow.login("bob"); }, false, { { "-r", "now" } } },
        { "a restart", [&] { return loginWindow.endSessions(sessions::EndKind::Restart); }, false, { { "-r", "now" } } },
    };
    std::size_t launched = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        logs.clear();
        ASSERT_TRUE(step.act());
        ASSERT_TRUE(drain());
        EXPECT_EQ(logs.contains("A user is still logged in (Not restarting)"), step.stillLoggedIn);
        launched += restartsLaunched();
        ASSERT_TRUE(drainUntil([&] { return shutdownCalls().size() >= launched; }));
        EXPECT_EQ(shutdownCalls(), step.calls);
    }
}

} // namespace
} // namespace qsx::quiescord::testing
