// Guarding the Holdbay: DiskArbitration's mounts replaced by the private one and refused, unmounts
// from the private mount point refused, a Holdbay mounted elsewhere moved back, the lock file.
#include "apfs/holdbay-daemon/HoldbayDaemon.h"

#include "apfs/holdbay-daemon/HoldbayMatching.h"
#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/services/disk/VolumeResources.h"

#include <ctime>
#include <utility>

namespace qsx::holdbay {

using namespace disk;
using namespace std::chrono_literals;

namespace {

// Time DiskArbitration gets to mount an appeared volume by itself before the daemon asks for the
// mount.
constexpr auto kExplicitMountDelay = 10s;
constexpr auto kUnmountRetryDelay = 5s;
// Retries after the first refused unmount. The first request carries 3, the later ones 2, 1 and 0,
// so a volume that stays busy sees four requests, the last about 15 s after the first.
constexpr int kUnmountRetries = 3;

} // namespace

// ---- guarding --------------------------------------------------------------------------------------

void HoldbayDaemon::startMonitoringHoldbay()
{
    // Fetched before m_mutex is taken below: that mutex also guards m_uuid, and a std::mutex
    // cannot be locked twice by one thread.
    auto known = uuid();
    if (!known || !m_session)
        return;
    std::lock_guard l(m_mutex);
    if (!m_tokens.empty())
        return; // already on: a second set of callbacks would mount and unmount twice
    const Dictionary match = holdbayMatch(kDADiskDescriptionVolumeUUIDKey, *known);
    const Array watch { kDADiskDescriptionVolumePathKey };
    // The callbacks hold weak pointers because the daemon owns the session that keeps them; a
    // strong pointer would make a cycle.
    std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
    // With the daemon gone, a mount is still refused while an unmount is let through (the next
    // callback).
    m_tokens.push_back(DARegisterDiskMountApprovalCallback(m_session, &match, [weak](DADiskRef disk) -> DADissenterRef {
        auto self = weak.lock();
        return self ? self->mountApproval(disk) : DADissenterCreate(kDAReturnExclusiveAccess, kHoldbayDissenterString);
    }));
    m_tokens.push_back(DARegisterDiskUnmountApprovalCallback(m_session, &match, [weak](DADiskRef disk) -> DADissenterRef {
        auto self = weak.lock();
        return self ? self->unmountApproval(disk) : nullptr;
    }));
    // DiskArbitration also reports disks that are already present here, so a volume that was there
    // before monitoring started goes through diskAppeared() too.
    m_tokens.push_back(DARegisterDiskAppearedCallback(m_session, &match, [weak](DADiskRef disk) {
        if (auto self = weak.lock())
            self->diskAppeared(disk);
    }));
    m_tokens.push_back(DARegisterDiskDescriptionChangedCallback(m_session, &match, &watch, [weak](DADiskRef disk, const Array&) {
        if (auto self = weak.lock())
            self->volumePathChanged(disk);
    }));
    // Set last, so that delivery begins with all four callbacks registered. Their handlers then
    // run one at a time on this serial queue.
    DASessionSetDispatchQueue(m_session, diskArbitrationQueue());
}

void HoldbayDaemon::stopMonitoringHoldbay()
{
    if (!m_session)
        return;
    // An empty queue ends the delivery of callbacks before they are unregistered one by one.
    DASessionSetDispatchQueue(m_session, dispatch::Queue());
    std::lock_guard l(m_mutex);
    for (auto it = m_tokens.rbegin(); it != m_tokens.rend(); ++it)
        DAUnregisterCallback(m_session, *it);
    // An empty list is what startMonitoringHoldbay() takes for "off", so guarding can be switched
    // on again after this.
    m_tokens.clear();
}

// A volume without a path, that is an unmounted one, does not count as being at the mount point.
bool HoldbayDaemon::isMountPoint(const std::optional<std::string>& volumePath) const
{
    return volumePath && normalized(*volumePath) == normalized(m_mountPoint);
}

Result<void> HoldbayDaemon::makeMountPoint()
{
    // A folder left behind (a forced unmount outside DiskArbitration, a failed removal) would block
    // every mount until the next start: an empty one is used as it is, one with contents is moved aside
    // so that nothing in it is lost.
    auto st = files::status(m_mountPoint, files::Follow::NotLinks);
    // Links are not followed, so a link at this path is not taken for a folder. When isVolume()
    // fails, the folder counts as a volume and is left where it is.
    if (st && st->isFolder() && !isVolume(m_mountPoint).valueOr(true)) {
        // A folder that cannot be examined counts as one with contents: it is moved aside, not
        // mounted over.
        if (files::isEmptyFolder(m_mountPoint).valueOr(false))
            return {};
        QSX_TRY(moveAsideMountPointFolder());
    }
    return files::makeFolder(m_mountPoint, 0700);
}

Result<void> HoldbayDaemon::moveAsideMountPointFolder()
{
    const std::time_t now = static_cast<std::time_t>(currentClock().now().unixSeconds());
    std::tm utc {};
    gmtime_r(&now, &utc);
    char stamp[32];
    // UTC, to the second: 5 March 2024, 14:07:09 gives "2024-03-05-140709", and so a folder name
    // ending in ".2024-03-05-140709".
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &utc);
    std::string aside = m_mountPoint + "." + stamp;
    // A second folder moved within the same second gets "-1", the next "-2", so no earlier one is
    // replaced.
    for (int n = 1; files::exists(aside); ++n)
        aside = m_mountPoint + "." + stamp + "-" + std::to_string(n);
    QSX_TRY(files::renameItem(m_mountPoint, aside));
    m_da.log("Moved the folder in the way of the Holdbay's mount point to \"%{public}@\"", aside);
    return {};
}

