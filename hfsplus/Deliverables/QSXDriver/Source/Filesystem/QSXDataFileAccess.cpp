// The catalog walk by path on raw media.
#include "QSXDataFileAccess.h"

#include "QSXDriverConstants.h"

#include "platform/hfs/HfsUnicode.h"
#include "platform/kernel/iokit/IOMemoryDescriptor.h"
#include "platform/kernel/libkern/Memory.h"

#include <string_view>

// Finds a file or folder by path on an HFS+ volume by reading the media directly, and keeps a copy
// of its catalog record. instance builds the object and init does the work: it locates the volume
// header, converts the fields needed to host order, then walks the catalog tree one path component
// at a time. Node reads go through readForkBytes, which maps fork bytes to volume bytes by the
// header's extents and, for the catalog, by the extents-overflow tree. The getters answer from the
// stored record and give zero or null until the lookup has succeeded.
OSDefineMetaClassAndStructors(com_tessarilQSX_DataFileAccess, com_tessarilQSX_MediaDriverDirectIO);

namespace {

constexpr UInt16 kSeparator = '/';

// The parent ID sits at byte 2, after the 16-bit key length. It is loaded without a swap, so both
// keys must already be in host order.
int compareParents(const void* left, const void* right)
{
    const auto l = QSXLoad<UInt32>(static_cast<const UInt8*>(left) + 2);
    const auto r = QSXLoad<UInt32>(static_cast<const UInt8*>(right) + 2);
    return l < r ? -1 : (l > r ? 1 : 0);
}

// The key's name as units of its own (the key's units may sit at an odd address inside a node copy).
std::u16string_view nameOf(const void* key, char16_t (&units)[kQSXMaxNameUnits])
{
    const auto* bytes = static_cast<const UInt8*>(key);
    UInt16 length = QSXLoad<UInt16>(bytes + 6);
    // The clamp keeps the copy inside `units`. The returned view points into that array, so the
    // array must outlive it.
    if (length > kQSXMaxNameUnits)
        length = kQSXMaxNameUnits;
    std::memcpy(units, bytes + 8, 2 * length);
    return { units, length };
}

// A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143 is
// 4096 and the size is refused.
bool validBlockSize(UInt32 size) { return size >= 512 && (size & (size - 1)) == 0; }
bool validNodeSize(UInt32 size) { return size >= kQSXMinNodeSize && size <= kQSXMaxNodeSize && (size & (size - 1)) == 0; }

// A node-sized, page-aligned buffer that the media reads go into.
struct NodeBuffer {
    // Owned by this struct and null when the allocation failed; bytes() then gives null too, which
    // is what users test before reading.
    IOBufferMemoryDescriptor* descriptor = nullptr;
    explicit NodeBuffer(UInt32 size) : descriptor(IOBufferMemoryDescriptor::withCapacity(size, kIODirectionIn)) { }
    ~NodeBuffer()
    {
        if (descriptor)
            descriptor->release();
    }
    // A copy would release the same descriptor a second time.
    NodeBuffer(const NodeBuffer&) = delete;
    NodeBuffer& operator=(const NodeBuffer&) = delete;
    UInt8* bytes() const { return descriptor ? static_cast<UInt8*>(descriptor->getBytesNoCopy()) : nullptr; }
};

// Converts the logical size, the block total and the extents; other bytes of the fork stay as on
// disk. Run it once per fork, since a second pass on a little-endian host would swap the values
// back.
void swapForkInPlace(UInt8* fork)
{
    QSXStore<UInt64>(fork, QSXReadBig64(fork));
    QSXStore<UInt32>(fork + kQSXForkTotalBlocksOffset, QSXReadBig32(fork + kQSXForkTotalBlocksOffset));
    for (UInt32 k = 0; k < 2 * kQSXExtentsPerRecord; ++k) {
        UInt8* field = fork + kQSXForkExtentsOffset + 4 * k;
        QSXStore<UInt32>(field, QSXReadBig32(field));
    }
}

int compareCatalogKeys(bool caseFolding, const void* left, const void* right)
{
    // Names are compared only under the same parent, so a folder's entries lie together in key
    // order.
    if (int order = compareParents(left, right))
        return order;
    char16_t l[kQSXMaxNameUnits];
    char16_t r[kQSXMaxNameUnits];
    return qsx::hfs::compareCatalogNames(caseFolding, nameOf(left, l), nameOf(right, r));
}

} // namespace

