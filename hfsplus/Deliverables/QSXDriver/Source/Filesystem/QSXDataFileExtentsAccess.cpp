// A file's whole extent list and transfers through it.
#include "QSXDataFileExtentsAccess.h"

#include "QSXDriverConstants.h"

#include "platform/kernel/iokit/IOMemoryDescriptor.h"
#include "platform/kernel/libkern/Memory.h"

// Collects the data fork of one file as an ordered list of block runs and maps file offsets
// through it to positions on the media. The base class finds the file; getFileExtents then adds
// the runs in the file record and, while blocks are still missing, those in the extents overflow
// tree, all through addExtent. blocksFound, extentCount and extentsComplete follow the growing
// list and are cleared with it when collecting fails. Transfers need a collected list, so
// getFileExtents has to succeed first, either from init or by a later call.
OSDefineMetaClassAndStructors(com_tessarilQSX_DataFileExtentsAccess, com_tessarilQSX_DataFileAccess);

namespace {

// The manager keeps its storage block size in 16 bits.
constexpr UInt32 kLargestBlockSize = 0xFFFF;

// Carries the object through the untyped context pointer, since the visitor lambda captures
// nothing.
struct OverflowScan {
    com_tessarilQSX_DataFileExtentsAccess* access;
};

} // namespace

com_tessarilQSX_DataFileExtentsAccess* com_tessarilQSX_DataFileExtentsAccess::instance(IOMedia* media, const UInt16* path,
    UInt32 pathLength, UInt16 wantedType, UInt32 startFolder, bool collectExtents, IOReturn* result)
{
    auto* object = OSTypeAlloc(com_tessarilQSX_DataFileExtentsAccess);
    IOReturn status = object ? object->init(media, path, pathLength, wantedType, startFolder, collectExtents) : kIOReturnNoMemory;
    if (status != kIOReturnSuccess && object) {
        object->release();
        object = nullptr;
    }
    if (result)
        *result = status;
    return object;
}

IOReturn com_tessarilQSX_DataFileExtentsAccess::init(IOMedia* aMedia, const UInt16* aPath, UInt32 aPathLength,
    UInt16 aWantedType, UInt32 aStartFolder, bool collectExtents)
{
    // Cleared before the base init, which can fail: instance() then releases the object, and
    // free() decides by extents whether there is a list to release.
    extents = nullptr;
    blocksFound = 0;
    extentCount = 0;
    extentsComplete = false;
    if (IOReturn status = com_tessarilQSX_DataFileAccess::init(aMedia, aPath, aPathLength, aWantedType, aStartFolder))
        return status;
    return collectExtents ? getFileExtents() : kIOReturnSuccess;
}

void com_tessarilQSX_DataFileExtentsAccess::release() const { com_tessarilQSX_DataFileAccess::release(); }

IOReturn com_tessarilQSX_DataFileExtentsAccess::sourceFileFound()
{
    if (IOReturn status = com_tessarilQSX_DataFileAccess::sourceFileFound())
        return status;
    return blockSize == 0 ? kIOReturnInternalError : kIOReturnSuccess;
}

// No reference is added, so a caller that keeps the pointer beyond this object's life must retain
// it. It is null until a list has been collected.
com_tessarilQSX_ExtentsInfoManager* com_tessarilQSX_DataFileExtentsAccess::getExtentsInfoManager() { return extents; }

IOReturn com_tessarilQSX_DataFileExtentsAccess::addExtent(const QSXExtentDescriptor* descriptors)
{
    if (!extents || extentsComplete || !descriptors)
        return kIOReturnInternalError;
    // A descriptor with no blocks ends the list for good: extentsComplete makes a later call fail.
    // A record with all places filled leaves it false, so an overflow record may follow.
    for (UInt32 k = 0; k < kQSXExtentsPerRecord; ++k) {
        if (descriptors[k].blockCount == 0) {
            extentsComplete = true;
            break;
        }
        if (IOReturn status = extents->addFileExtentsInfo(&descriptors[k], 0))
            return status;
        ++extentCount;
        blocksFound += descriptors[k].blockCount;
    }
    return kIOReturnSuccess;
}

