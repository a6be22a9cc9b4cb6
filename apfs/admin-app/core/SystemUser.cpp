/*
 * Builds the list of accounts from directory queries, and the fixed entry for the shared
 * Keepvault. users() fetches the admin group once, then all user records, filters them, and asks
 * the directory again for each remaining user's membership and primary group. Nothing is cached:
 * each call queries anew and returns new objects.
 */
#include "apfs/admin-app/core/SystemUser.h"

#include "apfs/admin-app/core/Strings.h"
#include "platform/services/directory/Directory.h"

#include <charconv>
#include <optional>
#include <unistd.h>

namespace qsx::app {

namespace {

using directory::Directory;
using directory::Record;
using directory::RecordType;

// The pointer refers into `record` and is valid only as long as that record is. A missing
// attribute and one without values both give null.
const Value* firstValue(const Record& record, const char* attribute)
{
    auto it = record.attributes.find(attribute);
    if (it == record.attributes.end() || it->second.empty())
        return nullptr;
    return &it->second.front();
}

// A directory value as text: the string itself, or a number written out.
std::optional<std::string> firstText(const Record& record, const char* attribute)
{
    const Value* v = firstValue(record, attribute);
    if (!v)
        return std::nullopt;
    if (const std::string* s = v->string())
        return *s;
    if (v->isNumber())
        return std::to_string(v->int64Value());
    return std::nullopt;
}

// The integer value of an id as text: its leading decimal digits (with a sign), 0 when there are none,
// so that a malformed id counts as a system account and is left out.
long long integerValue(const std::string& text)
{
    // from_chars skips no white space and accepts no plus sign, so both are stepped over here; a
    // minus sign it reads itself. "+501" gives 501, " 502x" gives 502 and "-2" gives -2.
    std::size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos)
        return 0;
    if (text[at] == '+')
        ++at;
    long long value = 0;
    // The result is not checked: on no digits or on overflow from_chars leaves `value` at 0.
    std::from_chars(text.data() + at, text.data() + text.size(), value);
    return value;
}

std::string processUserName()
{
    // The account this process runs as, by the machine's directory (never the host's account files).
    auto user = Directory::user(::geteuid());
    // An empty name marks nobody as current, since users() skips records without a name.
    return user ? user->name : std::string();
}

} // namespace

std::vector<std::shared_ptr<SystemUser>> SystemUser::users() { return users(processUserName()); }

std::vector<std::shared_ptr<SystemUser>> SystemUser::users(std::string_view currentUserName)
{
    std::vector<std::shared_ptr<SystemUser>> out;

    // If the group is not found, the list is still built, with no one marked as an administrator.
    std::optional<Record> adminGroup;
    if (auto found = Directory::query(RecordType::Groups, directory::kRecordName, "admin", 1); found && !found->empty())
        adminGroup = found->front();

    auto records = Directory::query(RecordType::Users);
    if (!records)
        return out;

    for (const Record& record : *records) {
        const std::string& name = record.name;
        auto home = firstText(record, directory::kNFSHomeDirectory);
        auto uniqueID = firstText(record, directory::kUniqueID);
        if (!uniqueID || !home || name.empty())
            continue;
        // "501" stays; "500", "-2" and "abc" (read as 0) are left out.
        if (integerValue(*uniqueID) < 501 || *home == "/dev/null")
            continue;

        auto user = std::make_shared<SystemUser>();
        user->shortName = name;
        user->homeFolder = *home;
        user->current = name == currentUserName;
        if (adminGroup) {
            // A membership query that fails counts as not being a member.
            auto member = Directory::isMember(name, adminGroup->name);
            user->admin = member && *member;
        }
        user->fullName = firstText(record, directory::kRealName).value_or(name);
        user->uid = *uniqueID;
        user->gid = firstText(record, directory::kPrimaryGroupID).value_or("20");
        user->groupName = "staff";
        // One query per user. When it fails or finds no group, the name stays "staff" whatever the
        // gid is.
        if (auto group = Directory::query(RecordType::Groups, directory::kPrimaryGroupID, user->gid, 1); group && !group->empty())
            user->groupName = group->front().name;

        // Empty JPEG data counts as no photo, so the picture path is tried next. With neither, the
        // image keeps its default, the system image kUserImageName.
        if (const Value* photo = firstValue(record, directory::kJPEGPhoto); photo && photo->data() && !photo->data()->empty()) {
            user->image.kind = UserImage::Kind::JPEGData;
            user->image.jpegData = *photo->data();
        } else if (auto picture = firstText(record, directory::kPicture); picture && !picture->empty()) {
            user->image.kind = UserImage::Kind::PictureFile;
            user->image.picturePath = *picture;
        }

        // The presence of either attribute is enough; the values are not looked at.
        user->mobile = firstValue(record, directory::kOriginalHomeDirectory) || firstValue(record, directory::kOriginalNodeName);
        user->permissions = kUserKeepvaultPermissions;
        out.push_back(std::move(user));
    }
    return out;
}

std::shared_ptr<SystemUser> SystemUser::globalKeepvaultUser()
{
    // The derived type is what makes info() empty and isGlobalKeepvaultUser() true. The home
    // folder stays empty.
    auto user = std::make_shared<GlobalKeepvaultUser>();
    user->shortName = "KEEPVAULT";
    user->fullName = "Global Keepvault";
    user->image = UserImage { UserImage::Kind::System, kEveryoneImageName, {}, {} };
    user->uid = "0";
    user->gid = "80";
    user->groupName = "admin";
    user->permissions = kGlobalKeepvaultPermissions;
    return user;
}

// The keys bring their own comma and space, so the parts are simply joined: with untranslated
// texts, a mobile administrator who is the current user reads "Admin,Mobile (Current User)".
std::string SystemUser::info() const
{
    std::string text = localized(admin ? "Admin" : "Standard");
    if (mobile)
        text += localized(",Mobile");
    if (current)
        text += localized(" (Current User)");
    return text;
}

} // namespace qsx::app
