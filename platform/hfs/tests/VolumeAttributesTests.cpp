// Extended attributes on the volume: the bytes on disk as the format lays them out, the answers to
// every refusal, the attributes B-tree growing and shrinking with its items, the check finding and the
// repair mending what an interrupted change leaves, and 7-Zip reading a volume that has them.
#include "platform/core/Errors.h"
#include "platform/hfs/HfsVolumeImpl.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/tests/HfsTestSupport.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace qsx::hfs {
namespace {

using testing::MemoryDevice;

constexpr std::uint64_t kAttributesDeviceSize = 16 << 20;

std::vector<std::uint8_t> bytesOf(std::string_view text) { return { text.begin(), text.end() }; }

std::vector<std::uint8_t> filler(std::size_t size, int seed)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
}

bool failsWith(const Result<void>& r, DarwinErrno code) { return !r && isPosixError(r.error(), code); }

// The leaf records of a B-tree in the fork at `extent`, read from the device's bytes along the leaf
// chain the header node names, with the node layout written out here.
std::vector<std::vector<std::uint8_t>> leafRecords(MemoryDevice& device, std::uint64_t offset, std::size_t nodeSize)
{
    std::vector<std::vector<std::uint8_t>> records;
    const std::uint8_t* header = device.bytes().data() + offset;
    std::uint32_t node = getU32(header + 14 + 10); // the header record's first leaf
    for (int guard = 0; node != 0 && guard < 1000; ++guard) {
        const std::uint8_t* n = device.bytes().data() + offset + std::uint64_t(node) * nodeSize;
        EXPECT_EQ(static_cast<std::int8_t>(n[8]), -1) << "node " << node << " is no leaf";
        const std::uint16_t count = getU16(n + 10);
        for (std::uint16_t i = 0; i < count; ++i) {
            const std::uint16_t start = getU16(n + nodeSize - 2 * (i + 1));
            const std::uint16_t end = getU16(n + nodeSize - 2 * (i + 2));
            records.emplace_back(n + start, n + end);
        }
        node = getU32(n); // forward link
    }
    return records;
}

