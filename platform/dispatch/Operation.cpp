/*
 * Runs units of work through idle, executing and finished, and schedules them on queues with a
 * concurrency limit. A queue's pump() picks ready operations and hands them to a concurrent
 * dispatch queue, where start() leads through beginExecuting() and main() to finish(). Finishing
 * frees the slot in the queue and then prompts the queues of dependent operations to look again,
 * so progress comes from repeated calls to pump() rather than from a scheduler thread. Each
 * operation and each queue state has its own mutex; pump() takes operation mutexes while holding
 * the queue's, so operation code must let go of its own before calling into a queue.
 */
#include "platform/dispatch/Operation.h"
#include "platform/dispatch/OperationQueue.h"

#include "platform/dispatch/Internal.h"

#include <algorithm>
#include <condition_variable>

namespace qsx::dispatch {

namespace detail {

// Shared state behind an OperationQueue. Blocks sent to the runner and queued operations hold
// shared pointers to it, so it can outlive the OperationQueue object while work remains.
class OperationQueueState : public std::enable_shared_from_this<OperationQueueState> {
public:
    // The runner's label is read from the member, because the parameter of the same name has
    // already been moved from. This relies on `name` being declared before `runner`.
    OperationQueueState(std::string name, int max)
        : name(std::move(name))
        , maxConcurrent(std::max(1, max))
        , runner(Queue::concurrent(this->name, Queue::kDefaultWidth))
    {
    }

    // Starts every operation that is ready, in the order they were added, up to the limit.
    void pump()
    {
        std::vector<std::shared_ptr<Operation>> start;
        {
            std::lock_guard lock(mutex);
            if (suspended)
                return;
            // An operation that is not ready is passed over and does not block later ones. With a
            // limit of 2, A started, B waiting and C and D ready, A and B are skipped, C takes the
            // second slot and the loop stops at D.
            for (auto& op : operations) {
                if (executing >= maxConcurrent)
                    break;
                if (std::find(started.begin(), started.end(), op.get()) != started.end())
                    continue;
                if (!op->isReady())
                    continue;
                // Marked and counted under the lock before it is submitted, so a concurrent pump()
                // can neither pick it again nor exceed the limit.
                started.push_back(op.get());
                ++executing;
                start.push_back(op);
            }
        }
        for (auto& op : start) {
            runner.async([self = shared_from_this(), op] { self->startOperation(op); });
        }
    }

    void startOperation(const std::shared_ptr<Operation>& op)
    {
        try {
            op->start();
            return;
        } catch (const OperationError& e) {
            if (!op->isExecuting() && !op->isFinished()) {
                // A dependency added after the queue judged it ready: it goes back to waiting.
                {
                    std::lock_guard lock(mutex);
                    std::erase(started, op.get());
                    --executing;
                }
                // The freed slot may suit another operation. This one may also have become ready
                // again while it was still listed as started, when other passes skipped it.
                pump();
            } else {
                // Someone else started it; its slot is released when it finishes.
                detail::dispatchLog().error("operation queue \"%{public}s\": %{public}s", name, e.what());
            }
            return;
        } catch (const std::exception& e) {
            detail::dispatchLog().error("operation queue \"%{public}s\": start() of \"%{public}s\" threw: %{public}s", name, op->name(), e.what());
        } catch (...) {
            detail::dispatchLog().error("operation queue \"%{public}s\": start() of \"%{public}s\" threw", name, op->name());
        }
        // A start() that throws past its own work must not hold its slot forever.
        op->finish();
    }

    // Called by Operation::finish() with no operation mutex held. An operation started by hand may
    // finish without ever having taken a slot, so the count drops only if it is listed in
    // `started`.
    void operationFinished(Operation* op)
    {
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(operations.begin(), operations.end(), [&](const auto& o) { return o.get() == op; });
            if (it == operations.end())
                return;
            operations.erase(it);
            if (std::find(started.begin(), started.end(), op) != started.end()) {
                std::erase(started, op);
                --executing;
            }
            allFinished.notify_all();
        }
        pump();
    }

    const std::string name;
    mutable std::mutex mutex;
    mutable std::condition_variable allFinished;
    int maxConcurrent;
    // Slots in use, changed together with `started`. An asynchronous operation keeps its slot
    // after start() returns, until it calls finish().
    int executing = 0;
    bool suspended = false;
    std::vector<std::shared_ptr<Operation>> operations; // unfinished, in the order added
    // Used only for identity comparison, never dereferenced.
    std::vector<const Operation*> started;
    Queue runner;
};

} // namespace detail

// ---- Operation ---------------------------------------------------------------------------------------

