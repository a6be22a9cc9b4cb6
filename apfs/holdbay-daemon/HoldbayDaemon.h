#pragma once
// holdbayd: creates, mounts privately and guards the hidden Holdbay volume on which quiescord keeps
// its preferences, and serves its mount point (and its removal) over XPC.
//
// Life of the process (run()):
//   start-up   signals, folders, stale mount point, the recorded UUID, the DiskArbitration session;
//              then either guarding the known volume (with a 20 s wait for it to appear) or, on a
//              thawed startup volume without a UUID, creating a new one; then the XPC listener;
//   running    the main run loop until SIGTERM or SIGINT;
//   ending     monitoring off, exit status 0.
//
// Guarding: every DiskArbitration mount of the Holdbay is replaced by the daemon's own private
// "nobrowse" mount at the fixed mount point and refused; an unmount from there is refused; a Holdbay
// found mounted anywhere else is unmounted and mounted at the mount point again. A lock file stays
// open on the mounted volume.
//
// Threads: DiskArbitration callbacks and every delayed check run on the serial queue
// "com.tessaril.diskarbitration"; the creation completion and the uninstall run on the main queue.
//
// Files: HoldbayDaemon.cpp the life cycle, HoldbayGuard.cpp the guarding, HoldbayCreation.cpp the
// creation of a new volume, HoldbayUninstall.cpp the uninstall, HoldbayTools.cpp the tool runner.
#include "apfs/holdbay-daemon/HoldbayTools.h"
#include "platform/core/Log.h"
#include "platform/core/Result.h"
#include "platform/core/Uuid.h"
#include "platform/core/Value.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/disk/DiskArbitration.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qsx {
}

namespace qsx::holdbay {

inline constexpr const char* kHoldbayLogSubsystem = "com.tessaril.holdbayd";
inline constexpr const char* kHoldbayPreferencesDomain = "com.tessaril.holdbayd";
inline constexpr const char* kHoldbayUUIDKey = "UUID";
inline constexpr const char* kHoldbayPreferencesPath = "/Library/Preferences/com.tessaril.holdbayd.plist";
inline constexpr const char* kHoldbayLaunchdPlistPath = "/Library/LaunchDaemons/com.tessaril.holdbayd.plist";
inline constexpr const char* kHoldbayDaemonPath = "/Library/PrivilegedHelperTools/com.tessaril.holdbayd";
inline constexpr const char* kHoldbayPackageId = "com.tessaril.pkg.holdbay";
inline constexpr const char* kHoldbayVolumeName = "Holdbay";
inline constexpr const char* kHoldbayDissenterString = "Tessaril Holdbay";
inline constexpr const char* kHoldbayRequirement =
    "anchor apple generic and (certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = ZQ7K4W2N8T)";

// The creation completion: the new volume's UUID string, or the error.
using CreationCompletion = std::function<void(std::optional<std::string> uuid, std::optional<ErrorObject> error)>;

class HoldbayDaemon : public std::enable_shared_from_this<HoldbayDaemon> {
public:
    // nullptr when the Application Support folder cannot be got.
    static std::shared_ptr<HoldbayDaemon> create(std::shared_ptr<HoldbayTools> tools);
    // The process's daemon, made once with the system tools.
    static std::shared_ptr<HoldbayDaemon> sharedDaemon();
    ~HoldbayDaemon();

    // The whole life of the daemon: start-up, the main run loop until a signal, the end. 0, or 71
    // when a signal cannot be kept from killing the process.
    int run();

    // The parts run() is made of. startUp: folders to the XPC listener (the listener is left out
    // when `serve` is false). finish: after the run loop.
    void startUp(bool serve = true);
    void finish();

    bool thawed();
    void startMonitoringHoldbay();
    void stopMonitoringHoldbay();
    void createHoldbayWithCompletionHandler(CreationCompletion completion);
    Result<void> uninstall();

