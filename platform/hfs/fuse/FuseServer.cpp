// The FUSE low-level operations over a Volume, and the session that carries them.
#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse_lowlevel.h>

#include "platform/hfs/fuse/FuseServer.h"

#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/hfs/fuse/LinuxErrno.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qsx::hfs {

struct FuseServer::Session {
    Volume& volume;
    std::string mountPoint;
    FuseMountOptions options;
    fuse_session* session = nullptr;
    std::thread loop;
    int loopResult = 0;
    std::mutex unmountLock;
    bool ended = false;

    // Files the host has open, and those among them whose last name went while they were open: those
    // wait in the private folder until their last close, as a Mac keeps them.
    std::mutex openLock;
    std::map<CatalogNodeID, int> openCounts;
    std::set<CatalogNodeID> unlinkedOpen;
    CatalogNodeID privateFolder = 0;

    // The names under which the host kernel may still keep each item in its cache of names. All
    // spellings that fold together name one entry, but the kernel keeps each spelling it looked up as
    // a name of its own, and when an entry goes or is replaced it forgets only the spelling the request
    // used. The others must be taken from it before that request is answered. Kept only with epoch
    // notices: without them the kernel keeps no name (see entryOf).
    struct KeptName {
        CatalogNodeID parent = 0;
        std::string name;
        std::chrono::steady_clock::time_point until;
    };
    std::mutex namesLock;
    std::map<CatalogNodeID, std::vector<KeptName>> keptNames;
    std::size_t keptNamesAfterSweep = 0;
    // The kernel takes the notice that makes it look every cached name up again (protocol 7.44). Set
    // when the connection starts, before any request.
    bool epochNotices = false;

    Session(Volume& v, std::string mp, FuseMountOptions o) : volume(v), mountPoint(std::move(mp)), options(std::move(o)) { }
};

