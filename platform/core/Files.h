#pragma once
// The file-system layer: every file, folder and tree operation of the programs and the platform, and
// the only code that calls POSIX file functions (its primitives, FilePrimitives.cpp, do).
//
// Paths. Functions in qsx::files take Mac paths ("/Library/Preferences/x.plist") and map them with
// PathMapper::map(), the one rule from a Mac path to a host path; an unmappable path fails as map()
// does (EINVAL, EPERM). Where the platform works on its own host folders (a volume's folder while it
// is unmounted, snapshot copies, state files) it says so with a HostPath argument, and the whole-file
// functions at the end of this header take host paths.
//
// Volumes. Every simulated volume shares one host file system, so the host cannot tell where one ends.
// The rule here: a volume boundary is the mount point of a mounted simulated volume (the disk world's
// mount table, handed in with setMountedVolumes()) or a mount point of the host's namespace; a path
// lies on the volume of the deepest boundary above it. renameItem() applies it; tree copies and removals
// stop at boundaries.
//
// Error contract, for the whole header: a failure is an ErrorObject of NSPOSIXErrorDomain whose code
// is the Darwin errno of the failing call, translated where the call failed (never a Linux number),
// with the step and the path in "NSDebugDescription". Out values are produced only on success. The
// conditions below name the codes a caller can rely on; others (EACCES, EIO, ENOSPC ...) pass through.
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qsx::files {

// A host path, as opposed to a Mac path: only for the platform's own folders.
struct HostPath {
    std::string path;
};

enum class FileType { Regular, Folder, SymbolicLink, Other };

struct FileStatus {
    FileType type = FileType::Other;
    std::uint32_t mode = 0; // the whole st_mode: type bits and permissions
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
    std::uint64_t allocatedBytes = 0; // the blocks it holds on its volume, in bytes
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t rdev = 0;
    std::int64_t accessSeconds = 0, accessNanoseconds = 0;
    std::int64_t modificationSeconds = 0, modificationNanoseconds = 0;

    std::uint32_t permissions() const { return mode & 07777; }
    bool isFolder() const { return type == FileType::Folder; }
};

// Whether a symbolic link at the path itself is looked at (lstat) or followed (stat).
enum class Follow { Links, NotLinks };

enum class Access { Read, Write, ReadWrite };
enum class Creation {
    OpenExisting,     // ENOENT when missing
    CreateIfMissing,  // opens what is there, or creates it
    CreateNew,        // EEXIST when something is there
    CreateOrTruncate, // creates, or empties what is there
};
enum class OpenFlags : unsigned {
    None = 0,
    NoFollow = 1,      // ELOOP when the path is a symbolic link
    ChildInherits = 2, // leave the descriptor open across exec (never by default)
};
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) { return static_cast<OpenFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b)); }
constexpr bool operator&(OpenFlags a, OpenFlags b) { return (static_cast<unsigned>(a) & static_cast<unsigned>(b)) != 0; }

// Owner and group by account name, as a Mac's file manager takes them. The names of the fixed system
// accounts resolve (users root, daemon; groups wheel, daemon, staff, admin), and those of the machine's
// directory in a process that links the directory library (it installs setAccountResolver's resolver);
// others give EINVAL.
struct Ownership {
    std::string owner = "root";
    std::string group = "wheel";
};
enum class AccountKind { User, Group };
// The number of the named account, nothing for a name it does not know.
using AccountResolver = std::function<std::optional<std::uint32_t>(AccountKind, const std::string& name)>;
void setAccountResolver(AccountResolver resolver);

// ---- status and folders ----------------------------------------------------------------------------

// lstat (Follow::NotLinks) or stat. ENOENT when missing, ENOTDIR when a folder on the way is a file.
Result<FileStatus> status(const std::string& macPath, Follow follow = Follow::Links);
// Whether `name` names one entry of a folder: not empty, ".", "..", and without "/" or a NUL byte.
bool isPlainFileName(std::string_view name);

