/*
 * Takes the daemon from launch to SIGTERM and restarts the computer after the last logout when
 * that setting is on. Start-up prepares signals, rights, update settings and notifications on the
 * calling thread, then waits for the Holdbay without blocking. The outcome of that wait continues
 * on the preferences queue, which reads the settings, arms the timer or maintenance they ask for,
 * and starts the connection listener last, even after a failed wait. Later events arrive on the
 * main queue and hop to the preferences queue when they need settings or running operations.
 */
#include "apfs/daemon/QuiescorDaemon.h"
#include "apfs/daemon/DaemonConnectionHandler.h"
#include "apfs/daemon/MaintenanceScript.h"
#include "apfs/daemon/SoftwareUpdate.h"

#include "QSXConstants.h"
#include "platform/core/Files.h"
#include "platform/core/OSVersion.h"
#include "platform/core/Process.h"
#include "platform/dispatch/RunLoopDriver.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/services/notify/Notify.h"
#include "platform/services/preferences/Preferences.h"
#include "platform/services/sessions/Utmpx.h"
#include "platform/xpc/XpcTransaction.h"
#include "apfs/daemon/Rights.h"

#include <csignal>

namespace qsx::quiescord {

namespace {

const Logger& logoutLog()
{
    static const Logger log(kLogSubsystem, "Logout");
    return log;
}

// A missing key reads as false, so a preferences file without the setting behaves as if it were
// switched off.
bool boolOf(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v && v->boolValue();
}

} // namespace

QuiescorDaemon& QuiescorDaemon::sharedDaemon()
{
    // Never destroyed: the daemon lives as long as the process, and queued blocks may still use it.
    static QuiescorDaemon* daemon = new QuiescorDaemon();
    return *daemon;
}

// std::signal answers SIG_ERR on failure, so the default ignorer yields true only when the
// disposition really changed. It is stored as a function so that a host can replace it before
// `startUp` calls it.
QuiescorDaemon::QuiescorDaemon()
    : m_ignoreSigterm([] { return std::signal(SIGTERM, SIG_IGN) != SIG_ERR; })
{
}

QuiescorDaemon::~QuiescorDaemon()
{
    // The signal source goes first because its handler captures `this`; the notification handlers,
    // cancelled next, do too.
    m_sigtermSource.reset();
    for (int token : m_notifyTokens)
        notify::notify_cancel(token);
    if (m_ardStartTimer)
        m_ardStartTimer->cancel();
    // The registration is removed before its port is destroyed, because the power notifications
    // are delivered through that port.
    if (m_powerNotifier)
        power::IODeregisterForSystemPower(&m_powerNotifier);
    if (m_powerPort)
        power::IONotificationPortDestroy(m_powerPort);
    m_session.reset();
}

// ---- queues and logs --------------------------------------------------------------------------------

dispatch::Queue QuiescorDaemon::concurrentQueue()
{
    // A function-local static is built once, even when several threads make the first call
    // together. A barrier block on this queue also holds off the freeze and preferences queues,
    // which target it, so such a block must not wait synchronously on either of them.
    static const dispatch::Queue q = dispatch::Queue::concurrent("com.tessaril.apfs.quiescord.concurrent");
    return q;
}

dispatch::Queue QuiescorDaemon::freezeQueue()
{
    static const dispatch::Queue q = dispatch::Queue::serial("com.tessaril.apfs.quiescord.freeze", concurrentQueue());
    return q;
}

dispatch::Queue QuiescorDaemon::prefsQueue()
{
    static const dispatch::Queue q = dispatch::Queue::serial("com.tessaril.apfs.quiescord.prefs", concurrentQueue());
    return q;
}

dispatch::Queue QuiescorDaemon::scriptsQueue()
{
    // Without the concurrent queue as its target, this queue is not held up by barrier blocks
    // there, and its own blocks do not delay a barrier.
    static const dispatch::Queue q = dispatch::Queue::serial("com.tessaril.apfs.quiescord.scripts");
    return q;
}

const Logger& QuiescorDaemon::startupLog()
{
    static const Logger log(kLogSubsystem, "Init");
    return log;
}

const Logger& QuiescorDaemon::diskArbitrationLog()
{
    static const Logger log(kLogSubsystem, "DiskArbitration");
    return log;
}

const Logger& QuiescorDaemon::prefsLog()
{
    static const Logger log(kLogSubsystem, "Preferences");
    return log;
}

const Logger& QuiescorDaemon::maintenanceLog()
{
    static const Logger log(kLogSubsystem, "Maintenance");
    return log;
}

// ---- atomic properties -------------------------------------------------------------------------------

#define QSX_LOCKED_PROPERTY(Type, getter, setter, member) \
    Type QuiescorDaemon::getter() const                   \
    {                                                     \
        std::lock_guard lock(m_mutex);                    \
        return member;                                    \
    }                                                     \
    void QuiescorDaemon::setter(Type value)               \
    {                                                     \
        std::lock_guard lock(m_mutex);                    \
        member = std::move(value);                        \
    }

// Each getter returns a copy taken under the lock, so a caller keeps a consistent value, but a get
// followed by a set is not one atomic step. A setter releases the old value while still holding
// the lock. As std::mutex is not recursive, a destructor that runs there must not call back into
// these accessors.
QSX_LOCKED_PROPERTY(std::optional<Url>, holdbayURL, setHoldbayURL, m_holdbayURL)
QSX_LOCKED_PROPERTY(std::optional<Date>, maintenanceEnd, setMaintenanceEnd, m_maintenanceEnd)
QSX_LOCKED_PROPERTY(std::optional<Dictionary>, maintenanceWarning, setMaintenanceWarning, m_maintenanceWarning)
QSX_LOCKED_PROPERTY(std::optional<Dictionary>, maintenanceSchedule, setMaintenanceSchedule, m_maintenanceSchedule)
QSX_LOCKED_PROPERTY(std::optional<Date>, maintenanceStart, setMaintenanceStart, m_maintenanceStart)
QSX_LOCKED_PROPERTY(std::shared_ptr<dispatch::TimerSource>, maintenanceStartTimer, setMaintenanceStartTimer, m_maintenanceStartTimer)
QSX_LOCKED_PROPERTY(std::shared_ptr<dispatch::TimerSource>, maintenanceEndTimer, setMaintenanceEndTimer, m_maintenanceEndTimer)
QSX_LOCKED_PROPERTY(std::shared_ptr<MaintenanceRunScriptOperation>, runScriptOperation, setRunScriptOperation, m_runScriptOperation)
QSX_LOCKED_PROPERTY(std::shared_ptr<MaintenanceSoftwareUpdateOperation>, softwareUpdateOperation, setSoftwareUpdateOperation, m_softwareUpdateOperation)
QSX_LOCKED_PROPERTY(std::shared_ptr<DaemonConnectionHandler>, handler, setHandler, m_handler)

#undef QSX_LOCKED_PROPERTY

std::shared_ptr<dispatch::OperationQueue> QuiescorDaemon::maintenanceQueue() const
{
    // Null until `startUp` has created the queue.
    std::lock_guard lock(m_mutex);
    return m_maintenanceQueue;
}

void QuiescorDaemon::setSignalIgnorerForTesting(std::function<bool()> ignorer) { m_ignoreSigterm = std::move(ignorer); }
// Useful to a host that calls `startUp` itself; `run` stores its own stopper over one set earlier.
void QuiescorDaemon::setRunLoopStopperForTesting(std::function<void()> stopper) { m_stopRunLoop = std::move(stopper); }

// ---- run ---------------------------------------------------------------------------------------------

int QuiescorDaemon::run()
{
    dispatch::RunLoopDriver driver;
    if (!driver.install()) {
        startupLog().error("Main queue driver already installed");
        return 1;
    }
    // Set before `startUp`, which resumes the SIGTERM source: a signal that arrives during
    // start-up then already finds a stopper when its main-queue block runs.
    m_stopRunLoop = [&driver] { driver.stop(); };
    if (int status = startUp(); status != 0) {
        uninstallMainQueueDriver(driver);
        return status;
    }
    driver.run();
    uninstallMainQueueDriver(driver);
    // Needed on this path only: `startUp` begins monitoring as its last step, so a start-up that
    // failed has nothing to stop.
    stopMonitoringVolumes();
    startupLog().debug("Terminating");
    return 0;
}

int QuiescorDaemon::startUp()
{
    startupLog().debug("Starting");
    {
        std::lock_guard lock(m_mutex);
        m_maintenanceQueue = std::make_shared<dispatch::OperationQueue>("Maintenance Queue");
    }

    // SIGTERM's default action would end the process before the signal source could report it. The
    // disposition therefore changes before the source is created, and start-up gives up if that
    // fails.
    if (!m_ignoreSigterm()) {
        startupLog().error("Failed to ignore SIGTERM");
        return kExitCannotIgnoreSigterm;
    }
    if (auto source = dispatch::SignalSource::create(SIGTERM, dispatch::Queue::main()); source) {
        (*source)->setEventHandler([this] { handleSigterm(); });
        (*source)->resume();
        m_sigtermSource = std::move(*source);
    } else {
        // Without the source the daemon still runs; launchd's SIGKILL ends it.
        startupLog().error("SIGTERM source not created: %{public}@", source.error());
    }

    // The Remote Desktop start timer: created unarmed; only the freeze queue touches it.
    freezeQueue().sync([this] { m_ardStartTimer = std::make_shared<dispatch::TimerSource>(freezeQueue()); });

    // Setting up the rights is best effort: without an authorization reference the step is skipped
    // and start-up goes on.
    AuthorizationRef authorization = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) == errAuthorizationSuccess) {
        setupRights(authorization);
        AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    }

    turnoffAutomaticUpdates();
    registerLoginWindowNotifications();

    m_session = disk::DASessionCreate();

    // `startUp` does not block here, so it can return 0 while the wait is still running. The
    // completion arrives on a background queue and hops to the preferences queue, where
    // `startupContinuation` and the work after it belong.
    waitForHoldbayWithTimeout(kHoldbayWaitSeconds, [this](std::optional<ErrorObject> error) {
        prefsQueue().async([this, error = std::move(error)] { startupContinuation(error); });
    });

    startMonitoringVolumes();
    return 0;
}

