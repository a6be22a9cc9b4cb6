// The catalog: its order, finding records, and the edits every operation shares.
#include "platform/core/Errors.h"
#include "platform/hfs/HfsUnicode.h"
#include "platform/hfs/HfsVolumeImpl.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace qsx::hfs {

namespace {

// Puts catalog records in order, finds them, turns them into attributes and rewrites them, and
// writes the volume header. An item is reached by ID in two lookups: the thread record stored
// under its ID and an empty name gives its parent and name, and these give the item. findCatalog
// lays file dates still waiting in m_deferredDates over what it returns, so passing such an entry
// to replaceCatalog stores the date and ends the wait. writeHeaders and markInUse call each other,
// with m_inUse ending the recursion.
ErrorObject err(DarwinErrno code, std::string_view what = {}) { return posixError(code, what); }

} // namespace

int compareCatalogRecords(bool caseFolding, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    // The key holds its length at byte 0, the parent at 2, the name's length at 6 and its units
    // from 8. A key too short for these counts as parent 0 with an empty name.
    auto parse = [](std::span<const std::uint8_t> r, std::array<char16_t, 256>& units, std::size_t& length) -> std::uint32_t {
        length = 0;
        const auto size = keySize(r);
        if (!size || *size < 8)
            return 0;
        // The smallest of three limits: the length the key claims, the units it has room for, and
        // what the array takes. A 20-byte key that claims 100 units yields (20 - 8) / 2 = 6.
        length = std::min<std::size_t>({ getU16(r.data() + 6), (*size - 8) / 2, 255 });
        for (std::size_t i = 0; i < length; ++i)
            units[i] = getU16(r.data() + 8 + 2 * i);
        return getU32(r.data() + 2);
    };
    std::array<char16_t, 256> ua, ub;
    std::size_t la, lb;
    const std::uint32_t pa = parse(a, ua, la);
    const std::uint32_t pb = parse(b, ub, lb);
    if (pa != pb)
        return pa < pb ? -1 : 1;
    return compareCatalogNames(caseFolding, { ua.data(), la }, { ub.data(), lb });
}

int compareExtentRecords(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    const auto ka = decodeExtentKey(a).value_or(ExtentKey {});
    const auto kb = decodeExtentKey(b).value_or(ExtentKey {});
    return compareExtentKeys(ka, kb);
}

Result<std::optional<CatalogEntry>> VolumeImpl::findCatalog(CatalogNodeID parent, std::u16string_view name)
{
    QSX_TRY_ASSIGN(auto found, m_catalog->find(encodeCatalogKey({ parent, std::u16string(name) })));
    if (!found)
        return std::optional<CatalogEntry> {};
    // The key handed back is the stored one; under case folding its letters can differ in case
    // from the name asked for.
    auto key = decodeCatalogKey(*found);
    if (!key)
        return err(DarwinErrno::kEIO, "catalog key does not decode");
    const std::size_t size = *keySize(*found);
    CatalogEntry entry { std::move(*key), Bytes(found->begin() + static_cast<std::ptrdiff_t>(size), found->end()) };
    applyDeferredDates(entry.data);
    return std::optional<CatalogEntry>(std::move(entry));
}

void VolumeImpl::applyDeferredDates(Bytes& data) const
{
    if (m_deferredDates.empty() || catalogRecordType(data) != kFileRecord || data.size() < 12)
        return;
    auto it = m_deferredDates.find(getU32(data.data() + 8));
    if (it == m_deferredDates.end())
        return;
    if (auto file = decodeFileRecord(data)) {
        // One waiting date serves as both dates. Only this copy changes; the entry stays in the
        // map until replaceCatalog has stored it.
        file->contentModDate = file->attributeModDate = it->second;
        data = encodeFileRecord(*file);
    }
}

