/*
 * Maintains entries in the system's authorization database. Setting up the rights walks a fixed
 * table, creates the missing ones and brings those without a current version up to date by a
 * policy set for each right. Inserting or removing the login mechanism reads the console login
 * right, edits its mechanism list in memory and writes the whole definition back, but only if the
 * list has to change. The rights are written with the caller's authorization, the console right
 * with one created for that write.
 */
#include "daemon/Rights.h"

#include "daemon/QuiescorDaemon.h"

#include <algorithm>

namespace qsx::quiescord {

namespace {

// What happens to a stored definition that has no version of at least 1. Update patches it and
// preserves its other keys, Recreate removes it and writes the full rule again, and Keep leaves it
// untouched.
enum class Upgrade { Update, Recreate, Keep };

struct RightSpec {
    const char* name;
    const char* comment;
    std::int64_t timeout;
    Upgrade upgrade;
    // Both texts are formats for logFailure(), which passes the status and then its message, so
    // the placeholders must stay in that order. The update text may be null only for Keep, which
    // never logs it.
    const char* setFailure;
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

// Builds the full definition for a new or recreated right. The version written here is the one
// setupRights() looks for, so a right made from this rule is skipped on the next run.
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

// The console login right's mechanisms, when the right has the expected shape.
struct ConsoleRight {
    Dictionary definition;
    Array mechanisms;
};

std::optional<ConsoleRight> readConsoleRight()
{
    Value definition;
    if (AuthorizationRightGet(kConsoleLoginRightName, &definition) != errAuthorizationSuccess || !definition.isDictionary())
        return std::nullopt;
    const Value* cls = definition.find("class");
    const Value* mechanisms = definition.find("mechanisms");
    // Only a right of this class with a mechanism array can be edited. For any other shape the
    // callers give up with false and write nothing.
    if (!cls || !cls->string() || *cls->string() != "evaluate-mechanisms" || !mechanisms || !mechanisms->isArray())
        return std::nullopt;
    return ConsoleRight { *definition.dictionary(), *mechanisms->array() };
}

bool writeConsoleRight(ConsoleRight right)
{
    AuthorizationRef ref = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref) != errAuthorizationSuccess)
        return false;
    // The definition still holds the list as it was read, so the edited one must replace it before
    // the write. The definition's other keys go back unchanged.
    right.definition["mechanisms"] = std::move(right.mechanisms);
    OSStatus status = AuthorizationRightSet(ref, kConsoleLoginRightName, Value(std::move(right.definition)));
    AuthorizationFree(ref, kAuthorizationFlagDefaults);
    return status == errAuthorizationSuccess;
}

bool isMechanism(const Value& v) { return v.string() && *v.string() == kMaintenanceMechanism; }

} // namespace

void setupRights(AuthorizationRef authorization)
{
    for (const auto& right : kRights) {
        Value stored;
        OSStatus status = AuthorizationRightGet(right.name, &stored);
        // The database reports a right that has no definition with this status, so here it means
        // "create it" and not "access refused".
        if (status == errAuthorizationDenied) {
            if (OSStatus s = AuthorizationRightSet(authorization, right.name, ruleFor(right)); s != errAuthorizationSuccess)
                logFailure(right.setFailure, s);
            continue;
        }
        // After any other error, or with a definition of unexpected shape, the stored right is
        // left alone.
        if (status != errAuthorizationSuccess || !stored.isDictionary())
            continue;
        const Value* version = stored.find("version");
        // A stored version of 1 or 2 ends the work for this right, while a missing version, a
        // version that is not a number, or 0 goes on to the upgrade.
        if (version && version->isNumber() && version->int64Value() >= 1)
            continue;
        switch (right.upgrade) {
        case Upgrade::Update: {
            // Working on a copy of the stored definition keeps values such as a changed timeout or
            // group.
            Dictionary upgraded = *stored.dictionary();
            upgraded.erase("default-prompt");
            upgraded["allow-root"] = true;
            upgraded["version"] = 1;
            if (OSStatus s = AuthorizationRightSet(authorization, right.name, Value(std::move(upgraded))); s != errAuthorizationSuccess)
                logFailure(right.updateFailure, s);
            break;
        }
        case Upgrade::Recreate:
            // A failed removal is logged, but the new rule is still written. The message can name
            // the uninstall right because no other table entry uses this policy.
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

bool insertMaintenanceMechanism()
{
    auto right = readConsoleRight();
    if (!right)
        return false;
    // A mechanism that is already present counts as success without a write, so repeated calls do
    // not add it twice.
    if (std::any_of(right->mechanisms.begin(), right->mechanisms.end(), isMechanism))
        return true;
    auto before = std::find_if(right->mechanisms.begin(), right->mechanisms.end(),
        [](const Value& v) { return v.string() && v.string()->starts_with("loginwindow:login"); });
    // The mechanism goes in front of the first login step: a list of A, "loginwindow:login", B
    // becomes A, mechanism, "loginwindow:login", B. With no such step the search gives the end of
    // the list, and the mechanism is appended.
    right->mechanisms.insert(before, Value(kMaintenanceMechanism));
    return writeConsoleRight(std::move(*right));
}

bool removeMaintenanceMechanism()
{
    auto right = readConsoleRight();
    if (!right)
        return false;
    auto& mechanisms = right->mechanisms;
    // If it is already absent there is nothing to write, and the result is still true.
    if (std::none_of(mechanisms.begin(), mechanisms.end(), isMechanism))
        return true;
    // Every occurrence goes: a mechanism left behind would make the login window load a plug-in that
    // is no longer installed.
    mechanisms.erase(std::remove_if(mechanisms.begin(), mechanisms.end(), isMechanism), mechanisms.end());
    return writeConsoleRight(std::move(*right));
}

} // namespace qsx::quiescord
