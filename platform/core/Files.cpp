// The portable part of the file-system layer: Mac paths, accounts, volumes and trees, all built from
// the primitives of FilePrimitives.cpp (atomic replacement is in FileReplacement.cpp).
#include "platform/core/Files.h"

#include "platform/core/Errors.h"
#include "platform/core/FilePrimitives.h"
#include "platform/core/PathMapper.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <signal.h>
#include <string_view>
#include <unistd.h>
#include <vector>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

namespace qsx::files {

namespace sys {

// Works on the text alone and looks nothing up: "/a/b" gives "/a", "/a" gives "/", and "a" gives
// ".". Both "/" and "." are their own parents, which loops that climb with it must use as their
// stop.
std::string parentOf(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// With parentOf it splits a path at its last slash. "/a/b" gives "b" and a bare "b" gives itself,
// but a path ending in a slash gives an empty name.
std::string nameOf(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace sys

using sys::nameOf;
using sys::parentOf;

namespace {

Result<std::string> hostOf(const std::string& macPath) { return PathMapper::map(macPath); }

// Guards s_accountResolver. It is held just long enough to copy or replace the function, never
// while the function runs.
std::mutex s_accountsMutex;
AccountResolver s_accountResolver;

// Asks the installed resolver for an account's number. Without a resolver the account counts as
// unknown, the same answer as for a name the resolver does not have.
std::optional<std::uint32_t> resolvedAccount(AccountKind kind, const std::string& name)
{
    AccountResolver resolver;
    {
        // The copy lets the resolver run outside the lock, so a slow one does not block other
        // threads and one that calls setAccountResolver does not deadlock.
        std::lock_guard lock(s_accountsMutex);
        resolver = s_accountResolver;
    }
    return resolver ? resolver(kind, name) : std::nullopt;
}

// The fixed accounts every Mac has, with the same numbers in the directory service; then the
// directory's own.
std::optional<std::uint32_t> userId(const std::string& name)
{
    // Answered before the resolver is asked, so these names work when none is installed and a
    // resolver cannot give them other numbers.
    if (name == "root")
        return 0;
    if (name == "daemon")
        return 1;
    return resolvedAccount(AccountKind::User, name);
}

std::optional<std::uint32_t> groupId(const std::string& name)
{
    // Built once on first use and only read after that, so lookups from several threads need no
    // lock.
    static const std::map<std::string, std::uint32_t> kGroups { { "wheel", 0 }, { "daemon", 1 }, { "staff", 20 }, { "admin", 80 } };
    auto it = kGroups.find(name);
    if (it == kGroups.end())
        return resolvedAccount(AccountKind::Group, name);
    return it->second;
}

// Resolves both names before touching the entry, so an unknown account changes nothing.
Result<void> applyAttributes(const std::string& host, const Ownership& ownership, std::uint32_t mode)
{
    auto uid = userId(ownership.owner);
    auto gid = groupId(ownership.group);
    if (!uid || !gid)
        return posixError(DarwinErrno::kEINVAL, "unknown account " + ownership.owner + ":" + ownership.group);
    // The owner goes before the mode: a change of owner can clear the set-user-ID and set-group-ID
    // bits, and a wider mode must not apply while the entry still has the wrong owner.
    QSX_TRY(sys::setOwner(host, *uid, *gid, Follow::Links));
    return sys::setMode(host, mode);
}

// ---- volumes ----

std::mutex s_volumesMutex;
// Guarded by s_volumesMutex together with s_freeSpace. When empty, the host's mount table is the
// sole source of boundaries.
MountedVolumes s_mountedVolumes;
std::map<std::string, std::uint64_t> s_freeSpace; // normalised Mac mount point -> bytes

// Canonical host paths of every volume boundary the process can know of.
std::set<std::string> volumeBoundaries()
{
    // The host's mount points are the base; the volumes from s_mountedVolumes are added to them as
    // canonical host paths, so that both kinds can be compared as text.
    std::set<std::string> boundaries = sys::hostMountPoints();
    MountedVolumes mounted;
    {
        // Copied under the lock and called after it is released, so the callback may itself use
        // functions that take s_volumesMutex.
        std::lock_guard lock(s_volumesMutex);
        mounted = s_mountedVolumes;
    }
    if (!mounted)
        return boundaries;
    // Without an answer from the disk world the host's own mount table still holds.
    if (auto points = mounted())
        for (const auto& mac : *points)
            if (auto host = hostOf(mac))
                boundaries.insert(sys::canonical(*host));
    return boundaries;
}

std::string volumeOf(const std::string& canon, const std::set<std::string>& boundaries)
{
    return volumeBoundaryOf(canon, boundaries);
}

// The canonical host path of an entry: its folder resolved, its own name kept (a link is not followed).
std::string canonicalEntry(const std::string& host)
{
    // For a link "l" in "/a" that points to "/b", this gives "/a/l" and not "/b", so a rename or
    // removal is judged by where the link itself lies. The root is treated apart because joining
    // it with "/" would give "//l".
    const std::string parent = sys::canonical(parentOf(host));
    return parent == "/" ? "/" + nameOf(host) : parent + "/" + nameOf(host);
}

// ---- trees ----

Result<void> removeBelow(const std::string& path, const std::set<std::string>& mountPoints);

// How often one entry is copied afresh when it vanished and its name was taken again meanwhile.
constexpr int kCopyAttempts = 5;

// Whether `path` is gone now.
bool vanished(const std::string& path)
{
    // Only ENOENT counts as gone. An entry that cannot be examined for another reason counts as
    // present, and so does a link whose target is missing.
    auto st = sys::status(path, Follow::NotLinks);
    return !st && isPosixError(st.error(), DarwinErrno::kENOENT);
}

// The state of one recursive copy. After run(), whether it succeeded or not, the caller must go
// through folders from back to front and call copyAttributes; run() itself leaves each folder it
// made at mode 0700.
struct Copier {
    // Canonical source paths of folders that are made but not filled. It is a reference, so the
    // caller's set must outlive the copier.
    const std::set<std::string>& skip;
    // Maps device and inode of a source file with several names to the path of its first copy. The
    // device is part of the key because inode numbers are unique only within one file system.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> links;
    std::vector<std::pair<std::string, FileStatus>> folders; // attributes set after the contents

    // Best effort: failures are ignored and do not fail the copy. The mode follows the owner
    // because changing the owner can clear the set-ID bits.
    void copyAttributes(const std::string& to, const FileStatus& st)
    {
        // An owner the process may not set stays the process's; nothing else can be done about it.
        (void)sys::setOwner(to, st.uid, st.gid, Follow::NotLinks);
        if (st.type != FileType::SymbolicLink)
            (void)sys::setMode(to, st.permissions());
        (void)sys::setTimes(to, st);
    }

    // Copies the contents alone; run() adds the attributes afterwards. Both descriptors are plain
    // numbers here, so each way out has to close them by hand.
    Result<void> copyFile(const std::string& from, const std::string& to, const FileStatus& st)
    {
        // NoFollow covers the time since run() took the status: if a link has replaced the file
        // meanwhile, the open fails instead of reading the link's target.
        QSX_TRY_ASSIGN(auto in, sys::openFile(from, Access::Read, Creation::OpenExisting, 0, OpenFlags::NoFollow));
        // CreateNew refuses to write into something already at the destination, and 0600 keeps the
        // contents private until copyAttributes sets the real mode.
        auto out = sys::openFile(to, Access::Write, Creation::CreateNew, 0600, OpenFlags::None);
        if (!out) {
            sys::closeFile(in);
            return std::move(out).error();
        }
        auto copied = sys::copyContents(in, *out, st.size, to);
        sys::closeFile(in);
        if (!copied) {
            sys::closeFile(*out);
            return copied;
        }
        // A close can report a write error that no earlier call showed, so its result decides
        // whether the copy succeeded. The source was only read, so its close needs no such check.
        return sys::closeChecked(*out, to);
    }

    // Copies one entry and, for a folder, everything below it. The three paths grow by the same
    // name at each level; canonicalFrom is there to be compared with skip and is not used to open
    // anything.
    Result<void> run(const std::string& from, const std::string& to, const std::string& canonicalFrom)
    {
        QSX_TRY_ASSIGN(auto st, sys::status(from, Follow::NotLinks));
        if (st.isFolder()) {
            // Private but writable by the process, so the contents of a read-only source folder
            // can still be copied in. The real mode comes from the folders list at the end.
            QSX_TRY(sys::makeFolder(to, 0700));
            // Recorded before the skip test, so the empty folder that stands for a mount point
            // gets its attributes too.
            folders.emplace_back(to, st);
            if (skip.count(canonicalFrom))
                return {};
            QSX_TRY_ASSIGN(auto names, sys::listFolder(from));
            for (const auto& n : names) {
                // An entry removed while the copy ran (the folder is in use: temporary files come and go)
                // is copied as of the moment after: left out when it stayed gone, copied afresh when a new
                // one took its name meanwhile. What was made of the vanished one goes first.
                Result<void> copied;
                // At most kCopyAttempts tries, numbered 0 to 4. Only ENOENT leads to another one;
                // success or a different error leaves the loop at once.
                for (int attempt = 0;; ++attempt) {
                    copied = run(from + "/" + n, to + "/" + n, canonicalFrom + "/" + n);
                    if (copied || !isPosixError(copied.error(), DarwinErrno::kENOENT) || attempt == kCopyAttempts - 1)
                        break;
                    // The empty set means no mount point check, since what goes here is the
                    // partial copy just made. When nothing had been made yet, removeBelow finds
                    // nothing and succeeds.
                    QSX_TRY(removeBelow(to + "/" + n, {}));
                    if (vanished(from + "/" + n))
                        break;
                }
                // ENOENT alone does not excuse an entry: if its source is there now, the error
                // goes on to the line below and ends the copy.
                if (!copied && isPosixError(copied.error(), DarwinErrno::kENOENT) && vanished(from + "/" + n))
                    continue;
                QSX_TRY(std::move(copied));
            }
            sys::copyExtendedAttributes(from, to);
            return {};
        }
        const auto key = std::make_pair(st.device, st.inode);
        // A further name of a file already copied becomes a hard link to that copy. With names "x"
        // and "y" for one inode, "x" is copied and "y" is linked to the new "x", so the contents
        // are stored once and need no second round of attributes.
        if (st.links > 1)
            if (auto it = links.find(key); it != links.end())
                return sys::makeHardLink(it->second, to);
        // The target text is carried over unchanged, so a relative link resolves from its new
        // place.
        if (st.type == FileType::SymbolicLink) {
            QSX_TRY_ASSIGN(auto target, sys::readLink(from));
            QSX_TRY(sys::makeSymbolicLink(target, to));
        } else if (st.type == FileType::Regular) {
            QSX_TRY(copyFile(from, to, st));
        } else {
            // What is neither folder, link nor regular file, such as a FIFO or a device, is made
            // anew from its status; it is never opened, as opening a FIFO could block.
            QSX_TRY(sys::makeNode(to, st));
        }
        // Extended attributes go before owner and mode, because once those are set the process may
        // no longer have the right to change the copy.
        sys::copyExtendedAttributes(from, to);
        copyAttributes(to, st);
        // Only a copy that was made is linked to (one whose source vanished is not).
        if (st.links > 1)
            links[key] = to;
        return {};
    }
};

// Removes an entry and everything below it, contents first. A path that does not exist is a
// success. The mount points must be canonical host paths, and an error stops the removal with
// whatever has already gone staying gone.
Result<void> removeBelow(const std::string& path, const std::set<std::string>& mountPoints)
{
    // Links are not followed, so a link to a folder takes the removeFile branch and its target is
    // left alone.
    auto st = sys::status(path, Follow::NotLinks);
    if (!st)
        return isPosixError(st.error(), DarwinErrno::kENOENT) ? Result<void>() : Result<void>(std::move(st).error());
    if (!st->isFolder())
        return sys::removeFile(path);
    // Never delete through a mount point: it holds another volume's or the host's files.
    if (mountPoints.count(sys::canonical(path)))
        return posixError(DarwinErrno::kEBUSY, "remove a mount point " + path);
    (void)sys::setMode(path, 0700); // read-only folders go too
    // The names are collected before anything is deleted, so the removals do not disturb a
    // directory being read.
    QSX_TRY_ASSIGN(auto names, sys::listFolder(path));
    for (const auto& n : names)
        QSX_TRY(removeBelow(path + "/" + n, mountPoints));
    // Fails if something new appeared in the folder after it was listed; such an entry is not
    // deleted unseen.
    return sys::removeFolder(path);
}

} // namespace

// ---- status and folders ----

Result<FileStatus> status(const std::string& macPath, Follow follow)
{
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    return sys::status(host, follow);
}

bool isPlainFileName(std::string_view name)
{
    // The length 2 is needed because the second character is a NUL, which would otherwise end the
    // literal and leave only the slash to be searched for.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Every failure reads as false, including a path that cannot be mapped or examined. A link with a
// missing target does exist.
bool exists(const std::string& macPath) { return status(macPath, Follow::NotLinks).ok(); }

Result<void> makeFolder(const std::string& macPath, std::uint32_t mode, const Ownership& ownership)
{
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    // Checked before the folder is made, so an unknown account does not leave an empty folder
    // behind.
    if (!userId(ownership.owner) || !groupId(ownership.group))
        return posixError(DarwinErrno::kEINVAL, "unknown account " + ownership.owner + ":" + ownership.group);
    // Created private, opened up only once the owner is right.
    QSX_TRY(sys::makeFolder(host, 0700));
    return applyAttributes(host, ownership, mode);
}

// Replaces the resolver for later lookups; one already running finishes with the copy it took. An
// empty function takes the resolver away.
void setAccountResolver(AccountResolver resolver)
{
    std::lock_guard lock(s_accountsMutex);
    s_accountResolver = std::move(resolver);
}

// Takes numbers as they are, so no account lookup can fail here. As in applyAttributes, the owner
// is set before the mode.
Result<void> setAttributes(const std::string& macPath, std::uint32_t uid, std::uint32_t gid, std::uint32_t mode)
{
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    QSX_TRY(sys::setOwner(host, uid, gid, Follow::Links));
    return sys::setMode(host, mode);
}

Result<std::vector<std::string>> listFolder(const std::string& macPath)
{
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    return sys::listFolder(host);
}

// A folder that cannot be listed gives the error, not "empty". The answer relies on the listing
// leaving out "." and "..".
Result<bool> isEmptyFolder(const std::string& macPath)
{
    QSX_TRY_ASSIGN(auto names, listFolder(macPath));
    return names.empty();
}

Result<void> setAttributes(const std::string& macPath, const Ownership& ownership, std::uint32_t mode)
{
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    return applyAttributes(host, ownership, mode);
}

// ---- entries ----

Result<FileDescriptor> openFile(const std::string& macPath, Access access, Creation creation, std::uint32_t mode, OpenFlags flags)
{
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    QSX_TRY_ASSIGN(auto fd, sys::openFile(host, access, creation, mode, flags));
    return FileDescriptor::adopt(fd);
}

Result<Data> readFile(const std::string& macPath)
{
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    // The qualification matters: an unqualified readFile would pick this very function and recurse
    // without end. The qsx one takes the host path that was just mapped.
    return qsx::readFile(host);
}

Result<void> touch(const FileDescriptor& file)
{
    if (!file.valid())
        return posixError(DarwinErrno::kEBADF, "touch an invalid descriptor");
    return sys::touchNow(file.fd(), "descriptor " + std::to_string(file.fd()));
}

Result<FileStatus> status(const FileDescriptor& file)
{
    if (!file.valid())
        return posixError(DarwinErrno::kEBADF, "status of an invalid descriptor");
    return sys::statusOf(file.fd(), "descriptor " + std::to_string(file.fd()));
}

// Works on the open file, so a rename of its path between the two steps cannot send them to
// different files.
Result<void> setAttributes(const FileDescriptor& file, std::uint32_t uid, std::uint32_t gid, std::uint32_t mode)
{
    if (!file.valid())
        return posixError(DarwinErrno::kEBADF, "attributes of an invalid descriptor");
    const std::string name = "descriptor " + std::to_string(file.fd());
    QSX_TRY(sys::setOwnerOf(file.fd(), uid, gid, name));
    return sys::setModeOf(file.fd(), mode, name);
}

// Reads the source from offset 0 wherever its own position stands, and writes at the destination's
// current position. The destination is neither truncated nor flushed here.
Result<void> copyData(const FileDescriptor& from, const FileDescriptor& to)
{
    if (!from.valid() || !to.valid())
        return posixError(DarwinErrno::kEBADF, "copy with an invalid descriptor");
    const std::string name = "descriptor " + std::to_string(from.fd());
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (std::uint64_t offset = 0;;) {
        // A short read is fine, since the offset advances by what was really read. With full
        // reads, 150000 bytes arrive as 65536, 65536 and 18928, and the next read returns 0 and
        // ends the loop.
        QSX_TRY_ASSIGN(auto n, sys::readSomeAt(from.fd(), buffer.data(), buffer.size(), offset, name));
        if (n == 0)
            return {};
        QSX_TRY(sys::writeAll(to.fd(), buffer.data(), n, "descriptor " + std::to_string(to.fd())));
        offset += n;
    }
}

namespace {

std::string descriptorName(const FileDescriptor& file) { return "descriptor " + std::to_string(file.fd()); }

} // namespace

Result<void> readAt(const FileDescriptor& file, std::uint64_t offset, std::span<std::uint8_t> bytes)
{
    if (!file.valid())
        return posixError(DarwinErrno::kEBADF, "read from an invalid descriptor");
    return sys::readAllAt(file.fd(), bytes.data(), bytes.size(), offset);
}

Result<void> writeAt(const FileDescriptor& file, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    if (!file.valid())
        return posixError(DarwinErrno::kEBADF, "write to an invalid descriptor");
    return sys::writeAllAt(file.fd(), bytes.data(), bytes.size(), offset);
}

// Unlike writeAt it is given no offset, so the bytes go to the descriptor's current position.
Result<void> write(const FileDescriptor& file, std::span<const std::uint8_t> bytes)
{
    if (!file.valid())
        return posixError(DarwinErrno::kEBADF, "write to an invalid descriptor");
    return sys::writeAll(file.fd(), bytes.data(), bytes.size(), descriptorName(file));
}

Result<void> setSize(const FileDescriptor& file, std::uint64_t size)
{
    if (!file.valid())
        return posixError(DarwinErrno::kEBADF, "size of an invalid descriptor");
    return sys::setSizeOf(file.fd(), size, descriptorName(file));
}

Result<void> sync(const FileDescriptor& file, Sync what)
{
    if (!file.valid())
        return posixError(DarwinErrno::kEBADF, "flush of an invalid descriptor");
    // Any value other than Sync::Data takes the full flush.
    return what == Sync::Data ? sys::syncData(file.fd(), descriptorName(file)) : sys::syncFile(file.fd(), descriptorName(file));
}

Result<void> lock(const FileDescriptor& file, Lock kind, Wait wait)
{
    if (!file.valid())
        return posixError(DarwinErrno::kEBADF, "lock of an invalid descriptor");
    return sys::lock(file.fd(), kind, wait, descriptorName(file));
}

// Renames within one volume and reports EXDEV across two. The rule is checked here because volumes
// known through s_mountedVolumes may share one host file system, where the host's rename would
// simply succeed.
Result<void> renameItem(const std::string& fromMacPath, const std::string& toMacPath)
{
    QSX_TRY_ASSIGN(auto from, hostOf(fromMacPath));
    QSX_TRY_ASSIGN(auto to, hostOf(toMacPath));
    const auto boundaries = volumeBoundaries();
    const std::string source = canonicalEntry(from);
    // volumeBoundaryOf puts a mount point inside its own volume, so the comparison below would not
    // catch a rename of the mount point itself.
    if (boundaries.count(source))
        return posixError(DarwinErrno::kEBUSY, fromMacPath + " is a volume's mount point");
    // The destination's folder decides its volume: the destination itself may not exist yet.
    if (volumeOf(source, boundaries) != volumeOf(sys::canonical(parentOf(to)), boundaries))
        return posixError(DarwinErrno::kEXDEV, fromMacPath + " and " + toMacPath + " are on different volumes");
    return sys::renameEntry(from, to);
}

Result<void> removeFile(const std::string& macPath)
{
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    return sys::removeFile(host);
}

Result<void> removeFolder(const std::string& macPath)
{
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    return sys::removeFolder(host);
}

Result<void> makeFolders(const std::string& macPath, std::uint32_t mode, const Ownership& ownership)
{
    if (!userId(ownership.owner) || !groupId(ownership.group))
        return posixError(DarwinErrno::kEINVAL, "unknown account " + ownership.owner + ":" + ownership.group);
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    // The missing folders, nearest the root first.
    std::vector<std::string> missing;
    // Climbs until something exists. For "/a/b/c" with only "/a" present, missing becomes
    // "/a/b/c", "/a/b", and the loop further down makes them in reverse.
    for (std::string path = host;; path = parentOf(path)) {
        auto st = sys::status(path, Follow::Links);
        if (st) {
            // A non-folder at the requested path itself is EEXIST; one found further up is
            // ENOTDIR.
            if (!st->isFolder())
                return posixError(path == host ? DarwinErrno::kEEXIST : DarwinErrno::kENOTDIR, "make folders " + macPath);
            break;
        }
        // Only a clear "does not exist" lets the climb go on. Any other error, such as denied
        // access, says nothing about whether the folder is missing.
        if (!isPosixError(st.error(), DarwinErrno::kENOENT))
            return std::move(st).error();
        missing.push_back(path);
        // "/" and "." are their own parents, so without this stop the climb would never end if
        // even they were missing.
        if (path == "/" || path == parentOf(path))
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Made private, opened up once the owner is right; one another process made meanwhile is fine.
        if (auto made = sys::makeFolder(*it, 0700); !made) {
            if (isPosixError(made.error(), DarwinErrno::kEEXIST) && sys::status(*it, Follow::Links).ok())
                continue;
            return made;
        }
        // Reached only for folders made here; those that existed, or that another process made
        // first, keep their owner and mode.
        QSX_TRY(applyAttributes(*it, ownership, mode));
    }
    return {};
}

// Only the link's own place is mapped to the host. The target is stored as given, and readLink
// hands it back without mapping either.
Result<void> makeSymbolicLink(const std::string& target, const std::string& linkMacPath)
{
    QSX_TRY_ASSIGN(auto host, hostOf(linkMacPath));
    return sys::makeSymbolicLink(target, host);
}

Result<std::string> readLink(const std::string& macPath)
{
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    return sys::readLink(host);
}

Result<void> setTimes(const std::string& macPath, Date access, Date modification)
{
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    // Splits a date into whole seconds and nanoseconds from 0 to 999999999.
    const auto split = [](Date d, std::int64_t& seconds, std::int64_t& nanoseconds) {
        const double unix = d.unixSeconds();
        // Rounding down keeps the nanoseconds from going negative before 1970: -1.25 becomes -2
        // seconds and 750000000 nanoseconds.
        seconds = static_cast<std::int64_t>(std::floor(unix));
        nanoseconds = static_cast<std::int64_t>(std::llround((unix - static_cast<double>(seconds)) * 1e9));
        // Rounding can reach a full second: a fraction of 0.9999999999 rounds to 1000000000
        // nanoseconds, which is carried over as one second and 0.
        if (nanoseconds >= 1'000'000'000) {
            ++seconds;
            nanoseconds -= 1'000'000'000;
        }
    };
    // Serves only to carry the four time fields to sys::setTimes.
    FileStatus times;
    split(access, times.accessSeconds, times.accessNanoseconds);
    split(modification, times.modificationSeconds, times.modificationNanoseconds);
    return sys::setTimes(host, times);
}

namespace {

// Copies `from` to `to` (host paths; nothing may be at `to`) as copyTree does; a failed copy is removed.
Result<void> copyEntry(const std::string& from, const std::string& to, const std::string& what)
{
    // Links are not followed, so even a link with a missing target blocks the copy.
    if (sys::status(to, Follow::NotLinks))
        return posixError(DarwinErrno::kEEXIST, what + ": something is at the destination");
    std::set<std::string> inner = volumeBoundaries();
    inner.merge(sys::hostMountPoints());
    const std::string root = canonicalEntry(from);
    // The source itself may be a volume's mount point. Left in the set, it would be copied as an
    // empty folder.
    inner.erase(root);
    Copier copier { inner, {}, {} };
    auto copied = copier.run(from, to, root);
    // Parents were recorded before their children, so going backwards finishes the children first.
    // The other way round, a parent that gets a mode without search permission would shut the
    // process out of what lies below.
    for (auto it = copier.folders.rbegin(); it != copier.folders.rend(); ++it)
        copier.copyAttributes(it->first, it->second);
    // The result of the cleanup is ignored so that the caller sees why the copy failed.
    if (!copied)
        (void)removeBelow(to, sys::hostMountPoints());
    return copied;
}

} // namespace

Result<void> copyItem(const std::string& fromMacPath, const std::string& toMacPath)
{
    QSX_TRY_ASSIGN(auto from, hostOf(fromMacPath));
    QSX_TRY_ASSIGN(auto to, hostOf(toMacPath));
    return copyEntry(from, to, "copy " + fromMacPath + " to " + toMacPath);
}

// Tries a rename when both ends are on one volume, and otherwise copies and then deletes. Neither
// way replaces something at the destination.
Result<void> moveItem(const std::string& fromMacPath, const std::string& toMacPath)
{
    QSX_TRY_ASSIGN(auto from, hostOf(fromMacPath));
    QSX_TRY_ASSIGN(auto to, hostOf(toMacPath));
    const std::string what = "move " + fromMacPath + " to " + toMacPath;
    // Reports a missing source under its own error, before any volume is looked at.
    QSX_TRY(sys::status(from, Follow::NotLinks));
    auto boundaries = volumeBoundaries();
    const std::string source = canonicalEntry(from);
    if (boundaries.count(source))
        return posixError(DarwinErrno::kEBUSY, fromMacPath + " is a volume's mount point");
    if (volumeOf(source, boundaries) == volumeOf(sys::canonical(parentOf(to)), boundaries)) {
        auto renamed = sys::renameNoReplace(from, to);
        // A host that cannot rename without replacing, or a host mount the rule does not know of: the copy.
        if (renamed || !(isPosixError(renamed.error(), DarwinErrno::kEXDEV) || isPosixError(renamed.error(), DarwinErrno::kEINVAL)))
            return renamed;
    }
    // The copy holds a volume mounted inside as an empty folder, and the removal would go through it:
    // such a move is refused before anything is copied.
    boundaries.merge(sys::hostMountPoints());
    // The slash is part of the comparison: for source "/m/a", the boundary "/m/a/v" is inside,
    // while "/m/ab" only starts with the same letters.
    for (const auto& boundary : boundaries)
        if (boundary.size() > source.size() && boundary.compare(0, source.size() + 1, source + "/") == 0)
            return posixError(DarwinErrno::kEBUSY, what + ": a volume is mounted inside it");
    // An error returns here with the source untouched; deleting begins only after the whole copy
    // has succeeded.
    QSX_TRY(copyEntry(from, to, what));
    return removeBelow(from, boundaries);
}

Result<std::uint64_t> allocatedSize(const std::string& macPath)
{
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    QSX_TRY_ASSIGN(auto top, sys::status(host, Follow::NotLinks));
    // The top entry is counted here because listTree returns only what lies below it.
    std::uint64_t total = top.allocatedBytes;
    if (!top.isFolder())
        return total;
    QSX_TRY_ASSIGN(auto entries, listTree(HostPath { host }));
    for (const auto& entry : entries)
        total += entry.status.allocatedBytes;
    return total;
}

// ---- the platform's own entries, on host paths ----

Result<FileStatus> status(const HostPath& path, Follow follow) { return sys::status(path.path, follow); }

Result<FileDescriptor> openFile(const HostPath& path, Access access, Creation creation, std::uint32_t mode, OpenFlags flags)
{
    QSX_TRY_ASSIGN(auto fd, sys::openFile(path.path, access, creation, mode, flags));
    return FileDescriptor::adopt(fd);
}

Result<FileDescriptor> openFolder(const HostPath& path)
{
    QSX_TRY_ASSIGN(auto fd, sys::openFolder(path.path));
    return FileDescriptor::adopt(fd);
}

Result<void> makeFolder(const HostPath& path, std::uint32_t mode) { return sys::makeFolder(path.path, mode); }

// One try, and the parent only when it is missing.
Result<void> makeFolders(const HostPath& path)
{
    const std::string& host = path.path;
    // Something already there is done only when it is a folder (or a link to one), as with mkdir -p:
    // a file in its place would otherwise surface later, far from the call that should have failed.
    const auto existing = [&](Result<void> made) -> Result<void> {
        // Passes on success and every error but EEXIST unchanged. For EEXIST the entry decides: a
        // folder turns it into success, anything else keeps the original error.
        if (made || !isPosixError(made.error(), DarwinErrno::kEEXIST))
            return made;
        auto st = sys::status(host, Follow::Links);
        if (st && st->isFolder())
            return {};
        return made;
    };
    auto made = existing(sys::makeFolder(host, 0777));
    // ENOENT means that the parent is missing. "/" and a name without a slash have no parent left
    // to make, so the recursion ends there.
    if (made || !isPosixError(made.error(), DarwinErrno::kENOENT) || host == "/" || host.find('/') == std::string::npos)
        return made;
    auto slash = host.rfind('/');
    // For "/a/b/c" with only "/a" present, the first try fails, this call makes "/a/b", and the
    // second try makes "c".
    QSX_TRY(makeFolders(HostPath { slash == 0 ? "/" : host.substr(0, slash) }));
    // Goes through existing again because another process may have made the folder since the first
    // try.
    return existing(sys::makeFolder(host, 0777));
}

Result<std::vector<std::string>> listFolder(const HostPath& path) { return sys::listFolder(path.path); }

Result<void> setMode(const HostPath& path, std::uint32_t mode) { return sys::setMode(path.path, mode); }

// Gives each entry's path relative to the root, every folder directly before its contents. Links
// are listed but not entered.
Result<std::vector<TreeEntry>> listTree(const HostPath& path)
{
    std::vector<TreeEntry> out;
    const std::function<Result<void>(const std::string&)> walk = [&](const std::string& relative) -> Result<void> {
        QSX_TRY_ASSIGN(auto names, sys::listFolder(relative.empty() ? path.path : path.path + "/" + relative));
        // Sorting each level makes the order independent of the host's. It is not a plain sort of
        // the full paths: "a", "a/b", "a.txt" come in this order because "a" is finished before
        // its sibling.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string entry = relative.empty() ? name : relative + "/" + name;
            // An entry that disappears between the listing and this call makes the whole walk
            // fail.
            QSX_TRY_ASSIGN(auto st, sys::status(path.path + "/" + entry, Follow::NotLinks));
            out.push_back(TreeEntry { entry, st });
            if (st.isFolder())
                QSX_TRY(walk(entry));
        }
        return {};
    };
    QSX_TRY(walk(""));
    return out;
}

Result<void> setOwner(const HostPath& path, std::uint32_t uid, std::uint32_t gid, Follow follow)
{
    return sys::setOwner(path.path, uid, gid, follow);
}

Result<std::string> readLink(const HostPath& path) { return sys::readLink(path.path); }

Result<void> makeSymbolicLink(const std::string& target, const HostPath& link)
{
    return sys::makeSymbolicLink(target, link.path);
}

// No volume check here, unlike the Mac path version; the result is whatever the host's rename
// gives.
Result<void> renameItem(const HostPath& from, const HostPath& to) { return sys::renameEntry(from.path, to.path); }

Result<void> renameWithoutReplacing(const HostPath& from, const HostPath& to)
{
    return sys::renameNoReplace(from.path, to.path);
}

Result<void> removeFile(const HostPath& path) { return sys::removeFile(path.path); }

Result<void> removeFolder(const HostPath& path) { return sys::removeFolder(path.path); }

// ---- volumes ----

std::string volumeBoundaryOf(const std::string& canon, const std::set<std::string>& boundaries)
{
    std::string best;
    for (const auto& b : boundaries) {
        // "/" needs its own test because adding a slash would give "//". The slash added to the
        // others keeps "/m/ab" out of "/m/a".
        const bool inside = canon == b || b == "/" || canon.compare(0, b.size() + 1, b + "/") == 0;
        // Boundaries can be nested, and the longest one that contains the path is the innermost:
        // with "/" and "/m/a", the path "/m/a/x" belongs to "/m/a".
        if (inside && b.size() >= best.size())
            best = b;
    }
    // Empty when no boundary contains the path, so two such paths compare as being on the same
    // volume.
    return best;
}

void setMountedVolumes(MountedVolumes mountedVolumes)
{
    std::lock_guard lock(s_volumesMutex);
    s_mountedVolumes = std::move(mountedVolumes);
}

Result<std::uint64_t> freeSpace(const std::string& macPath)
{
    QSX_TRY_ASSIGN(auto host, hostOf(macPath));
    // The path must exist, even where a set value would answer for its volume.
    QSX_TRY_ASSIGN(auto st, sys::status(host, Follow::Links));
    std::map<std::string, std::uint64_t> overrides;
    {
        // The lock must be released before volumeBoundaries is called, which takes the same
        // non-recursive mutex.
        std::lock_guard lock(s_volumesMutex);
        overrides = s_freeSpace;
    }
    if (!overrides.empty()) {
        const auto boundaries = volumeBoundaries();
        const std::string volume = volumeOf(sys::canonical(host), boundaries);
        // Both sides are compared as canonical host paths, so a set value counts only when its key
        // is the mount point of the innermost volume holding the path.
        for (const auto& [mac, bytes] : overrides)
            if (auto mountPoint = hostOf(mac); mountPoint && sys::canonical(*mountPoint) == volume)
                return bytes;
    }
    return sys::availableBytes(host);
}

// Asks the host directly; values from setFreeSpaceForTesting are not consulted for a descriptor.
Result<std::uint64_t> freeSpace(const FileDescriptor& file)
{
    if (!file.valid())
        return posixError(DarwinErrno::kEBADF, "free space of an invalid descriptor");
    return sys::availableBytesOf(file.fd(), "descriptor " + std::to_string(file.fd()));
}

void setFreeSpaceForTesting(const std::string& volumeMacPath, std::optional<std::uint64_t> bytes)
{
    // Normalising makes different spellings of one mount point share a key, so a later call
    // without a value erases the right entry. A path that cannot be normalised is used as it is.
    const std::string key = PathMapper::normalize(volumeMacPath).valueOr(volumeMacPath);
    std::lock_guard lock(s_volumesMutex);
    if (bytes)
        s_freeSpace[key] = *bytes;
    else
        s_freeSpace.erase(key);
}

// ---- trees ----

Result<void> copyTree(const HostPath& from, const HostPath& to, const std::set<std::string>& boundaries)
{
    // The root itself is never skipped, only boundaries inside it: other volumes' and the host's.
    std::set<std::string> inner = boundaries;
    // Merges into the local copy, so the caller's set stays as it was.
    inner.merge(sys::hostMountPoints());
    const std::string root = sys::canonical(from.path);
    inner.erase(root);
    Copier copier { inner, {}, {} };
    auto r = copier.run(from.path, to.path, root);
    for (auto it = copier.folders.rbegin(); it != copier.folders.rend(); ++it)
        copier.copyAttributes(it->first, it->second);
    // A failed copy stays where it is, with attributes set on the folders made so far; unlike
    // copyItem, removing it is up to the caller.
    return r;
}

// Refuses to go through the host's mount points only; volumes known just through s_mountedVolumes
// are not in this set.
Result<void> removeTree(const HostPath& path) { return removeBelow(path.path, sys::hostMountPoints()); }

std::string canonical(const HostPath& path) { return sys::canonical(path.path); }

bool exists(const HostPath& path) { return sys::status(path.path, Follow::NotLinks).ok(); }

// Purely textual: links are not resolved, and the folder need not exist.
HostPath folderOf(const HostPath& path) { return HostPath { parentOf(path.path) }; }

} // namespace qsx::files
