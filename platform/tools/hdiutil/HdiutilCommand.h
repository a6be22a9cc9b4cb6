#pragma once
// The hdiutil command lines this stand-in understands, read into a command. Options may come in any
// order, each at most once; every verb takes exactly one operand (the image, or the disk to detach).
//
//   create -size SIZE [-mode OCTAL] [-fs NAME] [-ov] [-uid N] [-gid N] [-volName NAME] [-quiet] IMAGE
//   attach|mount [-owners on|off] [-kernel] [-nobrowse] [-notremovable] [-quiet] IMAGE
//   detach|unmount [-force] [-quiet] MOUNTPOINT|/dev/diskN
//   resize -size SIZE [-quiet] IMAGE
//   resize -limits [-plist] [-quiet] IMAGE
//
// SIZE is a byte count, or a number followed by k, m or g (KiB, MiB, GiB; either case). -kernel and
// -notremovable ask for what attaching always does here (the kernel serves the volume; the disk is not
// removable). A parse error carries the verb (empty when the verb itself is missing or unknown) and
// the reason, for the usage message.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qsx::hdiutil {

struct CreateCommand {
    std::uint64_t size = 0;
    mode_t mode = 0755;
    std::optional<uid_t> uid; // the caller's when absent
    std::optional<gid_t> gid;
    std::string fileSystem = "HFS+";
    std::string volumeName = "untitled";
    bool overwrite = false;
    std::string image; // ".dmg" appended when the name has no extension
};

struct AttachCommand {
    bool ignoreOwners = false;
    bool noBrowse = false;
    std::string image;
};

struct DetachCommand {
    bool force = false;
    std::string target;
};

struct ResizeCommand {
    std::optional<std::uint64_t> size; // absent with -limits
    bool limits = false;
    bool plist = false;
    std::string image;
};

struct Command {
    std::string verb; // as given: "mount" and "attach" are one command, as are "unmount" and "detach"
    bool quiet = false;
    std::variant<CreateCommand, AttachCommand, DetachCommand, ResizeCommand> action;
};

struct ParseError {
    std::string verb;
    std::string reason;
};

std::variant<Command, ParseError> parseCommand(const std::vector<std::string>& arguments);

// "97656k" -> 99999744; nothing for text that is not a size, for 0, and for 2^63 or more.
std::optional<std::uint64_t> parseSize(const std::string& text);

// The usage text for `verb` (all verbs when it is empty or unknown), ending in a newline.
std::string usage(const std::string& verb);

} // namespace qsx::hdiutil
