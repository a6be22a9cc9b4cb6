// Start-up of one instance: role, data block, tables, gate, status.
#include "QSXBootState.h"
#include "QSXDriver.h"
#include "QSXDriverConstants.h"

#include "platform/kernel/iokit/IOResources.h"
#include "platform/kernel/libkern/Atomics.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Log.h"
#include "platform/kernel/libkern/Memory.h"

#include <cstdio>
#include <cstring>
#include <new>

// Brings one driver instance from allocation to serving its disk. handleStart counts the instance
// and runs qsxStart, which settles the role, obtains the data block, waits for volumes, builds the
// freeze table and opens the start gate. A master reads the block from the data file and publishes
// itself as a resource; an apprentice waits for that resource and copies the block from it. The
// static members tie the instances together: a master with a block waits until the finished count
// reaches the started count. The order in qsxStart matters, because each volume's frozen flag
// feeds the table, and the table must stand before redirection is switched on.
OSDefineMetaClassAndStructors(com_tessaril_driver_QSXDriver, com_tessaril_driver_QSXBlockStorageDriver);

// Outlives single instances: init makes it once, free() leaves it alone and resetSharedState frees
// it.
IOLock* com_tessaril_driver_QSXDriver::m_sSharedVolListLock = nullptr;
// Raised atomically in handleStart, without the list lock. The value before the increment becomes
// driverIndex, so the first instance gets 0.
volatile SInt32 com_tessaril_driver_QSXDriver::m_sSharedDriverCount = 0;
// qsxStart raises it under m_sSharedVolListLock, and its address doubles as the event the master
// sleeps on.
UInt32 com_tessaril_driver_QSXDriver::m_sSharedDriverFinished = 0;
SharedVolumeEntry com_tessaril_driver_QSXDriver::m_sSharedVolList[30] = {};
UInt32 com_tessaril_driver_QSXDriver::m_sSharedVolListCount = 0;
// Uptime at which the first instance began to start. Zero means not yet set, which the
// compare-and-swap in handleStart relies on.
volatile UInt64 com_tessaril_driver_QSXDriver::m_startTime = 0;

namespace {

UInt64 uptimeNow()
{
    UInt64 now = 0;
    clock_get_uptime(&now);
    return now;
}

UInt64 millisecondsSince(UInt64 start)
{
    const UInt64 now = uptimeNow();
    UInt64 nanos = 0;
    // A start later than now yields 0; the plain unsigned subtraction would wrap to a huge
    // interval.
    absolutetime_to_nanoseconds(now > start ? now - start : 0, &nanos);
    return nanos / kMillisecondScale;
}

void setBoolean(OSDictionary* dictionary, const char* key, bool value)
{
    dictionary->setObject(key, value ? kOSBooleanTrue : kOSBooleanFalse);
}

void setNumber32(OSDictionary* dictionary, const char* key, std::uint32_t value)
{
    // The dictionary takes its own reference, so the one from withNumber is dropped here. If the
    // number cannot be made, the key is simply left out.
    if (OSNumber* number = OSNumber::withNumber(value, 32)) {
        dictionary->setObject(key, number);
        number->release();
    }
}

// A new dictionary each time: user space may hold the previous one.
OSDictionary* statusDictionary(const QSXStatusValues& status)
{
    // The caller owns the returned reference and releases it once setProperty has taken its own.
    OSDictionary* dictionary = OSDictionary::withCapacity(7);
    if (!dictionary)
        return nullptr;
    setBoolean(dictionary, kQSXStatusFrozen, status.frozen);
    setBoolean(dictionary, kQSXStatusInMaintenance, status.inMaintenance);
    setBoolean(dictionary, kQSXStatusShowIcon, status.showIcon);
    setBoolean(dictionary, kQSXStatusBadgeVolumes, status.badgeVolumes);
    setBoolean(dictionary, kQSXStatusRestartOnLogOut, status.restartOnLogOut);
    setNumber32(dictionary, kQSXStatusVersion, status.version);
    setNumber32(dictionary, kQSXStatusArdInfoField, status.ardInfoField);
    return dictionary;
}

} // namespace

