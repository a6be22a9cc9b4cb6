/*
 * Serves the kernel's services to user processes over a socket. Each accepted connection gets a
 * Client with its own thread and one queue, into which the connection's handlers, matching
 * notifications and async sinks put their work; Client::serve takes the items one by one and does
 * the lookups, calls and sends. The tables of user clients and notifications therefore need no
 * lock, as just that thread touches them, while `lock` covers the queue and the two flags. A
 * Client ends when its peer goes or stop() is called: serve() then takes down notifications and
 * user clients, and the thread is joined before the Client is dropped.
 */
#include "platform/kernel/userclient/UserClientBridge.h"

#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/ipc/Connection.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/Threads.h"
#include "platform/kernel/libkern/ValueConversion.h"
#include "platform/kernel/userclient/BridgeProtocol.h"
#include "platform/kernel/userclient/IOUserClient.h"

#include <cerrno>
#include <deque>
#include <sys/stat.h>
#include <map>
#include <set>
#include <variant>

namespace qsx::kernel {

namespace {

const Logger& bridgeLog()
{
    static const Logger log("com.qsx.platform.kernel", "userclient");
    return log;
}

// A service a client's notification found, queued for the client's thread.
struct Found {
    std::uint64_t notification = 0;
    bridge::EntryID entry = 0;
};

using Work = std::variant<bridge::Request, bridge::RefusedRequest, Found, bridge::AsyncEvent>;

// One armed notification of a client, stored under the id of the request that asked for it. The
// notifier stays armed until remove() is called, which must happen before the entry is erased.
struct Notification {
    IONotifier* notifier = nullptr;
    // Entry ids this notification has already told the process about, whether in its first reply
    // or as an event; each is sent once.
    std::set<bridge::EntryID> reported;
};

const OSSymbol* notificationType(const std::string& name)
{
    if (name == bridge::kMatchedNotification)
        return gIOMatchedNotification;
    if (name == bridge::kFirstMatchNotification)
        return gIOFirstMatchNotification;
    if (name == bridge::kPublishNotification)
        return gIOPublishNotification;
    if (name == bridge::kFirstPublishNotification)
        return gIOFirstPublishNotification;
    if (name == bridge::kTerminatedNotification)
        return gIOTerminatedNotification;
    return nullptr;
}

// The matching dictionary of a request as a kernel dictionary (retained), or null.
OSDictionary* kernelDictionary(const Dictionary& matching)
{
    // fromValue hands over an object that this function owns. It goes on to the caller if it is a
    // dictionary and is released otherwise.
    OSObject* object = fromValue(Value(matching));
    OSDictionary* dictionary = OSDynamicCast(OSDictionary, object);
    if (!dictionary && object)
        object->release();
    return dictionary;
}

// A null iterator counts as an empty one, and objects that are not registry entries are skipped.
// The iterator remains the caller's to release.
std::vector<bridge::EntryID> entriesOf(OSIterator* iterator)
{
    std::vector<bridge::EntryID> ids;
    if (!iterator)
        return ids;
    while (OSObject* object = iterator->getNextObject())
        if (auto* entry = OSDynamicCast(IORegistryEntry, object))
            ids.push_back(entry->getRegistryEntryID());
    return ids;
}

} // namespace

// One process's connection to the kernel. Other threads may use push(), end() and isFinished(),
// which take the lock; the request handlers below belong to the thread running serve().
struct UserClientBridge::Client {
    std::shared_ptr<ipc::Connection> connection;
    task* owner = nullptr; // kept by the bridge: a driver may hold a user client beyond the connection

    IOLock* lock = IOLockAlloc();
    std::deque<Work> queue; // under lock
    bool ended = false;     // under lock: the peer is gone or the bridge stops
    bool finished = false;  // under lock: the thread has cleaned up
    KernelThread thread;

    // The thread's own state.
    std::map<std::uint64_t, IOUserClient*> userClients;
    // Counts up and is not reset, so the id of a closed connection is not given to a later one and
    // an event still queued for the old id cannot reach the wrong connection.
    std::uint64_t nextConnection = 1;
    std::map<std::uint64_t, Notification> notifications;

    ~Client() { IOLockFree(lock); }

    void push(Work work)
    {
        // Callable from any thread. Work that comes after end() is dropped, since serve() will not
        // look at the queue again.
        IOLockLock(lock);
        if (!ended) {
            queue.push_back(std::move(work));
            IOLockWakeup(lock, &queue, false);
        }
        IOLockUnlock(lock);
    }

