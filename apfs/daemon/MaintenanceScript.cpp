#include "apfs/daemon/MaintenanceScript.h"

#include "apfs/daemon/QuiescorDaemon.h"
#include "apfs/daemon/StatusInfo.h"

#include "QSXConstants.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Process.h"
#include "platform/services/disk/DiskTypes.h"

#include <exception>

namespace qsx::quiescord {

namespace {

// Created when the first operation runs.
const Logger& runScriptLog()
{
    static const Logger log(kLogSubsystem, "RunScript");
    return log;
}

constexpr std::uint32_t kGroupOrWorldWritable = 0022;
constexpr std::uint32_t kOwnerExecute = 0100;

bool ownedByRootAndWheel(const files::FileStatus& st) { return st.uid == 0 && st.gid == 0; }

void logEnding(const std::string& name, int reason, int status)
{
    const Logger& log = runScriptLog();
    switch (static_cast<TaskTerminationReason>(reason)) {
    case TaskTerminationReason::Exit:
        log.log("Script \"%{public}@\" exited with status: (%d)", name, status);
        break;
    case TaskTerminationReason::UncaughtSignal:
        log.error("Script \"%{public}@\" terminated by uncaught signal (%d)", name, status);
        break;
    default:
        log.error("Script \"%{public}@\" terminated for unknown reason (%ld)", name, static_cast<long>(reason));
        break;
    }
}

// The same entry, with the same rights, as when it was checked.
bool sameEntry(const files::FileStatus& a, const files::FileStatus& b)
{
    return a.device == b.device && a.inode == b.inode && a.type == b.type && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid;
}

} // namespace

MaintenanceRunScriptOperation::MaintenanceRunScriptOperation(std::optional<std::string> scriptName, QuiescorDaemon* daemon)
    : m_scriptName(std::move(scriptName))
    , m_daemon(daemon)
{
}

// A script still running is left to run: the task reaps it in the background.
MaintenanceRunScriptOperation::~MaintenanceRunScriptOperation() = default;

void MaintenanceRunScriptOperation::start()
{
    if (!beginExecuting())
        return;
    main();
}

void MaintenanceRunScriptOperation::main()
{
    const auto name = scriptName();
    if (!name) {
        finish();
        return;
    }
    bool launched = false;
    try {
        launched = checkAndLaunch(*name);
    } catch (const std::exception& e) {
        runScriptLog().error("Exception: \"%{public}@\"", e.what());
    }
    if (!launched)
        finish();
}

bool MaintenanceRunScriptOperation::checkAndLaunch(const std::string& name)
{
    const Logger& log = runScriptLog();
    QuiescorDaemon* given = nullptr;
    {
        std::lock_guard lock(m_lock);
        given = m_daemon;
    }
    QuiescorDaemon& daemon = given ? *given : QuiescorDaemon::sharedDaemon();

    // The name comes from a stored schedule: anything but a plain file name could reach a program
    // outside the Scripts folder, and it would run as root.
    if (!files::isPlainFileName(name)) {
        log.error("Error script \"%{public}@\" is not a file name in the scripts folder", name);
        return false;
    }

    const auto folderURL = daemon.scriptsURL();
    const auto folder = folderURL ? disk::pathOfFileUrl(*folderURL) : std::nullopt;
    if (!folder) {
        log.error("Error accessing folder \"%{public}s\": \"%{public}@\"", "", errorDescription(posixError(DarwinErrno::kENOENT, "Holdbay not known")));
        return false;
    }
    // Neither the folder nor the script is followed through a symbolic link: a link's own entry is
    // refused (a link reads as writable by all; a script link is no regular file).
    auto folderStatus = files::status(*folder, files::Follow::NotLinks);
    if (!folderStatus) {
        log.error("Error accessing folder \"%{public}s\": \"%{public}@\"", *folder, errorDescription(folderStatus.error()));
        return false;
    }
    if (folderStatus->permissions() & kGroupOrWorldWritable) {
        log.error("Error folder \"%{public}s\" must not be group or world writable", *folder);
        return false;
    }
    if (!ownedByRootAndWheel(*folderStatus)) {
        log.error("Error folder \"%{public}s\" must be own by \"root\" and group \"wheel\"", *folder);
        return false;
    }

    const std::string script = *folder + "/" + name;
    auto scriptStatus = files::status(script, files::Follow::NotLinks);
    if (!scriptStatus) {
        log.error("Error accessing script \"%{public}@\": \"%{public}@\"", name, errorDescription(scriptStatus.error()));
        return false;
    }
    if (scriptStatus->type != files::FileType::Regular || !(scriptStatus->permissions() & kOwnerExecute)) {
        log.error("Error script \"%{public}@\" must be an executable file", name);
        return false;
    }
    if (scriptStatus->permissions() & kGroupOrWorldWritable) {
        log.error("Error script \"%{public}@\" must not be group or world writable", name);
        return false;
    }
    if (!ownedByRootAndWheel(*scriptStatus)) {
        log.error("Error script \"%{public}@\" must be owned by \"root\" and group \"wheel\"", name);
        return false;
    }

    auto task = std::make_shared<Task>(script);
    task->setArguments({});
    task->setPipe(Task::Stream::StandardError);
    // Kept until the end of the pipe, not only until the script ends: what the script or a child it
    // left behind still writes is logged too.
    std::weak_ptr<Task> weakTask = task;
    task->setReadabilityHandler(Task::Stream::StandardError, [weakTask](const Data& chunk) {
        if (chunk.empty()) {
            if (auto t = weakTask.lock())
                t->setReadabilityHandler(Task::Stream::StandardError, nullptr);
            return;
        }
        runScriptLog().error("%{public}@", std::string(chunk.begin(), chunk.end()));
    });
    std::weak_ptr<MaintenanceRunScriptOperation> weakSelf = std::static_pointer_cast<MaintenanceRunScriptOperation>(shared_from_this());
    QuiescorDaemon* daemonPointer = &daemon;
    task->setTerminationHandler([weakSelf, daemonPointer, name](TaskTerminationReason reason, int status) {
        if (auto self = weakSelf.lock()) {
            self->scriptEnded(name, static_cast<int>(reason), status);
            return;
        }
        // The window let go of the operation: the entry is still removed, so the script is not run again.
        logEnding(name, static_cast<int>(reason), status);
        removeStatusInfo();
        forgetScript(*daemonPointer, nullptr);
    });

    if (isCancelled())
        return false;

    std::lock_guard launchLock(m_launchLock);
    // The entry once more: a file put in the checked one's place in the meantime does not run. (Only
    // root can change entries of a folder that passed the checks above.)
    auto again = files::status(script, files::Follow::NotLinks);
    if (!again || !sameEntry(*again, *scriptStatus)) {
        log.error("Error script \"%{public}@\" changed while it was checked", name);
        return false;
    }
    {
        std::lock_guard lock(m_lock);
        m_task = task;
        m_running = true;
    }
    if (auto launched = task->launch(); !launched) {
        {
            std::lock_guard lock(m_lock);
            m_task.reset();
            m_running = false;
        }
        log.error("Error launching task for script \"%{public}@\": (%ld) \"%{public}@\"", name, launched.error().code,
            errorDescription(launched.error()));
        return false;
    }
    writeStatusInfo(StatusInfoCode::RunningScript, name);
    log.log("Running script \"%{public}@\"", name);
    return true;
}

void MaintenanceRunScriptOperation::scriptEnded(const std::string& name, int reason, int status)
{
    {
        // Waits for the launch to have written its record and said that the script runs: a script that
        // ends at once is not reported ended before it is reported running.
        std::lock_guard launchLock(m_launchLock);
        logEnding(name, reason, status);
        removeStatusInfo();
    }
    QuiescorDaemon* daemon = nullptr;
    {
        std::lock_guard lock(m_lock);
        m_running = false;
        daemon = m_daemon;
    }
    forgetScript(daemon ? *daemon : QuiescorDaemon::sharedDaemon(),
        std::static_pointer_cast<MaintenanceRunScriptOperation>(shared_from_this()));
}

// On the preferences queue, so that it never races with the scheduler's own writes: removes "ScriptFile"
// from the stored maintenance period (a restart later in the same window then does not run the script
// again), then finishes `operation`. A failed read or write is ignored.
void MaintenanceRunScriptOperation::forgetScript(QuiescorDaemon& daemon, std::shared_ptr<MaintenanceRunScriptOperation> operation)
{
    QuiescorDaemon::prefsQueue().async([&daemon, operation = std::move(operation)] {
        ErrorObject error;
        if (auto preferences = daemon.readPreferencesWithError(&error)) {
            auto period = preferences->find(kPreferenceMaintenanceKey);
            if (period != preferences->end() && period->second.isDictionary()) {
                Dictionary changed = *period->second.dictionary();
                changed.erase(kMaintenanceScriptNameKey);
                (*preferences)[kPreferenceMaintenanceKey] = Value(std::move(changed));
                (void)daemon.writePreferences(*preferences, &error);
            }
        }
        if (operation)
            operation->finish();
    });
}

std::optional<std::string> MaintenanceRunScriptOperation::scriptName() const
{
    std::lock_guard lock(m_lock);
    return m_scriptName;
}

void MaintenanceRunScriptOperation::setScriptName(std::optional<std::string> name)
{
    std::lock_guard lock(m_lock);
    m_scriptName = std::move(name);
}

void MaintenanceRunScriptOperation::setDaemon(QuiescorDaemon& daemon)
{
    std::lock_guard lock(m_lock);
    m_daemon = &daemon;
}

bool MaintenanceRunScriptOperation::scriptRunning() const
{
    std::lock_guard lock(m_lock);
    return m_running;
}

} // namespace qsx::quiescord
