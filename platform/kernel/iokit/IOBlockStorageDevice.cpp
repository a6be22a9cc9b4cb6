/*
 * Implements the base disk device, which hands out disk numbers and refuses requests, and the disk
 * whose bytes come from an image file or a backing object. A transfer is checked in
 * doAsyncReadWrite and then carried out by perform, either on the caller's thread or on one of the
 * Completer's. perform waits out the latency, cuts the transfer short at an injected fault, moves
 * the bytes and completes the request. Faults and the trim log share the device's lock, while the
 * Completer's queue has a lock of its own. On teardown the Completer must stop before the image
 * and the device's lock go.
 */
#include "platform/kernel/iokit/IOBlockStorageDevice.h"

#include "platform/core/Files.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/SimDisk.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/OSContainers.h"
#include "platform/kernel/libkern/Threads.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

OSDefineMetaClassAndStructors(IOBlockStorageDevice, IOService);

namespace {

// Guards the set of numbers held by live devices, which may be made and freed on different
// threads.
std::mutex s_unitsMutex;
std::set<UInt32> s_unitsInUse;

// Counts up from 0 to the first gap: with 0, 1 and 3 in use it gives 2. Search and insertion
// happen under one lock, so two devices cannot take the same number.
UInt32 takeBSDUnit()
{
    std::lock_guard lock(s_unitsMutex);
    UInt32 unit = 0;
    while (s_unitsInUse.count(unit))
        ++unit;
    s_unitsInUse.insert(unit);
    return unit;
}

void giveBackBSDUnit(UInt32 unit)
{
    std::lock_guard lock(s_unitsMutex);
    s_unitsInUse.erase(unit);
}

} // namespace

bool IOBlockStorageDevice::init(OSDictionary* properties)
{
    if (!IOService::init(properties))
        return false;
    // A repeated init keeps the number already taken, so none is lost from the set.
    if (!m_bsdUnit)
        m_bsdUnit = takeBSDUnit();
    return true;
}

void IOBlockStorageDevice::free()
{
    // A device whose init failed early holds no number and must not give one back.
    if (m_bsdUnit)
        giveBackBSDUnit(*m_bsdUnit);
    m_bsdUnit.reset();
    IOService::free();
}

IOReturn IOBlockStorageDevice::reportRemovability(bool*) { return kIOReturnUnsupported; }
IOReturn IOBlockStorageDevice::reportWriteProtection(bool*) { return kIOReturnUnsupported; }
IOReturn IOBlockStorageDevice::reportBlockSize(UInt64*) { return kIOReturnUnsupported; }
IOReturn IOBlockStorageDevice::reportMaxValidBlock(UInt64*) { return kIOReturnUnsupported; }

IOReturn IOBlockStorageDevice::doAsyncReadWrite(IOMemoryDescriptor*, IODirection, UInt64, UInt64, IOStorageAttributes*,
    IOStorageCompletion* completion)
{
    // The refusal goes through the completion as well as the return value, so a caller that waits
    // only for its completion is not left waiting.
    IOStorage::complete(completion, kIOReturnUnsupported, 0);
    return kIOReturnUnsupported;
}

IOReturn IOBlockStorageDevice::doUnmap(IOStorageExtent*, UInt32, UInt32) { return kIOReturnUnsupported; }

namespace qsx::kernel {

OSDefineMetaClassAndStructors(DiskImageDevice, IOBlockStorageDevice);

// The device's "interrupt side": a few kernel threads that run queued requests and call their
// completions, so that completions of one disk run concurrently with each other and with the callers.
// It is shared with its threads: the device may be freed on one of them (a completion dropping the
// last reference), which then winds down after the device is gone.
class DiskImageDevice::Completer {
public:
    static constexpr int kThreads = 4;

    static std::shared_ptr<Completer> start()
    {
        auto completer = std::make_shared<Completer>();
        // The lock must exist before the first thread starts, because run takes it at once.
        completer->m_lock = IOLockAlloc();
        for (int i = 0; i < kThreads; ++i)
            completer->m_threads.push_back(startKernelThread("disk completion", [completer] { completer->run(); }));
        return completer;
    }
    // Runs when the last share is dropped, which may be on a completion thread. Each thread holds
    // a share until its run has returned, so nobody can still be using the lock.
    ~Completer()
    {
        if (m_lock)
            IOLockFree(m_lock);
    }

    void post(std::function<void()> work)
    {
        IOLockLock(m_lock);
        m_queue.push_back(std::move(work));
        // One new item needs one thread. If none is asleep the wakeup is not missed, since a busy
        // thread looks at the queue again before it sleeps.
        IOLockWakeup(m_lock, &m_queue, true);
        IOLockUnlock(m_lock);
    }

