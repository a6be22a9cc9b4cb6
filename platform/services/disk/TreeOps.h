#pragma once
// Whole-tree operations on the disk world's host folders (volume contents and snapshots), as the
// file-system layer does them (platform/core/Files.h).
#include "platform/core/Files.h"

#include <set>
#include <string>

namespace qsx::disk::tree {

// Copies the folder `from` to `to` (which must not exist), keeping owners, modes, times, extended
// attributes and links. Folders whose canonical host path is in `skip` are copied as empty folders:
// they are other volumes' mount points.
inline Result<void> copy(const std::string& from, const std::string& to, const std::set<std::string>& skip)
{
    return files::copyTree(files::HostPath { from }, files::HostPath { to }, skip);
}
// Removes `path` and everything below it, read-only folders included. A missing path is success.
inline Result<void> remove(const std::string& path) { return files::removeTree(files::HostPath { path }); }
// The canonical host path (symbolic links resolved); the lexical path when it does not exist.
inline std::string canonical(const std::string& path) { return files::canonical(files::HostPath { path }); }
inline bool exists(const std::string& path) { return files::exists(files::HostPath { path }); }

} // namespace qsx::disk::tree
