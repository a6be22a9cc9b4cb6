// Extended attributes: the Finder information in each item's record, and the attributes B-tree (file 8)
// for every other attribute, as inline data records.
#include "platform/core/Errors.h"
#include "platform/hfs/HfsUnicode.h"
#include "platform/hfs/HfsVolumeImpl.h"

#include <algorithm>

namespace qsx::hfs {

namespace {

// Serves an item's extended attributes from two stores: 32 bytes kept in its catalog record, and
// records in a B-tree keyed by item, start block and name. The four operations at the end each
// hold m_mutex, check the name, look the item up and pick the store by name. The two that change
// something write the tree record first, then the catalog record, then the headers. The tree
// reaches its file through AttributesStore, which relies on m_attributeExtents, so those extents
// must be set before the tree is opened, created or used after growth.
ErrorObject attributeError(DarwinErrno code, std::string_view what = {}) { return posixError(code, what); }

// An attribute's name as the attributes B-tree keys it: UTF-16 as written, not decomposed.
Result<std::u16string> attributeName(std::string_view utf8)
{
    // An empty name is refused here because attributeRecords uses the empty name as the start of
    // an item's range.
    if (utf8.empty())
        return attributeError(DarwinErrno::kEINVAL, "an attribute name is empty");
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte such as 0x80 matches no row and gives 0, which is refused below
        // together with a sequence cut off by the end of the name.
        const std::size_t length = lead < 0x80 ? 1
            : (lead >> 5) == 6                 ? 2
            : (lead >> 4) == 14                ? 3
            : (lead >> 3) == 30                ? 4
                                               : 0;
        if (length == 0 || i + length > utf8.size())
            return attributeError(DarwinErrno::kEINVAL, "an attribute name is not UTF-8");
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
        // four bytes. For C3 A9 that leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80)
                return attributeError(DarwinErrno::kEINVAL, "an attribute name is not UTF-8");
            c = (c << 6) | (next & 0x3F);
        }
        // Indexed by sequence length, the smallest value that needs that many bytes. C1 81 decodes
        // to 0x41, below 0x80, and is refused, so one name cannot be spelled in two ways.
        // Surrogates, values past 0x10FFFF and NUL are refused too.
        static constexpr char32_t kSmallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0)
            return attributeError(DarwinErrno::kEINVAL, "an attribute name is not UTF-8");
        // Beyond 16 bits a character becomes a surrogate pair. U+1F600 leaves 0xF600, whose upper
        // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += length;
    }
    // The limit counts UTF-16 units, not bytes or characters: a character stored as a surrogate
    // pair uses two of them.
    if (out.size() > kMaxAttrNameLength)
        return attributeError(DarwinErrno::kENAMETOOLONG, "an attribute name is longer than 127 units");
    return out;
}

bool isFinderInfo(std::string_view name) { return name == kFinderInfoAttributeName; }

// An item's record, decoded far enough for its flags and Finder information.
struct ItemRecord {
    // One of the two is set in a record that itemRecord returned.
    std::optional<FolderRecord> folder;
    std::optional<FileRecord> file;
    // Needs a decoded record, since without a folder it dereferences file unchecked. The reference
    // points into this object, so flags and dates changed through it are what encode() writes out.
    CatalogCommon& common()
    {
        return folder ? static_cast<CatalogCommon&>(*folder) : static_cast<CatalogCommon&>(*file);
    }
    bool symbolicLink() const { return file && file->fileType() == kSymLinkFileType; }
    Bytes encode() const { return folder ? encodeFolderRecord(*folder) : encodeFileRecord(*file); }
};

Result<ItemRecord> itemRecord(const CatalogEntry& entry)
{
    ItemRecord r;
    // Whatever is not a folder record goes to the file decoder, so a record of another type that
    // it rejects ends as EIO below.
    if (catalogRecordType(entry.data) == kFolderRecord)
        r.folder = decodeFolderRecord(entry.data);
    else
        r.file = decodeFileRecord(entry.data);
    if (!r.folder && !r.file)
        return attributeError(DarwinErrno::kEIO, "an item's record does not decode");
    return r;
}

