/*
 * Adds the maintenance mechanism to the console login right, or takes it out again. Both
 * operations read the whole right, edit its mechanism list in memory and write the definition
 * back, so the other keys survive. Neither writes when the list is already as wanted, and both
 * report that as success.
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

// Returns copies, so edits have no effect until writeConsoleRight() stores them. A right of
// another class, or one without a mechanisms array, gives nullopt and is left untouched by both
// callers.
std::optional<ConsoleRight> readConsoleRight()
{
    Value definition;
    if (AuthorizationRightGet(kConsoleLoginRightName, &definition) != errAuthorizationSuccess || !definition.isDictionary())
        return std::nullopt;
    const Value* cls = definition.find("class");
    const Value* mechanisms = definition.find("mechanisms");
    if (!cls || !cls->string() || *cls->string() != "evaluate-mechanisms" || !mechanisms || !mechanisms->isArray())
        return std::nullopt;
    return ConsoleRight { *definition.dictionary(), *mechanisms->array() };
}

bool writeConsoleRight(ConsoleRight right)
{
    AuthorizationRef ref = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref) != errAuthorizationSuccess)
        return false;
    // The definition still carries the list as it was read; the edited one replaces it here.
    right.definition["mechanisms"] = std::move(right.mechanisms);
    OSStatus status = AuthorizationRightSet(ref, kConsoleLoginRightName, Value(std::move(right.definition)));
    // The reference is released whether or not the right was stored; the status is already saved.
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
    if (std::any_of(right->mechanisms.begin(), right->mechanisms.end(), isMechanism))
        return true;
    // The mechanism has to come before the login window's own: in [a, loginwindow:login, b] it
    // lands at index 1, giving [a, mechanism, loginwindow:login, b]. With no such entry, find_if
    // gives end() and it is appended.
    auto before = std::find_if(right->mechanisms.begin(), right->mechanisms.end(),
        [](const Value& v) { return v.string() && v.string()->starts_with("loginwindow:login"); });
    right->mechanisms.insert(before, Value(kMaintenanceMechanism));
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

} // namespace qsx
