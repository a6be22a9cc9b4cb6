#include "platform/services/disk/VolumeResources.h"

#include "platform/core/Errors.h"
#include "platform/core/PathMapper.h"
#include "platform/services/disk/DiskBackend.h"
#include "platform/services/disk/TreeOps.h"

#include <cstdio>

namespace qsx::disk {
namespace {

// The Darwin error of a path that does not exist, as the resource getters report it.
template <typename T>
Result<T> checkedWorld(const std::string& macPath, std::string& host)
Result<bool> isVolume(const std::string& macPath)
{
    auto host = PathMapper::map(macPath);
    if (!host)
        return std::move(host).error();
    if (!tree::exists(*host))
        return cocoaError(CocoaError::FileReadNoSuchFile, posixError(DarwinErrno::kENOENT));
    auto w = backend()->world();
    if (!w)
        return std::move(w).error();
    return locate(*w, *host).exact;
}

Result<VolumeValues> volumeValues(const std::string& macPath)
{
    auto host = PathMapper::map(macPath);
    if (!host)
        return std::move(host).error();
    if (!tree::exists(*host))
        return cocoaError(CocoaError::FileReadNoSuchFile, posixError(DarwinErrno::kENOENT));
    auto w = backend()->world();
    if (!w)
        return std::move(w).error();
    Located l = locate(*w, *host);
    if (!l.volume)
        return cocoaError(CocoaError::FileReadUnknown, posixError(DarwinErrno::kENXIO));
    const VolumeRecord& v = *l.volume;
    return VolumeValues { v.uuid, v.name, *v.mountPoint, v.browsable(), v.internal, v.removable };
}

Result<std::vector<std::string>> mountedVolumePaths(bool skipHidden)
{
    auto w = backend()->world();
    if (!w)
        return std::move(w).error();
    std::vector<std::string> out;
    for (const auto& bsd : diskNames(*w))
        if (const VolumeRecord* v = w->volumeByBSDName(bsd); v && v->mountPoint && (!skipHidden || v->browsable()))
            out.push_back(*v->mountPoint);
    return out;
}

Result<void> renamePath(const std::string& fromMac, const std::string& toMac)
{
    auto from = PathMapper::map(fromMac);
    if (!from)
        return std::move(from).error();
    auto to = PathMapper::map(toMac);
    if (!to)
        return std::move(to).error();
    auto w = backend()->world();
    if (!w)
        return std::move(w).error();
    // The destination's folder decides its volume (the destination itself may not exist yet).
    std::string toParent = to->substr(0, to->find_last_of('/'));
    if (toParent.empty())
        toParent = "/";
    const VolumeRecord* a = locate(*w, *from).volume;
    const VolumeRecord* b = locate(*w, toParent).volume;
    if (a != b)
        return posixError(DarwinErrno::kEXDEV, fromMac + " and " + toMac + " are on different volumes");
    if (::rename(from->c_str(), to->c_str()) != 0)
        return posixErrorFromErrno("rename " + fromMac);
    return {};
}

} // namespace qsx::disk
