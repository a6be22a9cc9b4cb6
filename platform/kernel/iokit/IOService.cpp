#include "platform/kernel/iokit/IOService.h"

#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/RegistryState.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Locks.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace reg = qsx::kernel::registry;

namespace {
std::atomic<qsx::kernel::UserClientStarter> gUserClientStarter { nullptr };
}

struct IOService::ServiceState {
    std::atomic<bool> registered { false };
    std::atomic<bool> inactive { false };
    std::atomic<bool> started { false };
    std::atomic<bool> matched { false };

    // The start step in progress (set by driver matching), so that terminate waits for it instead of
    // stopping a driver that is still starting.
    IOLock* startLock = IOLockAlloc();
    bool starting = false;
    std::thread::id startingThread;

    // Serialises handleOpen/handleClose/handleIsOpen.
    mutable std::mutex openMutex;
    IOService* owner = nullptr; // the default exclusive open's client (not retained, as a link would be)

    ~ServiceState() { IOLockFree(startLock); }
};

struct ServiceAccess {
    static IOService::ServiceState* state(const IOService* service) { return service->m_state; }
};

namespace qsx::kernel::registry {

void beginStart(IOService* service)
{
    auto* s = ServiceAccess::state(service);
    IOLockLock(s->startLock);
    s->starting = true;
    s->startingThread = std::this_thread::get_id();
    IOLockUnlock(s->startLock);
}

void endStart(IOService* service, bool started)
{
    auto* s = ServiceAccess::state(service);
    IOLockLock(s->startLock);
    s->starting = false;
    s->started.store(started);
    IOLockWakeup(s->startLock, s, false);
    IOLockUnlock(s->startLock);
}

bool isMatchable(const IOService* service)
{
    auto* s = ServiceAccess::state(service);
    return s && s->registered.load() && !s->inactive.load();
}

bool isMatched(const IOService* service)
{
    auto* s = ServiceAccess::state(service);
    return s && s->matched.load();
}

void setMatched(IOService* service)
{
    if (auto* s = ServiceAccess::state(service))
        s->matched.store(true);
}

} // namespace qsx::kernel::registry

OSDefineMetaClassAndStructors(IOService, IORegistryEntry);

bool IOService::init(OSDictionary* dictionary)
{
    if (!IORegistryEntry::init(dictionary))
        return false;
    if (!m_state)
        m_state = new ServiceState;
    return true;
}

void IOService::free()
{
    delete m_state;
    m_state = nullptr;
    IORegistryEntry::free();
}

IOService* IOService::probe(IOService*, SInt32*)
{
    return this;
}

bool IOService::start(IOService*)
{
    return true;
}

void IOService::stop(IOService*)
{
}

bool IOService::attach(IOService* provider)
{
    if (!provider || provider->isInactive())
        return false;
    if (!attachToParent(provider, gIOServicePlane))
        return false;
    // Terminate marks the provider inactive before it collects its clients under the registry lock.
    // If the provider is still active now, its terminate will find this link; if it turned inactive
    // since the check above, it may have collected its clients without this one, which would then
    // live on below a dead provider, so the link is undone.
    if (provider->isInactive()) {
        detachFromParent(provider, gIOServicePlane);
        return false;
    }
    return true;
}

void IOService::detach(IOService* provider)
{
    if (provider)
        detachFromParent(provider, gIOServicePlane);
}

IOService* IOService::getProvider() const
{
    return OSDynamicCast(IOService, getParentEntry(gIOServicePlane));
}

IOService* IOService::getClient() const
{
    return OSDynamicCast(IOService, getChildEntry(gIOServicePlane));
}

OSIterator* IOService::getProviderIterator() const
{
    return getParentIterator(gIOServicePlane);
}

OSIterator* IOService::getClientIterator() const
{
    return getChildIterator(gIOServicePlane);
}

void IOService::registerService(IOOptionBits)
{
    if (!m_state || m_state->inactive.load())
        return;
    bool firstTime = !m_state->registered.exchange(true);
    // Publication and the notifications' view of it are one step (Notifications.cpp), so a notifier
    // armed at the same moment sees the service either as existing or as new, never both. A terminate
    // that ran since the check above refuses it: nothing is announced or matched for a dead service.
    if (!reg::queuePublished(this, firstTime))
        return;
    reg::signalChange();
    reg::startDriverMatching(this);
}

bool IOService::isRegistered() const
{
    return m_state && m_state->registered.load();
}

bool IOService::isInactive() const
{
    return !m_state || m_state->inactive.load();
}

namespace {

void waitForStartToEnd(IOService* service)
{
    auto* s = ServiceAccess::state(service);
    IOLockLock(s->startLock);
    // A driver that terminates itself from inside its own start must not wait for itself.
    while (s->starting && s->startingThread != std::this_thread::get_id())
        IOLockSleep(s->startLock, s, THREAD_UNINT);
    IOLockUnlock(s->startLock);
}

// Clients first: by the time a service is stopped, nothing above it runs any more.
void terminateTree(IOService* service)
{
    OSArray* clients = service->copyChildEntries(gIOServicePlane);
    for (unsigned int i = 0; i < clients->getCount(); ++i) {
        auto* client = OSDynamicCast(IOService, clients->getObject(i));
        if (client && !ServiceAccess::state(client)->inactive.exchange(true))
            terminateTree(client);
    }
    clients->release();

    waitForStartToEnd(service);
    // Whether it is listed, not whether registerService was called: a registration racing with this
    // terminate may not have reached the list, and then the list holds no reference to drop.
    bool wasPublished = false;
    {
        std::lock_guard guard(reg::lock());
        wasPublished = reg::removePublishedLocked(service);
    }
    if (wasPublished)
        reg::queueTerminated(service);

    OSArray* providers = service->copyParentEntries(gIOServicePlane);
    bool started = ServiceAccess::state(service)->started.exchange(false);
    for (unsigned int i = 0; i < providers->getCount(); ++i) {
        auto* provider = OSDynamicCast(IOService, providers->getObject(i));
        if (!provider)
            continue;
        if (started)
            service->stop(provider);
        service->detach(provider);
    }
    providers->release();
    // The published list's reference (RegistryState.cpp) goes last: the service may be freed here.
    if (wasPublished)
        service->release();
    reg::signalChange();
}

} // namespace

