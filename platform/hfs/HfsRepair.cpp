// The repair after an unclean stop: what the structure check (HfsVerify.cpp) finds that an
// interrupted change leaves is mended (the Mender below), and anything else refuses the volume.
#include "platform/core/Errors.h"
#include "platform/hfs/HfsVolumeImpl.h"

#include <algorithm>
#include <map>
#include <set>

namespace qsx::hfs {

namespace {

// The reason an error gives, for a message of our own.
std::string reason(const ErrorObject& error)
{
    // The string in userInfo wins when it is present and really holds a string; otherwise the
    // general description of the error serves.
    if (const Value* what = find(error.userInfo, kDebugDescriptionErrorKey); what && what->string())
        return *what->string();
    return errorDescription(error);
}

// Turns a finding into the EIO error that refuses the volume. Returned from a step of the Mender,
// it passes up through QSX_TRY and ends the run there.
ErrorObject unrepairable(const std::string& what)
{
    return posixError(DarwinErrno::kEIO, "the volume holds damage that cannot be repaired: " + what);
}

// Mends what an interrupted change leaves behind, in the order that each step relies on the ones
// before it: the trees' structure, then the catalog's records, then the bitmap and the header's counts.
class Mender {
public:
    // Keeps a reference, so the volume must outlive the Mender.
    explicit Mender(VolumeImpl& volume) : m_v(volume) { }

    // The steps also hand data on: mendCatalog fills m_files, mendAttributes updates it and
    // collects m_attributeForks, and mendBitmap reads both. Changing the order would leave the
    // bitmap's step without owners for used blocks, and it would free them. The messages are moved
    // out at the end, so a Mender is good for one run.
    Result<std::vector<std::string>> run()
    {
        QSX_TRY(mendTree(*m_v.m_extents, "extents", TreeKind::Extents));
        QSX_TRY(mendTree(*m_v.m_catalog, "catalog", TreeKind::Catalog));
        if (m_v.m_attributeTree)
            QSX_TRY(mendTree(*m_v.m_attributeTree, "attributes", TreeKind::Attributes));
        QSX_TRY(mendCatalog());
        QSX_TRY(mendAttributes());
        QSX_TRY(mendBitmap());
        return std::move(m_repaired);
    }

private:
    // Checks the tree, rebuilds it if something is wrong, and checks it again. A tree without
    // problems is left untouched and adds no message.
    Result<void> mendTree(BTree& tree, const std::string& name, TreeKind kind)
    {
        auto problems = treeProblems(m_v, tree, name, kind);
        if (problems.empty())
            return {};
        // Copied now because `problems` is overwritten by the second check, and the message on
        // success quotes the first finding.
        const std::string found = problems.front();
        if (auto rebuilt = tree.rebuild(); !rebuilt)
            return unrepairable(problems.front() + " (" + reason(rebuilt.error()) + ")");
        // A rebuild that reports success is not enough: whatever the same check still finds
        // afterwards refuses the volume.
        problems = treeProblems(m_v, tree, name, kind);
        if (!problems.empty())
            return unrepairable(problems.front());
        m_repaired.push_back(
            found + "; rebuilt around its leaves (" + std::to_string(tree.header().leafRecords) + " records)");
        return {};
    }

    // A file or folder record split at the end of its key, so that the key can name the item and
    // the data can be encoded anew on its own.
    struct Item {
        CatalogKey key;
        Bytes data;
        bool folder = false;
    };

    // Joins key and data into the byte form that the tree's insert and replace take, the reverse
    // of the split made while the catalog is read.
    static Bytes record(const CatalogKey& key, const Bytes& data)
    {
        Bytes r = encodeCatalogKey(key);
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }

