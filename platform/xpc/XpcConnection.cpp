/*
 * Carries requests from a client to a service and answers back, over one shared state object for
 * each connection. A client request is entered in the pending map, encoded and sent on a transport
 * that is opened when first needed; the reply, a time-out, a lost transport or invalidation takes
 * the entry out again and delivers the outcome. On the listener side, each request is checked
 * against the exported interface and handed to a handler together with a reply object, which sends
 * the answer back. A mutex guards the shared state and is released before handlers and reply
 * blocks run. An interrupted client connects again at its next request, while invalidation is
 * final for either side.
 */
#include "platform/xpc/XpcConnection.h"

#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/xpc/XpcInternal.h"
#include "platform/xpc/XpcTransaction.h"

#include <algorithm>
#include <exception>

namespace qsx {

namespace {

// An empty reason leaves the error's userInfo as it was, so the plain error can be had from the
// same functions.
ErrorObject withReason(ErrorObject e, std::string_view reason)
{
    if (!reason.empty())
        e.userInfo[kDebugDescriptionErrorKey] = Value(std::string(reason));
    return e;
}

std::string queueLabel(bool listenerSide, const std::string& name)
{
    return std::string(listenerSide ? "com.tessaril.xpc.peer." : "com.tessaril.xpc.") + name;
}

// A request kept until resume(), built by moving its parts in: a Dictionary's initializer list would
// copy the arguments once more. (Requests and answers sent at once are encoded from their parts.)
Value requestMessage(std::uint64_t id, std::string_view selector, Array args)
{
    Dictionary fields;
    // The hint makes each insertion cheap as long as the keys come in ascending order; another
    // order would still give the same dictionary, only more slowly.
    fields.emplace_hint(fields.end(), detail::kXpcArgsKey, Value(std::move(args)));
    fields.emplace_hint(fields.end(), detail::kXpcIdKey, Value(id));
    fields.emplace_hint(fields.end(), detail::kXpcSelectorKey, Value(std::string(selector)));
    return Value(std::move(fields));
}

// A missing key and a value of the wrong kind both give null, so callers handle them as one case.
// The pointer leads into the message and is good only while the message is neither changed nor
// moved from.
const Value* member(const Value& message, const char* key, Value::Kind kind)
{
    const Value* v = message.find(key);
    return v && v->kind() == kind ? v : nullptr;
}

} // namespace

// For requests whose transport closed beneath them. The connection itself stays usable: the next
// request opens a new transport.
ErrorObject xpcInterruptedError(std::string_view reason)
{
    return withReason(cocoaError(CocoaError::XPCConnectionInterrupted), reason);
}

// For requests on a connection that is finished for good; no later request on it can succeed.
ErrorObject xpcInvalidError(std::string_view reason)
{
    return withReason(cocoaError(CocoaError::XPCConnectionInvalid), reason);
}

// Concerns a single request, such as one with an unknown selector, a dropped reply or a malformed
// answer.
ErrorObject xpcRequestRefusedError(std::string_view reason)
{
    return withReason(cocoaError(CocoaError::XPCConnectionReplyInvalid), reason);
}

namespace detail {

// On failure both blocks run, the error handler first and then the reply block with the same
// error. Callers must have released the state's mutex, since either block may send another request
// on this connection.
void xpcDeliver(const XpcPending& pending, Result<Array> result)
{
    if (!result.ok() && pending.errorHandler)
        pending.errorHandler(result.error());
    if (pending.reply)
        pending.reply(std::move(result));
}

// The label is made from the member serviceName, because the parameter has been moved from by
// then; this relies on serviceName being declared before queue.
XpcConnectionState::XpcConnectionState(bool listenerSide_, std::string serviceName_, std::uint64_t options_)
    : listenerSide(listenerSide_)
    , serviceName(std::move(serviceName_))
    , options(options_)
    , queue(dispatch::Queue::serial(queueLabel(listenerSide_, serviceName)))
{
}

// ---- client side ---------------------------------------------------------------------------------

std::shared_ptr<ipc::Connection> XpcConnectionState::submit(std::uint64_t id, std::string_view selector, Array args,
    XpcReplyBlock reply, XpcErrorHandler errorHandler)
{
    // Returns the transport that took the request, which a synchronous caller can then read from.
    // Null means that the outcome will reach the reply block by way of the queue, or that the
    // request is kept until resume().
    XpcPending entry { std::string(selector), std::move(reply), std::move(errorHandler), 0 };
    std::unique_lock lock(mutex);
    // Synchronous calls bring the id they got from addSyncDeadline, so that the timer can find
    // their entry; asynchronous calls pass 0 and get a new one here.
    if (id == 0)
        id = nextId++;
    std::optional<ErrorObject> refusal;
    if (listenerSide)
        refusal = xpcRequestRefusedError("requests go from the client side of a connection");
    else if (invalidated)
        refusal = xpcInvalidError("the connection to " + serviceName + " is invalid");
    else if (remoteInterface) {
        if (auto check = remoteInterface->checkArguments(selector, args); !check) {
            xpcLog().fault("%{public}@: refusing to send %{public}@: %{public}@", serviceName, selector, check.error());
            refusal = check.error();
        }
    }
    // A refused request never enters pending. Its error goes through the queue even though it is
    // known already, so that the reply block does not run inside the caller's own call.
    if (refusal) {
        lock.unlock();
        queue.async([entry = std::move(entry), error = std::move(*refusal)] { xpcDeliver(entry, error); });
        return nullptr;
    }
    // The request is entered in both places: unsent holds what to send, while the entry in pending
    // lets a deadline or an invalidation answer it before resume() is ever called.
    if (!resumed) {
        pending.emplace(id, std::move(entry));
        unsent.emplace_back(id, requestMessage(id, selector, std::move(args)));
        return nullptr;
    }
    pending.emplace(id, std::move(entry));
    // Encoded from its parts where they are, without a Dictionary built only to be encoded.
    const Value argsValue(std::move(args)), idValue(id), selectorValue(selector);
    return transmitLocked(lock, id, encodeEnvelopeDictionary({ { kXpcArgsKey, argsValue }, { kXpcIdKey, idValue }, { kXpcSelectorKey, selectorValue } }));
}

void XpcConnectionState::flushUnsent()
{
    std::unique_lock lock(mutex);
    // Set under the same lock that takes the kept requests, which stays held between sends: a
    // submit from another thread waits until they have gone out and cannot overtake them.
    resumed = true;
    auto queued = std::move(unsent);
    unsent.clear();
    for (auto& [id, message] : queued) {
        // A failed connect inside transmitLocked invalidates the connection and answers everything
        // in pending, so nothing is left to send.
        if (invalidated)
            break;
        // A synchronous request may have timed out before resume(). It must be skipped, because
        // transmitLocked writes to pending[id] and would bring back an empty entry under that id.
        if (pending.count(id))
            transmitLocked(lock, id, encodeEnvelope(message));
    }
}

void XpcConnectionState::startTransportLocked(std::shared_ptr<ipc::Connection> t, bool client)
{
    transport = std::move(t);
    // Read anew for each transport, since after an interruption the service may be another
    // process.
    peer = transport->peerCredentials();
    identity = transport->peerIdentity();
    identityError = transport->peerIdentityError();
    // Numbers the transports of this connection. The client's handlers carry the number they were
    // made with, which tells late events of an old transport from those of its successor.
    const std::uint64_t gen = ++generation;
    // The state owns the transport and the transport holds these handlers; a strong reference in
    // them would be a cycle that keeps both alive.
    std::weak_ptr<XpcConnectionState> weak = weak_from_this();
    // A transport that cannot start (no thread for the event loop) closes with ReceiveError, which the
    // close handler below turns into interrupted (client) or invalid (listener side) answers.
    Result<void> started;
    if (client) {
        started = transport->start(
            queue,
            [weak, gen](Value message) {
                if (auto self = weak.lock())
                    self->onReply(gen, std::move(message));
            },
            [weak, gen](const ipc::CloseEvent& event) {
                if (auto self = weak.lock())
                    self->onClientClose(gen, event);
            });
    } else {
        started = transport->start(
            queue,
            [weak](Value message) {
                if (auto self = weak.lock())
                    self->onRequest(std::move(message));
            },
            [weak](const ipc::CloseEvent& event) {
                auto self = weak.lock();
                if (!self)
                    return;
                if (event.reason == ipc::CloseReason::ProtocolError && event.error)
                    xpcLog().error("%{public}@: closing the connection of pid %d: %{public}@", self->serviceName,
                                   self->peer.pid, *event.error);
                // A listener-side connection cannot be reopened from here, so the end of its
                // transport invalidates it, whereas a client is merely interrupted. The peer is
                // gone, hence no notice.
                self->invalidateWith(std::string("peer connection ended: ") + ipc::closeReasonName(event.reason), false);
            });
    }
    if (!started)
        xpcLog().error("%{public}@: connection cannot be served: %{public}@", serviceName, started.error());
}

std::shared_ptr<ipc::Connection> XpcConnectionState::transmitLocked(std::unique_lock<std::mutex>& lock, std::uint64_t id, const Result<EncodedEnvelope>& envelope)
{
    // Expects the lock held and the request already in pending, and returns with the lock held.
    // The first request opens the transport, as does the first one after an interruption.
    if (!transport) {
        auto path = xpcServiceSocketPath(serviceName, options);
        Result<std::shared_ptr<ipc::Connection>> connected = path ? ipc::Connection::connect(*path)
                                                                  : Result<std::shared_ptr<ipc::Connection>>(path.error());
        if (!connected) {
            xpcLog().error("%{public}@: cannot connect: %{public}@", serviceName, connected.error());
            // invalidateWith takes the same mutex, so it must be free here. The request needs no
            // answer of its own: it is in pending and fails with the others. The lock is taken
            // again because flushUnsent goes on using it.
            lock.unlock();
            invalidateWith("cannot connect to " + serviceName + ": " + errorDescription(connected.error()), false);
            lock.lock();
            return nullptr;
        }
        startTransportLocked(std::move(connected).value(), true);
    }
    // Ties the request to the transport that carries it. If requests 1 and 2 went out in
    // generation 1 and request 3 in generation 2, the close of generation 1 interrupts 1 and 2 and
    // leaves 3 waiting.
    pending[id].generation = generation;
    // An envelope that could not be encoded fails here as one that cannot be sent would: after the
    // connection was made, the request alone.
    auto sent = envelope ? transport->send(*envelope) : Result<void>(envelope.error());
    if (sent)
        return transport;
    if (sent.error().domain == kCocoaErrorDomain) {
        // Could not be encoded: only this request fails, the connection is fine.
        auto node = pending.extract(id);
        // Delivered through the queue because the mutex is still held here, and a reply block that
        // used the connection would otherwise deadlock.
        queue.async([entry = std::move(node.mapped()), error = sent.error()] { xpcDeliver(entry, error); });
        return nullptr;
    }
    // The peer is gone or going: its reader sees the end after any notice the peer sent last (a refusal
    // must read as 4099, not as an interruption), and the close handler answers what this transport
    // carried. Any other failure ends the transport here.
    const auto code = sent.error().code;
    if (sent.error().domain == kPOSIXErrorDomain
        && (code == static_cast<std::int64_t>(DarwinErrno::kEPIPE) || code == static_cast<std::int64_t>(DarwinErrno::kECONNRESET)
            || code == static_cast<std::int64_t>(DarwinErrno::kENOTCONN)))
        return transport;
    transport->close();
    return transport;
}

// Reserves the id of a synchronous request before it is submitted and, if asked, hands out the
// current transport under the same lock. The caller must pair it with removeSyncDeadline, using
// the same deadline and id.
std::uint64_t XpcConnectionState::addSyncDeadline(std::uint64_t deadline, SyncRequest request, std::shared_ptr<ipc::Connection>* transportNow)
{
    std::lock_guard lock(mutex);
    if (transportNow)
        *transportNow = currentTransportLocked();
    const std::uint64_t id = nextId++;
    // Ordered by deadline, so begin() is the next one due; the id keeps two requests with equal
    // deadlines apart.
    syncDeadlines.emplace(std::make_pair(deadline, id), std::move(request));
    // One timer serves all the synchronous requests of the connection and is created with the
    // first of them.
    if (!syncTimer) {
        syncTimer = std::make_unique<dispatch::TimerSource>(queue);
        std::weak_ptr<XpcConnectionState> weak = weak_from_this();
        syncTimer->setEventHandler([weak] {
            if (auto self = weak.lock())
                self->onSyncTimer();
        });
        syncTimerArmedFor = deadline;
        // Taking the smaller of the two before subtracting keeps the unsigned difference from
        // wrapping: with a deadline of 5000 and a clock at 7000, the delay is 0 and the timer is
        // due at once.
        syncTimer->setTimer(dispatch::TimerStart::afterDelay(std::chrono::nanoseconds(deadline - std::min(deadline, currentClock().monotonicNanos()))));
        syncTimer->resume();
    } else if (syncTimerArmedFor == 0 || deadline < syncTimerArmedFor) {
        // Re-armed only when it was idle (0) or this deadline comes sooner. Otherwise the timer
        // fires earlier anyway, and onSyncTimer then arms it for what remains.
        syncTimerArmedFor = deadline;
        syncTimer->setTimer(dispatch::TimerStart::afterDelay(std::chrono::nanoseconds(deadline - std::min(deadline, currentClock().monotonicNanos()))));
    }
    return id;
}

void XpcConnectionState::removeSyncDeadline(std::uint64_t deadline, std::uint64_t id)
{
    // The timer stays armed: when it fires it finds nothing due and waits for the next deadline.
    std::lock_guard lock(mutex);
    // Does nothing if onSyncTimer has already taken the entry out, which is the case after a
    // time-out.
    syncDeadlines.erase(std::make_pair(deadline, id));
}

// Gives the transport whose replies a synchronous caller may read itself. It is null before
// resume(), after invalidation, on the listener side and while no transport is open.
std::shared_ptr<ipc::Connection> XpcConnectionState::currentTransportLocked() const
{
    return resumed && !invalidated && !listenerSide ? transport : nullptr;
}

void XpcConnectionState::onSyncTimer()
{
    std::vector<std::pair<std::uint64_t, SyncRequest>> due;
    {
        std::lock_guard lock(mutex);
        const std::uint64_t now = currentClock().monotonicNanos();
        // With deadlines 100, 200 and 900 and the clock at 200, the first two are due, and the
        // timer is set again for 900 - 200 = 700 ns.
        while (!syncDeadlines.empty() && syncDeadlines.begin()->first.first <= now) {
            auto node = syncDeadlines.extract(syncDeadlines.begin());
            due.emplace_back(node.key().second, std::move(node.mapped()));
        }
        syncTimerArmedFor = 0;
        if (!syncDeadlines.empty()) {
            syncTimerArmedFor = syncDeadlines.begin()->first.first;
            syncTimer->setTimer(dispatch::TimerStart::afterDelay(std::chrono::nanoseconds(syncTimerArmedFor - now)));
        }
    }
    // Done after the lock is released, as failPending takes it again and runs the caller's blocks.
    // A request answered in the meantime is no longer in pending and is passed over.
    for (auto& [id, request] : due) {
        const auto seconds = std::chrono::duration<double>(request.timeout).count();
        failPending(id, posixError(DarwinErrno::kETIMEDOUT, "no reply to " + request.selector + " within " + std::to_string(seconds) + " s"));
    }
}

// Taking the entry out under the mutex is what settles a race: if a reply and the time-out compete
// for one id, the loser finds an empty node and delivers nothing.
void XpcConnectionState::failPending(std::uint64_t id, const ErrorObject& error)
{
    std::unique_lock lock(mutex);
    auto node = pending.extract(id);
    lock.unlock();
    if (!node.empty())
        xpcDeliver(node.mapped(), error);
}

void XpcConnectionState::onReply(std::uint64_t gen, Value message)
{
    // A closing notice has no request id, so it has to be recognized before the id is asked for;
    // otherwise it would count as malformed.
    if (const Value* reason = member(message, kXpcInvalidateKey, Value::Kind::String)) {
        xpcLog().info("%{public}@: the service closed the connection: %{public}@", serviceName, *reason->string());
        invalidateWith("closed by the service: " + *reason->string(), false);
        return;
    }
    const Value* idValue = member(message, kXpcIdKey, Value::Kind::Unsigned);
    if (!idValue) {
        xpcLog().error("%{public}@: malformed message from the service: %{public}@", serviceName, message.description());
        // Without an id there is no telling which request the message belongs to, so the whole
        // connection is given up and its pending requests fail.
        invalidateWith("malformed message from the service", false);
        return;
    }
    std::unique_lock lock(mutex);
    auto node = pending.extract(idValue->uint64Value());
    // The shared pointer keeps this interface alive for the check below, which runs without the
    // lock, even if setRemoteObjectInterface replaces it meanwhile.
    std::shared_ptr<const XpcInterface> interface = remoteInterface;
    lock.unlock();
    if (node.empty() || node.mapped().generation != gen) {
        // Expected after a time-out: the caller already has its ETIMEDOUT, and the late reply is
        // just logged.
        xpcLog().debug("%{public}@: reply %llu has no request waiting for it", serviceName, idValue->uint64Value());
        return;
    }
    XpcPending& entry = node.mapped();
    if (const Value* values = member(message, kXpcReplyKey, Value::Kind::Array)) {
        // Without a remote interface, the values are passed on unchecked, as they were when the
        // request was sent.
        if (interface) {
            if (auto check = interface->checkReply(entry.selector, *values->array()); !check) {
                xpcLog().error("%{public}@: %{public}@", serviceName, check.error());
                xpcDeliver(entry, check.error());
                return;
            }
        }
        // The message is this block's own: its values go to the reply block without a copy.
        Dictionary& fields = *message.dictionary();
        xpcDeliver(entry, std::move(*fields.find(kXpcReplyKey)->second.array()));
    } else if (const Value* error = member(message, kXpcErrorKey, Value::Kind::Error)) {
        xpcDeliver(entry, *error->error());
    } else {
        xpcLog().error("%{public}@: malformed reply to %{public}@", serviceName, entry.selector);
        xpcDeliver(entry, xpcRequestRefusedError("malformed reply to " + entry.selector));
    }
}

void XpcConnectionState::onClientClose(std::uint64_t gen, const ipc::CloseEvent& event)
{
    std::unique_lock lock(mutex);
    // Entries are moved out under the lock and answered later. Those of another generation stay,
    // including requests kept for resume(), which no transport has carried yet.
    std::vector<XpcPending> interrupted;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.generation == gen) {
            interrupted.push_back(std::move(it->second));
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    std::function<void()> handler;
    // Dropping the transport is what makes the next request connect again. When a newer transport
    // is already in use, or the connection was invalidated, neither the transport nor the
    // interruption handler is touched.
    if (gen == generation && !invalidated) {
        transport.reset();
        handler = interruptionHandler;
    }
    lock.unlock();
    if (!handler && interrupted.empty())
        return;
    xpcLog().info("%{public}@: connection interrupted (%{public}@)", serviceName, ipc::closeReasonName(event.reason));
    // The lost requests hear of it before the interruption handler runs, so that handler may start
    // over with new requests.
    for (const XpcPending& entry : interrupted)
        xpcDeliver(entry, xpcInterruptedError("the connection to " + serviceName + " was interrupted"));
    if (handler)
        handler();
}

// ---- listener side -------------------------------------------------------------------------------

void XpcConnectionState::startListenerSide(std::shared_ptr<ipc::Connection> accepted)
{
    std::lock_guard lock(mutex);
    resumed = true;
    // The connection may have been invalidated before it was started; the socket is then closed
    // instead of being served.
    if (invalidated) {
        accepted->close();
        return;
    }
    startTransportLocked(std::move(accepted), false);
}

void XpcConnectionState::sendToPeer(std::uint64_t id, const char* key, const Value& answer)
{
    std::shared_ptr<ipc::Connection> t;
    {
        std::lock_guard lock(mutex);
        // The copy keeps the transport alive while it is used without the lock. After invalidation
        // it is null, and the answer is dropped because nobody can receive it.
        t = transport;
    }
    if (!t)
        return;
    // {"id", key: answer}, encoded from its parts; the keys go in ascending order.
    const Value idValue(id);
    const std::string_view answerKey(key);
    // The key of the answer can sort before or after the id key, so the order is decided here by
    // comparison.
    auto envelope = answerKey < std::string_view(kXpcIdKey)
        ? encodeEnvelopeDictionary({ { answerKey, answer }, { kXpcIdKey, idValue } })
        : encodeEnvelopeDictionary({ { kXpcIdKey, idValue }, { answerKey, answer } });
    auto sent = envelope ? t->send(*envelope) : Result<void>(envelope.error());
    if (sent || sent.error().domain != kCocoaErrorDomain)
        return; // a closed peer has nobody left to answer
    xpcLog().error("%{public}@: reply cannot be sent: %{public}@", serviceName, sent.error());
    // An answer that cannot be encoded is replaced by the encoding error, so the client is not
    // left waiting. If that error cannot be encoded either, it ends here; trying again would
    // recurse without end.
    if (answerKey != kXpcErrorKey)
        replyWithError(id, sent.error());
}

void XpcConnectionState::replyWithError(std::uint64_t id, const ErrorObject& error)
{
    sendToPeer(id, kXpcErrorKey, Value(error));
}

void XpcConnectionState::onRequest(Value message)
{
    const Value* id = member(message, kXpcIdKey, Value::Kind::Unsigned);
    const Value* selectorValue = member(message, kXpcSelectorKey, Value::Kind::String);
    Dictionary* fields = message.dictionary();
    auto argsIt = fields ? fields->find(kXpcArgsKey) : Dictionary::iterator();
    Array* args = fields && argsIt != fields->end() ? argsIt->second.array() : nullptr;
    // The checks grow milder as the request makes more sense: a malformed one closes the
    // connection, an unknown or unimplemented selector is just refused, and arguments of the wrong
    // kinds are refused and then close the connection.
    if (!id || !selectorValue || !args) {
        xpcLog().error("%{public}@: malformed request from pid %d; closing its connection", serviceName, peer.pid);
        invalidateWith("malformed request", true);
        return;
    }
    const std::string selector = *selectorValue->string();
    std::unique_lock lock(mutex);
    if (invalidated)
        return;
    // The handler runs without the lock, so both are held by shared pointers of this call. An
    // invalidation during the handler can drop the exported object from the state without
    // destroying it under the running handler.
    std::shared_ptr<const XpcInterface> interface = exportedInterface;
    std::shared_ptr<XpcExportedObject> object = exportedObject;
    lock.unlock();

    if (!interface || !interface->contains(selector)) {
        xpcLog().info("%{public}@: pid %d sent %{public}@, which is not exported to it", serviceName, peer.pid, selector);
        replyWithError(id->uint64Value(), xpcRequestRefusedError("unrecognized selector " + selector));
        return;
    }
    if (auto check = interface->checkArguments(selector, *args); !check) {
        xpcLog().error("%{public}@: pid %d: %{public}@; closing its connection", serviceName, peer.pid, check.error());
        // Must precede invalidateWith, which takes the transport away; afterwards the answer would
        // have nowhere to go.
        replyWithError(id->uint64Value(), check.error());
        invalidateWith("arguments of the wrong kinds for " + selector, true);
        return;
    }
    const XpcExportedObject::Handler* handler = object ? object->handler(selector) : nullptr;
    if (!handler) {
        replyWithError(id->uint64Value(), xpcRequestRefusedError("selector " + selector + " is not implemented"));
        return;
    }
    XpcReply reply(weak_from_this(), id->uint64Value(), selector);
    // An exception ends this request and not the program. If the handler had not answered, the
    // destructor of the reply object sends a refusal, so the client still hears back.
    try {
        (*handler)(std::move(*args), std::move(reply));
    } catch (const std::exception& e) {
        xpcLog().error("%{public}@: handler of %{public}@ threw: %{public}@", serviceName, selector, e.what());
    } catch (...) {
        xpcLog().error("%{public}@: handler of %{public}@ threw", serviceName, selector);
    }
}

// ---- both ----------------------------------------------------------------------------------------

void XpcConnectionState::invalidateWith(const std::string& reason, bool notifyPeer)
{
    std::unique_lock lock(mutex);
    // The first call wins: later ones, with whatever reason, change nothing, and the handlers
    // below run once.
    if (invalidated)
        return;
    invalidated = true;
    // Everything is taken out in one step under the lock, so other threads see the connection
    // either whole or finished. Sending, closing and the callbacks follow without it.
    auto t = std::move(transport);
    transport.reset();
    auto failed = std::make_shared<std::map<std::uint64_t, XpcPending>>(std::move(pending));
    pending.clear();
    unsent.clear();
    auto handler = std::move(invalidationHandler);
    invalidationHandler = nullptr;
    interruptionHandler = nullptr;
    auto object = std::move(exportedObject);
    exportedObject.reset();
    auto owner = listener;
    lock.unlock();

    if (t) {
        // Sent before close(), as it could not go out later. On the client, onReply recognizes it
        // and invalidates its end, where a bare close would count as an interruption.
        if (notifyPeer)
            (void)t->send(Value(Dictionary { { kXpcInvalidateKey, Value(reason) } }));
        t->close();
    }
    const std::string name = serviceName;
    // Through the queue even if the caller is on it already, so invalidate() returns before any
    // callback runs. Pending requests are answered first, then the invalidation handler is called.
    // The block also carries the reference to the exported object, which is thus released outside
    // the lock.
    queue.async([failed, handler = std::move(handler), object = std::move(object), name] {
        for (const auto& [id, entry] : *failed)
            xpcDeliver(entry, xpcInvalidError("the connection to " + name + " is invalid"));
        if (handler)
            handler();
    });
    // Tells the listener to let go of this connection. It is called unlocked, so the listener can
    // use its own state or this one; client connections have no listener and skip it.
    if (auto l = owner.lock())
        l->forget(weak_from_this());
}

void XpcConnectionState::abandon()
{
    // Closing without the notice is what the client sees of a service that goes away.
    invalidateWith("abandoned", false);
}

} // namespace detail

// ---- XpcReply ------------------------------------------------------------------------------------

XpcReply::XpcReply(std::weak_ptr<detail::XpcConnectionState> connection, std::uint64_t id, std::string selector)
    : m_connection(std::move(connection)), m_id(id), m_selector(std::move(selector)), m_pending(true)
{
    // Balanced by xpcTransactionEnd in finish(). The move operations hand over the pending flag
    // and begin nothing, so there is one end for each begin, however often the reply is moved.
    xpcTransactionBegin();
}

XpcReply::XpcReply(XpcReply&& other) noexcept
    : m_connection(std::move(other.m_connection)), m_id(other.m_id), m_selector(std::move(other.m_selector)), m_pending(other.m_pending)
{
    // Otherwise both objects would believe that they owe the answer, and the destructor of the
    // emptied one would send a refusal.
    other.m_pending = false;
}

XpcReply& XpcReply::operator=(XpcReply&& other) noexcept
{
    if (this != &other) {
        // The request this object still owed an answer is refused before its id is overwritten;
        // its client would otherwise wait for nothing.
        if (m_pending)
            finish(detail::kXpcErrorKey, Value(xpcRequestRefusedError("reply to " + m_selector + " dropped")));
        m_connection = std::move(other.m_connection);
        m_id = other.m_id;
        m_selector = std::move(other.m_selector);
        m_pending = other.m_pending;
        other.m_pending = false;
    }
    return *this;
}

// A handler that forgets its reply, or throws before using it, ends up here, and the client gets
// an error in place of silence.
XpcReply::~XpcReply()
{
    if (m_pending) {
        detail::xpcLog().error("reply to %{public}@ dropped without being sent", m_selector);
        finish(detail::kXpcErrorKey, Value(xpcRequestRefusedError("reply to " + m_selector + " dropped")));
    }
}

void XpcReply::operator()(Array values)
{
    // Also reached through an object that was moved from, since the move cleared its flag. The
    // values are discarded and the first answer stands.
    if (!m_pending) {
        detail::xpcLog().fault("reply to %{public}@ sent twice (or after being moved); ignored", m_selector);
        return;
    }
    finish(detail::kXpcReplyKey, Value(std::move(values)));
}

void XpcReply::finish(const char* key, const Value& answer)
{
    // Cleared first, so the destructor has nothing left to do. The transaction ends even if the
    // connection is gone, and not before the answer has been passed on.
    m_pending = false;
    if (auto connection = m_connection.lock())
        connection->sendToPeer(m_id, key, answer);
    xpcTransactionEnd();
}

// ---- XpcExportedObject ---------------------------------------------------------------------------

void XpcExportedObject::setHandler(std::string selector, Handler handler)
{
    // A second handler for the same selector replaces the first. The map has no lock, so handlers
    // should be in place before the object is exported.
    m_handlers[std::move(selector)] = std::move(handler);
}

const XpcExportedObject::Handler* XpcExportedObject::handler(std::string_view selector) const
{
    auto it = m_handlers.find(selector);
    // An empty function counts as no handler, so onRequest refuses the selector instead of calling
    // it. The pointer refers to the map's own element.
    return it == m_handlers.end() || !it->second ? nullptr : &it->second;
}

// ---- proxies -------------------------------------------------------------------------------------

void XpcRemoteProxy::send(std::string_view selector, Array args, XpcReplyBlock reply) const
{
    // The 0 asks submit for a new id. The returned transport is ignored, because the outcome comes
    // through the reply block.
    m_connection->submit(0, selector, std::move(args), std::move(reply), m_errorHandler);
}

Result<Array> XpcSynchronousProxy::send(std::string_view selector, Array args) const
{
    auto& state = *m_connection;
    // The queue delivers time-outs and the replies read by the event loop; blocking it while
    // waiting for one of them would never end. The error handler is therefore called right here,
    // on the caller's thread.
    if (state.queue.isCurrent()) {
        ErrorObject error = posixError(DarwinErrno::kEDEADLK, "synchronous request on the connection's own queue");
        detail::xpcLog().fault("%{public}@: %{public}@ sent synchronously from the connection's queue", state.serviceName, selector);
        if (m_errorHandler)
            m_errorHandler(error);
        return error;
    }
    struct Waiter {
        ipc::Connection::Waiter wait;
        std::optional<Result<Array>> result; // set before `wait` finishes
    };
    // Shared with the reply block, which may still be inside finish() on another thread when this
    // one wakes and returns.
    auto waiter = std::make_shared<Waiter>();

    // Armed before the request leaves, so that a peer that has seen the request implies a running timer.
    const std::uint64_t deadline = currentClock().monotonicNanos() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, m_timeout.count()));
    // Waiting on the transport lets this thread read the reply itself, with the socket taken before the
    // request leaves so that a quick reply finds it; without one (refused, not resumed, already
    // answered) the answer comes from the queue. It is looked up with the deadline, under one lock.
    std::shared_ptr<ipc::Connection> taken;
    const std::uint64_t id = state.addSyncDeadline(deadline, { std::string(selector), m_timeout }, &taken);
    ipc::Connection::ReadTurn turn = taken ? taken->takeReadTurn() : ipc::Connection::ReadTurn();
    auto transport = state.submit(id, selector, std::move(args), [waiter](Result<Array> reply) {
        // The result must be in place before finish(), as the waiting thread reads it as soon as
        // it wakes.
        waiter->result.emplace(std::move(reply));
        waiter->wait.finish();
    }, m_errorHandler);
    if (transport != taken)
        turn = ipc::Connection::ReadTurn(); // given back: the request went out elsewhere, or not at all
    // A null transport means a refused, kept or failed request. No socket can be read for it, so
    // this thread just sleeps until the queue runs the reply block.
    if (transport)
        transport->wait(waiter->wait, std::move(turn));
    else
        waiter->wait.wait();
    Result<Array> result = std::move(*waiter->result);
    state.removeSyncDeadline(deadline, id);
    return result;
}

