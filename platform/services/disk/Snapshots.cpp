/*
 * Answers Mac-style snapshot and volume-capability calls on top of the disk backend. Opening a
 * root finds the volume that holds the folder and records its UUID under the descriptor, in a
 * table guarded by one mutex. Later calls on that descriptor look the UUID up, hand it to the
 * backend and turn the result into 0, a count or -1 with errno. Listing also keeps a cursor in the
 * table, so repeated calls walk on through the snapshots until the descriptor is closed.
 */
#include "platform/services/disk/Snapshots.h"

#include "platform/core/PathMapper.h"
#include "platform/services/disk/DiskBackend.h"
#include "platform/services/disk/TreeOps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

namespace qsx::disk {
namespace {

struct OpenRoot {
    std::string uuid;
    std::uint64_t cursor = 0; // identity of the last snapshot listed
};

std::mutex& tableMutex()
{
    static std::mutex m;
    return m;
}

std::map<int, OpenRoot>& table()
{
    static std::map<int, OpenRoot> t;
    return t;
}

int failWith(DarwinErrno e)
{
    errno = static_cast<int>(e);
    return -1;
}

// Only a POSIX-domain code is already an errno number; a code from another domain would be misread
// as one, so it becomes EIO.
int failWith(const ErrorObject& e)
{
    errno = e.domain == kPOSIXErrorDomain ? static_cast<int>(e.code) : static_cast<int>(DarwinErrno::kEIO);
    return -1;
}

// Returns a copy of the UUID, so the lock is released before the caller starts on the backend.
std::optional<std::string> volumeOf(int fd)
{
    std::lock_guard lock(tableMutex());
    auto it = table().find(fd);
    if (it == table().end())
        return std::nullopt;
    return it->second.uuid;
}

std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t(7); }

// Runs f at once, which is why the callers' lambdas may capture by reference. An unknown
// descriptor ends in EBADF before the backend is asked.
template <typename F>
int onVolume(int fd, F&& f)
{
    auto uuid = volumeOf(fd);
    if (!uuid)
        return failWith(DarwinErrno::kEBADF);
    Result<void> r = f(*uuid);
    return r ? 0 : failWith(r.error());
}

} // namespace

int openVolumeRoot(const std::string& macPath)
{
    auto host = PathMapper::map(macPath);
    if (!host)
        return failWith(host.error());
    // Fetched before the folder is opened, so a failure here leaves no descriptor to close.
    auto w = backend()->world();
    if (!w)
        return failWith(w.error());
    // Raw call: the caller gets a bare descriptor and closes it with closeVolumeRoot(), as the Mac call does.
    int fd = ::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failWith(darwinErrnoFromLinux(errno));
    // The volume is the mounted one whose mount point holds this folder most closely.
    const VolumeRecord* v = volumeHolding(*w, *host).volume;
    const std::string best = v ? v->uuid : std::string();
    std::lock_guard lock(tableMutex());
    // Replaces whatever the table held under this number and starts the listing from the
    // beginning. A folder that no volume holds is recorded with an empty UUID.
    table()[fd] = OpenRoot { best, 0 };
    return fd;
}

int closeVolumeRoot(int fd)
{
    {
        // The entry goes before the descriptor does: once closed, the number can be handed to
        // another thread's openVolumeRoot(), and erasing afterwards would remove that new entry.
        std::lock_guard lock(tableMutex());
        table().erase(fd);
    }
    if (::close(fd) != 0)
        return failWith(darwinErrnoFromLinux(errno));
    return 0;
}

std::string volumeOfDescriptor(int fd) { return volumeOf(fd).value_or(std::string()); }

Result<bool> volumeSupportsSnapshots(int fd)
{
    auto uuid = volumeOf(fd);
    if (!uuid)
        return posixError(DarwinErrno::kEBADF);
    return backend()->snapshotSupport(*uuid);
}

