// Reverts, restart and boot: what happens to the volumes while no job runs.
#include "platform/core/Files.h"
#include "platform/services/disk/DiskHostTransaction.h"
#include "platform/services/disk/TreeOps.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace qsx::disk {

namespace {

bool bootSkipped(const VolumeRecord& v)
{
    for (const char* r : { "Preboot", "Recovery", "VM", "Update" })
        if (v.hasRole(r))
            return true;
    return !v.mountable;
}

// Keeps the errno of the failed rename but replaces its text, so callers can still test the code
// while the message names the step.
Result<void> renamePath(const std::string& from, const std::string& to, const std::string& what)
{
    if (auto moved = files::renameItem(files::HostPath { from }, files::HostPath { to }); !moved)
        return posixError(static_cast<DarwinErrno>(moved.error().code), what);
    return {};
}

// The entries of the folder `dir`; none when it does not exist.
Result<std::vector<std::string>> entriesOf(const std::string& dir)
{
    auto names = files::listFolder(files::HostPath { dir });
    // The discarded folder is made by the first discard, so its absence just means there is
    // nothing to remove.
    if (!names && isPosixError(names.error(), DarwinErrno::kENOENT))
        return std::vector<std::string>();
    return names;
}

} // namespace

// Builds the snapshot's copy beside the volume's folder, swaps it in by two renames, then stores
// the disarmed record. A crash on the way leaves a combination of folder, .revert-old and armed
// flag from which recoverInterruptedReverts can tell how far the swap got.
Result<void> DiskHost::revertLocked(DiskState& s, VolumeRecord& v)
{
    if (!v.armedSnapshot || v.mounted())
        return {};
    const std::uint64_t id = v.armedSnapshot;
    auto& list = s.snapshots[v.uuid];
    const bool known = std::any_of(list.begin(), list.end(), [&](const SnapshotRecord& r) { return r.id == id; });
    // An armed id without a record has no tree to copy: the revert is dropped and the volume keeps
    // its contents.
    if (!known) {
        v.armedSnapshot = 0;
        s.dirty = true;
        return {};
    }
    const std::string folder = m_volumes + "/" + v.uuid;
    const std::string fresh = folder + ".revert-new", old = folder + ".revert-old";
    QSX_TRY(discard(fresh));
    QSX_TRY(discard(old));
    // The slow copy comes before the renames, so an error here leaves the volume's folder
    // untouched and the revert armed.
    QSX_TRY(tree::copy(m_state + "/snapshots/" + v.uuid + "/" + std::to_string(id), fresh, {}));
    QSX_TRY(renamePath(folder, old, "revert: set aside " + folder));
    if (auto swapped = renamePath(fresh, folder, "revert: swap in " + fresh); !swapped) {
        // Left as it is, recoverInterruptedReverts puts the old folder back at the next boot.
        if (auto back = renamePath(old, folder, "revert: put back " + folder); !back)
            diskLog().error("%{public}@", back.error());
        return swapped;
    }
    v.armedSnapshot = 0;
    // The stored flag decides what a crash means while the old folder exists: still armed, the
    // swap is undone and repeated; cleared, the old folder is merely discarded. So it is saved
    // before the old tree goes.
    QSX_TRY(saveNow(s));
    diskLog().info("reverted %{public}@ (%{public}@) to snapshot %llu", v.bsdName(), v.name, static_cast<unsigned long long>(id));
    // Removing the old tree is most of a revert's time: it goes after the boot (sweepDiscarded).
    return discard(old);
}

Result<void> DiskHost::discard(const std::string& path)
{
    if (!tree::exists(path))
        return {};
    QSX_TRY(ensureDirs(discardedDir()));
    std::string to;
    // Both counters advance on a clash: process 412 tries "412-0-0", then "412-1-1". The check is
    // needed because a leftover of an earlier process with the same pid may hold the name.
    for (unsigned n = 0;; ++n) {
        to = discardedDir() + "/" + std::to_string(::getpid()) + "-" + std::to_string(m_discards++) + "-" + std::to_string(n);
        if (!tree::exists(to))
            break;
    }
    return renamePath(path, to, "discard " + path);
}

std::string DiskHost::discardedDir() const { return m_state + "/discarded"; }

void DiskHost::sweepDiscarded()
{
    std::lock_guard lock(m_sweepMutex);
    if (m_sweeping) {
        m_sweepAgain = true;
        return;
    }
    // Assigning to a joinable std::thread terminates the process, so a finished sweep is joined
    // first. The join cannot deadlock on the mutex held here: the thread cleared m_sweeping under
    // that mutex as its last act.
    if (m_sweeper.joinable())
        m_sweeper.join();
    m_sweeping = true;
    try {
        m_sweeper = std::thread([this] {
            for (;;) {
                if (auto names = entriesOf(discardedDir()); names) {
                    for (const auto& n : *names)
                        if (auto r = tree::remove(discardedDir() + "/" + n); !r)
                            diskLog().error("cannot remove the discarded tree %{public}@: %{public}@", n, r.error());
                } else {
                    diskLog().error("%{public}@", names.error());
                }
                std::lock_guard again(m_sweepMutex);
                // Reading the flag and clearing m_sweeping under one lock loses no request: a
                // caller either set the flag in time for another pass or finds no sweep running
                // and starts one.
                if (!std::exchange(m_sweepAgain, false)) {
                    m_sweeping = false;
                    return;
                }
            }
        });
    } catch (const std::system_error& e) {
        // Left for the next sweep: a leftover costs space, not correctness.
        m_sweeping = false;
        diskLog().error("cannot start removing discarded trees: %{public}s", e.what());
    }
}

