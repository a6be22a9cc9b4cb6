// Containers and volumes: creating, adding, deleting and renaming them.
#include "platform/core/Uuid.h"
#include "platform/services/disk/DiskHostTransaction.h"
#include "platform/services/disk/TreeOps.h"

namespace qsx::disk {

namespace {

// mountLocked builds the default mount point as "/Volumes/" plus this name, so a slash would add a
// folder level and an empty name would leave no folder of its own.
Result<void> checkVolumeName(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return err(DarwinErrno::kEINVAL, "bad volume name");
    return {};
}

} // namespace

Result<std::string> DiskHost::createContainer(bool internal)
{
    auto r = transact([&](DiskState& s) -> Result<std::string> {
        int n = 1;
        // Takes the lowest free number from 1 up: with disk1 and disk3 known, the new container is
        // disk2. disk0 is never handed out here.
        while (s.world.container("disk" + std::to_string(n)))
            ++n;
        ContainerRecord c;
        c.bsdName = "disk" + std::to_string(n);
        c.uuid = Uuid::generate().string();
        c.internal = internal;
        s.world.containers.push_back(c);
        s.dirty = true;
        return c.bsdName;
    });
    // Runs once the transaction has released its mutex and state lock, and also after a failure,
    // since a failed call may still have saved changes. The other calls in this file keep the same
    // order.
    publish();
    return r;
}

Result<std::string> DiskHost::createRootVolume(const std::string& container, const std::string& name, const std::string& groupUuid)
{
    auto r = transact([&](DiskState& s) -> Result<std::string> {
        ContainerRecord* c = s.container(container);
        if (!c)
            return err(DarwinErrno::kENOENT, "no container " + container);
        // One root volume per machine, whichever container it is in.
        for (const auto& v : s.world.volumes)
            if (v.isRoot)
                return err(DarwinErrno::kEEXIST, "the machine has a root volume");
        VolumeRecord v;
        v.uuid = Uuid::generate().string();
        v.name = name;
        v.roles = { "System" };
        v.groupUuid = groupUuid;
        v.container = container;
        v.index = c->nextIndex++;
        v.internal = c->internal;
        v.isRoot = true;
        // Recorded as mounted from the start: no folder is made for it under m_volumes, and
        // unmountLocked refuses to unmount a root volume.
        v.mountPoint = "/";
        v.mountOptions = { "ro" };
        s.world.volumes.push_back(v);
        s.dirty = true;
        return v.bsdName();
    });
    publish();
    return r;
}

// Records a disk and its root volume in one transaction. All the checks come before the first
// change, so a refused call leaves neither behind.
Result<std::string> DiskHost::createHfsBootVolume(const std::string& disk, int index, const std::string& name)
{
    auto r = transact([&](DiskState& s) -> Result<std::string> {
        if (index < 1)
            return err(DarwinErrno::kEINVAL, "no partition " + std::to_string(index));
        if (s.world.container(disk))
            return err(DarwinErrno::kEEXIST, "the disk " + disk + " is known already");
        for (const auto& v : s.world.volumes)
            if (v.isRoot)
                return err(DarwinErrno::kEEXIST, "the machine has a root volume");
        ContainerRecord c;
        c.bsdName = disk;
        c.uuid = Uuid::generate().string();
        // Later volumes are numbered after the boot partition: with index 2 the next one added
        // gets 3.
        c.nextIndex = index + 1;
        s.world.containers.push_back(c);
        VolumeRecord v;
        v.uuid = Uuid::generate().string();
        v.name = name;
        v.container = disk;
        v.index = index;
        v.kind = "hfs";
        // Makes snapshotVolume answer ENOTSUP for the calls that go through it.
        v.snapshotCapable = false;
        v.isRoot = true;
        v.mountPoint = "/";
        s.world.volumes.push_back(v);
        s.dirty = true;
        return v.bsdName();
    });
    publish();
    return r;
}

Result<std::string> DiskHost::addHfsVolume(const std::string& disk, int index, const std::string& name)
{
    auto r = transact([&](DiskState& s) -> Result<std::string> {
        QSX_TRY(checkVolumeName(name));
        ContainerRecord* c = s.container(disk);
        if (!c)
            return err(DarwinErrno::kENOENT, "no disk " + disk);
        VolumeRecord v;
        // Container and index are filled in before the checks because bsdName() is needed to see
        // whether the partition is already taken.
        v.container = disk;
        v.index = index;
        if (index < 1 || s.volumeByBSDName(v.bsdName()))
            return err(index < 1 ? DarwinErrno::kEINVAL : DarwinErrno::kEEXIST, "partition " + std::to_string(index) + " of " + disk);
        v.uuid = Uuid::generate().string();
        v.name = name;
        v.internal = c->internal;
        v.kind = "hfs";
        v.snapshotCapable = false;
        // The counter never goes back. With nextIndex at 5, adding partition 2 leaves it at 5,
        // while adding partition 7 moves it to 8, so addVolume cannot hand out a number used here.
        c->nextIndex = std::max(c->nextIndex, index + 1);
        s.world.volumes.push_back(v);
        s.dirty = true;
        return v.bsdName();
    });
    publish();
    return r;
}

// Stores how the kernel's mount went; no failure means it succeeded. Success does not set a mount
// point here, it only clears an earlier failure, which would make mountLocked answer EIO.
Result<void> DiskHost::recordKernelMount(const std::string& bsdName, std::optional<std::string> failure)
{
    auto r = transact([&](DiskState& s) -> Result<void> {
        VolumeRecord* v = s.volumeByBSDName(bsdName);
        if (!v)
            return err(DarwinErrno::kENOENT, "no disk " + bsdName);
        if (!v->servedByKernel() || v->diskImage)
            return err(DarwinErrno::kEINVAL, bsdName + " is not a volume the kernel mounts at its start");
        if (failure) {
            diskLog().error("the kernel did not mount %{public}@ (%{public}@): %{public}@", bsdName, v->name, *failure);
            // Whatever an earlier boot recorded, nothing is mounted there now.
            v->mountPoint.reset();
            v->mountOptions.clear();
        }
        v->kernelMountFailure = std::move(failure);
        s.dirty = true;
        return {};
    });
    publish();
    return r;
}

Result<void> DiskHost::addAttachedImage(const AttachedImage& image)
{
    auto r = transact([&](DiskState& s) -> Result<void> {
        QSX_TRY(checkVolumeName(image.name));
        if (image.bsdName.empty() || image.mountPoint.empty() || image.mountPoint.front() != '/')
            return err(DarwinErrno::kEINVAL, "an attached image needs its BSD name and mount point");
        // Both lookups are needed: an attached image gets a volume record but no container record,
        // so a second attach of the same disk is found only among the volumes.
        if (s.world.container(image.bsdName) || s.volumeByBSDName(image.bsdName))
            return err(DarwinErrno::kEEXIST, "the disk " + image.bsdName + " is known already");
        VolumeRecord v;
        v.uuid = Uuid::generate().string();
        v.name = image.name;
        v.container = image.bsdName;
        v.index = 0;
        v.diskImage = true;
        v.internal = false;
        v.kind = "hfs";
        v.snapshotCapable = false;
        // The kernel has already mounted the image, so the path is recorded as given and no folder
        // is moved.
        v.mountPoint = image.mountPoint;
        v.mountOptions = image.options;
        s.world.volumes.push_back(v);
        s.dirty = true;
        diskLog().info("the kernel attached %{public}@ (%{public}@) at %{public}@", image.bsdName, image.name, image.mountPoint);
        return {};
    });
    publish();
    return r;
}

Result<void> DiskHost::removeAttachedImage(const std::string& bsdName)
{
    auto r = transact([&](DiskState& s) -> Result<void> {
        // The diskImage test keeps other volumes out of reach: naming one of them erases nothing
        // and ends in ENOENT.
        const auto erased = std::erase_if(s.world.volumes, [&](const VolumeRecord& v) { return v.diskImage && v.bsdName() == bsdName; });
        if (erased == 0)
            return err(DarwinErrno::kENOENT, "no disk image " + bsdName);
        s.dirty = true;
        diskLog().info("the kernel detached %{public}@", bsdName);
        return {};
    });
    publish();
    return r;
}

// Creates the volume in one transaction, then asks the approvers and mounts it in another. When
// the mount is refused or fails, the caller gets an error although the volume exists and stays.
Result<std::string> DiskHost::addVolume(const NewVolume& spec)
{
    auto created = transact([&](DiskState& s) -> Result<std::string> {
        ContainerRecord* c = s.container(spec.container);
        if (!c)
            return err(DarwinErrno::kENOENT, "no container " + spec.container);
        QSX_TRY(checkVolumeName(spec.name));
        VolumeRecord v;
        v.uuid = Uuid::generate().string();
        v.name = spec.name;
        v.roles = spec.roles;
        v.groupUuid = spec.groupUuid;
        v.container = c->bsdName;
        v.index = c->nextIndex++;
        // A volume is internal only if both the request and its container say so, but removable if
        // either does. An internal request in an external container gives an external volume.
        v.internal = spec.internal && c->internal;
        v.snapshotCapable = spec.snapshotCapable;
        v.removable = spec.removable || c->removable;
        v.network = spec.network;
        v.mountable = spec.mountable;
        // This is the folder mountLocked later renames to the mount point. It is made before the
        // record, so a failure here records no volume.
        QSX_TRY(ensureDir(m_volumes + "/" + v.uuid));
        s.world.volumes.push_back(v);
        s.dirty = true;
        return v.bsdName();
    });
    publish();
    if (!created || !spec.mount)
        return created;
    // A new volume's mount is a mount like any other: its approvers decide first, no lock held.
    if (auto dissent = askApprovers(ApprovalKind::Mount, *created)) {
        const std::string by = dissent->statusString ? " by " + *dissent->statusString : std::string();
        diskLog().log("the mount of the new volume %{public}@ (%{public}@) was refused%{public}@", *created, spec.name, by);
        ErrorObject refused = osStatusError(dissent->status);
        // Replaces the description so that the caller learns the volume was created in spite of
        // the error. The code still comes from the approver's status.
        refused.userInfo[ErrorObject::kLocalizedDescriptionKey] = "The volume " + *created + " was created, but mounting it was refused" + by;
        return refused;
    }
    QSX_TRY(mountVolume(*created, spec.mountPoint, {}));
    return created;
}

Result<void> DiskHost::deleteVolume(const std::string& bsdName)
{
    auto r = transact([&](DiskState& s) -> Result<void> {
        VolumeRecord* v = s.volumeByBSDName(bsdName);
        if (!v)
            return err(DarwinErrno::kENOENT, "no disk " + bsdName);
        if (v->isRoot)
            return err(DarwinErrno::kEPERM, "the root volume cannot be deleted");
        // While a volume is mounted its tree lies at the mount point and not under m_volumes, so
        // the removal below would miss it.
        if (v->mounted())
            return err(DarwinErrno::kEBUSY, bsdName + " is mounted");
        // A copy, because v points at a record that the erase below removes.
        const std::string uuid = v->uuid;
        // Trees go before records: if a removal fails, the volume stays known and can be deleted
        // again. The container's nextIndex is left alone, so the number is not reused by
        // addVolume.
        QSX_TRY(tree::remove(m_volumes + "/" + uuid));
        QSX_TRY(tree::remove(m_state + "/snapshots/" + uuid));
        s.snapshots.erase(uuid);
        std::erase_if(s.world.volumes, [&](const VolumeRecord& e) { return e.uuid == uuid; });
        s.dirty = true;
        return {};
    });
    publish();
    return r;
}

Result<void> DiskHost::renameVolume(const std::string& bsdName, const std::string& name)
{
    auto r = transact([&](DiskState& s) -> Result<void> {
        VolumeRecord* v = s.volumeByBSDName(bsdName);
        if (!v)
            return err(DarwinErrno::kENOENT, "no disk " + bsdName);
        QSX_TRY(checkVolumeName(name));
        // Only the record changes. A mounted volume keeps its present mount point, and the new
        // name counts at the next mount without a path. Duplicates are allowed: if "/Volumes/Data"
        // is taken, mountLocked tries "/Volumes/Data 1".
        v->name = name;
        s.dirty = true;
        return {};
    });
    publish();
    return r;
}

} // namespace qsx::disk
