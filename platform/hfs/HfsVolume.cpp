/*
 * Opens an HFS+ or HFSX volume on a block device and carries out the file operations on it.
 * Opening checks the volume header, loads the allocation bitmap and opens the extents, catalog and
 * attribute trees, in an order where later steps use earlier ones. An operation then finds a
 * catalog record by parent and name or by id, changes it or the blocks of its fork, and brings the
 * parent folder and the volume headers up to date. Entry points take m_mutex and call helpers such
 * as create, readData, writeData and removeItem, which expect it to be held. Some date changes
 * stay in memory until writeBack, flush or close.
 */
#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/hfs/HfsUnicode.h"
#include "platform/hfs/HfsVolumeImpl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace qsx::hfs {

namespace {

ErrorObject err(DarwinErrno code, std::string_view what = {}) { return posixError(code, what); }

// This bound also keeps offset arithmetic in range: once offset and length pass the check in
// writeData, their sum is at most 2^62, so rounding it up to a block cannot wrap 64 bits.
constexpr std::uint64_t kMaxFileSize = std::uint64_t(1) << 62;

// A window of another device: the embedded volume of an HFS wrapper.
class WindowDevice final : public BlockDevice {
public:
    // The base device is borrowed, not owned, so it has to outlive the window.
    WindowDevice(BlockDevice& base, std::uint64_t offset, std::uint64_t size)
        : m_base(base)
        , m_offset(offset)
        , m_size(size)
    {
    }
    // The length of the window, not of the base device, so a position counted from the end, such
    // as the second header in closeLocked, falls inside the embedded volume.
    std::uint64_t size() const override { return m_size; }
    Result<void> read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        // Comparing length with the space left avoids computing offset + length, which could wrap.
        // With a window of 1000 bytes, offset 900 and length 200, 200 > 100 gives EINVAL. The
        // first test keeps the subtraction from going below zero.
        if (offset > m_size || length > m_size - offset)
            return err(DarwinErrno::kEINVAL);
        return m_base.read(m_offset + offset, buffer, length);
    }
    Result<void> write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        if (offset > m_size || length > m_size - offset)
            return err(DarwinErrno::kEINVAL);
        return m_base.write(m_offset + offset, buffer, length);
    }
    Result<void> flush() override { return m_base.flush(); }

private:
    BlockDevice& m_base;
    std::uint64_t m_offset;
    std::uint64_t m_size;
};

// Swaps ':' and '/', so a stored name "a/b" is shown as "a:b". One pass handles both directions,
// because a character that has been changed is not looked at again. Working on bytes is enough: in
// UTF-8 the bytes of longer sequences are all above the ASCII range. rename passes the result back
// through storedName.
std::string displayName(std::u16string_view stored)
{
    std::string name = hfsToUtf8(stored);
    for (char& c : name)
        c = c == ':' ? '/' : c == '/' ? ':' : c;
    return name;
}

} // namespace

