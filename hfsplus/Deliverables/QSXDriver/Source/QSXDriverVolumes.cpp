// Root media and volume discovery: which media the machine boots from, which HFS+ volumes this disk
// holds, and the list of every instance's volumes that fills the data block's volume table.
#include "QSXDriver.h"
#include "QSXDriverConstants.h"

#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/libkern/BootArgs.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Log.h"
#include "platform/kernel/libkern/Memory.h"
#include "platform/kernel/libkern/OSSerialize.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Serves both as the resource to wait for and as the property key under which that resource holds
// the boot media.
constexpr const char* kBootUUIDMediaResource = "boot-uuid-media";
// Longest boot argument naming the root ("rd" / "rootdev").
constexpr int kRootArgumentSize = 128;
// Room for the matching text built from a device path.
constexpr int kPathMatchingSize = 512;

// A NUL-terminated copy of bytes that may lack the terminator; freed when it goes out of scope.
class TextCopy {
public:
    TextCopy() = default;
    ~TextCopy()
    {
        if (m_text)
            IOFree(m_text, m_size);
    }
    // A second owner of m_text would free the same memory twice, so copying is ruled out.
    TextCopy(const TextCopy&) = delete;
    TextCopy& operator=(const TextCopy&) = delete;

    // False when the memory cannot be had.
    bool assign(const void* bytes, size_t length)
    {
        const char* text = static_cast<const char*>(bytes);
        // The copy stops at the first NUL within length, so a property of "disk" and its
        // terminator, 5 bytes, gives length 4 and an allocation of 5. With length 0 the bytes are
        // never read and the result is an empty string.
        const void* nul = length ? std::memchr(text, '\0', length) : nullptr;
        if (nul)
            length = static_cast<const char*>(nul) - text;
        char* copy = static_cast<char*>(IOMalloc(length + 1));
        if (!copy)
            return false;
        if (length)
            std::memcpy(copy, text, length);
        copy[length] = '\0';
        // The old text goes only once the new copy exists, so a failed assign leaves the earlier
        // text in place.
        if (m_text)
            IOFree(m_text, m_size);
        m_text = copy;
        // IOFree needs the size that was allocated, terminator included.
        m_size = length + 1;
        return true;
    }
    const char* get() const { return m_text; }

private:
    char* m_text = nullptr;
    size_t m_size = 0;
};

