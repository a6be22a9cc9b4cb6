// The FUSE operations on names: lookups, making, removing and renaming items, with the files that
// stay open while their names go.
#include "platform/hfs/fuse/FuseServerInternal.h"

#include "platform/core/Errors.h"

namespace qsx::hfs::detail {

// ---- Files open while their names go -------------------------------------------------------------

// A folder at the root that programs never see (lookups and listings of the root leave it out). A '/'
// cannot come through the host's paths, so no program can make or name it.
constexpr const char* kPrivateFolderName = "Open Files/Unlinked";

bool isPrivateFolder(CatalogNodeID parent, std::string_view name)
{
    return parent == kRootFolderID && (name == kPrivateFolderName || name == "Open Files:Unlinked");
}

namespace {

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

} // namespace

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

namespace {

// ---- Operations on names -------------------------------------------------------------------------

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (isPrivateFolder(nodeOf(parent), name))
        return replyError(req, posixError(DarwinErrno::kENOENT));
    replyEntry(req, volumeOf(req).lookup(nodeOf(parent), name));
}

// Nothing is kept per inode, so the kernel's references need no bookkeeping.
void opForget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }
void opForgetMulti(fuse_req_t req, size_t, fuse_forget_data*) { fuse_reply_none(req); }

// New items belong to the caller and, as on a Mac, to the group of the folder they are made in.
Result<gid_t> groupFor(Volume& volume, CatalogNodeID parent)
{
    QSX_TRY_ASSIGN(auto folder, volume.attributes(parent));
    return folder.gid;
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
    replyEntry(req, createFile(req, parent, name, mode));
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
    replyEntry(req, volume.createFolder(nodeOf(parent), name, mode & 07777, fuse_req_ctx(req)->uid, *group));
}

void opSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name)
{
    Volume& volume = volumeOf(req);
    auto group = groupFor(volume, nodeOf(parent));
    if (!group)
        return replyError(req, group.error());
    replyEntry(req, volume.createSymbolicLink(nodeOf(parent), name, target, fuse_req_ctx(req)->uid, *group));
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    auto& s = sessionOf(req);
    Result<void> removed;
    {
        std::lock_guard lock(s.openLock);
        auto item = s.volume.lookup(nodeOf(parent), name);
        if (!item)
            return replyError(req, item.error());
        if (auto open = openFileFound(s, item))
            removed = setAside(s, nodeOf(parent), name, *open);
        else
            removed = s.volume.removeFile(nodeOf(parent), name);
    }
    replyResult(req, removed);
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    replyResult(req, volumeOf(req).removeFolder(nodeOf(parent), name));
}

void opRename(
    fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName, unsigned int flags)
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
    }
    replyResult(req, renamed);
}

void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*)
{
    replyError(req, posixError(DarwinErrno::kENOTSUP, "hard links are not supported"));
}
} // namespace

void addNameOperations(fuse_lowlevel_ops& o)
{
    o.lookup = opLookup;
    o.forget = opForget;
    o.forget_multi = opForgetMulti;
    o.mknod = opMknod;
    o.mkdir = opMkdir;
    o.unlink = opUnlink;
    o.rmdir = opRmdir;
    o.symlink = opSymlink;
    o.rename = opRename;
    o.link = opLink;
    o.create = opCreate;
}

} // namespace qsx::hfs::detail