namespace {

// Attributes and names may be kept by the host kernel for this long; every change goes through this
// mount, so they can only go stale when the mount does.
constexpr double kCacheSeconds = 1.0;

FuseServer::Session& sessionOf(fuse_req_t req) { return *static_cast<FuseServer::Session*>(fuse_req_userdata(req)); }
Volume& volumeOf(fuse_req_t req) { return sessionOf(req).volume; }

// FUSE's node ids are catalog node ids, but for the root, which FUSE fixes at 1. What programs see as
// inode numbers (st_ino, d_ino) are the catalog node ids themselves, the root's 2 included, as on a Mac.
CatalogNodeID nodeOf(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? kRootFolderID : static_cast<CatalogNodeID>(ino); }
fuse_ino_t nodeIdOf(CatalogNodeID id) { return id == kRootFolderID ? FUSE_ROOT_ID : id; }
// The root folder's parent (id 1) is no item of the volume: the root is its own parent, as on a Mac.
ino_t inodeNumberOf(CatalogNodeID id) { return id == kRootParentID ? kRootFolderID : id; }

void replyError(fuse_req_t req, const ErrorObject& error) { fuse_reply_err(req, linuxErrnoFromError(error)); }

// With owners ignored every item shows as owned by the unknown user and group, whatever it stores.
constexpr uid_t kUnknownOwner = 99;
bool ownersIgnored(fuse_req_t req) { return static_cast<FuseServer::Session*>(fuse_req_userdata(req))->options.ignoreOwners; }

struct stat statOf(const Attributes& a, std::uint32_t blockSize, bool ignoreOwners)
{
    struct stat st {};
    st.st_ino = inodeNumberOf(a.id);
    // A link's own mode means nothing to the host kernel, which shows every link as 0777; the volume
    // keeps what it stored.
    st.st_mode = S_ISLNK(a.mode) ? (S_IFLNK | 0777) : a.mode;
    st.st_nlink = a.links;
    st.st_uid = ignoreOwners ? kUnknownOwner : a.uid;
    st.st_gid = ignoreOwners ? kUnknownOwner : a.gid;
    st.st_size = static_cast<off_t>(a.size);
    st.st_blocks = static_cast<blkcnt_t>(a.blocks);
    st.st_blksize = static_cast<blksize_t>(blockSize);
    st.st_atim.tv_sec = a.accessTime;
    st.st_mtim.tv_sec = a.modifyTime;
    st.st_ctim.tv_sec = a.changeTime;
    return st;
}

// A kernel without epoch notices cannot be made to forget another spelling of a name before a
// request is answered (the notice for one name waits for the folder's lock, which the kernel holds
// until then). It is given every name for no time at all: it then asks for each name whenever a path
// uses it, so no spelling outlives its entry. Names that are not there are never kept either, as they
// are answered as errors. Attributes belong to the item, whatever spelling found it, and may be kept.
fuse_entry_param entryOf(const FuseServer::Session& s, const Attributes& a)
{
    fuse_entry_param e {};
    e.ino = nodeIdOf(a.id);
    e.attr = statOf(a, s.volume.statistics().blockSize, s.options.ignoreOwners);
    e.attr_timeout = kCacheSeconds;
    e.entry_timeout = s.epochNotices ? kCacheSeconds : 0.0;
    return e;
}

void replyEntry(fuse_req_t req, const Result<Attributes>& a)
{
    if (!a)
        return replyError(req, a.error());
    auto e = entryOf(sessionOf(req), *a);
    fuse_reply_entry(req, &e);
}

void replyAttributes(fuse_req_t req, const Result<Attributes>& a)
{
    if (!a)
        return replyError(req, a.error());
    auto st = statOf(*a, volumeOf(req).statistics().blockSize, ownersIgnored(req));
    fuse_reply_attr(req, &st, kCacheSeconds);
}

void replyResult(fuse_req_t req, const Result<void>& r)
{
    if (!r)
        return replyError(req, r.error());
    fuse_reply_err(req, 0);
}

// New items belong to the caller and, as on a Mac, to the group of the folder they are made in.
Result<gid_t> groupFor(Volume& volume, CatalogNodeID parent)
{
    QSX_TRY_ASSIGN(auto folder, volume.attributes(parent));
    return folder.gid;
}

// ---- Files open while their names go -------------------------------------------------------------

// A folder at the root that programs never see (lookups and listings of the root leave it out). A '/'
// cannot come through the host's paths, so no program can make or name it.
constexpr const char* kPrivateFolderName = "Open Files/Unlinked";

bool isPrivateFolder(CatalogNodeID parent, std::string_view name)
{
    return parent == kRootFolderID && (name == kPrivateFolderName || name == "Open Files:Unlinked");
}

// Called with openLock held.
Result<CatalogNodeID> privateFolder(FuseServer::Session& s)
{
    if (s.privateFolder)
        return s.privateFolder;
    auto found = s.volume.lookup(kRootFolderID, kPrivateFolderName);
    if (!found && isPosixError(found.error(), DarwinErrno::kENOENT))
        found = s.volume.createFolder(kRootFolderID, kPrivateFolderName, 0700, 0, 0);
    if (!found)
        return std::move(found).error();
    s.privateFolder = found->id;
    return s.privateFolder;
}

// Takes the name of an open file away by moving the file into the private folder. openLock held.
Result<void> setAside(FuseServer::Session& s, CatalogNodeID parent, std::string_view name, CatalogNodeID id)
{
    QSX_TRY_ASSIGN(auto folder, privateFolder(s));
    QSX_TRY(s.volume.rename(parent, name, folder, std::to_string(id)));
    s.unlinkedOpen.insert(id);
    return {};
}

// The open regular file a lookup found, if any. openLock held.
std::optional<CatalogNodeID> openFileFound(FuseServer::Session& s, const Result<Attributes>& a)
{
    if (!a || !S_ISREG(a->mode))
        return std::nullopt;
    auto it = s.openCounts.find(a->id);
    return it != s.openCounts.end() ? std::optional<CatalogNodeID>(a->id) : std::nullopt;
}

// Removes what an earlier session left in the private folder (it ended without the last closes).
void removeLeftovers(FuseServer::Session& s)
{
    auto folder = s.volume.lookup(kRootFolderID, kPrivateFolderName);
    if (!folder)
        return;
    if (auto entries = s.volume.list(folder->id)) {
        for (const auto& e : *entries)
            (void)s.volume.removeFile(folder->id, e.name);
    }
}

// One close of a file; the last close of a file without a name removes it.
void releaseFile(FuseServer::Session& s, CatalogNodeID id)
{
    std::lock_guard lock(s.openLock);
    auto it = s.openCounts.find(id);
    if (it == s.openCounts.end() || --it->second > 0)
        return;
    s.openCounts.erase(it);
    if (s.unlinkedOpen.erase(id))
        (void)s.volume.removeFile(s.privateFolder, std::to_string(id));
}

// ---- Names the host kernel keeps ---------------------------------------------------------------------

// How long the kernel may keep a name after this server gave it: its cache time, and a margin for the
// kernel's coarser clock. The kernel's expiry runs on real time, whatever the machine's clock says.
constexpr auto kNameKeptFor = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
    std::chrono::duration<double>(kCacheSeconds + 1.0));

