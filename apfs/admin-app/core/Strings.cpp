/*
 * Looks up display texts in the main bundle by their key.
 */
#include "apfs/admin-app/core/Strings.h"

#include "platform/core/Bundle.h"

namespace qsx::app {

std::string localized(std::string_view key)
{
    return Bundle::main().localizedString(key);
}

} // namespace qsx::app
