/*
 * Arms notifiers for services of a given name, publishes or terminates such services, and checks
 * which calls the handlers received. Handlers run on another thread, so a test calls settle()
 * before it looks at the results. State reaches a handler through the target pointer, which
 * usually refers to a local of the test; that local must live until the notifier is removed.
 * Beyond plain delivery, the tests cover races with publication, removal during a call, handlers
 * that call back into the registry, and a restart.
 */
#include "KernelTestSupport.h"

#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/Threads.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

using namespace qsx::kernel;
using namespace qsx::kernel::testing;

namespace {

// What a handler saw, in order.
struct Seen {
    // Handlers append on the notification thread while the test reads from its own, so both go
    // through this lock.
    std::mutex mutex;
    std::vector<uint64_t> ids;

    static bool record(void* target, void*, IOService* service, IONotifier*)
    {
        auto* self = static_cast<Seen*>(target);
        std::lock_guard guard(self->mutex);
        self->ids.push_back(service->getRegistryEntryID());
        return true;
    }
    // Returns a copy, which the caller can compare without holding the lock.
    std::vector<uint64_t> list()
    {
        std::lock_guard guard(mutex);
        return ids;
    }
};

class NotificationTest : public KernelTest {
protected:
    // Drops its own reference to the dictionary on return; the notifier goes on matching without
    // it. The caller gets the notifier and ends it with remove().
    IONotifier* arm(const OSSymbol* type, const char* name, IOServiceMatchingNotificationHandler handler, void* target)
    {
        Ref<OSDictionary> matching(IOService::nameMatching(name));
        return IOService::addMatchingNotification(type, matching.get(), handler, target);
    }
};

// Drops the order but keeps duplicates, so a service reported twice does not compare equal to one
// reported once.
std::multiset<uint64_t> asSet(const std::vector<uint64_t>& ids)
{
    return { ids.begin(), ids.end() };
}

TEST_F(NotificationTest, FirstPublishReachesExistingAndLaterServicesOncePublishEveryTime)
{
    std::vector<uint64_t> all;
    for (int i = 0; i < 3; ++i)
        all.push_back(publish("vol")->getRegistryEntryID());
    // The lookup returns a reference, which is released at once because the registry still holds
    // the published service.
    IOService* again = OSDynamicCast(IOService, IORegistryEntry::fromRegistryEntryID(all[0]));
    again->release();
    publish("other");

    // Three services exist before arming and three come after, so the first-publish handler should
    // see six IDs. The publish handler should see seven, with the first ID twice because that
    // service is registered again. The service named "other" must appear in neither.
    Seen first, every;
    IONotifier* firstNotifier = arm(gIOFirstPublishNotification, "vol", Seen::record, &first);
    IONotifier* everyNotifier = arm(gIOPublishNotification, "vol", Seen::record, &every);
    ASSERT_TRUE(firstNotifier && everyNotifier);
    for (int i = 0; i < 3; ++i)
        all.push_back(publish("vol")->getRegistryEntryID());
    again->registerService(); // published a second time
    settle();

    EXPECT_EQ(asSet(first.list()), asSet(all));
    std::vector<uint64_t> everyExpected = all;
    everyExpected.push_back(all[0]);
    EXPECT_EQ(asSet(every.list()), asSet(everyExpected));
    firstNotifier->remove();
    everyNotifier->remove();
}

TEST_F(NotificationTest, ANotifierArmedDuringPublicationSeesEachServiceExactlyOnce)
{
    // Arming happens somewhere in the middle of 200 publications, so some services may be found by
    // the initial search and others through their publication. One falling between the two would
    // be missing, and one caught by both would be there twice; the comparison shows either.
    constexpr int kServices = 200;
    std::vector<uint64_t> ids(kServices);
    KernelThread publisher = startKernelThread("publisher", [this, &ids] {
        for (int i = 0; i < kServices; ++i)
            ids[i] = publish("vol")->getRegistryEntryID();
    });
    Seen first;
    IONotifier* notifier = arm(gIOFirstPublishNotification, "vol", Seen::record, &first);
    // The join comes before ids is read, since the publisher fills it without a lock. settle()
    // then waits for notifications still under way.
    publisher.join();
    settle();
    EXPECT_EQ(asSet(first.list()), asSet(ids));
    notifier->remove();
}

TEST_F(NotificationTest, MatchedAndTerminatedComeAfterTheirEvents)
{
    Seen matched, terminated;
    IONotifier* matchedNotifier = arm(gIOMatchedNotification, "vol", Seen::record, &matched);
    IONotifier* terminatedNotifier = arm(gIOTerminatedNotification, "vol", Seen::record, &terminated);
    IOService* top = publish("vol");
    IOService* below = publish("vol", top);
    // The IDs are noted now because the services may be gone once top has been terminated.
    const std::vector<uint64_t> both { top->getRegistryEntryID(), below->getRegistryEntryID() };
    settle();
    EXPECT_EQ(asSet(matched.list()), asSet(both));
    EXPECT_TRUE(terminated.list().empty());

    top->terminate();
    settle();
    // Compared as a list, unlike the others, because the order matters here: the service below
    // first, then the one it is attached to.
    EXPECT_EQ(terminated.list(), (std::vector<uint64_t> { both[1], both[0] })) << "clients end before providers";
    matchedNotifier->remove();
    terminatedNotifier->remove();
}

// A handler that stays inside until the test lets it go.
struct Gate {
    IOLock* lock = IOLockAlloc();
    bool inside = false;
    bool open = false;
    std::atomic<int> calls { 0 };
    std::atomic<bool> finished { false };
    ~Gate() { IOLockFree(lock); }

