// Redirected I/O: writes aimed at frozen ranges land in blocks that were free at boot and the mapping
// is remembered in memory; reads follow the mappings, so the frozen blocks keep their content and the
// system still reads back what it wrote during this start.
#include "QSXDriver.h"
#include "QSXDriverConstants.h"

#include "platform/kernel/libkern/Atomics.h"
#include "platform/kernel/libkern/Log.h"
#include "platform/kernel/libkern/Memory.h"

namespace {

constexpr UInt64 kSectorSize = 512;

void freePieces(RedirectionTable* pieces, UInt32 count)
{
    if (pieces)
        IOFree(pieces, count * sizeof(RedirectionTable));
}

// The end of the run that begins at `pos` in which isFrozen answers `frozen` for every byte, capped at
// `end`. isFrozen can only change its answer at a range's or an extent's bound.
UInt64 uniformRunEnd(const FreezeMeTbl& table, UInt64 pos, UInt64 end, bool frozen)
{
    while (pos < end) {
        UInt64 next = end;
        auto consider = [&](UInt64 bound) {
            if (bound > pos && bound < next)
                next = bound;
        };
        for (UInt32 i = 0; i < table.frozenCount(); ++i) {
            consider(table.frozenRanges()[i].start);
            consider(table.frozenRanges()[i].end);
        }
        for (UInt32 i = 0; i < table.thawedCount(); ++i) {
            consider(table.thawedExtents()[i].start);
            consider(table.thawedExtents()[i].end);
        }
        if (next == end || table.isFrozen(next) != frozen)
            return next;
        pos = next;
    }
    return end;
}

// True when some byte of [offset, offset + length) is frozen.
bool touchesFrozen(const FreezeMeTbl& table, UInt64 offset, UInt64 length)
{
    const UInt64 end = offset + length;
    return table.isFrozen(offset) || uniformRunEnd(table, offset, end, false) < end;
}

// Most requests are one piece or a few: their pieces and mappings are held here, and only longer lists
// are allocated.
constexpr UInt32 kLocalPieces = 4;

// The pieces of one range, cut along the table (the caller holds tableLock).
struct PieceList {
    RedirectionTable local[kLocalPieces];
    RedirectionTable* items = local;
    UInt32 count = 0;

    ~PieceList()
    {
        if (items != local)
            freePieces(items, count);
    }
    IOReturn cut(const RDTVector& table, UInt64 offset, UInt64 length)
    {
        const UInt64 n = table.cutInto(offset, length, local, kLocalPieces);
        if (n == 0)
            return kIOReturnBadArgument;
        if (n > kLocalPieces)
            return table.GetRedirectionArray(offset, length, &items, &count);
        count = static_cast<UInt32>(n);
        return kIOReturnSuccess;
    }
};

// The mappings one request is about to add, grown as the free space is handed out.
struct PendingMappings {
    RDTEntry local[kLocalPieces];
    RDTEntry* items = local;
    UInt32 count = 0;
    UInt32 capacity = kLocalPieces;

    ~PendingMappings()
    {
        if (items != local)
            IOFree(items, capacity * sizeof(RDTEntry));
    }
    bool append(const RDTEntry& entry)
    {
        if (count == capacity) {
            const UInt32 grown = capacity * 4;
            auto* bigger = static_cast<RDTEntry*>(IOMalloc(grown * sizeof(RDTEntry)));
            if (!bigger)
                return false;
            for (UInt32 i = 0; i < count; ++i)
                bigger[i] = items[i];
            if (items != local)
                IOFree(items, capacity * sizeof(RDTEntry));
            items = bigger;
            capacity = grown;
        }
        items[count++] = entry;
        return true;
    }
};

} // namespace

void com_tessaril_driver_QSXDriver::waitAtStartGate()
{
    if (!startGateLock)
        return;
    IOLockLock(startGateLock);
    while (startGateClosed)
        IOLockSleep(startGateLock, &startGateClosed, THREAD_UNINT);
    IOLockUnlock(startGateLock);
}

