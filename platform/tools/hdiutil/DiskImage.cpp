/*
 * Creates, measures and resizes raw image files that hold an HFS+ volume. Creation formats a
 * temporary file beside the target and renames it into place as the last step. Resizing and
 * overwriting hold an exclusive lock on the existing image for the whole operation, while reading
 * the limits only opens it. A resize has to keep the file at least as long as the volume in it, so
 * the order of changing file and volume depends on the direction. Failures come back as POSIX
 * errors, mostly with the path in the text.
 */
#include "platform/tools/hdiutil/DiskImage.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/Volume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace qsx::hdiutil {

namespace {

// Rounds up to a sector boundary: with 512-byte sectors, 1000 becomes 1024, 1024 stays as it is
// and 0 stays 0.
std::uint64_t wholeSectors(std::uint64_t size) { return (size + hfs::kSectorSize - 1) / hfs::kSectorSize * hfs::kSectorSize; }

// The error as hdiutil says it: its Darwin code, the path and the code's text.
ErrorObject failure(const ErrorObject& error, const std::string& what)
{
    return posixError(static_cast<DarwinErrno>(error.code), what + ": " + darwinStrerror(static_cast<int>(error.code)));
}

// An open image file with the attachment lock held; closed (and so unlocked) when it goes.
class LockedImage {
public:
    // Move-only, so a single object owns the descriptor and with it the lock.
    LockedImage(LockedImage&& other) noexcept = default;
    LockedImage(const LockedImage&) = delete;
    LockedImage& operator=(const LockedImage&) = delete;

    // Locked exclusively for a change; only opened for a look, which an attached image allows.
    static Result<LockedImage> open(const std::string& path, bool writable)
    {
        auto file = files::openFile(files::HostPath { path }, writable ? files::Access::ReadWrite : files::Access::Read,
            files::Creation::OpenExisting);
        if (!file)
            return failure(file.error(), path);
        LockedImage image(std::move(*file));
        // Asked of the open descriptor, not the path, so the answer is about the very file that
        // gets locked, even if the path is replaced meanwhile.
        auto st = files::status(image.m_file);
        if (!st)
            return posixError(static_cast<DarwinErrno>(st.error().code), path + ": cannot read its attributes");
        if (st->type != files::FileType::Regular)
            return posixError(DarwinErrno::kEIO, path + ": not a disk image");
        // The kernel holds it exclusively while attached.
        if (writable) {
            // Does not wait for the lock: a holder shows up at once as EWOULDBLOCK, which is
            // reported as EBUSY. Other lock errors keep their own code.
            if (auto locked = files::lock(image.m_file, files::Lock::Exclusive, files::Wait::No); !locked) {
                if (isPosixError(locked.error(), DarwinErrno::kEWOULDBLOCK))
                    return posixError(DarwinErrno::kEBUSY, path + ": the image is attached");
                return posixError(static_cast<DarwinErrno>(locked.error().code), path + ": cannot lock it");
            }
        }
        image.m_size = st->size;
        return image;
    }

    const FileDescriptor& file() const { return m_file; }
    std::uint64_t size() const { return m_size; }

