// The rights of the root tasks: each written with its definition when the database lacks it, an
// existing one left as it is.
#include "hfsplus/legacy-admin-app/core/Rights.h"

#include "platform/core/Errors.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/authorization/AuthorizationBackend.h"
#include "platform/services/authorization/AuthorizationHost.h"
#include "platform/services/authorization/tests/AuthorizationTestAccounts.h"
#include "platform/testing/TestSupport.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

using namespace qsx;
using namespace qsx::control;

namespace {

class FakeRights final : public RightsDatabase {
public:
    std::map<std::string, Dictionary> defined;
    std::vector<std::string> written;
    int get(const std::string& name) override { return defined.count(name) ? 0 : errAuthorizationDenied; }
    int set(const std::string& name, const Dictionary& definition) override
    {
        written.push_back(name);
        defined[name] = definition;
        return 0;
    }
};

} // namespace

TEST(Rights, MissingRightsAreWrittenWithTheirDefinitions)
{
    FakeRights database;
    const Dictionary tightened { { "rule", "deny" } };
    database.defined["com.tessaril.quiescor.keepvault.delete"] = tightened;
    registerLegacyRights(database);
    EXPECT_EQ(database.written,
        (std::vector<std::string> { "com.tessaril.quiescor.uninstall", "com.tessaril.quiescor.keepvault.create",
            "com.tessaril.quiescor.keepvault.resize", "com.tessaril.quiescor.mappings.get",
            "com.tessaril.quiescor.mappings.perform", "com.tessaril.quiescor.script.add",
            "com.tessaril.quiescor.script.delete" }));
    EXPECT_EQ(database.defined["com.tessaril.quiescor.keepvault.delete"], tightened);
    EXPECT_EQ(database.defined["com.tessaril.quiescor.uninstall"],
        (Dictionary { { "rule", "authenticate-admin" },
            { "comment", "Used by Quiescor to allow users to uninstall Quiescor." } }));
    EXPECT_EQ(database.defined["com.tessaril.quiescor.mappings.get"],
        (Dictionary {
            { "rule", "allow" }, { "comment", "Used by Quiescor to allow users to obtain User Mappings." } }));
    EXPECT_EQ(database.defined["com.tessaril.quiescor.script.add"],
        (Dictionary { { "class", "user" }, { "group", "admin" }, { "shared", false }, { "timeout", 300 },
            { "comment", "Used by Quiescor to allow users to add maintenance scripts." } }));

    database.written.clear();
    registerLegacyRights(database);
    EXPECT_TRUE(database.written.empty());
}

// Against authd's logic in this process: made by root, the settings window's reference writes the
// rights; a user's reference without an agent to ask writes none and does not wait.
TEST(Rights, RegisteredInAuthdsDatabase)
{
    qsx::testing::MachineRoot root;
    auto host = std::make_shared<authorization::AuthorizationHost>(authorization::testing::makeTestAccounts());

    authorization::setBackend(host->connect({ authorization::testing::kAdminUid, ::getpid(), std::nullopt }));
    {
        SettingsAuthorization user;
        EXPECT_NE(user.reference(), nullptr);
    }
    Value definition;
    EXPECT_EQ(AuthorizationRightGet("com.tessaril.quiescor.uninstall", &definition), errAuthorizationDenied);

    authorization::setBackend(host->connect({ 0, ::getpid(), std::nullopt }));
    {
        SettingsAuthorization asRoot;
        ASSERT_NE(asRoot.reference(), nullptr);
    }
    for (const RightDefinition& right : legacyRights()) {
        ASSERT_EQ(AuthorizationRightGet(right.name.c_str(), &definition), errAuthorizationSuccess) << right.name;
        ASSERT_TRUE(definition.dictionary());
        EXPECT_EQ(*find(*definition.dictionary(), "comment"), *find(right.definition, "comment"));
    }
    authorization::setBackend(nullptr);
}
