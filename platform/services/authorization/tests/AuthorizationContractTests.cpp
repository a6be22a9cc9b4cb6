// What every authorization backend promises, checked against the in-process host and through
// client -> authd over XPC -> host: rule forms, all-or-nothing copies, the lifetime of forms and the
// authority over the rules database.
#include "platform/core/VirtualClock.h"
#include "platform/dispatch/Testing.h"
#include "platform/services/authorization/AuthorizationHost.h"
#include "platform/services/authorization/AuthorizationServer.h"
#include "platform/services/authorization/ScriptedAgent.h"
#include "platform/testing/TestSupport.h"

#include "AuthorizationTestAccounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

using namespace qsx;
using namespace qsx::authorization;
using namespace qsx::authorization::testing;

namespace {


// The host's own clients.
class InProcess {
public:
    explicit InProcess(std::shared_ptr<AuthorizationHost> host) : m_host(std::move(host)) { }
    bool ok() const { return true; }
    std::shared_ptr<AuthorizationBackend> connect(Caller caller) { return m_host->connect(caller); }
    // The host has done everything before its call returns: `condition` holds now or never.
    template <typename Condition>
    static bool settles(Condition condition) { return condition(); }

private:
    std::shared_ptr<AuthorizationHost> m_host;
};

// Clients of authd serving the host in this process. All connections come from this process, so authd
// is told which uid to see for each: the one of the connection it accepts next.
class ThroughServer {
public:
    // The uid hook ignores the pid it is given, since each connection here has the same one, and
    // returns whatever connect() stored last. The hook captures this, so the object must stay
    // where it is while the server runs. A constructor has no result to return, so the outcome of
    // resume() is kept for ok().
    explicit ThroughServer(std::shared_ptr<AuthorizationHost> host)
    {
        AuthorizationServer::Options options;
        options.peerUid = [this](pid_t) -> std::optional<uid_t> {
            std::lock_guard lock(m_mutex);
            return m_nextUid;
        };
        m_server = std::make_unique<AuthorizationServer>(std::move(host), kAuthorizationServiceName, options);
        m_resumed = m_server->resume().ok();
    }
    bool ok() const { return m_run.ok() && m_resumed; }
    std::shared_ptr<AuthorizationBackend> connect(Caller caller)
    {
        // Held until the new client has had its first answer. If a second connect() could start
        // earlier, it would replace m_nextUid before authd had asked for the first connection's
        // uid, and the first client would be seen as the wrong user.
        std::lock_guard connecting(m_connecting);
        {
            // The narrower lock is dropped before the round trip below, because the uid hook takes
            // the same mutex while this thread waits for authd's answer. Holding it here would
            // block both.
            std::lock_guard lock(m_mutex);
            m_nextUid = caller.uid;
        }
        auto client = makeAuthorizationClient();
        // authd has accepted the connection once it answered on it.
        EXPECT_EQ(client->rightGet(kConsoleLoginRight, nullptr), errAuthorizationSuccess);
        return client;
    }
    // A client's connection ends after the client is gone.
    template <typename Condition>
    static bool settles(Condition condition) { return qsx::testing::waitUntil(condition); }

private:
    qsx::testing::RunDirectory m_run; // first: the server's socket is in it
    // Serialises whole connect() calls. m_mutex guards only the uid, so the two are taken in this
    // order and never the other way round.
    std::mutex m_connecting;
    std::mutex m_mutex;
    uid_t m_nextUid = 0;
    // Declared after the mutex and the uid, so it is destroyed before them: its hook reads both
    // for as long as the server can accept a connection.
    std::unique_ptr<AuthorizationServer> m_server;
    bool m_resumed = false;
};

// Route decides how a client reaches the host: by direct call, or through authd. The fixture owns
// the host itself in both cases, so a test can swap the agent or count live forms without going
// through the route.
template <typename Route>
class AuthorizationContract : public ::testing::Test {
protected:
    // The order matters. The machine root has to be there before the host, which keeps its rules
    // database below it, and the virtual clock is installed before anything can note a time. The
    // root client comes last because it needs a working route.
    void SetUp() override
    {
        ASSERT_TRUE(m_root.ok());
        setCurrentClock(&m_clock);
        m_host = std::make_shared<AuthorizationHost>(m_accounts);
        m_host->setAgent(m_agent);
        m_route = std::make_unique<Route>(m_host);
        ASSERT_TRUE(m_route->ok());
        m_rootClient = connect({ 0, 1 });
        ASSERT_EQ(m_rootClient->create({}, {}, 0, &m_rootRef), 0);
    }
    // Clients go before the route they talk through. The queues are then drained while the virtual
    // clock is still installed, so late work does not find it gone. The clock is a member of the
    // fixture and must be uninstalled before the fixture dies.
    void TearDown() override
    {
        m_rootClient.reset();
        m_route.reset();
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        setCurrentClock(nullptr);
    }