void DiskHost::waitForSweep()
{
    std::thread sweeper;
    {
        std::lock_guard lock(m_sweepMutex);
        // The thread is moved out and joined without the lock, since it needs the mutex to finish
        // its last pass.
        sweeper = std::move(m_sweeper);
    }
    if (sweeper.joinable())
        sweeper.join();
}

Result<void> DiskHost::unmountAll()
{
    auto r = transact([&](DiskState& s) -> Result<void> {
        std::vector<std::pair<std::size_t, std::size_t>> order; // (depth, index)
        for (std::size_t i = 0; i < s.world.volumes.size(); ++i)
            if (const auto& v = s.world.volumes[i]; v.mountPoint && !v.isRoot)
                if (auto p = hostPath(*v.mountPoint))
                    order.emplace_back(tree::canonical(*p).size(), i);
        // Longest path first puts a volume before the one it is mounted in: "/m/fs/Volumes/A/B"
        // (17 characters) goes before "/m/fs/Volumes/A" (15).
        std::sort(order.rbegin(), order.rend());
        std::optional<ErrorObject> first;
        for (auto [depth, i] : order)
            if (s.world.volumes[i].mountPoint)
                if (auto u = unmountLocked(s, s.world.volumes[i], true); !u && !first)
                    first = u.error();
        // Erased only after the loop, because `order` holds indexes into this vector.
        if (std::erase_if(s.world.volumes, [](const VolumeRecord& v) { return v.diskImage; }) > 0)
            s.dirty = true;
        if (first)
            return *first;
        return {};
    });
    // Called outside the transaction, since publish runs the session sinks, and also after an
    // error, when some volumes may have been unmounted.
    publish();
    return r;
}

Result<void> DiskHost::recoverInterruptedReverts()
{
    return transact([&](DiskState& s) -> Result<void> {
        for (auto& v : s.world.volumes) {
            if (v.isRoot)
                continue;
            const std::string folder = m_volumes + "/" + v.uuid;
            const std::string fresh = folder + ".revert-new", old = folder + ".revert-old";
            if (tree::exists(old)) {
                // The crash fell between the two renames. A mounted volume has no folder here
                // either, which is why unmountAll must run first.
                if (!tree::exists(folder)) {
                    QSX_TRY(renamePath(old, folder, "roll back " + folder));
                } else if (v.armedSnapshot && !v.mounted()) {
                    // The swap went through but was never recorded: undo it; the revert stays armed.
                    QSX_TRY(discard(folder));
                    QSX_TRY(renamePath(old, folder, "roll back " + folder));
                } else {
                    QSX_TRY(discard(old));
                }
                diskLog().info("rolled back an interrupted revert of %{public}@", v.name);
            }
            // Whole or partial, the fresh copy can be built again from the snapshot.
            QSX_TRY(discard(fresh));
            // Snapshot trees without a record are half-made.
            const std::string dir = m_state + "/snapshots/" + v.uuid;
            QSX_TRY_ASSIGN(auto names, entriesOf(dir));
            const auto& list = s.snapshots[v.uuid];
            for (const auto& n : names) {
                const bool known = std::any_of(list.begin(), list.end(), [&](auto& r) { return std::to_string(r.id) == n; });
                if (!known)
                    QSX_TRY(tree::remove(dir + "/" + n));
            }
        }
        return {};
    });
}

Result<void> DiskHost::applyArmedReverts()
{
    return transact([&](DiskState& s) -> Result<void> {
        std::optional<ErrorObject> first;
        for (auto& v : s.world.volumes)
            if (v.armedSnapshot && !v.mounted())
                if (auto r = revertLocked(s, v); !r && !first) {
                    diskLog().error("revert of %{public}@ failed: %{public}@", v.name, r.error());
                    first = r.error();
                }
        // Returned only after every armed volume had its turn; bootVolumes then stops before
        // mounting anything.
        if (first)
            return *first;
        return {};
    });
}

Result<void> DiskHost::mountAtBoot()
{
    auto r = transact([&](DiskState& s) -> Result<void> {
        std::vector<VolumeRecord*> order;
        for (auto& v : s.world.volumes)
            order.push_back(&v);
        // Data and the rest mount at places inside the root's tree, so the root comes first; the
        // stable sort keeps the stored order within a rank.
        auto rank = [](const VolumeRecord* v) { return v->isRoot ? 0 : v->hasRole("Data") ? 1 : 2; };
        std::stable_sort(order.begin(), order.end(), [&](auto* a, auto* b) { return rank(a) < rank(b); });
        std::optional<ErrorObject> first;
        for (VolumeRecord* v : order) {
            if (v->mounted() || (!v->isRoot && bootSkipped(*v)))
                continue;
            std::optional<std::string> where;
            if (v->hasRole("Data") && !v->isRoot) {
                QSX_TRY(ensureDirs(m_fs + "/System/Volumes"));
                where = "/System/Volumes/Data";
            }
            if (auto m = mountLocked(s, *v, where, {}); !m) {
                diskLog().error("boot mount of %{public}@ (%{public}@) failed: %{public}@", v->bsdName(), v->name, m.error());
                // The machine cannot run without its System and Data volumes; any other volume that
                // cannot mount stays unmounted and the boot goes on.
                if (!first && (v->isRoot || v->hasRole("Data")))
                    first = m.error();
            }
        }
        if (first)
            return *first;
        return {};
    });
    publish();
    sweepDiscarded();
    return r;
}

// The order protects data: unmounting brings folders back to volumes/, where recovery looks for
// them, and recovery must precede the reverts because revertLocked discards a leftover
// .revert-old, which after a crash may be the only copy of the volume's files.
Result<void> DiskHost::bootVolumes()
{
    QSX_TRY(unmountAll());
    QSX_TRY(recoverInterruptedReverts());
    QSX_TRY(applyArmedReverts());
    return mountAtBoot();
}

} // namespace qsx::disk
