// fuzz-libs: qsxhfs qsxcore
// A disk's partition map as a damaged or hostile image holds it: GPT (both headers, the entry array,
// their checksums) or the Apple partition map. The first byte picks which map the small base disk
// carries (even: GPT, odd: APM); the rest are patches over it (u32 offset, u8 length, bytes), so a
// corpus stays small and readable. A map that reads must describe partitions the kernel may publish:
// inside the disk, apart from each other, numbered in order.
#include "fuzz/FuzzSupport.h"
#include "platform/hfs/HfsFormat.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/tests/HfsTestSupport.h"

#include <algorithm>
#include <vector>

using namespace qsx;
using namespace qsx::hfs;

namespace {

constexpr std::size_t kDiskSize = 512 * 1024;

const std::vector<std::uint8_t>& baseDisk(PartitionScheme scheme)
{
    auto make = [](PartitionScheme s) {
        hfs::testing::MemoryDevice device(kDiskSize);
        const std::string type = s == PartitionScheme::GPT ? kGptHfsPlusType : "Apple_HFS";
        if (!writePartitionMap(device, s, { { type, 64 * 1024, "First", "" }, { type, 0, "Rest", "" } }))
            fuzz::broken("cannot write the base partition map");
        return device.bytes();
    };
    static const std::vector<std::uint8_t> gpt = make(PartitionScheme::GPT);
    static const std::vector<std::uint8_t> apm = make(PartitionScheme::APM);
    return scheme == PartitionScheme::GPT ? gpt : apm;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    hfs::testing::MemoryDevice device(kDiskSize);
    device.bytes() = baseDisk(data[0] % 2 ? PartitionScheme::APM : PartitionScheme::GPT);
    fuzz::applyPatches(device.bytes(), { data + 1, size - 1 });
    auto map = readPartitionMap(device);
    if (!map)
        return 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::uint32_t lastIndex = 0;
    for (const auto& p : map->partitions) {
        if (p.size == 0 || p.offset > kDiskSize || p.size > kDiskSize - p.offset)
            fuzz::broken("a partition lies outside the disk");
        if (p.offset % kSectorSize || p.size % kSectorSize)
            fuzz::broken("a partition is not whole sectors");
        if (p.index <= lastIndex)
            fuzz::broken("partitions are not numbered in order");
        lastIndex = p.index;
        ranges.emplace_back(p.offset, p.offset + p.size);
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second)
            fuzz::broken("partitions overlap");
    return 0;
}