    void end()
    {
        IOLockLock(lock);
        ended = true;
        // Wakes serve() even with an empty queue; otherwise it would sleep on and the join in
        // stop() would not return.
        IOLockWakeup(lock, &queue, false);
        IOLockUnlock(lock);
    }

    bool isFinished()
    {
        IOLockLock(lock);
        const bool done = finished;
        IOLockUnlock(lock);
        return done;
    }

    void serve();
    void send(const Value& message) { (void)connection->send(message); }
    void reply(std::uint64_t id, IOReturn status, Dictionary results = {})
    {
        send(bridge::encodeReply(bridge::Reply { id, status, std::move(results) }));
    }
    void handle(const bridge::Request& request);
    void found(const Found& found);
    void match(std::uint64_t id, const bridge::MatchRequest& r);
    void properties(std::uint64_t id, const bridge::PropertiesRequest& r);
    void entry(std::uint64_t id, const bridge::EntryRequest& r);
    void notify(std::uint64_t id, const bridge::NotifyRequest& r);
    void cancel(std::uint64_t id, const bridge::CancelRequest& r);
    void open(std::uint64_t id, const bridge::OpenRequest& r);
    void call(std::uint64_t id, const bridge::CallRequest& r);
    void close(std::uint64_t id, const bridge::CloseRequest& r);

    // Runs on the thread that publishes or terminates the service, so it does no more than queue
    // the find: the notification table belongs to the client's thread. `refCon` is the
    // notification's id carried as a pointer value, not an address.
    static bool onMatched(void* target, void* refCon, IOService* newService, IONotifier*)
    {
        auto* client = static_cast<Client*>(target);
        if (newService)
            client->push(Found { reinterpret_cast<std::uintptr_t>(refCon), newService->getRegistryEntryID() });
        return true;
    }
};

void UserClientBridge::Client::serve()
{
    for (;;) {
        IOLockLock(lock);
        // Checked again after every wakeup, as a wakeup alone does not promise that there is work.
        while (queue.empty() && !ended)
            IOLockSleep(lock, &queue, THREAD_UNINT);
        // Tested before the queue, so an end overtakes work that is already waiting.
        if (ended) {
            // What the process asked for and did not wait to see answered is not done.
            queue.clear();
            IOLockUnlock(lock);
            break;
        }
        Work work = std::move(queue.front());
        queue.pop_front();
        // Released before the work is done, because the work may queue more: a user client that
        // sends an async event during externalMethod comes back to push() on this very thread.
        IOLockUnlock(lock);

        if (auto* request = std::get_if<bridge::Request>(&work))
            handle(*request);
        else if (auto* refused = std::get_if<bridge::RefusedRequest>(&work))
            reply(refused->id, refused->refusal.status);
        else if (auto* event = std::get_if<bridge::AsyncEvent>(&work)) {
            // Only for a connection the process still has.
            if (userClients.count(event->connection))
                send(bridge::encodeAsyncEvent(*event));
        } else
            found(std::get<Found>(work));
    }
    // Removed first, so that no handler queues anything for a client that is going away.
    for (auto& [id, notification] : notifications)
        notification.notifier->remove();
    notifications.clear();
    // The sink goes first because it captures this Client by plain pointer, and clearing it waits
    // for a send in progress. Then the user client learns that its process died, and the reference
    // obtained in open() is dropped.
    for (auto& [id, client] : userClients) {
        client->setAsyncSink(nullptr);
        client->clientDied();
        client->release();
    }
    userClients.clear();
    IOLockLock(lock);
    // Set as the very last step, so whoever sees isFinished() return true can join the thread with
    // next to no wait.
    finished = true;
    IOLockUnlock(lock);
}

void UserClientBridge::Client::handle(const bridge::Request& request)
{
    const std::uint64_t id = request.id;
    // The last branch takes whatever type is left, which is CloseRequest. A new kind of request
    // needs its own branch ahead of it.
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, bridge::MatchRequest>)
                match(id, body);
            else if constexpr (std::is_same_v<T, bridge::PropertiesRequest>)
                properties(id, body);
            else if constexpr (std::is_same_v<T, bridge::EntryRequest>)
                entry(id, body);
            else if constexpr (std::is_same_v<T, bridge::NotifyRequest>)
                notify(id, body);
            else if constexpr (std::is_same_v<T, bridge::CancelRequest>)
                cancel(id, body);
            else if constexpr (std::is_same_v<T, bridge::OpenRequest>)
                open(id, body);
            else if constexpr (std::is_same_v<T, bridge::CallRequest>)
                call(id, body);
            else
                close(id, body);
        },
        request.body);
}

