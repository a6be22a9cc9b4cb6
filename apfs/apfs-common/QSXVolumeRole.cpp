/*
 * Reads a volume's roles from its registry media and tests such a list for one role; callers must
 * handle nullopt before testing.
 */
#include "QSXVolumeRole.h"

#include "platform/services/disk/DiskRegistry.h"

namespace qsx {

std::optional<Array> copyVolumeRole(const disk::DADiskRef& disk)
{
    auto media = disk::DADiskCopyIOMedia(disk);
    if (!media)
        return std::nullopt;
    auto role = disk::IORegistryEntrySearchProperty(media, "Role", true);
    if (!role || !role->array())
        return std::nullopt;
    return *role->array();
}

// The comparison is exact and case-sensitive; non-string entries are skipped.
bool volumeRolesContain(const Array& roles, std::string_view role)
{
    for (const Value& r : roles)
        if (r.string() && *r.string() == role)
            return true;
    return false;
}

} // namespace qsx
