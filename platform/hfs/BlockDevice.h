#pragma once
// The bytes an HFS+ volume lives on. Three kinds exist: an image file (a whole disk image or a window
// on one, such as a partition), and on a booted HFS+ machine the top of the kernel's driver chain for
// the boot partition, so that the file system's I/O passes through whatever filter drivers sit there.
//
// Offsets are relative to the start of the device. Transfers are whole or fail; a caller that keeps
// its transfers sector-aligned (offset and length multiples of 512) can use any device, the kernel's
// included, which refuses anything else.
//
// Error contract: NSPOSIXErrorDomain with Darwin numbers: EINVAL (outside the device, or not
// sector-aligned where the device needs it), EIO (the device failed), ENOSPC (the device has no room
// for a write it had to place elsewhere), EROFS (written while opened read-only).
#include "platform/core/Result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qsx::hfs {

inline constexpr std::size_t kSectorSize = 512;

class BlockDevice {
public:
    virtual ~BlockDevice() = default;
    virtual std::uint64_t size() const = 0;
    // Safe to call from several threads at once.
    virtual Result<void> read(std::uint64_t offset, void* buffer, std::size_t length) = 0;
    virtual Result<void> write(std::uint64_t offset, const void* buffer, std::size_t length) = 0;
    // Makes earlier writes durable (fdatasync for a file).
    virtual Result<void> flush() { return {}; }
};

// An image file on the host, or the window [offset, offset + length) of it (length 0: to its end).
// ENOENT when the file is missing; EINVAL when the window does not lie inside it.
Result<std::unique_ptr<BlockDevice>> openImageFile(const std::string& hostPath, bool writable,
    std::uint64_t offset = 0, std::uint64_t length = 0);
// Makes (or truncates) a sparse image file of `size` bytes.
Result<void> createImageFile(const std::string& hostPath, std::uint64_t size);

} // namespace qsx::hfs
