#pragma once
// Partition maps of disk images: the GUID partition table (with its protective MBR, both headers and
// both entry arrays, CRC32s as the format defines them) and the Apple partition map (driver descriptor
// map in block 0, one map entry per 512-byte block from block 1, the map itself as partition 1).
//
// Error contract: NSPOSIXErrorDomain, Darwin numbers: EINVAL (a layout that does not fit the device, or
// overlapping partitions), EIO (the device failed), ENOENT from readPartitionMap when the device holds
// neither map (or only damaged copies of one).
#include "platform/core/Result.h"
#include "platform/hfs/BlockDevice.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qsx::hfs {

// Type strings as the kernel's media show them in "Content".
inline constexpr const char* kGptEfiSystemType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline constexpr const char* kGptHfsPlusType = "48465300-0000-11AA-AA11-00306543ECAC";
inline constexpr const char* kApmMapType = "Apple_partition_map";
inline constexpr const char* kApmHfsType = "Apple_HFS";
inline constexpr const char* kApmHfsxType = "Apple_HFSX";
inline constexpr const char* kApmFreeType = "Apple_Free";

enum class PartitionScheme { GPT, APM };

struct Partition {
    std::uint32_t index = 0;  // 1-based, as "Partition ID" and the BSD name's sN
    std::uint64_t offset = 0; // bytes from the start of the device
    std::uint64_t size = 0;   // bytes
    std::string type;         // GPT: the type GUID in upper case; APM: the type string
    std::string uuid;         // GPT: the partition's unique GUID in upper case; APM: empty
    std::string name;         // GPT: the UTF-16 name as UTF-8; APM: the partition name
};

struct PartitionMap {
    PartitionScheme scheme = PartitionScheme::GPT;
    std::string diskUuid; // GPT: the disk GUID in upper case
    std::vector<Partition> partitions; // by index; unused GPT entries and Apple_Free entries left out
};

// What writePartitionMap lays out: each partition gets `size` bytes (0: the rest of the device),
// aligned to 4096 bytes, in order. For GPT, empty uuids are made up at random; for APM, the map is
// partition 1 and the given partitions follow from index 2.
struct PartitionSpec {
    std::string type;
    std::uint64_t size = 0;
    std::string name;
    std::string uuid;
};

Result<PartitionMap> writePartitionMap(BlockDevice& device, PartitionScheme scheme, const std::vector<PartitionSpec>& partitions);
// GPT is looked for first (the primary header, else the backup), then APM.
Result<PartitionMap> readPartitionMap(BlockDevice& device);

} // namespace qsx::hfs
