/*
 * Finds, watches and opens services by sending requests to a kernel session, with integer handles
 * standing for the objects behind them. The usual path looks a handle up in one process-wide
 * table, sends a request through `ask` and turns the reply into a status and outputs. A handle
 * given to the caller carries one reference, which IOObjectRelease takes back. Notifications run
 * the other way: the session reports found entries, they collect on the iterator, and a callback
 * is posted to the port's queue only after the caller has drained that iterator to 0.
 */
#include "platform/iokit/IOKitLib.h"

#include "platform/iokit/KernelSession.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

using namespace qsx;
using qsx::iokit::KernelSession;

struct IONotificationPort {
    // Guards the other fields. A closure in `waiting` holds a strong reference to its port, so the
    // two keep each other alive until the list is cleared, by setting a queue or destroying the
    // port.
    std::mutex mutex;
    dispatch::Queue queue;
    bool destroyed = false;
    // Callbacks that came before a queue was set, run once it is.
    std::vector<std::function<void()>> waiting;
};

namespace {

// A notification's iterator: the services found and not yet taken, and whether a drain armed it.
struct NotificationState {
    // Guards `found` and `armed`. The callback, refCon, port and handle are set before the kernel
    // is asked and do not change afterwards, so `deliver` reads them without it.
    std::mutex mutex;
    std::shared_ptr<KernelSession> session;
    std::uint64_t id = 0;
    std::shared_ptr<IONotificationPort> port;
    IOServiceMatchingCallback callback = nullptr;
    void* refCon = nullptr;
    io_iterator_t handle = 0;
    std::deque<bridge::EntryID> found;
    // False at first, set when IOIteratorNext finds `found` empty, and cleared again when a
    // callback is posted.
    bool armed = false;
};

struct EntryObject {
    bridge::EntryID id = 0;
};
struct ListIterator {
    std::vector<bridge::EntryID> entries;
    std::size_t next = 0;
};
struct NotificationIterator {
    std::shared_ptr<NotificationState> state;
};
struct ConnectObject {
    // Calls on the connection go to the session that opened it, whatever KernelSession::shared()
    // returns later.
    std::shared_ptr<KernelSession> session;
    std::uint64_t connection = 0;
};

using Object = std::variant<EntryObject, ListIterator, NotificationIterator, ConnectObject>;

struct Slot {
    // Shared, so that a thread which has looked the object up can go on using it while another
    // thread releases the handle. `references` counts the callers' retains and is separate from
    // the pointer's own count.
    std::shared_ptr<Object> object;
    int references = 1;
};

// The handle table. Never destroyed: handles may be used from any thread until the process ends.
struct Handles {
    std::mutex mutex;
    std::map<io_object_t, Slot> slots;
    io_object_t next = 0x1003;