int CaseSensitiveCatalogKeyCompare(const void* left, const void* right)
{
    return compareCatalogKeys(false, left, right);
}

int CompareExtendedCatalogKeys(const void* left, const void* right)
{
    return compareCatalogKeys(true, left, right);
}

// On success the caller holds a reference and must release it. On failure the half-built object is
// released here, null is returned, and the reason goes to `result` if one was given.
com_tessarilQSX_DataFileAccess* com_tessarilQSX_DataFileAccess::instance(IOMedia* media, const UInt16* path,
    UInt32 pathLength, UInt16 wantedType, UInt32 startFolder, IOReturn* result)
{
    com_tessarilQSX_DataFileAccess* object = nullptr;
    IOReturn status = kIOReturnBadArgument;
    if (media && path) {
        object = OSTypeAlloc(com_tessarilQSX_DataFileAccess);
        status = object ? object->init(media, path, pathLength, wantedType, startFolder) : kIOReturnNoMemory;
        if (status != kIOReturnSuccess && object) {
            object->release();
            object = nullptr;
        }
    }
    if (result)
        *result = status;
    return object;
}

IOReturn com_tessarilQSX_DataFileAccess::init(IOMedia* aMedia, const UInt16* aPath, UInt32 aPathLength,
    UInt16 aWantedType, UInt32 aStartFolder)
{
    if (IOReturn status = com_tessarilQSX_MediaDriverDirectIO::init(aMedia))
        return status;
    // The length is in bytes and includes a closing zero unit, so "/a" comes as 6. That zero is
    // what ends the counting loop below.
    if (!aPath || aPathLength == 0 || (aPathLength & 1) || aPath[aPathLength / 2 - 1] != 0)
        return kIOReturnBadArgument;
    startFolder = aStartFolder;
    if (aWantedType != kQSXFolderRecord && aWantedType != kQSXFileRecord)
        return kIOReturnBadArgument;
    wantedType = aWantedType;
    // The path ends at its first zero unit, which may come before the end of the buffer passed in.
    UInt32 used = 0;
    while (aPath[used] != 0)
        ++used;
    // The lookup reads the path from this copy.
    pathLength = 2 * (used + 1);
    // `pathLength` was set to the size of this copy beforehand, because free() hands the same
    // number to IOFree.
    path = static_cast<UInt16*>(IOMalloc(pathLength));
    volumeHeader = static_cast<UInt8*>(IOMallocAligned(kQSXVolumeHeaderSize, PAGE_SIZE));
    catalogRecord = static_cast<UInt8*>(IOMallocZero(kQSXCatalogRecordSize));
    // Whatever was allocated stays in its member, and free() returns it when instance releases the
    // object.
    if (!path || !volumeHeader || !catalogRecord)
        return kIOReturnNoMemory;
    std::memcpy(path, aPath, pathLength);

    // An HFS wrapper carries the HFS+ volume inside its own allocation blocks.
    if (IOReturn status = readVolumeBytes(kQSXVolumeHeaderOffset, volumeHeader, kQSXVolumeHeaderSize))
        return status;
    UInt16 signature = QSXReadBig16(volumeHeader);
    // The first block offset counts 512-byte sectors, the embedded start counts wrapper blocks.
    // With first block 16, start 2 and block size 4096 the volume begins at 16 * 512 + 2 * 4096 =
    // 16384. Widening to 64 bits first keeps the product from overflowing.
    if (signature == kQSXHfsWrapperSignature) {
        embeddedOffset = static_cast<UInt64>(QSXReadBig16(volumeHeader + kQSXWrapperFirstBlockOffset)) * 512
            + static_cast<UInt64>(QSXReadBig16(volumeHeader + kQSXWrapperEmbedStartOffset))
                * QSXReadBig32(volumeHeader + kQSXWrapperBlockSizeOffset);
        // From here on the signature checked is that of the embedded volume.
        signature = QSXReadBig16(volumeHeader + kQSXWrapperEmbedSignatureOffset);
    }
    if (signature != kQSXHfsPlusSignature && signature != kQSXHfsxSignature) {
        embeddedOffset = 0;
        return kIOReturnUnsupported;
    }
    // readVolumeBytes adds `embeddedOffset`, so for a wrapped volume the same call now fetches the
    // inner header. Without a wrapper it reads the same place again.
    if (IOReturn status = readVolumeBytes(kQSXVolumeHeaderOffset, volumeHeader, kQSXVolumeHeaderSize))
        return status;
    // Stored back in host order because the choice of key order during the lookup loads the
    // signature without swapping.
    QSXStore<UInt16>(volumeHeader, QSXReadBig16(volumeHeader));
    blockSize = QSXReadBig32(volumeHeader + kQSXHeaderBlockSizeOffset);
    QSXStore<UInt32>(volumeHeader + kQSXHeaderBlockSizeOffset, blockSize);
    // Every address below divides by the block size: a damaged header must not reach that.
    if (!validBlockSize(blockSize)) {
        // Zero marks the header as unusable: the address calculation and the lookup both refuse to
        // work with it.
        blockSize = 0;
        return kIOReturnUnsupported;
    }
    // These swaps must come before the lookup, whose address calculation loads fork fields in host
    // order.
    swapForkInPlace(volumeHeader + kQSXAllocationForkOffset);
    swapForkInPlace(volumeHeader + kQSXExtentsForkOffset);
    swapForkInPlace(volumeHeader + kQSXCatalogForkOffset);

    if (IOReturn status = findHFSPlusFileViaSearchKey())
        return status;
    return sourceFileFound();
}