    // Reads the whole catalog into memory first and changes the tree only after that walk has
    // ended. The item records are the authority: thread records, valences and header counts are
    // made to agree with them, while an item without a parent folder or a missing root refuses the
    // volume.
    Result<void> mendCatalog()
    {
        // Keyed by the item's own ID, with a list because an interrupted rename can leave one ID
        // under two keys.
        std::map<CatalogNodeID, std::vector<Item>> items;
        std::map<CatalogNodeID, ThreadRecord> threads;
        std::optional<std::string> fault;
        // Parent 0 with an empty name sorts before any real key, so the walk covers the catalog
        // from its start. The callback can only say whether to go on, so it leaves its reason in
        // `fault` and stops with false.
        QSX_TRY(m_v.m_catalog->forEachFrom(encodeCatalogKey({ 0, u"" }), [&](std::span<const std::uint8_t> r) {
            auto key = decodeCatalogKey(r);
            if (!key) {
                fault = "a catalog key does not decode";
                return false;
            }
            Bytes data(r.begin() + static_cast<std::ptrdiff_t>(*keySize(r)), r.end());
            const auto type = catalogRecordType(data);
            if (type == kFolderRecord || type == kFileRecord) {
                // The ID is the four bytes at offset 8, hence at least 12 bytes. Decoding here as
                // well lets the valence step below dereference decodeFolderRecord without a test.
                if (data.size() < 12 || (type == kFolderRecord ? !decodeFolderRecord(data) : !decodeFileRecord(data))) {
                    fault = "a catalog record is short";
                    return false;
                }
                // The ID is read from the data before the data is moved into the list: the object
                // a member is called on is evaluated before the arguments.
                items[getU32(data.data() + 8)].push_back({ *key, std::move(data), type == kFolderRecord });
            } else if ((type == kFolderThreadRecord || type == kFileThreadRecord) && key->name.empty()
                && decodeThreadRecord(data)) {
                // A thread's key carries the ID of the item it belongs to in the parentID field;
                // the item's real parent and name are in the thread's data.
                threads.emplace(key->parentID, *decodeThreadRecord(data));
            } else {
                // A thread record with a name in its key, or one that does not decode, ends up
                // here too.
                fault = "a catalog record of unknown type";
                return false;
            }
            return true;
        }));
        // A walk stopped by the callback is no error of the tree, so the fault needs its own test,
        // before the first change to the catalog.
        if (fault)
            return unrepairable(*fault);
        auto& catalog = *m_v.m_catalog;
        // An item under two names: a rename stopped before the old name went. Its thread names the
        // one to keep.
        for (auto& [id, list] : items) {
            if (list.size() < 2)
                continue;
            // With item 20 under (2, "a") and (2, "b") and a thread that says (2, "b"), the record
            // at "a" is removed. If there is no thread, or it names neither key, nothing tells
            // which one is right and the volume is refused.
            auto t = threads.find(id);
            auto keep = t == threads.end() ? list.end() : std::find_if(list.begin(), list.end(), [&](const Item& item) {
                return item.key.parentID == t->second.parentID && item.key.name == t->second.name;
            });
            if (keep == list.end())
                return unrepairable("item " + std::to_string(id) + " is in the catalog twice");
            for (auto it = list.begin(); it != list.end(); ++it)
                if (it != keep)
                    QSX_TRY(catalog.remove(encodeCatalogKey(it->key)));
            // Copied out first: assigning to the list destroys the element that `keep` points at.
            // From here on each list holds one item, which is why the later loops use front().
            Item kept = *keep;
            list = { kept };
            m_repaired.push_back(
                "catalog: item " + std::to_string(id) + " was under two names, kept the one its thread names");
        }
        // A thread leads to an item, so without one it has no use. IDs that do have an item are
        // compared with their thread in the next loop.
        for (const auto& [id, thread] : threads) {
            if (items.contains(id))
                continue;
            QSX_TRY(catalog.remove(encodeCatalogKey({ id, u"" })));
            m_repaired.push_back(
                "catalog: removed the thread record of " + std::to_string(id) + ", whose item is gone");
        }
        // Builds the thread that the item's key and kind call for, and writes it only if the
        // present one is missing or differs in type, parent or name.
        for (const auto& [id, list] : items) {
            const Item& item = list.front();
            const ThreadRecord wanted { static_cast<std::int16_t>(
                                            item.folder ? kFolderThreadRecord : kFileThreadRecord),
                item.key.parentID, item.key.name };
            auto t = threads.find(id);
            if (t != threads.end() && t->second.type == wanted.type && t->second.parentID == wanted.parentID
                && t->second.name == wanted.name)
                continue;
            const Bytes thread = record({ id, u"" }, encodeThreadRecord(wanted));
            // A thread's key depends on the ID alone, so a wrong thread is replaced in place under
            // the same key.
            QSX_TRY(t == threads.end() ? catalog.insert(thread) : catalog.replace(thread));
            m_repaired.push_back("catalog: " + std::string(t == threads.end() ? "added" : "corrected")
                + " the thread record of " + std::to_string(id));
        }
        // Parents, valences, the header's counts.
        std::map<CatalogNodeID, std::uint32_t> children, subfolders;
        std::uint32_t files = 0, folders = 0, maxID = 0;
        for (const auto& [id, list] : items) {
            const Item& item = list.front();
            // Taken before the root is skipped, so that the next free ID lies above every item
            // found.
            maxID = std::max(maxID, id);
            // The root folder is not part of the header's folder count, and its parent is not an
            // item of the catalog.
            if (id == kRootFolderID)
                continue;
            auto parent = items.find(item.key.parentID);
            if (parent == items.end() || !parent->second.front().folder)
                return unrepairable("item " + std::to_string(id) + " has no parent folder");
            // A valence counts direct children of both kinds; the separate folder count takes
            // folders only.
            ++children[item.key.parentID];
            if (item.folder)
                ++subfolders[item.key.parentID];
            ++(item.folder ? folders : files);
        }
        if (!items.contains(kRootFolderID))
            return unrepairable("there is no root folder");
        for (const auto& [id, list] : items) {
            const Item& item = list.front();
            if (!item.folder)
                continue;
            auto folder = *decodeFolderRecord(item.data);
            // The folder count in a record has a meaning only under this flag; without it the
            // field is neither compared nor changed.
            const bool counts = folder.flags & kHasFolderCountMask;
            // Looking up an empty folder creates a zero in the map, which is the right valence for
            // it. A folder that says 4 with three children is written back with 3.
            if (folder.valence == children[id] && (!counts || folder.folderCount == subfolders[id]))
                continue;
            folder.valence = children[id];
            if (counts)
                folder.folderCount = subfolders[id];
            QSX_TRY(catalog.replace(record(item.key, encodeFolderRecord(folder))));
            m_repaired.push_back(
                "catalog: folder " + std::to_string(id) + " counts its items anew: " + std::to_string(folder.valence));
        }
        auto& h = m_v.m_header;
        // The message is made before the fields change, since it quotes the old counts.
        if (h.fileCount != files || h.folderCount != folders || h.nextCatalogID <= maxID) {
            m_repaired.push_back("volume header: counts " + std::to_string(files) + " files and "
                + std::to_string(folders) + " folders (it said " + std::to_string(h.fileCount) + " and "
                + std::to_string(h.folderCount) + ")");
            h.fileCount = files;
            h.folderCount = folders;
            // The next ID is raised but not lowered: with a highest ID of 40, a value of 38
            // becomes 41 and a value of 50 stays.
            h.nextCatalogID = std::max(h.nextCatalogID, maxID + 1);
            QSX_TRY(m_v.writeHeaders());
        }
        // Keeps the file records with their keys for the bitmap's step, which needs the forks and
        // may have to write a record back.
        for (const auto& [id, list] : items)
            if (auto file = decodeFileRecord(list.front().data))
                m_files.emplace(id, std::pair { list.front().key, *file });
        return {};
    }

