// The structure check. It reads everything through the same decoders as the volume code but trusts
// nothing: every node is visited at most once, so that a tree that cycles or shares nodes is reported
// rather than followed.
//
// The repair after an unclean stop builds on it: what the check finds that an interrupted change
// leaves is mended (the Mender below), and anything else refuses the volume.
#include "platform/core/Errors.h"
#include "platform/hfs/HfsVolumeImpl.h"

#include <algorithm>
#include <map>
#include <set>

namespace qsx::hfs {

namespace {

constexpr std::size_t kMaxProblems = 100;

class Checker {
public:
    std::vector<std::string> treeProblems(BTree& tree, const std::string& name, bool catalog)
    {
        m_problems.clear();
        checkTree(tree, name, catalog);
        return std::exchange(m_problems, {});
    }

    explicit Checker(VolumeImpl& volume)
        : m_v(volume)
    {
    }

    std::vector<std::string> run()
    {
        checkHeaders();
        checkTree(*m_v.m_extents, "extents", false);
        checkTree(*m_v.m_catalog, "catalog", true);
        if (m_problems.empty())
            checkCatalog();
        if (m_problems.empty())
            checkBitmap();
        return m_problems;
    }

private:
    void problem(std::string text)
    {
        if (m_problems.size() < kMaxProblems)
            m_problems.push_back(std::move(text));
    }

    void checkHeaders()
    {
        const auto& h = m_v.m_header;
        if (h.attributes & kVolumeJournaledMask)
            problem("volume header: journaled, but there is no journal");
        Bytes alternate(kVolumeHeaderSize);
        const std::uint64_t at = m_v.m_device->size() / kSectorSize * kSectorSize - 1024;
        if (!m_v.m_device->read(at, alternate.data(), alternate.size()).ok()) {
            problem("alternate volume header: unreadable");
            return;
        }
        const auto alt = decodeVolumeHeader(alternate.data());
        if (alt.signature != h.signature || alt.blockSize != h.blockSize || alt.totalBlocks != h.totalBlocks)
            problem("alternate volume header: does not match the volume header");
    }

    struct Level {
        std::vector<std::uint32_t> nodes;
    };

