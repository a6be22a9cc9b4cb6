#pragma once
// Disk images with an HFS+ or HFSX volume for the driver's tests: a GPT disk ("disk0s1" EFI,
// "disk0s2" the volume), made with the platform's own volume code so that the driver's raw reader is
// checked against an independent writer. Folders, files, files broken into many extents, a catalog
// with index levels, the Keepvaults folder, and HFS wrappers (built here by hand: the platform formats
// no wrapper) are all asked for in one HfsDiskPlan.
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/HfsUnicode.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"
#include "platform/kernel/iokit/tests/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::driver::testing {

namespace hfs = qsx::hfs;

inline constexpr const char* kKeepvaultsFolder = "/Library/Application Support/Tessaril/Quiescor/Keepvaults/";
inline constexpr const char* kDataFilePath = "/.qsxdata.dat";

enum class HfsWrapper {
    None,     // the volume starts at the partition's start
    Embedded, // an HFS wrapper whose allocation blocks hold the HFS+ volume
    HfsOnly,  // an HFS wrapper without an embedded volume (a plain HFS volume as far as we care)
};

struct HfsFixtureFile {
    std::string path; // absolute; missing parent folders are made
    std::vector<std::uint8_t> bytes;
    // More than 1: the file is grown a block at a time, a filler file taking the block after each
    // piece, until it has at least this many extents (more than 8 puts the rest in the overflow tree).
    std::uint32_t minExtents = 1;
};

struct HfsDiskPlan {
    std::uint64_t diskSize = 32ull << 20;
    std::uint32_t blockSize = 4096;
    std::uint32_t catalogNodeSize = 8192;
    bool caseSensitive = false;
    HfsWrapper wrapper = HfsWrapper::None;
    std::vector<std::string> folders; // absolute paths
    std::vector<HfsFixtureFile> files;
    // Files with long names in "/Filler", so the catalog needs index levels; each holds this many
    // bytes, so that on a small volume the catalog's growth finds file data in its way and is spread
    // over many extents.
    std::uint32_t catalogFillers = 0;
    std::uint32_t catalogFillerBytes = 0;
};

struct HfsDisk {
    std::string path;
    std::uint64_t partitionOffset = 0; // of disk0s2 on the disk
    std::uint64_t partitionSize = 0;
    std::uint64_t embeddedOffset = 0; // of the HFS+ volume in the partition
    std::uint64_t volumeSize = 0;
    std::uint32_t blockSize = 0;
};

// The wrapper's geometry: allocation blocks start at sector 8, the HFS+ volume at its block 1.
inline constexpr std::uint32_t kWrapperBlockSize = 4096;
inline constexpr std::uint16_t kWrapperFirstSector = 8;
inline constexpr std::uint16_t kWrapperEmbeddedStart = 1;

// A path as the driver takes it: host-order UTF-16 with its terminating zero.
inline std::vector<std::uint16_t> utf16Path(std::string_view path)
{
    std::vector<std::uint16_t> units;
    for (char16_t unit : hfs::hfsDecompose(path))
        units.push_back(unit);
    if (path.empty())
        units.clear();
    units.push_back(0);
    return units;
}
inline std::uint32_t pathBytes(const std::vector<std::uint16_t>& units) { return static_cast<std::uint32_t>(2 * units.size()); }

// Owns the device a Volume works on.
struct OpenVolume {
    std::unique_ptr<hfs::BlockDevice> device;
    std::unique_ptr<hfs::Volume> volume;
    hfs::Volume* operator->() const { return volume.get(); }
};

inline OpenVolume openVolume(const HfsDisk& disk, bool writable = false)
{
    OpenVolume open;
    auto device = hfs::openImageFile(disk.path, writable, disk.partitionOffset + disk.embeddedOffset, disk.volumeSize);
    EXPECT_TRUE(device.ok());
    if (!device.ok())
        return open;
    open.device = std::move(*device);
    auto volume = hfs::Volume::open(*open.device, writable);
    EXPECT_TRUE(volume.ok());
    if (volume.ok())
        open.volume = std::move(*volume);
    return open;
}

// The item at an absolute path ("/" the root folder); id 0 when missing.
inline hfs::CatalogNodeID resolveID(hfs::Volume& volume, std::string_view path)
{
    auto found = volume.resolve(path);
    return found.ok() ? found->id : 0;
}

