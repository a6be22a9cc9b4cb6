// authd over XPC with real client processes (AuthorizationTestClient): an application that obtains a
// right and sends its external form, a daemon that checks the form with flags 3, and the agent.
#include "platform/core/Errors.h"
#include "platform/core/PathMapper.h"
#include "platform/core/VirtualClock.h"
#include "platform/dispatch/Testing.h"
#include "platform/services/authorization/AuthorizationServer.h"
#include "platform/services/authorization/ScriptedAgent.h"
#include "platform/testing/TestSupport.h"
#include "platform/xpc/XpcConnection.h"

#include "AuthorizationTestAccounts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

// Runs authd inside the test process and drives it from real child processes over XPC. Tests talk
// to the children in lines of text through pipes, while the children and the agent link of this
// process connect to authd. Since all these processes really belong to one user, two hooks tell
// authd which uid and console session to see for each pid. Those tables must be filled in before a
// process connects. Prompts are answered by a scripted agent, and timeouts pass on a virtual
// clock.
extern char** environ;

using namespace qsx;
using namespace qsx::authorization;
using namespace qsx::authorization::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kThaw = "com.tessaril.apfs.quiescor.thaw";
constexpr const char* kUninstall = "com.tessaril.apfs.quiescor.uninstall";
constexpr const char* kPassword = "com.tessaril.apfs.quiescor.password";
// The sum 1 + 2 + 16. Both flag constants are text because they are pasted into command lines for
// the child.
constexpr const char* kAppFlags = "19"; // interaction allowed | extend rights | pre-authorize
constexpr const char* kDaemonFlags = "3"; // interaction allowed | extend rights


// An unshared rule keeps the credential with the reference that obtained it, so a daemon can
// profit from it only through that reference's form. With allow-root, a reference created by uid 0
// is granted without a prompt.
Value productRule(int timeout)
{
    return Value(Dictionary { { "class", Value("user") }, { "group", Value("admin") }, { "allow-root", Value(true) },
        { "shared", Value(false) }, { "timeout", Value(timeout) }, { "version", Value(1) } });
}

// A client process speaking the line protocol of AuthorizationTestClient.
class Client {
public:
    // The child is a member and is started before this body runs, so its pid is known here. It is
    // registered before the constructor returns, hence before a test can send a command.
    explicit Client(std::function<void(pid_t)> registerPid) { registerPid(m_child.pid()); }

