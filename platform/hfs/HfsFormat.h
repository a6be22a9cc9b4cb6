#pragma once
// The on-disk structures of HFS+ and HFSX, and their big-endian codecs. Every multi-byte value on disk
// is big-endian; these helpers are the only place that knows. Decoders take spans and never read past
// them: a structure that does not fit is reported as absent (std::nullopt), never read out of bounds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::hfs {

using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t getU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t getU32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t getU64(const std::uint8_t* p) { return (std::uint64_t(getU32(p)) << 32) | getU32(p + 4); }
inline void putU16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
inline void putU32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}
inline void putU64(std::uint8_t* p, std::uint64_t v)
{
    putU32(p, std::uint32_t(v >> 32));
    putU32(p + 4, std::uint32_t(v));
}

inline constexpr std::uint16_t kSignatureHFSPlus = 0x482B; // 'H+'
inline constexpr std::uint16_t kSignatureHFSX = 0x4858;    // 'HX'
inline constexpr std::uint16_t kSignatureHFS = 0x4244;     // 'BD', the wrapper's master directory block
inline constexpr std::uint64_t kVolumeHeaderOffset = 1024;
inline constexpr std::size_t kVolumeHeaderSize = 512;
// Seconds from 1904-01-01 (the format's epoch) to 1970-01-01.
inline constexpr std::int64_t kHfsEpochOffset = 2082844800;

inline constexpr std::uint32_t kVolumeUnmountedMask = 0x00000100;
inline constexpr std::uint32_t kVolumeJournaledMask = 0x00002000;
inline constexpr std::uint32_t kVolumeSoftwareLockMask = 0x00008000;
inline constexpr std::uint32_t kMountVersion = 0x31302E30; // '10.0': a volume without a journal

struct ExtentDescriptor {
    std::uint32_t startBlock = 0;
    std::uint32_t blockCount = 0;
};
using ExtentRecord = std::array<ExtentDescriptor, 8>;

struct ForkData {
    std::uint64_t logicalSize = 0;
    std::uint32_t clumpSize = 0;
    std::uint32_t totalBlocks = 0;
    ExtentRecord extents {};
};
inline constexpr std::size_t kForkDataSize = 80;
ForkData decodeForkData(const std::uint8_t* p);
void encodeForkData(std::uint8_t* p, const ForkData& fork);
ExtentRecord decodeExtentRecord(const std::uint8_t* p);
void encodeExtentRecord(std::uint8_t* p, const ExtentRecord& record);

struct VolumeHeader {
    std::uint16_t signature = kSignatureHFSPlus;
    std::uint16_t version = 4;
    std::uint32_t attributes = 0;
    std::uint32_t lastMountedVersion = kMountVersion;
    std::uint32_t journalInfoBlock = 0;
    std::uint32_t createDate = 0;
    std::uint32_t modifyDate = 0;
    std::uint32_t backupDate = 0;
    std::uint32_t checkedDate = 0;
    std::uint32_t fileCount = 0;
    std::uint32_t folderCount = 0;
    std::uint32_t blockSize = 0;
    std::uint32_t totalBlocks = 0;
    std::uint32_t freeBlocks = 0;
    std::uint32_t nextAllocation = 0;
    std::uint32_t rsrcClumpSize = 0;
    std::uint32_t dataClumpSize = 0;
    std::uint32_t nextCatalogID = 0;
    std::uint32_t writeCount = 0;
    std::uint64_t encodingsBitmap = 0;
    std::array<std::uint8_t, 32> finderInfo {};
    ForkData allocationFile;
    ForkData extentsFile;
    ForkData catalogFile;
    ForkData attributesFile;
    ForkData startupFile;
};
VolumeHeader decodeVolumeHeader(const std::uint8_t* p); // 512 bytes
void encodeVolumeHeader(std::uint8_t* p, const VolumeHeader& header);

// The fields of an HFS wrapper's master directory block that locate an embedded HFS+ volume.
struct WrapperInfo {
    std::uint32_t allocationBlockSize = 0;
    std::uint16_t firstAllocationBlock = 0; // in 512-byte sectors
    std::uint16_t embeddedSignature = 0;
    std::uint16_t embeddedStartBlock = 0;
    std::uint16_t embeddedBlockCount = 0;
};
std::optional<WrapperInfo> decodeWrapper(std::span<const std::uint8_t> mdb);

// ---- B-trees ------------------------------------------------------------------------------------

