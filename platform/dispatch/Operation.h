#pragma once
// Operations: units of work with a life cycle, dependencies and a completion block, run by an
// OperationQueue (OperationQueue.h) or started by hand.
//
// States: an operation is ready when every dependency has finished or been cancelled (a cancelled
// operation is itself always ready, so that a queue can start it and let it finish); executing while it
// works; finished at the end. cancel() only sets a flag: an operation that has not started finishes
// without doing its work when started; one that runs must notice (isCancelled(), or by overriding
// cancel() and calling the base).
//
// Synchronous operations override main(); start() runs it on the calling thread and finishes the
// operation when it returns. What main() throws is caught and logged: the operation simply finishes.
//
// Asynchronous operations override start() and isAsynchronous(). Their start() begins with
//     if (!beginExecuting()) return;
// which checks the state as the base start() does (throwing the same errors) and, if the operation was
// cancelled, finishes it and returns false. The operation later calls finish() itself, from any thread.
//
// The completion block runs once, right after the operation finishes, on the thread that finished it,
// before any dependent operation may start.
//
// Errors: start() (and beginExecuting()) throw OperationError with "Operation not ready" when a
// dependency has not finished, and "Operation is already executing" when started twice.
// addDependency on itself, or after the operation started, throws std::logic_error.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qsx::dispatch {

class OperationError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

namespace detail {
class OperationQueueState;
}

class Operation : public std::enable_shared_from_this<Operation> {
public:
    Operation() = default;
    virtual ~Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    virtual void start();
    virtual void main() { }
    virtual void cancel();
    virtual bool isAsynchronous() const { return false; }

    bool isReady() const;
    bool isExecuting() const;
    bool isFinished() const;
    bool isCancelled() const;

    std::string name() const;
    void setName(std::string name);

    // `dependency` may be in another queue, or in none yet.
    void addDependency(const std::shared_ptr<Operation>& dependency);
    void removeDependency(const std::shared_ptr<Operation>& dependency);
    std::vector<std::shared_ptr<Operation>> dependencies() const;

    void setCompletionBlock(std::function<void()> block);

    // Blocks until the operation has finished and its completion block has run.
    void waitUntilFinished() const;

protected:
    // For asynchronous operations; see the header comment.
    bool beginExecuting();
    // Moves an executing (or cancelled, not started) operation to finished; later calls do nothing.
    void finish();
    // Called by beginExecuting() just before it finishes an operation that was cancelled before it
    // started, so that an asynchronous operation can record that outcome before anyone sees it finished.
    virtual void cancelledBeforeStart() { }

private:
    enum class State { idle, executing, finished };

    bool dependenciesSatisfied() const;
    bool satisfiesDependents() const;
    void readinessMayHaveChanged();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_finishedChanged;
    State m_state = State::idle;
    bool m_cancelled = false;
    bool m_completionDone = false;
    std::string m_name;
    std::vector<std::shared_ptr<Operation>> m_dependencies;
    std::vector<std::weak_ptr<Operation>> m_dependents;
    std::function<void()> m_completion;
    std::shared_ptr<detail::OperationQueueState> m_queue; // while queued; released when finished

    friend class OperationQueue;
    friend class detail::OperationQueueState;
};

// Runs its blocks one after the other.
class BlockOperation : public Operation {
public:
    BlockOperation() = default;
    explicit BlockOperation(std::function<void()> block) { addExecutionBlock(std::move(block)); }
    static std::shared_ptr<BlockOperation> create(std::function<void()> block)
    {
        return std::make_shared<BlockOperation>(std::move(block));
    }

    // Only before the operation starts (std::logic_error otherwise).
    void addExecutionBlock(std::function<void()> block);
    void main() override;

private:
    std::mutex m_blocksMutex;
    std::vector<std::function<void()>> m_blocks;
};

} // namespace qsx::dispatch
