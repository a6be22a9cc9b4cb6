// B-tree node parsing with every read bounded by the node's record area.
#include "QSXBTreeNode.h"

namespace {

// Parses raw big-endian B-tree nodes and hands back keys, child pointers and record bodies in host
// byte order. QSXNodeCheck accepts or refuses the node, QSXNodeRecord turns a record number into
// an offset, and an extract function then parses the key and finds where the body starts.
// indexScan and leafWalk chain those steps for both trees, and the exported scans add their own
// choice of records on top. No state is kept between calls: the caller owns the node buffer, and
// results are copies or offsets into that buffer.
template <typename T>
int threeWay(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Record i's key and body of a checked node, or the code that refuses it; one overload per tree,
// so each kind of scan is written once for both.
IOReturn recordAt(const UInt8* node, UInt32 nodeSize, UInt16 count, UInt16 i, IOReturn badOffset,
    QSXCatalogKey* key, UInt32* body, UInt32* areaEnd)
{
    UInt32 offset = 0;
    // A bad offset is reported with the caller's code, while a malformed key keeps the code of the
    // extract function, so the two failures can differ.
    if (QSXNodeRecord(node, nodeSize, count, i, &offset, areaEnd) != kIOReturnSuccess)
        return badOffset;
    return QSXExtractCatalogKey(node, offset, *areaEnd, key, body);
}

IOReturn recordAt(const UInt8* node, UInt32 nodeSize, UInt16 count, UInt16 i, IOReturn badOffset,
    QSXExtentKey* key, UInt32* body, UInt32* areaEnd)
{
    UInt32 offset = 0;
    if (QSXNodeRecord(node, nodeSize, count, i, &offset, areaEnd) != kIOReturnSuccess)
        return badOffset;
    return QSXExtractExtentKey(node, offset, *areaEnd, key, body);
}

// The child pointer of the last index record whose key is not above `search`.
template <typename Key, typename Compare>
IOReturn indexScan(const UInt8* node, UInt32 nodeSize, const Key& search, Compare compare, IOReturn badOffset,
    UInt32* child)
{
    UInt8 kind = 0;
    UInt16 count = 0;
    if (QSXNodeCheck(node, nodeSize, &kind, &count) != kIOReturnSuccess)
        return badOffset;
    if (kind != kQSXIndexNode || count == 0)
        return kIOReturnNotFound;
    bool have = false;
    UInt32 answer = 0;
    for (UInt16 i = 0; i < count; ++i) {
        Key key;
        UInt32 body = 0;
        UInt32 areaEnd = 0;
        if (IOReturn status = recordAt(node, nodeSize, count, i, badOffset, &key, &body, &areaEnd))
            return status;
        // Keys ascend, so the scan can stop at the first one above the search. With start blocks
        // 0, 100 and 200 in the node, a search for 150 passes 0 and 100, breaks at 200 and keeps
        // the child of 100.
        const int order = compare(key, search);
        if (order > 0)
            break;
        // The key may end right at the area's end, so room for the four pointer bytes is checked
        // here. The first comparison keeps the subtraction from wrapping.
        if (body > areaEnd || areaEnd - body < 4)
            return kIOReturnInternalError;
        // Held locally until the scan ends: callers pass the variable that names their current
        // node as `child`, and a refusal at a later record must leave it unchanged.
        answer = QSXReadBig32(node + body);
        have = true;
        if (order == 0)
            break;
    }
    // The search key sorts before the first record, so no child of this node can hold it.
    if (!have)
        return kIOReturnNotFound;
    *child = answer;
    return kIOReturnSuccess;
}

// Hands a leaf node's records to `visit` in order until it asks to stop. A visitor keeps its own
// answer; what comes back here is only a refusal of the node itself or of one of its records.
template <typename Key, typename Visit>
IOReturn leafWalk(const UInt8* node, UInt32 nodeSize, Visit visit)
{
    UInt8 kind = 0;
    UInt16 count = 0;
    if (QSXNodeCheck(node, nodeSize, &kind, &count) != kIOReturnSuccess)
        return kIOReturnInternalError;
    // A wrong kind gets a code of its own, apart from the one for damage. A leaf without records
    // passes and ends in success with no visit.
    if (kind != kQSXLeafNode)
        return kIOReturnBadArgument;
    for (UInt16 i = 0; i < count; ++i) {
        Key key;
        UInt32 body = 0;
        UInt32 areaEnd = 0;
        if (IOReturn status = recordAt(node, nodeSize, count, i, kIOReturnInternalError, &key, &body, &areaEnd))
            return status;
        if (!visit(key, body, areaEnd))
            break;
    }
    return kIOReturnSuccess;
}

void readDescriptors(const UInt8* body, UInt32 descriptors[2 * kQSXExtentsPerRecord])
{
    // Start block and block count alternate, two words per extent. The caller has already made
    // sure that 8 bytes per extent lie before the area's end.
    for (UInt32 k = 0; k < 2 * kQSXExtentsPerRecord; ++k)
        descriptors[k] = QSXReadBig32(body + 4 * k);
}

bool pastFileAndFork(const QSXExtentKey& key, const QSXExtentKey& search)
{
    // Fork types count only within the same file, since a later file may well have a lower fork
    // type.
    return key.fileID > search.fileID || (key.fileID == search.fileID && key.forkType > search.forkType);
}

} // namespace

// Must come before QSXNodeRecord, which relies on the minimum size proved here when it subtracts
// the descriptor size. The kind is passed on unjudged, and either output pointer may be null.
IOReturn QSXNodeCheck(const UInt8* node, UInt32 nodeSize, UInt8* kind, UInt16* recordCount)
{
    if (!node || nodeSize < kQSXNodeDescriptorSize + 2)
        return kIOReturnInternalError;
    const UInt16 count = QSXReadBig16(node + kQSXNodeRecordCountOffset);
    // Each record needs a two-byte entry in the offset table, and that table must not reach back
    // into the descriptor.
    if (2 * static_cast<UInt32>(count) > nodeSize - kQSXNodeDescriptorSize)
        return kIOReturnInternalError;
    if (kind)
        *kind = node[kQSXNodeKindOffset];
    if (recordCount)
        *recordCount = count;
    return kIOReturnSuccess;
}

// The offset table grows backwards from the node's last two bytes. In a 4096-byte node with 3
// records, record 0's offset is read at 4094 and record 2's at 4090, which is also where the
// record area ends.
IOReturn QSXNodeRecord(const UInt8* node, UInt32 nodeSize, UInt16 recordCount, UInt16 i, UInt32* offset, UInt32* areaEnd)
{
    if (i >= recordCount || 2 * static_cast<UInt32>(recordCount) > nodeSize - kQSXNodeDescriptorSize)
        return kIOReturnInternalError;
    // Records lie between the descriptor and the offset table at the node's end.
    const UInt32 end = nodeSize - 2 * static_cast<UInt32>(recordCount);
    const UInt32 start = QSXReadBig16(node + nodeSize - 2 * (static_cast<UInt32>(i) + 1));
    // At least one byte is left after this check; whether a whole key fits is for the extract
    // functions to decide.
    if (start < kQSXNodeDescriptorSize || start >= end)
        return kIOReturnInternalError;
    *offset = start;
    *areaEnd = end;
    return kIOReturnSuccess;
}

// The key length leaves out its own two bytes. A 5-unit name needs 4 bytes of parent ID, 2 of name
// length and 10 of name, so a key length of 16, and the body then starts 18 bytes after the
// record's start.
IOReturn QSXExtractCatalogKey(const UInt8* node, UInt32 offset, UInt32 areaEnd, QSXCatalogKey* key, UInt32* bodyOffset)
{
    if (offset >= areaEnd || areaEnd - offset < 8)
        return kIOReturnInternalError;
    const UInt32 keyLength = QSXReadBig16(node + offset);
    // A key that ends exactly at the area's end passes, so the body may be empty and whoever reads
    // it checks the room first.
    if (keyLength < 6 || keyLength + 2 > areaEnd - offset)
        return kIOReturnInternalError;
    const UInt32 nameLength = QSXReadBig16(node + offset + 6);
    // The name must fit both the key structure's array and the key itself. Spare key bytes after
    // the name are accepted, because the body is located by the key length.
    if (nameLength > kQSXMaxNameUnits || 6 + 2 * nameLength > keyLength)
        return kIOReturnInternalError;
    key->keyLength = static_cast<UInt16>(keyLength);
    key->parentID = QSXReadBig32(node + offset + 2);
    key->nameLength = static_cast<UInt16>(nameLength);
    for (UInt32 u = 0; u < nameLength; ++u)
        key->name[u] = QSXReadBig16(node + offset + 8 + 2 * u);
    *bodyOffset = offset + 2 + keyLength;
    return kIOReturnSuccess;
}

IOReturn QSXExtractExtentKey(const UInt8* node, UInt32 offset, UInt32 areaEnd, QSXExtentKey* key, UInt32* bodyOffset)
{
    // Extent keys have the fixed length 10, plus the 2 bytes that hold it. The byte at offset 3 is
    // not read.
    if (offset >= areaEnd || areaEnd - offset < 12 || QSXReadBig16(node + offset) != 10)
        return kIOReturnInternalError;
    key->keyLength = 10;
    key->forkType = node[offset + 2];
    key->fileID = QSXReadBig32(node + offset + 4);
    key->startBlock = QSXReadBig32(node + offset + 8);
    *bodyOffset = offset + 12;
    return kIOReturnSuccess;
}

// This must match the order of the records in the tree, as the index scan stops at the first
// greater key.
int QSXCompareExtentKeys(const QSXExtentKey& left, const QSXExtentKey& right)
{
    if (int c = threeWay(left.fileID, right.fileID))
        return c;
    if (int c = threeWay(left.forkType, right.forkType))
        return c;
    return threeWay(left.startBlock, right.startBlock);
}

IOReturn QSXCatalogIndexScan(const UInt8* node, UInt32 nodeSize, const QSXCatalogKey& search, QSXCatalogKeyCompare compare,
    IOReturn badOffset, UInt32* child)
{
    auto order = [compare](const QSXCatalogKey& key, const QSXCatalogKey& wanted) { return compare(&key, &wanted); };
    return indexScan(node, nodeSize, search, order, badOffset, child);
}

IOReturn QSXExtentsIndexScan(const UInt8* node, UInt32 nodeSize, const QSXExtentKey& search, IOReturn badOffset, UInt32* child)
{
    return indexScan(node, nodeSize, search, QSXCompareExtentKeys, badOffset, child);
}

// An equal key with another record type does not end the search. The walk does not lean on key
// order either: it goes on past greater keys until a match or the node's end. `bodyOffset` is
// written only on success.
IOReturn QSXCatalogLeafFind(const UInt8* node, UInt32 nodeSize, const QSXCatalogKey& search, QSXCatalogKeyCompare compare,
    UInt16 wantedType, UInt32 minimumBody, UInt32* bodyOffset)
{
    IOReturn answer = kIOReturnNotFound;
    const IOReturn status = leafWalk<QSXCatalogKey>(node, nodeSize, [&](const QSXCatalogKey& key, UInt32 body, UInt32 areaEnd) {
        if (compare(&key, &search) != 0)
            return true;
        if (body > areaEnd || areaEnd - body < 2) {
            answer = kIOReturnInternalError;
            return false;
        }
        if (QSXReadBig16(node + body) != wantedType)
            return true;
        if (areaEnd - body < minimumBody) {
            answer = kIOReturnInternalError;
            return false;
        }
        *bodyOffset = body;
        answer = kIOReturnSuccess;
        return false;
    });
    // A refused node or record outranks the visitor's answer, which may still say not found at
    // that point.
    return status != kIOReturnSuccess ? status : answer;
}

namespace {

// Hands `visit` the start block and descriptors of each record of `search`'s file and fork that
// `wanted` accepts, in key order; records of later files or forks end the walk.
template <typename Wanted, typename Visit>
IOReturn extentRecordsWalk(const UInt8* node, UInt32 nodeSize, const QSXExtentKey& search, Wanted wanted, Visit visit)
{
    // Stays success when no record matches, so both callers keep a flag of their own to tell that
    // case apart.
    IOReturn answer = kIOReturnSuccess;
    const IOReturn status = leafWalk<QSXExtentKey>(node, nodeSize, [&](const QSXExtentKey& key, UInt32 body, UInt32 areaEnd) {
        if (pastFileAndFork(key, search))
            return false;
        if (key.fileID != search.fileID || key.forkType != search.forkType || !wanted(key.startBlock))
            return true;
        if (body > areaEnd || areaEnd - body < 8 * kQSXExtentsPerRecord) {
            answer = kIOReturnInternalError;
            return false;
        }
        UInt32 descriptors[2 * kQSXExtentsPerRecord];
        readDescriptors(node + body, descriptors);
        answer = visit(key.startBlock, descriptors);
        return answer == kIOReturnSuccess;
    });
    return status != kIOReturnSuccess ? status : answer;
}

} // namespace

// Visits records that start at or after the search block; one that starts earlier and merely
// covers it is passed over. A visitor's failure ends the walk and is returned as it is.
IOReturn QSXExtentsLeafScan(const UInt8* node, UInt32 nodeSize, const QSXExtentKey& search, QSXExtentRecordVisitor visit, void* context)
{
    bool visited = false;
    const IOReturn status = extentRecordsWalk(node, nodeSize, search,
        [&](UInt32 startBlock) { return startBlock >= search.startBlock; },
        [&](UInt32 startBlock, const UInt32* descriptors) {
            const IOReturn result = visit(context, startBlock, descriptors);
            if (result == kIOReturnSuccess)
                visited = true;
            return result;
        });
    if (status != kIOReturnSuccess)
        return status;
    return visited ? kIOReturnSuccess : kIOReturnNotFound;
}

IOReturn QSXExtentsLeafFindCovering(const UInt8* node, UInt32 nodeSize, const QSXExtentKey& search, UInt32* recordStart,
    UInt32 descriptors[2 * kQSXExtentsPerRecord])
{
    bool found = false;
    const IOReturn status = extentRecordsWalk(node, nodeSize, search,
        [&](UInt32 startBlock) { return startBlock <= search.startBlock; },
        [&](UInt32 startBlock, const UInt32* read) {
            // Each accepted record overwrites the one before, which leaves the greatest start not
            // above the search: with starts 8, 40 and 90, block 60 yields the record at 40.
            // Whether its extents reach block 60 is left to the caller.
            std::memcpy(descriptors, read, sizeof(UInt32) * 2 * kQSXExtentsPerRecord);
            *recordStart = startBlock;
            found = true;
            return kIOReturnSuccess;
        });
    if (status != kIOReturnSuccess)
        return status;
    return found ? kIOReturnSuccess : kIOReturnNotFound;
}

// The name is copied as it stands, so its units must already be in host order, like those
// QSXExtractCatalogKey delivers. Three units give a key length of 12.
IOReturn QSXMakeCatalogKey(UInt32 parentID, const UInt16* name, UInt32 units, QSXCatalogKey* key)
{
    if (!name || units == 0 || units > kQSXMaxNameUnits)
        return kIOReturnBadArgument;
    key->keyLength = static_cast<UInt16>(6 + 2 * units);
    key->parentID = parentID;
    key->nameLength = static_cast<UInt16>(units);
    std::memcpy(key->name, name, 2 * units);
    return kIOReturnSuccess;
}