// Gives the time as whole seconds in the 32-bit count that HFS+ records use, with the fraction
// dropped.
std::uint32_t VolumeImpl::now()
{
    const double unix = currentClock().now().unixSeconds();
    const double hfs = unix + double(kHfsEpochOffset);
    // Both ends are clamped before the cast, because converting a double that does not fit the
    // integer type is undefined behaviour.
    if (hfs <= 0)
        return 0;
    if (hfs >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(hfs);
}

// ---- open ---------------------------------------------------------------------------------------

VolumeImpl::VolumeImpl(BlockDevice& device, bool writable)
    : m_base(device)
    , m_device(&device)
    , m_writable(writable)
    , m_catalogStore(*this, kCatalogFileID)
    , m_extentsStore(*this, kExtentsFileID)
{
}

// Does its work through openImpl, which returns the concrete type, and hands the result on as the
// interface.
Result<std::unique_ptr<Volume>> Volume::open(BlockDevice& device, bool writable)
{
    QSX_TRY_ASSIGN(auto volume, VolumeImpl::openImpl(device, writable));
    return std::unique_ptr<Volume>(std::move(volume));
}

// Builds the volume step by step and returns at the first failure, at which point the unique_ptr
// releases what was built. The device is only read by the steps shown here, and it must outlive
// the volume, which keeps a reference to it.
Result<std::unique_ptr<VolumeImpl>> VolumeImpl::openImpl(BlockDevice& device, bool writable)
{
    auto v = std::make_unique<VolumeImpl>(device, writable);
    if (device.size() < kVolumeHeaderOffset + kVolumeHeaderSize)
        return err(DarwinErrno::kEIO, "device too small for a volume");
    // An HFS wrapper and a bare HFS+ volume both keep their header at this offset, so one read is
    // enough to tell them apart.
    Bytes sector(kVolumeHeaderSize);
    QSX_TRY(device.read(kVolumeHeaderOffset, sector.data(), sector.size()));
    if (auto wrapper = decodeWrapper(sector)) {
        // An HFS wrapper: the HFS+ volume is embedded in its allocation blocks.
        if ((wrapper->embeddedSignature != kSignatureHFSPlus && wrapper->embeddedSignature != kSignatureHFSX)
            || wrapper->allocationBlockSize == 0 || wrapper->allocationBlockSize % kSectorSize)
            return err(DarwinErrno::kEIO, "an HFS volume without an embedded HFS+ volume");
        // The first allocation block is counted in sectors, the start of the embedded volume in
        // allocation blocks. With 512-byte sectors, first block 20, start 2 and 4096-byte blocks:
        // 10240 + 8192 = 18432. The factors are widened to 64 bits before multiplying so that the
        // products do not wrap.
        const std::uint64_t offset = std::uint64_t(wrapper->firstAllocationBlock) * kSectorSize
            + std::uint64_t(wrapper->embeddedStartBlock) * wrapper->allocationBlockSize;
        const std::uint64_t length = std::uint64_t(wrapper->embeddedBlockCount) * wrapper->allocationBlockSize;
        // The minimum length makes sure that the header read through the window below lies inside
        // it.
        if (offset + length > device.size() || length < kVolumeHeaderOffset + kVolumeHeaderSize)
            return err(DarwinErrno::kEIO, "embedded volume outside its wrapper");
        // From here on m_device points at the window, so later offsets are relative to the
        // embedded volume. m_window owns it and lives as long as the volume. The sector is then
        // read again, since it still holds the wrapper's header.
        v->m_window = std::make_unique<WindowDevice>(device, offset, length);
        v->m_device = v->m_window.get();
        QSX_TRY(v->m_device->read(kVolumeHeaderOffset, sector.data(), sector.size()));
    }
    auto& h = v->m_header;
    h = decodeVolumeHeader(sector.data());
    // The signature and the version have to match as a pair: an HFS+ signature with version 5 is
    // refused, and so is HFSX with version 4.
    if (!((h.signature == kSignatureHFSPlus && h.version == 4) || (h.signature == kSignatureHFSX && h.version == 5)))
        return err(DarwinErrno::kEIO, "not an HFS+ volume");
    // A journal this code does not replay, or a volume locked by its owner: read, never written.
    if (h.attributes & (kVolumeJournaledMask | kVolumeSoftwareLockMask))
        v->m_writable = false;
    // Later code divides by the block size and sizes the bitmap from totalBlocks, so both are
    // checked before use. The blocks may exceed the device by up to one block: 1000 blocks of 4096
    // bytes are 4096000 bytes, and a device of 4092000 bytes is still accepted.
    if (!powerOfTwo(h.blockSize) || h.blockSize < 512 || h.blockSize > (1u << 20) || h.totalBlocks == 0
        || std::uint64_t(h.totalBlocks) * h.blockSize > v->m_device->size() + h.blockSize || h.freeBlocks > h.totalBlocks)
        return err(DarwinErrno::kEIO, "volume header's sizes are inconsistent");

    auto inlineExtents = [&](const ForkData& fork) -> Result<std::vector<Extent>> { return v->forkExtents(kAllocationFileID, kDataFork, fork); };
    QSX_TRY_ASSIGN(auto allocation, inlineExtents(h.allocationFile));
    v->m_allocationExtents = std::move(allocation);
    // One bit per allocation block, rounded up to whole bytes and then to whole sectors for the
    // read. With 10000 blocks that is 1250 bytes, and with 512-byte sectors 1536.
    const std::uint64_t bitmapBytes = roundUp(roundUp(h.totalBlocks, 8) / 8, kSectorSize);
    if (bitmapBytes > std::uint64_t(h.allocationFile.totalBlocks) * h.blockSize)
        return err(DarwinErrno::kEIO, "allocation file too small for the volume");
    // The whole bitmap is kept in memory; flush and closeLocked call writeBitmap to store it.
    v->m_bitmap.resize(static_cast<std::size_t>(bitmapBytes));
    QSX_TRY(v->forkIO(v->m_allocationExtents, 0, v->m_bitmap.data(), v->m_bitmap.size(), false));

    // The extents tree is opened before the catalog because a fork in more pieces than its eight
    // inline extents has the others in that tree, and the catalog file can be such a fork.
    QSX_TRY_ASSIGN(auto extents, v->forkExtents(kExtentsFileID, kDataFork, h.extentsFile));
    v->m_extentsExtents = std::move(extents);
    QSX_TRY_ASSIGN(auto extentsTree, BTree::open(v->m_extentsStore, compareExtentRecords));
    v->m_extents = std::move(extentsTree);
    // The node count comes from the tree's own header. Checking it against the blocks of the file
    // keeps a node number within that count from pointing past the file's end.
    if (std::uint64_t(v->m_extents->header().totalNodes) * v->m_extents->nodeSize() > std::uint64_t(h.extentsFile.totalBlocks) * h.blockSize)
        return err(DarwinErrno::kEIO, "extents tree larger than its file");

    QSX_TRY_ASSIGN(auto catalogExtents, v->forkExtents(kCatalogFileID, kDataFork, h.catalogFile));
    v->m_catalogExtents = std::move(catalogExtents);
    // Read the compare type before the tree is used: it decides the catalog's order.
    Bytes head(512);
    QSX_TRY(v->forkIO(v->m_catalogExtents, 0, head.data(), head.size(), false));
    // The compare type is a byte of the header record, which follows the node descriptor in the
    // first node. It counts only for HFSX: a volume with the plain HFS+ signature folds case
    // whatever the byte holds.
    v->m_caseFolding = !(h.signature == kSignatureHFSX && head[kNodeDescriptorSize + 37] == kCompareBinary);
    // The comparator keeps the plain address of the object. That stays valid when v is returned,
    // since moving a unique_ptr does not move what it points to.
    VolumeImpl* raw = v.get();
    auto compareCatalog = [raw](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
        return compareCatalogRecords(raw->m_caseFolding, a, b);
    };
    QSX_TRY_ASSIGN(v->m_catalog, BTree::open(v->m_catalogStore, compareCatalog));
    if (std::uint64_t(v->m_catalog->header().totalNodes) * v->m_catalog->nodeSize() > std::uint64_t(h.catalogFile.totalBlocks) * h.blockSize)
        return err(DarwinErrno::kEIO, "catalog larger than its file");
    QSX_TRY(v->openAttributeTree());
    return v;
}

// ---- operations ---------------------------------------------------------------------------------

VolumeStatistics VolumeImpl::statistics() const
{
    std::lock_guard lock(m_mutex);
    VolumeStatistics s;
    s.blockSize = m_header.blockSize;
    s.totalBlocks = m_header.totalBlocks;
    s.freeBlocks = m_header.freeBlocks;
    s.fileCount = m_header.fileCount;
    s.folderCount = m_header.folderCount;
    s.nextCatalogID = m_header.nextCatalogID;
    s.caseSensitive = !m_caseFolding;
    // threadFor is not a const method, hence the cast. The volume's name is the name in the root
    // folder's thread record. If that cannot be read, volumeName stays empty and the other figures
    // are still returned.
    auto* self = const_cast<VolumeImpl*>(this);
    if (auto thread = self->threadFor(kRootFolderID))
        s.volumeName = displayName(thread->name);
    return s;
}

// Finds one name in one folder. "." gives the folder itself, without a search by name.
Result<Attributes> VolumeImpl::lookup(CatalogNodeID parent, std::string_view name)
{
    std::lock_guard lock(m_mutex);
    if (name == ".") {
        QSX_TRY_ASSIGN(auto self, entryForID(parent));
        return attributesOf(self);
    }
    QSX_TRY_ASSIGN(auto stored, storedName(name));
    QSX_TRY_ASSIGN(auto found, findInFolder(parent, stored));
    if (!found)
        return err(DarwinErrno::kENOENT);
    // Thread records share the catalog with files and folders but describe no item of their own,
    // so one found under a name is reported as damage.
    const auto type = catalogRecordType(found->data);
    if (type != kFolderRecord && type != kFileRecord)
        return err(DarwinErrno::kEIO, "catalog record of a name is a thread");
    return attributesOf(*found);
}

Result<Attributes> VolumeImpl::attributes(CatalogNodeID id)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY_ASSIGN(auto entry, entryForID(id));
    return attributesOf(entry);
}

