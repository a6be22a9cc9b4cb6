// Console sessions: the login-window notifications in order, the console records, the agent hooks.
#include "platform/services/sessions/SessionHost.h"
#include "platform/services/sessions/SessionsServer.h"
#include "platform/services/sessions/Utmpx.h"

#include "platform/core/Errors.h"
#include "platform/core/PathMapper.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace qsx;
using namespace qsx::sessions;

namespace {

// Records each post with the console users at that moment.
class RecordingNotifier : public notify::NotifyBackend {
public:
    std::uint32_t post(std::string_view name) override
    {
        std::string line(name);
        for (const Utmpx& u : consoleUsers())
            line += " " + u.user;
        posts.push_back(line);
        return notify::NOTIFY_STATUS_OK;
    }
    std::uint32_t registerDispatch(std::string_view, int*, dispatch::Queue, notify::NotifyHandler) override { return notify::NOTIFY_STATUS_FAILED; }
    std::uint32_t cancel(int) override { return notify::NOTIFY_STATUS_FAILED; }
    std::vector<std::string> posts;
};

class SessionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.ok());
        directory::Directory::setHashIterationsForTesting(1);
        ASSERT_TRUE(directory::Directory::addUser("anna", "Anna", "pw", true));
        ASSERT_TRUE(directory::Directory::addUser("bob", "Bob", "pw", false));
        notifier = std::make_shared<RecordingNotifier>();
        host = std::make_shared<SessionHost>(notifier);
        host->setAgentHooks({ [this](const directory::User& u) -> Result<void> {
                                 notifier->posts.push_back("start agents " + u.name);
                                 if (u.name == failingAgentsUser)
                                     return posixError(DarwinErrno::kENOEXEC, "agent missing");
                                 return {};
                             },
            [this](const directory::User& u) { notifier->posts.push_back("stop agents " + u.name); } });
    }
    qsx::testing::MachineRoot m_root;
    std::string failingAgentsUser;
    std::shared_ptr<RecordingNotifier> notifier;
    std::shared_ptr<SessionHost> host;
};

const std::string kNoReturn = "com.apple.system.loginwindow.logoutNoReturn";
const std::string kChanged = "com.apple.coregraphics.GUISessionUserChanged";

