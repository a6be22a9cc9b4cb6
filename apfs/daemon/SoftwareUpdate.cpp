/*
 * Runs the softwareupdate tool as a chain of queued operations, each with at most one child
 * process. run() connects the pipes and launches; the child's end arrives in childEnded(), which
 * lets the subclass record the outcome in ended() and then finishes the operation. The maintenance
 * operation queues the listing, and plan(), which depends on it, turns the listed updates into
 * installs, each behind its own download before macOS 11. A post-install operation then ends the
 * whole work. Planning and post-install sit on a private queue that cancel() does not touch, so
 * they still run and finish the outer operation after a cancel.
 */
#include "apfs/daemon/SoftwareUpdate.h"

#include "apfs/daemon/QuiescorDaemon.h"
#include "apfs/daemon/StatusInfo.h"
#include "platform/core/Errors.h"
#include "platform/core/OSVersion.h"

#include <csignal>
#include <exception>

namespace qsx::quiescord {

namespace {

bool atLeastMacOS11() { return isOperatingSystemAtLeastVersion({ 11, 0, 0 }); }

std::string utf8Text(const Data& chunk) { return std::string(chunk.begin(), chunk.end()); }

} // namespace

// ---- one run of the tool --------------------------------------------------------------------------------

InternalSoftwareUpdateOperation::InternalSoftwareUpdateOperation()
    : m_task(std::make_unique<Task>(kSoftwareUpdateToolPath))
{
}

InternalSoftwareUpdateOperation::~InternalSoftwareUpdateOperation() = default;

const Logger& InternalSoftwareUpdateOperation::log()
{
    static const Logger logger(kLogSubsystem, "SWUpdate");
    return logger;
}

void InternalSoftwareUpdateOperation::start()
{
    if (!beginExecuting())
        return;
    // Returning from main() does not finish an asynchronous operation: every path through it must
    // lead to finish(), or the operations that depend on this one would wait forever.
    main();
}

void InternalSoftwareUpdateOperation::main() { finish(); }

void InternalSoftwareUpdateOperation::cancel()
{
    std::lock_guard lock(m_lock);
    dispatch::Operation::cancel();
    // Interrupting does not finish the operation; the child's end still comes through
    // childEnded(), which does. A child exempted by interruptsOnCancel() runs to its own end with
    // isCancelled() already true.
    if (interruptsOnCancel() && m_task->isRunning())
        m_task->interrupt();
}

// Downloads and installs only log what the child prints; the listing overrides this to collect it.
void InternalSoftwareUpdateOperation::standardOutput(const Data& chunk) { log().debug("%{public}@", utf8Text(chunk)); }

// Returns once the child is launched and leaves the finishing to childEnded(). After an earlier
// cancel or a failed launch no child will ever report its end, so `done` makes this method finish
// the operation itself.
void InternalSoftwareUpdateOperation::run(std::vector<std::string> arguments, const char* what)
{
    bool done = false;
    try {
        Task& task = *m_task;
        task.setPipe(Task::Stream::StandardOutput);
        task.setPipe(Task::Stream::StandardError);
        // The handlers run on the task's own thread, and everything the child wrote reaches them before
        // the termination handler: a listing written just before exit is never lost.
        task.setReadabilityHandler(Task::Stream::StandardOutput, [this, &task](const Data& chunk) {
            // An empty chunk is taken as the end of the stream: the handler unregisters itself and
            // passes nothing on.
            if (chunk.empty()) {
                task.setReadabilityHandler(Task::Stream::StandardOutput, nullptr);
                return;
            }
            standardOutput(chunk);
        });
        task.setReadabilityHandler(Task::Stream::StandardError, [&task](const Data& chunk) {
            if (chunk.empty()) {
                task.setReadabilityHandler(Task::Stream::StandardError, nullptr);
                return;
            }
            log().error("%{public}@", utf8Text(chunk));
        });
        task.setArguments(std::move(arguments));
        // This operation owns the task, so a shared pointer in the task's handler would keep both
        // alive in a cycle. Locking the weak one keeps the operation alive while childEnded()
        // runs. It needs an operation that is already owned by a shared_ptr.
        std::weak_ptr<dispatch::Operation> weak = weak_from_this();
        task.setTerminationHandler([weak](TaskTerminationReason reason, int status) {
            if (auto self = std::static_pointer_cast<InternalSoftwareUpdateOperation>(weak.lock()))
                self->childEnded(reason, status);
        });

        std::lock_guard lock(m_lock);
        if (isCancelled()) {
            done = true;
        } else if (auto launched = task.launch(); !launched) {
            log().error("Error launching software update %{public}s task: \"%{public}@\"", what, errorDescription(launched.error()));
            done = true;
        } else {
            // Runs with m_lock held, and that mutex is not recursive: an override must not call
            // cancel() on this operation.
            this->launched();
        }
    } catch (const std::exception& e) {
        log().error("Exception: \"%{public}@\"", std::string(e.what()));
        done = true;
    }
    // The lock ended with the try block, so finish() and whatever it sets off run without m_lock.
    if (done)
        finish();
}

void InternalSoftwareUpdateOperation::childEnded(TaskTerminationReason reason, int status)
{
    // A child that ends at once must wait until its launch is recorded, or the status-info record
    // written after the launch would outlive it.
    { std::lock_guard lock(m_lock); }
    // Drops the raw `this` and task references the handlers capture; the output has been delivered
    // by now.
    m_task->setReadabilityHandler(Task::Stream::StandardOutput, nullptr);
    m_task->setReadabilityHandler(Task::Stream::StandardError, nullptr);
    // Must come before finish(): dependent operations read success() or updates() as soon as this
    // one has finished.
    ended(reason, status);
    // Before finishing: the next run may start as soon as this one has finished, and its record must
    // not be removed by this one.
    if (removesStatusInfoAtEnd())
        removeStatusInfo();
    finish();
}

// ---- list ------------------------------------------------------------------------------------------------

void SoftwareUpdateListOperation::main() { run({ "--list" }, "list"); }

std::optional<Array> SoftwareUpdateListOperation::updates() const
{
    std::lock_guard lock(m_dataLock);
    return m_updates;
}

// Keeps raw bytes, because a chunk may end in the middle of a line or of a UTF-8 character;
// parsing waits for the whole output in ended().
void SoftwareUpdateListOperation::standardOutput(const Data& chunk)
{
    std::lock_guard lock(m_dataLock);
    m_output.insert(m_output.end(), chunk.begin(), chunk.end());
}

void SoftwareUpdateListOperation::launched()
{
    writeStatusInfo(StatusInfoCode::CheckingForUpdates, "");
    log().log("Checking for software updates");
}

void SoftwareUpdateListOperation::ended(TaskTerminationReason reason, int status)
{
    if (reason == TaskTerminationReason::UncaughtSignal) {
        // Only SIGINT after a cancel counts as the expected end. A cancelled listing killed by
        // another signal, such as SIGKILL, is still logged as an error.
        if (isCancelled() && status == SIGINT)
            log().log("Software update list cancelled");
        else
            log().error("Software update list uncaught signal (%d)", status);
    } else if (reason != TaskTerminationReason::Exit) {
        log().error("Software update list unknown termination reason (%ld)", static_cast<long>(reason));
    } else if (status != 0) {
        log().error("Software update list non-zero termination status (%d)", status);
    } else {
        log().debug("Software update list termination status (%d)", status);
        std::lock_guard lock(m_dataLock);
        // No output leaves m_updates at nullopt, while output without items gives an empty array;
        // plan() treats both as nothing to install.
        if (!m_output.empty())
            m_updates = parseUpdateListData(m_output);
    }
}

// ---- download and install ------------------------------------------------------------------------------

std::optional<std::string> SoftwareUpdateItemOperation::updateName() const
{
    std::lock_guard lock(m_namesLock);
    return m_updateName;
}

void SoftwareUpdateItemOperation::setUpdateName(std::optional<std::string> name)
{
    std::lock_guard lock(m_namesLock);
    m_updateName = std::move(name);
}

std::string SoftwareUpdateItemOperation::updateDisplayName() const
{
    std::lock_guard lock(m_namesLock);
    return m_updateDisplayName;
}

void SoftwareUpdateItemOperation::setUpdateDisplayName(std::string name)
{
    std::lock_guard lock(m_namesLock);
    m_updateDisplayName = std::move(name);
}

void SoftwareUpdateItemOperation::launched()
{
    // Wrapped in a string_view to compare the text; two plain char pointers would be compared by
    // address.
    const bool install = std::string_view(what()) == "install";
    const std::string display = updateDisplayName();
    writeStatusInfo(install ? StatusInfoCode::Installing : StatusInfoCode::Downloading, display);
    if (install)
        log().log("Installing update \"%{public}@\"", display);
    else
        log().log("Downloading update \"%{public}@\"", display);
}

// Here a cancel is recognised by a non-zero exit status, not by a signal as in the listing: status
// 1 after a cancel is logged as cancelled. Status 0 sets m_success even if a cancel came in
// meanwhile.
void SoftwareUpdateItemOperation::ended(TaskTerminationReason reason, int status)
{
    if (reason == TaskTerminationReason::UncaughtSignal) {
        log().error("Software update %{public}s uncaught signal (%d)", what(), status);
    } else if (reason != TaskTerminationReason::Exit) {
        log().error("Software update %{public}s unknown termination reason (%ld)", what(), static_cast<long>(reason));
    } else if (status != 0) {
        if (isCancelled())
            log().log("Software update %{public}s cancelled", what());
        else
            log().error("Software update %{public}s non-zero termination status (%d)", what(), status);
    } else {
        log().debug("Software update %{public}s termination status (%d)", what(), status);
        m_success = true;
    }
}

void SoftwareUpdateDownloadOperation::main()
{
    auto name = updateName();
    // An update without a name never launches a child and ends with success() false. The install
    // made from the same entry has no name either, so it gives up too.
    if (!name) {
        finish();
        return;
    }
    run({ "--download", *name }, "download");
}

bool SoftwareUpdateInstallOperation::interruptsOnCancel() const { return atLeastMacOS11(); }

void SoftwareUpdateInstallOperation::main()
{
    auto name = updateName();
    if (!name) {
        finish();
        return;
    }
    if (atLeastMacOS11()) {
        run({ "--install", *name, "--restart" }, "install");
        return;
    }
    // Before 11 an update is installed only from its own finished download.
    bool downloaded = false;
    // The queue waits only for dependencies to finish, and a failed or cancelled download finishes
    // as well, so the outcome has to be checked here. Dependencies of other types are ignored.
    for (const auto& dependency : dependencies()) {
        auto download = std::dynamic_pointer_cast<SoftwareUpdateDownloadOperation>(dependency);
        if (!download)
            continue;
        // A cancelled download does not count even when its child had already exited with status
        // 0.
        if (download->isCancelled() || !download->success()) {
            finish();
            return;
        }
        downloaded = true;
    }
    if (!downloaded) {
        finish();
        return;
    }
    // Without "--restart" the need for a restart is only passed on, through requiresRestart() and
    // the post-install operation.
    run({ "--install", *name }, "install");
}

// ---- after the installs -----------------------------------------------------------------------------

void SoftwareUpdatePostInstallOperation::main()
{
    removeStatusInfo();
    for (const auto& dependency : dependencies()) {
        auto install = std::dynamic_pointer_cast<SoftwareUpdateInstallOperation>(dependency);
        // One matching install is enough. A failed install that requires a restart does not count,
        // so one such failure beside a success that needs none leaves the answer false.
        if (install && install->success() && install->requiresRestart()) {
            m_restartNeeded = true;
            return;
        }
    }
}

// ---- the window's operation ------------------------------------------------------------------------------

MaintenanceSoftwareUpdateOperation::MaintenanceSoftwareUpdateOperation() = default;
MaintenanceSoftwareUpdateOperation::~MaintenanceSoftwareUpdateOperation() = default;

void MaintenanceSoftwareUpdateOperation::start()
{
    if (!beginExecuting())
        return;
    main();
}

void MaintenanceSoftwareUpdateOperation::main()
{
    try {
        auto privateQueue = std::make_shared<dispatch::OperationQueue>("Software Update Private Queue", 1);
        std::shared_ptr<dispatch::OperationQueue> queue;
        {
            std::lock_guard lock(m_lock);
            m_queue = std::make_shared<dispatch::OperationQueue>("Software Update Queue", 1);
            queue = m_queue;
        }
        auto list = std::make_shared<SoftwareUpdateListOperation>();
        auto self = std::static_pointer_cast<MaintenanceSoftwareUpdateOperation>(shared_from_this());
        // No member holds privateQueue: the block's copy keeps it alive until plan() has queued
        // the post-install operation on it.
        auto planning = dispatch::BlockOperation::create([self, list, privateQueue] { self->plan(list, privateQueue); });
        // Set before either operation is queued; otherwise the planning could start before the
        // listing has its result.
        planning->addDependency(list);
        bool cancelled;
        {
            // Checking and queueing are one step under the lock: an earlier cancel() leaves
            // nothing queued, a later one finds the listing in m_queue. In the first case plan()
            // never runs, so this method must finish the work itself.
            std::lock_guard lock(m_lock);
            cancelled = isCancelled();
            if (!cancelled) {
                queue->addOperation(list);
                privateQueue->addOperation(planning);
            }
        }
        if (cancelled)
            finishWork();
    } catch (const std::exception& e) {
        InternalSoftwareUpdateOperation::log().error("Exception: \"%{public}@\"", std::string(e.what()));
        finishWork();
    }
}

void MaintenanceSoftwareUpdateOperation::plan(const std::shared_ptr<SoftwareUpdateListOperation>& list,
    const std::shared_ptr<dispatch::OperationQueue>& privateQueue)
{
    // The lock is held until every run is queued, so that a cancel arriving meanwhile finds them all.
    std::unique_lock lock(m_lock);
    // The lock is released before finishWork(), because code run by finish() may call
    // restartNeeded() or cancel(), which take the same mutex.
    if (isCancelled()) {
        lock.unlock();
        finishWork();
        return;
    }
    auto post = std::make_shared<SoftwareUpdatePostInstallOperation>();
    // The completion runs inside post->finish(), so the raw pointer is alive; `self` keeps this
    // operation alive until it has finished.
    auto self = std::static_pointer_cast<MaintenanceSoftwareUpdateOperation>(shared_from_this());
    post->setCompletionBlock([self, post = post.get()] {
        // Stored before finishWork(), so restartNeeded() has its final value when this operation
        // is finished.
        self->setRestartNeeded(post->restartNeeded());
        self->finishWork();
    });
    const bool downloads = !atLeastMacOS11();
    // value_or() returns the array by value, so the loop does not depend on the temporary
    // optional. With no updates nothing is added, and `post` runs without waiting.
    for (const Value& entry : list->updates().value_or(Array {})) {
        const Value* name = entry.find(kSoftwareUpdateNameKey);
        const Value* display = entry.find(kSoftwareUpdateDisplayNameKey);
        const Value* restart = entry.find(kSoftwareUpdateRequiresRestartKey);
        auto install = std::make_shared<SoftwareUpdateInstallOperation>();
        // A missing or non-string name becomes nullopt, which makes the install finish without
        // launching anything.
        install->setUpdateName(name && name->string() ? std::optional<std::string>(*name->string()) : std::nullopt);
        install->setUpdateDisplayName(display && display->string() ? *display->string() : std::string());
        install->setRequiresRestart(restart && restart->boolValue());
        post->addDependency(install);
        // Two listed updates, for example, put four operations in m_queue before macOS 11, and two
        // from 11 on.
        if (downloads) {
            auto download = std::make_shared<SoftwareUpdateDownloadOperation>();
            download->setUpdateName(install->updateName());
            download->setUpdateDisplayName(install->updateDisplayName());
            install->addDependency(download);
            m_queue->addOperation(download);
        }
        m_queue->addOperation(install);
    }
    // Unlocked first because post's completion takes m_lock in setRestartNeeded(), and without
    // installs to wait for it may run immediately.
    lock.unlock();
    privateQueue->addOperation(post);
}

void MaintenanceSoftwareUpdateOperation::finishWork()
{
    // Whatever ended the work, the login window must not go on showing a step that no longer runs (a
    // listing cancelled before the planning would otherwise leave "checking for updates" behind).
    removeStatusInfo();
    finish();
}

void MaintenanceSoftwareUpdateOperation::cancel()
{
    std::lock_guard lock(m_lock);
    dispatch::Operation::cancel();
    // m_queue is null until main() creates it; a cancel before that is caught by the isCancelled()
    // check in main(). The queued operations take their own locks under this one, so they must not
    // call back into it from there.
    if (m_queue)
        m_queue->cancelAllOperations();
}

bool MaintenanceSoftwareUpdateOperation::restartNeeded() const
{
    std::lock_guard lock(m_lock);
    return m_restartNeeded;
}

void MaintenanceSoftwareUpdateOperation::setRestartNeeded(bool value)
{
    std::lock_guard lock(m_lock);
    m_restartNeeded = value;
}

std::shared_ptr<dispatch::OperationQueue> MaintenanceSoftwareUpdateOperation::queue() const
{
    std::lock_guard lock(m_lock);
    return m_queue;
}

// A queue set before main() runs is replaced there; one set later receives the planned runs and is
// the one cancel() reaches.
void MaintenanceSoftwareUpdateOperation::setQueue(std::shared_ptr<dispatch::OperationQueue> queue)
{
    std::lock_guard lock(m_lock);
    m_queue = std::move(queue);
}

} // namespace qsx::quiescord
