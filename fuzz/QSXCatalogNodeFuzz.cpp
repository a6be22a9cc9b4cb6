// fuzz-libs: QSXDriverCore
// B-tree nodes as the driver reads them from a volume's raw media: any bytes at all, since a damaged or
// hostile volume is walked before any file system has checked it. Every parser must stay inside the
// node it was given (each node is its own allocation of exactly its size, so a sanitizer sees a step
// past it), answer within its stated codes, and a descent through a set of nodes must end.
//
// Input: byte 0 picks the node size (512 << (byte % 7)); the rest are up to 16 nodes back to back
// (the last one padded with zeros).
#include "fuzz/FuzzSupport.h"

#include "QSXBTreeNode.h"
#include "QSXDataFileAccess.h"
#include "QSXDriverConstants.h"

#include <cstring>
#include <memory>
#include <vector>

using namespace qsx;

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

struct Node {
    std::unique_ptr<UInt8[]> bytes;
    UInt32 size;
};

void checkKnownCode(IOReturn status, const char* where)
{
    switch (status) {
    case kIOReturnSuccess:
    case kIOReturnNotFound:
    case kIOReturnBadArgument:
    case kIOReturnInternalError:
        return;
    default:
        fuzz::broken("an unexpected code", where);
    }
}

// Every record's keys, checked against what the parsers promise about them.
void checkRecords(const Node& node, std::vector<QSXCatalogKey>& catalogKeys, std::vector<QSXExtentKey>& extentKeys)
{
    UInt8 kind = 0;
    UInt16 count = 0;
    if (QSXNodeCheck(node.bytes.get(), node.size, &kind, &count) != kIOReturnSuccess)
        return;
    for (UInt16 i = 0; i < count; ++i) {
        UInt32 offset = 0;
        UInt32 areaEnd = 0;
        if (QSXNodeRecord(node.bytes.get(), node.size, count, i, &offset, &areaEnd) != kIOReturnSuccess)
            continue;
        if (offset < kQSXNodeDescriptorSize || offset >= areaEnd || areaEnd > node.size - 2u * count)
            fuzz::broken("a record offset outside the record area was accepted");
        QSXCatalogKey key;
        UInt32 body = 0;
        if (QSXExtractCatalogKey(node.bytes.get(), offset, areaEnd, &key, &body) == kIOReturnSuccess) {
            if (key.nameLength > kQSXMaxNameUnits || 6u + 2u * key.nameLength > key.keyLength || body > areaEnd)
                fuzz::broken("a catalog key reaching past its record was accepted");
            if (catalogKeys.size() < 32)
                catalogKeys.push_back(key);
        }
        QSXExtentKey extentKey;
        if (QSXExtractExtentKey(node.bytes.get(), offset, areaEnd, &extentKey, &body) == kIOReturnSuccess) {
            if (body > areaEnd)
                fuzz::broken("an extent key reaching past its record was accepted");
            if (extentKeys.size() < 32)
                extentKeys.push_back(extentKey);
        }
    }
}

// The driver's descent rule over the in-memory nodes: child numbers index the set.
template <typename Scan>
IOReturn descend(const std::vector<Node>& nodes, Scan scan, const Node** leaf)
{
    UInt32 current = 0;
    for (UInt32 level = 0; level < kQSXMaxTreeDepth; ++level) {
        if (current >= nodes.size())
            return kIOReturnInternalError;
        const Node& node = nodes[current];
        if (node.bytes[kQSXNodeKindOffset] != kQSXIndexNode) {
            *leaf = &node;
            return kIOReturnSuccess;
        }
        IOReturn status = scan(node, &current);
        checkKnownCode(status, "index scan");
        if (status != kIOReturnSuccess)
            return status;
    }
    return kIOReturnInternalError;
}