    io_object_t add(Object object)
    {
        std::lock_guard lock(mutex);
        // Zero means "no object", so it is skipped if the counter wraps, as are handles still in
        // use. The first handle is 0x1003, the next 0x1004; a released number does not come back
        // until the counter has gone all the way round.
        while (next == 0 || slots.count(next))
            ++next;
        const io_object_t handle = next++;
        slots.emplace(handle, Slot { std::make_shared<Object>(std::move(object)), 1 });
        return handle;
    }
    std::shared_ptr<Object> get(io_object_t handle)
    {
        std::lock_guard lock(mutex);
        auto it = slots.find(handle);
        return it == slots.end() ? nullptr : it->second.object;
    }
};

Handles& handles()
{
    static Handles* table = new Handles;
    return *table;
}

// The result points into the object, so the caller must hold the shared pointer for as long as it
// uses it. Null stands for a dead handle as well as for an object of another kind.
template <typename T>
T* as(const std::shared_ptr<Object>& object)
{
    return object ? std::get_if<T>(object.get()) : nullptr;
}

std::optional<bridge::EntryID> entryOf(io_object_t handle)
{
    auto object = handles().get(handle);
    if (auto* entry = as<EntryObject>(object))
        return entry->id;
    return std::nullopt;
}

// Makes a new handle each time, even for an entry that already has one: two lookups of the same
// service give different numbers, and only the entry ID shows that they are the same.
io_object_t newEntryHandle(bridge::EntryID id) { return handles().add(EntryObject { id }); }

// The reply to `body`, or the status that stands for it when there is no kernel.
std::variant<bridge::Reply, kern_return_t> ask(const std::shared_ptr<KernelSession>& session, bridge::RequestBody body)
{
    if (!session)
        return kIOReturnNoDevice;
    auto reply = session->request(std::move(body));
    if (!reply)
        return kIOReturnNoDevice;
    return std::move(*reply);
}

std::variant<bridge::Reply, kern_return_t> ask(bridge::RequestBody body) { return ask(KernelSession::shared(), std::move(body)); }

// Folds two kinds of failure into one code: no reply came, or the reply itself carries a failing
// status. After a success the variant is sure to hold a Reply, which is why callers then use
// std::get without a test.
kern_return_t statusOf(const std::variant<bridge::Reply, kern_return_t>& answer)
{
    if (auto* code = std::get_if<kern_return_t>(&answer))
        return *code;
    return std::get<bridge::Reply>(answer).status;
}

// Returns a list exactly when `status` ends as success, and an empty list counts as one. A
// successful reply without a readable list is turned into kIOReturnIPCError.
std::optional<std::vector<bridge::EntryID>> matchingEntries(Dictionary matching, kern_return_t& status)
{
    auto answer = ask(bridge::MatchRequest { std::move(matching) });
    status = statusOf(answer);
    if (status != kIOReturnSuccess)
        return std::nullopt;
    auto entries = bridge::decodeEntryList(find(std::get<bridge::Reply>(answer).results, "entries"));
    if (!entries)
        status = kIOReturnIPCError;
    return entries;
}

// The entry's description: class, name, parent, children.
std::optional<bridge::Reply> describe(io_registry_entry_t entry, kern_return_t& status)
{
    auto id = entryOf(entry);
    if (!id) {
        status = kIOReturnBadArgument;
        return std::nullopt;
    }
    auto answer = ask(bridge::EntryRequest { *id });
    status = statusOf(answer);
    if (status != kIOReturnSuccess)
        return std::nullopt;
    return std::get<bridge::Reply>(std::move(answer));
}

// The description a walk to the entry's neighbours in `plane` starts from; `out` is cleared first, so a
// caller never keeps an old handle. Only the service plane is kept.
std::optional<bridge::Reply> describeForWalk(io_registry_entry_t entry, const char* plane, io_object_t* out, kern_return_t& status)
{
    if (!out || !plane) {
        status = kIOReturnBadArgument;
        return std::nullopt;
    }
    *out = 0;
    // Compared as text, not as a pointer, so the caller's own copy of the plane name works too.
    if (std::string_view(plane) != kIOServicePlane) {
        status = kIOReturnUnsupported;
        return std::nullopt;
    }
    return describe(entry, status);
}

void copyName(const std::string& text, io_name_t out)
{
    // The size is taken from the type because `out`, an array parameter, is really a pointer. One
    // byte is kept for the terminator: if the type held 128 bytes, a name of 200 characters would
    // be cut to 127.
    const std::size_t n = std::min(text.size(), sizeof(io_name_t) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Runs the notification's callback on its port's queue, once per arming.
void deliver(const std::shared_ptr<NotificationState>& state)
{
    auto port = state->port;
    // The notification is held weakly, so a callback still pending when the iterator is released
    // is dropped. The port is held strongly because its mutex is needed even after
    // IONotificationPortDestroy.
    std::weak_ptr<NotificationState> weak = state;
    auto run = [weak, port] {
        {
            // Checked again here because the port may be destroyed between posting and running.
            // The lock is let go before the callback, which can then call the port functions
            // itself without a deadlock.
            std::lock_guard lock(port->mutex);
            if (port->destroyed)
                return;
        }
        auto s = weak.lock();
        if (!s || !s->callback)
            return;
        s->callback(s->refCon, s->handle);
    };
    // Looking at the queue and adding to `waiting` share one lock, so a queue set at the same
    // moment is either seen here or finds the closure in the list.
    std::lock_guard lock(port->mutex);
    if (port->destroyed)
        return;
    if (port->queue)
        port->queue.async(run);
    else
        port->waiting.push_back(run);
}

void endNotification(NotificationState& state)
{
    if (!state.session)
        return;
    // Local delivery ends first, then the kernel is told. The answer is ignored, since the
    // caller's handle is already gone.
    state.session->unregisterNotification(state.id);
    (void)ask(state.session, bridge::CancelRequest { state.id });
}

// Port objects are handed out as raw pointers; the notifications keep them alive past Destroy.
std::mutex& portsMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}
std::map<IONotificationPort*, std::shared_ptr<IONotificationPort>>& ports()
{
    static auto* table = new std::map<IONotificationPort*, std::shared_ptr<IONotificationPort>>;
    return *table;
}
// The ref is only compared with the table's keys, never dereferenced, so a destroyed port can be
// looked up without touching its memory.
std::shared_ptr<IONotificationPort> portOf(IONotificationPortRef ref)
{
    std::lock_guard lock(portsMutex());
    auto it = ports().find(ref);
    return it == ports().end() ? nullptr : it->second;
}

} // namespace

task_port_t mach_task_self() { return 0x103; }

kern_return_t IOObjectRetain(io_object_t object)
{
    Handles& table = handles();
    std::lock_guard lock(table.mutex);
    auto it = table.slots.find(object);
    if (it == table.slots.end())
        return kIOReturnBadArgument;
    ++it->second.references;
    return kIOReturnSuccess;
}

kern_return_t IOObjectRelease(io_object_t object)
{
    // Taken out of the table under the lock but used and dropped after it, so other threads are
    // not held up by the requests to the kernel. A handle retained once has two references: the
    // first release leaves one and returns early, the second goes on to the clean-up.
    std::shared_ptr<Object> last;
    {
        Handles& table = handles();
        std::lock_guard lock(table.mutex);
        auto it = table.slots.find(object);
        if (it == table.slots.end())
            return kIOReturnBadArgument;
        if (--it->second.references > 0)
            return kIOReturnSuccess;
        last = std::move(it->second.object);
        table.slots.erase(it);
    }
    // Releasing the last reference of a notification or connection ends it in the kernel too.
    if (auto* notification = as<NotificationIterator>(last))
        endNotification(*notification->state);
    else if (auto* connect = as<ConnectObject>(last)) {
        // The handler goes before the close request, so events are not passed on while the
        // connection is being closed.
        if (connect->session)
            connect->session->setAsyncHandler(connect->connection, nullptr);
        (void)ask(connect->session, bridge::CloseRequest { connect->connection });
    }
    return kIOReturnSuccess;
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t className)
{
    if (!className)
        return kIOReturnBadArgument;
    kern_return_t status;
    auto reply = describe(object, status);
    if (!reply)
        return status;
    const Value* name = find(reply->results, "class");
    if (!name || !name->string())
        return kIOReturnIPCError;
    copyName(*name->string(), className);
    return kIOReturnSuccess;
}

// Each entry comes back as a new handle that the caller must release. 0 marks the end, but also a
// handle that is dead or is no iterator.
io_object_t IOIteratorNext(io_iterator_t iterator)
{
    auto object = handles().get(iterator);
    if (auto* list = as<ListIterator>(object)) {
        // A list iterator belongs to one caller at a time, as on the real system.
        if (list->next >= list->entries.size())
            return 0;
        return newEntryHandle(list->entries[list->next++]);
    }
    if (auto* notification = as<NotificationIterator>(object)) {
        NotificationState& state = *notification->state;
        // The empty test and the arming are one step under the lock that the event handler also
        // takes; otherwise a service found between them would be queued with no callback to
        // announce it. newEntryHandle takes the table's mutex inside this one, so the two must not
        // be taken in the opposite order.
        std::lock_guard lock(state.mutex);
        if (state.found.empty()) {
            // Drained: the next service found runs the callback.
            state.armed = true;
            return 0;
        }
        const bridge::EntryID id = state.found.front();
        state.found.pop_front();
        return newEntryHandle(id);
    }
    return 0;
}

Dictionary IOServiceMatching(const char* className)
{
    return Dictionary { { "IOProviderClass", Value(className ? className : "") } };
}

// Takes the first entry in the order of the reply. MACH_PORT_NULL means either that nothing
// matched or that the request failed.
io_service_t IOServiceGetMatchingService(mach_port_t, Dictionary matching)
{
    kern_return_t status;
    auto entries = matchingEntries(std::move(matching), status);
    if (!entries || entries->empty())
        return MACH_PORT_NULL;
    return newEntryHandle(entries->front());
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, Dictionary matching, io_iterator_t* existing)
{
    if (!existing)
        return kIOReturnBadArgument;
    *existing = 0;
    kern_return_t status;
    // No match is still a success: the caller gets an iterator whose first step returns 0.
    auto entries = matchingEntries(std::move(matching), status);
    if (!entries)
        return status;
    *existing = handles().add(ListIterator { std::move(*entries), 0 });
    return kIOReturnSuccess;
}

// A dead handle, a failed request and a missing property all give nullopt, so the caller cannot
// tell them apart.
std::optional<Value> IORegistryEntryCreateCFProperty(io_registry_entry_t entry, std::string_view key, const void*, IOOptionBits)
{
    auto id = entryOf(entry);
    if (!id)
        return std::nullopt;
    auto answer = ask(bridge::PropertiesRequest { *id, std::string(key) });
    if (statusOf(answer) != kIOReturnSuccess)
        return std::nullopt;
    const Value* value = find(std::get<bridge::Reply>(answer).results, "value");
    if (!value)
        return std::nullopt;
    return *value;
}

kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, Dictionary* properties, const void*, IOOptionBits)
{
    auto id = entryOf(entry);
    if (!id || !properties)
        return kIOReturnBadArgument;
    // Without a key the request asks for the whole set, which comes back under "properties"
    // instead of "value".
    auto answer = ask(bridge::PropertiesRequest { *id, std::nullopt });
    if (kern_return_t status = statusOf(answer); status != kIOReturnSuccess)
        return status;
    const Value* all = find(std::get<bridge::Reply>(answer).results, "properties");
    if (!all || !all->dictionary())
        return kIOReturnIPCError;
    *properties = *all->dictionary();
    return kIOReturnSuccess;
}