// Offsets count from the start of the HFS+ volume, and the wrapper's share is added here. The
// descriptor only describes `into`, so the buffer must stay valid until the read returns.
IOReturn com_tessarilQSX_DataFileAccess::readVolumeBytes(UInt64 volumeOffset, void* into, UInt32 length)
{
    IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(into, length, kIODirectionIn);
    if (!descriptor)
        return kIOReturnNoMemory;
    UInt64 actual = 0;
    IOReturn status = read(nullptr, embeddedOffset + volumeOffset, descriptor, nullptr, &actual);
    descriptor->release();
    return status;
}

// Returns 0 when no address is found. With 4096-byte blocks and extents (100, 1) and (500, 4),
// file byte 10000 is block 2, byte 1808. Extent one covers block 0, so block 2 is the second of
// extent two: 501 * 4096 + 1808 = 2053904, with 3 * 4096 - 1808 = 10480 bytes contiguous from
// there.
UInt64 com_tessarilQSX_DataFileAccess::calculateCatalogNodeAddressInBytes(UInt32 forkOffset, UInt64 fileByte,
    UInt64* contiguousBytes)
{
    if (!volumeHeader || blockSize == 0)
        return 0;
    const UInt8* fork = volumeHeader + forkOffset;
    const UInt64 block64 = fileByte / blockSize;
    const UInt32 within = static_cast<UInt32>(fileByte % blockSize);
    // Tested in 64 bits, before the block number is narrowed, so the cast below loses nothing.
    if (block64 >= QSXLoad<UInt32>(fork + kQSXForkTotalBlocksOffset))
        return 0;
    const auto block = static_cast<UInt32>(block64);
    UInt32 descriptors[2 * kQSXExtentsPerRecord];
    std::memcpy(descriptors, fork + kQSXForkExtentsOffset, sizeof descriptors);
    UInt64 earlier = 0;
    // The first pass searches the extents in the volume header, the second those of one overflow
    // record. Reading the overflow tree comes back to this method for the extents fork, which gets
    // no second pass, so the recursion ends there.
    for (int pass = 0; pass < 2; ++pass) {
        for (UInt32 k = 0; k < kQSXExtentsPerRecord; ++k) {
            const UInt32 start = descriptors[2 * k];
            const UInt32 count = descriptors[2 * k + 1];
            // Testing `block >= earlier` first keeps the unsigned subtraction from wrapping.
            if (block >= earlier && block - earlier < count) {
                const UInt64 physical = static_cast<UInt64>(start) + (block - earlier);
                if (contiguousBytes)
                    *contiguousBytes = (earlier + count - block) * blockSize - within;
                return physical * blockSize + within;
            }
            earlier += count;
        }
        // Only the catalog file's blocks are looked for in the extents-overflow tree.
        if (pass > 0 || forkOffset != kQSXCatalogForkOffset || readExtentsTreeHeader() != kIOReturnSuccess)
            return 0;
        NodeBuffer leaf(extentsNodeSize);
        if (!leaf.bytes())
            return 0;
        // The wanted block serves as start block, so the search settles on the last catalog record
        // that starts at or before it.
        const QSXExtentKey key { 10, kQSXDataFork, kQSXCatalogFileID, block };
        UInt32 recordStart = 0;
        if (descendExtentsTree(key, leaf.bytes()) != kIOReturnSuccess
            || QSXExtentsLeafFindCovering(leaf.bytes(), extentsNodeSize, key, &recordStart, descriptors) != kIOReturnSuccess)
            return 0;
        // The second pass counts from the file block where the record begins. If its extents do
        // not reach the wanted block, the result is 0.
        earlier = recordStart;
    }
    return 0;
}

