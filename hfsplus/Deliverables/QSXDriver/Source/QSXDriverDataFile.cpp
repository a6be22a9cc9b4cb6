// The data file on raw media: the data block at offset 0, the schedules at 4096, each wrapped to
// big-endian words and scrambled by its own keystream pass. Only the master serves it.
//
// Every transfer and every change of the static copy runs under the data-file lock, so a write never
// interleaves with another write or with a copy of the static block, and the check that the file is
// still where start-up found it holds until the write is done. Before each write the file is looked up
// again: the driver writes below the file system, so a file that was deleted or moved while the disk
// ran thawed must not have its old blocks, which may belong to another file now, overwritten.
#include "QSXBootState.h"
#include "QSXDriver.h"
#include "QSXDriverConstants.h"
#include "VCypher.h"

#include "platform/kernel/libkern/Atomics.h"
#include "platform/kernel/libkern/Log.h"

#include <cstring>

namespace {

constexpr IOByteCount kDataBytes = sizeof(QSXData);
constexpr IOByteCount kScheduleBytes = sizeof(QSXSchedule);

class DataFileLocker {
public:
    explicit DataFileLocker(IOLock* lock)
        : m_lock(lock)
    {
        if (m_lock)
            IOLockLock(m_lock);
    }
    ~DataFileLocker()
    {
        if (m_lock)
            IOLockUnlock(m_lock);
    }
    DataFileLocker(const DataFileLocker&) = delete;
    DataFileLocker& operator=(const DataFileLocker&) = delete;

private:
    IOLock* m_lock;
};

void scramble(void* bytes, IOByteCount length) { VCypher().CypherBuf(static_cast<std::uint8_t*>(bytes), length); }

} // namespace

IOLock* com_tessaril_driver_QSXDriver::dataFileMutex()
{
    if (!dataFileLock) {
        IOLock* made = IOLockAlloc();
        if (made && !OSCompareAndSwapPtr(nullptr, made, reinterpret_cast<void* volatile*>(&dataFileLock)))
            IOLockFree(made);
    }
    return dataFileLock;
}

