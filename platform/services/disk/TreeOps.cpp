/*
 * Copies and deletes whole folder trees on the host, treating mount points as borders. Copying
 * merges the caller's skip set with the host's mount table and walks the source depth first;
 * folder metadata is gathered on the way and applied once the contents are in place. Deleting
 * reads the same table and refuses to remove a mount point. Failures travel as errno until fail()
 * wraps them, so it has to run before another call can change errno.
 */
#include "platform/services/disk/TreeOps.h"

#include "platform/core/Errors.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qsx::disk::tree {
namespace {

ErrorObject fail(const std::string& what, const std::string& path)
{
    return posixErrorFromErrno(what + " " + path);
}

// Collects the names and closes the folder before returning, so a recursive caller holds no open
// handle per level and can delete entries without disturbing the listing. err is 0 or the errno of
// opendir().
std::vector<std::string> entries(const std::string& dir, int& err)
{
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        err = errno;
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            out.push_back(n);
    }
    ::closedir(d);
    err = 0;
    return out;
}

// Best effort: an attribute that cannot be read or set is passed over and nothing is reported. The
// l-calls act on a symbolic link itself, not on its target.
void copyXattrs(const std::string& from, const std::string& to)
{
    ssize_t len = ::llistxattr(from.c_str(), nullptr, 0);
    if (len <= 0)
        return;
    std::string names(static_cast<std::size_t>(len), '\0');
    len = ::llistxattr(from.c_str(), names.data(), names.size());
    // The list is names ended by NULs: for "user.a" and "user.bc" it is 15 bytes long and i goes
    // 0, 7, 15.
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

// Owner first, because changing it can clear the set-user-ID and set-group-ID bits that chmod()
// then restores. A link gets no chmod(), which would follow it to the target.
void copyMeta(const std::string& to, const struct stat& st, bool link)
{
    if (::lchown(to.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        // nothing else can be done about an owner that cannot be set
    }
    if (!link)
        (void)::chmod(to.c_str(), st.st_mode & 07777);
    const timespec times[2] = { st.st_atim, st.st_mtim };
    (void)::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

Result<void> copyFile(const std::string& from, const std::string& to, const struct stat& st)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return fail("open", from);
    // O_EXCL refuses an existing file, and mode 0600 keeps other users out until copyMeta() sets
    // the real mode.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        auto e = fail("create", to);
        ::close(in);
        return e;
    }
    off_t left = st.st_size;
    std::vector<char> buf;
    while (left > 0) {
        // With null offsets both descriptors' own positions advance, so the next round, or the
        // read() fallback below, goes on exactly where the last step stopped.
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
        if (n > 0) {
            left -= n;
            continue;
        }
        if (n == 0)
            break;
        // Fall back to plain reads where the file system cannot copy ranges.
        if (buf.empty())
            buf.resize(1 << 16);
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r <= 0)
            break;
        if (::write(out, buf.data(), static_cast<std::size_t>(r)) != r) {
            auto e = fail("write", to);
            ::close(in);
            ::close(out);
            return e;
        }
        left -= r;
    }
    ::close(in);
    // Some file systems report a failed write only at close.
    if (::close(out) != 0)
        return fail("close", to);
    return {};
}

// State of one copy. skip is a reference, so the set must outlive the Copier; links maps device
// and inode to the first copy of a file with several names. canonicalFrom is extended by plain
// joining and stays canonical because run() does not descend through symbolic links.
struct Copier {
    const std::set<std::string>& skip;
    std::map<std::pair<dev_t, ino_t>, std::string> links;
    std::vector<std::pair<std::string, struct stat>> dirs; // metadata set after the contents

