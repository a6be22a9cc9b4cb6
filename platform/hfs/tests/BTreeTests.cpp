/*
 * Tests the B-tree alone over an in-memory store, inside volumes on an in-memory device, and as
 * single encoded nodes. The tree tests create a tree in the store, open it, change it, then
 * compare a full walk and the header's counts with keys the test kept itself. The volume tests
 * drive the catalog or a file through volume calls, then check the resulting tree through raw
 * device bytes, verify or the volume's opened internals.
 */
#include "platform/core/Errors.h"
#include "platform/hfs/HfsBTree.h"
#include "platform/hfs/HfsFormat.h"
#include "platform/hfs/HfsUnicode.h"
#include "platform/hfs/HfsVolumeImpl.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/tests/HfsTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

namespace qsx::hfs {
namespace {

using testing::MemoryDevice;

// A tree's file in memory that grows on demand, up to a limit.
class MemoryStore final : public BTreeStore {
public:
    MemoryStore(std::uint32_t nodeSize, std::uint32_t nodes, std::uint32_t limit)
        : m_nodeSize(nodeSize)
        , m_limit(limit)
        , m_bytes(std::size_t(nodeSize) * nodes, 0)
    {
    }
    // The node's position is worked out from the span's length, not from m_nodeSize, so the caller
    // has to pass a whole node: node 3 into a 512-byte span copies bytes 1536 to 2047.
    Result<void> readNode(std::uint32_t node, std::span<std::uint8_t> out) override
    {
        if ((node + 1) * std::size_t(out.size()) > m_bytes.size())
            return posixError(DarwinErrno::kEIO);
        std::memcpy(out.data(), m_bytes.data() + std::size_t(node) * out.size(), out.size());
        return {};
    }
    Result<void> writeNode(std::uint32_t node, std::span<const std::uint8_t> bytes) override
    {
        if ((node + 1) * std::size_t(bytes.size()) > m_bytes.size())
            return posixError(DarwinErrno::kEIO);
        std::memcpy(m_bytes.data() + std::size_t(node) * bytes.size(), bytes.data(), bytes.size());
        return {};
    }
    // The argument is the new total, not the number to add. It is compared with the limit before
    // anything changes, so a refusal leaves the file as it was. Added nodes read as zeros.
    Result<std::uint32_t> extend(std::uint32_t nodes) override
    {
        if (nodes > m_limit)
            return posixError(DarwinErrno::kENOSPC);
        m_bytes.resize(std::size_t(nodes) * m_nodeSize, 0);
        return nodes;
    }

private:
    std::uint32_t m_nodeSize;
    std::uint32_t m_limit;
    std::vector<std::uint8_t> m_bytes;
};

Bytes extentRecord(std::uint32_t file, std::uint32_t start)
{
    // The key fills the first 12 bytes, a two-byte length and ten bytes of fields, so the record's
    // data starts at offset 12.
    Bytes r = encodeExtentKey({ kDataFork, file, start });
    r.resize(12 + kExtentRecordSize, 0);
    putU32(r.data() + 12, file ^ start); // contents to check on the way back
    return r;
}

int compareExtents(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    return compareExtentKeys(*decodeExtentKey(a), *decodeExtentKey(b));
}

TEST(BTree, GrowsPastItsHeaderMapAndShrinksBackToNothing)
{
    // 512-byte nodes: the header node maps 2048 nodes, so thousands of records need map nodes.
    MemoryStore store(512, 4, 100000);
    BTreeHeader header;
    header.nodeSize = 512;
    header.maxKeyLength = kExtentsKeyLength;
    header.clumpSize = 512 * 64;
    header.attributes = kBTBigKeysMask;
    ASSERT_TRUE(BTree::create(store, header, 4, {}).ok());
    auto opened = BTree::open(store, compareExtents);
    ASSERT_TRUE(opened.ok());
    auto& tree = **opened;

    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
    // 7919 % 1000 is 919, which shares no factor with 1000, so the 100 values of f give 100
    // different file numbers (f = 1 gives 935). With 100 starts each, that makes 10,000 distinct
    // keys.
    for (std::uint32_t f = 1; f <= 100; ++f)
        for (std::uint32_t s = 0; s < 100; ++s)
            keys.emplace_back(f * 7919 % 1000 + 16, s * 13);
    std::mt19937 random(1);
    std::shuffle(keys.begin(), keys.end(), random);
    for (const auto& [f, s] : keys)
        ASSERT_TRUE(tree.insert(extentRecord(f, s)).ok()) << f << "/" << s;
    EXPECT_TRUE(isPosixError(tree.insert(extentRecord(keys[0].first, keys[0].second)).error(), DarwinErrno::kEEXIST));
    EXPECT_GT(tree.header().totalNodes, 2048u);
    // Six records fit a 512-byte leaf (14 + 6 * 78 + 2 bytes, counting each record's offset) and
    // 27 entries fit an index node. So 10,000 records need at least 1,667 leaves, with 62, 3 and 1
    // index nodes above them: four levels.
    EXPECT_GE(tree.header().treeDepth, 4u);
    EXPECT_EQ(tree.header().leafRecords, keys.size());
    auto head = tree.node(0);
    ASSERT_TRUE(head.ok());
    EXPECT_NE((*head)->descriptor.fLink, 0u) << "a map node follows the header node";

    // A reopened tree (a fresh cache) finds every record, in order.
    auto again = BTree::open(store, compareExtents);
    ASSERT_TRUE(again.ok());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> walked;
    ASSERT_TRUE((*again)->forEachFrom(encodeExtentKey({}), [&](std::span<const std::uint8_t> r) {
        auto k = decodeExtentKey(r);
        EXPECT_EQ(getU32(r.data() + 12), k->fileID ^ k->startBlock);
        walked.emplace_back(k->fileID, k->startBlock);
        return true;
    }).ok());
    auto sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(walked, sorted);
    for (std::size_t i = 0; i < keys.size(); i += 97) {
        auto found = (*again)->find(encodeExtentKey({ kDataFork, keys[i].first, keys[i].second }));
        ASSERT_TRUE(found.ok());
        EXPECT_TRUE(found->has_value());
    }

    // Remove in another order; the tree must stay searchable throughout and end empty.
    std::shuffle(keys.begin(), keys.end(), random);
    std::set<std::pair<std::uint32_t, std::uint32_t>> left(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(tree.remove(encodeExtentKey({ kDataFork, keys[i].first, keys[i].second })).ok());
        left.erase(keys[i]);
        // Counting after each 1,000 removals gives ten walks. The last one runs on an empty tree,
        // which has to succeed with a count of 0.
        if (i % 1000 == 999) {
            std::size_t count = 0;
            ASSERT_TRUE(tree.forEachFrom(encodeExtentKey({}), [&](std::span<const std::uint8_t>) { return ++count, true; }).ok());
            EXPECT_EQ(count, left.size());
        }
    }
    EXPECT_TRUE(isPosixError(tree.remove(encodeExtentKey({ kDataFork, keys[0].first, keys[0].second })).error(), DarwinErrno::kENOENT));
    EXPECT_EQ(tree.header().treeDepth, 0u);
    EXPECT_EQ(tree.header().leafRecords, 0u);
    // Removal returns nodes to the map without shortening the file, and the map node stays
    // allocated because it still describes the nodes past 2048.
    EXPECT_EQ(tree.header().freeNodes + 1 + 1, tree.header().totalNodes) << "only the header and one map node in use";
}

TEST(BTree, ATreeThatCannotGrowRefusesAnInsertAndStaysIntact)
{
    // The file starts at its limit of three nodes. One is the header, and splitting a root leaf
    // takes two leaves and a new root, so the first split lacks a node. With six records to a
    // leaf, that is the seventh insert.
    MemoryStore store(512, 3, 3);
    BTreeHeader header;
    header.nodeSize = 512;
    header.maxKeyLength = kExtentsKeyLength;
    header.clumpSize = 512;
    header.attributes = kBTBigKeysMask;
    ASSERT_TRUE(BTree::create(store, header, 3, {}).ok());
    auto opened = BTree::open(store, compareExtents);
    ASSERT_TRUE(opened.ok());
    auto& tree = **opened;
    std::uint32_t inserted = 0;
    // Only a refused insert ends the loop, and the counter moves on only after a success, so it
    // equals the number of records accepted.
    for (;; ++inserted) {
        auto r = tree.insert(extentRecord(20, inserted));
        if (!r) {
            EXPECT_TRUE(isPosixError(r.error(), DarwinErrno::kENOSPC));
            break;
        }
    }
    std::uint32_t count = 0;
    ASSERT_TRUE(tree.forEachFrom(encodeExtentKey({}), [&](std::span<const std::uint8_t>) { return ++count, true; }).ok());
    EXPECT_EQ(count, inserted);
    EXPECT_EQ(tree.header().leafRecords, inserted);
}

// Reads the device bytes, so it sees only what the volume has written. The volume header starts at
// 1024; its offset 40 holds the block size and 288 the first block of the catalog's first extent.
// The tree's header record follows the 14-byte node descriptor and opens with the depth.
std::uint16_t catalogDepth(MemoryDevice& device)
{
    const auto& b = device.bytes();
    const std::uint32_t blockSize = getU32(&b[1024 + 40]);
    const std::uint32_t start = getU32(&b[1024 + 288]);
    return getU16(&b[std::size_t(start) * blockSize + 14]);
}

TEST(BTree, ACatalogThreeIndexLevelsDeepFindsEveryItemAndShrinksToOneLevel)
{
    MemoryDevice device(64 << 20);
    FormatOptions options;
    options.catalogNodeSize = 4096;
    ASSERT_TRUE(format(device, options).ok());
    auto opened = Volume::open(device, true);
    ASSERT_TRUE(opened.ok());
    auto& volume = **opened;
    std::vector<std::pair<CatalogNodeID, std::string>> items;
    std::vector<CatalogNodeID> folders;
    for (int f = 0; f < 10; ++f) {
        auto folder = volume.createFolder(kRootFolderID, "folder " + std::to_string(f) + std::string(150, 'F'), 0755, 0, 0);
        ASSERT_TRUE(folder.ok());
        folders.push_back(folder->id);
    }
    for (int i = 0; i < 2500; ++i) {
        const CatalogNodeID parent = folders[i % folders.size()];
        // Long names keep the fan-out low: about 195 UTF-16 units make a key of nearly 400 bytes,
        // so a 4096-byte index node holds about ten entries and 2,500 files are enough for three
        // index levels.
        std::string name = std::to_string(i * 7) + " Élément " + std::string(180, char('a' + i % 26));
        auto file = volume.createFile(parent, name, 0644, 0, 0);
        ASSERT_TRUE(file.ok()) << i;
        items.emplace_back(parent, name);
    }
    EXPECT_GE(catalogDepth(device), 4) << "three index levels above the leaves";
    for (const auto& [parent, name] : items) {
        auto found = volume.lookup(parent, name);
        ASSERT_TRUE(found.ok()) << name;
    }
    std::size_t listed = 0;
    for (CatalogNodeID folder : folders) {
        auto entries = volume.list(folder);
        ASSERT_TRUE(entries.ok());
        listed += entries->size();
        EXPECT_TRUE(std::is_sorted(entries->begin(), entries->end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
            return compareCatalogRecords(true, encodeCatalogKey({ 0, hfsDecompose(a.name) }), encodeCatalogKey({ 0, hfsDecompose(b.name) })) < 0;
        }));
    }
    EXPECT_EQ(listed, items.size());
    EXPECT_EQ(verify(device), std::vector<std::string> {});