    // Attribute records of items that are gone (a removal stopped before they went), and items whose
    // flags do not announce the attributes they have (a set stopped before its flag) or announce
    // ones they have not.
    Result<void> mendAttributes()
    {
        // Read from the tree again, because mendCatalog may have rewritten folder records. Writing
        // flags into the older copies would bring the wrong valences back.
        std::map<CatalogNodeID, Item> items;
        QSX_TRY(m_v.m_catalog->forEachFrom(encodeCatalogKey({ 0, u"" }), [&](std::span<const std::uint8_t> r) {
            auto key = decodeCatalogKey(r);
            Bytes data(r.begin() + static_cast<std::ptrdiff_t>(*keySize(r)), r.end());
            const auto type = catalogRecordType(data);
            if (key && (type == kFolderRecord || type == kFileRecord) && data.size() >= 12) {
                const CatalogNodeID id = getU32(data.data() + 8);
                items.emplace(id, Item { *key, std::move(data), type == kFolderRecord });
            }
            return true;
        }));
        std::set<CatalogNodeID> withAttributes, withSecurity;
        // Collected during the walk and removed after it, so that the tree does not change under
        // the iteration.
        std::vector<Bytes> strays;
        // Without an attributes tree both sets stay empty, and the loop over the items clears the
        // two flags wherever they are set.
        if (m_v.m_attributeTree) {
            QSX_TRY(m_v.m_attributeTree->forEachFrom(
                encodeAttributeKey({ 0, 0, u"" }), [&](std::span<const std::uint8_t> r) {
                    auto key = decodeAttributeKey(r);
                    if (key && !items.contains(key->fileID)) {
                        strays.emplace_back(r.begin(), r.end());
                    } else if (key) {
                        withAttributes.insert(key->fileID);
                        if (key->name == kSecurityAttributeName)
                            withSecurity.insert(key->fileID);
                        // The extents of a kept attribute are noted as owned blocks. A stray adds
                        // none, so blocks that belonged to it alone are freed by the bitmap's
                        // step.
                        const auto data = r.subspan(*keySize(r));
                        m_attributeForks.emplace_back(key->fileID, attributeExtents(data));
                    }
                    return true;
                }));
        }
        for (const auto& r : strays) {
            QSX_TRY(m_v.m_attributeTree->reserve(m_v.m_attributeTree->nodesForChange()));
            QSX_TRY(m_v.m_attributeTree->remove(r));
            m_repaired.push_back("attributes: removed an attribute of " + std::to_string(decodeAttributeKey(r)->fileID)
                + ", whose item is gone");
        }
        for (auto& [id, item] : items) {
            auto folder = item.folder ? decodeFolderRecord(item.data) : std::nullopt;
            auto file = item.folder ? std::nullopt : decodeFileRecord(item.data);
            if (!folder && !file)
                continue;
            // Refers into whichever record was decoded, so the new flags are part of what is
            // encoded below.
            CatalogCommon& common = folder ? static_cast<CatalogCommon&>(*folder) : static_cast<CatalogCommon&>(*file);
            // Only these two bits are worked out anew; the other flags keep their values.
            std::uint16_t flags = common.flags & static_cast<std::uint16_t>(~(kHasAttributesMask | kHasSecurityMask));
            if (withAttributes.contains(id))
                flags |= kHasAttributesMask;
            if (withSecurity.contains(id))
                flags |= kHasSecurityMask;
            if (flags == common.flags)
                continue;
            common.flags = flags;
            QSX_TRY(m_v.m_catalog->replace(
                record(item.key, folder ? encodeFolderRecord(*folder) : encodeFileRecord(*file))));
            m_repaired.push_back("catalog: item " + std::to_string(id) + "'s record announces the attributes it has");
            // The file's record as now written, for the bitmap's step.
            if (file && m_files.contains(id))
                m_files[id].second = *file;
        }
        return {};
    }

