// The free-space build and the Keepvault extents.
#include "QSXDriver.h"
#include "QSXDriverConstants.h"

#include "platform/kernel/iokit/IOMemoryDescriptor.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Log.h"
#include "platform/kernel/libkern/Memory.h"

#include <cstring>
#include <new>

namespace {

// Gathers space for redirected writes and exempts Keepvault images from freezing. One path reads
// the allocation bitmaps of frozen volumes in chunks and merges their free runs into a single
// sorted table. The other finds image files in a folder on the boot media and marks their byte
// ranges as thawed. Both consult the freeze table, so its frozen ranges must be in place before
// they run. Neither path returns a status: a failure means less free space or a missing exemption.
constexpr UInt32 kBitmapChunkBytes = 128 * 1024;
// Holds 128 UInt16 units, while a stored name has at most 32 bytes and the extension adds four
// units.
constexpr UInt32 kUserNameUnitsBytes = 256;
// Twice the stored name's size, so a name that fills its 32 bytes is still followed by a NUL.
constexpr UInt32 kUserNameCharsBytes = 64;
constexpr UInt16 kWantedFolder = 1;
constexpr UInt16 kWantedFile = 2;

UInt64 uptimeNow()
{
    UInt64 now = 0;
    clock_get_uptime(&now);
    return now;
}

// An end before the start gives 0 instead of a huge unsigned difference. Parts of a millisecond
// are dropped.
UInt64 millisecondsBetween(UInt64 start, UInt64 end)
{
    UInt64 nanos = 0;
    absolutetime_to_nanoseconds(end > start ? end - start : 0, &nanos);
    return nanos / kMillisecondScale;
}

} // namespace

// A name from the data block becomes one catalog component "<name>.dmg" inside the Keepvaults
// folder: it must not climb out of it or name something the folder does not hold.
bool qsxIsUsableKeepvaultName(const char (&name)[32])
{
    const size_t length = strnlen(name, sizeof(name));
    // The leading dot test rejects "." and ".." as well as hidden names.
    if (length == 0 || name[0] == '.')
        return false;
    for (size_t i = 0; i < length; ++i) {
        // A control character in a file name hides what the name is from whoever reads it.
        if (name[i] == '/' || static_cast<unsigned char>(name[i]) < 0x20)
            return false;
    }
    // Starts at the terminating NUL itself, so "ab" followed by NUL and "c" is refused. A name of
    // the full 32 bytes skips this loop.
    for (size_t i = length; i < sizeof(name); ++i) {
        if (name[i] != 0)
            return false; // bytes after a NUL: the stored name is not what it seems
    }
    return true;
}

// On false the table may already hold runs from earlier chunks, so the caller must throw it away.
bool com_tessaril_driver_QSXDriver::decodeVolumeBitmap(com_tessaril_driver_AppleStorageHFSPlus* volume,
    FSTVector* table, UInt8* buffer, UInt32 bufferBytes)
{
    // These three live outside both loops because decoding continues across chunks and extents:
    // block numbers run on, and a free run may cross a boundary.
    UInt64 blockIndex = 0;
    UInt64 openRun = 0;
    UInt64 blocksFound = 0;
    for (int extent = 0; extent < 8; ++extent) {
        const UInt64 length = volume->bitmapExtentLength[extent];
        if (length == 0)
            continue;
        // The extent start is relative to the volume; adding volumeOffset turns it into a position
        // on the media.
        const UInt64 start = volume->volumeOffset + volume->bitmapExtentStart[extent];
        for (UInt64 done = 0; done < length;) {
            // A 300 KiB extent with the 128 KiB buffer is read as 128, 128 and 44 KiB.
            const UInt32 chunk = static_cast<UInt32>(length - done < bufferBytes ? length - done : bufferBytes);
            IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(buffer, chunk, kIODirectionIn);
            if (!descriptor) {
                IOLog(QSX_LOG_BITMAP_READ_ERROR, isMaster ? kQSXRoleMaster : kQSXRoleApprentice, driverIndex,
                    static_cast<unsigned long long>(volume->volumeOffset), kIOReturnNoMemory);
                return false;
            }
            UInt64 actual = 0;
            IOReturn result = qsxread(this, start + done, descriptor, nullptr, &actual);
            descriptor->release();
            // After a short read the rest of the buffer still holds older bytes, which would be
            // decoded as if they described these blocks.
            if (result == kIOReturnSuccess && actual != chunk)
                result = kIOReturnUnderrun;
            if (result != kIOReturnSuccess) {
                IOLog(QSX_LOG_BITMAP_READ_ERROR, isMaster ? kQSXRoleMaster : kQSXRoleApprentice, driverIndex,
                    static_cast<unsigned long long>(volume->volumeOffset), result);
                return false;
            }
            volume->decodeImage8Bit(table, buffer, chunk, &blockIndex, &openRun, &blocksFound);
            done += chunk;
        }
    }
    return true;
}