// The 32 bytes: the record's Finder info, then its extended Finder info. A link's type and creator are
// the volume's own, not shown.
std::array<std::uint8_t, 32> finderBytes(ItemRecord& r)
{
    // Each half is 16 bytes. Clearing a link's first 8 also means that a link with nothing else
    // set counts as having no Finder information.
    std::array<std::uint8_t, 32> info {};
    auto& c = r.common();
    std::copy(c.userInfo.begin(), c.userInfo.end(), info.begin());
    std::copy(c.finderInfo.begin(), c.finderInfo.end(), info.begin() + 16);
    if (r.symbolicLink())
        std::fill(info.begin(), info.begin() + 8, 0);
    return info;
}

// Finder information has no record of its own to be missing, so all zeros stands for "no such
// attribute" in the operations below.
bool allZero(std::span<const std::uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace

// Decodes the key at the front of each span, so bare keys and whole records can be compared with
// one another. A comparison cannot report an error, so a key that does not decode is ordered as a
// default AttributeKey.
int compareAttributeRecords(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    return compareAttributeKeys(
        decodeAttributeKey(a).value_or(AttributeKey {}), decodeAttributeKey(b).value_or(AttributeKey {}));
}

// ---- The attributes file ----------------------------------------------------------------------------

Result<void> AttributesStore::readNode(std::uint32_t node, std::span<std::uint8_t> out)
{
    // The node's offset is derived from the span, so the span must be exactly one node long: with
    // 8192-byte nodes, node 3 starts at 24576.
    return m_volume.forkIO(
        m_volume.m_attributeExtents, std::uint64_t(node) * out.size(), out.data(), out.size(), false);
}

Result<void> AttributesStore::writeNode(std::uint32_t node, std::span<const std::uint8_t> bytes)
{
    // forkIO takes one mutable pointer for both directions, hence the cast; the last argument
    // selects writing.
    return m_volume.forkIO(m_volume.m_attributeExtents, std::uint64_t(node) * bytes.size(),
        const_cast<std::uint8_t*>(bytes.data()), bytes.size(), true);
}

// Takes the total number of nodes wanted, not the number to add, and returns the total the file
// now holds, which may be larger.
Result<std::uint32_t> AttributesStore::extend(std::uint32_t nodes)
{
    auto& v = m_volume;
    if (!v.m_writable)
        return attributeError(DarwinErrno::kEROFS);
    // No tree is open while createAttributeTree builds the first one, so that tree has to fit in
    // the blocks it was given.
    if (!v.m_attributeTree)
        return attributeError(DarwinErrno::kENOSPC);
    ForkData& fork = v.m_header.attributesFile;
    const std::uint64_t nodeSize = v.m_attributeTree->nodeSize();
    // Grown a clump at a time, as the catalog's file grows, so that a volume with many attributes
    // does not allocate a run per node.
    const std::uint64_t wanted = std::max<std::uint64_t>(
        std::uint64_t(nodes) * nodeSize, fork.logicalSize + std::max<std::uint64_t>(fork.clumpSize, nodeSize));
    // With 8192-byte nodes and a file and clump of 1 MiB each, a request for 129 nodes needs
    // 1056768 bytes, but file plus clump is larger: 2 MiB, or 512 blocks of 4096 bytes. The caller
    // is then told 256 nodes.
    const std::uint64_t blocks = roundUp(wanted, v.blockSize()) / v.blockSize();
    if (blocks > 0xFFFFFFFFu)
        return attributeError(DarwinErrno::kENOSPC);
    QSX_TRY(v.resizeFork(kAttributesFileID, kDataFork, fork, static_cast<std::uint32_t>(blocks)));
    fork.logicalSize = std::uint64_t(fork.totalBlocks) * v.blockSize();
    QSX_TRY_ASSIGN(auto extents, v.forkExtents(kAttributesFileID, kDataFork, fork));
    // Node reads and writes go through these extents; with the old ones, the nodes just added
    // could not be reached.
    v.m_attributeExtents = std::move(extents);
    QSX_TRY(v.writeHeaders());
    return static_cast<std::uint32_t>(fork.logicalSize / nodeSize);
}

Result<void> VolumeImpl::openAttributeTree()
{
    const ForkData& fork = m_header.attributesFile;
    // A volume without an attributes file is valid: m_attributeTree stays unset, which the
    // operations read as "no attributes", and setAttribute creates the tree when first needed.
    if (fork.totalBlocks == 0)
        return {};
    QSX_TRY_ASSIGN(auto extents, forkExtents(kAttributesFileID, kDataFork, fork));
    // Set before the open, because BTree::open reads its nodes through the store, which uses these
    // extents.
    m_attributeExtents = std::move(extents);
    QSX_TRY_ASSIGN(m_attributeTree, BTree::open(m_attributeStore, compareAttributeRecords));
    // A header that claims more nodes than the file has room for would lead to node numbers past
    // its end.
    if (std::uint64_t(m_attributeTree->header().totalNodes) * m_attributeTree->nodeSize()
        > std::uint64_t(fork.totalBlocks) * blockSize())
        return attributeError(DarwinErrno::kEIO, "attributes tree larger than its file");
    return {};
}

Result<void> VolumeImpl::createAttributeTree()
{
    const std::uint64_t bs = blockSize();
    const std::uint64_t nodeSize = kAttributesNodeSize;
    // A share of the volume, as the format's other trees get at format time: at least four nodes, at
    // most 1 MiB to begin with.
    const std::uint64_t volumeBytes = std::uint64_t(m_header.totalBlocks) * bs;
    // With 8192-byte nodes and 4096-byte blocks, a 100 MiB volume gives 102400 bytes, rounded up
    // to 106496: 13 nodes in 26 blocks. Rounding to the larger of the two sizes, both powers of
    // two, makes both divisions below exact.
    const std::uint64_t bytes
        = roundUp(std::clamp<std::uint64_t>(volumeBytes / 1024, 4 * nodeSize, 1u << 20), std::max(bs, nodeSize));
    ForkData fork;
    // The blocks first, then the tree in them, then the header that names them: stopped in between,
    // the volume holds blocks that belong to nothing, which the check at mount frees.
    QSX_TRY(resizeFork(kAttributesFileID, kDataFork, fork, static_cast<std::uint32_t>(bytes / bs)));
    fork.logicalSize = bytes;
    fork.clumpSize = static_cast<std::uint32_t>(bytes);
    // Works on the local fork while m_header does not yet name it, so a failed creation leaves the
    // header as it was. The result of the shrink is dropped so that the caller gets the first
    // error.
    auto undo = [&] {
        (void)resizeFork(kAttributesFileID, kDataFork, fork, 0);
        m_attributeExtents.clear();
    };
    auto extents = forkExtents(kAttributesFileID, kDataFork, fork);
    if (!extents) {
        undo();
        return std::move(extents).error();
    }
    m_attributeExtents = std::move(*extents);
    BTreeHeader header;
    header.nodeSize = static_cast<std::uint16_t>(nodeSize);
    header.maxKeyLength = kAttrMaxKeyLength;
    header.clumpSize = static_cast<std::uint32_t>(bytes);
    header.attributes = kBTBigKeysMask | kBTVariableIndexKeysMask;
    // Stale bytes of the blocks must not read as nodes.
    auto made = zeroFork(m_attributeExtents, 0, bytes);
    // Runs only if the zeroing succeeded; either failure is then handled by the one check below.
    if (made)
        made = BTree::create(m_attributeStore, header, static_cast<std::uint32_t>(bytes / nodeSize), {});
    if (!made) {
        undo();
        return made;
    }
    m_header.attributesFile = fork;
    QSX_TRY(writeHeaders());
    QSX_TRY_ASSIGN(m_attributeTree, BTree::open(m_attributeStore, compareAttributeRecords));
    return {};
}

// Takes no lock; the operations here call it with m_mutex held. Without a tree the list is empty.
Result<std::vector<Bytes>> VolumeImpl::attributeRecords(CatalogNodeID id)
{
    std::vector<Bytes> records;
    if (!m_attributeTree)
        return records;
    // Start block 0 and the empty name sort before the item's other keys, so the scan begins at
    // its first record and stops at the first key that belongs to another item or does not decode.
    QSX_TRY(m_attributeTree->forEachFrom(encodeAttributeKey({ id, 0, u"" }), [&](std::span<const std::uint8_t> record) {
        auto key = decodeAttributeKey(record);
        if (!key || key->fileID != id)
            return false;
        // Copied, so that a caller can change the tree while it walks the list.
        records.emplace_back(record.begin(), record.end());
        return true;
    }));
    return records;
}

// Removes from a list collected beforehand, not during the scan. Without a tree the list is empty
// and the tree is not touched. If one removal fails, the earlier ones stay done.
Result<void> VolumeImpl::removeAttributeRecords(CatalogNodeID id)
{
    QSX_TRY_ASSIGN(auto records, attributeRecords(id));
    for (const auto& record : records) {
        // Asked for again on each pass, as the tree changes with each removal; a failure here
        // returns before the record is touched.
        QSX_TRY(m_attributeTree->reserve(m_attributeTree->nodesForChange()));
        QSX_TRY(m_attributeTree->remove(record));
    }
    return {};
}

// ---- The operations -----------------------------------------------------------------------------------

Result<std::vector<std::string>> VolumeImpl::attributeNames(CatalogNodeID id)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY_ASSIGN(auto entry, entryForID(id));
    QSX_TRY_ASSIGN(auto item, itemRecord(entry));
    std::vector<std::string> names;
    if (!allZero(finderBytes(item)))
        names.emplace_back(kFinderInfoAttributeName);
    QSX_TRY_ASSIGN(auto records, attributeRecords(id));
    for (const auto& record : records) {
        auto key = decodeAttributeKey(record);
        // Records of large values come as one per run of extents: one name each.
        if (key && key->startBlock == 0)
            names.push_back(hfsToUtf8(key->name));
    }
    return names;
}