// Tries each allocation and judges them together at the end. After a false return some members may
// be set and others null, which free() copes with by testing each pointer.
bool com_tessaril_driver_QSXDriver::init(OSDictionary* properties)
{
    if (!com_tessaril_driver_QSXBlockStorageDriver::init(properties))
        return false;
    // Closed until qsxStart has the table and redirection in place.
    startGateClosed = true;
    volumeObjects = OSArray::withCapacity(4);
    volumeLock = IOLockAlloc();
    startGateLock = IOLockAlloc();
    // Recursive, so a thread that already holds it can take it again; qsxStart keeps it held while
    // it calls getFreeSpaceFromHFSPlusVolumesV2.
    tableLock = IORecursiveLockAlloc();
    dataFileLock = IOLockAlloc();
    clientOpen.lock = IOLockAlloc();
    if (!m_sSharedVolListLock) {
        // Instances start concurrently: only the first lock made survives.
        IOLock* lock = IOLockAlloc();
        // The swap succeeds only while the shared pointer is still null. A thread that loses the
        // race frees its own lock and uses the one already stored.
        if (lock && !OSCompareAndSwapPtr(nullptr, lock, reinterpret_cast<void* volatile*>(&m_sSharedVolListLock)))
            IOLockFree(lock);
    }
    // The nothrow form gives null on failure, which the final test turns into a failed init.
    redirection = new (std::nothrow) RDTVector();
    freeSpace = new (std::nothrow) FSTVector(kQSXFreeSpaceLimit);
    // A table without its array can take no entry: the instance could never redirect a write.
    if (freeSpace && freeSpace->capacity() == 0) {
        delete freeSpace;
        freeSpace = nullptr;
    }
    return volumeObjects && volumeLock && startGateLock && tableLock && dataFileLock && clientOpen.lock
        && m_sSharedVolListLock && redirection && freeSpace;
}

void com_tessaril_driver_QSXDriver::free()
{
    delete redirection;
    redirection = nullptr;
    delete freeSpace;
    freeSpace = nullptr;
    delete freezeTable;
    freezeTable = nullptr;
    // Notifier and timer are stopped before the volume array and the locks go. remove() also gives
    // up the notifier, so no release follows.
    if (volumeNotifier) {
        volumeNotifier->remove();
        volumeNotifier = nullptr;
    }
    if (volumeWatchdog) {
        volumeWatchdog->cancelTimeout();
        // The source's own loop: the provider, through which getWorkLoop() finds it, may be gone.
        if (IOWorkLoop* loop = volumeWatchdog->getWorkLoop())
            loop->removeEventSource(volumeWatchdog);
        volumeWatchdog->release();
        volumeWatchdog = nullptr;
    }
    if (bootMedia) {
        bootMedia->release();
        bootMedia = nullptr;
    }
    if (volumeObjects) {
        volumeObjects->release();
        volumeObjects = nullptr;
    }
    if (staticPDB) {
        // IOFree must be given the size used at allocation, so this has to stay in step with the
        // IOMallocZero calls in doMasterSetup and doApprenticeSetup.
        IOFree(staticPDB, sizeof(QSXData));
        staticPDB = nullptr;
    }
    if (schedules) {
        IOFree(schedules, sizeof(QSXSchedule));
        schedules = nullptr;
    }
    if (dataFileAccess) {
        dataFileAccess->release();
        dataFileAccess = nullptr;
    }
    if (volumeLock) {
        IOLockFree(volumeLock);
        volumeLock = nullptr;
    }
    if (startGateLock) {
        IOLockFree(startGateLock);
        startGateLock = nullptr;
    }
    if (tableLock) {
        IORecursiveLockFree(tableLock);
        tableLock = nullptr;
    }
    if (dataFileLock) {
        IOLockFree(dataFileLock);
        dataFileLock = nullptr;
    }
    if (clientOpen.lock) {
        IOLockFree(clientOpen.lock);
        clientOpen.lock = nullptr;
    }
    // Comes last: the base class ends by giving back the object's own memory, after which no
    // member may be touched.
    com_tessaril_driver_QSXBlockStorageDriver::free();
}

