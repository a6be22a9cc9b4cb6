/*
 * Turns a block device into a media object for the whole disk, with a partition scheme and
 * partition media below it, and turns byte reads, writes and trims into requests to the device.
 * Starting collects the device's facts, reads the partition map through the new media and leaves
 * the publishing to a thread, so publication delays do not hold up the start. That thread and the
 * stopping side share m_stopping under m_publishLock: stopping sets the flag, wakes the thread and
 * waits for it. The block size, disk size and write permission are set once at start, and every
 * later request is checked against them.
 */
#include "platform/kernel/iokit/IOBlockStorageDriver.h"

#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/IOMediaBSDClient.h"
#include "platform/kernel/iokit/IOPartitionScheme.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/OSContainers.h"
#include "platform/kernel/libkern/Threads.h"

#include <string>
#include <thread>

OSDefineMetaClassAndStructors(IOBlockStorageDriver, IOStorage);

namespace {

// Every disk gets this driver unless a driver with a higher probe score (a filter driver) takes it.
const qsx::kernel::BuiltinPersonality s_personality([]() -> OSDictionary* {
    OSDictionary* personality = OSDictionary::withCapacity(3);
    // The dictionary retains what it stores, so put can drop the creator's reference and the calls
    // below can pass new objects directly.
    auto put = [personality](const char* key, OSObject* value) {
        personality->setObject(key, value);
        value->release();
    };
    put(kIOClassKey, OSString::withCString("IOBlockStorageDriver"));
    put(kIOProviderClassKey, OSString::withCString("IOBlockStorageDevice"));
    put(kIOProbeScoreKey, OSNumber::withNumber(0, 32));
    return personality;
});

// Attaches `service` below `provider` and registers it; drops the creator's reference either way.
// False when the provider is gone (terminated).
bool publish(IOService* service, IOService* provider)
{
    // Attached before it is registered, so the service already has its provider when matching
    // begins.
    const bool attached = service->attach(provider);
    if (attached)
        service->registerService();
    service->release();
    return attached;
}

// A failure here is not reported: the media stays published without its BSD client.
void publishBSDClient(IOMedia* media)
{
    IOMediaBSDClient* client = OSTypeAlloc(IOMediaBSDClient);
    if (!client)
        return;
    if (!client->init()) {
        client->release();
        return;
    }
    publish(client, media);
}

} // namespace

// The publication thread holds a reference to the driver and to its whole media, so neither goes
// away while their children are being published.
void IOBlockStorageDriver::publishPartitions(std::optional<qsx::hfs::PartitionMap> map, const std::string& bsdName,
    UInt32 delayMS)
{
    IOMedia* whole = m_media;
    // Even with no delay this returns false once stopping has begun.
    if (!pauseBeforePublishing(delayMS))
        return;
    publishBSDClient(whole);
    // A disk without a partition map still gets its BSD client above, but no scheme.
    if (!map)
        return;

    IOPartitionScheme* scheme = OSTypeAlloc(IOPartitionScheme);
    if (!scheme || !scheme->init()) {
        if (scheme)
            scheme->release();
        return;
    }
    scheme->setName(qsx::kernel::schemeContent(map->scheme));
    // publish drops the creator's reference, so this second one keeps the scheme usable in the
    // loop below.
    scheme->retain();
    // A scheme that found the whole media terminated stays unattached and never terminated: media
    // published below it would outlive the disk.
    if (!publish(scheme, whole)) {
        scheme->release();
        return;
    }

    // Partitions take over the removable and ejectable marks of the whole disk.
    IOMediaAttributeMask attributes = 0;
    if (whole->isRemovable())
        attributes |= kIOMediaAttributeRemovableMask;
    if (whole->isEjectable())
        attributes |= kIOMediaAttributeEjectableMask;
    for (const auto& partition : map->partitions) {
        // A map entry that leaves the disk describes nothing this disk holds.
        if (partition.offset > whole->getSize() || partition.size > whole->getSize() - partition.offset)
            continue;
        // The pause comes before each partition, so the delays add up: with 100 ms the disk's
        // client appears after about 100 ms and the partitions after 200, 300 and so on.
        if (!pauseBeforePublishing(delayMS))
            break;
        IOMedia* media = OSTypeAlloc(IOMedia);
        if (!media)
            continue;
        if (!media->init(partition.offset, partition.size, whole->getPreferredBlockSize(), attributes, false,
                whole->isWritable(), partition.type.c_str())) {
            media->release();
            continue;
        }
        // The temporary string lives until the whole statement ends, so its characters are valid
        // during the call.
        media->setName(partition.name.empty() ? ("Untitled " + std::to_string(partition.index)).c_str()
                                               : partition.name.c_str());
        OSNumber* id = OSNumber::withNumber(partition.index, 32);
        media->setProperty("Partition ID", id);
        id->release();
        if (!partition.uuid.empty())
            media->setProperty("UUID", partition.uuid.c_str());
        // Disk "disk0" and index 2 give "disk0s2". The number is the map's own index, so a skipped
        // entry leaves a gap and does not renumber the others.
        media->setProperty("BSD Name", (bsdName + "s" + std::to_string(partition.index)).c_str());
        // As with the scheme, a reference of our own keeps the media valid for its client after
        // publish has dropped the creator's.
        media->retain();
        const bool published = publish(media, scheme);
        if (published)
            publishBSDClient(media);
        media->release();
        if (!published)
            break; // the scheme is terminated: so will every later partition's media be
    }
    scheme->release();
}

