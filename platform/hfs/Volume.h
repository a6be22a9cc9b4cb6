#pragma once
// An HFS+ (or HFSX) volume on a BlockDevice: formatting, and every file operation a mounted file
// system needs, written through to the device as it goes.
//
// The on-disk format is the documented one, exactly: the volume header at byte 1024 and its alternate
// 1024 bytes before the end; the allocation bitmap file; the catalog and extents-overflow B-trees
// with header, map, index and leaf nodes (as many index levels as the tree needs, index keys of their
// real length); folder, file and thread records; names as decomposed UTF-16 (the format's decomposition
// rules), compared with the format's case-folding order (HFS+, key compare type 0xCF) or as binary
// units (HFSX, 0xBC); dates as seconds since 1904 (UTC); owners, groups and modes in the BSD info of
// each record; symbolic links as files of type 'slnk' and creator 'rhap' whose data fork holds the
// target; extended attributes as inline records of the attributes B-tree (file 8, made by the first
// attribute set on a volume without one), the Finder information in each record's own 32 bytes. There
// is no journal: the journaled bit is never set. Independent readers (hpfsck, hpls)
// accept what this code writes.
//
// Items are named by catalog node id (CNID): the root folder is 2 (kRootFolderID), as on disk.
// Names given to and returned by this class are UTF-8 as the caller spells them; a name is decomposed
// before it is stored or compared, and returned as stored (decomposed). A ':' on disk is a '/' in a
// name, as the format has it, so a name with '/' is stored with ':'.
//
// Every operation that changes the volume has written its blocks (data, nodes, bitmap, both headers)
// to the device before it returns: nothing is cached that another reader of the device, such as a
// driver walking the catalog on the raw device, would miss, but for one thing. A write that neither
// grows its file nor allocates blocks (a program rewriting a file in place) writes its data only: the
// dates it gives the file's record, and the headers' modify date and write count, are kept in memory
// (this object answers with them) until writeBack() of that file, flush(), close() or the object's
// end writes them. Stopped before then, the volume holds the data with the dates of the last write
// back; nothing a program can read is lost. Stopped between two of its writes (a killed process), a
// change leaves only what checkUncleanVolume mends: its writes are ordered so that the B-trees' leaf
// chains hold every record once, and an item never loses its blocks, at every write. A write that grows
// its file writes its data, then the record with the new size, before it returns; the headers too when
// it allocated blocks (else their dates wait as above).
// Reads may keep B-tree nodes in memory only for as long as this object lives. One object may be used
// from several threads; operations are serialised inside.
//
// Device I/O is sector-aligned (offset and length multiples of 512 bytes); partial blocks are read,
// changed and written whole.
//
// Error contract: NSPOSIXErrorDomain, Darwin numbers: ENOENT (no such item), EEXIST, ENOTDIR, EISDIR,
// ENOTEMPTY, ENAMETOOLONG (more than 255 UTF-16 units), EINVAL (a name that is empty, "." or "..", or
// a rename of a folder into itself), ENOSPC (no free blocks, or no catalog node ids left), EFBIG,
// EROFS (opened read-only), ENOTSUP (hard links, exchanges), EIO (the device failed, or what it holds is
// not a consistent volume; the volume is then not changed further by that operation).
#include "platform/core/Result.h"
#include "platform/hfs/BlockDevice.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::hfs {

using CatalogNodeID = std::uint32_t;
inline constexpr CatalogNodeID kRootParentID = 1;
inline constexpr CatalogNodeID kRootFolderID = 2;
inline constexpr CatalogNodeID kExtentsFileID = 3;
inline constexpr CatalogNodeID kCatalogFileID = 4;
inline constexpr CatalogNodeID kAllocationFileID = 6;
inline constexpr CatalogNodeID kAttributesFileID = 8;
inline constexpr CatalogNodeID kFirstUserCatalogNodeID = 16;

struct FormatOptions {
    std::string volumeName = "Macintosh HD";
    std::uint32_t blockSize = 4096;       // a power of two, 512 or more
    bool caseSensitive = false;           // HFSX with binary name order
    std::uint32_t catalogNodeSize = 8192; // a power of two, 4096 to 32768
    std::uint32_t extentsNodeSize = 4096;
    // The 64-bit volume identifier kept in the header's Finder information (bytes 104-111); 0: random.
    std::uint64_t volumeIdentifier = 0;
    // Owner of the root folder.
    uid_t rootOwner = 0;
    gid_t rootGroup = 80;
    mode_t rootMode = 01775;
};
// Writes an empty volume over the whole device (at least 1 MiB).
Result<void> format(BlockDevice& device, const FormatOptions& options = {});

// One extent of a fork, in allocation blocks of the volume.
struct Extent {
    std::uint32_t startBlock = 0;
    std::uint32_t blockCount = 0;
};

