#pragma once
// Names of the matching keys, the helpers that build matching dictionaries outside IOService, and the
// device path a service is matched by with "IOPathMatch".
//
// Device paths. A disk device carries its path in the device tree in the property kDevicePathKey, set
// by the boot harness ("/PCI0@0/SATA@1f,2/@0"). The device path of an entry is "IODeviceTree:" + that
// property; an entry without it that has a number "Partition ID" (a partition's IOMedia) has the path of
// its nearest provider with one, followed by ":" and the partition number ("IODeviceTree:/PCI0@0/
// SATA@1f,2/@0:2"). Nothing else has a device path. "IOPathMatch" compares the whole string exactly.
#include "platform/kernel/iokit/IOService.h"

#include <optional>
#include <string>

inline constexpr const char* kIOProviderClassKey = "IOProviderClass";
inline constexpr const char* kIONameMatchKey = "IONameMatch";
inline constexpr const char* kIOPropertyMatchKey = "IOPropertyMatch";
inline constexpr const char* kIOPathMatchKey = "IOPathMatch";
inline constexpr const char* kIOParentMatchKey = "IOParentMatch";
inline constexpr const char* kIOResourceMatchKey = "IOResourceMatch";
inline constexpr const char* kIORegistryEntryIDKey = "IORegistryEntryID";
inline constexpr const char* kIOClassKey = "IOClass";
inline constexpr const char* kIOProbeScoreKey = "IOProbeScore";
inline constexpr const char* kIOMatchCategoryKey = "IOMatchCategory";
inline constexpr const char* kIOUserClientClassKey = "IOUserClientClass";
inline constexpr const char* kIOBSDNameKey = "BSD Name";

// {"IOProviderClass": "IOMedia", "BSD Name": bsdName}: the media of that BSD name ("disk0s2").
// Null for a null name. The caller releases the dictionary.
OSDictionary* IOBSDNameMatching(const char* bsdName);

namespace qsx::kernel {

// The property holding a disk device's path in the device tree (without the "IODeviceTree:" prefix).
inline constexpr const char* kDevicePathKey = "QSXDevicePath";

// The entry's device path as described above, or nothing.
std::optional<std::string> devicePath(const IORegistryEntry* entry);

// Whether `service` matches `table` (published-or-not is not checked here; IOService's lookups add it).
// `score`, when given, is passed to matchPropertyTable.
bool serviceMatches(IOService* service, OSDictionary* table, SInt32* score = nullptr);

} // namespace qsx::kernel