void HoldbayDaemon::removeMountPoint()
{
    // When it cannot be told whether a volume is mounted here, nothing is removed. A folder that
    // stays is dealt with by the next makeMountPoint().
    if (!isVolume(m_mountPoint).valueOr(true))
        (void)files::removeFolder(m_mountPoint);
}

int HoldbayDaemon::lockDescriptor() const
{
    std::lock_guard l(m_mutex);
    return m_lockFile.fd();
}

// Takes ownership of `file`. An empty descriptor turns the swap into a plain close, which is how
// closeLockFile() uses it.
void HoldbayDaemon::keepLockFile(FileDescriptor file)
{
    FileDescriptor previous;
    {
        std::lock_guard l(m_mutex);
        previous = std::exchange(m_lockFile, std::move(file));
    }
    // `previous` closes here, outside the lock.
}

void HoldbayDaemon::closeLockFile() { keepLockFile(FileDescriptor()); }

// With `onlyWhenClosed` a descriptor that is already open is kept. Callers that have just mounted
// the volume pass false, since an older descriptor belongs to the earlier mount. After a failed
// open lockDescriptor() gives -1, so a later call tries again.
void HoldbayDaemon::reopenLockFile(bool onlyWhenClosed, const char* failureFormat)
{
    if (onlyWhenClosed && lockDescriptor() >= 0)
        return;
    closeLockFile();
    auto file = openAndTouchLockFile(m_lockFilePath);
    if (!file)
        m_da.error(failureFormat, file.error().code);
    keepLockFile(file ? std::move(*file) : FileDescriptor());
}

Result<FileDescriptor> HoldbayDaemon::openAndTouchLockFile(const std::string& macPath)
{
    // Close-on-exec (the layer's default): the daemon starts mount and diskutil, which must not keep
    // the volume busy.
    auto file = files::openFile(macPath, files::Access::ReadWrite, files::Creation::CreateIfMissing, 0600);
    if (file)
        if (auto touched = files::touch(*file); !touched)
            m_da.error("Error setting modification time: %{darwin.errno}d", touched.error().code);
    return file;
}

int HoldbayDaemon::runMountCommand(const std::string& device, const std::string& mountPoint, int& error)
{
    ToolRun r = m_tools->run(kMountToolPath, { "-t", "apfs", "-o", "nobrowse", device, mountPoint }, {});
    error = 0;
    // Tested first: after a failed launch, reason and status still hold their defaults, Exit and
    // 0, and would read as success. The signal test likewise comes before any use of the status.
    if (r.launchError)
        error = static_cast<int>(DarwinErrno::kEIO); // as a child that could not start the tool
    else if (r.reason == TaskTerminationReason::UncaughtSignal)
        error = static_cast<int>(DarwinErrno::kEINTR);
    else if (r.status == 0)
        return 0;
    else if (r.status == 64 || r.status == 65)
        error = static_cast<int>(DarwinErrno::kEINVAL);
    else if (r.status == 77)
        error = static_cast<int>(DarwinErrno::kEPERM);
    else
        error = static_cast<int>(DarwinErrno::kEIO);
    return -1;
}