    // 0, or -1 with the Darwin errno in `error`.
    int runMountCommand(const std::string& device, const std::string& mountPoint, int& error);
    // Opens (creating it 0600) and touches the lock file; a failed touch is only logged.
    Result<FileDescriptor> openAndTouchLockFile(const std::string& macPath);

    const std::string& tessarilFolderPath() const { return m_tessaril; }
    const std::string& privateFolderPath() const { return m_private; }
    const std::string& mountPointPath() const { return m_mountPoint; }
    const std::string& lockFilePath() const { return m_lockFilePath; }
    Url mountPointURL() const;

    std::optional<std::string> uuid() const;
    bool waitingForVolume() const { return m_waitingForVolume; }
    bool waitingForMount() const { return m_waitingForMount; }
    // The open lock file's descriptor, or -1.
    int lockDescriptor() const;
    bool monitoring() const;
    bool serving() const { return m_handler != nullptr; }
    static dispatch::Queue diskArbitrationQueue();

private:
    HoldbayDaemon(std::shared_ptr<HoldbayTools> tools, std::string applicationSupport);

    void makeFolders();
    void clearStaleMountPoint();
    void readUUID();
    void waitForVolumeCheck();
    // Creates a Holdbay, or adopts the unrecorded one a daemon stopped before recording it left.
    void beginCreation();
    void creationFinished(std::optional<std::string> uuid, bool adopted = false);
    // The UUID of the first volume named "Holdbay" in the startup volume's container, if any (none has
    // a record when this is asked).
    std::optional<std::string> findUnrecordedHoldbay();
    bool isHoldbayKnownToRegistry(const std::string& uuid);

    // Guarding (on the DiskArbitration queue).
    disk::DADissenterRef mountApproval(const disk::DADiskRef& disk);
    disk::DADissenterRef unmountApproval(const disk::DADiskRef& disk);
    void diskAppeared(const disk::DADiskRef& disk);
    void volumePathChanged(const disk::DADiskRef& disk);
    void requestUnmount(const disk::DADiskRef& disk, int retries);
    void unmountDone(const disk::DADiskRef& disk, const disk::DADissenterRef& dissenter, int retries);
    void retryCheck(const disk::DADiskRef& disk, int retries);
    void explicitMountCheck(const disk::DADiskRef& disk);
    bool isMountPoint(const std::optional<std::string>& volumePath) const;
    Result<void> makeMountPoint();
    // Renames a folder that is in the mount point's way to a dated name beside it.
    Result<void> moveAsideMountPointFolder();
    void removeMountPoint();
    void reopenLockFile(bool onlyWhenClosed, const char* failureFormat);
    void keepLockFile(FileDescriptor file);
    void closeLockFile();
    // Takes `text` as the Holdbay's UUID when it is a usable one (logged when not).
    std::optional<Uuid> adoptUUID(const std::string& text);

    void createHoldbayContinue(std::string container, std::string temporary, CreationCompletion completion);

    std::shared_ptr<HoldbayTools> m_tools;
    std::string m_tessaril, m_private, m_mountPoint, m_lockFilePath;
    disk::DASessionRef m_session;
    mutable std::mutex m_mutex; // m_uuid, the callback tokens and the lock file
    std::optional<Uuid> m_uuid;
    std::vector<disk::DACallbackToken> m_tokens;
    std::atomic<bool> m_waitingForVolume { true };
    std::atomic<bool> m_waitingForMount { false };
    FileDescriptor m_lockFile; // guarded by m_mutex
    std::unique_ptr<class HoldbayConnectionHandler> m_handler;
    Logger m_init { kHoldbayLogSubsystem, "Init" };
    Logger m_da { kHoldbayLogSubsystem, "DiskArbitration" };
    Logger m_create { kHoldbayLogSubsystem, "Create" };
    Logger m_uninstall { kHoldbayLogSubsystem, "Uninstall" };
};

// Parses a recorded UUID string: nothing when it does not parse or is all zero.
std::optional<Uuid> usableUUID(const std::string& text);

} // namespace qsx::holdbay
