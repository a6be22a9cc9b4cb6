// Whole-computer freeze and thaw by snapshots, the list of internal volumes and the volume role.
//
// A volume is frozen by its freeze-point snapshot and an armed revert to it; thawing renames that
// snapshot to the will-be-thawed name, which the mount-time check deletes at the next mount
// (VolumeMonitor.cpp). Both whole-computer operations run as barrier blocks of the concurrent queue,
// so their preference read-modify-write excludes every other preference change.
#include "apfs/daemon/QuiescorDaemon.h"
#include "apfs/daemon/MaintenanceScript.h"
#include "apfs/daemon/SoftwareUpdate.h"

#include "QSXConstants.h"
#include "QSXVolumeRole.h"
#include "platform/core/Errors.h"
#include "platform/services/disk/DiskRegistry.h"
#include "platform/services/disk/Snapshots.h"
#include "platform/services/disk/VolumeResources.h"
#include "platform/services/notify/Notify.h"

#include <cerrno>
#include <variant>

namespace qsx::quiescord {

namespace {

inline constexpr const char* kStatusChangedNotification = "com.tessaril.apfs.quiescor.statuschanged";
inline constexpr std::int64_t kErrorSoftwareUpdatesInProgress = 1003;
inline constexpr std::int64_t kErrorMaintenanceScriptRunning = 1004;

const Logger& freezeLog()
{
    static const Logger log(kLogSubsystem, "Freeze");
    return log;
}

const Logger& thawLog()
{
    static const Logger log(kLogSubsystem, "Thaw");
    return log;
}

// A volume failure as the reply carries it: the POSIX domain, the errno, no user info.
ErrorObject volumeError(int darwinErrno) { return ErrorObject { kPOSIXErrorDomain, darwinErrno, {} }; }

bool rolesContainData(const std::optional<Array>& roles)
{
    if (!roles)
        return false;
    for (const auto& role : *roles)
        if (const std::string* r = role.string(); r && *r == "Data")
            return true;
    return false;
}

bool arrayHasString(const Value* array, const std::string& text)
{
    if (!array || !array->array())
        return false;
    for (const auto& v : *array->array())
        if (const std::string* s = v.string(); s && *s == text)
            return true;
    return false;
}

bool isKeepvault(const Dictionary& preferences, const std::string& uuid)
{
    const Value* keepvaults = find(preferences, kPreferenceKeepvaultsKey);
    if (!keepvaults || !keepvaults->array())
        return false;
    for (const auto& entry : *keepvaults->array())
        if (const Value* u = entry.find(kKeepvaultUUIDKey); u && u->string() && *u->string() == uuid)
            return true;
    return false;
}

// The same folder whether or not a URL carries a trailing slash: holdbayd's URL and DiskArbitration's
// volume paths are spelled independently.
bool sameFolder(const Url& a, const std::optional<Url>& b)
{
    if (!b)
        return false;
    auto pa = disk::pathOfFileUrl(a);
    auto pb = disk::pathOfFileUrl(*b);
    return pa && pb && *pa == *pb;
}

void keepFirst(std::optional<ErrorObject>& kept, ErrorObject error)
{
    if (!kept)
        kept = std::move(error);
}

// An open volume root, closed when it goes out of scope.
class OpenVolume {
public:
    explicit OpenVolume(const std::string& path) : m_fd(disk::openVolumeRoot(path)) { }
    ~OpenVolume()
    {
        if (m_fd >= 0)
            disk::closeVolumeRoot(m_fd);
    }
    OpenVolume(const OpenVolume&) = delete;
    OpenVolume& operator=(const OpenVolume&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The snapshot capability of an open volume root: true or false, or the errno of fgetattrlist.
std::variant<bool, int> snapshotCapable(int fd)
{
    disk::AttrList attrs;
    attrs.volattr = disk::ATTR_VOL_INFO | disk::ATTR_VOL_CAPABILITIES;
    disk::VolumeCapabilitiesBuffer buffer {};
    if (disk::fgetattrlist(fd, &attrs, &buffer, sizeof buffer, 0) != 0)
        return errno;
    return (buffer.capabilities[disk::VOL_CAPABILITIES_INTERFACES] & buffer.valid[disk::VOL_CAPABILITIES_INTERFACES]
               & disk::VOL_CAP_INT_SNAPSHOT)
        != 0;
}

// What both operations ask of a volume before its snapshots change: its resource values, and for a
// hidden volume the "Data" role (the data half of a system volume group). Nothing when it is skipped;
// a failure to read the values is kept in `error`.
std::optional<disk::VolumeValues> volumeToHandle(const Logger& log, const Url& url, std::optional<ErrorObject>& error)
{
    auto path = disk::pathOfFileUrl(url);
    auto values = path ? disk::volumeValues(*path) : Result<disk::VolumeValues>(posixError(DarwinErrno::kEINVAL, url.text));
    if (!values) {
        log.error("Error getting volume resources: %{public}@", errorDescription(values.error()));
        keepFirst(error, values.error());
        return std::nullopt;
    }
    if (!values->browsable && !rolesContainData(QuiescorDaemon::volumeRoleForURL(url)))
        return std::nullopt;
    return *values;
}

// Opens the volume and tests its snapshot capability: the open root, or nothing when the volume is
// left alone (not capable) or failed (kept in `error`).
std::unique_ptr<OpenVolume> openCapableVolume(const Logger& log, const std::string& path, std::optional<ErrorObject>& error)
{
    auto volume = std::make_unique<OpenVolume>(path);
    if (volume->fd() < 0) {
        const int e = errno;
        log.error("Error in open: %{darwin.errno}d", e);
        keepFirst(error, volumeError(e));
        return nullptr;
    }
    auto capable = snapshotCapable(volume->fd());
    if (const int* e = std::get_if<int>(&capable)) {
        log.error("Error in fgetattrlist: %{darwin.errno}d", *e);
        keepFirst(error, volumeError(*e));
        return nullptr;
    }
    if (!std::get<bool>(capable))
        return nullptr;
    return volume;
}

} // namespace

// ---- maintenance state ------------------------------------------------------------------------------

std::optional<ErrorObject> QuiescorDaemon::maintenanceRefusal(const Logger& log, const char* action, const char* verb)
{
    // A finished update that still waits for its restart blocks as much as one that runs.
    if (auto op = softwareUpdateOperation(); op && (!op->isFinished() || op->restartNeeded())) {
        log.error("Error %s computer: Software updates in progress", verb);
        return ErrorObject { kQSXFreezeThawErrorDomain, kErrorSoftwareUpdatesInProgress, Dictionary { { kQSXActionKey, action } } };
    }
    if (auto op = runScriptOperation(); op && (op->isExecuting() || (!op->isFinished() && !op->isCancelled()))) {
        log.error("Error %s computer: Maintenance script still running", verb);
        return ErrorObject { kQSXFreezeThawErrorDomain, kErrorMaintenanceScriptRunning, Dictionary { { kQSXActionKey, action } } };
    }
    return std::nullopt;
}

void QuiescorDaemon::leaveMaintenanceState()
{
    setInMaintenance(false);
    setMaintenanceEnd(std::nullopt);
    if (auto timer = maintenanceEndTimer())
        timer->cancel();
    setMaintenanceEndTimer(nullptr);
    setSoftwareUpdateOperation(nullptr);
    setRunScriptOperation(nullptr);
}

// ---- freeze -----------------------------------------------------------------------------------------

void QuiescorDaemon::freezeWithReply(ErrorReply reply)
{
    concurrentQueue().barrierAsync([this, reply = std::move(reply)] {
        auto error = freezeComputer();
        if (reply)
            reply(std::move(error));
    });
}

std::optional<ErrorObject> QuiescorDaemon::freezeComputer()
{
    ++m_computerFreezesAndThaws;
    const Logger& log = freezeLog();
    if (auto refused = maintenanceRefusal(log, kQSXActionFreeze, "freezing"))
        return refused;

    ErrorObject readError;
    auto read = readPreferencesWithError(&readError);
    if (!read)
        return readError;
    Dictionary preferences = std::move(*read);
    preferences[kPreferenceFrozenKey] = true;
    preferences[kPreferenceLockOutUserKey] = false;
    preferences.erase(kPreferenceMaintenanceKey);
    if (const Value* keepvaults = find(preferences, kPreferenceKeepvaultsKey); !keepvaults || !keepvaults->isArray())
        preferences[kPreferenceKeepvaultsKey] = Array {};

    std::optional<ErrorObject> error;
    const std::optional<Url> holdbay = holdbayURL();
    for (const Url& url : mountedInternalVolumeURLs()) {
        auto values = volumeToHandle(log, url, error);
        if (!values)
            continue;
        const std::string& uuid = values->uuid;
        if (uuid.empty() || isKeepvault(preferences, uuid) || sameFolder(url, holdbay)
            || arrayHasString(find(preferences, kPreferenceThawedVolumesKey), uuid))
            continue;
        auto volume = openCapableVolume(log, values->mountPoint, error);
        if (!volume)
            continue;
        const std::string& name = values->name;
        if (disk::fs_snapshot_rename(volume->fd(), kQSXThawedSnapshotName, kQSXFrozenSnapshotName, 0) == 0) {
            // The renamed snapshot is the earlier freeze point. Its revert is armed again: a mount whose
            // clean-up failed has used the earlier revert up, and a freeze point without one would let
            // the next restart keep every change.
            if (disk::fs_snapshot_revert(volume->fd(), kQSXFrozenSnapshotName, 0) == 0) {
                log.log("Volume \"%{public}@\" frozen", name);
            } else {
                const int e = errno;
                log.error("Error when reverting the volume \"%{public}@\": %{darwin.errno}d", name, e);
                keepFirst(error, volumeError(e));
            }
            continue;
        }
        const int renameErrno = errno;
        if (renameErrno == static_cast<int>(DarwinErrno::kENOENT)) {
            if (disk::fs_snapshot_create(volume->fd(), kQSXFrozenSnapshotName, 0) == 0) {
                if (disk::fs_snapshot_revert(volume->fd(), kQSXFrozenSnapshotName, 0) == 0) {
                    log.log("Volume \"%{public}@\" frozen", name);
                } else {
                    const int e = errno;
                    log.error("Error when reverting the volume \"%{public}@\": %{darwin.errno}d", name, e);
                    keepFirst(error, volumeError(e));
                }
            } else if (const int e = errno; e == static_cast<int>(DarwinErrno::kEEXIST)) {
                log.log("Volume \"%{public}@\" was alrealy frozen", name);
            } else {
                log.error("Error during an attempt to freeze \"%{public}@\": %{darwin.errno}d", name, e);
                keepFirst(error, volumeError(e));
            }
        } else if (renameErrno == static_cast<int>(DarwinErrno::kEEXIST)) {
            log.log("Volume \"%{public}@\" was alrealy frozen", name);
        } else {
            log.error("Error during an attempt to re-freeze \"%{public}@\": %{darwin.errno}d", name, renameErrno);
            keepFirst(error, volumeError(renameErrno));
        }
    }

    ErrorObject writeError;
    if (writePreferences(preferences, &writeError)) {
        const Value* restart = find(preferences, kPreferenceRestartInsteadOfLogoutKey);
        setRestartInsteadOfLogout(restart && restart->boolValue());
        writeArdInfoField(ardInfoField());
        leaveMaintenanceState();
        scheduleMaintenancePeriod();
    } else {
        keepFirst(error, writeError);
    }
    notify::notify_post(kStatusChangedNotification);
    return error;
}

// ---- thaw -------------------------------------------------------------------------------------------

void QuiescorDaemon::thawLockOutUser(bool lockOutUser, ErrorReply reply)
{
    concurrentQueue().barrierAsync([this, lockOutUser, reply = std::move(reply)] {
        auto error = thawComputer(lockOutUser);
        notify::notify_post(kStatusChangedNotification);
        if (reply)
            reply(std::move(error));
    });
}

std::optional<ErrorObject> QuiescorDaemon::thawComputer(bool lockOutUser)
{
    ++m_computerFreezesAndThaws;
    const Logger& log = thawLog();
    if (auto refused = maintenanceRefusal(log, kQSXActionThaw, "thawing"))
        return refused;

    // The preferences are read before any volume changes: volumes renamed for a thaw that cannot be
    // recorded would become thawed at the next mount while "Frozen" and the maintenance plan stay.
    ErrorObject readError;
    auto read = readPreferencesWithError(&readError);
    if (!read)
        return readError;

    std::optional<ErrorObject> error;
    for (const Url& url : mountedInternalVolumeURLs()) {
        auto values = volumeToHandle(log, url, error);
        if (!values)
            continue;
        auto volume = openCapableVolume(log, values->mountPoint, error);
        if (!volume)
            continue;
        const std::string& name = values->name;
        if (disk::fs_snapshot_rename(volume->fd(), kQSXFrozenSnapshotName, kQSXThawedSnapshotName, 0) == 0) {
            log.log("Volume \"%{public}@\" will be thawed", name);
        } else if (const int e = errno; e == static_cast<int>(DarwinErrno::kENOENT)) {
            log.debug("Volume \"%{public}@\" was already thawed", name);
        } else {
            log.error("Error thawing volume %{public}@: %{darwin.errno}d", name, e);
            keepFirst(error, volumeError(e));
        }
    }

    Dictionary preferences = std::move(*read);
    preferences[kPreferenceFrozenKey] = false;
    preferences[kPreferenceLockOutUserKey] = lockOutUser;
    preferences.erase(kPreferenceMaintenanceKey);
    ErrorObject writeError;
    if (!writePreferences(preferences, &writeError)) {
        const bool holdbayMissing = writeError.domain == kQSXPreferenceErrorDomain && writeError.code == kPreferenceHoldbayNotMountedError;
        if (!holdbayMissing || error) {
            keepFirst(error, writeError);
            return error;
        }
        // The volumes are renamed already: the computer's state in memory follows them until the
        // Holdbay is back.
        if (auto cached = cachedPreferences()) {
            Dictionary thawed = *cached;
            thawed[kPreferenceFrozenKey] = false;
            thawed[kPreferenceLockOutUserKey] = false;
            setCachedPreferences(std::move(thawed));
        }
        error = writeError;
    }

    setRestartInsteadOfLogout(false);
    writeArdInfoField(ardInfoField());
    if (inMaintenance()) {
        log.log("Thaw caused maintenance schedule to exit");
        leaveMaintenanceState();
    }
    unscheduleMaintenancePeriod();
    return error;
}

// ---- volumes ----------------------------------------------------------------------------------------

std::vector<Url> QuiescorDaemon::mountedInternalVolumeURLs()
{
    std::vector<disk::IOMediaRef> media;
    const Dictionary matching { { disk::kIOProviderClassKey, "IOMedia" }, { "Removable", false } };
    if (IOReturn status = disk::IOServiceGetMatchingServices(matching, media); status != kIOReturnSuccess) {
        Logger().error("Error matching for IOMedia: (0x%08X)\n", static_cast<std::uint32_t>(status));
        return {};
    }
    disk::DASessionRef session = m_session ? m_session : disk::DASessionCreate();
    std::vector<Url> urls;
    for (const auto& entry : media) {
        auto role = disk::IORegistryEntrySearchProperty(entry, "Role", true);
        if (role && role->array() && !rolesContainData(*role->array()))
            continue;
        auto disk = disk::DADiskCreateFromIOMedia(session, entry);
        auto description = disk ? disk::DADiskCopyDescription(disk) : std::nullopt;
        if (!description)
            continue;
        const Value* path = find(*description, disk::kDADiskDescriptionVolumePathKey);
        const Value* internal = find(*description, disk::kDADiskDescriptionDeviceInternalKey);
        if (path && path->url() && internal && internal->isBoolean() && internal->boolValue())
            urls.push_back(*path->url());
    }
    return urls;
}

std::optional<Array> QuiescorDaemon::copyVolumeRole(const disk::DADiskRef& disk)
{
    return qsx::copyVolumeRole(disk);
}

std::optional<Array> QuiescorDaemon::volumeRoleForURL(const Url& volume)
{
    const std::string path = disk::pathOfFileUrl(volume).value_or(volume.text);
    auto session = disk::DASessionCreate();
    if (!session) {
        diskArbitrationLog().error("Error getting role for volume: %{public}s", path);
        return std::nullopt;
    }
    auto disk = disk::DADiskCreateFromVolumePath(session, path);
    if (!disk) {
        diskArbitrationLog().error("Error getting role for volume: %{public}s", path);
        return std::nullopt;
    }
    return copyVolumeRole(disk);
}

} // namespace qsx::quiescord