// Does the private mount inside the approval callback, then refuses the mount that was asked for,
// so DiskArbitration does not mount the volume at a place of its own. The requester gets the same
// refusal whether the private mount worked or not.
DADissenterRef HoldbayDaemon::mountApproval(const DADiskRef& disk)
{
    const std::string bsd = disk ? disk->bsdName() : std::string();
    if (!bsd.empty()) {
        m_da.debug("Holdbay \"%{public}s\" wants mount approval", bsd);
        // Tells a pending explicitMountCheck() that a mount has been attempted, so it does not ask
        // for another.
        m_waitingForMount = false;
        if (auto made = makeMountPoint(); !made) {
            m_da.error("Error creating mount point: %{public}@", errorDescription(made.error()));
        } else {
            int error = 0;
            if (runMountCommand("/dev/" + bsd, m_mountPoint, error) != 0) {
                m_da.error("Holdbay mount failed");
                // Takes away the folder made above, so a failed mount leaves no mount point
                // behind.
                removeMountPoint();
            } else {
                m_da.log("Holdbay mount successfull");
                reopenLockFile(false, "Error opening Holdbay lock file : %{darwin.errno}d");
            }
        }
    }
    return DADissenterCreate(kDAReturnExclusiveAccess, kHoldbayDissenterString);
}

// A null result approves. Unmounts from any other place must pass, because the daemon's own
// requestUnmount() comes through here when it moves the volume.
DADissenterRef HoldbayDaemon::unmountApproval(const DADiskRef& disk)
{
    const std::string bsd = disk ? disk->bsdName() : std::string();
    auto description = disk ? DADiskCopyDescription(disk) : std::nullopt;
    if (bsd.empty() || !description)
        return nullptr;
    m_da.debug("Holdbay \"%{public}s\" wants unmount approval", bsd);
    if (isMountPoint(volumePathOf(*description))) {
        m_da.debug("Unmount NOT approved for \"%{public}s\"", bsd);
        return DADissenterCreate(kDAReturnNotPermitted, kHoldbayDissenterString);
    }
    m_da.debug("Unmount approved for \"%{public}s\"", bsd);
    return nullptr;
}

void HoldbayDaemon::diskAppeared(const DADiskRef& disk)
{
    const std::string bsd = disk ? disk->bsdName() : std::string();
    if (bsd.empty())
        return;
    // Cleared before the description is read: the volume has shown up even if nothing more can be
    // learned about it.
    m_waitingForVolume = false;
    auto description = DADiskCopyDescription(disk);
    if (!description)
        return;
    m_da.debug("Holdbay \"%{public}s\" appeared", bsd);
    if (auto path = volumePathOf(*description)) {
        if (isMountPoint(path)) {
            m_da.log("Holdbay already mounted");
            reopenLockFile(true, "Error opening lock file : %{darwin.errno}d");
        } else {
            m_da.log("Holdbay needs to be remounted");
            requestUnmount(disk, kUnmountRetries);
        }
        return;
    }
    m_da.log("Waiting for Holdbay to be mounted");
    // Stays set until mountApproval() or volumePathChanged() sees a mount. If neither has done so
    // after 10 s, explicitMountCheck() starts one.
    m_waitingForMount = true;
    std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
    diskArbitrationQueue().after(kExplicitMountDelay, [weak, disk] {
        if (auto self = weak.lock())
            self->explicitMountCheck(disk);
    });
}

void HoldbayDaemon::volumePathChanged(const DADiskRef& disk)
{
    const std::string bsd = disk ? disk->bsdName() : std::string();
    auto description = bsd.empty() ? std::nullopt : DADiskCopyDescription(disk);
    auto path = description ? volumePathOf(*description) : std::nullopt;
    // No path means the volume was just unmounted or cannot be described; nothing is remounted
    // from here.
    if (!path)
        return;
    m_da.debug("Holdbay \"%{public}s\" volume path changed", bsd);
    m_waitingForMount = false;
    if (isMountPoint(path)) {
        m_da.debug("Holdbay \"%{public}s\" has correct volume path", bsd);
        // After the daemon's own mount the lock file is already open, so this report changes
        // nothing.
        reopenLockFile(true, "Error opening lock file : %{darwin.errno}d");
    } else {
        m_da.log("Holdbay needs to be remounted");
        requestUnmount(disk, kUnmountRetries);
    }
}

