#include "platform/tools/hdiutil/DiskImage.h"

#include "platform/core/Errors.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/Volume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace qsx::hdiutil {

namespace {

std::uint64_t wholeSectors(std::uint64_t size) { return (size + hfs::kSectorSize - 1) / hfs::kSectorSize * hfs::kSectorSize; }

// An open image file with the attachment lock held; closed (and so unlocked) when it goes.
class LockedImage {
public:
    ~LockedImage()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LockedImage(LockedImage&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size) { }
    LockedImage(const LockedImage&) = delete;
    LockedImage& operator=(const LockedImage&) = delete;

    // Locked exclusively for a change; only opened for a look, which an attached image allows.
    static Result<LockedImage> open(const std::string& path, bool writable)
    {
        LockedImage image(::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY));
        if (image.m_fd < 0)
            return posixErrorFromErrno(path + ": " + darwinStrerror(darwinErrnoFromLinux(errno)));
        struct stat st {};
        if (::fstat(image.m_fd, &st) != 0)
            return posixErrorFromErrno(path + ": cannot read its attributes");
        if (!S_ISREG(st.st_mode))
            return posixError(DarwinErrno::kEIO, path + ": not a disk image");
        // The kernel holds it exclusively while attached.
        if (writable && ::flock(image.m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return posixError(DarwinErrno::kEBUSY, path + ": the image is attached");
            return posixErrorFromErrno(path + ": cannot lock it");
        }
        image.m_size = static_cast<std::uint64_t>(st.st_size);
        return image;
    }

    int fd() const { return m_fd; }
    std::uint64_t size() const { return m_size; }

    Result<void> truncate(std::uint64_t size, const std::string& path)
    {
        if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0)
            return posixErrorFromErrno(path + ": cannot change its size: " + darwinStrerror(darwinErrnoFromLinux(errno)));
        m_size = size;
        return {};
    }

private:
    explicit LockedImage(int fd) : m_fd(fd) { }
    int m_fd = -1;
    std::uint64_t m_size = 0;
};

Result<hfs::ResizeLimits> volumeLimits(const std::string& path)
{
    auto device = hfs::openImageFile(path, false);
    if (!device)
        return posixError(DarwinErrno::kEIO, path + ": not a disk image");
    auto limits = hfs::resizeLimits(**device);
    if (!limits) {
        if (isPosixError(limits.error(), DarwinErrno::kEIO))
            return posixError(DarwinErrno::kEIO, path + ": holds no HFS+ volume");
        return std::move(limits).error();
    }
    return limits;
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace

Result<void> createImage(const NewImage& image)
{
    const std::string& path = image.path;
    // The volume's blocks are counted in 32 bits; its 4096-byte blocks then reach 16 TiB.
    if (image.size > std::uint64_t(0xFFFFFFFFu) * 4096)
        return posixError(DarwinErrno::kEINVAL, "an HFS+ volume holds at most 16 TiB");
    struct stat st {};
    std::optional<LockedImage> existing;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!image.overwrite)
            return posixError(DarwinErrno::kEEXIST, path + ": File exists");
        if (!S_ISREG(st.st_mode))
            return posixError(DarwinErrno::kEEXIST, path + ": exists and is not a file");
        // Held until the new image has replaced it, so that nobody attaches the old one meanwhile.
        auto locked = LockedImage::open(path, true);
        if (!locked)
            return std::move(locked).error();
        existing.emplace(std::move(*locked));
    } else if (errno != ENOENT) {
        return posixErrorFromErrno(path + ": " + darwinStrerror(darwinErrnoFromLinux(errno)));
    }

    const std::filesystem::path target(path);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    std::string temporary = folder + "/." + target.filename().string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return posixErrorFromErrno(folder + ": cannot make a file there: " + darwinStrerror(darwinErrnoFromLinux(errno)));
    auto made = [&]() -> Result<void> {
        if (::ftruncate(fd, static_cast<off_t>(wholeSectors(image.size))) != 0)
            return posixErrorFromErrno("no room for an image of " + std::to_string(image.size) + " bytes: "
                + darwinStrerror(darwinErrnoFromLinux(errno)));
        {
            auto device = hfs::openImageFile(temporary, true);
            if (!device)
                return std::move(device).error();
            hfs::FormatOptions options;
            options.volumeName = image.volumeName;
            options.rootOwner = image.rootOwner;
            options.rootGroup = image.rootGroup;
            options.rootMode = image.rootMode;
            QSX_TRY(hfs::format(**device, options));
        }
        if (::fchmod(fd, 0644 & ~currentUmask()) != 0 || ::fsync(fd) != 0)
            return posixErrorFromErrno(temporary + ": cannot finish the image");
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            return posixErrorFromErrno(path + ": " + darwinStrerror(darwinErrnoFromLinux(errno)));
        return {};
    }();
    ::close(fd);
    if (!made)
        ::unlink(temporary.c_str());
    return made;
}

Result<ImageLimits> imageLimits(const std::string& path)
{
    auto image = LockedImage::open(path, false);
    if (!image)
        return std::move(image).error();
    auto volume = volumeLimits(path);
    if (!volume)
        return std::move(volume).error();
    ImageLimits limits { volume->minimum, image->size(), volume->maximum };
    struct statvfs fs {};
    if (::fstatvfs(image->fd(), &fs) == 0) {
        const std::uint64_t room = std::uint64_t(fs.f_bavail) * fs.f_frsize / hfs::kSectorSize * hfs::kSectorSize;
        limits.maximum = std::min(limits.maximum, limits.current + room);
    }
    limits.maximum = std::max(limits.maximum, limits.current);
    return limits;
}

Result<void> resizeImage(const std::string& path, std::uint64_t requested)
{
    auto image = LockedImage::open(path, true);
    if (!image)
        return std::move(image).error();
    const std::uint64_t size = wholeSectors(requested);
    const std::uint64_t oldSize = image->size();
    auto limits = volumeLimits(path);
    if (!limits)
        return std::move(limits).error();
    // Checked at the size it has: the resize trusts the bitmap, and a damaged one would have it write
    // over live blocks.
    {
        auto device = hfs::openImageFile(path, false);
        if (!device)
            return std::move(device).error();
        if (auto problems = hfs::verify(**device); !problems.empty())
            return posixError(DarwinErrno::kEIO, path + ": the volume needs repair: " + problems.front());
    }
    if (size < limits->minimum)
        return posixError(DarwinErrno::kENOSPC, "the volume needs at least " + std::to_string(limits->minimum) + " bytes");
    if (size > limits->maximum)
        return posixError(DarwinErrno::kEINVAL, "the volume cannot be larger than " + std::to_string(limits->maximum) + " bytes");
    if (size == oldSize)
        return {};
    if (size > oldSize)
        QSX_TRY(image->truncate(size, path));
    auto resized = [&]() -> Result<void> {
        auto device = hfs::openImageFile(path, true);
        if (!device)
            return std::move(device).error();
        return hfs::resize(**device, size);
    }();
    if (!resized) {
        if (size > oldSize)
            (void)image->truncate(oldSize, path);
        return resized;
    }
    if (size < oldSize)
        QSX_TRY(image->truncate(size, path));
    if (::fsync(image->fd()) != 0)
        return posixErrorFromErrno(path + ": cannot write it out");
    return {};
}

} // namespace qsx::hdiutil