bool com_tessaril_driver_QSXDriver::handleStart(IOService* provider)
{
    const UInt64 t0 = uptimeNow();
    if (!com_tessaril_driver_QSXBlockStorageDriver::handleStart(provider))
        return false;
    if (!m_sSharedVolListLock)
        return false;
    if (!armVolumeDiscovery())
        return false;

    // Counted only after the checks that can return false. The master sleeps until the finished
    // count reaches this one, so an instance counted and then refused would keep it waiting for
    // good.
    driverIndex = static_cast<UInt32>(OSIncrementAtomic(&m_sSharedDriverCount));
    // Only the first instance finds 0 here and stores its time; later ones leave it and log how
    // far behind they started.
    OSCompareAndSwap64(0, t0, &m_startTime);
    if (t0 > m_startTime)
        kprintf(QSX_LOG_STARTED_LATER, driverIndex, static_cast<unsigned long long>(millisecondsSince(m_startTime)));

    // Runs on the calling thread, so handleStart returns only when start-up is done, which for a
    // master with a data block includes the wait for the other instances.
    qsxStart();

    kprintf(QSX_LOG_READY, isMaster ? kQSXRoleMaster : kQSXRoleApprentice, driverIndex,
        static_cast<unsigned long long>(millisecondsSince(t0)));
    return true;
}

// Entry point for a thread call, which passes a bare pointer. The cast is unchecked, so the
// argument must be a pointer to this class.
void com_tessaril_driver_QSXDriver::performThreadedStart(void* driver)
{
    static_cast<com_tessaril_driver_QSXDriver*>(driver)->qsxStart();
}

void com_tessaril_driver_QSXDriver::qsxStart()
{
    findBSDRoot();
    if (bootMedia) {
        if (auto* name = OSDynamicCast(OSString, bootMedia->getProperty("BSD Name")))
            snprintf(rootBSDName, sizeof(rootBSDName), "%s", name->getCStringNoCopy());
        // The instance that qsxFirstBlockStorageDriver returns for the boot media is the master;
        // an instance that sees boot media but is not that driver becomes an apprentice.
        isMaster = qsxFirstBlockStorageDriver(bootMedia) == this;
        if (isMaster)
            doMasterSetup();
        else
            doApprenticeSetup();
    } else {
        publishDefaultStatus();
    }

    const UInt64 waited = waitForVolumes(kQSXVolumeWaitMS);
    kprintf(QSX_LOG_WAITED_VOLUMES, driverIndex, static_cast<unsigned long long>(waited));

    // Must come before buildFreezeTable, which reads isFrozenVolume, and after the wait, since
    // only volumes already in volumeObjects are matched.
    applyVolumeSettings();

    addToSharedVolumeList();
    // Count and wakeup happen under the lock the master holds while testing the count, so it
    // cannot miss the wakeup between its test and its sleep. The false argument wakes all waiters,
    // not just one.
    IOLockLock(m_sSharedVolListLock);
    // Reached on each path through the role setup, with or without boot media or a data block. An
    // early return added above would leave the master waiting.
    ++m_sSharedDriverFinished;
    IOLockWakeup(m_sSharedVolListLock, &m_sSharedDriverFinished, false);
    IOLockUnlock(m_sSharedVolListLock);

    // Frozen needs both a data block and bootHow 0. An instance that got no block therefore runs
    // thawed.
    const bool machineFrozen = staticPDB && staticPDB->bootHow == 0;
    IOMedia* whole = getMedia();
    buildFreezeTable(machineFrozen, findReservedStart(), whole ? whole->getBase() + whole->getSize() : 0);

    // Free space is gathered only when there are volumes and the table has something frozen.
    // freezeTable can be null here if its allocation failed.
    IORecursiveLockLock(tableLock);
    if (volumeObjects->getCount() > 0 && freeSpace && freezeTable && freezeTable->frozen())
        getFreeSpaceFromHFSPlusVolumesV2(freeSpace);
    IORecursiveLockUnlock(tableLock);

    // Switched on only after the freeze table and the free space are in place, since redirected
    // writes depend on both.
    redirectionActive = true;
    if (isMaster)
        doKeepvaultProcedures(freezeTable);

    // The flag changes under the lock and the wakeup goes to all waiters, so requests held at the
    // gate are let go together.
    IOLockLock(startGateLock);
    startGateClosed = false;
    IOLockWakeup(startGateLock, &startGateClosed, false);
    IOLockUnlock(startGateLock);

    if (!isMaster || !staticPDB)
        return;

    writeBackRecords();

    kprintf(QSX_LOG_MASTER_WAITING, driverIndex, static_cast<unsigned long long>(millisecondsSince(m_startTime)));
    IOLockLock(m_sSharedVolListLock);
    // Tested again after each wakeup, because every finishing instance sends one. With three
    // started and one finished it sleeps on until the count is 3. This instance has already
    // counted itself, so a lone master passes straight through.
    while (m_sSharedDriverFinished < static_cast<UInt32>(m_sSharedDriverCount))
        IOLockSleep(m_sSharedVolListLock, &m_sSharedDriverFinished, THREAD_UNINT);
    IOLockUnlock(m_sSharedVolListLock);

    // Set only once the counted instances have finished, so a reader that sees the yes value finds
    // their volumes already added to the shared list.
    setProperty(kQSXPDBProperty, kQSXPDBYes);
    setProperty(kQSXPbdProperty, true);
}

