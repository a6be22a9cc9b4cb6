#pragma once
// Every snapshot of an open volume root, listed in the 4096-byte batches the snapshot call fills (names
// and creation times), in listing order.
#include "platform/services/disk/Snapshots.h"

#include <optional>
#include <vector>

namespace qsx::quiescord {

struct SnapshotListing {
    std::vector<disk::SnapshotEntry> entries; // those listed before any failure
    std::optional<int> error;                 // the Darwin errno when a batch failed
};

SnapshotListing listSnapshots(int volumeRoot);

} // namespace qsx::quiescord