TEST(VolumeAttributes, TheBytesOnDiskAreTheFormatsLayout)
{
    MemoryDevice device(kAttributesDeviceSize);
    ASSERT_TRUE(format(device).ok());
    auto volume = Volume::open(device, true);
    ASSERT_TRUE(volume.ok());
    Volume& v = **volume;
    auto folder = v.createFolder(kRootFolderID, "Vault", 0755, 501, 20);
    ASSERT_TRUE(folder.ok());
    // A volume is formatted without an attributes file; the first attribute makes one.
    EXPECT_EQ(getU32(device.bytes().data() + 1024 + 352 + 12), 0u) << "attributes file's blocks";
    std::vector<std::uint8_t> info(32, 0);
    info[8] = 0x04; // the custom-icon flag, 0x0400 in the Finder flags
    info[31] = 0x5A;
    ASSERT_TRUE(v.setAttribute(folder->id, kFinderInfoAttributeName, info, AttributeSet::Either).ok());
    EXPECT_EQ(getU32(device.bytes().data() + 1024 + 352 + 12), 0u) << "Finder information is no B-tree record";
    ASSERT_TRUE(v.setAttribute(folder->id, "qsx.acl", bytesOf("!#acl 1\n"), AttributeSet::Create).ok());
    ASSERT_TRUE(v.flush().ok());

    // The volume header's attributes fork (at byte 352 of the header) and the tree's header node.
    const std::uint8_t* vh = device.bytes().data() + 1024;
    const std::uint32_t blockSize = getU32(vh + 40);
    ASSERT_GT(getU32(vh + 352 + 12), 0u);
    const std::uint64_t treeOffset = std::uint64_t(getU32(vh + 352 + 16)) * blockSize;
    const std::uint8_t* header = device.bytes().data() + treeOffset;
    EXPECT_EQ(header[8], 1) << "header node kind";
    EXPECT_EQ(getU16(header + 14 + 18), 8192) << "node size";
    EXPECT_EQ(getU16(header + 14 + 20), 266) << "maximum key length";
    EXPECT_EQ(header[14 + 36], 0) << "tree type";
    EXPECT_EQ(getU32(header + 14 + 38), 6u) << "big keys, variable index keys";
    EXPECT_EQ(getU32(header + 14 + 6), 1u) << "leaf records";

    // The one record: key length, pad, file id, start block, name length, name (UTF-16 big-endian);
    // then record type 0x10, eight reserved bytes, the size and the value, padded to an even length.
    const auto records = leafRecords(device, treeOffset, 8192);
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    const std::u16string name = u"qsx.acl";
    ASSERT_EQ(r.size(), 2 + 12 + 2 * name.size() + 16 + 8);
    EXPECT_EQ(getU16(r.data()), 12 + 2 * name.size());
    EXPECT_EQ(getU32(r.data() + 4), folder->id);
    EXPECT_EQ(getU32(r.data() + 8), 0u);
    EXPECT_EQ(getU16(r.data() + 12), name.size());
    for (std::size_t i = 0; i < name.size(); ++i)
        EXPECT_EQ(getU16(r.data() + 14 + 2 * i), name[i]);
    const std::uint8_t* data = r.data() + 14 + 2 * name.size();
    EXPECT_EQ(getU32(data), 0x10u);
    EXPECT_EQ(getU32(data + 12), 8u);
    EXPECT_EQ(std::string(data + 16, data + 24), "!#acl 1\n");

    // The folder's record: the attributes flag (0x0004) and the 32 bytes at offset 48 of its data.
    const std::uint64_t catalogOffset = std::uint64_t(getU32(vh + 272 + 16)) * blockSize;
    bool found = false;
    for (const auto& record :
        leafRecords(device, catalogOffset, getU16(device.bytes().data() + catalogOffset + 14 + 18))) {
        const std::size_t keyLength = 2 + getU16(record.data());
        const std::uint8_t* d = record.data() + keyLength;
        if (getU16(d) != 1 || getU32(d + 8) != folder->id)
            continue;
        found = true;
        EXPECT_EQ(getU16(d + 2) & 0x0004, 0x0004);
        EXPECT_EQ(std::vector<std::uint8_t>(d + 48, d + 80), info);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(verify(device), std::vector<std::string> {});
}

TEST(VolumeAttributes, EachRefusalHasItsErrorAndChangesNothing)
{
    MemoryDevice device(kAttributesDeviceSize);
    ASSERT_TRUE(format(device).ok());
    auto volume = Volume::open(device, true);
    ASSERT_TRUE(volume.ok());
    Volume& v = **volume;
    auto file = v.createFile(kRootFolderID, "file", 0644, 501, 20);
    auto link = v.createSymbolicLink(kRootFolderID, "link", "file", 501, 20);
    ASSERT_TRUE(file.ok() && link.ok());
    const CatalogNodeID id = file->id;
    ASSERT_TRUE(v.setAttribute(id, "present", bytesOf("1"), AttributeSet::Either).ok());
    const std::vector<std::uint8_t> info(32, 1);
    struct Case {
        const char* what;
        std::function<Result<void>()> call;
        DarwinErrno expected;
    };
    const std::vector<Case> cases = {
        { "get absent",
            [&]() -> Result<void> {
                auto value = v.attribute(id, "absent");
                if (!value)
                    return std::move(value).error();
                return {};
            },
            DarwinErrno::kENOATTR },
        { "remove absent", [&] { return v.removeAttribute(id, "absent"); }, DarwinErrno::kENOATTR },
        { "replace absent", [&] { return v.setAttribute(id, "absent", bytesOf("1"), AttributeSet::Replace); },
            DarwinErrno::kENOATTR },
        { "create present", [&] { return v.setAttribute(id, "present", bytesOf("2"), AttributeSet::Create); },
            DarwinErrno::kEEXIST },
        { "too large",
            [&] { return v.setAttribute(id, "big", filler(kMaxInlineAttributeSize + 1, 0), AttributeSet::Either); },
            DarwinErrno::kE2BIG },
        { "name too long",
            [&] { return v.setAttribute(id, std::string(128, 'n'), bytesOf("1"), AttributeSet::Either); },
            DarwinErrno::kENAMETOOLONG },
        { "empty name", [&] { return v.setAttribute(id, "", bytesOf("1"), AttributeSet::Either); },
            DarwinErrno::kEINVAL },
        { "name not UTF-8", [&] { return v.setAttribute(id, "bad\xff", bytesOf("1"), AttributeSet::Either); },
            DarwinErrno::kEINVAL },
        { "no such item", [&] { return v.setAttribute(9999, "a", bytesOf("1"), AttributeSet::Either); },
            DarwinErrno::kENOENT },
        { "Finder information of 33 bytes",
            [&] { return v.setAttribute(id, kFinderInfoAttributeName, filler(33, 0), AttributeSet::Either); },
            DarwinErrno::kERANGE },
        { "Finder information absent while zero", [&] { return v.removeAttribute(id, kFinderInfoAttributeName); },
            DarwinErrno::kENOATTR },
        { "Finder information of a link",
            [&] { return v.setAttribute(link->id, kFinderInfoAttributeName, info, AttributeSet::Either); },
            DarwinErrno::kEPERM },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(failsWith(c.call(), c.expected));
    }
    // The largest value and the longest name are taken.
    EXPECT_TRUE(
        v.setAttribute(id, std::string(127, 'n'), filler(kMaxInlineAttributeSize, 1), AttributeSet::Either).ok());
    auto names = v.attributeNames(id);
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, (std::vector<std::string> { std::string(127, 'n'), "present" }));
    // A link's own type stays where its Finder information would be.
    auto target = v.readSymbolicLink(link->id);
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(*target, "file");
    auto linkNames = v.attributeNames(link->id);
    ASSERT_TRUE(linkNames.ok());
    EXPECT_TRUE(linkNames->empty());
    ASSERT_TRUE(v.close().ok());
    EXPECT_EQ(verify(device), std::vector<std::string> {});

    // A read-only volume refuses every change.
    auto readOnly = Volume::open(device, false);
    ASSERT_TRUE(readOnly.ok());
    EXPECT_TRUE(failsWith((*readOnly)->setAttribute(id, "a", bytesOf("1"), AttributeSet::Either), DarwinErrno::kEROFS));
    EXPECT_TRUE(failsWith((*readOnly)->removeAttribute(id, "present"), DarwinErrno::kEROFS));
}

