#pragma once
// The disk world's state and logic for one machine: the in-process backend of unit tests, and the
// object platformd serves.
//
// Layout under the machine folder <M>:
//   <M>/fs/                    the System volume, "/" (never moved)
//   <M>/volumes/<UUID>/        a volume's files while it is unmounted; mounting renames this folder
//                              to its mount point under fs/, unmounting renames it back
//   <M>/state/disk/disk.plist  containers, volumes, the mount table, snapshot records (DiskStateStore.h)
//   <M>/state/disk/lock        flock'ed around every read-modify-write, so several processes agree
//   <M>/state/disk/snapshots/<UUID>/<id>/   each snapshot's tree
//   <M>/state/disk/faults.plist            the fault plan (see setFault)
//
// Model. Every call is one transaction on the stored state (DiskHostTransaction.h): nothing is cached,
// so platformd and a `machine` command working on the same machine see one world. The member functions
// live in a file per concept:
//   DiskHost.cpp              opening, paths, the world
//   DiskHostFaults.cpp        the fault plan
//   DiskHostVolumes.cpp       containers and volumes: create, add, delete, rename
//   DiskHostMounts.cpp        mounting and unmounting, with the scan for open files
//   DiskHostBoot.cpp          reverts, restart and boot
//   DiskHostSnapshots.cpp     the snapshot calls
//   DiskHostArbitration.cpp   DiskArbitration sessions, events and approvals
//
// A snapshot copies the volume's folder, except other volumes mounted inside it. A revert is armed on
// a snapshot's identity and applied only at boot or restart, while no job runs (applyArmedReverts):
// a fresh copy of the snapshot is built beside the volume's folder and swapped in by renames; a swap
// cut short by a crash is rolled back by recoverInterruptedReverts(), and the revert is applied again.
// The old tree is moved to <M>/state/disk/discarded/ and removed in the background after the boot's
// mounts (sweepDiscarded); a leftover of a crash goes at the next boot.
//
// Thread-safe. DiskArbitration approvals and events are never run while the state lock is held.
//
// Error contract (NSPOSIXErrorDomain with Darwin numbers unless noted):
// - open: the Darwin errno of making fs/, volumes/ or state/disk/snapshots (ENOTDIR when one of them
//   is something other than a folder); the state store's lock and load errors (DiskStateStore.h): a
//   state file that cannot be read or decoded fails the open, and nothing is written over it.
// - every other call: the state store's lock and load errors likewise (the file is never replaced by
//   an empty world); save errors after a change; then the call's own errors as DiskBackend.h lists
//   them (ENOENT unknown disk, EBUSY mounted or busy, EINVAL bad name or not mounted, EPERM the
//   System volume, ENXIO unmounted volume for snapshot calls, ENOTSUP no snapshots, EEXIST).
// - addVolume with `mount`: the volume is created first; its mount asks every session's mount
//   approvers as a DiskArbitration mount does. A dissent leaves the volume created and unmounted and
//   fails with NSOSStatusErrorDomain and the dissent's status (kDAReturnExclusiveAccess, ...), the
//   description naming the new volume's BSD name.
#include "platform/core/Errors.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/disk/DiskBackend.h"
#include "platform/services/disk/DiskStateStore.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qsx::disk {

class DiskHost : public DiskBackend, public std::enable_shared_from_this<DiskHost> {
public:
    // `machineDir` holds fs/, volumes/ and state/ (created when missing). Fails, writing nothing over
    // it, when the stored state cannot be used.
    static Result<std::shared_ptr<DiskHost>> open(std::string machineDir);
    ~DiskHost() override;

    const std::string& machineDir() const { return m_machine; }
    // The host path of the Mac path `macPath` on this machine (lexical; no ".." above "/").
    Result<std::string> hostPath(const std::string& macPath) const;

