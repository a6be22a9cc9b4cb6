#pragma once
// Services: registry entries that providers publish and drivers attach to.
//
// Life of a service. init -> attach(provider) (a link in the service plane) -> registerService
// (published: matching notifications fire and driver matching runs for it) -> ... -> terminate
// (its clients first, depth first: each is marked inactive, stopped and detached; terminated
// notifications fire) -> released.
//
// Driver matching (after registerService, asynchronously: registerService returns at once). Every
// personality of the catalogue (the kernel's own drivers and the loaded kexts) whose "IOProviderClass"
// and matching keys match the new service is a candidate. Candidates are grouped by "IOMatchCategory"
// (one default category when absent). For each category, on a kernel thread of its own: each candidate
// is made (the class named by "IOClass"), init(copy of the personality), attach(provider), probe(provider,
// &score) with the initial score "IOProbeScore"; a candidate whose probe returns null is detached. The
// survivors are started in order of their final score, highest first, until one start returns true;
// a start that returns false detaches that instance. So a driver that waits inside start holds up no
// other provider's drivers and no notification. Matching runs once per publication: a personality
// whose "IOResourceMatch" resource is published later is not tried again.
//
// Matching dictionaries (IOMatching.h has the key names). A service matches when every key matches:
//   "IOProviderClass"  the service's class or one of its superclasses has this name;
//   "IONameMatch"      a string or an array of strings, one equal to the registry name;
//   "IOPropertyMatch"  a dictionary (or an array of dictionaries, any one suffices) whose every entry
//                      equals (isEqualTo) the service's property of that key;
//   "IOPathMatch"      equal to the service's device path "IODeviceTree:<path>" (IOMatching.h);
//   "IOParentMatch"    a matching dictionary that one of the service's providers (any level) matches;
//   "IOResourceMatch"  the name of a resource published on IOResources (IOResources.h);
//   "IORegistryEntryID" the service's registry entry id;
// other keys, except those only a personality uses ("IOClass", "IOProbeScore", "IOMatchCategory",
// "IOUserClientClass", "CFBundleIdentifier", ...), must equal the service's property of the same name.
// Finally the service's matchPropertyTable hook must agree. Only published, active services match.
//
// Threads. Everything here may be called from any thread. No registry lock is held while code of a
// subclass runs (probe, start, stop, handleOpen, handlers), so such code may call back into the registry.
//
// Waiting. waitForMatchingService blocks in the kernel's wait primitives, so in unit tests its timeout
// runs on the virtual kernel clock (a 60 s wait with nothing to wake it ends at once in wall time).
#include "platform/kernel/iokit/IONotifier.h"
#include "platform/kernel/iokit/IORegistryEntry.h"

#include <cstdint>

class IOUserClient;
class IOWorkLoop;

// Initial score of a personality without "IOProbeScore".
inline constexpr SInt32 kIODefaultProbeScore = 0;

// Options of open(): shared by IOMedia subclasses ("kIOStorageAccess..." values travel in `arg`).
enum : IOOptionBits {
    kIOServiceSeize = 0x00000001,
    kIOServiceFamilyOpenOptions = 0xffff0000,
};

class IOService : public IORegistryEntry {
    OSDeclareDefaultStructors(IOService);

public:
    bool init(OSDictionary* dictionary = nullptr) override;

    // ---- driver life ------------------------------------------------------------------------------
    // The default returns this (score unchanged).
    virtual IOService* probe(IOService* provider, SInt32* score);
    // The default returns true.
    virtual bool start(IOService* provider);
    virtual void stop(IOService* provider);

    // A link below `provider` in the service plane. False for a null or inactive provider.
    virtual bool attach(IOService* provider);
    virtual void detach(IOService* provider);

    // The first provider, unretained, or null.
    IOService* getProvider() const;
    // The first client, unretained, or null.
    IOService* getClient() const;
    // Snapshots; the caller releases them.
    OSIterator* getProviderIterator() const;
    OSIterator* getClientIterator() const;

    // Publishes the service; see the model above. `options` is accepted for compatibility and ignored.
    virtual void registerService(IOOptionBits options = 0);
    bool isRegistered() const;

    // Terminates the clients, depth first, then this service: each is marked inactive (it matches no
    // more), its terminated notifications are queued, stop(provider) is called, and it is detached from
    // its providers. Returns false when the service was already inactive. The caller must not hold a
    // reference it expects to use as an attached service afterwards.
    virtual bool terminate(IOOptionBits options = 0);
    bool isInactive() const;