    std::shared_ptr<AuthorizationBackend> connect(Caller caller) { return m_route->connect(caller); }
    // Writes a rule with uid 0's reference, so no prompt is involved. The ASSERT leaves only this
    // function when it fails; the calling test goes on, and its later expectations then fail as
    // well.
    void define(const std::string& name, Value rule) { ASSERT_EQ(m_rootClient->rightSet(m_rootRef, name, rule), 0); }
    static AuthorizationRights rights(const std::string& name) { return { AuthorizationItem { name, {}, 0 } }; }

    qsx::testing::MachineRoot m_root;
    VirtualClock m_clock { Date {}, 1'000'000'000 };
    std::shared_ptr<StaticAccounts> m_accounts = makeTestAccounts();
    // The default agent. A test that counts prompts for each case registers one of its own
    // instead.
    std::shared_ptr<ScriptedAgent> m_agent = std::make_shared<ScriptedAgent>();
    std::shared_ptr<AuthorizationHost> m_host;
    std::unique_ptr<Route> m_route;
    std::shared_ptr<AuthorizationBackend> m_rootClient;
    // The reference that define() and the database test write with. It stays open for the whole
    // test.
    Handle m_rootRef = 0;
};

using Routes = ::testing::Types<InProcess, ThroughServer>;
// Each TYPED_TEST below runs once for each route, so a difference between the direct and the XPC
// path shows as a failure of one instantiation only.
TYPED_TEST_SUITE(AuthorizationContract, Routes);

Value rule(std::initializer_list<std::pair<const std::string, Value>> entries) { return Value(Dictionary(entries)); }

// Each case copies one right twice, on two references made by the same client, with the clock
// moved in between. The two statuses and the total number of prompts together tell whether the
// second copy was decided by the rule, by a kept credential or by a new prompt.
TYPED_TEST(AuthorizationContract, RuleFormsDecideWithoutOrWithTheAgent)
{
    const auto ada = AgentAnswer::credentials("ada", "ada-pw");
    // A prompt that finds no scripted answer left ends as a cancel, status -60006. A case with one
    // answer and a second status of -60006 therefore says that the second copy did ask again.
    struct Case {
        const char* name;
        std::optional<Value> definition; // nothing: the right is not defined
        uid_t creator;
        AuthorizationFlags flags;
        std::vector<AgentAnswer> answers;
        OSStatus first;
        double advance;            // then a second copy on a new reference of the same creator
        OSStatus second;
        // Counted over both copies together, refused and cancelled prompts included.
        std::size_t prompts;
        bool withAgent = true;
    };
    // Differs from sharedAdmin only in "shared", so the pairs of cases below isolate that key:
    // with the same answer and no time passed, this one asks twice.
    const Value admin = rule({ { "class", Value("user") }, { "group", Value("admin") }, { "shared", Value(false) }, { "timeout", Value(300) } });
    const Value sharedAdmin = rule({ { "class", Value("user") }, { "group", Value("admin") }, { "shared", Value(true) }, { "timeout", Value(300) } });
    // The statuses are -60005 denied, -60006 cancelled, -60007 interaction not allowed and -60011
    // invalid flags. The timeout bound is exclusive: with timeout 300, a copy 299 seconds later
    // reuses the credential (1 prompt), while at 300 it asks again (2 prompts, the second
    // cancelled). Tries are counted per copy: bob is refused three times and the first copy ends
    // with -60005, then the second copy opens a fourth prompt and ends with -60006.
    const std::vector<Case> cases {
        { "allow", rule({ { "class", Value("allow") } }), kStaffUid, 0, {}, 0, 0, 0, 0 },
        { "deny, even for root", rule({ { "class", Value("deny") } }), 0, kAsk, {}, -60005, 0, -60005, 0 },
        { "mechanisms are not run here", Value(seededConsoleLoginRight()), 0, kAsk, {}, -60005, 0, -60005, 0 },
        { "no extend rights: denied without asking", admin, kAdminUid, kAuthorizationFlagInteractionAllowed, {}, -60005, 0, -60005, 0 },
        { "no interaction allowed", admin, kAdminUid, kAuthorizationFlagExtendRights, {}, -60007, 0, -60007, 0 },
        { "no agent registered", admin, kAdminUid, kAsk, {}, -60007, 0, -60007, 0, false },
        { "allow-root absent: root is asked too", admin, 0, kAsk, { ada }, 0, 0, -60006, 2 },
        { "not shared: a new reference asks again", admin, kAdminUid, kAsk, { ada }, 0, 0, -60006, 2 },
        { "shared: a new reference within the timeout reuses the credential", sharedAdmin, kAdminUid, kAsk, { ada }, 0, 299, 0, 1 },
        { "shared: not after the timeout", sharedAdmin, kAdminUid, kAsk, { ada }, 0, 300, -60006, 2 },
        { "authenticate-user false: an admin creator needs no prompt",
            rule({ { "class", Value("user") }, { "group", Value("admin") }, { "authenticate-user", Value(false) } }), kAdminUid, kAsk, {}, 0, 0, 0, 0 },
        { "authenticate-user false: others are still asked",
            rule({ { "class", Value("user") }, { "group", Value("admin") }, { "authenticate-user", Value(false) } }), kStaffUid, kAsk, { ada }, 0, 0, -60006, 2 },
        { "tries 1: one wrong answer denies", rule({ { "class", Value("user") }, { "group", Value("admin") }, { "tries", Value(1) } }), kAdminUid, kAsk,
            { AgentAnswer::credentials("ada", "wrong") }, -60005, 0, -60006, 2 },
        { "undefined right: an administrator is asked each time", std::nullopt, kAdminUid, kAsk, { ada, ada }, 0, 0, 0, 2 },
        { "unknown flags", admin, kAdminUid, 0x40, {}, -60011, 0, -60011, 0 },
        { "the rule allow", rule({ { "rule", Value("allow") } }), kStaffUid, 0, {}, 0, 0, 0, 0 },
        { "class rule naming allow", rule({ { "class", Value("rule") }, { "rule", Value("allow") } }), kStaffUid, 0, {}, 0, 0, 0, 0 },
        { "the rule authenticate-admin: each new reference asks", rule({ { "rule", Value("authenticate-admin") } }), kAdminUid, kAsk,
            { ada }, 0, 0, -60006, 2 },
        { "the rule authenticate-admin: a user not in admin is refused", rule({ { "rule", Value("authenticate-admin") } }), kStaffUid,
            kAsk, { AgentAnswer::credentials("bob", "bob-pw"), AgentAnswer::credentials("bob", "bob-pw"), AgentAnswer::credentials("bob", "bob-pw") },
            -60005, 0, -60006, 4 },
        { "a rule authd does not know", rule({ { "rule", Value("authenticate-session-owner") } }), 0, kAsk, {}, -60005, 0, -60005, 0 },
        { "rules named in an array: every one must hold", rule({ { "rule", Value(Array { Value("allow"), Value("deny") }) } }), 0, kAsk, {},
            -60005, 0, -60005, 0 },
        { "a rule that is not a name", rule({ { "rule", Value(7) } }), 0, kAsk, {}, -60005, 0, -60005, 0 },
    };
    // Gives each case a right of its own. The case without a definition depends on this: under a
    // reused name it would find the rule of an earlier case.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "test.right." + std::to_string(n++);
        if (c.definition)
            this->define(name, *c.definition);
        // A new agent for each case starts its request count at zero and cannot hand out answers
        // that an earlier case left unused.
        auto agent = std::make_shared<ScriptedAgent>();
        for (const auto& a : c.answers)
            agent->script(a);
        // Without an agent the host gets a null pointer, but the object is still here, so the
        // prompt count below can be checked in that case too.
        this->m_host->setAgent(c.withAgent ? agent : nullptr);
        this->m_clock.advance(3600); // credentials shared by an earlier case have expired
        auto client = this->connect({ c.creator, 100 });
        Handle first = 0, second = 0;
        ASSERT_EQ(client->create({}, {}, 0, &first), 0);
        EXPECT_EQ(client->copyRights(first, this->rights(name), {}, c.flags, nullptr), c.first);
        this->m_clock.advance(c.advance);
        // The second copy needs a new reference. On the first one, the credential obtained a
        // moment ago could decide the right, and shared and unshared rules would look alike.
        ASSERT_EQ(client->create({}, {}, 0, &second), 0);
        EXPECT_EQ(client->copyRights(second, this->rights(name), {}, c.flags, nullptr), c.second);
        EXPECT_EQ(agent->requestCount(), c.prompts);
    }
}

// One allowed and one denied right are requested together, so the result shows whether the denied
// one spoils the whole set or is merely left out.
TYPED_TEST(AuthorizationContract, RightsAreAllOrNothingUnlessPartialRightsAreAsked)
{
    this->define("test.allow", rule({ { "class", Value("allow") } }));
    this->define("test.deny", rule({ { "class", Value("deny") } }));
    auto client = this->connect({ kAdminUid, 100 });
    Handle h = 0;
    ASSERT_EQ(client->create({}, {}, 0, &h), 0);
    AuthorizationRights both { { "test.allow", {}, 0 }, { "test.deny", {}, 0 } };
    // Starts with an entry that no call would produce, so that a write to the output on the
    // failing path can be noticed.
    AuthorizationRights granted { { "stale", {}, 0 } };
    EXPECT_EQ(client->copyRights(h, both, {}, kAsk, &granted), -60005);
    EXPECT_EQ(granted.size(), 1u); // untouched on failure
    // With partial rights allowed the status is success although test.deny was refused. The output
    // is replaced, not appended to: the stale entry is gone and only test.allow remains.
    EXPECT_EQ(client->copyRights(h, both, {}, kAsk | kAuthorizationFlagPartialRights, &granted), 0);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].name, "test.allow");
    // An empty set and a right with an empty name are both an invalid set, -60001, which is a
    // different answer from a denial.
    EXPECT_EQ(client->copyRights(h, {}, {}, kAsk, nullptr), -60001);
    EXPECT_EQ(client->copyRights(h, { { "", {}, 0 } }, {}, kAsk, nullptr), -60001);
}