    // ---- building a machine ----
    // A new container ("disk1", "disk2", ...); its BSD name.
    Result<std::string> createContainer(bool internal = true);
    // The System volume: the machine's "/" (fs/), role "System", mounted at "/".
    Result<std::string> createRootVolume(const std::string& container, const std::string& name, const std::string& groupUuid);
    // An HFS+ machine's boot volume as its kernel names it: partition `index` of the internal whole
    // disk `disk` ("disk0" and 2 give "disk0s2"), the machine's "/" (fs/, where the kernel mounts it),
    // writable, without roles or snapshots. EEXIST when the disk or a root volume is known already.
    Result<std::string> createHfsBootVolume(const std::string& disk, int index, const std::string& name);
    // A further HFS+ volume of that machine: partition `index` of `disk` (created with the boot volume),
    // internal, without snapshots, unmounted until the boot records it at /Volumes/<name>, where the
    // kernel mounts it. ENOENT for an unknown disk, EEXIST for a partition known already, EINVAL for a
    // bad name.
    Result<std::string> addHfsVolume(const std::string& disk, int index, const std::string& name);
    // What the machine's kernel did with such a volume when it started: mounted it (no `failure`), or
    // could not, for the reason given. Written by the kernel itself, before the boot records the
    // volumes (platformd serves the disk world only once the kernel is up); a volume the kernel could
    // not mount is recorded unmounted, now and at every boot until a kernel mounts it. ENOENT for an
    // unknown disk, EINVAL for a volume the kernel does not serve.
    Result<void> recordKernelMount(const std::string& bsdName, std::optional<std::string> failure);

    // ---- restart (after every job stopped) ----
    // Unmounts every volume but "/", innermost first, without asking anyone; the kernel's disk images
    // are forgotten (their kernel is stopping, or a new one has none attached).
    Result<void> unmountAll();
    // Rolls back a revert swap a crash interrupted, and drops half-made snapshot trees.
    Result<void> recoverInterruptedReverts();
    // For each unmounted volume with an armed revert: its contents become the snapshot's (the
    // snapshot stays, the revert is used up). Mounted volumes are never touched.
    Result<void> applyArmedReverts();
    // Mounts every mountable volume at its boot place: a "Data" volume at /System/Volumes/Data, the
    // root at "/", other volumes (except Preboot, Recovery, VM, Update) at /Volumes/<name>, where the
    // kernel mounts the ones it serves (one it said it could not mount stays unmounted). A volume
    // that cannot mount is logged and left unmounted; only the System and Data volumes fail the boot.
    // Then removes discarded trees in the background.
    Result<void> mountAtBoot();
    // unmountAll (leftovers of a crash), recoverInterruptedReverts, applyArmedReverts, mountAtBoot.
    Result<void> bootVolumes();

    // Removes what <M>/state/disk/discarded holds, on a thread of its own; waitForSweep waits for it.
    void sweepDiscarded();
    void waitForSweep();

    // ---- fault plan ----
    // The next `count` calls of `operation` (kFault...; 0 = every call until cleared) on the volume
    // `volumeUuid` (empty: any) fail with the Darwin errno `darwinErrno`. Kept in faults.plist so that
    // every process serving this machine sees it. With `nth` > 1 the calls before the nth pass.
    Result<void> setFault(const std::string& operation, int darwinErrno, const std::string& volumeUuid = {}, int count = 0, int nth = 1);
    Result<void> clearFaults();