Result<void> VolumeImpl::writeDeferred(std::optional<CatalogNodeID> file)
{
    // The IDs are copied first because the loop below erases from m_deferredDates, directly and
    // through replaceCatalog.
    std::vector<CatalogNodeID> waiting;
    if (file) {
        if (m_deferredDates.contains(*file))
            waiting.push_back(*file);
    } else {
        for (const auto& [id, date] : m_deferredDates)
            waiting.push_back(id);
    }
    for (CatalogNodeID id : waiting) {
        auto entry = entryForID(id);
        if (!entry && isPosixError(entry.error(), DarwinErrno::kENOENT)) {
            m_deferredDates.erase(id); // removed meanwhile: nothing waits for it
            continue;
        }
        if (!entry)
            return std::move(entry).error();
        // Read with its dates, so that writing it writes them.
        QSX_TRY(replaceCatalog(entry->key, entry->data));
    }
    if (m_headersDeferred)
        QSX_TRY(writeHeaders());
    return {};
}

Result<ThreadRecord> VolumeImpl::threadFor(CatalogNodeID id)
{
    QSX_TRY_ASSIGN(auto found, findCatalog(id, u""));
    if (!found)
        return err(DarwinErrno::kENOENT);
    auto thread = decodeThreadRecord(found->data);
    if (!thread)
        return err(DarwinErrno::kEIO, "thread record does not decode");
    return *thread;
}

// No thread record means no such item (ENOENT); a thread record that leads nowhere, or to an item
// with another ID, is a damaged catalog (EIO). writeDeferred relies on the difference.
Result<CatalogEntry> VolumeImpl::entryForID(CatalogNodeID id)
{
    if (id < kRootFolderID)
        return err(DarwinErrno::kENOENT);
    QSX_TRY_ASSIGN(auto thread, threadFor(id));
    QSX_TRY_ASSIGN(auto found, findCatalog(thread.parentID, thread.name));
    if (!found)
        return err(DarwinErrno::kEIO, "thread record without its item");
    const auto type = catalogRecordType(found->data);
    if ((type != kFolderRecord && type != kFileRecord) || found->data.size() < 12 || getU32(found->data.data() + 8) != id)
        return err(DarwinErrno::kEIO, "thread record names another item");
    return std::move(*found);
}

Result<std::uint32_t> VolumeImpl::subfolderCount(const FolderRecord& folder)
{
    if (folder.flags & kHasFolderCountMask)
        return folder.folderCount;
    std::uint32_t count = 0;
    // The walk starts at the folder's own thread record, which is not of folder type and so is not
    // counted, and ends at the first record of another parent.
    QSX_TRY(m_catalog->forEachFrom(encodeCatalogKey({ folder.id, u"" }), [&](std::span<const std::uint8_t> record) {
        auto key = decodeCatalogKey(record);
        if (!key || key->parentID != folder.id)
            return false;
        if (catalogRecordType(record.subspan(*keySize(record))) == kFolderRecord)
            ++count;
        return true;
    }));
    return count;
}

Attributes VolumeImpl::attributesOf(const CatalogEntry& entry)
{
    Attributes a;
    a.parent = entry.key.parentID;
    auto fill = [&](const CatalogCommon& c) {
        a.id = c.id;
        a.uid = c.bsd.ownerID;
        a.gid = c.bsd.groupID;
        a.createTime = std::int64_t(c.createDate) - kHfsEpochOffset;
        a.modifyTime = std::int64_t(c.contentModDate) - kHfsEpochOffset;
        a.changeTime = std::int64_t(c.attributeModDate) - kHfsEpochOffset;
        a.accessTime = std::int64_t(c.accessDate) - kHfsEpochOffset;
    };
    if (auto folder = decodeFolderRecord(entry.data)) {
        fill(*folder);
        // A stored mode of 0 gets the default 0755. The mask drops stored type bits, since the
        // record's type decides that.
        a.mode = S_IFDIR | (folder->bsd.fileMode ? (folder->bsd.fileMode & 07777) : 0755);
        a.size = folder->valence;
        // The folder's name and its own dot entry make 2, and each subfolder adds one: three
        // subfolders give 5. A failed count leaves 2.
        a.links = 2 + subfolderCount(*folder).valueOr(0u);
    } else if (auto file = decodeFileRecord(entry.data)) {
        fill(*file);
        if (file->fileType() == kSymLinkFileType)
            a.mode = S_IFLNK | 0755;
        else
            a.mode = S_IFREG | (file->bsd.fileMode ? (file->bsd.fileMode & 07777) : 0644);
        a.size = file->dataFork.logicalSize;
        // Both forks count, in units of 512 bytes: 3 data and 1 resource blocks of 4096 bytes give
        // 32. The size above is the data fork's alone.
        a.blocks = (std::uint64_t(file->dataFork.totalBlocks) + file->resourceFork.totalBlocks) * blockSize() / 512;
        a.links = 1;
    }
    return a;
}