    void checkTree(BTree& tree, const std::string& name, bool catalog)
    {
        const auto& h = tree.header();
        std::set<std::uint32_t> visited { 0 };
        std::map<int, std::vector<std::uint32_t>> levels; // height → nodes left to right
        std::uint32_t leafRecords = 0;
        std::optional<Bytes> previousLeafRecord;
        auto compare = [&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
            return catalog ? compareCatalogRecords(m_v.m_caseFolding, a, b) : compareExtentRecords(a, b);
        };
        auto checkKey = [&](std::span<const std::uint8_t> record, std::uint32_t n) {
            const std::size_t length = getU16(record.data());
            if (length > h.maxKeyLength)
                problem(name + ": node " + std::to_string(n) + ": key longer than the tree allows");
            if (catalog) {
                if (record.size() < 8 || length != 6 + 2 * std::size_t(getU16(record.data() + 6)))
                    problem(name + ": node " + std::to_string(n) + ": key length does not match its name");
            } else if (length != kExtentsKeyLength) {
                problem(name + ": node " + std::to_string(n) + ": key length is not 10");
            }
        };
        // Depth first, children in order: each level's nodes come out left to right.
        std::function<std::optional<Bytes>(std::uint32_t, int)> walk = [&](std::uint32_t n, int height) -> std::optional<Bytes> {
            if (!visited.insert(n).second) {
                problem(name + ": node " + std::to_string(n) + " reached twice");
                return std::nullopt;
            }
            auto node = tree.node(n);
            if (!node) {
                problem(name + ": node " + std::to_string(n) + " does not decode");
                return std::nullopt;
            }
            const Node copy = **node;
            const bool leaf = height == 1;
            if (copy.descriptor.height != height || copy.descriptor.kind != (leaf ? NodeKind::Leaf : NodeKind::Index)) {
                problem(name + ": node " + std::to_string(n) + " has the wrong kind or height");
                return std::nullopt;
            }
            if (copy.records.empty()) {
                problem(name + ": node " + std::to_string(n) + " is empty");
                return std::nullopt;
            }
            levels[height].push_back(n);
            for (std::size_t i = 0; i < copy.records.size(); ++i) {
                const auto& r = copy.records[i];
                checkKey(r, n);
                if (i > 0 && compare(copy.records[i - 1], r) >= 0)
                    problem(name + ": node " + std::to_string(n) + ": keys out of order");
                if (leaf) {
                    ++leafRecords;
                    if (previousLeafRecord && i == 0 && compare(*previousLeafRecord, r) >= 0)
                        problem(name + ": node " + std::to_string(n) + ": keys out of order across leaves");
                    continue;
                }
                const std::size_t keyBytes = *keySize(r);
                const std::uint32_t child = getU32(r.data() + keyBytes);
                if (child == 0 || child >= h.totalNodes) {
                    problem(name + ": node " + std::to_string(n) + ": child out of range");
                    continue;
                }
                auto first = walk(child, height - 1);
                if (first && compare(*first, r) != 0)
                    problem(name + ": node " + std::to_string(n) + ": index key is not its child's first key");
            }
            if (leaf)
                previousLeafRecord = copy.records.back();
            return Bytes(copy.records.front().begin(), copy.records.front().begin() + static_cast<std::ptrdiff_t>(*keySize(copy.records.front())));
        };
        if (h.treeDepth > 0)
            walk(h.rootNode, h.treeDepth);
        if (!m_problems.empty())
            return;
        if (h.leafRecords != leafRecords)
            problem(name + ": header counts " + std::to_string(h.leafRecords) + " leaf records, the tree holds " + std::to_string(leafRecords));
        for (const auto& [height, nodes] : levels) {
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                auto node = tree.node(nodes[i]);
                if (!node)
                    continue;
                const std::uint32_t expectedF = i + 1 < nodes.size() ? nodes[i + 1] : 0;
                const std::uint32_t expectedB = i > 0 ? nodes[i - 1] : 0;
                if ((*node)->descriptor.fLink != expectedF || (*node)->descriptor.bLink != expectedB)
                    problem(name + ": node " + std::to_string(nodes[i]) + ": sibling links do not follow the key order");
            }
        }
        if (h.treeDepth > 0 && (levels[1].empty() || h.firstLeafNode != levels[1].front() || h.lastLeafNode != levels[1].back()))
            problem(name + ": header's first or last leaf is wrong");
        // The map: the header node, the map nodes and every node of the tree, nothing else.
        std::set<std::uint32_t> inUse = visited;
        {
            std::uint32_t n = 0;
            for (std::uint32_t steps = 0; steps <= h.totalNodes; ++steps) {
                auto node = tree.node(n);
                if (!node || (*node)->descriptor.fLink == 0)
                    break;
                n = (*node)->descriptor.fLink;
                inUse.insert(n);
            }
        }
        std::uint32_t used = 0;
        for (std::uint32_t n = 0; n < h.totalNodes; ++n) {
            auto marked = tree.nodeInUse(n);
            if (!marked) {
                problem(name + ": map unreadable");
                return;
            }
            used += *marked;
            if (*marked != inUse.contains(n))
                problem(name + ": node " + std::to_string(n) + (*marked ? " marked used but not in the tree" : " in the tree but marked free"));
        }
        if (h.totalNodes - used != h.freeNodes)
            problem(name + ": header counts " + std::to_string(h.freeNodes) + " free nodes, the map " + std::to_string(h.totalNodes - used));
    }

    struct Item {
        CatalogNodeID parent = 0;
        std::u16string name;
        bool folder = false;
        std::uint32_t valence = 0;
        std::optional<std::uint32_t> folderCount;
        std::optional<FileRecord> file;
    };