// Whether anything (a dangling link included) is at the path; false also when the path cannot be mapped.
bool exists(const std::string& macPath);

// One folder, no intermediate ones, then the owner, group and `mode` (not reduced by the umask).
// EEXIST when anything is at the path; ENOENT when the parent is missing; EINVAL for an unknown account.
// When setting the attributes fails, the folder stays and the error is returned.
Result<void> makeFolder(const std::string& macPath, std::uint32_t mode, const Ownership& ownership = {});
// The names in the folder, "." and ".." left out, in no particular order. ENOENT, ENOTDIR.
Result<std::vector<std::string>> listFolder(const std::string& macPath);
// Whether the folder holds nothing. ENOENT, ENOTDIR.
Result<bool> isEmptyFolder(const std::string& macPath);

// Owner and group by name, then `mode`. ENOENT; EINVAL for an unknown account; EPERM when not allowed.
Result<void> setAttributes(const std::string& macPath, const Ownership& ownership, std::uint32_t mode);
// Owner and group by number (for accounts of the directory service, which this layer cannot look up),
// then `mode`. ENOENT; EPERM when not allowed.
Result<void> setAttributes(const std::string& macPath, std::uint32_t uid, std::uint32_t gid, std::uint32_t mode);

// The extended access-control list of the item, in its text form: the line "!#acl 1", then one entry a
// line, "user|group:<uuid>:<name>:<id>:allow|deny:<permission>[,<permission>...]". This host has no
// deny entries, so the list is kept whole beside the item (an extended attribute, which tree copies
// keep) for the programs that read it back; the host's own permissions are not changed by it.
// EINVAL for a text not of that form (nothing set); ENOENT when the item is missing.
Result<void> setAccessControlList(const std::string& macPath, std::string_view text);
// The list set on the item, nothing when it has none. ENOENT when the item is missing.
Result<std::optional<std::string>> accessControlList(const std::string& macPath);

// The item's 32 bytes of Finder information as a Mac's catalog keeps them (the Finder flags big-endian
// at bytes 8-9), kept in the extended attribute "user.com.apple.FinderInfo"; an item without it reads
// as 32 zero bytes. ENOENT when the item is missing; EIO when the attribute is not 32 bytes.
Result<std::array<std::uint8_t, 32>> finderInfo(const std::string& macPath);
Result<void> setFinderInfo(const std::string& macPath, const std::array<std::uint8_t, 32>& info);

// ---- entries ---------------------------------------------------------------------------------------

// Opens the file; close-on-exec unless OpenFlags::ChildInherits. `mode` applies when it is created.
// ENOENT (OpenExisting, or a missing folder on the way), EEXIST (CreateNew), EISDIR (a folder opened
// for writing), ELOOP (NoFollow and a link).
Result<FileDescriptor> openFile(const std::string& macPath, Access access, Creation creation, std::uint32_t mode = 0600,
    OpenFlags flags = OpenFlags::None);
// The whole content of the file (see qsx::readFile below). ENOENT when missing, EISDIR for a folder.
Result<Data> readFile(const std::string& macPath);
// Sets the access and modification times of the open file to now. EBADF for an invalid descriptor.
Result<void> touch(const FileDescriptor& file);

// ---- open descriptors -----------------------------------------------------------------------------
// For a file that arrived as a descriptor (another process opened it): what it is, whatever became of
// its path. EBADF for an invalid descriptor.

// fstat.
Result<FileStatus> status(const FileDescriptor& file);
// Owner and group by number, then `mode` (not reduced by the umask). EPERM when not allowed.
Result<void> setAttributes(const FileDescriptor& file, std::uint32_t uid, std::uint32_t gid, std::uint32_t mode);
// Appends the whole content of `from`, from its first byte to its end, to `to`. The offset of `from`,
// which it may share with another process, is neither used nor moved.
Result<void> copyData(const FileDescriptor& from, const FileDescriptor& to);

