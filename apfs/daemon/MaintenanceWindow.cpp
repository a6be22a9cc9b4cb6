// The maintenance window after the restart: its run, its end and the refreeze.
//
// Order of the work: the update operation is queued 15 s after entry (or the script at once when there
// are no updates); the script follows the updates from their completion block, so the two never run side
// by side. At the end the unfinished work is cancelled and an exit operation, queued once the updates are
// done, hands the exit step to the preferences queue. Every asynchronous step holds an XPC transaction.
#include "apfs/daemon/QuiescorDaemon.h"
#include "apfs/daemon/MaintenanceScript.h"
#include "apfs/daemon/SoftwareUpdate.h"

#include "QSXConstants.h"
#include "platform/core/Clock.h"
#include "platform/core/OSVersion.h"
#include "platform/xpc/XpcTransaction.h"

#include <cmath>

namespace qsx::quiescord {

namespace {

inline constexpr const char* kMaintenanceAssertionName = "com.tessaril.quiescord.maintenance";
inline constexpr const char* kMaintenanceAssertionDetails = "Quiescor in scheduled maintenance.";
inline constexpr const char* kWatchdogAssertionName = "com.tessaril.quiescord.watchdog";
inline constexpr const char* kWatchdogAssertionDetails = "Quiescor waiting on Apple Software Updates.";
inline constexpr const char* kRestartWaitReason = "com.tessaril.quiescord.watchdog: Quiescor waiting for restart.";

inline constexpr std::chrono::seconds kUpdateStartDelay { 15 };
inline constexpr std::chrono::seconds kEndTimerLeeway { 30 };
inline constexpr std::chrono::seconds kWatchdogDelay { 10800 };
inline constexpr std::chrono::seconds kWatchdogLeeway { 60 };
inline constexpr std::chrono::seconds kRestartWait { 900 };
// A freeze that fails at the end of a window is tried again this often, this far apart, before the
// computer is restarted so that the start-up's "end passed" path freezes it.
inline constexpr int kFreezeAttempts = 3;
inline constexpr std::chrono::seconds kFreezeRetryDelay { 60 };

// What the end of a window needs of its record.
struct WindowRecord {
    std::string name;
    bool shutdownAfter = false;
};

bool macOS11OrLater() { return isOperatingSystemAtLeastVersion({ 11, 0, 0 }); }

// A no-idle-sleep assertion with its details text; nothing when it could not be created.
std::optional<power::IOPMAssertionID> holdOffIdleSleep(const char* name, const char* details)
{
    const Logger& log = QuiescorDaemon::maintenanceLog();
    power::IOPMAssertionID id = 0;
    power::IOReturn status = power::IOPMAssertionCreateWithName(power::kIOPMAssertionTypeNoIdleSleep, power::kIOPMAssertionLevelOn, name, &id);
    if (status != power::kIOReturnSuccess) {
        log.error("Error disabling idle sleep: (0x%08x)", static_cast<std::uint32_t>(status));
        return std::nullopt;
    }
    status = power::IOPMAssertionSetProperty(id, power::kIOPMAssertionDetailsKey, details);
    if (status != power::kIOReturnSuccess)
        log.error("Error setting disable idle sleep details: (0x%08x)", static_cast<std::uint32_t>(status));
    return id;
}

void allowIdleSleep(std::optional<power::IOPMAssertionID> id)
{
    if (!id)
        return;
    if (power::IOReturn status = power::IOPMAssertionRelease(*id); status != power::kIOReturnSuccess)
        QuiescorDaemon::maintenanceLog().error("Error re-enabling idle sleep: (0x%08x)", static_cast<std::uint32_t>(status));
}

bool periodStillStored(QuiescorDaemon& daemon)
{
    ErrorObject error;
    auto preferences = daemon.readPreferencesWithError(&error);
    // Unreadable preferences cannot tell; the freeze is owed until they say otherwise.
    return !preferences || find(*preferences, kPreferenceMaintenanceKey) != nullptr;
}

// Freezes the computer to end the window of `record`, then shuts it down when asked. A failed freeze is
// tried again while the preferences still hold the window's period (a thaw or freeze of the
// administrator removes it): a computer left thawed after its window would keep every change. `done`
// runs on the preferences queue with whether the computer was frozen, once no attempt is left to make.
void freezeToEndWindow(QuiescorDaemon& daemon, std::shared_ptr<const WindowRecord> record, int attempt, std::function<void(bool frozen)> done)
{
    xpcTransactionBegin();
    daemon.freezeWithReply([&daemon, record, attempt, done = std::move(done)](std::optional<ErrorObject> error) mutable {
        QuiescorDaemon::prefsQueue().async([&daemon, record, attempt, error = std::move(error), done = std::move(done)]() mutable {
            const Logger& log = QuiescorDaemon::maintenanceLog();
            if (!error) {
                log.log("Exited maintenance schedule \"%{public}@\"", record->name);
                if (record->shutdownAfter) {
                    log.log("Shutting down after maintenance schedule \"%{public}@\"", record->name);
                    daemon.shutdownSystem();
                }
                if (done)
                    done(true);
            } else {
                log.error("Error exiting maintenance schedule \"%{public}@\": Freeze failed", record->name);
                if (attempt < kFreezeAttempts && periodStillStored(daemon)) {
                    xpcTransactionBegin();
                    QuiescorDaemon::prefsQueue().after(kFreezeRetryDelay, [&daemon, record, attempt, done = std::move(done)]() mutable {
                        if (periodStillStored(daemon))
                            freezeToEndWindow(daemon, record, attempt + 1, std::move(done));
                        else if (done)
                            done(false);
                        xpcTransactionEnd();
                    });
                } else if (done) {
                    done(false);
                }
            }
            xpcTransactionEnd();
        });
    });
}

// One window's run: shared by the after-updates block, the end timer, the exit operation and the
// watchdog.
struct WindowRun {
    std::shared_ptr<const WindowRecord> record;
    std::mutex mutex;
    std::shared_ptr<dispatch::TimerSource> watchdog; // macOS 11 and later, while updates outlive the end
    // The exit waits for the update operation to finish. A dependency alone would not do: an operation
    // cancelled before it was queued (a window that ends within 15 s of its entry) lets its dependents
    // run at once, and the freeze would then be refused while the updates are still to be queued.
    bool updatesDone = false;
    std::shared_ptr<dispatch::Operation> exitAfterUpdates;
};

void exitStep(QuiescorDaemon& daemon, const std::shared_ptr<WindowRun>& end)
{
    const Logger& log = QuiescorDaemon::maintenanceLog();
    const WindowRecord& record = *end->record;
    auto updates = daemon.softwareUpdateOperation();
    if (updates && updates->restartNeeded()) {
        log.log("Waiting for restart before exiting maintenance schedule \"%{public}@\"", record.name);
        if (macOS11OrLater()) {
            // The installer restarts the computer itself; this only catches a restart that never comes.
            auto activity = power::beginActivity(power::NSActivityBackground | power::NSActivityIdleSystemSleepDisabled, kRestartWaitReason);
            xpcTransactionBegin();
            dispatch::Queue::main().after(kRestartWait, [&daemon, activity] {
                QuiescorDaemon::maintenanceLog().error("Maintenance watchdog timer fired.");
                power::endActivity(activity);
                daemon.restartSystem();
                xpcTransactionEnd();
            });
        }
        // Before macOS 11 the after-updates block has asked for the restart already.
        xpcTransactionEnd();
        return;
    }

    auto script = daemon.runScriptOperation();
    if (script && (script->isExecuting() || (!script->isFinished() && !script->isCancelled()))) {
        log.error("Script \"%{public}@\" still running. Restarting to exit maintenance schedule \"%{public}@\"",
            script->scriptName().value_or(std::string()), record.name);
        daemon.restartSystem();
        xpcTransactionEnd();
        return;
    }

    log.log("Freezing after maintenance schedule \"%{public}@\"", record.name);
    freezeToEndWindow(daemon, end->record, 1, [&daemon, end](bool frozen) {
        // A freeze that failed for good while the period is still stored leaves the computer thawed:
        // the restart lets the start-up's "end passed" path freeze it.
        const bool restart = !frozen && periodStillStored(daemon);
        daemon.setInMaintenance(false);
        daemon.setMaintenanceEnd(std::nullopt);
        daemon.setSoftwareUpdateOperation(nullptr);
        daemon.setRunScriptOperation(nullptr);
        if (restart) {
            QuiescorDaemon::maintenanceLog().error("Restarting to exit maintenance schedule \"%{public}@\"", end->record->name);
            daemon.restartSystem();
        }
    });
    xpcTransactionEnd();
}

void endHandler(QuiescorDaemon& daemon, const std::shared_ptr<WindowRun>& end)
{
    const Logger& log = QuiescorDaemon::maintenanceLog();
    if (auto timer = daemon.maintenanceEndTimer()) {
        timer->cancel(); // its cancel handler releases the maintenance assertion
        daemon.setMaintenanceEndTimer(nullptr);
    }
    xpcTransactionBegin();

    auto updates = daemon.softwareUpdateOperation();
    if (updates && !updates->isFinished()) {
        log.log("Waiting on Apple Software Updates");
        updates->cancel();
        if (macOS11OrLater()) {
            auto assertion = holdOffIdleSleep(kWatchdogAssertionName, kWatchdogAssertionDetails);
            auto watchdog = std::make_shared<dispatch::TimerSource>(QuiescorDaemon::prefsQueue());
            std::weak_ptr<dispatch::TimerSource> weakWatchdog = watchdog;
            std::weak_ptr<MaintenanceSoftwareUpdateOperation> weakUpdates = updates;
            watchdog->setEventHandler([&daemon, weakWatchdog, weakUpdates] {
                if (auto self = weakWatchdog.lock())
                    self->cancel();
                auto op = weakUpdates.lock();
                if (op && op == daemon.softwareUpdateOperation() && !op->isFinished()) {
                    QuiescorDaemon::maintenanceLog().error("Maintenance watchdog timer fired.");
                    daemon.restartSystem();
                }
            });
            watchdog->setCancelHandler([assertion] { allowIdleSleep(assertion); });
            watchdog->setTimer(dispatch::TimerStart::afterDelay(kWatchdogDelay), dispatch::kTimerOneShot, kWatchdogLeeway);
            {
                std::lock_guard lock(end->mutex);
                end->watchdog = watchdog;
            }
            watchdog->resume();
        }
    }

    if (auto script = daemon.runScriptOperation(); script && !script->isFinished())
        script->cancel();

    auto exit = dispatch::BlockOperation::create([&daemon, end] {
        std::shared_ptr<dispatch::TimerSource> watchdog;
        {
            std::lock_guard lock(end->mutex);
            watchdog = end->watchdog;
        }
        if (watchdog)
            watchdog->cancel();
        QuiescorDaemon::prefsQueue().async([&daemon, end] { exitStep(daemon, end); });
    });
    {
        std::lock_guard lock(end->mutex);
        if (updates && !end->updatesDone) {
            end->exitAfterUpdates = std::move(exit);
            return;
        }
    }
    daemon.maintenanceQueue()->addOperation(exit);
}

// The updates are done (their completion block has done its work): an exit that waits for them goes.
void updatesDone(QuiescorDaemon& daemon, const std::shared_ptr<WindowRun>& run)
{
    std::shared_ptr<dispatch::Operation> exit;
    {
        std::lock_guard lock(run->mutex);
        run->updatesDone = true;
        exit = std::move(run->exitAfterUpdates);
    }
    if (exit)
        daemon.maintenanceQueue()->addOperation(exit);
}

// Queues the script; its transaction ends when it finishes.
void queueScript(QuiescorDaemon& daemon, const std::shared_ptr<MaintenanceRunScriptOperation>& script)
{
    xpcTransactionBegin();
    script->setCompletionBlock([] { xpcTransactionEnd(); });
    daemon.maintenanceQueue()->addOperation(script);
}

} // namespace

void QuiescorDaemon::performMaintenance(const Value& maintenancePeriod)
{
    const Logger& log = maintenanceLog();
    auto record = std::make_shared<WindowRecord>();
    std::optional<Date> endDate;
    if (const Value* v = maintenancePeriod.find(kMaintenanceEndKey); v && v->date())
        endDate = *v->date();
    if (const Value* v = maintenancePeriod.find(kMaintenanceNameKey); v && v->string())
        record->name = *v->string();
    if (const Value* v = maintenancePeriod.find(kMaintenanceShutdownAfterKey))
        record->shutdownAfter = v->boolValue();

    if (!endDate || *endDate <= currentClock().now()) {
        // The window ended while the computer was restarting or off: it is not entered.
        log.log("Freezing after maintenance schedule \"%{public}@\"", record->name);
        freezeToEndWindow(*this, record, 1, {});
        return;
    }

    log.log("Entered maintenance schedule \"%{public}@\"", record->name);
    setInMaintenance(true);
    setMaintenanceEnd(endDate);
    auto assertion = holdOffIdleSleep(kMaintenanceAssertionName, kMaintenanceAssertionDetails);

    std::shared_ptr<MaintenanceSoftwareUpdateOperation> updates;
    if (const Value* v = maintenancePeriod.find(kMaintenanceInstallUpdatesKey); v && v->boolValue())
        updates = std::make_shared<MaintenanceSoftwareUpdateOperation>();
    std::shared_ptr<MaintenanceRunScriptOperation> script;
    if (const Value* v = maintenancePeriod.find(kMaintenanceScriptNameKey); v && v->string())
        script = std::make_shared<MaintenanceRunScriptOperation>(*v->string(), this);
    setSoftwareUpdateOperation(updates);
    setRunScriptOperation(script);

    auto run = std::make_shared<WindowRun>();
    run->record = record;
    if (updates) {
        xpcTransactionBegin();
        std::weak_ptr<MaintenanceSoftwareUpdateOperation> weakUpdates = updates;
        updates->setCompletionBlock([this, weakUpdates, script, run] {
            auto op = weakUpdates.lock();
            if (op && op->restartNeeded()) {
                // From macOS 11 on the install step restarts the computer itself.
                if (!macOS11OrLater())
                    restartSystem();
            } else if (op && !op->isCancelled() && script) {
                queueScript(*this, script);
            }
            updatesDone(*this, run);
            xpcTransactionEnd();
        });
        dispatch::Queue::main().after(kUpdateStartDelay, [this, updates] { maintenanceQueue()->addOperation(updates); });
    } else if (script) {
        queueScript(*this, script);
    }

    auto timer = std::make_shared<dispatch::TimerSource>(prefsQueue());
    setMaintenanceEndTimer(timer);
    const Date endSecond = Date::fromUnix(std::floor(endDate->unixSeconds()));
    log.debug("Setting maintenance end timer for %{time_t}ld", static_cast<long>(endSecond.unixSeconds()));
    timer->setTimer(dispatch::TimerStart::at(endSecond), dispatch::kTimerOneShot, kEndTimerLeeway);
    timer->setCancelHandler([assertion] { allowIdleSleep(assertion); });
    timer->setEventHandler([this, run] { endHandler(*this, run); });
    timer->resume();

    scheduleAutoWake(*endDate);
}

} // namespace qsx::quiescord
