/*
 * Turns the C-style power calls into calls on the process's current backend, and keeps what they
 * need in this process: ports that hold messages for a caller's dispatch queue, and a table from
 * connection numbers to backend registrations. A message goes from the backend's sink to the
 * port's post(), then over the queue to run(), which makes the callback. So a caller registers
 * first and sets a queue second; until then messages only collect. The registry's mutex guards
 * both tables and each port has its own; where both are held, the registry's is taken first.
 */
#include "platform/services/power/Power.h"

#include "platform/core/BackendSlot.h"
#include "platform/core/Log.h"

#include <map>
#include <mutex>

namespace qsx::power {

// Shared between the registry and the blocks on the dispatch queue, so a port that was destroyed
// by its user stays valid memory until the last queued block has run.
struct IONotificationPort : std::enable_shared_from_this<IONotificationPort> {
    std::mutex mutex;
    dispatch::Queue queue; // invalid until set
    std::vector<std::pair<natural_t, std::intptr_t>> pending;
    void* refcon = nullptr;
    IOServiceInterestCallback callback = nullptr;
    io_connect_t connection = 0;
    // Goes from false to true once. Both post() and run() check it, so messages already handed to
    // the queue are dropped too.
    bool destroyed = false;

    void post(natural_t message, std::intptr_t notification)
    {
        // Held across async(), so a new message cannot slip in front of the pending ones while
        // IONotificationPortSetDispatchQueue moves them to the queue.
        std::lock_guard lock(mutex);
        if (destroyed)
            return;
        if (!queue) {
            pending.emplace_back(message, notification);
            return;
        }
        queue.async([self = shared_from_this(), message, notification] { self->run(message, notification); });
    }

    void run(natural_t message, std::intptr_t notification)
    {
        IOServiceInterestCallback cb;
        void* ref;
        io_connect_t service;
        {
            // The fields are copied under the lock and the callback runs without it: the callback
            // may destroy the port or change its queue, and both take this non-recursive mutex. A
            // destroy that comes after the copy does not stop this one call.
            std::lock_guard lock(mutex);
            if (destroyed || !callback)
                return;
            cb = callback;
            ref = refcon;
            service = connection;
        }
        // The id travels as an integer inside the pointer argument; the callback casts it back and
        // must not dereference it.
        cb(ref, service, message, reinterpret_cast<void*>(notification));
    }
};

namespace {

// The backend is stored with its registration number, so answers and the deregistration go to the
// backend that issued the number, even after setBackend has installed another.
struct Connection {
    std::shared_ptr<PowerBackend> backend;
    std::uint64_t registration = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<io_connect_t, Connection> connections;
    std::map<IONotificationPort*, std::shared_ptr<IONotificationPort>> ports;
    io_connect_t nextConnection = 0x2003;
};

Registry& registry()
{
    static Registry* r = new Registry; // lives as long as the process: callbacks may run at exit
    return *r;
}

// Returns a copy, so the caller talks to the backend with the registry unlocked; a slow request
// then does not hold up other threads' calls.
std::optional<Connection> connectionFor(io_connect_t c)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.connections.find(c);
    if (it == r.connections.end())
        return std::nullopt;
    return it->second;
}

// The port behind `ref` (nullptr when unknown); `forget` also takes it out of the registry.
std::shared_ptr<IONotificationPort> portFor(IONotificationPortRef ref, bool forget)
{
    // The reference serves only as a map key here and is not dereferenced, so null is looked up
    // like any other value and gives nullptr.
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.ports.find(ref);
    if (it == r.ports.end())
        return nullptr;
    if (!forget)
        return it->second;
    std::shared_ptr<IONotificationPort> port = std::move(it->second);
    r.ports.erase(it);
    return port;
}

BackendSlot<PowerBackend>& slot()
{
    // Lives as long as the process, like the registry: a client's connection is never torn down at exit.
    static auto* s = new BackendSlot<PowerBackend>([] { return makePowerClient(); });
    return *s;
}

} // namespace

std::shared_ptr<PowerBackend> currentBackend()
{
    return slot().get();
}

void setBackend(std::shared_ptr<PowerBackend> backend)
{
    slot().set(std::move(backend));
}