// Waits for the delay or until stopping begins, and returns false if publishing must end. The lock
// is given up during the sleep, which lets stopPublishing set the flag and wake this thread early.
bool IOBlockStorageDriver::pauseBeforePublishing(UInt32 delayMS)
{
    IOLockLock(m_publishLock);
    if (delayMS && !m_stopping) {
        UInt64 deadline = 0;
        // The deadline is worked out once, so a wakeup without a stop goes back to waiting for the
        // same moment and does not begin a new full delay.
        clock_interval_to_deadline(delayMS, kMillisecondScale, &deadline);
        while (!m_stopping && IOLockSleepDeadline(m_publishLock, &m_stopping, deadline, THREAD_UNINT) != THREAD_TIMED_OUT) { }
    }
    const bool carryOn = !m_stopping;
    IOLockUnlock(m_publishLock);
    return carryOn;
}

// Once this returns on another thread, the publisher has ended and no further partition will
// appear. Both a failed start and stop use it.
void IOBlockStorageDriver::stopPublishing()
{
    // There is no lock if init failed, and then no publisher was started either.
    if (!m_publishLock)
        return;
    IOLockLock(m_publishLock);
    m_stopping = true;
    IOLockWakeup(m_publishLock, &m_stopping, false);
    IOLockUnlock(m_publishLock);
    // The publisher may reach this point itself and cannot wait for its own end. Then it only sees
    // the flag at its next pause.
    if (m_publisher.joinable() && m_publisher.id() != std::this_thread::get_id())
        m_publisher.join();
}

bool IOBlockStorageDriver::init(OSDictionary* properties)
{
    if (!IOStorage::init(properties))
        return false;
    m_publishLock = IOLockAlloc();
    return m_publishLock != nullptr;
}

IOService* IOBlockStorageDriver::probe(IOService* provider, SInt32* score)
{
    if (!OSDynamicCast(IOBlockStorageDevice, provider))
        return nullptr;
    return IOStorage::probe(provider, score);
}

bool IOBlockStorageDriver::start(IOService* provider)
{
    if (!IOStorage::start(provider))
        return false;
    // A failed start must leave no thread and no media behind; both steps do nothing when
    // handleStart failed before making them.
    if (!handleStart(provider)) {
        stopPublishing();
        if (m_media)
            m_media->terminate();
        return false;
    }
    // Registered last, when the media is in place and requests can be served.
    registerService();
    return true;
}

void IOBlockStorageDriver::stop(IOService* provider)
{
    // Publishing ends before the superclass stops, so no new children are added while the driver
    // is going down.
    stopPublishing();
    IOStorage::stop(provider);
}

bool IOBlockStorageDriver::handleStart(IOService* provider)
{
    auto* device = OSDynamicCast(IOBlockStorageDevice, provider);
    if (!device)
        return false;
    UInt64 blockSize = 0;
    UInt64 maxBlock = 0;
    // A block size of 0 is refused because check and unmap divide by it.
    if (device->reportBlockSize(&blockSize) != kIOReturnSuccess || blockSize == 0
        || device->reportMaxValidBlock(&maxBlock) != kIOReturnSuccess)
        return false;
    bool writeProtected = false;
    // If the device cannot tell, the disk is taken as write-protected, so that nothing is written
    // by mistake.
    if (device->reportWriteProtection(&writeProtected) != kIOReturnSuccess)
        writeProtected = true;
    bool removable = false;
    // An unanswered query makes the disk a fixed one, and the media then gets neither the
    // removable nor the ejectable mark.
    if (device->reportRemovability(&removable) != kIOReturnSuccess)
        removable = false;

    // These must be set before the map is read below: that read comes back through this driver,
    // and check refuses every request while m_device is null.
    m_device = device;
    m_blockSize = blockSize;
    // The device reports its last block, hence the + 1: last block 2047 with 512-byte blocks gives
    // 1048576 bytes.
    m_diskSize = (maxBlock + 1) * blockSize;
    m_writable = !writeProtected;

    IOMedia* media = OSTypeAlloc(IOMedia);
    if (!media)
        return false;
    const IOMediaAttributeMask attributes = removable ? (kIOMediaAttributeRemovableMask | kIOMediaAttributeEjectableMask) : 0;
    if (!media->init(0, m_diskSize, blockSize, attributes, true, m_writable, "")) {
        media->release();
        return false;
    }
    const std::string bsdName = "disk" + std::to_string(device->getBSDUnit());
    media->setName((std::string(device->getName()) + " Media").c_str());
    media->setProperty("BSD Name", bsdName.c_str());
    if (!media->attach(this)) {
        media->release();
        return false;
    }
    // m_media takes over the creator's reference, and free gives it back.
    m_media = media;

    // The map is read through the media, so a subclass's read sees it as it sees any other read.
    auto map = qsx::kernel::readPartitionMap(media, this);
    // Set before the media is registered, so that whoever matches on it sees the final values and
    // knows it has children to come.
    if (map) {
        media->setProperty("Content", qsx::kernel::schemeContent(map->scheme));
        media->setProperty("Leaf", kOSBooleanFalse);
    }
    media->registerService();

    // Taken before the thread starts, since it may run to its end, and drop both references,
    // before this method returns.
    retain();
    media->retain();
    const UInt32 delayMS = device->getPartitionPublishDelayMS();
    // The thread works on its own copies of the name and delay and owns the map. It releases the
    // driver last, as that may run free on this very thread.
    m_publisher = qsx::kernel::startKernelThread("partition publisher", [this, media, map = std::move(map), bsdName, delayMS]() mutable {
        publishPartitions(std::move(map), bsdName, delayMS);
        media->release();
        release();
    });
    return true;
}

