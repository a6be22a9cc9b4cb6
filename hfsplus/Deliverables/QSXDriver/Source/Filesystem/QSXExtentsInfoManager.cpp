// A file's extent list in page-sized blocks, and the iterator over its allocation blocks.
#include "QSXExtentsInfoManager.h"

#include "QSXDataFileExtentsAccess.h"
#include "QSXDriverConstants.h"

#include "platform/kernel/libkern/Memory.h"

#include <cstring>

// Stores a file's block runs in order and answers lookups by run number or by block of the file.
// The manager appends entries at the tail of a chain of equally sized blocks, opening a new one
// when the last is full, and keeps running totals of runs and allocation blocks that bound the
// lookups. The iterator holds a reference to a manager and steps through its runs one allocation
// block at a time. It also keeps a pointer into the manager's storage, so it has to be reset
// whenever the manager is.
OSDefineMetaClassAndStructors(com_tessarilQSX_ExtentsInfoManager, OSObject);
OSDefineMetaClassAndStructors(com_tessarilQSX_ExtentsIterator, OSObject);

namespace {

constexpr UInt32 kBlockHeaderBytes = sizeof(FileExtentsInfoBlock);
static_assert(kBlockHeaderBytes == 16 && sizeof(FileExtentsInfo) == 24);

} // namespace

com_tessarilQSX_ExtentsInfoManager* com_tessarilQSX_ExtentsInfoManager::instance(UInt32 blockBytes)
{
    auto* manager = OSTypeAlloc(com_tessarilQSX_ExtentsInfoManager);
    if (manager && manager->init(blockBytes) != kIOReturnSuccess) {
        manager->release();
        manager = nullptr;
    }
    return manager;
}

com_tessarilQSX_ExtentsInfoManager* com_tessarilQSX_ExtentsInfoManager::instance(com_tessarilQSX_ExtentsInfoManager* other)
{
    auto* manager = OSTypeAlloc(com_tessarilQSX_ExtentsInfoManager);
    if (manager && manager->init(other) != kIOReturnSuccess) {
        manager->release();
        manager = nullptr;
    }
    return manager;
}

bool com_tessarilQSX_ExtentsInfoManager::init() { return OSObject::init(); }

IOReturn com_tessarilQSX_ExtentsInfoManager::init(UInt32 bytes)
{
    if (!init())
        return kIOReturnNoMemory;
    // Old blocks are freed with the size they were allocated with, so this comes before blockBytes
    // is cleared.
    reset();
    blockBytes = 0;
    entriesPerBlock = 0;
    // The size is kept in 16 bits: a larger one is refused, never cut down to another size.
    if (bytes == 0 || bytes % kQSXExtentBlockMultiple != 0 || bytes > 0xFFFF)
        return kIOReturnBadArgument;
    const UInt32 entries = (bytes - kBlockHeaderBytes) / sizeof(FileExtentsInfo);
    // A 4096-byte block has room for (4096 - 16) / 24 = 170 entries, which is rounded down to a
    // multiple of four, 168.
    const UInt32 usable = entries & ~3u;
    if (entries == 0 || usable < kQSXExtentMinEntriesPerBlock)
        return kIOReturnBadArgument;
    blockBytes = static_cast<UInt16>(bytes);
    entriesPerBlock = static_cast<UInt16>(usable);
    return kIOReturnSuccess;
}

IOReturn com_tessarilQSX_ExtentsInfoManager::init(com_tessarilQSX_ExtentsInfoManager* other)
{
    if (!other)
        return kIOReturnBadArgument;
    if (IOReturn status = init(other->blockBytes))
        return status;
    return addExtentsFromSource(other);
}

IOReturn com_tessarilQSX_ExtentsInfoManager::addExtentsFromSource(com_tessarilQSX_ExtentsInfoManager* other)
{
    if (!other)
        return kIOReturnBadArgument;
    // Read once, so that adding a manager to itself ends after its original entries. A failure
    // midway leaves the entries added so far.
    const UInt32 total = other->extentTotal;
    for (UInt32 n = 0; n < total; ++n) {
        const FileExtentsInfo* entry = other->getNthFileExtentsInfo(n);
        if (!entry)
            return kIOReturnInternalError;
        const QSXExtentDescriptor descriptor { entry->startBlock, entry->blockCount };
        if (IOReturn status = addFileExtentsInfo(&descriptor, entry->context))
            return status;
    }
    return kIOReturnSuccess;
}

