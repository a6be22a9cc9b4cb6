#pragma once
// The role lookup of a volume, shared by quiescord and the administration application so that both
// agree on which volumes are System, Data, Preboot, Recovery, VM...: the "Role" property of the disk's
// media, searched upward through its parents (a volume inherits the role of the object above it).
//
// Nothing (std::nullopt) when the disk has no media in the registry or no "Role" array is found on the
// way up: an older system's volumes carry no roles.
#include "platform/core/Value.h"
#include "platform/services/disk/DiskArbitration.h"

#include <optional>
#include <string_view>

namespace qsx {

std::optional<Array> copyVolumeRole(const disk::DADiskRef& disk);

// Whether `roles` holds the string `role`.
bool volumeRolesContain(const Array& roles, std::string_view role);

} // namespace qsx
