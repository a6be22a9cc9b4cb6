// The notify backend of a process inside the machine: registrations are kept here and mirrored at the
// notify service, which pushes posts back as the answer to a standing fetch request.
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/services/notify/NotifyBackend.h"
#include "platform/services/notify/NotifyProtocol.h"
#include "platform/xpc/XpcCall.h"

#include <atomic>
#include <map>
#include <mutex>

namespace qsx::notify {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.notify", "client");
    return logger;
}

// Must be owned by a shared_ptr, as startFetchLocked() uses weak_from_this(). m_mutex guards the
// connection, the fetch flag, the token counter and the registrations. Synchronous calls to the
// service are made without it, so a slow service does not hold up cancel() or incoming posts.
class NotifyClient : public NotifyBackend, public std::enable_shared_from_this<NotifyClient> {
public:
    explicit NotifyClient(std::string serviceName) : m_serviceName(std::move(serviceName)) { }

    ~NotifyClient() override
    {
        std::shared_ptr<XpcConnection> c;
        {
            // The connection is taken out under the lock but invalidated after it is released, so
            // nothing that invalidation sets off has to wait for m_mutex.
            std::lock_guard lock(m_mutex);
            c = std::move(m_connection);
        }
        if (c)
            c->invalidate();
    }

    std::uint32_t post(std::string_view name) override
    {
        if (!isValidName(name))
            return NOTIFY_STATUS_INVALID_NAME;
        auto c = connection();
        return statusOf(xpc::callSync<PostMethod>(*c, std::string(name)));
    }

    std::uint32_t registerDispatch(std::string_view name, int* outToken, dispatch::Queue queue, NotifyHandler handler) override
    {
        if (const std::uint32_t rejected = checkRegistration(name, outToken, queue, handler); rejected != NOTIFY_STATUS_OK)
            return rejected;
        auto c = connection();
        // The service must confirm the name before anything is stored here: on failure there is no
        // registration to undo and *outToken stays untouched.
        const std::uint32_t status = statusOf(xpc::callSync<RegisterMethod>(*c, std::string(name)));
        if (status != NOTIFY_STATUS_OK)
            return status;
        std::unique_lock lock(m_mutex);
        // The token is stored in *outToken before the lock is released. fetched() needs the same
        // lock to find this registration, so the handler cannot be queued before the caller's
        // token is set.
        const int token = m_nextToken++;
        m_registrations.emplace(token,
            Registration { std::string(name), std::move(queue), std::make_shared<NotifyHandler>(std::move(handler)),
                           std::make_shared<std::atomic<bool>>(true) });
        *outToken = token;
        // connection() may have run on another thread between the confirmed call and this lock. It
        // resent only the registrations it found in the map, and this one was not there yet.
        if (m_connection && c != m_connection) // replaced meanwhile: it has not heard of this name yet
            xpc::call<RegisterMethod>(*m_connection, [](Result<void>) { }, std::string(name));
        startFetchLocked(lock);
        return NOTIFY_STATUS_OK;
    }

    // The token is cancelled locally at once; the service is told without waiting, and its answer
    // is ignored. The service counts subscriptions, so one cancel per token leaves other tokens of
    // the same name subscribed.
    std::uint32_t cancel(int token) override
    {
        std::shared_ptr<XpcConnection> c;
        std::string name;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_registrations.find(token);
            if (it == m_registrations.end())
                return NOTIFY_STATUS_INVALID_TOKEN;
            // Runs already queued share this flag and check it first, so they skip the handler
            // unless they are past the check. Erasing the entry alone would not stop them.
            it->second.active->store(false);
            name = it->second.name;
            m_registrations.erase(it);
            c = m_connection;
        }
        if (c)
            xpc::call<CancelMethod>(*c, [](Result<void>) { }, name);
        return NOTIFY_STATUS_OK;
    }