// Answered from the handle table alone, so it works even when there is no kernel session.
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, std::uint64_t* entryID)
{
    auto id = entryOf(entry);
    if (!id || !entryID)
        return kIOReturnBadArgument;
    *entryID = *id;
    return kIOReturnSuccess;
}

// A caller climbing the tree gets a new handle at each step and has to release each one. The root
// ends the climb with kIOReturnNoDevice, the same code `ask` gives when no reply comes.
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane, io_registry_entry_t* parent)
{
    kern_return_t status;
    auto reply = describeForWalk(entry, plane, parent, status);
    if (!reply)
        return status;
    const Value* up = find(reply->results, "parent");
    if (!up)
        return kIOReturnNoDevice; // the root has no parent
    if (up->kind() != Value::Kind::Unsigned)
        return kIOReturnIPCError;
    *parent = newEntryHandle(up->uint64Value());
    return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane, io_iterator_t* iterator)
{
    kern_return_t status;
    auto reply = describeForWalk(entry, plane, iterator, status);
    if (!reply)
        return status;
    // The iterator walks the children named in this one reply; a child that appears later is not
    // added to it.
    auto children = bridge::decodeEntryList(find(reply->results, "children"));
    if (!children)
        return kIOReturnIPCError;
    *iterator = handles().add(ListIterator { std::move(*children), 0 });
    return kIOReturnSuccess;
}