    // Counts the call before blocking, so the test can tell that the handler was entered.
    // IOLockSleep gives up the lock while asleep and holds it again on return, and the loop
    // rechecks the flag after each wakeup. The finished flag is set last, so it is true only when
    // the handler has nothing left to do.
    static bool handler(void* target, void*, IOService*, IONotifier*)
    {
        auto* gate = static_cast<Gate*>(target);
        gate->calls++;
        IOLockLock(gate->lock);
        gate->inside = true;
        while (!gate->open)
            IOLockSleep(gate->lock, &gate->open, THREAD_UNINT);
        gate->inside = false;
        IOLockUnlock(gate->lock);
        gate->finished = true;
        return true;
    }
    // Sets the flag under the lock, so a handler cannot check it, find it false and then miss the
    // wakeup. The gate stays open afterwards, so a later call would not block but would still be
    // counted.
    void release()
    {
        IOLockLock(lock);
        open = true;
        IOLockWakeup(lock, &open, false);
        IOLockUnlock(lock);
    }
};

TEST_F(NotificationTest, RemoveWaitsForARunningHandlerAndStopsLaterCalls)
{
    Gate gate;
    IONotifier* notifier = arm(gIOFirstPublishNotification, "vol", Gate::handler, &gate);
    publish("vol");
    settle();
    ASSERT_EQ(gate.calls, 1);

    std::atomic<bool> removed { false };
    bool handlerDoneWhenRemoved = false;
    // Needs a thread of its own: remove() blocks until the handler returns, and the test's thread
    // is the one that has to open the gate.
    KernelThread remover = startKernelThread("remover", [&] {
        notifier->remove();
        // Sampled directly after remove() returns, to show that the handler had ended by then and
        // not merely by the time of the join.
        handlerDoneWhenRemoved = gate.finished;
        removed = true;
    });
    settle();
    EXPECT_FALSE(removed) << "remove() returned while the handler was still running";
    gate.release();
    remover.join();
    EXPECT_TRUE(handlerDoneWhenRemoved);

    publish("vol");
    settle();
    EXPECT_EQ(gate.calls, 1) << "a removed notifier's handler was called again";
}

// Here remove() is called from inside the handler it would otherwise wait for, so it must not wait
// for that call, or the notification thread would hang.
struct SelfRemover {
    std::atomic<int> calls { 0 };
    static bool handler(void* target, void*, IOService*, IONotifier* notifier)
    {
        static_cast<SelfRemover*>(target)->calls++;
        notifier->remove();
        return true;
    }
};

TEST_F(NotificationTest, AHandlerMayRemoveItsOwnNotifier)
{
    SelfRemover remover;
    // The returned notifier is not kept, since the handler removes it on the first call. The
    // second service then goes unreported, leaving the count at 1.
    arm(gIOFirstPublishNotification, "vol", SelfRemover::handler, &remover);
    publish("vol");
    publish("vol");
    settle();
    EXPECT_EQ(remover.calls, 1);
}

// Calls back into the registry from the notification thread.
struct Reentrant {
    IOService* driver = nullptr;
    Seen nested;
    IONotifier* nestedNotifier = nullptr;
    static bool handler(void* target, void*, IOService* service, IONotifier*)
    {
        auto* self = static_cast<Reentrant*>(target);
        self->driver->setProperty("last", service->getRegistryEntryID(), 64);
        IOService::publishResource("toy.seen", service);
        // Arms the nested notifier on the first call only; doing so on each would record services
        // more than once. The service being reported is already published, so the nested notifier
        // finds it at arming and gets the second one later.
        if (!self->nestedNotifier) {
            Ref<OSDictionary> matching(IOService::nameMatching("vol"));
            self->nestedNotifier = IOService::addMatchingNotification(gIOFirstPublishNotification, matching.get(),
                Seen::record, &self->nested);
        }
        // The result is not examined. What counts is that a lookup made from a handler returns
        // instead of blocking on something the notifying code holds.
        Ref<OSDictionary> resource(IOService::resourceMatching("toy.seen"));
        Ref<IOService> found(IOService::copyMatchingService(resource.get()));
        return true;
    }
};

TEST_F(NotificationTest, HandlersMayCallBackIntoTheRegistry)
{
    Reentrant reentrant;
    reentrant.driver = publish("driver");
    IONotifier* notifier = arm(gIOFirstPublishNotification, "vol", Reentrant::handler, &reentrant);
    IOService* first = publish("vol");
    IOService* second = publish("vol");
    settle();
    // Both values come from the last handler call, so they also show that the two services were
    // reported in the order of publication.
    EXPECT_EQ(numberOf(reentrant.driver, "last"), second->getRegistryEntryID());
    EXPECT_EQ(OSDynamicCast(IOService, IOService::getResourceService()->getProperty("toy.seen")), second);
    EXPECT_EQ(asSet(reentrant.nested.list()), asSet({ first->getRegistryEntryID(), second->getRegistryEntryID() }));
    notifier->remove();
    // The nested handler writes into this local object, so its notifier has to be removed as well
    // before the test returns.
    reentrant.nestedNotifier->remove();
}

TEST_F(NotificationTest, ADisabledNotifierMissesWhatHappensMeanwhile)
{
    Seen seen;
    IONotifier* notifier = arm(gIOPublishNotification, "vol", Seen::record, &seen);
    // disable() returns the state before the call: true the first time, false once it is already
    // disabled.
    EXPECT_TRUE(notifier->disable());
    EXPECT_FALSE(notifier->disable());
    publish("vol");
    settle();
    // Enabling does not catch up: the service published in between is not reported, and only the
    // later one is expected.
    notifier->enable(true);
    IOService* later = publish("vol");
    settle();
    EXPECT_EQ(seen.list(), (std::vector<uint64_t> { later->getRegistryEntryID() }));
    notifier->remove();
}

// Each call has exactly one thing wrong with it: the type, the dictionary or the handler. A null
// result means there is no notifier to remove.
TEST_F(NotificationTest, UnknownTypesAndMissingArgumentsArmNothing)
{
    Seen seen;
    Ref<const OSSymbol> unknown(OSSymbol::withCString("IOServiceSomething"));
    Ref<OSDictionary> matching(IOService::nameMatching("vol"));
    EXPECT_EQ(IOService::addMatchingNotification(unknown.get(), matching.get(), Seen::record, &seen), nullptr);
    EXPECT_EQ(IOService::addMatchingNotification(gIOPublishNotification, nullptr, Seen::record, &seen), nullptr);
    EXPECT_EQ(IOService::addMatchingNotification(gIOPublishNotification, matching.get(), nullptr, &seen), nullptr);
}

} // namespace

namespace {

TEST_F(NotificationTest, ANotifierLeftArmedEndsWithItsBoot)
{
    Seen seen;
    IONotifier* forgotten = arm(gIOPublishNotification, "vol", Seen::record, &seen);
    boot({}); // a restart
    // This service would match the old dictionary too, so an empty list shows that the restart
    // ended the notifier and not that nothing fitted.
    publish("vol");
    settle();
    EXPECT_TRUE(seen.list().empty()) << "a notifier of the last boot was called";
    forgotten->remove(); // its owner may still remove it
}

} // namespace
