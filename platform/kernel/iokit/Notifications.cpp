// Matching notifications: the armed notifiers, the event queue and the notification thread.
//
// Every event has a sequence number taken under the notification lock, and every notifier remembers
// the next sequence number when it was armed: an event numbered below that is older than the notifier,
// whose service was delivered to it as an existing one instead. Publication (adding the service to the published list) happens
// under the same lock as its event, so "existing when armed" and "published later" never overlap.
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/RegistryState.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/Threads.h"

#include <algorithm>
#include <deque>
#include <set>
#include <thread>
#include <vector>

namespace reg = qsx::kernel::registry;

const OSSymbol* gIOPublishNotification = OSSymbol::withCString("IOServicePublish");
const OSSymbol* gIOFirstPublishNotification = OSSymbol::withCString("IOServiceFirstPublish");
const OSSymbol* gIOMatchedNotification = OSSymbol::withCString("IOServiceMatched");
const OSSymbol* gIOFirstMatchNotification = OSSymbol::withCString("IOServiceFirstMatch");
const OSSymbol* gIOTerminatedNotification = OSSymbol::withCString("IOServiceTerminate");

OSDefineMetaClassAndAbstractStructors(IONotifier, OSObject);

namespace {

enum class Kind { Publish, FirstPublish, Matched, FirstMatch, Terminated };

bool kindFor(const OSSymbol* type, Kind* kind)
{
    if (!type)
        return false;
    if (type == gIOPublishNotification)
        *kind = Kind::Publish;
    else if (type == gIOFirstPublishNotification)
        *kind = Kind::FirstPublish;
    else if (type == gIOMatchedNotification)
        *kind = Kind::Matched;
    else if (type == gIOFirstMatchNotification)
        *kind = Kind::FirstMatch;
    else if (type == gIOTerminatedNotification)
        *kind = Kind::Terminated;
    else
        return false;
    return true;
}

} // namespace

class IOServiceNotifier : public IONotifier {
    OSDeclareDefaultStructors(IOServiceNotifier);

public:
    void remove() override;
    bool disable() override;
    void enable(bool was) override;

    Kind kind = Kind::Publish;
    OSDictionary* matching = nullptr;
    IOServiceMatchingNotificationHandler handler = nullptr;
    void* target = nullptr;
    void* ref = nullptr;
    uint64_t armedAt = 0;
    std::atomic<bool> enabled { true };
    // Guarded by the notification lock.
    bool removed = false;
    bool orphaned = false; // disarmed by a shutdown; remove() still drops the armed reference
    unsigned int running = 0;
    std::set<uint64_t> delivered; // registry ids, for the "first" kinds

protected:
    void free() override;
};

OSDefineMetaClassAndStructors(IOServiceNotifier, IONotifier);

namespace {

struct Event {
    Kind kind;
    IOService* service;          // retained
    IOServiceNotifier* notifier; // retained; null: every notifier of the kind armed at or before `sequence`
    uint64_t sequence;
};

struct Notifications {
    IOLock* lock = IOLockAlloc();
    std::deque<Event> queue;
    std::vector<IOServiceNotifier*> armed; // each retained by the list
    uint64_t sequence = 1;
    bool stopping = false;
    bool running = false;
    qsx::kernel::KernelThread thread;
    std::thread::id threadID;
};

Notifications& notifications()
{
    static auto* n = new Notifications;
    return *n;
}

bool isFirstKind(Kind kind)
{
    return kind == Kind::FirstPublish || kind == Kind::FirstMatch;
}

bool eventKindReaches(Kind event, Kind notifier)
{
    switch (event) {
    case Kind::Publish:
        return notifier == Kind::Publish || notifier == Kind::FirstPublish;
    case Kind::Matched:
        return notifier == Kind::Matched || notifier == Kind::FirstMatch;
    default:
        return event == notifier;
    }
}

// Called with the notification lock held.
void enqueueLocked(Kind kind, IOService* service, IOServiceNotifier* notifier)
{
    auto& n = notifications();
    service->retain();
    if (notifier)
        notifier->retain();
    n.queue.push_back({ kind, service, notifier, n.sequence++ });
    IOLockWakeup(n.lock, &n.queue, false);
}

void deliver(const Event& event, IOServiceNotifier* notifier)
{
    auto& n = notifications();
    if (!notifier->enabled.load())
        return;
    // Matching runs code of the service's class (matchPropertyTable): never under a lock.
    if (!qsx::kernel::serviceMatches(event.service, notifier->matching))
        return;
    IOLockLock(n.lock);
    bool go = !notifier->removed;
    if (go && isFirstKind(notifier->kind))
        go = notifier->delivered.insert(event.service->getRegistryEntryID()).second;
    if (go)
        ++notifier->running;
    IOLockUnlock(n.lock);
    if (!go)
        return;
    notifier->handler(notifier->target, notifier->ref, event.service, notifier);
    IOLockLock(n.lock);
    if (--notifier->running == 0)
        IOLockWakeup(n.lock, notifier, false);
    IOLockUnlock(n.lock);
}

void notificationThread()
{
    auto& n = notifications();
    IOLockLock(n.lock);
    for (;;) {
        while (n.queue.empty() && !n.stopping)
            IOLockSleep(n.lock, &n.queue, THREAD_UNINT);
        if (n.queue.empty())
            break; // stopping, and everything queued was delivered
        Event event = n.queue.front();
        n.queue.pop_front();
        std::vector<IOServiceNotifier*> targets;
        if (event.notifier) {
            targets.push_back(event.notifier);
            event.notifier->retain();
        } else {
            for (auto* notifier : n.armed)
                if (event.sequence >= notifier->armedAt && eventKindReaches(event.kind, notifier->kind)) {
                    notifier->retain();
                    targets.push_back(notifier);
                }
        }
        IOLockUnlock(n.lock);
        for (auto* notifier : targets) {
            deliver(event, notifier);
            notifier->release();
        }
        event.service->release();
        if (event.notifier)
            event.notifier->release();
        IOLockLock(n.lock);
    }
    IOLockUnlock(n.lock);
}

} // namespace

