// Drivers of the toy kext the kernel tests load. Each reports what it saw in properties of its own, so
// the tests read the outcome from the registry as user space would.
#include "platform/kernel/iokit/IOBlockStorageDriver.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/libkern/BootArgs.h"
#include "platform/kernel/iokit/IOService.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/OSContainers.h"

#include <string>

namespace {

uint64_t uptimeMs()
{
    uint64_t now = 0;
    clock_get_uptime(&now);
    return now / kMillisecondScale;
}

uint64_t numberProperty(IORegistryEntry* entry, const char* key)
{
    auto* number = OSDynamicCast(OSNumber, entry->getProperty(key));
    return number ? number->unsigned64BitValue() : 0;
}

bool listed(IORegistryEntry* entry, const char* key, const char* label)
{
    auto* array = OSDynamicCast(OSArray, entry->getProperty(key));
    for (unsigned int i = 0; array && i < array->getCount(); ++i)
        if (auto* string = OSDynamicCast(OSString, array->getObject(i)); string && string->isEqualTo(label))
            return true;
    return false;
}

// What a driver's notification handlers have seen, while its start waits for them; the handlers run
// on other kernel threads.
struct Sightings {
    IOLock* lock = nullptr;
    unsigned int count = 0;

    void seen()
    {
        IOLockLock(lock);
        ++count;
        IOLockWakeup(lock, &count, false);
        IOLockUnlock(lock);
    }

    // Up to 1500 ms for `expected` sightings; how many there were by then.
    unsigned int waitFor(uint64_t expected)
    {
        uint64_t deadline = 0;
        clock_interval_to_deadline(1500, kMillisecondScale, &deadline);
        IOLockLock(lock);
        while (count < expected && IOLockSleepDeadline(lock, &count, deadline, THREAD_UNINT) != THREAD_TIMED_OUT) {
        }
        const unsigned int seen = count;
        IOLockUnlock(lock);
        return seen;
    }
};

// The outcome of a wait inside start, for the tests to read; the driver is found by matching from then on.
void reportWait(IOService* driver, unsigned int seen, uint64_t startedAtMs)
{
    driver->setProperty("ToySeenVolumes", seen, 32);
    driver->setProperty("ToyWaitedMs", uptimeMs() - startedAtMs, 64);
    driver->setProperty("ToyDone", true);
    driver->registerService();
}

} // namespace

// Waits inside its start, up to 1500 ms, for the "toy-volume" services published below its disk, as a
// filter driver waits for the volumes of its disk.
class ToyFilterDriver : public IOService {
    OSDeclareDefaultStructors(ToyFilterDriver);

public:
    bool start(IOService* provider) override;

private:
    static bool volumeAppeared(void* target, void* ref, IOService* volume, IONotifier* notifier);
    Sightings m_sightings;

protected:
    void free() override;
};

OSDefineMetaClassAndStructors(ToyFilterDriver, IOService);

bool ToyFilterDriver::volumeAppeared(void* target, void*, IOService* volume, IONotifier*)
{
    auto* self = static_cast<ToyFilterDriver*>(target);
    // Handlers call back into the registry: a property on the driver, a resource.
    self->setProperty("ToyLastVolume", volume->getRegistryEntryID(), 64);
    IOService::publishResource(("toy.volume." + std::to_string(volume->getRegistryEntryID())).c_str());
    self->m_sightings.seen();
    return true;
}

bool ToyFilterDriver::start(IOService* provider)
{
    if (!IOService::start(provider))
        return false;
    const uint64_t t0 = uptimeMs();
    setProperty("ToyStartedAtMs", t0, 64);
    m_sightings.lock = IOLockAlloc();
    const uint64_t expected = numberProperty(provider, "ToyExpectedVolumes");

    OSDictionary* matching = IOService::nameMatching("toy-volume");
    const OSSymbol* key = OSSymbol::withCString("ToyDiskID");
    OSNumber* diskID = OSNumber::withNumber(provider->getRegistryEntryID(), 64);
    IOService::propertyMatching(key, diskID, matching);
    key->release();
    diskID->release();
    IONotifier* notifier = IOService::addMatchingNotification(gIOFirstPublishNotification, matching, volumeAppeared, this);
    matching->release();

    const unsigned int seen = m_sightings.waitFor(expected);
    notifier->remove();
    reportWait(this, seen, t0);
    return true;
}

void ToyFilterDriver::free()
{
    if (m_sightings.lock)
        IOLockFree(m_sightings.lock);
    IOService::free();
}

// The master publishes itself as a resource; an apprentice waits up to 60 s for it and casts what it
// finds.
class ToyRoleDriver : public IOService {
    OSDeclareDefaultStructors(ToyRoleDriver);

public:
    bool start(IOService* provider) override;
};

