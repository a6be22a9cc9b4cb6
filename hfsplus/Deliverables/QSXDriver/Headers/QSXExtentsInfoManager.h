/*
 * Records where a file's data lies on disk as runs of allocation blocks, in a linked chain of
 * storage blocks. The manager takes its runs from extent descriptors or another manager, and the
 * iterator walks them in file order with its own cursor. The end is signalled differently: looking
 * up a block by number gives 0xFFFFFFFF, the iterator gives 0.
 */
#pragma once
// A file's extent list, stored in page-sized blocks, and an iterator over its allocation blocks.
#include "QSXDataFileAccess.h"

struct FileExtentsInfo {
    UInt32 startBlock;
    UInt32 blockCount;
    // Four characters fill the array with no terminating zero, so compare it by length, not as a C
    // string.
    UInt8 tag[4]; // "DIEM"
    UInt32 index;
    UInt64 context;
};

struct FileExtentsInfoBlock {
    FileExtentsInfoBlock* next;
    UInt32 firstIndex;
    UInt16 capacity;
    UInt16 used;
    // Adds nothing to sizeof, so an allocation must include room for the entries: 16 header bytes
    // plus 170 entries of 24 bytes fill 4096 exactly.
    FileExtentsInfo entries[];
};

class com_tessarilQSX_ExtentsInfoManager : public OSObject {
    OSDeclareDefaultStructors(com_tessarilQSX_ExtentsInfoManager);

public:
    static com_tessarilQSX_ExtentsInfoManager* instance(UInt32 blockBytes);
    static com_tessarilQSX_ExtentsInfoManager* instance(com_tessarilQSX_ExtentsInfoManager* other);

    bool init() override;
    // Success is kIOReturnSuccess, which is 0, so a result tested like that of the bool init()
    // reads backwards.
    virtual IOReturn init(UInt32 blockBytes);
    virtual IOReturn init(com_tessarilQSX_ExtentsInfoManager* other);

    IOReturn addExtentsFromSource(com_tessarilQSX_ExtentsInfoManager* other);
    IOReturn addFileExtentsInfo(const QSXExtentDescriptor* descriptor, UInt64 context);
    FileExtentsInfo* getNthFileExtentsInfo(UInt32 n);
    static UInt32 getExtentIndex(const FileExtentsInfo* entry);
    // The physical block of file block n, or 0xFFFFFFFF.
    UInt32 getNthAllocationBlock(UInt32 n);
    static bool isEqual(com_tessarilQSX_ExtentsInfoManager* a, com_tessarilQSX_ExtentsInfoManager* b);
    void reset();

    UInt32 getExtentTotal() const { return extentTotal; }
    UInt32 getAllocationBlocks() const { return allocationBlocks; }

protected:
    void free() override;

private:
    FileExtentsInfo* allocateFileExtentsInfo(UInt64 context);
    IOReturn allocateExtentsBlock();
    void deallocateExtentsBlock(FileExtentsInfoBlock** block);

    // Sixteen bits hold at most 65535, so the largest multiple of 4096 that fits is 61440.
    UInt16 blockBytes = 0;
    UInt16 entriesPerBlock = 0;
    FileExtentsInfoBlock* firstBlock = nullptr;
    FileExtentsInfoBlock* lastBlock = nullptr;
    FileExtentsInfoBlock* lookupBlock = nullptr;
    UInt32 blockCount = 0;
    UInt32 extentTotal = 0;
    UInt32 allocationBlocks = 0;
};

// Only pointers to this class appear below, so the declaration is enough.
class com_tessarilQSX_DataFileExtentsAccess;

class com_tessarilQSX_ExtentsIterator : public OSObject {
    OSDeclareDefaultStructors(com_tessarilQSX_ExtentsIterator);

public:
    static com_tessarilQSX_ExtentsIterator* instance(com_tessarilQSX_ExtentsInfoManager* manager);
    static com_tessarilQSX_ExtentsIterator* instance(com_tessarilQSX_DataFileExtentsAccess* access);

    bool init() override;
    virtual IOReturn init(com_tessarilQSX_ExtentsInfoManager* manager);
    void reset();
    // The next physical allocation block in file order; 0 when there is none.
    UInt32 getNextAllocationBlock();

protected:
    void free() override;

private:
    com_tessarilQSX_ExtentsInfoManager* manager = nullptr;
    // With runs of 3 blocks at 100 and 2 at 500, the walk gives 100, 101, 102, 500, 501, then 0.
    UInt32 extentIndex = 0;
    UInt32 position = 0;
    FileExtentsInfo* current = nullptr;
};