// Makes every missing folder of `path` (its last component included) and answers the last one's id.
inline hfs::CatalogNodeID makeFolders(hfs::Volume& volume, std::string_view path)
{
    hfs::CatalogNodeID parent = hfs::kRootFolderID;
    size_t at = 0;
    while (at < path.size()) {
        while (at < path.size() && path[at] == '/')
            ++at;
        const size_t end = path.find('/', at);
        const std::string name(path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        at = end == std::string_view::npos ? path.size() : end;
        if (name.empty())
            break;
        auto found = volume.lookup(parent, name);
        if (found.ok()) {
            parent = found->id;
            continue;
        }
        auto made = volume.createFolder(parent, name, 0755, 0, 0);
        EXPECT_TRUE(made.ok()) << name;
        if (!made.ok())
            return 0;
        parent = made->id;
    }
    return parent;
}

inline void addFile(hfs::Volume& volume, const HfsFixtureFile& file, std::uint32_t blockSize, std::uint32_t& fillerCount)
{
    const size_t slash = file.path.rfind('/');
    const hfs::CatalogNodeID parent = makeFolders(volume, std::string_view(file.path).substr(0, slash));
    auto made = volume.createFile(parent, file.path.substr(slash + 1), 0644, 0, 0);
    ASSERT_TRUE(made.ok()) << file.path;
    const hfs::CatalogNodeID id = made->id;
    if (file.minExtents <= 1) {
        if (!file.bytes.empty()) {
            ASSERT_TRUE(volume.write(id, 0, file.bytes.data(), file.bytes.size()).ok());
        }
        return;
    }
    const hfs::CatalogNodeID fillers = makeFolders(volume, "/Fragments");
    const std::vector<std::uint8_t> fillerBlock(blockSize, 0x5A);
    for (size_t offset = 0; offset < file.bytes.size(); offset += blockSize) {
        const size_t piece = std::min<size_t>(blockSize, file.bytes.size() - offset);
        ASSERT_TRUE(volume.write(id, offset, file.bytes.data() + offset, piece).ok());
        auto filler = volume.createFile(fillers, "piece " + std::to_string(fillerCount++), 0644, 0, 0);
        ASSERT_TRUE(filler.ok());
        ASSERT_TRUE(volume.write(filler->id, 0, fillerBlock.data(), fillerBlock.size()).ok());
    }
    auto extents = volume.extents(id);
    ASSERT_TRUE(extents.ok());
    ASSERT_GE(extents->size(), file.minExtents) << file.path << ": the volume did not fragment the file as asked";
}

// The image at `path`: a GPT disk whose second partition holds the volume the plan describes.
inline HfsDisk makeHfsDisk(const std::string& path, const HfsDiskPlan& plan)
{
    HfsDisk disk;
    disk.path = path;
    disk.blockSize = plan.blockSize;
    const auto made = qsx::kernel::testing::makeDisk(path, plan.diskSize, hfs::PartitionScheme::GPT,
        { { hfs::kGptEfiSystemType, 64 * 1024, "EFI", "" }, { hfs::kGptHfsPlusType, 0, "Macintosh HD", "" } });
    EXPECT_TRUE(made.map && made.map->partitions.size() == 2);
    if (!made.map || made.map->partitions.size() != 2)
        return disk;
    disk.partitionOffset = made.map->partitions[1].offset;
    disk.partitionSize = made.map->partitions[1].size;
    disk.volumeSize = disk.partitionSize;

    if (plan.wrapper != HfsWrapper::None) {
        // The wrapper's master directory block: only the fields a reader uses to find what it holds.
        disk.embeddedOffset = kWrapperFirstSector * 512ull + kWrapperEmbeddedStart * std::uint64_t(kWrapperBlockSize);
        const std::uint64_t embeddedBlocks = (disk.partitionSize - disk.embeddedOffset) / kWrapperBlockSize - 1;
        disk.volumeSize = embeddedBlocks * kWrapperBlockSize;
        std::uint8_t mdb[512] = {};
        auto put16 = [&](size_t at, std::uint16_t v) { mdb[at] = std::uint8_t(v >> 8), mdb[at + 1] = std::uint8_t(v); };
        auto put32 = [&](size_t at, std::uint32_t v) { put16(at, std::uint16_t(v >> 16)), put16(at + 2, std::uint16_t(v)); };
        put16(0, 0x4244);
        put16(18, static_cast<std::uint16_t>(embeddedBlocks + kWrapperEmbeddedStart));
        put32(20, kWrapperBlockSize);
        put16(28, kWrapperFirstSector);
        if (plan.wrapper == HfsWrapper::Embedded) {
            put16(124, plan.caseSensitive ? 0x4858 : 0x482B);
            put16(126, kWrapperEmbeddedStart);
            put16(128, static_cast<std::uint16_t>(embeddedBlocks));
        }
        auto device = hfs::openImageFile(path, true, disk.partitionOffset, disk.partitionSize);
        EXPECT_TRUE(device.ok());
        if (!device.ok())
            return disk;
        EXPECT_TRUE((*device)->write(1024, mdb, sizeof mdb).ok());
        if (plan.wrapper == HfsWrapper::HfsOnly)
            return disk;
    }

    {
        auto device = hfs::openImageFile(path, true, disk.partitionOffset + disk.embeddedOffset, disk.volumeSize);
        EXPECT_TRUE(device.ok());
        if (!device.ok())
            return disk;
        hfs::FormatOptions options;
        options.blockSize = plan.blockSize;
        options.catalogNodeSize = plan.catalogNodeSize;
        options.caseSensitive = plan.caseSensitive;
        EXPECT_TRUE(hfs::format(**device, options).ok());
    }
    OpenVolume volume = openVolume(disk, true);
    if (!volume.volume)
        return disk;
    for (const auto& folder : plan.folders)
        makeFolders(*volume.volume, folder);
    std::uint32_t fragmentFillers = 0;
    for (const auto& file : plan.files)
        addFile(*volume.volume, file, plan.blockSize, fragmentFillers);
    if (plan.catalogFillers) {
        const hfs::CatalogNodeID folder = makeFolders(*volume.volume, "/Filler");
        for (std::uint32_t i = 0; i < plan.catalogFillers; ++i) {
            char name[160];
            std::snprintf(name, sizeof name, "%05u catalog filler with a long name, so that few keys fit one node, %s", i,
                "and the tree must grow index levels above its leaves soon");
            auto made = volume->createFile(folder, name, 0644, 0, 0);
            EXPECT_TRUE(made.ok()) << name;
            if (made.ok() && plan.catalogFillerBytes) {
                const std::vector<std::uint8_t> bytes(plan.catalogFillerBytes, static_cast<std::uint8_t>(i));
                EXPECT_TRUE(volume->write(made->id, 0, bytes.data(), bytes.size()).ok());
            }
        }
    }
    EXPECT_TRUE(volume->flush().ok());
    return disk;
}

// Recognisable contents: every 4-byte word holds its own offset and a tag.
inline std::vector<std::uint8_t> numberedBytes(size_t length, std::uint8_t tag)
{
    std::vector<std::uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = (i % 4 == 3) ? tag : static_cast<std::uint8_t>((i / 4) >> (8 * (i % 4)));
    return bytes;
}

// Big-endian fields of the raw image, for tests that look at or damage on-disk structures.
inline std::uint16_t imageBig16(const std::string& path, std::uint64_t at)
{
    const auto b = qsx::kernel::testing::readImage(path, at, 2);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
inline std::uint32_t imageBig32(const std::string& path, std::uint64_t at)
{
    return (std::uint32_t(imageBig16(path, at)) << 16) | imageBig16(path, at + 2);
}
inline void patchImage(const std::string& path, std::uint64_t at, const std::vector<std::uint8_t>& bytes)
{
    auto device = hfs::openImageFile(path, true);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE((*device)->write(at, bytes.data(), bytes.size()).ok());
}
inline void patchBig32(const std::string& path, std::uint64_t at, std::uint32_t value)
{
    patchImage(path, at, { std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value) });
}

// Disk byte offsets of a volume's structures, read with nothing but the published layout.
struct VolumeLayout {
    std::uint64_t volumeStart = 0; // on the disk
    std::uint32_t blockSize = 0;
    std::uint64_t catalogStart = 0; // first byte of the catalog file (its header node) on the disk
    std::uint64_t extentsStart = 0; // of the extents-overflow file
};
inline VolumeLayout volumeLayout(const HfsDisk& disk)
{
    VolumeLayout layout;
    layout.volumeStart = disk.partitionOffset + disk.embeddedOffset;
    const std::uint64_t header = layout.volumeStart + 1024;
    layout.blockSize = imageBig32(disk.path, header + 40);
    layout.extentsStart = layout.volumeStart + std::uint64_t(imageBig32(disk.path, header + 192 + 16)) * layout.blockSize;
    layout.catalogStart = layout.volumeStart + std::uint64_t(imageBig32(disk.path, header + 272 + 16)) * layout.blockSize;
    return layout;
}

} // namespace qsx::driver::testing
