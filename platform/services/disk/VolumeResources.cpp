#include "platform/services/disk/VolumeResources.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/services/disk/DiskBackend.h"
#include "platform/services/disk/TreeOps.h"

#include <algorithm>
#include <cstdio>

namespace qsx::disk {
namespace {

// The world, for a Mac path that names an existing file (its host path in `host`); the errors the
// resource getters report otherwise.
Result<World> worldForExisting(const std::string& macPath, std::string& host)
{
    QSX_TRY_ASSIGN(auto mapped, PathMapper::map(macPath));
    if (!tree::exists(mapped))
        return cocoaError(CocoaError::FileReadNoSuchFile, posixError(DarwinErrno::kENOENT));
    host = std::move(mapped);
    return backend()->world();
}

} // namespace

Result<bool> isVolume(const std::string& macPath)
{
    std::string host;
    QSX_TRY_ASSIGN(auto w, worldForExisting(macPath, host));
    return volumeHolding(w, host).exact;
}

Result<VolumeValues> volumeValues(const std::string& macPath)
{
    std::string host;
    QSX_TRY_ASSIGN(auto w, worldForExisting(macPath, host));
    const VolumeRecord* found = volumeHolding(w, host).volume;
    if (!found)
        return cocoaError(CocoaError::FileReadUnknown, posixError(DarwinErrno::kENXIO));
    const VolumeRecord& v = *found;
    if (auto planned = backend()->plannedFault(kFaultVolumeResources, v.uuid); !planned) {
        ErrorObject cause = std::move(planned).error();
        const bool denied = isPosixError(cause, DarwinErrno::kEPERM) || isPosixError(cause, DarwinErrno::kEACCES);
        return cocoaError(denied ? CocoaError::FileReadNoPermission : CocoaError::FileReadUnknown, std::move(cause));
    }
    VolumeValues values { v.uuid, v.name, *v.mountPoint, v.browsable(), v.internal, v.removable };
    values.localizedFormat = v.snapshotCapable ? "APFS" : "Other format (no snapshots)";
    values.readOnly = std::any_of(v.mountOptions.begin(), v.mountOptions.end(),
        [](const std::string& o) { return o == "ro" || o == "rdonly"; });
    values.icon = v.removable ? VolumeIcon::RemovableDisk : v.internal ? VolumeIcon::InternalDisk : VolumeIcon::ExternalDisk;
    return values;
}

Result<std::vector<std::string>> mountedVolumePaths(bool skipHidden)
{
    QSX_TRY_ASSIGN(auto w, backend()->world());
    std::vector<std::string> out;
    for (const auto& bsd : diskNames(w))
        if (const VolumeRecord* v = w.volumeByBSDName(bsd); v && v->mountPoint && (!skipHidden || v->browsable()))
            out.push_back(*v->mountPoint);
    return out;
}

// The file-system layer learns the volume boundaries from the mount table, so that its renames
// between simulated volumes fail with EXDEV as they would between a Mac's volumes.
[[maybe_unused]] const bool s_volumesInstalled = [] {
    files::setMountedVolumes([] { return mountedVolumePaths(false); });
    return true;
}();

} // namespace qsx::disk