// Copies the frozen flag from the data block to the volumes found on this disk. A volume without a
// matching entry keeps the flag it had.
void com_tessaril_driver_QSXDriver::applyVolumeSettings()
{
    if (!staticPDB)
        return;
    IOLockLock(volumeLock);
    for (unsigned int i = 0; i < volumeObjects->getCount(); ++i) {
        auto* volume = OSDynamicCast(com_tessaril_driver_AppleStorageHFSPlus, volumeObjects->getObject(i));
        if (!volume)
            continue;
        for (const VolInfo& info : staticPDB->volume) {
            if (std::memcmp(info.uuid, volume->uuid, sizeof(info.uuid)) != 0)
                continue;
            if (strncmp(info.apple_name, volume->name, sizeof(info.apple_name)) != 0)
                continue;
            // An entry with pdb_drive 1 applies only on the master, one with 0 only on an
            // apprentice. Volumes with the same uuid and name on the boot disk and another disk
            // thus get separate settings.
            if (info.pdb_drive != (isMaster ? 1 : 0))
                continue;
            volume->isFrozenVolume = info.isFrozen != 0;
            break;
        }
    }
    IOLockUnlock(volumeLock);
}

// Returns where the area ahead of the usable partitions ends, judged by the partition with ID 1,
// or 0 if there is none. With base 512 and size 32256 the result is 512, or 32768 when the content
// equals kQSXApmContent, as that partition then belongs to the area.
UInt64 com_tessaril_driver_QSXDriver::findReservedStart()
{
    IORegistryIterator* iterator = nullptr;
    // Tries again until an iterator is made. Returning 0 instead would make buildFreezeTable leave
    // the reserved area out.
    while (!(iterator = IORegistryIterator::iterateOver(this, gIOServicePlane, kIORegistryIterateRecursively)))
        IOSleep(kQSXIteratorRetryMS);
    UInt64 reserved = 0;
    while (IORegistryEntry* entry = iterator->getNextObject()) {
        auto* media = OSDynamicCast(IOMedia, entry);
        if (!media)
            continue;
        auto* id = OSDynamicCast(OSNumber, media->getProperty("Partition ID"));
        if (!id || id->unsigned64BitValue() != 1)
            continue;
        reserved = media->getBase();
        auto* content = OSDynamicCast(OSString, media->getProperty("Content"));
        if (content && content->isEqualTo(kQSXApmContent))
            reserved += media->getSize();
        break;
    }
    iterator->release();
    return reserved;
}

