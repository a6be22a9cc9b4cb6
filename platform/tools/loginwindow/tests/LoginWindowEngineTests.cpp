// The login window's engine against the test plug-in (TestPlugin.cpp), with authd in-process and the
// session steps recorded: which mechanism lists log the user in, what the engine recorded of each
// SetResult, and the order in which it tears the plug-in down.
#include "platform/core/LogCapture.h"
#include "platform/core/PathMapper.h"
#include "platform/dispatch/ManualExecutor.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/authorization/AuthorizationBackend.h"
#include "platform/services/authorization/AuthorizationHost.h"
#include "platform/testing/TestSupport.h"
#include "platform/tools/loginwindow/LoginWindowEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace qsx;
using namespace qsx::loginwindow;
namespace fs = std::filesystem;

namespace {

// Must stay equal to the subsystem in TestPlugin.cpp's pluginLog(): trace() and the wait for
// "invoke wait-for-go" pick the plug-in's lines by it, and a change on one side alone would drop
// them.
constexpr const char* kPluginLog = "com.qsx.test.loginplugin";

// What follows the colon reaches the plug-in as its mechanism identifier, and so as its script:
// mech("deny") gives "LoginTestPlugin:deny", and mechanismCreate sees "deny".
std::string mech(const std::string& script) { return "LoginTestPlugin:" + script; }

// Main-queue work advances only while a test runs m_executor, so a test decides when results that
// plug-in threads handed over take effect. A usual pass is defineConsoleRight(), then evaluate(),
// or start() and finish() when something has to happen in between.
class LoginWindowEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.ok());
        ASSERT_TRUE(m_executor.install());
        m_capture.install();
        auto accounts = std::make_shared<authorization::StaticAccounts>();
        m_host = std::make_shared<authorization::AuthorizationHost>(accounts);
        authorization::setBackend(m_host->connect({ 0, ::getpid(), std::nullopt }));
        // The engine finds plug-ins by pluginPath() alone, so the built plug-in has to lie at that
        // path inside the test's root. copy_file fails on an existing target, so this relies on a
        // root that does not hold the plug-in yet.
        const std::string plugin = m_root.host(pluginPath("LoginTestPlugin"));
        fs::create_directories(fs::path(plugin).parent_path());
        fs::copy_file(QSX_LOGIN_TEST_PLUGIN, plugin);
    }
    void TearDown() override
    {
        // The engine goes first, while the backend and the executor still exist. Left to the
        // fixture's destructor, it would outlive m_outcome and m_sessions, which are declared
        // after it and which its callbacks write to.
        m_engine.reset();
        authorization::setBackend(nullptr);
    }

    void defineRight(const std::string& name, Value definition)
    {
        AuthorizationRef ref = nullptr;
        // A failed ASSERT leaves only this helper; the calling test goes on and then fails at its
        // own checks.
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref), 0);
        EXPECT_EQ(AuthorizationRightSet(ref, name.c_str(), definition), 0);
        AuthorizationFree(ref, kAuthorizationFlagDefaults);
    }
    // Calling it again replaces the list, which lets the table test run all its cases against the
    // one console right.
    void defineConsoleRight(const std::vector<std::string>& mechanisms)
    {
        Array list;
        for (const auto& m : mechanisms)
            list.emplace_back(m);
        defineRight(kConsoleLoginRight,
            Value(Dictionary { { "class", Value("evaluate-mechanisms") }, { "mechanisms", Value(std::move(list)) } }));
    }

    // Each call replaces the fixture's engine, so references from an earlier call dangle and the
    // earlier mechanisms() records are gone. The session steps always succeed and only note their
    // order in m_sessions.
    LoginWindowEngine& engine(std::uint32_t callbacksVersion = kAuthorizationCallbacksVersion)
    {
        EngineOptions options;
        options.callbacksVersion = callbacksVersion;
        options.login = [this](const std::string& user) -> Result<void> {
            m_sessions.push_back("login " + user);
            return {};
        };
        options.logout = [this](const std::string& user) -> Result<void> {
            m_sessions.push_back("logout " + user);
            return {};
        };
        m_engine = std::make_unique<LoginWindowEngine>(std::move(options));
        return *m_engine;
    }

    void start(LoginWindowEngine& e, const std::string& right = kConsoleLoginRight)
    {
        // Without the reset, finish() would be satisfied at once by the outcome of an earlier
        // evaluation.
        m_outcome.reset();
        e.evaluate(right, "ada", [this](const Outcome& o) { m_outcome = o; });
    }
    // False when the executor gave up before the outcome arrived; m_outcome is then still empty
    // and must not be dereferenced.
    bool finish() { return m_executor.runUntil([this] { return m_outcome.has_value(); }); }
    Outcome evaluate(std::uint32_t callbacksVersion = kAuthorizationCallbacksVersion)
    {
        start(engine(callbacksVersion));
        EXPECT_TRUE(finish());
        // If no outcome came, the check above has already failed the test; the default (deny, not
        // logged in, no reason) just lets the caller go on without reading an empty optional.
        return m_outcome.value_or(Outcome {});
    }

    // The engine's and the plug-in's lines, in the order they were logged.
    std::vector<std::string> trace() const
    {
        std::vector<std::string> lines;
        for (const auto& r : m_capture.records())
            if (r.subsystem == kPluginLog || r.subsystem == kLogSubsystem)
                lines.push_back(r.message);
        return lines;
    }
    bool logged(const std::string& text) const { return m_capture.contains(text); }

    qsx::testing::MachineRoot m_root;
    dispatch::ManualExecutor m_executor;
    CaptureSink m_capture;
    std::shared_ptr<authorization::AuthorizationHost> m_host;
    std::unique_ptr<LoginWindowEngine> m_engine;
    // Empty from start() until the engine has called `done`, which comes after the teardown.
    std::optional<Outcome> m_outcome;
    std::vector<std::string> m_sessions;
};