IOReturn com_tessarilQSX_ExtentsInfoManager::addFileExtentsInfo(const QSXExtentDescriptor* descriptor, UInt64 context)
{
    if (!descriptor)
        return kIOReturnBadArgument;
    // The count of a file's blocks is 32 bits on disk: a sum past that is a damaged list.
    if (descriptor->blockCount > 0xFFFFFFFFu - allocationBlocks)
        return kIOReturnBadArgument;
    // Reached only after the checks, so a refused run leaves the list as it was. Touching runs are
    // not merged: each descriptor gets an entry and index of its own.
    FileExtentsInfo* entry = allocateFileExtentsInfo(context);
    if (!entry)
        return kIOReturnNoMemory;
    entry->startBlock = descriptor->startBlock;
    entry->blockCount = descriptor->blockCount;
    allocationBlocks += descriptor->blockCount;
    return kIOReturnSuccess;
}

FileExtentsInfo* com_tessarilQSX_ExtentsInfoManager::allocateFileExtentsInfo(UInt64 context)
{
    if (!lastBlock || lastBlock->used >= lastBlock->capacity) {
        if (allocateExtentsBlock() != kIOReturnSuccess)
            return nullptr;
    }
    FileExtentsInfo* entry = &lastBlock->entries[lastBlock->used++];
    // The index is the total before this entry. The run itself is left for the caller to fill in.
    entry->index = extentTotal++;
    entry->context = context;
    std::memcpy(entry->tag, kQSXExtentEntryTag, sizeof kQSXExtentEntryTag);
    return entry;
}

IOReturn com_tessarilQSX_ExtentsInfoManager::allocateExtentsBlock()
{
    if (entriesPerBlock == 0)
        return kIOReturnBadArgument;
    auto* block = static_cast<FileExtentsInfoBlock*>(IOMallocAligned(blockBytes, PAGE_SIZE));
    if (!block)
        return kIOReturnNoMemory;
    // Zeroing gives the new block no successor and no used entries.
    std::memset(static_cast<void*>(block), 0, blockBytes);
    block->capacity = entriesPerBlock;
    // Worked out from the old tail before lastBlock moves on. With 168 entries a block, the blocks
    // start at 0, 168 and 336.
    block->firstIndex = lastBlock ? lastBlock->firstIndex + lastBlock->used : 0;
    if (lastBlock)
        lastBlock->next = block;
    else
        firstBlock = block;
    lastBlock = block;
    ++blockCount;
    return kIOReturnSuccess;
}

FileExtentsInfo* com_tessarilQSX_ExtentsInfoManager::getNthFileExtentsInfo(UInt32 n)
{
    if (n >= extentTotal)
        return nullptr;
    auto holds = [n](const FileExtentsInfoBlock* block) { return n >= block->firstIndex && n - block->firstIndex < block->used; };
    // The block of the last hit is tried first, so a walk in order does not search the chain for
    // each entry. With 168 entries a block, n = 170 is entry 2 of the second block. The pointer
    // returned stays good while entries are added, since blocks do not move, but not past reset().
    FileExtentsInfoBlock* block = lookupBlock && holds(lookupBlock) ? lookupBlock : nullptr;
    for (FileExtentsInfoBlock* b = firstBlock; !block && b; b = b->next)
        if (holds(b))
            block = b;
    if (!block)
        return nullptr;
    lookupBlock = block;
    FileExtentsInfo* entry = &block->entries[n - block->firstIndex];
    return entry->index == n ? entry : nullptr;
}

UInt32 com_tessarilQSX_ExtentsInfoManager::getExtentIndex(const FileExtentsInfo* entry)
{
    if (!entry || std::memcmp(entry->tag, kQSXExtentEntryTag, sizeof kQSXExtentEntryTag) != 0)
        return 0xFFFFFFFF;
    return entry->index;
}

UInt32 com_tessarilQSX_ExtentsInfoManager::getNthAllocationBlock(UInt32 n)
{
    if (n >= allocationBlocks || extentTotal == 0)
        return 0xFFFFFFFF;
    UInt32 earlier = 0;
    for (FileExtentsInfoBlock* block = firstBlock; block; block = block->next) {
        for (UInt16 i = 0; i < block->used; ++i) {
            const FileExtentsInfo& entry = block->entries[i];
            // earlier never passes n, so the unsigned difference cannot wrap. With runs of 2
            // blocks at 100 and 4 blocks at 500, n = 3 skips the first run and gives 500 + 1 =
            // 501.
            if (n - earlier < entry.blockCount)
                return entry.startBlock + (n - earlier);
            earlier += entry.blockCount;
        }
    }
    return 0xFFFFFFFF;
}

