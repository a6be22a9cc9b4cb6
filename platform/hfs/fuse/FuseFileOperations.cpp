// The FUSE operations on attributes, file contents and folder listings, and the volume's statistics.
#include "platform/hfs/fuse/FuseServerInternal.h"

#include "platform/core/Clock.h"
#include "platform/core/Errors.h"

#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace qsx::hfs::detail {

namespace {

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
    // Pages from an earlier open may be stale: some files are written around this mount (an attached
    // disk image by the kernel that serves it, the freeze driver's data file by the driver), so a
    // reader through the mount must not get what the host kernel kept; drop them.
    fi->keep_cache = 0;
    fi->noflush = 1;
    if (fuse_reply_open(req, fi) != 0)
        releaseFile(s, nodeOf(ino));
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*)
{
    // Not cleared first: the volume fills what the reply carries.
    auto buffer = std::make_unique_for_overwrite<char[]>(size);
    auto n = volumeOf(req).read(nodeOf(ino), static_cast<std::uint64_t>(offset), buffer.get(), size);
    if (!n)
        return replyError(req, n.error());
    fuse_reply_buf(req, buffer.get(), *n);
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    auto n = volumeOf(req).write(nodeOf(ino), static_cast<std::uint64_t>(offset), buffer, size);
    if (!n)
        return replyError(req, n.error());
    fuse_reply_write(req, *n);
}

// A write's data is on the device before it is answered; the dates of a write within the file's size
// wait in the volume (Volume::write) until the file is flushed, synced or closed. Files are opened with
// noflush, so that no close waits for this server: that matters to a server whose own process holds
// files of its volume open, as a process killed while it holds them closes them on its way out, after
// its serving threads are gone. The release that follows the last close, which the host kernel sends
// without waiting for it, writes the dates then.
void opFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { replyResult(req, volumeOf(req).writeBack(nodeOf(ino))); }
void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    auto& s = sessionOf(req);
    // Nobody hears of a release's failure; the dates are written again at the next sync or the unmount.
    (void)s.volume.writeBack(nodeOf(ino));
    releaseFile(s, nodeOf(ino));
    fuse_reply_err(req, 0);
}

// What a program syncs is on the device, dates and headers included, before its sync returns.
void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { replyResult(req, volumeOf(req).flush()); }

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
                e = entryOf(sessionOf(req), *attributes);
            } else {
                // No attributes: the kernel looks the entry up itself when it needs it.
                e.attr.st_ino = inodeNumberOf(entry.id);
                e.attr.st_mode = entry.type;
            }
            needed = fuse_add_direntry_plus(
                req, buffer.data() + used, size - used, entry.name.c_str(), &e, static_cast<off_t>(i + 1));
        } else {
            struct stat st { };
            st.st_ino = inodeNumberOf(entry.id);
            st.st_mode = entry.type;
            needed = fuse_add_direntry(
                req, buffer.data() + used, size - used, entry.name.c_str(), &st, static_cast<off_t>(i + 1));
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

void opFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { replyResult(req, volumeOf(req).flush()); }

void opStatfs(fuse_req_t req, fuse_ino_t)
{
    const VolumeStatistics s = volumeOf(req).statistics();
    struct statvfs st { };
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

} // namespace

void addFileOperations(fuse_lowlevel_ops& o)
{
    o.getattr = opGetattr;
    o.setattr = opSetattr;
    o.readlink = opReadlink;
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
}

} // namespace qsx::hfs::detail