void QuiescorDaemon::handleSigterm()
{
    startupLog().debug("Received SIGTERM");
    // Going through the preferences queue first lets blocks already queued there finish, and
    // cancels both operations before the run loop is told to stop. Stopping directly from the main
    // queue would let the process end with an operation still uncancelled.
    prefsQueue().async([this] {
        if (auto op = softwareUpdateOperation(); op && !op->isFinished())
            op->cancel();
        if (auto op = runScriptOperation(); op && !op->isFinished())
            op->cancel();
        dispatch::Queue::main().async([this] {
            if (m_stopRunLoop)
                m_stopRunLoop();
        });
    });
}

// ---- start-up continuation (preferences queue) ------------------------------------------------------

void QuiescorDaemon::startupContinuation(std::optional<ErrorObject> error)
{
    if (!error)
        preferenceStartup();
    else
        freezeQueue().async([this] { dropArdStartTimer(); });
    // The listener starts after a failed wait too, so clients can still connect while no
    // preferences are available. The finished flag is set afterwards because it covers this step.
    startConnectionHandler();
    m_startupFinished = true;
}

void QuiescorDaemon::preferenceStartup()
{
    if (m_preferenceStartupDone)
        return;
    // Set before the work, so a second call returns at once however far the first one got.
    m_preferenceStartupDone = true;

    if (holdbayMounted()) {
        if (auto folder = quiescorFolderURL()) {
            auto mac = disk::pathOfFileUrl(*folder);
            // Only a missing folder is created, with access for its owner alone; an existing one
            // keeps its mode. A failure is logged and start-up continues.
            if (mac && !files::status(*mac)) {
                if (auto made = files::makeFolder(*mac, 0700); made)
                    startupLog().debug("Created \"Quiescor\" folder on Holdbay");
                else
                    startupLog().error("Error creating \"Quiescor\" folder: %{public}@", errorDescription(made.error()));
            }
        }
    }

    // The open transaction tells launchd that the process is busy, so it is not treated as idle
    // while these two steps run. They come before the read below, which therefore sees their
    // results.
    xpcTransactionBegin();
    movePreferenceFile();
    reinstallOldKeepvaults();
    xpcTransactionEnd();

    ErrorObject error;
    auto preferences = readPreferencesWithError(&error);
    if (!preferences) {
        freezeQueue().async([this] { dropArdStartTimer(); });
        return;
    }
    // Restarting instead of logging out applies only to a frozen computer: with the setting on but
    // `frozen` false, the stored result is false.
    bool frozen = boolOf(*preferences, kPreferenceFrozenKey);
    setupSystemPowerNotification();
    setRestartInsteadOfLogout(frozen && boolOf(*preferences, kPreferenceRestartInsteadOfLogoutKey));

    // A missing field counts as 0, which takes the branch that writes 0 at once and drops the
    // timer.
    const Value* ard = find(*preferences, kPreferenceARDInfoFieldKey);
    std::int64_t field = ard ? ard->int64Value() : 0;
    setArdInfoField(field);
    if (field != 0) {
        // Armed on the freeze queue, the only queue that touches the timer. A Holdbay that mounted after
        // the wait gave up finds the timer dropped by the time-out: it gets a new one, or the field
        // would never be written.
        freezeQueue().async([this] {
            if (!m_ardStartTimer)
                m_ardStartTimer = std::make_shared<dispatch::TimerSource>(freezeQueue());
            m_ardStartTimer->setEventHandler([this] {
                // Kept alive until the handler returns: dropping the timer destroys it otherwise.
                auto firing = m_ardStartTimer;
                dropArdStartTimer();
                writeArdInfoField(ardInfoField());
            });
            // The first firing comes two seconds after arming. Its handler drops the timer, so the
            // field is written once per arming.
            m_ardStartTimer->setTimer(dispatch::TimerStart::afterDelay(std::chrono::seconds(2)), std::chrono::seconds(5),
                std::chrono::seconds(1));
            m_ardStartTimer->resume();
        });
    } else {
        writeArdInfoField(0);
        freezeQueue().async([this] { dropArdStartTimer(); });
    }

    // A frozen computer gets its maintenance period scheduled. One that is not frozen but still
    // has a stored period goes straight to `performMaintenance` with it.
    if (frozen)
        scheduleMaintenancePeriod();
    else if (const Value* period = find(*preferences, kPreferenceMaintenanceKey))
        performMaintenance(*period);
}