using KeptName = FuseServer::Session::KeptName;

// Notes that the kernel was given `id` under `name` in `parent`.
void rememberName(FuseServer::Session& s, CatalogNodeID parent, std::string_view name, CatalogNodeID id)
{
    if (!s.epochNotices)
        return; // the kernel keeps no name
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(s.namesLock);
    auto& names = s.keptNames[id];
    std::erase_if(names, [&](const KeptName& k) { return k.until < now || (k.parent == parent && k.name == name); });
    names.push_back({ parent, std::string(name), now + kNameKeptFor });
    // Items the kernel was given once and never again are swept out now and then.
    if (s.keptNames.size() > 2 * s.keptNamesAfterSweep + 4096) {
        for (auto it = s.keptNames.begin(); it != s.keptNames.end();) {
            std::erase_if(it->second, [&](const KeptName& k) { return k.until < now; });
            it = it->second.empty() ? s.keptNames.erase(it) : std::next(it);
        }
        s.keptNamesAfterSweep = s.keptNames.size();
    }
}

// The names other than `name` in `parent` under which the kernel may still keep `id`; the item is
// forgotten here, as the request that asks for this takes the name away.
void takeOtherNames(FuseServer::Session& s, CatalogNodeID id, CatalogNodeID parent, std::string_view name, std::vector<KeptName>& stale)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(s.namesLock);
    auto it = s.keptNames.find(id);
    if (it == s.keptNames.end())
        return;
    for (auto& k : it->second) {
        if (k.until >= now && !(k.parent == parent && k.name == name))
            stale.push_back(std::move(k));
    }
    s.keptNames.erase(it);
}

// The FUSE protocol's header of a notice, and the notice that makes every cached name stale at once.
struct NoticeHeader {
    std::uint32_t length;
    std::int32_t code;
    std::uint64_t unique; // 0: a notice, no reply
};
constexpr std::int32_t kNoticeNewEpoch = 8;

// Makes the kernel drop `stale` before the request that made them stale is answered. The notice that
// names one entry needs the lock the kernel holds on the folder until then, so only the epoch notice,
// which needs none, can do that: the kernel then looks every name up again once. (Without epoch
// notices nothing is kept, so nothing is stale.)
void forgetNames(FuseServer::Session& s, const std::vector<KeptName>& stale)
{
    if (stale.empty())
        return;
    const NoticeHeader notice { sizeof(NoticeHeader), kNoticeNewEpoch, 0 };
    // The FUSE device takes notices as raw writes; libfuse has no call for this one yet. It fails only
    // once the connection is gone, and with it every name the kernel kept.
    (void)::write(fuse_session_fd(s.session), &notice, sizeof notice);
    std::lock_guard lock(s.namesLock);
    s.keptNames.clear(); // none of them is kept any more
}

// An item made under `name`: the kernel keeps it under that name.
void replyNewEntry(fuse_req_t req, fuse_ino_t parent, const char* name, const Result<Attributes>& a)
{
    if (a)
        rememberName(sessionOf(req), nodeOf(parent), name, a->id);
    replyEntry(req, a);
}

#define QSX_REPLY_TRY(req, expr)                          \
    do {                                                  \
        if (auto replyTry_ = (expr); !replyTry_)          \
            return replyError((req), replyTry_.error());  \
    } while (0)

// ---- Operations ------------------------------------------------------------------------------------

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (isPrivateFolder(nodeOf(parent), name))
        return replyError(req, posixError(DarwinErrno::kENOENT));
    auto found = volumeOf(req).lookup(nodeOf(parent), name);
    if (found)
        rememberName(sessionOf(req), nodeOf(parent), name, found->id);
    replyEntry(req, found);
}

