/*
 * Writes GPT and Apple partition maps to image files, reads them back, and checks that both agree
 * with each other and with the bytes the formats prescribe. The map returned by writePartitionMap
 * is the reference: the reader's result is compared with it field by field, also after single
 * bytes of the tables have been flipped. Layouts that cannot be stored must be refused without
 * disturbing the map already on the device. Where sgdisk or fdisk is installed, its listing serves
 * as an outside opinion on the GPT.
 */
#include "platform/hfs/PartitionMap.h"

#include "platform/core/Errors.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qsx::hfs {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

class PartitionMapTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.ok()); }

    // Creating the image again under the same name empties it, so each turn of a loop starts from
    // a blank disk. A test that keeps two devices open at once must give them different names.
    // m_image follows the latest call, and the external tool test relies on it.
    std::unique_ptr<BlockDevice> makeDevice(std::uint64_t size, const std::string& name = "disk.img")
    {
        m_image = m_dir.path() + "/" + name;
        EXPECT_TRUE(createImageFile(m_image, size).ok());
        auto device = openImageFile(m_image, true);
        EXPECT_TRUE(device.ok());
        return device ? std::move(*device) : nullptr;
    }

    // Flipping all eight bits guarantees a change whatever the byte held, which writing a fixed
    // value would not.
    void corrupt(BlockDevice& device, std::uint64_t offset)
    {
        std::uint8_t byte = 0;
        ASSERT_TRUE(device.read(offset, &byte, 1).ok());
        byte ^= 0xFF;
        ASSERT_TRUE(device.write(offset, &byte, 1).ok());
    }

    static void expectSameMap(const PartitionMap& read, const PartitionMap& written)
    {
        EXPECT_EQ(read.scheme, written.scheme);
        EXPECT_EQ(read.diskUuid, written.diskUuid);
        // This has to be fatal: the loop below indexes both lists by the same number.
        ASSERT_EQ(read.partitions.size(), written.partitions.size());
        for (std::size_t i = 0; i < read.partitions.size(); ++i) {
            SCOPED_TRACE("partition " + std::to_string(i));
            const auto& r = read.partitions[i];
            const auto& w = written.partitions[i];
            EXPECT_EQ(r.index, w.index);
            EXPECT_EQ(r.offset, w.offset);
            EXPECT_EQ(r.size, w.size);
            EXPECT_EQ(r.type, w.type);
            EXPECT_EQ(r.uuid, w.uuid);
            EXPECT_EQ(r.name, w.name);
        }
    }

    // A Mac boot disk's layout: the EFI system partition and three HFS+ volumes, the last to the end.
    static std::vector<PartitionSpec> bootDiskLayout()
    {
        // A size of 0 takes the rest of the disk and an empty UUID asks for a generated one. The
        // second entry spells its type in lower case and its UUID in mixed case to show that both
        // come back in upper case. The third has an odd 512 bytes to force realignment, and a name
        // with a character that needs two UTF-16 units.
        return {
            { kGptEfiSystemType, 20 * kMiB, "EFI System Partition", "" },
            { "48465300-0000-11aa-aa11-00306543ecac", 30 * kMiB, "Macintosh HD", "0123abcd-4567-89ef-0123-456789ABCDEF" },
            { kGptHfsPlusType, 10 * kMiB + 512, "Données ☃ 𝄞", "" },
            { kGptHfsPlusType, 0, "Scratch", "" },
        };
    }

    testing::TempDir m_dir;
    std::string m_image;
};