Result<std::vector<std::uint8_t>> VolumeImpl::attribute(CatalogNodeID id, std::string_view name)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY_ASSIGN(auto stored, attributeName(name));
    // Looked up even for attributes kept in the tree, so a missing item gives the lookup's error,
    // not ENOATTR.
    QSX_TRY_ASSIGN(auto entry, entryForID(id));
    if (isFinderInfo(name)) {
        QSX_TRY_ASSIGN(auto item, itemRecord(entry));
        const auto info = finderBytes(item);
        if (allZero(info))
            return attributeError(DarwinErrno::kENOATTR);
        return Bytes(info.begin(), info.end());
    }
    if (!m_attributeTree)
        return attributeError(DarwinErrno::kENOATTR);
    const Bytes key = encodeAttributeKey({ id, 0, stored });
    QSX_TRY_ASSIGN(auto found, m_attributeTree->find(key));
    if (!found)
        return attributeError(DarwinErrno::kENOATTR);
    // A stored record is its key followed by its data, and the matching key has the same encoded
    // length, so skipping key.size() bytes lands on the data.
    const auto data = std::span<const std::uint8_t>(*found).subspan(key.size());
    if (auto value = decodeInlineAttribute(data))
        return std::move(*value);
    // Tells a valid record of a kind not handled here (ENOTSUP) from a damaged one (EIO).
    if (const auto type = attributeRecordType(data); type == kAttrForkData || type == kAttrExtents)
        return attributeError(DarwinErrno::kENOTSUP, "an attribute kept in extents is not read here");
    return attributeError(DarwinErrno::kEIO, "an attribute record does not decode");
}

