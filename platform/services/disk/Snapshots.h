#pragma once
// Snapshot and volume-capability calls on a descriptor of an open volume root, as product code makes
// them on a Mac:
//
//     int fd = qsx::disk::openVolumeRoot("/System/Volumes/Data");      // -1 and errno (Darwin) on failure
//     if (fd < 0) ...
//     if (fs_snapshot_create(fd, name, 0) != 0 && errno == kEEXIST) ...
//     qsx::disk::closeVolumeRoot(fd);
//
// Every call returns 0 (or a count) on success and -1 with the process's errno set to a Darwin number
// (compare with qsx::DarwinErrno, never with <cerrno> names). Descriptors must be opened and closed
// through openVolumeRoot/closeVolumeRoot: the wrapper remembers which volume each descriptor stands for
// and keeps the snapshot listing cursor of each descriptor, cleared at close. A descriptor the wrapper
// did not open gives EBADF.
#include "platform/core/Errors.h"
#include "platform/core/Result.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace qsx::disk {

int openVolumeRoot(const std::string& macPath);
int closeVolumeRoot(int fd);
// The UUID of the volume an open descriptor stands for (empty if none).
std::string volumeOfDescriptor(int fd);

// Attribute selection (the fields product code fills).
struct AttrList {
    std::uint16_t bitmapcount = 5;
    std::uint16_t reserved = 0;
    std::uint32_t commonattr = 0;
    std::uint32_t volattr = 0;
    std::uint32_t dirattr = 0;
    std::uint32_t fileattr = 0;
    std::uint32_t forkattr = 0;
};

inline constexpr std::uint32_t ATTR_CMN_NAME = 0x00000001;
inline constexpr std::uint32_t ATTR_CMN_CRTIME = 0x00000200;
inline constexpr std::uint32_t ATTR_CMN_RETURNED_ATTRS = 0x80000000;
inline constexpr std::uint32_t ATTR_VOL_INFO = 0x80000000;
inline constexpr std::uint32_t ATTR_VOL_CAPABILITIES = 0x00020000;
inline constexpr int VOL_CAPABILITIES_FORMAT = 0;
inline constexpr int VOL_CAPABILITIES_INTERFACES = 1;
inline constexpr std::uint32_t VOL_CAP_INT_SNAPSHOT = 0x00020000;

// The buffer fgetattrlist fills for ATTR_VOL_INFO|ATTR_VOL_CAPABILITIES: a length word, then the
// capabilities and which of their bits are valid (36 bytes).
struct VolumeCapabilitiesBuffer {
    std::uint32_t length;
    std::uint32_t capabilities[4];
    std::uint32_t valid[4];
};

// Only ATTR_VOL_INFO|ATTR_VOL_CAPABILITIES is answered (EINVAL otherwise; ERANGE-free: a buffer
// smaller than 36 bytes gives EINVAL).
int fgetattrlist(int fd, const AttrList* attrs, void* buffer, std::size_t size, unsigned options);
// Whether the volume supports snapshots, or the Darwin errno.
Result<bool> volumeSupportsSnapshots(int fd);

int fs_snapshot_create(int dirfd, const char* name, std::uint32_t flags);
int fs_snapshot_delete(int dirfd, const char* name, std::uint32_t flags);
int fs_snapshot_rename(int dirfd, const char* oldName, const char* newName, std::uint32_t flags);
// Arms a revert to the snapshot, applied at the next boot or restart.
int fs_snapshot_revert(int dirfd, const char* name, std::uint32_t flags);
// Fills `buffer` with as many entries as fit, continuing where this descriptor's previous call ended;
// the number of entries, 0 at the end, -1 with errno. Each entry (8-byte aligned):
//   u32 length of the entry; if ATTR_CMN_RETURNED_ATTRS: five u32 (returned common, vol, dir, file,
//   fork attributes); if ATTR_CMN_NAME: i32 offset (from this field) and u32 length (with the NUL) of
//   the name; if ATTR_CMN_CRTIME: a timespec (two i64); then the name bytes.
int fs_snapshot_list(int dirfd, const AttrList* attrs, void* buffer, std::size_t size, std::uint32_t flags);

// One listed entry, decoded.
struct SnapshotEntry {
    std::optional<std::string> name;
    std::optional<timespec> created;
};
// Decodes `count` entries that fs_snapshot_list wrote with `attrs`.
std::vector<SnapshotEntry> parseSnapshotList(const AttrList& attrs, const void* buffer, std::size_t size, int count);

} // namespace qsx::disk
