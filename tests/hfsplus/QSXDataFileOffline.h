#pragma once
// The data file "/.qsxdata.dat" as the driver keeps it, read and written by tests from outside: each
// section unscrambled with a fresh keystream and unwrapped to host order, or wrapped and scrambled
// back; and the file on the boot volume of a machine's disk image while the machine is down, found
// through the partition map and the volume's catalog as any offline reader would.
#include "QSXData.h"
#include "VCypher.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx::test {

inline constexpr std::size_t kDataSectionSize = sizeof(QSXData);
inline constexpr std::size_t kScheduleSectionOffset = 4096;
inline constexpr std::size_t kDataFileSize = kScheduleSectionOffset + sizeof(QSXSchedule);

struct DataFileRecords {
    QSXData data {};
    QSXSchedule schedule {};
};

// The two records of a file's bytes (kDataFileSize of them).
inline DataFileRecords decodeDataFile(const std::vector<std::uint8_t>& file)
{
    DataFileRecords records;
    std::vector<std::uint8_t> bytes(file.begin(), file.begin() + kDataFileSize);
    VCypher().CypherBuf(bytes.data(), kDataSectionSize);
    VCypher().CypherBuf(bytes.data() + kScheduleSectionOffset, sizeof(QSXSchedule));
    std::memcpy(&records.data, bytes.data(), sizeof records.data);
    std::memcpy(&records.schedule, bytes.data() + kScheduleSectionOffset, sizeof records.schedule);
    QSXDataSwapBigToHost(&records.data);
    QSXScheduleSwapBigToHost(&records.schedule);
    return records;
}

// The record section as it lies in the file.
inline std::vector<std::uint8_t> encodeDataSection(QSXData data)
{
    QSXDataSwapHostToBig(&data);
    std::vector<std::uint8_t> bytes(kDataSectionSize);
    std::memcpy(bytes.data(), &data, sizeof data);
    VCypher().CypherBuf(bytes.data(), bytes.size());
    return bytes;
}

// The HFS+ volume of a machine's disk (its second partition), opened offline.
struct OfflineBootVolume {
    hfs::PartitionMap map;
    std::unique_ptr<hfs::BlockDevice> device;
    std::unique_ptr<hfs::Volume> volume;
    std::uint64_t partitionOffset = 0;

    static std::unique_ptr<OfflineBootVolume> open(const std::string& image, bool writable)
    {
        auto v = std::make_unique<OfflineBootVolume>();
        auto disk = hfs::openImageFile(image, false);
        if (!disk)
            return nullptr;
        auto map = hfs::readPartitionMap(**disk);
        if (!map || map->partitions.size() < 2)
            return nullptr;
        v->map = *map;
        v->partitionOffset = map->partitions[1].offset;
        auto device = hfs::openImageFile(image, writable, map->partitions[1].offset, map->partitions[1].size);
        if (!device)
            return nullptr;
        v->device = std::move(*device);
        auto volume = hfs::Volume::open(*v->device, writable);
        if (!volume)
            return nullptr;
        v->volume = std::move(*volume);
        return v;
    }

    // The data file's bytes (empty when it is missing or short).
    std::vector<std::uint8_t> dataFileBytes()
    {
        auto file = volume->resolve("/.qsxdata.dat");
        if (!file || file->size < kDataFileSize)
            return {};
        std::vector<std::uint8_t> bytes(kDataFileSize);
        auto n = volume->read(file->id, 0, bytes.data(), bytes.size());
        if (!n || *n != bytes.size())
            return {};
        return bytes;
    }

    std::optional<DataFileRecords> records()
    {
        auto bytes = dataFileBytes();
        if (bytes.empty())
            return std::nullopt;
        return decodeDataFile(bytes);
    }

    // Replaces the record section in place (the volume must be open for writing); the schedule section
    // stays as it is.
    bool writeData(const QSXData& data)
    {
        auto file = volume->resolve("/.qsxdata.dat");
        if (!file)
            return false;
        const auto bytes = encodeDataSection(data);
        auto n = volume->write(file->id, 0, bytes.data(), bytes.size());
        return n && *n == bytes.size() && volume->flush().ok();
    }
};

} // namespace qsx::test
