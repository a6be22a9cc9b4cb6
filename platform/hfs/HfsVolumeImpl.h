#pragma once
// The volume's internals, shared by its files (HfsVolume.cpp: opening and the file operations;
// HfsVolumeFormat.cpp, HfsForks.cpp, HfsCatalog.cpp), the resize and the structure check (HfsVerify.cpp).
// Not for use outside platform/hfs.
#include "platform/hfs/HfsBTree.h"
#include "platform/hfs/HfsFormat.h"
#include "platform/hfs/Volume.h"

#include <map>
#include <mutex>
#include <optional>

namespace qsx::hfs {

class VolumeImpl;

// A B-tree's file: the catalog's or the extents overflow file's fork.
class ForkStore final : public BTreeStore {
public:
    ForkStore(VolumeImpl& volume, CatalogNodeID fileID)
        : m_volume(volume)
        , m_fileID(fileID)
    {
    }
    Result<void> readNode(std::uint32_t node, std::span<std::uint8_t> out) override;
    Result<void> writeNode(std::uint32_t node, std::span<const std::uint8_t> bytes) override;
    Result<std::uint32_t> extend(std::uint32_t nodes) override;

private:
    VolumeImpl& m_volume;
    CatalogNodeID m_fileID;
};

// The attributes B-tree's file (HfsAttributes.cpp).
class AttributesStore final : public BTreeStore {
public:
    explicit AttributesStore(VolumeImpl& volume)
        : m_volume(volume)
    {
    }
    Result<void> readNode(std::uint32_t node, std::span<std::uint8_t> out) override;
    Result<void> writeNode(std::uint32_t node, std::span<const std::uint8_t> bytes) override;
    Result<std::uint32_t> extend(std::uint32_t nodes) override;

private:
    VolumeImpl& m_volume;
};

// A catalog record found by key: the key and the record's data.
struct CatalogEntry {
    CatalogKey key;
    Bytes data;
};

class VolumeImpl final : public Volume {
public:
    static Result<std::unique_ptr<VolumeImpl>> openImpl(BlockDevice& device, bool writable);

    VolumeStatistics statistics() const override;
    Result<Attributes> lookup(CatalogNodeID parent, std::string_view name) override;
    Result<Attributes> attributes(CatalogNodeID id) override;
    Result<Attributes> resolve(std::string_view path) override;
    Result<std::vector<DirectoryEntry>> list(CatalogNodeID folder) override;
    Result<Attributes> createFile(CatalogNodeID parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid) override;
    Result<Attributes> createFolder(CatalogNodeID parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid) override;
    Result<Attributes> createSymbolicLink(CatalogNodeID parent, std::string_view name, std::string_view target, uid_t uid, gid_t gid) override;
    Result<std::string> readSymbolicLink(CatalogNodeID id) override;
    Result<std::size_t> read(CatalogNodeID file, std::uint64_t offset, void* buffer, std::size_t length) override;
    Result<std::size_t> write(CatalogNodeID file, std::uint64_t offset, const void* buffer, std::size_t length) override;
    Result<Attributes> change(CatalogNodeID id, const AttributeChanges& changes) override;
    Result<void> rename(CatalogNodeID fromParent, std::string_view fromName, CatalogNodeID toParent, std::string_view toName) override;
    Result<void> removeFile(CatalogNodeID parent, std::string_view name) override;
    Result<void> removeFolder(CatalogNodeID parent, std::string_view name) override;
    Result<std::vector<Extent>> extents(CatalogNodeID file) override;
    Result<std::vector<std::string>> attributeNames(CatalogNodeID id) override;
    Result<std::vector<std::uint8_t>> attribute(CatalogNodeID id, std::string_view name) override;
    Result<void> setAttribute(CatalogNodeID id, std::string_view name, std::span<const std::uint8_t> value, AttributeSet how) override;
    Result<void> removeAttribute(CatalogNodeID id, std::string_view name) override;
    Result<void> writeBack(CatalogNodeID file) override;
    Result<void> flush() override;
    Result<void> close() override;
    ~VolumeImpl() override;

    // ---- internals (the operations above hold m_mutex; these assume it is held) ----
    VolumeImpl(BlockDevice& device, bool writable);

