// The uninstall: the volume deleted with diskutil (guarding off first), the daemon's own files
// removed, its package receipt forgotten.
#include "apfs/holdbay-daemon/HoldbayDaemon.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/services/disk/VolumeResources.h"

#include <utility>

namespace qsx::holdbay {

using namespace disk;

// ---- uninstall -------------------------------------------------------------------------------------

Result<void> HoldbayDaemon::uninstall()
{
    Logger log = m_uninstall;
    auto volume = isVolume(m_mountPoint);
    if (!volume) {
        log.error("Error checking mount point: (%ld) %{public}@", volume.error().code, errorDescription(volume.error()));
        return std::move(volume).error();
    }
    // Up to here nothing has been changed, so these early returns leave the guarding and the lock
    // file as they were.
    if (!*volume) {
        log.error("Uninstall failed: Holdbay not mounted");
        return cocoaError(CocoaError::FileReadNoSuchFile);
    }
    // Let diskutil's unmount through: no lock file, no refusing approval callback.
    closeLockFile();
    stopMonitoringHoldbay();
    // Works because stopMonitoringHoldbay() emptied the callback list and m_uuid is still set. The
    // volume, still mounted, is then reported to diskAppeared() again, which reopens the lock file
    // closed above.
    auto fail = [this](ErrorObject error) -> Result<void> {
        // The volume stays: guard it again rather than leave it unguarded until the next start.
        startMonitoringHoldbay();
        return error;
    };
    ToolRun r = m_tools->run(kDiskutilPath, { "apfs", "deleteVolume", m_mountPoint },
        [log](const std::string& text) { log.error("%{public}@", text); });
    if (r.launchError) {
        log.error("Delete volume task failed: (%ld) %{public}@", r.launchError->code, errorDescription(*r.launchError));
        return fail(*r.launchError);
    }
    if (r.reason == TaskTerminationReason::UncaughtSignal) {
        log.error("Delete volume task exited with uncaught signal");
        return fail(posixError(DarwinErrno::kEINTR));
    }
    if (r.status != 0) {
        log.error("Delete volume task failed");
        return fail(posixError(DarwinErrno::kEIO));
    }
    log.log("Deleted Holdbay volume");
    // Done after the volume is gone, when there is no way back: a file that cannot be removed is
    // logged and the uninstall goes on. Had diskutil failed, the recorded UUID would still be
    // needed at the next start.
    for (auto [path, format] : { std::pair { kHoldbayPreferencesPath, "Unable to delete Holdbay preference file: (%ld) %{public}@" },
             std::pair { kHoldbayLaunchdPlistPath, "Unable to delete Holdbay launchd plist: (%ld) %{public}@" },
             std::pair { kHoldbayDaemonPath, "Unable to delete Holdbay daemon: (%ld) %{public}@" } }) {
        if (auto removed = files::removeFile(path); !removed)
            log.error(format, removed.error().code, errorDescription(removed.error()));
    }
    // The receipt is handled the same way: none of its failures changes the result.
    ToolRun p = m_tools->run(kPkgutilPath, { "--forget", kHoldbayPackageId, "--volume", "/" }, {});
    if (p.launchError)
        log.error("pkgutil --forget failed: (%ld) %{public}@", p.launchError->code, errorDescription(*p.launchError));
    else if (p.reason == TaskTerminationReason::UncaughtSignal)
        log.error("pkgutil --forget exited with uncaught signal");
    else if (p.status != 0)
        log.error("pkgutil --forget failed (error = %d)", p.status);
    {
        // Cleared at the end because fail() needs the UUID. Without it startMonitoringHoldbay()
        // does nothing.
        std::lock_guard l(m_mutex);
        m_uuid.reset();
    }
    log.log("Uninstall complete");
    return {};
}

} // namespace qsx::holdbay
