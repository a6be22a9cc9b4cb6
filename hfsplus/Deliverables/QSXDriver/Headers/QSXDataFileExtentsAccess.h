/*
 * Turns the catalog record found by the base class into a map from file offsets to places on the
 * raw media. The extents must be collected before any transfer, since reads and writes are both
 * placed through them. The driver reaches its data file and the Keepvault images this way.
 */
#pragma once
// A found file's complete data-fork extent list (record plus extents-overflow tree) and transfers of
// byte ranges of the file through those extents.
#include "QSXExtentsInfoManager.h"

class com_tessarilQSX_DataFileExtentsAccess : public com_tessarilQSX_DataFileAccess {
    OSDeclareDefaultStructors(com_tessarilQSX_DataFileExtentsAccess);

public:
    static com_tessarilQSX_DataFileExtentsAccess* instance(IOMedia* media, const UInt16* path, UInt32 pathLength,
        UInt16 wantedType, UInt32 startFolder, bool collectExtents, IOReturn* result);

    void release() const override;
    IOReturn sourceFileFound() override;

    // `byteStart` is an offset in the file.
    virtual IOReturn readDataFromExtents(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, UInt64* actualByteCount);
    // The list is a snapshot: if the file has moved since, its old blocks may belong to another
    // file, so the driver checks for that before writing its data file.
    virtual IOReturn writeDataToExtents(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, UInt64* actualByteCount);
    virtual com_tessarilQSX_ExtentsInfoManager* getExtentsInfoManager();
    virtual IOReturn init(IOMedia* media, const UInt16* path, UInt32 pathLength, UInt16 wantedType,
        UInt32 startFolder, bool collectExtents);
    using com_tessarilQSX_DataFileAccess::init;
    // Up to eight descriptors; a zero block count ends the list.
    virtual IOReturn addExtent(const QSXExtentDescriptor* descriptors);

    IOReturn readAllocationBlock(IOService* client, UInt32 fileBlock, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, UInt64* actualByteCount);
    IOReturn writeAllocationBlock(IOService* client, UInt32 fileBlock, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, UInt64* actualByteCount);

    UInt32 getBlocksFound() const { return blocksFound; }
    UInt32 getExtentCount() const { return extentCount; }

protected:
    void free() override;

private:
    IOReturn getFileExtents();
    // HFS+ keys overflow records by file ID, fork and first file block, at most eight extents
    // each, so a badly fragmented file needs several.
    IOReturn findOverflowExtentsBTreeSearch(UInt32 fileID);
    // With 4096-byte blocks and extents {100, 4} and {300, 2}, file byte 20480 is file block 5,
    // which lies in volume block 301.
    IOReturn transferThroughExtents(bool isWrite, IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, UInt64* actualByteCount);
    IOReturn transferAllocationBlock(bool isWrite, IOService* client, UInt32 fileBlock, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, UInt64* actualByteCount);

    com_tessarilQSX_ExtentsInfoManager* extents = nullptr;
    // Counterpart of dataForkBlocksToFind(); a smaller value means part of the file has no known
    // place.
    UInt32 blocksFound = 0;
    UInt32 extentCount = 0;
    bool extentsComplete = false;
};
