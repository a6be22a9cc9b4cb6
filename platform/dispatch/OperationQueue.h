#pragma once
// Operation queues: start operations (Operation.h) as they become ready, in the order they were added,
// with at most maxConcurrentOperationCount executing at once. Each operation starts on a thread of its
// own (a concurrent dispatch queue labelled with the queue's name), so operations may block.
//
// An asynchronous operation keeps its slot until it finishes, not merely until start() returns.
// A queue keeps its unfinished operations alive and is kept alive by them, so destroying the
// OperationQueue object drops no work.
//
// Errors: addOperation of an operation that is already in a queue, executing or finished throws
// std::logic_error.
#include "platform/dispatch/Operation.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qsx::dispatch {

class OperationQueue {
public:
    // "As many as the work needs": operations may block, so this is not tied to cores.
    static constexpr int kDefaultMaxConcurrentOperationCount = 64;

    explicit OperationQueue(std::string name, int maxConcurrentOperationCount = kDefaultMaxConcurrentOperationCount);
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    const std::string& name() const;
    int maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(int count);

    void addOperation(const std::shared_ptr<Operation>& operation);
    std::shared_ptr<BlockOperation> addOperationWithBlock(std::function<void()> block);

    // A suspended queue starts no further operation; those already started go on to their end.
    // Resuming starts what is ready. Cancelling while suspended finishes nothing until the queue
    // resumes, when the cancelled operations are started (and finish at once) in turn.
    void setSuspended(bool suspended);
    bool isSuspended() const;

    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished() const;
    // Operations added and not yet finished (executing ones included).
    std::size_t operationCount() const;
    std::vector<std::shared_ptr<Operation>> operations() const;

private:
    std::shared_ptr<detail::OperationQueueState> m_state;
};

} // namespace qsx::dispatch