    void checkCatalog()
    {
        std::map<CatalogNodeID, Item> items;
        std::map<CatalogNodeID, ThreadRecord> threads;
        auto walked = m_v.m_catalog->forEachFrom(encodeCatalogKey({ 0, u"" }), [&](std::span<const std::uint8_t> record) {
            auto key = decodeCatalogKey(record);
            if (!key) {
                problem("catalog: a key does not decode");
                return true;
            }
            const auto data = record.subspan(*keySize(record));
            switch (catalogRecordType(data)) {
            case kFolderRecord:
                if (auto f = decodeFolderRecord(data)) {
                    if (!items.emplace(f->id, Item { key->parentID, key->name, true, f->valence,
                                                      (f->flags & kHasFolderCountMask) ? std::optional(f->folderCount) : std::nullopt, std::nullopt })
                             .second)
                        problem("catalog: id " + std::to_string(f->id) + " used twice");
                } else {
                    problem("catalog: a folder record is short");
                }
                break;
            case kFileRecord:
                if (auto f = decodeFileRecord(data)) {
                    if (!items.emplace(f->id, Item { key->parentID, key->name, false, 0, std::nullopt, *f }).second)
                        problem("catalog: id " + std::to_string(f->id) + " used twice");
                } else {
                    problem("catalog: a file record is short");
                }
                break;
            case kFolderThreadRecord:
            case kFileThreadRecord:
                if (auto t = decodeThreadRecord(data); t && key->name.empty())
                    threads.emplace(key->parentID, *t);
                else
                    problem("catalog: a thread record is malformed");
                break;
            default:
                problem("catalog: a record of unknown type");
            }
            return true;
        });
        if (!walked) {
            problem("catalog: unreadable");
            return;
        }
        std::map<CatalogNodeID, std::uint32_t> children, subfolders;
        std::uint32_t files = 0, folders = 0, maxID = 0;
        for (const auto& [id, item] : items) {
            maxID = std::max(maxID, id);
            auto t = threads.find(id);
            if (t == threads.end()) {
                problem("catalog: item " + std::to_string(id) + " has no thread record");
            } else if (t->second.parentID != item.parent || t->second.name != item.name
                || t->second.type != (item.folder ? kFolderThreadRecord : kFileThreadRecord)) {
                problem("catalog: thread record of " + std::to_string(id) + " does not match its item");
            }
            if (id == kRootFolderID) {
                if (item.parent != kRootParentID || !item.folder)
                    problem("catalog: the root folder is misplaced");
                continue;
            }
            auto parent = items.find(item.parent);
            if (parent == items.end() || !parent->second.folder)
                problem("catalog: item " + std::to_string(id) + " has no parent folder");
            ++children[item.parent];
            if (item.folder) {
                ++subfolders[item.parent];
                ++folders;
            } else {
                ++files;
            }
        }
        if (!items.contains(kRootFolderID))
            problem("catalog: no root folder");
        for (const auto& [id, thread] : threads)
            if (!items.contains(id))
                problem("catalog: thread record of " + std::to_string(id) + " without its item");
        for (const auto& [id, item] : items) {
            if (!item.folder)
                continue;
            if (item.valence != children[id])
                problem("catalog: folder " + std::to_string(id) + " counts " + std::to_string(item.valence) + " items, holds " + std::to_string(children[id]));
            if (item.folderCount && *item.folderCount != subfolders[id])
                problem("catalog: folder " + std::to_string(id) + " counts the wrong number of subfolders");
        }
        const auto& h = m_v.m_header;
        if (h.fileCount != files || h.folderCount != folders)
            problem("volume header: counts " + std::to_string(h.fileCount) + " files and " + std::to_string(h.folderCount) + " folders, the catalog "
                + std::to_string(files) + " and " + std::to_string(folders));
        if (h.nextCatalogID <= maxID)
            problem("volume header: next catalog id is in use");
        for (const auto& [id, item] : items)
            if (item.file)
                m_files.emplace(id, *item.file);
    }

    void claim(const std::vector<Extent>& extents, const std::string& owner)
    {
        for (const auto& e : extents) {
            for (std::uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b) {
                if (!m_claimed.emplace(b, owner).second)
                    problem("bitmap: block " + std::to_string(b) + " belongs to " + m_claimed[b] + " and " + owner);
            }
        }
    }