void Operation::start()
{
    // Outside the try block, so that state and dependency errors reach the caller instead of being
    // logged as failures of main().
    if (!beginExecuting())
        return;
    try {
        main();
    } catch (const std::exception& e) {
        detail::dispatchLog().error("operation \"%{public}s\": main() threw: %{public}s", name(), e.what());
    } catch (...) {
        detail::dispatchLog().error("operation \"%{public}s\": main() threw", name());
    }
    finish();
}

bool Operation::beginExecuting()
{
    bool cancelled;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::idle)
            throw OperationError("Operation is already executing");
        cancelled = m_cancelled;
    }
    // Tested before the dependencies, so a cancelled operation can finish even while some of them
    // are still outstanding.
    if (cancelled) {
        // Cancelled before it started: it finishes without doing its work.
        cancelledBeforeStart();
        finish();
        return false;
    }
    // Checked without our lock: each dependency takes its own.
    if (!dependenciesSatisfied())
        throw OperationError("Operation not ready");
    // The lock was released for the dependency check, so two threads may both get this far. The
    // second one finds the state changed and throws.
    std::lock_guard lock(m_mutex);
    if (m_state != State::idle)
        throw OperationError("Operation is already executing");
    m_state = State::executing;
    return true;
}

void Operation::finish()
{
    std::function<void()> completion;
    std::vector<std::weak_ptr<Operation>> dependents;
    std::shared_ptr<detail::OperationQueueState> queue;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::finished)
            return;
        if (m_state == State::idle && !m_cancelled) {
            detail::dispatchLog().error("operation \"%{public}s\": finish() before it started; ignored", m_name);
            return;
        }
        // Changing the state under the lock lets one caller through, so the completion block runs
        // at most once. isFinished() is already true while that block runs, but waiters and
        // dependents go by m_completionDone.
        m_state = State::finished;
        completion = std::move(m_completion);
        m_completion = nullptr;
        dependents = m_dependents;
        // Dropping this reference breaks the ownership cycle between the operation and the queue
        // state that lists it.
        queue = std::move(m_queue);
        m_queue = nullptr;
    }
    // Run without the mutex, so the block may call this operation's own accessors, which lock it.
    if (completion)
        detail::runGuarded(completion, "the completion of operation \"" + name() + "\"");
    {
        std::lock_guard lock(m_mutex);
        m_completionDone = true;
        m_finishedChanged.notify_all();
    }
    if (queue)
        queue->operationFinished(this);
    // Dependents may sit in other queues, which the pump() of this operation's queue does not
    // reach.
    for (auto& w : dependents)
        if (auto d = w.lock())
            d->readinessMayHaveChanged();
}

void Operation::cancel()
{
    bool notifyDependents;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled || m_state == State::finished)
            return;
        m_cancelled = true;
        // One that never started will do no work: its dependents need not wait for it.
        notifyDependents = m_state == State::idle;
    }
    // Cancelling makes an idle operation ready whatever its dependencies, so its own queue can now
    // start it and let it finish.
    readinessMayHaveChanged();
    if (!notifyDependents)
        return;
    std::vector<std::weak_ptr<Operation>> dependents;
    {
        std::lock_guard lock(m_mutex);
        dependents = m_dependents;
    }
    for (auto& w : dependents)
        if (auto d = w.lock())
            d->readinessMayHaveChanged();
}

void Operation::readinessMayHaveChanged()
{
    std::shared_ptr<detail::OperationQueueState> queue;
    {
        std::lock_guard lock(m_mutex);
        queue = m_queue;
    }
    // Called after unlocking, since pump() calls isReady(), which takes this same mutex.
    if (queue)
        queue->pump();
}

// What a dependent waits for: this operation finished (completion block included), or it was cancelled
// before it started.
bool Operation::satisfiesDependents() const
{
    std::lock_guard lock(m_mutex);
    return m_completionDone || (m_cancelled && m_state == State::idle);
}

bool Operation::dependenciesSatisfied() const
{
    // Working on a copy avoids holding two operation mutexes at once, and the shared pointers keep
    // the dependencies alive during the check. With no dependencies the result is true.
    std::vector<std::shared_ptr<Operation>> deps;
    {
        std::lock_guard lock(m_mutex);
        deps = m_dependencies;
    }
    return std::all_of(deps.begin(), deps.end(), [](const auto& d) { return d->satisfiesDependents(); });
}

// The answer can be outdated as soon as it is returned, which is why beginExecuting() checks
// again.
bool Operation::isReady() const
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::idle)
            return false;
        if (m_cancelled)
            return true;
    }
    return dependenciesSatisfied();
}

bool Operation::isExecuting() const
{
    std::lock_guard lock(m_mutex);
    return m_state == State::executing;
}

bool Operation::isFinished() const
{
    std::lock_guard lock(m_mutex);
    return m_state == State::finished;
}

bool Operation::isCancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

std::string Operation::name() const
{
    std::lock_guard lock(m_mutex);
    return m_name;
}