bool com_tessarilQSX_ExtentsInfoManager::isEqual(com_tessarilQSX_ExtentsInfoManager* a, com_tessarilQSX_ExtentsInfoManager* b)
{
    if (!a || !b || a->extentTotal != b->extentTotal || a->allocationBlocks != b->allocationBlocks)
        return false;
    // Compares run by run: one run of 6 blocks differs from runs of 2 and 4 that cover the same
    // blocks. Contexts and storage block sizes are not compared.
    for (UInt32 n = 0; n < a->extentTotal; ++n) {
        const FileExtentsInfo* left = a->getNthFileExtentsInfo(n);
        const FileExtentsInfo* right = b->getNthFileExtentsInfo(n);
        if (!left || !right || left->startBlock != right->startBlock || left->blockCount != right->blockCount)
            return false;
    }
    return true;
}

void com_tessarilQSX_ExtentsInfoManager::reset()
{
    while (firstBlock) {
        // The link is read first because it lies in the block being freed. blockBytes and
        // entriesPerBlock are kept, so the manager can be filled again.
        FileExtentsInfoBlock* next = firstBlock->next;
        deallocateExtentsBlock(&firstBlock);
        firstBlock = next;
    }
    lastBlock = nullptr;
    lookupBlock = nullptr;
    blockCount = 0;
    extentTotal = 0;
    allocationBlocks = 0;
}

void com_tessarilQSX_ExtentsInfoManager::deallocateExtentsBlock(FileExtentsInfoBlock** block)
{
    if (!block || !*block)
        return;
    IOFreeAligned(*block, blockBytes);
    *block = nullptr;
}

void com_tessarilQSX_ExtentsInfoManager::free()
{
    reset();
    OSObject::free();
}

com_tessarilQSX_ExtentsIterator* com_tessarilQSX_ExtentsIterator::instance(com_tessarilQSX_ExtentsInfoManager* manager)
{
    if (!manager)
        return nullptr;
    auto* iterator = OSTypeAlloc(com_tessarilQSX_ExtentsIterator);
    if (iterator && iterator->init(manager) != kIOReturnSuccess) {
        iterator->release();
        iterator = nullptr;
    }
    return iterator;
}

com_tessarilQSX_ExtentsIterator* com_tessarilQSX_ExtentsIterator::instance(com_tessarilQSX_DataFileExtentsAccess* access)
{
    // A file whose extents were not collected has no manager, and so gets no iterator.
    return access ? instance(access->getExtentsInfoManager()) : nullptr;
}

bool com_tessarilQSX_ExtentsIterator::init() { return OSObject::init(); }

IOReturn com_tessarilQSX_ExtentsIterator::init(com_tessarilQSX_ExtentsInfoManager* aManager)
{
    if (!init())
        return kIOReturnNoMemory;
    if (!aManager)
        return kIOReturnBadArgument;
    // The reference keeps the entries that current points into from being freed while the iterator
    // exists.
    aManager->retain();
    manager = aManager;
    reset();
    return kIOReturnSuccess;
}

void com_tessarilQSX_ExtentsIterator::reset()
{
    extentIndex = 0;
    position = 0;
    current = manager ? manager->getNthFileExtentsInfo(0) : nullptr;
}

UInt32 com_tessarilQSX_ExtentsIterator::getNextAllocationBlock()
{
    if (!manager)
        return 0;
    // A loop, so that empty runs are skipped too. Runs of 2 blocks at 100 and 4 blocks at 500 give
    // 100, 101, 500 to 503, and then 0 on each call until reset().
    while (current && position >= current->blockCount) {
        current = manager->getNthFileExtentsInfo(++extentIndex);
        position = 0;
    }
    if (!current)
        return 0;
    return current->startBlock + position++;
}

void com_tessarilQSX_ExtentsIterator::free()
{
    extentIndex = 0;
    position = 0;
    current = nullptr;
    if (manager)
        manager->release();
    manager = nullptr;
    OSObject::free();
}