// Walks an absolute path from the root, one component at a time, holding the lock throughout so
// the tree cannot change between steps. Empty parts and "." are skipped, so "//a/./b" resolves
// like "/a/b".
Result<Attributes> VolumeImpl::resolve(std::string_view path)
{
    std::lock_guard lock(m_mutex);
    if (path.empty() || path.front() != '/')
        return err(DarwinErrno::kEINVAL, "path is not absolute");
    CatalogNodeID current = kRootFolderID;
    std::size_t at = 0;
    while (at < path.size()) {
        // For the last component find returns npos, which min turns into the length of the path.
        // The step to end + 1 then passes that length and ends the loop.
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        QSX_TRY_ASSIGN(auto dir, entryForID(current));
        if (catalogRecordType(dir.data) != kFolderRecord)
            return err(DarwinErrno::kENOTDIR);
        // The parent comes from the key of the folder's own record. For "/a/../b", the record of a
        // has the root as its parent, so b is looked up there. At the root ".." stays at the root.
        if (part == "..") {
            if (current != kRootFolderID)
                current = dir.key.parentID;
            continue;
        }
        QSX_TRY_ASSIGN(auto stored, storedName(part));
        QSX_TRY_ASSIGN(auto found, findCatalog(current, stored));
        if (!found)
            return err(DarwinErrno::kENOENT);
        const auto& data = found->data;
        // File and folder records both hold their id in the four bytes at offset 8, so at least 12
        // bytes are needed and the kind need not be known yet. The next round checks that it is a
        // folder.
        if (data.size() < 12)
            return err(DarwinErrno::kEIO);
        current = getU32(data.data() + 8);
    }
    QSX_TRY_ASSIGN(auto entry, entryForID(current));
    return attributesOf(entry);
}

// Returns the entries in the catalog's own order, without sorting them again.
Result<std::vector<DirectoryEntry>> VolumeImpl::list(CatalogNodeID folder)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY_ASSIGN(auto dir, entryForID(folder));
    if (catalogRecordType(dir.data) != kFolderRecord)
        return err(DarwinErrno::kENOTDIR);
    std::vector<DirectoryEntry> entries;
    // Keys sort by parent id and then by name, so the empty name starts the walk at the front of
    // the folder's records. The folder's own thread record has that key; it is neither a file nor
    // a folder record and adds no entry.
    QSX_TRY(m_catalog->forEachFrom(encodeCatalogKey({ folder, u"" }), [&](std::span<const std::uint8_t> record) {
        auto key = decodeCatalogKey(record);
        // The first key with another parent ends the walk, since the folder's records lie next to
        // each other.
        if (!key || key->parentID != folder)
            return false;
        const auto data = record.subspan(*keySize(record));
        const auto type = catalogRecordType(data);
        if (type == kFolderRecord) {
            if (auto f = decodeFolderRecord(data))
                entries.push_back({ displayName(key->name), f->id, S_IFDIR });
        } else if (type == kFileRecord) {
            // A symbolic link is a file record told apart by its Finder file type, not by its mode
            // bits. A record that does not decode is left out of the list.
            if (auto f = decodeFileRecord(data))
                entries.push_back({ displayName(key->name), f->id, mode_t(f->fileType() == kSymLinkFileType ? S_IFLNK : S_IFREG) });
        }
        return true;
    }));
    return entries;
}

