// Mounting and unmounting. A mount renames the volume's folder to its mount point (an empty folder
// there is set aside and put back at unmount); an unmount renames it back, unless a process has a file
// open or its working folder inside, which the scan of /proc finds.
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/services/disk/DiskHostTransaction.h"
#include "platform/services/disk/TreeOps.h"

#include <algorithm>
#include <dirent.h>
#include <unistd.h>

namespace qsx::disk {

namespace {

Result<bool> isEmptyDir(const std::string& path)
{
    QSX_TRY_ASSIGN(auto names, files::listFolder(files::HostPath { path }));
    return names.empty();
}

// Whether any process has a file open (or its working folder) at or below `hostDir`. Processes that
// end or hide their descriptors while we look are passed over; not being able to look at all is an
// error, since "not busy" would let an unmount pull the folder from under them.
Result<bool> busy(const std::string& hostDir)
{
    const std::string prefix = hostDir + "/";
    // Raw calls: /proc's links and descriptor folders are the kernel's view of processes, not files.
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return posixErrorFromErrno("opendir /proc");
    bool found = false;
    while (!found) {
        dirent* e = ::readdir(proc); // /proc: the processes, as above
        if (!e)
            break;
        std::string pid = e->d_name;
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit))
            continue;
        auto hits = [&](const std::string& link) {
            char buf[4096];
            ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1); // /proc: a cwd or fd link
            if (n <= 0)
                return false;
            std::string target(buf, static_cast<std::size_t>(n));
            return target == hostDir || target.compare(0, prefix.size(), prefix) == 0;
        };
        if (hits("/proc/" + pid + "/cwd")) {
            found = true;
            break;
        }
        std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str()); // /proc: the process's descriptors
        if (!fds)
            continue;
        while (dirent* f = ::readdir(fds)) { // /proc, as above
            if (f->d_name[0] == '.')
                continue;
            if (hits(fdDir + "/" + f->d_name)) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

// Puts back the folder a mount covered, with its mode and owner.
Result<void> restoreCovered(const std::string& hostPath, mode_t mode, uid_t uid, gid_t gid)
{
    const files::HostPath path { hostPath };
    if (auto made = files::makeFolder(path, mode); !made && !isPosixError(made.error(), DarwinErrno::kEEXIST))
        return made;
    // mkdir applied the umask.
    QSX_TRY(files::setMode(path, mode));
    return files::setOwner(path, uid, gid);
}

} // namespace

std::set<std::string> DiskHost::mountPointsInside(const DiskState& s, const VolumeRecord& v) const
{
    std::set<std::string> out;
    for (const auto& o : s.world.volumes)
        if (o.uuid != v.uuid && o.mountPoint && !o.isRoot)
            if (auto p = hostPath(*o.mountPoint))
                out.insert(tree::canonical(*p));
    return out;
}

Result<void> DiskHost::mountLocked(DiskState& s, VolumeRecord& v, std::optional<std::string> path, std::vector<std::string> options)
{
    if (v.mounted())
        return err(DarwinErrno::kEBUSY, v.bsdName() + " is already mounted");
    if (v.isRoot) {
        v.mountPoint = "/";
        s.dirty = true;
        return {};
    }
    if (v.servedByKernel()) {
        // Recorded where the kernel mounted it, never where it could not.
        if (v.kernelMountFailure)
            return err(DarwinErrno::kEIO, "the kernel did not mount " + v.bsdName() + ": " + *v.kernelMountFailure);
        v.mountPoint = path ? *path : "/Volumes/" + v.name;
        v.mountOptions = std::move(options);
        s.dirty = true;
        return {};
    }
    // Whether another volume is mounted at `hostTarget` (such a folder is taken even when it is empty).
    auto mountedAt = [&](const std::string& hostTarget) {
        const std::string canon = tree::canonical(hostTarget);
        return std::any_of(s.world.volumes.begin(), s.world.volumes.end(), [&](const VolumeRecord& o) {
            if (!o.mountPoint || o.isRoot)
                return false;
            auto p = hostPath(*o.mountPoint);
            return p && tree::canonical(*p) == canon;
        });
    };
    // The other mounted volume whose tree holds `hostTarget` (at its root or below), if any.
    auto holder = [&](const std::string& hostTarget) -> const VolumeRecord* {
        const std::string canon = tree::canonical(hostTarget);
        for (const auto& o : s.world.volumes) {
            if (!o.mountPoint || o.isRoot || o.uuid == v.uuid)
                continue;
            auto p = hostPath(*o.mountPoint);
            if (!p)
                continue;
            const std::string root = tree::canonical(*p);
            if (canon == root || canon.compare(0, root.size() + 1, root + "/") == 0)
                return &o;
        }
        return nullptr;
    };
    std::string target;
    if (path) {
        QSX_TRY_ASSIGN(auto n, PathMapper::normalize(*path));
        target = n;
        if (target == "/")
            return err(DarwinErrno::kEBUSY, "\"/\" is the root volume");
    } else {
        QSX_TRY(ensureDirs(m_fs + "/Volumes"));
        // A place of its own, never in another volume's tree: an empty volume mounted at
        // /Volumes/<name> looks like a free folder, and its tree leaves with it at its unmount.
        if (const VolumeRecord* o = holder(m_fs + "/Volumes"))
            return err(DarwinErrno::kEBUSY, "/Volumes lies inside the volume " + o->name);
        target = "/Volumes/" + v.name;
        for (int i = 1;; ++i) {
            QSX_TRY_ASSIGN(auto h, hostPath(target));
            if (!holder(h)) {
                if (!tree::exists(h))
                    break;
                auto empty = isEmptyDir(h);
                if (empty && *empty)
                    break;
            }
            target = "/Volumes/" + v.name + " " + std::to_string(i);
        }
    }
    QSX_TRY_ASSIGN(auto host, hostPath(target));
    if (mountedAt(host))
        return err(DarwinErrno::kEBUSY, target + " is a mount point");

    std::optional<files::FileStatus> covered;
    if (auto st = files::status(files::HostPath { host }); st) {
        if (!st->isFolder())
            return err(DarwinErrno::kENOTDIR, target + " is not a folder");
        QSX_TRY_ASSIGN(auto empty, isEmptyDir(host));
        if (!empty)
            return err(DarwinErrno::kEBUSY, target + " is not empty");
        QSX_TRY(files::removeFolder(files::HostPath { host }));
        covered = *st;
    }
    if (auto moved = files::renameItem(files::HostPath { m_volumes + "/" + v.uuid }, files::HostPath { host }); !moved) {
        auto e = posixError(static_cast<DarwinErrno>(moved.error().code), "mount " + v.bsdName() + " at " + target);
        if (covered)
            if (auto r = restoreCovered(host, covered->permissions(), covered->uid, covered->gid); !r)
                diskLog().error("cannot put back %{public}@ after a failed mount: %{public}@", target, r.error());
        return e;
    }
    v.mountPoint = target;
    v.mountOptions = std::move(options);
    v.coveredMode.reset();
    if (covered) {
        v.coveredMode = covered->permissions();
        v.coveredUid = covered->uid;
        v.coveredGid = covered->gid;
    }
    s.dirty = true;
    diskLog().info("mounted %{public}@ (%{public}@) at %{public}@", v.bsdName(), v.name, target);
    return {};
}

