// Image files as block devices: positional reads and writes at the window's offset, which are safe
// from several threads at once without a lock because neither moves a shared file position.
#include "platform/hfs/BlockDevice.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"

namespace qsx::hfs {

namespace {

// Presents a window of a host file as a block device: callers use offsets from the window's start,
// which are checked against its length and then shifted by its place in the file. Opening proves
// that the window lies inside a regular file, and the object keeps the descriptor and the bounds
// unchanged for its lifetime. Creating an image is a separate step that only sets the file's size.
class ImageFile final : public BlockDevice {
public:
    // The bounds are taken as given; openImageFile() checks them first.
    ImageFile(FileDescriptor file, bool writable, std::uint64_t offset, std::uint64_t length)
        : m_file(std::move(file)), m_writable(writable), m_offset(offset), m_length(length)
    {
    }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // The window's length, which can be less than the file's.
    std::uint64_t size() const override { return m_length; }

    Result<void> read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        // The check must come before m_offset is added, since it bounds the offset within the
        // window.
        QSX_TRY(checkRange(offset, length));
        // EIO where the file became shorter than the window it was opened with.
        return files::readAt(m_file, m_offset + offset, std::span(static_cast<std::uint8_t*>(buffer), length));
    }

    Result<void> write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        // Refused here even for an empty or out-of-range transfer.
        if (!m_writable)
            return posixError(DarwinErrno::kEROFS, "image file: opened read-only");
        QSX_TRY(checkRange(offset, length));
        return files::writeAt(m_file, m_offset + offset, std::span(static_cast<const std::uint8_t*>(buffer), length));
    }

    Result<void> flush() override
    {
        // Nothing can have been written through this object, so a flush succeeds without touching
        // the file.
        if (!m_writable)
            return {};
        return files::sync(m_file, files::Sync::Data);
    }

private:
    // In a window of 4096 bytes, 100 bytes at 4000 are refused because only 96 remain; zero bytes
    // at 4096 pass.
    Result<void> checkRange(std::uint64_t offset, std::size_t length) const
    {
        // Written so that no sum can wrap around.
        if (offset > m_length || length > m_length - offset)
            return posixError(DarwinErrno::kEINVAL, "image file: transfer outside the device");
        return {};
    }

    const FileDescriptor m_file;
    const bool m_writable;
    const std::uint64_t m_offset;
    const std::uint64_t m_length;
};

} // namespace

Result<std::unique_ptr<BlockDevice>> openImageFile(const std::string& hostPath, bool writable,
    std::uint64_t offset, std::uint64_t length)
{
    QSX_TRY_ASSIGN(auto file, files::openFile(files::HostPath { hostPath }, writable ? files::Access::ReadWrite : files::Access::Read,
        files::Creation::OpenExisting));
    QSX_TRY_ASSIGN(auto st, files::status(file));
    const std::uint64_t fileSize = st.size;
    if (st.type != files::FileType::Regular || offset > fileSize || length > fileSize - offset)
        return posixError(DarwinErrno::kEINVAL, "image file: the window does not lie inside " + hostPath);
    // Zero asks for everything from the offset to the end of the file; at the very end that gives
    // an empty device.
    if (length == 0)
        length = fileSize - offset;
    return std::unique_ptr<BlockDevice>(new ImageFile(std::move(file), writable, offset, length));
}

Result<void> createImageFile(const std::string& hostPath, std::uint64_t size)
{
    // An existing file at this path loses its contents.
    QSX_TRY_ASSIGN(auto file, files::openFile(files::HostPath { hostPath }, files::Access::ReadWrite, files::Creation::CreateOrTruncate, 0644));
    return files::setSize(file, size);
}

} // namespace qsx::hfs