io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef, IOServiceInterestCallback callback, io_object_t* notifier)
{
    // Both outputs are cleared before the arguments are checked, so each failing return leaves
    // them null and 0.
    if (thePortRef)
        *thePortRef = nullptr;
    if (notifier)
        *notifier = 0;
    if (!thePortRef || !notifier || !callback)
        return 0;
    auto port = std::make_shared<IONotificationPort>();
    port->refcon = refcon;
    port->callback = callback;
    auto backend = currentBackend();
    // The backend keeps the sink, so a strong reference would keep the port alive after
    // IONotificationPortDestroy. With the weak one, later messages find no port and are dropped.
    // Messages that arrive before this function returns wait in the port, as it has no queue yet.
    std::weak_ptr<IONotificationPort> weak = port;
    auto registration = backend->registerForSystemPower([weak](natural_t message, std::intptr_t notification) {
        if (auto p = weak.lock())
            p->post(message, notification);
    });
    if (!registration) {
        Logger("com.qsx.platform.power", "client").error("Registration for the root power domain failed: %{public}@", registration.error());
        return 0;
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const io_connect_t connection = r.nextConnection;
    // Numbers run 0x2003, 0x2005, 0x2007 and so on: they stay odd, so none equals 0, the value
    // that means failure.
    r.nextConnection += 2;
    {
        std::lock_guard portLock(port->mutex);
        port->connection = connection;
    }
    r.connections[connection] = Connection { backend, *registration };
    r.ports[port.get()] = port;
    *thePortRef = port.get();
    *notifier = connection;
    return connection;
}

// Pending messages go to the queue under the port's lock, ahead of newer ones: with A and B
// waiting and C arriving meanwhile, the order is A, B, C. Setting another queue later affects only
// messages posted from then on.
void IONotificationPortSetDispatchQueue(IONotificationPortRef notifyPort, const dispatch::Queue& queue)
{
    std::shared_ptr<IONotificationPort> port = portFor(notifyPort, false);
    if (!port)
        return;
    std::lock_guard lock(port->mutex);
    port->queue = queue;
    for (const auto& pending : port->pending)
        queue.async([port, message = pending.first, notification = pending.second] { port->run(message, notification); });
    port->pending.clear();
}

// Ends delivery only. The backend registration stays until IODeregisterForSystemPower, and
// messages for it are dropped unanswered in the meantime.
void IONotificationPortDestroy(IONotificationPortRef notifyPort)
{
    std::shared_ptr<IONotificationPort> port = portFor(notifyPort, true);
    if (!port)
        return;
    std::lock_guard lock(port->mutex);
    port->destroyed = true;
    port->pending.clear();
}

// Takes the number from IORegisterForSystemPower and translates it to the backend's own
// registration number; the two are unrelated.
IOReturn IOAllowPowerChange(io_connect_t kernelPort, std::intptr_t notificationID)
{
    auto c = connectionFor(kernelPort);
    return c ? c->backend->allowPowerChange(c->registration, notificationID) : kIOReturnBadArgument;
}

IOReturn IOCancelPowerChange(io_connect_t kernelPort, std::intptr_t notificationID)
{
    auto c = connectionFor(kernelPort);
    return c ? c->backend->cancelPowerChange(c->registration, notificationID) : kIOReturnBadArgument;
}

IOReturn IODeregisterForSystemPower(io_object_t* notifier)
{
    if (!notifier)
        return kIOReturnBadArgument;
    Connection c;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.connections.find(*notifier);
        if (it == r.connections.end())
            return kIOReturnBadArgument;
        // Taken out under the lock, so of two threads deregistering the same number only one
        // reaches the backend. The backend is called after unlocking, and the number stays gone
        // even if that call returns an error.
        c = std::move(it->second);
        r.connections.erase(it);
    }
    *notifier = 0;
    return c.backend->deregisterForSystemPower(c.registration);
}

IOReturn IOServiceClose(io_connect_t connect)
{
    // The registration lives on until IODeregisterForSystemPower; closing the connection only ends
    // the caller's use of the number.
    return connectionFor(connect) ? kIOReturnSuccess : kIOReturnBadArgument;
}

std::optional<Array> IOPMCopyScheduledPowerEvents()
{
    return currentBackend()->copyScheduledPowerEvents();
}

IOReturn IOPMSchedulePowerEvent(Date timeToWake, std::string_view myID, std::string_view type)
{
    return currentBackend()->schedulePowerEvent(timeToWake, std::string(myID), std::string(type));
}

IOReturn IOPMCancelScheduledPowerEvent(Date timeToWake, std::string_view myID, std::string_view type)
{
    return currentBackend()->cancelScheduledPowerEvent(timeToWake, std::string(myID), std::string(type));
}

IOReturn IOPMAssertionCreateWithName(std::string_view assertionType, IOPMAssertionLevel level, std::string_view name, IOPMAssertionID* assertionID)
{
    AssertionRequest request { std::string(assertionType), std::string(name), {}, {}, level };
    return currentBackend()->createAssertion(request, assertionID);
}

IOReturn IOPMAssertionCreateWithDescription(std::string_view assertionType, std::string_view name, std::string_view details,
    std::string_view humanReadableReason, IOPMAssertionID* assertionID)
{
    // This call has no level parameter, so the assertion is created switched on.
    AssertionRequest request { std::string(assertionType), std::string(name), std::string(details), std::string(humanReadableReason), kIOPMAssertionLevelOn };
    return currentBackend()->createAssertion(request, assertionID);
}

IOReturn IOPMAssertionSetProperty(IOPMAssertionID assertionID, std::string_view key, std::string_view value)
{
    return currentBackend()->setAssertionProperty(assertionID, std::string(key), std::string(value));
}

// Assertion and activity ids carry no backend, unlike connections: they go to the backend current
// at the time of the call, so it must be the one that issued them.
IOReturn IOPMAssertionRelease(IOPMAssertionID assertionID)
{
    return currentBackend()->releaseAssertion(assertionID);
}

ActivityToken beginActivity(std::uint64_t options, std::string_view reason)
{
    // An id of 0 means failure; it is logged, and the token returned then tests false.
    const auto id = currentBackend()->beginActivity(options, std::string(reason));
    if (!id)
        Logger("com.qsx.platform.power", "client").error("Could not begin an activity with reason \"%{public}s\"", std::string(reason));
    return ActivityToken { id };
}

void endActivity(ActivityToken activity)
{
    // A token from a failed beginActivity is skipped, so callers may end it without checking it
    // first.
    if (activity)
        currentBackend()->endActivity(activity.id);
}

Array copyHeldAssertions() { return currentBackend()->copyHeldAssertions(); }
Array copyActivities() { return currentBackend()->copyActivities(); }
void injectSleep(SleepRequest request, std::function<void(SleepOutcome)> done) { currentBackend()->injectSleep(request, std::move(done)); }
bool injectWake() { return currentBackend()->injectWake(); }

} // namespace qsx::power