    void checkBitmap()
    {
        const auto& h = m_v.m_header;
        const std::uint64_t bs = h.blockSize;
        claim(m_v.m_allocationExtents, "the allocation file");
        claim(m_v.m_extentsExtents, "the extents file");
        claim(m_v.m_catalogExtents, "the catalog");
        std::set<std::pair<CatalogNodeID, std::uint8_t>> overflowOwners;
        for (const auto& [id, file] : m_files) {
            for (auto [type, fork] : { std::pair { kDataFork, &file.dataFork }, std::pair { kResourceFork, &file.resourceFork } }) {
                auto extents = m_v.forkExtents(id, type, *fork);
                if (!extents) {
                    problem("file " + std::to_string(id) + ": extents unreadable");
                    continue;
                }
                if (fork->logicalSize > std::uint64_t(fork->totalBlocks) * bs)
                    problem("file " + std::to_string(id) + ": larger than its blocks");
                if (extents->size() > 8)
                    overflowOwners.insert({ id, type });
                claim(*extents, "file " + std::to_string(id));
            }
        }
        if (m_v.m_catalogExtents.size() > 8)
            overflowOwners.insert({ kCatalogFileID, kDataFork });
        // Every overflow record must belong to a fork that needs it.
        auto walked = m_v.m_extents->forEachFrom(encodeExtentKey({ 0, 0, 0 }), [&](std::span<const std::uint8_t> record) {
            auto key = decodeExtentKey(record);
            if (!key || !overflowOwners.contains({ key->fileID, key->forkType }))
                problem("extents: a record of file " + std::to_string(key ? key->fileID : 0) + " that no fork uses");
            return true;
        });
        if (!walked)
            problem("extents: unreadable");
        // The blocks of the volume's first 1536 bytes and of the alternate header are the volume's own.
        const auto headerEnd = static_cast<std::uint32_t>((kVolumeHeaderOffset + kVolumeHeaderSize + bs - 1) / bs);
        std::set<std::uint32_t> reserved;
        for (std::uint32_t b = 0; b < headerEnd; ++b)
            reserved.insert(b);
        reserved.insert(static_cast<std::uint32_t>(std::min<std::uint64_t>((m_v.m_device->size() / kSectorSize * kSectorSize - 1024) / bs, h.totalBlocks - 1)));
        reserved.insert(h.totalBlocks - 1);
        std::uint32_t used = 0;
        for (std::uint32_t b = 0; b < h.totalBlocks; ++b) {
            const bool marked = m_v.blockUsed(b);
            used += marked;
            const bool owned = m_claimed.contains(b);
            if (owned && !marked)
                problem("bitmap: block " + std::to_string(b) + " of " + m_claimed[b] + " is marked free");
            else if (marked && !owned && !reserved.contains(b))
                problem("bitmap: block " + std::to_string(b) + " is marked used but belongs to nothing");
        }
        if (h.totalBlocks - used != h.freeBlocks)
            problem("volume header: counts " + std::to_string(h.freeBlocks) + " free blocks, the bitmap " + std::to_string(h.totalBlocks - used));
    }

    VolumeImpl& m_v;
    std::vector<std::string> m_problems;
    std::map<CatalogNodeID, FileRecord> m_files;
    std::map<std::uint32_t, std::string> m_claimed;
};

} // namespace

std::vector<std::string> verify(BlockDevice& device)
{
    auto volume = VolumeImpl::openImpl(device, false);
    if (!volume)
        return { "the volume does not open: " + volume.error().localizedDescription() };
    return Checker(**volume).run();
}

namespace {

// The reason an error gives, for a message of our own.
std::string reason(const ErrorObject& error)
{
    if (const Value* what = find(error.userInfo, kDebugDescriptionErrorKey); what && what->string())
        return *what->string();
    return errorDescription(error);
}

ErrorObject unrepairable(const std::string& what)
{
    return posixError(DarwinErrno::kEIO, "the volume holds damage that cannot be repaired: " + what);
}

// Mends what an interrupted change leaves behind, in the order that each step relies on the ones
// before it: the trees' structure, then the catalog's records, then the bitmap and the header's counts.
class Mender {
public:
    explicit Mender(VolumeImpl& volume)
        : m_v(volume)
    {
    }