// The default option does not force the unmount, so any approver can refuse it. The remaining
// retries travel with the callback to unmountDone().
void HoldbayDaemon::requestUnmount(const DADiskRef& disk, int retries)
{
    std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
    DADiskUnmount(disk, kDADiskUnmountOptionDefault, [weak, retries](DADiskRef d, DADissenterRef dissenter) {
        if (auto self = weak.lock())
            self->unmountDone(d, dissenter, retries);
    });
}

// A dissenter means the unmount was refused. Without one the volume is free, and it is mounted
// directly with the mount tool, not by way of mountApproval().
void HoldbayDaemon::unmountDone(const DADiskRef& disk, const DADissenterRef& dissenter, int retries)
{
    const std::string bsd = disk ? disk->bsdName() : std::string();
    if (bsd.empty())
        return;
    if (dissenter) {
        m_da.error("Holdbay \"%{public}s\" NOT unmounted", bsd);
        // The status is negative as a signed number; unsigned, it prints in its usual form, such
        // as 0xF8DA0002.
        const auto status = static_cast<std::uint32_t>(DADissenterGetStatus(dissenter));
        if (auto text = DADissenterGetStatusString(dissenter))
            m_da.error("Dissenter Status (0x%08X) \"%{public}@\"", status, *text);
        else
            m_da.error("Dissenter Status (0x%08X) (NULL)", status);
        if (retries > 0) {
            std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
            // The count is passed on unchanged; retryCheck() lowers it.
            diskArbitrationQueue().after(kUnmountRetryDelay, [weak, disk, retries] {
                if (auto self = weak.lock())
                    self->retryCheck(disk, retries);
            });
        }
        return;
    }
    m_da.debug("Holdbay \"%{public}s\" unmounted", bsd);
    if (auto made = makeMountPoint(); !made) {
        m_da.error("Error creating mount point: %{public}@", errorDescription(made.error()));
        return;
    }
    int error = 0;
    if (runMountCommand("/dev/" + bsd, m_mountPoint, error) != 0) {
        m_da.error("Holdbay remount failed");
        removeMountPoint();
        return;
    }
    m_da.log("Holdbay remount successfull");
    reopenLockFile(false, "Error opening lock file : %{darwin.errno}d");
}

void HoldbayDaemon::retryCheck(const DADiskRef& disk, int retries)
{
    // A failed check counts as "not mounted" here, since a missing mount point folder is the
    // normal state while the volume sits elsewhere. If a volume has meanwhile been mounted there,
    // the retries end.
    if (!isVolume(m_mountPoint).valueOr(false)) {
        m_da.log("Holdbay needs to be remounted");
        requestUnmount(disk, retries - 1);
    }
}

// Runs 10 s after an unmounted volume appeared. A volume at the mount point ends it; a free or
// missing folder allows the mount; any other error is logged and nothing is mounted.
void HoldbayDaemon::explicitMountCheck(const DADiskRef& disk)
{
    auto volume = isVolume(m_mountPoint);
    bool absent = false;
    if (volume) {
        if (*volume)
            return;
        // An empty folder is as good as none (the mount approval uses it); one with contents would
        // block the mount for good, so it is moved aside.
        if (!files::isEmptyFolder(m_mountPoint).valueOr(false)) {
            m_da.error("Holdbay mount point bad");
            if (auto moved = moveAsideMountPointFolder(); !moved) {
                m_da.error("Error moving mount point aside: %{public}@", errorDescription(moved.error()));
                return;
            }
        }
        absent = true;
    } else if (isError(volume.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::FileReadNoSuchFile))) {
        absent = true;
    } else {
        m_da.error("Error checking mount point: %{public}@", errorDescription(volume.error()));
    }
    if (absent && m_waitingForMount) {
        m_da.log("Explicitly mounting Holdbay");
        // This request comes back to mountApproval(), which does the private mount and refuses the
        // request. The refusal is expected, so no completion is given.
        DADiskMount(disk, std::nullopt, kDADiskMountOptionDefault, {});
    }
}

} // namespace qsx::holdbay