// The application and the daemon are separate clients that share one record through its form. The
// steps build on each other, so their order must stay: creator frees, daemon destroys, then a
// second record ends with its client.
TYPED_TEST(AuthorizationContract, AFormLivesWhileAnyReferenceToItsRecordLivesAndDestroyRightsEndsItForAll)
{
    this->define("test.admin", rule({ { "class", Value("user") }, { "group", Value("admin") } }));
    // A single answer for the whole test. The daemon's successful check further down has to come
    // from the credential already in the record, as a second prompt would be cancelled.
    this->m_agent->script(AgentAnswer::credentials("ada", "ada-pw"));
    auto app = this->connect({ kAdminUid, 100 });
    auto daemon = this->connect({ 0, 200 });
    Handle a = 0, d1 = 0, d2 = 0, d3 = 0;
    // The rights are passed to create itself, so ada's prompt is answered here and the new
    // reference already carries her credential.
    ASSERT_EQ(app->create(this->rights("test.admin"), {}, kAsk, &a), 0);
    AuthorizationExternalForm form, again;
    ASSERT_EQ(app->makeExternalForm(a, &form), 0);
    ASSERT_EQ(app->makeExternalForm(a, &again), 0);
    // Asking twice gives the same bytes: the form stands for the record and is not a fresh token
    // for each call.
    EXPECT_EQ(form.bytes, again.bytes);

    // The creator lets go, but the daemon's reference keeps the record and its form alive.
    ASSERT_EQ(daemon->createFromExternalForm(form.bytes, &d1), 0);
    ASSERT_EQ(app->free(a, 0), 0);
    EXPECT_EQ(daemon->copyRights(d1, this->rights("test.admin"), {}, kAsk, nullptr), 0);
    // The form can still be opened after its creator has freed the reference, because d1 holds the
    // record.
    ASSERT_EQ(daemon->createFromExternalForm(form.bytes, &d2), 0);

    // Any holder's DestroyRights ends it for every holder.
    ASSERT_EQ(daemon->free(d2, kAuthorizationFlagDestroyRights), 0);
    EXPECT_EQ(daemon->copyRights(d1, this->rights("test.admin"), {}, kAsk, nullptr), -60002);
    EXPECT_EQ(daemon->createFromExternalForm(form.bytes, &d3), -60002);
    // The reference that was used to destroy the record is gone as well, so freeing it once more
    // is an invalid reference and not a silent success.
    EXPECT_EQ(daemon->free(d2, 0), -60002);

    // A client that goes away takes its references with it.
    Handle b = 0;
    ASSERT_EQ(app->create({}, {}, 0, &b), 0);
    ASSERT_EQ(app->makeExternalForm(b, &form), 0);
    // Only b's record is counted. The first one was destroyed above, so its form no longer counts
    // as live.
    EXPECT_EQ(this->m_host->liveFormCount(), 1u);
    app.reset();
    // In-process the count is already zero at this point. Through authd the end of the connection
    // is noticed later, so the route polls.
    EXPECT_TRUE(TypeParam::settles([&] { return this->m_host->liveFormCount() == 0; }));
    EXPECT_EQ(daemon->createFromExternalForm(form.bytes, &d3), -60002);
    // Handles are per client.
    EXPECT_EQ(daemon->copyRights(a, this->rights("test.admin"), {}, 0, nullptr), -60002);
}