    // Gathers the owner of each block from the forks and attributes, then sets the bitmap to match
    // and recounts the free blocks. Two owners for one block refuse the volume, as nothing here
    // tells whose data it holds.
    Result<void> mendBitmap()
    {
        const auto& h = m_v.m_header;
        std::map<std::uint32_t, std::string> claimed;
        // An extent of 3 blocks at 100 claims 100, 101 and 102. If another extent then covers 102,
        // emplace fails and the message names both owners.
        auto claim = [&](const std::vector<Extent>& extents, const std::string& owner) -> Result<void> {
            for (const auto& e : extents)
                for (std::uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b)
                    if (!claimed.emplace(b, owner).second)
                        return unrepairable(
                            "block " + std::to_string(b) + " belongs to " + claimed[b] + " and " + owner);
            return {};
        };
        QSX_TRY(claim(m_v.m_allocationExtents, "the allocation file"));
        QSX_TRY(claim(m_v.m_extentsExtents, "the extents file"));
        QSX_TRY(claim(m_v.m_catalogExtents, "the catalog"));
        QSX_TRY(claim(m_v.m_attributeExtents, "the attributes file"));
        for (const auto& [id, extents] : m_attributeForks)
            QSX_TRY(claim(extents, "an attribute of " + std::to_string(id)));
        // The forks that may have overflow records. A fork's own record has room for eight
        // extents, so exactly eight need none and a ninth does.
        std::set<std::pair<CatalogNodeID, std::uint8_t>> overflowOwners;
        if (m_v.m_catalogExtents.size() > 8)
            overflowOwners.insert({ kCatalogFileID, kDataFork });
        if (m_v.m_attributeExtents.size() > 8)
            overflowOwners.insert({ kAttributesFileID, kDataFork });
        for (auto& [id, entry] : m_files) {
            auto& [key, file] = entry;
            for (auto [type, fork] :
                { std::pair { kDataFork, &file.dataFork }, std::pair { kResourceFork, &file.resourceFork } }) {
                // `fork` points into the record held in m_files, so when coveredExtents cuts the
                // fork, encoding `file` writes the shortened version.
                auto extents = m_v.forkExtents(id, type, *fork);
                if (!extents) {
                    // A fork that shrank stopped after its overflow records went and before its
                    // record did: it ends where its extents end.
                    QSX_TRY_ASSIGN(extents, coveredExtents(id, type, *fork));
                    QSX_TRY(m_v.m_catalog->replace(record(key, encodeFileRecord(file))));
                    m_repaired.push_back("file " + std::to_string(id)
                        + ": its fork ends where its extents end, at block " + std::to_string(fork->totalBlocks));
                }
                if (extents->size() > 8)
                    overflowOwners.insert({ id, type });
                QSX_TRY(claim(*extents, "file " + std::to_string(id)));
            }
        }
        // Overflow records that no fork uses: a fork that shrank, or a file removed, before they went.
        std::vector<Bytes> strays;
        // Runs after the forks are settled: a fork just cut to eight extents or fewer is no longer
        // an owner, and its leftover records go.
        QSX_TRY(m_v.m_extents->forEachFrom(encodeExtentKey({ 0, 0, 0 }), [&](std::span<const std::uint8_t> r) {
            auto key = decodeExtentKey(r);
            if (key && !overflowOwners.contains({ key->fileID, key->forkType }))
                strays.emplace_back(r.begin(), r.end());
            return true;
        }));
        for (const auto& r : strays) {
            QSX_TRY(m_v.m_extents->remove(r));
            m_repaired.push_back("extents: removed an overflow record of file "
                + std::to_string(decodeExtentKey(r)->fileID) + " that no fork uses");
        }
        const std::uint64_t bs = h.blockSize;
        std::set<std::uint32_t> reserved;
        // Rounds up to whole blocks: the header ends at byte 1536, so 4096-byte blocks reserve
        // block 0 and 512-byte blocks reserve 0 to 2.
        const auto headerEnd = static_cast<std::uint32_t>((kVolumeHeaderOffset + kVolumeHeaderSize + bs - 1) / bs);
        for (std::uint32_t b = 0; b < headerEnd; ++b)
            reserved.insert(b);
        // The block of the alternate header, 1024 bytes before the end of the device's whole
        // sectors. That place can lie past the last whole block, so it is capped: 100 blocks of
        // 4096 bytes on a device of 410624 bytes give block 100, which becomes 99.
        reserved.insert(static_cast<std::uint32_t>(std::min<std::uint64_t>(
            (m_v.m_device->size() / kSectorSize * kSectorSize - 1024) / bs, h.totalBlocks - 1)));
        reserved.insert(h.totalBlocks - 1);
        std::uint32_t freed = 0, taken = 0;
        // Ownership decides each bit. A reserved block that no fork claims keeps the bit it has.
        for (std::uint32_t b = 0; b < h.totalBlocks; ++b) {
            const bool marked = m_v.blockUsed(b);
            const bool owned = claimed.contains(b);
            if (owned && !marked) {
                m_v.markBlocks(b, 1, true);
                ++taken;
            } else if (marked && !owned && !reserved.contains(b)) {
                m_v.markBlocks(b, 1, false);
                ++freed;
            }
        }
        if (freed)
            m_repaired.push_back("bitmap: freed blocks that belonged to nothing: " + std::to_string(freed));
        if (taken)
            m_repaired.push_back("bitmap: marked blocks of files used: " + std::to_string(taken));
        // Counted from the bitmap as mended, so the header's free count follows from the bits and
        // not from adding up the changes.
        std::uint32_t used = 0;
        for (std::uint32_t b = 0; b < h.totalBlocks; ++b)
            used += m_v.blockUsed(b);
        if (h.totalBlocks - used != h.freeBlocks) {
            m_repaired.push_back("volume header: counts " + std::to_string(h.totalBlocks - used)
                + " free blocks (it said " + std::to_string(h.freeBlocks) + ")");
            m_v.m_header.freeBlocks = h.totalBlocks - used;
        }
        QSX_TRY(m_v.writeBitmap());
        // Any mend so far, not just one to the bitmap, has the headers written, and they follow
        // the bitmap they describe.
        if (!m_repaired.empty())
            QSX_TRY(m_v.writeHeaders());
        return {};
    }