    for (const auto& [parent, name] : items)
        ASSERT_TRUE(volume.removeFile(parent, name).ok()) << name;
    for (int f = 0; f < 10; ++f)
        ASSERT_TRUE(volume.removeFolder(kRootFolderID, "folder " + std::to_string(f) + std::string(150, 'F')).ok());
    // The root folder's own records remain, so the catalog keeps one leaf as its root and ends at
    // depth 1, not at 0 like the emptied extents tree.
    EXPECT_EQ(catalogDepth(device), 1);
    EXPECT_EQ(verify(device), std::vector<std::string> {});
}

// Fills the volume with one-block files, then frees every other one: only one-block holes are left,
// so whatever grows next is cut into one-block extents.
void leaveOneBlockHoles(Volume& volume)
{
    const std::uint8_t block[4096] = {};
    int count = 0;
    for (;; ++count) {
        const std::string name = "fill" + std::to_string(count);
        auto file = volume.createFile(kRootFolderID, name, 0644, 0, 0);
        if (!file)
            break;
        // A file without its block would leave no hole when removed, so it is dropped here and the
        // count covers only files that own a block.
        if (!volume.write(file->id, 0, block, sizeof block)) {
            ASSERT_TRUE(volume.removeFile(kRootFolderID, name).ok());
            break;
        }
    }
    // With a count of 5, files 0, 2 and 4 go, while 1 and 3 stay to keep the holes apart.
    for (int i = 0; i < count; i += 2)
        ASSERT_TRUE(volume.removeFile(kRootFolderID, "fill" + std::to_string(i)).ok());
}

TEST(BTree, AFileOfTwentyExtentsUsesTheOverflowTreeAndReadsBackWhole)
{
    MemoryDevice device(2 << 20);
    ASSERT_TRUE(format(device).ok());
    std::vector<std::uint8_t> data(20 * 4096);
    // 4096 * 31 is a multiple of 256, so i * 31 alone would make all blocks identical. Adding i /
    // 4096 shifts each block by its number, so blocks read back in the wrong order show up.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
    CatalogNodeID id = 0;
    {
        auto opened = Volume::open(device, true);
        ASSERT_TRUE(opened.ok());
        auto& volume = **opened;
        ASSERT_NO_FATAL_FAILURE(leaveOneBlockHoles(volume));
        auto file = volume.createFile(kRootFolderID, "fragmented", 0644, 0, 0);
        ASSERT_TRUE(file.ok());
        id = file->id;
        auto written = volume.write(id, 0, data.data(), data.size());
        ASSERT_TRUE(written.ok());
    }
    auto opened = Volume::open(device, false);
    ASSERT_TRUE(opened.ok());
    auto extents = (*opened)->extents(id);
    ASSERT_TRUE(extents.ok());
    EXPECT_EQ(extents->size(), 20u);
    std::vector<std::uint8_t> back(data.size());
    auto n = (*opened)->read(id, 0, back.data(), back.size());
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, data.size());
    EXPECT_EQ(back, data);
    EXPECT_EQ(verify(device), std::vector<std::string> {});
    // The overflow records the driver reads: the file's, keyed by the fork blocks 8 and 16.
    auto impl = VolumeImpl::openImpl(device, false);
    ASSERT_TRUE(impl.ok());
    std::vector<std::uint32_t> starts;
    ASSERT_TRUE((*impl)->m_extents->forEachFrom(encodeExtentKey({ kDataFork, id, 0 }), [&](std::span<const std::uint8_t> r) {
        auto key = decodeExtentKey(r);
        if (key->fileID != id)
            return false;
        starts.push_back(key->startBlock);
        return true;
    }).ok());
    // The first eight extents sit in the file's catalog record. The other 12 need two overflow
    // records of up to eight each, covering fork blocks 8 to 15 and 16 to 19.
    EXPECT_EQ(starts, (std::vector<std::uint32_t> { 8, 16 }));
}

