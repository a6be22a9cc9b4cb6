/*
 * Checks the length first and then each UTF-16 unit against three ASCII ranges, so accented
 * letters and digits of other scripts are refused.
 */
#include "apfs/task-installer/core/UserNameFormatter.h"

namespace qsx::tasks {

bool UserNameFormatter::isPartialStringValid(const QString& proposed)
{
    if (proposed.size() > kMaximumLength)
        return false;
    for (const QChar c : proposed) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
        if (!allowed)
            return false;
    }
    return true;
}

} // namespace qsx::tasks