    // ---- DiskBackend ----
    Result<World> world() override;
    Result<bool> snapshotSupport(const std::string& uuid) override;
    Result<void> snapshotCreate(const std::string& uuid, const std::string& name) override;
    Result<void> snapshotRename(const std::string& uuid, const std::string& from, const std::string& to) override;
    Result<void> snapshotDelete(const std::string& uuid, const std::string& name) override;
    Result<void> snapshotRevert(const std::string& uuid, const std::string& name) override;
    Result<std::vector<SnapshotRecord>> snapshotList(const std::string& uuid) override;
    Result<void> mountVolume(const std::string& bsdName, std::optional<std::string> path, std::vector<std::string> options) override;
    Result<void> unmountVolume(const std::string& bsdName, bool force) override;
    // Blocks while approvers decide (see the error contract): never call it on a queue an approver
    // needs to answer.
    Result<std::string> addVolume(const NewVolume& spec) override;
    Result<void> deleteVolume(const std::string& bsdName) override;
    Result<void> renameVolume(const std::string& bsdName, const std::string& name) override;
    Result<void> addAttachedImage(const AttachedImage& image) override;
    Result<void> removeAttachedImage(const std::string& bsdName) override;
    Result<std::uint64_t> openSession(std::shared_ptr<DiskSessionSink> sink) override;
    void closeSession(std::uint64_t session) override;
    void requestMount(const std::string& bsdName, std::optional<std::string> path, std::uint32_t options, DARequestCompletion done) override;
    void requestUnmount(const std::string& bsdName, std::uint32_t options, DARequestCompletion done) override;
    Result<void> plannedFault(const std::string& operation, const std::string& scope) override;

    // ---- as another process asks (the disk service) ----
    // mountVolume and unmountVolume once every session's approvers agreed, except the sessions of the
    // process that started `requester`: the mount tool an approver runs from inside its own approval
    // (or right after its own request) is that approver's act, and asking it again would wait on
    // itself. A dissent fails with NSOSStatusErrorDomain and its status, the description naming the
    // disk and the dissenter. Blocks while approvers decide: never call it on a queue an approver
    // needs to answer.
    Result<void> mountVolumeApproved(pid_t requester, const std::string& bsdName, std::optional<std::string> path, std::vector<std::string> options);
    Result<void> unmountVolumeApproved(pid_t requester, const std::string& bsdName, bool force);

    // The folder holding a volume's files now (its mount point's host path when mounted).
    Result<std::string> volumeFolder(const std::string& uuid);

private:
    explicit DiskHost(std::string machineDir);

    // One read-modify-write of the stored state (DiskHostTransaction.h).
    template <typename F>
    auto transact(F&& f) -> decltype(f(std::declval<DiskState&>()));
    Result<void> checkFault(const std::string& op, const std::string& uuid);
    Result<void> mountLocked(DiskState& s, VolumeRecord& v, std::optional<std::string> path, std::vector<std::string> options);
    Result<void> unmountLocked(DiskState& s, VolumeRecord& v, bool force);
    Result<void> revertLocked(DiskState& s, VolumeRecord& v);
    // Moves `path` (when it exists) into discardedDir() for the sweep.
    Result<void> discard(const std::string& path);
    std::string discardedDir() const;
    std::set<std::string> mountPointsInside(const DiskState& s, const VolumeRecord& v) const;
    // Saves `s` now, inside a transaction that goes on changing it.
    Result<void> saveNow(DiskState& s);
    // The first dissent of the sessions' approvers of `kind` on the disk; none when all approve.
    // Call with no lock held: approvers may call the host.
    bool knownDisk(const std::string& bsdName);
    // Sessions of the process `skipped` (0: none) are not asked.
    std::optional<DADissenterInfo> askApprovers(ApprovalKind kind, const std::string& bsdName, pid_t skipped = 0);
    void publish();

    std::string m_machine, m_fs, m_volumes, m_state;
    DiskStateStore m_store;
    std::recursive_mutex m_mutex; // one transaction at a time in this process (flock serves the others)
    std::mutex m_sessionsMutex;
    std::map<std::uint64_t, std::shared_ptr<DiskSessionSink>> m_sessions;
    std::uint64_t m_nextSession = 1;
    std::mutex m_publishMutex;
    std::map<std::string, Dictionary> m_published;
    dispatch::Queue m_arbitration;
    std::uint64_t m_discards = 0;
    std::mutex m_sweepMutex;
    std::thread m_sweeper;
    bool m_sweeping = false, m_sweepAgain = false;
};

} // namespace qsx::disk