void UserClientBridge::Client::match(std::uint64_t id, const bridge::MatchRequest& r)
{
    Held<OSDictionary> matching(kernelDictionary(r.matching));
    if (!matching)
        return reply(id, kIOReturnBadArgument);
    Held<OSIterator> services(IOService::getMatchingServices(matching.object));
    // No match is not an error: the reply is a success with an empty list.
    reply(id, kIOReturnSuccess, { { "entries", bridge::encodeEntryList(entriesOf(services.object)) } });
}

void UserClientBridge::Client::properties(std::uint64_t id, const bridge::PropertiesRequest& r)
{
    Held<IORegistryEntry> entry(IORegistryEntry::fromRegistryEntryID(r.entry));
    if (!entry)
        return reply(id, kIOReturnNotFound);
    // With a key, the reply holds that one property, and a missing one is a success without
    // "value". Without a key, it holds the whole dictionary.
    if (r.key) {
        Held<OSObject> value(entry->copyProperty(r.key->c_str()));
        Dictionary results;
        if (value) {
            // A value with no user-space form (a service held as a property) reads as absent.
            if (auto converted = toValue(value.object))
                results["value"] = std::move(*converted);
        }
        return reply(id, kIOReturnSuccess, std::move(results));
    }
    Held<OSDictionary> all(entry->dictionaryWithProperties());
    // A dictionary that is missing or cannot be converted is sent as an empty one, so "properties"
    // is present in every successful reply.
    auto converted = all ? toValue(all.object) : std::optional<Value>(Value(Dictionary {}));
    reply(id, kIOReturnSuccess, { { "properties", converted ? *converted : Value(Dictionary {}) } });
}

void UserClientBridge::Client::entry(std::uint64_t id, const bridge::EntryRequest& r)
{
    Held<IORegistryEntry> entry(IORegistryEntry::fromRegistryEntryID(r.entry));
    if (!entry)
        return reply(id, kIOReturnNotFound);
    Dictionary results {
        { "class", Value(entry->getMetaClass()->getClassName()) },
        { "name", Value(entry->getName(gIOServicePlane)) },
    };
    // An entry without a parent in the service plane gets no "parent" key, rather than an id of 0.
    if (IORegistryEntry* parent = entry->getParentEntry(gIOServicePlane))
        results["parent"] = Value(static_cast<unsigned long long>(parent->getRegistryEntryID()));
    Held<OSIterator> children(entry->getChildIterator(gIOServicePlane));
    results["children"] = bridge::encodeEntryList(entriesOf(children.object));
    reply(id, kIOReturnSuccess, std::move(results));
}

