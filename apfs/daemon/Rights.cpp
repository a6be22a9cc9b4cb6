/*
 * Walks a fixed table of authorization rights and brings each stored definition to version 1. A
 * right with no definition is created from its table row, and one already at version 1 or later is
 * left alone. An older one is handled by the row's upgrade policy. Failed writes are logged and
 * the loop moves on, so one right cannot hold back the next.
 */
#include "apfs/daemon/Rights.h"

#include "apfs/daemon/QuiescorDaemon.h"

#include <algorithm>

namespace qsx::quiescord {

namespace {

// What happens to a stored definition older than version 1: Update edits it in place, Recreate
// replaces it with the table's rule, and Keep leaves it as found, still without a current version.
enum class Upgrade { Update, Recreate, Keep };

struct RightSpec {
    const char* name;
    const char* comment;
    std::int64_t timeout;
    Upgrade upgrade;
    const char* setFailure;
    // Null for Keep rows, whose branch never logs; a row changed to Update or Recreate needs a
    // format here, taking the status and then its message.
    const char* updateFailure;
};

constexpr RightSpec kRights[] = {
    { "com.tessaril.apfs.quiescor.password", "Used by Quiescor to add/remove/edit password.", 300, Upgrade::Update,
        "Error setting password right: (%d) %{public}@", "Error updating password right: (%d) %{public}@" },
    { "com.tessaril.apfs.quiescor.thaw", "Used by Quiescor to allow users to freeze or thaw a volume.", 300, Upgrade::Update,
        "Error setting thaw right: (%d) %{public}@", "Error updating thaw right: (%d) %{public}@" },
    { "com.tessaril.apfs.quiescor.keepvaults", "Used by Quiescor to allow users to add and remove Keepvaults.", 300, Upgrade::Update,
        "Error setting Keepvault right: (%d) %{public}@", "Error updating Keepvault right: (%d) %{public}@" },
    { "com.tessaril.apfs.quiescor.uninstall", "Used by Quiescor to allow users to uninstall Quiescor.", 10, Upgrade::Recreate,
        "Error setting uninstall right: (%d) %{public}@", "Error updating uninstall right: (%d) %{public}@" },
    { "com.tessaril.apfs.quiescor.advanced", "Used by Quiescor to allow users to change the advanced settings.", 300, Upgrade::Keep,
        "Error setting Advanced right: (%d) %{public}@", nullptr },
    { "com.tessaril.apfs.quiescor.scheduling", "Used by Quiescor to allow users to add, edit or delete schedules.", 300, Upgrade::Keep,
        "Error setting Scheduling right: (%d) %{public}@", nullptr },
};

// The version written here must satisfy the check in setupRights, or the next run would treat a
// fresh rule as old.
Value ruleFor(const RightSpec& right)
{
    return Dictionary {
        { "comment", right.comment },
        { "allow-root", true },
        { "class", "user" },
        { "group", "admin" },
        { "shared", false },
        { "timeout", right.timeout },
        { "version", 1 },
    };
}

void logFailure(const char* format, OSStatus status)
{
    QuiescorDaemon::startupLog().error(format, status, SecCopyErrorMessageString(status));
}


} // namespace

void setupRights(AuthorizationRef authorization)
{
    for (const auto& right : kRights) {
        Value stored;
        OSStatus status = AuthorizationRightGet(right.name, &stored);
        // Denied is how the lookup reports that no definition exists under this name.
        if (status == errAuthorizationDenied) {
            if (OSStatus s = AuthorizationRightSet(authorization, right.name, ruleFor(right)); s != errAuthorizationSuccess)
                logFailure(right.setFailure, s);
            continue;
        }
        if (status != errAuthorizationSuccess || !stored.isDictionary())
            continue;
        // A missing, non-numeric or zero version counts as old; 1 or 2 skips the upgrade.
        const Value* version = stored.find("version");
        if (version && version->isNumber() && version->int64Value() >= 1)
            continue;
        switch (right.upgrade) {
        case Upgrade::Update: {
            // Working on a copy of the stored rule keeps its other keys, such as a changed group
            // or timeout.
            Dictionary upgraded = *stored.dictionary();
            upgraded.erase("default-prompt");
            upgraded["allow-root"] = true;
            upgraded["version"] = 1;
            if (OSStatus s = AuthorizationRightSet(authorization, right.name, Value(std::move(upgraded))); s != errAuthorizationSuccess)
                logFailure(right.updateFailure, s);
            break;
        }
        case Upgrade::Recreate:
            // A failed removal is only logged, and the new rule is still written.
            if (OSStatus s = AuthorizationRightRemove(authorization, right.name); s != errAuthorizationSuccess)
                logFailure("Error deleting uninstall right: (%d) %{public}@", s);
            if (OSStatus s = AuthorizationRightSet(authorization, right.name, ruleFor(right)); s != errAuthorizationSuccess)
                logFailure(right.updateFailure, s);
            break;
        case Upgrade::Keep:
            break;
        }
    }
}

} // namespace qsx::quiescord