// Marks the reserved area and the frozen volumes, and records on each volume's media whether it is
// frozen. With machineFrozen false no range is marked, but a table is still published and the
// media properties are set to false.
void com_tessaril_driver_QSXDriver::buildFreezeTable(bool machineFrozen, UInt64 reservedStart, UInt64 diskEnd)
{
    // Built aside and published whole: reads of the disk already pass and look at the table.
    FreezeMeTbl* table = new (std::nothrow) FreezeMeTbl(machineFrozen);
    // A disk whose ranges do not all fit is frozen whole: never let a volume that should be frozen run
    // thawed because the table was full.
    bool wholeDisk = false;
    // When a range does not fit, the partial table is replaced by one holding the single range
    // from 0 to diskEnd. wholeDisk then makes later calls return at once, as their ranges are
    // already covered.
    auto markOrFreezeWhole = [&](UInt64 start, UInt64 end) {
        if (wholeDisk || !table || table->markFrozen(start, end))
            return;
        IOLog(QSX_LOG_FROZEN_RANGES_FULL, driverIndex);
        delete table;
        table = new (std::nothrow) FreezeMeTbl(true);
        if (table)
            table->markFrozen(0, diskEnd);
        wholeDisk = true;
    };

    if (machineFrozen && reservedStart != 0)
        markOrFreezeWhole(0, reservedStart);
    IOLockLock(volumeLock);
    for (unsigned int i = 0; i < volumeObjects->getCount(); ++i) {
        auto* volume = OSDynamicCast(com_tessaril_driver_AppleStorageHFSPlus, volumeObjects->getObject(i));
        if (!volume)
            continue;
        // The volume's own flag counts only while the machine is frozen, so a thawed boot reports
        // every volume as not frozen.
        const bool frozen = volume->isFrozenVolume && machineFrozen;
        if (frozen)
            markOrFreezeWhole(volume->mediaStart, volume->mediaEnd);
        // The media may no longer be registered. The property is then skipped, while the range
        // marked above stays in the table. The lookup returns a reference that has to be released.
        if (IORegistryEntry* entry = qsx::kernel::copyRegistryEntryForID(volume->registryID)) {
            if (auto* media = OSDynamicCast(IOMedia, entry))
                media->setProperty(kQSXFrozenProperty, frozen);
            entry->release();
        }
    }
    IOLockUnlock(volumeLock);

    // Anyone holding tableLock sees either the old table or the complete new one. If allocation
    // failed, null is published, which qsxStart tests for.
    IORecursiveLockLock(tableLock);
    FreezeMeTbl* previous = freezeTable;
    freezeTable = table;
    IORecursiveLockUnlock(tableLock);
    delete previous;
}

// Needs a non-null staticPDB, which qsxStart checks first. Write errors are logged and do not stop
// the start-up.
void com_tessaril_driver_QSXDriver::writeBackRecords()
{
    IOReturn result = kIOReturnSuccess;
    if (staticPDB->bootHow == 1) {
        result = doBootThawedForStuff();
        if (result != kIOReturnSuccess)
            IOLog(QSX_LOG_COUNT_DOWN_WRITE_ERROR, driverIndex, result);
    } else {
        result = qsxWritePDB(staticPDB);
        if (result != kIOReturnSuccess)
            IOLog(QSX_LOG_DATA_WRITE_ERROR, driverIndex, result);
    }
    // Null when the schedule could not be read, so a failed read does not lead to an empty
    // schedule being written over the stored one.
    if (schedules) {
        result = qsxScheduleWrite(schedules);
        if (result != kIOReturnSuccess)
            IOLog(QSX_LOG_SCHEDULE_WRITE_ERROR, driverIndex, result);
    }
}

