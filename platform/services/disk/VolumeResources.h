#pragma once
// Volume resource values of a folder, read fresh from the mount table (never from st_dev: every
// simulated volume shares one host file system).
#include "platform/core/Result.h"

#include <string>
#include <vector>

namespace qsx::disk {

// Whether `macPath` is the mount point of a mounted volume ("/" included).
Result<bool> isVolume(const std::string& macPath);

// The kind of picture a volume is drawn with, as its effective icon: the disk it lives on.
enum class VolumeIcon { InternalDisk, ExternalDisk, RemovableDisk };

struct VolumeValues {
    std::string uuid;   // upper case, as DiskArbitration gives it
    std::string name;
    std::string mountPoint;
    bool browsable = false; // false for a "nobrowse" mount
    bool internal = true;
    bool removable = false;
    // The file-system format in words: "APFS" for a volume that can carry snapshots; the simulated
    // world records no other format, so the rest say only that they have none.
    std::string localizedFormat;
    bool readOnly = false;  // mounted "ro" / "rdonly"
    VolumeIcon icon = VolumeIcon::InternalDisk;
};
// The values of the volume that holds `macPath`. Cocoa 260 when the path does not exist; a planned
// "volumeResources" fault fails as a Cocoa read error over the planned errno: 257
// (FileReadNoPermission) for EPERM and EACCES, as a volume the caller may not read fails, 256 otherwise.
Result<VolumeValues> volumeValues(const std::string& macPath);

// Mount points of mounted volumes in registry order; with `skipHidden`, "nobrowse" mounts are left out.
Result<std::vector<std::string>> mountedVolumePaths(bool skipHidden);

} // namespace qsx::disk
