// authd's logic in-process: rule forms, the lifetime of forms, and the rules database.
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"
#include "platform/core/VirtualClock.h"
#include "platform/services/authorization/AuthorizationHost.h"
#include "platform/services/authorization/ScriptedAgent.h"
#include "platform/services/directory/Directory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

using namespace qsx;
using namespace qsx::authorization;

namespace {

constexpr uid_t kAdminUid = 501;
constexpr uid_t kStaffUid = 502;
constexpr AuthorizationFlags kAsk = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;

class AuthorizationHostTests : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/qsx-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        ASSERT_TRUE(PathMapper::setRoot(m_dir));
        setCurrentClock(&m_clock);
        m_accounts->addUser("ada", kAdminUid, "ada-pw", { "admin", "staff" });
        m_accounts->addUser("bob", kStaffUid, "bob-pw", { "staff" });
        m_host = std::make_shared<AuthorizationHost>(m_accounts);
        m_host->setAgent(m_agent);
        m_root = m_host->connect({ 0, 1 });
        ASSERT_EQ(m_root->create({}, {}, 0, &m_rootRef), 0);
    }
    void TearDown() override
    {
        setCurrentClock(nullptr);
        PathMapper::reset();
        std::filesystem::remove_all(m_dir);
    }

    void define(const std::string& name, Value rule) { ASSERT_EQ(m_root->rightSet(m_rootRef, name, rule), 0); }
    static AuthorizationRights rights(const std::string& name) { return { AuthorizationItem { name, {}, 0 } }; }

    std::string m_dir;
    VirtualClock m_clock { Date {}, 1'000'000'000 };
    std::shared_ptr<StaticAccounts> m_accounts = std::make_shared<StaticAccounts>();
    std::shared_ptr<ScriptedAgent> m_agent = std::make_shared<ScriptedAgent>();
    std::shared_ptr<AuthorizationHost> m_host;
    std::shared_ptr<AuthorizationBackend> m_root;
    Handle m_rootRef = 0;
};

Value rule(std::initializer_list<std::pair<const std::string, Value>> entries) { return Value(Dictionary(entries)); }

TEST_F(AuthorizationHostTests, RuleFormsDecideWithoutOrWithTheAgent)
{
    const auto ada = AgentAnswer::credentials("ada", "ada-pw");
    struct Case {
        const char* name;
        std::optional<Value> definition; // nothing: the right is not defined
        uid_t creator;
        AuthorizationFlags flags;
        std::vector<AgentAnswer> answers;
        OSStatus first;
        double advance;            // then a second copy on a new reference of the same creator
        OSStatus second;
        std::size_t prompts;
        bool withAgent = true;
    };
    const Value admin = rule({ { "class", Value("user") }, { "group", Value("admin") }, { "shared", Value(false) }, { "timeout", Value(300) } });
    const Value sharedAdmin = rule({ { "class", Value("user") }, { "group", Value("admin") }, { "shared", Value(true) }, { "timeout", Value(300) } });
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
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "test.right." + std::to_string(n++);
        if (c.definition)
            define(name, *c.definition);
        auto agent = std::make_shared<ScriptedAgent>();
        for (const auto& a : c.answers)
            agent->script(a);
        m_host->setAgent(c.withAgent ? agent : nullptr);
        m_clock.advance(3600); // credentials shared by an earlier case have expired
        auto client = m_host->connect({ c.creator, 100 });
        Handle first = 0, second = 0;
        ASSERT_EQ(client->create({}, {}, 0, &first), 0);
        EXPECT_EQ(client->copyRights(first, rights(name), {}, c.flags, nullptr), c.first);
        m_clock.advance(c.advance);
        ASSERT_EQ(client->create({}, {}, 0, &second), 0);
        EXPECT_EQ(client->copyRights(second, rights(name), {}, c.flags, nullptr), c.second);
        EXPECT_EQ(agent->requestCount(), c.prompts);
    }
}

TEST_F(AuthorizationHostTests, RightsAreAllOrNothingUnlessPartialRightsAreAsked)
{
    define("test.allow", rule({ { "class", Value("allow") } }));
    define("test.deny", rule({ { "class", Value("deny") } }));
    auto client = m_host->connect({ kAdminUid, 100 });
    Handle h = 0;
    ASSERT_EQ(client->create({}, {}, 0, &h), 0);
    AuthorizationRights both { { "test.allow", {}, 0 }, { "test.deny", {}, 0 } };
    AuthorizationRights granted { { "stale", {}, 0 } };
    EXPECT_EQ(client->copyRights(h, both, {}, kAsk, &granted), -60005);
    EXPECT_EQ(granted.size(), 1u); // untouched on failure
    EXPECT_EQ(client->copyRights(h, both, {}, kAsk | kAuthorizationFlagPartialRights, &granted), 0);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].name, "test.allow");
    EXPECT_EQ(client->copyRights(h, {}, {}, kAsk, nullptr), -60001);
    EXPECT_EQ(client->copyRights(h, { { "", {}, 0 } }, {}, kAsk, nullptr), -60001);
}