void com_tessaril_driver_QSXDriver::doMasterSetup()
{
    const UInt64 t0 = uptimeNow();
    // Keeps its default values unless a block is loaded, so a status is published even without a
    // data file.
    QSXStatusValues status;
    bool loaded = false;

    const IOReturn found = findPDB();
    if (found == kIOReturnUnsupported) {
        IOLog(QSX_LOG_NO_DATA_FILE_UNSUPPORTED);
    } else if (found == kIOReturnNotFound) {
        IOLog(QSX_LOG_NO_DATA_FILE);
    } else if (found != kIOReturnSuccess) {
        IOLog(QSX_LOG_DATA_FILE_ERROR, found);
    } else if ((staticPDB = static_cast<QSXData*>(IOMallocZero(sizeof(QSXData))))) {
        // The volume table is rebuilt later, on a read from user space: a rebuild now would wait for
        // every instance to finish, this one included.
        loaded = qsxReadPDB(staticPDB, true) == kIOReturnSuccess;
    }

    const char* implausible = nullptr;
    // loaded stays true, so the fallback record goes through the same corrections, status and
    // write-back as one read from the file.
    if (loaded && !qsxRecordPlausible(*staticPDB, &implausible)) {
        // Taken as the record, bytes written over the file while the machine was down would leave
        // users nobody can log in as, and no way for root to add one. What is written back below is
        // this record, never those bytes.
        IOLog(QSX_LOG_DATA_BLOCK_IMPLAUSIBLE, driverIndex, implausible);
        *staticPDB = qsxFallbackRecord();
    }
    if (loaded) {
        // Boot fields are corrected before handleMaintenance works on the block, the other fields
        // after it. The status is taken last so that it reflects all three steps.
        qsxCorrectBootFields(staticPDB);
        handleMaintenance();
        qsxCorrectRemainingFields(staticPDB);
        status = qsxStatusFor(*staticPDB, qsxCalendarSeconds());
        if (staticPDB->policyInUse) {
            setProperty(kQSXCloudProperty, true);
            setProperty(kQSXCloudEnforcedProperty, staticPDB->policyEnforced != 0);
        }
        if (staticPDB->scriptHasRun)
            setProperty(kQSXScriptHasRunProperty, true);
        if (staticPDB->numberOfUsers == 0)
            setProperty(kQSXFirstRunProperty, true);
    } else {
        // A block that could not be read must not stay behind: later steps take a non-null
        // staticPDB as valid. With null, qsxStart runs thawed and writes nothing back.
        if (staticPDB) {
            IOFree(staticPDB, sizeof(QSXData));
            staticPDB = nullptr;
        }
        setProperty(kQSXPDBProperty, kQSXPDBNo);
        setProperty(kQSXPbdProperty, false);
    }

    if (OSDictionary* dictionary = statusDictionary(status)) {
        setProperty(kQSXStatusProperty, dictionary);
        dictionary->release();
    }
    setProperty(kQSXMasterProperty, true);
    // Published after the block is settled, because an apprentice woken by this resource copies
    // the block straight away.
    publishResource(kQSXMasterProperty, this);
    kprintf(QSX_LOG_MASTER_SETUP, driverIndex, static_cast<unsigned long long>(millisecondsSince(t0)));
}

// Waits a limited time for a master and copies its block. On a timeout or failed copy staticPDB
// stays null, and this disk runs thawed.
void com_tessaril_driver_QSXDriver::doApprenticeSetup()
{
    const UInt64 t0 = uptimeNow();
    UInt64 timeout = 0;
    // The wait expects absolute time, so milliseconds go to nanoseconds and then to ticks. The
    // 64-bit cast matters: 5000 ms would already be 5,000,000,000 ns, more than 32 bits hold.
    nanoseconds_to_absolutetime(static_cast<UInt64>(kQSXMasterWaitMS) * kMillisecondScale, &timeout);
    // waitForMatchingService does not use up the matching dictionary, so it is released here
    // whether or not a master appeared.
    OSDictionary* matching = resourceMatching(kQSXMasterProperty);
    IOService* resources = matching ? waitForMatchingService(matching, timeout) : nullptr;
    if (matching)
        matching->release();
    kprintf(QSX_LOG_APPRENTICE_WAITED, driverIndex, static_cast<unsigned long long>(millisecondsSince(t0)));

    if (resources) {
        auto* master = OSDynamicCast(com_tessaril_driver_QSXDriver, resources->getProperty(kQSXMasterProperty));
        if (master) {
            kprintf(QSX_LOG_APPRENTICE_FOUND, driverIndex, static_cast<void*>(master),
                static_cast<unsigned long long>(millisecondsSince(m_startTime)));
            // Each apprentice owns a private copy, released in its own free(), so it does not
            // depend on the master's memory afterwards.
            staticPDB = static_cast<QSXData*>(IOMallocZero(sizeof(QSXData)));
            if (staticPDB && master->getStaticPDB(staticPDB) != kIOReturnSuccess) {
                IOFree(staticPDB, sizeof(QSXData));
                staticPDB = nullptr;
            }
        }
        resources->release();
    }
    kprintf(QSX_LOG_APPRENTICE_SETUP, driverIndex, static_cast<unsigned long long>(millisecondsSince(t0)));
}