int fgetattrlist(int fd, const AttrList* attrs, void* buffer, std::size_t size, unsigned)
{
    if (!attrs || !buffer || attrs->volattr != (ATTR_VOL_INFO | ATTR_VOL_CAPABILITIES) || attrs->commonattr
        || size < sizeof(VolumeCapabilitiesBuffer))
        return failWith(DarwinErrno::kEINVAL);
    auto supports = volumeSupportsSnapshots(fd);
    if (!supports)
        return failWith(supports.error());
    VolumeCapabilitiesBuffer out {};
    out.length = sizeof out;
    // The valid bit is set either way, so a clear capability bit reads as "not supported" rather
    // than "not known".
    out.valid[VOL_CAPABILITIES_INTERFACES] = VOL_CAP_INT_SNAPSHOT;
    if (*supports)
        out.capabilities[VOL_CAPABILITIES_INTERFACES] = VOL_CAP_INT_SNAPSHOT;
    std::memcpy(buffer, &out, sizeof out);
    return 0;
}

int fs_snapshot_create(int dirfd, const char* name, std::uint32_t)
{
    if (!name)
        return failWith(DarwinErrno::kEINVAL);
    return onVolume(dirfd, [&](const std::string& uuid) { return backend()->snapshotCreate(uuid, name); });
}

int fs_snapshot_delete(int dirfd, const char* name, std::uint32_t)
{
    if (!name)
        return failWith(DarwinErrno::kEINVAL);
    return onVolume(dirfd, [&](const std::string& uuid) { return backend()->snapshotDelete(uuid, name); });
}

int fs_snapshot_rename(int dirfd, const char* oldName, const char* newName, std::uint32_t)
{
    if (!oldName || !newName)
        return failWith(DarwinErrno::kEINVAL);
    return onVolume(dirfd, [&](const std::string& uuid) { return backend()->snapshotRename(uuid, oldName, newName); });
}

int fs_snapshot_revert(int dirfd, const char* name, std::uint32_t)
{
    if (!name)
        return failWith(DarwinErrno::kEINVAL);
    return onVolume(dirfd, [&](const std::string& uuid) { return backend()->snapshotRevert(uuid, name); });
}

int fs_snapshot_list(int dirfd, const AttrList* attrs, void* buffer, std::size_t size, std::uint32_t)
{
    if (!attrs || !buffer)
        return failWith(DarwinErrno::kEINVAL);
    std::uint64_t cursor = 0;
    std::string uuid;
    {
        std::lock_guard lock(tableMutex());
        auto it = table().find(dirfd);
        if (it == table().end())
            return failWith(DarwinErrno::kEBADF);
        uuid = it->second.uuid;
        cursor = it->second.cursor;
    }
    auto list = backend()->snapshotList(uuid);
    if (!list)
        return failWith(list.error());
    const bool returned = attrs->commonattr & ATTR_CMN_RETURNED_ATTRS;
    const bool withName = attrs->commonattr & ATTR_CMN_NAME;
    const bool withTime = attrs->commonattr & ATTR_CMN_CRTIME;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t used = 0;
    int count = 0;
    std::uint64_t last = cursor;
    for (const auto& s : *list) {
        // The cursor is an id, not a position, so a snapshot deleted between calls does not shift
        // the rest: with ids 3, 5, 9 and cursor 5 the listing goes on at 9. This relies on ids
        // above 0 that rise through the list.
        if (s.id <= cursor)
            continue;
        const std::size_t fixed = 4 + (returned ? 20 : 0) + (withName ? 8 : 0) + (withTime ? 16 : 0);
        // With all three attributes and the name "snap1", fixed is 4 + 20 + 8 + 16 = 48, the name
        // takes 6 with its NUL, and 54 rounds up to 56.
        const std::size_t length = align8(fixed + (withName ? s.name.size() + 1 : 0));
        // Stops instead of trying a shorter entry further on, since the cursor would then pass
        // over the one left out.
        if (used + length > size)
            break;
        unsigned char* e = out + used;
        // Zeroing supplies the name's NUL and the padding, neither of which is written later.
        std::memset(e, 0, length);
        std::size_t at = 0;
        auto put32 = [&](std::uint32_t v) {
            std::memcpy(e + at, &v, 4);
            at += 4;
        };
        put32(static_cast<std::uint32_t>(length));
        if (returned) {
            put32(attrs->commonattr & (ATTR_CMN_NAME | ATTR_CMN_CRTIME));
            for (int i = 0; i < 4; ++i)
                put32(0);
        }
        std::size_t nameRef = 0;
        if (withName) {
            // Filled in last, because the name's position depends on whether a time follows. In
            // the 56-byte example the reference sits at 24 and the name at 48, so the offset is
            // 24.
            nameRef = at;
            at += 8;
        }
        if (withTime) {
            std::int64_t sec = static_cast<std::int64_t>(s.created);
            std::int64_t nsec = static_cast<std::int64_t>((s.created - static_cast<double>(sec)) * 1e9);
            std::memcpy(e + at, &sec, 8);
            std::memcpy(e + at + 8, &nsec, 8);
            at += 16;
        }
        if (withName) {
            const std::int32_t offset = static_cast<std::int32_t>(at - nameRef);
            const std::uint32_t len = static_cast<std::uint32_t>(s.name.size() + 1);
            std::memcpy(e + nameRef, &offset, 4);
            std::memcpy(e + nameRef + 4, &len, 4);
            std::memcpy(e + at, s.name.data(), s.name.size());
        }
        used += length;
        ++count;
        last = s.id;
    }
    // No entry written means either the end, which is 0, or a buffer too small for the next entry,
    // which must be an error or the caller would take it for the end.
    if (count == 0) {
        const bool more = std::any_of(list->begin(), list->end(), [&](auto& s) { return s.id > cursor; });
        if (more)
            return failWith(DarwinErrno::kEINVAL); // the buffer cannot hold even one entry
        return 0;
    }
    // Looked up again because the lock was free meanwhile; find() keeps a descriptor closed in
    // between from getting a new entry.
    std::lock_guard lock(tableMutex());
    if (auto it = table().find(dirfd); it != table().end())
        it->second.cursor = last;
    return count;
}

