// The snapshot calls on a mounted volume. A snapshot's tree is built as "<id>.partial" and renamed to
// "<id>" once complete, so a crash never leaves a tree that looks whole (recoverInterruptedReverts
// drops the rest).
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/services/disk/DiskHostTransaction.h"
#include "platform/services/disk/TreeOps.h"

#include <algorithm>
#include <cstdio>

namespace qsx::disk {

namespace {

// Empty names and names with a NUL or a slash are refused as EINVAL before the length is looked
// at. The name is kept only in the record and never becomes part of a path, since snapshot folders
// are named by id.
Result<void> checkName(const std::string& name)
{
    if (name.empty() || name.find('\0') != std::string::npos || name.find('/') != std::string::npos)
        return err(DarwinErrno::kEINVAL, "bad snapshot name");
    // The limit counts bytes, not characters: 255 bytes pass and 256 fail, so a name in a
    // multi-byte encoding reaches it with fewer characters.
    if (name.size() > 255)
        return err(DarwinErrno::kENAMETOOLONG, "snapshot name too long");
    return {};
}

// The volume a snapshot call names, with the checks every such call shares: mounted, and able to hold
// snapshots.
Result<VolumeRecord*> snapshotVolume(DiskState& s, const std::string& uuid)
{
    VolumeRecord* v = s.volume(uuid);
    if (!v || !v->mounted())
        return err(DarwinErrno::kENXIO, "volume " + uuid + " is not mounted");
    if (!v->snapshotCapable)
        return err(DarwinErrno::kENOTSUP, v->name + " does not support snapshots");
    return v;
}

} // namespace

// Does not go through snapshotVolume, which would turn a volume without snapshots into ENOTSUP.
// Here that is an ordinary answer, false, and only an unknown or unmounted volume is an error.
Result<bool> DiskHost::snapshotSupport(const std::string& uuid)
{
    return transact([&](DiskState& s) -> Result<bool> {
        QSX_TRY(checkFault(kFaultVolumeCapabilities, uuid));
        VolumeRecord* v = s.volume(uuid);
        if (!v || !v->mounted())
            return err(DarwinErrno::kENXIO, "volume " + uuid + " is not mounted");
        return v->snapshotCapable;
    });
}

Result<void> DiskHost::snapshotCreate(const std::string& uuid, const std::string& name)
{
    return transact([&](DiskState& s) -> Result<void> {
        QSX_TRY(checkFault(kFaultSnapshotCreate, uuid));
        QSX_TRY_ASSIGN(VolumeRecord* v, snapshotVolume(s, uuid));
        QSX_TRY(checkName(name));
        if (v->isRoot)
            return err(DarwinErrno::kEPERM, "the system volume is sealed");
        if (s.snapshot(uuid, name))
            return err(DarwinErrno::kEEXIST, "snapshot " + name + " exists");
        QSX_TRY_ASSIGN(const auto folder, hostPath(*v->mountPoint));
        // The raised counter is stored only when the state is saved. A try that fails before the
        // state is marked dirty gives its id back, and the next try uses the same one, which is
        // why a leftover partial tree of that id is removed before the copy.
        const std::uint64_t id = s.nextSnapshot++;
        const std::string dir = m_state + "/snapshots/" + uuid;
        QSX_TRY(ensureDir(dir, 0700));
        const std::string partial = dir + "/" + std::to_string(id) + ".partial";
        QSX_TRY(tree::remove(partial));
        // The set holds the host folders of the other mounted volumes, root excepted, whether or
        // not they lie inside this one.
        if (auto c = tree::copy(folder, partial, mountPointsInside(s, *v)); !c) {
            if (auto r = tree::remove(partial); !r)
                diskLog().error("cannot remove the half-made snapshot %{public}@: %{public}@", partial, r.error());
            return c;
        }
        if (auto moved = files::renameItem(files::HostPath { partial }, files::HostPath { dir + "/" + std::to_string(id) }); !moved)
            return posixError(static_cast<DarwinErrno>(moved.error().code), "snapshot " + name);
        // The record is added after the rename, so a failed copy or rename leaves no record of a
        // snapshot without a tree.
        s.snapshots[uuid].push_back(SnapshotRecord { id, name, currentClock().now().unixSeconds() });
        s.dirty = true;
        return {};
    });
}

Result<void> DiskHost::snapshotRename(const std::string& uuid, const std::string& from, const std::string& to)
{
    return transact([&](DiskState& s) -> Result<void> {
        QSX_TRY(checkFault(kFaultSnapshotRename, uuid));
        QSX_TRY_ASSIGN(VolumeRecord* v, snapshotVolume(s, uuid));
        QSX_TRY(checkName(to));
        SnapshotRecord* r = s.snapshot(uuid, from);
        if (!r)
            return err(DarwinErrno::kENOENT, "no snapshot " + from);
        // Renaming a snapshot to the name it already has also ends here, since the lookup finds
        // the snapshot itself.
        if (s.snapshot(uuid, to))
            return err(DarwinErrno::kEEXIST, "snapshot " + to + " exists");
        // Only the record changes. The tree stays where it is, under its id.
        r->name = to;
        s.dirty = true;
        return {};
    });
}

Result<void> DiskHost::snapshotDelete(const std::string& uuid, const std::string& name)
{
    return transact([&](DiskState& s) -> Result<void> {
        QSX_TRY(checkFault(kFaultSnapshotDelete, uuid));
        QSX_TRY_ASSIGN(VolumeRecord* v, snapshotVolume(s, uuid));
        SnapshotRecord* r = s.snapshot(uuid, name);
        if (!r)
            return err(DarwinErrno::kENOENT, "no snapshot " + name);
        const std::uint64_t id = r->id;
        // The tree goes before the record: if the removal fails, the snapshot is still listed and
        // can be deleted again.
        QSX_TRY(tree::remove(m_state + "/snapshots/" + uuid + "/" + std::to_string(id)));
        std::erase_if(s.snapshots[uuid], [&](const SnapshotRecord& e) { return e.id == id; });
        if (v->armedSnapshot == id)
            v->armedSnapshot = 0; // nothing left to revert to
        s.dirty = true;
        return {};
    });
}

Result<void> DiskHost::snapshotRevert(const std::string& uuid, const std::string& name)
{
    return transact([&](DiskState& s) -> Result<void> {
        QSX_TRY(checkFault(kFaultSnapshotRevert, uuid));
        QSX_TRY_ASSIGN(VolumeRecord* v, snapshotVolume(s, uuid));
        if (v->isRoot)
            return err(DarwinErrno::kEPERM, "the system volume is sealed");
        SnapshotRecord* r = s.snapshot(uuid, name);
        if (!r)
            return err(DarwinErrno::kENOENT, "no snapshot " + name);
        // Reverting only arms the volume here; no file is touched. The id is stored, not the name,
        // so a later rename does not change the target, and arming 9 after 7 leaves just 9 armed.
        v->armedSnapshot = r->id;
        s.dirty = true;
        return {};
    });
}

Result<std::vector<SnapshotRecord>> DiskHost::snapshotList(const std::string& uuid)
{
    return transact([&](DiskState& s) -> Result<std::vector<SnapshotRecord>> {
        QSX_TRY(checkFault(kFaultSnapshotList, uuid));
        QSX_TRY(snapshotVolume(s, uuid));
        // Works on a copy, so the stored order stays as it is. A volume without snapshots gives an
        // empty list.
        auto list = s.snapshots[uuid];
        std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.id < b.id; });
        return list;
    });
}

} // namespace qsx::disk
