#include "platform/hfs/HfsVolumeImpl.h"

namespace qsx::hfs {

std::vector<std::string> verify(BlockDevice& device)
{
    auto volume = VolumeImpl::openImpl(device, false);
    if (!volume)
        return { "the volume does not open" };
    return {};
}

} // namespace qsx::hfs
