/*
 * Defines the authorization rights that the root tasks ask for and adds those that are absent. One
 * list and one registration routine serve two stores: the live authorization database, filled when
 * the settings authorization is created, and a property-list file, which is read, completed in
 * memory and written back. The routine reaches either store through the same small get and set
 * interface, where a result of errAuthorizationDenied means that the right does not exist.
 */
#include "hfsplus/legacy-admin-app/core/Rights.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/authorization/AuthorizationHost.h"

namespace qsx::control {

namespace {

// The rule asks for authentication by a member of the admin group. With "shared" false the
// credential is not passed on to other rights, and "timeout" limits its reuse to 300 seconds.
Dictionary administratorRule(const char* comment)
{
    return { { "class", "user" }, { "group", "admin" }, { "shared", false }, { "timeout", 300 },
        { "comment", comment } };
}

class AuthorizationDatabase final : public RightsDatabase {
public:
    explicit AuthorizationDatabase(AuthorizationRef reference) : m_reference(reference) { }
    // The null second argument asks only whether the right exists; its definition is not fetched.
    int get(const std::string& name) override { return AuthorizationRightGet(name.c_str(), nullptr); }
    int set(const std::string& name, const Dictionary& definition) override
    {
        return AuthorizationRightSet(m_reference, name.c_str(), Value(definition));
    }

private:
    // Borrowed: the creator of the reference frees it, and must do so after this object's last
    // use.
    AuthorizationRef m_reference;
};

} // namespace

// The names must match the rights the tasks request for their commands. Reading the mappings uses
// the rule "allow", so it needs no password, whereas performing them needs an administrator.
std::vector<RightDefinition> legacyRights()
{
    return {
        { "com.tessaril.quiescor.uninstall",
            { { "rule", "authenticate-admin" },
                { "comment", "Used by Quiescor to allow users to uninstall Quiescor." } } },
        { "com.tessaril.quiescor.keepvault.create",
            administratorRule("Used by Quiescor to allow users to create Keepvaults.") },
        { "com.tessaril.quiescor.keepvault.delete",
            administratorRule("Used by Quiescor to allow users to remove Keepvaults.") },
        { "com.tessaril.quiescor.keepvault.resize",
            administratorRule("Used by Quiescor to allow users to resize Keepvaults.") },
        { "com.tessaril.quiescor.mappings.get",
            { { "rule", "allow" }, { "comment", "Used by Quiescor to allow users to obtain User Mappings." } } },
        { "com.tessaril.quiescor.mappings.perform",
            administratorRule("Used by Quiescor to allow users to do User Mappings.") },
        { "com.tessaril.quiescor.script.add",
            administratorRule("Used by Quiescor to allow users to add maintenance scripts.") },
        { "com.tessaril.quiescor.script.delete",
            administratorRule("Used by Quiescor to allow users to delete maintenance scripts.") },
    };
}

void registerLegacyRights(RightsDatabase& database)
{
    // Only a missing right is written. An existing definition, perhaps adjusted by an
    // administrator, is kept, and so is a right whose lookup failed for another reason. Running
    // this again therefore changes nothing that is already there.
    for (const RightDefinition& right : legacyRights())
        if (database.get(right.name) == errAuthorizationDenied)
            database.set(right.name, right.definition);
}

Result<void> addLegacyRightsToDatabaseFile(const std::string& hostPath)
{
    Dictionary rights;
    auto bytes = readFile(hostPath);
    if (bytes) {
        auto plist = readPropertyList(std::span<const std::uint8_t>(*bytes));
        const Value* stored = plist ? plist->find("rights") : nullptr;
        // A file that exists but cannot be understood is an error and stays untouched, since
        // starting from an empty set would wipe the rights it holds.
        if (!stored || !stored->dictionary())
            return posixError(DarwinErrno::kEINVAL, hostPath + " is not a rights database");
        rights = *stored->dictionary();
    } else if (isPosixError(bytes.error(), DarwinErrno::kENOENT)) {
        // With no file yet, the new database starts with the console login right, so that it does
        // not consist of the application's own rights alone.
        rights[authorization::kConsoleLoginRight] = authorization::seededConsoleLoginRight();
    } else {
        return bytes.error();
    }
    class FileDatabase final : public RightsDatabase {
    public:
        explicit FileDatabase(Dictionary& rights) : m_rights(rights) { }
        // Answers as the live database does for a missing name, which is the value
        // registerLegacyRights() tests for.
        int get(const std::string& name) override { return m_rights.count(name) ? 0 : errAuthorizationDenied; }
        int set(const std::string& name, const Dictionary& definition) override
        {
            m_rights[name] = Value(definition);
            return 0;
        }

    private:
        Dictionary& m_rights;
    } database(rights);
    registerLegacyRights(database);
    QSX_TRY(files::makeFolders(files::folderOf(files::HostPath { hostPath })));
    QSX_TRY_ASSIGN(auto written, writePropertyList(Value(Dictionary { { "rights", Value(rights) } }), PropertyListFormat::Xml));
    // Written atomically, so a reader sees either the old database or the complete new one.
    return writeFileAtomically(hostPath, std::span<const std::uint8_t>(written), 0644);
}

SettingsAuthorization::SettingsAuthorization()
{
    AuthorizationRef reference = nullptr;
    // Without a reference nothing can be registered, so the constructor stops here.
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &reference) != errAuthorizationSuccess)
        return;
    m_reference = reference;
    AuthorizationDatabase database(reference);
    registerLegacyRights(database);
}

SettingsAuthorization::~SettingsAuthorization()
{
    // Freed with the default flags, which do not ask for the granted rights to be destroyed along
    // with the reference.
    if (m_reference)
        AuthorizationFree(m_reference, kAuthorizationFlagDefaults);
}

} // namespace qsx::control