// ---- XpcConnection -------------------------------------------------------------------------------

XpcConnection::XpcConnection(std::string machServiceName, std::uint64_t options)
    : m_state(std::make_shared<detail::XpcConnectionState>(false, std::move(machServiceName), options))
{
}

// Peer and identity are filled in before the transport starts, so that whoever decides on
// accepting the connection can already ask for them.
XpcConnection::XpcConnection(std::shared_ptr<ipc::Connection> accepted, std::string serviceName, std::weak_ptr<detail::XpcListenerState> listener)
    : m_state(std::make_shared<detail::XpcConnectionState>(true, std::move(serviceName), kXpcConnectionNoOptions))
{
    m_state->listener = std::move(listener);
    m_state->peer = accepted->peerCredentials();
    m_state->identity = accepted->peerIdentity();
    m_state->identityError = accepted->peerIdentityError();
    m_state->transport = std::move(accepted); // started once the delegate has accepted it
}

XpcConnection::~XpcConnection()
{
    // Only the listener side sends the notice: onRequest knows no such message and would take one
    // from a client for a malformed request.
    m_state->invalidateWith("connection released", m_state->listenerSide);
    // A client's handlers and reply blocks usually capture its owner: let the ones already due finish
    // before the owner goes. (Listener-side connections are released on the listener's queue, which
    // must not wait for a connection's queue.)
    if (!m_state->listenerSide && !m_state->queue.isCurrent())
        m_state->queue.sync([] { });
}

