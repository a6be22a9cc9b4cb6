#pragma once
// The disk world's records, as every side of it sees them: containers, volumes, snapshots, and the
// descriptions and registry entries derived from them.
//
// A container is a whole disk ("disk1"); its volumes are "disk1s1", "disk1s2", ... in creation order.
// UUIDs are upper-case canonical strings. A volume is mounted when it has a mount point; the System
// volume is the machine's "/" and is never moved.
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qsx::disk {

struct ContainerRecord {
    std::string bsdName; // "disk1"
    std::string uuid;
    bool internal = true;
    bool removable = false;
    int nextIndex = 1; // the next volume's slice number

    Value toPlist() const;
    static std::optional<ContainerRecord> fromPlist(const Value&);
};

struct VolumeRecord {
    std::string uuid;
    std::string name;
    std::vector<std::string> roles;  // "System", "Data", ...
    std::string groupUuid;           // empty when the volume is in no group
    std::string container;           // the container's BSD name
    int index = 0;                   // slice number: BSD name is container + "s" + index (0: see diskImage)
    bool internal = true;
    bool removable = false;
    bool mountable = true;
    bool network = false;
    bool snapshotCapable = true;
    bool isRoot = false;             // the System volume: the machine's "/" itself
    std::string kind = "apfs";       // the volume's format as DiskArbitration names it ("hfs": HFS+)
    std::optional<std::string> mountPoint;  // Mac path, no trailing slash ("/" for the root)
    std::vector<std::string> mountOptions;  // "nobrowse", ...
    // When the mount replaced an empty folder, its mode and owner, so that unmounting puts it back.
    std::optional<std::uint32_t> coveredMode;
    std::uint32_t coveredUid = 0;
    std::uint32_t coveredGid = 0;
    std::uint64_t armedSnapshot = 0; // identity of the snapshot to revert to at the next mount; 0 = none
    // Why the machine's kernel could not mount this volume at its last start (a volume it serves, see
    // servedByKernel); nothing once it did, or while no kernel has said. A boot records such a volume
    // unmounted.
    std::optional<std::string> kernelMountFailure;
    // A disk image the machine's kernel attached: the volume is the whole disk (index 0, its BSD name
    // the container's, which has no record of its own), and its record lasts as long as that kernel.
    bool diskImage = false;

    std::string bsdName() const { return index == 0 ? container : container + "s" + std::to_string(index); }
    // An HFS+ volume other than "/" is mounted and unmounted by the machine's kernel: the disk world
    // records where, and never moves its files.
    bool servedByKernel() const { return kind == "hfs" && !isRoot; }
    bool mounted() const { return mountPoint.has_value(); }
    bool browsable() const;
    bool hasRole(const std::string& role) const;

    Value toPlist() const;
    static std::optional<VolumeRecord> fromPlist(const Value&);
};

struct SnapshotRecord {
    std::uint64_t id = 0;   // identity; never reused; listing order
    std::string name;
    double created = 0;     // Unix seconds
    Value toPlist() const;
    static std::optional<SnapshotRecord> fromPlist(const Value&);
};

// The whole world as the host sends it to clients.
struct World {
    std::vector<ContainerRecord> containers;
    std::vector<VolumeRecord> volumes;
    Value toPlist() const;
    static std::optional<World> fromPlist(const Value&);
    const VolumeRecord* volume(const std::string& uuid) const;
    const VolumeRecord* volumeByBSDName(const std::string& bsd) const;
    const ContainerRecord* container(const std::string& bsd) const;
};

// Description keys, as DiskArbitration names them.
inline constexpr const char* kDADiskDescriptionVolumeKindKey = "DAVolumeKind";
inline constexpr const char* kDADiskDescriptionVolumeMountableKey = "DAVolumeMountable";
inline constexpr const char* kDADiskDescriptionVolumeNameKey = "DAVolumeName";
inline constexpr const char* kDADiskDescriptionVolumeNetworkKey = "DAVolumeNetwork";
inline constexpr const char* kDADiskDescriptionVolumePathKey = "DAVolumePath";
inline constexpr const char* kDADiskDescriptionVolumeUUIDKey = "DAVolumeUUID";
inline constexpr const char* kDADiskDescriptionMediaBSDNameKey = "DAMediaBSDName";
inline constexpr const char* kDADiskDescriptionMediaWholeKey = "DAMediaWhole";
inline constexpr const char* kDADiskDescriptionMediaRemovableKey = "DAMediaRemovable";
inline constexpr const char* kDADiskDescriptionMediaWritableKey = "DAMediaWritable";
inline constexpr const char* kDADiskDescriptionMediaUUIDKey = "DAMediaUUID";
inline constexpr const char* kDADiskDescriptionDeviceInternalKey = "DADeviceInternal";
inline constexpr const char* kDADiskDescriptionDeviceProtocolKey = "DADeviceProtocol";

// "file:///Volumes/My%20Disk/": a folder's file URL, percent-encoded, with a trailing slash.
Url directoryFileUrl(const std::string& macPath);
// The Mac path of a file URL (decoded, no trailing slash except for "/"); nothing for other URLs.
std::optional<std::string> pathOfFileUrl(const Url&);

// The description DiskArbitration gives for the disk `bsdName` of `world`; nothing when no such disk.
std::optional<Dictionary> describeDisk(const World& world, const std::string& bsdName);
// Every disk's BSD name, containers first, each followed by its volumes, in registry order; then the
// attached disk images.
std::vector<std::string> diskNames(const World& world);

// The mounted volume whose mount point holds the host path `hostPath` most closely (nullptr: none);
// `exact` tells whether the path is that mount point itself.
struct VolumeAtPath {
    const VolumeRecord* volume = nullptr;
    bool exact = false;
};
VolumeAtPath volumeHolding(const World& world, const std::string& hostPath);

// Names of the operations the fault plan can make fail.
inline constexpr const char* kFaultSnapshotCreate = "snapshotCreate";
inline constexpr const char* kFaultSnapshotRename = "snapshotRename";
inline constexpr const char* kFaultSnapshotDelete = "snapshotDelete";
inline constexpr const char* kFaultSnapshotRevert = "snapshotRevert";
inline constexpr const char* kFaultSnapshotList = "snapshotList";
inline constexpr const char* kFaultVolumeCapabilities = "volumeCapabilities";
inline constexpr const char* kFaultSessionCreate = "sessionCreate";
// Calls answered in the caller's process (DiskBackend::plannedFault): the code of "registryMatch" is
// the IOReturn IOServiceGetMatchingServices gives; "volumeResources" (scope: the volume's UUID) makes
// volumeValues fail with a Cocoa read error over the planned errno.
inline constexpr const char* kFaultRegistryMatch = "registryMatch";
inline constexpr const char* kFaultVolumeResources = "volumeResources";

} // namespace qsx::disk