// Makes a file, a folder or, when linkTarget is given, a symbolic link; the caller holds m_mutex.
// An item needs two catalog records: one under its parent and name, and a thread under its id that
// leads back to them.
Result<Attributes> VolumeImpl::create(CatalogNodeID parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid,
    std::optional<std::string_view> linkTarget)
{
    QSX_TRY(checkWritable());
    QSX_TRY_ASSIGN(auto stored, storedName(name));
    QSX_TRY_ASSIGN(auto existing, findInFolder(parent, stored));
    if (existing)
        return err(DarwinErrno::kEEXIST);
    // Ids are handed out in rising order. Stopping at 0xFFFFFFFF keeps the increment below from
    // wrapping to 0.
    if (m_header.nextCatalogID < kFirstUserCatalogNodeID || m_header.nextCatalogID == 0xFFFFFFFFu)
        return err(DarwinErrno::kENOSPC, "no catalog node ids left");
    if (linkTarget && (linkTarget->empty() || linkTarget->size() > 1024))
        return err(linkTarget->empty() ? DarwinErrno::kEINVAL : DarwinErrno::kENAMETOOLONG);
    const bool folder = S_ISDIR(mode);
    const CatalogNodeID id = m_header.nextCatalogID;
    // Asks for room for both inserts before either is made, so that a lack of space shows up while
    // the catalog is still unchanged.
    QSX_TRY(m_catalog->reserve(2 * m_catalog->nodesForChange()));

    const std::uint32_t date = now();
    Bytes data;
    if (folder) {
        FolderRecord r;
        r.flags = kHasFolderCountMask;
        r.id = id;
        r.createDate = r.contentModDate = r.attributeModDate = r.accessDate = date;
        // The mode gives only the permission bits; the type bits are set here to fit the kind of
        // record.
        r.bsd = { uid, gid, 0, 0, static_cast<std::uint16_t>(S_IFDIR | (mode & 07777)), 0 };
        data = encodeFolderRecord(r);
    } else {
        FileRecord r;
        // Announces the thread record that is inserted further down, so the two have to stay
        // together.
        r.flags = kThreadExistsMask;
        r.id = id;
        r.createDate = r.contentModDate = r.attributeModDate = r.accessDate = date;
        r.bsd = { uid, gid, 0, 0, static_cast<std::uint16_t>(linkTarget ? (S_IFLNK | 0755) : (S_IFREG | (mode & 07777))), 0 };
        if (linkTarget) {
            // These two values mark the file as a link: list and readSymbolicLink go by the file
            // type.
            putU32(r.userInfo.data(), kSymLinkFileType);
            putU32(r.userInfo.data() + 4, kSymLinkCreator);
        }
        data = encodeFileRecord(r);
    }
    const CatalogKey key { parent, stored };
    Bytes record = encodeCatalogKey(key);
    record.insert(record.end(), data.begin(), data.end());
    QSX_TRY(m_catalog->insert(record));
    Bytes thread = encodeCatalogKey({ id, u"" });
    const Bytes threadData = encodeThreadRecord({ folder ? kFolderThreadRecord : kFileThreadRecord, parent, stored });
    thread.insert(thread.end(), threadData.begin(), threadData.end());
    // Without its thread the item could not be found by id, so its first record is taken out
    // again. The id has not been used up yet and the counts are unchanged.
    if (auto inserted = m_catalog->insert(thread); !inserted) {
        (void)m_catalog->remove(record);
        return std::move(inserted).error();
    }
    ++m_header.nextCatalogID;
    ++(folder ? m_header.folderCount : m_header.fileCount);
    // The second argument is the change in the number of items, the third the change in the number
    // of subfolders.
    QSX_TRY(adjustParent(parent, 1, folder ? 1 : 0));
    QSX_TRY(writeHeaders());
    if (linkTarget) {
        // The target is stored as the file's data. This comes after the records because writeData
        // finds the file by its id. If it fails, the new item is removed again, so no link without
        // a target is left behind.
        auto written = writeData(id, 0, linkTarget->data(), linkTarget->size());
        if (!written) {
            (void)removeItem(parent, name, false);
            return std::move(written).error();
        }
    }
    // Read again rather than built from the record above, since writing a link target has changed
    // its size and blocks.
    QSX_TRY_ASSIGN(auto entry, entryForID(id));
    return attributesOf(entry);
}

Result<Attributes> VolumeImpl::createFile(CatalogNodeID parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid)
{
    // Type bits in the caller's mode are dropped, so what is made depends on the method called and
    // not on the mode.
    std::lock_guard lock(m_mutex);
    return create(parent, name, S_IFREG | (mode & 07777), uid, gid, std::nullopt);
}

Result<Attributes> VolumeImpl::createFolder(CatalogNodeID parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid)
{
    std::lock_guard lock(m_mutex);
    return create(parent, name, S_IFDIR | (mode & 07777), uid, gid, std::nullopt);
}

Result<Attributes> VolumeImpl::createSymbolicLink(CatalogNodeID parent, std::string_view name, std::string_view target, uid_t uid, gid_t gid)
{
    std::lock_guard lock(m_mutex);
    return create(parent, name, S_IFLNK | 0755, uid, gid, target);
}

Result<std::string> VolumeImpl::readSymbolicLink(CatalogNodeID id)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY_ASSIGN(auto entry, entryForID(id));
    auto file = decodeFileRecord(entry.data);
    // A folder does not decode as a file record, so it gives the same EINVAL as an ordinary file.
    if (!file || file->fileType() != kSymLinkFileType)
        return err(DarwinErrno::kEINVAL, "not a symbolic link");
    // The limit is checked before the string is allocated, so a damaged size cannot ask for a huge
    // buffer. It is wider than the 1024 bytes that create accepts.
    if (file->dataFork.logicalSize > 65536)
        return err(DarwinErrno::kEIO, "symbolic link too long");
    std::string target(static_cast<std::size_t>(file->dataFork.logicalSize), '\0');
    QSX_TRY_ASSIGN(auto n, readData(id, 0, target.data(), target.size()));
    target.resize(n);
    return target;
}

Result<std::size_t> VolumeImpl::read(CatalogNodeID file, std::uint64_t offset, void* buffer, std::size_t length)
{
    std::lock_guard lock(m_mutex);
    return readData(file, offset, buffer, length);
}

