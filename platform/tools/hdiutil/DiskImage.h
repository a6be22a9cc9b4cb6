#pragma once
// Disk images as this hdiutil makes them: a file holding one bare HFS+ volume from its first byte to its
// last (no partition map), a whole number of 512-byte sectors. These run on the image file itself. The
// kernel holds an exclusive lock (flock) on an attached image; creating over an image and resizing one
// take the same lock, so an image is never changed under a mounted volume. The limits only look.
//
// Errors (NSPOSIXErrorDomain, Darwin numbers, with the reason under NSDebugDescription): ENOENT (no
// image), EEXIST (create without overwrite over an existing file, or over something that is not a
// file), EBUSY (the image is attached), ENOSPC (a shrink below what the volume uses, or no room for a
// larger image), EINVAL (a size no volume fits in), EIO (not an HFS+ image, or the file failed).
#include "platform/core/Result.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qsx::hdiutil {

struct NewImage {
    std::string path;
    std::uint64_t size = 0; // rounded up to whole sectors
    std::string volumeName;
    uid_t rootOwner = 0;
    gid_t rootGroup = 0;
    mode_t rootMode = 0755;
    bool overwrite = false;
};

// Makes the image in a new file beside `path` and renames it over `path` when it is complete, so a
// failed create leaves whatever was there before. The file gets mode 0644 less the umask.
Result<void> createImage(const NewImage& image);

// In bytes: the smallest size the image can be resized to, its size, and the largest: what the volume
// format allows, and no more than the file system holding the image has room for.
struct ImageLimits {
    std::uint64_t minimum = 0;
    std::uint64_t current = 0;
    std::uint64_t maximum = 0;
};
Result<ImageLimits> imageLimits(const std::string& path);

// Grows or shrinks the image file and its volume to `size` (rounded up to whole sectors). A volume that
// verify() finds damaged is not resized (EIO). A failed grow leaves the image as it was.
Result<void> resizeImage(const std::string& path, std::uint64_t size);

} // namespace qsx::hdiutil