Result<void> VolumeImpl::setAttribute(
    CatalogNodeID id, std::string_view name, std::span<const std::uint8_t> value, AttributeSet how)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY(checkWritable());
    QSX_TRY_ASSIGN(auto stored, attributeName(name));
    QSX_TRY_ASSIGN(auto entry, entryForID(id));
    QSX_TRY_ASSIGN(auto item, itemRecord(entry));
    auto& common = item.common();
    if (isFinderInfo(name)) {
        if (value.size() != 32)
            return attributeError(DarwinErrno::kERANGE, "Finder information is 32 bytes");
        if (item.symbolicLink())
            return attributeError(DarwinErrno::kEPERM, "a symbolic link keeps its type in its Finder information");
        // Presence is judged by content: setting 32 zero bytes succeeds but leaves the attribute
        // absent, and a later Create is accepted.
        const bool present = !allZero(finderBytes(item));
        if (how == AttributeSet::Create && present)
            return attributeError(DarwinErrno::kEEXIST);
        if (how == AttributeSet::Replace && !present)
            return attributeError(DarwinErrno::kENOATTR);
        std::copy(value.begin(), value.begin() + 16, common.userInfo.begin());
        std::copy(value.begin() + 16, value.end(), common.finderInfo.begin());
    } else {
        // This check and the next come before the tree is created, so a refused call does not
        // allocate an attributes file.
        if (value.size() > kMaxInlineAttributeSize)
            return attributeError(DarwinErrno::kE2BIG, "an attribute value is larger than a node holds");
        if (!m_attributeTree && how == AttributeSet::Replace)
            return attributeError(DarwinErrno::kENOATTR);
        if (!m_attributeTree)
            QSX_TRY(createAttributeTree());
        Bytes record = encodeAttributeKey({ id, 0, stored });
        // At this point record holds just the key; the value is appended after the lookup, and the
        // same buffer is then stored.
        QSX_TRY_ASSIGN(auto existing, m_attributeTree->find(record));
        if (existing && how == AttributeSet::Create)
            return attributeError(DarwinErrno::kEEXIST);
        if (!existing && how == AttributeSet::Replace)
            return attributeError(DarwinErrno::kENOATTR);
        const Bytes data = encodeInlineAttribute(value);
        record.insert(record.end(), data.begin(), data.end());
        // The record before the flag that announces it: stopped in between, the check at mount sets it.
        QSX_TRY(m_attributeTree->reserve(m_attributeTree->nodesForChange()));
        QSX_TRY(existing ? m_attributeTree->replace(record) : m_attributeTree->insert(record));
        common.flags |= kHasAttributesMask;
        if (stored == kSecurityAttributeName)
            common.flags |= kHasSecurityMask;
    }
    // Both branches have so far changed the decoded copy alone; replaceCatalog puts the flags,
    // Finder information and date on the volume.
    common.attributeModDate = now();
    QSX_TRY(replaceCatalog(entry.key, item.encode()));
    return writeHeaders();
}