// Per mechanism of the plug-in, its SetResult calls as "M" (main thread) or "O" (other thread).
std::vector<std::string> callThreads(const std::vector<MechanismRecord>& records)
{
    // A mechanism without any SetResult call keeps its place as an empty string, so positions
    // match the records: allow-twice gives "MM", a mechanism that could not be created gives "".
    std::vector<std::string> out;
    for (const auto& r : records) {
        std::string calls;
        for (const auto& c : r.calls)
            calls += c.onMainThread ? "M" : "O";
        out.push_back(calls);
    }
    return out;
}

TEST_F(LoginWindowEngineTest, MechanismsAndTheirAnswersDecideTheLogin)
{
    struct Case {
        const char* name;
        std::vector<std::string> mechanisms;
        std::uint32_t result;
        std::vector<std::string> sessions;
        std::vector<std::string> threads; // per plug-in mechanism, see callThreads
        const char* reason;
    };
    const std::string login = "loginwindow:login";
    // In `threads`, {} means that no plug-in mechanism got a record (the plug-in did not load),
    // while { "" } means one has a record but never answered. -60008 is errAuthorizationInternal,
    // which the test plug-in returns for an unknown script. In the last case the mechanism allows,
    // yet the result is deny because no step started a session.
    const Case cases[] = {
        { "allow at once", { mech("allow"), login }, kAuthorizationResultAllow, { "login ada" }, { "M" }, "" },
        { "allow later from another thread", { mech("allow-later"), login }, kAuthorizationResultAllow, { "login ada" }, { "O" }, "" },
        { "allow twice: the second is ignored", { mech("allow-twice"), login }, kAuthorizationResultAllow, { "login ada" }, { "MM" }, "" },
        { "two mechanisms of one plug-in", { mech("allow"), mech("allow-later"), login }, kAuthorizationResultAllow, { "login ada" },
            { "M", "O" }, "" },
        { "deny before the login step", { mech("deny"), login }, kAuthorizationResultDeny, {}, { "M" },
            "mechanism LoginTestPlugin:deny: deny" },
        { "deny after the login step undoes it", { login, mech("allow"), mech("deny") }, kAuthorizationResultDeny,
            { "login ada", "logout ada" }, { "M", "M" }, "mechanism LoginTestPlugin:deny: deny" },
        { "a plug-in that is not installed", { "NoSuchPlugin:check", login }, kAuthorizationResultDeny, {}, {},
            "plug-in NoSuchPlugin cannot be loaded" },
        { "a mechanism the plug-in cannot create", { mech("unknown"), login }, kAuthorizationResultDeny, {}, { "" },
            "mechanism LoginTestPlugin:unknown cannot be created (-60008)" },
        { "no login step", { mech("allow") }, kAuthorizationResultDeny, {}, { "M" }, "the right has no login step" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all cases, so sessions and log lines of the previous one must
        // go; the engine and its records are replaced by evaluate().
        m_sessions.clear();
        m_capture.clear();
        defineConsoleRight(c.mechanisms);
        const Outcome outcome = evaluate();
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.loggedIn, c.result == kAuthorizationResultAllow);
        EXPECT_FALSE(outcome.rightUnusable);
        EXPECT_EQ(outcome.reason, c.reason);
        EXPECT_EQ(m_sessions, c.sessions);
        // Results that arrived late are still recorded: wait for every handed-over one to be looked at.
        m_executor.runUntilIdle();
        const auto records = m_engine->mechanisms();
        EXPECT_EQ(callThreads(records), c.threads);
        // Here a record without calls means the mechanism was never invoked, because every script
        // in the table that gets invoked also answers. For "allow-twice" there are two calls but
        // `taken` stays 1; for "unknown" both counts are 0.
        for (const auto& r : records) {
            // Exactly one result decided each mechanism that answered; each running one was deactivated.
            EXPECT_EQ(r.taken, r.calls.empty() ? 0 : 1) << r.name;
            EXPECT_EQ(r.didDeactivateCalls, r.calls.empty() ? 0 : 1) << r.name;
        }
        const std::string verdict = c.result == kAuthorizationResultAllow ? "login of ada allowed" : "login of ada refused (" + std::string(c.reason) + ")";
        EXPECT_TRUE(logged(verdict)) << verdict;
        // A case with two mechanisms of the plug-in still expects a single load. The case whose
        // plug-in is missing has no threads and is skipped.
        if (!c.threads.empty()) {
            EXPECT_EQ(m_capture.messages(CaptureSink::Filter { {}, {}, {}, "plug-in LoginTestPlugin: loaded" }).size(), 1u);
        }
    }
}

