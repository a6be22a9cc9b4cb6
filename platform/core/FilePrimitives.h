#pragma once
// The host primitives under the file-system layer (Files.h): only generic Linux file calls, one call
// (or one short, fixed sequence) each, on host paths.
//
// Nothing else in the tree calls POSIX file functions; the composites of Files.cpp are built from these.
// Every primitive retries after EINTR, opens with O_CLOEXEC, and turns errno into Darwin's number at the
// failing call (NSPOSIXErrorDomain, the step and the path in "NSDebugDescription"). No policy here:
// which folder to create, what a volume is and what to do on failure are the composites' business.
//
// Private to platform/core: include it from the layer's own sources (Files*.cpp, FilePrimitives.cpp,
// FileReplacement.cpp) only.
#include "platform/core/Files.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::files::sys {

// open(2) with the options translated; the descriptor is owned by the caller (closeFile()).
Result<int> openFile(const std::string& host, Access access, Creation creation, std::uint32_t mode, OpenFlags flags);
// Opens a folder for flushing or locking.
Result<int> openFolder(const std::string& host);
void closeFile(int fd);
Result<void> closeChecked(int fd, const std::string& host);

Result<std::size_t> readSome(int fd, std::uint8_t* buffer, std::size_t size, const std::string& host);
// pread(2): at `offset`, leaving the descriptor's own offset alone.
Result<std::size_t> readSomeAt(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset, const std::string& host);
Result<void> writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& host);
// pread(2) / pwrite(2) of the whole range, after short transfers and EINTR; EIO where the file ends
// (read) or takes nothing (write). The error names the descriptor: these run per block, and a path
// text would cost an allocation each.
Result<void> readAllAt(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset);
Result<void> writeAllAt(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset);
Result<void> setSizeOf(int fd, std::uint64_t size, const std::string& host);
Result<void> syncData(int fd, const std::string& host);
Result<void> syncFile(int fd, const std::string& host);
Result<void> setModeOf(int fd, std::uint32_t mode, const std::string& host);
Result<void> setOwnerOf(int fd, std::uint32_t uid, std::uint32_t gid, const std::string& host);
Result<void> touchNow(int fd, const std::string& host);
Result<void> lockExclusive(int fd, const std::string& host);
Result<void> lock(int fd, Lock kind, Wait wait, const std::string& host);
Result<FileStatus> statusOf(int fd, const std::string& host);

Result<FileStatus> status(const std::string& host, Follow follow);
Result<void> makeFolder(const std::string& host, std::uint32_t mode);
Result<void> removeFile(const std::string& host);
Result<void> removeFolder(const std::string& host);
Result<void> renameEntry(const std::string& from, const std::string& to);
// renameat2(2) with RENAME_NOREPLACE.
Result<void> renameNoReplace(const std::string& from, const std::string& to);
Result<void> setOwner(const std::string& host, std::uint32_t uid, std::uint32_t gid, Follow follow);
Result<void> setMode(const std::string& host, std::uint32_t mode);
// Access and modification times; a symbolic link's own.
Result<void> setTimes(const std::string& host, const FileStatus& times);
Result<std::vector<std::string>> listFolder(const std::string& host);
Result<std::string> readLink(const std::string& host);
Result<void> makeSymbolicLink(const std::string& target, const std::string& host);
Result<void> makeHardLink(const std::string& existing, const std::string& host);
Result<void> makeNode(const std::string& host, const FileStatus& like);
// Copies `size` bytes from `in` to `out` (both at their current offsets).
Result<void> copyContents(int in, int out, std::uint64_t size, const std::string& host);
// Every extended attribute the process may set; the others stay behind.
void copyExtendedAttributes(const std::string& from, const std::string& to);
Result<std::uint64_t> availableBytes(const std::string& host);
Result<std::uint64_t> availableBytesOf(int fd, const std::string& host);
// setxattr(2) / getxattr(2), following links; an absent attribute is nothing, not an error.
Result<void> setExtendedAttribute(const std::string& host, const std::string& name, std::string_view value);
Result<std::optional<std::string>> extendedAttribute(const std::string& host, const std::string& name);

// The canonical host path (symbolic links resolved); the lexical path when it does not exist.
std::string canonical(const std::string& host);
// Every mount point of this process's mount namespace, as canonical host paths.
std::set<std::string> hostMountPoints();
// A short random text of letters and digits, unique in this process.
std::string randomName();

// Path text, no call: the folder part ("." when none, "/" for the root's entries) and the last name.
std::string parentOf(const std::string& path);
std::string nameOf(const std::string& path);

} // namespace qsx::files::sys
