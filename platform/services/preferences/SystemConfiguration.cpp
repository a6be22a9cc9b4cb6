/*
 * Reads the computer name from the system configuration property list, giving nullopt as soon as a
 * step fails.
 */
#include "platform/services/preferences/SystemConfiguration.h"

#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"

namespace qsx::prefs {

std::optional<std::string> SCDynamicStoreCopyComputerName()
{
    auto bytes = files::readFile(kSystemConfigurationPreferencesPath);
    if (!bytes)
        return std::nullopt;
    auto plist = readPropertyList(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
    if (!plist)
        return std::nullopt;
    const Value* name = plist->find("System");
    // A missing level passes a null pointer on, so the check below covers the whole chain.
    name = name ? name->find("System") : nullptr;
    name = name ? name->find("ComputerName") : nullptr;
    if (!name || !name->string() || name->string()->empty())
        return std::nullopt;
    return *name->string();
}

} // namespace qsx::prefs
