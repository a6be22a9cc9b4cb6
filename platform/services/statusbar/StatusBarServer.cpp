/*
 * Keeps the status items of all connected programs in one locked table and serves it over the
 * connection protocol. Each accepted connection gets an Owner, whose key marks the items it adds;
 * changes and removals are checked against that key, and the end of the connection takes the
 * owner's items with it. A chosen entry travels the other way, from choose() into the owner's
 * mailbox, where the owner's standing poll picks it up. Changes are made under the state's mutex,
 * while logging, the change handler and the mailbox are used after it is released.
 */
#include "platform/services/statusbar/StatusBarServer.h"

#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/xpc/LongPollMailbox.h"
#include "platform/xpc/XpcService.h"

#include <map>
#include <mutex>

namespace qsx::statusbar {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.menubar", "statusbar");
    return logger;
}

// The log's form of a menu, so titles Open and Off with a separator between them, Off being
// disabled, give "Open | - | (Off)".
std::string menuText(const std::vector<MenuEntry>& menu)
{
    std::string out;
    for (const MenuEntry& e : menu) {
        if (!out.empty())
            out += " | ";
        out += e.separator ? std::string("-") : e.enabled ? e.title : "(" + e.title + ")";
    }
    return out;
}

// One connection of a program. A program with two connections is two owners, and neither can touch
// the other's items.
struct Owner {
    std::uint64_t key = 0;
    std::string name;
    std::shared_ptr<xpc::LongPollMailbox<Value>> clicks
        = std::make_shared<xpc::LongPollMailbox<Value>>(kClickOutboxLimit);
};

// The owner is held by key and not by pointer, so an item does not keep its owner's mailbox alive.
// Contents stay empty until the first successful set(), and shownItems() skips the item until
// then.
struct HostItem {
    std::uint64_t owner = 0;
    std::optional<ItemContents> contents;
};

} // namespace

struct StatusBarHost::State {
    mutable std::mutex mutex;
    std::map<std::int64_t, HostItem> items; // by id: the newest last
    std::map<std::uint64_t, std::shared_ptr<Owner>> owners;
    std::int64_t nextItem = 1;
    std::uint64_t nextOwner = 1;
    std::function<void()> changed;

    // Must be called without the mutex, which it takes itself. The handler is copied and run
    // unlocked, so it may call shownItems(); one replaced by setChangeHandler() at that moment can
    // still run once more.
    void notifyChanged()
    {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            handler = changed;
        }
        if (handler)
            handler();
    }

    std::shared_ptr<Owner> connect(std::string name)
    {
        std::lock_guard lock(mutex);
        auto owner = std::make_shared<Owner>();
        owner->key = nextOwner++;
        owner->name = std::move(name);
        owners[owner->key] = owner;
        return owner;
    }

    // Items and owner leave under one lock, so no reader sees this owner's items without their
    // owner. An owner that had no items causes neither a log line nor a change call.
    void disconnect(Owner& owner)
    {
        bool had = false;
        {
            std::lock_guard lock(mutex);
            for (auto it = items.begin(); it != items.end();) {
                if (it->second.owner == owner.key) {
                    had = true;
                    // erase() returns the next position; advancing the erased iterator instead
                    // would be undefined.
                    it = items.erase(it);
                } else {
                    ++it;
                }
            }
            owners.erase(owner.key);
        }
        // By now choose() can no longer look this owner up; a call that already did holds its own
        // reference to the mailbox's owner.
        owner.clicks->end();
        if (had) {
            log().log("status items of %{public}s removed: its connection ended", owner.name);
            notifyChanged();
        }
    }

    // Identifiers count up across all owners and are not used again while the host lives. The
    // change handler is not called, as an item without contents is not shown.
    std::int64_t add(const Owner& owner)
    {
        std::lock_guard lock(mutex);
        const std::int64_t id = nextItem++;
        items[id] = HostItem { owner.key, std::nullopt };
        return id;
    }

    Result<void> set(const Owner& owner, std::int64_t id, const Dictionary& wire)
    {
        // Decoded before the lock is taken and before the item is looked up, so unreadable
        // contents give EINVAL even for an identifier the caller does not own.
        auto contents = decodeContents(wire);
        if (!contents)
            return posixError(DarwinErrno::kEINVAL, "status item contents cannot be read");
        {
            std::lock_guard lock(mutex);
            auto it = items.find(id);
            // Another owner's item gets the same answer as one that does not exist.
            if (it == items.end() || it->second.owner != owner.key)
                return posixError(DarwinErrno::kENOENT, "no status item " + std::to_string(id) + " of this connection");
            // Copied, not moved, because the log line below still reads the contents.
            it->second.contents = *contents;
        }
        log().log("status item %lld of %{public}s shows %{public}s menu: %{public}s", static_cast<long long>(id),
            owner.name, contents->image.name, menuText(contents->menu));
        notifyChanged();
        return {};
    }

    Result<void> remove(const Owner& owner, std::int64_t id)
    {
        {
            std::lock_guard lock(mutex);
            auto it = items.find(id);
            if (it == items.end() || it->second.owner != owner.key)
                return posixError(DarwinErrno::kENOENT, "no status item " + std::to_string(id) + " of this connection");
            items.erase(it);
        }
        log().log("status item %lld of %{public}s removed", static_cast<long long>(id), owner.name);
        notifyChanged();
        return {};
    }
};