void Operation::setName(std::string name)
{
    std::lock_guard lock(m_mutex);
    m_name = std::move(name);
}

void Operation::addDependency(const std::shared_ptr<Operation>& dependency)
{
    if (!dependency || dependency.get() == this)
        throw std::logic_error("operation: invalid dependency");
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::idle)
            throw std::logic_error("operation: dependency added after start");
        if (std::find(m_dependencies.begin(), m_dependencies.end(), dependency) != m_dependencies.end())
            return;
        m_dependencies.push_back(dependency);
    }
    // The two mutexes are taken one after the other, never nested. The back reference is weak
    // because the dependent already owns its dependency.
    std::lock_guard lock(dependency->m_mutex);
    dependency->m_dependents.push_back(weak_from_this());
}

void Operation::removeDependency(const std::shared_ptr<Operation>& dependency)
{
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_dependencies, dependency);
    }
    readinessMayHaveChanged();
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const
{
    std::lock_guard lock(m_mutex);
    return m_dependencies;
}

void Operation::setCompletionBlock(std::function<void()> block)
{
    std::lock_guard lock(m_mutex);
    // A block set after the operation has finished is dropped, not run.
    if (m_state != State::finished)
        m_completion = std::move(block);
}

// Must not be called from the operation's own completion block: the flag it waits for is set only
// after that block returns.
void Operation::waitUntilFinished() const
{
    std::unique_lock lock(m_mutex);
    m_finishedChanged.wait(lock, [&] { return m_completionDone; });
}

// ---- BlockOperation ----------------------------------------------------------------------------------

void BlockOperation::addExecutionBlock(std::function<void()> block)
{
    if (isExecuting() || isFinished())
        throw std::logic_error("operation: execution block added after start");
    std::lock_guard lock(m_blocksMutex);
    m_blocks.push_back(std::move(block));
}

void BlockOperation::main()
{
    std::vector<std::function<void()>> blocks;
    {
        std::lock_guard lock(m_blocksMutex);
        // Taking the list lets the blocks run without the mutex held.
        blocks.swap(m_blocks);
    }
    for (auto& b : blocks) {
        // Cancellation is noticed between blocks: if the first of three cancels the operation, the
        // other two are skipped. A block that throws also ends the loop, and start() logs it.
        if (isCancelled())
            return;
        b();
    }
}

// ---- OperationQueue ----------------------------------------------------------------------------------

OperationQueue::OperationQueue(std::string name, int maxConcurrentOperationCount)
    : m_state(std::make_shared<detail::OperationQueueState>(std::move(name), maxConcurrentOperationCount))
{
}

const std::string& OperationQueue::name() const { return m_state->name; }

int OperationQueue::maxConcurrentOperationCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->maxConcurrent;
}

// Values below 1 become 1. Lowering the limit stops nothing: going from 4 to 2 with four
// executing, nothing new starts until only one is left.
void OperationQueue::setMaxConcurrentOperationCount(int count)
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->maxConcurrent = std::max(1, count);
    }
    m_state->pump();
}

// Suspending only keeps pump() from choosing more operations; those already handed to the runner
// still start.
void OperationQueue::setSuspended(bool suspended)
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->suspended = suspended;
    }
    if (!suspended)
        m_state->pump();
}

bool OperationQueue::isSuspended() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->suspended;
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& op)
{
    if (!op)
        throw std::logic_error("operation queue: null operation");
    {
        std::lock_guard lock(op->m_mutex);
        if (op->m_queue || op->m_state != Operation::State::idle)
            throw std::logic_error("operation queue: operation is already in a queue, executing or finished");
        // Claims the operation, so adding it a second time throws. It must be set before the
        // operation is listed, because finish() uses this pointer to have it removed from the
        // list.
        op->m_queue = m_state;
    }
    {
        std::lock_guard lock(m_state->mutex);
        m_state->operations.push_back(op);
    }
    m_state->pump();
}

std::shared_ptr<BlockOperation> OperationQueue::addOperationWithBlock(std::function<void()> block)
{
    auto op = BlockOperation::create(std::move(block));
    addOperation(op);
    return op;
}

void OperationQueue::cancelAllOperations()
{
    // Iterates over a snapshot, because cancel() can call pump(), which locks the queue. It does
    // not wait, and on a suspended queue cancelled operations that have not started stay listed
    // until it resumes.
    for (auto& op : operations())
        op->cancel();
}

// An operation must not call this on its own queue, as it stays listed until it finishes.
// Operations added during the wait prolong it.
void OperationQueue::waitUntilAllOperationsAreFinished() const
{
    std::unique_lock lock(m_state->mutex);
    m_state->allFinished.wait(lock, [&] { return m_state->operations.empty(); });
}

std::size_t OperationQueue::operationCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->operations.size();
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->operations;
}

} // namespace qsx::dispatch
