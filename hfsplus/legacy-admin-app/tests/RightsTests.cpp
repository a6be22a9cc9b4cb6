// The rights of the root tasks: each written with its definition when the database lacks it, an
// existing one left as it is.
#include "hfsplus/legacy-admin-app/core/Rights.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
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

// Keeps the definitions in a map and logs the names passed to set in call order, so a test can
// tell a right that was already there from one that was written again.
class FakeRights final : public RightsDatabase {
public:
    std::map<std::string, Dictionary> defined;
    std::vector<std::string> written;
    // Presence is reported by the return code alone: 0 for a defined name, errAuthorizationDenied
    // for a missing one. The stored definition is not handed out, so the caller can decide on
    // existence but not on content.
    int get(const std::string& name) override { return defined.count(name) ? 0 : errAuthorizationDenied; }
    int set(const std::string& name, const Dictionary& definition) override
    {
        // set overwrites without asking. A registration that skipped the get check would therefore
        // show twice: the name would appear in the log and the seeded definition would be gone.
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
    // Seeded directly in the map, not through set, so this name stays out of the log unless the
    // registration writes it.
    database.defined["com.tessaril.quiescor.keepvault.delete"] = tightened;
    registerLegacyRights(database);
    // Comparing vectors fixes the order of the writes as well as the names. The seeded
    // keepvault.delete must be absent.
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

    // Only the log is cleared, the definitions stay. In the second run get answers 0 for the
    // rights written before, so a repeated start must write nothing.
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

    // The first connection carries the admin test account's uid. It has to come before root's
    // connection, because the denied lookup below proves something only while nobody has written
    // the rights yet.
    authorization::setBackend(host->connect({ authorization::testing::kAdminUid, ::getpid(), std::nullopt }));
    {
        // The inner scope ends this reference before the backend is exchanged, so the user's
        // reference and root's never overlap.
        SettingsAuthorization user;
        EXPECT_NE(user.reference(), nullptr);
    }
    Value definition;
    EXPECT_EQ(AuthorizationRightGet("com.tessaril.quiescor.uninstall", &definition), errAuthorizationDenied);

    // The same host is connected again, now with uid 0, so what root's reference writes is read
    // back from the database the user's attempt left unchanged.
    authorization::setBackend(host->connect({ 0, ::getpid(), std::nullopt }));
    {
        SettingsAuthorization asRoot;
        ASSERT_NE(asRoot.reference(), nullptr);
    }
    for (const RightDefinition& right : legacyRights()) {
        // ASSERT rather than EXPECT, because the lines after it dereference the definition that
        // this call fills in.
        ASSERT_EQ(AuthorizationRightGet(right.name.c_str(), &definition), errAuthorizationSuccess) << right.name;
        ASSERT_TRUE(definition.dictionary());
        // The comparison covers the comment alone, so differences in other keys do not fail here.
        // Both lookups are dereferenced directly, so a comment key is required on both sides.
        EXPECT_EQ(*find(*definition.dictionary(), "comment"), *find(right.definition, "comment"));
    }
    // The backend is set through a free function and would otherwise stay in force after this
    // test, for whatever runs next in the process.
    authorization::setBackend(nullptr);
}

// The install's share, on the rights database file: a missing file starts as authd starts one (its
// console login right kept), a right already there keeps the administrator's definition, and a file
// that is not a rights database is not overwritten.
TEST(Rights, InstallAddsOnlyMissingRightsToTheDatabaseFile)
{
    qsx::testing::TempDir dir;
    // Nothing in the test creates the db folder, so the call must also cope with a missing parent
    // directory.
    const std::string fresh = dir.path() + "/db/fresh.plist";
    ASSERT_TRUE(addLegacyRightsToDatabaseFile(fresh).ok());
    auto stored = readPropertyListFile(fresh);
    ASSERT_TRUE(stored.ok());
    // This pointer refers into stored and is valid only until stored is assigned again; the second
    // part of the test therefore fetches it anew after its own read.
    const Dictionary* rights = stored->find("rights") ? stored->find("rights")->dictionary() : nullptr;
    ASSERT_TRUE(rights);
    // The one extra entry is system.login.console, which a newly started file brings along.
    EXPECT_EQ(rights->size(), legacyRights().size() + 1);
    EXPECT_TRUE(rights->count("system.login.console"));
    for (const RightDefinition& right : legacyRights())
        EXPECT_EQ(rights->at(right.name), Value(right.definition)) << right.name;

    const std::string tightened = dir.path() + "/tightened.plist";
    const Value deny(Dictionary { { "class", Value("deny") } });
    ASSERT_TRUE(writeFileAtomically(tightened,
        std::span<const std::uint8_t>(*writePropertyList(
            Value(Dictionary { { "rights", Value(Dictionary { { "com.tessaril.quiescor.uninstall", deny } }) } }),
            PropertyListFormat::Xml)),
        0644)
                    .ok());
    ASSERT_TRUE(addLegacyRightsToDatabaseFile(tightened).ok());
    stored = readPropertyListFile(tightened);
    ASSERT_TRUE(stored.ok());
    rights = stored->find("rights")->dictionary();
    // No extra entry this time: the file existed, so the console login right is not added. The
    // administrator's uninstall right is one of the legacy rights and is counted once.
    EXPECT_EQ(rights->size(), legacyRights().size());
    EXPECT_EQ(rights->at("com.tessaril.quiescor.uninstall"), deny);

    // Plain text cannot be read as a rights dictionary. The call has to fail and leave the bytes
    // as they were, which the last comparison checks.
    const std::string foreign = dir.path() + "/foreign.plist";
    ASSERT_TRUE(writeFileAtomically(foreign, std::string_view("not a database"), 0644).ok());
    EXPECT_FALSE(addLegacyRightsToDatabaseFile(foreign).ok());
    EXPECT_EQ(*readFile(foreign), Data(std::string_view("not a database").begin(), std::string_view("not a database").end()));
}