TEST_F(SessionsTest, NotificationsOfLogoutRestartAndShutDownArriveInOrder)
{
    struct Case {
        const char* what;
        std::function<Result<void>(SessionHost&)> end;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        { "logout", [](SessionHost& h) { return h.logout("anna"); },
          { kNoReturn + " anna", "stop agents anna", kChanged } },
        { "restart", [](SessionHost& h) { return h.endSessions(EndKind::Restart); },
          { "com.apple.system.loginwindow.restartinitiated anna", kNoReturn + " anna", "stop agents anna", kChanged } },
        { "shut-down", [](SessionHost& h) { return h.endSessions(EndKind::ShutDown); },
          { "com.apple.system.loginwindow.shutdownInitiated anna", kNoReturn + " anna", "stop agents anna", kChanged } },
        { "software-update logout", [](SessionHost& h) { return h.endSessions(EndKind::SoftwareUpdateLogout); },
          { "com.apple.system.loginwindow.sulogoutinitiated anna", kNoReturn + " anna", "stop agents anna", kChanged } },
        { "cancelled restart", [](SessionHost& h) { return h.cancelEnd(EndKind::Restart); },
          { "com.apple.system.loginwindow.restartinitiated anna", "com.apple.system.loginwindow.logoutcancelled anna" } },
        { "cancelled shut-down", [](SessionHost& h) { return h.cancelEnd(EndKind::ShutDown); },
          { "com.apple.system.loginwindow.shutdownInitiated anna", "com.apple.system.loginwindow.logoutcancelled anna" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto users = host->loggedInUsers();
        ASSERT_TRUE(users);
        for (const auto& u : *users)
            ASSERT_TRUE(host->logout(u));
        notifier->posts.clear();
        ASSERT_TRUE(host->login("anna"));
        EXPECT_EQ(notifier->posts, (std::vector<std::string> { "start agents anna", kChanged + " anna" }));
        notifier->posts.clear();
        ASSERT_TRUE(c.end(*host));
        EXPECT_EQ(notifier->posts, c.expected);
    }
}

TEST_F(SessionsTest, RestartWithTwoConsoleUsersLogsOutEach)
{
    ASSERT_TRUE(host->login("anna"));
    ASSERT_TRUE(host->login("bob"));
    notifier->posts.clear();
    ASSERT_TRUE(host->endSessions(EndKind::Restart));
    EXPECT_EQ(notifier->posts,
        (std::vector<std::string> { "com.apple.system.loginwindow.restartinitiated anna bob", kNoReturn + " anna bob", "stop agents anna",
                                    kChanged + " bob", kNoReturn + " bob", "stop agents bob", kChanged }));
    EXPECT_TRUE(consoleUsers().empty());
}

TEST_F(SessionsTest, UtmpxShowsTheConsoleEntryWhileLoggedIn)
{
    // Another record on the same file stays untouched.
    ASSERT_TRUE(pututxline(Utmpx { USER_PROCESS, "bob", "s000", "ttys000", 77, "", Date { 5 } }));
    ASSERT_TRUE(host->login("anna"));
    std::vector<std::string> seen;
    int console = 0;
    setutxent();
    while (const Utmpx* u = getutxent()) {
        seen.push_back(u->user + "@" + u->line);
        if (u->type == USER_PROCESS && u->line == "console")
            ++console;
    }
    endutxent();
    EXPECT_EQ(seen, (std::vector<std::string> { "bob@ttys000", "anna@console" }));
    EXPECT_EQ(console, 1);

    auto again = host->login("anna");
    ASSERT_FALSE(again);
    EXPECT_TRUE(isPosixError(again.error(), DarwinErrno::kEALREADY));
    ASSERT_TRUE(host->logout("anna"));
    EXPECT_TRUE(consoleUsers().empty());
    ASSERT_EQ(readUtmpx().size(), 1u);
    EXPECT_EQ(readUtmpx()[0].line, "ttys000");

    struct Refused {
        const char* what;
        Result<void> result;
        DarwinErrno code;
    };
    for (auto& r : std::initializer_list<Refused> { { "unknown user", host->login("carol"), DarwinErrno::kENOENT },
             { "not logged in", host->logout("anna"), DarwinErrno::kEINVAL },
             { "cancel a plain logout", host->cancelEnd(EndKind::Logout), DarwinErrno::kEINVAL } })
        EXPECT_TRUE(isPosixError(r.result.error(), r.code)) << r.what;
}

TEST_F(SessionsTest, AgentsThatDoNotStartUndoTheLogin)
{
    failingAgentsUser = "bob";
    auto r = host->login("bob");
    ASSERT_FALSE(r);
    EXPECT_TRUE(isPosixError(r.error(), DarwinErrno::kENOEXEC));
    EXPECT_TRUE(consoleUsers().empty());
    EXPECT_EQ(notifier->posts, (std::vector<std::string> { "start agents bob" }));
}

TEST_F(SessionsTest, TheServiceServesTheMachineOwner)
{
    qsx::testing::RunDirectory run;
    ASSERT_TRUE(run.ok());
    {
        SessionsServer server(host);
        ASSERT_TRUE(server.resume());
        auto client = makeSessionsClient();
        ASSERT_TRUE(client->login("anna"));
        EXPECT_EQ(client->loggedInUsers().value(), (std::vector<std::string> { "anna" }));
        auto twice = client->login("anna");
        ASSERT_FALSE(twice);
        EXPECT_TRUE(isPosixError(twice.error(), DarwinErrno::kEALREADY));
        ASSERT_TRUE(client->endSessions(EndKind::ShutDown));
        EXPECT_TRUE(client->loggedInUsers().value().empty());
        EXPECT_EQ(notifier->posts.back(), kChanged);
    }
}

} // namespace
