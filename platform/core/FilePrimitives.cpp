// Only generic Linux file calls: each primitive makes its call, retries after EINTR, and turns errno
// into Darwin's number before anything else can touch errno.
#include "platform/core/FilePrimitives.h"

#include "platform/core/Errors.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace qsx::files::sys {

namespace {

// The error of the call that just failed; errno is read first, because building the text may
// allocate and allocation may touch errno.
ErrorObject failed(const char* step, const std::string& path)
{
    int error = errno;
    return posixErrorFromLinux(error, std::string(step) + " " + path);
}

// A signal that interrupts a blocking call is no failure of the call: try again.
template <typename F>
auto retry(F call)
{
    // The type follows the call, int or ssize_t, so large byte counts are not narrowed. errno is
    // looked at only after a negative result, since a successful call may leave an old EINTR in
    // it.
    decltype(call()) r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

// Devices, pipes and sockets all come out as Other; callers that need the exact kind must look at
// the type bits in the mode.
FileType typeOf(mode_t mode)
{
    if (S_ISREG(mode))
        return FileType::Regular;
    if (S_ISDIR(mode))
        return FileType::Folder;
    if (S_ISLNK(mode))
        return FileType::SymbolicLink;
    return FileType::Other;
}

FileStatus fromStat(const struct stat& st)
{
    FileStatus s;
    s.type = typeOf(st.st_mode);
    // The whole st_mode is kept, type bits included: makeNode() hands it to mknod, which picks the
    // kind of node from them. The functions that set a mode mask those bits off.
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.links = st.st_nlink;
    // Linux counts st_blocks in units of 512 bytes whatever the file system's block size, so 8
    // blocks are 4096 bytes. A sparse file can have far fewer allocated bytes than its size.
    s.allocatedBytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.rdev = st.st_rdev;
    s.accessSeconds = st.st_atim.tv_sec;
    s.accessNanoseconds = st.st_atim.tv_nsec;
    s.modificationSeconds = st.st_mtim.tv_sec;
    s.modificationNanoseconds = st.st_mtim.tv_nsec;
    return s;
}

int nativeFlags(Access access, Creation creation, OpenFlags flags)
{
    int f = access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
    switch (creation) {
    case Creation::OpenExisting:
        break;
    case Creation::CreateIfMissing:
        f |= O_CREAT;
        break;
    case Creation::CreateNew:
        // O_EXCL makes the check and the creation one step: if the name exists already, even as a
        // dangling symbolic link, the open fails with EEXIST.
        f |= O_CREAT | O_EXCL;
        break;
    case Creation::CreateOrTruncate:
        f |= O_CREAT | O_TRUNC;
        break;
    }
    // This concerns only the last name of the path; links in the folders before it are still
    // followed.
    if (flags & OpenFlags::NoFollow)
        f |= O_NOFOLLOW;
    // Close-on-exec by default: the programs start tools (mount, diskutil) that must not keep files
    // open, or a volume busy.
    if (!(flags & OpenFlags::ChildInherits))
        f |= O_CLOEXEC;
    return f;
}

} // namespace

// The mode counts only when the call creates the file, and the process's umask takes bits away
// from it. A caller that needs exact permissions sets them afterwards with setModeOf().
Result<int> openFile(const std::string& host, Access access, Creation creation, std::uint32_t mode, OpenFlags flags)
{
    const int native = nativeFlags(access, creation, flags);
    int fd = retry([&] { return ::open(host.c_str(), native, static_cast<mode_t>(mode)); });
    if (fd < 0)
        return failed("open", host);
    return fd;
}

Result<int> openFolder(const std::string& host)
{
    // O_DIRECTORY makes the open fail with ENOTDIR when the path is anything but a folder.
    int fd = retry([&] { return ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return failed("open folder", host);
    return fd;
}

void closeFile(int fd)
{
    if (fd >= 0)
        ::close(fd); // never retried: on Linux the descriptor is gone even when close reports EINTR
}

Result<void> closeChecked(int fd, const std::string& host)
{
    // For callers that must hear of write errors reported as late as the close. EINTR counts as
    // success because the descriptor is already released; for the same reason it must not be
    // closed again after an error, when its number may belong to another file.
    if (::close(fd) < 0 && errno != EINTR)
        return failed("close", host);
    return {};
}

// One read, which may return fewer bytes than asked for; zero means the end of the file when size
// is not zero. Callers that need the full amount have to loop.
Result<std::size_t> readSome(int fd, std::uint8_t* buffer, std::size_t size, const std::string& host)
{
    ssize_t n = retry([&] { return ::read(fd, buffer, size); });
    if (n < 0)
        return failed("read", host);
    return static_cast<std::size_t>(n);
}

Result<std::size_t> readSomeAt(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset, const std::string& host)
{
    ssize_t n = retry([&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
    if (n < 0)
        return failed("pread", host);
    return static_cast<std::size_t>(n);
}

Result<void> writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& host)
{
    // A write may take only part of the data: of 10000 bytes it may accept 4096, and the next
    // round starts 4096 bytes further on with 5904 left. A size of zero makes no call. After an
    // error, the parts already written stay in the file.
    while (size > 0) {
        ssize_t n = retry([&] { return ::write(fd, data, size); });
        if (n < 0)
            return failed("write", host);
        if (n == 0) { // should not happen for a regular file; never loop forever
            // A write that returns zero sets no errno, so one is supplied for failed() to read;
            // otherwise it would report whatever an earlier call had left there.
            errno = EIO;
            return failed("write", host);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> readAllAt(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset)
{
    while (size > 0) {
        ssize_t n = retry([&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
        if (n < 0)
            return failed("pread descriptor", std::to_string(fd));
        if (n == 0)
            return posixError(DarwinErrno::kEIO, "pread descriptor " + std::to_string(fd) + ": the file ends first");
        buffer += n;
        size -= static_cast<std::size_t>(n);
        // pread does not move the descriptor's own offset, so the position is advanced by hand;
        // without this, the rest of the buffer would be filled from the same place again.
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void> writeAllAt(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset)
{
    // Same scheme as readAllAt(): pointer, remaining size and offset move together after each
    // partial write. Blocks written before an error remain, so a failure can leave the range half
    // updated.
    while (size > 0) {
        ssize_t n = retry([&] { return ::pwrite(fd, data, size, static_cast<off_t>(offset)); });
        if (n < 0)
            return failed("pwrite descriptor", std::to_string(fd));
        if (n == 0)
            return posixError(DarwinErrno::kEIO, "pwrite descriptor " + std::to_string(fd) + ": no progress");
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void> setSizeOf(int fd, std::uint64_t size, const std::string& host)
{
    // Growing the file adds bytes that read as zero, and shrinking it drops the tail. The
    // descriptor's offset stays where it was, possibly beyond the new end.
    if (retry([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) < 0)
        return failed("ftruncate", host);
    return {};
}

Result<void> syncData(int fd, const std::string& host)
{
    // Flushes the data and the metadata needed to read it back, such as a changed size, but not
    // necessarily the times; syncFile() flushes those too.
    if (retry([&] { return ::fdatasync(fd); }) < 0)
        return failed("fdatasync", host);
    return {};
}

Result<void> syncFile(int fd, const std::string& host)
{
    // This does not guarantee that the file's name has reached the disk: after a creation or a
    // rename, the folder needs its own flush through a descriptor from openFolder().
    if (retry([&] { return ::fsync(fd); }) < 0)
        return failed("fsync", host);
    return {};
}

Result<void> setModeOf(int fd, std::uint32_t mode, const std::string& host)
{
    // The mask keeps the permission, set-ID and sticky bits and drops the file type, so a mode
    // taken from a FileStatus can be passed as it is: 0100644 becomes 0644.
    if (retry([&] { return ::fchmod(fd, static_cast<mode_t>(mode & 07777)); }) < 0)
        return failed("fchmod", host);
    return {};
}

Result<void> setOwnerOf(int fd, std::uint32_t uid, std::uint32_t gid, const std::string& host)
{
    // An id of all one bits leaves that id unchanged. Changing the owner can clear the set-user-ID
    // and set-group-ID bits, so a caller that wants to keep them sets the mode after the owner.
    if (retry([&] { return ::fchown(fd, uid, gid); }) < 0)
        return failed("fchown", host);
    return {};
}

Result<void> touchNow(int fd, const std::string& host)
{
    // A null pointer sets both the access and the modification time to the current time.
    if (retry([&] { return ::futimens(fd, nullptr); }) < 0)
        return failed("set times of", host);
    return {};
}

Result<void> lockExclusive(int fd, const std::string& host)
{
    // Waits without limit, and because of the retry a signal does not end the wait. The lock
    // belongs to the open file description: duplicated and inherited descriptors share it, and it
    // goes when the last of them is closed. It is advisory and binds only those who also take it.
    if (retry([&] { return ::flock(fd, LOCK_EX); }) < 0)
        return failed("lock", host);
    return {};
}

Result<void> lock(int fd, Lock kind, Wait wait, const std::string& host)
{
    // With Wait::No, a lock held elsewhere comes back at once as an error, which the caller has to
    // tell apart from a real failure. Changing a held lock from shared to exclusive is not atomic:
    // another process may get in between.
    const int operation = (kind == Lock::Shared ? LOCK_SH : LOCK_EX) | (wait == Wait::No ? LOCK_NB : 0);
    if (retry([&] { return ::flock(fd, operation); }) < 0)
        return failed("lock", host);
    return {};
}

Result<FileStatus> statusOf(int fd, const std::string& host)
{
    struct stat st;
    if (retry([&] { return ::fstat(fd, &st); }) < 0)
        return failed("fstat", host);
    return fromStat(st);
}

Result<FileStatus> status(const std::string& host, Follow follow)
{
    struct stat st;
    // Without following, a symbolic link is described itself, so a dangling link still has a
    // status; with following, it fails with ENOENT.
    int r = follow == Follow::Links ? retry([&] { return ::stat(host.c_str(), &st); })
                                    : retry([&] { return ::lstat(host.c_str(), &st); });
    if (r < 0)
        return failed(follow == Follow::Links ? "stat" : "lstat", host);
    return fromStat(st);
}

Result<void> makeFolder(const std::string& host, std::uint32_t mode)
{
    if (retry([&] { return ::mkdir(host.c_str(), static_cast<mode_t>(mode)); }) < 0)
        return failed("mkdir", host);
    return {};
}

Result<void> removeFile(const std::string& host)
{
    // A symbolic link is removed itself and its target stays. A file that is still open keeps its
    // contents until the last descriptor is closed.
    if (retry([&] { return ::unlink(host.c_str()); }) < 0)
        return failed("unlink", host);
    return {};
}

Result<void> removeFolder(const std::string& host)
{
    // Removes an empty folder only; the contents have to go first.
    if (retry([&] { return ::rmdir(host.c_str()); }) < 0)
        return failed("rmdir", host);
    return {};
}

Result<void> renameEntry(const std::string& from, const std::string& to)
{
    // An existing file at the destination is replaced in one step, so other processes see either
    // the old file or the new one. Both paths must lie on the same mounted file system, otherwise
    // the call fails with EXDEV.
    if (retry([&] { return ::rename(from.c_str(), to.c_str()); }) < 0)
        return failed("rename", from + " to " + to);
    return {};
}

Result<void> renameNoReplace(const std::string& from, const std::string& to)
{
    // The kernel checks for the destination and renames in one step, which a status() followed by
    // renameEntry() could not do: another process might create the name in between. An existing
    // destination gives EEXIST.
    if (retry([&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE); }) < 0)
        return failed("rename", from + " to " + to);
    return {};
}

Result<void> setOwner(const std::string& host, std::uint32_t uid, std::uint32_t gid, Follow follow)
{
    int r = follow == Follow::Links ? retry([&] { return ::chown(host.c_str(), uid, gid); })
                                    : retry([&] { return ::lchown(host.c_str(), uid, gid); });
    if (r < 0)
        return failed("chown", host);
    return {};
}

Result<void> setMode(const std::string& host, std::uint32_t mode)
{
    // chmod follows symbolic links, so this changes the target's mode, unlike setTimes(), which
    // acts on the link.
    if (retry([&] { return ::chmod(host.c_str(), static_cast<mode_t>(mode & 07777)); }) < 0)
        return failed("chmod", host);
    return {};
}

Result<void> setTimes(const std::string& host, const FileStatus& times)
{
    // The order is fixed by utimensat: access time first, then modification time.
    const timespec ts[2] = { { static_cast<time_t>(times.accessSeconds), static_cast<long>(times.accessNanoseconds) },
        { static_cast<time_t>(times.modificationSeconds), static_cast<long>(times.modificationNanoseconds) } };
    if (retry([&] { return ::utimensat(AT_FDCWD, host.c_str(), ts, AT_SYMLINK_NOFOLLOW); }) < 0)
        return failed("set times of", host);
    return {};
}

Result<std::vector<std::string>> listFolder(const std::string& host)
{
    DIR* d = ::opendir(host.c_str());
    if (!d)
        return failed("open folder", host);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call is what lets the check below tell the two apart.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) {
                // The error is built before closedir, which may overwrite errno. The names
                // gathered so far are dropped, so a caller does not take a partial list for a
                // whole folder.
                ErrorObject error = failed("read folder", host);
                ::closedir(d);
                return error;
            }
            break;
        }
        // The name is copied because the next readdir may reuse the entry. Names come in the file
        // system's order, not sorted.
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(std::move(n));
    }
    ::closedir(d);
    return names;
}

Result<std::string> readLink(const std::string& host)
{
    std::string target(PATH_MAX + 1, '\0');
    ssize_t n = ::readlink(host.c_str(), target.data(), target.size());
    if (n < 0)
        return failed("readlink", host);
    // readlink writes no terminating zero and returns the length, so the string is cut to that;
    // otherwise the unused zeros of the buffer would stay part of the target.
    target.resize(static_cast<std::size_t>(n));
    return target;
}

Result<void> makeSymbolicLink(const std::string& target, const std::string& host)
{
    // The target is stored as given, without checking that it exists; a relative one is resolved
    // from the link's own folder. An existing entry at the new path is an error.
    if (::symlink(target.c_str(), host.c_str()) < 0)
        return failed("symlink", host);
    return {};
}

Result<void> makeHardLink(const std::string& existing, const std::string& host)
{
    // On Linux, link does not follow a symbolic link at the existing path: the new name then
    // refers to the link itself. Both names must be on the same file system.
    if (::link(existing.c_str(), host.c_str()) < 0)
        return failed("link", host);
    return {};
}

Result<void> makeNode(const std::string& host, const FileStatus& like)
{
    if (::mknod(host.c_str(), static_cast<mode_t>(like.mode), static_cast<dev_t>(like.rdev)) < 0)
        return failed("mknod", host);
    return {};
}

Result<void> copyContents(int in, int out, std::uint64_t size, const std::string& host)
{
    std::uint64_t left = size;
    std::vector<std::uint8_t> buffer;
    while (left > 0) {
        // The null offsets make the kernel use and advance the descriptors' own positions, so a
        // switch to plain reads and writes carries on where the range copy stopped. One call may
        // copy less than asked, hence the loop.
        ssize_t n = retry([&] { return ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0); });
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0)
            break; // the file shrank while being copied
        // Plain reads where the file system cannot copy ranges.
        if (buffer.empty())
            buffer.resize(1 << 16);
        ssize_t r = retry([&] { return ::read(in, buffer.data(), buffer.size()); });
        if (r < 0)
            return failed("read", host);
        if (r == 0)
            break;
        QSX_TRY(writeAll(out, buffer.data(), static_cast<std::size_t>(r), host));
        left -= static_cast<std::uint64_t>(r);
    }
    return {};
}

// Works by best effort and returns nothing: an attribute that cannot be read or set is passed over
// and the rest are still tried. The l-forms of the calls act on a symbolic link itself.
void copyExtendedAttributes(const std::string& from, const std::string& to)
{
    ssize_t len = ::llistxattr(from.c_str(), nullptr, 0);
    if (len <= 0)
        return;
    std::string names(static_cast<std::size_t>(len), '\0');
    len = ::llistxattr(from.c_str(), names.data(), names.size());
    // The list is a run of names, each ended by a zero byte. For user.a and user.bc it is 15 bytes
    // long, and i goes from 0 to 7 to 15, where the loop ends.
    for (std::size_t i = 0; len > 0 && i < static_cast<std::size_t>(len);) {
        std::string name(names.c_str() + i);
        i += name.size() + 1;
        ssize_t vlen = ::lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
        if (vlen < 0)
            continue;
        std::string value(static_cast<std::size_t>(vlen), '\0');
        vlen = ::lgetxattr(from.c_str(), name.c_str(), value.data(), value.size());
        if (vlen >= 0)
            (void)::lsetxattr(to.c_str(), name.c_str(), value.data(), static_cast<std::size_t>(vlen), 0);
        // Attributes the process may not set (trusted.*, security.* as a user) stay behind.
    }
}

Result<void> setExtendedAttribute(const std::string& host, const std::string& name, std::string_view value)
{
    // The flags value 0 creates the attribute or replaces an existing one. The length is passed
    // along, so values may contain zero bytes.
    if (retry([&] { return ::setxattr(host.c_str(), name.c_str(), value.data(), value.size(), 0); }) < 0)
        return failed("setxattr", host);
    return {};
}

Result<std::optional<std::string>> extendedAttribute(const std::string& host, const std::string& name)
{
    // The value may change between asking its size and reading it: ask again when it grew.
    for (;;) {
        ssize_t size = retry([&] { return ::getxattr(host.c_str(), name.c_str(), nullptr, 0); });
        if (size < 0) {
            // A missing attribute gives an empty optional, while one that exists with no content
            // gives an empty string; callers can tell them apart.
            if (errno == ENODATA)
                return std::optional<std::string>();
            return failed("getxattr", host);
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        ssize_t read = retry([&] { return ::getxattr(host.c_str(), name.c_str(), value.data(), value.size()); });
        if (read < 0) {
            if (errno == ERANGE)
                continue;
            if (errno == ENODATA)
                return std::optional<std::string>();
            return failed("getxattr", host);
        }
        // The value may also have shrunk since its size was asked; without this cut, zero bytes
        // would trail it.
        value.resize(static_cast<std::size_t>(read));
        return std::optional<std::string>(std::move(value));
    }
}

Result<std::uint64_t> availableBytes(const std::string& host)
{
    struct statvfs st;
    if (retry([&] { return ::statvfs(host.c_str(), &st); }) < 0)
        return failed("statvfs", host);
    // f_bavail leaves out the blocks reserved for privileged processes and is counted in units of
    // f_frsize: 1000 blocks of 4096 bytes give 4096000. The cast comes first so that the product
    // is computed in 64 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

Result<std::uint64_t> availableBytesOf(int fd, const std::string& host)
{
    struct statvfs st;
    if (retry([&] { return ::fstatvfs(fd, &st); }) < 0)
        return failed("fstatvfs", host);
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string canonical(const std::string& host)
{
    // realpath requires a buffer of at least PATH_MAX bytes. When it fails, the path goes back
    // unchanged, so the result is not proof that the path exists.
    char buf[PATH_MAX];
    if (::realpath(host.c_str(), buf))
        return buf;
    return host;
}

// All simulated volumes share one host file system, so st_dev cannot tell a bind mount (host
// libraries, a build tree) from a volume's own folders: the namespace's mount table can.
std::set<std::string> hostMountPoints()
{
    std::set<std::string> points;
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f)
        return points;
    char* line = nullptr;
    std::size_t size = 0;
    // getline allocates the buffer, enlarges it as needed and reuses it for each line, so it is
    // freed once, after the loop.
    while (::getline(&line, &size, f) > 0) {
        // id parent major:minor root mount-point ...; blanks in paths are written as \040.
        std::string field;
        int column = 0;
        // Columns count from 0 and the mount point is column 4: in "29 1 8:2 / /My\040Disk rw" the
        // field collected is "/My Disk". The loop ends at the space after it.
        for (const char* p = line; *p && column <= 4; ++p) {
            if (*p == ' ') {
                ++column;
                continue;
            }
            if (column != 4)
                continue;
            // A backslash and three octal digits stand for one byte: \040 is 0*64 + 4*8 + 0 = 32,
            // a blank. The tests for p[2] and p[3] keep the reads inside the string, and a first
            // digit of at most 3 keeps the value within a byte.
            if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] && p[3]) {
                field.push_back(static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0')));
                p += 3;
            } else {
                field.push_back(*p);
            }
        }
        if (!field.empty())
            points.insert(field);
    }
    std::free(line);
    std::fclose(f);
    return points;
}

std::string randomName()
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char raw[10];
    std::size_t got = 0;
    while (got < sizeof raw) {
        // getrandom may deliver fewer bytes than asked for, so the loop requests only the missing
        // ones.
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            break; // fall back to whatever we have plus the pid and a counter
    }
    static std::atomic<unsigned> counter { 0 };
    std::string s;
    // Each byte picks one of 62 characters, the terminating zero being left out: 200 % 62 is 14,
    // the letter o. Bytes that could not be obtained count as 0 and give the letter a.
    for (std::size_t i = 0; i < sizeof raw; ++i)
        s += kAlphabet[(i < got ? raw[i] : 0) % (sizeof kAlphabet - 1)];
    // The counter makes names differ within the process even when the random part repeats, and
    // being atomic it gives each thread its own number. The process id separates processes running
    // at the same time in one pid namespace.
    s += "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    return s;
}

} // namespace qsx::files::sys
