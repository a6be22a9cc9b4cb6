// The mount-time re-arm: a revert to a snapshot takes effect once, at the next mount, so every mount of
// an internal volume arms the revert to the freeze point again; a will-be-thawed snapshot has just had
// its last revert and is deleted, which leaves the volume thawed.
#include "apfs/daemon/QuiescorDaemon.h"

#include "QSXConstants.h"
#include "apfs/daemon/SnapshotListing.h"
#include "platform/services/disk/Snapshots.h"
#include "platform/services/disk/VolumeResources.h"
#include "platform/xpc/XpcTransaction.h"

#include <cerrno>
#include <string>
#include <vector>

namespace qsx::quiescord {

namespace {

// Internal, mountable, local, fixed volumes only.
Dictionary monitoredDiskMatch()
{
    // A disk has to agree with all four entries to be reported, so the callbacks do not test for
    // these properties again.
    return Dictionary { { disk::kDADiskDescriptionVolumeMountableKey, true }, { disk::kDADiskDescriptionDeviceInternalKey, true },
        { disk::kDADiskDescriptionVolumeNetworkKey, false }, { disk::kDADiskDescriptionMediaRemovableKey, false } };
}

// A disk that is not mounted has no volume path in its description, so this is the test for being
// mounted.
bool hasVolumePath(const Dictionary& description)
{
    const Value* path = find(description, disk::kDADiskDescriptionVolumePathKey);
    return path && path->url();
}

} // namespace

// Both callbacks end in the same check, so a volume is handled alike whether it was mounted when
// its disk appeared or later. The check holds `this`, so stopMonitoringVolumes has to run before
// the daemon goes away.
void QuiescorDaemon::startMonitoringVolumes()
{
    if (!m_session)
        return;
    const Dictionary match = monitoredDiskMatch();
    // Limits the description callback to changes of the volume path, which is what a mount or an
    // unmount alters.
    const Array watch { disk::kDADiskDescriptionVolumePathKey };
    auto check = [this](const disk::DADiskRef& disk) {
        auto description = disk::DADiskCopyDescription(disk);
        // The path also changes when a volume is unmounted; the description then has none, and
        // there is nothing to arm.
        if (!description || !hasVolumePath(*description))
            return;
        // The open transaction tells launchd that the process is busy, so it is not ended as idle
        // between reading the snapshots and changing them.
        xpcTransactionBegin();
        checkMountedVolume(disk, *description);
        xpcTransactionEnd();
    };
    // Disk Arbitration also reports the disks already present at registration, which is how
    // volumes mounted before the daemon started get checked.
    m_appearedCallback = disk::DARegisterDiskAppearedCallback(m_session, &match, check);
    m_descriptionCallback = disk::DARegisterDiskDescriptionChangedCallback(
        m_session, &match, &watch, [check](disk::DADiskRef disk, const Array&) { check(disk); });
    // Callbacks are delivered only once the session has a queue, so this comes after both
    // registrations.
    disk::DASessionSetDispatchQueue(m_session, freezeQueue());
}

void QuiescorDaemon::stopMonitoringVolumes()
{
    if (!m_session)
        return;
    // The session is taken off its queue first, so that no further callback is scheduled while the
    // two are unregistered.
    disk::DASessionSetDispatchQueue(m_session, dispatch::Queue());
    disk::DAUnregisterCallback(m_session, m_appearedCallback);
    disk::DAUnregisterCallback(m_session, m_descriptionCallback);
    m_appearedCallback = 0;
    m_descriptionCallback = 0;
}

void QuiescorDaemon::checkMountedVolume(const disk::DADiskRef& disk, const Dictionary& description)
{
    const Logger& log = diskArbitrationLog();
    const Value* pathValue = find(description, disk::kDADiskDescriptionVolumePathKey);
    const Value* bsdName = find(description, disk::kDADiskDescriptionMediaBSDNameKey);
    auto path = pathValue && pathValue->url() ? disk::pathOfFileUrl(*pathValue->url()) : std::nullopt;
    if (!path || !bsdName || !bsdName->string())
        return;
    // With a role list, only a volume holding the Data role goes on: { "System" } or an empty list
    // ends here. A volume for which no list can be had goes on as well.
    if (auto role = copyVolumeRole(disk)) {
        bool data = false;
        for (const auto& r : *role)
            data = data || (r.string() && *r.string() == "Data");
        if (!data)
            return;
    }

    const int fd = disk::openVolumeRoot(*path);
    if (fd < 0) {
        log.error("Error in open %{public}s: %{darwin.errno}d", *path, errno);
        refreshArdInfoFieldAfterMount();
        return;
    }
    // The lambda is called on the spot, so its early returns leave only the snapshot work; the
    // root is still closed and the information field refreshed on each of those paths.
    [&] {
        disk::AttrList capabilityAttrs;
        capabilityAttrs.volattr = disk::ATTR_VOL_INFO | disk::ATTR_VOL_CAPABILITIES;
        disk::VolumeCapabilitiesBuffer capabilities {};
        if (disk::fgetattrlist(fd, &capabilityAttrs, &capabilities, sizeof capabilities, 0) != 0) {
            log.error("Error in fgetattrlist: %{darwin.errno}d", errno);
            return;
        }
        // A capability bit means something only where the matching bit in `valid` is set, so both
        // are required.
        if (!(capabilities.capabilities[disk::VOL_CAPABILITIES_INTERFACES] & capabilities.valid[disk::VOL_CAPABILITIES_INTERFACES]
                & disk::VOL_CAP_INT_SNAPSHOT))
            return;

        std::string name;
        if (auto values = disk::volumeValues(*path); values && !values->name.empty())
            name = values->name;
        else if (const Value* n = find(description, disk::kDADiskDescriptionVolumeNameKey); n && n->string())
            name = *n->string();

        // Every name is listed before any snapshot changes: deleting entries while the listing goes on
        // in batches could skip or repeat some of them.
        auto listing = listSnapshots(fd);
        std::vector<std::string> names;
        for (const auto& entry : listing.entries)
            if (entry.name)
                names.push_back(*entry.name);
        // Snapshots with other names are left untouched, and a failure on one does not keep the
        // other from being handled.
        for (const auto& snapshot : names) {
            if (snapshot == kQSXThawedSnapshotName) {
                if (disk::fs_snapshot_delete(fd, kQSXThawedSnapshotName, 0) == 0)
                    log.info("Volume \"%{public}@\" is now thawed", name);
                else
                    log.error("Error cleaning up volume \"%{public}@\": %{darwin.errno}d ", name, errno);
            } else if (snapshot == kQSXFrozenSnapshotName) {
                if (disk::fs_snapshot_revert(fd, kQSXFrozenSnapshotName, 0) == 0)
                    log.info("Volume \"%{public}@\" is frozen", name);
                else
                    log.error("Error reverting volume \"%{public}@\": %{darwin.errno}d", name, errno);
            }
        }
        // Looked at last on purpose: names listed before the error have been handled by then, so a
        // freeze point found early is armed again even when the listing broke off.
        if (listing.error)
            log.error("Error getting freeze points for volume \"%{public}@\": %{darwin.errno}d", name, *listing.error);
    }();
    disk::closeVolumeRoot(fd);
    refreshArdInfoFieldAfterMount();
}

void QuiescorDaemon::refreshArdInfoFieldAfterMount()
{
    // While the start timer waits, a burst of mounts at start-up moves it on and ends in one write.
    if (m_ardStartTimer) {
        // Each call puts the two seconds off anew: mounts at 0, 1 and 1.5 seconds leave the timer
        // due at 3.5 seconds.
        m_ardStartTimer->setTimer(dispatch::TimerStart::afterDelay(std::chrono::seconds(2)), std::chrono::seconds(2),
            std::chrono::microseconds(5));
        return;
    }
    writeArdInfoField(ardInfoField());
}

} // namespace qsx::quiescord
