// authmechsetup as a process against authd served by this test (its rules database under a temporary
// machine root): the mechanism goes into the console login right once, before the login window's login;
// a right it must not change stays as it was; and every run is silent and exits 0.
#include "platform/core/PathMapper.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/authorization/AuthorizationServer.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

// POSIX leaves this declaration to the program. Handing it to posix_spawn lets the tool inherit
// QSX_LOG_FILE, which the fixture sets.
extern char** environ;

namespace qsx::authorization {
namespace {

constexpr const char* kMechanism = "QuiescorSecurityPlugin:maintenance";
constexpr const char* kConsole = "system.login.console";

struct ToolRun {
    // To be read with WIFEXITED and WEXITSTATUS. The initial -1 does not count as a normal exit,
    // so a run that never started fails expectSilentSuccess.
    int status = -1; // wait status
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, just like an empty file.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class AuthmechsetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_run.ok());
        std::filesystem::create_directories(m_run.path() + "/root");
        // Comes before the host is made, so that the rules database is looked for under the
        // temporary root.
        ASSERT_TRUE(PathMapper::setRoot(m_run.path() + "/root"));
        m_host = std::make_shared<AuthorizationHost>(nullptr);
        // This backend talks to the host within the process, not through the server, so store()
        // and stored() work whether or not authd is running.
        m_root = m_host->connect({ 0, ::getpid(), std::nullopt });
        ASSERT_EQ(m_root->create({}, {}, 0, &m_ref), errAuthorizationSuccess);
    }
    void TearDown() override
    {
        // The server and the backend go before the path mapping is undone. The mapping is set
        // through static calls and would otherwise outlast this fixture.
        m_server.reset();
        m_root.reset();
        PathMapper::reset();
    }

    // Left out of SetUp because one test runs the tool with no server to connect to.
    void startAuthd()
    {
        AuthorizationServer::Options options;
        // The tool runs as root at installation, whoever runs the tests.
        options.peerUid = [](pid_t) -> std::optional<uid_t> { return 0; };
        m_server = std::make_unique<AuthorizationServer>(m_host, kAuthorizationServiceName, options);
        ASSERT_TRUE(m_server->resume());
    }

    void store(const std::optional<Value>& definition)
    {
        // With a null output, rightGet only tells whether the right exists. An existing one is
        // removed first, so that an empty `definition` leaves the right undefined.
        if (m_root->rightGet(kConsole, nullptr) == errAuthorizationSuccess) {
            ASSERT_EQ(m_root->rightRemove(m_ref, kConsole), errAuthorizationSuccess);
        }
        if (definition) {
            ASSERT_EQ(m_root->rightSet(m_ref, kConsole, *definition), errAuthorizationSuccess);
        }
    }
    std::optional<Value> stored()
    {
        Value definition;
        if (m_root->rightGet(kConsole, &definition) != errAuthorizationSuccess)
            return std::nullopt;
        return definition;
    }

    ToolRun runTool()
    {
        ToolRun run;
        // Files take the output instead of pipes, so the tool cannot block on a full pipe while
        // the test is waiting for it to end.
        const std::string out = m_run.path() + "/out", err = m_run.path() + "/err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // argv takes pointers to non-const char, hence an array and not a pointer to the literal.
        char program[] = QSX_AUTHMECHSETUP;
        char* argv[] = { program, nullptr };
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        // Waiting after a failed spawn could use a pid of -1, which waitpid takes to mean any
        // child.
        if (spawned != 0)
            return run;
        // WNOHANG makes each attempt return at once, so that waitUntil can give up on a tool that
        // hangs.
        const bool ended = qsx::testing::waitUntil([&] { return ::waitpid(pid, &run.status, WNOHANG) == pid; });
        if (!ended) {
            // The tool is killed and then reaped with a blocking wait, so it neither lingers as a
            // zombie nor writes to the output files while they are read.
            ADD_FAILURE() << "authmechsetup did not end";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &run.status, 0);
        }
        run.out = contents(out);
        run.err = contents(err);
        return run;
    }

    void expectSilentSuccess(const ToolRun& run)
    {
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "wait status " << run.status;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }

    // The initialiser of m_log uses this path as well, and members are initialised in the order of
    // their declaration.
    qsx::testing::RunDirectory m_run; // first: authd's socket is in it
    // A machine gives every process a log destination; the tool's own output is then only what it prints.
    qsx::testing::ScopedEnv m_log { "QSX_LOG_FILE", m_run.path() + "/log" };
    std::shared_ptr<AuthorizationHost> m_host;
    std::shared_ptr<AuthorizationBackend> m_root;
    Handle m_ref = 0;
    std::unique_ptr<AuthorizationServer> m_server;
};