void IOBlockStorageDriver::free()
{
    // The publication thread is over, or is the one dropping the last reference here.
    m_publisher.detach();
    // init may have failed before the lock was made, and start before the media was, so both are
    // tested.
    if (m_publishLock)
        IOLockFree(m_publishLock);
    m_publishLock = nullptr;
    if (m_media)
        m_media->release();
    m_media = nullptr;
    IOStorage::free();
}

IOBlockStorageDevice* IOBlockStorageDriver::getProvider() const
{
    // Narrows the provider to a disk device; null when it is not one.
    return OSDynamicCast(IOBlockStorageDevice, IOService::getProvider());
}

// The order of the tests decides the answer: a request that is both out of range and unaligned
// gets kIOReturnBadArgument.
IOReturn IOBlockStorageDriver::check(IOMemoryDescriptor* buffer, UInt64 byteStart, IODirection needed) const
{
    if (!m_device)
        return kIOReturnNotAttached;
    // Directions are bits, so a descriptor that allows both ways passes for a read as well as a
    // write.
    if (!buffer || (buffer->getDirection() & needed) == 0)
        return kIOReturnBadArgument;
    const UInt64 length = buffer->getLength();
    // Written as a subtraction so that a huge length cannot wrap: on a disk of 4096 bytes, start
    // 3584 leaves room for 512.
    if (byteStart > m_diskSize || length > m_diskSize - byteStart)
        return kIOReturnBadArgument;
    if (byteStart % m_blockSize != 0 || length % m_blockSize != 0)
        return kIOReturnNotAligned;
    if (needed == kIODirectionOut && !m_writable)
        return kIOReturnNotWritable;
    return kIOReturnSuccess;
}

// Each path completes the request exactly once: here on a refusal, here for an empty buffer, or
// through the device, which takes over that duty.
void IOBlockStorageDriver::transfer(UInt64 byteStart, IOMemoryDescriptor* buffer, IODirection needed,
    IOStorageAttributes* attributes, IOStorageCompletion* completion)
{
    if (const IOReturn status = check(buffer, byteStart, needed); status != kIOReturnSuccess) {
        complete(completion, status, 0);
        return;
    }
    if (buffer->getLength() == 0) {
        complete(completion, kIOReturnSuccess, 0);
        return;
    }
    // check has shown that both divide evenly, so nothing is cut off: with 512-byte blocks, byte
    // 4096 and length 1024 become block 8 and 2 blocks.
    m_device->doAsyncReadWrite(buffer, needed, byteStart / m_blockSize, buffer->getLength() / m_blockSize, attributes,
        completion);
}

void IOBlockStorageDriver::read(IOService*, UInt64 byteStart, IOMemoryDescriptor* buffer,
    IOStorageAttributes* attributes, IOStorageCompletion* completion)
{
    transfer(byteStart, buffer, kIODirectionIn, attributes, completion);
}

void IOBlockStorageDriver::write(IOService*, UInt64 byteStart, IOMemoryDescriptor* buffer,
    IOStorageAttributes* attributes, IOStorageCompletion* completion)
{
    transfer(byteStart, buffer, kIODirectionOut, attributes, completion);
}

IOReturn IOBlockStorageDriver::unmap(IOService*, IOStorageExtent* extents, UInt32 extentsCount, UInt32 options)
{
    if (!m_device)
        return kIOReturnNotAttached;
    if (extentsCount > 0 && !extents)
        return kIOReturnBadArgument;
    if (!m_writable)
        return kIOReturnNotWritable;
    // All extents are checked before the device sees the list, so one bad extent means that none
    // of them is trimmed.
    for (UInt32 i = 0; i < extentsCount; ++i) {
        const auto& extent = extents[i];
        if (extent.byteStart > m_diskSize || extent.byteCount > m_diskSize - extent.byteStart)
            return kIOReturnBadArgument;
        if (extent.byteStart % m_blockSize != 0 || extent.byteCount % m_blockSize != 0)
            return kIOReturnNotAligned;
    }
    // An empty list succeeds without asking the device, though on a write-protected disk the
    // earlier test has already refused it.
    if (extentsCount == 0)
        return kIOReturnSuccess;
    return m_device->doUnmap(extents, extentsCount, options);
}
