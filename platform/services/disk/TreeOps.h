#pragma once
// Whole-tree operations on host folders, for volume contents and snapshots.
#include "platform/core/Result.h"

#include <set>
#include <string>

namespace qsx::disk::tree {

// Copies the folder `from` to `to` (which must not exist), keeping owners (when the process may set
// them), modes, times, extended attributes, symbolic links and hard links. Folders whose canonical
// host path is in `skip` are copied as empty folders: they are other volumes' mount points.
Result<void> copy(const std::string& from, const std::string& to, const std::set<std::string>& skip);
// Removes `path` and everything below it, read-only folders included. A missing path is success.
Result<void> remove(const std::string& path);
// The canonical host path (symbolic links resolved); the lexical path when it does not exist.
std::string canonical(const std::string& path);
bool exists(const std::string& path);

} // namespace qsx::disk::tree