// Reads exactly `bytes.size()` bytes at `offset` (pread), going on after short reads and signals; EIO
// when the file ends first. Neither uses nor moves the descriptor's offset, so several threads may
// read and write one descriptor at once: for image files and block devices.
Result<void> readAt(const FileDescriptor& file, std::uint64_t offset, std::span<std::uint8_t> bytes);
// Writes all of `bytes` at `offset` (pwrite) as readAt() reads; EIO when the file takes nothing more.
Result<void> writeAt(const FileDescriptor& file, std::uint64_t offset, std::span<const std::uint8_t> bytes);
// Writes all of `bytes` at the descriptor's offset (or its end, when opened to append).
Result<void> write(const FileDescriptor& file, std::span<const std::uint8_t> bytes);
// ftruncate: the file's size, cut or extended with zeros.
Result<void> setSize(const FileDescriptor& file, std::uint64_t size);
// fsync (Sync::All) or fdatasync (Sync::Data: the content, and the size where it changed).
enum class Sync { All, Data };
Result<void> sync(const FileDescriptor& file, Sync what = Sync::All);
// flock: a whole-file lock, held until the last copy of the descriptor closes. Without waiting, EAGAIN
// when another open file holds a lock that conflicts.
enum class Lock { Shared, Exclusive };
enum class Wait { Yes, No };
Result<void> lock(const FileDescriptor& file, Lock kind, Wait wait = Wait::Yes);

// Renames within a volume, replacing a file at `toMacPath` as rename(2) does. EXDEV when the two lie on
// different volumes (the destination's folder decides its volume); EBUSY when the source is itself a
// volume's mount point; ENOENT when the source is missing.
Result<void> renameItem(const std::string& fromMacPath, const std::string& toMacPath);
// unlink: ENOENT when missing, EISDIR for a folder.
Result<void> removeFile(const std::string& macPath);
// The folder and the missing ones above it; each one made gets the owner, group and `mode`, as a Mac's
// file manager gives a folder's attributes to the intermediate ones it makes. A folder already at the
// path counts as done (its attributes are left alone); anything else there: EEXIST; a file on the way:
// ENOTDIR; EINVAL for an unknown account.
Result<void> makeFolders(const std::string& macPath, std::uint32_t mode, const Ownership& ownership = {});
// symlink: a link at `linkMacPath` to `target` (not looked at, a Mac path or relative). EEXIST when
// anything is at the link's path.
Result<void> makeSymbolicLink(const std::string& target, const std::string& linkMacPath);
// readlink: the link's target as written. EINVAL when the path is not a symbolic link, ENOENT.
Result<std::string> readLink(const std::string& macPath);
// The access and modification times of the item, a link itself rather than what it points to.
Result<void> setTimes(const std::string& macPath, Date access, Date modification);
// Copies the item (a file, a link or a whole folder) to `toMacPath`, which must not exist (EEXIST),
// keeping owners (when the process may set them), modes, times, extended attributes, links and hard
// links, as copyTree does. ENOENT when the source is missing.
Result<void> copyItem(const std::string& fromMacPath, const std::string& toMacPath);
// Moves the item to `toMacPath`, which must not exist (EEXIST, nothing moved): a rename within a
// volume; across volumes a copy as copyItem makes, then the source's removal. A copy that fails is
// removed again and the source left as it was. EBUSY when the source is a volume's mount point, or a
// move across volumes would take a folder with a volume mounted inside.
Result<void> moveItem(const std::string& fromMacPath, const std::string& toMacPath);
// The bytes the item and everything below it hold on their volumes (allocated blocks, links not
// followed). ENOENT when missing.
Result<std::uint64_t> allocatedSize(const std::string& macPath);
// rmdir of an empty folder: ENOENT, ENOTDIR, ENOTEMPTY, EBUSY for a mount point.
Result<void> removeFolder(const std::string& macPath);

// ---- the platform's own entries, on host paths ---------------------------------------------------
// For the platform's own folders and files (state, image files, a volume's folder while unmounted):
// as their Mac-path namesakes, with no volume rule.