    // Does not wait for a reply. The newline ends the command for the child.
    void send(const std::string& command)
    {
        std::string line = command + "\n";
        ASSERT_EQ(::write(m_child.input(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The next output line; "timeout" if none came within the deadline (a hang, not a timing check).
    std::string receive(std::chrono::seconds deadline = 30s)
    {
        std::string line;
        auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            // Worked out again for every byte, so the deadline covers the whole line. A child that
            // trickles out bytes cannot stretch it.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p { m_child.output(), POLLIN, 0 };
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "timeout";
            char c;
            // Reads one byte at a time because nothing is buffered between calls: a larger read
            // could swallow the start of the next reply. If the child closes its output, an
            // unfinished line is still returned, and "eof" only when there was none.
            if (::read(m_child.output(), &c, 1) != 1)
                return line.empty() ? "eof" : line;
            if (c == '\n')
                return line;
            line += c;
        }
    }
    // Suits commands that are answered straight away. When a reply has to wait for a held prompt,
    // use send() and later receive().
    std::string run(const std::string& command)
    {
        send(command);
        return receive();
    }
    // The external form of reference R, as hex.
    std::string form(const std::string& ref)
    {
        // The reply is the status, a space and the form, so "0 ab12" gives "ab12". A bare status
        // gives an empty string.
        std::string reply = run("form " + ref);
        EXPECT_EQ(reply.substr(0, 2), "0 ") << reply;
        return reply.size() > 2 ? reply.substr(2) : std::string();
    }

private:
    qsx::testing::PipedChild m_child { QSX_AUTHORIZATION_TEST_CLIENT };
};

class AuthorizationServerTests : public ::testing::Test {
protected:
    // The path root and the clock are set before the host is created, because its database lies
    // under that root. The rules are written directly through the host before authd accepts
    // anyone, so no child can see a half-filled database. The agent link comes last, as it needs a
    // running server.
    void SetUp() override
    {
        ASSERT_TRUE(m_run.ok());
        std::filesystem::create_directories(m_run.path() + "/root");
        ASSERT_TRUE(PathMapper::setRoot(m_run.path() + "/root"));
        setCurrentClock(&m_clock);

        auto accounts = makeTestAccounts();
        m_host = std::make_shared<AuthorizationHost>(accounts);
        auto root = m_host->connect({ 0, ::getpid() });
        Handle h = 0;
        ASSERT_EQ(root->create({}, {}, 0, &h), 0);
        ASSERT_EQ(root->rightSet(h, kThaw, productRule(300)), 0);
        ASSERT_EQ(root->rightSet(h, kPassword, productRule(300)), 0);
        ASSERT_EQ(root->rightSet(h, kUninstall, productRule(10)), 0);

        AuthorizationServer::Options options;
        // Looks the caller up by pid. A process that was never registered has no uid at all,
        // rather than some default one.
        options.peerUid = [this](pid_t pid) -> std::optional<uid_t> {
            std::lock_guard lock(m_mutex);
            auto it = m_uids.find(pid);
            return it == m_uids.end() ? std::nullopt : std::optional<uid_t>(it->second);
        };
        // ada is at the console, and every process of the test runs in her session unless it says otherwise.
        options.consoleSession = [this](pid_t pid, uid_t) -> std::optional<uid_t> {
            std::lock_guard lock(m_mutex);
            auto it = m_sessions.find(pid);
            // Two kinds of absence are kept apart: a pid missing from the table is in the console
            // session, while a pid stored with an empty value is in no session.
            return it == m_sessions.end() ? std::optional<uid_t>(kConsoleUid) : it->second;
        };
        m_server = std::make_unique<AuthorizationServer>(m_host, kAuthorizationServiceName, options);
        ASSERT_TRUE(m_server->resume());
        // The agent links of this process are the console user's own.
        seeThisProcessAs(kConsoleUid, kConsoleUid);
        m_agent = std::make_shared<ScriptedAgent>();
        m_link = std::make_unique<AuthorizationAgentLink>(m_agent);
        // Registration happens over XPC after the link is constructed. A test that prompted before
        // it was complete would get -60007, so the fixture waits.
        ASSERT_TRUE(qsx::testing::waitUntil([&] { return m_host->agentOf(kConsoleUid) != nullptr; })) << "the agent never registered";
    }
    // An agent still held by a failed test is released first, so that no prompt stays open while
    // authd shuts down. The link goes before the server it is connected to. The clock and the path
    // root are reset only after the queues have drained, since remaining work may still use them.
    void TearDown() override
    {
        m_agent->release();
        m_link.reset();
        // Has to happen here and not in the destructor: the hooks use the mutex and the tables,
        // which are declared after the server and would be destroyed before it.
        m_server.reset();
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        setCurrentClock(nullptr);
        PathMapper::reset();
    }

    // ada is both the administrator and the person at the console, so the agent registered in
    // SetUp is hers.
    static constexpr uid_t kConsoleUid = kAdminUid;

    // A client process running as `uid`, in the console session of user `session` (nothing: in none).
    std::unique_ptr<Client> client(uid_t uid, std::optional<uid_t> session = kConsoleUid)
    {
        return std::make_unique<Client>([this, uid, session](pid_t pid) {
            std::lock_guard lock(m_mutex);
            m_uids[pid] = uid;
            m_sessions[pid] = session;
        });
    }
    // How authd sees the connections this process makes from now on (the agent links).
    void seeThisProcessAs(uid_t uid, std::optional<uid_t> session)
    {
        std::lock_guard lock(m_mutex);
        m_uids[::getpid()] = uid;
        m_sessions[::getpid()] = session;
    }

    qsx::testing::RunDirectory m_run;
    VirtualClock m_clock { Date {}, 1'000'000'000 };
    std::shared_ptr<AuthorizationHost> m_host;
    std::unique_ptr<AuthorizationServer> m_server;
    std::shared_ptr<ScriptedAgent> m_agent;
    std::unique_ptr<AuthorizationAgentLink> m_link;
    // Guards the two tables below, which the tests write and the server's hooks read.
    std::mutex m_mutex;
    std::map<pid_t, uid_t> m_uids;
    std::map<pid_t, std::optional<uid_t>> m_sessions;
};

// What the daemon is handed: the form as it is, 32 made-up bytes, one byte too few, one too many,
// or the real form after its record was destroyed.
enum class FormUse { Real, Forged, Short31, Long33, AfterDestroy };

// The expected results are strings because the child prints its status as text and the test
// compares the reply as it stands.
struct GateCase {
    const char* name;
    uid_t appUid;
    const char* obtained;            // the right the application obtains (flags 19, with a prompt)
    std::vector<AgentAnswer> answers; // what the person answers, in order (then: cancel)
    std::string expectedObtain;
    double advance;                  // seconds on authd's clock between obtaining and checking
    FormUse form;
    const char* checked;             // the right the daemon checks with flags 3
    std::string expectedCheck;
    std::size_t expectedPrompts;     // prompts shown in all (the daemon never adds one)
};

// Each case plays the full exchange with two new processes: the application obtains a right,
// exports its form, time passes, and a root daemon opens the form and checks a right. If the form
// cannot be opened, that status counts as the result of the check.
TEST_F(AuthorizationServerTests, DaemonCheckOfAnApplicationsFormGivesTheStatusOfEachCase)
{
    const auto ada = AgentAnswer::credentials("ada", "ada-pw");
    const auto bob = AgentAnswer::credentials("bob", "bob-pw");
    // The daemon runs as root and the rules have allow-root, yet it is denied when the credential
    // is missing or expired: what counts is who created the reference, not who opened its form.
    // "root with allow-root" passes because the application itself is uid 0. Both timeouts end
    // exactly at their value: 299 passes and 300 fails, 9 passes and 10 fails. A credential
    // obtained for the password right does not serve the thaw right, though their rules are equal.
    const std::vector<GateCase> cases {
        { "granted", kAdminUid, kThaw, { ada }, "0", 0, FormUse::Real, kThaw, "0", 1 },
        { "forged form", kAdminUid, kThaw, { ada }, "0", 0, FormUse::Forged, kThaw, "-60002", 1 },
        { "31 bytes", kAdminUid, kThaw, { ada }, "0", 0, FormUse::Short31, kThaw, "-60002", 1 },
        { "33 bytes", kAdminUid, kThaw, { ada }, "0", 0, FormUse::Long33, kThaw, "-60002", 1 },
        { "form for another right", kAdminUid, kPassword, { ada }, "0", 0, FormUse::Real, kThaw, "-60005", 1 },
        { "just inside 300 s", kAdminUid, kThaw, { ada }, "0", 299, FormUse::Real, kThaw, "0", 1 },
        { "expired after 300 s", kAdminUid, kThaw, { ada }, "0", 300, FormUse::Real, kThaw, "-60005", 1 },
        { "just inside 10 s", kAdminUid, kUninstall, { ada }, "0", 9, FormUse::Real, kUninstall, "0", 1 },
        { "expired after 10 s", kAdminUid, kUninstall, { ada }, "0", 10, FormUse::Real, kUninstall, "-60005", 1 },
        { "user outside group admin", kStaffUid, kThaw, { bob, bob, bob }, "-60005", 0, FormUse::Real, kThaw, "-60005", 3 },
        { "wrong password, then an admin", kStaffUid, kThaw, { AgentAnswer::credentials("ada", "nope"), ada }, "0", 0, FormUse::Real, kThaw, "0", 2 },
        { "cancelled prompt", kAdminUid, kThaw, { AgentAnswer::cancel() }, "-60006", 0, FormUse::Real, kThaw, "-60005", 1 },
        { "root with allow-root", 0, kThaw, {}, "0", 0, FormUse::Real, kThaw, "0", 0 },
        { "DestroyRights", kAdminUid, kThaw, { ada }, "0", 0, FormUse::AfterDestroy, kThaw, "-60002", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The agent lives through all cases, so its count keeps growing and each case looks at the
        // difference.
        const std::size_t promptsBefore = m_agent->requestCount();
        for (const auto& a : c.answers)
            m_agent->script(a);
        auto app = client(c.appUid);
        auto daemon = client(0);
        ASSERT_EQ(app->run("create A"), "0");
        // Everything after the flags is the prompt text, spaces included. The last part of this
        // test compares it with what the agent received.
        EXPECT_EQ(app->run(std::string("copy A ") + c.obtained + " " + kAppFlags + " Quiescor wants to make changes."), c.expectedObtain);
        // Also done after a refusal or a cancel. The reference exists all the same, so its form
        // opens without trouble, and it is the later check that is denied.
        std::string form = app->form("A");
        // The form is hex, two digits for each byte: 64 digits are the proper 32 bytes, 62 digits
        // are 31, and two more make 33.
        switch (c.form) {
        case FormUse::Real: break;
        case FormUse::Forged: form = std::string(64, 'a'); break;
        case FormUse::Short31: form = form.substr(0, 62); break;
        case FormUse::Long33: form += "00"; break;
        // Flag 8 is DestroyRights. It ends the record itself, so the form taken a moment ago no
        // longer opens.
        case FormUse::AfterDestroy: EXPECT_EQ(app->run("free A 8"), "0"); break;
        }
        // authd runs in this process, so its clock can be moved from here. The children need not
        // know about it.
        m_clock.advance(c.advance);
        std::string internalised = daemon->run("fromform D " + form);
        // D exists only if the form was opened, so the copy is skipped otherwise.
        std::string checked = internalised == "0" ? daemon->run(std::string("copy D ") + c.checked + " " + kDaemonFlags) : internalised;
        EXPECT_EQ(checked, c.expectedCheck);
        EXPECT_EQ(m_agent->requestCount() - promptsBefore, c.expectedPrompts);
        if (internalised == "0") {
            EXPECT_EQ(daemon->run("free D 0"), "0");
        }
    }
    // The prompt showed what the application asked for, on behalf of the application.
    auto first = m_agent->requests().at(0);
    EXPECT_EQ(first.right, kThaw);
    EXPECT_EQ(first.prompt, "Quiescor wants to make changes.");
    EXPECT_EQ(first.requesterUid, kAdminUid);
}

// Shows that checking does not use the form up. Two daemons open and free it three times each, and
// all six checks rest on the one prompt the application answered.
TEST_F(AuthorizationServerTests, OneFormServesABatchOfChecksFromSeveralProcessesWhileItsCreatorLives)
{
    m_agent->script(AgentAnswer::credentials("ada", "ada-pw"));
    auto app = client(kAdminUid);
    ASSERT_EQ(app->run("create A"), "0");
    ASSERT_EQ(app->run(std::string("copy A ") + kThaw + " " + kAppFlags), "0");
    const std::string form = app->form("A");
    auto first = client(0);
    auto second = client(0);
    for (int i = 0; i < 3; ++i) {
        for (auto* daemon : { first.get(), second.get() }) {
            ASSERT_EQ(daemon->run("fromform D " + form), "0");
            EXPECT_EQ(daemon->run(std::string("copy D ") + kThaw + " " + kDaemonFlags), "0");
            // Without the destroy flag this drops only the daemon's own reference. The
            // application's reference keeps the record for the next round.
            EXPECT_EQ(daemon->run("free D 0"), "0");
        }
    }
    EXPECT_EQ(m_agent->requestCount(), 1u);

    // The form ends with the application's process: nobody else holds a reference to it now.
    app.reset();
    // authd learns of the child's end through its closed connection, a little later, so the count
    // is polled.
    EXPECT_TRUE(qsx::testing::waitUntil([&] { return m_host->liveFormCount() == 0; }));
    EXPECT_EQ(first->run("fromform D " + form), "-60002");
}

// A rule that does not exist reads as -60005, the same status as a denied right. Existing rules
// can be read by a user outside admin.
TEST_F(AuthorizationServerTests, AMissingRightReadsAsDenied)
{
    auto app = client(kStaffUid);
    EXPECT_EQ(app->run("get com.tessaril.apfs.quiescor.login"), "-60005");
    EXPECT_EQ(app->run(std::string("get ") + kThaw), "0");
    EXPECT_EQ(app->run("get system.login.console"), "0");
}

// If authd handled one request at a time, the daemon's checks would hang behind the open prompt
// and receive() would return "timeout" instead of a status.
TEST_F(AuthorizationServerTests, AClientAtAPromptDelaysNeitherADaemonsCheckNorAnotherClient)
{
    const auto ada = AgentAnswer::credentials("ada", "ada-pw");
    m_agent->script(ada);
    auto other = client(kAdminUid);
    ASSERT_EQ(other->run("create B"), "0");
    // Obtained before the agent is held, so that B already has a credential for the checks made
    // during the other prompt.
    ASSERT_EQ(other->run(std::string("copy B ") + kPassword + " " + kAppFlags), "0");
    const std::string form = other->form("B");

    // From here on the agent takes requests but leaves them unanswered until release().
    m_agent->hold();
    m_agent->script(ada);
    auto waiting = client(kAdminUid);
    ASSERT_EQ(waiting->run("create A"), "0");
    // Sent without waiting, because the reply cannot come before release(); run() would block
    // here.
    waiting->send(std::string("copy A ") + kThaw + " " + kAppFlags);
    // B's earlier prompt was the first request, so the second one means that A's prompt is now
    // open.
    ASSERT_TRUE(m_agent->waitForRequests(2));

    // While that prompt is up: a daemon's checks answer (without a prompt), and so does another client.
    auto daemon = client(0);
    EXPECT_EQ(daemon->run("fromform D " + form), "0");
    EXPECT_EQ(daemon->run(std::string("copy D ") + kPassword + " " + kDaemonFlags), "0");
    // B was never granted this right. The answer must be a denial at once, not a second prompt
    // queued behind the first, and the count below stays at 2.
    EXPECT_EQ(daemon->run(std::string("copy D ") + kThaw + " " + kDaemonFlags), "-60005");
    // Flags 0 allow neither asking nor a new credential, so this passes on the credential B
    // already holds.
    EXPECT_EQ(other->run(std::string("copy B ") + kPassword + " 0"), "0");
    EXPECT_EQ(m_agent->requestCount(), 2u);

    m_agent->release();
    EXPECT_EQ(waiting->receive(), "0");
}

// There is one place for an agent in a session. The newcomer must not push out the agent in it,
// and must be able to take over once that one has left.
TEST_F(AuthorizationServerTests, AnotherAgentIsRefusedUntilTheRegisteredOneGoes)
{
    const auto ada = AgentAnswer::credentials("ada", "ada-pw");
    auto second = std::make_shared<ScriptedAgent>();
    auto waiting = std::make_unique<AuthorizationAgentLink>(second);
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return waiting->refused(); }));
    EXPECT_FALSE(m_link->refused());

    // The registered agent still answers the prompts.
    m_agent->script(ada);
    auto app = client(kAdminUid);
    ASSERT_EQ(app->run("create A"), "0");
    EXPECT_EQ(app->run(std::string("copy A ") + kThaw + " " + kAppFlags), "0");
    EXPECT_EQ(m_agent->requestCount(), 1u);

    // Once it has gone, its place is free for the next agent.
    m_link.reset();
    // The place is freed only when authd has noticed the closed connection. Connecting earlier
    // could end in another refusal.
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return m_host->agentOf(kConsoleUid) == nullptr; }));
    // Makes a new link with the same agent; the test does not count on a refused link trying again
    // by itself.
    waiting = std::make_unique<AuthorizationAgentLink>(second);
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return m_host->agentOf(kConsoleUid) != nullptr; }));
    EXPECT_FALSE(waiting->refused());
    second->script(ada);
    // Asks for a right that A does not hold yet. The thaw right could be granted from its
    // credential, and the new agent would never be asked.
    EXPECT_EQ(app->run(std::string("copy A ") + kUninstall + " " + kAppFlags), "0");
    EXPECT_EQ(second->requestCount(), 1u);
    EXPECT_EQ(m_agent->requestCount(), 1u);
}