private:
    struct Registration {
        std::string name;
        dispatch::Queue queue;
        std::shared_ptr<NotifyHandler> handler;
        // Shared with each queued run, so both the handler and this flag outlive the erased
        // registration.
        std::shared_ptr<std::atomic<bool>> active;
    };

    // The live connection; a new one when there is none or it became invalid, with every registration
    // sent again on it.
    std::shared_ptr<XpcConnection> connection()
    {
        std::unique_lock lock(m_mutex);
        if (m_connection && !m_connection->isInvalidated())
            return m_connection;
        auto c = std::make_shared<XpcConnection>(m_serviceName, kXpcConnectionPrivileged);
        c->setRemoteObjectInterface(NotifyProtocol::interface());
        c->resume();
        m_connection = c;
        // A fetch still pending belonged to the old connection. Without this reset
        // startFetchLocked() would take it for a live one and no posts would arrive on the new
        // connection.
        m_fetching = false;
        resubscribeLocked(lock);
        return c;
    }

    // Sends one register per token, not per distinct name, so the service's count matches the
    // cancels that will follow: two tokens for "a" send "a" twice.
    void resubscribeLocked(std::unique_lock<std::mutex>& lock)
    {
        if (m_registrations.empty())
            return;
        for (auto& [token, reg] : m_registrations)
            xpc::call<RegisterMethod>(*m_connection, [](Result<void>) { }, reg.name);
        startFetchLocked(lock);
    }

    // Keeps at most one fetch outstanding per connection. The unused parameter makes callers show
    // that they hold the lock. The reply must not run inside this call, because fetched() locks
    // m_mutex itself.
    void startFetchLocked(std::unique_lock<std::mutex>&)
    {
        if (m_fetching || !m_connection)
            return;
        m_fetching = true;
        // Weak references, so that a request which may stay unanswered for long keeps neither the
        // client nor its connection alive.
        std::weak_ptr<NotifyClient> weak = weak_from_this();
        std::weak_ptr<XpcConnection> weakConnection = m_connection;
        xpc::call<NextNotificationsMethod>(*m_connection, [weak, weakConnection](Result<Array> reply) {
            if (auto self = weak.lock())
                self->fetched(weakConnection.lock(), std::move(reply));
        });
    }

    void fetched(const std::shared_ptr<XpcConnection>& from, Result<Array> reply)
    {
        std::unique_lock lock(m_mutex);
        // Returns before touching m_fetching, which now describes the fetch on the newer
        // connection.
        if (!from || from != m_connection)
            return; // an answer on a connection this client has since replaced
        m_fetching = false;
        if (!reply) {
            if (isError(reply.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::XPCConnectionInterrupted))) {
                // The service restarted: it knows nothing of us any more.
                log().info("notify service interrupted; registering %zu names again", m_registrations.size());
                resubscribeLocked(lock);
            } else {
                // No new fetch is made here, which avoids a loop of failing requests. The next
                // post or registration calls connection(), which replaces an invalidated
                // connection.
                log().error("notify service unavailable: %{public}@", reply.error());
            }
            return;
        }
        {
            for (const Value& n : *reply) {
                if (!n.string())
                    continue;
                // Runs are queued while the lock is held, in reply order. For a reply of "a", "b"
                // with tokens 1 and 2 on "a", token 1 is queued, then token 2, and "b" is passed
                // over.
                for (auto& [token, reg] : m_registrations)
                    if (reg.name == *n.string())
                        reg.queue.async([token = token, handler = reg.handler, active = reg.active] {
                            if (active->load())
                                (*handler)(token);
                        });
            }
        }
        // With no registrations left the polling stops; the next registerDispatch() starts it
        // again.
        if (!m_registrations.empty())
            startFetchLocked(lock);
    }

    const std::string m_serviceName;
    std::mutex m_mutex;
    std::shared_ptr<XpcConnection> m_connection;
    bool m_fetching = false;
    int m_nextToken = 1;
    std::map<int, Registration> m_registrations;
};

} // namespace

std::shared_ptr<NotifyBackend> makeNotifyClient(std::string serviceName)
{
    return std::make_shared<NotifyClient>(serviceName.empty() ? std::string(kNotifyServiceName) : std::move(serviceName));
}

} // namespace qsx::notify
