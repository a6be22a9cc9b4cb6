#include "platform/kernel/iokit/RegistryState.h"

#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/Threads.h"

#include <algorithm>
#include <atomic>

namespace qsx::kernel::registry {

namespace {

struct State {
    std::mutex mutex;
    IOService* serviceRoot = nullptr;
    IORegistryEntry* deviceTreeRoot = nullptr;
    IOService* resources = nullptr;
    // Published services, in registry-id order (ids grow, so publication order is not id order).
    std::vector<IOService*> published;

    // The change signal. The generation is read without the lock by generation(); it is changed only
    // with changeLock held so that a sleeper that checked it under the lock cannot miss the wakeup.
    IOLock* changeLock = IOLockAlloc();
    std::atomic<uint64_t> generation { 1 };
    std::atomic<bool> shuttingDown { false };
};

State& state()
{
    static auto* s = new State; // lives for the process: kexts' static destructors may still touch it
    return *s;
}

void replace(IOService*& slot, IOService* value)
{
    if (value)
        value->retain();
    IOService* old = nullptr;
    {
        std::lock_guard guard(state().mutex);
        old = slot;
        slot = value;
    }
    if (old)
        old->release();
}

} // namespace

std::mutex& lock()
{
    return state().mutex;
}

IORegistryEntry* root()
{
    // The registry root lives for the process; every plane hangs below it.
    static IORegistryEntry* entry = [] {
        IORegistryEntry* made = OSTypeAlloc(IORegistryEntry);
        made->init();
        made->setName("Root");
        return made;
    }();
    return entry;
}

IOService* serviceRoot()
{
    std::lock_guard guard(state().mutex);
    return state().serviceRoot;
}

void setServiceRoot(IOService* service)
{
    replace(state().serviceRoot, service);
}

IORegistryEntry* deviceTreeRoot()
{
    // Read by fromPath and getPath with the registry lock already held, so no locking here: the slot
    // changes only at boot and shutdown, when no lookups run.
    return state().deviceTreeRoot;
}

void setDeviceTreeRoot(IORegistryEntry* entry)
{
    if (entry)
        entry->retain();
    IORegistryEntry* old = state().deviceTreeRoot;
    state().deviceTreeRoot = entry;
    if (old)
        old->release();
}

IOService* resources()
{
    std::lock_guard guard(state().mutex);
    return state().resources;
}

void setResources(IOService* service)
{
    replace(state().resources, service);
}

OSArray* copyPublishedServices()
{
    OSArray* array = OSArray::withCapacity(16);
    std::lock_guard guard(state().mutex);
    for (IOService* service : state().published)
        array->setObject(service);
    return array;
}

bool addPublishedLocked(IOService* service)
{
    if (service->isInactive())
        return false;
    auto& list = state().published;
    if (std::find(list.begin(), list.end(), service) != list.end())
        return true;
    service->retain();
    auto at = std::lower_bound(list.begin(), list.end(), service, [](IOService* a, IOService* b) {
        return a->getRegistryEntryID() < b->getRegistryEntryID();
    });
    list.insert(at, service);
    return true;
}

bool removePublishedLocked(IOService* service)
{
    auto& list = state().published;
    auto it = std::find(list.begin(), list.end(), service);
    if (it == list.end())
        return false;
    list.erase(it);
    // The list's reference is dropped by the caller after the lock is released (see IOService.cpp),
    // so this only unlinks.
    return true;
}

uint64_t generation()
{
    return state().generation.load();
}

void signalChange()
{
    State& s = state();
    IOLockLock(s.changeLock);
    s.generation.fetch_add(1);
    IOLockWakeup(s.changeLock, &s.generation, false);
    IOLockUnlock(s.changeLock);
}

bool waitForChange(uint64_t seen, uint64_t deadline)
{
    State& s = state();
    IOLockLock(s.changeLock);
    int result = THREAD_AWAKENED;
    while (s.generation.load() == seen && !s.shuttingDown.load() && result != THREAD_TIMED_OUT)
        result = deadline == UINT64_MAX ? IOLockSleep(s.changeLock, &s.generation, THREAD_UNINT)
                                        : IOLockSleepDeadline(s.changeLock, &s.generation, deadline, THREAD_UNINT);
    bool changed = s.generation.load() != seen && !s.shuttingDown.load();
    IOLockUnlock(s.changeLock);
    return changed;
}

void runOnKernelThread(const std::function<void()>& work)
{
    if (isKernelThread()) {
        work();
        return;
    }
    startKernelThread("kernel call", work).join();
}

void setShuttingDown(bool down)
{
    State& s = state();
    IOLockLock(s.changeLock);
    s.shuttingDown.store(down);
    s.generation.fetch_add(1);
    IOLockWakeup(s.changeLock, &s.generation, false);
    IOLockUnlock(s.changeLock);
}

bool shuttingDown()
{
    return state().shuttingDown.load();
}

bool isKindOfClassNamed(const OSObject* object, const char* className)
{
    if (!object || !className)
        return false;
    for (const OSMetaClass* meta = object->getMetaClass(); meta; meta = meta->getSuperClass())
        if (std::string_view(meta->getClassName()) == className)
            return true;
    return false;
}

} // namespace qsx::kernel::registry