IOReturn com_tessaril_driver_QSXDriver::locateDataFile(com_tessarilQSX_DataFileExtentsAccess** access)
{
    *access = nullptr;
    // A CoreStorage volume answers the catalog reads only while it is open.
    bool opened = false;
    const OSBoolean* coreStorage = OSDynamicCast(OSBoolean, bootMedia->getProperty(kQSXCoreStorageProperty));
    if (coreStorage && coreStorage->isTrue())
        opened = bootMedia->open(this, 0, kIOStorageAccessReader);

    IOReturn result = kIOReturnSuccess;
    com_tessarilQSX_DataFileExtentsAccess* found = com_tessarilQSX_DataFileExtentsAccess::instance(bootMedia,
        kQSXDataFilePath, sizeof(kQSXDataFilePath), kQSXFileRecord, kQSXRootFolderID, true, &result);
    if (opened)
        bootMedia->close(this);

    if (result != kIOReturnSuccess) {
        if (found)
            found->release();
        return result;
    }
    if (!found)
        return kIOReturnInternalError;
    *access = found;
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXDriver::checkDataFileUnmoved()
{
    com_tessarilQSX_DataFileExtentsAccess* now = nullptr;
    IOReturn result = bootMedia ? locateDataFile(&now) : kIOReturnNotReady;
    const bool same = result == kIOReturnSuccess
        && com_tessarilQSX_ExtentsInfoManager::isEqual(dataFileAccess->getExtentsInfoManager(),
            now->getExtentsInfoManager());
    if (now)
        now->release();
    if (same)
        return kIOReturnSuccess;
    IOLog(QSX_LOG_DATA_FILE_MOVED, driverIndex, result == kIOReturnSuccess ? kIOReturnNotReady : result);
    return kIOReturnNotReady;
}

IOReturn com_tessaril_driver_QSXDriver::transferDataFile(bool isWrite, UInt64 fileOffset, IOMemoryDescriptor* buffer)
{
    IOReturn result = buffer->prepare();
    if (result != kIOReturnSuccess)
        return result;
    const bool opened = dataFileAccess->open(this, 0, isWrite ? kIOStorageAccessReaderWriter : kIOStorageAccessReader);
    UInt64 actual = 0;
    result = isWrite ? dataFileAccess->writeDataToExtents(this, fileOffset, buffer, nullptr, &actual)
                     : dataFileAccess->readDataFromExtents(this, fileOffset, buffer, nullptr, &actual);
    buffer->complete();
    if (opened)
        dataFileAccess->close(this);
    // A short transfer that calls itself a success would pass part of a record as the whole.
    if (result == kIOReturnSuccess && actual != buffer->getLength())
        result = kIOReturnUnderrun;
    return result;
}

IOReturn com_tessaril_driver_QSXDriver::findPDB()
{
    if (dataFileAccess || !bootMedia)
        return kIOReturnInternalError;
    com_tessarilQSX_DataFileExtentsAccess* found = nullptr;
    const IOReturn result = locateDataFile(&found);
    if (result == kIOReturnSuccess)
        dataFileAccess = found;
    return result;
}

IOReturn com_tessaril_driver_QSXDriver::readDataFileClear(UInt64 fileOffset, void* out, IOByteCount length)
{
    IOMemoryDescriptor* buffer = IOMemoryDescriptor::withAddress(out, length, kIODirectionIn);
    if (!buffer)
        return kIOReturnNoMemory;
    IOReturn result;
    {
        DataFileLocker locked(dataFileMutex());
        result = transferDataFile(false, fileOffset, buffer);
    }
    buffer->release();
    if (result == kIOReturnSuccess)
        scramble(out, length);
    return result;
}

IOReturn com_tessaril_driver_QSXDriver::writeDataFileUnmoved(UInt64 fileOffset, IOMemoryDescriptor* buffer)
{
    const IOReturn result = checkDataFileUnmoved();
    return result == kIOReturnSuccess ? transferDataFile(true, fileOffset, buffer) : result;
}

IOReturn com_tessaril_driver_QSXDriver::qsxReadPDB(QSXData* out, bool keepVolumeTable)
{
    if (!out)
        return kIOReturnBadArgument;
    if (!isMaster)
        return kIOReturnUnsupported;
    if (!dataFileAccess)
        return kIOReturnInternalError;

    if (IOReturn result = readDataFileClear(kQSXDataOffset, out, kDataBytes))
        return result;
    QSXDataSwapBigToHost(out);
    // The rebuild waits for every instance's start-up: never under the data-file lock.
    if (!keepVolumeTable && out->invalidVolumes)
        addRemoveVolumes(out);
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXDriver::qsxWritePDB(const QSXData* in)
{
    if (!in)
        return kIOReturnBadArgument;
    if (!isMaster)
        return kIOReturnUnsupported;
    if (!dataFileAccess || !staticPDB)
        return kIOReturnInternalError;

    IOBufferMemoryDescriptor* buffer = IOBufferMemoryDescriptor::withCapacity(kDataBytes, kIODirectionOut);
    if (!buffer)
        return kIOReturnNoMemory;
    auto* copy = static_cast<QSXData*>(buffer->getBytesNoCopy());

    IOReturn result;
    {
        DataFileLocker locked(dataFileMutex());
        // Copied under the lock: `in` may be the static copy itself.
        std::memcpy(copy, in, kDataBytes);
        QSXDataSwapHostToBig(copy);
        scramble(copy, kDataBytes);
        result = writeDataFileUnmoved(kQSXDataOffset, buffer);
        if (result == kIOReturnSuccess && in != staticPDB)
            qsxUpdateStaticCopy(staticPDB, *in);
    }
    buffer->release();
    return result;
}

IOReturn com_tessaril_driver_QSXDriver::qsxScheduleRead(QSXSchedule* out)
{
    if (!out)
        return kIOReturnBadArgument;
    if (!dataFileAccess)
        return kIOReturnNotReady;
    if (!isMaster)
        return kIOReturnUnsupported;

    if (IOReturn result = readDataFileClear(kQSXScheduleOffset, out, kScheduleBytes))
        return result;
    QSXScheduleSwapBigToHost(out);
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXDriver::qsxScheduleWrite(const QSXSchedule* in)
{
    if (!dataFileAccess)
        return kIOReturnNotReady;
    if (!isMaster)
        return kIOReturnUnsupported;
    if (!in)
        return kIOReturnBadArgument;

    IOBufferMemoryDescriptor* buffer = IOBufferMemoryDescriptor::withCapacity(kScheduleBytes, kIODirectionOut);
    if (!buffer)
        return kIOReturnNoMemory;
    auto* copy = static_cast<QSXSchedule*>(buffer->getBytesNoCopy());
    std::memcpy(copy, in, kScheduleBytes);
    QSXScheduleSwapHostToBig(copy);
    scramble(copy, kScheduleBytes);

    IOReturn result;
    {
        DataFileLocker locked(dataFileMutex());
        result = writeDataFileUnmoved(kQSXScheduleOffset, buffer);
    }
    buffer->release();
    return result;
}

IOReturn com_tessaril_driver_QSXDriver::qsxReadStaticPDB(QSXData* out)
{
    const IOReturn result = getStaticPDB(out);
    if (result == kIOReturnSuccess)
        addRemoveVolumes(out);
    return result;
}

IOReturn com_tessaril_driver_QSXDriver::getStaticPDB(QSXData* out)
{
    if (!out)
        return kIOReturnBadArgument;
    if (!isMaster)
        return kIOReturnUnsupported;
    if (!staticPDB)
        return kIOReturnInternalError;
    DataFileLocker locked(dataFileMutex());
    std::memcpy(out, staticPDB, kDataBytes);
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXDriver::qsxSetMaintenance(const QSXMaintenance* window)
{
    if (!window)
        return kIOReturnBadArgument;
    if (!staticPDB)
        return kIOReturnNotReady;
    // One window per start: the scheduler sets it and restarts into it.
    if (maintenanceSet)
        return kIOReturnNotWritable;
    QSXMaintenance running {};
    std::uint32_t bootHow = 0;
    std::uint16_t inMaintenanceMode = 0;
    {
        DataFileLocker locked(dataFileMutex());
        running = staticPDB->maintenance;
        bootHow = staticPDB->bootHow;
        inMaintenanceMode = staticPDB->inMaintenanceMode;
    }
    if (qsxWindowValid(running) && running.start < qsxCalendarSeconds() && bootHow == 2 && inMaintenanceMode != 0)
        return kIOReturnNotWritable;

    auto* stored = static_cast<QSXData*>(IOMalloc(kDataBytes));
    if (!stored)
        return kIOReturnNoMemory;
    IOReturn result = qsxReadPDB(stored, true);
    if (result == kIOReturnSuccess) {
        stored->maintenance = *window;
        result = qsxWritePDB(stored);
    }
    IOFree(stored, kDataBytes);
    if (result == kIOReturnSuccess)
        maintenanceSet = true;
    return result;
}
