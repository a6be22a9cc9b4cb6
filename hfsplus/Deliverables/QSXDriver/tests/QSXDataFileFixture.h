#pragma once
// Disk images as the driver finds them on a machine: a partition map, HFS+ volumes, the data file
// "/.qsxdata.dat" at the root of the boot volume (both records wrapped and scrambled, written through
// the file system offline) and Keepvault images, fragmented on request. Header-only so that the
// installer tool lays the data file out the same way.
#include "QSXData.h"
#include "VCypher.h"

#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::driver::testing {

namespace hfs = qsx::hfs;

inline constexpr const char* kDataFileName = ".qsxdata.dat";
inline constexpr std::size_t kDataFileBytes = 12288;
inline constexpr const char* kKeepvaultFolderPath = "Library/Application Support/Tessaril/Quiescor/Keepvaults";
inline constexpr const char* kGlobalKeepvaultName = "keepvault.dmg";

// A fresh record: version 12, frozen, no users, no window.
inline QSXData freshData()
{
    QSXData data {};
    data.version = kQSXDataVersion;
    data.bootHow = 0;
    data.howManyTimes = 1;
    return data;
}

inline QSXSchedule freshSchedules()
{
    QSXSchedule schedules {};
    schedules.version = kQSXDataVersion;
    return schedules;
}

// The 12288 bytes of the file: each record wrapped, then scrambled by its own pass from the seed.
inline std::vector<std::uint8_t> encodeDataFile(const QSXData& data, const QSXSchedule& schedules)
{
    std::vector<std::uint8_t> bytes(kDataFileBytes, 0);
    QSXData wrappedData = data;
    QSXDataSwapHostToBig(&wrappedData);
    std::memcpy(bytes.data(), &wrappedData, sizeof(wrappedData));
    VCypher().CypherBuf(bytes.data(), sizeof(QSXData));
    QSXSchedule wrappedSchedules = schedules;
    QSXScheduleSwapHostToBig(&wrappedSchedules);
    std::memcpy(bytes.data() + sizeof(QSXData), &wrappedSchedules, sizeof(wrappedSchedules));
    VCypher().CypherBuf(bytes.data() + sizeof(QSXData), sizeof(QSXSchedule));
    return bytes;
}

inline void decodeDataFile(std::vector<std::uint8_t> bytes, QSXData* data, QSXSchedule* schedules)
{
    ASSERT_GE(bytes.size(), kDataFileBytes);
    VCypher().CypherBuf(bytes.data(), sizeof(QSXData));
    VCypher().CypherBuf(bytes.data() + sizeof(QSXData), sizeof(QSXSchedule));
    std::memcpy(data, bytes.data(), sizeof(QSXData));
    QSXDataSwapBigToHost(data);
    if (schedules) {
        std::memcpy(schedules, bytes.data() + sizeof(QSXData), sizeof(QSXSchedule));
        QSXScheduleSwapBigToHost(schedules);
    }
}

struct VolumeSpec {
    std::string name;
    std::uint64_t size = 0; // 0: the rest of the disk
};

struct HfsDisk {
    std::string path;
    std::uint64_t size = 0;
    hfs::PartitionMap map;
    // The partitions that hold an HFS+ volume, in map order.
    std::vector<hfs::Partition> volumes;
};

// A sparse image with a partition map: GPT gets an EFI partition first; APM has its map as partition 1.
// Every listed volume is formatted HFS+.
inline HfsDisk makeHfsDisk(const std::string& path, std::uint64_t size, hfs::PartitionScheme scheme,
    const std::vector<VolumeSpec>& volumes)
{
    HfsDisk disk;
    disk.path = path;
    disk.size = size;
    EXPECT_TRUE(hfs::createImageFile(path, size).ok());
    std::vector<hfs::PartitionSpec> specs;
    if (scheme == hfs::PartitionScheme::GPT)
        specs.push_back({ hfs::kGptEfiSystemType, 256 * 1024, "EFI", "" });
    for (const auto& volume : volumes)
        specs.push_back({ scheme == hfs::PartitionScheme::GPT ? hfs::kGptHfsPlusType : hfs::kApmHfsType, volume.size,
            volume.name, "" });
    {
        auto device = hfs::openImageFile(path, true);
        EXPECT_TRUE(device.ok());
        if (!device.ok())
            return disk;
        auto map = hfs::writePartitionMap(**device, scheme, specs);
        EXPECT_TRUE(map.ok());
        if (!map.ok())
            return disk;
        disk.map = *map;
    }
    for (const auto& partition : disk.map.partitions) {
        if (partition.type != hfs::kGptHfsPlusType && partition.type != hfs::kApmHfsType)
            continue;
        disk.volumes.push_back(partition);
        auto window = hfs::openImageFile(path, true, partition.offset, partition.size);
        EXPECT_TRUE(window.ok());
        if (!window.ok())
            continue;
        hfs::FormatOptions options;
        options.volumeName = partition.name;
        EXPECT_TRUE(hfs::format(**window, options).ok());
    }
    return disk;
}