// The table owns the port, and the raw pointer returned serves as its key until
// IONotificationPortDestroy.
IONotificationPortRef IONotificationPortCreate(mach_port_t)
{
    auto port = std::make_shared<IONotificationPort>();
    std::lock_guard lock(portsMutex());
    ports()[port.get()] = port;
    return port.get();
}

void IONotificationPortDestroy(IONotificationPortRef notify)
{
    // Declared outside both locks, so that the port and the mutex inside it outlive the guard
    // below even if this is the last reference.
    std::shared_ptr<IONotificationPort> port;
    {
        std::lock_guard lock(portsMutex());
        auto it = ports().find(notify);
        if (it == ports().end())
            return;
        port = std::move(it->second);
        ports().erase(it);
    }
    std::lock_guard lock(port->mutex);
    // Closures already posted to the queue cannot be taken back; they see this flag when they run
    // and return.
    port->destroyed = true;
    port->waiting.clear();
}

void IONotificationPortSetDispatchQueue(IONotificationPortRef notify, dispatch::Queue queue)
{
    auto port = portOf(notify);
    if (!port)
        return;
    // Held across the whole flush, so the waiting closures reach the queue before any that
    // `deliver` posts directly.
    std::lock_guard lock(port->mutex);
    port->queue = queue;
    // An empty queue detaches the port: what is waiting stays, and later callbacks join it until a
    // queue is set again.
    if (!queue)
        return;
    for (auto& run : port->waiting)
        queue.async(std::move(run));
    port->waiting.clear();
}