TEST_F(PartitionMapTest, GptRoundTripsAMacBootDiskLayout)
{
    auto device = makeDevice(100 * kMiB);
    auto written = writePartitionMap(*device, PartitionScheme::GPT, bootDiskLayout());
    ASSERT_TRUE(written.ok()) << errorDescription(written.error());

    const auto& parts = written->partitions;
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(written->diskUuid.size(), 36u);
    // The MBR, the header and 32 sectors of entries take 34 * 512 = 17408 bytes, and the next
    // multiple of 4096 is 20480.
    EXPECT_EQ(parts[0].offset, 20480u); // the first 4096-aligned byte after the primary table
    EXPECT_EQ(parts[0].size, 20 * kMiB);
    EXPECT_EQ(parts[1].type, kGptHfsPlusType); // upper case whatever the caller wrote
    EXPECT_EQ(parts[1].uuid, "0123ABCD-4567-89EF-0123-456789ABCDEF");
    EXPECT_EQ(parts[2].offset, parts[1].offset + parts[1].size);
    // The third partition starts aligned and ends 512 bytes past a 4096 boundary, so 4096 - 512 =
    // 3584 bytes are skipped.
    EXPECT_EQ(parts[3].offset, parts[2].offset + parts[2].size + 3584); // realigned after an odd size
    // The last runs to the backup table in whole 4096-byte units.
    EXPECT_LE(parts[3].offset + parts[3].size, 100 * kMiB - 33 * 512);
    // The backup table takes 33 sectors: 32 of entries and the header in the last one. Together
    // the two checks say that less than one 4096-byte unit is left unused before it.
    EXPECT_GT(parts[3].offset + parts[3].size + 4096, 100 * kMiB - 33 * 512);
    for (const auto& p : parts) {
        EXPECT_EQ(p.offset % 4096, 0u);
        EXPECT_EQ(p.uuid.size(), 36u);
    }
    // Neither of these was given a UUID, so both were generated and must not be the same.
    EXPECT_NE(parts[0].uuid, parts[2].uuid);

    auto read = readPartitionMap(*device);
    ASSERT_TRUE(read.ok()) << errorDescription(read.error());
    expectSameMap(*read, *written);

    // The protective MBR claims the whole disk for the table.
    std::uint8_t mbr[512];
    ASSERT_TRUE(device->read(0, mbr, sizeof mbr).ok());
    // The first MBR partition entry starts at 446 and its type byte is the fifth. 0xEE marks a
    // disk that belongs to a GPT.
    EXPECT_EQ(mbr[446 + 4], 0xEE);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
}

TEST_F(PartitionMapTest, GptMixedEndianGuidsOnDisk)
{
    auto device = makeDevice(4 * kMiB);
    ASSERT_TRUE(writePartitionMap(*device, PartitionScheme::GPT, { { kGptEfiSystemType, 0, "EFI", "" } }).ok());
    std::uint8_t entry[16];
    // The entries start in sector 2, each with its type GUID first. The first three GUID fields
    // are stored little-endian and the last two in reading order, so C12A7328 becomes 28 73 2A C1
    // while BA4B stays as it is.
    ASSERT_TRUE(device->read(2 * 512, entry, sizeof entry).ok());
    // C12A7328-F81F-11D2-BA4B-00A0C93EC93B as the format stores it.
    const std::uint8_t expected[16] = { 0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B };
    EXPECT_EQ(std::memcmp(entry, expected, 16), 0);
    std::uint8_t name[8];
    ASSERT_TRUE(device->read(2 * 512 + 56, name, sizeof name).ok());
    const std::uint8_t utf16[8] = { 'E', 0, 'F', 0, 'I', 0, 0, 0 };
    EXPECT_EQ(std::memcmp(name, utf16, 8), 0);
}

TEST_F(PartitionMapTest, ApmRoundTripsTwoHfsPartitions)
{
    auto device = makeDevice(64 * kMiB);
    auto written = writePartitionMap(*device, PartitionScheme::APM,
        { { kApmHfsType, 24 * kMiB, "Macintosh HD", "" }, { kApmHfsxType, 0, "Data", "" } });
    ASSERT_TRUE(written.ok()) << errorDescription(written.error());
    // The map describes itself as the first partition, so two requested partitions give three
    // entries.
    ASSERT_EQ(written->partitions.size(), 3u);
    EXPECT_EQ(written->partitions[0].type, kApmMapType);
    EXPECT_EQ(written->partitions[0].index, 1u);
    EXPECT_EQ(written->partitions[1].index, 2u);
    EXPECT_EQ(written->partitions[1].offset, 32768u);
    EXPECT_EQ(written->partitions[2].offset, 32768u + 24 * kMiB);
    // APM keeps no second copy at the end of the disk, so the last partition reaches the very last
    // byte.
    EXPECT_EQ(written->partitions[2].offset + written->partitions[2].size, 64 * kMiB);

    auto read = readPartitionMap(*device);
    ASSERT_TRUE(read.ok()) << errorDescription(read.error());
    expectSameMap(*read, *written);

    // The on-disk fields other readers rely on.
    std::uint8_t block[512];
    ASSERT_TRUE(device->read(0, block, 512).ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 2), "ER");
    // Block 0 is the driver descriptor and block 1 the map's entry for itself, so the first HFS
    // partition is described in block 2.
    ASSERT_TRUE(device->read(2 * 512, block, 512).ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 2), "PM");
    // These fields are big-endian, so a small entry count shows up in the last of its four bytes.
    // The start is in 512-byte blocks: 64 * 512 is the 32768 expected above.
    EXPECT_EQ(block[7], 3);                             // pmMapBlkCnt
    EXPECT_EQ((block[8] << 24 | block[9] << 16 | block[10] << 8 | block[11]), 64); // pmPyPartStart
    EXPECT_STREQ(reinterpret_cast<char*>(block + 48), "Apple_HFS");
}