struct Attributes {
    CatalogNodeID id = 0;
    CatalogNodeID parent = 0;
    mode_t mode = 0; // type bits included (S_IFDIR, S_IFREG, S_IFLNK)
    uid_t uid = 0;
    gid_t gid = 0;
    std::uint64_t size = 0;     // data fork's logical size; for a folder its number of items
    std::uint64_t blocks = 0;   // allocated bytes / 512
    std::uint32_t links = 1;    // a folder: 2 + its subfolders
    std::int64_t createTime = 0; // seconds since 1970, UTC
    std::int64_t modifyTime = 0;
    std::int64_t changeTime = 0; // attributeModDate
    std::int64_t accessTime = 0;
};

struct DirectoryEntry {
    std::string name; // UTF-8, as stored
    CatalogNodeID id = 0;
    mode_t type = 0; // S_IFDIR, S_IFREG or S_IFLNK
};

struct VolumeStatistics {
    std::uint32_t blockSize = 0;
    std::uint32_t totalBlocks = 0;
    std::uint32_t freeBlocks = 0;
    std::uint32_t fileCount = 0;
    std::uint32_t folderCount = 0;
    std::uint32_t nextCatalogID = 0;
    bool caseSensitive = false;
    std::string volumeName;
};

// How setAttribute treats an attribute that is there, or is not (setxattr's XATTR_CREATE, XATTR_REPLACE).
enum class AttributeSet { Either, Create, Replace };
// The largest attribute value: what an inline record holds, twice with the largest key, in a node of the
// attributes B-tree (8192 bytes), as the format's reference implementation counts it.
inline constexpr std::size_t kMaxInlineAttributeSize = 3802;
// The extended attribute that is an item's Finder information (its record's 32 bytes), as a Mac names it.
inline constexpr std::string_view kFinderInfoAttributeName = "com.apple.FinderInfo";

// Changes a setattr asks for; absent fields stay as they are.
struct AttributeChanges {
    std::optional<mode_t> mode; // permission bits only
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> accessTime;
    std::optional<std::int64_t> modifyTime;
};

class Volume {
public:
    // Reads and checks the volume header (signature 'H+' version 4 or 'HX' version 5, block size,
    // the B-trees' header nodes). EIO for anything else, EROFS is never returned here.
    static Result<std::unique_ptr<Volume>> open(BlockDevice& device, bool writable);
    virtual ~Volume() = default;

    virtual VolumeStatistics statistics() const = 0;

    virtual Result<Attributes> lookup(CatalogNodeID parent, std::string_view name) = 0;
    virtual Result<Attributes> attributes(CatalogNodeID id) = 0;
    // Absolute path from the root ("/" is the root folder); symbolic links are not followed.
    virtual Result<Attributes> resolve(std::string_view path) = 0;
    // In the catalog's order.
    virtual Result<std::vector<DirectoryEntry>> list(CatalogNodeID folder) = 0;

    virtual Result<Attributes> createFile(CatalogNodeID parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid) = 0;
    virtual Result<Attributes> createFolder(CatalogNodeID parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid) = 0;
    virtual Result<Attributes> createSymbolicLink(CatalogNodeID parent, std::string_view name, std::string_view target, uid_t uid, gid_t gid) = 0;
    virtual Result<std::string> readSymbolicLink(CatalogNodeID id) = 0;

    // Bytes read (short only at the end of the file).
    virtual Result<std::size_t> read(CatalogNodeID file, std::uint64_t offset, void* buffer, std::size_t length) = 0;
    // Extends the file as needed (a hole reads as zeros). Within the file's size only the data is
    // written before this returns; the dates wait for writeBack() (see above).
    virtual Result<std::size_t> write(CatalogNodeID file, std::uint64_t offset, const void* buffer, std::size_t length) = 0;
    // Writes what writes to `file` left in memory (its record's dates) and the headers when only their
    // dates and write count wait, without flushing the device. A file that is no longer there is no error.
    virtual Result<void> writeBack(CatalogNodeID file) = 0;
    // Size changes (truncate or extend), owners, modes and times.
    virtual Result<Attributes> change(CatalogNodeID id, const AttributeChanges& changes) = 0;

    // Replaces an existing target as rename(2) does (a file by a file, an empty folder by a folder).
    virtual Result<void> rename(CatalogNodeID fromParent, std::string_view fromName, CatalogNodeID toParent, std::string_view toName) = 0;
    virtual Result<void> removeFile(CatalogNodeID parent, std::string_view name) = 0;   // files and links
    virtual Result<void> removeFolder(CatalogNodeID parent, std::string_view name) = 0; // empty folders