enum class NodeKind : std::int8_t { Leaf = -1, Index = 0, Header = 1, Map = 2 };
inline constexpr std::size_t kNodeDescriptorSize = 14;
inline constexpr std::size_t kHeaderRecordSize = 106;
inline constexpr std::size_t kUserDataRecordSize = 128;
inline constexpr std::uint32_t kBTBigKeysMask = 0x00000002;
inline constexpr std::uint32_t kBTVariableIndexKeysMask = 0x00000004;
inline constexpr std::uint8_t kCompareCaseFolding = 0xCF;
inline constexpr std::uint8_t kCompareBinary = 0xBC;

struct NodeDescriptor {
    std::uint32_t fLink = 0;
    std::uint32_t bLink = 0;
    NodeKind kind = NodeKind::Leaf;
    std::uint8_t height = 0;
    std::uint16_t numRecords = 0;
};

struct BTreeHeader {
    std::uint16_t treeDepth = 0;
    std::uint32_t rootNode = 0;
    std::uint32_t leafRecords = 0;
    std::uint32_t firstLeafNode = 0;
    std::uint32_t lastLeafNode = 0;
    std::uint16_t nodeSize = 0;
    std::uint16_t maxKeyLength = 0;
    std::uint32_t totalNodes = 0;
    std::uint32_t freeNodes = 0;
    std::uint32_t clumpSize = 0;
    std::uint8_t btreeType = 0;
    std::uint8_t keyCompareType = 0;
    std::uint32_t attributes = 0;
};
BTreeHeader decodeBTreeHeader(const std::uint8_t* p); // kHeaderRecordSize bytes
void encodeBTreeHeader(std::uint8_t* p, const BTreeHeader& header);

// A node split into its descriptor and its records (each record's bytes, key included). decodeNode
// refuses a node whose offsets are not increasing, not even, or outside the node.
struct Node {
    NodeDescriptor descriptor;
    std::vector<Bytes> records;
};
std::optional<Node> decodeNode(std::span<const std::uint8_t> bytes);
// The bytes a node's records take with their offsets and the descriptor.
std::size_t encodedNodeSize(const Node& node);
// Encodes into nodeSize bytes; false when the records do not fit.
bool encodeNode(const Node& node, std::span<std::uint8_t> out);

// A key's length on disk: its u16 length field plus the bytes it counts. nullopt when the record is
// too short to hold the key it announces.
std::optional<std::size_t> keySize(std::span<const std::uint8_t> record);

// ---- Catalog ------------------------------------------------------------------------------------

inline constexpr std::int16_t kFolderRecord = 1;
inline constexpr std::int16_t kFileRecord = 2;
inline constexpr std::int16_t kFolderThreadRecord = 3;
inline constexpr std::int16_t kFileThreadRecord = 4;
inline constexpr std::size_t kFolderRecordSize = 88;
inline constexpr std::size_t kFileRecordSize = 248;
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::uint16_t kCatalogMaxKeyLength = 516;
inline constexpr std::uint16_t kExtentsKeyLength = 10;

inline constexpr std::uint16_t kFileLockedMask = 0x0001;
inline constexpr std::uint16_t kThreadExistsMask = 0x0002;
inline constexpr std::uint16_t kHasFolderCountMask = 0x0010;

struct CatalogKey {
    std::uint32_t parentID = 0;
    std::u16string name;
};
Bytes encodeCatalogKey(const CatalogKey& key);
std::optional<CatalogKey> decodeCatalogKey(std::span<const std::uint8_t> record);

struct BsdInfo {
    std::uint32_t ownerID = 0;
    std::uint32_t groupID = 0;
    std::uint8_t adminFlags = 0;
    std::uint8_t ownerFlags = 0;
    std::uint16_t fileMode = 0;
    std::uint32_t special = 0;
};

// The fields folder and file records share, at the same offsets.
struct CatalogCommon {
    std::uint16_t flags = 0;
    std::uint32_t id = 0;
    std::uint32_t createDate = 0;
    std::uint32_t contentModDate = 0;
    std::uint32_t attributeModDate = 0;
    std::uint32_t accessDate = 0;
    std::uint32_t backupDate = 0;
    BsdInfo bsd;
    std::array<std::uint8_t, 16> userInfo {};
    std::array<std::uint8_t, 16> finderInfo {};
    std::uint32_t textEncoding = 0;
};