TEST_F(PartitionMapTest, ApmFreeEntriesAreLeftOutButKeepTheirIndex)
{
    auto device = makeDevice(16 * kMiB);
    ASSERT_TRUE(writePartitionMap(*device, PartitionScheme::APM,
        { { kApmFreeType, 4 * kMiB, "", "" }, { kApmHfsType, 0, "Volume", "" } }).ok());
    auto read = readPartitionMap(*device);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->partitions.size(), 2u);
    // The map is entry 1 and the free space entry 2, so the volume remains 3 although it is second
    // in the list. Position in the list and index must not be confused.
    EXPECT_EQ(read->partitions[1].index, 3u);
    EXPECT_EQ(read->partitions[1].name, "Volume");
}

// A hostile map's entries: ones that share sectors refuse the map (a write to one would land in the
// other); one that covers nothing is not a partition.
TEST_F(PartitionMapTest, ApmEntriesThatOverlapRefuseTheMapAndEmptyOnesAreLeftOut)
{
    struct Case {
        const char* what;
        std::uint32_t secondStart, secondLength; // partition 3's map entry, in 512-byte blocks
        std::optional<std::size_t> partitions;   // what is read, or nothing for EINVAL
    };
    // Partition 2 covers blocks 64 to 8255 (4 MiB is 8192 blocks), so a start of 100 falls inside
    // it. Blocks 2 to 9 hold map entries. The empty partition leaves two to read: the map itself
    // and partition 2.
    for (const Case& c : { Case { "partition 3 starts inside partition 2", 100, 50, std::nullopt },
             Case { "partition 3 lies over the map itself", 2, 8, std::nullopt },
             Case { "partition 3 covers nothing", 9000, 0, 2 } }) {
        SCOPED_TRACE(c.what);
        auto device = makeDevice(16 * kMiB);
        ASSERT_TRUE(writePartitionMap(*device, PartitionScheme::APM,
            { { kApmHfsType, 4 * kMiB, "One", "" }, { kApmHfsType, 0, "Two", "" } }).ok());
        std::uint8_t entry[512];
        ASSERT_TRUE(device->read(3 * 512, entry, sizeof entry).ok());
        // Start and length are written big-endian, highest byte first: 9000 is 0x2328 and becomes
        // 00 00 23 28.
        for (int i = 0; i < 4; ++i) {
            entry[8 + i] = static_cast<std::uint8_t>(c.secondStart >> (24 - 8 * i));
            entry[12 + i] = static_cast<std::uint8_t>(c.secondLength >> (24 - 8 * i));
        }
        ASSERT_TRUE(device->write(3 * 512, entry, sizeof entry).ok());
        auto read = readPartitionMap(*device);
        if (!c.partitions) {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().code, static_cast<std::int64_t>(DarwinErrno::kEINVAL));
            continue;
        }
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read->partitions.size(), *c.partitions);
    }
}

TEST_F(PartitionMapTest, DamagedPrimaryGptIsReadFromTheBackup)
{
    struct Damage {
        const char* what;
        std::uint64_t offset;
    };
    // Header bytes are covered by the header's own checksum, which is why a flipped disk GUID byte
    // must not simply be read as another GUID. Byte 40 of an entry belongs to its last sector
    // number and is covered by the checksum over the entries, which the header holds.
    for (const Damage& d : { Damage { "primary header signature", 512 }, Damage { "primary header crc", 512 + 16 },
             Damage { "primary header disk guid", 512 + 60 }, Damage { "primary entries", 2 * 512 + 40 } }) {
        SCOPED_TRACE(d.what);
        auto device = makeDevice(100 * kMiB);
        auto written = writePartitionMap(*device, PartitionScheme::GPT, bootDiskLayout());
        ASSERT_TRUE(written.ok());
        corrupt(*device, d.offset);
        auto read = readPartitionMap(*device);
        ASSERT_TRUE(read.ok()) << errorDescription(read.error());
        expectSameMap(*read, *written);
    }
}