// ---- the notifier ----------------------------------------------------------------------------------

void IOServiceNotifier::remove()
{
    auto& n = notifications();
    IOLockLock(n.lock);
    if (removed) {
        IOLockUnlock(n.lock);
        return;
    }
    removed = true;
    auto it = std::find(n.armed.begin(), n.armed.end(), this);
    bool wasArmed = it != n.armed.end() || orphaned;
    if (it != n.armed.end())
        n.armed.erase(it);
    // Wait for a handler in progress, unless it is this very handler calling remove().
    while (running > 0 && std::this_thread::get_id() != n.threadID)
        IOLockSleep(n.lock, this, THREAD_UNINT);
    IOLockUnlock(n.lock);
    if (wasArmed)
        release(); // the armed list's reference, which is the one addMatchingNotification returned
}

bool IOServiceNotifier::disable()
{
    return enabled.exchange(false);
}

void IOServiceNotifier::enable(bool was)
{
    if (was)
        enabled.store(true);
}

void IOServiceNotifier::free()
{
    if (matching)
        matching->release();
    IONotifier::free();
}

IONotifier* IOService::addMatchingNotification(const OSSymbol* type, OSDictionary* matching,
    IOServiceMatchingNotificationHandler handler, void* target, void* ref, SInt32)
{
    Kind kind;
    if (!matching || !handler || !kindFor(type, &kind))
        return nullptr;
    auto* notifier = OSTypeAlloc(IOServiceNotifier);
    if (!notifier->init()) {
        notifier->release();
        return nullptr;
    }
    notifier->kind = kind;
    notifier->matching = OSDictionary::withDictionary(matching);
    notifier->handler = handler;
    notifier->target = target;
    notifier->ref = ref;

    auto& n = notifications();
    IOLockLock(n.lock);
    notifier->armedAt = n.sequence;
    n.armed.push_back(notifier); // holds the reference returned to the caller, until remove()
    if (kind != Kind::Terminated) {
        // The services that already are what this kind reports are delivered as existing ones.
        OSArray* published = reg::copyPublishedServices();
        for (unsigned int i = 0; i < published->getCount(); ++i) {
            auto* service = static_cast<IOService*>(published->getObject(i));
            if ((kind == Kind::Matched || kind == Kind::FirstMatch) && !reg::isMatched(service))
                continue;
            enqueueLocked(kind, service, notifier);
        }
        published->release();
    }
    IOLockUnlock(n.lock);
    return notifier;
}

// ---- events ----------------------------------------------------------------------------------------

namespace qsx::kernel::registry {

bool queuePublished(IOService* service, bool)
{
    auto& n = notifications();
    IOLockLock(n.lock);
    bool listed = false;
    {
        std::lock_guard guard(lock());
        listed = addPublishedLocked(service);
    }
    if (listed)
        enqueueLocked(Kind::Publish, service, nullptr);
    IOLockUnlock(n.lock);
    return listed;
}

void queueMatched(IOService* service)
{
    auto& n = notifications();
    IOLockLock(n.lock);
    setMatched(service);
    enqueueLocked(Kind::Matched, service, nullptr);
    IOLockUnlock(n.lock);
}

void queueTerminated(IOService* service)
{
    auto& n = notifications();
    IOLockLock(n.lock);
    enqueueLocked(Kind::Terminated, service, nullptr);
    IOLockUnlock(n.lock);
}

void startNotifications()
{
    auto& n = notifications();
    IOLockLock(n.lock);
    if (n.running) {
        IOLockUnlock(n.lock);
        return;
    }
    n.running = true;
    n.stopping = false;
    IOLockUnlock(n.lock);
    n.thread = qsx::kernel::startKernelThread("IOServiceNotification", [] {
        auto& n = notifications();
        IOLockLock(n.lock);
        n.threadID = std::this_thread::get_id();
        IOLockUnlock(n.lock);
        notificationThread();
    });
}

void stopNotifications()
{
    auto& n = notifications();
    IOLockLock(n.lock);
    if (!n.running) {
        IOLockUnlock(n.lock);
        return;
    }
    n.stopping = true;
    IOLockWakeup(n.lock, &n.queue, false);
    IOLockUnlock(n.lock);
    n.thread.join();
    IOLockLock(n.lock);
    n.running = false;
    n.threadID = {};
    // A notifier its owner forgot must not reach into the next boot, where its target may be gone.
    for (auto* notifier : n.armed)
        notifier->orphaned = true;
    n.armed.clear();
    IOLockUnlock(n.lock);
}

} // namespace qsx::kernel::registry