bool QuiescorDaemon::ardStartTimerPending() const
{
    // The synchronous hop waits for blocks queued earlier on the freeze queue, so a drop already
    // requested there is taken into account. Calling this from the freeze queue itself would
    // deadlock.
    bool pending = false;
    freezeQueue().sync([&] { pending = m_ardStartTimer != nullptr; });
    return pending;
}

void QuiescorDaemon::dropArdStartTimer()
{
    // A timer that was never armed would never fire; keeping it would make later checks believe a
    // start is still pending.
    if (m_ardStartTimer) {
        // Must run on the freeze queue. A repeated call does nothing, so the time-out, the handler
        // and the no-write path can each call it without checking first.
        m_ardStartTimer->cancel();
        m_ardStartTimer.reset();
    }
}

// ---- restart and shut-down --------------------------------------------------------------------------

bool QuiescorDaemon::launchShutdown(const char* option, const char* category, const char* success, const char* failure)
{
    // `failure` must take a long code and then an object description, in that order, while
    // `success` takes no arguments. A true result means only that the tool started, not that the
    // restart or shut-down will go through.
    Logger log(kLogSubsystem, category);
    auto task = std::make_shared<Task>(kShutdownToolPath);
    task->setArguments({ option, "now" });
    auto launched = task->launch();
    if (!launched) {
        log.error(failure, launched.error().code, errorDescription(launched.error()));
        return false;
    }
    log.log(success);
    // Not waited for; the task reaps its child in the background once dropped.
    return true;
}