Result<std::u16string> VolumeImpl::storedName(std::string_view name) const
{
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
        return err(DarwinErrno::kEINVAL, "name");
    // The two characters trade places, so "a:b" is stored as "a/b". Working on bytes is enough, as
    // UTF-8 never uses ASCII bytes inside a longer sequence.
    std::string swapped(name);
    for (char& c : swapped)
        c = c == '/' ? ':' : c == ':' ? '/' : c;
    auto stored = hfsDecomposeChecked(swapped);
    if (!stored)
        return err(DarwinErrno::kEINVAL, "name is not UTF-8");
    // Measured in UTF-16 units after decomposition, so an accented letter can count as two.
    if (stored->size() > kMaxNameLength)
        return err(DarwinErrno::kENAMETOOLONG);
    return std::move(*stored);
}

Result<std::optional<CatalogEntry>> VolumeImpl::findInFolder(CatalogNodeID parent, std::u16string_view stored)
{
    QSX_TRY_ASSIGN(auto dir, entryForID(parent));
    if (catalogRecordType(dir.data) != kFolderRecord)
        return err(DarwinErrno::kENOTDIR);
    return findCatalog(parent, stored);
}

Result<void> VolumeImpl::replaceCatalog(const CatalogKey& key, const Bytes& data)
{
    Bytes record = encodeCatalogKey(key);
    record.insert(record.end(), data.begin(), data.end());
    QSX_TRY(m_catalog->replace(record));
    // Done after the replace, so that a failure leaves the date waiting. Data that came from
    // findCatalog already carries it.
    if (catalogRecordType(data) == kFileRecord && data.size() >= 12)
        m_deferredDates.erase(getU32(data.data() + 8));
    return {};
}

// items and folders are signed changes, and a count stops at 0: a valence of 0 with items -1 stays
// 0 instead of wrapping round.
Result<void> VolumeImpl::adjustParent(CatalogNodeID parent, int items, int folders)
{
    QSX_TRY_ASSIGN(auto entry, entryForID(parent));
    auto folder = decodeFolderRecord(entry.data);
    if (!folder)
        return err(DarwinErrno::kEIO, "parent is not a folder");
    folder->valence = static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t(folder->valence) + items));
    if (folder->flags & kHasFolderCountMask)
        folder->folderCount = static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t(folder->folderCount) + folders));
    folder->contentModDate = folder->attributeModDate = now();
    return replaceCatalog(entry.key, encodeFolderRecord(*folder));
}

Result<void> VolumeImpl::markInUse()
{
    if (m_inUse)
        return {};
    // Set before writeHeaders is called, which would otherwise come back here without end.
    m_inUse = true;
    if (!(m_header.attributes & kVolumeUnmountedMask))
        return {};
    auto written = writeHeaders();
    if (!written) {
        m_inUse = false;
        return written;
    }
    // The mark must be on the device before any change that it stands for.
    return m_device->flush();
}

Result<void> VolumeImpl::writeHeaders()
{
    if (m_inUse)
        m_header.attributes &= ~kVolumeUnmountedMask;
    else
        QSX_TRY(markInUse());
    m_header.modifyDate = now();
    ++m_header.writeCount;
    Bytes sector(kVolumeHeaderSize);
    encodeVolumeHeader(sector.data(), m_header);
    QSX_TRY(m_device->write(kVolumeHeaderOffset, sector.data(), sector.size()));
    // The second copy lies 1024 bytes before the end of the last whole sector, so a partial sector
    // at the device's end does not shift it.
    QSX_TRY(m_device->write(m_device->size() / kSectorSize * kSectorSize - 1024, sector.data(), sector.size()));
    m_headersDeferred = false;
    return {};
}

Result<void> VolumeImpl::checkWritable() const
{
    if (!m_writable)
        return err(DarwinErrno::kEROFS);
    return {};
}

} // namespace qsx::hfs
