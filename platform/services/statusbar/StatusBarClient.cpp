// The client of the menu bar's status-bar service: one connection per StatusBar, one standing fetch of
// clicks while it has items.
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/services/statusbar/StatusBarProtocol.h"
#include "platform/xpc/XpcCall.h"
#include "platform/xpc/XpcConnection.h"

#include <map>
#include <mutex>

namespace qsx::statusbar {

namespace {

// Made on first use and kept for the whole run, as a function-local static is initialised once
// even when threads race for it.
const Logger& log()
{
    static const Logger logger("com.qsx.platform.menubar", "client");
    return logger;
}

} // namespace

// Held by the bar and by each of its items, so an item may outlive the bar and still find a mutex
// to lock. The mutex guards connection, handlers and fetching, which change together.
struct StatusBar::State : std::enable_shared_from_this<StatusBar::State> {
    std::string serviceName;
    dispatch::Queue queue;
    std::mutex mutex;
    std::shared_ptr<XpcConnection> connection;
    std::map<std::int64_t, std::shared_ptr<ClickHandler>> handlers;
    bool fetching = false;

    std::shared_ptr<XpcConnection> connect()
    {
        std::lock_guard lock(mutex);
        if (connection && !connection->isInvalidated())
            return connection;
        // A menu bar that restarted knows nothing of the items of the old connection.
        handlers.clear();
        // The old connection's fetch may never be answered, and fetched() drops its reply anyway.
        // Left true, this flag would keep startFetchLocked() from ever fetching on the new
        // connection.
        fetching = false;
        connection = std::make_shared<XpcConnection>(serviceName, kXpcConnectionNoOptions);
        connection->setRemoteObjectInterface(StatusBarProtocol::interface());
        connection->resume();
        return connection;
    }

    // The caller holds the mutex. The flag keeps one call standing at a time; with no handlers the
    // loop stops, and the next statusItem() starts it again.
    void startFetchLocked()
    {
        if (fetching || !connection || handlers.empty())
            return;
        fetching = true;
        // The callback holds both weakly, so a call that waits long for a click does not itself
        // keep the state or the connection alive.
        std::weak_ptr<State> weak = weak_from_this();
        std::weak_ptr<XpcConnection> from = connection;
        xpc::call<NextClicksMethod>(*connection, [weak, from](Result<Array> reply) {
            if (auto self = weak.lock())
                self->fetched(from.lock(), std::move(reply));
        });
    }

    void fetched(const std::shared_ptr<XpcConnection>& from, Result<Array> reply)
    {
        std::lock_guard lock(mutex);
        // A late reply of a replaced or closed connection must not clear the flag, which now
        // belongs to the current connection's fetch.
        if (!from || from != connection)
            return;
        fetching = false;
        // No new fetch follows an error, which would otherwise repeat at once against a dead
        // connection; the next statusItem() begins one.
        if (!reply) {
            log().error("the menu bar went away: %{public}@", reply.error());
            return;
        }
        for (const Value& v : *reply) {
            auto click = decodeClick(v);
            if (!click)
                continue;
            auto it = handlers.find(click->item);
            // The item was removed while its click was on the way.
            if (it == handlers.end())
                continue;
            // Queued because the mutex is held here: a handler that adds or removes an item locks
            // it again. The block shares ownership of the handler, so one already queued still
            // runs after its item is gone.
            queue.async([handler = it->second, c = click->click] {
                if (*handler)
                    (*handler)(c);
            });
        }
        startFetchLocked();
    }

    void forget(std::int64_t id)
    {
        std::shared_ptr<XpcConnection> c;
        {
            std::lock_guard lock(mutex);
            // The id is already gone when connect() replaced the connection or the bar was
            // destroyed; there is then nothing to ask of the menu bar.
            if (!handlers.erase(id))
                return;
            c = connection;
        }
        if (c && !c->isInvalidated())
            xpc::call<RemoveItemMethod>(
                *c, [](Result<void>) {}, id);
    }
};

StatusBar::StatusBar(std::string serviceName, dispatch::Queue queue) : m_state(std::make_shared<State>())
{
    m_state->serviceName = serviceName.empty() ? std::string(kStatusBarServiceName) : std::move(serviceName);
    m_state->queue = std::move(queue);
}

StatusBar::~StatusBar()
{
    std::shared_ptr<XpcConnection> c;
    {
        std::lock_guard lock(m_state->mutex);
        // Moved out under the lock but invalidated outside it. Items that outlive the bar then get
        // ENOTCONN from setContents(), and their destructors send nothing.
        c = std::move(m_state->connection);
        m_state->handlers.clear();
    }
    // The menu bar drops every item of the connection as it ends.
    if (c)
        c->invalidate();
}

Result<std::unique_ptr<StatusItem>> StatusBar::statusItem(ClickHandler clicked)
{
    auto c = m_state->connect();
    QSX_TRY_ASSIGN(std::int64_t id, xpc::callSync<AddItemMethod>(*c));
    std::lock_guard lock(m_state->mutex);
    // The handler goes in before the fetch starts, since startFetchLocked() does nothing while the
    // map is empty.
    m_state->handlers[id] = std::make_shared<ClickHandler>(std::move(clicked));
    m_state->startFetchLocked();
    return std::unique_ptr<StatusItem>(new StatusItem(m_state, id));
}

StatusItem::~StatusItem() { m_state->forget(m_id); }

Result<void> StatusItem::setContents(const ItemContents& contents)
{
    std::shared_ptr<XpcConnection> c;
    {
        std::lock_guard lock(m_state->mutex);
        c = m_state->connection;
    }
    if (!c)
        return posixError(DarwinErrno::kENOTCONN, "the status bar is closed");
    return xpc::callSync<SetItemMethod>(*c, m_id, encodeContents(contents));
}

} // namespace qsx::statusbar