IOReturn com_tessarilQSX_DataFileAccess::readForkBytes(UInt32 forkOffset, UInt64 fileByte, UInt8* into, UInt32 length)
{
    // A node is read by its bytes' places, so a node larger than a block, or one whose blocks two
    // extents hold, is read whole, and a block larger than a node yields the node inside it.
    UInt32 done = 0;
    while (done < length) {
        UInt64 contiguous = 0;
        const UInt64 address = calculateCatalogNodeAddressInBytes(forkOffset, fileByte + done, &contiguous);
        if (address == 0 || contiguous == 0)
            return kIOReturnInternalError;
        // Limited to what one extent holds: an 8192-byte node split evenly over two extents takes
        // two reads of 4096. After a failure `into` may be partly filled.
        const UInt32 piece = static_cast<UInt32>(contiguous < length - done ? contiguous : length - done);
        if (IOReturn status = readVolumeBytes(address, into + done, piece))
            return status;
        done += piece;
    }
    return kIOReturnSuccess;
}

IOReturn com_tessarilQSX_DataFileAccess::readExtentsTreeHeader()
{
    // A nonzero node size means that the header has been read and checked already.
    if (extentsNodeSize)
        return kIOReturnSuccess;
    NodeBuffer header(kQSXMinNodeSize);
    if (!header.bytes())
        return kIOReturnNoMemory;
    if (IOReturn status = readForkBytes(kQSXExtentsForkOffset, 0, header.bytes(), kQSXMinNodeSize))
        return status;
    const UInt32 size = QSXReadBig16(header.bytes() + kQSXHeaderNodeSizeOffset);
    if (header.bytes()[kQSXNodeKindOffset] != kQSXHeaderNode || !validNodeSize(size))
        return kIOReturnInternalError;
    extentsRootNode = QSXReadBig32(header.bytes() + kQSXHeaderRootNodeOffset);
    // Set after the checks and the root node, so a failed attempt leaves it at 0 and the next call
    // reads the header again.
    extentsNodeSize = size;
    return kIOReturnSuccess;
}

// `leaf` must hold `extentsNodeSize` bytes, so the caller reads the tree header first to size it.
// The buffer is reused at each level and ends up with the node where the descent stopped.
IOReturn com_tessarilQSX_DataFileAccess::descendExtentsTree(const QSXExtentKey& key, UInt8* leaf)
{
    if (IOReturn status = readExtentsTreeHeader())
        return status;
    if (extentsRootNode == 0)
        return kIOReturnNotFound;
    UInt32 node = extentsRootNode;
    // The depth limit ends the descent even if damaged child pointers form a loop.
    for (UInt32 level = 0; level < kQSXMaxTreeDepth; ++level) {
        if (IOReturn status = readForkBytes(kQSXExtentsForkOffset, static_cast<UInt64>(node) * extentsNodeSize, leaf, extentsNodeSize))
            return status;
        // Anything but an index node ends the descent; a node that is no leaf either is refused by
        // the leaf scan that follows.
        if (leaf[kQSXNodeKindOffset] != kQSXIndexNode)
            return kIOReturnSuccess;
        if (IOReturn status = QSXExtentsIndexScan(leaf, extentsNodeSize, key, kIOReturnInternalError, &node))
            return status;
    }
    return kIOReturnInternalError;
}