// Reads from the data fork with m_mutex held. The fork and the extents of the last file read are
// remembered, so reading a file in sequence does not search the catalog for each call.
Result<std::size_t> VolumeImpl::readData(CatalogNodeID id, std::uint64_t offset, void* buffer, std::size_t length)
{
    // The remembered fork counts only while the id and m_treeWrites are both the same as when it
    // was stored. A write to a tree may have moved or resized the file.
    if (m_lastRead.id != id || m_lastRead.treeWrites != m_treeWrites) {
        QSX_TRY_ASSIGN(auto entry, entryForID(id));
        if (catalogRecordType(entry.data) == kFolderRecord)
            return err(DarwinErrno::kEISDIR);
        auto file = decodeFileRecord(entry.data);
        if (!file)
            return err(DarwinErrno::kEIO);
        // The extents are left empty here and loaded further down, so a read at or past the end of
        // the file does not look them up.
        m_lastRead = { id, m_treeWrites, file->dataFork, std::nullopt };
    }
    const ForkData& fork = m_lastRead.fork;
    const std::uint64_t size = fork.logicalSize;
    // Reading at or past the end gives zero bytes and is not an error.
    if (offset >= size || length == 0)
        return std::size_t(0);
    if (size > std::uint64_t(fork.totalBlocks) * blockSize())
        return err(DarwinErrno::kEIO, "file larger than its blocks");
    // A read across the end is cut short: with size 1000, offset 900 and length 500, n is 100.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
    if (!m_lastRead.extents) {
        QSX_TRY_ASSIGN(auto extents, forkExtents(id, kDataFork, fork));
        m_lastRead.extents = std::move(extents);
    }
    const std::vector<Extent>& extents = *m_lastRead.extents;
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (offset % kSectorSize == 0 && n % kSectorSize == 0) {
        // Whole sectors go straight into the caller's buffer.
        QSX_TRY(forkIO(extents, offset, out, n, false));
        return n;
    }
    std::uint64_t at = offset;
    const std::uint64_t end = offset + n;
    while (at < end) {
        // Unaligned reads go through a buffer of whole sectors. With 512-byte sectors, offset 700
        // and n 100: from is 512, to is 1024, take is 100, and the copy starts 188 bytes into the
        // buffer.
        const std::uint64_t from = at / kSectorSize * kSectorSize;
        const std::uint64_t to = std::min<std::uint64_t>(roundUp(end, kSectorSize), from + kChunk);
        Bytes chunk(static_cast<std::size_t>(to - from));
        QSX_TRY(forkIO(extents, from, chunk.data(), chunk.size(), false));
        const std::uint64_t take = std::min(to, end) - at;
        std::memcpy(out + (at - offset), chunk.data() + (at - from), static_cast<std::size_t>(take));
        at += take;
    }
    return n;
}

// Grows or shrinks the data fork and sets the new size in the record passed in. The catalog is not
// touched: change stores the record afterwards.
Result<void> VolumeImpl::resizeData(CatalogEntry& entry, FileRecord& file, std::uint64_t size)
{
    const std::uint64_t bs = blockSize();
    // A size of 5000 with 4096-byte blocks needs 2 blocks. HFS+ counts the blocks of a fork in 32
    // bits, which is the second limit below.
    const std::uint64_t blocks = roundUp(size, bs) / bs;
    if (size > kMaxFileSize || blocks > 0xFFFFFFFFu)
        return err(DarwinErrno::kEFBIG);
    const std::uint64_t oldSize = file.dataFork.logicalSize;
    // Skipped when the new size fits the same number of blocks; then only the logical size
    // changes.
    if (blocks != file.dataFork.totalBlocks)
        QSX_TRY(resizeFork(file.id, kDataFork, file.dataFork, static_cast<std::uint32_t>(blocks)));
    if (size > oldSize) {
        // Bytes past the old end were never written, or were written before a truncation: zeros.
        QSX_TRY_ASSIGN(auto extents, forkExtents(file.id, kDataFork, file.dataFork));
        QSX_TRY(zeroFork(extents, oldSize, size));
    }
    file.dataFork.logicalSize = size;
    (void)entry;
    return {};
}

Result<std::size_t> VolumeImpl::write(CatalogNodeID id, std::uint64_t offset, const void* buffer, std::size_t length)
{
    std::lock_guard lock(m_mutex);
    return writeData(id, offset, buffer, length);
}