// Deactivation first, and its DidDeactivate awaited (here it comes from another thread); then each
// mechanism is destroyed, then the plug-in, then it is closed; the verdict is the last word.
TEST_F(LoginWindowEngineTest, TeardownWaitsForDeactivationThenDestroysMechanismsThenThePlugin)
{
    defineConsoleRight({ mech("allow"), mech("allow-later"), "loginwindow:login" });
    ASSERT_EQ(evaluate().result, kAuthorizationResultAllow);
    const auto lines = trace();
    // Position of the first line equal to `text`. A missing line yields lines.size(), which as the
    // right-hand side of EXPECT_LT would pass, so the lambda checks for presence itself.
    auto at = [&](const std::string& text) {
        auto it = std::find(lines.begin(), lines.end(), text);
        EXPECT_NE(it, lines.end()) << text;
        return it - lines.begin();
    };
    EXPECT_LT(at("invoke allow"), at("mechanism LoginTestPlugin:allow: result allow (main thread)"));
    EXPECT_LT(at("mechanism LoginTestPlugin:allow: result allow (main thread)"), at("invoke allow-later"));
    // No mechanism is deactivated when its own step is over: "allow" stays active until the last
    // one has answered.
    EXPECT_LT(at("mechanism LoginTestPlugin:allow-later: result allow (other thread)"), at("deactivate allow"));
    EXPECT_LT(at("deactivate allow-later"), at("mechanism LoginTestPlugin:allow-later: deactivated"));
    // "destroy allow" is the first destruction, so comparing both "deactivated" lines with it
    // shows that no mechanism is destroyed while another is still being waited for.
    EXPECT_LT(at("mechanism LoginTestPlugin:allow: deactivated"), at("destroy allow"));
    EXPECT_LT(at("mechanism LoginTestPlugin:allow-later: deactivated"), at("destroy allow"));
    EXPECT_LT(at("destroy allow"), at("destroy allow-later"));
    EXPECT_LT(at("destroy allow-later"), at("plugin destroy"));
    EXPECT_LT(at("plugin destroy"), at("plug-in LoginTestPlugin: unloaded"));
    EXPECT_LT(at("plug-in LoginTestPlugin: unloaded"), at("login of ada allowed"));
}

// A mechanism that holds the login until a file appears: the main queue keeps turning meanwhile, and
// the login goes through once it answers.
TEST_F(LoginWindowEngineTest, TheLoginWaitsForAMechanismThatAnswersLater)
{
    defineConsoleRight({ mech("wait-for-go"), "loginwindow:login" });
    // The folder exists on every machine; the mechanism's watch on it may start at any moment now.
    fs::create_directories(m_root.host("/private/tmp"));
    auto& e = engine();
    start(e);
    ASSERT_TRUE(m_capture.waitFor(CaptureSink::Filter { kPluginLog, {}, {}, "invoke wait-for-go" }, std::chrono::seconds(30)));
    // With the main queue drained, the evaluation still runs and no session has started: only the
    // missing result holds it back.
    m_executor.runUntilIdle();
    EXPECT_TRUE(e.evaluating());
    EXPECT_TRUE(m_sessions.empty());
    // The temporary stream writes and closes the file within this statement. Whether the plug-in's
    // thread sets up its watch before or after that, it finds the file, since it looks for it once
    // the watch exists.
    std::ofstream(m_root.host("/private/tmp/login-test-plugin.go")) << "go";
    ASSERT_TRUE(finish());
    EXPECT_EQ(m_outcome->result, kAuthorizationResultAllow);
    EXPECT_EQ(m_sessions, std::vector<std::string> { "login ada" });
    EXPECT_EQ(callThreads(e.mechanisms()), std::vector<std::string> { "O" });
}