void com_tessaril_driver_QSXDriver::handleMaintenance()
{
    // Starts as an error so that a failed allocation, which skips the read, is still logged below.
    IOReturn result = kIOReturnNoMemory;
    schedules = static_cast<QSXSchedule*>(IOMallocZero(sizeof(QSXSchedule)));
    if (schedules) {
        result = qsxScheduleRead(schedules);
        if (result != kIOReturnSuccess) {
            IOFree(schedules, sizeof(QSXSchedule));
            schedules = nullptr;
        }
    }
    // Called even when the schedule could not be read, with schedules null, so
    // qsxHandleMaintenance has to accept null.
    qsxHandleMaintenance(staticPDB, schedules, qsxCalendarSeconds());
    if (result != kIOReturnSuccess)
        IOLog(QSX_LOG_SCHEDULE_READ_ERROR, result);
}

// Stores a counted-down copy and leaves staticPDB as it was, so the running session keeps the
// values it started with while the file holds those for the next boot.
IOReturn com_tessaril_driver_QSXDriver::doBootThawedForStuff()
{
    if (!staticPDB || staticPDB->bootHow != 1)
        return kIOReturnInternalError;
    auto* copy = static_cast<QSXData*>(IOMalloc(sizeof(QSXData)));
    if (!copy)
        return kIOReturnNoMemory;
    *copy = qsxCountedDown(*staticPDB);
    const IOReturn result = qsxWritePDB(copy);
    IOFree(copy, sizeof(QSXData));
    return result;
}

// Used when no boot media was found: the status carries default values and the properties say
// there is no data block.
void com_tessaril_driver_QSXDriver::publishDefaultStatus()
{
    if (OSDictionary* dictionary = statusDictionary(QSXStatusValues {})) {
        setProperty(kQSXStatusProperty, dictionary);
        dictionary->release();
    }
    setProperty(kQSXPDBProperty, kQSXPDBNo);
    setProperty(kQSXPbdProperty, false);
    // No resource: an apprentice must not take a driver without a data block for its master.
    setProperty(kQSXMasterProperty, true);
}

void com_tessaril_driver_QSXDriver::resetSharedState()
{
    // Only between kernels: a live instance would keep counting on these.
    if (metaClass->getInstanceCount() != 0) {
        IOLog(QSX_LOG_RESET_WITH_INSTANCES, metaClass->getInstanceCount());
        return;
    }
    if (m_sSharedVolListLock) {
        IOLockFree(m_sSharedVolListLock);
        m_sSharedVolListLock = nullptr;
    }
    // Both counts must go back together. A finished count left at 2 would let the next master,
    // with two instances started, stop waiting before the other was done.
    m_sSharedDriverCount = 0;
    m_sSharedDriverFinished = 0;
    std::memset(m_sSharedVolList, 0, sizeof(m_sSharedVolList));
    m_sSharedVolListCount = 0;
    // Zero lets the next first instance store its own time; otherwise the swap in handleStart
    // would fail and intervals would be measured from the earlier run.
    m_startTime = 0;
}

// Wall-clock time in whole seconds, not uptime, so it can jump when the clock is set. The unsigned
// 32-bit result lasts until 2106.
std::uint32_t qsxCalendarSeconds()
{
    clock_sec_t seconds = 0;
    clock_usec_t micros = 0;
    clock_get_calendar_microtime(&seconds, &micros);
    return static_cast<std::uint32_t>(seconds);
}
