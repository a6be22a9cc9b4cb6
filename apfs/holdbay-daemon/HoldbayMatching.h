#pragma once
// What the parts of holdbayd share about DiskArbitration descriptions: the Holdbay's matching
// dictionary and a description's volume path. Private to holdbay-daemon.
#include "platform/core/PathMapper.h"
#include "platform/core/Value.h"
#include "platform/services/disk/DiskArbitration.h"

#include <optional>
#include <string>

namespace qsx::holdbay {

inline std::optional<std::string> volumePathOf(const Dictionary& description)
{
    const Value* p = find(description, disk::kDADiskDescriptionVolumePathKey);
    if (!p || !p->url())
        return std::nullopt;
    return disk::pathOfFileUrl(*p->url());
}

// The standardised form of a Mac path, for comparing mount points.
inline std::string normalized(const std::string& mac) { return PathMapper::normalize(mac).valueOr(mac); }

// The five entries every Holdbay match has, with `key` = `value` as the one that names the volume.
inline Dictionary holdbayMatch(const std::string& key, const std::string& value)
{
    return Dictionary { { key, value }, { disk::kDADiskDescriptionVolumeMountableKey, true },
        { disk::kDADiskDescriptionVolumeNetworkKey, false }, { disk::kDADiskDescriptionDeviceInternalKey, true },
        { disk::kDADiskDescriptionVolumeKindKey, "apfs" } };
}

} // namespace qsx::holdbay