// Nothing is kept per inode, so the kernel's references need no bookkeeping.
void opForget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }
void opForgetMulti(fuse_req_t req, size_t, fuse_forget_data*) { fuse_reply_none(req); }

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    auto& s = sessionOf(req);
    auto a = s.volume.attributes(nodeOf(ino));
    if (a) {
        std::lock_guard lock(s.openLock);
        if (s.unlinkedOpen.count(a->id))
            a->links = 0;
    }
    replyAttributes(req, a);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*)
{
    AttributeChanges changes;
    if (toSet & FUSE_SET_ATTR_MODE)
        changes.mode = attr->st_mode & 07777;
    if (toSet & FUSE_SET_ATTR_UID)
        changes.uid = attr->st_uid;
    if (toSet & FUSE_SET_ATTR_GID)
        changes.gid = attr->st_gid;
    if (toSet & FUSE_SET_ATTR_SIZE)
        changes.size = static_cast<std::uint64_t>(attr->st_size);
    // The process's clock, as the volume stamps its own changes: on a machine it is the machine's.
    const auto now = static_cast<std::int64_t>(currentClock().now().unixSeconds());
    if (toSet & FUSE_SET_ATTR_ATIME_NOW)
        changes.accessTime = now;
    else if (toSet & FUSE_SET_ATTR_ATIME)
        changes.accessTime = attr->st_atim.tv_sec;
    if (toSet & FUSE_SET_ATTR_MTIME_NOW)
        changes.modifyTime = now;
    else if (toSet & FUSE_SET_ATTR_MTIME)
        changes.modifyTime = attr->st_mtim.tv_sec;
    replyAttributes(req, volumeOf(req).change(nodeOf(ino), changes));
}

void opReadlink(fuse_req_t req, fuse_ino_t ino)
{
    auto target = volumeOf(req).readSymbolicLink(nodeOf(ino));
    if (!target)
        return replyError(req, target.error());
    fuse_reply_readlink(req, target->c_str());
}

Result<Attributes> createFile(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
    Volume& volume = volumeOf(req);
    QSX_TRY_ASSIGN(auto group, groupFor(volume, nodeOf(parent)));
    return volume.createFile(nodeOf(parent), name, mode & 07777, fuse_req_ctx(req)->uid, group);
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t)
{
    if (!S_ISREG(mode))
        return replyError(req, posixError(DarwinErrno::kENOTSUP, "only regular files can be made"));
    replyNewEntry(req, parent, name, createFile(req, parent, name, mode));
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi)
{
    auto& s = sessionOf(req);
    auto created = createFile(req, parent, name, mode);
    if (!created)
        return replyError(req, created.error());
    {
        std::lock_guard lock(s.openLock);
        ++s.openCounts[created->id];
    }
    rememberName(s, nodeOf(parent), name, created->id);
    auto e = entryOf(s, *created);
    fi->noflush = 1;
    if (fuse_reply_create(req, &e, fi) != 0)
        releaseFile(s, created->id);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
    Volume& volume = volumeOf(req);
    auto group = groupFor(volume, nodeOf(parent));
    if (!group)
        return replyError(req, group.error());
    replyNewEntry(req, parent, name, volume.createFolder(nodeOf(parent), name, mode & 07777, fuse_req_ctx(req)->uid, *group));
}

void opSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name)
{
    Volume& volume = volumeOf(req);
    auto group = groupFor(volume, nodeOf(parent));
    if (!group)
        return replyError(req, group.error());
    replyNewEntry(req, parent, name, volume.createSymbolicLink(nodeOf(parent), name, target, fuse_req_ctx(req)->uid, *group));
}