IOReturn com_tessarilQSX_DataFileAccess::findHFSPlusFileViaSearchKey()
{
    if (!volumeHeader || blockSize == 0)
        return kIOReturnInternalError;
    if (!path || pathLength == 0 || path[0] == 0)
        return kIOReturnBadArgument;

    // The header record lies in the node's first bytes, whatever the node size.
    UInt32 rootNode = 0;
    {
        NodeBuffer header(kQSXMinNodeSize);
        if (!header.bytes())
            return kIOReturnNoMemory;
        if (IOReturn status = readForkBytes(kQSXCatalogForkOffset, 0, header.bytes(), kQSXMinNodeSize))
            return status;
        const UInt8* h = header.bytes();
        if (h[kQSXNodeKindOffset] != kQSXHeaderNode)
            return kIOReturnInternalError;
        rootNode = QSXReadBig32(h + kQSXHeaderRootNodeOffset);
        const UInt32 size = QSXReadBig16(h + kQSXHeaderNodeSizeOffset);
        if (!validNodeSize(size))
            return kIOReturnInternalError;
        nodeSize = static_cast<UInt16>(size);
        // An 'H+' volume always orders names case-insensitively and keeps the compare type only as a
        // reserved field; only an 'HX' volume chooses its order there.
        const UInt8 compareType = h[kQSXHeaderKeyCompareOffset];
        // The signature is compared in host order, as init stored it.
        if (QSXLoad<UInt16>(volumeHeader) == kQSXHfsPlusSignature || compareType == kQSXKeyCompareFolding)
            keyCompare = CompareExtendedCatalogKeys;
        else if (compareType == kQSXKeyCompareBinary)
            keyCompare = CaseSensitiveCatalogKeyCompare;
        else
            return kIOReturnUnsupported;
    }
    // Root node 0 means that the tree is empty.
    if (rootNode == 0)
        return kIOReturnNotFound;

    NodeBuffer node(nodeSize);
    if (!node.bytes())
        return kIOReturnNoMemory;
    // Units of text, without the closing zero.
    const UInt32 units = pathLength / 2 - 1;
    UInt32 position = 0;
    // Leading, doubled and trailing separators are all dropped, so "//a//b/" is walked as "a",
    // then "b". A path of separators alone names nothing and is refused.
    auto skipSeparators = [&] {
        while (position < units && path[position] == kSeparator)
            ++position;
    };
    skipSeparators();
    if (position == units)
        return kIOReturnBadArgument;

    UInt32 parent = startFolder;
    while (position < units) {
        const UInt32 begin = position;
        while (position < units && path[position] != kSeparator)
            ++position;
        const UInt32 length = position - begin;
        // Skipping before the test below lets "b" in "a/b/" still count as the last component.
        skipSeparators();
        const bool last = position == units;
        // Components before the last must be folders; a file of that name there gives not found.
        const UInt16 wanted = last ? wantedType : kQSXFolderRecord;

        QSXCatalogKey search;
        if (IOReturn status = QSXMakeCatalogKey(parent, path + begin, length, &search))
            return status;
        UInt32 current = rootNode;
        bool leaf = false;
        // Starts again at the root for each component, with the parent ID found so far in the key.
        // The limit also stops a loop of damaged index nodes.
        for (UInt32 level = 0; level < kQSXMaxTreeDepth && !leaf; ++level) {
            if (IOReturn status = readForkBytes(kQSXCatalogForkOffset, static_cast<UInt64>(current) * nodeSize, node.bytes(), nodeSize))
                return status;
            if (node.bytes()[kQSXNodeKindOffset] != kQSXIndexNode)
                leaf = true;
            else if (IOReturn status = QSXCatalogIndexScan(node.bytes(), nodeSize, search, keyCompare, kIOReturnNotFound, &current))
                return status;
        }
        if (!leaf)
            return kIOReturnInternalError;
        // Passed on as the smallest body accepted, which keeps the copy into `catalogRecord`
        // inside the node's record area.
        const UInt32 minimum = wanted == kQSXFileRecord ? kQSXCatalogRecordSize : kQSXFolderRecordSize;
        UInt32 body = 0;
        if (IOReturn status = QSXCatalogLeafFind(node.bytes(), nodeSize, search, keyCompare, wanted, minimum, &body))
            return status;
        // Points into the node buffer, which the next component's reads overwrite, so the ID or
        // the record is copied out first.
        const UInt8* record = node.bytes() + body;
        if (!last) {
            parent = QSXReadBig32(record + kQSXRecordIDOffset);
            continue;
        }
        // A folder record is shorter than a file record, so the rest of the copy is left zero.
        std::memset(catalogRecord, 0, kQSXCatalogRecordSize);
        std::memcpy(catalogRecord, record, minimum);
        // Only the fields converted here may be loaded in host order; the rest of the copy stays
        // big-endian.
        QSXStore<UInt16>(catalogRecord, QSXReadBig16(record));
        QSXStore<UInt32>(catalogRecord + kQSXRecordIDOffset, QSXReadBig32(record + kQSXRecordIDOffset));
        if (wanted == kQSXFileRecord) {
            QSXStore<UInt64>(catalogRecord + kQSXDataForkLogicalSizeOffset, QSXReadBig64(record + kQSXDataForkLogicalSizeOffset));
            QSXStore<UInt32>(catalogRecord + kQSXDataForkTotalBlocksOffset, QSXReadBig32(record + kQSXDataForkTotalBlocksOffset));
            for (UInt32 k = 0; k < 2 * kQSXExtentsPerRecord; ++k) {
                const UInt32 at = kQSXDataForkExtentsOffset + 4 * k;
                QSXStore<UInt32>(catalogRecord + at, QSXReadBig32(record + at));
            }
        }
        // Set last, since the getters take it as leave to read the record.
        haveRecord = true;
    }
    return kIOReturnSuccess;
}