const std::string& XpcConnection::serviceName() const { return m_state->serviceName; }
const dispatch::Queue& XpcConnection::queue() const { return m_state->queue; }

void XpcConnection::setRemoteObjectInterface(XpcInterface interface)
{
    std::lock_guard lock(m_state->mutex);
    // The interface is replaced as a whole and never edited in place, so a check already under way
    // keeps using the one it picked up.
    m_state->remoteInterface = std::make_shared<const XpcInterface>(std::move(interface));
}

void XpcConnection::setExportedInterface(XpcInterface interface)
{
    std::lock_guard lock(m_state->mutex);
    m_state->exportedInterface = std::make_shared<const XpcInterface>(std::move(interface));
}

void XpcConnection::setExportedObject(std::shared_ptr<XpcExportedObject> object)
{
    std::lock_guard lock(m_state->mutex);
    // Once invalidated, the state takes no new object, since invalidateWith has already released
    // the old one and will not run again.
    if (!m_state->invalidated)
        m_state->exportedObject = std::move(object);
}

void XpcConnection::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->invalidated)
        m_state->interruptionHandler = std::move(handler);
}

void XpcConnection::setInvalidationHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_state->mutex);
    // A handler set after invalidation is discarded and never called, so it has to be set
    // beforehand to hear of the end.
    if (!m_state->invalidated)
        m_state->invalidationHandler = std::move(handler);
}