// The rule authenticate-admin keeps a grant 30 seconds: long enough for a daemon to check the right on
// a form of the reference that asked, without anyone being asked again.
TYPED_TEST(AuthorizationContract, AnAdministratorsGrantByRuleReachesADaemonThroughAFormFor30Seconds)
{
    this->define("test.uninstall", rule({ { "rule", Value("authenticate-admin") } }));
    this->m_agent->script(AgentAnswer::credentials("ada", "ada-pw"));
    // The application runs as a user outside admin. The grant therefore rests on the credentials
    // ada typed and not on who created the reference.
    auto app = this->connect({ kStaffUid, 100 });
    auto daemon = this->connect({ 0, 200 });
    Handle a = 0, d = 0;
    ASSERT_EQ(app->create({}, {}, 0, &a), 0);
    ASSERT_EQ(app->copyRights(a, this->rights("test.uninstall"), {}, kAsk | kAuthorizationFlagPreAuthorize, nullptr), 0);
    AuthorizationExternalForm form;
    ASSERT_EQ(app->makeExternalForm(a, &form), 0);
    ASSERT_EQ(daemon->createFromExternalForm(form.bytes, &d), 0);
    // 29 seconds is within the 30 second limit. The next step adds 2, which makes 31, and the
    // grant has expired.
    this->m_clock.advance(29);
    EXPECT_EQ(daemon->copyRights(d, this->rights("test.uninstall"), {}, kAsk, nullptr), 0);
    this->m_clock.advance(2);
    // The daemon's flags allow asking, yet the expired grant is answered with a denial. The prompt
    // count below stays at 1, so nobody was asked on the daemon's behalf.
    EXPECT_EQ(daemon->copyRights(d, this->rights("test.uninstall"), {}, kAsk, nullptr), -60005);
    EXPECT_EQ(this->m_agent->requestCount(), 1u);
}

