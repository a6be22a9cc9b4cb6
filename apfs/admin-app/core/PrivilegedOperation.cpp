/*
 * Sends Keepvault requests to the daemon as queued asynchronous operations, each with one final
 * outcome. start() settles cancellation and missing authorization, runs the creator's start block
 * and then calls main(), where a subclass sends its request over the connection it was given. A
 * reply, a connection error, an exception or a cancellation may then try to end the operation, and
 * m_ended lets the first one through. One mutex guards the inputs, the outcome and m_ended; it is
 * not recursive, so it must be released before calling anything that locks it again.
 */
#include "apfs/admin-app/core/PrivilegedOperation.h"

#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/xpc/XpcCall.h"

#include <exception>
#include <utility>

namespace qsx::app {

dispatch::OperationQueue& privilegedOperationQueue()
{
    // Never destroyed: operations may still finish on its threads while the program exits.
    static dispatch::OperationQueue* queue = new dispatch::OperationQueue(kPrivilegedOperationQueueName, 1);
    return *queue;
}

// ---- QSXPrivilegedOperation ---------------------------------------------------------------------------

QSXPrivilegedOperation::QSXPrivilegedOperation(std::shared_ptr<XpcConnection> connection)
    : m_connection(std::move(connection))
{
}

std::shared_ptr<QSXPrivilegedOperation> QSXPrivilegedOperation::privilegedOperationWithConnection(std::shared_ptr<XpcConnection> connection)
{
    if (!connection)
        return nullptr;
    // Shared ownership is required, not a convenience: main() and proxyEndingOnError() call
    // shared_from_this(), which fails on an object no shared_ptr owns.
    return std::shared_ptr<QSXPrivilegedOperation>(new QSXPrivilegedOperation(std::move(connection)));
}

void QSXPrivilegedOperation::start()
{
    if (isExecuting())
        throw dispatch::OperationError("Operation is already executing");
    // An ending is final: a second start() of a finished operation must not replace its outcome.
    if (isFinished())
        return;
    if (!isReady())
        throw dispatch::OperationError("Operation not ready");
    // Looked at before the authorization data, so a cancelled operation that also lacks
    // authorization reports ECANCELED and not errAuthorizationInvalidRef.
    if (isCancelled()) {
        endWithError(posixError(DarwinErrno::kECANCELED));
        return;
    }
    auto auth = authData();
    if (!beginExecuting())
        return; // cancelled meanwhile: cancelledBeforeStart() gave it its outcome
    // Tested after beginExecuting(), so this failure also goes from executing to finished like a
    // request that was sent.
    if (!auth || auth->empty()) {
        endWithError(osStatusError(errAuthorizationInvalidRef));
        return;
    }
    std::function<void()> startBlock;
    {
        // The block is copied out and run unlocked: it may call setAuthData() or error(), which
        // take this same mutex and would deadlock.
        std::lock_guard lock(m_mutex);
        startBlock = m_startBlock;
    }
    if (startBlock) {
        // A creator's block that throws must not let the request go out unreported, nor leave the
        // operation finishing with no error as if it had succeeded.
        guarded(startBlock);
        // If the block threw, guarded() has already ended the operation with EIO; going on to
        // main() would send a request whose result could no longer be recorded.
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return;
    }
    main();
}

void QSXPrivilegedOperation::main()
{
    // The start block may have cancelled the operation since start() checked, so cancellation is
    // looked at once more and wins over ENOTSUP.
    endWithError(posixError(isCancelled() ? DarwinErrno::kECANCELED : DarwinErrno::kENOTSUP));
}

void QSXPrivilegedOperation::setStartBlock(std::function<void()> block)
{
    std::lock_guard lock(m_mutex);
    m_startBlock = std::move(block);
}

void QSXPrivilegedOperation::setAuthData(std::optional<Data> authData)
{
    std::lock_guard lock(m_mutex);
    m_authData = std::move(authData);
}

std::optional<Data> QSXPrivilegedOperation::authData() const
{
    std::lock_guard lock(m_mutex);
    return m_authData;
}

std::optional<ErrorObject> QSXPrivilegedOperation::error() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

// The lock covers the test and the outcome together, so two threads cannot both become the first
// ending. If a connection error 4097 arrives and a reply without an error follows, the outcome
// stays 4097. finish() runs after the lock is released, because code reacting to the finished
// state may call error(), which locks the mutex.
void QSXPrivilegedOperation::endWithError(std::optional<ErrorObject> error)
{
    {
        std::lock_guard lock(m_mutex);
        // The proxy's error handler and the reply block both hear a connection failure; a reply may
        // also race a caught exception. The first ending is the outcome.
        if (m_ended)
            return;
        m_ended = true;
        m_error = std::move(error);
    }
    finish();
}

// Records the outcome but, unlike endWithError(), does not call finish().
void QSXPrivilegedOperation::cancelledBeforeStart()
{
    std::lock_guard lock(m_mutex);
    if (m_ended)
        return;
    m_ended = true;
    m_error = posixError(DarwinErrno::kECANCELED);
}

// If the step had already ended the operation before it threw, the exception is still logged but
// the earlier outcome stands.
void QSXPrivilegedOperation::guarded(const std::function<void()>& step)
{
    std::string reason;
    try {
        step();
        return;
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown exception";
    }
    Logger().error("Exception: %{public}@", reason);
    endWithError(posixError(DarwinErrno::kEIO));
}

XpcRemoteProxy QSXPrivilegedOperation::proxyEndingOnError()
{
    // Held weakly so that the error handler does not keep the operation alive; the operation
    // itself holds the connection, and a strong reference here could close a cycle.
    std::weak_ptr<QSXPrivilegedOperation> weak = std::static_pointer_cast<QSXPrivilegedOperation>(shared_from_this());
    return m_connection->remoteObjectProxyWithErrorHandler([weak](const ErrorObject& error) {
        if (auto self = weak.lock())
            self->endWithError(error);
    });
}

// ---- QSXCreateKeepvaultOperation ----------------------------------------------------------------------

std::shared_ptr<QSXCreateKeepvaultOperation> QSXCreateKeepvaultOperation::privilegedOperationWithConnection(
    std::shared_ptr<XpcConnection> connection)
{
    if (!connection)
        return nullptr;
    return std::shared_ptr<QSXCreateKeepvaultOperation>(new QSXCreateKeepvaultOperation(std::move(connection)));
}

void QSXCreateKeepvaultOperation::main()
{
    guarded([this] {
        // The start block runs between the check in start() and this one, so a cancellation made
        // there still stops the request.
        if (isCancelled())
            return endWithError(posixError(DarwinErrno::kECANCELED));
        auto request = keepvault();
        if (!request)
            return endWithError(posixError(DarwinErrno::kEINVAL));
        // The reply block holds a strong reference, which keeps the operation alive until the
        // reply has been handled.
        auto self = std::static_pointer_cast<QSXCreateKeepvaultOperation>(shared_from_this());
        xpc::call<daemonproto::CreateKeepvaultMethod>(
            proxyEndingOnError(),
            [self](daemonproto::CreateKeepvaultMethod::Reply reply) {
                // Failure has two layers: without a reply the connection's error is the outcome,
                // while a reply that did arrive may carry the daemon's own error.
                if (!reply)
                    return self->endWithError(std::move(reply).error());
                auto& [uuid, error] = *reply;
                {
                    // Stored before the ending, so whoever sees the operation finished can read
                    // the UUID. The inner scope releases the mutex before endWithError() locks it
                    // again.
                    std::lock_guard lock(self->m_mutex);
                    self->m_uuidString = uuid.value_or(std::string());
                }
                self->endWithError(std::move(error));
            },
            daemonproto::OptDictionary(std::move(request)), authData());
    });
}

void QSXCreateKeepvaultOperation::setKeepvault(std::optional<Dictionary> keepvault)
{
    std::lock_guard lock(m_mutex);
    m_keepvault = std::move(keepvault);
}

std::optional<Dictionary> QSXCreateKeepvaultOperation::keepvault() const
{
    std::lock_guard lock(m_mutex);
    return m_keepvault;
}

std::string QSXCreateKeepvaultOperation::uuidString() const
{
    std::lock_guard lock(m_mutex);
    return m_uuidString;
}

// ---- QSXRemoveKeepvaultOperation ----------------------------------------------------------------------

std::shared_ptr<QSXRemoveKeepvaultOperation> QSXRemoveKeepvaultOperation::privilegedOperationWithConnection(
    std::shared_ptr<XpcConnection> connection)
{
    if (!connection)
        return nullptr;
    return std::shared_ptr<QSXRemoveKeepvaultOperation>(new QSXRemoveKeepvaultOperation(std::move(connection)));
}

void QSXRemoveKeepvaultOperation::main()
{
    guarded([this] {
        if (isCancelled())
            return endWithError(posixError(DarwinErrno::kECANCELED));
        auto url = volumeURL();
        if (!url)
            return endWithError(posixError(DarwinErrno::kEINVAL));
        auto self = std::static_pointer_cast<QSXRemoveKeepvaultOperation>(shared_from_this());
        xpc::call<daemonproto::RemoveKeepvaultMethod>(
            proxyEndingOnError(),
            [self](daemonproto::RemoveKeepvaultMethod::Reply reply) {
                if (!reply)
                    return self->endWithError(std::move(reply).error());
                // This reply is the error alone, so an empty one ends the operation as a success.
                self->endWithError(std::move(*reply));
            },
            daemonproto::OptUrl(std::move(url)), authData());
    });
}

void QSXRemoveKeepvaultOperation::setVolumeURL(std::optional<Url> volumeURL)
{
    std::lock_guard lock(m_mutex);
    m_volumeURL = std::move(volumeURL);
}

std::optional<Url> QSXRemoveKeepvaultOperation::volumeURL() const
{
    std::lock_guard lock(m_mutex);
    return m_volumeURL;
}

} // namespace qsx::app
