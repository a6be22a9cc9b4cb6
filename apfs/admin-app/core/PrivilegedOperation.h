#pragma once
// Keepvault creation and removal as a batch of asynchronous operations, one per Keepvault, on the
// application's one privileged queue, so that the requests of a batch reach quiescord strictly one after
// another, in the order added, over one connection and with one authorization, each with its own result.
//
//     auto connection = qsxDaemonConnection();            // the batch's creator owns it
//     connection->resume();
//     auto op = QSXCreateKeepvaultOperation::privilegedOperationWithConnection(connection);
//     op->setAuthData(externalForm);
//     op->setKeepvault(request);
//     op->setStartBlock([] { ... });                      // just before the request is sent
//     op->setCompletionBlock([op] { ... op->error() ... }); // after it ended; off the main thread
//     privilegedOperationQueue().addOperation(op);
//     ... a final operation depending on all of them invalidates the connection.
//
// The queue runs one operation at a time; an asynchronous operation holds its slot until it has
// finished and its completion block has run, so a completion block that suspends the queue and cancels
// the rest stops the batch before another request goes out.
//
// Outcome (`error`):
//   cancelled before it ran             POSIX 89 (ECANCELED), nothing sent
//   no (or empty) authorization data    OSStatus -60002 (errAuthorizationInvalidRef), nothing sent
//   no request / no volume URL          POSIX 22 (EINVAL), nothing sent
//   connection failure                  the connection's error (4097, 4099, 4101 ...)
//   daemon refusal                      the reply's error
//   exception while sending             POSIX 5 (EIO), logged "Exception: <reason>"
//   base class used directly            POSIX 45 (ENOTSUP), or 89 when cancelled
// An operation never retries, never invalidates the connection and never touches the interface.
//
// Every ending sets `error` first and then moves the operation from executing to finished, so whoever
// sees it finished (the completion block, a dependent operation) sees its outcome.
//
// Error contract: start() throws dispatch::OperationError "Operation not ready" or "Operation is already
// executing" as the base operation does.
#include "platform/core/Value.h"
#include "platform/dispatch/Operation.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/xpc/XpcConnection.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qsx::app {

inline constexpr const char* kPrivilegedOperationQueueName = "Privileged Operation Queue";

// The application's single privileged queue: made once, at most one operation running at a time.
dispatch::OperationQueue& privilegedOperationQueue();

class QSXPrivilegedOperation : public dispatch::Operation {
public:
    // nullptr for a null connection; else a new operation holding it.
    static std::shared_ptr<QSXPrivilegedOperation> privilegedOperationWithConnection(std::shared_ptr<XpcConnection> connection);

    void start() override;
    // Sends nothing: ends with POSIX 45, or 89 when cancelled. The subclasses send their request.
    void main() override;
    bool isAsynchronous() const override { return true; }

    const std::shared_ptr<XpcConnection>& connection() const { return m_connection; }

    // Called once, on the queue's thread, just before the request is sent.
    void setStartBlock(std::function<void()> block);
    // The 32-byte external form of an authorization for the Keepvault right.
    void setAuthData(std::optional<Data> authData);
    std::optional<Data> authData() const;

    // The outcome: nullopt on success (and while the operation has not ended).
    std::optional<ErrorObject> error() const;

protected:
    explicit QSXPrivilegedOperation(std::shared_ptr<XpcConnection> connection);

    // Ends the operation with `error` (nullopt: success); only the first ending counts.
    void endWithError(std::optional<ErrorObject> error);
    // Runs `step`; what it throws is logged "Exception: <reason>" and ends the operation with POSIX 5.
    void guarded(const std::function<void()>& step);
    // A proxy of the batch's connection whose error handler ends the operation with the error.
    XpcRemoteProxy proxyEndingOnError();

    void cancelledBeforeStart() override;

    mutable std::mutex m_mutex;

private:
    std::shared_ptr<XpcConnection> m_connection;
    std::function<void()> m_startBlock;
    std::optional<Data> m_authData;
    std::optional<ErrorObject> m_error;
    bool m_ended = false;
};

// createKeepvault:authorization:reply:
class QSXCreateKeepvaultOperation : public QSXPrivilegedOperation {
public:
    static std::shared_ptr<QSXCreateKeepvaultOperation> privilegedOperationWithConnection(std::shared_ptr<XpcConnection> connection);

    void main() override;

    // The KeepvaultRequest: {"Name", "Group", "Permissions", "IsGlobal"}.
    void setKeepvault(std::optional<Dictionary> keepvault);
    std::optional<Dictionary> keepvault() const;
    // The UUID of the created volume as the daemon replied it; empty before the reply or on failure.
    std::string uuidString() const;

protected:
    using QSXPrivilegedOperation::QSXPrivilegedOperation;

private:
    std::optional<Dictionary> m_keepvault;
    std::string m_uuidString;
};

// removeKeepvault:authorization:reply:
class QSXRemoveKeepvaultOperation : public QSXPrivilegedOperation {
public:
    static std::shared_ptr<QSXRemoveKeepvaultOperation> privilegedOperationWithConnection(std::shared_ptr<XpcConnection> connection);

    void main() override;

    // The file URL of the Keepvault's mount point ("/Volumes" joined with its name).
    void setVolumeURL(std::optional<Url> volumeURL);
    std::optional<Url> volumeURL() const;

protected:
    using QSXPrivilegedOperation::QSXPrivilegedOperation;

private:
    std::optional<Url> m_volumeURL;
};

} // namespace qsx::app