// Writes to the data fork with m_mutex held, in this order: allocate blocks, zero a gap, write the
// data, update the record. The last step differs: a write inside the old size only notes new
// dates, a longer one stores the new size.
Result<std::size_t> VolumeImpl::writeData(CatalogNodeID id, std::uint64_t offset, const void* buffer, std::size_t length)
{
    QSX_TRY(checkWritable());
    QSX_TRY_ASSIGN(auto entry, entryForID(id));
    if (catalogRecordType(entry.data) == kFolderRecord)
        return err(DarwinErrno::kEISDIR);
    auto file = decodeFileRecord(entry.data);
    if (!file)
        return err(DarwinErrno::kEIO);
    // A write of no bytes still reports a bad id or a folder, but changes neither size nor dates.
    if (length == 0)
        return std::size_t(0);
    const std::uint64_t bs = blockSize();
    // The tests run in this order so that kMaxFileSize - offset cannot go below zero and the sum
    // is computed only when it fits.
    if (offset > kMaxFileSize || length > kMaxFileSize - offset || roundUp(offset + length, bs) / bs > 0xFFFFFFFFu)
        return err(DarwinErrno::kEFBIG);
    const std::uint64_t end = offset + length;
    const std::uint64_t oldSize = file->dataFork.logicalSize;
    bool allocated = false;
    if (end > oldSize) {
        // Allocate first, so that ENOSPC leaves the file as it was.
        const auto blocks = static_cast<std::uint32_t>(roundUp(end, bs) / bs);
        // A longer file may still fit its last block: with 4096-byte blocks, growing from 1000 to
        // 3000 bytes allocates nothing, and allocated stays false.
        if (blocks > file->dataFork.totalBlocks) {
            QSX_TRY(resizeFork(id, kDataFork, file->dataFork, blocks));
            allocated = true;
        }
    }
    QSX_TRY_ASSIGN(auto extents, forkExtents(id, kDataFork, file->dataFork));
    if (offset > oldSize)
        QSX_TRY(zeroFork(extents, oldSize, offset)); // the gap reads as zeros
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::uint64_t at = offset;
    while (at < end) {
        // Whole blocks: the first and the last are read first when the write covers them in part.
        const std::uint64_t from = at / bs * bs;
        // A round covers at least one block even when blocks are larger than kChunk. With
        // 4096-byte blocks, offset 5000 and length 10000, from is 4096 and to is 16384 if kChunk
        // allows it. The blocks at 4096 and 12288 are read, and the data goes in 904 bytes from
        // the start.
        const std::uint64_t to = std::min<std::uint64_t>(roundUp(end, bs), from + std::max<std::uint64_t>(kChunk, bs));
        const std::uint64_t take = std::min(to, end) - at;
        const bool partialHead = at != from;
        const bool partialTail = at + take < to;
        if (!partialHead && !partialTail) {
            // Whole blocks are written from the caller's buffer as they are.
            QSX_TRY(forkIO(extents, from, const_cast<std::uint8_t*>(in + (at - offset)), static_cast<std::size_t>(take), true));
            at += take;
            continue;
        }
        Bytes chunk(static_cast<std::size_t>(to - from));
        if (partialHead)
            QSX_TRY(forkIO(extents, from, chunk.data(), static_cast<std::size_t>(bs), false));
        // When the round covers a single block, the read for its head has already fetched the
        // tail, so it is not read twice.
        if (partialTail && !(partialHead && to - bs == from))
            QSX_TRY(forkIO(extents, to - bs, chunk.data() + (to - bs - from), static_cast<std::size_t>(bs), false));
        // Must follow the reads, which would otherwise put old contents over the new bytes.
        std::memcpy(chunk.data() + (at - from), in + (at - offset), static_cast<std::size_t>(take));
        QSX_TRY(forkIO(extents, from, chunk.data(), chunk.size(), true));
        at += take;
    }
    if (end <= oldSize) {
        // Only the dates change, in the record and in the headers: they wait for writeBack(), so that
        // rewriting a file in place costs one write per block, not four.
        m_deferredDates[id] = now();
        m_headersDeferred = true;
        return length;
    }
    // A file that grew has its size on the device before this returns, after the data it covers.
    file->dataFork.logicalSize = end;
    file->contentModDate = file->attributeModDate = now();
    QSX_TRY(replaceCatalog(entry.key, encodeFileRecord(*file)));
    if (!allocated) {
        m_headersDeferred = true; // their counts did not change
        return length;
    }
    // New blocks changed the free count, so the headers are written at once instead of being
    // deferred.
    QSX_TRY(writeHeaders());
    return length;
}

// Applies the given changes to one record. Files and folders share the lambda below because both
// have the fields of CatalogCommon.
Result<Attributes> VolumeImpl::change(CatalogNodeID id, const AttributeChanges& changes)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY(checkWritable());
    QSX_TRY_ASSIGN(auto entry, entryForID(id));
    const std::uint32_t date = now();
    auto apply = [&](CatalogCommon& c) {
        // Only the permission bits are replaced; the type bits in the record are kept, whatever
        // type the caller's mode carries.
        if (changes.mode)
            c.bsd.fileMode = static_cast<std::uint16_t>((c.bsd.fileMode & S_IFMT) | (*changes.mode & 07777));
        if (changes.uid)
            c.bsd.ownerID = *changes.uid;
        if (changes.gid)
            c.bsd.groupID = *changes.gid;
        // Times outside the 32-bit HFS+ range are moved to its nearest end: one before the HFS+
        // epoch becomes 0.
        auto toHfs = [](std::int64_t unix) {
            return static_cast<std::uint32_t>(std::clamp<std::int64_t>(unix + kHfsEpochOffset, 0, 0xFFFFFFFFll));
        };
        if (changes.accessTime)
            c.accessDate = toHfs(*changes.accessTime);
        if (changes.modifyTime)
            c.contentModDate = toHfs(*changes.modifyTime);
        // Set on each change, whichever attributes were asked for.
        c.attributeModDate = date;
    };
    if (auto folder = decodeFolderRecord(entry.data)) {
        if (changes.size)
            return err(DarwinErrno::kEISDIR);
        apply(*folder);
        if (!folder->bsd.fileMode && changes.mode)
            folder->bsd.fileMode = static_cast<std::uint16_t>(S_IFDIR | (*changes.mode & 07777));
        entry.data = encodeFolderRecord(*folder);
    } else if (auto file = decodeFileRecord(entry.data)) {
        // Setting the size a file already has does not touch its blocks or its modification date.
        // When the size does change, a modification time given by the caller wins over the current
        // one.
        if (changes.size && *changes.size != file->dataFork.logicalSize) {
            QSX_TRY(resizeData(entry, *file, *changes.size));
            if (!changes.modifyTime)
                file->contentModDate = date;
        }
        apply(*file);
        if (!file->bsd.fileMode && changes.mode)
            file->bsd.fileMode = static_cast<std::uint16_t>(S_IFREG | (*changes.mode & 07777));
        entry.data = encodeFileRecord(*file);
    } else {
        return err(DarwinErrno::kEIO);
    }
    // The edited record is put back into entry.data first, so the attributes returned below are
    // the ones just stored.
    QSX_TRY(replaceCatalog(entry.key, entry.data));
    QSX_TRY(writeHeaders());
    return attributesOf(entry);
}

