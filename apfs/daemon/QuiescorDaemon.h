#pragma once
// quiescord's one state object: start-up, the four work queues, the preferences kept on the Holdbay,
// the Holdbay client, login-window notifications, power notifications and the daemon's wake event.
//
// Threads. `run` drives the main queue on the calling thread until SIGTERM. Everything that needs the
// preferences runs on the serial preferences queue; the login-window flags are touched only on the
// main queue. The preference cache is confined to the preferences queue (or a barrier of the
// concurrent queue, which the preferences queue targets).
#include "platform/core/Date.h"
#include "platform/core/Log.h"
#include "platform/core/Process.h"
#include "platform/core/Value.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/power/Power.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcInterface.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qsx::quiescord {

inline constexpr const char* kLogSubsystem = "com.tessaril.quiescord";
inline constexpr const char* kOldPreferenceFilePath = "/Library/Preferences/com.tessaril.quiescord.plist";
inline constexpr const char* kKeptKeepvaultsDomain = "com.tessaril.keepvaults";
inline constexpr const char* kKeptKeepvaultsFilePath = "/Library/Preferences/com.tessaril.keepvaults.plist";
inline constexpr const char* kShutdownToolPath = "/sbin/shutdown";
inline constexpr int kHoldbayWaitSeconds = 30;
inline constexpr int kExitCannotIgnoreSigterm = 71;

// Error codes of the preference domain that the store produces.
inline constexpr std::int64_t kPreferenceReadError = 3109;
inline constexpr std::int64_t kPreferenceWriteError = 3110;
inline constexpr std::int64_t kPreferenceHoldbayNotMountedError = 3111;

// The login-window and console-user notifications the daemon follows.
inline constexpr const char* kShutdownInitiatedNotification = "com.apple.system.loginwindow.shutdownInitiated";
inline constexpr const char* kRestartInitiatedNotification = "com.apple.system.loginwindow.restartinitiated";
inline constexpr const char* kSoftwareUpdateLogoutNotification = "com.apple.system.loginwindow.sulogoutinitiated";
inline constexpr const char* kLogoutCancelledNotification = "com.apple.system.loginwindow.logoutcancelled";
inline constexpr const char* kLogoutNoReturnNotification = "com.apple.system.loginwindow.logoutNoReturn";
inline constexpr const char* kGUISessionUserChangedNotification = "com.apple.coregraphics.GUISessionUserChanged";

// holdbayd's protocol, as the client sends it.
// A new, not yet resumed connection to holdbayd in the system domain.
std::shared_ptr<XpcConnection> holdbayConnection();

class DaemonConnectionHandler;
class MaintenanceRunScriptOperation;
class MaintenanceSoftwareUpdateOperation;

class QuiescorDaemon {
public:
    using HoldbayCompletion = std::function<void(std::optional<ErrorObject> error)>;

    static QuiescorDaemon& sharedDaemon();

    QuiescorDaemon();
    ~QuiescorDaemon();
    QuiescorDaemon(const QuiescorDaemon&) = delete;
    QuiescorDaemon& operator=(const QuiescorDaemon&) = delete;

    // The whole life of the daemon: start-up, the main run loop until SIGTERM, the end. Returns the
    // process's exit status (71 when SIGTERM cannot be ignored).
    int run();
    // The part of `run` before the run loop (for in-process hosts, which drive the main queue
    // themselves); 0, or 71 when SIGTERM cannot be ignored.
    int startUp();

    // The four work queues, created once for the process.
    static dispatch::Queue concurrentQueue();
    static dispatch::Queue freezeQueue();
    static dispatch::Queue prefsQueue();
    static dispatch::Queue scriptsQueue();

    // Log objects.
    static const Logger& startupLog();
    static const Logger& prefsLog();
    static const Logger& maintenanceLog();
    static const Logger& diskArbitrationLog();

    // ---- data model ----
    bool restartInsteadOfLogout() const { return m_restartInsteadOfLogout; }
    void setRestartInsteadOfLogout(bool value) { m_restartInsteadOfLogout = value; }
    bool inMaintenance() const { return m_inMaintenance; }
    void setInMaintenance(bool value) { m_inMaintenance = value; }
    power::io_connect_t powerRootDomain() const { return m_powerRootDomain; }
    std::optional<Url> holdbayURL() const;
    void setHoldbayURL(std::optional<Url> url);
    std::optional<Date> maintenanceEnd() const;
    void setMaintenanceEnd(std::optional<Date> date);
    std::optional<Dictionary> maintenanceWarning() const;
    void setMaintenanceWarning(std::optional<Dictionary> warning);
    std::int64_t ardInfoField() const { return m_ardInfoField; }
    void setArdInfoField(std::int64_t value) { m_ardInfoField = value; }
    const std::optional<Dictionary>& cachedPreferences() const { return m_cachedPreferences; }
    void setCachedPreferences(std::optional<Dictionary> preferences) { m_cachedPreferences = std::move(preferences); }
    std::optional<Dictionary> maintenanceSchedule() const;
    void setMaintenanceSchedule(std::optional<Dictionary> schedule);
    std::optional<Date> maintenanceStart() const;
    void setMaintenanceStart(std::optional<Date> date);
    std::shared_ptr<dispatch::TimerSource> maintenanceStartTimer() const;
    void setMaintenanceStartTimer(std::shared_ptr<dispatch::TimerSource> timer);
    std::shared_ptr<dispatch::TimerSource> maintenanceEndTimer() const;
    void setMaintenanceEndTimer(std::shared_ptr<dispatch::TimerSource> timer);
    std::shared_ptr<MaintenanceRunScriptOperation> runScriptOperation() const;
    void setRunScriptOperation(std::shared_ptr<MaintenanceRunScriptOperation> operation);
    std::shared_ptr<MaintenanceSoftwareUpdateOperation> softwareUpdateOperation() const;
    void setSoftwareUpdateOperation(std::shared_ptr<MaintenanceSoftwareUpdateOperation> operation);
    std::shared_ptr<dispatch::OperationQueue> maintenanceQueue() const;
    std::shared_ptr<DaemonConnectionHandler> handler() const;
    void setHandler(std::shared_ptr<DaemonConnectionHandler> handler);