void UserClientBridge::Client::notify(std::uint64_t id, const bridge::NotifyRequest& r)
{
    const OSSymbol* type = notificationType(r.type);
    if (!type)
        return reply(id, kIOReturnUnsupported);
    // The request's id becomes the notification's id. Reusing one still armed would overwrite its
    // notifier, which could then no longer be removed.
    if (notifications.count(id))
        return reply(id, kIOReturnBadArgument);
    Held<OSDictionary> matching(kernelDictionary(r.matching));
    if (!matching)
        return reply(id, kIOReturnBadArgument);
    // Armed before the services that match now are listed, so none published in between is missed;
    // a service both listed and found by the handler is sent once.
    IONotifier* notifier = IOService::addMatchingNotification(type, matching.object, &Client::onMatched, this,
        reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
    if (!notifier)
        return reply(id, kIOReturnError);
    Notification& notification = notifications[id];
    notification.notifier = notifier;
    std::vector<bridge::EntryID> existing;
    // A termination notification starts with an empty list: the services matching now have not
    // gone away, and their ids must stay unreported so that their end can still be sent.
    if (type != gIOTerminatedNotification) {
        Held<OSIterator> services(IOService::getMatchingServices(matching.object));
        existing = entriesOf(services.object);
    }
    // Finds queued since the notifier was armed wait until this function returns, as they are
    // handled by this same thread, so they meet the filled set. If entry 42 is published in
    // between, it is in the list, and its queued find is then discarded by found().
    notification.reported.insert(existing.begin(), existing.end());
    reply(id, kIOReturnSuccess, { { "entries", bridge::encodeEntryList(existing) } });
}

void UserClientBridge::Client::found(const Found& f)
{
    auto it = notifications.find(f.notification);
    // Drops a find whose notification was cancelled while it waited in the queue, and one whose
    // entry is in the set already; insert() reports the latter with false.
    if (it == notifications.end() || !it->second.reported.insert(f.entry).second)
        return;
    send(bridge::encodeMatchedEvent(bridge::MatchedEvent { f.notification, { f.entry } }));
}

void UserClientBridge::Client::cancel(std::uint64_t id, const bridge::CancelRequest& r)
{
    auto it = notifications.find(r.notification);
    if (it == notifications.end())
        return reply(id, kIOReturnBadArgument);
    // Removed before the entry is erased, as the entry holds the only pointer to the notifier kept
    // here.
    it->second.notifier->remove();
    notifications.erase(it);
    reply(id, kIOReturnSuccess);
}

void UserClientBridge::Client::open(std::uint64_t id, const bridge::OpenRequest& r)
{
    Held<IORegistryEntry> entry(IORegistryEntry::fromRegistryEntryID(r.entry));
    if (!entry)
        return reply(id, kIOReturnNotFound);
    // An id can name a registry entry that is no service; such an entry exists but cannot be
    // opened.
    IOService* service = OSDynamicCast(IOService, entry.object);
    if (!service)
        return reply(id, kIOReturnBadArgument);
    IOUserClient* client = nullptr;
    // The task is passed both as the owner and as the security token, which is what
    // clientHasPrivilege expects to find behind the token. On success the client comes back with a
    // reference that close() or the end of serve() releases.
    const IOReturn status = service->newUserClient(owner, owner, r.type, nullptr, &client);
    if (status != kIOReturnSuccess)
        return reply(id, status);
    if (!client)
        return reply(id, kIOReturnError);
    const std::uint64_t connectionId = nextConnection++;
    userClients[connectionId] = client;
    // Queued for this thread like everything it sends; push() drops it once the process is gone.
    client->setAsyncSink([this, connectionId](Value payload) { push(bridge::AsyncEvent { connectionId, std::move(payload) }); });
    reply(id, kIOReturnSuccess, { { "connection", Value(static_cast<unsigned long long>(connectionId)) } });
}

void UserClientBridge::Client::call(std::uint64_t id, const bridge::CallRequest& r)
{
    auto it = userClients.find(r.connection);
    if (it == userClients.end())
        return reply(id, kIOReturnBadArgument);
    // The decoder refused anything past the limits, so these are at most 16 scalars and 16 KiB.
    std::vector<std::uint64_t> scalarsOut(r.scalarOutputCount, 0);
    Data structOut(r.structOutputCapacity, 0);
    IOExternalMethodArguments arguments;
    arguments.selector = r.selector;
    // An empty buffer is passed as a null pointer with count 0, so a method must look at the count
    // before it reads.
    arguments.scalarInput = r.scalars.empty() ? nullptr : r.scalars.data();
    arguments.scalarInputCount = static_cast<uint32_t>(r.scalars.size());
    arguments.structureInput = r.structIn.empty() ? nullptr : r.structIn.data();
    arguments.structureInputSize = static_cast<uint32_t>(r.structIn.size());
    arguments.scalarOutput = scalarsOut.empty() ? nullptr : scalarsOut.data();
    arguments.scalarOutputCount = r.scalarOutputCount;
    arguments.structureOutput = structOut.empty() ? nullptr : structOut.data();
    arguments.structureOutputSize = r.structOutputCapacity;
    bridge::CallReply answer;
    answer.status = it->second->externalMethod(r.selector, &arguments);
    // A method may produce less than there is room for, never more.
    scalarsOut.resize(std::min<std::size_t>(arguments.scalarOutputCount, r.scalarOutputCount));
    // With room for 256 bytes, a method that sets the size to 20 gets 20 bytes sent; one that sets
    // it to 300 gets 256. Without the bound, resize() would grow the answer past what the process
    // asked for, and the process would reject it as malformed.
    structOut.resize(std::min<std::size_t>(arguments.structureOutputSize, r.structOutputCapacity));
    answer.scalars = std::move(scalarsOut);
    answer.structOut = std::move(structOut);
    // The outputs travel with a failing status too, not just with success.
    reply(id, answer.status, bridge::encodeCallReplyFields(answer));
}

void UserClientBridge::Client::close(std::uint64_t id, const bridge::CloseRequest& r)
{
    auto it = userClients.find(r.connection);
    if (it == userClients.end())
        return reply(id, kIOReturnBadArgument);
    IOUserClient* client = it->second;
    // Out of the table before the client is closed, so events still queued for this connection are
    // discarded by serve(). Clearing the sink next keeps clientClose() from queuing new ones.
    userClients.erase(it);
    client->setAsyncSink(nullptr);
    const IOReturn status = client->clientClose();
    client->release();
    reply(id, status);
}

Result<std::unique_ptr<UserClientBridge>> UserClientBridge::listen(const std::string& socketPath)
{
    QSX_TRY_ASSIGN(auto listener, ipc::Listener::listen(socketPath));
    // The largest request is a call at every limit of CallFrame.h (under 17 KiB): a peer announcing
    // more is closed before the kernel holds any of it.
    listener->setLargestRequest(64 * 1024);
    // Every process of the machine may reach the kernel; what each may do is decided per call.
    if (auto opened = qsx::files::setMode(qsx::files::HostPath { socketPath }, 0666); !opened)
        bridgeLog().error("Cannot open the kernel socket %@ to every user: %{darwin.errno}d", socketPath,
            static_cast<int>(opened.error().code));
    std::unique_ptr<UserClientBridge> bridge(new UserClientBridge);
    bridge->m_listener = listener;
    UserClientBridge* self = bridge.get();
    auto started = listener->start(dispatch::Queue::serial("com.qsx.kernel.bridge"), [self](std::shared_ptr<ipc::Connection> connection) {
        const ipc::PeerCredentials& peer = connection->peerCredentials();
        auto client = std::make_shared<Client>();
        client->connection = connection;
        // The peer's uid fills both the real and the effective uid, so a peer with uid 0 is the
        // one that passes the administrator check.
        client->owner = new task { peer.pid, peer.uid, peer.gid, peer.uid };
        {
            std::lock_guard lock(self->m_mutex);
            // A connection accepted while stop() runs is turned away here: stop() has already
            // copied the client list and would not wait for a new thread. The task is deleted by
            // hand because it is not in m_tasks yet.
            if (self->m_stopped) {
                delete client->owner;
                connection->close();
                return;
            }
            // Clients whose process went away are forgotten here; their tasks stay (see Client::owner).
            std::erase_if(self->m_clients, [](const std::shared_ptr<Client>& c) {
                if (!c->isFinished())
                    return false;
                // The join must come before the Client is destroyed, since its thread works on it
                // through a plain pointer.
                c->thread.join();
                return true;
            });
            self->m_tasks.emplace_back(client->owner);
            self->m_clients.push_back(client);
            // Started under the lock, so that stop() finds every thread it must wait for.
            Client* raw = client.get();
            client->thread = startKernelThread("userclient bridge " + std::to_string(peer.pid), [raw] { raw->serve(); });
        }
        // The handlers may run after the bridge forgot the client (its close comes on the connection's
        // queue), so they hold it only while they run.
        std::weak_ptr<Client> weak = client;
        // Started after the client is listed and its thread exists, so no message can arrive for a
        // client that stop() would miss.
        auto startedConnection = connection->start(
            dispatch::Queue::serial("com.qsx.kernel.bridge.client"),
            [weak](Value message) {
                auto client = weak.lock();
                if (!client)
                    return;
                // Three outcomes: no id to answer to, which closes the connection; a usable
                // request; or a refusal. The refusal is queued like a request and not answered
                // here, so replies keep the order of the requests.
                auto decoded = bridge::decodeRequest(message);
                if (!decoded) {
                    bridgeLog().error("Closing the connection of pid %d: a request without an id",
                        static_cast<int>(client->connection->peerCredentials().pid));
                    client->connection->close();
                    return;
                }
                if (auto* request = std::get_if<bridge::Request>(&*decoded))
                    client->push(std::move(*request));
                else
                    client->push(std::get<bridge::RefusedRequest>(*decoded));
            },
            [weak](const ipc::CloseEvent&) {
                if (auto client = weak.lock())
                    client->end();
            });
        // A connection that did not start cannot be relied on to report its close, so the client
        // is ended here. Its thread then finishes, and the next accepted connection clears it
        // away.
        if (!startedConnection)
            client->end();
    });
    if (!started)
        return std::move(started).error();
    return bridge;
}

void UserClientBridge::stop()
{
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
        // Copied so that the joins below happen without m_mutex, which the accept handler also
        // takes.
        clients = m_clients;
    }
    if (m_listener)
        m_listener->close();
    for (auto& client : clients) {
        // Every client is told to end before the first join, so the threads wind down side by
        // side. The close event may call end() once more, which changes nothing.
        client->end();
        client->connection->close();
    }
    for (auto& client : clients)
        if (client->thread.joinable())
            client->thread.join();
    std::lock_guard lock(m_mutex);
    m_clients.clear();
}

UserClientBridge::~UserClientBridge()
{
    stop();
    // Freed after stop(), when no client thread can use them. A user client that a driver still
    // holds keeps its pointer to the task, so the bridge has to outlive such clients.
    for (task* t : m_tasks)
        delete t;
}

} // namespace qsx::kernel