// Answers a request that took names away, once the kernel has been told that the names it kept went
// stale with them.
void replyNamesGone(fuse_req_t req, const Result<void>& result, const std::vector<KeptName>& stale)
{
    if (result)
        forgetNames(sessionOf(req), stale);
    replyResult(req, result);
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    auto& s = sessionOf(req);
    Result<void> removed;
    std::vector<KeptName> stale;
    {
        std::lock_guard lock(s.openLock);
        auto item = s.volume.lookup(nodeOf(parent), name);
        if (!item)
            return replyError(req, item.error());
        if (auto open = openFileFound(s, item))
            removed = setAside(s, nodeOf(parent), name, *open);
        else
            removed = s.volume.removeFile(nodeOf(parent), name);
        if (removed)
            takeOtherNames(s, item->id, nodeOf(parent), name, stale);
    }
    replyNamesGone(req, removed, stale);
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    auto& s = sessionOf(req);
    auto item = s.volume.lookup(nodeOf(parent), name);
    if (!item)
        return replyError(req, item.error());
    auto removed = s.volume.removeFolder(nodeOf(parent), name);
    std::vector<KeptName> stale;
    if (removed)
        takeOtherNames(s, item->id, nodeOf(parent), name, stale);
    replyNamesGone(req, removed, stale);
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName, unsigned int flags)
{
    Volume& volume = volumeOf(req);
    if (flags & RENAME_EXCHANGE)
        return replyError(req, posixError(DarwinErrno::kENOTSUP, "exchanging renames are not supported"));
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE))
        return replyError(req, posixError(DarwinErrno::kEINVAL, "unknown rename flags"));
    // The host kernel holds both folders locked for a rename, so nothing can appear in between.
    if (flags & RENAME_NOREPLACE) {
        auto existing = volume.lookup(nodeOf(newParent), newName);
        if (existing) {
            // A change of case only names the same item: that is no replacement.
            auto source = volume.lookup(nodeOf(parent), name);
            if (!source || source->id != existing->id)
                return replyError(req, posixError(DarwinErrno::kEEXIST));
        } else if (!isPosixError(existing.error(), DarwinErrno::kENOENT)) {
            return replyError(req, existing.error());
        }
    }
    auto& s = sessionOf(req);
    Result<void> renamed;
    std::vector<KeptName> stale;
    {
        std::lock_guard lock(s.openLock);
        auto source = volume.lookup(nodeOf(parent), name);
        if (!source)
            return replyError(req, source.error());
        auto target = volume.lookup(nodeOf(newParent), newName);
        // An open file about to be replaced keeps its contents for those who have it open.
        auto replaced = openFileFound(s, target);
        if (replaced && (source->id == *replaced || S_ISDIR(source->mode)))
            replaced.reset(); // a change of case only, or a refusal the volume gives
        if (replaced)
            QSX_REPLY_TRY(req, setAside(s, nodeOf(newParent), newName, *replaced));
        renamed = volume.rename(nodeOf(parent), name, nodeOf(newParent), newName);
        if (!renamed && replaced) {
            // Put the replaced file back where it was.
            if (volume.rename(*privateFolder(s), std::to_string(*replaced), nodeOf(newParent), newName))
                s.unlinkedOpen.erase(*replaced);
        }
        if (renamed) {
            // The kernel moves the name the request used; the item's other spellings, and those of
            // the item it replaced, are stale.
            takeOtherNames(s, source->id, nodeOf(parent), name, stale);
            if (target && target->id != source->id)
                takeOtherNames(s, target->id, nodeOf(newParent), newName, stale);
            rememberName(s, nodeOf(newParent), newName, source->id);
        }
    }
    replyNamesGone(req, renamed, stale);
}

void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*)
{
    replyError(req, posixError(DarwinErrno::kENOTSUP, "hard links are not supported"));
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    auto& s = sessionOf(req);
    {
        // Under the lock, so that no unlink falls between the check and the count.
        std::lock_guard lock(s.openLock);
        auto a = s.volume.attributes(nodeOf(ino));
        if (!a)
            return replyError(req, a.error());
        if (S_ISDIR(a->mode))
            return replyError(req, posixError(DarwinErrno::kEISDIR));
        // The host kernel leaves the truncation of an open with O_TRUNC to the open itself (libfuse asks
        // for that by default), after it has checked the right to write. It stamps the file as changed
        // even when it was empty, as a truncate does.
        if (fi->flags & O_TRUNC) {
            AttributeChanges changes;
            changes.size = 0;
            changes.modifyTime = static_cast<std::int64_t>(currentClock().now().unixSeconds());
            QSX_REPLY_TRY(req, s.volume.change(a->id, changes));
        }
        ++s.openCounts[a->id];
    }
    // Pages from an earlier open may be stale only if something wrote around this mount; drop them.
    fi->keep_cache = 0;
    fi->noflush = 1;
    if (fuse_reply_open(req, fi) != 0)
        releaseFile(s, nodeOf(ino));
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*)
{
    std::vector<char> buffer(size);
    auto n = volumeOf(req).read(nodeOf(ino), static_cast<std::uint64_t>(offset), buffer.data(), size);
    if (!n)
        return replyError(req, n.error());
    fuse_reply_buf(req, buffer.data(), *n);
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    auto n = volumeOf(req).write(nodeOf(ino), static_cast<std::uint64_t>(offset), buffer, size);
    if (!n)
        return replyError(req, n.error());
    fuse_reply_write(req, *n);
}

