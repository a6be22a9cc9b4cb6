#pragma once
// Shared state of connections and listeners; private to this library.
#include "platform/core/Log.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcListener.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qsx::detail {

inline const Logger& xpcLog()
{
    static const Logger log("com.qsx.platform.xpc", "connection");
    return log;
}

// Message keys on the wire.
inline constexpr const char* kXpcIdKey = "id";
inline constexpr const char* kXpcSelectorKey = "selector";
inline constexpr const char* kXpcArgsKey = "args";
inline constexpr const char* kXpcReplyKey = "reply";
inline constexpr const char* kXpcErrorKey = "error";
inline constexpr const char* kXpcInvalidateKey = "invalidate";

struct XpcPending {
    std::string selector;
    XpcReplyBlock reply;
    XpcErrorHandler errorHandler;
    std::uint64_t generation = 0; // the transport it went out on; 0 while it waits for resume()
};

struct XpcConnectionState : std::enable_shared_from_this<XpcConnectionState> {
    XpcConnectionState(bool listenerSide, std::string serviceName, std::uint64_t options);

    const bool listenerSide;
    const std::string serviceName;
    const std::uint64_t options;
    const dispatch::Queue queue;

    mutable std::mutex mutex;
    bool resumed = false;
    bool invalidated = false;
    std::shared_ptr<ipc::Connection> transport;
    std::uint64_t generation = 0;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, XpcPending> pending;
    std::vector<std::pair<std::uint64_t, Value>> unsent; // requests made before resume(), in order
    // Shared, so that each message takes the table without copying it.
    std::shared_ptr<const XpcInterface> remoteInterface;
    std::shared_ptr<const XpcInterface> exportedInterface;
    std::shared_ptr<XpcExportedObject> exportedObject;
    std::function<void()> interruptionHandler;
    std::function<void()> invalidationHandler;
    std::weak_ptr<XpcListenerState> listener;
    ipc::PeerCredentials peer;
    ipc::CodeIdentity identity;
    std::optional<ErrorObject> identityError;
    // Synchronous requests waiting: (deadline on the current clock's monotonic line, id) -> what the
    // time-out's error names. One timer per connection serves them all.
    struct SyncRequest {
        std::string selector;
        std::chrono::nanoseconds timeout;
    };
    std::map<std::pair<std::uint64_t, std::uint64_t>, SyncRequest> syncDeadlines;
    std::unique_ptr<dispatch::TimerSource> syncTimer;
    std::uint64_t syncTimerArmedFor = 0; // 0: not armed

    // Client side.
    // Sends request `id` (0: the next free one). Returns the transport it went out on while it is
    // still waiting for its answer there, so that a synchronous caller can wait on it; null when it
    // did not go out (refused, not resumed, could not be encoded or connected).
    std::shared_ptr<ipc::Connection> submit(std::uint64_t id, std::string_view selector, Array args, XpcReplyBlock reply,
        XpcErrorHandler errorHandler);
    void flushUnsent();
    void failPending(std::uint64_t id, const ErrorObject& error); // on the queue
    // Reserves the id of a synchronous request and records its deadline; with `transportNow`, also
    // tells the transport requests go out on now, if connected (client side).
    std::uint64_t addSyncDeadline(std::uint64_t deadline, SyncRequest request, std::shared_ptr<ipc::Connection>* transportNow = nullptr);
    void removeSyncDeadline(std::uint64_t deadline, std::uint64_t id);
    void onSyncTimer(); // on the queue
    void onReply(std::uint64_t generation, Value message);
    void onClientClose(std::uint64_t generation, const ipc::CloseEvent& event);

    // Listener side.
    void startListenerSide(std::shared_ptr<ipc::Connection> accepted);
    void onRequest(Value message);
    // Sends the answer {"id": id, key: answer} (key: kXpcReplyKey or kXpcErrorKey); a reply that cannot
    // be encoded is answered with the encoder's error instead.
    void sendToPeer(std::uint64_t id, const char* key, const Value& answer);
    void replyWithError(std::uint64_t id, const ErrorObject& error);

    // Both. `notifyPeer`: send the invalidation notice first (listener side only).
    void invalidateWith(const std::string& reason, bool notifyPeer);
    void abandon();

private:
    std::shared_ptr<ipc::Connection> currentTransportLocked() const;
    // Sends request `id`; the transport it went out on while it waits there for its answer, or null.
    std::shared_ptr<ipc::Connection> transmitLocked(std::unique_lock<std::mutex>& lock, std::uint64_t id,
        const Result<EncodedEnvelope>& envelope);
    void startTransportLocked(std::shared_ptr<ipc::Connection> transport, bool client);
};

void xpcDeliver(const XpcPending& pending, Result<Array> result);

struct XpcListenerState : std::enable_shared_from_this<XpcListenerState> {
    explicit XpcListenerState(std::string serviceName);

    const std::string serviceName;
    const dispatch::Queue queue;
    std::shared_ptr<ipc::Listener> listener;
    std::optional<ErrorObject> bindError;

    mutable std::mutex mutex;
    XpcListenerDelegate* delegate = nullptr;
    bool resumed = false;
    bool invalidated = false;
    std::map<const XpcConnectionState*, std::shared_ptr<XpcConnection>> connections;

    void accept(std::shared_ptr<ipc::Connection> connection); // on the queue
    // Drops `connection` if it is still the one held under its address (a refused connection's
    // state may be gone, and its address reused by the next one, before this runs).
    void forget(std::weak_ptr<XpcConnectionState> connection);
};

} // namespace qsx::detail
