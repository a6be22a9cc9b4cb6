// The structure check. It reads everything through the same decoders as the volume code but trusts
// nothing: every node is visited at most once, so that a tree that cycles or shares nodes is reported
// rather than followed. The repair after an unclean stop (HfsRepair.cpp) builds on it.
#include "platform/core/Errors.h"
#include "platform/hfs/HfsVolumeImpl.h"

#include <algorithm>
#include <map>
#include <set>

namespace qsx::hfs {

namespace {

// Bounds the report of a badly damaged volume, where one fault can bring a message for each block
// or node.
constexpr std::size_t kMaxProblems = 100;

// The checker passes whole records in some places and bare keys in others, so the comparison may
// depend on the key at the front only. The catalog alone needs the volume's case-folding setting.
int compareRecords(const VolumeImpl& v, TreeKind kind, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    switch (kind) {
    case TreeKind::Catalog: return compareCatalogRecords(v.m_caseFolding, a, b);
    case TreeKind::Attributes: return compareAttributeRecords(a, b);
    case TreeKind::Extents: break;
    }
    return compareExtentRecords(a, b);
}

// Holds the state of one check. The stages hand results forward through the fields: the catalog
// stage fills m_flags and m_files, the attribute stage reads m_flags and fills m_attributeForks,
// and the bitmap stage turns files and attribute forks into m_claimed. Each also relies on
// m_problems being empty to know that the earlier stages succeeded.
class Checker {
public:
    // Checks the structure of one tree without the stages that compare trees with each other. The
    // list is cleared first and moved out at the end, so that no message carries over into another
    // call.
    std::vector<std::string> treeProblems(BTree& tree, const std::string& name, TreeKind kind)
    {
        m_problems.clear();
        checkTree(tree, name, kind);
        return std::exchange(m_problems, {});
    }

    explicit Checker(VolumeImpl& volume)
        : m_v(volume)
    {
    }

    // The trees come first because the later stages iterate over their records. Once anything has
    // been reported those stages are skipped, as their input would be incomplete and one fault
    // would show up as many.
    std::vector<std::string> run()
    {
        checkHeaders();
        checkTree(*m_v.m_extents, "extents", TreeKind::Extents);
        checkTree(*m_v.m_catalog, "catalog", TreeKind::Catalog);
        if (m_v.m_attributeTree)
            checkTree(*m_v.m_attributeTree, "attributes", TreeKind::Attributes);
        if (m_problems.empty())
            checkCatalog();
        if (m_problems.empty())
            checkAttributes();
        if (m_problems.empty())
            checkBitmap();
        return m_problems;
    }

private:
    // Messages past the limit are dropped silently. The list still stays non-empty, so the tests
    // that stop later stages are not affected.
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
        // The alternate header starts 1024 bytes before the end of the last whole sector. With
        // 512-byte sectors, a device of 1,049,000 bytes rounds down to 1,048,576, which puts the
        // header at 1,047,552.
        const std::uint64_t at = m_v.m_device->size() / kSectorSize * kSectorSize - 1024;
        if (!m_v.m_device->read(at, alternate.data(), alternate.size()).ok()) {
            problem("alternate volume header: unreadable");
            return;
        }
        const auto alt = decodeVolumeHeader(alternate.data());
        // Only fields that describe the volume's shape are compared; counters such as free blocks
        // may differ between the two copies without a message.
        if (alt.signature != h.signature || alt.blockSize != h.blockSize || alt.totalBlocks != h.totalBlocks)
            problem("alternate volume header: does not match the volume header");
    }

    struct Level {
        std::vector<std::uint32_t> nodes;
    };