    // Locations on the Holdbay; nothing while holdbayURL is unknown.
    std::optional<Url> quiescorFolderURL() const;
    std::optional<Url> preferencesURL() const;
    std::optional<Url> scriptsURL() const;

    // ---- preferences store (preferences queue) ----
    std::optional<Dictionary> readPreferencesWithError(ErrorObject* error);
    bool writePreferences(const Dictionary& preferences, ErrorObject* error);
    void movePreferenceFile();
    void reinstallOldKeepvaults();

    // ---- Holdbay client ----
    bool holdbayMounted();
    // `completion` runs exactly once, on a background queue.
    void waitForHoldbayWithTimeout(int seconds, HoldbayCompletion completion);
    bool unistallHoldbayWithError(ErrorObject* error);

    // ---- freeze and thaw of the whole computer ----
    using ErrorReply = std::function<void(std::optional<ErrorObject> error)>;
    // Both return at once; the work runs as a barrier block on the concurrent queue, where `reply`
    // (when set) is called exactly once.
    void freezeWithReply(ErrorReply reply);
    void thawLockOutUser(bool lockOutUser, ErrorReply reply);
    // How many freezes and thaws of the whole computer have begun. Each runs in one barrier block, so
    // work that reads the count before and after a stretch on the freeze and preferences queues learns
    // whether one ran in between.
    std::uint64_t computerFreezesAndThaws() const { return m_computerFreezesAndThaws; }
    // Mount-point URLs of the computer's internal, non-removable volumes, in registry order.
    std::vector<Url> mountedInternalVolumeURLs();
    // The "Role" array of a disk's media (searched upward through its parents), or nothing.
    static std::optional<Array> copyVolumeRole(const disk::DADiskRef& disk);
    static std::optional<Array> volumeRoleForURL(const Url& volume);

    // ---- Keepvault volumes (Keepvaults.cpp) ----
    // How one run of a system tool ended.
    struct ToolRun {
        std::optional<ErrorObject> launchError; // set when the tool could not be started
        bool timedOut = false;                   // it outlived its time-out and was terminated
        TaskTerminationReason reason = TaskTerminationReason::Exit;
        int status = 0;
    };
    // Runs the program at a Mac path and waits for it, at most `timeout`.
    using ToolRunner = std::function<ToolRun(const std::string& path, const std::vector<std::string>& arguments, std::chrono::seconds timeout)>;
    static constexpr std::chrono::seconds kDiskutilTimeout { 180 };
    // Replaces the child-process runner of the Keepvault work (nullptr restores it).
    static void setToolRunnerForTesting(ToolRunner runner);
    using KeepvaultReply = std::function<void(std::optional<std::string> uuid, std::optional<ErrorObject> error)>;
    // Each returns at once; the volume work runs as ordinary blocks on the concurrent queue and the list
    // steps on the preferences queue. `reply` (when set) is called exactly once.
    void createKeepvault(std::optional<Dictionary> request, KeepvaultReply reply);
    void removeKeepvault(std::optional<Url> volume, ErrorReply reply);
    void getKeepvaults(std::function<void(std::optional<Array>, std::optional<ErrorObject>)> reply);
    // ---- uninstall (Uninstall.cpp) ----
    // Removes the product, inside a barrier block of the concurrent queue. Refuses, changing nothing,
    // unless every internal volume is thawed now: false with freeze-thaw error 1000 (a volume is frozen),
    // 1001 (thawed only after the next restart) or the error of a volume whose state cannot be read.
    // Otherwise true, whatever later step failed (each is logged). Does not stop the daemon.
    bool uninstallKeepKeepvaults(bool keepKeepvaults, ErrorObject* error);
    // How long one child process of the uninstall may run before it is stopped.
    static void setUninstallToolTimeoutForTesting(std::chrono::seconds timeout);

    // ---- system ----
    // Asks /sbin/shutdown for a restart; false when the tool could not be started (logged).
    bool restartSystem();
    void shutdownSystem();
    void turnoffAutomaticUpdates();