IOReturn com_tessaril_driver_QSXDriver::getRedirectionArrayForBytes(UInt64 offset, UInt64 length,
    RedirectionTable** pieces, UInt32* count)
{
    if (length == 0 || !pieces || !count)
        return kIOReturnBadArgument;
    *pieces = nullptr;
    *count = 0;
    if (!redirection || !tableLock)
        return kIOReturnInternalError;
    IORecursiveLockLock(tableLock);
    const IOReturn status = redirection->GetRedirectionArray(offset, length, pieces, count);
    IORecursiveLockUnlock(tableLock);
    if (status != kIOReturnSuccess) {
        *pieces = nullptr;
        *count = 0;
    }
    return status;
}

IOReturn com_tessaril_driver_QSXDriver::mapFrozenParts(UInt64 offset, UInt64 length)
{
    PieceList pieces;
    IOReturn status = pieces.cut(*redirection, offset, length);
    if (status != kIOReturnSuccess)
        return status;
    const RedirectionTable* cut = pieces.items;
    const UInt32 cutCount = pieces.count;

    // What must be mapped, and how many pieces the request will have if every part gets one free
    // extent: both known before anything is taken.
    UInt64 wanted = 0;
    UInt64 pieceEstimate = 0;
    for (UInt32 i = 0; i < cutCount; ++i) {
        const RedirectionTable& piece = cut[i];
        if (piece.isRedirected) {
            ++pieceEstimate;
            continue;
        }
        const UInt64 end = piece.home + piece.length;
        for (UInt64 pos = piece.home; pos < end;) {
            const bool frozen = !freezeTable || freezeTable->isFrozen(pos);
            const UInt64 runEnd = freezeTable ? uniformRunEnd(*freezeTable, pos, end, frozen) : end;
            if (frozen)
                wanted += runEnd - pos;
            ++pieceEstimate;
            pos = runEnd;
        }
    }
    if (wanted == 0)
        return kIOReturnSuccess;
    if (pieceEstimate > kQSXMaxRedirectionPieces || wanted > freeSpace->totalFree())
        return kIOReturnNoSpace;

    // Hand out the space for every frozen part first; the mappings go in only when all of it was had.
    PendingMappings pending;
    status = kIOReturnSuccess;
    for (UInt32 i = 0; i < cutCount && status == kIOReturnSuccess; ++i) {
        const RedirectionTable& piece = cut[i];
        if (piece.isRedirected)
            continue;
        const UInt64 end = piece.home + piece.length;
        for (UInt64 pos = piece.home; pos < end && status == kIOReturnSuccess;) {
            const bool frozen = !freezeTable || freezeTable->isFrozen(pos);
            const UInt64 runEnd = freezeTable ? uniformRunEnd(*freezeTable, pos, end, frozen) : end;
            if (frozen) {
                freeSpaceTable* handed = nullptr;
                std::uint16_t handedCount = 0;
                status = freeSpace->ConsumeFreeSpace(runEnd - pos, &handed, &handedCount);
                UInt64 cur = pos;
                for (std::uint16_t k = 0; k < handedCount; ++k) {
                    if (status == kIOReturnSuccess && !pending.append({ cur, handed[k].start, handed[k].length }))
                        status = kIOReturnNoMemory;
                    if (status == kIOReturnSuccess)
                        cur += handed[k].length;
                    else
                        freeSpace->Add(handed[k]); // not recorded: goes back now, the rest below
                }
                if (handed)
                    IOFree(handed, handedCount * sizeof(freeSpaceTable));
                // Counted as one piece above; each further free extent makes one more.
                if (handedCount > 1)
                    pieceEstimate += handedCount - 1;
            }
            pos = runEnd;
        }
    }
    if (status == kIOReturnSuccess && pieceEstimate > kQSXMaxRedirectionPieces)
        status = kIOReturnNoSpace;
    if (status != kIOReturnSuccess) {
        for (UInt32 j = 0; j < pending.count; ++j)
            freeSpace->Add({ pending.items[j].redirected, pending.items[j].length });
        return status;
    }

    for (UInt32 j = 0; j < pending.count; ++j) {
        status = redirection->Add(pending.items[j]);
        if (status != kIOReturnSuccess) {
            // The table cannot take more: no later write to a frozen range can be placed. The space of
            // the mappings not made goes back.
            redirectionActive = false;
            IOLog(QSX_LOG_REDIRECTION_FULL, driverIndex, static_cast<unsigned>(status));
            for (UInt32 k = j; k < pending.count; ++k)
                freeSpace->Add({ pending.items[k].redirected, pending.items[k].length });
            return status;
        }
    }
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXDriver::createRedirectionArrayForBytes(UInt64 offset, UInt64 length,
    RedirectionTable** pieces, UInt32* count)
{
    if (length == 0 || !pieces || !count)
        return kIOReturnBadArgument;
    *pieces = nullptr;
    *count = 0;
    if (!redirection || !freeSpace || !tableLock)
        return kIOReturnInternalError;
    // One lock over the whole mapping: two writes to one unmapped range must not both map it.
    IORecursiveLockLock(tableLock);
    IOReturn status = mapFrozenParts(offset, length);
    if (status == kIOReturnSuccess)
        status = redirection->GetRedirectionArray(offset, length, pieces, count);
    IORecursiveLockUnlock(tableLock);
    if (status == kIOReturnSuccess && *count > kQSXMaxRedirectionPieces) {
        freePieces(*pieces, *count);
        status = kIOReturnNoSpace;
    }
    if (status != kIOReturnSuccess) {
        *pieces = nullptr;
        *count = 0;
    }
    return status;
}

QSXContextAsync* com_tessaril_driver_QSXDriver::allocateAsyncContext(UInt32 pieceCount)
{
    if (pieceCount == 0)
        return nullptr;
    const UInt64 size = sizeof(QSXContextAsync) + UInt64(pieceCount) * sizeof(QSXSubRequest);
    auto* context = static_cast<QSXContextAsync*>(IOMallocZero(size));
    if (!context)
        return nullptr;
    context->allocationSize = size;
    context->subRequestCount = pieceCount;
    return context;
}

void com_tessaril_driver_QSXDriver::disposeAsyncContext(QSXContextAsync* context)
{
    if (!context)
        return;
    for (UInt32 i = 0; i < context->subRequestCount; ++i)
        if (context->subRequests[i].descriptor)
            context->subRequests[i].descriptor->release();
    IOFree(context, context->allocationSize);
}

IOReturn com_tessaril_driver_QSXDriver::redirectIOAsync(IOService* client, UInt64 byteStart,
    IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, IOStorageCompletion* completion,
    RedirectionTable* pieces, UInt32 count)
{
    // A descriptor that allows both ways does not say whether this is a read or a write.
    const IODirection direction = buffer ? (buffer->getDirection() & kIODirectionInOut) : kIODirectionNone;
    if (direction != kIODirectionIn && direction != kIODirectionOut) {
        freePieces(pieces, count);
        return kIOReturnBadArgument;
    }
    return redirectInDirection(client, byteStart, buffer, attributes, completion, pieces, count, direction);
}

IOReturn com_tessaril_driver_QSXDriver::redirectInDirection(IOService* client, UInt64 byteStart,
    IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, IOStorageCompletion* completion,
    RedirectionTable* pieces, UInt32 count, IODirection direction)
{
    if (byteStart % kSectorSize != 0 || !pieces || count == 0 || !buffer) {
        freePieces(pieces, count);
        return kIOReturnBadArgument;
    }
    // The pieces must tile the request exactly; anything else is a fault of the cut, refused at once.
    const UInt64 total = buffer->getLength();
    UInt64 covered = 0;
    bool consistent = true;
    for (UInt32 i = 0; i < count && consistent; ++i) {
        consistent = pieces[i].home >= byteStart && pieces[i].home - byteStart == covered
            && pieces[i].length <= total - covered;
        covered += consistent ? pieces[i].length : 0;
    }
    if (!consistent || covered != total) {
        IOLog(QSX_LOG_INCONSISTENT_PIECES, driverIndex, static_cast<unsigned long long>(total),
            static_cast<unsigned long long>(byteStart));
        freePieces(pieces, count);
        return kIOReturnInvalid;
    }

    QSXContextAsync* context = allocateAsyncContext(count);
    if (!context) {
        freePieces(pieces, count);
        return kIOReturnNoMemory;
    }
    if (const IOReturn prepared = buffer->prepare(); prepared != kIOReturnSuccess) {
        disposeAsyncContext(context);
        freePieces(pieces, count);
        return prepared;
    }
    context->client = client;
    context->callerBuffer = buffer;
    context->callerCompletion = completion ? *completion : IOStorageCompletion {};
    context->ownCompletion = { this, qsCompletionActionAsync, context };
    context->hasAttributes = attributes != nullptr;
    if (attributes)
        context->attributes = *attributes;
    context->direction = direction;
    for (UInt32 i = 0; i < count; ++i) {
        IOSubMemoryDescriptor* sub = IOSubMemoryDescriptor::withSubRange(buffer, pieces[i].home - byteStart,
            pieces[i].length, direction | kIOMemoryThreadSafe);
        if (!sub) {
            buffer->complete();
            disposeAsyncContext(context);
            freePieces(pieces, count);
            return kIOReturnInternalError;
        }
        context->subRequests[i] = { pieces[i].redirected, sub };
    }
    freePieces(pieces, count);
    executeIOAsync(context);
    return kIOReturnSuccess;
}

void com_tessaril_driver_QSXDriver::executeIOAsync(QSXContextAsync* context)
{
    // The last sub-request may finish the request, and free the context, before its call returns:
    // nothing of the context is touched after it is issued.
    const UInt32 count = context->subRequestCount;
    const bool isWrite = context->direction == kIODirectionOut;
    IOService* client = context->client;
    IOStorageAttributes* attributes = context->hasAttributes ? &context->attributes : nullptr;
    IOStorageCompletion* completion = &context->ownCompletion;
    for (UInt32 i = 0; i < count; ++i) {
        const UInt64 target = context->subRequests[i].target;
        IOMemoryDescriptor* descriptor = context->subRequests[i].descriptor;
        if (isWrite)
            IOBlockStorageDriver::write(client, target, descriptor, attributes, completion);
        else
            IOBlockStorageDriver::read(client, target, descriptor, attributes, completion);
    }
}

void com_tessaril_driver_QSXDriver::qsCompletionActionAsync(void* driver, void* parameter, IOReturn status,
    UInt64 actualByteCount)
{
    auto* self = static_cast<com_tessaril_driver_QSXDriver*>(driver);
    auto* context = static_cast<QSXContextAsync*>(parameter);
    OSAddAtomic64(static_cast<SInt64>(actualByteCount), &context->byteTotal);
    if (status != kIOReturnSuccess)
        OSCompareAndSwap(kIOReturnSuccess, static_cast<UInt32>(status),
            reinterpret_cast<volatile UInt32*>(&context->firstFailure));
    if (static_cast<UInt32>(OSIncrementAtomic(&context->completed)) + 1 != context->subRequestCount)
        return;
    // The last sub-request: every other one has added its count and status.
    context->callerBuffer->complete();
    IOStorageCompletion callerCompletion = context->callerCompletion;
    const IOReturn result = static_cast<IOReturn>(__atomic_load_n(&context->firstFailure, __ATOMIC_SEQ_CST));
    const UInt64 bytes = static_cast<UInt64>(__atomic_load_n(&context->byteTotal, __ATOMIC_SEQ_CST));
    self->disposeAsyncContext(context);
    IOStorage::complete(&callerCompletion, result, bytes);
}

bool com_tessaril_driver_QSXDriver::issueWhole(IOService* client, IOMemoryDescriptor* buffer,
    IOStorageAttributes* attributes, IOStorageCompletion* completion, const RedirectionTable& piece,
    IODirection direction)
{
    // A sub-descriptor would give the request's direction to a descriptor that lacks it: such a request
    // takes the general path.
    if ((buffer->getDirection() & direction) == 0)
        return false;
    if (direction == kIODirectionOut)
        IOBlockStorageDriver::write(client, piece.redirected, buffer, attributes, completion);
    else
        IOBlockStorageDriver::read(client, piece.redirected, buffer, attributes, completion);
    return true;
}

void com_tessaril_driver_QSXDriver::issueAlongMappings(IOService* client, UInt64 byteStart,
    IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, IOStorageCompletion* completion,
    RedirectionTable* pieces, UInt32 count, IODirection direction)
{
    if (count == 1 && !pieces[0].isRedirected) {
        freePieces(pieces, count);
        if (direction == kIODirectionOut)
            IOBlockStorageDriver::write(client, byteStart, buffer, attributes, completion);
        else
            IOBlockStorageDriver::read(client, byteStart, buffer, attributes, completion);
        return;
    }
    if (redirectInDirection(client, byteStart, buffer, attributes, completion, pieces, count, direction)
        != kIOReturnSuccess)
        IOStorage::complete(completion, kIOReturnNoSpace, 0);
}

void com_tessaril_driver_QSXDriver::read(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
    IOStorageAttributes* attributes, IOStorageCompletion* completion)
{
    const UInt64 length = buffer ? buffer->getLength() : 0;
    // Mappings are followed as long as the disk is frozen, also once no more can be made: the data
    // written so far in this start must not vanish.
    if (!freezeTable || !freezeTable->frozen() || !redirection || length == 0) {
        IOBlockStorageDriver::read(client, byteStart, buffer, attributes, completion);
        return;
    }
    if (byteStart % kSectorSize != 0) {
        IOStorage::complete(completion, kIOReturnNoSpace, 0);
        return;
    }
    if (tableLock) {
        RedirectionTable piece;
        IORecursiveLockLock(tableLock);
        const UInt64 count = redirection->cutInto(byteStart, length, &piece, 1);
        IORecursiveLockUnlock(tableLock);
        if (count == 1 && issueWhole(client, buffer, attributes, completion, piece, kIODirectionIn))
            return;
    }
    RedirectionTable* pieces = nullptr;
    UInt32 count = 0;
    if (getRedirectionArrayForBytes(byteStart, length, &pieces, &count) != kIOReturnSuccess
        || count > kQSXMaxRedirectionPieces) {
        freePieces(pieces, count);
        IOStorage::complete(completion, kIOReturnNoSpace, 0);
        return;
    }
    issueAlongMappings(client, byteStart, buffer, attributes, completion, pieces, count, kIODirectionIn);
}

void com_tessaril_driver_QSXDriver::write(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
    IOStorageAttributes* attributes, IOStorageCompletion* completion)
{
    waitAtStartGate();
    const UInt64 length = buffer ? buffer->getLength() : 0;
    if (!freezeTable || length == 0 || !freezeTable->frozen()) {
        IOBlockStorageDriver::write(client, byteStart, buffer, attributes, completion);
        return;
    }
    if (!redirectionActive) {
        IOStorage::complete(completion, kIOReturnNoSpace, 0);
        return;
    }
    // A request reaching a frozen byte is split: its frozen parts are mapped, its thawed parts go home.
    // Refused before anything is mapped when misaligned: a request the disk cannot take must not leave
    // a mapping behind.
    const bool aligned = byteStart % kSectorSize == 0 && length % kSectorSize == 0;
    bool frozen = true; // without the lock nothing can be mapped, and the request fails below
    if (tableLock && redirection && freeSpace) {
        // Looked at, mapped and cut under one hold of the lock, as createRedirectionArrayForBytes does.
        // A rewrite of a range mapped before, the common case, is one redirected piece: nothing to map,
        // and the cut is already the one the request goes by.
        RedirectionTable piece;
        UInt64 count = 0;
        IOReturn mapped = kIOReturnSuccess;
        IORecursiveLockLock(tableLock);
        frozen = touchesFrozen(*freezeTable, byteStart, length);
        if (frozen && aligned) {
            count = redirection->cutInto(byteStart, length, &piece, 1);
            if (count != 1 || !piece.isRedirected) {
                mapped = mapFrozenParts(byteStart, length);
                count = mapped == kIOReturnSuccess ? redirection->cutInto(byteStart, length, &piece, 1) : 0;
            }
        }
        IORecursiveLockUnlock(tableLock);
        if (!frozen) {
            IOBlockStorageDriver::write(client, byteStart, buffer, attributes, completion);
            return;
        }
        if (!aligned || mapped != kIOReturnSuccess) {
            IOStorage::complete(completion, kIOReturnNoSpace, 0);
            return;
        }
        if (count == 1 && issueWhole(client, buffer, attributes, completion, piece, kIODirectionOut))
            return;
    } else {
        if (tableLock) {
            IORecursiveLockLock(tableLock);
            frozen = touchesFrozen(*freezeTable, byteStart, length);
            IORecursiveLockUnlock(tableLock);
        }
        if (!frozen) {
            IOBlockStorageDriver::write(client, byteStart, buffer, attributes, completion);
            return;
        }
        if (!aligned) {
            IOStorage::complete(completion, kIOReturnNoSpace, 0);
            return;
        }
    }
    RedirectionTable* pieces = nullptr;
    UInt32 count = 0;
    if (createRedirectionArrayForBytes(byteStart, length, &pieces, &count) != kIOReturnSuccess) {
        IOStorage::complete(completion, kIOReturnNoSpace, 0);
        return;
    }
    issueAlongMappings(client, byteStart, buffer, attributes, completion, pieces, count, kIODirectionOut);
}

IOReturn com_tessaril_driver_QSXDriver::unmap(IOService* client, IOStorageExtent* extents, UInt32 extentsCount,
    UInt32 options)
{
    if (!startGateLock)
        return kIOReturnInternalError;
    // The tables are built behind the gate: only after it may they be looked at.
    waitAtStartGate();
    if (!freezeTable)
        return kIOReturnInternalError;
    if (!freezeTable->frozen())
        return IOBlockStorageDriver::unmap(client, extents, extentsCount, options);
    if (extentsCount > 0 && !extents)
        return kIOReturnBadArgument;

    static_assert(sizeof(QSXExtent) == sizeof(IOStorageExtent));
    QSXExtent* thawed = nullptr;
    UInt32 thawedCount = 0;
    IOReturn status = freezeTable->getThawed(reinterpret_cast<const QSXExtent*>(extents), extentsCount, &thawed,
        &thawedCount);
    if (status != kIOReturnSuccess)
        return status;
    if (thawedCount > 0) {
        status = IOBlockStorageDriver::unmap(client, reinterpret_cast<IOStorageExtent*>(thawed), thawedCount,
            options);
        IOFree(thawed, thawedCount * sizeof(QSXExtent));
        if (status != kIOReturnSuccess)
            return status;
    }

    if (!redirection)
        return kIOReturnInternalError;
    const UInt32 batchSize = extentsCount > kQSXMinTrimBatch ? extentsCount : kQSXMinTrimBatch;
    auto* batch = static_cast<IOStorageExtent*>(IOMalloc(batchSize * sizeof(IOStorageExtent)));
    if (!batch)
        return kIOReturnNoMemory;
    UInt32 inBatch = 0;
    status = kIOReturnSuccess;
    // Only blocks this start wrote to are trimmed; a frozen block without a mapping never is.
    for (UInt32 i = 0; i < extentsCount && status == kIOReturnSuccess; ++i) {
        if (extents[i].byteCount == 0)
            continue;
        RedirectionTable* pieces = nullptr;
        UInt32 count = 0;
        status = getRedirectionArrayForBytes(extents[i].byteStart, extents[i].byteCount, &pieces, &count);
        for (UInt32 k = 0; k < count && status == kIOReturnSuccess; ++k) {
            if (!pieces[k].isRedirected)
                continue;
            if (inBatch > 0 && batch[inBatch - 1].byteStart + batch[inBatch - 1].byteCount == pieces[k].redirected) {
                batch[inBatch - 1].byteCount += pieces[k].length;
                continue;
            }
            if (inBatch == batchSize) {
                status = IOBlockStorageDriver::unmap(client, batch, inBatch, options);
                inBatch = 0;
                if (status != kIOReturnSuccess)
                    break;
            }
            batch[inBatch++] = { pieces[k].redirected, pieces[k].length };
        }
        freePieces(pieces, count);
    }
    if (status == kIOReturnSuccess && inBatch > 0)
        status = IOBlockStorageDriver::unmap(client, batch, inBatch, options);
    IOFree(batch, batchSize * sizeof(IOStorageExtent));
    return status;
}