bool QuiescorDaemon::restartSystem()
{
    return launchShutdown("-r", "Restart", "Restarting System", "Restart task failed to launch: (%ld) %{public}@");
}

void QuiescorDaemon::shutdownSystem()
{
    launchShutdown("-h", "Shutdown", "Shutting down System", "Shutdown task failed to launch: (%ld) %{public}@");
}

// ---- Apple's automatic updates ----------------------------------------------------------------------

void QuiescorDaemon::turnoffAutomaticUpdates()
{
    using namespace prefs;
    const char* su = "com.apple.SoftwareUpdate";
    const char* commerce = "com.apple.commerce";
    // The key that stops system updates depends on the release: 10.14 and later use the Software
    // Update domain, while 10.13 takes the other branch and writes to the App Store domain.
    if (isOperatingSystemAtLeastVersion({ 10, 14, 0 }))
        CFPreferencesSetValue("AutomaticallyInstallMacOSUpdates", false, su, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    else
        CFPreferencesSetValue("AutoUpdateRestartRequired", false, commerce, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    CFPreferencesSetValue("AutomaticDownload", false, su, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    CFPreferencesSetValue("AutoUpdate", false, commerce, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    // The values set above reach the stored preferences only through synchronizing, and each
    // domain needs its own call. A failure in one is logged and does not keep the other from being
    // written.
    if (!CFPreferencesSynchronize(su, kCFPreferencesAnyUser, kCFPreferencesCurrentHost))
        startupLog().error("Failed to synchronize Software Update preferences");
    if (!CFPreferencesSynchronize(commerce, kCFPreferencesAnyUser, kCFPreferencesCurrentHost))
        startupLog().error("Failed to synchronize App Store preferences");
}

// ---- login-window notifications ---------------------------------------------------------------------

void QuiescorDaemon::registerLoginWindowNotifications()
{
    struct Registration {
        const char* name;
        const char* failure;
    };
    static constexpr Registration registrations[] = {
        { kShutdownInitiatedNotification, "Shutdown Initiated registration failed: %d" },
        { kRestartInitiatedNotification, "Restart Initiated registration failed: %d" },
        { kSoftwareUpdateLogoutNotification, "Software Update Logout registration failed: %d" },
        { kLogoutCancelledNotification, "Logout cancelled registration failed: %d" },
        { kLogoutNoReturnNotification, "Logout point of no return registration failed: %d" },
        { kGUISessionUserChangedNotification, "GUI Session User Changed registration failed: %d" },
    };
    for (const auto& r : registrations) {
        int token = 0;
        std::string name = r.name;
        // Delivery on the main queue confines the login-window flags to one thread without a lock.
        // Each handler owns a copy of its name, and a failed registration is logged without
        // stopping the rest. Only tokens of successful registrations are kept, since the
        // destructor cancels every stored one.
        auto status = notify::notify_register_dispatch(r.name, &token, dispatch::Queue::main(),
            [this, name](int) { handleLoginWindowNotification(name); });
        if (status != notify::NOTIFY_STATUS_OK)
            logoutLog().error(r.failure, status);
        else
            m_notifyTokens.push_back(token);
    }
}

// A restart check takes two notifications in order. With nothing pending, the point of no return
// sets `m_loggedOut`, and the next session change queues the check and clears the flag. A session
// change without a logout before it, as in fast user switching, queues nothing. After an initiated
// shut-down, `m_pending` is true, so the logout leaves `m_loggedOut` alone and no second restart
// is requested; a cancelled logout clears `m_pending` again.
void QuiescorDaemon::handleLoginWindowNotification(const std::string& name)
{
    const Logger& log = logoutLog();
    if (name == kShutdownInitiatedNotification) {
        log.debug("Shutdown Initiated");
        m_pending = true;
    } else if (name == kRestartInitiatedNotification) {
        log.debug("Restart Initiated");
        m_pending = true;
    } else if (name == kSoftwareUpdateLogoutNotification) {
        log.debug("Software Update Logout Initiated");
        m_pending = true;
    } else if (name == kLogoutCancelledNotification) {
        if (m_pending) {
            log.debug("Restart or Shutdown Cancelled");
            m_pending = false;
        }
    } else if (name == kLogoutNoReturnNotification) {
        if (m_pending) {
            log.debug("User logged out (Restart or Shutdown pending)");
        } else {
            log.debug("User logged out");
            m_loggedOut = true;
        }
    } else if (name == kGUISessionUserChangedNotification) {
        if (m_pending) {
            log.debug("GUI Session User Changed (Restart or Shutdown pending)");
        } else {
            log.debug("GUI Session User Changed");
            if (m_loggedOut) {
                prefsQueue().async([this] { restartCheck(); });
                m_loggedOut = false;
            }
        }
    }
}

// Runs on the preferences queue, where start-up also stores the setting. The console users are
// looked up now rather than at logout, so another user's remaining session prevents the restart.
void QuiescorDaemon::restartCheck()
{
    if (!restartInsteadOfLogout())
        return;
    if (!sessions::consoleUsers().empty()) {
        logoutLog().debug("A user is still logged in (Not restarting)");
        return;
    }
    logoutLog().log("Last user logged out (Restarting)");
    restartSystem();
}

void QuiescorDaemon::startConnectionHandler()
{
    // launchd hands over the service's socket when it started the daemon; an in-process host (no
    // check-in) has the listener bind the name itself.
    FileDescriptor socket;
    if (auto checkIn = launchd::checkIn(); checkIn) {
        // A check-in that does not list this service leaves `socket` empty, the same as no
        // check-in at all.
        auto it = checkIn->machServices.find(kQSXDaemonMachServiceName);
        if (it != checkIn->machServices.end())
            socket = it->second;
    }
    auto handler = DaemonConnectionHandler::create(*this, std::move(socket));
    if (!handler)
        return;
    // Stored before resuming, so the daemon already holds the handler when the first connection
    // can arrive. If resuming fails, the error is logged and the handler stays stored.
    setHandler(handler);
    if (auto r = handler->resume(); !r)
        startupLog().error("Error resuming XPC listener: %{public}@", errorDescription(r.error()));
}

} // namespace qsx::quiescord
