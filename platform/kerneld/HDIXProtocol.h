#pragma once
// How user programs (hdiutil) ask the kernel of an HFS+ machine to attach and detach disk images: the
// user client of the IOHDIXController service, and the bytes its two methods take and give.
//
// Attach (kHDIXAttach): one scalar in, the kHDIXAttach* flags; the structure in is the image's path in
// the machine (absolute, UTF-8, without a terminator). The structure out is the BSD name of the new whole
// disk, a NUL, and the mount point of its volume in the machine ("disk1\0/Volumes/lab1"). Attaching an
// image that is attached already answers with that attachment.
// Detach (kHDIXDetach): one scalar in, the kHDIXDetach* flags; the structure in names the disk by its BSD
// name ("disk1" or "/dev/disk1") or by its mount point; the structure out is the BSD name.
//
// Answers: kIOReturnSuccess; kIOReturnNotPrivileged (the caller is not root); kIOReturnBadArgument (a
// path that is not absolute, too long, or holds a NUL); kIOReturnNotFound (no such image, no such
// attachment); kIOReturnBusy (the image is in use by another program, or a detach without force of a
// volume that has files open); kIOReturnUnsupported (the image holds no HFS+ volume this kernel mounts);
// kIOReturnTimeout (the disk's media did not appear); kIOReturnError for anything else.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qsx::hdix {

inline constexpr const char* kControllerClass = "IOHDIXController";
inline constexpr const char* kUserClientClass = "IOHDIXUserClient";

inline constexpr std::uint32_t kHDIXAttach = 0;
inline constexpr std::uint32_t kHDIXDetach = 1;

inline constexpr std::uint64_t kHDIXAttachReadOnly = 1 << 0;
// The volume is served the same way either way; the machine's disk world records it as hidden (a
// "nobrowse" mount).
inline constexpr std::uint64_t kHDIXAttachNoBrowse = 1 << 1;
// Owners ignored: every item shows as owned by 99 ("unknown") and everyone may use it.
inline constexpr std::uint64_t kHDIXAttachIgnoreOwners = 1 << 2;
inline constexpr std::uint64_t kHDIXAttachFlags = kHDIXAttachReadOnly | kHDIXAttachNoBrowse | kHDIXAttachIgnoreOwners;

inline constexpr std::uint64_t kHDIXDetachForce = 1 << 0;

inline constexpr std::size_t kHDIXMaxPath = 1024;
inline constexpr std::size_t kHDIXMaxReply = 2 * kHDIXMaxPath + 1;

// A machine path as a request carries it, made canonical: absolute, "." and empty components dropped,
// ".." taking away the component before it (never past "/"), no trailing "/". Nothing for bytes that
// are empty, longer than kHDIXMaxPath, hold a NUL or do not start with "/".
std::optional<std::string> canonicalMachinePath(std::span<const std::uint8_t> bytes);

struct AttachReply {
    std::string bsdName;
    std::string mountPoint;
};
std::string encodeAttachReply(const AttachReply& reply);
// Nothing unless the bytes are a BSD name "diskN", one NUL and an absolute path without NULs.
std::optional<AttachReply> decodeAttachReply(std::span<const std::uint8_t> bytes);

// "disk7" for "disk7" or "/dev/disk7"; nothing for anything else (a partition "disk7s1" included).
std::optional<std::string> wholeDiskName(std::string_view text);

} // namespace qsx::hdix