// Only the console user's own process, in her session, may take the agent's place: a process of
// another user or of root, in her session or in none, would see other people's prompts and answer them.
TEST_F(AuthorizationServerTests, OnlyTheConsoleUsersOwnProcessInHerSessionBecomesTheAgent)
{
    // The place is emptied first. Otherwise a refusal could simply mean that it was taken, and
    // would say nothing about who is asking.
    m_link.reset();
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return m_host->agentOf(kConsoleUid) == nullptr; }));
    struct Case {
        const char* name;
        uid_t uid;
        std::optional<uid_t> session;
    };
    // Each entry breaks the uid, the session or both. Root is listed twice to show that uid 0 gets
    // no exception.
    const Case refused[] = {
        { "a user without a console session", kStaffUid, std::nullopt },
        { "another user in the console session", kStaffUid, kConsoleUid },
        { "root in the console session", 0, kConsoleUid },
        { "root outside every session", 0, std::nullopt },
        { "the console user outside her session", kConsoleUid, std::nullopt },
    };
    auto intruder = std::make_shared<ScriptedAgent>();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Must come before the link is made, as authd judges the connection by what the tables say
        // for this pid.
        seeThisProcessAs(c.uid, c.session);
        AuthorizationAgentLink link(intruder);
        ASSERT_TRUE(qsx::testing::waitUntil([&] { return link.refused(); }));
        EXPECT_EQ(m_host->agentOf(kConsoleUid), nullptr);
    }
    // Nobody took the place: a prompt of the console session finds no agent, and the intruder saw none.
    auto app = client(kConsoleUid);
    ASSERT_EQ(app->run("create A"), "0");
    // No agent for the session means that interaction is impossible, -60007. It is not a cancel,
    // which would mean that someone was asked.
    EXPECT_EQ(app->run(std::string("copy A ") + kThaw + " " + kDaemonFlags), "-60007");
    EXPECT_EQ(intruder->requestCount(), 0u);

    // The console user's own process does take it.
    seeThisProcessAs(kConsoleUid, kConsoleUid);
    m_link = std::make_unique<AuthorizationAgentLink>(m_agent);
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return m_host->agentOf(kConsoleUid) != nullptr; }));
    m_agent->script(AgentAnswer::credentials("ada", "ada-pw"));
    // The same reference is used again: the earlier failure left it usable, and it succeeds once
    // an agent is there.
    EXPECT_EQ(app->run(std::string("copy A ") + kThaw + " " + kDaemonFlags), "0");
    EXPECT_EQ(m_agent->requestCount(), 1u);
}