    Result<void> run(const std::string& from, const std::string& to, const std::string& canonicalFrom)
    {
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0)
            return fail("lstat", from);
        if (S_ISDIR(st.st_mode)) {
            // Made with 0700 whatever the source mode, so that a read-only folder can still be
            // filled.
            if (::mkdir(to.c_str(), 0700) != 0)
                return fail("mkdir", to);
            dirs.emplace_back(to, st);
            if (skip.count(canonicalFrom))
                return {};
            int err = 0;
            auto names = entries(from, err);
            if (err) {
                errno = err;
                return fail("read folder", from);
            }
            for (const auto& n : names)
                QSX_TRY(run(from + "/" + n, to + "/" + n, canonicalFrom + "/" + n));
            copyXattrs(from, to);
            return {};
        }
        // The first name met is copied and remembered; a later one becomes a hard link to that
        // copy and so shares its metadata, with nothing more to set.
        if (st.st_nlink > 1 && !S_ISDIR(st.st_mode)) {
            auto key = std::make_pair(st.st_dev, st.st_ino);
            if (auto it = links.find(key); it != links.end()) {
                if (::link(it->second.c_str(), to.c_str()) != 0)
                    return fail("link", to);
                return {};
            }
            links[key] = to;
        }
        if (S_ISLNK(st.st_mode)) {
            // Some file systems report size 0 for a link, hence PATH_MAX. readlink() adds no NUL
            // and returns the length, to which the target is then cut.
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
            ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
            if (n < 0)
                return fail("readlink", from);
            target.resize(static_cast<std::size_t>(n));
            if (::symlink(target.c_str(), to.c_str()) != 0)
                return fail("symlink", to);
        } else if (S_ISREG(st.st_mode)) {
            QSX_TRY(copyFile(from, to, st));
        } else if (::mknod(to.c_str(), st.st_mode, st.st_rdev) != 0) {
            return fail("mknod", to);
        }
        copyXattrs(from, to);
        copyMeta(to, st, S_ISLNK(st.st_mode));
        return {};
    }
};

} // namespace

std::string canonical(const std::string& path)
{
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf))
        return buf;
    return path;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Every mount point of this process's namespace. All simulated volumes share one host file system,
// so st_dev cannot tell a bind mount (host libraries, a build tree) from the volume's own folders.
static std::set<std::string> hostMountPoints()
{
    std::set<std::string> points;
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f)
        return points;
    char* line = nullptr;
    std::size_t size = 0;
    while (::getline(&line, &size, f) > 0) {
        // id parent major:minor root mount-point ...; blanks in paths are written as \040.
        std::string field;
        int column = 0;
        for (const char* p = line; *p && column <= 4; ++p) {
            if (*p == ' ') {
                ++column;
                continue;
            }
            if (column != 4)
                continue;
            // Decodes an octal escape: \040 is 0 * 64 + 4 * 8 + 0 = 32, a blank. The first digit
            // stops at 3 because a byte ends at 255, and p += 3 with the loop's own step passes
            // all four characters.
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

Result<void> copy(const std::string& from, const std::string& to, const std::set<std::string>& skip)
{
    // The root itself is never skipped, only mount points inside it: other volumes' and the host's.
    std::set<std::string> inner = skip;
    inner.merge(hostMountPoints());
    const std::string root = canonical(from);
    inner.erase(root);
    Copier copier { inner, {}, {} };
    auto r = copier.run(from, to, root);
    // Folders were recorded parent first, so backwards a child comes before its parent, whose
    // final mode might bar the way to it. This waits until now because creating entries changes a
    // folder's modification time. It also runs after a failed walk, for the folders made so far.
    for (auto it = copier.dirs.rbegin(); it != copier.dirs.rend(); ++it)
        copyMeta(it->first, it->second, false);
    return r;
}

// Works depth first and stops at the first failure; what was already deleted stays deleted. A
// symbolic link to a folder is unlinked, not entered, because lstat() describes the link. A folder
// is set to 0700 before it is read, so that read-only ones can be emptied.
static Result<void> removeTree(const std::string& path, const std::set<std::string>& mountPoints)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Result<void>() : fail("lstat", path);
    if (S_ISDIR(st.st_mode)) {
        // Never delete through a mount point: it holds another volume's or the host's files.
        if (mountPoints.count(canonical(path))) {
            errno = EBUSY;
            return fail("remove a mount point", path);
        }
        (void)::chmod(path.c_str(), 0700);
        int err = 0;
        for (const auto& n : entries(path, err))
            QSX_TRY(removeTree(path + "/" + n, mountPoints));
        if (err) {
            errno = err;
            return fail("read folder", path);
        }
        if (::rmdir(path.c_str()) != 0)
            return fail("rmdir", path);
        return {};
    }
    if (::unlink(path.c_str()) != 0)
        return fail("unlink", path);
    return {};
}

Result<void> remove(const std::string& path)
{
    return removeTree(path, hostMountPoints());
}

} // namespace qsx::disk::tree