// One volume of the image, opened for changes through the file system.
class OfflineVolume {
public:
    OfflineVolume(const std::string& path, const hfs::Partition& partition)
    {
        auto device = hfs::openImageFile(path, true, partition.offset, partition.size);
        EXPECT_TRUE(device.ok());
        if (!device.ok())
            return;
        m_device = std::move(*device);
        auto volume = hfs::Volume::open(*m_device, true);
        EXPECT_TRUE(volume.ok());
        if (volume.ok())
            m_volume = std::move(*volume);
    }
    ~OfflineVolume()
    {
        if (m_volume) {
            EXPECT_TRUE(m_volume->flush().ok());
        }
    }

    hfs::Volume* operator->() { return m_volume.get(); }
    explicit operator bool() const { return m_volume != nullptr; }

    // The id of the folder at `path` (components separated by "/"), made as needed.
    hfs::CatalogNodeID folder(std::string_view path)
    {
        hfs::CatalogNodeID parent = hfs::kRootFolderID;
        while (!path.empty()) {
            const auto slash = path.find('/');
            const std::string name(path.substr(0, slash));
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
            auto found = m_volume->lookup(parent, name);
            if (!found.ok())
                found = m_volume->createFolder(parent, name, S_IFDIR | 0755, 0, 0);
            EXPECT_TRUE(found.ok()) << name;
            if (!found.ok())
                return 0;
            parent = found->id;
        }
        return parent;
    }

    hfs::CatalogNodeID writeFile(hfs::CatalogNodeID parent, const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
        auto found = m_volume->lookup(parent, name);
        if (!found.ok())
            found = m_volume->createFile(parent, name, S_IFREG | 0644, 0, 0);
        EXPECT_TRUE(found.ok()) << name;
        if (!found.ok())
            return 0;
        auto written = m_volume->write(found->id, 0, bytes.data(), bytes.size());
        EXPECT_TRUE(written.ok()) << name;
        return found->id;
    }

    // A file of `extentCount` extents of one block each: its blocks alternate with those of a filler
    // file, so the allocator can never merge them. Checked with the volume's own extent list.
    hfs::CatalogNodeID writeFragmentedFile(hfs::CatalogNodeID parent, const std::string& name, std::uint32_t extentCount)
    {
        const std::uint32_t blockSize = m_volume->statistics().blockSize;
        auto file = m_volume->createFile(parent, name, S_IFREG | 0644, 0, 0);
        auto filler = m_volume->createFile(hfs::kRootFolderID, "filler-" + name, S_IFREG | 0644, 0, 0);
        EXPECT_TRUE(file.ok() && filler.ok()) << name;
        if (!file.ok() || !filler.ok())
            return 0;
        std::vector<std::uint8_t> block(blockSize);
        for (std::uint32_t n = 0; n < extentCount; ++n) {
            std::memset(block.data(), static_cast<int>(n + 1), block.size());
            EXPECT_TRUE(m_volume->write(file->id, std::uint64_t(n) * blockSize, block.data(), block.size()).ok());
            EXPECT_TRUE(m_volume->write(filler->id, std::uint64_t(n) * blockSize, block.data(), block.size()).ok());
        }
        auto extents = m_volume->extents(file->id);
        EXPECT_TRUE(extents.ok());
        if (extents.ok()) {
            EXPECT_EQ(extents->size(), extentCount) << name << " did not come out fragmented as wanted";
        }
        return file->id;
    }

    std::vector<hfs::Extent> extents(hfs::CatalogNodeID file)
    {
        auto extents = m_volume->extents(file);
        EXPECT_TRUE(extents.ok());
        return extents.ok() ? *extents : std::vector<hfs::Extent> {};
    }

    std::uint32_t blockSize() { return m_volume->statistics().blockSize; }

private:
    std::unique_ptr<hfs::BlockDevice> m_device;
    std::unique_ptr<hfs::Volume> m_volume;
};

// Writes "/.qsxdata.dat" (made when missing) with both records.
inline void writeDataFile(const std::string& path, const hfs::Partition& partition, const QSXData& data,
    const QSXSchedule& schedules = freshSchedules())
{
    OfflineVolume volume(path, partition);
    ASSERT_TRUE(volume);
    volume.writeFile(hfs::kRootFolderID, kDataFileName, encodeDataFile(data, schedules));
}

inline void readDataFile(const std::string& path, const hfs::Partition& partition, QSXData* data,
    QSXSchedule* schedules = nullptr)
{
    auto device = hfs::openImageFile(path, false, partition.offset, partition.size);
    ASSERT_TRUE(device.ok());
    auto volume = hfs::Volume::open(**device, false);
    ASSERT_TRUE(volume.ok());
    auto file = (*volume)->lookup(hfs::kRootFolderID, kDataFileName);
    ASSERT_TRUE(file.ok());
    std::vector<std::uint8_t> bytes(kDataFileBytes);
    auto read = (*volume)->read(file->id, 0, bytes.data(), bytes.size());
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(*read, kDataFileBytes);
    decodeDataFile(bytes, data, schedules);
}

} // namespace qsx::driver::testing