// Writes reach the device before they are answered: there is nothing to flush on close.
// Every write is on the device before it is answered, so a flush has nothing to do; files are opened
// with noflush so that the host kernel does not even ask. Then no close waits for this server, which
// matters to a server whose own process holds files of its volume open: a process killed while it holds
// them closes them on its way out, after its serving threads are gone.
void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    releaseFile(sessionOf(req), nodeOf(ino));
    fuse_reply_err(req, 0);
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*)
{
    replyResult(req, volumeOf(req).flush());
}

// A folder's entries are read when it is opened, and again when a reader starts over (rewinddir), so
// that readdir offsets stay valid while the folder changes under a reader.
struct FolderHandle {
    std::vector<DirectoryEntry> entries;
    bool read = false;
};

Result<void> loadFolder(Volume& volume, CatalogNodeID folder, FolderHandle& handle)
{
    QSX_TRY_ASSIGN(auto a, volume.attributes(folder));
    if (!S_ISDIR(a.mode))
        return posixError(DarwinErrno::kENOTDIR);
    QSX_TRY_ASSIGN(auto entries, volume.list(folder));
    handle.entries.clear();
    handle.entries.push_back({ ".", a.id, S_IFDIR });
    handle.entries.push_back({ "..", a.parent, S_IFDIR });
    for (auto& e : entries) {
        if (!isPrivateFolder(folder, e.name))
            handle.entries.push_back(std::move(e));
    }
    return {};
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    auto handle = std::make_unique<FolderHandle>();
    if (auto loaded = loadFolder(volumeOf(req), nodeOf(ino), *handle); !loaded)
        return replyError(req, loaded.error());
    fi->fh = reinterpret_cast<std::uint64_t>(handle.get());
    if (fuse_reply_open(req, fi) == 0)
        (void)handle.release();
}