struct FolderRecord : CatalogCommon {
    std::uint32_t valence = 0;
    std::uint32_t folderCount = 0; // meaningful with kHasFolderCountMask
};
struct FileRecord : CatalogCommon {
    ForkData dataFork;
    ForkData resourceFork;
    std::uint32_t fileType() const { return (std::uint32_t(userInfo[0]) << 24) | (userInfo[1] << 16) | (userInfo[2] << 8) | userInfo[3]; }
};
struct ThreadRecord {
    std::int16_t type = kFolderThreadRecord;
    std::uint32_t parentID = 0;
    std::u16string name;
};

Bytes encodeFolderRecord(const FolderRecord& record);
Bytes encodeFileRecord(const FileRecord& record);
Bytes encodeThreadRecord(const ThreadRecord& record);
// The record type of a catalog record's data (after the key); 0 when there is none.
std::int16_t catalogRecordType(std::span<const std::uint8_t> data);
std::optional<FolderRecord> decodeFolderRecord(std::span<const std::uint8_t> data);
std::optional<FileRecord> decodeFileRecord(std::span<const std::uint8_t> data);
std::optional<ThreadRecord> decodeThreadRecord(std::span<const std::uint8_t> data);

// ---- Extents overflow ---------------------------------------------------------------------------

inline constexpr std::uint8_t kDataFork = 0x00;
inline constexpr std::uint8_t kResourceFork = 0xFF;
inline constexpr std::size_t kExtentRecordSize = 64;

struct ExtentKey {
    std::uint8_t forkType = kDataFork;
    std::uint32_t fileID = 0;
    std::uint32_t startBlock = 0; // the fork's block the record's first extent maps
};
Bytes encodeExtentKey(const ExtentKey& key);
std::optional<ExtentKey> decodeExtentKey(std::span<const std::uint8_t> record);
int compareExtentKeys(const ExtentKey& a, const ExtentKey& b);

// ---- Attributes ---------------------------------------------------------------------------------

// The attributes B-tree's records: a key (u16 key length, u16 pad, u32 file id, u32 start block, u16
// name length in units, the name as UTF-16 without decomposition), then the record. Only inline data
// records are written here; the fork and extents kinds a volume may hold for large values are decoded
// far enough to be recognised.
inline constexpr std::uint32_t kAttrInlineData = 0x10;
inline constexpr std::uint32_t kAttrForkData = 0x20;
inline constexpr std::uint32_t kAttrExtents = 0x30;
inline constexpr std::size_t kMaxAttrNameLength = 127;
inline constexpr std::uint16_t kAttrMaxKeyLength = 266;
inline constexpr std::uint16_t kAttrMinKeyLength = 12;
inline constexpr std::size_t kAttrInlineHeaderSize = 16; // record type, reserved, size
inline constexpr std::uint32_t kAttributesNodeSize = 8192;
// Catalog record flags that tell an item has records in the attributes B-tree, and one of them is its
// access-control list.
inline constexpr std::uint16_t kHasAttributesMask = 0x0004;
inline constexpr std::uint16_t kHasSecurityMask = 0x0008;
inline constexpr std::u16string_view kSecurityAttributeName = u"com.apple.system.Security";

struct AttributeKey {
    std::uint32_t fileID = 0;
    std::uint32_t startBlock = 0;
    std::u16string name;
};
Bytes encodeAttributeKey(const AttributeKey& key);
// nullopt when the record is shorter than its key, or the key's name does not fit its length.
std::optional<AttributeKey> decodeAttributeKey(std::span<const std::uint8_t> record);
// File id, then name as unsigned units (a prefix first), then start block.
int compareAttributeKeys(const AttributeKey& a, const AttributeKey& b);
// An inline data record (key excluded), padded to an even length.
Bytes encodeInlineAttribute(std::span<const std::uint8_t> value);
// The record type of an attribute record's data; 0 when there is none.
std::uint32_t attributeRecordType(std::span<const std::uint8_t> data);
// The value of an inline data record; nullopt when it is no such record or its size overruns it.
std::optional<Bytes> decodeInlineAttribute(std::span<const std::uint8_t> data);
// The extents an attribute's fork record (its first eight) or extents record holds; nullopt for any
// other record, or one too short.
std::optional<ExtentRecord> decodeAttributeExtents(std::span<const std::uint8_t> data);

// Catalog file type and creator of a symbolic link.
inline constexpr std::uint32_t kSymLinkFileType = 0x736C6E6B; // 'slnk'
inline constexpr std::uint32_t kSymLinkCreator = 0x72686170;  // 'rhap'

} // namespace qsx::hfs