    Result<std::vector<std::string>> run()
    {
        QSX_TRY(mendTree(*m_v.m_extents, "extents", false));
        QSX_TRY(mendTree(*m_v.m_catalog, "catalog", true));
        QSX_TRY(mendCatalog());
        QSX_TRY(mendBitmap());
        return std::move(m_repaired);
    }

private:
    Result<void> mendTree(BTree& tree, const std::string& name, bool catalog)
    {
        auto problems = Checker(m_v).treeProblems(tree, name, catalog);
        if (problems.empty())
            return {};
        const std::string found = problems.front();
        if (auto rebuilt = tree.rebuild(); !rebuilt)
            return unrepairable(problems.front() + " (" + reason(rebuilt.error()) + ")");
        problems = Checker(m_v).treeProblems(tree, name, catalog);
        if (!problems.empty())
            return unrepairable(problems.front());
        m_repaired.push_back(found + "; rebuilt around its leaves (" + std::to_string(tree.header().leafRecords) + " records)");
        return {};
    }

    struct Item {
        CatalogKey key;
        Bytes data;
        bool folder = false;
    };

    static Bytes record(const CatalogKey& key, const Bytes& data)
    {
        Bytes r = encodeCatalogKey(key);
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }

    Result<void> mendCatalog()
    {
        std::map<CatalogNodeID, std::vector<Item>> items;
        std::map<CatalogNodeID, ThreadRecord> threads;
        std::optional<std::string> fault;
        QSX_TRY(m_v.m_catalog->forEachFrom(encodeCatalogKey({ 0, u"" }), [&](std::span<const std::uint8_t> r) {
            auto key = decodeCatalogKey(r);
            if (!key) {
                fault = "a catalog key does not decode";
                return false;
            }
            Bytes data(r.begin() + static_cast<std::ptrdiff_t>(*keySize(r)), r.end());
            const auto type = catalogRecordType(data);
            if (type == kFolderRecord || type == kFileRecord) {
                if (data.size() < 12 || (type == kFolderRecord ? !decodeFolderRecord(data) : !decodeFileRecord(data))) {
                    fault = "a catalog record is short";
                    return false;
                }
                items[getU32(data.data() + 8)].push_back({ *key, std::move(data), type == kFolderRecord });
            } else if ((type == kFolderThreadRecord || type == kFileThreadRecord) && key->name.empty() && decodeThreadRecord(data)) {
                threads.emplace(key->parentID, *decodeThreadRecord(data));
            } else {
                fault = "a catalog record of unknown type";
                return false;
            }
            return true;
        }));
        if (fault)
            return unrepairable(*fault);
        auto& catalog = *m_v.m_catalog;
        // An item under two names: a rename stopped before the old name went. Its thread names the
        // one to keep.
        for (auto& [id, list] : items) {
            if (list.size() < 2)
                continue;
            auto t = threads.find(id);
            auto keep = t == threads.end() ? list.end() : std::find_if(list.begin(), list.end(), [&](const Item& item) {
                return item.key.parentID == t->second.parentID && item.key.name == t->second.name;
            });
            if (keep == list.end())
                return unrepairable("item " + std::to_string(id) + " is in the catalog twice");
            for (auto it = list.begin(); it != list.end(); ++it)
                if (it != keep)
                    QSX_TRY(catalog.remove(encodeCatalogKey(it->key)));
            Item kept = *keep;
            list = { kept };
            m_repaired.push_back("catalog: item " + std::to_string(id) + " was under two names, kept the one its thread names");
        }
        for (const auto& [id, thread] : threads) {
            if (items.contains(id))
                continue;
            QSX_TRY(catalog.remove(encodeCatalogKey({ id, u"" })));
            m_repaired.push_back("catalog: removed the thread record of " + std::to_string(id) + ", whose item is gone");
        }
        for (const auto& [id, list] : items) {
            const Item& item = list.front();
            const ThreadRecord wanted { static_cast<std::int16_t>(item.folder ? kFolderThreadRecord : kFileThreadRecord), item.key.parentID, item.key.name };
            auto t = threads.find(id);
            if (t != threads.end() && t->second.type == wanted.type && t->second.parentID == wanted.parentID && t->second.name == wanted.name)
                continue;
            const Bytes thread = record({ id, u"" }, encodeThreadRecord(wanted));
            QSX_TRY(t == threads.end() ? catalog.insert(thread) : catalog.replace(thread));
            m_repaired.push_back("catalog: " + std::string(t == threads.end() ? "added" : "corrected") + " the thread record of " + std::to_string(id));
        }
        // Parents, valences, the header's counts.
        std::map<CatalogNodeID, std::uint32_t> children, subfolders;
        std::uint32_t files = 0, folders = 0, maxID = 0;
        for (const auto& [id, list] : items) {
            const Item& item = list.front();
            maxID = std::max(maxID, id);
            if (id == kRootFolderID)
                continue;
            auto parent = items.find(item.key.parentID);
            if (parent == items.end() || !parent->second.front().folder)
                return unrepairable("item " + std::to_string(id) + " has no parent folder");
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
            const bool counts = folder.flags & kHasFolderCountMask;
            if (folder.valence == children[id] && (!counts || folder.folderCount == subfolders[id]))
                continue;
            folder.valence = children[id];
            if (counts)
                folder.folderCount = subfolders[id];
            QSX_TRY(catalog.replace(record(item.key, encodeFolderRecord(folder))));
            m_repaired.push_back("catalog: folder " + std::to_string(id) + " counts its items anew: " + std::to_string(folder.valence));
        }
        auto& h = m_v.m_header;
        if (h.fileCount != files || h.folderCount != folders || h.nextCatalogID <= maxID) {
            m_repaired.push_back("volume header: counts " + std::to_string(files) + " files and " + std::to_string(folders) + " folders (it said "
                + std::to_string(h.fileCount) + " and " + std::to_string(h.folderCount) + ")");
            h.fileCount = files;
            h.folderCount = folders;
            h.nextCatalogID = std::max(h.nextCatalogID, maxID + 1);
            QSX_TRY(m_v.writeHeaders());
        }
        for (const auto& [id, list] : items)
            if (auto file = decodeFileRecord(list.front().data))
                m_files.emplace(id, std::pair { list.front().key, *file });
        return {};
    }