void com_tessaril_driver_QSXDriver::getFreeSpaceFromHFSPlusVolumesV2(FSTVector* table)
{
    const UInt64 t0 = uptimeNow();
    UInt64 sortMS = 0;
    auto* buffer = static_cast<UInt8*>(IOMallocAligned(kBitmapChunkBytes, PAGE_SIZE));
    if (buffer && table && freezeTable) {
        // The volume list is copied under the lock, so volumeLock is not held during the slow
        // bitmap reads. The copied array retains its volumes until it is released below.
        IOLockLock(volumeLock);
        OSArray* volumes = OSArray::withArray(volumeObjects);
        IOLockUnlock(volumeLock);
        for (unsigned int i = 0; volumes && i < volumes->getCount(); ++i) {
            auto* volume = OSDynamicCast(com_tessaril_driver_AppleStorageHFSPlus, volumes->getObject(i));
            // A thawed volume gives nothing: its file system writes in place and may use its own
            // free blocks at any time.
            if (!volume || !freezeTable->isFrozen(volume->volumeOffset))
                continue;
            // Decoded apart first: a volume whose bitmap could not be read whole gives nothing, since
            // blocks taken as free from unread bytes would let redirected writes land on live data.
            auto* own = new (std::nothrow) FSTVector(table->limit());
            if (!own || own->capacity() == 0) {
                delete own;
                IOLog(QSX_LOG_BITMAP_READ_ERROR, isMaster ? kQSXRoleMaster : kQSXRoleApprentice, driverIndex,
                    static_cast<unsigned long long>(volume->volumeOffset), kIOReturnNoMemory);
                continue;
            }
            if (decodeVolumeBitmap(volume, own, buffer, kBitmapChunkBytes)) {
                for (UInt64 n = 0; n < own->count(); ++n)
                    table->Add(own->entries()[n]);
            }
            delete own;
        }
        if (volumes)
            volumes->release();
        const UInt64 sortStart = uptimeNow();
        // Sorted once after the merge, because runs arrive volume by volume in list order.
        table->Sort();
        sortMS = millisecondsBetween(sortStart, uptimeNow());
    }
    if (buffer)
        IOFreeAligned(buffer, kBitmapChunkBytes);
    kprintf(QSX_LOG_FREE_SPACE, isMaster ? kQSXRoleMaster : kQSXRoleApprentice,
        static_cast<unsigned long long>(millisecondsBetween(t0, uptimeNow())), static_cast<unsigned long long>(sortMS));
}

void com_tessaril_driver_QSXDriver::markKeepvaultThawed(com_tessarilQSX_DataFileExtentsAccess* image, FreezeMeTbl* table)
{
    com_tessarilQSX_ExtentsInfoManager* manager = image->getExtentsInfoManager();
    if (!manager)
        return;
    // Held in 64 bits so that the block products below are computed in 64 bits too.
    const UInt64 blockSize = image->getBlockSize();
    const UInt64 base = image->getEmbeddedOffset() + image->getMedia()->getBase();
    const UInt32 count = manager->getExtentTotal();
    for (UInt32 n = 0; n < count; ++n) {
        const FileExtentsInfo* extent = manager->getNthFileExtentsInfo(n);
        if (!extent)
            continue;
        // With 4096-byte blocks and a base of 1048576, an extent of 2 blocks at block 10 gives
        // start 1089536 and end 1097728, the first byte after it.
        const UInt64 start = extent->startBlock * blockSize + base;
        const UInt64 end = start + extent->blockCount * blockSize;
        // A refusal is logged and the remaining extents are still tried.
        if (!table->markThawed(start, end))
            IOLog(QSX_LOG_KEEPVAULT_NOT_KEPT, driverIndex, static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(end));
    }
}

