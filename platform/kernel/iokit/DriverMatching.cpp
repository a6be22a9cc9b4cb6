// Driver matching: for each published service, the personalities that match it are made, probed and
// started, each match category on a kernel thread of its own (IOService.h has the rules).
#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/RegistryState.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/Threads.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace reg = qsx::kernel::registry;

namespace {

// The matching threads that nobody has joined yet. startDriverMatching adds at the back and
// joinMatchingThreads takes from the front, both under the mutex.
struct Threads {
    std::mutex mutex;
    std::deque<qsx::kernel::KernelThread> running;
};

// Made on first use and not destroyed, so the list and its mutex stay usable while static objects
// are torn down at exit.
Threads& threads()
{
    static auto* t = new Threads;
    return *t;
}

SInt32 initialScore(const OSDictionary* personality)
{
    // A missing score, or one that is not a number, counts as the default score and not as zero.
    auto* number = OSDynamicCast(OSNumber, personality->getObject(kIOProbeScoreKey));
    return number ? static_cast<SInt32>(number->unsigned32BitValue()) : kIODefaultProbeScore;
}

std::string categoryOf(const OSDictionary* personality)
{
    // Personalities without a category all get the empty string, so they form one group and
    // compete with each other.
    auto* category = OSDynamicCast(OSString, personality->getObject(kIOMatchCategoryKey));
    return category ? category->getCStringNoCopy() : std::string();
}

// Makes, probes and starts the candidates of one category for `provider`.
void runCategory(IOService* provider, std::vector<OSDictionary*> candidates)
{
    // This sets the order of probing. The sort is stable, so equal scores keep the order of the
    // catalogue's list.
    std::stable_sort(candidates.begin(), candidates.end(),
        [](const OSDictionary* a, const OSDictionary* b) { return initialScore(a) > initialScore(b); });

    struct Probed {
        IOService* driver;
        SInt32 score;
    };
    std::vector<Probed> probed;
    for (OSDictionary* personality : candidates) {
        auto* className = OSDynamicCast(OSString, personality->getObject(kIOClassKey));
        OSObject* object = className ? OSMetaClass::allocClassWithName(className) : nullptr;
        auto* driver = OSDynamicCast(IOService, object);
        if (!driver) {
            if (object)
                object->release();
            continue;
        }
        // Each driver gets its own copy of the personality, so properties it sets later do not
        // change the catalogue's entry.
        OSDictionary* properties = OSDictionary::withDictionary(personality);
        bool ok = driver->init(properties);
        properties->release();
        // The driver is attached before it is probed, so every way out from here on has to detach
        // it as well as release it.
        if (!ok || !driver->attach(provider)) {
            driver->release();
            continue;
        }
        // Probing starts from the personality's score and may change it through the pointer: one
        // that starts at 1000 and has 500 added competes with 1500.
        SInt32 score = initialScore(personality);
        // Only the driver itself counts as a yes; null or another object drops this candidate.
        if (driver->probe(provider, &score) != driver) {
            driver->detach(provider);
            driver->release();
            continue;
        }
        probed.push_back({ driver, score });
    }
    std::stable_sort(probed.begin(), probed.end(), [](const Probed& a, const Probed& b) { return a.score > b.score; });

    bool haveWinner = false;
    for (auto& [driver, score] : probed) {
        // The first successful start wins the category. With scores 300, 200 and 100, if the first
        // fails to start, the second is tried, and once that runs the third is only detached.
        if (!haveWinner && !provider->isInactive()) {
            reg::beginStart(driver);
            bool started = driver->start(provider);
            reg::endStart(driver, started);
            haveWinner = started;
            if (!started)
                driver->detach(provider);
        } else {
            driver->detach(provider);
        }
        // The link to the provider keeps a started driver alive; the others go here.
        driver->release();
    }
}

void matchService(IOService* service)
{
    // The groups below hold plain pointers into this array, so it must stay retained until the
    // workers have been joined.
    OSArray* personalities = qsx::kernel::copyPersonalities();
    std::map<std::string, std::vector<OSDictionary*>> categories;
    for (unsigned int i = 0; i < personalities->getCount(); ++i) {
        auto* personality = OSDynamicCast(OSDictionary, personalities->getObject(i));
        // serviceMatches gets a local score; whatever it writes there is dropped, and runCategory
        // starts again from the personality's own.
        SInt32 score = personality ? initialScore(personality) : 0;
        if (personality && qsx::kernel::serviceMatches(service, personality, &score))
            categories[categoryOf(personality)].push_back(personality);
    }
    // Each category on its own thread: a driver waiting inside its start holds up no other category.
    std::vector<qsx::kernel::KernelThread> workers;
    for (auto& [category, candidates] : categories) {
        std::string name = "IOServiceStart-" + std::to_string(service->getRegistryEntryID());
        if (!category.empty())
            name += "-" + category;
        workers.push_back(qsx::kernel::startKernelThread(name, [service, list = candidates] {
            runCategory(service, list);
        }));
    }
    for (auto& worker : workers)
        worker.join();
    personalities->release();
    // Reached only when every category is done. A service terminated in the meantime is not
    // queued.
    if (!service->isInactive())
        reg::queueMatched(service);
}

} // namespace

namespace qsx::kernel::registry {

void startDriverMatching(IOService* service)
{
    if (shuttingDown())
        return;
    // Retained before the thread exists, so the service cannot go away between this call and the
    // thread's first step.
    service->retain();
    auto thread = qsx::kernel::startKernelThread("IOServiceMatch-" + std::to_string(service->getRegistryEntryID()),
        [service] {
            matchService(service);
            service->release();
        });
    std::lock_guard guard(threads().mutex);
    threads().running.push_back(std::move(thread));
}

void joinMatchingThreads()
{
    for (;;) {
        qsx::kernel::KernelThread thread;
        {
            std::lock_guard guard(threads().mutex);
            if (threads().running.empty())
                return;
            // The handle is moved out under the mutex but joined without it, so a
            // startDriverMatching call on the thread being joined can still add its own. The loop
            // then joins that one too.
            thread = std::move(threads().running.front());
            threads().running.pop_front();
        }
        thread.join();
    }
}

} // namespace qsx::kernel::registry