TEST_F(PartitionMapTest, DamagedCopiesEverywhereAreRefusedWithENOENT)
{
    const std::uint64_t size = 100 * kMiB;
    struct Damage {
        const char* what;
        std::uint64_t primary, backup;
    };
    // The backup header is in the last sector and its entries in the 32 before it. In the third
    // case the primary entries and the backup header are both still good, but a copy counts only
    // when its own header and its own entries are. Combining halves of the two copies is not
    // allowed.
    for (const Damage& d : { Damage { "both header crcs", 512 + 16, size - 512 + 16 },
             Damage { "both entry arrays", 2 * 512 + 33, size - 33 * 512 + 33 },
             Damage { "primary header, backup entries", 512 + 80, size - 33 * 512 + 128 + 1 } }) {
        SCOPED_TRACE(d.what);
        auto device = makeDevice(size);
        ASSERT_TRUE(writePartitionMap(*device, PartitionScheme::GPT, bootDiskLayout()).ok());
        corrupt(*device, d.primary);
        corrupt(*device, d.backup);
        auto read = readPartitionMap(*device);
        ASSERT_FALSE(read.ok());
        EXPECT_TRUE(isPosixError(read.error(), DarwinErrno::kENOENT));
    }

    auto blank = makeDevice(4 * kMiB, "blank.img");
    auto read = readPartitionMap(*blank);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(isPosixError(read.error(), DarwinErrno::kENOENT));

    // An APM whose map entry lost its signature.
    auto apm = makeDevice(4 * kMiB, "apm.img");
    ASSERT_TRUE(writePartitionMap(*apm, PartitionScheme::APM, { { kApmHfsType, 0, "HD", "" } }).ok());
    // Block 2 holds the volume's entry. The descriptor in block 0 and the map's own entry are
    // intact, yet one bad entry refuses the whole map.
    corrupt(*apm, 2 * 512);
    read = readPartitionMap(*apm);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(isPosixError(read.error(), DarwinErrno::kENOENT));
}

TEST_F(PartitionMapTest, AnApmWrittenOverAGptIsTheMapThatIsRead)
{
    auto device = makeDevice(16 * kMiB);
    ASSERT_TRUE(writePartitionMap(*device, PartitionScheme::GPT, { { kGptHfsPlusType, 0, "Old", "" } }).ok());
    // The Apple map covers the start of the disk, where the primary GPT was, but its entries do
    // not reach the end, where GPT keeps its backup. A backup found there must not win over the
    // newer map.
    ASSERT_TRUE(writePartitionMap(*device, PartitionScheme::APM, { { kApmHfsType, 0, "New", "" } }).ok());
    auto read = readPartitionMap(*device);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->scheme, PartitionScheme::APM);
    ASSERT_EQ(read->partitions.size(), 2u);
    EXPECT_EQ(read->partitions[1].name, "New");
}

