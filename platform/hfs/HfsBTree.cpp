/*
 * Keeps an HFS B-tree in the fixed-size nodes of a BTreeStore: it creates and opens trees, finds
 * and walks records, changes them, and can rebuild the index from the leaves. Nodes pass through
 * load() and store(), which share one cache, while m_header holds root, depth and counts in memory
 * until writeHeader() puts them into node 0. A change reserves nodes where it may need them, runs
 * descend() from the root to one leaf and back, adjusts the root and ends in finish(). Nodes given
 * up on the way are only queued, and finish() clears them once the header is written.
 */
#include "platform/hfs/HfsBTree.h"

#include "platform/core/Errors.h"

#include <algorithm>
#include <set>

namespace qsx::hfs {

namespace {

// Limits both the depth open() accepts from a header and the recursion in descend().
constexpr int kMaxDepth = 16;

// Structural damage is reported as EIO, which keeps it apart from ordinary outcomes such as
// ENOENT, EEXIST and ENOSPC.
ErrorObject broken(std::string_view what)
{
    return posixError(DarwinErrno::kEIO, what);
}

// Bytes of the map record in a map node: the node less its descriptor and room for three offsets.
std::uint32_t mapNodeRecordSize(std::uint32_t nodeSize) { return nodeSize - kNodeDescriptorSize - 6; }
// The header node's map record: whatever the header and user data records leave.
std::uint32_t headerMapRecordSize(std::uint32_t nodeSize)
{
    // With the HFS+ sizes of 14, 106 and 128 bytes for the three parts, a 4096-byte node leaves
    // 4096 - 248 - 8 = 3840 bytes, or map bits for 30720 nodes. The 8 bytes hold four 2-byte
    // offsets: one per record and one for the free space.
    return nodeSize - static_cast<std::uint32_t>(kNodeDescriptorSize + kHeaderRecordSize + kUserDataRecordSize) - 8;
}

} // namespace

// What one level of descend() reports to the level above, so that the parent can correct its index
// records. At the root, where there is no parent, the public methods act on it instead.
struct BTree::Change {
    // The node lost its last record and is already unlinked and queued for freeing; the parent
    // must drop the record that points to it.
    bool emptied = false;
    // Set when the node's first key changed, since the parent's index record repeats that key.
    std::optional<Bytes> newFirstKey;
    // Set when the node split: the first key and the number of the new right half, which the
    // parent must add just after the node's own record.
    std::optional<std::pair<Bytes, std::uint32_t>> sibling;
};

BTree::BTree(BTreeStore& store, KeyCompare compare)
    : m_store(store)
    , m_compare(std::move(compare))
{
}

// Writes node 0 and, if there are records, a single leaf in node 1 that is also the root. The
// records are stored in the order given, so they must already be sorted by key: later searches
// rely on it. No BTree object is made; open() does that.
Result<void> BTree::create(BTreeStore& store, BTreeHeader header, std::uint32_t totalNodes, const std::vector<Bytes>& leafRecords)
{
    const std::uint32_t nodeSize = header.nodeSize;
    // No map nodes are made here, so the header node's own map must cover every node. The lower
    // limit leaves room for a first leaf beside the header.
    if (totalNodes < 2 || totalNodes > headerMapRecordSize(nodeSize) * 8)
        return posixError(DarwinErrno::kEINVAL, "a new tree must fit its header node's map");
    const bool hasLeaf = !leafRecords.empty();
    header.totalNodes = totalNodes;
    header.freeNodes = totalNodes - (hasLeaf ? 2 : 1);
    header.treeDepth = hasLeaf ? 1 : 0;
    header.rootNode = header.firstLeafNode = header.lastLeafNode = hasLeaf ? 1 : 0;
    header.leafRecords = static_cast<std::uint32_t>(leafRecords.size());

    Node head;
    head.descriptor.kind = NodeKind::Header;
    head.records.emplace_back(kHeaderRecordSize);
    encodeBTreeHeader(head.records[0].data(), header);
    head.records.emplace_back(kUserDataRecordSize, 0);
    Bytes map(headerMapRecordSize(nodeSize), 0);
    // The highest bit stands for the lowest node number: 0xC0 marks nodes 0 and 1 as used, 0x80
    // only node 0.
    map[0] = hasLeaf ? 0xC0 : 0x80;
    head.records.push_back(std::move(map));
    Bytes bytes(nodeSize);
    if (!encodeNode(head, bytes))
        return posixError(DarwinErrno::kEINVAL, "header node does not fit");
    QSX_TRY(store.writeNode(0, bytes));
    if (hasLeaf) {
        Node leaf;
        leaf.descriptor.kind = NodeKind::Leaf;
        leaf.descriptor.height = 1;
        leaf.records = leafRecords;
        if (!encodeNode(leaf, bytes))
            return posixError(DarwinErrno::kEINVAL, "first leaf does not fit");
        QSX_TRY(store.writeNode(1, bytes));
    }
    return {};
}

Result<std::unique_ptr<BTree>> BTree::open(BTreeStore& store, KeyCompare compare)
{
    // The node size is in the header record, which sits at the start of node 0: read the smallest
    // node first to learn it.
    Bytes first(512);
    QSX_TRY(store.readNode(0, first));
    // The node size lies 18 bytes into the header record, which follows the node descriptor
    // directly.
    const std::uint16_t nodeSize = getU16(first.data() + kNodeDescriptorSize + 18);
    // The size must be a power of two: 4096 & 4095 is 0, while 5000 & 4999 is not. Byte 8 of the
    // descriptor is the node kind, and 1 marks a header node.
    if (nodeSize < 512 || (nodeSize & (nodeSize - 1)) || static_cast<std::int8_t>(first[8]) != 1)
        return broken("B-tree header node is not one");
    std::unique_ptr<BTree> tree(new BTree(store, std::move(compare)));
    // load() sizes its buffer by nodeSize and refuses numbers from totalNodes up, so both need
    // provisional values before node 0 can be loaded in full. The decoded header then replaces
    // them.
    tree->m_header.nodeSize = nodeSize;
    tree->m_header.totalNodes = 1;
    QSX_TRY_ASSIGN(auto head, tree->load(0));
    if (head->descriptor.kind != NodeKind::Header || head->records.size() < 3 || head->records[0].size() < kHeaderRecordSize)
        return broken("B-tree header node is not one");
    tree->m_header = decodeBTreeHeader(head->records[0].data());
    const auto& h = tree->m_header;
    // Later code relies on these relations: node numbers lie inside the tree, and depth 0 and root
    // 0 occur only together, so a depth above 0 means there is a root to start from.
    if (h.nodeSize != nodeSize || h.totalNodes == 0 || h.freeNodes > h.totalNodes || h.treeDepth > kMaxDepth
        || h.rootNode >= h.totalNodes || h.firstLeafNode >= h.totalNodes || h.lastLeafNode >= h.totalNodes
        || (h.treeDepth == 0) != (h.rootNode == 0))
        return broken("B-tree header record is inconsistent");
    QSX_TRY(tree->loadMap());
    return tree;
}

// Returns a pointer into the cache, reading and checking the node on first use. A later store() of
// the same node changes what the pointer shows, and finish() or rebuild() may drop the entry, so
// callers copy a node before they change it.
Result<Node*> BTree::load(std::uint32_t n)
{
    if (auto it = m_cache.find(n); it != m_cache.end())
        return &it->second;
    if (n >= m_header.totalNodes)
        return broken("B-tree node number past the tree's end");
    Bytes bytes(m_header.nodeSize);
    QSX_TRY(m_store.readNode(n, bytes));
    auto node = decodeNode(bytes);
    if (!node)
        return broken("B-tree node does not decode");
    // Every key must fit its record, and an index record must hold its child after the key.
    if (node->descriptor.kind == NodeKind::Leaf || node->descriptor.kind == NodeKind::Index) {
        // The check is made once here so that childOf() can read key size and child without
        // testing again. An index record whose key takes 12 bytes must have at least 16.
        for (const auto& r : node->records) {
            auto size = keySize(r);
            if (!size || *size < 4 || (node->descriptor.kind == NodeKind::Index && r.size() < *size + 4))
                return broken("B-tree record's key does not fit it");
        }
    }
    return &m_cache.emplace(n, std::move(*node)).first->second;
}

Result<const Node*> BTree::node(std::uint32_t n)
{
    QSX_TRY_ASSIGN(auto loaded, load(n));
    return static_cast<const Node*>(loaded);
}

// Writes a node to the cache and the backing store together. Encoding comes first, so a node that
// is too big is refused before either has changed.
Result<void> BTree::store(std::uint32_t n, const Node& node)
{
    Bytes bytes(m_header.nodeSize);
    if (!encodeNode(node, bytes))
        return broken("B-tree node overfull");
    m_cache[n] = node;
    auto written = m_store.writeNode(n, bytes);
    // After a failed write the cache would show contents the backing store may not have; dropping
    // the entry makes the next load() read the node again.
    if (!written)
        m_cache.erase(n);
    return written;
}

// Replaces only the header record in a copy of node 0. The first part of the map is in the same
// node and must be kept, which is why the node is loaded rather than built anew.
Result<void> BTree::writeHeader()
{
    QSX_TRY_ASSIGN(auto head, load(0));
    Node copy = *head;
    encodeBTreeHeader(copy.records[0].data(), m_header);
    return store(0, copy);
}

// Follows the chain from node 0 through the map nodes and notes which range of node numbers each
// covers. The ranges join without gaps: if node 0 holds 2048 bits, the next map node starts at bit
// 2048.
Result<void> BTree::loadMap()
{
    m_map.clear();
    std::uint32_t n = 0;
    std::uint32_t firstBit = 0;
    std::set<std::uint32_t> seen;
    for (;;) {
        if (!seen.insert(n).second)
            return broken("B-tree map nodes form a cycle");
        QSX_TRY_ASSIGN(auto node, load(n));
        // In the header node the map is the third record, after the header and user data; in a map
        // node it is the first. bit() and setBit() make the same choice.
        const std::size_t record = n == 0 ? 2 : 0;
        if (node->records.size() <= record)
            return broken("B-tree map record missing");
        if (n != 0 && node->descriptor.kind != NodeKind::Map)
            return broken("B-tree map node is not one");
        const auto bits = static_cast<std::uint32_t>(node->records[record].size() * 8);
        m_map.push_back({ n, firstBit, bits });
        firstBit += bits;
        if (node->descriptor.fLink == 0)
            break;
        n = node->descriptor.fLink;
    }
    return {};
}

// Reads a node's map bit. Node 10 in the first segment is byte 1, mask 0x80 >> 2 = 0x20. A number
// beyond the map's reach reads as free, whereas setBit() fails on it.
Result<bool> BTree::bit(std::uint32_t n)
{
    for (const auto& segment : m_map) {
        if (n >= segment.firstBit && n < segment.firstBit + segment.bits) {
            QSX_TRY_ASSIGN(auto node, load(segment.node));
            const auto& record = node->records[segment.node == 0 ? 2 : 0];
            const std::uint32_t b = n - segment.firstBit;
            return (record[b / 8] & (0x80 >> (b % 8))) != 0;
        }
    }
    return false;
}

Result<bool> BTree::nodeInUse(std::uint32_t n) { return bit(n); }

Result<void> BTree::setBit(std::uint32_t n, bool used)
{
    for (const auto& segment : m_map) {
        if (n >= segment.firstBit && n < segment.firstBit + segment.bits) {
            QSX_TRY_ASSIGN(auto node, load(segment.node));
            // The bit is changed in a copy, so the cached node changes only through store(), which
            // takes the entry out again if the write fails.
            Node copy = *node;
            auto& record = copy.records[segment.node == 0 ? 2 : 0];
            const std::uint32_t b = n - segment.firstBit;
            if (used)
                record[b / 8] |= std::uint8_t(0x80 >> (b % 8));
            else
                record[b / 8] &= std::uint8_t(~(0x80 >> (b % 8)));
            return store(segment.node, copy);
        }
    }
    return broken("B-tree node outside its map");
}

// Adds map nodes until the map covers totalNodes. Each one uses up a free node, so the caller must
// have added the new nodes to freeNodes beforehand, or the decrement could wrap below zero.
Result<void> BTree::growMap(std::uint32_t totalNodes)
{
    for (;;) {
        const auto& last = m_map.back();
        const std::uint32_t capacity = last.firstBit + last.bits;
        if (capacity >= totalNodes)
            return {};
        // The new map node takes the first free node; one that the map does not cover yet is free,
        // and then the new map node covers its own bit.
        std::optional<std::uint32_t> free;
        for (std::uint32_t n = 1; n < capacity && !free; ++n) {
            QSX_TRY_ASSIGN(auto used, bit(n));
            if (!used)
                free = n;
        }
        const std::uint32_t mapNode = free.value_or(capacity);
        Node node;
        node.descriptor.kind = NodeKind::Map;
        node.records.emplace_back(mapNodeRecordSize(m_header.nodeSize), 0);
        // The empty map node is written before the previous one links to it, so the chain does not
        // lead to a node without a map record.
        QSX_TRY(store(mapNode, node));
        QSX_TRY_ASSIGN(auto previous, load(last.node));
        Node linked = *previous;
        linked.descriptor.fLink = mapNode;
        QSX_TRY(store(last.node, linked));
        // The segment must be known before setBit(), because the new map node may hold its own
        // bit. If the old capacity is 2048 and no covered node is free, node 2048 becomes the map
        // node and its bit is the first one in it.
        m_map.push_back({ mapNode, capacity, mapNodeRecordSize(m_header.nodeSize) * 8 });
        QSX_TRY(setBit(mapNode, true));
        --m_header.freeNodes;
    }
}

// Makes sure that many nodes are free before a change starts, so that a split part way up the tree
// does not run out of them. Nothing happens if enough are free already.
Result<void> BTree::reserve(std::uint32_t nodes)
{
    const std::uint32_t clumpNodes = std::max<std::uint32_t>(1, m_header.clumpSize / m_header.nodeSize);
    // Map nodes the growth adds take free nodes too: grow again until enough are left.
    for (int attempt = 0; m_header.freeNodes < nodes; ++attempt) {
        if (attempt == 4)
            return posixError(DarwinErrno::kENOSPC);
        // With 100 nodes, 10 of them free and 12 needed, least is 102. If a clump is 8 nodes, 108
        // is asked for first and 102 only when that does not fit.
        const std::uint32_t least = m_header.totalNodes + (nodes - m_header.freeNodes);
        auto total = m_store.extend(std::max(least, m_header.totalNodes + clumpNodes));
        // A whole clump may not fit (or, fragmented, not fit the file's extents) where the nodes
        // needed now do.
        if (!total && isPosixError(total.error(), DarwinErrno::kENOSPC))
            total = m_store.extend(least);
        if (!total)
            return std::move(total).error();
        // A store that reports success without growing would give a zero or wrapped difference
        // below, so it counts as full.
        if (*total <= m_header.totalNodes)
            return posixError(DarwinErrno::kENOSPC);
        m_header.freeNodes += *total - m_header.totalNodes;
        m_header.totalNodes = *total;
        QSX_TRY(growMap(m_header.totalNodes));
        QSX_TRY(writeHeader());
    }
    return {};
}

// Takes the lowest free node, starting at 1 because node 0 is the header. The map bit is written
// at once, while the lower free count reaches the disk with the next writeHeader().
Result<std::uint32_t> BTree::allocateNode()
{
    for (std::uint32_t n = 1; n < m_header.totalNodes; ++n) {
        QSX_TRY_ASSIGN(auto used, bit(n));
        if (!used) {
            QSX_TRY(setBit(n, true));
            // The map decides what is free; the test keeps the unsigned count from wrapping if it
            // was lower than the map suggests.
            if (m_header.freeNodes > 0)
                --m_header.freeNodes;
            return n;
        }
    }
    return posixError(DarwinErrno::kENOSPC);
}

// Only queues the node. Its map bit stays set until finish(), so allocateNode() cannot hand it out
// again within the same change, and its old contents stay on disk while the old header may still
// lead to it.
Result<void> BTree::freeNode(std::uint32_t n)
{
    m_pendingFrees.push_back(n);
    return {};
}

// Ends a change. The first header write moves the root, depth and leaf ends away from the queued
// nodes before those are wiped; the second records the free count that results.
Result<void> BTree::finish()
{
    QSX_TRY(writeHeader());
    if (m_pendingFrees.empty())
        return {};
    const auto frees = std::exchange(m_pendingFrees, {});
    for (std::uint32_t n : frees) {
        QSX_TRY(setBit(n, false));
        ++m_header.freeNodes;
        // A free node is zeroed so that nothing stale reads as a node later.
        Bytes zero(m_header.nodeSize, 0);
        // The zeroes are written past store(), so a cached copy would no longer match the disk.
        m_cache.erase(n);
        QSX_TRY(m_store.writeNode(n, zero));
    }
    return writeHeader();
}

// Joins the two neighbours of a node to each other; a link of 0 means there is none on that side.
// The node itself is not written.
Result<void> BTree::unlink(const Node& node)
{
    if (node.descriptor.bLink) {
        QSX_TRY_ASSIGN(auto left, load(node.descriptor.bLink));
        Node copy = *left;
        copy.descriptor.fLink = node.descriptor.fLink;
        QSX_TRY(store(node.descriptor.bLink, copy));
    }
    if (node.descriptor.fLink) {
        QSX_TRY_ASSIGN(auto right, load(node.descriptor.fLink));
        Node copy = *right;
        copy.descriptor.bLink = node.descriptor.bLink;
        QSX_TRY(store(node.descriptor.fLink, copy));
    }
    return {};
}

// Cuts a record down to its key, length field included. A bare key passes through unchanged, which
// lets indexRecord() take either a record or a key.
Bytes BTree::keyOf(std::span<const std::uint8_t> record) const
{
    const std::size_t size = keySize(record).value_or(record.size());
    return Bytes(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(size));
}

Bytes BTree::indexRecord(std::span<const std::uint8_t> firstRecord, std::uint32_t child) const
{
    Bytes record = keyOf(firstRecord);
    // Without variable index keys every key is padded to the maximum and its length field says so.
    // With a maxKeyLength of 10 the record is 2 + 10 bytes of key and 4 of child number, 16 in
    // all.
    if (!(m_header.attributes & kBTVariableIndexKeysMask)) {
        record.resize(2 + std::size_t(m_header.maxKeyLength), 0);
        putU16(record.data(), m_header.maxKeyLength);
    }
    const std::size_t at = record.size();
    record.resize(at + 4);
    putU32(record.data() + at, child);
    return record;
}

Result<std::size_t> BTree::childIndex(const Node& node, std::span<const std::uint8_t> key)
{
    if (node.records.empty())
        return broken("B-tree index node without records");
    // The last record whose key is not above the one sought; the first when all are.
    std::size_t lo = 0, hi = node.records.size();
    // Among keys 10, 20 and 30, a search for 25 tests 20 (lo = 1), then 30 (hi = 2), and returns
    // 1. Record 0 is never compared, so a search for 5 also ends there, and an insert below all
    // keys goes into the first child.
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (m_compare(node.records[mid], key) <= 0)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

Result<std::uint32_t> BTree::childOf(const Node& node, std::size_t index)
{
    const auto& r = node.records[index];
    const std::size_t size = *keySize(r); // checked when the node was loaded
    const std::uint32_t child = getU32(r.data() + size);
    // Node 0 is the header and cannot be a child, so 0 is refused like a number past the end.
    if (child == 0 || child >= m_header.totalNodes)
        return broken("B-tree child pointer out of range");
    return child;
}

// The visitor stops at the first record not below the key, which is the only one that can match.
// With keys 10 and 20, a search for 15 sees 20, finds it unequal and returns nothing.
Result<std::optional<Bytes>> BTree::find(std::span<const std::uint8_t> key)
{
    std::optional<Bytes> found;
    QSX_TRY(forEachFrom(key, [&](std::span<const std::uint8_t> record) {
        if (m_compare(record, key) == 0)
            found = Bytes(record.begin(), record.end());
        return false;
    }));
    return found;
}

// Goes down the index to the leaf where the key belongs, then follows the leaves to the right,
// passing each record from the key onwards to visit until that returns false. An empty tree calls
// it for nothing and succeeds.
Result<void> BTree::forEachFrom(std::span<const std::uint8_t> key, const std::function<bool(std::span<const std::uint8_t>)>& visit)
{
    if (m_header.treeDepth == 0)
        return {};
    std::uint32_t n = m_header.rootNode;
    for (int height = m_header.treeDepth; height > 1; --height) {
        QSX_TRY_ASSIGN(auto node, load(n));
        if (node->descriptor.kind != NodeKind::Index || node->descriptor.height != height)
            return broken("B-tree index node of the wrong kind or height");
        QSX_TRY_ASSIGN(auto i, childIndex(*node, key));
        QSX_TRY_ASSIGN(auto child, childOf(*node, i));
        n = child;
    }
    // The leaf chain is walked at most once per node of the tree, so a chain that cycles ends.
    bool first = true;
    for (std::uint32_t steps = 0; n != 0; ++steps) {
        if (steps > m_header.totalNodes)
            return broken("B-tree leaf chain cycles");
        QSX_TRY_ASSIGN(auto node, load(n));
        if (node->descriptor.kind != NodeKind::Leaf || node->descriptor.height != 1)
            return broken("B-tree leaf of the wrong kind or height");
        // Copy: `visit` may not change the tree, but the cache may rehash under a later load.
        const Node leaf = *node;
        std::size_t i = 0;
        if (first) {
            // Only the first leaf can hold records below the key. If all of them are below it, the
            // walk simply goes on at the start of the next leaf.
            while (i < leaf.records.size() && m_compare(leaf.records[i], key) < 0)
                ++i;
            first = false;
        }
        for (; i < leaf.records.size(); ++i)
            if (!visit(leaf.records[i]))
                return {};
        n = leaf.descriptor.fLink;
    }
    return {};
}

// Moves the upper part of an overfull node into a new right sibling and writes both. The node is
// the caller's working copy, which is too big to be stored before it is cut.
Result<std::uint32_t> BTree::splitNode(std::uint32_t n, Node& node, Bytes& siblingKey)
{
    // Split by bytes near the middle; each half keeps at least one record.
    std::size_t total = 0;
    // The 2 bytes are the record's entry in the node's offset table. Four records of 100 bytes
    // give a total of 408 and a half of 204, so two stay left and two go right.
    for (const auto& r : node.records)
        total += r.size() + 2;
    std::size_t left = 0, count = 0;
    while (count < node.records.size() - 1 && left + node.records[count].size() + 2 <= total / 2) {
        left += node.records[count].size() + 2;
        ++count;
    }
    // A first record bigger than half the total would otherwise leave the left node empty.
    count = std::max<std::size_t>(count, 1);
    QSX_TRY_ASSIGN(auto allocated, allocateNode());
    const std::uint32_t right = allocated;
    Node sibling;
    sibling.descriptor.kind = node.descriptor.kind;
    sibling.descriptor.height = node.descriptor.height;
    sibling.records.assign(node.records.begin() + static_cast<std::ptrdiff_t>(count), node.records.end());
    node.records.resize(count);
    sibling.descriptor.bLink = n;
    sibling.descriptor.fLink = node.descriptor.fLink;
    node.descriptor.fLink = right;
    if (encodedNodeSize(node) > m_header.nodeSize || encodedNodeSize(sibling) > m_header.nodeSize)
        return broken("B-tree records too large to split");
    // The new node first, then the one that now links to it: the leaf chain holds every record once
    // after each write, which is what a rebuild after a stop starts from.
    QSX_TRY(store(right, sibling));
    QSX_TRY(store(n, node));
    if (sibling.descriptor.fLink) {
        QSX_TRY_ASSIGN(auto next, load(sibling.descriptor.fLink));
        Node copy = *next;
        copy.descriptor.bLink = right;
        QSX_TRY(store(sibling.descriptor.fLink, copy));
    } else if (node.descriptor.kind == NodeKind::Leaf) {
        m_header.lastLeafNode = right;
    }
    // This is the whole first record, not only its key; descend() cuts it with keyOf().
    siblingKey = sibling.records.front();
    return right;
}

// Joins a child with its right neighbour if the result is small enough, and removes the
// neighbour's record from the parent. The parent is the caller's copy, which descend() stores
// afterwards. The left child keeps its first key, so its own index record stays right.
Result<void> BTree::mergeChildren(Node& parent, std::size_t leftIndex)
{
    auto leftNumber = childOf(parent, leftIndex);
    auto rightNumber = childOf(parent, leftIndex + 1);
    if (!leftNumber || !rightNumber)
        return broken("B-tree child pointer out of range");
    QSX_TRY_ASSIGN(auto leftNode, load(*leftNumber));
    Node left = *leftNode;
    QSX_TRY_ASSIGN(auto rightNode, load(*rightNumber));
    Node right = *rightNode;
    if (left.descriptor.fLink != *rightNumber || right.descriptor.kind != left.descriptor.kind)
        return broken("B-tree siblings not linked");
    Node merged = left;
    merged.records.insert(merged.records.end(), right.records.begin(), right.records.end());
    // Merge only into a node that keeps a quarter of its room, so that alternating inserts and
    // removals at one place do not split and merge the same nodes every time.
    if (encodedNodeSize(merged) > m_header.nodeSize * 3 / 4)
        return {};
    merged.descriptor.fLink = right.descriptor.fLink;
    // One write takes the right node's records into the left one and the right one out of the chain.
    QSX_TRY(store(*leftNumber, merged));
    if (right.descriptor.fLink) {
        QSX_TRY_ASSIGN(auto next, load(right.descriptor.fLink));
        Node copy = *next;
        copy.descriptor.bLink = *leftNumber;
        QSX_TRY(store(right.descriptor.fLink, copy));
    } else if (merged.descriptor.kind == NodeKind::Leaf) {
        m_header.lastLeafNode = *leftNumber;
    }
    QSX_TRY(freeNode(*rightNumber));
    parent.records.erase(parent.records.begin() + static_cast<std::ptrdiff_t>(leftIndex) + 1);
    return {};
}

// Applies leafOp to the leaf where the key belongs and repairs each node on the way back up. The
// copies changed here are stored only after the level below has succeeded, so when leafOp refuses,
// no node on the path has been written. The merging flag is set by remove() alone.
Result<BTree::Change> BTree::descend(std::uint32_t n, std::uint8_t height, std::span<const std::uint8_t> key,
    const std::function<Result<void>(Node&)>& leafOp, bool merging, int depthGuard)
{
    if (depthGuard > kMaxDepth)
        return broken("B-tree deeper than its header says");
    QSX_TRY_ASSIGN(auto loaded, load(n));
    Node node = *loaded;
    const bool leaf = height == 1;
    if (node.descriptor.height != height || node.descriptor.kind != (leaf ? NodeKind::Leaf : NodeKind::Index))
        return broken("B-tree node of the wrong kind or height");
    // Kept so that a changed first key can be noticed after the operation and passed to the
    // parent.
    const Bytes oldFirst = node.records.empty() ? Bytes {} : keyOf(node.records.front());
    if (leaf) {
        QSX_TRY(leafOp(node));
    } else {
        QSX_TRY_ASSIGN(auto i, childIndex(node, key));
        QSX_TRY_ASSIGN(auto child, childOf(node, i));
        QSX_TRY_ASSIGN(auto change, descend(child, static_cast<std::uint8_t>(height - 1), key, leafOp, merging, depthGuard + 1));
        if (change.emptied) {
            node.records.erase(node.records.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            // The child's own record is corrected first, while it is still at index i; a new
            // sibling then goes in at i + 1. Without a split, a removal tries to merge the child
            // with its right neighbour, or with the left one if it is the last.
            if (change.newFirstKey)
                node.records[i] = indexRecord(*change.newFirstKey, child);
            if (change.sibling)
                node.records.insert(node.records.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    indexRecord(change.sibling->first, change.sibling->second));
            else if (merging && node.records.size() > 1)
                QSX_TRY(mergeChildren(node, i + 1 < node.records.size() ? i : i - 1));
        }
    }

    Change out;
    // An emptied node is not stored. The leaf ends in the header must move as well, or they would
    // still name a node that finish() clears.
    if (node.records.empty()) {
        QSX_TRY(unlink(node));
        if (leaf) {
            if (m_header.firstLeafNode == n)
                m_header.firstLeafNode = node.descriptor.fLink;
            if (m_header.lastLeafNode == n)
                m_header.lastLeafNode = node.descriptor.bLink;
        }
        QSX_TRY(freeNode(n));
        out.emptied = true;
        return out;
    }
    // Taken before a possible split, which is sound because splitNode() leaves the first record in
    // the left half.
    if (keyOf(node.records.front()) != oldFirst)
        out.newFirstKey = keyOf(node.records.front());
    if (encodedNodeSize(node) > m_header.nodeSize) {
        Bytes siblingKey;
        QSX_TRY_ASSIGN(auto right, splitNode(n, node, siblingKey)); // writes both halves
        out.sibling = std::make_pair(keyOf(siblingKey), right);
        return out;
    }
    QSX_TRY(store(n, node));
    return out;
}

// Repeats because the child may have a single record too. A root of height 3 over one index node,
// itself over one leaf, ends with that leaf as root and a depth of 1.
Result<void> BTree::collapseRoot()
{
    // An index root with a single child hands the root to that child.
    while (m_header.treeDepth > 1) {
        QSX_TRY_ASSIGN(auto root, load(m_header.rootNode));
        if (root->records.size() != 1)
            break;
        QSX_TRY_ASSIGN(auto child, childOf(*root, 0));
        QSX_TRY(freeNode(m_header.rootNode));
        m_header.rootNode = child;
        --m_header.treeDepth;
    }
    return {};
}

Result<void> BTree::raiseRoot(const Change& change)
{
    // The root split: a new root one level up holds the old root and its new sibling.
    const std::uint32_t oldRoot = m_header.rootNode;
    QSX_TRY_ASSIGN(auto n, allocateNode());
    // The old root was stored by the split, so its first record now shows the left half's current
    // key, even if the insert changed it. That is why newFirstKey is not needed here.
    QSX_TRY_ASSIGN(auto rootNode, load(oldRoot));
    Node root;
    root.descriptor.kind = NodeKind::Index;
    root.descriptor.height = static_cast<std::uint8_t>(m_header.treeDepth + 1);
    root.records.push_back(indexRecord(rootNode->records.front(), oldRoot));
    root.records.push_back(indexRecord(change.sibling->first, change.sibling->second));
    QSX_TRY(store(n, root));
    m_header.rootNode = n;
    ++m_header.treeDepth;
    return {};
}

// Adds a record in key order and fails with EEXIST if the key is present. The first record of an
// empty tree becomes a leaf that is root, first and last leaf at once.
Result<void> BTree::insert(std::span<const std::uint8_t> record)
{
    m_pendingFrees.clear(); // a change that failed half way leaves its nodes used, never reused
    QSX_TRY(reserve(nodesForChange()));
    if (m_header.treeDepth == 0) {
        QSX_TRY_ASSIGN(auto n, allocateNode());
        Node leaf;
        leaf.descriptor.kind = NodeKind::Leaf;
        leaf.descriptor.height = 1;
        leaf.records.emplace_back(record.begin(), record.end());
        QSX_TRY(store(n, leaf));
        m_header.treeDepth = 1;
        m_header.rootNode = m_header.firstLeafNode = m_header.lastLeafNode = n;
        m_header.leafRecords = 1;
        return finish();
    }
    auto leafOp = [&](Node& leaf) -> Result<void> {
        std::size_t pos = 0;
        // The linear search stops at the first greater key. Among 10, 20 and 30, a record with key
        // 25 goes in at position 2.
        while (pos < leaf.records.size()) {
            const int c = m_compare(leaf.records[pos], record);
            if (c == 0)
                return posixError(DarwinErrno::kEEXIST);
            if (c > 0)
                break;
            ++pos;
        }
        leaf.records.insert(leaf.records.begin() + static_cast<std::ptrdiff_t>(pos), Bytes(record.begin(), record.end()));
        return {};
    };
    const std::uint32_t oldRoot = m_header.rootNode;
    auto change = descend(oldRoot, static_cast<std::uint8_t>(m_header.treeDepth), record, leafOp, false, 1);
    if (!change) {
        // The tree on disk is unchanged when the record was refused before anything was written.
        return std::move(change).error();
    }
    ++m_header.leafRecords;
    if (change->sibling)
        QSX_TRY(raiseRoot(*change));
    return finish();
}

// Overwrites the record that has the same key, and fails with ENOENT if there is none. The count
// of leaf records does not change.
Result<void> BTree::replace(std::span<const std::uint8_t> record)
{
    m_pendingFrees.clear(); // a change that failed half way leaves its nodes used, never reused
    if (m_header.treeDepth == 0)
        return posixError(DarwinErrno::kENOENT);
    // Only a longer record can split its leaf; one of the same size is rewritten in place.
    QSX_TRY_ASSIGN(auto current, find(record));
    if (!current)
        return posixError(DarwinErrno::kENOENT);
    if (current->size() < record.size())
        QSX_TRY(reserve(nodesForChange()));
    auto leafOp = [&](Node& leaf) -> Result<void> {
        for (auto& r : leaf.records) {
            if (m_compare(r, record) == 0) {
                r.assign(record.begin(), record.end());
                return {};
            }
        }
        return posixError(DarwinErrno::kENOENT);
    };
    QSX_TRY_ASSIGN(auto change, descend(m_header.rootNode, static_cast<std::uint8_t>(m_header.treeDepth), record, leafOp, false, 1));
    if (change.sibling)
        QSX_TRY(raiseRoot(change)); // a longer record split its leaf
    return finish();
}

// Removes one record by key, merging thin nodes on the way up. Afterwards the root may be gone,
// split or left with one child, and each case needs its own repair before finish().
Result<void> BTree::remove(std::span<const std::uint8_t> key)
{
    m_pendingFrees.clear(); // a change that failed half way leaves its nodes used, never reused
    if (m_header.treeDepth == 0)
        return posixError(DarwinErrno::kENOENT);
    // A removal splits a node only when a longer first key moves up into an index node, which
    // needs index keys of varying length.
    if (m_header.attributes & kBTVariableIndexKeysMask)
        QSX_TRY(reserve(nodesForChange()));
    auto leafOp = [&](Node& leaf) -> Result<void> {
        for (std::size_t i = 0; i < leaf.records.size(); ++i) {
            if (m_compare(leaf.records[i], key) == 0) {
                leaf.records.erase(leaf.records.begin() + static_cast<std::ptrdiff_t>(i));
                return {};
            }
        }
        return posixError(DarwinErrno::kENOENT);
    };
    QSX_TRY_ASSIGN(auto change, descend(m_header.rootNode, static_cast<std::uint8_t>(m_header.treeDepth), key, leafOp, true, 1));
    --m_header.leafRecords;
    // When the last record goes, every node on the path empties up to the root. Depth and root
    // must return to 0 together, as open() demands.
    if (change.emptied) {
        m_header.treeDepth = 0;
        m_header.rootNode = m_header.firstLeafNode = m_header.lastLeafNode = 0;
    } else if (change.sibling) {
        QSX_TRY(raiseRoot(change)); // a longer first key raised into an index node split it
    } else {
        QSX_TRY(collapseRoot());
    }
    return finish();
}

// Builds the index and the map bits anew from the leaf chain alone. Old index nodes are not read;
// their space may be overwritten by new ones. It starts at the firstLeafNode held in m_header, so
// that must still be right.
Result<void> BTree::rebuild()
{
    // The cache and the queued frees come from an earlier change that may have failed, so
    // everything is read again from the store.
    m_cache.clear();
    m_pendingFrees.clear();
    QSX_TRY(loadMap());
    std::set<std::uint32_t> used { 0 };
    for (const auto& segment : m_map)
        used.insert(segment.node);

    // The leaf chain, checked: leaves only, each key above the one before, no node twice.
    std::vector<std::uint32_t> leaves;
    std::uint32_t records = 0;
    std::optional<Bytes> previous;
    std::set<std::uint32_t> seen;
    for (std::uint32_t n = m_header.treeDepth == 0 ? 0 : m_header.firstLeafNode; n != 0;) {
        if (used.contains(n) || !seen.insert(n).second)
            return broken("B-tree leaf chain cycles or runs into the map");
        QSX_TRY_ASSIGN(auto node, load(n));
        if (node->descriptor.kind != NodeKind::Leaf || node->descriptor.height != 1)
            return broken("B-tree leaf chain holds a node that is no leaf");
        for (const auto& r : node->records) {
            // Equal keys fail as well as descending ones. The last key carries over from leaf to
            // leaf, so the order is checked across node borders too.
            if (previous && m_compare(*previous, r) >= 0)
                return broken("B-tree leaf chain is out of order");
            previous = r;
        }
        records += static_cast<std::uint32_t>(node->records.size());
        // Empty leaves are left out; relink() joins their neighbours and the last pass marks them
        // free.
        if (!node->records.empty())
            leaves.push_back(n);
        n = node->descriptor.fLink;
    }
    used.insert(leaves.begin(), leaves.end());

    // The index goes into nodes that are neither the map's nor the leaves'.
    std::uint32_t nextFree = 1;
    // Free here means not claimed by this rebuild; the old map bits are not asked, since they may
    // still mark the old index nodes as used.
    auto take = [&]() -> Result<std::uint32_t> {
        while (nextFree < m_header.totalNodes && used.contains(nextFree))
            ++nextFree;
        if (nextFree >= m_header.totalNodes)
            return broken("no free B-tree nodes to rebuild the index in");
        used.insert(nextFree);
        return nextFree;
    };
    // Writes a level of nodes, linked left to right.
    auto relink = [&](const std::vector<std::uint32_t>& level) -> Result<void> {
        for (std::size_t i = 0; i < level.size(); ++i) {
            QSX_TRY_ASSIGN(auto node, load(level[i]));
            Node copy = *node;
            copy.descriptor.bLink = i > 0 ? level[i - 1] : 0;
            copy.descriptor.fLink = i + 1 < level.size() ? level[i + 1] : 0;
            // Nodes whose links are already right are not written again, so a sound leaf chain
            // costs no writes.
            if (copy.descriptor.bLink != node->descriptor.bLink || copy.descriptor.fLink != node->descriptor.fLink)
                QSX_TRY(store(level[i], copy));
        }
        return {};
    };
    QSX_TRY(relink(leaves));
    std::vector<std::uint32_t> level = leaves;
    std::uint8_t height = leaves.empty() ? 0 : 1;
    // Each round builds the index level above the last, until one node is left as root. With 200
    // records to an index node, 500 leaves need 3 nodes at height 2 and 1 at height 3. A single
    // leaf needs no round and is the root itself.
    while (level.size() > 1) {
        ++height;
        std::vector<std::uint32_t> upper;
        Node current;
        auto flush = [&]() -> Result<void> {
            QSX_TRY_ASSIGN(auto n, take());
            QSX_TRY(store(n, current));
            upper.push_back(n);
            current.records.clear();
            return {};
        };
        current.descriptor.kind = NodeKind::Index;
        current.descriptor.height = height;
        for (std::uint32_t child : level) {
            QSX_TRY_ASSIGN(auto node, load(child));
            Bytes record = indexRecord(node->records.front(), child);
            current.records.push_back(record);
            // The record is added on trial; if the node is then too big, it is taken out, the node
            // is written, and the record opens the next one.
            if (encodedNodeSize(current) > m_header.nodeSize) {
                current.records.pop_back();
                QSX_TRY(flush());
                current.records.push_back(std::move(record));
            }
        }
        // The last record added is still waiting in current, so this writes the final node of the
        // level.
        QSX_TRY(flush());
        QSX_TRY(relink(upper));
        level = std::move(upper);
    }

    m_header.treeDepth = height;
    m_header.rootNode = level.empty() ? 0 : level.front();
    m_header.firstLeafNode = leaves.empty() ? 0 : leaves.front();
    m_header.lastLeafNode = leaves.empty() ? 0 : leaves.back();
    m_header.leafRecords = records;
    // The new root is written before the map is corrected, so the header leads to the new index
    // before old index nodes are marked free.
    QSX_TRY(writeHeader());
    std::uint32_t inUse = 0;
    for (std::uint32_t n = 0; n < m_header.totalNodes; ++n) {
        const bool want = used.contains(n);
        inUse += want;
        QSX_TRY_ASSIGN(auto marked, bit(n));
        // Each setBit() writes a whole node, so only bits that differ are touched.
        if (marked != want)
            QSX_TRY(setBit(n, want));
    }
    // Counted from the nodes really in use rather than adjusted, so an earlier wrong count does
    // not carry over.
    m_header.freeNodes = m_header.totalNodes - inUse;
    return writeHeader();
}

} // namespace qsx::hfs
