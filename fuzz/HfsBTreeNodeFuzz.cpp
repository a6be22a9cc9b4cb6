// fuzz-libs: qsxhfs qsxcore
// One B-tree node as read from a volume: any bytes at all, since a damaged or hostile image is read
// node by node. A node that decodes must encode back to records that decode the same, every key and
// record decoder must stay inside its record (catalog, extents and attributes alike), and the trees'
// orders must be consistent ones.
#include "fuzz/FuzzSupport.h"
#include "platform/hfs/HfsFormat.h"
#include "platform/hfs/HfsUnicode.h"
#include "platform/hfs/HfsVolumeImpl.h"

#include <vector>

using namespace qsx;
using namespace qsx::hfs;

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

void checkRecord(std::span<const std::uint8_t> record, NodeKind kind)
{
    const auto size = keySize(record);
    if (!size)
        return;
    const auto data = record.subspan(*size);
    if (auto key = decodeCatalogKey(record); key && 8 + 2 * key->name.size() > *size)
        fuzz::broken("a catalog key's name runs past its key");
    (void)decodeExtentKey(record);
    if (auto key = decodeAttributeKey(record); key && 14 + 2 * key->name.size() > *size)
        fuzz::broken("an attribute key's name runs past its key");
    if (auto value = decodeInlineAttribute(data); value && kAttrInlineHeaderSize + value->size() > data.size())
        fuzz::broken("an inline attribute runs past its record");
    (void)decodeAttributeExtents(data);
    if (kind == NodeKind::Index) {
        if (data.size() >= 4)
            (void)getU32(data.data());
        return;
    }
    switch (catalogRecordType(data)) {
    case kFolderRecord:
        (void)decodeFolderRecord(data);
        break;
    case kFileRecord:
        (void)decodeFileRecord(data);
        break;
    default:
        if (auto thread = decodeThreadRecord(data); thread && 10 + 2 * thread->name.size() > data.size())
            fuzz::broken("a thread record's name runs past its record");
    }
    if (data.size() >= kExtentRecordSize)
        (void)decodeExtentRecord(data.data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The node size: the largest power of two the input fills, 512 to 32768; a shorter input is padded.
    std::size_t nodeSize = 512;
    while (nodeSize * 2 <= size && nodeSize < 32768)
        nodeSize *= 2;
    std::vector<std::uint8_t> bytes(nodeSize, 0);
    std::copy(data, data + std::min(size, nodeSize), bytes.begin());

    auto node = decodeNode(bytes);
    if (!node)
        return 0;
    std::size_t total = 0;
    for (const auto& r : node->records)
        total += r.size();
    if (kNodeDescriptorSize + total + 2 * (node->records.size() + 1) > nodeSize)
        fuzz::broken("decoded records larger than their node");
    for (const auto& r : node->records)
        checkRecord(r, node->descriptor.kind);

    std::vector<std::uint8_t> again(nodeSize);
    if (!encodeNode(*node, again))
        fuzz::broken("a decoded node does not encode into its size");
    auto back = decodeNode(again);
    if (!back || back->records != node->records || back->descriptor.numRecords != node->descriptor.numRecords)
        fuzz::broken("a node does not decode to what was encoded");

    // The orders the trees use: antisymmetric on every pair of the node's records.
    const std::size_t n = std::min<std::size_t>(node->records.size(), 32);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const auto& a = node->records[i];
            const auto& b = node->records[j];
            for (bool folding : { true, false })
                if (sign(compareCatalogRecords(folding, a, b)) != -sign(compareCatalogRecords(folding, b, a)))
                    fuzz::broken("the catalog order is not antisymmetric");
            if (sign(compareExtentRecords(a, b)) != -sign(compareExtentRecords(b, a)))
                fuzz::broken("the extents order is not antisymmetric");
            if (sign(compareAttributeRecords(a, b)) != -sign(compareAttributeRecords(b, a)))
                fuzz::broken("the attributes order is not antisymmetric");
        }
    }
    return 0;
}
