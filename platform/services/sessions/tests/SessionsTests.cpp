// Console sessions: the login-window notifications in order, the console records, the agent hooks; the
// same contract in-process and through the session service.
#include "platform/services/sessions/SessionHost.h"
#include "platform/services/sessions/SessionsServer.h"
#include "platform/services/sessions/Utmpx.h"

#include "platform/core/Errors.h"
#include "platform/core/PathMapper.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

using namespace qsx;
using namespace qsx::sessions;

namespace {

// Records each post with the console users at that moment.
class RecordingNotifier : public notify::NotifyBackend {
public:
    std::uint32_t post(std::string_view name) override
    {
        // The users come from the record file at the moment of the post, in file order.
        // "GUISessionUserChanged anna" thus means her record was present then, and a bare name
        // means the console was empty, which is how the tests check records against notifications.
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

// The backend under test is the host itself...
struct InProcess {
    // Calls reach the host directly here, with no connection or conversion between, so this
    // variant shows the host's own behaviour.
    explicit InProcess(const std::shared_ptr<SessionHost>& host) : backend(host) { }
    std::shared_ptr<SessionsBackend> backend;
};

// ...or the client of a session service that serves the host from this process.
struct ThroughService {
    explicit ThroughService(const std::shared_ptr<SessionHost>& host) : server(host)
    {
        EXPECT_TRUE(run.ok());
        // The service must be listening before the client is made. Both use the default service
        // name, which is how they find each other.
        EXPECT_TRUE(server.resume());
        backend = makeSessionsClient();
    }
    // Members are destroyed in reverse, so the client goes first, then the server, then the
    // directory.
    qsx::testing::RunDirectory run; // first: the server's socket is in it
    SessionsServer server;
    std::shared_ptr<SessionsBackend> backend;
};

// The fixture for both ways of reaching one SessionHost. Tests call through `sessions` and check
// `notifier->posts`, where notifications and agent hooks land in one sequence.
template <typename Via>
class SessionsContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.ok());
        // One hash iteration makes adding the users cheap; it must be set before the passwords are
        // hashed below.
        directory::Directory::setHashIterationsForTesting(1);
        ASSERT_TRUE(directory::Directory::addUser("anna", "Anna", "pw", true));
        ASSERT_TRUE(directory::Directory::addUser("bob", "Bob", "pw", false));
        notifier = std::make_shared<RecordingNotifier>();
        host = std::make_shared<SessionHost>(notifier);
        // The hooks append to the same list as the notifier, so a test can check their order
        // relative to the posts. Their entries carry no console users, as they do not go through
        // post().
        host->setAgentHooks({ [this](const directory::User& u, const std::string& display) -> Result<void> {
                                 notifier->posts.push_back("start agents " + u.name + (display.empty() ? "" : " on " + display));
                                 // The attempt is recorded before it fails, so a failed login
                                 // still leaves its "start agents" entry. The name is read when
                                 // the hook runs, so a test can set it after SetUp().
                                 if (u.name == failingAgentsUser)
                                     return posixError(DarwinErrno::kENOEXEC, "agent missing");
                                 return {};
                             },
            [this](const directory::User& u) { notifier->posts.push_back("stop agents " + u.name); } });
        // The backend is made last, once the host has its hooks, so no request can find it without
        // them.
        m_via.emplace(host);
        sessions = m_via->backend;
    }
    void TearDown() override
    {
        // This reference goes first; otherwise the client would still be alive while m_via takes
        // the server and its directory down.
        sessions.reset();
        m_via.reset();
    }
    // Declared first, so it outlives the other members.
    qsx::testing::MachineRoot m_root;
    // Empty by default, which matches neither user, so agents start normally unless a test names
    // one.
    std::string failingAgentsUser;
    std::shared_ptr<RecordingNotifier> notifier;
    std::shared_ptr<SessionHost> host;
    // Optional because the backend needs a host, which exists only once SetUp() has run.
    std::optional<Via> m_via;
    std::shared_ptr<SessionsBackend> sessions;
};

struct ViaName {
    template <typename Via>
    static std::string GetName(int)
    {
        return std::is_same_v<Via, InProcess> ? "InProcess" : "ThroughService";
    }
};

using Backends = ::testing::Types<InProcess, ThroughService>;
// The tests of this suite run once per type, so in-process and through the service must give
// identical results.
TYPED_TEST_SUITE(SessionsContract, Backends, ViaName);

const std::string kNoReturn = "com.apple.system.loginwindow.logoutNoReturn";
const std::string kChanged = "com.apple.coregraphics.GUISessionUserChanged";

