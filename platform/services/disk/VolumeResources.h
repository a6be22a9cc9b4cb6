#pragma once
// Volume resource values of a folder, read fresh from the mount table (never from st_dev: every
// simulated volume shares one host file system).
#include "platform/core/Result.h"

#include <string>
#include <vector>

namespace qsx::disk {

// Whether `macPath` is the mount point of a mounted volume ("/" included).
Result<bool> isVolume(const std::string& macPath);

struct VolumeValues {
    std::string uuid;   // upper case, as DiskArbitration gives it
    std::string name;
    std::string mountPoint;
    bool browsable = false; // false for a "nobrowse" mount
    bool internal = true;
    bool removable = false;
};
// The values of the volume that holds `macPath`. Cocoa 260 when the path does not exist.
Result<VolumeValues> volumeValues(const std::string& macPath);

// Mount points of mounted volumes in registry order; with `skipHidden`, "nobrowse" mounts are left out.
Result<std::vector<std::string>> mountedVolumePaths(bool skipHidden);

} // namespace qsx::disk