bool IOService::terminate(IOOptionBits)
{
    if (!m_state || m_state->inactive.exchange(true))
        return false;
    retain();
    terminateTree(this);
    release();
    return true;
}

// ---- open / close ----------------------------------------------------------------------------------

bool IOService::open(IOService* forClient, IOOptionBits options, void* arg)
{
    if (!forClient || isInactive())
        return false;
    std::lock_guard guard(m_state->openMutex);
    return handleOpen(forClient, options, arg);
}

void IOService::close(IOService* forClient, IOOptionBits options)
{
    if (!forClient || !m_state)
        return;
    std::lock_guard guard(m_state->openMutex);
    if (handleIsOpen(forClient))
        handleClose(forClient, options);
}

bool IOService::isOpen(const IOService* forClient) const
{
    if (!m_state)
        return false;
    std::lock_guard guard(m_state->openMutex);
    return handleIsOpen(forClient);
}

bool IOService::handleOpen(IOService* forClient, IOOptionBits, void*)
{
    if (!m_state->owner) {
        m_state->owner = forClient;
        return true;
    }
    return m_state->owner == forClient;
}

void IOService::handleClose(IOService* forClient, IOOptionBits)
{
    if (m_state->owner == forClient)
        m_state->owner = nullptr;
}

bool IOService::handleIsOpen(const IOService* forClient) const
{
    return forClient ? m_state->owner == forClient : m_state->owner != nullptr;
}

// ---- user clients ----------------------------------------------------------------------------------

void qsx::kernel::setUserClientStarter(UserClientStarter starter)
{
    gUserClientStarter.store(starter);
}

IOReturn IOService::newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
    IOUserClient** handler)
{
    if (!handler)
        return kIOReturnBadArgument;
    *handler = nullptr;
    OSObject* className = copyProperty(kIOUserClientClassKey);
    auto* name = OSDynamicCast(OSString, className);
    if (!name) {
        if (className)
            className->release();
        return kIOReturnUnsupported;
    }
    const bool known = OSMetaClass::getMetaClassWithName(name) != nullptr;
    OSObject* object = known ? OSMetaClass::allocClassWithName(name) : nullptr;
    className->release();
    if (!known)
        return kIOReturnUnsupported;
    if (!object)
        return kIOReturnNoMemory;
    auto starter = gUserClientStarter.load();
    if (!starter) {
        object->release();
        return kIOReturnUnsupported;
    }
    IOReturn result = starter(this, object, owningTask, securityID, type, properties, handler);
    // The starter keeps its own reference on success (the caller's); ours goes either way.
    object->release();
    return result;
}

IOReturn IOService::newUserClient(task_t owningTask, void* securityID, UInt32 type, IOUserClient** handler)
{
    return newUserClient(owningTask, securityID, type, nullptr, handler);
}

// ---- misc ------------------------------------------------------------------------------------------

IOWorkLoop* IOService::getWorkLoop() const
{
    IOService* provider = getProvider();
    return provider ? provider->getWorkLoop() : nullptr;
}

IOReturn IOService::message(UInt32, IOService*, void*)
{
    return kIOReturnUnsupported;
}

IOReturn IOService::messageClient(UInt32 type, OSObject* client, void* argument)
{
    auto* service = OSDynamicCast(IOService, client);
    if (!service)
        return kIOReturnBadArgument;
    return service->message(type, this, argument);
}

IOReturn IOService::messageClients(UInt32 type, void* argument)
{
    OSArray* clients = copyChildEntries(gIOServicePlane);
    IOReturn result = kIOReturnSuccess;
    for (unsigned int i = 0; i < clients->getCount(); ++i) {
        IOReturn r = messageClient(type, clients->getObject(i), argument);
        if (r != kIOReturnSuccess && r != kIOReturnUnsupported)
            result = r;
    }
    clients->release();
    return result;
}

bool IOService::matchPropertyTable(OSDictionary* table, SInt32*)
{
    return matchPropertyTable(table);
}

bool IOService::matchPropertyTable(OSDictionary*)
{
    return true;
}

// ---- resources and roots ---------------------------------------------------------------------------

IOService* IOService::getResourceService()
{
    return reg::resources();
}

void IOService::publishResource(const OSSymbol* key, OSObject* value)
{
    IOService* resources = reg::resources();
    if (!resources || !key)
        return;
    // setProperty wakes every kernel wait for a service, so resourceMatching(key) waiters see it.
    resources->setProperty(key, value ? value : kOSBooleanTrue);
}

void IOService::publishResource(const char* key, OSObject* value)
{
    if (!key)
        return;
    const OSSymbol* symbol = OSSymbol::withCString(key);
    publishResource(symbol, value);
    symbol->release();
}

IOService* IOService::getServiceRoot()
{
    return reg::serviceRoot();
}
