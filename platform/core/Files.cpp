// The portable part of the file-system layer: Mac paths, accounts, volumes, trees and atomic
// replacement, all built from the primitives of FilePrimitives.cpp.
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
#include <map>
#include <mutex>
#include <utility>

namespace qsx::files {

namespace {

Result<std::string> hostOf(const std::string& macPath) { return PathMapper::map(macPath); }

std::string parentOf(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The fixed accounts every Mac has, with the same numbers in the directory service.
std::optional<std::uint32_t> userId(const std::string& name)
{
    if (name == "root")
        return 0;
    if (name == "daemon")
        return 1;
    return std::nullopt;
}

std::optional<std::uint32_t> groupId(const std::string& name)
{
    static const std::map<std::string, std::uint32_t> kGroups { { "wheel", 0 }, { "daemon", 1 }, { "staff", 20 }, { "admin", 80 } };
    auto it = kGroups.find(name);
    if (it == kGroups.end())
        return std::nullopt;
    return it->second;
}

Result<void> applyAttributes(const std::string& host, const Ownership& ownership, std::uint32_t mode)
{
    auto uid = userId(ownership.owner);
    auto gid = groupId(ownership.group);
    if (!uid || !gid)
        return posixError(DarwinErrno::kEINVAL, "unknown account " + ownership.owner + ":" + ownership.group);
    QSX_TRY(sys::setOwner(host, *uid, *gid, Follow::Links));
    return sys::setMode(host, mode);
}

// ---- volumes ----

std::mutex s_volumesMutex;
MountedVolumes s_mountedVolumes;
std::map<std::string, std::uint64_t> s_freeSpace; // normalised Mac mount point -> bytes

// Canonical host paths of every volume boundary the process can know of.
std::set<std::string> volumeBoundaries()
{
    std::set<std::string> boundaries = sys::hostMountPoints();
    MountedVolumes mounted;
    {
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
    auto st = sys::status(path, Follow::NotLinks);
    return !st && isPosixError(st.error(), DarwinErrno::kENOENT);
}

struct Copier {
    const std::set<std::string>& skip;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> links;
    std::vector<std::pair<std::string, FileStatus>> folders; // attributes set after the contents

    void copyAttributes(const std::string& to, const FileStatus& st)
    {
        // An owner the process may not set stays the process's; nothing else can be done about it.
        (void)sys::setOwner(to, st.uid, st.gid, Follow::NotLinks);
        if (st.type != FileType::SymbolicLink)
            (void)sys::setMode(to, st.permissions());
        (void)sys::setTimes(to, st);
    }

    Result<void> copyFile(const std::string& from, const std::string& to, const FileStatus& st)
    {
        auto in = sys::openFile(from, Access::Read, Creation::OpenExisting, 0, OpenFlags::NoFollow);
        if (!in)
            return std::move(in).error();
        auto out = sys::openFile(to, Access::Write, Creation::CreateNew, 0600, OpenFlags::None);
        if (!out) {
            sys::closeFile(*in);
            return std::move(out).error();
        }
        auto copied = sys::copyContents(*in, *out, st.size, to);
        sys::closeFile(*in);
        if (!copied) {
            sys::closeFile(*out);
            return copied;
        }
        return sys::closeChecked(*out, to);
    }

    Result<void> run(const std::string& from, const std::string& to, const std::string& canonicalFrom)
    {
        auto st = sys::status(from, Follow::NotLinks);
        if (!st)
            return std::move(st).error();
        if (st->isFolder()) {
            QSX_TRY(sys::makeFolder(to, 0700));
            folders.emplace_back(to, *st);
            if (skip.count(canonicalFrom))
                return {};
            auto names = sys::listFolder(from);
            if (!names)
                return std::move(names).error();
            for (const auto& n : *names) {
                // An entry removed while the copy ran (the folder is in use: temporary files come and go)
                // is copied as of the moment after: left out when it stayed gone, copied afresh when a new
                // one took its name meanwhile. What was made of the vanished one goes first.
                Result<void> copied;
                for (int attempt = 0;; ++attempt) {
                    copied = run(from + "/" + n, to + "/" + n, canonicalFrom + "/" + n);
                    if (copied || !isPosixError(copied.error(), DarwinErrno::kENOENT) || attempt == kCopyAttempts - 1)
                        break;
                    QSX_TRY(removeBelow(to + "/" + n, {}));
                    if (vanished(from + "/" + n))
                        break;
                }
                if (!copied && isPosixError(copied.error(), DarwinErrno::kENOENT) && vanished(from + "/" + n))
                    continue;
                QSX_TRY(std::move(copied));
            }
            sys::copyExtendedAttributes(from, to);
            return {};
        }
        const auto key = std::make_pair(st->device, st->inode);
        if (st->links > 1)
            if (auto it = links.find(key); it != links.end())
                return sys::makeHardLink(it->second, to);
        if (st->type == FileType::SymbolicLink) {
            auto target = sys::readLink(from);
            if (!target)
                return std::move(target).error();
            QSX_TRY(sys::makeSymbolicLink(*target, to));
        } else if (st->type == FileType::Regular) {
            QSX_TRY(copyFile(from, to, *st));
        } else {
            QSX_TRY(sys::makeNode(to, *st));
        }
        sys::copyExtendedAttributes(from, to);
        copyAttributes(to, *st);
        // Only a copy that was made is linked to (one whose source vanished is not).
        if (st->links > 1)
            links[key] = to;
        return {};
    }
};

Result<void> removeBelow(const std::string& path, const std::set<std::string>& mountPoints)
{
    auto st = sys::status(path, Follow::NotLinks);
    if (!st)
        return isPosixError(st.error(), DarwinErrno::kENOENT) ? Result<void>() : Result<void>(std::move(st).error());
    if (!st->isFolder())
        return sys::removeFile(path);
    // Never delete through a mount point: it holds another volume's or the host's files.
    if (mountPoints.count(sys::canonical(path)))
        return posixError(DarwinErrno::kEBUSY, "remove a mount point " + path);
    (void)sys::setMode(path, 0700); // read-only folders go too
    auto names = sys::listFolder(path);
    if (!names)
        return std::move(names).error();
    for (const auto& n : *names)
        QSX_TRY(removeBelow(path + "/" + n, mountPoints));
    return sys::removeFolder(path);
}

constexpr std::string_view kReplacingSuffix = ".replacing";
// Room kept for ".<pid>-<random>.replacing" after the target's name.
constexpr std::size_t kReplacingTagRoom = 64;

// The part of a target's name that its replacement folders carry.
std::string replacementBase(const std::string& name)
{
    return name.substr(0, std::min(name.size(), NAME_MAX - 1 - kReplacingTagRoom));
}

// A name for the replacement folder, ".<name>.<pid>-<random>.replacing": the pid says whether its
// writer still runs, so that what a killed writer left can be told from a live writer's folder. Never
// longer than NAME_MAX.
std::string replacementFolderName(const std::string& name)
{
    std::string random = sys::randomName();
    std::replace(random.begin(), random.end(), '.', '-');
    std::string tag = std::to_string(::getpid()) + "-" + random;
    tag.resize(std::min(tag.size(), kReplacingTagRoom - 1 - kReplacingSuffix.size()));
    return "." + replacementBase(name) + "." + tag + std::string(kReplacingSuffix);
}

// The writer's pid in the name of a replacement folder for targets whose base is `base` (any target
// when empty); nothing when the name is not such a folder's.
std::optional<pid_t> replacementWriter(std::string_view entry, std::string_view base)
{
    if (entry.size() < 2 + kReplacingSuffix.size() || entry.front() != '.' || !entry.ends_with(kReplacingSuffix))
        return std::nullopt;
    const std::string_view inner = entry.substr(1, entry.size() - 1 - kReplacingSuffix.size());
    const auto dot = inner.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    if (!base.empty() && inner.substr(0, dot) != base)
        return std::nullopt;
    const std::string_view tag = inner.substr(dot + 1);
    const auto dash = tag.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10 || dash + 1 == tag.size())
        return std::nullopt;
    long long pid = 0;
    for (char c : tag.substr(0, dash)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    for (char c : tag.substr(dash + 1)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            return std::nullopt;
    }
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Whether the process may still be writing: anything but "no such process" counts as running.
bool writerRuns(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Removes one replacement folder and the files in it, never following a link: a folder that holds
// anything else stays.
void removeReplacement(int parent, const std::string& entry)
{
    int fd = ::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    while (dirent* e = ::readdir(listing)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..")
            (void)::unlinkat(::dirfd(listing), e->d_name, 0);
    }
    ::closedir(listing);
    (void)::unlinkat(parent, entry.c_str(), AT_REMOVEDIR);
}

// Removes the replacement folders in `folder` (of targets with `base`, or of any target when empty)
// whose writers no longer run.
void removeStaleReplacementsIn(const std::string& folder, std::string_view base)
{
    int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return;
    int listFd = ::dup(parent);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!listing) {
        if (listFd >= 0)
            ::close(listFd);
        ::close(parent);
        return;
    }
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(listing)) {
        if (auto writer = replacementWriter(e->d_name, base); writer && !writerRuns(*writer))
            stale.emplace_back(e->d_name);
    }
    ::closedir(listing);
    for (const auto& entry : stale)
        removeReplacement(parent, entry);
    ::close(parent);
}

} // namespace

// ---- status and folders ----

Result<FileStatus> status(const std::string& macPath, Follow follow)
{
    auto host = hostOf(macPath);
    if (!host)
        return std::move(host).error();
    return sys::status(*host, follow);
}

bool isPlainFileName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool exists(const std::string& macPath) { return status(macPath, Follow::NotLinks).ok(); }

Result<void> makeFolder(const std::string& macPath, std::uint32_t mode, const Ownership& ownership)
{
    auto host = hostOf(macPath);
    if (!host)
        return std::move(host).error();
    if (!userId(ownership.owner) || !groupId(ownership.group))
        return posixError(DarwinErrno::kEINVAL, "unknown account " + ownership.owner + ":" + ownership.group);
    // Created private, opened up only once the owner is right.
    QSX_TRY(sys::makeFolder(*host, 0700));
    return applyAttributes(*host, ownership, mode);
}

Result<void> setAttributes(const std::string& macPath, std::uint32_t uid, std::uint32_t gid, std::uint32_t mode)
{
    auto host = hostOf(macPath);
    if (!host)
        return std::move(host).error();
    QSX_TRY(sys::setOwner(*host, uid, gid, Follow::Links));
    return sys::setMode(*host, mode);
}

Result<std::vector<std::string>> listFolder(const std::string& macPath)
{
    auto host = hostOf(macPath);
    if (!host)
        return std::move(host).error();
    return sys::listFolder(*host);
}

Result<bool> isEmptyFolder(const std::string& macPath)
{
    auto names = listFolder(macPath);
    if (!names)
        return std::move(names).error();
    return names->empty();
}

Result<void> setAttributes(const std::string& macPath, const Ownership& ownership, std::uint32_t mode)
{
    auto host = hostOf(macPath);
    if (!host)
        return std::move(host).error();
    return applyAttributes(*host, ownership, mode);
}

namespace {

// The extended attribute that keeps an item's access-control list.
constexpr const char* kAccessControlAttribute = "user.qsx.acl";

std::vector<std::string_view> splitText(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// One entry of the text form: kind, uuid, name, id, allow or deny, permissions.
bool isAccessControlEntry(std::string_view line)
{
    const auto fields = splitText(line, ':');
    if (fields.size() != 6 || (fields[0] != "user" && fields[0] != "group") || fields[1].size() != 36)
        return false;
    for (std::size_t i = 0; i < fields[1].size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? fields[1][i] != '-' : !std::isxdigit(static_cast<unsigned char>(fields[1][i])))
            return false;
    }
    if (fields[4] != "allow" && fields[4] != "deny")
        return false;
    for (std::string_view permission : splitText(fields[5], ','))
        if (permission.empty())
            return false;
    return true;
}

bool isAccessControlText(std::string_view text)
{
    const auto lines = splitText(text, '\n');
    if (lines.front() != "!#acl 1")
        return false;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].empty() && !isAccessControlEntry(lines[i]))
            return false;
    return true;
}

} // namespace

Result<void> setAccessControlList(const std::string& macPath, std::string_view text)
{
    if (!isAccessControlText(text))
        return posixError(DarwinErrno::kEINVAL, "not an access-control list for " + macPath);
    auto host = hostOf(macPath);
    if (!host)
        return std::move(host).error();
    return sys::setExtendedAttribute(*host, kAccessControlAttribute, text);
}

Result<std::optional<std::string>> accessControlList(const std::string& macPath)
{
    auto host = hostOf(macPath);
    if (!host)
        return std::move(host).error();
    return sys::extendedAttribute(*host, kAccessControlAttribute);
}

// ---- entries ----

Result<FileDescriptor> openFile(const std::string& macPath, Access access, Creation creation, std::uint32_t mode, OpenFlags flags)
{
    auto host = hostOf(macPath);
    if (!host)
        return std::move(host).error();
    auto fd = sys::openFile(*host, access, creation, mode, flags);
    if (!fd)
        return std::move(fd).error();
    return FileDescriptor::adopt(*fd);
}

Result<Data> readFile(const std::string& macPath)
{
    auto host = hostOf(macPath);
    if (!host)
        return std::move(host).error();
    return qsx::readFile(*host);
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

Result<void> setAttributes(const FileDescriptor& file, std::uint32_t uid, std::uint32_t gid, std::uint32_t mode)
{
    if (!file.valid())
        return posixError(DarwinErrno::kEBADF, "attributes of an invalid descriptor");
    const std::string name = "descriptor " + std::to_string(file.fd());
    QSX_TRY(sys::setOwnerOf(file.fd(), uid, gid, name));
    return sys::setModeOf(file.fd(), mode, name);
}

Result<void> copyData(const FileDescriptor& from, const FileDescriptor& to)
{
    if (!from.valid() || !to.valid())
        return posixError(DarwinErrno::kEBADF, "copy with an invalid descriptor");
    const std::string name = "descriptor " + std::to_string(from.fd());
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (std::uint64_t offset = 0;;) {
        auto n = sys::readSomeAt(from.fd(), buffer.data(), buffer.size(), offset, name);
        if (!n)
            return n.error();
        if (*n == 0)
            return {};
        QSX_TRY(sys::writeAll(to.fd(), buffer.data(), *n, "descriptor " + std::to_string(to.fd())));
        offset += *n;
    }
}

Result<void> renameItem(const std::string& fromMacPath, const std::string& toMacPath)
{
    auto from = hostOf(fromMacPath);
    if (!from)
        return std::move(from).error();
    auto to = hostOf(toMacPath);
    if (!to)
        return std::move(to).error();
    const auto boundaries = volumeBoundaries();
    const std::string source = canonicalEntry(*from);
    if (boundaries.count(source))
        return posixError(DarwinErrno::kEBUSY, fromMacPath + " is a volume's mount point");
    // The destination's folder decides its volume: the destination itself may not exist yet.
    if (volumeOf(source, boundaries) != volumeOf(sys::canonical(parentOf(*to)), boundaries))
        return posixError(DarwinErrno::kEXDEV, fromMacPath + " and " + toMacPath + " are on different volumes");
    return sys::renameEntry(*from, *to);
}

Result<void> removeFile(const std::string& macPath)
{
    auto host = hostOf(macPath);
    if (!host)
        return std::move(host).error();
    return sys::removeFile(*host);
}

Result<void> removeFolder(const std::string& macPath)
{
    auto host = hostOf(macPath);
    if (!host)
        return std::move(host).error();
    return sys::removeFolder(*host);
}

// ---- volumes ----

std::string volumeBoundaryOf(const std::string& canon, const std::set<std::string>& boundaries)
{
    std::string best;
    for (const auto& b : boundaries) {
        const bool inside = canon == b || b == "/" || canon.compare(0, b.size() + 1, b + "/") == 0;
        if (inside && b.size() >= best.size())
            best = b;
    }
    return best;
}

void setMountedVolumes(MountedVolumes mountedVolumes)
{
    std::lock_guard lock(s_volumesMutex);
    s_mountedVolumes = std::move(mountedVolumes);
}

Result<std::uint64_t> freeSpace(const std::string& macPath)
{
    auto host = hostOf(macPath);
    if (!host)
        return std::move(host).error();
    auto st = sys::status(*host, Follow::Links);
    if (!st)
        return std::move(st).error();
    std::map<std::string, std::uint64_t> overrides;
    {
        std::lock_guard lock(s_volumesMutex);
        overrides = s_freeSpace;
    }
    if (!overrides.empty()) {
        const auto boundaries = volumeBoundaries();
        const std::string volume = volumeOf(sys::canonical(*host), boundaries);
        for (const auto& [mac, bytes] : overrides)
            if (auto mountPoint = hostOf(mac); mountPoint && sys::canonical(*mountPoint) == volume)
                return bytes;
    }
    return sys::availableBytes(*host);
}

void setFreeSpaceForTesting(const std::string& volumeMacPath, std::optional<std::uint64_t> bytes)
{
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
    inner.merge(sys::hostMountPoints());
    const std::string root = sys::canonical(from.path);
    inner.erase(root);
    Copier copier { inner, {}, {} };
    auto r = copier.run(from.path, to.path, root);
    for (auto it = copier.folders.rbegin(); it != copier.folders.rend(); ++it)
        copier.copyAttributes(it->first, it->second);
    return r;
}

Result<void> removeTree(const HostPath& path) { return removeBelow(path.path, sys::hostMountPoints()); }

std::string canonical(const HostPath& path) { return sys::canonical(path.path); }

bool exists(const HostPath& path) { return sys::status(path.path, Follow::NotLinks).ok(); }

// ---- atomic replacement ----

AtomicFileWriter::AtomicFileWriter(std::string target, std::string folder, std::string temporary, int fd, std::uint32_t mode)
    : m_target(std::move(target))
    , m_folder(std::move(folder))
    , m_temporary(std::move(temporary))
    , m_fd(fd)
    , m_mode(mode)
    , m_open(true)
{
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : m_target(std::move(other.m_target))
    , m_folder(std::move(other.m_folder))
    , m_temporary(std::move(other.m_temporary))
    , m_fd(std::exchange(other.m_fd, -1))
    , m_mode(other.m_mode)
    , m_open(std::exchange(other.m_open, false))
{
}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept
{
    if (this != &other) {
        discard();
        m_target = std::move(other.m_target);
        m_folder = std::move(other.m_folder);
        m_temporary = std::move(other.m_temporary);
        m_fd = std::exchange(other.m_fd, -1);
        m_mode = other.m_mode;
        m_open = std::exchange(other.m_open, false);
    }
    return *this;
}

AtomicFileWriter::~AtomicFileWriter()
{
    assert(!m_open && "an atomic file writer must end in commit() or abandon()");
    discard();
}

Result<AtomicFileWriter> AtomicFileWriter::create(const std::string& macPath, std::uint32_t mode)
{
    auto host = hostOf(macPath);
    if (!host)
        return std::move(host).error();
    return create(HostPath { *host }, mode);
}

Result<AtomicFileWriter> AtomicFileWriter::create(const HostPath& target, std::uint32_t mode)
{
    const std::string& path = target.path;
    if (path.empty() || path.back() == '/')
        return posixError(DarwinErrno::kEISDIR, "not a file path: " + path);
    const std::string dir = parentOf(path);
    const std::string name = nameOf(path);
    if (name == "." || name == "..")
        return posixError(DarwinErrno::kEISDIR, "not a file path: " + path);
    // rename() would happily replace an empty folder; a file write must not.
    if (auto st = sys::status(path, Follow::NotLinks); st && st->isFolder())
        return posixError(DarwinErrno::kEISDIR, "target is a folder: " + path);

    // What earlier writers of this target left when they were killed goes first.
    removeStaleReplacementsIn(dir, replacementBase(name));

    // A private folder beside the target: nobody else can open the half-written file, and a crash
    // leaves one recognisable folder instead of a file that looks like the real one.
    std::string folder;
    for (int attempt = 0;; ++attempt) {
        folder = dir + "/" + replacementFolderName(name);
        auto made = sys::makeFolder(folder, 0700);
        if (made)
            break;
        if (!isPosixError(made.error(), DarwinErrno::kEEXIST) || attempt == 100)
            return std::move(made).error();
    }
    const std::string temporary = folder + "/" + name;
    auto fd = sys::openFile(temporary, Access::Write, Creation::CreateNew, 0600, OpenFlags::None);
    if (!fd) {
        (void)sys::removeFolder(folder);
        return std::move(fd).error();
    }
    return AtomicFileWriter(path, folder, temporary, *fd, mode);
}

Result<void> AtomicFileWriter::write(std::span<const std::uint8_t> bytes)
{
    if (!m_open || m_fd < 0)
        return posixError(DarwinErrno::kEBADF, "write to a finished writer for " + m_target);
    auto written = sys::writeAll(m_fd, bytes.data(), bytes.size(), m_temporary);
    if (!written) {
        sys::closeFile(m_fd);
        m_fd = -1;
    }
    return written;
}

Result<void> AtomicFileWriter::commit()
{
    if (!m_open || m_fd < 0) {
        discard();
        return posixError(DarwinErrno::kEBADF, "commit of a finished writer for " + m_target);
    }
    auto finish = [this]() -> Result<void> {
        QSX_TRY(sys::setModeOf(m_fd, m_mode, m_temporary));
        QSX_TRY(sys::syncFile(m_fd, m_temporary));
        int fd = std::exchange(m_fd, -1);
        QSX_TRY(sys::closeChecked(fd, m_temporary));
        QSX_TRY(sys::renameEntry(m_temporary, m_target));
        m_temporary.clear();
        return {};
    };
    auto done = finish();
    discard();
    if (!done)
        return done;
    // Make the rename itself durable.
    const std::string dir = parentOf(m_target);
    auto dirFd = sys::openFolder(dir);
    if (!dirFd)
        return std::move(dirFd).error();
    auto synced = sys::syncFile(*dirFd, dir);
    sys::closeFile(*dirFd);
    return synced;
}

void AtomicFileWriter::abandon() { discard(); }

void removeStaleReplacements(const HostPath& folder) { removeStaleReplacementsIn(folder.path, {}); }

void AtomicFileWriter::discard()
{
    m_open = false;
    if (m_fd >= 0)
        sys::closeFile(std::exchange(m_fd, -1));
    if (!m_temporary.empty())
        (void)sys::removeFile(m_temporary);
    m_temporary.clear();
    if (!m_folder.empty())
        (void)sys::removeFolder(m_folder);
    m_folder.clear();
}

} // namespace qsx::files

namespace qsx {

Result<void> writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode)
{
    auto writer = files::AtomicFileWriter::create(files::HostPath { path }, mode);
    if (!writer)
        return std::move(writer).error();
    if (auto written = writer->write(bytes); !written) {
        writer->abandon();
        return written;
    }
    return writer->commit();
}

Result<void> writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode)
{
    return writeFileAtomically(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

namespace {

// Folders and the folders above them, as needed: one try, and the parent only when it is missing.
Result<void> makeFolders(const std::string& host)
{
    auto made = files::sys::makeFolder(host, 0777);
    if (made || isPosixError(made.error(), DarwinErrno::kEEXIST))
        return {};
    if (!isPosixError(made.error(), DarwinErrno::kENOENT) || host == "/" || host.find('/') == std::string::npos)
        return made;
    auto slash = host.rfind('/');
    QSX_TRY(makeFolders(slash == 0 ? "/" : host.substr(0, slash)));
    made = files::sys::makeFolder(host, 0777);
    if (made || isPosixError(made.error(), DarwinErrno::kEEXIST))
        return {};
    return made;
}

} // namespace

Result<void> updateFileLocked(const std::string& path, const std::function<Result<Data>()>& produce, mode_t mode)
{
    auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    QSX_TRY(makeFolders(folder));
    auto fd = files::sys::openFolder(folder);
    if (!fd)
        return std::move(fd).error();
    Result<void> locked = files::sys::lockExclusive(*fd, folder);
    if (!locked) {
        files::sys::closeFile(*fd);
        return locked;
    }
    auto bytes = produce();
    Result<void> written = bytes ? writeFileAtomically(path, std::span<const std::uint8_t>(*bytes), mode)
                                 : Result<void>(std::move(bytes).error());
    files::sys::closeFile(*fd);
    return written;
}

Result<Data> readFile(const std::string& path)
{
    auto fd = files::sys::openFile(path, files::Access::Read, files::Creation::OpenExisting, 0, files::OpenFlags::None);
    if (!fd)
        return std::move(fd).error();
    Data data;
    if (auto st = files::sys::statusOf(*fd, path); st && st->type == files::FileType::Regular && st->size > 0)
        data.reserve(static_cast<std::size_t>(st->size));
    std::uint8_t buffer[65536];
    for (;;) {
        auto n = files::sys::readSome(*fd, buffer, sizeof buffer, path);
        if (!n) {
            files::sys::closeFile(*fd);
            return std::move(n).error();
        }
        if (*n == 0)
            break;
        data.insert(data.end(), buffer, buffer + *n);
    }
    files::sys::closeFile(*fd);
    return data;
}

} // namespace qsx