Result<FileStatus> status(const HostPath& path, Follow follow = Follow::Links);
// Creation::CreateNew is the exclusive create: EEXIST, and nothing opened, when anything (a dangling
// link included) is at the path, so that of several creators exactly one succeeds.
Result<FileDescriptor> openFile(const HostPath& path, Access access, Creation creation, std::uint32_t mode = 0600,
    OpenFlags flags = OpenFlags::None);
// A folder opened to lock it or to flush what was renamed in it. ENOENT, ENOTDIR.
Result<FileDescriptor> openFolder(const HostPath& path);
// mkdir: one folder, `mode` reduced by the umask. EEXIST when anything is at the path.
Result<void> makeFolder(const HostPath& path, std::uint32_t mode);
// The folder and the missing ones above it, each mkdir(0777) reduced by the umask, as mkdir -p: a folder
// (or a link to one) already at the path counts as done; anything else there: EEXIST; a file on the
// way: ENOTDIR.
Result<void> makeFolders(const HostPath& path);
Result<std::vector<std::string>> listFolder(const HostPath& path);
// Everything below the folder, each entry as its path relative to the folder with its lstat status,
// a folder before what it holds; symbolic links are listed, never followed. ENOENT, ENOTDIR.
struct TreeEntry {
    std::string relative;
    FileStatus status;
};
Result<std::vector<TreeEntry>> listTree(const HostPath& path);
// chmod (not reduced by the umask), following links; chown, following links unless Follow::NotLinks.
Result<void> setMode(const HostPath& path, std::uint32_t mode);
Result<void> setOwner(const HostPath& path, std::uint32_t uid, std::uint32_t gid, Follow follow = Follow::Links);
// readlink: the link's target as written. EINVAL when the path is not a symbolic link.
Result<std::string> readLink(const HostPath& path);
// symlink: a link at `link` to `target` (not looked at). EEXIST when anything is at `link`.
Result<void> makeSymbolicLink(const std::string& target, const HostPath& link);
// rename(2), replacing a file or an empty folder at `to`.
Result<void> renameItem(const HostPath& from, const HostPath& to);
// renameat2(RENAME_NOREPLACE): EEXIST, and nothing moved, when anything is at `to`; no window in which
// another renamer's entry could be replaced.
Result<void> renameWithoutReplacing(const HostPath& from, const HostPath& to);
Result<void> removeFile(const HostPath& path);
Result<void> removeFolder(const HostPath& path);

// ---- volumes ---------------------------------------------------------------------------------------

// What the disk world answers: the Mac mount points of the mounted simulated volumes. Installed once
// by the disk library; without it (or when it fails) only the host's mount points are boundaries.
using MountedVolumes = std::function<Result<std::vector<std::string>>()>;
void setMountedVolumes(MountedVolumes mountedVolumes);

// The volume rule itself: of `boundaries` (canonical host paths), the one that holds the canonical
// host path `canonicalHostPath` most closely, the path itself included; "" when none does.
std::string volumeBoundaryOf(const std::string& canonicalHostPath, const std::set<std::string>& boundaries);

// Bytes available to the caller on the volume holding the path (statvfs), or the value set for that
// volume with setFreeSpaceForTesting. ENOENT when the path is missing.
Result<std::uint64_t> freeSpace(const std::string& macPath);
// Bytes available to the caller on the volume holding the open file (fstatvfs).
Result<std::uint64_t> freeSpace(const FileDescriptor& file);
// Makes freeSpace() answer `bytes` for every path on the volume mounted at `volumeMacPath`; nothing
// ends the override.
void setFreeSpaceForTesting(const std::string& volumeMacPath, std::optional<std::uint64_t> bytes);

// ---- trees (host folders of the disk world) --------------------------------------------------------

