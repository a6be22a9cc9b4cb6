/*
 * Tries the modifier and key bytes at offsets 0 and 2, then one byte further for a leading id.
 */
#include "Shortcut.h"

namespace qsx::agent {

bool isLaunchShortcut(const std::uint8_t* report, std::size_t size)
{
    if (!report)
        return false;
    if (size >= 3 && report[0] == kShortcutModifiers && report[2] == kShortcutKey)
        return true;
    return size >= 4 && report[1] == kShortcutModifiers && report[3] == kShortcutKey;
}

} // namespace qsx::agent