void readFolder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi, bool plus)
{
    auto* handle = reinterpret_cast<FolderHandle*>(fi->fh);
    Volume& volume = volumeOf(req);
    if (offset == 0 && handle->read) {
        if (auto loaded = loadFolder(volume, nodeOf(ino), *handle); !loaded)
            return replyError(req, loaded.error());
    }
    handle->read = true;
    std::vector<char> buffer(size);
    size_t used = 0;
    for (auto i = static_cast<std::size_t>(offset); i < handle->entries.size(); ++i) {
        const auto& entry = handle->entries[i];
        const bool dots = entry.name == "." || entry.name == "..";
        size_t needed = 0;
        if (plus) {
            fuse_entry_param e {};
            std::optional<Attributes> attributes;
            if (!dots) {
                if (auto a = volume.attributes(entry.id))
                    attributes = *a;
            }
            if (attributes) {
                rememberName(sessionOf(req), nodeOf(ino), entry.name, attributes->id);
                e = entryOf(sessionOf(req), *attributes);
            } else {
                // No attributes: the kernel looks the entry up itself when it needs it.
                e.attr.st_ino = inodeNumberOf(entry.id);
                e.attr.st_mode = entry.type;
            }
            needed = fuse_add_direntry_plus(req, buffer.data() + used, size - used, entry.name.c_str(), &e, static_cast<off_t>(i + 1));
        } else {
            struct stat st {};
            st.st_ino = inodeNumberOf(entry.id);
            st.st_mode = entry.type;
            needed = fuse_add_direntry(req, buffer.data() + used, size - used, entry.name.c_str(), &st, static_cast<off_t>(i + 1));
        }
        if (needed > size - used)
            break;
        used += needed;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi)
{
    readFolder(req, ino, size, offset, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi)
{
    readFolder(req, ino, size, offset, fi, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    delete reinterpret_cast<FolderHandle*>(fi->fh);
    fuse_reply_err(req, 0);
}

void opFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*)
{
    replyResult(req, volumeOf(req).flush());
}

void opStatfs(fuse_req_t req, fuse_ino_t)
{
    const VolumeStatistics s = volumeOf(req).statistics();
    struct statvfs st {};
    st.f_bsize = s.blockSize;
    st.f_frsize = s.blockSize;
    st.f_blocks = s.totalBlocks;
    st.f_bfree = s.freeBlocks;
    st.f_bavail = s.freeBlocks;
    st.f_files = static_cast<fsfilcnt_t>(s.fileCount) + s.folderCount;
    // What is left of the 32-bit catalog node ids.
    st.f_ffree = s.nextCatalogID == 0 ? 0 : 0xFFFFFFFFull - s.nextCatalogID + 1;
    st.f_favail = st.f_ffree;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

void notSupported(fuse_req_t req) { fuse_reply_err(req, EOPNOTSUPP); }
void opSetxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { notSupported(req); }
void opGetxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { notSupported(req); }
void opListxattr(fuse_req_t req, fuse_ino_t, size_t) { notSupported(req); }
void opRemovexattr(fuse_req_t req, fuse_ino_t, const char*) { notSupported(req); }

void opInit(void* userdata, fuse_conn_info* connection)
{
    auto& s = *static_cast<FuseServer::Session*>(userdata);
    s.epochNotices = s.options.epochNotices && connection->proto_minor >= 44;
}

const fuse_lowlevel_ops& operations()
{
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o {};
        o.init = opInit;
        o.lookup = opLookup;
        o.forget = opForget;
        o.forget_multi = opForgetMulti;
        o.getattr = opGetattr;
        o.setattr = opSetattr;
        o.readlink = opReadlink;
        o.mknod = opMknod;
        o.mkdir = opMkdir;
        o.unlink = opUnlink;
        o.rmdir = opRmdir;
        o.symlink = opSymlink;
        o.rename = opRename;
        o.link = opLink;
        o.open = opOpen;
        o.read = opRead;
        o.write = opWrite;
        o.flush = opFlush;
        o.release = opRelease;
        o.fsync = opFsync;
        o.opendir = opOpendir;
        o.readdir = opReaddir;
        o.readdirplus = opReaddirplus;
        o.releasedir = opReleasedir;
        o.fsyncdir = opFsyncdir;
        o.statfs = opStatfs;
        o.setxattr = opSetxattr;
        o.getxattr = opGetxattr;
        o.listxattr = opListxattr;
        o.removexattr = opRemovexattr;
        o.create = opCreate;
        return o;
    }();
    return ops;
}

// ---- Sessions --------------------------------------------------------------------------------------

Result<void> checkMountPoint(const std::string& mountPoint)
{
    QSX_TRY_ASSIGN(auto st, files::status(files::HostPath { mountPoint }));
    if (!st.isFolder())
        return posixError(DarwinErrno::kENOTDIR, "mount point " + mountPoint + " is not a folder");
    return {};
}

Result<void> openSession(FuseServer::Session& s)
{
    QSX_TRY(checkMountPoint(s.mountPoint));
    std::string fsName = s.options.fsName.empty() ? s.volume.statistics().volumeName : s.options.fsName;
    if (fsName.empty())
        fsName = "hfs";
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    char* mountOptions = nullptr;
    bool built = fuse_opt_add_arg(&args, "hfsmount") == 0 && fuse_opt_add_arg(&args, "-o") == 0
        && fuse_opt_add_opt(&mountOptions, "allow_other,subtype=hfs") == 0
        // Owners ignored: the host kernel checks no access, so everyone may use every item.
        && (s.options.ignoreOwners || fuse_opt_add_opt(&mountOptions, "default_permissions") == 0)
        && fuse_opt_add_opt_escaped(&mountOptions, ("fsname=" + fsName).c_str()) == 0
        && (!s.options.readOnly || fuse_opt_add_opt(&mountOptions, "ro") == 0)
        && fuse_opt_add_arg(&args, mountOptions) == 0;
    if (built)
        s.session = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), &s);
    std::free(mountOptions);
    fuse_opt_free_args(&args);
    if (!s.session)
        return posixError(DarwinErrno::kEIO, "FUSE session could not be made");
    if (fuse_session_mount(s.session, s.mountPoint.c_str()) != 0) {
        fuse_session_destroy(s.session);
        s.session = nullptr;
        return posixError(::geteuid() == 0 ? DarwinErrno::kEIO : DarwinErrno::kEPERM, "FUSE mount at " + s.mountPoint + " failed");
    }
    if (!s.options.readOnly)
        removeLeftovers(s);
    return {};
}