// The callback does not announce what matches already. The iterator starts unarmed, so the caller
// must drain it once, taking the existing services, before later ones run the callback.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType, Dictionary matching,
    IOServiceMatchingCallback callback, void* refCon, io_iterator_t* notification)
{
    if (!notification || !notificationType || !callback)
        return kIOReturnBadArgument;
    *notification = 0;
    auto port = portOf(notifyPort);
    if (!port)
        return kIOReturnBadArgument;
    auto session = KernelSession::shared();
    if (!session)
        return kIOReturnNoDevice;
    auto state = std::make_shared<NotificationState>();
    state->session = session;
    state->port = port;
    state->callback = callback;
    state->refCon = refCon;
    // The handle exists before the kernel may find anything, so that a callback always has it.
    state->handle = handles().add(NotificationIterator { state });
    // A strong reference in the handler would keep the state alive after its iterator was
    // released.
    std::weak_ptr<NotificationState> weak = state;
    auto onEvent = [weak](const std::vector<bridge::EntryID>& entries) {
        auto s = weak.lock();
        if (!s)
            return;
        bool run = false;
        {
            std::lock_guard lock(s->mutex);
            s->found.insert(s->found.end(), entries.begin(), entries.end());
            // One callback covers everything found until the next drain. Say the iterator is armed
            // and 7 arrives: `found` is {7}, `armed` turns false and a callback is posted. If 8
            // follows before the drain, it only joins the list. The callback then takes 7 and 8,
            // gets 0, and that arms the iterator again.
            run = s->armed && !s->found.empty();
            if (run)
                s->armed = false;
        }
        // Called after the state's lock is released, so that lock and the port's are not held
        // together.
        if (run)
            deliver(s);
    };
    std::uint64_t id = 0;
    auto reply = session->requestNotification(bridge::NotifyRequest { notificationType, std::move(matching) }, onEvent, id);
    const kern_return_t status = reply ? reply->status : kIOReturnNoDevice;
    std::optional<std::vector<bridge::EntryID>> existing;
    if (status == kIOReturnSuccess)
        existing = bridge::decodeEntryList(find(reply->results, "entries"));
    // Three cases end here: no reply, a refusal, and a success whose entry list cannot be read.
    // Only in the last has the kernel accepted the notification, so only then is a cancel sent,
    // and the caller gets kIOReturnIPCError in place of the success.
    if (status != kIOReturnSuccess || !existing) {
        {
            // Not armed in the kernel (or answered wrongly): nothing to cancel unless it was armed.
            std::lock_guard lock(handles().mutex);
            // Erased directly, because IOObjectRelease would send a cancel for state->id, which is
            // still 0 here. The local `state` keeps the object's contents alive past this point.
            handles().slots.erase(state->handle);
        }
        session->unregisterNotification(id);
        if (status == kIOReturnSuccess)
            (void)session->request(bridge::CancelRequest { id });
        return status == kIOReturnSuccess ? kIOReturnIPCError : status;
    }
    {
        // onEvent may already have run by now. With 5 and 6 matching at the start and 7 reported
        // since, `found` becomes 5, 6, 7.
        std::lock_guard lock(state->mutex);
        state->id = id;
        // What matches now comes first; later services the kernel already sent follow it.
        state->found.insert(state->found.begin(), existing->begin(), existing->end());
    }
    *notification = state->handle;
    return kIOReturnSuccess;
}

kern_return_t IOServiceOpen(io_service_t service, task_port_t, std::uint32_t type, io_connect_t* connect)
{
    if (!connect)
        return kIOReturnBadArgument;
    *connect = 0;
    auto id = entryOf(service);
    if (!id)
        return kIOReturnBadArgument;
    auto session = KernelSession::shared();
    // A null session needs no test of its own: `ask` answers kIOReturnNoDevice for it.
    auto answer = ask(session, bridge::OpenRequest { *id, type });
    if (kern_return_t status = statusOf(answer); status != kIOReturnSuccess)
        return status;
    auto connection = bridge::unsignedField(std::get<bridge::Reply>(answer).results, "connection");
    if (!connection)
        return kIOReturnIPCError;
    *connect = handles().add(ConnectObject { session, *connection });
    return kIOReturnSuccess;
}

