/*
 * Decides whether a service fits a matching dictionary, builds such dictionaries, and looks up or
 * waits for published services that fit. Every lookup goes through copyMatching, which walks a
 * copy of the published list and puts each active service to serviceMatches; that in turn hands
 * each key of the table to a helper chosen by the key's name. Waiting repeats the same lookup each
 * time the registry's generation changes, until a match, the deadline or shutdown. Property values
 * are fetched with copyProperty, so each fetch has a matching release on each path.
 */
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/RegistryState.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Threads.h"

#include <array>
#include <string_view>

namespace reg = qsx::kernel::registry;

namespace {

OSDictionary* tableOrNew(OSDictionary* table)
{
    // A given table comes back without an extra reference, while a new one belongs to the caller,
    // so builders can chain on one table and the caller still has a single reference to release.
    return table ? table : OSDictionary::withCapacity(2);
}

// Keys that describe a personality rather than select a provider.
constexpr std::array kPersonalityOnlyKeys {
    std::string_view("IOClass"),
    std::string_view("IOProbeScore"),
    std::string_view("IOMatchCategory"),
    std::string_view("IOUserClientClass"),
    std::string_view("IOKitDebug"),
    std::string_view("IOProviderMergeProperties"),
    std::string_view("CFBundleIdentifier"),
    std::string_view("CFBundleIdentifierKernel"),
    std::string_view("OSBundleModuleDemand"),
};

// These keys count as satisfied in serviceMatches. Without the exemption, a personality's
// "IOClass" would be compared with a provider property of that name and the personality would not
// match a provider lacking it.
bool isPersonalityOnlyKey(std::string_view key)
{
    for (auto k : kPersonalityOnlyKeys)
        if (k == key)
            return true;
    return false;
}

bool stringEquals(const OSObject* object, const char* text)
{
    // The cast gives null for a null object or one of another class, so a wrongly typed entry in a
    // table is a mismatch rather than an error.
    auto* string = OSDynamicCast(const OSString, object);
    return string && text && string->isEqualTo(text);
}

bool nameMatches(IOService* service, const OSObject* names)
{
    const char* name = service->getName();
    if (auto* array = OSDynamicCast(const OSArray, names)) {
        for (unsigned int i = 0; i < array->getCount(); ++i)
            if (stringEquals(array->getObject(i), name))
                return true;
        return false;
    }
    return stringEquals(names, name);
}

bool propertiesMatch(IOService* service, const OSDictionary* wanted)
{
    if (!wanted)
        return false;
    // All entries must agree, so an empty dictionary matches any service. A property the service
    // lacks counts as a mismatch.
    for (unsigned int i = 0; i < wanted->getCount(); ++i) {
        auto* key = static_cast<const OSSymbol*>(wanted->getObjectAtIteratorPosition(i));
        OSObject* have = service->copyProperty(key);
        bool equal = have && have->isEqualTo(wanted->getObject(key));
        if (have)
            have->release();
        if (!equal)
            return false;
    }
    return true;
}

bool propertyMatchMatches(IOService* service, const OSObject* value)
{
    // The array form is an "or" over dictionaries, each of which is an "and" over its entries. An
    // empty array therefore matches nothing, unlike an empty dictionary.
    if (auto* array = OSDynamicCast(const OSArray, value)) {
        for (unsigned int i = 0; i < array->getCount(); ++i)
            if (propertiesMatch(service, OSDynamicCast(const OSDictionary, array->getObject(i))))
                return true;
        return false;
    }
    return propertiesMatch(service, OSDynamicCast(const OSDictionary, value));
}

bool parentMatches(IOService* service, OSDictionary* parentTable)
{
    if (!parentTable)
        return false;
    OSArray* providers = service->copyParentEntries(gIOServicePlane);
    bool found = false;
    for (unsigned int i = 0; i < providers->getCount() && !found; ++i) {
        auto* provider = OSDynamicCast(IOService, providers->getObject(i));
        // Each provider is tested itself before its own providers are, so the search climbs depth
        // first to the roots and stops at the first hit. With A above B above C, a table that fits
        // only A still matches for C: B fails, then the recursion from B finds A.
        found = provider && (qsx::kernel::serviceMatches(provider, parentTable) || parentMatches(provider, parentTable));
    }
    providers->release();
    return found;
}

bool resourcePublished(const OSObject* name)
{
    IOService* resources = reg::resources();
    auto* string = OSDynamicCast(const OSString, name);
    if (!resources || !string)
        return false;
    OSObject* value = resources->copyProperty(string);
    if (value)
        value->release();
    // Only presence counts, not the value, so a resource published as false still matches. The
    // pointer is compared with null after the release but not dereferenced.
    return value != nullptr;
}

} // namespace

