/*
 * Brings a simulated kernel up and takes it down again around registry state that the whole
 * process shares. boot() claims a process-wide flag and runs bootSteps() on a kernel thread;
 * shutdown() runs shutdownSteps() the same way, waits for leftover threads and then gives the flag
 * back. In between, waitForProperty() repeats a search of the services each time the registry
 * changes. fromPlist() stands apart: it turns a property list into the description that boot()
 * takes.
 */
#include "platform/kernel/iokit/SimKernel.h"

#include "platform/core/Errors.h"
#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/IOResources.h"
#include "platform/kernel/iokit/RegistryState.h"
#include "platform/kernel/libkern/BootArgs.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/Log.h"
#include "platform/kernel/libkern/Threads.h"

#include <atomic>
#include <optional>
#include <strings.h>

namespace qsx::kernel {

namespace reg = registry;

namespace {

// Set by boot() and cleared at the end of shutdown(). The registry roots, the catalogue and the
// boot arguments are global, so a second kernel would overwrite those of the first.
std::atomic<bool> gKernelRunning { false };
// Counts passes of the wait loop in shutdown(); each pass sleeps 1 ms, so 30,000 passes are 30 s
// of kernel time.
constexpr unsigned int kShutdownThreadWaitMs = 30'000;

// The device-tree node at `path`, made (with its parents) when missing; unretained.
IORegistryEntry* makeNode(const std::string& path)
{
    IORegistryEntry* node = reg::deviceTreeRoot();
    std::size_t at = 0;
    // Slashes are skipped one at a time, so leading, doubled and trailing ones make no node, and
    // "/" alone yields the root. "/PCI0@0/SATA@1f,2" gives the components "PCI0@0" and
    // "SATA@1f,2".
    while (at < path.size()) {
        if (path[at] == '/') {
            ++at;
            continue;
        }
        std::size_t end = path.find('/', at);
        std::string component = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? path.size() : end;
        // The lookup is relative to the node reached so far and returns a retained entry, so a
        // found child and a new one both carry one reference to drop below.
        IORegistryEntry* child = IORegistryEntry::fromPath(component.c_str(), gIODTPlane, nullptr, nullptr, node);
        if (!child) {
            child = OSTypeAlloc(IORegistryEntry);
            child->init();
            // "SATA@1f,2" becomes the name "SATA" and the location "1f,2". Without an '@', sign is
            // npos and substr() takes the whole component as the name.
            std::size_t sign = component.find('@');
            child->setName(component.substr(0, sign).c_str());
            if (sign != std::string::npos)
                child->setLocation(component.substr(sign + 1).c_str());
            child->attachToParent(node, gIODTPlane);
        }
        child->release(); // the link holds it
        node = child;
    }
    return node;
}

void buildDeviceTree(const SimKernelDescription& description)
{
    IORegistryEntry* top = OSTypeAlloc(IORegistryEntry);
    top->init();
    top->setName("device-tree");
    top->attachToParent(reg::root(), gIODTPlane);
    reg::setDeviceTreeRoot(top);
    top->release();
    for (const auto& [path, properties] : description.deviceTree) {
        // The order of paths does not matter: a node already made as the parent of another path is
        // found again and just gets its properties. A text of 5 characters is stored as 6 bytes.
        IORegistryEntry* node = makeNode(path);
        // Firmware stores text as data holding the characters and their terminator.
        for (const auto& [key, text] : properties)
            node->setProperty(key.c_str(), text.c_str(), static_cast<unsigned int>(text.size() + 1));
    }
}

void tearDownDeviceTree()
{
    IORegistryEntry* top = reg::deviceTreeRoot();
    if (!top)
        return;
    // Unlink every node; each link released frees the nodes nobody else holds.
    OSArray* nodes = top->copyChildEntries(gIODTPlane);
    // Goes down one level per pass. The children are copied before detachAll() cuts the links that
    // lead to them, and the arrays keep the nodes alive until the next level has been collected.
    while (nodes->getCount() > 0) {
        OSArray* next = OSArray::withCapacity(8);
        for (unsigned int i = 0; i < nodes->getCount(); ++i) {
            auto* node = static_cast<IORegistryEntry*>(nodes->getObject(i));
            OSArray* children = node->copyChildEntries(gIODTPlane);
            next->merge(children);
            children->release();
            node->detachAll(gIODTPlane);
        }
        nodes->release();
        nodes = next;
    }
    nodes->release();
    top->detachAll(gIODTPlane);
    reg::setDeviceTreeRoot(nullptr);
}

struct BootMediaWatch {
    std::string uuid;
};

// Publishes the media whose "UUID" is the firmware's "boot-uuid" as the resource "boot-uuid-media".
bool bootMediaHandler(void* target, void*, IOService* media, IONotifier*)
{
    auto* watch = static_cast<BootMediaWatch*>(target);
    // copyProperty() hands over a reference, which is dropped below even when the value is not a
    // string. The cast gives null for a missing value or another class, so such media are passed
    // over. The comparison ignores case: "ab-1F" equals "AB-1f".
    OSObject* value = media->copyProperty("UUID");
    auto* uuid = OSDynamicCast(OSString, value);
    if (uuid && ::strcasecmp(uuid->getCStringNoCopy(), watch->uuid.c_str()) == 0)
        IOService::publishResource("boot-uuid-media", media);
    if (value)
        value->release();
    return true;
}

// Static because the notification keeps its address after bootSteps() has returned. bootSteps()
// fills in the uuid before it installs the handler.
BootMediaWatch gBootMediaWatch;

} // namespace

Result<std::unique_ptr<SimKernel>> SimKernel::boot(const SimKernelDescription& description)
{
    bool expected = false;
    // Test and set are one atomic step, so of two callers at once one gets EBUSY. The return comes
    // before a SimKernel object exists; otherwise its destructor would shut down the kernel that
    // is running.
    if (!gKernelRunning.compare_exchange_strong(expected, true))
        return posixError(DarwinErrno::kEBUSY, "a kernel is running in this process");
    std::unique_ptr<SimKernel> kernel(new SimKernel);
    // Taken before the boot starts any thread, since shutdown() waits for the count to fall back
    // to this value.
    kernel->m_threadBaseline = liveKernelThreadCount();
    std::optional<ErrorObject> failure;
    // The drivers start while later disks are still being registered: the boot is kernel work.
    reg::runOnKernelThread([&] {
        if (auto booted = kernel->bootSteps(description); !booted)
            failure = std::move(booted).error();
    });
    if (failure) {
        // A boot that stopped halfway is undone by the ordinary shutdown, which also clears the
        // running flag so that a later boot() can succeed. The destructor's own call then returns
        // at once.
        kernel->shutdown();
        return std::move(*failure);
    }
    return kernel;
}

Result<void> SimKernel::bootSteps(const SimKernelDescription& description)
{
    SimKernel* kernel = this;
    // An earlier shutdown in this process leaves the flag set, and waits for services give up
    // while it is.
    reg::setShuttingDown(false);
    setBootArgs(description.bootArgs);
    resetCatalogue();
    reg::startNotifications();

    // The service root comes first because IOResources and the disks attach to it. It is
    // registered only at the end of this function.
    auto* platform = OSTypeAlloc(IOService);
    platform->init();
    platform->setName("SimPlatform");
    platform->attachToParent(reg::root(), gIOServicePlane);
    reg::setServiceRoot(platform);
    platform->release();

    IOResources* resources = IOResources::resources();
    resources->attach(platform);
    reg::setResources(resources);
    resources->release();

    buildDeviceTree(description);

    // Kexts load before any service is registered, so their personalities take part in the first
    // matching. A failing kext ends the boot here with its own error.
    for (const auto& bundle : description.kexts)
        QSX_TRY(loadKext(bundle));

    for (const auto& disk : description.disks) {
        DiskDescription copy = disk;
        // A delay of 0 means "not set": with a common delay of 200, disks with 0 and 50 get 200
        // and 50.
        if (copy.partitionDelayMs == 0)
            copy.partitionDelayMs = description.partitionDelayMs;
        IOService* device = createDiskDevice(copy);
        if (!device)
            return posixError(DarwinErrno::kENOENT, "cannot open the disk image " + disk.imagePath);
        device->attach(platform);
        kernel->m_disks.push_back(device);
        device->release(); // the link holds it
    }

    auto chosen = description.deviceTree.find("/chosen");
    if (chosen != description.deviceTree.end()) {
        if (auto uuid = chosen->second.find("boot-uuid"); uuid != chosen->second.end()) {
            gBootMediaWatch.uuid = uuid->second;
            OSDictionary* matching = IOService::serviceMatching("IOMedia");
            // Installed before the disks are registered, so the first publication of a medium
            // already meets the watch. The notifier is kept for shutdownSteps() to remove.
            kernel->m_bootMediaNotifier = IOService::addMatchingNotification(gIOFirstPublishNotification, matching,
                bootMediaHandler, &gBootMediaWatch);
            matching->release();
        }
    }

    // Registration starts driver matching, so it waits until the catalogue, the device tree, the
    // resources and the boot media watch are in place.
    platform->registerService();
    resources->registerService();
    for (IOService* device : kernel->m_disks)
        device->registerService();
    return {};
}

SimKernel::~SimKernel()
{
    shutdown();
}

void SimKernel::shutdown()
{
    // Lets the destructor run after an explicit shutdown() without tearing down a kernel booted
    // since.
    if (m_down)
        return;
    m_down = true;
    reg::runOnKernelThread([this] { shutdownSteps(); });
    // Threads the storage stack starts on its own (partition publication, completions) end soon after
    // their services are gone; the kernel is down only when they have. A thread that never ends is
    // reported rather than waited for forever.
    for (unsigned int waited = 0; liveKernelThreadCount() > m_threadBaseline; ++waited) {
        if (waited == kShutdownThreadWaitMs) {
            IOLog("SimKernel: %zu kernel threads still running after shutdown\n",
                liveKernelThreadCount() - m_threadBaseline);
            break;
        }
        IOSleep(1);
    }
    // Cleared last, so boot() answers EBUSY while this kernel is still winding down. This line is
    // also reached when the wait above gives up.
    gKernelRunning.store(false);
}

void SimKernel::shutdownSteps()
{
    // Waits for services give up, so that every driver's start can end.
    reg::setShuttingDown(true);
    // The first join lets driver starts finish before their services are terminated; the second,
    // below, covers matching threads begun in between.
    reg::joinMatchingThreads();
    if (m_bootMediaNotifier) {
        m_bootMediaNotifier->remove();
        m_bootMediaNotifier = nullptr;
    }
    if (IOService* platform = reg::serviceRoot()) {
        // The extra reference keeps the root valid while terminate() and the detach drop the links
        // that hold it.
        platform->retain();
        platform->terminate();
        platform->detachFromParent(reg::root(), gIOServicePlane);
        platform->release();
    }
    reg::joinMatchingThreads();
    reg::stopNotifications();
    tearDownDeviceTree();
    reg::setResources(nullptr);
    reg::setServiceRoot(nullptr);
    resetCatalogue();
    m_disks.clear();
}

IOService* SimKernel::waitForProperty(OSDictionary* matching, const char* key, const OSObject* value,
    uint64_t timeoutNs)
{
    if (!matching || !key || !value)
        return nullptr;
    // A caller outside the kernel is moved to a kernel thread, where the nested call skips this
    // branch. The reference it obtains passes to the caller unchanged.
    if (!isKernelThread()) {
        IOService* found = nullptr;
        reg::runOnKernelThread([&] { found = waitForProperty(matching, key, value, timeoutNs); });
        return found;
    }
    // UINT64_MAX means no time limit. It bypasses the conversion, where adding it to the current
    // time would overflow.
    uint64_t deadline = UINT64_MAX;
    if (timeoutNs != UINT64_MAX)
        clock_absolutetime_interval_to_deadline(timeoutNs, &deadline);
    for (;;) {
        // Read before the search, so a change made during the search still counts as new for
        // waitForChange(). Read afterwards, that change could be slept through.
        const uint64_t seen = reg::generation();
        OSIterator* services = IOService::getMatchingServices(matching);
        IOService* found = nullptr;
        while (OSObject* object = services->getNextObject()) {
            auto* service = static_cast<IOService*>(object);
            OSObject* have = service->copyProperty(key);
            bool equal = have && have->isEqualTo(value);
            if (have)
                have->release();
            if (equal) {
                found = service;
                // Retained before the iterator is released, because the iterator may hold the last
                // reference.
                found->retain();
                break;
            }
        }
        services->release();
        if (found)
            return found;
        uint64_t now = 0;
        clock_get_uptime(&now);
        // Checked after the search, so a timeout of 0 still looks once.
        if (now >= deadline || reg::shuttingDown())
            return nullptr;
        reg::waitForChange(seen, deadline);
    }
}

std::string SimKernel::dump() const
{
    return registryDump();
}

// ---- description as a property list ----------------------------------------------------------------

Result<SimKernelDescription> SimKernelDescription::fromPlist(const Value& plist)
{
    auto invalid = [](const std::string& why) { return posixError(DarwinErrno::kEINVAL, why); };
    if (!plist.isDictionary())
        return invalid("the kernel description is no dictionary");
    SimKernelDescription description;
    // An absent key succeeds and leaves the default in place, so a disk without "Physical
    // Interconnect" stays "SATA". Only a value of another kind fails.
    auto text = [&](const Value& dict, const char* key, std::string* out) -> bool {
        const Value* v = dict.find(key);
        if (!v)
            return true;
        if (!v->string())
            return false;
        *out = *v->string();
        return true;
    };
    auto number = [&](const Value& dict, const char* key, uint32_t* out) -> bool {
        const Value* v = dict.find(key);
        if (!v)
            return true;
        if (v->kind() != Value::Kind::Integer && v->kind() != Value::Kind::Unsigned)
            return false;
        *out = static_cast<uint32_t>(v->uint64Value());
        return true;
    };
    if (!text(plist, "Boot Args", &description.bootArgs))
        return invalid("\"Boot Args\" is no string");
    if (!number(plist, "Partition Delay", &description.partitionDelayMs))
        return invalid("\"Partition Delay\" is no number");
    if (const Value* disks = plist.find("Disks")) {
        if (!disks->array())
            return invalid("\"Disks\" is no array");
        for (const Value& d : *disks->array()) {
            DiskDescription disk;
            // The separate find() is needed because text() accepts a missing key, and "Image" has
            // no usable default.
            if (!d.isDictionary() || !d.find("Image") || !text(d, "Image", &disk.imagePath))
                return invalid("a disk has no \"Image\" string");
            const Value* removable = d.find("Removable");
            if (removable && !removable->isBoolean())
                return invalid("\"Removable\" is no boolean");
            disk.removable = removable && removable->boolValue();
            if (!text(d, "Physical Interconnect", &disk.interconnect)
                || !text(d, "Physical Interconnect Location", &disk.interconnectLocation)
                || !text(d, "Device Path", &disk.devicePath) || !number(d, "Partition Delay", &disk.partitionDelayMs))
                return invalid("a disk key has the wrong kind");
            description.disks.push_back(std::move(disk));
        }
    }
    if (const Value* tree = plist.find("Device Tree")) {
        if (!tree->dictionary())
            return invalid("\"Device Tree\" is no dictionary");
        for (const auto& [path, node] : *tree->dictionary()) {
            if (!node.dictionary())
                return invalid("device-tree node " + path + " is no dictionary");
            // The lookup creates the entry even when the node's dictionary is empty, so a node
            // without properties still appears in the device tree.
            auto& properties = description.deviceTree[path];
            for (const auto& [key, value] : *node.dictionary()) {
                if (!value.string())
                    return invalid("device-tree property " + path + " " + key + " is no string");
                properties[key] = *value.string();
            }
        }
    }
    if (const Value* kexts = plist.find("Kexts")) {
        if (!kexts->array())
            return invalid("\"Kexts\" is no array");
        for (const Value& k : *kexts->array()) {
            if (!k.string())
                return invalid("a kext path is no string");
            description.kexts.push_back(*k.string());
        }
    }
    return description;
}

} // namespace qsx::kernel