Result<void> DiskHost::unmountLocked(DiskState& s, VolumeRecord& v, bool force)
{
    if (!v.mountPoint)
        return err(DarwinErrno::kEINVAL, v.bsdName() + " is not mounted");
    if (v.isRoot)
        return err(DarwinErrno::kEBUSY, "the root volume stays mounted");
    if (v.servedByKernel()) {
        v.mountPoint.reset();
        v.mountOptions.clear();
        s.dirty = true;
        return {};
    }
    QSX_TRY_ASSIGN(auto host, hostPath(*v.mountPoint));
    const std::string canon = tree::canonical(host);
    // Volumes mounted inside this one go first, or they would travel with it.
    for (auto& o : s.world.volumes) {
        if (o.uuid == v.uuid || !o.mountPoint || o.isRoot)
            continue;
        auto p = hostPath(*o.mountPoint);
        if (!p)
            continue;
        const std::string oc = tree::canonical(*p);
        if (oc.compare(0, canon.size() + 1, canon + "/") == 0) {
            if (!force)
                return err(DarwinErrno::kEBUSY, o.name + " is mounted inside " + v.name);
            QSX_TRY(unmountLocked(s, o, true));
        }
    }
    if (!force) {
        QSX_TRY_ASSIGN(auto inUse, busy(canon));
        if (inUse)
            return err(DarwinErrno::kEBUSY, v.name + " has open files");
    }
    if (auto moved = files::renameItem(files::HostPath { host }, files::HostPath { m_volumes + "/" + v.uuid }); !moved)
        return posixError(static_cast<DarwinErrno>(moved.error().code), "unmount " + v.bsdName());
    // The volume is unmounted whatever happens to the folder it covered; a folder not put back is
    // worth a log line, not a failed unmount.
    if (v.coveredMode)
        if (auto r = restoreCovered(host, *v.coveredMode, v.coveredUid, v.coveredGid); !r)
            diskLog().error("cannot put back %{public}@ after unmounting %{public}@: %{public}@", *v.mountPoint, v.bsdName(), r.error());
    diskLog().info("unmounted %{public}@ from %{public}@", v.bsdName(), *v.mountPoint);
    v.mountPoint.reset();
    v.mountOptions.clear();
    v.coveredMode.reset();
    s.dirty = true;
    return {};
}

Result<void> DiskHost::mountVolume(const std::string& bsdName, std::optional<std::string> path, std::vector<std::string> options)
{
    auto r = transact([&](DiskState& s) -> Result<void> {
        VolumeRecord* v = s.volumeByBSDName(bsdName);
        if (!v)
            return err(DarwinErrno::kENOENT, "no volume " + bsdName);
        if (v->servedByKernel())
            return err(DarwinErrno::kENOTSUP, bsdName + " is mounted by the kernel");
        return mountLocked(s, *v, std::move(path), std::move(options));
    });
    publish();
    return r;
}

Result<void> DiskHost::unmountVolume(const std::string& bsdName, bool force)
{
    auto r = transact([&](DiskState& s) -> Result<void> {
        VolumeRecord* v = s.volumeByBSDName(bsdName);
        if (!v)
            return err(DarwinErrno::kENOENT, "no volume " + bsdName);
        if (v->servedByKernel())
            return err(DarwinErrno::kENOTSUP, bsdName + " is unmounted by the kernel");
        return unmountLocked(s, *v, force);
    });
    publish();
    return r;
}

} // namespace qsx::disk