void com_tessaril_driver_QSXDriver::doKeepvaultProcedures(FreezeMeTbl* table)
{
    const UInt64 t0 = uptimeNow();
    UInt32 folderID = 0;
    if (staticPDB && bootMedia && table && table->frozen()) {
        auto* coreStorage = OSDynamicCast(OSBoolean, bootMedia->getProperty(kQSXCoreStorageProperty));
        const bool onCoreStorage = coreStorage && coreStorage->isTrue();
        // Exempting images matters only if the boot volume is frozen. On CoreStorage the lookup is
        // skipped and folderID stays 0.
        if (!onCoreStorage && table->isFrozen(bootMedia->getBase())) {
            IOReturn result = kIOReturnSuccess;
            if (auto* folder = com_tessarilQSX_DataFileAccess::instance(bootMedia, keepvaultFolder,
                    keepvaultFolderBytes, kWantedFolder, kQSXRootFolderID, &result)) {
                folderID = folder->getFolderID();
                folder->release();
            }
        }
    }

    // A nonzero folderID also proves that staticPDB, bootMedia and table are not null, so the
    // block uses them unchecked.
    if (folderID != 0) {
        IOReturn result = kIOReturnSuccess;
        if (staticPDB->hasGlbKeepvault) {
            if (auto* image = com_tessarilQSX_DataFileExtentsAccess::instance(bootMedia, globalKeepvaultFileName, 28,
                    kWantedFile, folderID, true, &result)) {
                markKeepvaultThawed(image, table);
                image->release();
            }
        }

        auto* units = static_cast<UInt16*>(IOMalloc(kUserNameUnitsBytes));
        auto* chars = static_cast<char*>(IOMalloc(kUserNameCharsBytes));
        // If either buffer could not be allocated the loop does not run, and the one that was had
        // is still freed below.
        for (int i = 0; units && chars && i < kQSXMaxKeepvaults; ++i) {
            const UsrKvSpc& keepvault = staticPDB->userKeepvault[i];
            if (keepvault.sizeInMB == 0)
                continue;
            if (!qsxIsUsableKeepvaultName(keepvault.name)) {
                IOLog(QSX_LOG_INVALID_KEEPVAULT);
                continue;
            }
            // Both buffers are reused for each slot, so they are cleared to keep the tail of a
            // longer earlier name out of this one.
            std::memset(chars, 0, kUserNameCharsBytes);
            std::memcpy(chars, keepvault.name, sizeof(keepvault.name));
            std::memset(units, 0, kUserNameUnitsBytes);
            UInt32 count = 0;
            charToUniChar(chars, sizeof(keepvault.name), units, &count);
            // The extension goes directly after the converted name, at the unit count reported by
            // charToUniChar; the zeroed units behind it end the string.
            std::memcpy(units + count, fileExt, 4 * sizeof(UInt16));
            if (auto* image = com_tessarilQSX_DataFileExtentsAccess::instance(bootMedia, units, kUserNameUnitsBytes,
                    kWantedFile, folderID, true, &result)) {
                markKeepvaultThawed(image, table);
                image->release();
            } else {
                IOLog(QSX_LOG_MISSING_KEEPVAULT, chars);
            }
        }
        if (units)
            IOFree(units, kUserNameUnitsBytes);
        if (chars)
            IOFree(chars, kUserNameCharsBytes);
    }
    kprintf(QSX_LOG_KEEPVAULT_DONE, driverIndex, static_cast<unsigned long long>(millisecondsBetween(t0, uptimeNow())));
}