TYPED_TEST(SessionsContract, NotificationsOfLogoutRestartAndShutDownArriveInOrder)
{
    struct Case {
        const char* what;
        std::function<Result<void>(SessionsBackend&)> end;
        std::vector<std::string> expected;
    };
    // The expected lines carry the users still on the console: the "initiated" and no-return posts
    // show anna, while the final change shows nobody because her record is removed first. A
    // cancelled end stops after its two posts and leaves her logged in.
    const std::vector<Case> cases = {
        { "logout", [](SessionsBackend& h) { return h.logout("anna"); },
          { kNoReturn + " anna", "stop agents anna", kChanged } },
        { "restart", [](SessionsBackend& h) { return h.endSessions(EndKind::Restart); },
          { "com.apple.system.loginwindow.restartinitiated anna", kNoReturn + " anna", "stop agents anna", kChanged } },
        { "shut-down", [](SessionsBackend& h) { return h.endSessions(EndKind::ShutDown); },
          { "com.apple.system.loginwindow.shutdownInitiated anna", kNoReturn + " anna", "stop agents anna", kChanged } },
        { "software-update logout", [](SessionsBackend& h) { return h.endSessions(EndKind::SoftwareUpdateLogout); },
          { "com.apple.system.loginwindow.sulogoutinitiated anna", kNoReturn + " anna", "stop agents anna", kChanged } },
        { "cancelled restart", [](SessionsBackend& h) { return h.cancelEnd(EndKind::Restart); },
          { "com.apple.system.loginwindow.restartinitiated anna", "com.apple.system.loginwindow.logoutcancelled anna" } },
        { "cancelled shut-down", [](SessionsBackend& h) { return h.cancelEnd(EndKind::ShutDown); },
          { "com.apple.system.loginwindow.shutdownInitiated anna", "com.apple.system.loginwindow.logoutcancelled anna" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto users = this->sessions->loggedInUsers();
        ASSERT_TRUE(users);
        // A cancelled case leaves anna logged in, so without this the login of the case after it
        // would fail with EALREADY.
        for (const auto& u : *users)
            ASSERT_TRUE(this->sessions->logout(u));
        // Drops what that clean-up posted, so the next comparison sees the login alone.
        this->notifier->posts.clear();
        // No display is passed, so the backend's empty default applies and the agent entry has no
        // " on ..." part, whatever DISPLAY the test process has.
        ASSERT_TRUE(this->sessions->login("anna"));
        EXPECT_EQ(this->notifier->posts, (std::vector<std::string> { "start agents anna", kChanged + " anna" }));
        this->notifier->posts.clear();
        ASSERT_TRUE(c.end(*this->sessions));
        EXPECT_EQ(this->notifier->posts, c.expected);
    }
}

TYPED_TEST(SessionsContract, RestartWithTwoConsoleUsersLogsOutEach)
{
    ASSERT_TRUE(this->sessions->login("anna"));
    ASSERT_TRUE(this->sessions->login("bob"));
    this->notifier->posts.clear();
    ASSERT_TRUE(this->sessions->endSessions(EndKind::Restart));
    // One "initiated" post covers both users, then each logout runs to its end before the next
    // begins. The users listed shrink from "anna bob" to "bob" to none, as each record goes before
    // its change is posted.
    EXPECT_EQ(this->notifier->posts,
        (std::vector<std::string> { "com.apple.system.loginwindow.restartinitiated anna bob", kNoReturn + " anna bob", "stop agents anna",
                                    kChanged + " bob", kNoReturn + " bob", "stop agents bob", kChanged }));
    EXPECT_TRUE(consoleUsers().empty());
}

TYPED_TEST(SessionsContract, UtmpxShowsTheConsoleEntryWhileLoggedIn)
{
    // Another record on the same file stays untouched.
    ASSERT_TRUE(pututxline(Utmpx { USER_PROCESS, "bob", "s000", "ttys000", 77, "", Date { 5 } }));
    ASSERT_TRUE(this->sessions->login("anna"));
    std::vector<std::string> seen;
    int console = 0;
    setutxent();
    while (const Utmpx* u = getutxent()) {
        seen.push_back(u->user + "@" + u->line);
        if (u->type == USER_PROCESS && u->line == "console")
            ++console;
    }
    endutxent();
    // New records are appended, so the terminal record written first is also read first.
    EXPECT_EQ(seen, (std::vector<std::string> { "bob@ttys000", "anna@console" }));
    EXPECT_EQ(console, 1);

    // The refusal must come as EALREADY, and through the service too, so the code has to survive
    // the connection.
    auto again = this->sessions->login("anna");
    ASSERT_FALSE(again);
    EXPECT_TRUE(isPosixError(again.error(), DarwinErrno::kEALREADY));
    ASSERT_TRUE(this->sessions->logout("anna"));
    EXPECT_TRUE(consoleUsers().empty());
    // An assertion, not an expectation: the next line indexes the first record and needs it to
    // exist.
    ASSERT_EQ(readUtmpx().size(), 1u);
    EXPECT_EQ(readUtmpx()[0].line, "ttys000");

    struct Refused {
        const char* what;
        Result<void> result;
        DarwinErrno code;
    };
    // The calls in the braces run in order before the loop starts. anna was logged out above, so
    // logging her out again is EINVAL.
    for (auto& r : std::initializer_list<Refused> { { "unknown user", this->sessions->login("carol"), DarwinErrno::kENOENT },
             { "not logged in", this->sessions->logout("anna"), DarwinErrno::kEINVAL },
             { "cancel a plain logout", this->sessions->cancelEnd(EndKind::Logout), DarwinErrno::kEINVAL } })
        EXPECT_TRUE(isPosixError(r.result.error(), r.code)) << r.what;
}

TYPED_TEST(SessionsContract, AgentsThatDoNotStartUndoTheLogin)
{
    this->failingAgentsUser = "bob";
    auto r = this->sessions->login("bob");
    ASSERT_FALSE(r);
    EXPECT_TRUE(isPosixError(r.error(), DarwinErrno::kENOEXEC));
    EXPECT_TRUE(consoleUsers().empty());
    // The attempt to start the agents is the sole entry: the failed login posts no user change,
    // and the check above shows that no console record remains.
    EXPECT_EQ(this->notifier->posts, (std::vector<std::string> { "start agents bob" }));
}

TYPED_TEST(SessionsContract, LoginTwiceThenShutDown)
{
    ASSERT_TRUE(this->sessions->login("anna"));
    EXPECT_EQ(this->sessions->loggedInUsers().value(), (std::vector<std::string> { "anna" }));
    auto twice = this->sessions->login("anna");
    ASSERT_FALSE(twice);
    EXPECT_TRUE(isPosixError(twice.error(), DarwinErrno::kEALREADY));
    ASSERT_TRUE(this->sessions->endSessions(EndKind::ShutDown));
    EXPECT_TRUE(this->sessions->loggedInUsers().value().empty());
    // The last post has no user after its name, so the record was already gone when the change was
    // announced.
    EXPECT_EQ(this->notifier->posts.back(), kChanged);
}

// A session's agents start on the display it was logged in on; without one, on none.
TYPED_TEST(SessionsContract, TheSessionsDisplayReachesItsAgents)
{
    ASSERT_TRUE(this->sessions->login("anna", ":7"));
    // An explicit empty display behaves as none: bob's agent entry has no " on " part, although
    // anna's session has ":7".
    ASSERT_TRUE(this->sessions->login("bob", ""));
    EXPECT_EQ(this->notifier->posts, (std::vector<std::string> { "start agents anna on :7", kChanged + " anna",
                                          "start agents bob", kChanged + " anna bob" }));
}

// ---- the service alone ------------------------------------------------------------------------------

using SessionsServiceTest = SessionsContract<ThroughService>;

// A peer may send any integer as a kind: one outside EndKind ends and cancels nothing.
TEST_F(SessionsServiceTest, AKindOutsideEndKindIsRefused)
{
    ASSERT_TRUE(sessions->login("anna"));
    notifier->posts.clear();
    // -1 and 4 lie just outside the valid 0 to 3, and 1000 lies well beyond. The client sends them
    // unchecked, so it is the service's own range check that answers EINVAL.
    for (std::int64_t kind : { -1, 4, 1000 }) {
        SCOPED_TRACE(kind);
        auto ended = sessions->endSessions(static_cast<EndKind>(kind));
        ASSERT_FALSE(ended);
        EXPECT_TRUE(isPosixError(ended.error(), DarwinErrno::kEINVAL));
        auto cancelled = sessions->cancelEnd(static_cast<EndKind>(kind));
        ASSERT_FALSE(cancelled);
        EXPECT_TRUE(isPosixError(cancelled.error(), DarwinErrno::kEINVAL));
    }
    // anna still being listed and the empty post list together show that a refused kind changed
    // nothing; the list was cleared after her login so that its entries do not count.
    EXPECT_EQ(sessions->loggedInUsers().value(), (std::vector<std::string> { "anna" }));
    EXPECT_TRUE(notifier->posts.empty());
}

} // namespace