void XpcConnection::resume()
{
    // On the client this sends the kept requests; with none waiting, no transport is opened until
    // the first request. The listener side is started by startListenerSide instead, so the call
    // has no effect there.
    if (!m_state->listenerSide)
        m_state->flushUnsent();
}

void XpcConnection::invalidate() { m_state->invalidateWith("invalidated", m_state->listenerSide); }

bool XpcConnection::isInvalidated() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->invalidated;
}

// Unlike invalidate(), this sends no notice even from the listener side, so the client sees an
// interruption and may connect again.
void XpcConnection::abandon() { m_state->abandon(); }

XpcRemoteProxy XpcConnection::remoteObjectProxyWithErrorHandler(XpcErrorHandler handler)
{
    return XpcRemoteProxy(m_state, std::move(handler));
}

XpcSynchronousProxy XpcConnection::synchronousRemoteObjectProxyWithErrorHandler(XpcErrorHandler handler, std::chrono::nanoseconds timeout)
{
    return XpcSynchronousProxy(m_state, std::move(handler), timeout);
}

pid_t XpcConnection::processIdentifier() const
{
    std::lock_guard lock(m_state->mutex);
    // On the client side this is filled in when a transport opens, so it says nothing before the
    // first request has connected; after an interruption it still names the last peer.
    return m_state->peer.pid;
}

uid_t XpcConnection::effectiveUserIdentifier() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->peer.uid;
}

gid_t XpcConnection::effectiveGroupIdentifier() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->peer.gid;
}

const std::optional<ErrorObject>& XpcConnection::codeIdentityError() const
{
    return m_state->identityError;
}

const ipc::CodeIdentity& XpcConnection::codeIdentity() const
{
    // Set before the connection is handed out (listener side) or when it connects (client side).
    return m_state->identity;
}

} // namespace qsx