// Removes a file or an empty folder with m_mutex held; create and rename use it too. The folder
// flag must match the item: a mismatch gives ENOTDIR or EISDIR and changes nothing.
Result<void> VolumeImpl::removeItem(CatalogNodeID parent, std::string_view name, bool folder)
{
    QSX_TRY(checkWritable());
    QSX_TRY_ASSIGN(auto stored, storedName(name));
    QSX_TRY_ASSIGN(auto found, findInFolder(parent, stored));
    if (!found)
        return err(DarwinErrno::kENOENT);
    CatalogEntry entry = std::move(*found);
    const auto type = catalogRecordType(entry.data);
    CatalogNodeID id = 0;
    std::optional<FileRecord> fileRecord;
    if (folder) {
        auto record = decodeFolderRecord(entry.data);
        if (!record)
            return err(type == kFileRecord ? DarwinErrno::kENOTDIR : DarwinErrno::kEIO);
        // The valence is the number of items in the folder. Removing a folder that still had some
        // would leave records whose parent is gone.
        if (record->valence != 0)
            return err(DarwinErrno::kENOTEMPTY);
        id = record->id;
    } else {
        auto record = decodeFileRecord(entry.data);
        if (!record)
            return err(type == kFolderRecord ? DarwinErrno::kEISDIR : DarwinErrno::kEIO);
        id = record->id;
        // Kept as a copy, because the forks are freed after the catalog record that describes them
        // has been removed.
        fileRecord = *record;
    }
    // The records go before the blocks: stopped in between, the volume holds blocks that belong to
    // nothing, which the check at mount frees, rather than a file whose blocks are marked free.
    QSX_TRY(m_catalog->reserve(m_catalog->nodesForChange()));
    QSX_TRY(m_catalog->remove(encodeCatalogKey(entry.key)));
    QSX_TRY(m_catalog->remove(encodeCatalogKey({ id, u"" })));
    // Dates still waiting for this id would have no record left to go to.
    m_deferredDates.erase(id);
    auto& count = folder ? m_header.folderCount : m_header.fileCount;
    // Guards against a header whose count was already too low: decrementing 0 would wrap to the
    // largest value.
    if (count)
        --count;
    QSX_TRY(adjustParent(parent, -1, folder ? -1 : 0));
    // After the item: stopped in between, the check at mount removes attributes of an item that is gone.
    QSX_TRY(removeAttributeRecords(id));
    if (fileRecord) {
        // Resizing to 0 blocks frees the fork. Folders have no forks and skip this.
        QSX_TRY(resizeFork(id, kDataFork, fileRecord->dataFork, 0));
        QSX_TRY(resizeFork(id, kResourceFork, fileRecord->resourceFork, 0));
    }
    return writeHeaders();
}

Result<void> VolumeImpl::removeFile(CatalogNodeID parent, std::string_view name)
{
    std::lock_guard lock(m_mutex);
    return removeItem(parent, name, false);
}

Result<void> VolumeImpl::removeFolder(CatalogNodeID parent, std::string_view name)
{
    std::lock_guard lock(m_mutex);
    return removeItem(parent, name, true);
}