TEST(BTree, ACatalogFragmentedPastEightExtentsIsFoundThroughTheOverflowTree)
{
    MemoryDevice device(4 << 20);
    FormatOptions options;
    options.catalogNodeSize = 4096;
    ASSERT_TRUE(format(device, options).ok());
    std::vector<std::string> names;
    {
        auto opened = Volume::open(device, true);
        ASSERT_TRUE(opened.ok());
        auto& volume = **opened;
        // One-block holes everywhere, then enough items that the catalog must grow into them.
        ASSERT_NO_FATAL_FAILURE(leaveOneBlockHoles(volume));
        for (int i = 0; i < 600; ++i) {
            names.push_back("entry " + std::to_string(i) + std::string(100, 'e'));
            auto made = volume.createFolder(kRootFolderID, names.back(), 0755, 0, 0);
            ASSERT_TRUE(made.ok()) << i << ": " << made.error().code;
        }
    }
    auto impl = VolumeImpl::openImpl(device, false);
    ASSERT_TRUE(impl.ok());
    EXPECT_GT((*impl)->m_catalogExtents.size(), 8u);
    // With the header's eighth extent slot in use, the catalog's total block count at offset 284
    // has to exceed 8. With that slot empty, the check would ask only for a nonzero count.
    EXPECT_GT(getU32(&device.bytes()[1024 + 284]), (*impl)->m_header.catalogFile.extents[7].startBlock ? 8u : 0u);
    for (const auto& name : names)
        ASSERT_TRUE((*impl)->lookup(kRootFolderID, name).ok()) << name;
    EXPECT_EQ(verify(device), std::vector<std::string> {});
}

