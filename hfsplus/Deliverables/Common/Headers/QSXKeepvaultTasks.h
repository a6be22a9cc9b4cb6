#pragma once
// Root routines that create, mount, unmount, resize and delete the Keepvault disk images (HFS+ volumes
// in files of the Keepvault folder, whose writes the driver never freezes) by running hdiutil and
// waiting for it. They do not touch the driver's Keepvault table: the caller records the outcome.
//
// A Keepvault is described by a dictionary: "_keepvaultName" (string: the user's short name, or the
// global one's name; also the volume's name and its mount point "/Volumes/<name>"), "_type" (0 the
// global Keepvault, anything else a user's), "_size" (megabytes of 1,000,000 bytes) and, to create, the
// owner ids "dsAttrTypeStandard:UniqueID" and "dsAttrTypeStandard:PrimaryGroupID" (string or integer,
// passed to hdiutil as their text).
//
// The name becomes a file name and a mount point in code that runs as root, so a name that could leave
// its folder, or that the driver's table could not hold, is refused before anything is run: see
// isKeepvaultName.
//
// Statuses of hdiutil runs: its exit status (0 success); kHdiutilNotRun when it could not be started;
// 128 plus the signal when a signal ended it.
#include "platform/core/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kKeepvaultFolderPath = "/Library/Application Support/Tessaril/Quiescor/Keepvaults";
inline constexpr const char* kGlobalKeepvaultPath
    = "/Library/Application Support/Tessaril/Quiescor/Keepvaults/keepvault.dmg";
inline constexpr const char* kUserKeepvaultFormat = "/Library/Application Support/Tessaril/Quiescor/Keepvaults/%@.dmg";

inline constexpr const char* kKeepvaultTaskNameKey = "_keepvaultName";
inline constexpr const char* kKeepvaultTaskTypeKey = "_type";
inline constexpr const char* kKeepvaultTaskSizeKey = "_size";
inline constexpr const char* kKeepvaultTaskUniqueIDKey = "dsAttrTypeStandard:UniqueID";
inline constexpr const char* kKeepvaultTaskPrimaryGroupIDKey = "dsAttrTypeStandard:PrimaryGroupID";

inline constexpr std::uint64_t kGlobalKeepvaultType = 0;
// The sizes doResizeKeepvault accepts, in megabytes.
inline constexpr std::uint64_t kKeepvaultResizeMinimumMB = 1;
inline constexpr std::uint64_t kKeepvaultResizeMaximumMB = 122880;
// A create asked for 0 MB makes this size.
inline constexpr std::uint64_t kKeepvaultDefaultMB = 10;

inline constexpr int kHdiutilNotRun = -1;

// What doResizeKeepvault answers for its own checks (the system's error numbers).
inline constexpr int kKeepvaultNoImage = 2; // ENOENT
inline constexpr int kKeepvaultInvalidArgument = 22; // EINVAL

// Whether `name` may name a Keepvault: 1 to 31 bytes (what the driver's record holds with its
// terminator), no "/" or NUL, not starting with "." (so neither "." nor ".." nor a hidden file).
bool isKeepvaultName(std::string_view name);

// The KiB in `megabytes`, the remainder dropped (97656 for 100); hdiutil gets them as "<KiB>k". Nothing
// when the bytes do not fit in 64 bits.
std::optional<std::uint64_t> convertToKiB(std::uint64_t megabytes);

// hdiutil unmount -force -quiet PATH: the status.
int doUnmountTask(const std::string& path);
// hdiutil mount -quiet -owners OWNERS -kernel -notremovable IMAGE (OWNERS "on" or "off"): the status.
int doMountTask(const std::string& owners, const std::string& image);
// The same with -nobrowse: a volume the Finder does not show.
int doMountHiddenTask(const std::string& owners, const std::string& image);
// hdiutil resize -limits -plist IMAGE: the value of "content-min-length" of the property list it
// printed, as hdiutil gave it; nil when it failed or printed no such list.
qsx::Value doResizeTask(const std::string& image);
// What doResizeTask takes from hdiutil's output: the value of "content-min-length" when the bytes
// are a property list dictionary holding it, else nil.
qsx::Value contentMinLengthOf(std::string_view output);

// Makes the image anew (an image or a mount of the same name is replaced), gives its volume the
// Keepvault icon when the agent is installed, and mounts it. True when it ends mounted.
bool doCreateKeepvault(const qsx::Dictionary& keepvault);
// Unmounts the Keepvault's volume when it is mounted, then removes its image. False, with the image
// left in place, when the volume does not unmount.
bool doDeleteKeepvault(const qsx::Dictionary& keepvault);
// Resizes the image to "_size": 0 on success, kKeepvaultNoImage without an image,
// kKeepvaultInvalidArgument for a size outside 1-122880 MB or a name that is refused, otherwise
// hdiutil's status. The volume is unmounted for it and mounted again when that unmount succeeded.
int doResizeKeepvault(const qsx::Dictionary& keepvault);

// Mounts every user Keepvault of the array in order (failures ignored), then the global one when its
// image exists: that last mount's status, or 0 without a global image.
int mountAllKeepvaultsFUNC(const qsx::Array& keepvaults);
// Unmounts "/Volumes/<name>" for every dictionary, failures ignored; the global one stays mounted.
void unmountAllKeepvaultsFUNC(const qsx::Array& keepvaults);

// Sets kHasCustomIcon and clears kHasBeenInited in the Finder flags of the mounted volume's top folder,
// so the Finder shows its ".VolumeIcon.icns": 0, or the Darwin error number of the step that failed.
int setVolumeHasCustomIconFlag(const std::string& volumePath);
