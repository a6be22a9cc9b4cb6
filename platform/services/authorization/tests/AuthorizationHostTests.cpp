// authd's logic in-process: the rules database on disk and the machine's directory as the accounts.
// What every backend promises (rule forms, forms, authority) is AuthorizationContractTests.
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"
#include "platform/core/VirtualClock.h"
#include "platform/services/authorization/AuthorizationHost.h"
#include "platform/services/authorization/ScriptedAgent.h"
#include "platform/services/directory/Directory.h"
#include "platform/testing/TestSupport.h"

#include "AuthorizationTestAccounts.h"

#include <gtest/gtest.h>

using namespace qsx;
using namespace qsx::authorization;
using namespace qsx::authorization::testing;

namespace {


// Runs the authorization host by direct calls below a temporary machine root, to check what
// depends on the machine: the rules database file and the user directory. The fixture installs a
// virtual clock, then creates the host, and keeps a uid 0 client with an open reference through
// which define() writes rules. One test reads the database file back and opens it with a second
// host; the other replaces the scripted accounts with the real directory.
class AuthorizationHostTests : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_machine.ok());
        setCurrentClock(&m_clock);
        m_host = std::make_shared<AuthorizationHost>(m_accounts);
        m_host->setAgent(m_agent);
        m_root = m_host->connect({ 0, 1 });
        ASSERT_EQ(m_root->create({}, {}, 0, &m_rootRef), 0);
    }
    void TearDown() override
    {
        setCurrentClock(nullptr);
    }

    void define(const std::string& name, Value rule) { ASSERT_EQ(m_root->rightSet(m_rootRef, name, rule), 0); }
    static AuthorizationRights rights(const std::string& name) { return { AuthorizationItem { name, {}, 0 } }; }

    qsx::testing::MachineRoot m_machine;
    VirtualClock m_clock { Date {}, 1'000'000'000 };
    std::shared_ptr<StaticAccounts> m_accounts = makeTestAccounts();
    std::shared_ptr<ScriptedAgent> m_agent = std::make_shared<ScriptedAgent>();
    std::shared_ptr<AuthorizationHost> m_host;
    std::shared_ptr<AuthorizationBackend> m_root;
    Handle m_rootRef = 0;
};

Value rule(std::initializer_list<std::pair<const std::string, Value>> entries) { return Value(Dictionary(entries)); }

TEST_F(AuthorizationHostTests, TheDatabaseIsSeededAndPersisted)
{
    const std::string path = *PathMapper::map(kRightsDatabasePath);
    auto stored = readPropertyListFile(path);
    ASSERT_TRUE(stored);
    // The two-step lookup gives null when "rights" is absent, so a missing section fails the
    // ASSERT below and is not dereferenced.
    const Value* console = stored->find("rights") ? stored->find("rights")->find(kConsoleLoginRight) : nullptr;
    ASSERT_TRUE(console);
    EXPECT_EQ(*console->find("class"), Value("evaluate-mechanisms"));
    const Array& mechanisms = *console->find("mechanisms")->array();
    EXPECT_NE(std::find(mechanisms.begin(), mechanisms.end(), Value("loginwindow:login")), mechanisms.end());

    // Root writes freely; a new host reads what was written.
    const Value login = rule({ { "class", Value("user") }, { "group", Value("admin") }, { "timeout", Value(300) }, { "version", Value(1) } });
    define("test.root", login);
    Value read;
    // A second host on the same machine root shares no memory with the first, so it can know the
    // rule only from the file.
    EXPECT_EQ(AuthorizationHost(m_accounts).connect({ kStaffUid, 9 })->rightGet("test.root", &read), 0);
    EXPECT_EQ(read, login);
}

TEST_F(AuthorizationHostTests, TheMachinesDirectoryAnswersForPasswordsAndGroupAdmin)
{
    // The last argument decides membership of admin, as the checks below show: ada is in it and
    // bob is not, while bob is in staff.
    auto adaUid = directory::Directory::addUser("ada", "Ada", "ada-pw", true);
    auto bobUid = directory::Directory::addUser("bob", "Bob", "bob-pw", false);
    ASSERT_TRUE(adaUid && bobUid);
    DirectoryAccounts accounts;
    EXPECT_EQ(accounts.verifyPassword("ada", "ada-pw"), std::optional<uid_t>(*adaUid));
    EXPECT_EQ(accounts.verifyPassword("ada", "bob-pw"), std::nullopt);
    // An unknown user gives the same empty result as a wrong password, even with an empty
    // password.
    EXPECT_EQ(accounts.verifyPassword("nobody", ""), std::nullopt);
    EXPECT_TRUE(accounts.isMember(*adaUid, "admin"));
    EXPECT_FALSE(accounts.isMember(*bobUid, "admin"));
    EXPECT_TRUE(accounts.isMember(*bobUid, "staff"));
    EXPECT_FALSE(accounts.isMember(4242, "staff"));

    // With no accounts given, authd asks the directory.
    AuthorizationHost host(nullptr);
    auto agent = std::make_shared<ScriptedAgent>();
    // bob's password is right but he is not in admin, so he is refused and asked again; ada's
    // answer then grants the right. That makes the two requests counted below.
    agent->script(AgentAnswer::credentials("bob", "bob-pw"));
    agent->script(AgentAnswer::credentials("ada", "ada-pw"));
    host.setAgent(agent);
    auto client = host.connect({ *bobUid, 100 });
    Handle h = 0;
    // The right has no rule of its own, so an administrator is needed. The rights are passed to
    // create, which does the asking.
    EXPECT_EQ(client->create(rights("test.undefined"), {}, kAsk, &h), 0);
    EXPECT_EQ(agent->requestCount(), 2u);
}

} // namespace