// Events are forwarded to the caller's queue, each block holding its own copy of the callback and
// payload. A block posted earlier can therefore still run after the callback has been removed.
kern_return_t IOConnectSetAsyncCallback(io_connect_t connection, dispatch::Queue queue, IOAsyncCallback callback)
{
    auto object = handles().get(connection);
    auto* connect = as<ConnectObject>(object);
    // A queue is demanded only together with a callback; removal passes an empty one.
    if (!connect || !connect->session || (callback && !queue))
        return kIOReturnBadArgument;
    if (!callback) {
        connect->session->setAsyncHandler(connect->connection, nullptr);
        return kIOReturnSuccess;
    }
    // The session's queue is serial, so the caller's queue gets them in the order sent.
    connect->session->setAsyncHandler(connect->connection,
        [queue, callback = std::move(callback)](const Value& payload) { queue.async([callback, payload] { callback(payload); }); });
    return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect)
{
    // The kind is checked first, so an entry or iterator is refused here. Otherwise this drops one
    // reference, and a connection that was retained stays open until the last one goes.
    if (!as<ConnectObject>(handles().get(connect)))
        return kIOReturnBadArgument;
    return IOObjectRelease(connect);
}

kern_return_t IOConnectCallMethod(io_connect_t connection, std::uint32_t selector, const std::uint64_t* input, std::uint32_t inputCnt,
    const void* inputStruct, std::size_t inputStructCnt, std::uint64_t* output, std::uint32_t* outputCnt, void* outputStruct,
    std::size_t* outputStructCnt)
{
    auto object = handles().get(connection);
    auto* connect = as<ConnectObject>(object);
    if (!connect)
        return kIOReturnBadArgument;
    // The counts work both ways: room in the buffer going in, amount filled coming out. A null
    // count pointer asks for no output of that kind.
    const std::uint32_t scalarsOut = outputCnt ? *outputCnt : 0;
    const std::size_t structOut = outputStructCnt ? *outputStructCnt : 0;
    // A null buffer is accepted as long as its count is zero, which the scalar and struct wrappers
    // below rely on.
    if ((inputCnt && !input) || (inputStructCnt && !inputStruct) || (scalarsOut && !output) || (structOut && !outputStruct))
        return kIOReturnBadArgument;
    // Checked before anything is copied: a caller's size is never trusted to allocate.
    if (bridge::checkCallLimits(inputCnt, inputStructCnt, scalarsOut, structOut) != kIOReturnSuccess)
        return kIOReturnBadArgument;
    bridge::CallRequest call;
    call.connection = connect->connection;
    call.selector = selector;
    call.scalars.assign(input, input + inputCnt);
    if (inputStructCnt)
        call.structIn.assign(static_cast<const std::uint8_t*>(inputStruct), static_cast<const std::uint8_t*>(inputStruct) + inputStructCnt);
    call.scalarOutputCount = scalarsOut;
    call.structOutputCapacity = static_cast<std::uint32_t>(structOut);
    auto answer = ask(connect->session, std::move(call));
    // Only a missing reply ends the call here. A reply with a failing status goes on, so that its
    // outputs still reach the caller and the status is returned last.
    if (auto* code = std::get_if<kern_return_t>(&answer))
        return *code;
    const bridge::Reply& reply = std::get<bridge::Reply>(answer);
    // The caller's limits are passed in again because the copies below write as much as the
    // decoded result holds.
    auto result = bridge::decodeCallReplyFields(reply.status, reply.results, scalarsOut, static_cast<std::uint32_t>(structOut));
    if (!result)
        return kIOReturnIPCError;
    // With room for 4 scalars and 2 in the reply, two are written and the count becomes 2.
    if (outputCnt) {
        std::copy(result->scalars.begin(), result->scalars.end(), output);
        *outputCnt = static_cast<std::uint32_t>(result->scalars.size());
    }
    if (outputStructCnt) {
        // `outputStruct` may be null when its capacity is 0, and memcpy must not be given a null
        // pointer even for zero bytes.
        if (!result->structOut.empty())
            std::memcpy(outputStruct, result->structOut.data(), result->structOut.size());
        *outputStructCnt = result->structOut.size();
    }
    return result->status;
}

kern_return_t IOConnectCallScalarMethod(io_connect_t connection, std::uint32_t selector, const std::uint64_t* input, std::uint32_t inputCnt,
    std::uint64_t* output, std::uint32_t* outputCnt)
{
    return IOConnectCallMethod(connection, selector, input, inputCnt, nullptr, 0, output, outputCnt, nullptr, nullptr);
}

kern_return_t IOConnectCallStructMethod(io_connect_t connection, std::uint32_t selector, const void* inputStruct, std::size_t inputStructCnt,
    void* outputStruct, std::size_t* outputStructCnt)
{
    return IOConnectCallMethod(connection, selector, nullptr, 0, inputStruct, inputStructCnt, nullptr, nullptr, outputStruct, outputStructCnt);
}