IOReturn com_tessarilQSX_DataFileExtentsAccess::getFileExtents()
{
    // A list that exists here is complete, since a failed collection is thrown away below, so a
    // repeated call does nothing.
    if (extents)
        return kIOReturnSuccess;
    if (extentCount != 0 || blockSize == 0)
        return kIOReturnInternalError;
    // Volumes with blocks of 64 KiB or more cannot be described in the manager's 16-bit size.
    if (blockSize > kLargestBlockSize)
        return kIOReturnUnsupported;
    // Storage blocks are at least a page: a volume of smaller allocation blocks still has its list.
    extents = com_tessarilQSX_ExtentsInfoManager::instance(blockSize < PAGE_SIZE ? PAGE_SIZE : blockSize);
    IOReturn status = kIOReturnInternalError;
    if (extents && haveRecord && getRecordType() == kQSXFileRecord) {
        status = addExtent(getDataForkExtents());
        if (status == kIOReturnSuccess)
            status = findOverflowExtentsBTreeSearch(getFileID());
        // The search succeeds only once enough blocks are found, so a difference here means a
        // surplus: a fork of 10 blocks whose runs add up to 12 is refused.
        if (status == kIOReturnSuccess && blocksFound != dataForkBlocksToFind())
            status = kIOReturnOverrun;
    }
    // Drops a partial list with its counters, so that transfers cannot use it and the next call
    // can start from nothing; a leftover extentCount would make that call fail.
    if (status != kIOReturnSuccess) {
        if (extents)
            extents->release();
        extents = nullptr;
        extentCount = 0;
        blocksFound = 0;
        extentsComplete = false;
    }
    return status;
}

IOReturn com_tessarilQSX_DataFileExtentsAccess::findOverflowExtentsBTreeSearch(UInt32 fileID)
{
    if (blocksFound == dataForkBlocksToFind())
        return kIOReturnSuccess;
    if (!volumeHeader || nodeSize == 0)
        return kIOReturnInternalError;
    if (readExtentsTreeHeader() != kIOReturnSuccess)
        return kIOReturnInternalError;
    // One buffer serves each descent. The loop ends by status, not by returning, so the release
    // after it is reached on failure too.
    IOBufferMemoryDescriptor* buffer = IOBufferMemoryDescriptor::withCapacity(extentsNodeSize, kIODirectionIn);
    if (!buffer)
        return kIOReturnNoMemory;
    auto* leaf = static_cast<UInt8*>(buffer->getBytesNoCopy());
    OverflowScan scan { this };
    // Each record must continue the file exactly where the blocks found so far end: a record further
    // on would put later file offsets on blocks of whatever lies in the gap.
    auto visit = [](void* context, UInt32 startBlock, const UInt32 descriptors[2 * kQSXExtentsPerRecord]) -> IOReturn {
        auto* self = static_cast<OverflowScan*>(context)->access;
        if (startBlock != self->blocksFound)
            return kIOReturnInternalError;
        QSXExtentDescriptor record[kQSXExtentsPerRecord];
        for (UInt32 k = 0; k < kQSXExtentsPerRecord; ++k)
            record[k] = { descriptors[2 * k], descriptors[2 * k + 1] };
        return self->addExtent(record);
    };
    IOReturn status = kIOReturnSuccess;
    while (status == kIOReturnSuccess && blocksFound < dataForkBlocksToFind()) {
        const UInt32 before = blocksFound;
        // Asks for the record that begins at blocksFound. If the runs in the file record cover 100
        // of 250 blocks, the first key asks for block 100; if the scan then adds 90, the next key
        // asks for 190.
        const QSXExtentKey key { 10, kQSXDataFork, fileID, blocksFound };
        status = descendExtentsTree(key, leaf);
        if (status == kIOReturnSuccess)
            status = QSXExtentsLeafScan(leaf, extentsNodeSize, key, visit, &scan);
        // A scan without progress would repeat the same key forever, so it ends the search as not
        // found.
        if (status == kIOReturnSuccess && blocksFound == before)
            status = kIOReturnNotFound;
    }
    buffer->release();
    return status;
}

IOReturn com_tessarilQSX_DataFileExtentsAccess::readDataFromExtents(IOService* client, UInt64 byteStart,
    IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    return transferThroughExtents(false, client, byteStart, buffer, attributes, actualByteCount);
}

IOReturn com_tessarilQSX_DataFileExtentsAccess::writeDataToExtents(IOService* client, UInt64 byteStart,
    IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    return transferThroughExtents(true, client, byteStart, buffer, attributes, actualByteCount);
}