StatusBarHost::StatusBarHost() : m_state(std::make_shared<State>()) { }

StatusBarHost::~StatusBarHost() = default;

std::vector<StatusBarHost::Item> StatusBarHost::shownItems() const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<Item> out;
    // Identifiers only grow, so walking the map backwards gives the newest first: items 1, 2 and 3
    // come out as 3, 2, 1. New contents keep the identifier and so the place.
    for (auto it = m_state->items.rbegin(); it != m_state->items.rend(); ++it) {
        if (!it->second.contents)
            continue;
        auto owner = m_state->owners.find(it->second.owner);
        out.push_back(Item {
            it->first, owner == m_state->owners.end() ? std::string() : owner->second->name, *it->second.contents });
    }
    return out;
}

bool StatusBarHost::choose(std::int64_t id, std::size_t index)
{
    std::shared_ptr<Owner> owner;
    MenuEntry entry;
    {
        std::lock_guard lock(m_state->mutex);
        auto it = m_state->items.find(id);
        // The index is checked against the menu held now, which may have been replaced since it
        // was drawn.
        if (it == m_state->items.end() || !it->second.contents || index >= it->second.contents->menu.size())
            return false;
        // Entry and owner are copied out, so both stay valid after the lock is released even if
        // the item is removed meanwhile.
        entry = it->second.contents->menu[index];
        auto o = m_state->owners.find(it->second.owner);
        if (o == m_state->owners.end() || entry.separator || !entry.enabled)
            return false;
        owner = o->second;
    }
    log().log("status item %lld entry %zu chosen: %{public}s", static_cast<long long>(id), index, entry.title);
    // Posting only leaves the click in the mailbox; the true returned below does not mean that the
    // owner has received it.
    owner->clicks->post(encodeClick(ItemClick { id, MenuClick { index, entry.tag } }));
    return true;
}

void StatusBarHost::setChangeHandler(std::function<void()> changed)
{
    std::lock_guard lock(m_state->mutex);
    m_state->changed = std::move(changed);
}

struct StatusBarServer::Listener {
    using Service = xpc::ServiceListener<StatusBarProtocol, Owner>;
    std::unique_ptr<Service> service;

    static std::shared_ptr<Owner> accept(
        const std::shared_ptr<StatusBarHost::State>& state, const xpc::PeerAudit& audit)
    {
        const std::string pid = "pid " + std::to_string(audit.pid);
        // An identifier com.example.app with process 512 gives "com.example.app (pid 512)";
        // without an identifier it is "pid 512".
        return state->connect(audit.identity.identifier.empty() ? pid : audit.identity.identifier + " (" + pid + ")");
    }