    // Works in two passes. The walk from the root checks nodes, keys and child links and records
    // which nodes it met; the second pass holds the sibling links, the header's counts and the
    // node map against that record.
    void checkTree(BTree& tree, const std::string& name, TreeKind kind)
    {
        const auto& h = tree.header();
        // Node 0 is the header node and counts as visited from the start, so a root number of 0 is
        // reported instead of being walked as a tree node.
        std::set<std::uint32_t> visited { 0 };
        std::map<int, std::vector<std::uint32_t>> levels; // height → nodes left to right
        std::uint32_t leafRecords = 0;
        // The last record of the leaf walked before, kept so that the order can be checked across
        // the boundary between two leaves.
        std::optional<Bytes> previousLeafRecord;
        auto compare = [&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return compareRecords(m_v, kind, a, b); };
        auto checkKey = [&](std::span<const std::uint8_t> record, std::uint32_t n) {
            // The stored key length does not count its own two bytes, so the key's fields start at
            // offset 2.
            const std::size_t length = getU16(record.data());
            if (length > h.maxKeyLength)
                problem(name + ": node " + std::to_string(n) + ": key longer than the tree allows");
            if (kind == TreeKind::Catalog) {
                // The 6 covers a four-byte parent id and the two-byte name count at offset 6,
                // followed by two bytes for each unit. A five-unit name must therefore give 6 + 10
                // = 16. The size test comes first so that the count can be read.
                if (record.size() < 8 || length != 6 + 2 * std::size_t(getU16(record.data() + 6)))
                    problem(name + ": node " + std::to_string(n) + ": key length does not match its name");
            } else if (kind == TreeKind::Attributes) {
                // The name count of an attribute key sits at offset 12, hence the minimum of 14
                // bytes before it is read.
                if (record.size() < 14 || length != kAttrMinKeyLength + 2 * std::size_t(getU16(record.data() + 12))
                    || getU16(record.data() + 12) > kMaxAttrNameLength)
                    problem(name + ": node " + std::to_string(n) + ": key length does not match its name");
            } else if (length != kExtentsKeyLength) {
                problem(name + ": node " + std::to_string(n) + ": key length is not 10");
            }
        };
        // Depth first, children in order: each level's nodes come out left to right.
        std::function<std::optional<Bytes>(std::uint32_t, int)> walk = [&](std::uint32_t n, int height) -> std::optional<Bytes> {
            // The node is marked before it is read, so a cycle ends at its second visit. A visit
            // returns the node's first key for the parent to compare, or nothing when the node was
            // rejected and the reason is already reported.
            if (!visited.insert(n).second) {
                problem(name + ": node " + std::to_string(n) + " reached twice");
                return std::nullopt;
            }
            auto node = tree.node(n);
            if (!node) {
                problem(name + ": node " + std::to_string(n) + " does not decode");
                return std::nullopt;
            }
            // A copy, because the loop below still uses these records after the recursive calls
            // have read other nodes from the same tree.
            const Node copy = **node;
            const bool leaf = height == 1;
            // The height must fall by exactly one at each step down: in a tree of depth 3 the root
            // is at 3, its children at 2 and the leaves at 1. This also bounds the recursion by
            // the depth in the header.
            if (copy.descriptor.height != height || copy.descriptor.kind != (leaf ? NodeKind::Leaf : NodeKind::Index)) {
                problem(name + ": node " + std::to_string(n) + " has the wrong kind or height");
                return std::nullopt;
            }
            // An empty node has no first key to return, and the end of this function takes the
            // front record without a further test.
            if (copy.records.empty()) {
                problem(name + ": node " + std::to_string(n) + " is empty");
                return std::nullopt;
            }
            levels[height].push_back(n);
            for (std::size_t i = 0; i < copy.records.size(); ++i) {
                const auto& r = copy.records[i];
                checkKey(r, n);
                // Equal keys count as out of order too, so a duplicate is reported here.
                if (i > 0 && compare(copy.records[i - 1], r) >= 0)
                    problem(name + ": node " + std::to_string(n) + ": keys out of order");
                if (leaf) {
                    ++leafRecords;
                    // Only a leaf's first record needs this test, as the others are compared with
                    // their neighbour in the same node.
                    if (previousLeafRecord && i == 0 && compare(*previousLeafRecord, r) >= 0)
                        problem(name + ": node " + std::to_string(n) + ": keys out of order across leaves");
                    continue;
                }
                // An index record is a key followed by a four-byte child node number.
                const std::size_t keyBytes = *keySize(r);
                const std::uint32_t child = getU32(r.data() + keyBytes);
                // In a tree of 100 nodes the valid children are 1 to 99, because 0 is the header
                // node. The remaining records of this node are still checked after a bad child.
                if (child == 0 || child >= h.totalNodes) {
                    problem(name + ": node " + std::to_string(n) + ": child out of range");
                    continue;
                }
                auto first = walk(child, height - 1);
                // An index key must equal the child's first key, not merely rank before it. A
                // missing value means the child was already reported.
                if (first && compare(*first, r) != 0)
                    problem(name + ": node " + std::to_string(n) + ": index key is not its child's first key");
            }
            // Set after the loop, so that the first record of this leaf was compared with the
            // previous leaf and not with itself.
            if (leaf)
                previousLeafRecord = copy.records.back();
            return Bytes(copy.records.front().begin(), copy.records.front().begin() + static_cast<std::ptrdiff_t>(*keySize(copy.records.front())));
        };
        // A depth of 0 is an empty tree: nothing is walked, and the header must then count no leaf
        // records.
        if (h.treeDepth > 0)
            walk(h.rootNode, h.treeDepth);
        // The counts and links below make sense only after a complete walk. The list is shared by
        // the whole run, so a problem found before this tree also ends its check here.
        if (!m_problems.empty())
            return;
        if (h.leafRecords != leafRecords)
            problem(name + ": header counts " + std::to_string(h.leafRecords) + " leaf records, the tree holds " + std::to_string(leafRecords));
        for (const auto& [height, nodes] : levels) {
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                auto node = tree.node(nodes[i]);
                if (!node)
                    continue;
                // The first node of a level has no left neighbour and the last no right one, which
                // is stored as 0. If a level was walked as 5, 9, 7, node 9 must link forward to 7
                // and back to 5.
                const std::uint32_t expectedF = i + 1 < nodes.size() ? nodes[i + 1] : 0;
                const std::uint32_t expectedB = i > 0 ? nodes[i - 1] : 0;
                if ((*node)->descriptor.fLink != expectedF || (*node)->descriptor.bLink != expectedB)
                    problem(name + ": node " + std::to_string(nodes[i]) + ": sibling links do not follow the key order");
            }
        }
        // The test for an empty leaf level has to come before front() and back(), which need at
        // least one element.
        if (h.treeDepth > 0 && (levels[1].empty() || h.firstLeafNode != levels[1].front() || h.lastLeafNode != levels[1].back()))
            problem(name + ": header's first or last leaf is wrong");
        // The map: the header node, the map nodes and every node of the tree, nothing else.
        std::set<std::uint32_t> inUse = visited;
        {
            // The map nodes hang off the header node's forward link and are not reached from the
            // root, so they are added separately. The step limit ends the loop if the chain runs
            // in a circle.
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
            // Both directions are errors: a node in use but marked free could be handed out again,
            // and a marked node outside the tree is lost space.
            if (*marked != inUse.contains(n))
                problem(name + ": node " + std::to_string(n) + (*marked ? " marked used but not in the tree" : " in the tree but marked free"));
        }
        if (h.totalNodes - used != h.freeNodes)
            problem(name + ": header counts " + std::to_string(h.freeNodes) + " free nodes, the map " + std::to_string(h.totalNodes - used));
    }