std::vector<SnapshotEntry> parseSnapshotList(const AttrList& attrs, const void* buffer, std::size_t size, int count)
{
    std::vector<SnapshotEntry> out;
    const auto* p = static_cast<const unsigned char*>(buffer);
    std::size_t used = 0;
    const bool returned = attrs.commonattr & ATTR_CMN_RETURNED_ATTRS;
    // The fixed part every entry has for these attributes; an entry whose length does not cover it
    // is damaged, and nothing after it can be trusted either.
    const std::size_t fixed = 4 + (returned ? 20 : 0) + ((attrs.commonattr & ATTR_CMN_NAME) ? 8 : 0)
        + ((attrs.commonattr & ATTR_CMN_CRTIME) ? 16 : 0);
    for (int i = 0; i < count && used + 4 <= size; ++i) {
        const unsigned char* e = p + used;
        std::uint32_t length = 0;
        std::memcpy(&length, e, 4);
        if (length < fixed || length > size - used)
            break;
        std::size_t at = 4;
        std::uint32_t have = attrs.commonattr;
        if (returned) {
            std::memcpy(&have, e + at, 4);
            at += 20;
        }
        SnapshotEntry entry;
        if (attrs.commonattr & ATTR_CMN_NAME) {
            std::int32_t offset = 0;
            std::uint32_t len = 0;
            std::memcpy(&offset, e + at, 4);
            std::memcpy(&len, e + at + 4, 4);
            // The offset counts from the reference field, where at still stands, and the name must
            // end inside its entry; otherwise the entry is kept without a name. len includes the
            // NUL, hence len - 1.
            if ((have & ATTR_CMN_NAME) && len > 0 && offset >= 0 && at + static_cast<std::size_t>(offset) + len <= length)
                entry.name = std::string(reinterpret_cast<const char*>(e + at + offset), len - 1);
            at += 8;
        }
        if (attrs.commonattr & ATTR_CMN_CRTIME) {
            std::int64_t sec = 0, nsec = 0;
            std::memcpy(&sec, e + at, 8);
            std::memcpy(&nsec, e + at + 8, 8);
            // The slot takes its 16 bytes whether or not the attribute was returned, so at moves
            // on either way.
            if (have & ATTR_CMN_CRTIME)
                entry.created = timespec { static_cast<time_t>(sec), static_cast<long>(nsec) };
            at += 16;
        }
        out.push_back(std::move(entry));
        used += length;
    }
    return out;
}

} // namespace qsx::disk
