/*
 * Looks up user-facing text in the main bundle, attaches numeric codes to it, and passes finished
 * lines to the log.
 */
#include "hfsplus/legacy-admin-app/core/Strings.h"

#include "platform/core/Bundle.h"

#include <cstdio>

namespace qsx::control {

std::string localized(std::string_view key) { return Bundle::main().localizedString(key); }

std::string messageWithCode(std::string_view messageKey, std::uint32_t code, bool bracketed)
{
    // The bracketed form is the longest: code 4 gives "[0x00000004]", 12 characters plus the
    // terminator.
    char hex[16];
    std::snprintf(hex, sizeof hex, bracketed ? "[0x%08X]" : "0x%08X", code);
    return localized(messageKey) + " " + hex;
}

} // namespace qsx::control

#include "platform/core/Log.h"

namespace qsx::control {

void logLine(const std::string& line) { Logger().error("%{public}@", line); }

} // namespace qsx::control