// A device-tree text property (OSData of text and terminator, or a string); false when absent.
bool copyTreeText(IORegistryEntry* entry, const char* key, TextCopy* out, bool* noMemory)
{
    // noMemory is raised here but never cleared, so the caller must start it at false. It
    // separates a failed copy from an absent property, since both return false.
    if (!entry)
        return false;
    OSObject* value = entry->getProperty(key);
    if (auto* data = OSDynamicCast(OSData, value)) {
        if (!out->assign(data->getBytesNoCopy(), data->getLength()))
            *noMemory = true;
        return !*noMemory;
    }
    if (auto* string = OSDynamicCast(OSString, value)) {
        if (!out->assign(string->getCStringNoCopy(), string->getLength()))
            *noMemory = true;
        return !*noMemory;
    }
    return false;
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool isHfsContent(const OSString* content)
{
    return content->isEqualTo(kQSXHfsPlusGptContent) || content->isEqualTo(kQSXHfsxContent)
        || content->isEqualTo(kQSXHfsContent);
}

void copyTerminated(char* to, size_t size, const char* from)
{
    // Text that does not fit is cut to size - 1 bytes. size must be at least 1, because 0 would
    // wrap around.
    const size_t length = strnlen(from, size - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

// The last `wanted` before `from` in the same path component, or null; a '/' is found, never passed.
const char* backInComponent(const char* path, const char* from, char wanted)
{
    // The character at from itself is not looked at, so the result of one search can be the
    // starting point of the next.
    for (const char* p = from; p > path;) {
        --p;
        if (*p == wanted)
            return p;
        if (*p == '/')
            return nullptr;
    }
    return nullptr;
}

} // namespace

// ---- root media -------------------------------------------------------------------------------------

IOReturn com_tessaril_driver_QSXDriver::findBSDRoot()
{
    char rootArgument[kRootArgumentSize] = {};
    // "rd" wins over "rootdev"; with neither given, the empty string stands for no argument in the
    // tests below.
    if (!PE_parse_boot_argn("rd", rootArgument, sizeof(rootArgument))
        && !PE_parse_boot_argn("rootdev", rootArgument, sizeof(rootArgument)))
        rootArgument[0] = '\0';

    OSDictionary* matching = nullptr;
    bool mediaIsResourceValue = false;
    bool noMemory = false;
    TextCopy devicePathCopy;
    const char* devicePath = nullptr;

    IORegistryEntry* chosen = IORegistryEntry::fromPath("/chosen", gIODTPlane);
    if (chosen) {
        TextCopy rootMatching;
        if (copyTreeText(chosen, "root-matching", &rootMatching, &noMemory)) {
            // Text that does not parse to a dictionary is dropped, and the search goes on with the
            // next source as if the property were absent.
            OSObject* parsed = OSUnserialize(rootMatching.get());
            matching = OSDynamicCast(OSDictionary, parsed);
            if (!matching && parsed)
                parsed->release();
        }
        if (!matching && !noMemory) {
            // Only the presence of "boot-uuid" counts here. The matching then finds a resource,
            // not the media, and mediaIsResourceValue makes the later step fetch the media out of
            // it.
            if (chosen->getProperty("boot-uuid")) {
                matching = IOService::resourceMatching(kBootUUIDMediaResource);
                mediaIsResourceValue = true;
                noMemory = !matching;
            } else if (copyTreeText(chosen, "rootpath", &devicePathCopy, &noMemory)) {
                devicePath = devicePathCopy.get();
            }
        }
        chosen->release();
    }
    // The firmware's "boot-file" is asked only when "/chosen" gave neither a matching dictionary
    // nor a path.
    if (!matching && !devicePath && !noMemory) {
        IORegistryEntry* options = IORegistryEntry::fromPath("/options", gIODTPlane);
        if (copyTreeText(options, "boot-file", &devicePathCopy, &noMemory))
            devicePath = devicePathCopy.get();
        if (options)
            options->release();
    }
    // Running out of memory ends the search instead of falling through, since a later source might
    // name another disk than the one that could not be read. Both registry entries are already
    // released here.
    if (noMemory) {
        if (matching)
            matching->release();
        return kIOReturnNoMemory;
    }

    bool netBoot = false;
    if (rootArgument[0] == '*') {
        devicePath = rootArgument + 1;
    } else if (IORegistryEntry* treeRoot = IORegistryEntry::fromPath("/", gIODTPlane)) {
        netBoot = treeRoot->getProperty("net-boot") != nullptr;
        treeRoot->release();
    }

    // A RAM disk ("md0") is no disk this driver could sit on.
    if (startsWith(rootArgument, "md") && rootArgument[2] && !rootArgument[3]) {
        if (matching)
            matching->release();
        return kIOReturnUnsupported;
    }

    // With matching null there is nothing to release on the early return. The buffer need not
    // outlive the call, since the dictionary is parsed from it before diskMatching returns.
    if (!matching && devicePath && devicePath[0]) {
        if (netBoot || startsWith(devicePath, "enet"))
            return kIOReturnUnsupported;
        char buffer[kPathMatchingSize];
        matching = diskMatching(devicePath, buffer, sizeof(buffer));
    }

    // Also reached when the device path was empty or diskMatching could not turn it into a
    // dictionary, so the root argument is the fallback for both.
    if (!matching) {
        if (rootArgument[0]) {
            if (startsWith(rootArgument, "en") || startsWith(rootArgument, "cdrom"))
                return kIOReturnUnsupported;
            if (startsWith(rootArgument, "uuid")) {
                matching = IOService::resourceMatching(kBootUUIDMediaResource);
                mediaIsResourceValue = true;
            } else {
                matching = IOBSDNameMatching(rootArgument);
            }
        } else {
            // Last resort without any hint: the first media whose content is kQSXHfsContent. If
            // that string cannot be made, the dictionary is given up, because without "Content" it
            // would match every IOMedia.
            matching = IOService::serviceMatching("IOMedia");
            OSString* content = OSString::withCString(kQSXHfsContent);
            if (matching && content)
                matching->setObject("Content", content);
            else if (matching) {
                matching->release();
                matching = nullptr;
            }
            if (content)
                content->release();
        }
        if (!matching)
            return kIOReturnNoMemory;
    }

    // Blocks until a match is published or the time runs out. The service comes back retained, so
    // each path below must release it or pass it on.
    IOService* service = IOService::waitForMatchingService(matching, UInt64(kQSXRootMediaWaitMS) * kMillisecondScale);
    matching->release();
    if (!service) {
        IOLog(QSX_LOG_NO_ROOT_MEDIA, driverIndex);
        return kIOReturnNotFound;
    }
    if (mediaIsResourceValue) {
        // copyProperty returns the value with its own reference, so the resource can be released
        // before the value is looked at. From here on, service is the media and no longer the
        // resource.
        OSObject* value = service->copyProperty(kBootUUIDMediaResource);
        service->release();
        service = OSDynamicCast(IOService, value);
        if (!service) {
            if (value)
                value->release();
            return kIOReturnNotFound;
        }
    }

    // Tested by name: our kernel has no network interfaces yet, and one that adds them is honoured.
    if (OSMetaClass::checkMetaCastWithName("IONetworkInterface", service)) {
        service->release();
        return kIOReturnUnsupported;
    }
    auto* media = OSDynamicCast(IOMedia, service);
    if (!media) {
        service->release();
        return kIOReturnNotFound;
    }
    // The reference held through service passes to bootMedia without another retain. A media kept
    // from an earlier call gives up its reference first.
    if (bootMedia)
        bootMedia->release();
    bootMedia = media;
    return kIOReturnSuccess;
}

// Turns a firmware path into the matching dictionary for one partition, or null when the path has
// no unit, no partition or does not fit the buffer. "/pci/ata@1f,1/disk@A:0x2" becomes
// "{IOPathMatch='IODeviceTree:/pci/ata@1f,1/@a:2';}": the last component loses its name and its
// numbers are written anew. The caller releases the result.
OSDictionary* com_tessaril_driver_QSXDriver::diskMatching(const char* devicePath, char* buffer, int bufferLength)
{
    if (!devicePath || !buffer || bufferLength <= 0)
        return nullptr;

    // An alias at the start stands for the path it names in "/aliases".
    const char* path = devicePath;
    TextCopy alias;
    if (path[0] != '/') {
        const char* end = path;
        while (*end && *end != '/' && *end != ':')
            ++end;
        char aliasName[64];
        const size_t nameLength = static_cast<size_t>(end - path);
        // The name must leave room for its terminator, so at most 63 characters are looked up; a
        // longer one is treated as no alias.
        if (nameLength > 0 && nameLength < sizeof(aliasName)) {
            std::memcpy(aliasName, path, nameLength);
            aliasName[nameLength] = '\0';
            IORegistryEntry* aliases = IORegistryEntry::fromPath("/aliases", gIODTPlane);
            bool noMemory = false;
            // On a hit, path moves past the alias name; the text the alias stands for is put in
            // front when the pieces are joined. Without a hit the path stays whole.
            if (copyTreeText(aliases, aliasName, &alias, &noMemory))
                path = end;
            if (aliases)
                aliases->release();
            if (noMemory)
                return nullptr;
        }
    }

    // From the end of the last component: ":partition", then "@unit[,function]", then the "/" before it.
    const char* colon = backInComponent(path, path + std::strlen(path), ':');
    if (!colon)
        return nullptr;
    const char* at = backInComponent(path, colon, '@');
    if (!at)
        return nullptr;
    const char* slash = backInComponent(path, at, '/');
    if (!slash)
        return nullptr;

    // Base 0 accepts decimal, 0x and octal partition numbers, while unit and function are read as
    // hexadecimal, with or without 0x.
    const long partition = std::strtol(colon + 1, nullptr, 0);
    char* unitEnd = nullptr;
    const unsigned long unit = std::strtoul(at + 1, &unitEnd, 16);
    const bool hasFunction = unitEnd && *unitEnd == ',';
    const unsigned long function = hasFunction ? std::strtoul(unitEnd + 1, nullptr, 16) : 0;

    int used = 0;
    auto append = [&](const char* text, size_t length) {
        // The extra byte is for the terminator, so used stays below bufferLength and the buffer is
        // terminated after each piece.
        if (length + 1 > static_cast<size_t>(bufferLength - used))
            return false;
        std::memcpy(buffer + used, text, length);
        used += static_cast<int>(length);
        buffer[used] = '\0';
        return true;
    };
    static const char kPrefix[] = "{IOPathMatch='IODeviceTree:";
    char tail[80];
    const int tailLength = hasFunction
        ? std::snprintf(tail, sizeof(tail), "/@%lx,%lx:%ld';}", unit, function, partition)
        : std::snprintf(tail, sizeof(tail), "/@%lx:%ld';}", unit, partition);
    // snprintf returns the length it needed, so a value of 80 or more means the closing "';}" was
    // cut off.
    if (tailLength < 0 || tailLength >= static_cast<int>(sizeof(tail)))
        return nullptr;
    if (!append(kPrefix, sizeof(kPrefix) - 1) || (alias.get() && !append(alias.get(), std::strlen(alias.get())))
        || !append(path, static_cast<size_t>(slash - path)) || !append(tail, static_cast<size_t>(tailLength)))
        return nullptr;

    OSObject* parsed = OSUnserialize(buffer);
    auto* matching = OSDynamicCast(OSDictionary, parsed);
    // A parsed object of another type is not returned, so its reference has to be given back here.
    if (!matching && parsed)
        parsed->release();
    return matching;
}

// ---- volume discovery ---------------------------------------------------------------------------

bool com_tessaril_driver_QSXDriver::armVolumeDiscovery()
{
    IOWorkLoop* workLoop = getWorkLoop();
    if (!workLoop)
        return false;
    // The timer is only created here; recordSupportedVolume starts it at the first media. It must
    // exist before the notification is installed, since the handler may run at once.
    volumeWatchdog = IOTimerEventSource::timerEventSource(this, volumeWatchdogFired);
    if (!volumeWatchdog)
        return false;
    // Without a work loop the timer would never fire, so it is released and the pointer cleared
    // instead of being kept idle.
    if (workLoop->addEventSource(volumeWatchdog) != kIOReturnSuccess) {
        volumeWatchdog->release();
        volumeWatchdog = nullptr;
        return false;
    }
    OSDictionary* matching = IOService::serviceMatching(kQSXMediaBSDClientClass);
    if (!matching)
        return false;
    // The kernel also reports services that are already published, so media that appeared earlier
    // are not missed.
    volumeNotifier = IOService::addMatchingNotification(gIOFirstPublishNotification, matching,
        volumeNotificationHandler, this);
    matching->release();
    return volumeNotifier != nullptr;
}

bool com_tessaril_driver_QSXDriver::volumeNotificationHandler(void* target, void*, IOService* newService, IONotifier*)
{
    auto* driver = static_cast<com_tessaril_driver_QSXDriver*>(target);
    auto* media = newService ? OSDynamicCast(IOMedia, newService->getProvider()) : nullptr;
    // Every instance is notified of the media of all disks. Comparing the block storage driver
    // below the media with this instance keeps only those of its own disk.
    if (driver && media && qsxFirstBlockStorageDriver(media) == driver)
        driver->recordSupportedVolume(media);
    return true;
}

void com_tessaril_driver_QSXDriver::recordSupportedVolume(IOMedia* media)
{
    if (!media)
        return;
    // Every media of the disk, recognised or not, shows that publication is still going on: the disk
    // is complete only once none has appeared for the watchdog's interval.
    if (volumeWatchdog) {
        // The countdown starts over before the flag is cleared, so an expiry of the previous
        // countdown just before this point is undone by the clearing.
        volumeWatchdog->setTimeoutMS(kQSXVolumeWatchdogMS);
        IOLockLock(volumeLock);
        volumesComplete = false;
        IOLockUnlock(volumeLock);
    }

    auto* bsdName = OSDynamicCast(OSString, media->getProperty("BSD Name"));
    auto* content = OSDynamicCast(OSString, media->getProperty("Content"));
    if (!bsdName || !content || !isHfsContent(content))
        return;
    // A missing property counts as false; only an explicit true excludes the media.
    auto* coreStorage = OSDynamicCast(OSBoolean, media->getProperty(kQSXCoreStorageProperty));
    if (coreStorage && coreStorage->isTrue())
        return;

    IOBufferMemoryDescriptor* buffer = IOBufferMemoryDescriptor::withCapacity(kQSXVolumeHeaderSize, kIODirectionIn);
    if (!buffer)
        return;
    // Points into the descriptor's memory, so each read replaces the header seen through it.
    const UInt8* header = static_cast<const UInt8*>(buffer->getBytesNoCopy());
    const UInt64 partitionStart = media->getBase();
    const UInt64 partitionEnd = partitionStart + media->getSize();

    // Runs on the kernel's notification thread, without volumeLock: the read waits for the disk.
    auto readHeader = [&](UInt64 volumeStart) {
        const UInt64 at = volumeStart + kQSXVolumeHeaderOffset;
        // The whole header must lie inside the partition, so a bad embedded offset cannot read a
        // neighbouring partition.
        if (at + kQSXVolumeHeaderSize > partitionEnd)
            return false;
        UInt64 actual = 0;
        // A short read counts as a failure, because the rest of the buffer would not come from
        // this header.
        return qsxread(this, at, buffer, nullptr, &actual) == kIOReturnSuccess && actual == kQSXVolumeHeaderSize;
    };

    // Bytes that could not be read are not a volume header.
    UInt64 volumeOffset = partitionStart;
    bool isVolume = readHeader(volumeOffset);
    if (isVolume) {
        // A non-zero result means that the partition only wraps an HFS+ volume, which starts that
        // many bytes further on. The header is then read again from there, and if that fails the
        // media is not recorded.
        if (const UInt64 embedded = qsxEmbeddedVolumeOffset(header)) {
            volumeOffset = partitionStart + embedded;
            isVolume = readHeader(volumeOffset);
        }
    }
    if (isVolume && qsxIsHfsPlusHeader(header)) {
        if (auto* volume = com_tessaril_driver_AppleStorageHFSPlus::withVolumeHeader(header, media, volumeOffset)) {
            IOLockLock(volumeLock);
            volumeObjects->setObject(volume);
            // volumesComplete does not change here, but waitForVolumes must wake to check whether
            // this is the boot volume it still lacks.
            IOLockWakeup(volumeLock, &volumesComplete, false);
            IOLockUnlock(volumeLock);
            // The array holds its own reference, so the one from the creation is dropped.
            volume->release();
            media->setProperty(kQSXRecognisedProperty, kOSBooleanTrue);
        }
    }
    buffer->release();
}

void com_tessaril_driver_QSXDriver::volumeWatchdogFired(OSObject* owner, IOTimerEventSource*)
{
    auto* driver = OSDynamicCast(com_tessaril_driver_QSXDriver, owner);
    if (!driver)
        return;
    IOLockLock(driver->volumeLock);
    // Reached when no media has appeared for a whole interval. The flag is set under the lock, so
    // the waiter cannot miss the wakeup between its test and its sleep.
    driver->volumesComplete = true;
    IOLockWakeup(driver->volumeLock, &driver->volumesComplete, false);
    IOLockUnlock(driver->volumeLock);
}

// The caller must hold volumeLock, since the notification thread may add to volumeObjects during
// the scan.
bool com_tessaril_driver_QSXDriver::hasVolumeLocked(UInt64 registryID) const
{
    for (unsigned int i = 0; i < volumeObjects->getCount(); ++i) {
        auto* volume = static_cast<com_tessaril_driver_AppleStorageHFSPlus*>(volumeObjects->getObject(i));
        if (volume->registryID == registryID)
            return true;
    }
    return false;
}

// Blocks until the disk's volumes are known or the deadline passes, then stops discovery for good.
// After a timeout the caller goes on with whatever was found.
UInt64 com_tessaril_driver_QSXDriver::waitForVolumes(UInt32 deadlineMS)
{
    const UInt64 start = mach_absolute_time();
    AbsoluteTime deadline = 0;
    // The deadline is one absolute time, so repeated wakeups from new volumes do not lengthen the
    // total wait.
    clock_interval_to_deadline(deadlineMS, kMillisecondScale, &deadline);

    // Publication may pause longer than the watchdog's interval between two partitions; the boot disk
    // must not finish before its boot volume is known.
    const UInt64 bootVolumeID
        = bootMedia && qsxFirstBlockStorageDriver(bootMedia) == this ? bootMedia->getRegistryEntryID() : 0;

    IOLockLock(volumeLock);
    // Both conditions are tested again after each wakeup, because a recorded volume and the
    // watchdog wake the same event.
    while (!volumesComplete || (bootVolumeID && !hasVolumeLocked(bootVolumeID))) {
        if (IOLockSleepDeadline(volumeLock, &volumesComplete, deadline, THREAD_UNINT) == THREAD_TIMED_OUT)
            break;
    }
    IOLockUnlock(volumeLock);

    // Not under volumeLock: remove() waits for a handler that is running, and the handler takes it.
    if (volumeNotifier) {
        // Once remove() returns, no handler can start the watchdog again, which is why the timer
        // is cancelled after it. remove() also gives up the notifier, so the pointer is cleared.
        volumeNotifier->remove();
        volumeNotifier = nullptr;
    }
    if (volumeWatchdog)
        volumeWatchdog->cancelTimeout();
    return (mach_absolute_time() - start) / kMillisecondScale;
}

// ---- the shared volume list -------------------------------------------------------------------

void com_tessaril_driver_QSXDriver::addToSharedVolumeList()
{
    if (!m_sSharedVolListLock)
        return;
    IOLockLock(m_sSharedVolListLock);
    // The shared lock is taken first and volumeLock inside it; code that needs both must keep this
    // order or risk a deadlock.
    IOLockLock(volumeLock);
    const unsigned int count = volumeObjects ? volumeObjects->getCount() : 0;
    // Once the table holds kQSXMaxSharedVolumes entries, the remaining volumes are left out
    // without an error.
    for (unsigned int i = 0; i < count && m_sSharedVolListCount < kQSXMaxSharedVolumes; ++i) {
        auto* volume = static_cast<com_tessaril_driver_AppleStorageHFSPlus*>(volumeObjects->getObject(i));
        SharedVolumeEntry& entry = m_sSharedVolList[m_sSharedVolListCount++];
        std::memset(&entry, 0, sizeof(entry));
        entry.registryID = volume->registryID;
        copyTerminated(entry.name, sizeof(entry.name), volume->name);
        copyTerminated(entry.bsdName, sizeof(entry.bsdName), volume->bsdName);
        std::memcpy(entry.uuid, volume->uuid, sizeof(entry.uuid));
        entry.onMasterDisk = isMaster ? 1 : 0;
        // The names must be equal in full: "disk0s2" does not match "disk0s20", since the
        // comparison includes the terminator.
        entry.isRootVolume = std::strncmp(volume->bsdName, rootBSDName, sizeof(rootBSDName)) == 0 ? 1 : 0;
        entry.frozen = volume->isFrozenVolume ? 1 : 0;
        entry.valid = 1;
    }
    IOLockUnlock(volumeLock);
    IOLockUnlock(m_sSharedVolListLock);
}

// Fills the caller's volume table from the shared list. It may block without a deadline until
// every counted driver has finished, so a driver that is counted must also report its end.
void com_tessaril_driver_QSXDriver::addRemoveVolumes(QSXData* data)
{
    if (!data || !m_sSharedVolListLock)
        return;
    IOLockLock(m_sSharedVolListLock);
    // Only a complete list describes the machine's volumes.
    while (m_sSharedDriverFinished < static_cast<UInt32>(m_sSharedDriverCount))
        IOLockSleep(m_sSharedVolListLock, &m_sSharedDriverFinished, THREAD_UNINT);
    for (UInt32 i = 0; i < kQSXMaxSharedVolumes; ++i) {
        VolInfo& info = data->volume[i];
        // Clearing comes before the test of the count, so slots past the last volume are emptied
        // of old data too.
        std::memset(&info, 0, sizeof(info));
        if (i >= m_sSharedVolListCount)
            continue;
        const SharedVolumeEntry& entry = m_sSharedVolList[i];
        copyTerminated(info.apple_name, sizeof(info.apple_name), entry.name);
        copyTerminated(info.bsd_name, sizeof(info.bsd_name), entry.bsdName);
        info.pdb_drive = entry.onMasterDisk;
        info.pdb_volume = entry.isRootVolume;
        info.isFrozen = entry.frozen;
        std::memcpy(info.uuid, entry.uuid, sizeof(info.uuid));
    }
    IOLockUnlock(m_sSharedVolListLock);
    data->invalidVolumes = 0;
}