Array strings(std::initializer_list<const char*> items)
{
    Array out;
    for (const char* s : items)
        out.emplace_back(s);
    return out;
}

// The comment and shared entries have no part in placing the mechanism, but identical() compares
// them too, so a tool that lost them would fail.
Value consoleRight(Array mechanisms, const char* cls = "evaluate-mechanisms")
{
    return Value(Dictionary {
        { "class", Value(cls) },
        { "comment", Value("Login mechanisms of the console login window.") },
        { "mechanisms", Value(std::move(mechanisms)) },
        { "shared", Value(true) },
    });
}

TEST_F(AuthmechsetupTest, PutsTheMechanismInOnceAndLeavesOtherRightsAlone)
{
    startAuthd();
    const Array seed = *seededConsoleLoginRight().find("mechanisms")->array();
    // Were the entry missing, find() would return end() and the insert below would append the
    // mechanism without any notice.
    ASSERT_TRUE(std::find(seed.begin(), seed.end(), Value("loginwindow:login")) != seed.end());
    Array seedWithMechanism = seed;
    seedWithMechanism.insert(std::find(seedWithMechanism.begin(), seedWithMechanism.end(), Value("loginwindow:login")), Value(kMechanism));

    struct Case {
        const char* name;
        std::optional<Value> before;         // nothing: the right is not defined
        std::optional<Array> mechanismsAfter; // nothing: the right stays as it was
    };
    // The second row shows that an entry with the ",privileged" suffix counts as a login entry:
    // the mechanism goes to index 1, ahead of both, and not to index 2.
    const Case cases[] = {
        { "the seeded right", seededConsoleLoginRight(), seedWithMechanism },
        { "in front of the first login entry",
            consoleRight(strings({ "builtin:prelogin", "loginwindow:login,privileged", "loginwindow:login" })),
            strings({ "builtin:prelogin", kMechanism, "loginwindow:login,privileged", "loginwindow:login" }) },
        { "no login entry: at the end", consoleRight(strings({ "builtin:a" })), strings({ "builtin:a", kMechanism }) },
        { "already there", consoleRight(strings({ "loginwindow:login", kMechanism })), std::nullopt },
        { "a right of another class", consoleRight(strings({ "loginwindow:login" }), "user"), std::nullopt },
        { "mechanisms not an array",
            Value(Dictionary { { "class", Value("evaluate-mechanisms") }, { "mechanisms", Value("loginwindow:login") } }),
            std::nullopt },
        { "no console right", std::nullopt, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.before);

        expectSilentSuccess(runTool());
        const auto after = stored();
        if (c.mechanismsAfter) {
            ASSERT_TRUE(after);
            // Only the mechanisms are replaced in a copy of the old right, so every other key must
            // come through unchanged. A row that gives mechanismsAfter must also give before,
            // which is dereferenced here.
            Dictionary expected = *c.before->dictionary();
            expected["mechanisms"] = Value(*c.mechanismsAfter);
            EXPECT_TRUE(after->identical(Value(expected))) << after->description();
        } else {
            // Also covers the undefined right, which the tool must not create.
            ASSERT_EQ(after.has_value(), c.before.has_value());
            if (after) {
                EXPECT_TRUE(after->identical(*c.before)) << after->description();
            }
        }

        // A second run finds the right as the first left it and changes nothing.
        expectSilentSuccess(runTool());
        // Compared with the state after the first run, not with the original, so that a second
        // insertion would show up.
        const auto again = stored();
        ASSERT_EQ(again.has_value(), after.has_value());
        if (again) {
            EXPECT_TRUE(again->identical(*after)) << again->description();
        }
    }
}

TEST_F(AuthmechsetupTest, WithoutAuthdItStillEndsSilentlyWithZero)
{
    expectSilentSuccess(runTool());
    // A new host starts with the seeded right, and the tool could not reach it to change anything.
    EXPECT_TRUE(stored()->identical(seededConsoleLoginRight()));
    // The failure is in the log, not on the terminal.
    EXPECT_NE(contents(m_run.path() + "/log").find("cannot connect"), std::string::npos);
}

} // namespace
} // namespace qsx::authorization