// Attributes of many items grow the tree past its first allocation and its first index level; they
// follow their items through renames and go with them, and a volume with none left is sound.
TEST(VolumeAttributes, TheTreeGrowsAndShrinksWithItsItems)
{
    MemoryDevice device(kAttributesDeviceSize);
    ASSERT_TRUE(format(device).ok());
    std::vector<CatalogNodeID> ids;
    {
        auto volume = Volume::open(device, true);
        ASSERT_TRUE(volume.ok());
        Volume& v = **volume;
        for (int i = 0; i < 120; ++i) {
            auto file = v.createFile(kRootFolderID, "file " + std::to_string(i), 0644, 501, 20);
            ASSERT_TRUE(file.ok());
            ids.push_back(file->id);
            for (int k = 0; k < 3; ++k)
                ASSERT_TRUE(
                    v.setAttribute(file->id, "attribute " + std::to_string(k), filler(900 + k, i), AttributeSet::Create)
                        .ok());
        }
        ASSERT_TRUE(v.close().ok());
    }
    EXPECT_EQ(verify(device), std::vector<std::string> {});
    {
        auto volume = Volume::open(device, true);
        ASSERT_TRUE(volume.ok());
        Volume& v = **volume;
        for (int i = 0; i < 120; ++i) {
            auto value = v.attribute(ids[i], "attribute 1");
            ASSERT_TRUE(value.ok()) << i;
            EXPECT_EQ(*value, filler(901, i)) << i;
            const std::string name = "file " + std::to_string(i);
            if (i % 3 == 0)
                ASSERT_TRUE(v.removeFile(kRootFolderID, name).ok());
            else if (i % 3 == 1)
                ASSERT_TRUE(v.rename(kRootFolderID, name, kRootFolderID, "renamed " + std::to_string(i)).ok());
        }
        for (int i = 0; i < 120; ++i) {
            auto names = v.attributeNames(ids[i]);
            if (i % 3 == 0) {
                EXPECT_FALSE(names.ok()) << i;
                continue;
            }
            ASSERT_TRUE(names.ok()) << i;
            EXPECT_EQ(names->size(), 3u) << i;
        }
        ASSERT_TRUE(v.close().ok());
    }
    EXPECT_EQ(verify(device), std::vector<std::string> {});
    {
        auto volume = Volume::open(device, true);
        ASSERT_TRUE(volume.ok());
        for (int i = 0; i < 120; ++i)
            for (int k = 0; k < 3 && i % 3 != 0; ++k)
                ASSERT_TRUE((*volume)->removeAttribute(ids[i], "attribute " + std::to_string(k)).ok());
        ASSERT_TRUE((*volume)->close().ok());
    }
    EXPECT_EQ(verify(device), std::vector<std::string> {});
}