// Copies the folder `from` to `to` (which must not exist: EEXIST), keeping owners (when the process may
// set them), modes, times, extended attributes, symbolic links and hard links. Folders inside that are
// volume boundaries (the host's mount points, and the canonical host paths in `boundaries`, the mount
// points the disk world knows) are copied as empty folders. An entry inside that is removed while the
// copy runs (the folder may be in use) is left out, not an error.
Result<void> copyTree(const HostPath& from, const HostPath& to, const std::set<std::string>& boundaries = {});
// Removes the path and everything below it, read-only folders included; a missing path is success.
// EBUSY, and nothing below it removed, for a host mount point inside.
Result<void> removeTree(const HostPath& path);
// The canonical host path (symbolic links resolved); the lexical path when it does not exist.
std::string canonical(const HostPath& path);
bool exists(const HostPath& path);
// The folder holding the path, by its text alone: up to the last "/" ("/" for the root's entries,
// "." for a bare name).
HostPath folderOf(const HostPath& path);

// ---- atomic replacement ----------------------------------------------------------------------------

// Replaces a file so that at any moment, and after a crash or power loss, it holds its old content or
// the whole new one. The new content goes into a file in a replacement folder made beside the target
// (same folder, so the same volume: the final rename can never be EXDEV); commit() gives it `mode`
// (not reduced by the umask), flushes it, renames it over the target, removes the replacement folder
// and flushes the target's folder. A writer must end in commit() or abandon(); abandon(), a failed
// commit() and the destructor remove the replacement folder and leave the target as it was (the
// destructor of a writer still open is a programming error and asserts in debug builds).
// The replacement folder's name tells whose it is: ".<name>.<pid>-<random>.replacing", the pid of the
// writing process. A writer killed before it ended leaves its folder behind; the next writer of the
// same target removes those whose process no longer runs (and removeStaleReplacements below does for
// a whole folder), never one of a process that still runs.
class AtomicFileWriter {
public:
    // Opens the writer. EISDIR when the target is a folder or the path ends in "/", "." or "..";
    // ENOENT when the target's folder is missing; ENAMETOOLONG, EACCES, EROFS as the host says.
    static Result<AtomicFileWriter> create(const std::string& macPath, std::uint32_t mode);
    static Result<AtomicFileWriter> create(const HostPath& target, std::uint32_t mode);

    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    // Appends bytes (ENOSPC, EIO, EFBIG ...). After a failure only abandon() is left.
    Result<void> write(std::span<const std::uint8_t> bytes);
    // Puts the written content in place. After it the writer is done, whatever the outcome.
    Result<void> commit();
    void abandon();

private:
    AtomicFileWriter(std::string target, std::string folder, std::string temporary, int fd, std::uint32_t mode);
    void discard();

    std::string m_target, m_folder, m_temporary;
    int m_fd = -1;
    std::uint32_t m_mode = 0;
    bool m_open = false;
};

// Removes from `folder` the replacement folders of atomic writes (of any target) whose writing process
// no longer runs: what kill -9 or a power cut left. Those of running processes stay. Never fails: what
// cannot be removed stays for the next time.
void removeStaleReplacements(const HostPath& folder);

} // namespace qsx::files

namespace qsx {

// ---- whole files on host paths ---------------------------------------------------------------------
// Product code maps nothing itself: it uses the Mac-path functions above. These take host paths
// (PathMapper::map() gives them) for the platform's services.

// AtomicFileWriter in one call: on any failure nothing changed. A symbolic link at `path` is replaced
// by the file, not followed. A folder at `path` fails with EISDIR.
Result<void> writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode);
Result<void> writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

// A read-modify-write of the file at `path` that others doing the same (in any process) cannot
// interleave with: creates the file's folder when missing and holds an exclusive flock on that folder
// while `produce` computes the new content (typically from the current one) and it is written with
// writeFileAtomically(path, ..., mode). A failure of `produce` is returned as it is; nothing is written.
Result<void> updateFileLocked(const std::string& path, const std::function<Result<Data>()>& produce, mode_t mode);

// The whole content of the file at `path` (read until end of file, so it also works on files whose
// size changes or that report no size). ENOENT when it is missing, EISDIR for a folder.
Result<Data> readFile(const std::string& path);

} // namespace qsx