// A node encodes into its size and decodes back to the same records, whatever their lengths: a damaged
// node read from an image can hold records of no bytes, and it is written back as read.
TEST(BTree, ANodeDecodesBackToTheRecordsItWasEncodedFrom)
{
    const struct {
        const char* what;
        std::vector<Bytes> records;
    } cases[] = {
        { "no records", {} },
        { "one extent record", { extentRecord(16, 0) } },
        { "an empty record between two", { extentRecord(16, 0), Bytes {}, extentRecord(17, 8) } },
        { "only an empty record", { Bytes {} } },
    };
    for (const auto& c : cases) {
        Node node;
        node.descriptor.kind = NodeKind::Leaf;
        node.descriptor.height = 1;
        node.records = c.records;
        Bytes bytes(512);
        ASSERT_TRUE(encodeNode(node, bytes)) << c.what;
        auto back = decodeNode(bytes);
        ASSERT_TRUE(back) << c.what;
        // An empty record shows as two equal offsets: with 76-byte extent records, the third case
        // places its records at 14, 90 and 90, and free space at 166. Decoding has to keep the
        // middle one.
        EXPECT_EQ(back->records, c.records) << c.what;
        EXPECT_EQ(back->descriptor.numRecords, c.records.size()) << c.what;
    }
}

} // namespace
} // namespace qsx::hfs
