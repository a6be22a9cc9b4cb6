#pragma once
// The authorization rights that quiescorhelperd checks before each root task of QSXControl, and
// their registration: each is written into the authorization database when it is not there yet (an
// existing definition, perhaps tightened by the administrator, is left alone).
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <string>
#include <vector>

namespace qsx {
struct AuthorizationOpaqueRef;
}

namespace qsx::control {

struct RightDefinition {
    std::string name;
    Dictionary definition;
};

// In the order they are registered.
std::vector<RightDefinition> legacyRights();

class RightsDatabase {
public:
    virtual ~RightsDatabase() = default;
    // errAuthorizationDenied when the right is not defined.
    virtual int get(const std::string& name) = 0;
    virtual int set(const std::string& name, const Dictionary& definition) = 0;
};

// Writes every right the database lacks; failures are ignored (a right that could not be written is
// tried again at the next start).
void registerLegacyRights(RightsDatabase& database);

// The installer's share: the rights the rights database file at `hostPath` (a machine's
// /private/var/db/auth.db.plist, written while the machine is down) lacks are added to it, so that the
// application finds them all at its first launch and asks for no administrator to register them. A
// missing file starts as authd starts one; a file that is not a rights database is left alone (EINVAL).
Result<void> addLegacyRightsToDatabaseFile(const std::string& hostPath);

// The settings window's authorization reference: made with no rights when the window is made, the
// rights registered with it, freed with the window. null when it could not be made.
class SettingsAuthorization {
public:
    SettingsAuthorization();
    ~SettingsAuthorization();
    SettingsAuthorization(const SettingsAuthorization&) = delete;
    SettingsAuthorization& operator=(const SettingsAuthorization&) = delete;
    AuthorizationOpaqueRef* reference() const { return m_reference; }

private:
    AuthorizationOpaqueRef* m_reference = nullptr;
};

} // namespace qsx::control
