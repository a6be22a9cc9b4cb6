#pragma once
// The bytes of a media as a BlockDevice, for the HFS+ code: each transfer is a synchronous media
// request, so it passes through every driver above the disk, as a mounted file system's I/O would.
//
// Error contract (NSPOSIXErrorDomain, Darwin numbers): EINVAL for a transfer outside the media or not
// sector-aligned (checked here, before the kernel is asked); EROFS for a write when opened read-only;
// ENOSPC when the stack answers kIOReturnNoSpace (a filter driver with no room for a redirected write);
// EIO for any other failure, and for a transfer the stack reports as shorter than asked.
#include "platform/hfs/BlockDevice.h"
#include "platform/kernel/iokit/IOMedia.h"

#include <memory>

namespace qsx::kernel {

class IOMediaBlockDevice final : public hfs::BlockDevice {
public:
    // Opens the media for reading, or reading and writing, for the life of the device. EBUSY when the
    // media refuses (another writer holds it), EINVAL without a media.
    static Result<std::unique_ptr<IOMediaBlockDevice>> open(IOMedia* media, bool writable);
    // Over a media without opening it: its caller already uses the media as `client`.
    IOMediaBlockDevice(IOMedia* media, IOService* client, bool writable);
    ~IOMediaBlockDevice() override;

    std::uint64_t size() const override;
    Result<void> read(std::uint64_t offset, void* buffer, std::size_t length) override;
    Result<void> write(std::uint64_t offset, const void* buffer, std::size_t length) override;

    IOService* client() const { return m_client; }

private:
    Result<void> transfer(std::uint64_t offset, void* buffer, std::size_t length, bool isWrite);

    IOMedia* m_media;
    IOService* m_client;
    bool m_writable;
    bool m_opened = false;
};

} // namespace qsx::kernel