    // The blocks a fork's extents reach without a gap, and the fork cut to them.
    Result<std::vector<Extent>> coveredExtents(CatalogNodeID id, std::uint8_t type, ForkData& fork)
    {
        std::vector<Extent> all;
        std::uint32_t blocks = 0;
        bool gap = false;
        // Takes descriptors while they continue the fork. An empty one, one reaching past the
        // volume or one beyond the fork's length sets `gap`, and the rest of that record is
        // ignored. The sum is made in 64 bits so that a large start cannot wrap.
        auto add = [&](const ExtentDescriptor& d) {
            if (gap || d.blockCount == 0 || std::uint64_t(d.startBlock) + d.blockCount > m_v.m_header.totalBlocks
                || blocks >= fork.totalBlocks) {
                gap = true;
                return;
            }
            // The last extent is cut to the fork's length: for 10 blocks, extents of 4 and 8 give
            // 4 and 6.
            const std::uint32_t take = std::min(d.blockCount, fork.totalBlocks - blocks);
            all.push_back({ d.startBlock, take });
            blocks += take;
        };
        for (const auto& d : fork.extents)
            add(d);
        gap = false;
        // An overflow record is keyed by the fork block it starts at, so looking up `blocks` finds
        // just the one that continues without a gap. The search ends at the fork's length or at
        // the first missing or short record.
        while (blocks < fork.totalBlocks) {
            QSX_TRY_ASSIGN(auto found, m_v.m_extents->find(encodeExtentKey({ type, id, blocks })));
            // The descriptors come after the 12 bytes of the key.
            if (!found || found->size() < 12 + kExtentRecordSize)
                break;
            const std::uint32_t before = blocks;
            for (const auto& d : decodeExtentRecord(found->data() + 12))
                add(d);
            // A record that adds nothing would be found again under the same key, and the loop
            // would not end.
            if (blocks == before)
                break;
            gap = false;
        }
        fork.totalBlocks = blocks;
        // The size can only shrink: 3 blocks of 4096 bytes bring 20000 down to 12288, while 9000
        // stays.
        fork.logicalSize = std::min<std::uint64_t>(fork.logicalSize, std::uint64_t(blocks) * m_v.blockSize());
        // Clears the descriptors behind the extents kept; with eight or more there are none to
        // clear.
        for (std::size_t i = std::min<std::size_t>(all.size(), 8); i < 8; ++i)
            fork.extents[i] = {};
        return all;
    }

