/*
 * Puts the maintenance mechanism into the console login right of the authorization database, or
 * takes it out. Both ways read the whole right, change its mechanism array and write the whole
 * right back; when the array is already as wanted, they report success without writing.
 */
#include "QSXMaintenanceMechanism.h"

#include "platform/services/authorization/Authorization.h"

#include <algorithm>
#include <optional>

namespace qsx {

namespace {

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
    // A right of another class, or without a mechanism array, counts as a failure and is left
    // untouched.
    if (!cls || !cls->string() || *cls->string() != "evaluate-mechanisms" || !mechanisms || !mechanisms->isArray())
        return std::nullopt;
    return ConsoleRight { *definition.dictionary(), *mechanisms->array() };
}

bool writeConsoleRight(ConsoleRight right)
{
    AuthorizationRef ref = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref) != errAuthorizationSuccess)
        return false;
    // The definition still holds the old list until here. Its other keys go back as they were
    // read.
    right.definition["mechanisms"] = std::move(right.mechanisms);
    OSStatus status = AuthorizationRightSet(ref, kConsoleLoginRightName, Value(std::move(right.definition)));
    AuthorizationFree(ref, kAuthorizationFlagDefaults);
    return status == errAuthorizationSuccess;
}

bool isMechanism(const Value& v) { return v.string() && *v.string() == kMaintenanceMechanism; }

} // namespace

bool insertMaintenanceMechanism()
{
    auto right = readConsoleRight();
    if (!right)
        return false;
    // Keeps a repeated call from adding a second entry.
    if (std::any_of(right->mechanisms.begin(), right->mechanisms.end(), isMechanism))
        return true;
    insertMechanismRelativeTo(right->mechanisms, kMaintenanceMechanism, "loginwindow:login", true);
    return writeConsoleRight(std::move(*right));
}

bool removeMaintenanceMechanism()
{
    auto right = readConsoleRight();
    if (!right)
        return false;
    auto& mechanisms = right->mechanisms;
    if (std::none_of(mechanisms.begin(), mechanisms.end(), isMechanism))
        return true;
    // Every occurrence goes: a mechanism left behind would make the login window load a plug-in that
    // is no longer installed.
    mechanisms.erase(std::remove_if(mechanisms.begin(), mechanisms.end(), isMechanism), mechanisms.end());
    return writeConsoleRight(std::move(*right));
}

// Inserts ahead of the first entry that starts with the prefix, or behind the last one when
// `before` is false. For [x, p1, p2, y] and prefix "p" the index is 1 or 3. Entries that are not
// strings are passed over.
void insertMechanismRelativeTo(Array& mechanisms, const std::string& mechanism, std::string_view prefix, bool before)
{
    // Stays at the end when nothing matches, so the mechanism is then appended.
    std::size_t position = mechanisms.size();
    for (std::size_t i = 0; i < mechanisms.size(); ++i) {
        const std::string* entry = mechanisms[i].string();
        if (!entry || !entry->starts_with(prefix))
            continue;
        if (before) {
            position = i;
            break;
        }
        // No break: a later match moves the position on.
        position = i + 1;
    }
    mechanisms.insert(mechanisms.begin() + static_cast<std::ptrdiff_t>(position), Value(mechanism));
}

} // namespace qsx
