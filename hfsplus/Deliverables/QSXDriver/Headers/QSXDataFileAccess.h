#pragma once
// Finds one file or folder on an HFS+ volume by walking its catalog B-tree on the raw media.
#include "QSXBTreeNode.h"
#include "QSXMediaDriverDirectIO.h"

// Catalog key comparisons; negative, zero or positive. Keys are in host order:
// {keyLength u16, parentID u32, nameLength u16, name units u16[nameLength]}.
int CaseSensitiveCatalogKeyCompare(const void* left, const void* right);
int CompareExtendedCatalogKeys(const void* left, const void* right);

// One HFS+ extent descriptor in host order.
struct QSXExtentDescriptor {
    UInt32 startBlock;
    UInt32 blockCount;
};

class com_tessarilQSX_DataFileAccess : public com_tessarilQSX_MediaDriverDirectIO {
    OSDeclareDefaultStructors(com_tessarilQSX_DataFileAccess);

public:
    // `path` is UTF-16 (host order) with its terminating zero; `pathLength` in bytes, terminator
    // included. `wantedType` 1 (folder) or 2 (file). Null with the failure in *result.
    static com_tessarilQSX_DataFileAccess* instance(IOMedia* media, const UInt16* path, UInt32 pathLength,
        UInt16 wantedType, UInt32 startFolder, IOReturn* result);

    virtual IOReturn init(IOMedia* media, const UInt16* path, UInt32 pathLength, UInt16 wantedType,
        UInt32 startFolder);
    using com_tessarilQSX_MediaDriverDirectIO::init;
    // The found record's data-fork total blocks (0 without a record).
    virtual UInt32 dataForkBlocksToFind();
    virtual IOReturn sourceFileFound();

    UInt32 getBlockSize() const { return blockSize; }
    UInt64 getEmbeddedOffset() const { return embeddedOffset; }
    // The found catalog record (248 bytes; a folder fills the first 88), used fields in host order.
    const UInt8* getCatalogRecord() const { return catalogRecord; }
    UInt16 getRecordType() const;
    UInt32 getFolderID() const;  // u32 at byte 8 of a folder record
    UInt32 getFileID() const;    // u32 at byte 8 of a file record
    UInt64 getDataForkLogicalSize() const;
    // The record's eight data-fork extents.
    const QSXExtentDescriptor* getDataForkExtents() const;

protected:
    void free() override;
    // Reads `length` bytes at a volume byte offset (embeddedOffset added) into a page-aligned buffer.
    IOReturn readVolumeBytes(UInt64 volumeOffset, void* into, UInt32 length);
    // The volume byte address of byte `fileByte` of a special file's fork (its fork data at
    // `forkOffset` in the volume header) and how many bytes follow it contiguously; 0 when the file
    // has no such byte. The catalog file's blocks past its eight extents come from the
    // extents-overflow tree, the extents-overflow file's own only from its eight.
    UInt64 calculateCatalogNodeAddressInBytes(UInt32 forkOffset, UInt64 fileByte, UInt64* contiguousBytes);
    // `length` bytes of a special file, however its extents split them.
    IOReturn readForkBytes(UInt32 forkOffset, UInt64 fileByte, UInt8* into, UInt32 length);
    IOReturn readExtentsTreeHeader();
    // Descends the extents-overflow tree from its root to the leaf for `key`, left in `leaf`
    // (extentsNodeSize bytes).
    IOReturn descendExtentsTree(const QSXExtentKey& key, UInt8* leaf);
    IOReturn findHFSPlusFileViaSearchKey();

    UInt32 blockSize = 0;
    UInt16 nodeSize = 8192;
    UInt8* volumeHeader = nullptr; // 512 bytes, used fields in host order
    UInt64 embeddedOffset = 0;
    int (*keyCompare)(const void*, const void*) = nullptr;
    UInt8* catalogRecord = nullptr; // 248 bytes
    bool haveRecord = false;
    UInt16* path = nullptr;
    UInt32 pathLength = 0;
    UInt16 wantedType = 0;
    UInt32 startFolder = 0;
    // Of the extents-overflow tree, once its header node was read.
    UInt32 extentsNodeSize = 0;
    UInt32 extentsRootNode = 0;
};