    Result<void> mendBitmap()
    {
        const auto& h = m_v.m_header;
        std::map<std::uint32_t, std::string> claimed;
        auto claim = [&](const std::vector<Extent>& extents, const std::string& owner) -> Result<void> {
            for (const auto& e : extents)
                for (std::uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b)
                    if (!claimed.emplace(b, owner).second)
                        return unrepairable("block " + std::to_string(b) + " belongs to " + claimed[b] + " and " + owner);
            return {};
        };
        QSX_TRY(claim(m_v.m_allocationExtents, "the allocation file"));
        QSX_TRY(claim(m_v.m_extentsExtents, "the extents file"));
        QSX_TRY(claim(m_v.m_catalogExtents, "the catalog"));
        std::set<std::pair<CatalogNodeID, std::uint8_t>> overflowOwners;
        if (m_v.m_catalogExtents.size() > 8)
            overflowOwners.insert({ kCatalogFileID, kDataFork });
        for (auto& [id, entry] : m_files) {
            auto& [key, file] = entry;
            for (auto [type, fork] : { std::pair { kDataFork, &file.dataFork }, std::pair { kResourceFork, &file.resourceFork } }) {
                auto extents = m_v.forkExtents(id, type, *fork);
                if (!extents) {
                    // A fork that shrank stopped after its overflow records went and before its
                    // record did: it ends where its extents end.
                    QSX_TRY_ASSIGN(extents, coveredExtents(id, type, *fork));
                    QSX_TRY(m_v.m_catalog->replace(record(key, encodeFileRecord(file))));
                    m_repaired.push_back("file " + std::to_string(id) + ": its fork ends where its extents end, at block " + std::to_string(fork->totalBlocks));
                }
                if (extents->size() > 8)
                    overflowOwners.insert({ id, type });
                QSX_TRY(claim(*extents, "file " + std::to_string(id)));
            }
        }
        // Overflow records that no fork uses: a fork that shrank, or a file removed, before they went.
        std::vector<Bytes> strays;
        QSX_TRY(m_v.m_extents->forEachFrom(encodeExtentKey({ 0, 0, 0 }), [&](std::span<const std::uint8_t> r) {
            auto key = decodeExtentKey(r);
            if (key && !overflowOwners.contains({ key->fileID, key->forkType }))
                strays.emplace_back(r.begin(), r.end());
            return true;
        }));
        for (const auto& r : strays) {
            QSX_TRY(m_v.m_extents->remove(r));
            m_repaired.push_back("extents: removed an overflow record of file " + std::to_string(decodeExtentKey(r)->fileID) + " that no fork uses");
        }
        const std::uint64_t bs = h.blockSize;
        std::set<std::uint32_t> reserved;
        const auto headerEnd = static_cast<std::uint32_t>((kVolumeHeaderOffset + kVolumeHeaderSize + bs - 1) / bs);
        for (std::uint32_t b = 0; b < headerEnd; ++b)
            reserved.insert(b);
        reserved.insert(static_cast<std::uint32_t>(std::min<std::uint64_t>((m_v.m_device->size() / kSectorSize * kSectorSize - 1024) / bs, h.totalBlocks - 1)));
        reserved.insert(h.totalBlocks - 1);
        std::uint32_t freed = 0, taken = 0;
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
        std::uint32_t used = 0;
        for (std::uint32_t b = 0; b < h.totalBlocks; ++b)
            used += m_v.blockUsed(b);
        if (h.totalBlocks - used != h.freeBlocks) {
            m_repaired.push_back("volume header: counts " + std::to_string(h.totalBlocks - used) + " free blocks (it said " + std::to_string(h.freeBlocks) + ")");
            m_v.m_header.freeBlocks = h.totalBlocks - used;
        }
        QSX_TRY(m_v.writeBitmap());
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
        auto add = [&](const ExtentDescriptor& d) {
            if (gap || d.blockCount == 0 || std::uint64_t(d.startBlock) + d.blockCount > m_v.m_header.totalBlocks || blocks >= fork.totalBlocks) {
                gap = true;
                return;
            }
            const std::uint32_t take = std::min(d.blockCount, fork.totalBlocks - blocks);
            all.push_back({ d.startBlock, take });
            blocks += take;
        };
        for (const auto& d : fork.extents)
            add(d);
        gap = false;
        while (blocks < fork.totalBlocks) {
            QSX_TRY_ASSIGN(auto found, m_v.m_extents->find(encodeExtentKey({ type, id, blocks })));
            if (!found || found->size() < 12 + kExtentRecordSize)
                break;
            const std::uint32_t before = blocks;
            for (const auto& d : decodeExtentRecord(found->data() + 12))
                add(d);
            if (blocks == before)
                break;
            gap = false;
        }
        fork.totalBlocks = blocks;
        fork.logicalSize = std::min<std::uint64_t>(fork.logicalSize, std::uint64_t(blocks) * m_v.blockSize());
        for (std::size_t i = std::min<std::size_t>(all.size(), 8); i < 8; ++i)
            fork.extents[i] = {};
        return all;
    }

    VolumeImpl& m_v;
    std::vector<std::string> m_repaired;
    std::map<CatalogNodeID, std::pair<CatalogKey, FileRecord>> m_files;
};

} // namespace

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

Result<UncleanCheck> checkUncleanVolume(BlockDevice& device)
{
    {
        auto opened = VolumeImpl::openImpl(device, false);
        if (!opened)
            return unrepairable("it does not open: " + reason(opened.error()));
        // A journaled or locked volume is only ever read here: nothing this code writes is on it.
        if ((*opened)->m_header.attributes & (kVolumeUnmountedMask | kVolumeJournaledMask | kVolumeSoftwareLockMask))
            return UncleanCheck {};
    }
    QSX_TRY_ASSIGN(auto repairs, repair(device));
    return UncleanCheck { true, std::move(repairs) };
}

} // namespace qsx::hfs