OSDefineMetaClassAndStructors(ToyRoleDriver, IOService);

bool ToyRoleDriver::start(IOService* provider)
{
    if (!IOService::start(provider))
        return false;
    auto* role = OSDynamicCast(OSString, provider->getProperty("ToyRole"));
    setProperty("ToyRole", role ? role->getCStringNoCopy() : "");
    if (role && role->isEqualTo("master")) {
        publishResource("toy.master", this);
    } else {
        const uint64_t t0 = uptimeMs();
        OSDictionary* matching = resourceMatching("toy.master");
        IOService* resources = waitForMatchingService(matching, 60ull * kSecondScale);
        matching->release();
        setProperty("ToyWaitedMs", uptimeMs() - t0, 64);
        if (resources) {
            ToyRoleDriver* master = OSDynamicCast(ToyRoleDriver, resources->getProperty("toy.master"));
            setProperty("ToyFoundMaster", master != nullptr && master != this);
            resources->release();
        } else {
            setProperty("ToyFoundMaster", false);
        }
    }
    setProperty("ToyDone", true);
    registerService();
    return true;
}

// Probes and starts as its provider's "ToyDecline", "ToyFailStart" and "ToyBoost" lists say for its
// label, the last letter of its class name. The label is in the class, not in the personality: every
// other key of a personality must match the provider.
class ToyScoredDriver : public IOService {
    OSDeclareDefaultStructors(ToyScoredDriver);

public:
    IOService* probe(IOService* provider, SInt32* score) override;
    bool start(IOService* provider) override;

private:
    std::string label() const
    {
        std::string name = getMetaClass()->getClassName();
        return name.substr(name.size() - 1);
    }
};

OSDefineMetaClassAndStructors(ToyScoredDriver, IOService);

IOService* ToyScoredDriver::probe(IOService* provider, SInt32* score)
{
    if (listed(provider, "ToyDecline", label().c_str()))
        return nullptr;
    if (listed(provider, "ToyBoost", label().c_str()))
        *score = 1000;
    return this;
}

bool ToyScoredDriver::start(IOService* provider)
{
    if (listed(provider, "ToyFailStart", label().c_str()))
        return false;
    setProperty("ToyStarted", true);
    setProperty("ToyLabel", label().c_str());
    return true;
}

#define TOY_SCORED(suffix)                                                                               \
    class ToyScored##suffix : public ToyScoredDriver {                                                   \
        OSDeclareDefaultStructors(ToyScored##suffix);                                                     \
    };                                                                                                   \
    OSDefineMetaClassAndStructors(ToyScored##suffix, ToyScoredDriver)

TOY_SCORED(a);
TOY_SCORED(b);
TOY_SCORED(c);
TOY_SCORED(x);

// A filter driver over a real disk: inside its start step it waits up to 1500 ms for the BSD clients
// of its own partitions, as many as the boot argument "toyvolumes" says.
class ToyStorageFilter : public IOBlockStorageDriver {
    OSDeclareDefaultStructors(ToyStorageFilter);

protected:
    bool handleStart(IOService* provider) override;
    void free() override;

private:
    static bool clientAppeared(void* target, void* ref, IOService* client, IONotifier* notifier);
    Sightings m_sightings;
};

OSDefineMetaClassAndStructors(ToyStorageFilter, IOBlockStorageDriver);

bool ToyStorageFilter::clientAppeared(void* target, void*, IOService* client, IONotifier*)
{
    auto* self = static_cast<ToyStorageFilter*>(target);
    IOService* media = client->getProvider();
    if (!media || !media->getProperty("Partition ID"))
        return true; // the whole disk's client
    IOService* driver = media;
    while (driver && !OSDynamicCast(IOBlockStorageDriver, driver))
        driver = driver->getProvider();
    if (driver != self)
        return true; // another disk's partition
    self->m_sightings.seen();
    return true;
}

bool ToyStorageFilter::handleStart(IOService* provider)
{
    if (!IOBlockStorageDriver::handleStart(provider))
        return false;
    const uint64_t t0 = uptimeMs();
    m_sightings.lock = IOLockAlloc();
    unsigned int expected = 0;
    PE_parse_boot_argn("toyvolumes", &expected, sizeof expected);
    OSDictionary* matching = serviceMatching("IOMediaBSDClient");
    IONotifier* notifier = addMatchingNotification(gIOFirstPublishNotification, matching, clientAppeared, this);
    matching->release();
    const unsigned int seen = m_sightings.waitFor(expected);
    notifier->remove();
    reportWait(this, seen, t0);
    return true;
}

void ToyStorageFilter::free()
{
    if (m_sightings.lock)
        IOLockFree(m_sightings.lock);
    IOBlockStorageDriver::free();
}
