#pragma once
// The I/O registry's media entries of the disk world: one "IOMedia" entry per container (whole) and
// per volume, the volume's parent being its container. A volume's entry carries "BSD Name", "UUID",
// "Whole", "Removable", "Content", "Role" (array of strings, when it has roles) and "VolGroupUUID" (when
// it is in a group); lookups of such a key may search the parents as well. A network volume has no entry.
// "Content" is the APFS container or volume type on an APFS machine; on an HFS+ machine the whole disk's
// is "GUID_partition_scheme", an HFS+ partition's the HFS+ GPT type and an attached image's bare volume
// "Apple_HFS", each HFS+ volume's "Content Hint" the same.
#include "platform/core/Errors.h"
#include "platform/services/disk/DiskArbitration.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx::disk {

struct IOMediaEntry {
    std::string bsdName;
    std::string className = "IOMedia";
    Dictionary properties;
    std::string parent; // the parent entry's BSD name; empty at the top
};
using IOMediaRef = std::shared_ptr<const IOMediaEntry>;

inline constexpr const char* kIOProviderClassKey = "IOProviderClass";
inline constexpr const char* kIOPropertyMatchKey = "IOPropertyMatch";

// Every entry in registry order (a container, then its volumes).
Result<std::vector<IOMediaRef>> registryEntries();
// Entries matching `matching`: "IOProviderClass" ("IOMedia" or "IOService" for all), each pair of
// "IOPropertyMatch", and any other key as a property that must be equal. kIOReturnSuccess, or an
// IOReturn when the world cannot be read.
IOReturn IOServiceGetMatchingServices(const Dictionary& matching, std::vector<IOMediaRef>& out);
IOMediaRef IORegistryEntryGetParent(const IOMediaRef& entry);
// The property `key` of `entry`, or with `searchParents` of its nearest parent that has it.
std::optional<Value> IORegistryEntrySearchProperty(const IOMediaRef& entry, const std::string& key, bool searchParents);
IOMediaRef IOMediaForBSDName(const std::string& bsdName);

IOMediaRef DADiskCopyIOMedia(const DADiskRef& disk);
DADiskRef DADiskCreateFromIOMedia(const DASessionRef& session, const IOMediaRef& media);

} // namespace qsx::disk
