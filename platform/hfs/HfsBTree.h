#pragma once
// A B-tree of the format (catalog or extents overflow) over the file that holds it. The tree's file is
// reached through a BTreeStore: node N is the bytes at the file's byte N × (bytes asked for), which
// is N × nodeSize once the header is read, and the store grows the file when the tree needs more nodes.
//
// Records are kept as the format stores them: a key (u16 key length, then the key's bytes) followed by
// the record's data. Index records hold the first key of their child and the child's node number;
// index keys keep their real length when the tree says so (kBTVariableIndexKeysMask), otherwise they
// are padded to the tree's maximum key length. Nodes of one height are linked in key order.
//
// Every change writes the nodes it touched, the header node and any map node through the store before
// it returns. Nodes are cached in memory as decoded; the cache is only ever ahead of the store for the
// length of one call. Anything read that breaks the tree's structure (a node that does not decode, a
// wrong kind or height, a child number past the tree's end, a cycle) is EIO, never a crash or a hang.
#include "platform/core/Result.h"
#include "platform/hfs/HfsFormat.h"

#include <functional>
#include <map>
#include <optional>
#include <span>

namespace qsx::hfs {

class BTreeStore {
public:
    virtual ~BTreeStore() = default;
    virtual Result<void> readNode(std::uint32_t node, std::span<std::uint8_t> out) = 0;
    virtual Result<void> writeNode(std::uint32_t node, std::span<const std::uint8_t> bytes) = 0;
    // Grows the file to hold at least `nodes` nodes; returns how many it holds now. ENOSPC.
    virtual Result<std::uint32_t> extend(std::uint32_t nodes) = 0;
};

// Orders two records by their keys (each span starts with a key).
using KeyCompare = std::function<int(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>;

class BTree {
public:
    // Writes an empty tree (a header node, then the given leaf records, in order, in one leaf) into a
    // store whose file already holds `totalNodes` nodes.
    static Result<void> create(BTreeStore& store, BTreeHeader header, std::uint32_t totalNodes, const std::vector<Bytes>& leafRecords);
    // Reads the header node. EIO when it is not one.
    static Result<std::unique_ptr<BTree>> open(BTreeStore& store, KeyCompare compare);

    const BTreeHeader& header() const { return m_header; }
    std::uint32_t nodeSize() const { return m_header.nodeSize; }

    // The leaf record whose key equals the key `key` starts with; nullopt when there is none.
    Result<std::optional<Bytes>> find(std::span<const std::uint8_t> key);
    // Calls `visit` for each leaf record from the first whose key is not below `key`, in order, until
    // it returns false.
    Result<void> forEachFrom(std::span<const std::uint8_t> key, const std::function<bool(std::span<const std::uint8_t>)>& visit);
    // EEXIST when a record with the same key is there.
    Result<void> insert(std::span<const std::uint8_t> record);
    // Replaces the record with the same key. ENOENT.
    Result<void> replace(std::span<const std::uint8_t> record);
    // ENOENT.
    Result<void> remove(std::span<const std::uint8_t> key);
    // Makes sure `nodes` nodes are free, growing the file (ENOSPC, with nothing changed in the tree).
    Result<void> reserve(std::uint32_t nodes);
    // Nodes an insert or a removal may need at most: a split on every level and a new root.
    std::uint32_t nodesForChange() const { return m_header.treeDepth + 2u; }

    // Decodes node `n` (cached). EIO when it does not decode or lies past the tree's end.
    Result<const Node*> node(std::uint32_t n);
    // Whether node `n` is marked used in the map.
    Result<bool> nodeInUse(std::uint32_t n);

    // Rebuilds the tree around its leaf chain after an interrupted change: the leaves from the header's
    // first leaf along their forward links are taken as the tree's records (empty leaves dropped), their
    // back links, a fresh index above them, the header's root, depth, leaves and counts, and the map
    // (the header node, the map nodes and the tree's nodes) are written anew. Changes keep that chain
    // whole and in order at every write, so it is what survives a stop anywhere. EIO when the chain is
    // not one (a node that is no leaf, keys out of order, a cycle), or there are no free nodes for the
    // index; the leaves are then as they were.
    Result<void> rebuild();

private:
    BTree(BTreeStore& store, KeyCompare compare);
    struct Change;
    Result<Change> descend(std::uint32_t nodeNumber, std::uint8_t height, std::span<const std::uint8_t> key,
        const std::function<Result<void>(Node&)>& leafOp, bool merging, int depthGuard);
    Result<Node*> load(std::uint32_t n);
    Result<void> store(std::uint32_t n, const Node& node);
    Result<void> writeHeader();
    Result<std::uint32_t> allocateNode();
    // Frees are held back until the change's header is written (finish): until then the header or an
    // index may still name the node.
    Result<void> freeNode(std::uint32_t n);
    Result<void> finish();
    Result<void> unlink(const Node& node);
    Result<std::size_t> childIndex(const Node& node, std::span<const std::uint8_t> key);
    Result<std::uint32_t> childOf(const Node& node, std::size_t index);
    Bytes indexRecord(std::span<const std::uint8_t> firstRecord, std::uint32_t child) const;
    Bytes keyOf(std::span<const std::uint8_t> record) const;
    Result<std::uint32_t> splitNode(std::uint32_t n, Node& node, Bytes& siblingKey);
    Result<void> mergeChildren(Node& parent, std::size_t left);
    Result<void> collapseRoot();
    Result<void> raiseRoot(const Change& change);
    // The map: each map record's bits, with the node and record it lives in.
    struct MapSegment {
        std::uint32_t node = 0;
        std::uint32_t firstBit = 0;
        std::uint32_t bits = 0;
    };
    Result<void> loadMap();
    Result<bool> bit(std::uint32_t n);
    Result<void> setBit(std::uint32_t n, bool used);
    Result<void> growMap(std::uint32_t totalNodes);

    BTreeStore& m_store;
    KeyCompare m_compare;
    BTreeHeader m_header;
    std::map<std::uint32_t, Node> m_cache;
    std::vector<MapSegment> m_map;
    std::vector<std::uint32_t> m_pendingFrees;
};

} // namespace qsx::hfs
