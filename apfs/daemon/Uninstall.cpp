// The uninstall: refused unless every internal volume is thawed, then Keepvaults deleted or kept,
// package receipts and configuration profiles forgotten, the Holdbay removed through holdbayd, the
// installed files, the login-window mechanism and the rights removed. Every step after the thawed check
// is best effort: its failure is logged and the next step runs.
#include "apfs/daemon/QuiescorDaemon.h"

#include "QSXConstants.h"
#include "apfs/daemon/ChildTool.h"
#include "apfs/daemon/Rights.h"
#include "apfs/daemon/VolumeStateValues.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/core/Process.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskRegistry.h"
#include "platform/services/disk/DiskTypes.h"
#include "platform/services/disk/VolumeResources.h"
#include "platform/services/preferences/Preferences.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <signal.h>

namespace qsx::quiescord {

namespace {

// The two refusal codes of uninstallRefusal: 1000 when some volume is neither thawed nor waiting
// for a remount, 1001 when waiting for a remount is all that stands in the way.
constexpr std::int64_t kErrorVolumeFrozen = 1000;
constexpr std::int64_t kErrorVolumeThawedAfterRestart = 1001;
constexpr const char* kPkgutilPath = "/usr/sbin/pkgutil";
constexpr const char* kProfilesPath = "/usr/bin/profiles";
constexpr const char* kDiskutilPath = "/usr/sbin/diskutil";
// Only looked for, never run or removed here: while something exists at this path, the uninstall
// leaves the Holdbay in place.
constexpr const char* kManagementAgentPath = "/Library/PrivilegedHelperTools/com.tessaril.tetherd";
constexpr const char* kSecurityPluginPath = "/Library/Security/SecurityAgentPlugins/QuiescorSecurityPlugin.bundle";
constexpr const char* kSecurityPluginPackage = "com.tessaril.pkg.qsxsecurityplugin";

// A hung child would hold the barrier, and with it every daemon queue, for ever.
std::atomic<std::int64_t> g_toolTimeoutSeconds { 600 };

const Logger& uninstallLog()
{
    static const Logger log(kLogSubsystem, "Uninstall");
    return log;
}

using ToolRun = QuiescorDaemon::ToolRun;

// Runs the program at the Mac path and waits for it, at most the tool time-out.
ToolRun runTool(const std::string& path, const std::vector<std::string>& arguments)
{
    // Read once, so that the limit given to the child and the number in the log agree even when
    // the setter changes the value meanwhile.
    const std::chrono::seconds timeout(g_toolTimeoutSeconds.load());
    ToolRun run = runChildTool(path, arguments, timeout);
    if (run.timedOut)
        uninstallLog().error("%{public}@ did not end within %ld s and is stopped", path, static_cast<long>(timeout.count()));
    return run;
}

// An absent role list gives false, and entries that are not text are passed over. The comparison
// is exact, so "data" would not count.
bool rolesContainData(const std::optional<Array>& roles)
{
    if (!roles)
        return false;
    for (const auto& role : *roles)
        if (const std::string* r = role.string(); r && *r == "Data")
            return true;
    return false;
}

// A missing key or a value that is not a number gives false. In uninstallRefusal an incomplete
// answer therefore ends in a refusal and cannot pass for a thawed volume.
bool boolOf(const Dictionary& values, const char* key)
{
    const Value* v = find(values, key);
    return v && v->isNumber() && v->boolValue();
}

ErrorObject freezeThawError(std::int64_t code) { return ErrorObject { kQSXFreezeThawErrorDomain, code, {} }; }

// Removes a file or a whole bundle at a Mac path; the error as a failed removal reports it.
Result<void> removeItem(const std::string& macPath)
{
    // An item that is not there counts as a failed removal, with ENOENT as the underlying error,
    // so the uninstall logs it like any other failure and goes on.
    if (!files::exists(macPath))
        return cocoaError(CocoaError::FileNoSuchFile, posixError(DarwinErrno::kENOENT, macPath));
    QSX_TRY_ASSIGN(auto host, PathMapper::map(macPath));
    return files::removeTree(files::HostPath { host });
}

// Drops only the receipt: pkgutil --forget leaves the installed files alone, which is why the
// uninstall removes them in a step of its own.
void forgetPackage(const std::string& identifier)
{
    ToolRun r = runTool(kPkgutilPath, { "--forget", identifier, "--volume", "/" });
    // When the tool could not be started there is no exit status worth printing, so the launch
    // error's code is logged in its place.
    if (r.launchError || r.status != 0)
        uninstallLog().error("pkgutil --forget %{public}@ failed (error = %d)", identifier, r.launchError ? static_cast<int>(r.launchError->code) : r.status);
}

// The thawed check: nothing when every internal volume is thawed now, else why the uninstall refuses.
std::optional<ErrorObject> uninstallRefusal(QuiescorDaemon& daemon)
{
    const Logger& log = uninstallLog();
    // A volume waiting for a remount only clears this flag and the loop goes on, because a frozen
    // volume found later must decide the answer. With one volume waiting and the next one frozen
    // the result is 1000; with the second one thawed it is 1001.
    bool allThawedNow = true;
    for (const Url& url : daemon.mountedInternalVolumeURLs()) {
        auto path = disk::pathOfFileUrl(url);
        // A URL that yields no path is turned into an EINVAL result, so it takes the same refusal
        // as a volume whose values cannot be read.
        auto values = path ? disk::volumeValues(*path) : Result<disk::VolumeValues>(posixError(DarwinErrno::kEINVAL, url.text));
        // A volume whose state is unknown may be frozen: removing the product would leave its revert
        // armed and its freeze point behind.
        if (!values) {
            log.error("Error getting browsable state: (%ld) %{public}@", values.error().code, errorDescription(values.error()));
            log.error("All volumes must be thawed to uninstall");
            return values.error();
        }
        // A volume that is not browsable is passed over without asking for its state, unless it
        // has the Data role: a Data volume can be hidden from the user and still be frozen. The
        // roles are looked up only for volumes that are not browsable.
        if (!values->browsable && !rolesContainData(QuiescorDaemon::volumeRoleForURL(url)))
            continue;
        ErrorObject error;
        auto state = quiescorValuesForKeys(url, Array { kQSXIsThawedKey, kQSXRemountRequiredKey }, &error);
        if (!state) {
            log.error("Error getting thawed state: (%ld) %{public}@", error.code, errorDescription(error));
            log.error("All volumes must be thawed to uninstall");
            return error;
        }
        if (boolOf(*state, kQSXIsThawedKey))
            continue;
        // Neither frozen nor thawed means that the will-be-thawed snapshot is there without a
        // freeze point. checkMountedVolume deletes that snapshot at the next mount, so a restart
        // is enough to clear this obstacle.
        if (boolOf(*state, kQSXRemountRequiredKey)) {
            allThawedNow = false;
            continue;
        }
        // One frozen volume settles the matter, so the remaining volumes are not looked at.
        log.error("All volumes must be thawed to uninstall");
        return freezeThawError(kErrorVolumeFrozen);
    }
    if (!allThawedNow) {
        log.error("All volumes must be thawed to uninstall");
        return freezeThawError(kErrorVolumeThawedAfterRestart);
    }
    return std::nullopt;
}

// The Keepvault volumes: deleted with diskutil, or their list kept for a later installation.
void uninstallKeepvaults(QuiescorDaemon& daemon, bool keepKeepvaults)
{
    const Logger& log = uninstallLog();
    ErrorObject readError;
    // Without readable preferences there is no list to delete by or to keep, so this step ends and
    // the uninstall goes on with the next one.
    auto preferences = daemon.readPreferencesWithError(&readError);
    if (!preferences)
        return;
    const Value* list = find(*preferences, kPreferenceKeepvaultsKey);
    if (keepKeepvaults) {
        // Returning before the write means that an absent or empty list does not overwrite one
        // kept in that domain earlier.
        if (!list || !list->array() || list->array()->empty())
            return;
        using namespace prefs;
        // The list goes to a preference domain of its own because the uninstall deletes the
        // daemon's preference file further on. The synchronize call below is what brings the value
        // to disk.
        CFPreferencesSetValue(kPreferenceKeepvaultsKey, *list, kKeptKeepvaultsDomain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
        if (!CFPreferencesSynchronize(kKeptKeepvaultsDomain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost))
            log.error("Error when synchronizing Keepvaults list in preference file");
        return;
    }
    disk::DASessionRef session = disk::DASessionCreate();
    if (!session || !list || !list->array())
        return;
    auto mounted = disk::mountedVolumePaths(true);
    if (!mounted)
        return;
    // The search starts from the mounted volumes and looks each one up in the list, so a listed
    // Keepvault that is not mounted is not deleted.
    for (const std::string& path : *mounted) {
        auto disk = disk::DADiskCreateFromVolumePath(session, path);
        auto description = disk ? disk::DADiskCopyDescription(disk) : std::nullopt;
        // Volumes are matched by UUID because a name can be changed or used twice; the name serves
        // only the log. A volume without a UUID is skipped, as is a list entry without one, so two
        // missing values never count as a match that would delete a volume.
        const Value* uuid = description ? find(*description, disk::kDADiskDescriptionVolumeUUIDKey) : nullptr;
        if (!uuid || !uuid->string())
            continue;
        for (const auto& entry : *list->array()) {
            const Value* entryUUID = entry.find(kKeepvaultUUIDKey);
            if (!entryUUID || !entryUUID->string() || *entryUUID->string() != *uuid->string())
                continue;
            const Value* nameValue = entry.find(kKeepvaultNameKey);
            const std::string name = nameValue && nameValue->string() ? *nameValue->string() : std::string();
            // This cannot be undone: diskutil removes the volume with its contents. Nothing after
            // the thawed check asks again.
            ToolRun r = runTool(kDiskutilPath, { "apfs", "deleteVolume", path });
            // The order matters: a tool that never started has neither a reason nor a status, and
            // the status is read as an exit code only once a signal is ruled out.
            if (r.launchError)
                log.error("Delete Keepvault %{public}@ task failed: %{public}@", name, errorDescription(*r.launchError));
            else if (r.reason == TaskTerminationReason::UncaughtSignal)
                log.error("Delete Keepvault %{public}@ task failed: Task exited with uncaught signal", name);
            else if (r.status != 0)
                log.error("Delete Keepvault %{public}@ task failed", name);
            else
                log.log("Keepvault %{public}@ has been deleted", name);
            // The volume has had its one attempt. Without the break a second entry with the same
            // UUID would run diskutil again on a volume that may be gone.
            break;
        }
    }
}

} // namespace

// The value holds for the whole process and is not put back, so a test that shortens it also
// shortens the time-out of later uninstalls.
void QuiescorDaemon::setUninstallToolTimeoutForTesting(std::chrono::seconds timeout) { g_toolTimeoutSeconds = timeout.count(); }

// False comes only from the thawed check, and only then is `error` filled. Once that check has
// passed the result is true whatever the later steps did; their failures are found in the log
// alone.
bool QuiescorDaemon::uninstallKeepKeepvaults(bool keepKeepvaults, ErrorObject* error)
{
    const Logger& log = uninstallLog();
    log.log(keepKeepvaults ? "Uninstall keep Keepvaults" : "Uninstall delete Keepvaults");
    if (error)
        *error = ErrorObject {};
    if (auto refused = uninstallRefusal(*this)) {
        if (error)
            *error = std::move(*refused);
        return false;
    }

    // Has to come before the installed files are removed, since it reads the Keepvault list from
    // the preferences and the preference file is among those files.
    uninstallKeepvaults(*this, keepKeepvaults);

    for (const char* package : { "com.tessaril.pkg.qsx", "com.tessaril.pkg.qsxdaemon", "com.tessaril.pkg.qsxagent" })
        forgetPackage(package);

    struct Profile {
        const char* identifier;
        const char* failure;
    };
    for (const Profile& profile : { Profile { "com.tessaril.SWUpdatesDisableNotifications", "Remove Configuration Profile task failed" },
             Profile { "com.tessaril.SWUpdatesRequireAdmin", "Remove Configuration Profile task failed" },
             Profile { "com.tessaril.SWUpdatesRequireAdmin.HighSierra", "Remove High Sierra Configuration Profile task failed" } }) {
        ToolRun r = runTool(kProfilesPath, { "remove", "-identifier", profile.identifier });
        // Made a std::string so that the endings below can be joined to it with +, which two C
        // strings do not allow.
        const std::string failure = profile.failure;
        if (r.launchError)
            log.error(failure + ": %{public}@", errorDescription(*r.launchError));
        else if (r.reason == TaskTerminationReason::UncaughtSignal)
            log.error(failure + ": Task exited with uncaught signal");
        else if (r.status != 0)
            log.error(failure);
    }

    // The Holdbay goes only when nothing is found at the management agent's path. A failure to
    // remove it does not hold up the steps below.
    if (!files::exists(kManagementAgentPath)) {
        log.log("Uninstalling Holdbay");
        ErrorObject holdbayError;
        (void)unistallHoldbayWithError(&holdbayError);
    }

    struct Installed {
        std::string path;
        // Used as a format with the error's code and then its description, so each text needs %ld
        // first and %{public}@ second.
        const char* failure;
    };
    // Deleting a launchd plist keeps the job from being loaded at the next start but does not stop
    // a running one, so this code can carry on to its last step.
    std::vector<Installed> installed {
        { "/Library/LaunchDaemons/com.tessaril.quiescord.plist", "Unable to delete daemon launchd plist (%ld) %{public}@" },
        { "/Library/LaunchAgents/com.tessaril.quiescoragent.plist", "Unable to delete agent launchd plist (%ld) %{public}@" },
        { "/Applications/Tessaril/Quiescor Mac.app", "Unable to delete application (%ld) %{public}@" },
        { "/Library/PrivilegedHelperTools/com.tessaril.quiescord.app", "Unable to delete daemon (%ld) %{public}@" },
        { "/Library/PrivilegedHelperTools/com.tessaril.QuiescorAgent.app", "Unable to delete agent (%ld) %{public}@" },
        { "/usr/local/bin/quiescor", "Unable to delete CLI (%ld) %{public}@" },
    };
    // Added only when it exists at this moment; removeItem would otherwise report its absence as a
    // failed removal.
    if (auto preferenceFile = preferencesURL(); preferenceFile) {
        if (auto path = disk::pathOfFileUrl(*preferenceFile); path && files::exists(*path))
            installed.push_back({ *path, "Unable to delete preference plist (%ld) %{public}@" });
    }
    for (const Installed& item : installed)
        if (auto removed = removeItem(item.path); !removed)
            log.error(item.failure, removed.error().code, errorDescription(removed.error()));

    // The bundle may go only after the mechanism is out of the login rule, for a rule that names a
    // missing plug-in can keep users from logging in. In the same way the package receipt is
    // forgotten only once the bundle is gone, so that a bundle left behind still has its receipt.
    if (removeMaintenanceMechanism()) {
        if (auto removed = removeItem(kSecurityPluginPath); !removed)
            log.error("Unable to delete security plugin (%ld) %{public}@", removed.error().code, errorDescription(removed.error()));
        else
            forgetPackage(kSecurityPluginPackage);
    } else {
        log.error("Unable to remove security plugin mechanism");
    }

    AuthorizationRef authorization = nullptr;
    // AuthorizationRightRemove needs an authorization reference, so when none can be made all the
    // rights stay and one line is logged for the whole step.
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != errAuthorizationSuccess) {
        log.error("Unable to remove rights");
    } else {
        struct Right {
            const char* name;
            const char* failure;
        };
        for (const Right& right : { Right { "com.tessaril.apfs.quiescor.login", "Unable to remove login right" },
                 Right { "com.tessaril.apfs.quiescor.password", "Unable to remove password right" },
                 Right { "com.tessaril.apfs.quiescor.thaw", "Unable to remove Thaw right" },
                 Right { "com.tessaril.apfs.quiescor.keepvaults", "Unable to remove Keepvaults right" },
                 Right { "com.tessaril.apfs.quiescor.scheduling", "Unable to remove scheduling right" },
                 Right { "com.tessaril.apfs.quiescor.uninstall", "Unable to remove uninstall right" },
                 Right { "com.tessaril.apfs.quiescor.advanced", "Unable to remove advanced right" } })
            if (AuthorizationRightRemove(authorization, right.name) != errAuthorizationSuccess)
                log.error(right.failure);
        // Freed only after the loop, since each removal uses it.
        AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    }

    // Logged after failures too: it tells that the steps have been gone through, not that each
    // succeeded.
    log.log("Uninstall complete");
    return true;
}

} // namespace qsx::quiescord
