/*
 * Tells from a volume's snapshots whether it is frozen or thawed, and turns the answers for the
 * machine's volumes into an exit status. volstateMain() walks the media entries, filters them by
 * role, location and visibility, and asks volumeStateValues() about each one left, stopping at the
 * first that is not thawed. volumeStateValues() opens the volume root, checks for snapshot support
 * and reads the snapshot names batch by batch. A volume that cannot be read is logged and the walk
 * goes on.
 */
#include "apfs/volstate/VolumeState.h"

#include "QSXConstants.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskRegistry.h"
#include "platform/services/disk/DiskTypes.h"
#include "platform/services/disk/Snapshots.h"
#include "platform/services/disk/VolumeResources.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace qsx::volstate {

namespace {

// Elements that are not strings are passed over and do not count as an error.
bool contains(const Array& strings, const char* wanted)
{
    return std::any_of(strings.begin(), strings.end(), [&](const Value& s) { return s.string() && *s.string() == wanted; });
}

ErrorObject errnoError(int e) { return ErrorObject { kPOSIXErrorDomain, e, {} }; }

// Closes the volume root on every way out.
struct VolumeRoot {
    int fd;
    ~VolumeRoot() { disk::closeVolumeRoot(fd); }
};

} // namespace

std::optional<Dictionary> volumeStateValues(const Array& keys, const Url& mountURL, ErrorObject* error)
{
    const Logger log;
    auto fail = [&](int e) -> std::optional<Dictionary> {
        if (error)
            *error = errnoError(e);
        return std::nullopt;
    };
    const std::string path = disk::pathOfFileUrl(mountURL).value_or(mountURL.text);
    const int fd = disk::openVolumeRoot(path);
    if (fd < 0) {
        // Saved before logging, since the log call may change errno.
        const int e = errno;
        log.error("Error %{darwin.errno}d in open", e);
        return fail(e);
    }
    VolumeRoot root { fd };

    disk::AttrList capabilityAttrs;
    capabilityAttrs.volattr = disk::ATTR_VOL_INFO | disk::ATTR_VOL_CAPABILITIES;
    disk::VolumeCapabilitiesBuffer capabilities {};
    // fgetattrlist() fills the buffer without padding: a 4-byte length, four capability words and
    // four validity words, 4 + 16 + 16 = 36 bytes. A struct of another size would be read at the
    // wrong places.
    static_assert(sizeof capabilities == 36);
    if (disk::fgetattrlist(fd, &capabilityAttrs, &capabilities, sizeof capabilities, 0) != 0) {
        const int e = errno;
        log.error("Error %{darwin.errno}d in fgetattrlist", e);
        return fail(e);
    }

    const bool wantsFrozen = contains(keys, kQSXIsFrozenKey);
    const bool wantsThawed = contains(keys, kQSXIsThawedKey);
    // These starting values are also the answer for a volume that has no snapshots or does not
    // support them.
    bool frozen = false;
    bool thawed = true;
    const bool supportsSnapshots = capabilities.capabilities[disk::VOL_CAPABILITIES_INTERFACES] & disk::VOL_CAP_INT_SNAPSHOT;
    if (supportsSnapshots && (wantsFrozen || wantsThawed || contains(keys, kQSXRemountRequiredKey))) {
        disk::AttrList nameAttrs;
        nameAttrs.commonattr = disk::ATTR_CMN_RETURNED_ATTRS | disk::ATTR_CMN_NAME;
        alignas(8) unsigned char batch[4096];
        // Each call goes on where the last one on this descriptor stopped, and a count of 0 ends
        // the listing.
        for (;;) {
            const int count = disk::fs_snapshot_list(fd, &nameAttrs, batch, sizeof batch, 0);
            if (count == 0)
                break;
            if (count < 0) {
                const int e = errno;
                log.error("Error %{darwin.errno}d in getting volume list", e);
                // What the earlier batches showed cannot be undone by later ones (frozen stays true,
                // thawed stays false): when that already answers every key asked, a volume known to be
                // frozen is not passed over as unreadable.
                const bool answered = (!wantsFrozen || frozen) && (!wantsThawed || !thawed) && (wantsFrozen || wantsThawed);
                // Suppose only the will-be-thawed name was seen before the failure. A call for
                // IsThawed alone is answered, but a call for both keys fails, because a freeze
                // point might still follow. With neither key asked for, the last term makes the
                // failure count.
                if (!answered)
                    return fail(e);
                break;
            }
            for (const auto& entry : disk::parseSnapshotList(nameAttrs, batch, sizeof batch, count)) {
                if (!entry.name)
                    continue;
                // The break leaves only this batch. Later batches are still read, but nothing in
                // them can turn either flag back.
                if (*entry.name == kQSXFrozenSnapshotName) {
                    frozen = true;
                    thawed = false;
                    break;
                }
                if (*entry.name == kQSXThawedSnapshotName)
                    thawed = false;
            }
        }
    }

    Dictionary values;
    if (wantsFrozen)
        values[kQSXIsFrozenKey] = frozen;
    if (wantsThawed)
        values[kQSXIsThawedKey] = thawed;
    return values;
}