int serve(fuse_session* session)
{
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    const int result = fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    return result;
}

// Ends the session and writes the volume's headers; the session's threads have finished.
Result<void> closeSession(FuseServer::Session& s, int loopResult)
{
    // Closes the device's descriptor; detaches the mount if it is still there.
    fuse_session_unmount(s.session);
    fuse_session_destroy(s.session);
    s.session = nullptr;
    auto flushed = s.volume.flush();
    if (!flushed && !isPosixError(flushed.error(), DarwinErrno::kEROFS))
        return flushed;
    // A positive result is the signal that ended a served session: a clean end.
    if (loopResult < 0)
        return posixErrorFromLinux(-loopResult, "FUSE session ended with an error");
    return {};
}

// Takes the mount away so that the host kernel ends the connection and the session's threads see it.
Result<void> detach(const std::string& mountPoint)
{
    if (::geteuid() != 0) {
        // The helper that mounted for an unprivileged user is the one allowed to unmount.
        pid_t pid = 0;
        const char* argv[] = { "fusermount3", "-u", "-z", "-q", mountPoint.c_str(), nullptr };
        if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return posixError(DarwinErrno::kEPERM, "fusermount3 could not be started");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return posixError(DarwinErrno::kEPERM, "fusermount3 could not unmount " + mountPoint);
        return {};
    }
    if (::umount2(mountPoint.c_str(), 0) == 0)
        return {};
    // Unmounted from outside already; or the tree it was mounted in was detached, so that its path
    // leads nowhere now.
    if (errno == EINVAL || errno == ENOENT)
        return {};
    if (errno != EBUSY)
        return posixErrorFromErrno("unmount of " + mountPoint);
    // Files are still open on it: end the connection so that they fail instead of holding the
    // session's threads, and take the mount out of the tree.
    (void)::umount2(mountPoint.c_str(), MNT_FORCE);
    if (::umount2(mountPoint.c_str(), MNT_DETACH) != 0 && errno != EINVAL)
        return posixErrorFromErrno("unmount of " + mountPoint);
    return {};
}

} // namespace

FuseServer::FuseServer(std::unique_ptr<Session> session) : m_session(std::move(session)) { }

FuseServer::~FuseServer()
{
    (void)unmount();
    if (m_session->loop.joinable()) {
        // The mount could not be taken away: the threads cannot be stopped, so they and what they
        // use are left to the end of the process rather than freed under them.
        fuse_session_exit(m_session->session);
        m_session->loop.detach();
        (void)m_session.release();
    }
}

Result<std::unique_ptr<FuseServer>> FuseServer::mount(Volume& volume, const std::string& mountPoint, const FuseMountOptions& options)
{
    auto session = std::make_unique<Session>(volume, mountPoint, options);
    QSX_TRY(openSession(*session));
    Session* s = session.get();
    s->loop = std::thread([s] { s->loopResult = serve(s->session); });
    return std::unique_ptr<FuseServer>(new FuseServer(std::move(session)));
}

Result<void> FuseServer::unmount()
{
    Session& s = *m_session;
    std::lock_guard lock(s.unmountLock);
    if (s.ended)
        return {};
    QSX_TRY(detach(s.mountPoint));
    s.loop.join();
    s.ended = true;
    return closeSession(s, s.loopResult);
}

const std::string& FuseServer::mountPoint() const { return m_session->mountPoint; }

Result<void> FuseServer::run(Volume& volume, const std::string& mountPoint, const FuseMountOptions& options)
{
    Session s(volume, mountPoint, options);
    QSX_TRY(openSession(s));
    if (fuse_set_signal_handlers(s.session) != 0) {
        fuse_session_unmount(s.session);
        fuse_session_destroy(s.session);
        return posixError(DarwinErrno::kEIO, "signal handlers could not be set");
    }
    const int result = serve(s.session);
    fuse_remove_signal_handlers(s.session);
    return closeSession(s, result);
}

} // namespace qsx::hfs