// Reading a rule needs no authority, while writing one needs root or an administrator's
// credentials. The last part checks that the rules in memory and those on disk do not drift apart
// when a write fails.
TYPED_TEST(AuthorizationContract, TheDatabaseChangesOnlyWithAuthority)
{
    const Value login = rule({ { "class", Value("user") }, { "group", Value("admin") }, { "timeout", Value(300) }, { "version", Value(1) } });
    this->define("test.root", login);
    Value read;
    EXPECT_EQ(this->connect({ kStaffUid, 9 })->rightGet("test.root", &read), 0);
    EXPECT_EQ(read, login);

    struct Case {
        const char* name;
        std::vector<AgentAnswer> answers;
        OSStatus status;
        bool written;
    };
    // All cases write the same name, so the successful one has to come last: the two before it
    // check that test.app is still missing.
    const std::vector<Case> cases {
        { "cancelled", { AgentAnswer::cancel() }, -60006, false },
        { "a user outside group admin", { AgentAnswer::credentials("bob", "bob-pw") }, -60005, false },
        { "an administrator", { AgentAnswer::credentials("ada", "ada-pw") }, 0, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto agent = std::make_shared<ScriptedAgent>();
        for (const auto& a : c.answers)
            agent->script(a);
        // A refused user may be asked several times within one call. Repeating the last answer
        // keeps bob refused until the call gives up; without it the script would run dry and the
        // status would be a cancel.
        agent->setFallback(c.answers.back());
        this->m_host->setAgent(agent);
        auto app = this->connect({ kStaffUid, 100 });
        Handle h = 0;
        ASSERT_EQ(app->create({}, {}, 0, &h), 0);
        EXPECT_EQ(app->rightSet(h, "test.app", login), c.status);
        // An ASSERT, because the next line indexes the first request and must not run on an empty
        // list.
        ASSERT_GE(agent->requestCount(), 1u);
        // Changing the database is itself a right. For a name that does not exist yet it is
        // "config.add." followed by the name, here config.add.test.app.
        EXPECT_EQ(agent->requests()[0].right, "config.add.test.app");
        EXPECT_EQ(app->rightGet("test.app", nullptr), c.written ? 0 : -60005);
    }
    auto& root = *this->m_rootClient;
    EXPECT_EQ(root.rightRemove(this->m_rootRef, "test.missing"), -60005);
    EXPECT_EQ(root.rightGet("test.missing", nullptr), -60005);
    EXPECT_EQ(root.rightSet(this->m_rootRef, "test.bad", Value("not a dictionary")), -60001);

    // A change that cannot be written is not applied.
    const std::string path = this->m_root.host(kRightsDatabasePath);
    // Putting a directory where the database file was makes the next save fail whatever user runs
    // the test, which taking away write permission would not do for root.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(root.rightRemove(this->m_rootRef, "test.root"), -60008);
    // The failed removal left the rule in place, so a reader still sees what was there before.
    EXPECT_EQ(root.rightGet("test.root", nullptr), 0);
}

// authd not running: every call of the client fails as errAuthorizationInternal, the status the API has
// for an authd it cannot reach.
TEST(AuthorizationClient, AnUnreachableAuthdIsAnInternalError)
{
    // A run directory with no server in it: the client has no authd to reach.
    qsx::testing::RunDirectory run;
    ASSERT_TRUE(run.ok());
    auto client = makeAuthorizationClient();
    Handle h = 0;
    AuthorizationExternalForm form;
    const AuthorizationRights thaw { { "test.right", {}, 0 } };
    // Handle 1 was never given out. The calls must still fail as unreachable and not as a bad
    // reference, since there is no authd to judge the handle.
    const std::pair<const char*, OSStatus> calls[] = {
        { "create", client->create({}, {}, 0, &h) },
        { "copy", client->copyRights(1, thaw, {}, kAsk, nullptr) },
        { "form", client->makeExternalForm(1, &form) },
        { "from form", client->createFromExternalForm(form.bytes, &h) },
        { "get", client->rightGet("test.right", nullptr) },
        { "set", client->rightSet(1, "test.right", rule({ { "class", Value("allow") } })) },
        { "remove", client->rightRemove(1, "test.right") },
        { "free", client->free(1, 0) },
    };
    for (const auto& [what, status] : calls)
        EXPECT_EQ(status, errAuthorizationInternal) << what;
}

} // namespace