int volstateMain()
{
    const Logger log;
    std::vector<disk::IOMediaRef> media;
    const Dictionary matching { { disk::kIOProviderClassKey, "IOMedia" }, { "Removable", false } };
    if (const IOReturn kr = disk::IOServiceGetMatchingServices(matching, media); kr != kIOReturnSuccess) {
        log.error("Error matching IOMedia: (0x%08x)\n", static_cast<std::uint32_t>(kr));
        return kExitThawed;
    }
    const disk::DASessionRef session = disk::DASessionCreate();
    if (!session) {
        log.error("Error creating disk arbitration session");
        return kExitThawed;
    }

    for (const auto& entry : media) {
        const std::optional<Value> role = disk::IORegistryEntrySearchProperty(entry, "Role", true);
        const Array* roles = role ? role->array() : nullptr;
        const bool dataRole = roles && contains(*roles, "Data");
        // An entry without a Role value stays in; one with roles needs "Data" among them. "System"
        // with "Data" passes, "System" alone does not.
        if (roles && !dataRole)
            continue;

        const disk::DADiskRef disk = disk::DADiskCreateFromIOMedia(session, entry);
        if (!disk)
            continue;
        const std::optional<Dictionary> description = disk::DADiskCopyDescription(disk);
        if (!description)
            continue;
        const Value* volumePath = find(*description, disk::kDADiskDescriptionVolumePathKey);
        const Value* internal = find(*description, disk::kDADiskDescriptionDeviceInternalKey);
        const Url* url = volumePath ? volumePath->url() : nullptr;
        // A volume that is not mounted has no path to examine. A missing or non-boolean Internal
        // value counts as not internal.
        if (!url || !internal || !internal->isBoolean() || !internal->boolValue())
            continue;
        const std::optional<std::string> path = disk::pathOfFileUrl(*url);

        // A volume the caller may not read counts as hidden; any other failure to read the value does not.
        bool browsable = true;
        auto values = path ? disk::volumeValues(*path) : Result<disk::VolumeValues>(cocoaError(CocoaError::FileReadUnknown));
        if (values)
            browsable = values->browsable;
        else if (isError(values.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::FileReadNoPermission)))
            browsable = false;
        // The Data role outweighs hiding: a hidden data volume is still examined.
        if (!browsable && !dataRole)
            continue;

        ErrorObject error;
        // IsThawed alone covers both cases, since a frozen volume is not thawed either. It also
        // lets either snapshot name settle the answer when a later batch fails.
        const std::optional<Dictionary> state = volumeStateValues(Array { Value(kQSXIsThawedKey) }, *url, &error);
        if (!state) {
            log.error("Error determining thawed state: (%ld) %{public}@", static_cast<long>(error.code), errorDescription(error));
            continue;
        }
        const Value* thawed = find(*state, kQSXIsThawedKey);
        if (thawed && !thawed->boolValue())
            return kExitNotThawed;
    }
    return kExitThawed;
}

} // namespace qsx::volstate