// A folder, or a lookup that has not succeeded, gives 0 blocks.
UInt32 com_tessarilQSX_DataFileAccess::dataForkBlocksToFind()
{
    if (!haveRecord || getRecordType() != kQSXFileRecord)
        return 0;
    return QSXLoad<UInt32>(catalogRecord + kQSXDataForkTotalBlocksOffset);
}

// init calls this once the record is in place and returns its code as its own, so a failure from
// here would make instance drop the object.
IOReturn com_tessarilQSX_DataFileAccess::sourceFileFound() { return kIOReturnSuccess; }

UInt16 com_tessarilQSX_DataFileAccess::getRecordType() const { return haveRecord ? QSXLoad<UInt16>(catalogRecord) : 0; }
UInt32 com_tessarilQSX_DataFileAccess::getFolderID() const
{
    return haveRecord ? QSXLoad<UInt32>(catalogRecord + kQSXRecordIDOffset) : 0;
}
// File and folder records keep their ID at the same offset, so one getter serves both.
UInt32 com_tessarilQSX_DataFileAccess::getFileID() const { return getFolderID(); }
UInt64 com_tessarilQSX_DataFileAccess::getDataForkLogicalSize() const
{
    return haveRecord ? QSXLoad<UInt64>(catalogRecord + kQSXDataForkLogicalSizeOffset) : 0;
}
// Points into the object's own record, so it is valid only as long as the object lives.
const QSXExtentDescriptor* com_tessarilQSX_DataFileAccess::getDataForkExtents() const
{
    return haveRecord ? reinterpret_cast<const QSXExtentDescriptor*>(catalogRecord + kQSXDataForkExtentsOffset) : nullptr;
}

// Also runs after an init that stopped early, hence the null tests. The base class's free comes
// last because it disposes of the object itself.
void com_tessarilQSX_DataFileAccess::free()
{
    if (path)
        IOFree(path, pathLength);
    if (volumeHeader)
        IOFreeAligned(volumeHeader, kQSXVolumeHeaderSize);
    if (catalogRecord)
        IOFree(catalogRecord, kQSXCatalogRecordSize);
    path = nullptr;
    volumeHeader = nullptr;
    catalogRecord = nullptr;
    haveRecord = false;
    com_tessarilQSX_MediaDriverDirectIO::free();
}
