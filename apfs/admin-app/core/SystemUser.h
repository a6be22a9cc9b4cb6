#pragma once
// The local user accounts a Keepvault can be made for, read from the machine's local directory, each
// with the owner, group and mode its Keepvault volume gets, and the pseudo-user that stands for the
// shared Keepvault.
//
// users() keeps ordinary local accounts only: a record without a unique ID, home or name, with a unique
// ID below 501, or with the home "/dev/null" is left out, so system accounts never show. Directory
// failures are not reported: a failed query gives fewer (or no) users.
//
// The account picture is kept as the record gives it (JPEG data, else the path of a picture file), or
// as the name of a system image; views/UserImages.h turns it into what is drawn (clipped to a circle,
// or the system image when the picture cannot be read).
#include "platform/core/Value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::app {

// System image names.
inline constexpr const char* kUserImageName = "User";
inline constexpr const char* kEveryoneImageName = "Everyone";

inline constexpr std::uint16_t kUserKeepvaultPermissions = 0700;
inline constexpr std::uint16_t kGlobalKeepvaultPermissions = 0777;

struct UserImage {
    enum class Kind { System, JPEGData, PictureFile };
    Kind kind = Kind::System;
    std::string systemName = kUserImageName; // Kind::System
    Data jpegData;                           // Kind::JPEGData
    std::string picturePath;                 // Kind::PictureFile: a Mac path, read through the path mapper

    friend bool operator==(const UserImage&, const UserImage&) = default;
};

class SystemUser {
public:
    SystemUser() = default;
    virtual ~SystemUser() = default;

    // The local users, in the order the directory returns them; `current` is set for the account of the
    // user running the application.
    static std::vector<std::shared_ptr<SystemUser>> users();
    // The same, with `currentUserName` standing for the user running the application.
    static std::vector<std::shared_ptr<SystemUser>> users(std::string_view currentUserName);
    // A new pseudo-user of the shared Keepvault.
    static std::shared_ptr<SystemUser> globalKeepvaultUser();

    // "Admin" or "Standard", then ",Mobile" for a mobile account, then " (Current User)" for the
    // current user, each localized; empty for the shared Keepvault's pseudo-user.
    virtual std::string info() const;
    virtual bool isGlobalKeepvaultUser() const { return false; }

    std::string shortName;  // the record name; the Keepvault's "Name"
    std::string fullName;   // else the short name
    std::string uid = "-2"; // as text
    std::string gid = "20"; // as text
    std::string groupName = "staff"; // the group whose primary group ID is `gid`; the Keepvault's "Group"
    std::string homeFolder;
    UserImage image;
    bool admin = false;   // a member of the group "admin"
    bool mobile = false;  // has an original home directory or original node name
    bool current = false; // the user running the application
    std::uint16_t permissions = kUserKeepvaultPermissions;
};

class GlobalKeepvaultUser : public SystemUser {
public:
    std::string info() const override { return {}; }
    bool isGlobalKeepvaultUser() const override { return true; }
};

} // namespace qsx::app