// What an interrupted change leaves (an attribute whose item went, an item whose record does not
// announce its attribute) is found by the check and mended by the repair.
TEST(VolumeAttributes, TheCheckFindsAndTheRepairMendsWhatAStopLeaves)
{
    MemoryDevice device(kAttributesDeviceSize);
    ASSERT_TRUE(format(device).ok());
    CatalogNodeID kept = 0;
    {
        auto volume = VolumeImpl::openImpl(device, true);
        ASSERT_TRUE(volume.ok());
        VolumeImpl& v = **volume;
        auto file = v.createFile(kRootFolderID, "kept", 0644, 0, 0);
        ASSERT_TRUE(file.ok());
        kept = file->id;
        ASSERT_TRUE(v.setAttribute(kept, "a", bytesOf("1"), AttributeSet::Either).ok());
        // An attribute of an item that is gone.
        Bytes orphan = encodeAttributeKey({ 9999, 0, u"left behind" });
        const Bytes data = encodeInlineAttribute(bytesOf("x"));
        orphan.insert(orphan.end(), data.begin(), data.end());
        ASSERT_TRUE(v.m_attributeTree->insert(orphan).ok());
        // The kept file's record without its flag.
        auto entry = v.entryForID(kept);
        ASSERT_TRUE(entry.ok());
        auto record = decodeFileRecord(entry->data);
        ASSERT_TRUE(record.has_value());
        record->flags &= static_cast<std::uint16_t>(~kHasAttributesMask);
        ASSERT_TRUE(v.replaceCatalog(entry->key, encodeFileRecord(*record)).ok());
        ASSERT_TRUE(v.close().ok());
    }
    const auto problems = verify(device);
    ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
    EXPECT_NE(problems[0].find("9999, which is not in the catalog"), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("has attributes its record does not announce"), std::string::npos) << problems[1];
    auto repairs = repair(device);
    ASSERT_TRUE(repairs.ok()) << errorDescription(repairs.error());
    EXPECT_EQ(repairs->size(), 2u) << ::testing::PrintToString(*repairs);
    EXPECT_EQ(verify(device), std::vector<std::string> {});
    auto volume = Volume::open(device, false);
    ASSERT_TRUE(volume.ok());
    auto value = (*volume)->attribute(kept, "a");
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, bytesOf("1"));
}

// 7-Zip reads the attributes B-tree (it looks there for compressed files' data, and shows attributes
// as alternate streams): a volume with attributes in several nodes extracts whole, without a warning,
// attributes included.
TEST(VolumeAttributes, SevenZipReadsAVolumeWithAttributes)
{
    std::string tool;
    for (const char* candidate : { "7zz", "7z" })
        if (tool.empty() && std::system((std::string("command -v ") + candidate + " >/dev/null 2>&1").c_str()) == 0)
            tool = candidate;
    ASSERT_FALSE(tool.empty()) << "7-Zip (7zz or 7z) is not installed: ./run test installs it";
    MemoryDevice device(kAttributesDeviceSize);
    ASSERT_TRUE(format(device).ok());
    {
        auto volume = Volume::open(device, true);
        ASSERT_TRUE(volume.ok());
        Volume& v = **volume;
        for (int i = 0; i < 40; ++i) {
            auto file = v.createFile(kRootFolderID, "file " + std::to_string(i), 0644, 501, 20);
            ASSERT_TRUE(file.ok());
            const auto data = filler(1000 + i, i);
            ASSERT_TRUE(v.write(file->id, 0, data.data(), data.size()).ok());
            ASSERT_TRUE(v.setAttribute(file->id, "qsx.acl", filler(2000, i), AttributeSet::Either).ok());
            ASSERT_TRUE(
                v.setAttribute(file->id, kFinderInfoAttributeName, filler(32, i + 1), AttributeSet::Either).ok());
        }
        ASSERT_TRUE(v.close().ok());
    }
    qsx::testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string image = dir.path() + "/volume.hfs";
    std::ofstream(image, std::ios::binary)
        .write(
            reinterpret_cast<const char*>(device.bytes().data()), static_cast<std::streamsize>(device.bytes().size()));
    const std::string log = dir.path() + "/log";
    const int status = std::system(
        (tool + " x -snc -bsp0 -o'" + dir.path() + "/files' '" + image + "' > '" + log + "' 2>&1").c_str());
    std::ifstream in(log);
    const std::string output { std::istreambuf_iterator<char>(in), {} };
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
    EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
    for (int i = 0; i < 40; ++i) {
        std::ifstream file(dir.path() + "/files/Macintosh HD/file " + std::to_string(i), std::ios::binary);
        const std::vector<std::uint8_t> data { std::istreambuf_iterator<char>(file), {} };
        EXPECT_EQ(data, filler(1000 + i, i)) << i;
        // Asked for alternate streams, it extracts each attribute as "<file>:<name>", read from the
        // tree's records by its own reading of their keys and values.
        std::ifstream attribute(
            dir.path() + "/files/Macintosh HD/file " + std::to_string(i) + ":qsx.acl", std::ios::binary);
        const std::vector<std::uint8_t> value { std::istreambuf_iterator<char>(attribute), {} };
        EXPECT_EQ(value, filler(2000, i)) << i;
    }
}

} // namespace
} // namespace qsx::hfs