IOReturn com_tessarilQSX_DataFileExtentsAccess::transferThroughExtents(bool isWrite, IOService* client, UInt64 byteStart,
    IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    if (actualByteCount)
        *actualByteCount = 0;
    if (!buffer || buffer->getLength() == 0)
        return kIOReturnBadArgument;
    if (blockSize == 0)
        return kIOReturnInternalError;
    const UInt64 length = buffer->getLength();
    const UInt64 first = byteStart / blockSize;
    // The limit is the allocated size. The test of first comes before the subtraction and keeps it
    // from going below zero. With 3 blocks of 4096 bytes, a start at 10000 leaves 2288 bytes, so a
    // length of 2289 is refused.
    if (first >= blocksFound || length > static_cast<UInt64>(blocksFound) * blockSize - byteStart)
        return kIOReturnBadArgument;
    if (!extents || extents->getExtentTotal() == 0)
        return kIOReturnInternalError;

    UInt32 k = 0;
    UInt64 earlier = 0;
    const FileExtentsInfo* entry = nullptr;
    // Finds the run that holds block first; earlier counts the blocks in the runs before it. With
    // runs of 2 blocks at 100 and 4 blocks at 500, 4096-byte blocks and byteStart 9000, first is 2
    // and within is 808. The second run is taken, address becomes 500 times 4096 plus 808, which
    // is 2048808, and available is 15576.
    for (;; ++k) {
        entry = extents->getNthFileExtentsInfo(k);
        if (!entry)
            return kIOReturnInternalError;
        if (first < earlier + entry->blockCount)
            break;
        earlier += entry->blockCount;
    }
    const UInt64 within = byteStart % blockSize;
    UInt64 address = (entry->startBlock + (first - earlier)) * static_cast<UInt64>(blockSize) + within;
    UInt64 available = (entry->blockCount - (first - earlier)) * static_cast<UInt64>(blockSize) - within;
    UInt64 done = 0;
    const IOOptionBits direction = isWrite ? kIODirectionOut : kIODirectionIn;
    while (done < length) {
        const UInt64 piece = available < length - done ? available : length - done;
        // Covers just the part of the caller's buffer that this run can serve. It is released
        // before the status is tested, so a failed transfer does not leak it.
        IOSubMemoryDescriptor* part = IOSubMemoryDescriptor::withSubRange(buffer, done, piece, direction);
        if (!part)
            return kIOReturnInternalError;
        UInt64 moved = 0;
        const UInt64 media = embeddedOffset + address;
        IOReturn status = isWrite ? write(client, media, part, attributes, &moved) : read(client, media, part, attributes, &moved);
        part->release();
        if (status != kIOReturnSuccess)
            return status;
        done += piece;
        if (actualByteCount)
            *actualByteCount = done;
        // Leaving here matters when the transfer ends with the last run: there is no next entry to
        // fetch, and asking for one would turn success into an error.
        if (done == length)
            break;
        entry = extents->getNthFileExtentsInfo(++k);
        if (!entry)
            return kIOReturnInternalError;
        address = static_cast<UInt64>(entry->startBlock) * blockSize;
        available = static_cast<UInt64>(entry->blockCount) * blockSize;
    }
    return kIOReturnSuccess;
}

IOReturn com_tessarilQSX_DataFileExtentsAccess::readAllocationBlock(IOService* client, UInt32 fileBlock,
    IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    return transferAllocationBlock(false, client, fileBlock, buffer, attributes, actualByteCount);
}

IOReturn com_tessarilQSX_DataFileExtentsAccess::writeAllocationBlock(IOService* client, UInt32 fileBlock,
    IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    return transferAllocationBlock(true, client, fileBlock, buffer, attributes, actualByteCount);
}

IOReturn com_tessarilQSX_DataFileExtentsAccess::transferAllocationBlock(bool isWrite, IOService* client, UInt32 fileBlock,
    IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, UInt64* actualByteCount)
{
    if (!extents)
        return kIOReturnInternalError;
    if (!buffer || buffer->getLength() == 0 || buffer->getLength() > blockSize)
        return kIOReturnBadArgument;
    const UInt32 physical = extents->getNthAllocationBlock(fileBlock);
    if (physical == 0xFFFFFFFF)
        return kIOReturnBadArgument;
    // Widened before the product: block 2000000 of 4096 bytes lies at 8192000000, past 32 bits.
    const UInt64 media = static_cast<UInt64>(physical) * blockSize + embeddedOffset;
    return isWrite ? write(client, media, buffer, attributes, actualByteCount)
                   : read(client, media, buffer, attributes, actualByteCount);
}

void com_tessarilQSX_DataFileExtentsAccess::free()
{
    if (extents)
        extents->release();
    extents = nullptr;
    com_tessarilQSX_DataFileAccess::free();
}