    // ---- power ----
    void setupSystemPowerNotification();
    void daemonWillSleep();
    void daemonDidWake();
    void scheduleAutoWake(Date date);
    void cancelAutoWake();

    // ---- hooks for in-process hosts ----
    // How `run` ignores SIGTERM (true on success).
    void setSignalIgnorerForTesting(std::function<bool()> ignorer);
    // What stops the run loop (an in-process host that drives the main queue itself).
    void setRunLoopStopperForTesting(std::function<void()> stopper);
    // Whether the start-up continuation has finished (the listener step included).
    bool startupFinished() const { return m_startupFinished; }
    // Whether the Remote Desktop start timer is still waiting to write the field (it is dropped when it
    // fires, and when no write is due).
    bool ardStartTimerPending() const;
    // Runs the SIGTERM handling as the signal source would.
    void handleSigterm();
    // Runs a login-window notification's handler as the main queue would.
    void handleLoginWindowNotification(const std::string& name);

    // ---- the Remote Desktop status field (Settings.cpp) ----
    // Empties every Remote Desktop field ("Text1" to "Text4") that holds one of the four status texts
    // and, for `field` 1 to 4, writes the computer's status text into that field. Returns at once: the
    // writes run in call order on one serial queue, and the status answer of a call that a later call
    // overtook is dropped, so that rapid changes end showing the last state in the last field chosen.
    void writeArdInfoField(std::int64_t field);

    // The maintenance scheduler (Scheduler.cpp); called on the preferences queue.
    void scheduleMaintenancePeriod();
    void unscheduleMaintenancePeriod();
    void startMaintenanceTimer();
    void stopMaintenanceTimer();
    // The window run and end (MaintenanceWindow.cpp); called on the preferences queue.
    void performMaintenance(const Value& maintenancePeriod);

private:
    // Volume monitoring (VolumeMonitor.cpp).
    void startMonitoringVolumes();
    void stopMonitoringVolumes();
    // Creates the connection handler and resumes its listener; the last step of start-up.
    void startConnectionHandler();

    // Freeze and thaw of the whole computer, inside their barrier blocks.
    std::optional<ErrorObject> freezeComputer();
    std::optional<ErrorObject> thawComputer(bool lockOutUser);
    // The maintenance work that refuses a freeze or thaw (1003, 1004), logged under `log` as `action`.
    std::optional<ErrorObject> maintenanceRefusal(const Logger& log, const char* action, const char* verb);
    void leaveMaintenanceState();
    // The mount-time re-arm of one disk (freeze queue).
    void checkMountedVolume(const disk::DADiskRef& disk, const Dictionary& description);
    void refreshArdInfoFieldAfterMount();

    void startupContinuation(std::optional<ErrorObject> error);
    void preferenceStartup();
    void restartCheck();
    bool launchShutdown(const char* option, const char* category, const char* success, const char* failure);
    void registerLoginWindowNotifications();
    void dropArdStartTimer();
    static void powerCallback(void* refcon, power::io_service_t service, power::natural_t messageType, void* messageArgument);

    mutable std::mutex m_mutex; // guards the atomic properties
    disk::DASessionRef m_session;
    disk::DACallbackToken m_appearedCallback = 0;
    disk::DACallbackToken m_descriptionCallback = 0;
    bool m_restartInsteadOfLogout = false;
    bool m_inMaintenance = false;
    power::io_connect_t m_powerRootDomain = 0;
    std::optional<Url> m_holdbayURL;
    std::optional<Date> m_maintenanceEnd;
    std::optional<Dictionary> m_maintenanceWarning;
    std::int64_t m_ardInfoField = 0;
    std::optional<Dictionary> m_cachedPreferences;
    std::optional<Dictionary> m_maintenanceSchedule;
    std::optional<Date> m_maintenanceStart;
    std::shared_ptr<dispatch::TimerSource> m_maintenanceStartTimer;
    std::shared_ptr<dispatch::TimerSource> m_maintenanceEndTimer;
    std::shared_ptr<MaintenanceRunScriptOperation> m_runScriptOperation;
    std::shared_ptr<MaintenanceSoftwareUpdateOperation> m_softwareUpdateOperation;
    std::shared_ptr<dispatch::OperationQueue> m_maintenanceQueue;
    std::shared_ptr<DaemonConnectionHandler> m_handler;

    std::unique_ptr<dispatch::SignalSource> m_sigtermSource;
    std::shared_ptr<dispatch::TimerSource> m_ardStartTimer; // touched only on the freeze queue
    std::shared_ptr<void> m_lateHoldbayWait; // a Holdbay wait that gave up and still watches
    std::vector<int> m_notifyTokens;
    power::IONotificationPortRef m_powerPort = nullptr;
    power::io_object_t m_powerNotifier = 0;
    std::function<bool()> m_ignoreSigterm;
    std::function<void()> m_stopRunLoop;
    std::atomic<bool> m_startupFinished { false };
    std::atomic<std::uint64_t> m_computerFreezesAndThaws { 0 };
    bool m_preferenceStartupDone = false; // preferences queue only

    // Login-window state, main queue only.
    bool m_pending = false;
    bool m_loggedOut = false;
};

} // namespace qsx::quiescord
