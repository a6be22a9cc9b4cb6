#pragma once
// The process's connection to the kernel's user-client bridge (private to this library).
//
// One session per process and per kernel: made on first use, replaced when the kernel went away or
// the socket's path changed (tests start one kernel after another), and
// made afresh in a forked child (the parent's session, with its event-loop threads, does not exist
// there, so the child leaves it alone). A request blocks its caller until its reply comes; replies come
// in any order, so threads may call at once. Matched events go to the notification registered under
// the id of the request that armed it.
#include "platform/ipc/Connection.h"
#include "platform/kernel/userclient/BridgeProtocol.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qsx::iokit {

// Where the kernel's socket is (see IOKitLib.h); an error when no path can be made.
Result<std::string> kernelSocketPath();

class KernelSession : public std::enable_shared_from_this<KernelSession> {
public:
    using EventHandler = std::function<void(const std::vector<bridge::EntryID>&)>;

    // The session of this process, connected; nullptr when no kernel answers at the socket.
    static std::shared_ptr<KernelSession> shared();

    ~KernelSession();

    // Sends `body` and waits for its reply; nullopt when the kernel went away first.
    std::optional<bridge::Reply> request(bridge::RequestBody body);
    // As request(), for a notification: `onEvent` receives its later services (on the session's
    // queue) from before the request is sent until unregisterNotification.
    std::optional<bridge::Reply> requestNotification(bridge::NotifyRequest body, EventHandler onEvent, std::uint64_t& id);
    void unregisterNotification(std::uint64_t id);
    // What the user client of `connection` sends on its own goes to `handler` (on the session's
    // queue); a null handler stops it.
    using AsyncHandler = std::function<void(const Value&)>;
    void setAsyncHandler(std::uint64_t connection, AsyncHandler handler);

    bool isClosed() const;

private:
    struct Pending {
        std::optional<bridge::Reply> reply;
        bool done = false;
    };

    KernelSession(std::shared_ptr<ipc::Connection> connection, std::string path);
    static std::shared_ptr<KernelSession> connect(const std::string& path);
    void receive(const Value& message);
    void closed();
    std::optional<bridge::Reply> send(std::uint64_t id, bridge::RequestBody body);

    std::shared_ptr<ipc::Connection> m_connection;
    const std::string m_path; // the socket it reached
    mutable std::mutex m_mutex;
    std::condition_variable m_replied;
    std::uint64_t m_nextId = 1;
    bool m_closed = false;
    std::map<std::uint64_t, Pending> m_pending;
    std::map<std::uint64_t, EventHandler> m_notifications;
    std::map<std::uint64_t, AsyncHandler> m_asyncHandlers; // by connection
};

} // namespace qsx::iokit