    // Extended attributes, by the names a Mac gives them (UTF-8, at most 127 UTF-16 units), as a Mac's
    // HFS+ keeps them. "com.apple.FinderInfo" is the 32 bytes of Finder information in the item's
    // record: present when they are not all zero, set with exactly 32 bytes (ERANGE otherwise),
    // removed by zeroing them. Every other attribute is an inline record of the attributes B-tree
    // (file 8, created by the first set on a volume without one), at most kMaxInlineAttributeSize bytes
    // (E2BIG), kept across renames and removed with its item; the item's record says it has some
    // (and that it has an access-control list, "com.apple.system.Security"). Each change stamps the
    // item's attribute-change date. Errors: ENOATTR (no such attribute), EEXIST (Create, and it is
    // there), ENAMETOOLONG and EINVAL (an empty name or invalid UTF-8), EPERM (Finder information of a
    // symbolic link, whose type and creator are kept there), ENOSPC, EROFS, ENOENT (no such item).
    virtual Result<std::vector<std::string>> attributeNames(CatalogNodeID id) = 0;
    virtual Result<std::vector<std::uint8_t>> attribute(CatalogNodeID id, std::string_view name) = 0;
    virtual Result<void> setAttribute(CatalogNodeID id, std::string_view name, std::span<const std::uint8_t> value, AttributeSet how) = 0;
    virtual Result<void> removeAttribute(CatalogNodeID id, std::string_view name) = 0;

    // The data fork's extents in file order, overflow records included.
    virtual Result<std::vector<Extent>> extents(CatalogNodeID file) = 0;
    // Writes what writes left in memory (every file's dates), both volume headers (the last mounted
    // version, free blocks and counts are kept current anyway) and flushes the device.
    virtual Result<void> flush() = 0;
    // A clean unmount: flushes, then sets the headers' unmounted bit, which the first change of a
    // writable volume clears (before it writes anything else), so that a volume whose bit is clear was
    // stopped in the middle of its use and is checked before it is used again (checkUncleanVolume).
    // Destroying a writable volume that was changed does this too, as well as it can.
    virtual Result<void> close() = 0;
};

// Resizing a volume that nothing has mounted (nothing else may use the device meanwhile). A volume
// spans its device: its last allocation block is the last whole one, and the alternate volume header
// lies 1024 bytes before the end.
struct ResizeLimits {
    std::uint64_t minimum = 0; // bytes: the smallest size that keeps every allocated block
    std::uint64_t current = 0; // bytes: the device's size, in whole sectors
    std::uint64_t maximum = 0; // bytes: what 2^32 - 1 allocation blocks hold
};
// EIO when the device holds no HFS+ volume.
Result<ResizeLimits> resizeLimits(BlockDevice& device);

// Makes the volume span the first `newSize` bytes (whole sectors) of `device`: the allocation file
// grows when the bitmap needs more room, blocks past the old end become free, the old end's reserved
// blocks are freed, the new end's reserved, the total and free block counts change, and the alternate
// header is written at the new end. A device that grows is extended first by the caller; one that
// shrinks is cut to `newSize` afterwards. The bitmap decides where the allocation file grows and what
// may be cut off, so the caller checks the volume with verify() first: on a damaged one a resize could
// write over live blocks. Errors: EINVAL (`newSize` larger than the device, below what any volume
// needs, or past 2^32 - 1 blocks), ENOSPC (an allocated block lies past the new end, or the allocation
// file cannot grow), EROFS (a journaled or locked volume), ENOTSUP (a volume inside an HFS wrapper), EIO.
// Nothing is written when the resize is refused.
Result<void> resize(BlockDevice& device, std::uint64_t newSize);

// Checks the volume's structure (headers, B-tree node linkage and order, key lengths, thread records
// for every item, valences, the bitmap against every fork's extents); an empty list when it is sound.
// Used by tests and offline tools as a first check before the independent ones.
std::vector<std::string> verify(BlockDevice& device);

// What an interrupted change may leave on a volume without a journal, mended: a B-tree whose index,
// sibling links, header counts or map disagree with its leaf chain (rebuilt around that chain), catalog
// thread records without their item (and items without theirs), an item left under two names by a
// rename, folder valences, the volume header's counts and next catalog id, a fork whose overflow
// records went before its record changed (cut to the extents it still has), overflow records that no
// fork uses, blocks marked used that belong to nothing (or owned but marked free), and the free-block
// count. Returns one line per repair (empty when the volume was sound); the volume is then marked
// cleanly unmounted. EIO naming the fault when the volume holds damage this cannot mend (a leaf chain
// that is broken or out of order, an item without a parent folder, a block claimed twice): the volume
// must then not be mounted; what was mended before the fault was found stays mended.
Result<std::vector<std::string>> repair(BlockDevice& device);
// The check at mount: a volume whose unmounted bit is clear (it was not cleanly unmounted) is
// repaired and left marked unmounted, so that the mount that follows starts from a sound volume; one
// that was cleanly unmounted, or is journaled or locked (only ever read here), is not read further.
// Errors as repair().
struct UncleanCheck {
    bool checked = false;              // the volume was not cleanly unmounted
    std::vector<std::string> repairs;  // what the check mended, as repair() returns it
};
Result<UncleanCheck> checkUncleanVolume(BlockDevice& device);

} // namespace qsx::hfs
