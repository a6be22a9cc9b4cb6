// Image files as block devices: pread/pwrite at the window's offset, which are safe from several
// threads at once without a lock because neither moves a shared file position.
#include "platform/hfs/BlockDevice.h"

#include "platform/core/Errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qsx::hfs {

namespace {

class ImageFile final : public BlockDevice {
public:
    ImageFile(int fd, bool writable, std::uint64_t offset, std::uint64_t length)
        : m_fd(fd), m_writable(writable), m_offset(offset), m_length(length)
    {
    }
    ~ImageFile() override { ::close(m_fd); }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    std::uint64_t size() const override { return m_length; }

    Result<void> read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        QSX_TRY(checkRange(offset, length));
        auto* bytes = static_cast<char*>(buffer);
        std::size_t done = 0;
        while (done < length) {
            ssize_t n = ::pread(m_fd, bytes + done, length - done, static_cast<off_t>(m_offset + offset + done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return posixErrorFromErrno("image file: read failed");
            }
            // The file became shorter than the window it was opened with.
            if (n == 0)
                return posixError(DarwinErrno::kEIO, "image file: read past the end of the file");
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    Result<void> write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        if (!m_writable)
            return posixError(DarwinErrno::kEROFS, "image file: opened read-only");
        QSX_TRY(checkRange(offset, length));
        const auto* bytes = static_cast<const char*>(buffer);
        std::size_t done = 0;
        while (done < length) {
            ssize_t n = ::pwrite(m_fd, bytes + done, length - done, static_cast<off_t>(m_offset + offset + done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return posixErrorFromErrno("image file: write failed");
            }
            if (n == 0)
                return posixError(DarwinErrno::kEIO, "image file: write made no progress");
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    Result<void> flush() override
    {
        if (!m_writable)
            return {};
        if (::fdatasync(m_fd) != 0)
            return posixErrorFromErrno("image file: fdatasync failed");
        return {};
    }

private:
    Result<void> checkRange(std::uint64_t offset, std::size_t length) const
    {
        // Written so that no sum can wrap around.
        if (offset > m_length || length > m_length - offset)
            return posixError(DarwinErrno::kEINVAL, "image file: transfer outside the device");
        return {};
    }

    const int m_fd;
    const bool m_writable;
    const std::uint64_t m_offset;
    const std::uint64_t m_length;
};

} // namespace

Result<std::unique_ptr<BlockDevice>> openImageFile(const std::string& hostPath, bool writable,
    std::uint64_t offset, std::uint64_t length)
{
    int fd = ::open(hostPath.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return posixErrorFromErrno("image file: cannot open " + hostPath);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        auto error = posixErrorFromErrno("image file: cannot stat " + hostPath);
        ::close(fd);
        return error;
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || offset > fileSize || length > fileSize - offset) {
        ::close(fd);
        return posixError(DarwinErrno::kEINVAL, "image file: the window does not lie inside " + hostPath);
    }
    if (length == 0)
        length = fileSize - offset;
    return std::unique_ptr<BlockDevice>(new ImageFile(fd, writable, offset, length));
}

Result<void> createImageFile(const std::string& hostPath, std::uint64_t size)
{
    int fd = ::open(hostPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return posixErrorFromErrno("image file: cannot create " + hostPath);
    Result<void> result;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        result = posixErrorFromErrno("image file: cannot size " + hostPath);
    ::close(fd);
    return result;
}

} // namespace qsx::hfs
