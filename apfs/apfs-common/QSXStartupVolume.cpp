// The thawed probe of the startup volume: its Data volume's snapshots, by name.
#include "QSXStartupVolume.h"

#include "QSXConstants.h"
#include "platform/core/OSVersion.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskRegistry.h"
#include "platform/services/disk/Snapshots.h"

#include <vector>

namespace qsx {

using namespace disk;

namespace {

// A volume that is not mounted has no path in its description, so the caller reports nullopt as
// "not mounted".
std::optional<std::string> volumePathOf(const Dictionary& description)
{
    const Value* p = find(description, kDADiskDescriptionVolumePathKey);
    if (!p || !p->url())
        return std::nullopt;
    return pathOfFileUrl(*p->url());
}

} // namespace

bool startupVolumeThawed(const Logger& log)
{
    std::string volumePath = "/";
    // Before 10.15 this block is skipped and "/" itself is asked. From 10.15 on, the path must be
    // replaced by the Data volume's mount point, found through the volume group that both share.
    if (operatingSystemVersion() >= OperatingSystemVersion { 10, 15, 0 }) {
        auto session = DASessionCreate();
        if (!session) {
            log.error("Could not create disk arbitration session");
            return false;
        }
        auto root = DADiskCreateFromVolumePath(session, "/");
        if (!root) {
            log.error("Could not get DADiskRef for \"/\"");
            return false;
        }
        auto media = DADiskCopyIOMedia(root);
        // The group UUID is read from the root's own media, without searching its parents.
        auto group = media ? IORegistryEntrySearchProperty(media, "VolGroupUUID", false) : std::nullopt;
        if (!group || !group->string()) {
            log.error("Could not find corresponding Data volume");
            return false;
        }
        std::vector<IOMediaRef> services;
        // This matches every service carrying the same group UUID, which can include the System
        // volume, so the role check below has to pick out the Data volume.
        Dictionary matching { { kIOProviderClassKey, "IOService" }, { kIOPropertyMatchKey, Dictionary { { "VolGroupUUID", *group } } } };
        if (IOReturn kr = IOServiceGetMatchingServices(matching, services); kr != kIOReturnSuccess) {
            Logger().error("Could not get matching services: 0x%08X", static_cast<std::uint32_t>(kr));
            return false;
        }
        IOMediaRef dataMedia;
        for (const auto& entry : services) {
            auto roles = IORegistryEntrySearchProperty(entry, "Role", true);
            if (roles && roles->array())
                for (const Value& role : *roles->array())
                    if (role.string() && *role.string() == "Data")
                        dataMedia = entry;
            // The first entry with the "Data" role wins.
            if (dataMedia)
                break;
        }
        if (!dataMedia) {
            log.error("Could not find corresponding Data volume");
            return false;
        }
        auto description = DADiskCopyDescription(DADiskCreateFromIOMedia(session, dataMedia));
        if (!description) {
            log.error("Could not get description for corresponding Data volume");
            return false;
        }
        auto path = volumePathOf(*description);
        if (!path) {
            log.error("Corresponding Data volume not mounted");
            return false;
        }
        volumePath = *path;
    }
    int fd = openVolumeRoot(volumePath);
    if (fd < 0) {
        log.error("Error %{darwin.errno}d in open", errno);
        return false;
    }
    // Declared only once the descriptor is known to be good, so every return below closes it
    // exactly once.
    struct Closer {
        int fd;
        ~Closer() { closeVolumeRoot(fd); }
    } closer { fd };
    AttrList capabilities;
    capabilities.volattr = ATTR_VOL_INFO | ATTR_VOL_CAPABILITIES;
    VolumeCapabilitiesBuffer buffer {};
    if (fgetattrlist(fd, &capabilities, &buffer, sizeof buffer, 0) != 0) {
        log.error("Error %{darwin.errno}d in fgetattrlist", errno);
        return false;
    }
    // A capability bit means something only when its valid bit is set too, hence both masks. A
    // volume without snapshot support can carry neither product snapshot and so counts as thawed.
    if (!(buffer.valid[VOL_CAPABILITIES_INTERFACES] & buffer.capabilities[VOL_CAPABILITIES_INTERFACES] & VOL_CAP_INT_SNAPSHOT))
        return true;
    AttrList names;
    names.commonattr = ATTR_CMN_NAME;
    alignas(8) unsigned char batch[4096];
    bool productSnapshot = false;
    // Each call continues where the previous one on this descriptor stopped. A list too long for
    // the 4096 bytes therefore arrives over several rounds, and a count of 0 ends it.
    for (;;) {
        int count = fs_snapshot_list(fd, &names, batch, sizeof batch, 0);
        // An error in a later round also gives false, because a partly read list cannot show that
        // the product's snapshots are absent.
        if (count < 0) {
            log.error("Error %{darwin.errno}d getting volume state", errno);
            return false;
        }
        if (count == 0)
            break;
        // Entries without a name are skipped, and other snapshots on the volume do not affect the
        // answer.
        for (const auto& entry : parseSnapshotList(names, batch, sizeof batch, count))
            if (entry.name && (*entry.name == kQSXFrozenSnapshotName || *entry.name == kQSXThawedSnapshotName))
                productSnapshot = true;
    }
    return !productSnapshot;
}

} // namespace qsx