    // Sets up the calls of one connection. Each handler captures that connection's owner, so a
    // caller's identity comes from its connection and not from anything it sends.
    static void bind(const std::shared_ptr<StatusBarHost::State>& state, xpc::Exports<StatusBarProtocol>& exports,
        const std::shared_ptr<Owner>& owner)
    {
        std::weak_ptr<StatusBarHost::State> weak = state;
        // Runs a call on the state if it still exists, else answers ESHUTDOWN. The return type is
        // spelled out because the error and the call's result have different types, which a
        // deduced return type would not accept.
        auto withState = [weak](auto call) -> decltype(call(std::declval<StatusBarHost::State&>())) {
            auto s = weak.lock();
            if (!s)
                return posixError(DarwinErrno::kESHUTDOWN, "the menu bar is stopping");
            return call(*s);
        };
        exports.on<AddItemMethod>([withState, owner](xpc::Responder<AddItemMethod> reply) {
            reply.send(withState([&](StatusBarHost::State& s) -> Result<std::int64_t> { return s.add(*owner); }));
        });
        exports.on<SetItemMethod>(
            [withState, owner](std::int64_t id, Dictionary contents, xpc::Responder<SetItemMethod> reply) {
                reply.send(withState([&](StatusBarHost::State& s) { return s.set(*owner, id, contents); }));
            });
        exports.on<RemoveItemMethod>([withState, owner](std::int64_t id, xpc::Responder<RemoveItemMethod> reply) {
            reply.send(withState([&](StatusBarHost::State& s) { return s.remove(*owner, id); }));
        });
        exports.on<NextClicksMethod>([owner](xpc::Responder<NextClicksMethod> reply) {
            // The responder must outlive this handler, since the poll may be answered much later.
            // The shared pointer also keeps the callback copyable.
            auto shared = std::make_shared<xpc::Responder<NextClicksMethod>>(std::move(reply));
            owner->clicks->poll([shared](std::vector<Value> clicks, bool) {
                (*shared)(Array(std::make_move_iterator(clicks.begin()), std::make_move_iterator(clicks.end())));
            });
        });
    }

    // `where` is either the connection options, for a service looked up by name, or the listening
    // socket; the service's constructor tells them apart by type.
    template<typename Where>
    Listener(const std::shared_ptr<StatusBarHost>& host, std::string name, Where where)
    {
        auto state = host->state();
        std::weak_ptr<StatusBarHost::State> weak = state;
        service = std::make_unique<Service>(
            name.empty() ? std::string(kStatusBarServiceName) : std::move(name), std::move(where),
            [state](const xpc::PeerAudit& audit) { return accept(state, audit); },
            [state](xpc::Exports<StatusBarProtocol>& exports, const std::shared_ptr<Owner>& owner) {
                bind(state, exports, owner);
            },
            [weak](Owner& owner) {
                // Runs when a connection ends; if the state is already gone there are no items
                // left to remove.
                if (auto s = weak.lock())
                    s->disconnect(owner);
            });
    }
};

StatusBarServer::StatusBarServer(std::shared_ptr<StatusBarHost> host, std::string serviceName)
    : m_listener(std::make_unique<Listener>(host, std::move(serviceName), std::uint64_t(kXpcConnectionNoOptions)))
{
}

StatusBarServer::StatusBarServer(
    std::shared_ptr<StatusBarHost> host, std::string serviceName, FileDescriptor listeningSocket)
    : m_listener(std::make_unique<Listener>(host, std::move(serviceName), std::move(listeningSocket)))
{
}

StatusBarServer::~StatusBarServer() = default;

Result<void> StatusBarServer::resume() { return m_listener->service->resume(); }

} // namespace qsx::statusbar