    // Pending work keeps the device retained, so nothing is queued when this is called. Waits for
    // the threads to end, except the calling one, so that a kernel shut down has none left running.
    void stop()
    {
        IOLockLock(m_lock);
        // Set under the lock, so a thread cannot test the flag, miss the change and then sleep
        // through the wakeup. That wakeup goes to all the threads.
        m_stopping = true;
        IOLockWakeup(m_lock, &m_queue, false);
        IOLockUnlock(m_lock);
        for (auto& thread : m_threads) {
            // A thread cannot join itself. This happens when a completion drops the device's last
            // reference; the detached thread then finishes run on its own share of the Completer.
            if (thread.id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();
        }
    }

private:
    void run()
    {
        IOLockLock(m_lock);
        for (;;) {
            // Sleeping gives up the lock and waking takes it again. The test is repeated because
            // another thread may have taken the item first.
            while (m_queue.empty() && !m_stopping)
                IOLockSleep(m_lock, &m_queue, THREAD_UNINT);
            // An empty queue here means that stop was called. Work still queued at that point is
            // run before the thread ends.
            if (m_queue.empty())
                break;
            auto work = std::move(m_queue.front());
            m_queue.pop_front();
            // Work runs without the lock, so the other threads can take requests meanwhile. It may
            // also free the device, and then stop needs this same lock.
            IOLockUnlock(m_lock);
            work();
            IOLockLock(m_lock);
        }
        IOLockUnlock(m_lock);
    }

    IOLock* m_lock = nullptr;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::vector<KernelThread> m_threads;
};

namespace {

// Moves the whole range between the image and `bytes`; false on an error or where the image ends early.
bool transferAll(const qsx::FileDescriptor& image, bool isRead, UInt8* bytes, UInt64 length, UInt64 offset)
{
    return isRead ? qsx::files::readAt(image, offset, std::span(bytes, length)).ok()
                  : qsx::files::writeAt(image, offset, std::span<const UInt8>(bytes, length)).ok();
}

} // namespace

DiskImageDevice* DiskImageDevice::withImage(const DiskImageConfig& config)
{
    qsx::FileDescriptor image;
    UInt64 size = 0;
    // With a backing no file is opened and m_image stays empty; perform chooses between the two by
    // the same test.
    if (config.backing) {
        size = config.backing->size();
        // An empty disk is refused too: its last block number would be 0 - 1, which wraps to a
        // huge value.
        if (size == 0 || size % kBlockSize != 0)
            return nullptr;
    } else {
        auto opened = qsx::files::openFile(qsx::files::HostPath { config.imagePath },
            config.writable ? qsx::files::Access::ReadWrite : qsx::files::Access::Read, qsx::files::Creation::OpenExisting);
        if (!opened)
            return nullptr;
        auto st = qsx::files::status(*opened);
        if (!st || st->size == 0 || st->size % kBlockSize != 0)
            return nullptr;
        image = std::move(*opened);
        size = st->size;
    }
    // The device is made only after the image has passed its checks, so the returns above have
    // nothing to undo.
    auto* device = OSTypeAlloc(DiskImageDevice);
    if (!device || !device->init()) {
        if (device)
            device->release();
        return nullptr;
    }
    device->m_config = config;
    device->m_image = std::move(image);
    device->m_size = size;
    device->m_lock = IOLockAlloc();
    device->setPartitionPublishDelayMS(config.partitionDelayMS);
    // Names the device after the last part of the path: "images/disk.img" gives "disk.img".
    // Without a slash rfind gives npos, npos + 1 wraps to 0 and the whole path is used.
    device->setName(config.imagePath.substr(config.imagePath.rfind('/') + 1).c_str());

    if (!config.interconnect.empty() || !config.location.empty()) {
        OSDictionary* protocol = OSDictionary::withCapacity(2);
        auto put = [protocol](const char* key, const std::string& value) {
            if (value.empty())
                return;
            OSString* string = OSString::withCString(value.c_str());
            // The dictionary takes its own reference, so the creator's is dropped right after.
            protocol->setObject(key, string);
            string->release();
        };
        put("Physical Interconnect", config.interconnect);
        put("Physical Interconnect Location", config.location);
        device->setProperty("Protocol Characteristics", protocol);
        protocol->release();
    }
    device->m_completer = Completer::start();
    device->m_workLoop = IOWorkLoop::workLoop();
    // Releasing here runs free, which also ends the completion threads started just above.
    if (!device->m_workLoop) {
        device->release();
        return nullptr;
    }
    return device;
}

// Copes with a device that was only partly built, as withImage releases one at several stages. The
// threads end first, because requests running on them use the image and the lock.
void DiskImageDevice::free()
{
    if (m_completer) {
        m_completer->stop();
        m_completer.reset();
    }
    if (m_workLoop)
        m_workLoop->release();
    m_workLoop = nullptr;
    m_image = {};
    if (m_lock)
        IOLockFree(m_lock);
    m_lock = nullptr;
    IOBlockStorageDevice::free();
}

IOWorkLoop* DiskImageDevice::getWorkLoop() const { return m_workLoop; }

IOReturn DiskImageDevice::reportRemovability(bool* isRemovable)
{
    // A configured failure is returned as it is and leaves the caller's flag untouched.
    if (m_config.removabilityStatus != kIOReturnSuccess)
        return m_config.removabilityStatus;
    if (isRemovable)
        *isRemovable = m_config.removable;
    return kIOReturnSuccess;
}

IOReturn DiskImageDevice::reportWriteProtection(bool* isWriteProtected)
{
    if (isWriteProtected)
        *isWriteProtected = !m_config.writable;
    return kIOReturnSuccess;
}

IOReturn DiskImageDevice::reportBlockSize(UInt64* blockSize)
{
    if (blockSize)
        *blockSize = kBlockSize;
    return kIOReturnSuccess;
}

IOReturn DiskImageDevice::reportMaxValidBlock(UInt64* maxBlock)
{
    // Blocks count from 0: an image of 1048576 bytes has 2048 blocks, so the answer is 2047.
    if (maxBlock)
        *maxBlock = m_size / kBlockSize - 1;
    return kIOReturnSuccess;
}

void DiskImageDevice::injectFault(DiskFaultKind kind, UInt64 byteStart, UInt64 byteCount, IOReturn status)
{
    IOLockLock(m_lock);
    // The end is exclusive: start 1024 with count 512 is kept as [1024, 1536).
    m_faults.push_back({ kind, byteStart, byteStart + byteCount, status });
    m_hasFaults = true;
    IOLockUnlock(m_lock);
}

void DiskImageDevice::clearFaults()
{
    IOLockLock(m_lock);
    m_faults.clear();
    m_hasFaults = false;
    IOLockUnlock(m_lock);
}

void DiskImageDevice::setLatencyMS(UInt32 milliseconds)
{
    // Requests read this when they begin to run, so one that is still queued gets the new value.
    m_latencyMS = milliseconds;
}

std::vector<DiskTrim> DiskImageDevice::trimLog() const
{
    // The copy is taken under the lock, so a trim running at the same time cannot change the list
    // halfway through.
    IOLockLock(m_lock);
    auto trims = m_trims;
    IOLockUnlock(m_lock);
    return trims;
}

bool DiskImageDevice::findFault(DiskFaultKind kind, UInt64 start, UInt64 end, IOReturn* status, UInt64* faultStart) const
{
    // If the faults are cleared between this test and the lock, the loop finds an empty list and
    // the answer is still right.
    if (!m_hasFaults)
        return false;
    bool found = false;
    IOLockLock(m_lock);
    for (const auto& fault : m_faults) {
        // Both ranges exclude their end: a request for [0, 1024) does not touch a fault at [1024,
        // 1536).
        if (fault.kind != kind || fault.end <= start || fault.start >= end)
            continue;
        // A fault that begins before the request is clipped to the request's start. The lowest
        // position wins, and of two at the same position the one injected first.
        const UInt64 at = std::max(fault.start, start);
        if (!found || at < *faultStart) {
            *faultStart = at;
            *status = fault.status;
            found = true;
        }
    }
    IOLockUnlock(m_lock);
    return found;
}

IOReturn DiskImageDevice::doAsyncReadWrite(IOMemoryDescriptor* buffer, IODirection direction, UInt64 block,
    UInt64 nblks, IOStorageAttributes*, IOStorageCompletion* completion)
{
    const UInt64 blocks = m_size / kBlockSize;
    IOReturn refusal = kIOReturnSuccess;
    // Subtracting instead of adding keeps huge values from wrapping: with 8 blocks, block 6 and
    // nblks 3, 3 is more than 8 - 6 and is refused. Once nblks has passed, nblks * kBlockSize is
    // at most the disk's size and cannot overflow either.
    if (!buffer || (direction != kIODirectionIn && direction != kIODirectionOut) || (buffer->getDirection() & direction) == 0
        || block > blocks || nblks > blocks - block || buffer->getLength() < nblks * kBlockSize)
        refusal = kIOReturnBadArgument;
    else if (direction == kIODirectionOut && !m_config.writable)
        refusal = kIOReturnNotWritable;
    if (refusal != kIOReturnSuccess) {
        IOStorage::complete(completion, refusal, 0);
        return refusal;
    }
    const bool isRead = direction == kIODirectionIn;
    // The completion is copied, because the caller's own may be gone by the time a queued request
    // runs.
    IOStorageCompletion saved = completion ? *completion : IOStorageCompletion {};
    // A caller that waits for the request gets it done on its own thread (IOStorage.h).
    if (completionMode() == CompletionMode::Inline || callerWaits()) {
        // A failed transfer is reported through the completion; the return value says only that
        // the request was accepted.
        perform(buffer, isRead, block * kBlockSize, nblks * kBlockSize, saved);
        return kIOReturnSuccess;
    }
    // The request keeps the device and the memory alive until it has completed.
    retain();
    buffer->retain();
    // The device is released last, because that may free it, right here on the completion thread.
    m_completer->post([this, buffer, isRead, block, nblks, saved] {
        perform(buffer, isRead, block * kBlockSize, nblks * kBlockSize, saved);
        buffer->release();
        release();
    });
    return kIOReturnSuccess;
}

void DiskImageDevice::perform(IOMemoryDescriptor* buffer, bool isRead, UInt64 byteStart, UInt64 byteCount,
    IOStorageCompletion completion)
{
    // Read once, so the test and the sleep use the same value even if it is changed in between.
    const UInt32 latency = m_latencyMS;
    if (latency)
        IOSleep(latency);

    IOReturn status = kIOReturnSuccess;
    UInt64 faultStart = 0;
    UInt64 length = byteCount;
    // For a request at bytes 4096 to 8192 and a fault at 5000, the 904 bytes before the fault hold
    // one whole block, so 512 bytes are moved. Without a fault, status stays success and the full
    // length remains.
    if (findFault(isRead ? DiskFaultKind::Read : DiskFaultKind::Write, byteStart, byteStart + byteCount, &status, &faultStart))
        length = (faultStart - byteStart) / kBlockSize * kBlockSize; // the whole blocks before the fault

    // A fault inside the first block leaves nothing to move, and the request completes with the
    // fault's status and a count of 0.
    if (length > 0) {
        // The bytes move between the image and the descriptor's own memory (checked to hold them when
        // the request came in).
        auto* bytes = static_cast<UInt8*>(buffer->getBytesNoCopy(0, length));
        DiskImageBacking* backing = m_config.backing.get();
        const bool ok = bytes
            && (backing ? (isRead ? backing->read(byteStart, bytes, length) : backing->write(byteStart, bytes, length))
                        : transferAll(m_image, isRead, bytes, length, byteStart));
        // The transfer calls answer only for the whole range, so a failure reports 0 bytes even if
        // some were moved, and its status replaces that of an injected fault.
        if (!ok) {
            status = kIOReturnIOError;
            length = 0;
        }
    }
    IOStorage::complete(&completion, status, length);
}

// Only checks and records: the image's bytes stay as they are. Extents are handled one by one, so
// if the second of three fails, the first stays in the log and the third is not looked at.
IOReturn DiskImageDevice::doUnmap(IOStorageExtent* extents, UInt32 extentsCount, UInt32)
{
    if (extentsCount > 0 && !extents)
        return kIOReturnBadArgument;
    for (UInt32 i = 0; i < extentsCount; ++i) {
        const auto& extent = extents[i];
        if (extent.byteStart > m_size || extent.byteCount > m_size - extent.byteStart)
            return kIOReturnBadArgument;
        IOReturn status = kIOReturnSuccess;
        UInt64 faultStart = 0;
        if (findFault(DiskFaultKind::Trim, extent.byteStart, extent.byteStart + extent.byteCount, &status, &faultStart))
            return status;
        IOLockLock(m_lock);
        m_trims.push_back({ extent.byteStart, extent.byteCount });
        IOLockUnlock(m_lock);
    }
    return kIOReturnSuccess;
}

// Gives the caller the new device's reference, or null when the image was refused. The
// description's fields are copied over and the rest keeps its defaults, so the image is opened for
// writing.
IOService* createDiskDevice(const DiskDescription& disk)
{
    DiskImageConfig config;
    config.imagePath = disk.imagePath;
    config.removable = disk.removable;
    config.interconnect = disk.interconnect;
    config.location = disk.interconnectLocation;
    config.partitionDelayMS = disk.partitionDelayMs;
    DiskImageDevice* device = DiskImageDevice::withImage(config);
    if (device && !disk.devicePath.empty())
        device->setProperty(kDevicePathKey, disk.devicePath.c_str());
    return device;
}

} // namespace qsx::kernel