// Moves or renames an item, replacing one that already has the new name if it is of the same kind.
// The id stays the same, so open references by id remain valid; only the item's key and its thread
// change.
Result<void> VolumeImpl::rename(CatalogNodeID fromParent, std::string_view fromName, CatalogNodeID toParent, std::string_view toName)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY(checkWritable());
    QSX_TRY_ASSIGN(auto fromStored, storedName(fromName));
    QSX_TRY_ASSIGN(auto toStored, storedName(toName));
    // Both folders are checked before anything is changed.
    for (CatalogNodeID dirID : { fromParent, toParent }) {
        QSX_TRY_ASSIGN(auto dir, entryForID(dirID));
        if (catalogRecordType(dir.data) != kFolderRecord)
            return err(DarwinErrno::kENOTDIR);
    }
    QSX_TRY_ASSIGN(auto source, findCatalog(fromParent, fromStored));
    if (!source)
        return err(DarwinErrno::kENOENT);
    CatalogEntry entry = std::move(*source);
    const bool isFolder = catalogRecordType(entry.data) == kFolderRecord;
    if (entry.data.size() < 12)
        return err(DarwinErrno::kEIO);
    const CatalogNodeID id = getU32(entry.data.data() + 8);
    if (isFolder) {
        // A folder may not move into itself or below itself.
        CatalogNodeID at = toParent;
        std::set<CatalogNodeID> seen;
        // Climbs from the new parent to the root by way of the threads. Moving folder 20 into 25,
        // where 25 lies in 22 and 22 in 20, visits 25, 22 and then 20, which is refused. The set
        // ends the climb if damaged threads lead in a circle.
        while (at != kRootFolderID) {
            if (at == id)
                return err(DarwinErrno::kEINVAL, "a folder moved into itself");
            if (!seen.insert(at).second)
                return err(DarwinErrno::kEIO, "folder threads form a cycle");
            QSX_TRY_ASSIGN(auto thread, threadFor(at));
            at = thread.parentID;
        }
    }
    QSX_TRY_ASSIGN(auto target, findCatalog(toParent, toStored));
    if (target) {
        const auto& targetData = target->data;
        // A record too short to hold an id counts as id 0 and so is not taken for the source.
        const CatalogNodeID targetID = targetData.size() >= 12 ? getU32(targetData.data() + 8) : 0;
        if (targetID == id) {
            // The same item: a change of case (or of nothing) under a folding order.
            if (target->key.name == toStored && fromParent == toParent)
                return {};
        } else {
            // The kinds have to agree before the old target goes. removeItem refuses a folder that
            // is not empty, and the rename then stops with the source still in place.
            const bool targetFolder = catalogRecordType(targetData) == kFolderRecord;
            if (isFolder && !targetFolder)
                return err(DarwinErrno::kENOTDIR);
            if (!isFolder && targetFolder)
                return err(DarwinErrno::kEISDIR);
            // removeItem expects a name as callers give it, so the stored name is turned into its
            // display form first.
            QSX_TRY(removeItem(toParent, displayName(target->key.name), targetFolder));
        }
    }
    QSX_TRY(m_catalog->reserve(2 * m_catalog->nodesForChange()));
    // The same key under the folding order (a change of case): the record is replaced where it lies.
    const bool sameKey = compareCatalogRecords(m_caseFolding, encodeCatalogKey(entry.key), encodeCatalogKey({ toParent, toStored })) == 0;
    const CatalogKey newKey { toParent, toStored };
    // A rename changes the attribute date of the item but leaves its content date as it was.
    if (auto folder = decodeFolderRecord(entry.data)) {
        folder->attributeModDate = now();
        entry.data = encodeFolderRecord(*folder);
    } else if (auto file = decodeFileRecord(entry.data)) {
        file->attributeModDate = now();
        entry.data = encodeFileRecord(*file);
    }
    Bytes record = encodeCatalogKey(newKey);
    record.insert(record.end(), entry.data.begin(), entry.data.end());
    // The item under its new name first, then its thread, then the old name goes: stopped in between,
    // the item is there twice and its thread tells the check at mount which one to keep; it is never
    // gone.
    if (sameKey)
        QSX_TRY(m_catalog->replace(record));
    else
        QSX_TRY(m_catalog->insert(record));
    m_deferredDates.erase(id); // the record was read with them
    // The thread is keyed by the id, which does not change, so its record is replaced and not
    // inserted.
    Bytes thread = encodeCatalogKey({ id, u"" });
    const Bytes threadData = encodeThreadRecord({ isFolder ? kFolderThreadRecord : kFileThreadRecord, toParent, toStored });
    thread.insert(thread.end(), threadData.begin(), threadData.end());
    QSX_TRY(m_catalog->replace(thread));
    // With equal keys the replace above already took the place of the old name; removing that key
    // now would delete the item itself.
    if (!sameKey)
        QSX_TRY(m_catalog->remove(encodeCatalogKey(entry.key)));
    // A folder moved from A to B lowers both counts of A by one and raises both of B. Within one
    // folder the counts stay the same.
    if (fromParent != toParent) {
        QSX_TRY(adjustParent(fromParent, -1, isFolder ? -1 : 0));
        QSX_TRY(adjustParent(toParent, 1, isFolder ? 1 : 0));
    } else {
        QSX_TRY(adjustParent(fromParent, 0, 0));
    }
    return writeHeaders();
}

// Gives the extents of the data fork; a folder has none and is answered with EISDIR.
Result<std::vector<Extent>> VolumeImpl::extents(CatalogNodeID id)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY_ASSIGN(auto entry, entryForID(id));
    auto file = decodeFileRecord(entry.data);
    if (!file)
        return err(DarwinErrno::kEISDIR);
    return forkExtents(id, kDataFork, file->dataFork);
}

Result<void> VolumeImpl::writeBack(CatalogNodeID file)
{
    std::lock_guard lock(m_mutex);
    // A volume that is only read has no changes waiting, so this succeeds without doing anything.
    if (!m_writable)
        return {};
    return writeDeferred(file);
}

Result<void> VolumeImpl::flush()
{
    std::lock_guard lock(m_mutex);
    if (!m_writable)
        return {};
    // No id means the deferred changes of all files. They are written before the bitmap and the
    // headers, and the device is flushed last so that it covers the whole sequence.
    QSX_TRY(writeDeferred(std::nullopt));
    QSX_TRY(writeBitmap());
    QSX_TRY(writeHeaders());
    return m_device->flush();
}

// Ends the use of the volume with m_mutex held, and marks it as cleanly unmounted. A volume that
// is read-only or not in use returns at once, so closing twice, or destroying a volume after
// close, writes nothing more.
Result<void> VolumeImpl::closeLocked()
{
    if (!m_writable || !m_inUse)
        return {};
    QSX_TRY(writeDeferred(std::nullopt));
    QSX_TRY(writeBitmap());
    // This flush separates the data from the header: without it the device could store the
    // unmounted bit before the changes it vouches for.
    QSX_TRY(m_device->flush());
    // Everything the volume holds is on the device before the bit says so.
    m_header.attributes |= kVolumeUnmountedMask;
    m_inUse = false;
    Bytes sector(kVolumeHeaderSize);
    encodeVolumeHeader(sector.data(), m_header);
    QSX_TRY(m_device->write(kVolumeHeaderOffset, sector.data(), sector.size()));
    // The second copy of the header lies 1024 bytes before the end of the last whole sector. With
    // 512-byte sectors and a device of 1000100 bytes, that end is 999936 and the copy goes to
    // 998912.
    QSX_TRY(m_device->write(m_device->size() / kSectorSize * kSectorSize - 1024, sector.data(), sector.size()));
    return m_device->flush();
}

Result<void> VolumeImpl::close()
{
    std::lock_guard lock(m_mutex);
    return closeLocked();
}

// Closes a volume its owner did not close. A destructor cannot return an error, so a caller who
// needs to know the result calls close first. The device must still exist at this point.
VolumeImpl::~VolumeImpl()
{
    std::lock_guard lock(m_mutex);
    (void)closeLocked();
}

} // namespace qsx::hfs
