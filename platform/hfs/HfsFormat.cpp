/*
 * Converts HFS+ structures between their big-endian disk bytes and plain structs, holding no state
 * between calls. Two styles of function meet here: those taking a bare pointer work at fixed
 * offsets and rely on the caller for the length, while the decoders taking a span check it and
 * return nullopt on a misfit. Reading a B-tree goes from decodeNode, which cuts a node into
 * records, to a key decoder on the whole record, then to a data decoder on the bytes after the
 * key. Writing runs the other way: key and data are encoded, joined by the caller into a record,
 * and laid out by encodeNode.
 */
#include "platform/hfs/HfsFormat.h"

#include <algorithm>
#include <cstring>

namespace qsx::hfs {

// Reads a fixed 64 bytes: eight pairs of start block and block count, so pair 3 sits at bytes 24
// and 28. All eight slots are returned as found, unused ones included; the caller must guarantee
// the length.
ExtentRecord decodeExtentRecord(const std::uint8_t* p)
{
    ExtentRecord r;
    for (std::size_t i = 0; i < 8; ++i)
        r[i] = { getU32(p + 8 * i), getU32(p + 8 * i + 4) };
    return r;
}

void encodeExtentRecord(std::uint8_t* p, const ExtentRecord& record)
{
    for (std::size_t i = 0; i < 8; ++i) {
        putU32(p + 8 * i, record[i].startBlock);
        putU32(p + 8 * i + 4, record[i].blockCount);
    }
}

// Needs 80 readable bytes: 16 of sizes and counts, then the 64-byte extent record. Neither
// totalBlocks nor logicalSize is compared with the extents, which describe only the fork's first
// eight runs.
ForkData decodeForkData(const std::uint8_t* p)
{
    ForkData f;
    f.logicalSize = getU64(p);
    f.clumpSize = getU32(p + 8);
    f.totalBlocks = getU32(p + 12);
    f.extents = decodeExtentRecord(p + 16);
    return f;
}

void encodeForkData(std::uint8_t* p, const ForkData& fork)
{
    putU64(p, fork.logicalSize);
    putU32(p + 8, fork.clumpSize);
    putU32(p + 12, fork.totalBlocks);
    encodeExtentRecord(p + 16, fork.extents);
}

// Needs 512 readable bytes. The signature and version are decoded like any other field and not
// judged here, so a caller must test them before relying on the rest.
VolumeHeader decodeVolumeHeader(const std::uint8_t* p)
{
    VolumeHeader h;
    h.signature = getU16(p);
    h.version = getU16(p + 2);
    h.attributes = getU32(p + 4);
    h.lastMountedVersion = getU32(p + 8);
    h.journalInfoBlock = getU32(p + 12);
    h.createDate = getU32(p + 16);
    h.modifyDate = getU32(p + 20);
    h.backupDate = getU32(p + 24);
    h.checkedDate = getU32(p + 28);
    h.fileCount = getU32(p + 32);
    h.folderCount = getU32(p + 36);
    h.blockSize = getU32(p + 40);
    h.totalBlocks = getU32(p + 44);
    h.freeBlocks = getU32(p + 48);
    h.nextAllocation = getU32(p + 52);
    h.rsrcClumpSize = getU32(p + 56);
    h.dataClumpSize = getU32(p + 60);
    h.nextCatalogID = getU32(p + 64);
    h.writeCount = getU32(p + 68);
    h.encodingsBitmap = getU64(p + 72);
    std::memcpy(h.finderInfo.data(), p + 80, 32);
    // The five forks are 80 bytes apart, and the last one, at 432, ends exactly at 512, the
    // header's size.
    h.allocationFile = decodeForkData(p + 112);
    h.extentsFile = decodeForkData(p + 192);
    h.catalogFile = decodeForkData(p + 272);
    h.attributesFile = decodeForkData(p + 352);
    h.startupFile = decodeForkData(p + 432);
    return h;
}

void encodeVolumeHeader(std::uint8_t* p, const VolumeHeader& h)
{
    std::memset(p, 0, kVolumeHeaderSize);
    putU16(p, h.signature);
    putU16(p + 2, h.version);
    putU32(p + 4, h.attributes);
    putU32(p + 8, h.lastMountedVersion);
    putU32(p + 12, h.journalInfoBlock);
    putU32(p + 16, h.createDate);
    putU32(p + 20, h.modifyDate);
    putU32(p + 24, h.backupDate);
    putU32(p + 28, h.checkedDate);
    putU32(p + 32, h.fileCount);
    putU32(p + 36, h.folderCount);
    putU32(p + 40, h.blockSize);
    putU32(p + 44, h.totalBlocks);
    putU32(p + 48, h.freeBlocks);
    putU32(p + 52, h.nextAllocation);
    putU32(p + 56, h.rsrcClumpSize);
    putU32(p + 60, h.dataClumpSize);
    putU32(p + 64, h.nextCatalogID);
    putU32(p + 68, h.writeCount);
    putU64(p + 72, h.encodingsBitmap);
    std::memcpy(p + 80, h.finderInfo.data(), 32);
    encodeForkData(p + 112, h.allocationFile);
    encodeForkData(p + 192, h.extentsFile);
    encodeForkData(p + 272, h.catalogFile);
    encodeForkData(p + 352, h.attributesFile);
    encodeForkData(p + 432, h.startupFile);
}

// Succeeds for any block carrying the HFS signature, whether or not a volume is embedded in it.
// The caller has to look at embeddedSignature before using the embedded start and count.
std::optional<WrapperInfo> decodeWrapper(std::span<const std::uint8_t> mdb)
{
    // 130 is where the last field read ends: two bytes at offset 128. Testing the size first keeps
    // the signature read inside the span.
    if (mdb.size() < 130 || getU16(mdb.data()) != kSignatureHFS)
        return std::nullopt;
    WrapperInfo w;
    w.allocationBlockSize = getU32(mdb.data() + 20);
    w.firstAllocationBlock = getU16(mdb.data() + 28);
    w.embeddedSignature = getU16(mdb.data() + 124);
    w.embeddedStartBlock = getU16(mdb.data() + 126);
    w.embeddedBlockCount = getU16(mdb.data() + 128);
    return w;
}

// Expects the start of the header record, not of the node that holds it. Bytes 30 and 31 and
// everything from 42 on are not kept in the struct.
BTreeHeader decodeBTreeHeader(const std::uint8_t* p)
{
    BTreeHeader h;
    h.treeDepth = getU16(p);
    h.rootNode = getU32(p + 2);
    h.leafRecords = getU32(p + 6);
    h.firstLeafNode = getU32(p + 10);
    h.lastLeafNode = getU32(p + 14);
    h.nodeSize = getU16(p + 18);
    h.maxKeyLength = getU16(p + 20);
    h.totalNodes = getU32(p + 22);
    h.freeNodes = getU32(p + 26);
    h.clumpSize = getU32(p + 32);
    h.btreeType = p[36];
    h.keyCompareType = p[37];
    h.attributes = getU32(p + 38);
    return h;
}

void encodeBTreeHeader(std::uint8_t* p, const BTreeHeader& h)
{
    // Clears the whole 106-byte record, so the bytes the struct does not carry (30, 31 and 42 to
    // 105) end up zero even if the buffer held an older header.
    std::memset(p, 0, kHeaderRecordSize);
    putU16(p, h.treeDepth);
    putU32(p + 2, h.rootNode);
    putU32(p + 6, h.leafRecords);
    putU32(p + 10, h.firstLeafNode);
    putU32(p + 14, h.lastLeafNode);
    putU16(p + 18, h.nodeSize);
    putU16(p + 20, h.maxKeyLength);
    putU32(p + 22, h.totalNodes);
    putU32(p + 26, h.freeNodes);
    putU32(p + 32, h.clumpSize);
    p[36] = h.btreeType;
    p[37] = h.keyCompareType;
    putU32(p + 38, h.attributes);
}

// Splits a node using the offset table at its end, and copies each record out, so the result does
// not depend on the input buffer. One bad offset rejects the whole node, and no partial result is
// returned.
std::optional<Node> decodeNode(std::span<const std::uint8_t> bytes)
{
    const std::size_t size = bytes.size();
    // The upper limit matches the 16-bit offsets: in a 65536-byte node even the free space's
    // offset is at most 65534, because the table takes at least the last two bytes.
    if (size < 512 || size > 65536)
        return std::nullopt;
    const std::uint8_t* p = bytes.data();
    Node node;
    node.descriptor.fLink = getU32(p);
    node.descriptor.bLink = getU32(p + 4);
    // The kind is a signed byte: 0xFF on disk is -1, a leaf. It is range-checked before the cast,
    // so node.descriptor.kind only ever holds a named NodeKind.
    const auto kind = static_cast<std::int8_t>(p[8]);
    if (kind < -1 || kind > 2)
        return std::nullopt;
    node.descriptor.kind = static_cast<NodeKind>(kind);
    node.descriptor.height = p[9];
    node.descriptor.numRecords = getU16(p + 10);
    const std::size_t count = node.descriptor.numRecords;
    // The offsets (one per record plus the free space's) sit at the node's end, growing downwards.
    if (kNodeDescriptorSize + 2 * (count + 1) > size)
        return std::nullopt;
    // The check above has shown that the table fits, so this subtraction cannot wrap. With 512
    // bytes and two records, the three offsets lie at 510, 508 and 506, and no record may reach
    // past 506.
    const std::size_t offsetsStart = size - 2 * (count + 1);
    std::size_t previous = kNodeDescriptorSize;
    std::vector<std::size_t> offsets(count + 1);
    for (std::size_t i = 0; i <= count; ++i) {
        const std::size_t offset = getU16(p + size - 2 * (i + 1));
        // Equal neighbouring offsets pass and give an empty record; only a step backwards is
        // refused. Together with the upper bound this ensures that each pair of offsets forms a
        // valid range for the copy below.
        if (offset < previous || offset > offsetsStart || (offset & 1))
            return std::nullopt;
        // The first record must start right after the 14-byte descriptor, with no gap.
        if (i == 0 && offset != kNodeDescriptorSize)
            return std::nullopt;
        offsets[i] = previous = offset;
    }
    node.records.reserve(count);
    // Record i ends where the next offset begins. The extra entry, the free space's offset, closes
    // the last record, which is why the table has count + 1 entries.
    for (std::size_t i = 0; i < count; ++i)
        node.records.emplace_back(p + offsets[i], p + offsets[i + 1]);
    return node;
}

std::size_t encodedNodeSize(const Node& node)
{
    std::size_t total = kNodeDescriptorSize + 2 * (node.records.size() + 1);
    for (const auto& r : node.records)
        total += r.size();
    return total;
}

// Lays the records out back to back after the descriptor and fills the offset table from the end
// of the buffer backwards. Records should have even lengths: an odd one puts the next offset on an
// odd byte, which decodeNode refuses.
bool encodeNode(const Node& node, std::span<std::uint8_t> out)
{
    const std::size_t size = out.size();
    // Both tests come before the first write, so on failure the output buffer is unchanged.
    if (encodedNodeSize(node) > size || node.records.size() > 0xFFFF)
        return false;
    std::uint8_t* p = out.data();
    // The gap between the last record and the offset table is not written again, so this leaves
    // the free space zeroed.
    std::memset(p, 0, size);
    putU32(p, node.descriptor.fLink);
    putU32(p + 4, node.descriptor.bLink);
    p[8] = static_cast<std::uint8_t>(node.descriptor.kind);
    p[9] = node.descriptor.height;
    // The count comes from the records themselves; descriptor.numRecords is ignored, so callers
    // that add or remove records need not update it.
    putU16(p + 10, static_cast<std::uint16_t>(node.records.size()));
    std::size_t offset = kNodeDescriptorSize;
    for (std::size_t i = 0; i < node.records.size(); ++i) {
        putU16(p + size - 2 * (i + 1), static_cast<std::uint16_t>(offset));
        if (!node.records[i].empty()) // an empty record's data() may be null, which memcpy must not get
            std::memcpy(p + offset, node.records[i].data(), node.records[i].size());
        offset += node.records[i].size();
    }
    // One more offset marks where free space starts. Records of 20 and 30 bytes give the offsets
    // 14, 34 and 64.
    putU16(p + size - 2 * (node.records.size() + 1), static_cast<std::uint16_t>(offset));
    return true;
}

std::optional<std::size_t> keySize(std::span<const std::uint8_t> record)
{
    if (record.size() < 2)
        return std::nullopt;
    // The length field does not count its own two bytes, so a stored 10 means a key of 12. The sum
    // is made in size_t, where 65535 + 2 does not wrap.
    const std::size_t total = 2 + std::size_t(getU16(record.data()));
    if (total > record.size())
        return std::nullopt;
    return total;
}

// The stored key length leaves out its own two bytes: a five-unit name gives 18 bytes with 16 in
// the length field. Names are expected to be within kMaxNameLength, as decodeCatalogKey refuses
// longer ones; at 255 units the field reaches 516, kCatalogMaxKeyLength.
Bytes encodeCatalogKey(const CatalogKey& key)
{
    Bytes b(8 + 2 * key.name.size());
    putU16(b.data(), static_cast<std::uint16_t>(6 + 2 * key.name.size()));
    putU32(b.data() + 2, key.parentID);
    putU16(b.data() + 6, static_cast<std::uint16_t>(key.name.size()));
    for (std::size_t i = 0; i < key.name.size(); ++i)
        putU16(b.data() + 8 + 2 * i, key.name[i]);
    return b;
}

std::optional<CatalogKey> decodeCatalogKey(std::span<const std::uint8_t> record)
{
    auto size = keySize(record);
    // Eight bytes cover the length field, the parent ID and the name's unit count, so the two
    // reads below stay inside the key.
    if (!size || *size < 8)
        return std::nullopt;
    CatalogKey key;
    key.parentID = getU32(record.data() + 2);
    const std::size_t length = getU16(record.data() + 6);
    // The name must fit within the key, not merely within the record, or it would take in bytes of
    // the record's data. A key longer than its name needs is accepted and the surplus ignored.
    if (length > kMaxNameLength || 8 + 2 * length > *size)
        return std::nullopt;
    key.name.resize(length);
    for (std::size_t i = 0; i < length; ++i)
        key.name[i] = getU16(record.data() + 8 + 2 * i);
    return key;
}

namespace {

// Writes only the shared fields up to byte 84. The record type at 0 and the four bytes at 4 are
// left to the caller, which must pass a zeroed buffer, since whatever it does not fill goes to
// disk as it stands.
void encodeCommon(std::uint8_t* p, const CatalogCommon& c)
{
    putU16(p + 2, c.flags);
    putU32(p + 8, c.id);
    putU32(p + 12, c.createDate);
    putU32(p + 16, c.contentModDate);
    putU32(p + 20, c.attributeModDate);
    putU32(p + 24, c.accessDate);
    putU32(p + 28, c.backupDate);
    putU32(p + 32, c.bsd.ownerID);
    putU32(p + 36, c.bsd.groupID);
    p[40] = c.bsd.adminFlags;
    p[41] = c.bsd.ownerFlags;
    putU16(p + 42, c.bsd.fileMode);
    putU32(p + 44, c.bsd.special);
    std::memcpy(p + 48, c.userInfo.data(), 16);
    std::memcpy(p + 64, c.finderInfo.data(), 16);
    putU32(p + 80, c.textEncoding);
}

void decodeCommon(const std::uint8_t* p, CatalogCommon& c)
{
    c.flags = getU16(p + 2);
    c.id = getU32(p + 8);
    c.createDate = getU32(p + 12);
    c.contentModDate = getU32(p + 16);
    c.attributeModDate = getU32(p + 20);
    c.accessDate = getU32(p + 24);
    c.backupDate = getU32(p + 28);
    c.bsd.ownerID = getU32(p + 32);
    c.bsd.groupID = getU32(p + 36);
    c.bsd.adminFlags = p[40];
    c.bsd.ownerFlags = p[41];
    c.bsd.fileMode = getU16(p + 42);
    c.bsd.special = getU32(p + 44);
    std::memcpy(c.userInfo.data(), p + 48, 16);
    std::memcpy(c.finderInfo.data(), p + 64, 16);
    c.textEncoding = getU32(p + 80);
}

} // namespace

Bytes encodeFolderRecord(const FolderRecord& r)
{
    Bytes b(kFolderRecordSize, 0);
    putU16(b.data(), kFolderRecord);
    // Valence and folder count fit around the shared block, at 4 and 84. A file record has no
    // value for either place, and there they stay zero.
    encodeCommon(b.data(), r);
    putU32(b.data() + 4, r.valence);
    putU32(b.data() + 84, r.folderCount);
    return b;
}

Bytes encodeFileRecord(const FileRecord& r)
{
    Bytes b(kFileRecordSize, 0);
    putU16(b.data(), kFileRecord);
    encodeCommon(b.data(), r);
    encodeForkData(b.data() + 88, r.dataFork);
    encodeForkData(b.data() + 168, r.resourceFork);
    return b;
}

// Serves both thread kinds, with r.type choosing which. The size follows the name: five units make
// 20 bytes, ten of them fixed.
Bytes encodeThreadRecord(const ThreadRecord& r)
{
    Bytes b(10 + 2 * r.name.size(), 0);
    putU16(b.data(), static_cast<std::uint16_t>(r.type));
    putU32(b.data() + 4, r.parentID);
    putU16(b.data() + 8, static_cast<std::uint16_t>(r.name.size()));
    for (std::size_t i = 0; i < r.name.size(); ++i)
        putU16(b.data() + 10 + 2 * i, r.name[i]);
    return b;
}

// Expects the data after the key. The 0 for short input equals none of the record type constants,
// so the decoders' type comparisons reject it without a special case.
std::int16_t catalogRecordType(std::span<const std::uint8_t> data)
{
    if (data.size() < 2)
        return 0;
    return static_cast<std::int16_t>(getU16(data.data()));
}

std::optional<FolderRecord> decodeFolderRecord(std::span<const std::uint8_t> data)
{
    // Only a minimum size is required, so trailing bytes after the 88 are tolerated. The type test
    // keeps a longer file record from being read as a folder.
    if (data.size() < kFolderRecordSize || catalogRecordType(data) != kFolderRecord)
        return std::nullopt;
    FolderRecord r;
    decodeCommon(data.data(), r);
    r.valence = getU32(data.data() + 4);
    r.folderCount = getU32(data.data() + 84);
    return r;
}

std::optional<FileRecord> decodeFileRecord(std::span<const std::uint8_t> data)
{
    if (data.size() < kFileRecordSize || catalogRecordType(data) != kFileRecord)
        return std::nullopt;
    FileRecord r;
    decodeCommon(data.data(), r);
    r.dataFork = decodeForkData(data.data() + 88);
    r.resourceFork = decodeForkData(data.data() + 168);
    return r;
}

std::optional<ThreadRecord> decodeThreadRecord(std::span<const std::uint8_t> data)
{
    const auto type = catalogRecordType(data);
    if (data.size() < 10 || (type != kFolderThreadRecord && type != kFileThreadRecord))
        return std::nullopt;
    ThreadRecord r;
    r.type = type;
    r.parentID = getU32(data.data() + 4);
    const std::size_t length = getU16(data.data() + 8);
    // The length was read from disk, so it is checked against both the format's limit and the data
    // at hand before the name is resized and read.
    if (length > kMaxNameLength || 10 + 2 * length > data.size())
        return std::nullopt;
    r.name.resize(length);
    for (std::size_t i = 0; i < length; ++i)
        r.name[i] = getU16(data.data() + 10 + 2 * i);
    return r;
}

// The 12 bytes are the length field, holding 10, then the fork type, a zero byte at 3 that aligns
// the rest, the file ID and the start block.
Bytes encodeExtentKey(const ExtentKey& key)
{
    Bytes b(12, 0);
    putU16(b.data(), kExtentsKeyLength);
    b[2] = key.forkType;
    putU32(b.data() + 4, key.fileID);
    putU32(b.data() + 8, key.startBlock);
    return b;
}

std::optional<ExtentKey> decodeExtentKey(std::span<const std::uint8_t> record)
{
    auto size = keySize(record);
    if (!size || *size < 12)
        return std::nullopt;
    ExtentKey key;
    key.forkType = record[2];
    key.fileID = getU32(record.data() + 4);
    key.startBlock = getU32(record.data() + 8);
    return key;
}

// Orders by file, then fork, then start block, so one fork's records are adjacent and in block
// order, with the data fork (0x00) before the resource fork (0xFF). It compares rather than
// subtracts because a difference of unsigned 32-bit values can wrap and give the wrong sign.
int compareExtentKeys(const ExtentKey& a, const ExtentKey& b)
{
    if (a.fileID != b.fileID)
        return a.fileID < b.fileID ? -1 : 1;
    if (a.forkType != b.forkType)
        return a.forkType < b.forkType ? -1 : 1;
    if (a.startBlock != b.startBlock)
        return a.startBlock < b.startBlock ? -1 : 1;
    return 0;
}

Bytes encodeAttributeKey(const AttributeKey& key)
{
    // Caps the name at 127 units, and every size below uses this count instead of name.size(). At
    // the cap the length field is 12 + 254 = 266, which is kAttrMaxKeyLength.
    const std::size_t units = std::min(key.name.size(), kMaxAttrNameLength);
    Bytes out(2 + kAttrMinKeyLength + 2 * units, 0);
    putU16(out.data(), static_cast<std::uint16_t>(kAttrMinKeyLength + 2 * units));
    putU32(out.data() + 4, key.fileID);
    putU32(out.data() + 8, key.startBlock);
    putU16(out.data() + 12, static_cast<std::uint16_t>(units));
    for (std::size_t i = 0; i < units; ++i)
        putU16(out.data() + 14 + 2 * i, key.name[i]);
    return out;
}

std::optional<AttributeKey> decodeAttributeKey(std::span<const std::uint8_t> record)
{
    auto size = keySize(record);
    if (!size || *size < 2 + kAttrMinKeyLength)
        return std::nullopt;
    const std::size_t units = getU16(record.data() + 12);
    // The 14 fixed bytes plus the name have to lie within the key's own length, so a wrong unit
    // count cannot pull the attribute's data into the name.
    if (units > kMaxAttrNameLength || 14 + 2 * units > *size)
        return std::nullopt;
    AttributeKey key;
    key.fileID = getU32(record.data() + 4);
    key.startBlock = getU32(record.data() + 8);
    key.name.resize(units);
    for (std::size_t i = 0; i < units; ++i)
        key.name[i] = static_cast<char16_t>(getU16(record.data() + 14 + 2 * i));
    return key;
}

int compareAttributeKeys(const AttributeKey& a, const AttributeKey& b)
{
    if (a.fileID != b.fileID)
        return a.fileID < b.fileID ? -1 : 1;
    // Names are compared unit by unit without case folding, and only the sign of the result is
    // used. Placing them before the start block keeps the records of one attribute together.
    if (const int names = a.name.compare(b.name); names != 0)
        return names < 0 ? -1 : 1;
    if (a.startBlock != b.startBlock)
        return a.startBlock < b.startBlock ? -1 : 1;
    return 0;
}

Bytes encodeInlineAttribute(std::span<const std::uint8_t> value)
{
    // The pad byte keeps the record even, as node offsets require, while the size field stores the
    // true length. A 5-byte value takes 16 + 5 + 1 = 22 bytes and records 5, so decoding drops the
    // pad.
    Bytes out(kAttrInlineHeaderSize + value.size() + (value.size() & 1), 0);
    putU32(out.data(), kAttrInlineData);
    putU32(out.data() + 12, static_cast<std::uint32_t>(value.size()));
    std::copy(value.begin(), value.end(), out.begin() + kAttrInlineHeaderSize);
    return out;
}

std::uint32_t attributeRecordType(std::span<const std::uint8_t> data) { return data.size() < 4 ? 0 : getU32(data.data()); }

std::optional<Bytes> decodeInlineAttribute(std::span<const std::uint8_t> data)
{
    if (data.size() < kAttrInlineHeaderSize || getU32(data.data()) != kAttrInlineData)
        return std::nullopt;
    const std::uint32_t size = getU32(data.data() + 12);
    // Subtracting from the data size, already known to be at least 16, avoids adding to a length
    // read from disk, a sum that could wrap where size_t is 32 bits.
    if (size > data.size() - kAttrInlineHeaderSize)
        return std::nullopt;
    return Bytes(data.begin() + kAttrInlineHeaderSize, data.begin() + kAttrInlineHeaderSize + size);
}

std::optional<ExtentRecord> decodeAttributeExtents(std::span<const std::uint8_t> data)
{
    // A fork record: type, reserved, then a fork's data (size, clump, blocks, then its extents); an
    // extents record: type, reserved, then the extents.
    const std::uint32_t type = attributeRecordType(data);
    // Only the extents are returned, so the fork's logical size is lost to the caller here. This
    // kind needs 88 bytes and the extents kind below 72; data too short for its type falls through
    // to nullopt.
    if (type == kAttrForkData && data.size() >= 8 + kForkDataSize)
        return decodeForkData(data.data() + 8).extents;
    if (type == kAttrExtents && data.size() >= 8 + kExtentRecordSize)
        return decodeExtentRecord(data.data() + 8);
    return std::nullopt;
}

} // namespace qsx::hfs