    // ---- open / close -----------------------------------------------------------------------------
    // open() is refused on an inactive service; otherwise handleOpen decides. The default allows one
    // client at a time: a second client's open returns false; the same client may open again.
    virtual bool open(IOService* forClient, IOOptionBits options = 0, void* arg = nullptr);
    virtual void close(IOService* forClient, IOOptionBits options = 0);
    // forClient null: open by anyone.
    virtual bool isOpen(const IOService* forClient = nullptr) const;

protected:
    // Called with the service's open lock held, so a subclass's bookkeeping is serialised; they must not
    // block or call into other services.
    virtual bool handleOpen(IOService* forClient, IOOptionBits options, void* arg);
    virtual void handleClose(IOService* forClient, IOOptionBits options);
    virtual bool handleIsOpen(const IOService* forClient) const;

public:
    // ---- user clients ----------------------------------------------------------------------------
    // The default makes an object of the class named by this service's "IOUserClientClass" property,
    // and calls initWithTask(owningTask, securityID, type, properties), attach(this) and start(this) on
    // it. kIOReturnUnsupported without that property (or when the class is not an IOUserClient);
    // kIOReturnNoMemory when the object cannot be made; kIOReturnError when a step fails.
    virtual IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
        IOUserClient** handler);
    virtual IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, IOUserClient** handler);

    // ---- misc -------------------------------------------------------------------------------------
    // The provider's, by default (null at the top).
    virtual IOWorkLoop* getWorkLoop() const;
    // The default answers kIOReturnUnsupported.
    virtual IOReturn message(UInt32 type, IOService* provider, void* argument = nullptr);
    // Calls client->message(type, this, argument) when the client is an IOService.
    IOReturn messageClient(UInt32 type, OSObject* client, void* argument = nullptr);
    // Calls message on every client.
    IOReturn messageClients(UInt32 type, void* argument = nullptr);

    // The subclass's say in matching, after the generic keys matched; `score` may be changed.
    // The default is true.
    virtual bool matchPropertyTable(OSDictionary* table, SInt32* score);
    virtual bool matchPropertyTable(OSDictionary* table);

    // ---- matching ---------------------------------------------------------------------------------
    // Each returns a new dictionary (the caller releases it), or adds to `table` and returns it.
    static OSDictionary* serviceMatching(const char* className, OSDictionary* table = nullptr);
    static OSDictionary* serviceMatching(const OSString* className, OSDictionary* table = nullptr);
    static OSDictionary* nameMatching(const char* name, OSDictionary* table = nullptr);
    static OSDictionary* nameMatching(const OSString* name, OSDictionary* table = nullptr);
    static OSDictionary* resourceMatching(const char* name, OSDictionary* table = nullptr);
    static OSDictionary* resourceMatching(const OSString* name, OSDictionary* table = nullptr);
    // {"IOPropertyMatch": {key: value}}
    static OSDictionary* propertyMatching(const OSSymbol* key, const OSObject* value, OSDictionary* table = nullptr);
    static OSDictionary* registryEntryIDMatching(uint64_t entryID, OSDictionary* table = nullptr);

    // None of these consumes `matching`.
    // An iterator over the published, active services that match, in registry-id order; the caller
    // releases it. Null when `matching` is null.
    static OSIterator* getMatchingServices(OSDictionary* matching);
    // The first of them (lowest registry id), retained, or null.
    static IOService* copyMatchingService(OSDictionary* matching);
    // Blocks until a matching service is published (or is already), at most `timeout` ns of kernel time
    // (UINT64_MAX: no limit); returns it retained, or null on timeout or when the kernel shuts down.
    static IOService* waitForMatchingService(OSDictionary* matching, uint64_t timeout = UINT64_MAX);

    // Arms a notifier (IONotifier.h). Null for an unknown type, a null matching or handler.
    static IONotifier* addMatchingNotification(const OSSymbol* type, OSDictionary* matching,
        IOServiceMatchingNotificationHandler handler, void* target, void* ref = nullptr, SInt32 priority = 0);

    // ---- resources --------------------------------------------------------------------------------
    // The one IOResources service (IOResources.h), unretained; null while no kernel runs.
    static IOService* getResourceService();
    // Sets `key` = `value` (kOSBooleanTrue when null) on IOResources and wakes every waiter, so that
    // resourceMatching(key) matches from now on. The value may be any object, a driver included.
    static void publishResource(const char* key, OSObject* value = nullptr);
    static void publishResource(const OSSymbol* key, OSObject* value = nullptr);

    // The root of the service plane (the platform expert stand-in), unretained; null while no kernel runs.
    static IOService* getServiceRoot();

protected:
    void free() override;

private:
    struct ServiceState;
    ServiceState* m_state = nullptr;
    friend struct ServiceAccess;
};

namespace qsx::kernel {

// Filled in by the user-client library when it is loaded: finishes what IOService::newUserClient started
// for an object made from "IOUserClientClass" (cast to IOUserClient, initWithTask, attach, start).
// Returns kIOReturnUnsupported when `object` is not an IOUserClient.
using UserClientStarter = IOReturn (*)(IOService* provider, OSObject* object, task_t owningTask, void* securityID,
    UInt32 type, OSDictionary* properties, IOUserClient** handler);
void setUserClientStarter(UserClientStarter starter);

} // namespace qsx::kernel
