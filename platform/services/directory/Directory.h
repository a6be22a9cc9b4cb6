#pragma once
// The machine's local directory: user and group records.
//
// Records live at their Mac places on the Data volume, through the path mapper, one property list per
// record, written whole and atomically:
//   "/private/var/db/dslocal/nodes/Default/users/<name>.plist"    mode 0644
//   "/private/var/db/dslocal/nodes/Default/groups/<name>.plist"   mode 0644
// A record file is a dictionary from attribute name (kRecordName, ...) to an array of values: strings,
// except JPEGPhoto (data). Password hashes are not in the readable record but in a root-only file
// "/private/var/db/shadow/hash/<name>.plist" (mode 0600): PBKDF2-HMAC-SHA512 with a random 32-byte
// salt, the iteration count stored beside it.
//
// Several processes share these files (platformd, the machine CLI, the product's processes). Nothing is
// cached: every call reads the files as they are now. Writers lock the node folder (flock) around
// read-modify-write, so ids handed out by two processes at once never collide.
//
// First use seeds what every Mac has: groups wheel (0), daemon (1), staff (20), admin (80), each with
// member root; users root (0, home "/var/root") and daemon (1, home "/var/root"), both without a
// password. New users get the lowest free UniqueID from 501 up, PrimaryGroupID 20, NFSHomeDirectory
// "/Users/<name>", UserShell "/bin/zsh", membership in staff and, for administrators, admin.
//
// Names: a record name is 1 to 31 bytes of a-z A-Z 0-9 '_' '-' '.', not starting with '-' or '.'
// (it becomes a file name). The host's own account database is never read.
//
// Error contract (NSPOSIXErrorDomain, Darwin numbers, reason under "NSDebugDescription"):
//   EINVAL  a bad record name, an empty password where one is required, an attribute value of the
//           wrong kind; ENOENT no such user or group; EEXIST the name is taken; EAUTH a password that
//           does not match (verifyPassword gives false instead); file errors as the file layer gives them.
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qsx::directory {

// Attribute names (the standard attribute types without their prefix).
inline constexpr const char* kRecordName = "RecordName";
inline constexpr const char* kRealName = "RealName";
inline constexpr const char* kUniqueID = "UniqueID";
inline constexpr const char* kPrimaryGroupID = "PrimaryGroupID";
inline constexpr const char* kNFSHomeDirectory = "NFSHomeDirectory";
inline constexpr const char* kUserShell = "UserShell";
inline constexpr const char* kJPEGPhoto = "JPEGPhoto";
inline constexpr const char* kPicture = "Picture";
inline constexpr const char* kOriginalHomeDirectory = "OriginalHomeDirectory";
inline constexpr const char* kOriginalNodeName = "OriginalNodeName";
inline constexpr const char* kGroupMembership = "GroupMembership";

// The node every query searches.
inline constexpr const char* kLocalNodeName = "/Local/Default";

inline constexpr uid_t kFirstUserId = 501;
inline constexpr gid_t kStaffGroupId = 20;
inline constexpr gid_t kAdminGroupId = 80;
inline constexpr gid_t kWheelGroupId = 0;

enum class RecordType { Users, Groups };

// A record as stored: attribute → values.
struct Record {
    RecordType type = RecordType::Users;
    std::string name;
    std::map<std::string, Array> attributes;

    // The first value of `attribute` when it is a string.
    std::optional<std::string> firstString(std::string_view attribute) const;
};

struct User {
    std::string name;
    std::string realName;
    uid_t uid = 0;
    gid_t gid = kStaffGroupId;
    std::string home;
    std::string shell;
    std::optional<Data> jpegPhoto;
    std::optional<std::string> picture;
    bool hasPassword = false;
};

struct Group {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;
};

class Directory {
public:
    // Creates the user; EEXIST if the name is taken. Returns its uid.
    static Result<uid_t> addUser(std::string_view name, std::string_view realName, std::string_view password, bool admin);
    static Result<void> deleteUser(std::string_view name);

    static Result<User> user(std::string_view name);
    static Result<User> user(uid_t uid);
    // Every user, system users included, ordered by uid.
    static Result<std::vector<User>> users();

    static Result<Group> group(std::string_view name);
    static Result<Group> group(gid_t gid);
    static Result<std::vector<Group>> groups();
    // Whether `user` is a member of `group` (listed in its GroupMembership, or the group is the user's
    // primary group). ENOENT when either is missing.
    static Result<bool> isMember(std::string_view user, std::string_view group);
    static Result<void> addMember(std::string_view group, std::string_view user);
    static Result<void> removeMember(std::string_view group, std::string_view user);

    // False for a wrong password, a user without one, or a missing user.
    static bool verifyPassword(std::string_view name, std::string_view password);
    // An empty password removes the user's password (nobody can then log in with one).
    static Result<void> setPassword(std::string_view name, std::string_view password);

    // Records of `type` whose `attribute` has `value` among its values (every record when `attribute`
    // is empty), at most `limit` (0: no limit), ordered by record name.
    static Result<std::vector<Record>> query(RecordType type, std::string_view attribute = {}, std::string_view value = {},
                                             std::size_t limit = 0);
    static Result<Record> record(RecordType type, std::string_view name);
    // Replaces the values of one attribute of a record (empty `values` removes it). RecordName cannot be
    // changed (EINVAL); UniqueID and PrimaryGroupID must be decimal integers.
    static Result<void> setAttribute(RecordType type, std::string_view name, std::string_view attribute, Array values);

    static bool isValidRecordName(std::string_view name);

    // PBKDF2 iterations for new hashes (tests lower it; at least 1).
    static void setHashIterationsForTesting(std::uint32_t iterations);
};

} // namespace qsx::directory