// A prompt goes to the agent of the requester's own session: a process in another user's console
// session, or in none, never reaches the console user's agent.
TEST_F(AuthorizationServerTests, APromptGoesOnlyToTheAgentOfTheRequestersSession)
{
    struct Case {
        const char* name;
        uid_t uid;
        std::optional<uid_t> session;
        const char* expected;
        std::size_t prompts;
    };
    // No answers are scripted, so a prompt that reaches the console agent comes back as a cancel,
    // -60006, while one that finds no agent gives -60007. The user is the same in all three cases,
    // so only the session makes the difference.
    const Case cases[] = {
        { "in the console session", kStaffUid, kConsoleUid, "-60006", 1 },
        { "in a session without an agent", kStaffUid, kStaffUid, "-60007", 0 },
        { "outside every session", kStaffUid, std::nullopt, "-60007", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = m_agent->requestCount(); // it answers with a cancel
        auto app = client(c.uid, c.session);
        ASSERT_EQ(app->run("create A"), "0");
        EXPECT_EQ(app->run(std::string("copy A ") + kUninstall + " " + kDaemonFlags), c.expected);
        EXPECT_EQ(m_agent->requestCount() - before, c.prompts);
    }
}

// Sends raw messages that the normal client would not produce. Errors in the values must come back
// as a regular reply with a status, and errors in the types or the selector must be refused by the
// XPC layer. Neither may stop authd.
TEST_F(AuthorizationServerTests, BadRequestsGetAnErrorReplyAndAuthdServesOn)
{
    struct BadCase {
        const char* name;
        std::string_view selector;
        Array args;
        std::int64_t status; // 0: the layer refuses the request itself (4101)
    };
    // Wraps one value in an array, the shape in which a set of rights is sent.
    auto items = [](Value v) { return Value(Array { std::move(v) }); };
    // Some cases fix the order of the checks: handle 77 does not exist, yet an empty set or one of
    // 65 rights gives -60001 and not -60002, so the set is looked at before the handle. The flags
    // 1 << 40 would become a harmless 0 if cut to 32 bits, so they must be refused while still at
    // full width.
    const std::vector<BadCase> cases {
        { "right that is not a dictionary", CreateMethod::selector, { items(Value(42)), Value(Array {}), Value(0u) }, -60001 },
        { "right without a name", CreateMethod::selector, { items(Value(Dictionary { { "name", Value("") } })), Value(), Value(0u) }, -60001 },
        { "name with a NUL", RightGetMethod::selector, { Value(std::string("a\0b", 3)) }, -60001 },
        { "flags beyond 32 bits", CreateMethod::selector, { Value(), Value(), Value(std::uint64_t(1) << 40) }, -60011 },
        { "unknown flag bits", CreateMethod::selector, { Value(), Value(), Value(0x100u) }, -60011 },
        { "handle 0", CopyRightsMethod::selector, { Value(0u), items(Value(Dictionary { { "name", Value(kThaw) } })), Value(), Value(3u) }, -60002 },
        { "handle nobody made", CopyRightsMethod::selector, { Value(77u), items(Value(Dictionary { { "name", Value(kThaw) } })), Value(), Value(3u) }, -60002 },
        { "no rights", CopyRightsMethod::selector, { Value(77u), Value(), Value(), Value(3u) }, -60001 },
        { "too many rights", CopyRightsMethod::selector, { Value(77u), Value(Array(65, Value(Dictionary { { "name", Value(kThaw) } }))), Value(), Value(3u) }, -60001 },
        { "nil form", CreateFromExternalFormMethod::selector, { Value() }, -60002 },
        { "32 zero bytes", CreateFromExternalFormMethod::selector, { Value(Data(32, 0)) }, -60002 },
        { "definition missing", RightSetMethod::selector, { Value(77u), Value(kThaw), Value() }, -60001 },
        { "answer without an id", AgentAnswerMethod::selector, { Value(Dictionary {}) }, -60008 },
        { "unknown selector", "destroyEverythingWithReply:", {}, 0 },
        { "string for flags", FreeMethod::selector, { Value(1u), Value("3") }, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XpcConnection connection(kAuthorizationServiceName, kXpcConnectionPrivileged); // no interface: nothing checked here
        connection.resume();
        // Waits for the reply, so the cases run strictly one after the other and a failure belongs
        // to the case in the trace.
        auto reply = connection.synchronousRemoteObjectProxyWithErrorHandler().send(c.selector, c.args);
        if (c.status == 0) {
            ASSERT_FALSE(reply.ok());
            EXPECT_TRUE(isError(reply.error(), kCocoaErrorDomain, 4101)) << reply.error().localizedDescription();
        } else {
            // The reply has the method's shape: its results nil, then the status as an error.
            ASSERT_TRUE(reply.ok()) << reply.error().localizedDescription();
            // Even a failing call must answer in the shape its method declares; a client that
            // checks replies against the interface would otherwise reject it.
            EXPECT_TRUE(AuthorizationProtocol::interface().checkReply(c.selector, *reply));
            // Stops here on an empty reply, since the next line takes its last element.
            ASSERT_FALSE(reply->empty());
            const ErrorObject* error = reply->back().error();
            ASSERT_TRUE(error);
            EXPECT_TRUE(isError(*error, kOSStatusErrorDomain, c.status)) << error->localizedDescription();
        }
    }
    // After all the bad requests a new process still gets a normal answer.
    auto app = client(kAdminUid);
    EXPECT_EQ(app->run(std::string("get ") + kThaw), "0");
}

} // namespace
