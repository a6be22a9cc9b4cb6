#include "hfsplus/legacy-admin-app/core/Rights.h"

#include "platform/services/authorization/Authorization.h"

namespace qsx::control {

namespace {

Dictionary administratorRule(const char* comment)
{
    return { { "class", "user" }, { "group", "admin" }, { "shared", false }, { "timeout", 300 },
        { "comment", comment } };
}

class AuthorizationDatabase final : public RightsDatabase {
public:
    explicit AuthorizationDatabase(AuthorizationRef reference) : m_reference(reference) { }
    int get(const std::string& name) override { return AuthorizationRightGet(name.c_str(), nullptr); }
    int set(const std::string& name, const Dictionary& definition) override
    {
        return AuthorizationRightSet(m_reference, name.c_str(), Value(definition));
    }

private:
    AuthorizationRef m_reference;
};

} // namespace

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
    for (const RightDefinition& right : legacyRights())
        if (database.get(right.name) == errAuthorizationDenied)
            database.set(right.name, right.definition);
}

SettingsAuthorization::SettingsAuthorization()
{
    AuthorizationRef reference = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &reference) != errAuthorizationSuccess)
        return;
    m_reference = reference;
    AuthorizationDatabase database(reference);
    registerLegacyRights(database);
}

SettingsAuthorization::~SettingsAuthorization()
{
    if (m_reference)
        AuthorizationFree(m_reference, kAuthorizationFlagDefaults);
}

} // namespace qsx::control
