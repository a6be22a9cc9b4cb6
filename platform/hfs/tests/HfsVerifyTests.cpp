/*
 * Damages one structure at a time in a copy of a sound volume and expects verify to report at
 * least one problem for it. A 16 MiB volume in memory is formatted, filled and itself checked
 * first, since a report on a damaged copy proves nothing if the original already fails. Offsets
 * are read once from that original and hold in every copy because the bytes are the same. A device
 * that was never formatted must yield exactly one problem saying that it does not open.
 */
#include "platform/hfs/HfsFormat.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/tests/HfsTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace qsx::hfs {
namespace {

using testing::MemoryDevice;

// Where the structures of a freshly formatted volume lie (each tree in one extent).
struct Layout {
    std::uint32_t blockSize;
    std::size_t bitmap, extents, catalog;
    std::uint32_t catalogNodeSize;
};

// The volume header sits at byte 1024 and gives each structure's first block, which times the
// block size is its byte offset. The catalog offset must be known before the node size, which is
// read from the catalog's own header node: 14 bytes of node descriptor, then 18 into the header
// record, makes 32.
Layout layoutOf(MemoryDevice& device)
{
    const auto& b = device.bytes();
    Layout l;
    l.blockSize = getU32(&b[1024 + 40]);
    l.bitmap = std::size_t(getU32(&b[1024 + 128])) * l.blockSize;
    l.extents = std::size_t(getU32(&b[1024 + 208])) * l.blockSize;
    l.catalog = std::size_t(getU32(&b[1024 + 288])) * l.blockSize;
    l.catalogNodeSize = getU16(&b[l.catalog + 32]);
    return l;
}

// Record offsets are stored backwards from the end of the node, two bytes each: record 0 uses the
// last two bytes, record 1 the two before them.
std::uint8_t* record(std::uint8_t* node, std::size_t nodeSize, std::size_t index)
{
    return node + getU16(node + nodeSize - 2 * (index + 1));
}

// A volume whose catalog has several leaves and index nodes, and files with blocks.
void populate(MemoryDevice& device)
{
    ASSERT_TRUE(format(device).ok());
    auto opened = Volume::open(device, true);
    ASSERT_TRUE(opened.ok());
    auto folder = (*opened)->createFolder(kRootFolderID, "folder", 0755, 0, 0);
    ASSERT_TRUE(folder.ok());
    for (int i = 0; i < 200; ++i) {
        // The 100 extra characters make long keys that spread the records over several leaves. The
        // broken chain case needs this: zeroing the first leaf's forward link changes nothing when
        // there is no second leaf.
        auto f = (*opened)->createFile(folder->id, "file " + std::to_string(i) + std::string(100, 'x'), 0644, 0, 0);
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE((*opened)->write(f->id, 0, "data", 4).ok());
    }
}

TEST(HfsVerify, AcceptsASoundVolumeAndFindsEachKindOfDamage)
{
    MemoryDevice pristine(16 << 20);
    populate(pristine);
    ASSERT_EQ(verify(pristine), std::vector<std::string> {});
    const Layout l = layoutOf(pristine);
    const std::size_t ns = l.catalogNodeSize;

    auto leaf = [&](MemoryDevice& d) {
        const std::uint32_t first = getU32(&d.bytes()[l.catalog + 24]);
        return &d.bytes()[l.catalog + std::size_t(first) * ns];
    };
    // Bitmap bits run from the top of each byte, so block 3000 is mask 0x80 in byte 375. Within a
    // record the key length takes two bytes and the parent ID follows, hence the + 2 in the key
    // cases.
    const struct {
        const char* damage;
        std::function<void(MemoryDevice&)> apply;
    } cases[] = {
        { "a free block marked used", [&](MemoryDevice& d) { d.bytes()[l.bitmap + 3000 / 8] |= 0x80 >> (3000 % 8); } },
        { "a catalog block marked free",
            [&](MemoryDevice& d) {
                const std::uint32_t b = static_cast<std::uint32_t>(l.catalog / l.blockSize);
                d.bytes()[l.bitmap + b / 8] &= ~(0x80 >> (b % 8));
            } },
        { "the free block count", [&](MemoryDevice& d) { putU32(&d.bytes()[1024 + 48], getU32(&d.bytes()[1024 + 48]) + 1); } },
        { "the file count", [&](MemoryDevice& d) { putU32(&d.bytes()[1024 + 32], 7); } },
        { "a key out of order", [&](MemoryDevice& d) { putU32(record(leaf(d), ns, 1) + 2, 0x7FFFFFFF); } },
        { "a key length past its name", [&](MemoryDevice& d) { putU16(record(leaf(d), ns, 0), getU16(record(leaf(d), ns, 0)) + 2); } },
        { "the root's item count",
            [&](MemoryDevice& d) {
                std::uint8_t* r = record(leaf(d), ns, 0); // the root folder: parent 1 sorts first
                // Skipping the length field and the key reaches the folder's data, whose item
                // count is at 4. populate puts one folder in the root, so 5 is wrong.
                putU32(r + 2 + getU16(r) + 4, 5);
            } },
        { "a broken leaf chain", [&](MemoryDevice& d) { putU32(leaf(d), 0); } },
        { "a node kind", [&](MemoryDevice& d) { leaf(d)[8] = 0; } },
        { "the leaf record count", [&](MemoryDevice& d) { putU32(&d.bytes()[l.catalog + 20], 3); } },
        { "a catalog node marked free in the map",
            [&](MemoryDevice& d) {
                std::uint8_t* map = record(&d.bytes()[l.catalog], ns, 2);
                // Node 0 is bit 0x80 and node 1 is bit 0x40, which 0xBF clears.
                map[0] &= 0xBF; // node 1
            } },
        { "the alternate header", [&](MemoryDevice& d) { putU32(&d.bytes()[d.size() - 1024 + 44], 5); } },
        { "a signature", [&](MemoryDevice& d) { d.bytes()[1024] = 'X'; } },
        { "a record offset past the node", [&](MemoryDevice& d) { putU16(leaf(d) + ns - 4, static_cast<std::uint16_t>(ns)); } },
    };
    for (const auto& c : cases) {
        MemoryDevice damaged(pristine.size());
        damaged.bytes() = pristine.bytes();
        c.apply(damaged);
        EXPECT_FALSE(verify(damaged).empty()) << c.damage;
    }
}

TEST(HfsVerify, AVolumeThatDoesNotOpenIsReportedNotCrashedOn)
{
    MemoryDevice device(1 << 20);
    const auto problems = verify(device);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("does not open"), std::string::npos);
}

} // namespace
} // namespace qsx::hfs