    // What a folder or file record says about its item, kept until the whole catalog has been
    // read. The folder count is set only if the record's flags say it has one, and the file record
    // only for files.
    struct Item {
        CatalogNodeID parent = 0;
        std::u16string name;
        bool folder = false;
        std::uint32_t valence = 0;
        std::optional<std::uint32_t> folderCount;
        std::optional<FileRecord> file;
    };

    // Gathers all items and thread records first and compares them afterwards, because an item,
    // its thread and its parent lie at different places in the key order.
    void checkCatalog()
    {
        std::map<CatalogNodeID, Item> items;
        std::map<CatalogNodeID, ThreadRecord> threads;
        // Parent 0 with an empty name ranks before every other catalog key, so the walk starts at
        // the first record.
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
                    m_flags[f->id] = f->flags;
                    // With a repeated id the first item stays in the map and the failed insertion
                    // is what reveals the second.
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
                    m_flags[f->id] = f->flags;
                    if (!items.emplace(f->id, Item { key->parentID, key->name, false, 0, std::nullopt, *f }).second)
                        problem("catalog: id " + std::to_string(f->id) + " used twice");
                } else {
                    problem("catalog: a file record is short");
                }
                break;
            case kFolderThreadRecord:
            case kFileThreadRecord:
                // A thread record is keyed by the item's own id and an empty name, so the field
                // called parentID holds the item's id here.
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
        // Leaving now avoids reporting items as missing when they were merely not reached.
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
                // The thread record points back from an id to its place, so parent, name and type
                // must all agree with the item found under that id.
                problem("catalog: item " + std::to_string(id) + " has no thread record");
            } else if (t->second.parentID != item.parent || t->second.name != item.name
                || t->second.type != (item.folder ? kFolderThreadRecord : kFileThreadRecord)) {
                problem("catalog: thread record of " + std::to_string(id) + " does not match its item");
            }
            // The root folder is left out of the counts. A volume with two folders and one file in
            // its root gives 2 folders, 1 file and a root valence of 3.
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
        // The opposite direction of the test above: a thread record whose item does not exist.
        for (const auto& [id, thread] : threads)
            if (!items.contains(id))
                problem("catalog: thread record of " + std::to_string(id) + " without its item");
        for (const auto& [id, item] : items) {
            if (!item.folder)
                continue;
            // Looking up a folder without children adds a zero entry, which is the value an empty
            // folder must hold.
            if (item.valence != children[id])
                problem("catalog: folder " + std::to_string(id) + " counts " + std::to_string(item.valence) + " items, holds " + std::to_string(children[id]));
            if (item.folderCount && *item.folderCount != subfolders[id])
                problem("catalog: folder " + std::to_string(id) + " counts the wrong number of subfolders");
        }
        const auto& h = m_v.m_header;
        if (h.fileCount != files || h.folderCount != folders)
            problem("volume header: counts " + std::to_string(h.fileCount) + " files and " + std::to_string(h.folderCount) + " folders, the catalog "
                + std::to_string(files) + " and " + std::to_string(folders));
        // The next id must be above every id in use: with 57 as the highest, 58 passes and 57 is
        // reported.
        if (h.nextCatalogID <= maxID)
            problem("volume header: next catalog id is in use");
        for (const auto& [id, item] : items)
            if (item.file)
                m_files.emplace(id, *item.file);
    }

    // Every attribute record belongs to an item, decodes, and is announced by its item's flags.
    void checkAttributes()
    {
        // Ids seen in the attributes tree. Without such a tree both sets stay empty, so a flag
        // that announces attributes is then reported.
        std::set<CatalogNodeID> withAttributes, withSecurity;
        if (m_v.m_attributeTree) {
            auto walked = m_v.m_attributeTree->forEachFrom(encodeAttributeKey({ 0, 0, u"" }), [&](std::span<const std::uint8_t> record) {
                auto key = decodeAttributeKey(record);
                if (!key) {
                    problem("attributes: a key does not decode");
                    return true;
                }
                const std::string of = "attributes: a record of " + std::to_string(key->fileID);
                const auto data = record.subspan(*keySize(record));
                const auto type = attributeRecordType(data);
                if (type == kAttrInlineData) {
                    if (!decodeInlineAttribute(data))
                        problem(of + " overruns its record");
                    else if (key->startBlock != 0)
                        problem(of + " holds inline data past its start");
                } else if (type == kAttrForkData || type == kAttrExtents) {
                    // The block extents are kept for the bitmap stage, which would otherwise
                    // report these blocks as belonging to nothing.
                    if (!decodeAttributeExtents(data))
                        problem(of + " is short");
                    else
                        m_attributeForks.emplace_back(key->fileID, attributeExtents(data));
                } else {
                    problem(of + " is of unknown type");
                }
                if (!m_flags.contains(key->fileID))
                    problem(of + ", which is not in the catalog");
                withAttributes.insert(key->fileID);
                if (key->name == kSecurityAttributeName)
                    withSecurity.insert(key->fileID);
                return true;
            });
            if (!walked)
                problem("attributes: unreadable");
        }
        for (const auto& [id, flags] : m_flags) {
            // Unequal in either direction is an error, and the message tells which side is
            // missing.
            if (bool(flags & kHasAttributesMask) != withAttributes.contains(id))
                problem("catalog: item " + std::to_string(id) + (withAttributes.contains(id) ? " has attributes its record does not announce" : " announces attributes it has not"));
            if (bool(flags & kHasSecurityMask) != withSecurity.contains(id))
                problem("catalog: item " + std::to_string(id) + "'s record is wrong about its access-control list");
        }
    }

    // Records an owner for each block of the extents. The first owner is kept when a second one
    // claims the same block, so the message can name both. An extent at 100 with a count of 3
    // claims 100, 101 and 102.
    void claim(const std::vector<Extent>& extents, const std::string& owner)
    {
        for (const auto& e : extents) {
            for (std::uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b) {
                if (!m_claimed.emplace(b, owner).second)
                    problem("bitmap: block " + std::to_string(b) + " belongs to " + m_claimed[b] + " and " + owner);
            }
        }
    }

    // Builds the set of owned blocks from the special files, attribute forks and file forks, then
    // compares it with the bitmap block by block.
    void checkBitmap()
    {
        const auto& h = m_v.m_header;
        const std::uint64_t bs = h.blockSize;
        claim(m_v.m_allocationExtents, "the allocation file");
        claim(m_v.m_extentsExtents, "the extents file");
        claim(m_v.m_catalogExtents, "the catalog");
        claim(m_v.m_attributeExtents, "the attributes file");
        for (const auto& [id, extents] : m_attributeForks)
            claim(extents, "an attribute of " + std::to_string(id));
        // Forks with more than eight extents, the only ones that may have records in the extents
        // tree. It must be complete before that tree is read below.
        std::set<std::pair<CatalogNodeID, std::uint8_t>> overflowOwners;
        if (m_v.m_attributeExtents.size() > 8)
            overflowOwners.insert({ kAttributesFileID, kDataFork });
        for (const auto& [id, file] : m_files) {
            for (auto [type, fork] : { std::pair { kDataFork, &file.dataFork }, std::pair { kResourceFork, &file.resourceFork } }) {
                auto extents = m_v.forkExtents(id, type, *fork);
                if (!extents) {
                    problem("file " + std::to_string(id) + ": extents unreadable");
                    continue;
                }
                // The product is taken in 64 bits, as large forks exceed 32. Ten blocks of 4096
                // bytes hold 40,960, so a logical size of 40,961 is reported.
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
        // Sectors past the last whole block can put the alternate header beyond the block range,
        // hence the limit. With 4096-byte blocks and 512-byte sectors, a device of 1,049,600 bytes
        // gives block 256, which becomes 255 if the volume has 256 blocks.
        reserved.insert(static_cast<std::uint32_t>(std::min<std::uint64_t>((m_v.m_device->size() / kSectorSize * kSectorSize - 1024) / bs, h.totalBlocks - 1)));
        // With 512-byte blocks the alternate header begins in the last block but one, so the last
        // block needs its own entry.
        reserved.insert(h.totalBlocks - 1);
        std::uint32_t used = 0;
        for (std::uint32_t b = 0; b < h.totalBlocks; ++b) {
            const bool marked = m_v.blockUsed(b);
            used += marked;
            const bool owned = m_claimed.contains(b);
            // Reserved blocks only excuse a set bit that has no owner; an owned block must be
            // marked wherever it lies.
            if (owned && !marked)
                problem("bitmap: block " + std::to_string(b) + " of " + m_claimed[b] + " is marked free");
            else if (marked && !owned && !reserved.contains(b))
                problem("bitmap: block " + std::to_string(b) + " is marked used but belongs to nothing");
        }
        // The header is compared with the bitmap's own count, not with the number of claimed
        // blocks, since reserved blocks are marked without an owner.
        if (h.totalBlocks - used != h.freeBlocks)
            problem("volume header: counts " + std::to_string(h.freeBlocks) + " free blocks, the bitmap " + std::to_string(h.totalBlocks - used));
    }

    VolumeImpl& m_v;
    std::vector<std::string> m_problems;
    std::map<CatalogNodeID, FileRecord> m_files;
    std::map<CatalogNodeID, std::uint16_t> m_flags; // every item's record flags
    std::vector<std::pair<CatalogNodeID, std::vector<Extent>>> m_attributeForks;
    // Block number to the description of its first owner, as used in the messages.
    std::map<std::uint32_t, std::string> m_claimed;
};

} // namespace

// Expects the record's data without its key. Entries with a zero count are unused slots and are
// dropped; data that does not decode gives an empty list, so a caller that must tell the two apart
// has to decode it first.
std::vector<Extent> attributeExtents(std::span<const std::uint8_t> data)
{
    std::vector<Extent> extents;
    if (auto record = decodeAttributeExtents(data))
        for (const auto& d : *record)
            if (d.blockCount)
                extents.push_back({ d.startBlock, d.blockCount });
    return extents;
}

std::vector<std::string> treeProblems(VolumeImpl& volume, BTree& tree, const std::string& name, TreeKind kind)
{
    return Checker(volume).treeProblems(tree, name, kind);
}

// An empty list means that no problem was found. A volume that does not open gives a single entry
// with the reason, and none of the checks run.
std::vector<std::string> verify(BlockDevice& device)
{
    auto volume = VolumeImpl::openImpl(device, false);
    if (!volume)
        return { "the volume does not open: " + volume.error().localizedDescription() };
    return Checker(**volume).run();
}

} // namespace qsx::hfs
