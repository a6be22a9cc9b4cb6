/*
 * Calls fs_snapshot_list on the same descriptor until it reports zero entries, as each call
 * carries on where the previous one stopped.
 */
#include "apfs/daemon/SnapshotListing.h"

#include <cerrno>
#include <cstdint>

namespace qsx::quiescord {

SnapshotListing listSnapshots(int volumeRoot)
{
    SnapshotListing listing;
    disk::AttrList attrs;
    attrs.commonattr = disk::ATTR_CMN_RETURNED_ATTRS | disk::ATTR_CMN_NAME | disk::ATTR_CMN_CRTIME;
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        const int count = disk::fs_snapshot_list(volumeRoot, &attrs, buffer.data(), buffer.size(), 0);
        if (count < 0) {
            // The entries of earlier batches stay in the result, so a caller must check `error`
            // before treating it as complete.
            listing.error = errno;
            return listing;
        }
        if (count == 0)
            return listing;
        for (auto& entry : disk::parseSnapshotList(attrs, buffer.data(), buffer.size(), count))
            listing.entries.push_back(std::move(entry));
    }
}

} // namespace qsx::quiescord