Result<void> VolumeImpl::removeAttribute(CatalogNodeID id, std::string_view name)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY(checkWritable());
    QSX_TRY_ASSIGN(auto stored, attributeName(name));
    QSX_TRY_ASSIGN(auto entry, entryForID(id));
    QSX_TRY_ASSIGN(auto item, itemRecord(entry));
    auto& common = item.common();
    if (isFinderInfo(name)) {
        if (allZero(finderBytes(item)))
            return attributeError(DarwinErrno::kENOATTR);
        // A link's type and creator stay: they are not part of what it shows.
        std::fill(common.userInfo.begin() + (item.symbolicLink() ? 8 : 0), common.userInfo.end(), 0);
        common.finderInfo.fill(0);
    } else {
        if (!m_attributeTree)
            return attributeError(DarwinErrno::kENOATTR);
        const Bytes key = encodeAttributeKey({ id, 0, stored });
        QSX_TRY_ASSIGN(auto existing, m_attributeTree->find(key));
        if (!existing)
            return attributeError(DarwinErrno::kENOATTR);
        QSX_TRY(m_attributeTree->reserve(m_attributeTree->nodesForChange()));
        QSX_TRY(m_attributeTree->remove(key));
        // The flag covers all of the item's records, so the tree is read again after the removal
        // and the flag is cleared only when none is left.
        QSX_TRY_ASSIGN(auto left, attributeRecords(id));
        if (left.empty())
            common.flags &= static_cast<std::uint16_t>(~kHasAttributesMask);
        if (stored == kSecurityAttributeName)
            common.flags &= static_cast<std::uint16_t>(~kHasSecurityMask);
    }
    common.attributeModDate = now();
    QSX_TRY(replaceCatalog(entry.key, item.encode()));
    return writeHeaders();
}

} // namespace qsx::hfs