// Cancelling a waiting evaluation deactivates its mechanism; the result the mechanism gives after
// that is recorded, logged and ignored.
TEST_F(LoginWindowEngineTest, CancelEndsTheEvaluationAndALateResultIsIgnored)
{
    defineConsoleRight({ mech("never"), "loginwindow:login" });
    auto& e = engine();
    start(e);
    // Lets the engine reach the mechanism first; the test needs it invoked and waiting when
    // cancel() comes.
    m_executor.runUntilIdle();
    ASSERT_TRUE(logged("invoke never"));
    e.cancel();
    ASSERT_TRUE(finish());
    EXPECT_EQ(m_outcome->result, kAuthorizationResultUserCanceled);
    EXPECT_FALSE(m_outcome->loggedIn);
    EXPECT_EQ(m_outcome->reason, "cancelled");
    EXPECT_TRUE(m_sessions.empty());
    // The plug-in makes this call from a thread it starts in mechanismDeactivate, and the engine
    // judges it on the main queue, possibly after the outcome was delivered. finish() alone is
    // therefore not enough.
    ASSERT_TRUE(m_executor.runUntil([&] { return logged("mechanism LoginTestPlugin:never: result after the evaluation ended (ignored)"); }));
    const auto records = e.mechanisms();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(callThreads(records), std::vector<std::string> { "O" });
    // The late allow is kept in `calls` but decided nothing.
    EXPECT_EQ(records[0].taken, 0);
    EXPECT_EQ(records[0].didDeactivateCalls, 1);
    EXPECT_TRUE(logged("login of ada refused (cancelled)"));
}

// Engine callbacks older than version 3 are refused by the plug-in; the login with them.
TEST_F(LoginWindowEngineTest, CallbacksOfAnOlderVersionRefuseTheLogin)
{
    defineConsoleRight({ mech("allow"), "loginwindow:login" });
    // AuthorizationPluginCreate does not look at the version, so the plug-in loads. Its usable()
    // check then fails in mechanismCreate (-60008) and again in pluginDestroy, which returns
    // paramErr (-50).
    const Outcome outcome = evaluate(2);
    EXPECT_EQ(outcome.result, kAuthorizationResultDeny);
    EXPECT_EQ(outcome.reason, "mechanism LoginTestPlugin:allow cannot be created (-60008)");
    EXPECT_TRUE(logged("plug-in LoginTestPlugin: destroy failed (-50)"));
    EXPECT_TRUE(m_sessions.empty());
}

// The right must exist and be evaluated by mechanisms; the system's own steps (the seed's list) log in.
TEST_F(LoginWindowEngineTest, TheRightDecidesWhetherThereIsAnythingToEvaluate)
{
    struct Case {
        const char* name;
        // Empty leaves the right undefined.
        std::optional<Value> definition;
        bool usable;
    };
    const Case cases[] = {
        { "the seeded console right", authorization::seededConsoleLoginRight(), true },
        { "not defined", std::nullopt, false },
        { "another class", Value(Dictionary { { "class", Value("user") }, { "group", Value("admin") } }), false },
        { "mechanisms not a list", Value(Dictionary { { "class", Value("evaluate-mechanisms") }, { "mechanisms", Value("x") } }), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_sessions.clear();
        // The case's index makes the name, "test.login.0" to "test.login.3", so the undefined
        // right cannot pick up a definition from another case.
        const std::string right = std::string("test.login.") + std::to_string(&c - cases);
        if (c.definition)
            defineRight(right, *c.definition);
        // evaluate() would always use the console right, hence start() and finish() with the
        // case's own name.
        start(engine(), right);
        ASSERT_TRUE(finish());
        EXPECT_EQ(m_outcome->rightUnusable, !c.usable);
        EXPECT_EQ(m_outcome->loggedIn, c.usable);
        EXPECT_EQ(m_sessions.size(), c.usable ? 1u : 0u);
    }
}

} // namespace