TEST_F(AuthorizationHostTests, AFormLivesWhileAnyReferenceToItsRecordLivesAndDestroyRightsEndsItForAll)
{
    define("test.admin", rule({ { "class", Value("user") }, { "group", Value("admin") } }));
    m_agent->script(AgentAnswer::credentials("ada", "ada-pw"));
    auto app = m_host->connect({ kAdminUid, 100 });
    auto daemon = m_host->connect({ 0, 200 });
    Handle a = 0, d1 = 0, d2 = 0, d3 = 0;
    ASSERT_EQ(app->create(rights("test.admin"), {}, kAsk, &a), 0);
    AuthorizationExternalForm form, again;
    ASSERT_EQ(app->makeExternalForm(a, &form), 0);
    ASSERT_EQ(app->makeExternalForm(a, &again), 0);
    EXPECT_EQ(form.bytes, again.bytes);

    // The creator lets go, but the daemon's reference keeps the record and its form alive.
    ASSERT_EQ(daemon->createFromExternalForm(form.bytes, &d1), 0);
    ASSERT_EQ(app->free(a, 0), 0);
    EXPECT_EQ(daemon->copyRights(d1, rights("test.admin"), {}, kAsk, nullptr), 0);
    ASSERT_EQ(daemon->createFromExternalForm(form.bytes, &d2), 0);

    // Any holder's DestroyRights ends it for every holder.
    ASSERT_EQ(daemon->free(d2, kAuthorizationFlagDestroyRights), 0);
    EXPECT_EQ(daemon->copyRights(d1, rights("test.admin"), {}, kAsk, nullptr), -60002);
    EXPECT_EQ(daemon->createFromExternalForm(form.bytes, &d3), -60002);
    EXPECT_EQ(daemon->free(d2, 0), -60002);

    // A client that goes away takes its references with it.
    Handle b = 0;
    ASSERT_EQ(app->create({}, {}, 0, &b), 0);
    ASSERT_EQ(app->makeExternalForm(b, &form), 0);
    EXPECT_EQ(m_host->liveFormCount(), 1u);
    app.reset();
    EXPECT_EQ(m_host->liveFormCount(), 0u);
    EXPECT_EQ(daemon->createFromExternalForm(form.bytes, &d3), -60002);
    // Handles are per client.
    EXPECT_EQ(daemon->copyRights(a, rights("test.admin"), {}, 0, nullptr), -60002);
}

TEST_F(AuthorizationHostTests, TheDatabaseIsSeededPersistedAndChangedOnlyWithAuthority)
{
    const std::string path = *PathMapper::map(kRightsDatabasePath);
    auto stored = readPropertyListFile(path);
    ASSERT_TRUE(stored);
    const Value* console = stored->find("rights") ? stored->find("rights")->find(kConsoleLoginRight) : nullptr;
    ASSERT_TRUE(console);
    EXPECT_EQ(*console->find("class"), Value("evaluate-mechanisms"));
    const Array& mechanisms = *console->find("mechanisms")->array();
    EXPECT_NE(std::find(mechanisms.begin(), mechanisms.end(), Value("loginwindow:login")), mechanisms.end());

    // Root writes freely; a new host reads what was written.
    const Value login = rule({ { "class", Value("user") }, { "group", Value("admin") }, { "timeout", Value(300) }, { "version", Value(1) } });
    define("test.root", login);
    Value read;
    EXPECT_EQ(AuthorizationHost(m_accounts).connect({ kStaffUid, 9 })->rightGet("test.root", &read), 0);
    EXPECT_EQ(read, login);

    struct Case {
        const char* name;
        std::vector<AgentAnswer> answers;
        OSStatus status;
        bool written;
    };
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
        agent->setFallback(c.answers.back());
        m_host->setAgent(agent);
        auto app = m_host->connect({ kStaffUid, 100 });
        Handle h = 0;
        ASSERT_EQ(app->create({}, {}, 0, &h), 0);
        EXPECT_EQ(app->rightSet(h, "test.app", login), c.status);
        ASSERT_GE(agent->requestCount(), 1u);
        EXPECT_EQ(agent->requests()[0].right, "config.add.test.app");
        EXPECT_EQ(app->rightGet("test.app", nullptr), c.written ? 0 : -60005);
    }
    EXPECT_EQ(m_root->rightRemove(m_rootRef, "test.missing"), -60005);
    EXPECT_EQ(m_root->rightGet("test.missing", nullptr), -60005);
    EXPECT_EQ(m_root->rightSet(m_rootRef, "test.bad", Value("not a dictionary")), -60001);

    // A change that cannot be written is not applied.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(m_root->rightRemove(m_rootRef, "test.root"), -60008);
    EXPECT_EQ(m_root->rightGet("test.root", nullptr), 0);
}

TEST_F(AuthorizationHostTests, TheMachinesDirectoryAnswersForPasswordsAndGroupAdmin)
{
    auto adaUid = directory::Directory::addUser("ada", "Ada", "ada-pw", true);
    auto bobUid = directory::Directory::addUser("bob", "Bob", "bob-pw", false);
    ASSERT_TRUE(adaUid && bobUid);
    DirectoryAccounts accounts;
    EXPECT_EQ(accounts.verifyPassword("ada", "ada-pw"), std::optional<uid_t>(*adaUid));
    EXPECT_EQ(accounts.verifyPassword("ada", "bob-pw"), std::nullopt);
    EXPECT_EQ(accounts.verifyPassword("nobody", ""), std::nullopt);
    EXPECT_TRUE(accounts.isMember(*adaUid, "admin"));
    EXPECT_FALSE(accounts.isMember(*bobUid, "admin"));
    EXPECT_TRUE(accounts.isMember(*bobUid, "staff"));
    EXPECT_FALSE(accounts.isMember(4242, "staff"));

    // With no accounts given, authd asks the directory.
    AuthorizationHost host(nullptr);
    auto agent = std::make_shared<ScriptedAgent>();
    agent->script(AgentAnswer::credentials("bob", "bob-pw"));
    agent->script(AgentAnswer::credentials("ada", "ada-pw"));
    host.setAgent(agent);
    auto client = host.connect({ *bobUid, 100 });
    Handle h = 0;
    EXPECT_EQ(client->create(rights("test.undefined"), {}, kAsk, &h), 0);
    EXPECT_EQ(agent->requestCount(), 2u);
}

} // namespace