    std::uint64_t blockSize() const { return m_header.blockSize; }
    // Whole sectors of a fork, through its extents.
    Result<void> forkIO(const std::vector<Extent>& extents, std::uint64_t offset, void* buffer, std::size_t length, bool writing);
    // A fork's extents in file order: the eight inline ones, then the overflow records'. EIO when the
    // overflow records do not continue the fork where the previous ones ended.
    Result<std::vector<Extent>> forkExtents(CatalogNodeID id, std::uint8_t forkType, const ForkData& fork);
    Result<std::optional<CatalogEntry>> findCatalog(CatalogNodeID parent, std::u16string_view name);
    Result<CatalogEntry> entryForID(CatalogNodeID id);
    // The record of `stored` in the folder `parent`: ENOTDIR when `parent` is no folder.
    Result<std::optional<CatalogEntry>> findInFolder(CatalogNodeID parent, std::u16string_view stored);
    Result<ThreadRecord> threadFor(CatalogNodeID id);
    Attributes attributesOf(const CatalogEntry& entry);
    Result<std::u16string> storedName(std::string_view name) const;
    Result<void> writeHeaders();
    // Clears the headers' unmounted bit before the first write of a change reaches the device.
    Result<void> markInUse();
    Result<void> closeLocked();
    Result<void> writeBitmap();
    bool blockUsed(std::uint32_t block) const { return (m_bitmap[block / 8] & (0x80 >> (block % 8))) != 0; }
    void markBlocks(std::uint32_t start, std::uint32_t count, bool used);
    // Free runs for `count` blocks, marked used: first the free blocks from `near` on (a fork growing
    // in place), then the first run from the roving allocation point that holds the rest, else the
    // largest runs. ENOSPC with nothing marked.
    Result<std::vector<Extent>> allocate(std::uint32_t count, std::uint32_t near);
    // Sets a fork's allocation to `blocks` blocks (growing or shrinking it), keeping its inline
    // extents and overflow records in step. ENOSPC with nothing changed.
    Result<void> resizeFork(CatalogNodeID id, std::uint8_t forkType, ForkData& fork, std::uint32_t blocks);
    Result<void> writeOverflow(CatalogNodeID id, std::uint8_t forkType, const std::vector<Extent>& all);
    Result<void> zeroFork(const std::vector<Extent>& extents, std::uint64_t from, std::uint64_t to);
    // Replaces a record; a file's record written here carries its deferred dates (it was read with them).
    Result<void> replaceCatalog(const CatalogKey& key, const Bytes& data);
    // A file record read from the catalog, given the dates its writes left in memory.
    void applyDeferredDates(Bytes& data) const;
    // Writes the records whose dates wait (every one, or `file`'s), then the headers if they wait.
    Result<void> writeDeferred(std::optional<CatalogNodeID> file);
    Result<void> adjustParent(CatalogNodeID parent, int items, int folders);
    Result<Attributes> create(CatalogNodeID parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid,
        std::optional<std::string_view> linkTarget);
    Result<void> removeItem(CatalogNodeID parent, std::string_view name, bool folder);
    Result<std::uint32_t> subfolderCount(const FolderRecord& folder);
    Result<std::size_t> writeData(CatalogNodeID file, std::uint64_t offset, const void* buffer, std::size_t length);
    Result<std::size_t> readData(CatalogNodeID file, std::uint64_t offset, void* buffer, std::size_t length);
    Result<void> resizeData(CatalogEntry& entry, FileRecord& file, std::uint64_t size);
    Result<void> checkWritable() const;
    // The attributes B-tree (HfsAttributes.cpp): opened with the volume when it has one, created by
    // the first attribute set on one without.
    Result<void> openAttributeTree();
    Result<void> createAttributeTree();
    // Removes every attribute record of an item that is gone; nothing when it has none.
    Result<void> removeAttributeRecords(CatalogNodeID id);
    Result<std::vector<Bytes>> attributeRecords(CatalogNodeID id);
    static std::uint32_t now();

    BlockDevice& m_base;
    std::unique_ptr<BlockDevice> m_window; // the embedded volume of an HFS wrapper
    BlockDevice* m_device;
    bool m_writable;
    bool m_inUse = false; // the unmounted bit was cleared on the device by this object
    bool m_caseFolding = true;
    VolumeHeader m_header;
    Bytes m_bitmap;
    std::uint32_t m_bitmapDirtyFrom = UINT32_MAX, m_bitmapDirtyTo = 0; // bytes
    std::vector<Extent> m_catalogExtents, m_extentsExtents, m_allocationExtents;
    // Files whose last writes changed nothing in their record but its dates: the date the record waits
    // for (both the content's and the attributes'). Headers that wait for their modify date and count.
    std::map<CatalogNodeID, std::uint32_t> m_deferredDates;
    bool m_headersDeferred = false;
    ForkStore m_catalogStore;
    ForkStore m_extentsStore;
    std::unique_ptr<BTree> m_catalog;
    std::unique_ptr<BTree> m_extents;
    // The attributes file: none (no extents, no tree) until a volume has one.
    std::vector<Extent> m_attributeExtents;
    AttributesStore m_attributeStore { *this };
    std::unique_ptr<BTree> m_attributeTree;
    // Node writes to the catalog and extents files so far: what was found in them before the last one
    // still holds. The last file read keeps its data fork and extents while it does, so that reads of one
    // file after another skip the catalog.
    std::uint64_t m_treeWrites = 0;
    struct ReadFork {
        CatalogNodeID id = 0;
        std::uint64_t treeWrites = 0;
        ForkData fork;
        std::optional<std::vector<Extent>> extents; // found at its first read within its size
    } m_lastRead;
    mutable std::mutex m_mutex;
};

// The size of one pass when zeroing or copying through a buffer.
inline constexpr std::size_t kChunk = 1 << 20;

inline std::uint64_t roundUp(std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; }
inline bool powerOfTwo(std::uint64_t v) { return v && !(v & (v - 1)); }

int compareCatalogRecords(bool caseFolding, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
int compareExtentRecords(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
int compareAttributeRecords(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// What the structure check (HfsVerify.cpp) shares with the repair (HfsRepair.cpp).
enum class TreeKind { Extents, Catalog, Attributes };
// The problems of one B-tree's structure: nodes, order, links, counts and map.
std::vector<std::string> treeProblems(VolumeImpl& volume, BTree& tree, const std::string& name, TreeKind kind);
// The blocks an attribute kept in extents uses (a fork record's first eight, or an extents record's).
std::vector<Extent> attributeExtents(std::span<const std::uint8_t> data);

} // namespace qsx::hfs