TEST_F(PartitionMapTest, LayoutsThatDoNotFitAreRefusedWithEINVAL)
{
    // One character too many for GPT, whose names hold 36 UTF-16 units, and also over the 32 bytes
    // of an APM name.
    const std::string longName(37, 'x');
    struct Case {
        const char* what;
        PartitionScheme scheme;
        std::uint64_t deviceSize;
        std::vector<PartitionSpec> specs;
    };
    // Most cases break one rule. 16 MiB - 20480 - 512 fits between the first aligned byte and the
    // end of the disk, but runs into the backup table. A 32 KiB disk has 64 sectors where the two
    // GPT copies need 34 + 33 = 67. The count cases use a 1 GiB disk so that space is not the
    // reason: GPT has 128 entries, and in APM 63 partitions plus the map's own entry are one too
    // many for blocks 1 to 63.
    const std::vector<Case> cases = {
        { "gpt larger than the device", PartitionScheme::GPT, 16 * kMiB, { { kGptHfsPlusType, 16 * kMiB, "", "" } } },
        { "gpt sum larger than the device", PartitionScheme::GPT, 16 * kMiB,
            { { kGptHfsPlusType, 8 * kMiB, "", "" }, { kGptHfsPlusType, 8 * kMiB, "", "" } } },
        { "gpt rest of the device, then another", PartitionScheme::GPT, 16 * kMiB,
            { { kGptHfsPlusType, 0, "", "" }, { kGptHfsPlusType, 1 * kMiB, "", "" } } },
        { "gpt over the backup table", PartitionScheme::GPT, 16 * kMiB, { { kGptHfsPlusType, 16 * kMiB - 20480 - 512, "", "" } } },
        { "gpt size not in sectors", PartitionScheme::GPT, 16 * kMiB, { { kGptHfsPlusType, 1000, "", "" } } },
        { "gpt bad type", PartitionScheme::GPT, 16 * kMiB, { { "Apple_HFS", 0, "", "" } } },
        { "gpt bad uuid", PartitionScheme::GPT, 16 * kMiB, { { kGptHfsPlusType, 0, "", "not-a-guid" } } },
        { "gpt name too long", PartitionScheme::GPT, 16 * kMiB, { { kGptHfsPlusType, 0, longName, "" } } },
        { "gpt name not utf-8", PartitionScheme::GPT, 16 * kMiB, { { kGptHfsPlusType, 0, "\xC3(", "" } } },
        { "gpt device too small", PartitionScheme::GPT, 32 * 1024, {} },
        { "gpt too many partitions", PartitionScheme::GPT, 1024 * kMiB,
            std::vector<PartitionSpec>(129, { kGptHfsPlusType, kMiB, "", "" }) },
        { "apm larger than the device", PartitionScheme::APM, 16 * kMiB, { { kApmHfsType, 16 * kMiB, "", "" } } },
        { "apm rest of the device, then another", PartitionScheme::APM, 16 * kMiB,
            { { kApmHfsType, 0, "", "" }, { kApmHfsType, kMiB, "", "" } } },
        { "apm name too long", PartitionScheme::APM, 16 * kMiB, { { kApmHfsType, 0, longName, "" } } },
        { "apm type missing", PartitionScheme::APM, 16 * kMiB, { { "", 0, "", "" } } },
        { "apm too many partitions", PartitionScheme::APM, 1024 * kMiB,
            std::vector<PartitionSpec>(63, { kApmHfsType, kMiB, "", "" }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = makeDevice(c.deviceSize);
        // Whatever map was on the device before a refused write is still read afterwards.
        const bool hadMap = c.deviceSize >= kMiB;
        // The 32 KiB case is the only one that gets no earlier map. With no partitions requested,
        // the map written here describes only itself.
        if (hadMap) {
            ASSERT_TRUE(writePartitionMap(*device, PartitionScheme::APM, {}).ok());
        }
        auto r = writePartitionMap(*device, c.scheme, c.specs);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(isPosixError(r.error(), DarwinErrno::kEINVAL)) << errorDescription(r.error());
        if (hadMap) {
            auto before = readPartitionMap(*device);
            ASSERT_TRUE(before.ok());
            EXPECT_EQ(before->scheme, PartitionScheme::APM);
        }
    }
}

TEST_F(PartitionMapTest, AnIndependentToolListsOurGptAsWritten)
{
    const char* tool = nullptr;
    // sgdisk comes first and is used when both are present; the command line below differs between
    // the two.
    for (const char* candidate : { "/usr/sbin/sgdisk", "/sbin/sgdisk", "/usr/sbin/fdisk", "/sbin/fdisk" }) {
        if (::access(candidate, X_OK) == 0) {
            tool = candidate;
            break;
        }
    }
    if (!tool)
        GTEST_SKIP() << "neither sgdisk nor fdisk is installed";

    auto device = makeDevice(100 * kMiB);
    auto written = writePartitionMap(*device, PartitionScheme::GPT, bootDiskLayout());
    ASSERT_TRUE(written.ok());
    const bool sgdisk = std::string(tool).ends_with("sgdisk");
    // Standard error is merged into the output so that the searches below also see warnings
    // printed there.
    const std::string command = std::string(tool) + (sgdisk ? " -p " : " -l -o Device,Start,End,Type-UUID ") + m_image + " 2>&1";
    std::string output;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p))
            output.append(buffer, n);
        EXPECT_EQ(::pclose(p), 0) << output;
    }
    // The first letter is left out so that both Error and error match, and likewise for the next
    // two words.
    EXPECT_EQ(output.find("rror"), std::string::npos) << output;
    EXPECT_EQ(output.find("orrupt"), std::string::npos) << output;
    EXPECT_EQ(output.find("ismatch"), std::string::npos) << output;
    for (const auto& p : written->partitions) {
        const std::string start = std::to_string(p.offset / 512);
        // The tools print the last sector inclusively, hence the - 1. The first partition starts
        // at 20480 / 512 = 40 and ends at 40 + 40960 - 1 = 40999. The spaces around each number in
        // the search keep 40 from matching inside 40999.
        const std::string end = std::to_string((p.offset + p.size) / 512 - 1);
        EXPECT_NE(output.find(" " + start + " "), std::string::npos) << "start " << start << "\n" << output;
        EXPECT_NE(output.find(" " + end + " "), std::string::npos) << "end " << end << "\n" << output;
    }
    if (!sgdisk) {
        EXPECT_NE(output.find(written->diskUuid), std::string::npos) << output;
    }
}

} // namespace
} // namespace qsx::hfs