    Result<void> truncate(std::uint64_t size, const std::string& path)
    {
        if (auto sized = files::setSize(m_file, size); !sized)
            return failure(sized.error(), path + ": cannot change its size");
        // Updated only after the file has changed, so size() keeps the old length when setSize
        // fails.
        m_size = size;
        return {};
    }

private:
    explicit LockedImage(FileDescriptor file) : m_file(std::move(file)) { }
    FileDescriptor m_file;
    std::uint64_t m_size = 0;
};

Result<hfs::ResizeLimits> volumeLimits(const std::string& path)
{
    auto device = hfs::openImageFile(path, false);
    if (!device)
        return posixError(DarwinErrno::kEIO, path + ": not a disk image");
    auto limits = hfs::resizeLimits(**device);
    // Only EIO is reworded as a missing HFS+ volume; other errors pass through unchanged.
    if (!limits) {
        if (isPosixError(limits.error(), DarwinErrno::kEIO))
            return posixError(DarwinErrno::kEIO, path + ": holds no HFS+ volume");
        return std::move(limits).error();
    }
    return limits;
}

mode_t currentUmask()
{
    // umask() tells the old mask only by setting a new one, so it is set to 0 and put straight
    // back.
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
    // Filled only when an existing image is being overwritten. It lives at function scope so that
    // the lock outlasts the rename.
    std::optional<LockedImage> existing;
    // Links are not followed, so a symbolic link at the path is refused as not a file, even with
    // overwrite set.
    if (auto st = files::status(files::HostPath { path }, files::Follow::NotLinks); st) {
        if (!image.overwrite)
            return posixError(DarwinErrno::kEEXIST, path + ": File exists");
        if (st->type != files::FileType::Regular)
            return posixError(DarwinErrno::kEEXIST, path + ": exists and is not a file");
        // Held until the new image has replaced it, so that nobody attaches the old one meanwhile.
        QSX_TRY_ASSIGN(auto locked, LockedImage::open(path, true));
        // Only ENOENT lets creation go on; after any other error it is unknown what is at the
        // path.
        existing.emplace(std::move(locked));
    } else if (!isPosixError(st.error(), DarwinErrno::kENOENT)) {
        return failure(st.error(), path);
    }

    // "a.dmg" gives folder "." and name "a.dmg", "/a.dmg" gives "/" and "a.dmg", and "/x/a.dmg"
    // gives "/x" and "a.dmg".
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A file of our own beside the target, made exclusively; a name another run holds is passed over.
    files::HostPath temporary;
    FileDescriptor fd;
    for (int attempt = 0;; ++attempt) {
        // In the target's own folder, so that the final rename stays within one file system. For
        // "a.dmg" in process 4711 the first name tried is ".a.dmg.4711-0".
        temporary.path = folder + "/." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        auto created = files::openFile(temporary, files::Access::ReadWrite, files::Creation::CreateNew, 0600);
        if (created) {
            fd = std::move(*created);
            break;
        }
        // Only a taken name leads to another try, and the one numbered 100 is the last.
        if (!isPosixError(created.error(), DarwinErrno::kEEXIST) || attempt == 100)
            return failure(created.error(), folder + ": cannot make a file there");
    }
    // A lambda, so that each early return inside it still reaches the cleanup below.
    auto made = [&]() -> Result<void> {
        if (auto sized = files::setSize(fd, wholeSectors(image.size)); !sized)
            return failure(sized.error(), "no room for an image of " + std::to_string(image.size) + " bytes");
        {
            // The inner block closes the device before the mode is set and the file is synced and
            // renamed.
            QSX_TRY_ASSIGN(auto device, hfs::openImageFile(temporary.path, true));
            hfs::FormatOptions options;
            options.volumeName = image.volumeName;
            options.rootOwner = image.rootOwner;
            options.rootGroup = image.rootGroup;
            options.rootMode = image.rootMode;
            QSX_TRY(hfs::format(*device, options));
        }
        // The file was made with 0600 and gets its usual mode only once formatted: a umask of 027
        // turns 0644 into 0640.
        auto finished = files::setMode(temporary, 0644 & ~currentUmask());
        // Synced before the rename, so the target name is not given to an image whose data is
        // still unwritten.
        if (finished)
            finished = files::sync(fd);
        if (!finished)
            return posixError(static_cast<DarwinErrno>(finished.error().code), temporary.path + ": cannot finish the image");
        if (auto moved = files::renameItem(temporary, files::HostPath { path }); !moved)
            return failure(moved.error(), path);
        return {};
    }();
    fd = {};
    // The removal's own result is dropped, so the caller sees the error that stopped the creation.
    if (!made)
        (void)files::removeFile(temporary);
    return made;
}

Result<ImageLimits> imageLimits(const std::string& path)
{
    // Opened for reading and without the lock, so the limits can be asked for while the image is
    // attached.
    QSX_TRY_ASSIGN(auto image, LockedImage::open(path, false));
    QSX_TRY_ASSIGN(auto volume, volumeLimits(path));
    ImageLimits limits { volume.minimum, image.size(), volume.maximum };
    // Growth is also bounded by the free space, rounded down to whole sectors. If that cannot be
    // read, the volume's own maximum stands.
    if (auto available = files::freeSpace(image.file()); available) {
        const std::uint64_t room = *available / hfs::kSectorSize * hfs::kSectorSize;
        limits.maximum = std::min(limits.maximum, limits.current + room);
    }
    // The maximum never drops below the present size, even where the volume's own limit is
    // smaller.
    limits.maximum = std::max(limits.maximum, limits.current);
    return limits;
}

// Growing lengthens the file first and then the volume; shrinking goes the other way round, so the
// volume never extends past the end of its file.
Result<void> resizeImage(const std::string& path, std::uint64_t requested)
{
    QSX_TRY_ASSIGN(auto image, LockedImage::open(path, true));
    const std::uint64_t size = wholeSectors(requested);
    const std::uint64_t oldSize = image.size();
    // Both the limits and the check below come before the first write, so a refused request leaves
    // the image untouched.
    QSX_TRY_ASSIGN(auto limits, volumeLimits(path));
    // Checked at the size it has: the resize trusts the bitmap, and a damaged one would have it write
    // over live blocks.
    {
        QSX_TRY_ASSIGN(auto device, hfs::openImageFile(path, false));
        if (auto problems = hfs::verify(*device); !problems.empty())
            return posixError(DarwinErrno::kEIO, path + ": the volume needs repair: " + problems.front());
    }
    if (size < limits.minimum)
        return posixError(DarwinErrno::kENOSPC, "the volume needs at least " + std::to_string(limits.minimum) + " bytes");
    if (size > limits.maximum)
        return posixError(DarwinErrno::kEINVAL, "the volume cannot be larger than " + std::to_string(limits.maximum) + " bytes");
    // Compared after rounding, so a request within the last sector of the present size changes
    // nothing and succeeds.
    if (size == oldSize)
        return {};
    if (size > oldSize)
        QSX_TRY(image.truncate(size, path));
    auto resized = [&]() -> Result<void> {
        QSX_TRY_ASSIGN(auto device, hfs::openImageFile(path, true));
        return hfs::resize(*device, size);
    }();
    if (!resized) {
        // A failed growth puts the old length back. A failed shrink has not touched the length
        // yet, so there is nothing to undo.
        if (size > oldSize)
            (void)image.truncate(oldSize, path);
        return resized;
    }
    // The tail is cut off only now that the volume has been resized to fit in front of it.
    if (size < oldSize)
        QSX_TRY(image.truncate(size, path));
    if (auto synced = files::sync(image.file()); !synced)
        return posixError(static_cast<DarwinErrno>(synced.error().code), path + ": cannot write it out");
    return {};
}

} // namespace qsx::hdiutil