IOReturn countVisit(void* context, UInt32 startBlock, const UInt32*)
{
    auto* search = static_cast<QSXExtentKey*>(context);
    if (startBlock < search->startBlock)
        fuzz::broken("an extent record before the search start was visited");
    return kIOReturnSuccess;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const UInt32 nodeSize = 512u << (data[0] % 7);
    const std::size_t available = size - 1;
    const std::size_t count = std::min<std::size_t>(16, std::max<std::size_t>(1, (available + nodeSize - 1) / nodeSize));
    std::vector<Node> nodes;
    for (std::size_t n = 0; n < count; ++n) {
        Node node { std::make_unique<UInt8[]>(nodeSize), nodeSize };
        std::memset(node.bytes.get(), 0, nodeSize);
        const std::size_t from = n * nodeSize;
        if (from < available)
            std::memcpy(node.bytes.get(), data + 1 + from, std::min<std::size_t>(nodeSize, available - from));
        nodes.push_back(std::move(node));
    }

    std::vector<QSXCatalogKey> catalogKeys;
    std::vector<QSXExtentKey> extentKeys;
    for (const auto& node : nodes)
        checkRecords(node, catalogKeys, extentKeys);

    // Both catalog orders and the extents order are antisymmetric on what the nodes hold.
    for (const auto& a : catalogKeys)
        for (const auto& b : catalogKeys) {
            if (sign(CompareExtendedCatalogKeys(&a, &b)) != -sign(CompareExtendedCatalogKeys(&b, &a)))
                fuzz::broken("the folding catalog order is not antisymmetric");
            if (sign(CaseSensitiveCatalogKeyCompare(&a, &b)) != -sign(CaseSensitiveCatalogKeyCompare(&b, &a)))
                fuzz::broken("the binary catalog order is not antisymmetric");
        }
    for (const auto& a : extentKeys)
        for (const auto& b : extentKeys)
            if (sign(QSXCompareExtentKeys(a, b)) != -sign(QSXCompareExtentKeys(b, a)))
                fuzz::broken("the extents order is not antisymmetric");

    // A catalog lookup and an extents search for keys the nodes hold (or a made-up one).
    const UInt16 name[] = { 'a' };
    QSXCatalogKey catalogSearch;
    QSXMakeCatalogKey(2, name, 1, &catalogSearch);
    if (!catalogKeys.empty() && catalogKeys.back().nameLength > 0)
        catalogSearch = catalogKeys.back();
    for (QSXCatalogKeyCompare compare : { &CompareExtendedCatalogKeys, &CaseSensitiveCatalogKeyCompare }) {
        const Node* leaf = nullptr;
        auto scan = [&](const Node& node, UInt32* child) {
            return QSXCatalogIndexScan(node.bytes.get(), node.size, catalogSearch, compare, kIOReturnNotFound, child);
        };
        if (descend(nodes, scan, &leaf) != kIOReturnSuccess)
            continue;
        for (UInt16 type : { UInt16(kQSXFolderRecord), UInt16(kQSXFileRecord) }) {
            const UInt32 minimum = type == kQSXFileRecord ? kQSXCatalogRecordSize : kQSXFolderRecordSize;
            UInt32 body = 0;
            const IOReturn status = QSXCatalogLeafFind(leaf->bytes.get(), leaf->size, catalogSearch, compare, type, minimum, &body);
            checkKnownCode(status, "catalog leaf");
            if (status == kIOReturnSuccess && (body > leaf->size || leaf->size - body < minimum))
                fuzz::broken("a catalog record reaching past its node was accepted");
        }
    }

    QSXExtentKey extentSearch { 10, 0, 16, 0 };
    if (!extentKeys.empty())
        extentSearch = extentKeys.front();
    const Node* leaf = nullptr;
    auto scan = [&](const Node& node, UInt32* child) {
        return QSXExtentsIndexScan(node.bytes.get(), node.size, extentSearch, kIOReturnInternalError, child);
    };
    if (descend(nodes, scan, &leaf) == kIOReturnSuccess) {
        checkKnownCode(QSXExtentsLeafScan(leaf->bytes.get(), leaf->size, extentSearch, countVisit, &extentSearch), "extents leaf");
        UInt32 start = 0;
        UInt32 descriptors[2 * kQSXExtentsPerRecord];
        const IOReturn status = QSXExtentsLeafFindCovering(leaf->bytes.get(), leaf->size, extentSearch, &start, descriptors);
        checkKnownCode(status, "extents covering record");
        if (status == kIOReturnSuccess && start > extentSearch.startBlock)
            fuzz::broken("a covering record starts past the block it covers");
    }
    return 0;
}
