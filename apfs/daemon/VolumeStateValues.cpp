/*
 * Answers questions about a volume's frozen state by opening its root, reading its capabilities
 * and looking for two snapshot names. quiescorValuesForKeys does the work in that order and builds
 * a dictionary of the requested keys; getQuiescorValue is the same call for a single key. The
 * snapshots are listed only if a key depends on them, and a failure at any stage yields no
 * dictionary, never a partial one.
 */
#include "apfs/daemon/VolumeStateValues.h"

#include "apfs/daemon/SnapshotListing.h"

#include "QSXConstants.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/services/disk/DiskTypes.h"
#include "platform/services/disk/Snapshots.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace qsx::quiescord {

namespace {

// Compares the whole text exactly; keys that are not text are passed over.
bool asked(const Array& keys, const char* key)
{
    return std::any_of(keys.begin(), keys.end(), [&](const Value& k) { return k.string() && *k.string() == key; });
}

ErrorObject errnoError(int e) { return ErrorObject { kPOSIXErrorDomain, e, {} }; }

} // namespace

std::optional<Dictionary> quiescorValuesForKeys(const Url& volume, const Array& keys, ErrorObject* error)
{
    if (error)
        *error = ErrorObject {};
    auto fail = [&](int e) -> std::optional<Dictionary> {
        if (error)
            *error = errnoError(e);
        return std::nullopt;
    };
    const Logger log;
    // A URL without a file path is tried as plain text, so a bad one shows up as an error from the
    // open below.
    const std::string path = disk::pathOfFileUrl(volume).value_or(volume.text);
    const int fd = disk::openVolumeRoot(path);
    if (fd < 0) {
        // Kept at once, because the logging call may itself change errno before the error is
        // built.
        const int e = errno;
        log.error("Error in open: %{darwin.errno}d", e);
        return fail(e);
    }
    // Closes the root on each return below, the failures included.
    struct Closer {
        int fd;
        ~Closer() { disk::closeVolumeRoot(fd); }
    } closer { fd };

    disk::AttrList capabilityAttrs;
    capabilityAttrs.volattr = disk::ATTR_VOL_INFO | disk::ATTR_VOL_CAPABILITIES;
    disk::VolumeCapabilitiesBuffer capabilities {};
    if (disk::fgetattrlist(fd, &capabilityAttrs, &capabilities, sizeof capabilities, 0) != 0) {
        const int e = errno;
        log.error("Error in fgetattrlist: %{darwin.errno}d", e);
        return fail(e);
    }
    const bool supports = (capabilities.capabilities[disk::VOL_CAPABILITIES_INTERFACES]
                              & capabilities.valid[disk::VOL_CAPABILITIES_INTERFACES] & disk::VOL_CAP_INT_SNAPSHOT)
        != 0;

    // The starting values are the answer for a volume that has neither snapshot or does not
    // support snapshots: not frozen, thawed.
    bool frozen = false;
    bool thawed = true;
    // Both dates are kept: a will-be-thawed snapshot listed after the freeze point (a later batch
    // included) must not give the date.
    std::optional<std::int64_t> frozenDate, willBeThawedDate;
    const bool snapshotKeyAsked = asked(keys, kQSXIsFrozenKey) || asked(keys, kQSXIsThawedKey)
        || asked(keys, kQSXRemountRequiredKey) || asked(keys, kQSXDateFrozenKey);
    if (supports && snapshotKeyAsked) {
        auto listing = listSnapshots(fd);
        // A listing that broke off is refused whole, unlike at mount time: with the freeze point
        // missing from it, a frozen volume would be reported as thawed.
        if (listing.error) {
            log.error("Error getting freeze points: %{darwin.errno}d", *listing.error);
            return fail(*listing.error);
        }
        for (const auto& entry : listing.entries) {
            if (!entry.name)
                continue;
            std::optional<std::int64_t> created;
            if (entry.created)
                created = static_cast<std::int64_t>(entry.created->tv_sec);
            if (*entry.name == kQSXFrozenSnapshotName) {
                frozen = true;
                thawed = false;
                if (created)
                    frozenDate = created;
            } else if (*entry.name == kQSXThawedSnapshotName) {
                thawed = false;
                if (created)
                    willBeThawedDate = created;
            }
        }
    }

    Dictionary values;
    if (asked(keys, kQSXSupportsSnapshotsKey))
        values[kQSXSupportsSnapshotsKey] = supports;
    if (asked(keys, kQSXIsFrozenKey))
        values[kQSXIsFrozenKey] = frozen;
    if (asked(keys, kQSXIsThawedKey))
        values[kQSXIsThawedKey] = thawed;
    // With only the will-be-thawed snapshot both flags are false and this is true. With both
    // snapshots `frozen` is true and this is false, so the freeze point wins.
    if (asked(keys, kQSXRemountRequiredKey))
        values[kQSXRemountRequiredKey] = !frozen && !thawed;
    // A frozen volume whose freeze point has no creation time gets no date at all; the other
    // snapshot's date does not stand in for it.
    const std::optional<std::int64_t> date = frozen ? frozenDate : willBeThawedDate;
    if (asked(keys, kQSXDateFrozenKey) && date)
        values[kQSXDateFrozenKey] = Date::fromUnix(static_cast<double>(*date));
    return values;
}

bool getQuiescorValue(const Url& volume, std::optional<Value>* value, const std::string& key, ErrorObject* error)
{
    auto values = quiescorValuesForKeys(volume, Array { Value(key) }, error);
    // On failure `value` keeps what it held before the call.
    if (!values)
        return false;
    if (value) {
        const Value* v = find(*values, key);
        *value = v ? std::optional<Value>(*v) : std::nullopt;
    }
    return true;
}

} // namespace qsx::quiescord