std::optional<std::string> qsx::kernel::devicePath(const IORegistryEntry* entry)
{
    if (!entry)
        return std::nullopt;
    OSObject* own = entry->copyProperty(kDevicePathKey);
    if (auto* path = OSDynamicCast(OSString, own)) {
        // The text is copied before the release, since the characters belong to the property
        // object.
        std::string text = std::string("IODeviceTree:") + path->getCStringNoCopy();
        own->release();
        return text;
    }
    // Reached when the property is missing or is not a string; both are treated as having no path
    // of its own.
    if (own)
        own->release();
    // A partition: its disk's path and the partition number.
    OSObject* id = entry->copyProperty("Partition ID");
    auto* number = OSDynamicCast(OSNumber, id);
    std::optional<std::string> result;
    if (number) {
        // The nearest ancestor with a string path wins, following one parent per level. For
        // example, number 2 below an entry whose path is "a/b" gives "IODeviceTree:a/b:2". If no
        // ancestor has a path, the result stays empty.
        for (IORegistryEntry* up = entry->getParentEntry(gIOServicePlane); up; up = up->getParentEntry(gIOServicePlane)) {
            OSObject* upPath = up->copyProperty(kDevicePathKey);
            if (auto* path = OSDynamicCast(OSString, upPath)) {
                result = std::string("IODeviceTree:") + path->getCStringNoCopy() + ":"
                    + std::to_string(number->unsigned64BitValue());
                upPath->release();
                break;
            }
            if (upPath)
                upPath->release();
        }
    }
    if (id)
        id->release();
    return result;
}

// All keys must hold, and the first failure ends the check. An empty table leaves the decision to
// the service's matchPropertyTable hook alone. Publication and activity are not checked here;
// copyMatching does that.
bool qsx::kernel::serviceMatches(IOService* service, OSDictionary* table, SInt32* score)
{
    if (!service || !table)
        return false;
    for (unsigned int i = 0; i < table->getCount(); ++i) {
        auto* key = static_cast<const OSSymbol*>(table->getObjectAtIteratorPosition(i));
        const OSObject* value = table->getObject(key);
        std::string_view name = key->getCStringNoCopy();
        bool ok;
        if (name == kIOProviderClassKey) {
            auto* className = OSDynamicCast(const OSString, value);
            ok = className && reg::isKindOfClassNamed(service, className->getCStringNoCopy());
        } else if (name == kIONameMatchKey) {
            ok = nameMatches(service, value);
        } else if (name == kIOPropertyMatchKey) {
            ok = propertyMatchMatches(service, value);
        } else if (name == kIOPathMatchKey) {
            auto* wanted = OSDynamicCast(const OSString, value);
            auto path = devicePath(service);
            ok = wanted && path && *path == wanted->getCStringNoCopy();
        } else if (name == kIOParentMatchKey) {
            // A value that is not a dictionary becomes null here, which parentMatches refuses.
            ok = parentMatches(service, OSDynamicCast(OSDictionary, const_cast<OSObject*>(value)));
        } else if (name == kIOResourceMatchKey) {
            ok = resourcePublished(value);
        } else if (name == kIORegistryEntryIDKey) {
            auto* id = OSDynamicCast(const OSNumber, value);
            ok = id && id->unsigned64BitValue() == service->getRegistryEntryID();
        } else if (isPersonalityOnlyKey(name)) {
            ok = true;
        } else {
            OSObject* have = service->copyProperty(key);
            ok = have && have->isEqualTo(value);
            if (have)
                have->release();
        }
        if (!ok)
            return false;
    }
    // The hook runs only after the generic keys agree. Callers that pass no score still give it a
    // valid place to write, and whatever it writes there is dropped.
    SInt32 unused = 0;
    return service->matchPropertyTable(table, score ? score : &unused);
}

// ---- dictionaries ----------------------------------------------------------------------------------

OSDictionary* IOService::serviceMatching(const char* className, OSDictionary* table)
{
    // A null name returns null even when a table was passed in; that table is left unchanged and
    // still belongs to the caller.
    if (!className)
        return nullptr;
    OSString* name = OSString::withCString(className);
    OSDictionary* result = serviceMatching(name, table);
    // The dictionary holds its own reference to the string, so the local one can go.
    name->release();
    return result;
}

OSDictionary* IOService::serviceMatching(const OSString* className, OSDictionary* table)
{
    if (!className)
        return nullptr;
    table = tableOrNew(table);
    table->setObject(kIOProviderClassKey, className);
    return table;
}

OSDictionary* IOService::nameMatching(const char* name, OSDictionary* table)
{
    if (!name)
        return nullptr;
    OSString* string = OSString::withCString(name);
    OSDictionary* result = nameMatching(string, table);
    string->release();
    return result;
}

OSDictionary* IOService::nameMatching(const OSString* name, OSDictionary* table)
{
    if (!name)
        return nullptr;
    table = tableOrNew(table);
    table->setObject(kIONameMatchKey, name);
    return table;
}

