#pragma once
// One HFS+ B-tree node as read from the raw media, parsed without trusting a byte of it: every record
// offset, key length, name length and record body is checked against the node's record area before it
// is read, so a damaged or hostile volume answers a code instead of reading past the node buffer.
// Nothing here touches kernel objects; the catalog lookup and the extents collection build on it.
#include "QSXDriverConstants.h"

#include "platform/kernel/libkern/IOReturn.h"

#include <cstring>

inline UInt16 QSXReadBig16(const UInt8* p) { return static_cast<UInt16>((p[0] << 8) | p[1]); }
inline UInt32 QSXReadBig32(const UInt8* p)
{
    return (static_cast<UInt32>(p[0]) << 24) | (static_cast<UInt32>(p[1]) << 16) | (static_cast<UInt32>(p[2]) << 8) | p[3];
}
inline UInt64 QSXReadBig64(const UInt8* p) { return (static_cast<UInt64>(QSXReadBig32(p)) << 32) | QSXReadBig32(p + 4); }

// Host-order fields of buffers that were converted in place (unaligned offsets allowed).
template <typename T>
inline T QSXLoad(const UInt8* p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}
template <typename T>
inline void QSXStore(UInt8* p, T value) { std::memcpy(p, &value, sizeof value); }

#pragma pack(push, 2)
// A catalog key in host order, laid out as the key comparisons read it.
struct QSXCatalogKey {
    UInt16 keyLength;
    UInt32 parentID;
    UInt16 nameLength;
    UInt16 name[kQSXMaxNameUnits];
};
#pragma pack(pop)
static_assert(sizeof(QSXCatalogKey) == 8 + 2 * kQSXMaxNameUnits);

// An extents-overflow key in host order.
struct QSXExtentKey {
    UInt16 keyLength;
    UInt8 forkType;
    UInt32 fileID;
    UInt32 startBlock;
};

typedef int (*QSXCatalogKeyCompare)(const void* left, const void* right);

// The node's kind and record count, once the record count's offset table fits in the node.
// kIOReturnInternalError for a node too small or whose table reaches into the descriptor.
IOReturn QSXNodeCheck(const UInt8* node, UInt32 nodeSize, UInt8* kind, UInt16* recordCount);

// Record i (0-based) of a checked node: its start, and the end of the record area it must lie in.
// kIOReturnInternalError when the offset lies in the descriptor, in the offset table or past the node.
IOReturn QSXNodeRecord(const UInt8* node, UInt32 nodeSize, UInt16 recordCount, UInt16 i, UInt32* offset, UInt32* areaEnd);

// The catalog key at `offset` and where its record body starts. kIOReturnInternalError when the key
// length, the name length (more than 255 units included) or the name leaves the key or the record area.
IOReturn QSXExtractCatalogKey(const UInt8* node, UInt32 offset, UInt32 areaEnd, QSXCatalogKey* key, UInt32* bodyOffset);
// The extents key at `offset` (key length 10) and where its record body starts.
IOReturn QSXExtractExtentKey(const UInt8* node, UInt32 offset, UInt32 areaEnd, QSXExtentKey* key, UInt32* bodyOffset);

int QSXCompareExtentKeys(const QSXExtentKey& left, const QSXExtentKey& right);

// The child to descend to from an index node: the last record whose key is not greater than the search
// key (an equal key ends the scan). kIOReturnNotFound when the first key is already greater, when the
// node is empty or is not an index node. A damaged record offset answers `badOffset` (the catalog and
// the extents tree answer differently); a damaged key kIOReturnInternalError.
IOReturn QSXCatalogIndexScan(const UInt8* node, UInt32 nodeSize, const QSXCatalogKey& search, QSXCatalogKeyCompare compare,
    IOReturn badOffset, UInt32* child);
IOReturn QSXExtentsIndexScan(const UInt8* node, UInt32 nodeSize, const QSXExtentKey& search, IOReturn badOffset, UInt32* child);

// In a leaf: the record whose key equals `search` and whose record type is `wantedType`, with the
// bytes of its body that lie in the node (at least `minimumBody`, else kIOReturnInternalError).
// kIOReturnBadArgument when the node is not a leaf, kIOReturnNotFound when no record matches.
IOReturn QSXCatalogLeafFind(const UInt8* node, UInt32 nodeSize, const QSXCatalogKey& search, QSXCatalogKeyCompare compare,
    UInt16 wantedType, UInt32 minimumBody, UInt32* bodyOffset);

// In a leaf of the extents tree, visits in order every record of (search.fileID, search.forkType)
// whose start block is at least search.startBlock, with its eight descriptors in host order; stops at
// the first key past that file and fork, or at the visitor's first error. kIOReturnNotFound when nothing
// was visited, kIOReturnBadArgument when the node is not a leaf.
typedef IOReturn (*QSXExtentRecordVisitor)(void* context, UInt32 startBlock, const UInt32 descriptors[2 * kQSXExtentsPerRecord]);
IOReturn QSXExtentsLeafScan(const UInt8* node, UInt32 nodeSize, const QSXExtentKey& search, QSXExtentRecordVisitor visit, void* context);

// In a leaf of the extents tree: the last record of (search.fileID, search.forkType) whose start block
// is not past search.startBlock. kIOReturnNotFound when there is none.
IOReturn QSXExtentsLeafFindCovering(const UInt8* node, UInt32 nodeSize, const QSXExtentKey& search, UInt32* recordStart,
    UInt32 descriptors[2 * kQSXExtentsPerRecord]);

// The search key for one path component; kIOReturnBadArgument for an empty or over-long name.
IOReturn QSXMakeCatalogKey(UInt32 parentID, const UInt16* name, UInt32 units, QSXCatalogKey* key);
