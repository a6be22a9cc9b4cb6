/*
 * Answers password and group questions from the machine's directory; a lookup that fails gives no
 * uid or no membership.
 */
#include "platform/services/authorization/AuthorizationAccounts.h"

#include "platform/services/directory/Directory.h"

namespace qsx::authorization {

std::optional<uid_t> DirectoryAccounts::verifyPassword(const std::string& user, const std::string& password)
{
    if (!directory::Directory::verifyPassword(user, password))
        return std::nullopt;
    auto record = directory::Directory::user(user);
    if (!record)
        return std::nullopt;
    return record->uid;
}

bool DirectoryAccounts::isMember(uid_t uid, const std::string& group)
{
    auto record = directory::Directory::user(uid);
    if (!record)
        return false;
    // Membership is asked by name, so the uid is resolved first; an answer without a value counts
    // as no.
    auto member = directory::Directory::isMember(record->name, group);
    return member && *member;
}

} // namespace qsx::authorization