    VolumeImpl& m_v;
    // One message for each kind of mend as it is made. An empty list at the end also means that
    // mendBitmap need not write the headers.
    std::vector<std::string> m_repaired;
    // By file ID, the key and the record as last written, so that a later step does not undo an
    // earlier one.
    std::map<CatalogNodeID, std::pair<CatalogKey, FileRecord>> m_files;
    // By item ID, the extents of the attributes whose item exists.
    std::vector<std::pair<CatalogNodeID, std::vector<Extent>>> m_attributeForks;
};

} // namespace

// Opens the volume for writing, mends it and closes it as cleanly unmounted. The inner scope ends
// before verify, so the check reads the device and not this volume's state in memory.
Result<std::vector<std::string>> repair(BlockDevice& device)
{
    std::vector<std::string> repaired;
    {
        auto opened = VolumeImpl::openImpl(device, true);
        if (!opened)
            return unrepairable("it does not open: " + reason(opened.error()));
        VolumeImpl& v = **opened;
        if (!v.m_writable)
            return posixError(DarwinErrno::kEROFS, "a journaled or locked volume is not repaired here");
        // Held from the mending through closeLocked, which is called with the mutex already taken.
        std::lock_guard lock(v.m_mutex);
        QSX_TRY_ASSIGN(repaired, Mender(v).run());
        // Checked: the volume is marked cleanly unmounted, whether or not anything was written.
        v.m_inUse = true;
        QSX_TRY(v.closeLocked());
    }
    // What was mended is checked as a whole, by the same check the tests use.
    if (auto problems = verify(device); !problems.empty())
        return unrepairable(problems.front());
    return repaired;
}

// Looks at the header's flags first and repairs only a volume that was not cleanly unmounted and
// is neither journaled nor locked.
Result<UncleanCheck> checkUncleanVolume(BlockDevice& device)
{
    {
        // Opened without writing, and closed again at the end of the scope, before repair opens
        // the device for itself.
        auto opened = VolumeImpl::openImpl(device, false);
        if (!opened)
            return unrepairable("it does not open: " + reason(opened.error()));
        // A journaled or locked volume is only ever read here: nothing this code writes is on it.
        if ((*opened)->m_header.attributes & (kVolumeUnmountedMask | kVolumeJournaledMask | kVolumeSoftwareLockMask))
            return UncleanCheck {};
    }
    QSX_TRY_ASSIGN(auto repairs, repair(device));
    // True says that a repair ran, even if the list is empty because nothing needed mending.
    return UncleanCheck { true, std::move(repairs) };
}

} // namespace qsx::hfs