OSDictionary* IOService::resourceMatching(const char* name, OSDictionary* table)
{
    if (!name)
        return nullptr;
    OSString* string = OSString::withCString(name);
    OSDictionary* result = resourceMatching(string, table);
    string->release();
    return result;
}

OSDictionary* IOService::resourceMatching(const OSString* name, OSDictionary* table)
{
    if (!name)
        return nullptr;
    // This sets the provider class too, replacing any class already in the table, so only the
    // IOResources service can match.
    table = serviceMatching("IOResources", table);
    table->setObject(kIOResourceMatchKey, name);
    return table;
}

OSDictionary* IOService::propertyMatching(const OSSymbol* key, const OSObject* value, OSDictionary* table)
{
    if (!key || !value)
        return nullptr;
    OSDictionary* properties = OSDictionary::withCapacity(1);
    properties->setObject(key, value);
    table = tableOrNew(table);
    // The whole "IOPropertyMatch" entry is replaced, so a second call on the same table keeps only
    // the later property. To require several, put them in one dictionary.
    table->setObject(kIOPropertyMatchKey, properties);
    properties->release();
    return table;
}

OSDictionary* IOService::registryEntryIDMatching(uint64_t entryID, OSDictionary* table)
{
    OSNumber* number = OSNumber::withNumber(entryID, 64);
    table = tableOrNew(table);
    table->setObject(kIORegistryEntryIDKey, number);
    number->release();
    return table;
}

OSDictionary* IOBSDNameMatching(const char* bsdName)
{
    if (!bsdName)
        return nullptr;
    OSDictionary* table = IOService::serviceMatching("IOMedia");
    OSString* name = OSString::withCString(bsdName);
    // This key has no branch of its own in serviceMatches, so it is compared with the service's
    // property of the same name.
    table->setObject(kIOBSDNameKey, name);
    name->release();
    return table;
}

// ---- lookups ---------------------------------------------------------------------------------------

namespace {

// The published, active services that match, in registry-id order (retained by the array).
OSArray* copyMatching(OSDictionary* matching, bool firstOnly)
{
    OSArray* published = reg::copyPublishedServices();
    OSArray* found = OSArray::withCapacity(4);
    for (unsigned int i = 0; i < published->getCount(); ++i) {
        auto* service = static_cast<IOService*>(published->getObject(i));
        // The list is a snapshot, so a service may have been terminated since it was taken; the
        // activity check comes first to skip those before their properties are examined.
        if (reg::isMatchable(service) && qsx::kernel::serviceMatches(service, matching)) {
            found->setObject(service);
            if (firstOnly)
                break;
        }
    }
    published->release();
    return found;
}

} // namespace

OSIterator* IOService::getMatchingServices(OSDictionary* matching)
{
    if (!matching)
        return nullptr;
    OSArray* found = copyMatching(matching, false);
    // The iterator keeps the array alive after the release below. With no match the caller gets an
    // empty iterator, not null.
    OSIterator* iterator = OSCollectionIterator::withCollection(found);
    found->release();
    return iterator;
}

IOService* IOService::copyMatchingService(OSDictionary* matching)
{
    if (!matching)
        return nullptr;
    OSArray* found = copyMatching(matching, true);
    // An empty array yields null here. A found service is retained before the array is released,
    // because the array's reference may be the last one.
    auto* service = static_cast<IOService*>(found->getObject(0));
    if (service)
        service->retain();
    found->release();
    return service;
}

IOService* IOService::waitForMatchingService(OSDictionary* matching, uint64_t timeout)
{
    if (!matching)
        return nullptr;
    if (!qsx::kernel::isKernelThread()) {
        IOService* found = nullptr;
        // The call runs this same function again on a kernel thread, where the check above passes
        // and the loop below does the waiting. The result is captured by reference, so the call
        // has to finish before this frame returns.
        reg::runOnKernelThread([&] { found = waitForMatchingService(matching, timeout); });
        return found;
    }
    uint64_t deadline = UINT64_MAX;
    // The timeout becomes an absolute deadline once, before the loop, so wakeups for unrelated
    // changes do not extend the wait.
    if (timeout != UINT64_MAX)
        clock_absolutetime_interval_to_deadline(timeout, &deadline);
    for (;;) {
        // Read the generation before looking, so that a publication between the look and the sleep
        // makes the sleep return at once.
        const uint64_t seen = reg::generation();
        // Looking comes before the shutdown and deadline checks, so a timeout of 0 still makes one
        // full lookup, and a service published just as time runs out is returned.
        if (IOService* service = copyMatchingService(matching))
            return service;
        if (reg::shuttingDown())
            return nullptr;
        uint64_t now = 0;
        clock_get_uptime(&now);
        if (now >= deadline)
            return nullptr;
        // Waking only means that something changed or time ran out, so the loop looks again
        // instead of assuming a match.
        reg::waitForChange(seen, deadline);
    }
}
