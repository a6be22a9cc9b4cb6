// The driver's own view of an HFS+ volume on raw media: byte I/O on a partition's media, the catalog
// lookup by path, a file's extents (overflow records included) and transfers through them, checked
// against images the platform's volume code wrote and against the raw image bytes.
#include "QSXBTreeNode.h"
#include "QSXDataFileExtentsAccess.h"
#include "QSXDriverConstants.h"
#include "QSXKernelFixture.h"
#include "QSXHfsFixtures.h"

#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/IOMemoryDescriptor.h"
#include "platform/kernel/iokit/tests/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace qsx::driver::testing;
using qsx::kernel::testing::readImage;
using qsx::kernel::testing::StorageTest;

namespace {

// Callers that check a write take one of these before it and one after, so a stray change anywhere
// in the first `size` bytes shows up.
std::vector<std::uint8_t> readWholeImage(const std::string& path, std::uint64_t size) { return readImage(path, 0, size); }

// A buffer descriptor holding `bytes` (or `length` zeros to read into).
struct Buffer {
    // The Buffer holds the one reference that withCapacity returns and gives it up in the
    // destructor. Transfers are handed the descriptor, so the Buffer has to outlive the call that
    // uses it.
    IOBufferMemoryDescriptor* descriptor;
    // The direction is seen from memory: In means the media fills the buffer, which is why it is
    // the default for the tests that read.
    explicit Buffer(size_t length, IODirection direction = kIODirectionIn)
        : descriptor(IOBufferMemoryDescriptor::withCapacity(length, direction))
    {
    }
    // Out marks the memory as the source of a transfer, as a write needs. The bytes are copied
    // into the descriptor, so the vector may change or go away afterwards.
    explicit Buffer(const std::vector<std::uint8_t>& bytes)
        : Buffer(bytes.size(), kIODirectionOut)
    {
        std::memcpy(descriptor->getBytesNoCopy(), bytes.data(), bytes.size());
    }
    ~Buffer() { descriptor->release(); }
    // Copies out the descriptor's full length, however much a transfer moved, so a short read
    // leaves a tail that fails the comparison.
    std::vector<std::uint8_t> bytes() const
    {
        auto* p = static_cast<std::uint8_t*>(descriptor->getBytesNoCopy());
        return { p, p + descriptor->getLength() };
    }
};

// Gives each test a storage stack in which the driver can match. A test builds an image, may open
// it with the volume code to learn the expected IDs and extents, then calls attach() and passes
// the partition's media to the driver's classes.
class QSXFilesystemTest : public StorageTest {
protected:
    // The personality goes into the catalogue before a test attaches its disk, because matching
    // runs against what is registered by then. The local reference is dropped once it has been
    // handed over.
    void SetUp() override
    {
        StorageTest::SetUp();
        OSDictionary* personality = driverPersonality();
        qsx::kernel::addPersonality(personality);
        personality->release();
    }
    // The clients go before the base class takes the storage stack down. The list is not cleared,
    // since gtest builds a new fixture object for each test.
    void TearDown() override
    {
        for (auto* client : m_clients)
            client->release();
        StorageTest::TearDown();
    }

    // The disk attached under our driver, and its volume's partition media.
    IOMedia* attach(const HfsDisk& disk)
    {
        // Just the image path is set; everything else keeps the configuration's defaults.
        qsx::kernel::DiskImageConfig config;
        config.imagePath = disk.path;
        attachDisk(config);
        return media("disk0s2");
    }

    // Returns a bare service to stand as the client in open and close calls. The fixture keeps the
    // reference until TearDown, so a test must not release it.
    IOService* newClient()
    {
        auto* client = OSTypeAlloc(IOService);
        // EXPECT is used because gtest's ASSERT macros return without a value and so compile only
        // in functions returning void.
        EXPECT_TRUE(client->init());
        m_clients.push_back(client);
        return client;
    }

    // A copy of what a lookup found, so that the access object can be released before the test
    // compares anything. After a failed lookup only the status is set: the numbers stay 0 and
    // extents stays empty.
    struct Lookup {
        IOReturn status = kIOReturnSuccess;
        UInt32 id = 0;
        UInt16 type = 0;
        UInt64 logicalSize = 0;
        UInt32 blocks = 0;
        std::vector<QSXExtentDescriptor> extents;
    };
    // Runs one catalog lookup and copies the result. The folder ID says where the path starts;
    // without it the search begins at the root folder.
    Lookup lookup(IOMedia* media, std::string_view path, UInt16 type, UInt32 startFolder = kQSXRootFolderID)
    {
        // The driver is given a pointer into this vector, so it has to stay alive across the call.
        // The length that goes with it is in bytes, not in UTF-16 units.
        const auto units = utf16Path(path);
        Lookup found;
        auto* access = com_tessarilQSX_DataFileAccess::instance(media, reinterpret_cast<const UInt16*>(units.data()),
            pathBytes(units), type, startFolder, &found.status);
        // Checked on every lookup in this fixture: an object comes back exactly when the status is
        // success. The early return below relies on the pointer, the tests on the status.
        EXPECT_EQ(access != nullptr, found.status == kIOReturnSuccess);
        if (!access)
            return found;
        found.type = access->getRecordType();
        found.id = access->getFileID();
        found.logicalSize = access->getDataForkLogicalSize();
        found.blocks = access->dataForkBlocksToFind();
        // Only a file's record is asked for its extents. It has eight slots, used or not, so a
        // file result always has eight entries and a folder result none.
        if (found.type == kQSXFileRecord)
            found.extents.assign(access->getDataForkExtents(), access->getDataForkExtents() + 8);
        access->release();
        return found;
    }

    // The data file's whole-extent access object; null with the code in *status.
    com_tessarilQSX_DataFileExtentsAccess* extentsAccess(IOMedia* media, std::string_view path, IOReturn* status)
    {
        // The units have to live until instance() returns. The caller owns the object that comes
        // back and releases it.
        const auto units = utf16Path(path);
        return com_tessarilQSX_DataFileExtentsAccess::instance(media, reinterpret_cast<const UInt16*>(units.data()),
            pathBytes(units), kQSXFileRecord, kQSXRootFolderID, true, status);
    }

private:
    // Services made by newClient(), one reference each, released in TearDown.
    std::vector<IOService*> m_clients;
};

// The two parts are joined without a separator, so the folder constant has to end in a slash.
const std::string kKeepvault = std::string(kKeepvaultsFolder) + "keepvault.dmg";

// The volume most tests start from: a file in the root folder and two in nested folders, one with
// a length that is no multiple of 4096 (3 * 4096 + 100 = 12388) and one of 10 bytes.
HfsDiskPlan everydayVolume(bool caseSensitive)
{
    HfsDiskPlan plan;
    plan.caseSensitive = caseSensitive;
    plan.files = {
        { kDataFilePath, numberedBytes(12288, 0xD1) },
        { kKeepvault, numberedBytes(3 * 4096 + 100, 0xE2) },
        { "/Users/Shared/notes.txt", numberedBytes(10, 0xF3) },
    };
    return plan;
}

// ---- Path lookup ----------------------------------------------------------------------------------

TEST_F(QSXFilesystemTest, PathLookupFindsTheRecordTheVolumeHolds)
{
    const HfsDisk disk = makeHfsDisk(imagePath("disk.img"), everydayVolume(false));
    OpenVolume volume = openVolume(disk);
    ASSERT_TRUE(volume.volume);
    // Resolved ahead of the table, which uses this ID as the starting folder: "keepvault.dmg" is
    // found from here, while the root's data file is not.
    const UInt32 keepvaults = resolveID(*volume.volume, "/Library/Application Support/Tessaril/Quiescor/Keepvaults");
    IOMedia* partition = attach(disk);
    ASSERT_NE(partition, nullptr);

    // A name of 256 units, one more than the 255 that HFS+ allows. The slash is not part of the
    // name.
    const std::string tooLong = "/" + std::string(256, 'a');
    // One request and its outcome. Rows that expect a failure leave sameAs empty, and the loop
    // moves on before it would resolve it.
    struct Case {
        std::string path;
        UInt16 type;
        UInt32 startFolder;
        IOReturn expected;
        std::string sameAs; // the item the record must be, resolved by the volume code
    } cases[] = {
        { "/.qsxdata.dat", kQSXFileRecord, 2, kIOReturnSuccess, "/.qsxdata.dat" },
        { "//.qsxdata.dat", kQSXFileRecord, 2, kIOReturnSuccess, "/.qsxdata.dat" },
        { ".qsxdata.dat", kQSXFileRecord, 2, kIOReturnSuccess, "/.qsxdata.dat" },
        { "/.qsxdata.dat//", kQSXFileRecord, 2, kIOReturnSuccess, "/.qsxdata.dat" },
        { "/.QSXDATA.DAT", kQSXFileRecord, 2, kIOReturnSuccess, "/.qsxdata.dat" },
        { kKeepvaultsFolder, kQSXFolderRecord, 2, kIOReturnSuccess, "/Library/Application Support/Tessaril/Quiescor/Keepvaults" },
        { kKeepvault, kQSXFileRecord, 2, kIOReturnSuccess, kKeepvault },
        { "keepvault.dmg", kQSXFileRecord, keepvaults, kIOReturnSuccess, kKeepvault },
        { "/Users/Shared/notes.txt", kQSXFileRecord, 2, kIOReturnSuccess, "/Users/Shared/notes.txt" },
        { "/", kQSXFileRecord, 2, kIOReturnBadArgument, "" },
        { "///", kQSXFolderRecord, 2, kIOReturnBadArgument, "" },
        { "", kQSXFileRecord, 2, kIOReturnBadArgument, "" },
        { tooLong, kQSXFileRecord, 2, kIOReturnBadArgument, "" },
        { "/.qsxdata.dat/x", kQSXFileRecord, 2, kIOReturnNotFound, "" },   // a file as a folder on the way
        { "/Library", kQSXFileRecord, 2, kIOReturnNotFound, "" },          // a folder where a file is wanted
        { "/.qsxdata.dat", kQSXFolderRecord, 2, kIOReturnNotFound, "" },   // and the other way round
        { "/missing.dat", kQSXFileRecord, 2, kIOReturnNotFound, "" },
        { "/.qsxdata.dat", kQSXFileRecord, keepvaults, kIOReturnNotFound, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Lookup found = lookup(partition, c.path, c.type, c.startFolder);
        // A wrong status ends the test here, because the checks below would compare fields that a
        // failed lookup never filled.
        ASSERT_EQ(found.status, c.expected);
        if (c.expected != kIOReturnSuccess)
            continue;
        // The expected values come from the volume code reading the same image, so no ID or block
        // number is written into the test.
        auto attributes = volume->resolve(c.sameAs);
        ASSERT_TRUE(attributes.ok());
        EXPECT_EQ(found.id, attributes->id);
        EXPECT_EQ(found.type, c.type);
        // A folder's Lookup has an empty extents vector, so indexing it below would run past its
        // end.
        if (c.type != kQSXFileRecord)
            continue;
        EXPECT_EQ(found.logicalSize, attributes->size);
        auto extents = volume->extents(attributes->id);
        ASSERT_TRUE(extents.ok());
        UInt32 blocks = 0;
        // The volume code lists just the extents in use, while the record has eight slots. For a
        // file in one extent, slot 0 is compared with it and slots 1 to 7 with {0, 0}.
        for (size_t k = 0; k < 8; ++k) {
            const qsx::hfs::Extent expected = k < extents->size() ? (*extents)[k] : qsx::hfs::Extent {};
            EXPECT_EQ(found.extents[k].startBlock, expected.startBlock) << k;
            EXPECT_EQ(found.extents[k].blockCount, expected.blockCount) << k;
            blocks += expected.blockCount;
        }
        // The sum covers eight extents at most, so it equals the file's block count only while the
        // files here fit in their catalog record.
        EXPECT_EQ(found.blocks, blocks);
    }
}

TEST_F(QSXFilesystemTest, MalformedRequestsAreRefusedBeforeAnyRead)
{
    const HfsDisk disk = makeHfsDisk(imagePath("disk.img"), everydayVolume(false));
    IOMedia* partition = attach(disk);
    ASSERT_NE(partition, nullptr);
    const auto units = utf16Path(kDataFilePath);
    // Points into `units`, which therefore has to stay in scope for the whole loop.
    const auto* path = reinterpret_cast<const UInt16*>(units.data());
    const UInt32 bytes = pathBytes(units);
    // Two units, 4 bytes, with no zero unit among them. The length is even and the pointer valid,
    // so the missing terminator is the one thing wrong with the request.
    const UInt16 unterminated[] = { '/', 'a' };
    // Each row spoils one argument and keeps the others good, so a refusal can be laid to that
    // argument. A length of bytes - 1 is odd because every unit takes two bytes.
    struct Case {
        const char* what;
        IOMedia* media;
        const UInt16* path;
        UInt32 length;
        UInt16 type;
    } cases[] = {
        { "no media", nullptr, path, bytes, kQSXFileRecord },
        { "no path", partition, nullptr, bytes, kQSXFileRecord },
        { "odd length", partition, path, bytes - 1, kQSXFileRecord },
        { "no terminator within the length", partition, unterminated, sizeof unterminated, kQSXFileRecord },
        { "empty length", partition, path, 0, kQSXFileRecord },
        { "record type 0", partition, path, bytes, 0 },
        { "record type 3", partition, path, bytes, 3 },
    };
    for (const auto& c : cases) {
        // Starts as success, so the check below passes only if the call stored its own code on
        // refusing.
        IOReturn status = kIOReturnSuccess;
        auto* access = com_tessarilQSX_DataFileAccess::instance(c.media, c.path, c.length, c.type, kQSXRootFolderID, &status);
        EXPECT_EQ(access, nullptr) << c.what;
        EXPECT_EQ(status, kIOReturnBadArgument) << c.what;
    }
}

// Name order per volume kind. An 'H+' volume folds case whatever its catalog's compare type says
// (the field is reserved there); an 'HX' volume orders by it and refuses an order it does not know.
struct CompareCase {
    // Becomes the end of the test's name, so it has to be unique and made of letters, digits and
    // underscores, as gtest demands.
    const char* name;
    bool caseSensitive;
    std::optional<std::uint8_t> compareType; // written over the catalog's compare type first
    const char* path;
    IOReturn expected;
};

// Joins the disk fixture with the parameter interface, which TEST_P needs to hand each CompareCase
// to the test.
class QSXNameOrderTest : public QSXFilesystemTest, public ::testing::WithParamInterface<CompareCase> { };

TEST_P(QSXNameOrderTest, FollowsTheVolumesOrder)
{
    const CompareCase& c = GetParam();
    const HfsDisk disk = makeHfsDisk(imagePath("disk.img"), everydayVolume(c.caseSensitive));
    // The offset counts from the start of the catalog file because its header node comes first.
    // The byte is changed before the disk is attached, so the driver never meets the old value.
    if (c.compareType)
        patchImage(disk.path, volumeLayout(disk).catalogStart + kQSXHeaderKeyCompareOffset, { *c.compareType });
    IOMedia* partition = attach(disk);
    ASSERT_NE(partition, nullptr);
    EXPECT_EQ(lookup(partition, c.path, kQSXFileRecord).status, c.expected);
}

// The row with the unsupported type asks for the name in its stored case, so its failure comes
// from the compare type and not from a mismatch of letters. The rows that expect folding ask for
// capitals, which a binary order would miss.
INSTANTIATE_TEST_SUITE_P(Volumes, QSXNameOrderTest,
    ::testing::Values(CompareCase { "FoldingFindsCapitals", false, std::nullopt, "/.QSXDATA.DAT", kIOReturnSuccess },
        CompareCase { "BinaryMissesCapitals", true, std::nullopt, "/.QSXDATA.DAT", kIOReturnNotFound },
        CompareCase { "BinaryFindsTheName", true, std::nullopt, "/.qsxdata.dat", kIOReturnSuccess },
        CompareCase { "HfsPlusWithTypeZeroFolds", false, 0x00, "/.QSXDATA.DAT", kIOReturnSuccess },
        CompareCase { "HfsPlusWithBinaryTypeFolds", false, 0xBC, "/.QSXDATA.DAT", kIOReturnSuccess },
        CompareCase { "HfsxWithFoldingTypeFolds", true, 0xCF, "/.QSXDATA.DAT", kIOReturnSuccess },
        CompareCase { "HfsxWithTypeZeroIsUnsupported", true, 0x00, "/.qsxdata.dat", kIOReturnUnsupported }),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Wrapped volumes and what is no volume ------------------------------------------------------

TEST_F(QSXFilesystemTest, AnEmbeddedVolumeIsReadAtItsOffsetInTheWrapper)
{
    HfsDiskPlan plan = everydayVolume(false);
    plan.wrapper = HfsWrapper::Embedded;
    const HfsDisk disk = makeHfsDisk(imagePath("disk.img"), plan);
    IOMedia* partition = attach(disk);
    ASSERT_NE(partition, nullptr);

    // Starts as an error, so the assertion below holds only if the call reported success. It also
    // guards the pointer, which would be null after a failure.
    IOReturn status = kIOReturnError;
    auto* access = extentsAccess(partition, kDataFilePath, &status);
    ASSERT_EQ(status, kIOReturnSuccess);
    // The wrapper's blocks begin at a 512-byte sector, and the volume begins a number of wrapper
    // blocks further on. The sum is relative to the partition, not to the disk.
    EXPECT_EQ(access->getEmbeddedOffset(), kWrapperFirstSector * 512ull + kWrapperEmbeddedStart * kWrapperBlockSize);
    Buffer buffer(12288);
    EXPECT_EQ(access->readDataFromExtents(nullptr, 0, buffer.descriptor, nullptr, nullptr), kIOReturnSuccess);
    EXPECT_EQ(buffer.bytes(), numberedBytes(12288, 0xD1));
    access->release();
}

TEST_F(QSXFilesystemTest, WhatHoldsNoHfsPlusVolumeIsUnsupported)
{
    // A wrapper without an embedded volume on disk0s2; the EFI partition holds the image's pattern.
    HfsDiskPlan plan;
    plan.wrapper = HfsWrapper::HfsOnly;
    const HfsDisk disk = makeHfsDisk(imagePath("disk.img"), plan);
    IOMedia* wrapperOnly = attach(disk);
    ASSERT_NE(wrapperOnly, nullptr);
    IOMedia* noVolume = media("disk0s1");
    ASSERT_NE(noVolume, nullptr);
    // Both media exist and can be attached to, so what is refused is their content. Lookup's
    // status starts as success, so the code seen here was stored by the driver.
    for (IOMedia* m : { wrapperOnly, noVolume }) {
        const Lookup found = lookup(m, kDataFilePath, kQSXFileRecord);
        EXPECT_EQ(found.status, kIOReturnUnsupported);
    }
}

// ---- A catalog with index levels ----------------------------------------------------------------

TEST_F(QSXFilesystemTest, LookupDescendsThroughIndexLevels)
{
    HfsDiskPlan plan = everydayVolume(false);
    // Small nodes and many files make the tree deep: the fewer records fit a node, the more leaves
    // there are for index nodes to point at.
    plan.catalogNodeSize = 4096;
    plan.catalogFillers = 400;
    const HfsDisk disk = makeHfsDisk(imagePath("disk.img"), plan);
    const VolumeLayout layout = volumeLayout(disk);
    // With a depth of 3 there are two index levels above the leaves. If the fixture packed its
    // records more tightly, the lookups below could succeed without the descent they are meant to
    // cover.
    ASSERT_GE(imageBig16(disk.path, layout.catalogStart + kQSXHeaderTreeDepthOffset), 3) << "the fixture's catalog is too shallow";
    OpenVolume volume = openVolume(disk);
    ASSERT_TRUE(volume.volume);
    // Names and IDs come from the volume code's listing, so the test does not depend on the order
    // in which the IDs were given out.
    auto fillers = volume->list(resolveID(*volume.volume, "/Filler"));
    ASSERT_TRUE(fillers.ok());
    ASSERT_EQ(fillers->size(), 400u);
    IOMedia* partition = attach(disk);
    ASSERT_NE(partition, nullptr);

    // The first and last keys of the tree's leaves and some between them.
    for (size_t i : { size_t(0), size_t(1), size_t(199), size_t(398), size_t(399) }) {
        const std::string path = "/Filler/" + (*fillers)[i].name;
        SCOPED_TRACE(path);
        const Lookup found = lookup(partition, path, kQSXFileRecord);
        ASSERT_EQ(found.status, kIOReturnSuccess);
        EXPECT_EQ(found.id, (*fillers)[i].id);
    }
    // Catalog keys sort by parent ID before name. This file's parent is the root, ID 2, so its key
    // lies ahead of those of the fillers, whose folder has a higher ID.
    EXPECT_EQ(lookup(partition, kDataFilePath, kQSXFileRecord).id, resolveID(*volume.volume, kDataFilePath));
    // A name that is absent must come back as not found after the same descent, not as a fault in
    // the tree.
    EXPECT_EQ(lookup(partition, "/Filler/00400 not there", kQSXFileRecord).status, kIOReturnNotFound);
}

// A catalog file in more than eight extents: its later nodes are found through the overflow tree.
TEST_F(QSXFilesystemTest, CatalogNodesPastEightExtentsAreFoundThroughTheOverflowTree)
{
    // A small disk and fillers with content of their own are meant to leave the catalog in many
    // pieces; the assertion below checks that they did.
    HfsDiskPlan plan;
    plan.diskSize = 4ull << 20;
    plan.catalogNodeSize = 4096;
    plan.catalogFillers = 450;
    plan.catalogFillerBytes = 100;
    plan.files = { { kDataFilePath, numberedBytes(12288, 0xD1) } };
    const HfsDisk disk = makeHfsDisk(imagePath("disk.img"), plan);
    const VolumeLayout layout = volumeLayout(disk);
    // The volume header lies 1024 bytes into the volume, and the catalog's fork starts at byte 272
    // of it. In the fork the total block count is at 12 and the extents start at 16, 8 bytes each,
    // with the count in the second half. For k = 2 the count is read at 272 + 16 + 16 + 4 = 308.
    const std::uint64_t header = layout.volumeStart + 1024;
    std::uint64_t inRecord = 0;
    for (int k = 0; k < 8; ++k)
        inRecord += imageBig32(disk.path, header + 272 + 16 + 8 * k + 4);
    // Blocks beyond the sum of the eight extents can only be described by overflow records.
    // Without them the test would pass and prove nothing about the overflow tree.
    ASSERT_GT(imageBig32(disk.path, header + 272 + 12), inRecord) << "the fixture's catalog fits its eight extents";
    OpenVolume volume = openVolume(disk);
    ASSERT_TRUE(volume.volume);
    auto fillers = volume->list(resolveID(*volume.volume, "/Filler"));
    ASSERT_TRUE(fillers.ok());
    ASSERT_EQ(fillers->size(), 450u);
    IOMedia* partition = attach(disk);
    ASSERT_NE(partition, nullptr);

    // Looks up every filler, since the test does not know which leaf nodes lie past the eighth
    // extent.
    for (const auto& filler : *fillers) {
        const Lookup found = lookup(partition, "/Filler/" + filler.name, kQSXFileRecord);
        ASSERT_EQ(found.status, kIOReturnSuccess) << filler.name;
        ASSERT_EQ(found.id, filler.id) << filler.name;
    }
}

// ---- Extents and transfers through them -----------------------------------------------------------

struct Geometry {
    // Block and node size vary apart from each other, so that a node may span several blocks, fill
    // one or share one with others.
    std::uint32_t blockSize;
    std::uint32_t catalogNodeSize;
};

// The disk fixture again, with a Geometry for each run of the test.
class QSXFileExtentsTest : public QSXFilesystemTest, public ::testing::WithParamInterface<Geometry> { };

// A data file in 14 single-block extents: eight in its catalog record, six in the overflow tree.
constexpr std::uint32_t kFragmentedBlocks = 14;

// The content fills its 14 blocks to the last byte: with 4096-byte blocks it is 57344 bytes. The
// end of the content is therefore also the end of the blocks, which the range checks use.
HfsDiskPlan fragmentedVolume(Geometry geometry)
{
    HfsDiskPlan plan;
    plan.blockSize = geometry.blockSize;
    plan.catalogNodeSize = geometry.catalogNodeSize;
    plan.files = { { kDataFilePath, numberedBytes(kFragmentedBlocks * geometry.blockSize, 0xA5), 12 } };
    return plan;
}

// Takes the file's extents from the volume code first, then holds the driver to them: the
// collected list, single blocks, reads, a write and ranges past the end. The order matters, as the
// write changes the image and later reads are compared with the image rather than with the first
// content.
TEST_P(QSXFileExtentsTest, CollectsEveryExtentAndTransfersByteExact)
{
    const Geometry geometry = GetParam();
    const std::uint32_t bs = geometry.blockSize;
    const HfsDisk disk = makeHfsDisk(imagePath("disk.img"), fragmentedVolume(geometry));
    std::vector<qsx::hfs::Extent> extents;
    {
        OpenVolume volume = openVolume(disk);
        ASSERT_TRUE(volume.volume);
        auto found = volume->extents(resolveID(*volume.volume, kDataFilePath));
        ASSERT_TRUE(found.ok());
        extents = *found;
    }
    // Past eight, the rest must come from the overflow tree. A less fragmented file would leave
    // that path untested.
    ASSERT_GT(extents.size(), 8u);
    IOMedia* partition = attach(disk);
    ASSERT_NE(partition, nullptr);

    IOReturn status = kIOReturnError;
    auto* access = extentsAccess(partition, kDataFilePath, &status);
    ASSERT_EQ(status, kIOReturnSuccess);
    EXPECT_EQ(access->getExtentCount(), extents.size());
    // Stops the test on a wrong total, because everything below indexes file blocks up to this
    // count.
    ASSERT_EQ(access->getBlocksFound(), kFragmentedBlocks);

    // Every file block's physical block, by the manager and by the iterator, and none past the end.
    std::vector<UInt32> physical;
    // Flattens the extents so that the index is the file block: {100, 1}, {205, 2} would give 100,
    // 205, 206.
    for (const auto& e : extents)
        for (UInt32 b = 0; b < e.blockCount; ++b)
            physical.push_back(e.startBlock + b);
    // Borrowed from the access object and not released here, unlike the iterator, which the test
    // created and owns.
    auto* manager = access->getExtentsInfoManager();
    auto* iterator = com_tessarilQSX_ExtentsIterator::instance(access);
    ASSERT_NE(iterator, nullptr);
    for (UInt32 n = 0; n < physical.size(); ++n) {
        EXPECT_EQ(manager->getNthAllocationBlock(n), physical[n]) << n;
        EXPECT_EQ(iterator->getNextAllocationBlock(), physical[n]) << n;
    }
    // The two report the end differently: the manager with 0xFFFFFFFF, the iterator with 0. Zero
    // cannot be a file's block, since block 0 holds the volume header.
    EXPECT_EQ(manager->getNthAllocationBlock(kFragmentedBlocks), 0xFFFFFFFFu);
    EXPECT_EQ(iterator->getNextAllocationBlock(), 0u);
    iterator->release();

    // The whole file, and a range from inside the record's last extent into the overflow extents.
    const auto content = numberedBytes(kFragmentedBlocks * bs, 0xA5);
    {
        Buffer whole(content.size());
        UInt64 actual = 0;
        ASSERT_EQ(access->readDataFromExtents(nullptr, 0, whole.descriptor, nullptr, &actual), kIOReturnSuccess);
        EXPECT_EQ(actual, content.size());
        EXPECT_EQ(whole.bytes(), content);
        // With 4096-byte blocks this is 31744 and the length below 9728: the last 1024 bytes of
        // block 7, all of blocks 8 and 9, and 512 bytes of block 10. Both ends fall inside a
        // block, and the read crosses from the record's extents to the overflow ones.
        const UInt64 from = 8 * bs - 1024;
        Buffer across(2 * bs + 1536);
        ASSERT_EQ(access->readDataFromExtents(nullptr, from, across.descriptor, nullptr, nullptr), kIOReturnSuccess);
        EXPECT_EQ(across.bytes(), std::vector<std::uint8_t>(content.begin() + from, content.begin() + from + 2 * bs + 1536));
    }

    // A write across three extents changes exactly those bytes of the image: where the volume code
    // says the file's blocks lie, and nowhere else.
    const UInt64 from = 7 * bs + 512;
    // Two blocks and 512 bytes from 512 bytes into block 7. With 4096-byte blocks that is file
    // bytes 29184 to 37887: the rest of block 7, all of block 8 and the first 1024 bytes of block
    // 9.
    const auto written = numberedBytes(2 * bs + 512, 0x3C);
    // Read before the write and then edited by hand, so it holds what the image should be
    // afterwards.
    auto expected = readWholeImage(disk.path, 32ull << 20);
    // Allocation blocks count from the start of the volume, so any wrapper offset is added to the
    // partition's.
    const std::uint64_t volumeStart = disk.partitionOffset + disk.embeddedOffset;
    for (size_t i = 0; i < written.size(); ++i) {
        const UInt64 fileByte = from + i;
        // Maps a file byte to an image byte. With 4096-byte blocks, i = 0 is file byte 29184, so
        // block 7, byte 512 in it. The widening to 64 bits keeps the product from wrapping at 4
        // GiB.
        expected[volumeStart + physical[fileByte / bs] * UInt64(bs) + fileByte % bs] = written[i];
    }
    {
        Buffer out(written);
        UInt64 actual = 0;
        ASSERT_EQ(access->writeDataToExtents(nullptr, from, out.descriptor, nullptr, &actual), kIOReturnSuccess);
        EXPECT_EQ(actual, written.size());
    }
    EXPECT_TRUE(readWholeImage(disk.path, 32ull << 20) == expected);

    // Single blocks at an extent boundary, and the block the file does not have.
    {
        Buffer block(bs);
        // Block 8 is the first that the overflow tree describes, as each of the eight extents in
        // the record holds one block.
        ASSERT_EQ(access->readAllocationBlock(nullptr, 8, block.descriptor, nullptr, nullptr), kIOReturnSuccess);
        EXPECT_EQ(block.bytes(), readImage(disk.path, volumeStart + physical[8] * UInt64(bs), bs));
        // Blocks count from 0, so 14 is the first index past the end. The buffer has the right
        // size, which leaves the index as the reason.
        EXPECT_EQ(access->readAllocationBlock(nullptr, kFragmentedBlocks, block.descriptor, nullptr, nullptr), kIOReturnBadArgument);
        // The file does have two blocks from here; the refusal is for a buffer longer than the
        // single block that this call transfers.
        Buffer tooLong(2 * bs);
        EXPECT_EQ(access->readAllocationBlock(nullptr, 0, tooLong.descriptor, nullptr, nullptr), kIOReturnBadArgument);
    }

    // Ranges that leave the file's blocks.
    const UInt64 end = UInt64(kFragmentedBlocks) * bs;
    // The last row starts 512 bytes below 2^64, so offset plus length wraps to 0. A check of that
    // sum alone against the end would let it through. The first row shows that the last 512 bytes
    // can still be read.
    struct Range {
        UInt64 offset;
        UInt64 length;
        IOReturn expected;
    } ranges[] = {
        { end - 512, 512, kIOReturnSuccess },
        { end - 512, 513, kIOReturnBadArgument }, // one byte past the last block
        { 0, end + 1, kIOReturnBadArgument },
        { end, 512, kIOReturnBadArgument },
        { ~0ull - 511, 512, kIOReturnBadArgument },
    };
    for (const auto& r : ranges) {
        Buffer buffer(r.length);
        EXPECT_EQ(access->readDataFromExtents(nullptr, r.offset, buffer.descriptor, nullptr, nullptr), r.expected) << r.offset << "+" << r.length;
    }
    // With no buffer the call must return an error rather than reach for the memory.
    EXPECT_EQ(access->readDataFromExtents(nullptr, 0, nullptr, nullptr, nullptr), kIOReturnBadArgument);
    access->release();
}

// Small blocks (manager storage still a page), nodes larger than blocks, and blocks larger than nodes.
INSTANTIATE_TEST_SUITE_P(Geometries, QSXFileExtentsTest,
    ::testing::Values(Geometry { 2048, 8192 }, Geometry { 4096, 4096 }, Geometry { 16384, 4096 }),
    [](const auto& info) { return "Block" + std::to_string(info.param.blockSize) + "Node" + std::to_string(info.param.catalogNodeSize); });

// 64 KiB blocks: the catalog (nodes of 8 KiB inside them) is still read, but the extent store cannot
// keep such a block size in its 16 bits and the file's extents are refused rather than mis-sized.
TEST_F(QSXFilesystemTest, BlocksTooLargeForTheExtentStoreAreRefused)
{
    HfsDiskPlan plan = everydayVolume(false);
    plan.blockSize = 65536;
    const HfsDisk disk = makeHfsDisk(imagePath("disk.img"), plan);
    IOMedia* partition = attach(disk);
    ASSERT_NE(partition, nullptr);
    // The catalog lookup succeeds on the same media, so the refusal that follows belongs to
    // collecting the extents and not to reading the volume.
    EXPECT_EQ(lookup(partition, kDataFilePath, kQSXFileRecord).status, kIOReturnSuccess);
    IOReturn status = kIOReturnSuccess;
    EXPECT_EQ(extentsAccess(partition, kDataFilePath, &status), nullptr);
    EXPECT_EQ(status, kIOReturnUnsupported);
}

// The file's record in the extents-overflow tree, damaged three ways.
TEST_F(QSXFilesystemTest, DamagedOverflowRecordsAreRefused)
{
    const HfsDisk disk = makeHfsDisk(imagePath("disk.img"), fragmentedVolume({ 4096, 8192 }));
    // Needed to recognise the file's record in the overflow tree, whose keys carry the file ID and
    // no name.
    UInt32 fileID = 0;
    {
        OpenVolume volume = openVolume(disk);
        ASSERT_TRUE(volume.volume);
        fileID = resolveID(*volume.volume, kDataFilePath);
    }
    // The tree is one leaf; find the file's record in it by the published layout.
    const VolumeLayout layout = volumeLayout(disk);
    const std::uint32_t nodeSize = imageBig16(disk.path, layout.extentsStart + kQSXHeaderNodeSizeOffset);
    // Node numbers count in whole nodes from the start of the file, and the sum takes the extents
    // file to lie in one piece up to the root.
    const std::uint64_t root = layout.extentsStart + std::uint64_t(imageBig32(disk.path, layout.extentsStart + kQSXHeaderRootNodeOffset)) * nodeSize;
    // A single leaf is both root and leaf. Were the root an index node, its records would hold
    // child pointers and the scan below would misread them.
    ASSERT_EQ(readImage(disk.path, root + kQSXNodeKindOffset, 1)[0], kQSXLeafNode);
    std::uint64_t record = 0;
    // Record offsets are stored backwards from the node's end: in a 4096-byte node, record 0's is
    // at 4094 and record 1's at 4092. In the key, the fork type is at byte 2 (0 for the data fork)
    // and the file ID at byte 4.
    for (std::uint32_t i = 0; i < imageBig16(disk.path, root + kQSXNodeRecordCountOffset); ++i) {
        const std::uint64_t at = root + imageBig16(disk.path, root + nodeSize - 2 * (i + 1));
        if (imageBig32(disk.path, at + 4) == fileID && readImage(disk.path, at + 2, 1)[0] == 0)
            record = at;
    }
    // Zero stands for no match, which is possible because the root node never starts at the
    // beginning of the image.
    ASSERT_NE(record, 0u);
    IOMedia* partition = attach(disk);
    ASSERT_NE(partition, nullptr);

    // Each row overwrites one big-endian 32-bit field. Changing the key's file ID hides the
    // record. Raising the first extent's count from 1 to 2 makes 15 blocks where the catalog says
    // 14. Raising the key's start block from 8 to 9 leaves file block 8 in no extent.
    struct Case {
        const char* what;
        std::uint64_t at;
        std::uint32_t value;
        IOReturn expected;
    } cases[] = {
        { "record missing", record + 4, 0x7FFFFFF0, kIOReturnNotFound },
        { "one block more than the catalog counts", record + 12 + 4, imageBig32(disk.path, record + 12 + 4) + 1, kIOReturnOverrun },
        { "a gap before the record's start", record + 8, imageBig32(disk.path, record + 8) + 1, kIOReturnInternalError },
    };
    for (const auto& c : cases) {
        // Saved and put back after each case, so the damage never adds up. The disk stays attached
        // throughout, which means each new access object has to read the tree from the media
        // again.
        const std::uint32_t original = imageBig32(disk.path, c.at);
        patchBig32(disk.path, c.at, c.value);
        IOReturn status = kIOReturnSuccess;
        auto* access = extentsAccess(partition, kDataFilePath, &status);
        EXPECT_EQ(access, nullptr) << c.what;
        EXPECT_EQ(status, c.expected) << c.what;
        if (access)
            access->release();
        patchBig32(disk.path, c.at, original);
    }
    // With all fields restored the same request succeeds, so the refusals came from the damage
    // alone.
    IOReturn status = kIOReturnError;
    auto* access = extentsAccess(partition, kDataFilePath, &status);
    EXPECT_EQ(status, kIOReturnSuccess);
    if (access)
        access->release();
}

// ---- The extents store ----------------------------------------------------------------------------

TEST(QSXExtentsInfoManager, StorageBlocksArePagesWithRoomForAHundredEntries)
{
    // 6144 is a page and a half and 2048 half a page, so neither is made of whole pages. 61440 is
    // 15 pages, the largest multiple of 4096 that fits in 16 bits; 65536 is one page more.
    struct Case {
        UInt32 bytes;
        IOReturn expected;
    } cases[] = {
        { 2048, kIOReturnBadArgument }, { 4096, kIOReturnSuccess }, { 6144, kIOReturnBadArgument },
        { 61440, kIOReturnSuccess }, { 65536, kIOReturnBadArgument }, { 0, kIOReturnBadArgument },
    };
    for (const auto& c : cases) {
        // Allocated and initialised by hand so that init's own code can be seen. A refused init
        // leaves the object with the caller, who still has to release it.
        auto* manager = OSTypeAlloc(com_tessarilQSX_ExtentsInfoManager);
        EXPECT_EQ(manager->init(c.bytes), c.expected) << c.bytes;
        manager->release();
    }
}

TEST(QSXExtentsInfoManager, KeepsExtentsInOrderAcrossStorageBlocks)
{
    // 168 entries fit a 4096-byte block: 400 extents take three.
    auto* manager = com_tessarilQSX_ExtentsInfoManager::instance(4096);
    ASSERT_NE(manager, nullptr);
    std::vector<UInt32> physical;
    // The start blocks lie 1000 apart and the lengths run 1, 2, 3, so no extent touches the next
    // and each block number names its extent. For i = 4 the extent is {5000, 2}. The 400 extents
    // hold 799 blocks.
    for (UInt32 i = 0; i < 400; ++i) {
        const QSXExtentDescriptor extent { 1000 * (i + 1), i % 3 + 1 };
        ASSERT_EQ(manager->addFileExtentsInfo(&extent, 0), kIOReturnSuccess);
        for (UInt32 b = 0; b < extent.blockCount; ++b)
            physical.push_back(extent.startBlock + b);
    }
    EXPECT_EQ(manager->getExtentTotal(), 400u);
    EXPECT_EQ(manager->getAllocationBlocks(), physical.size());
    // The indexes sit on both sides of the storage block edges: 167 is the last entry of the first
    // block, 168 the first of the second, 336 the first of the third. 399 is the last entry in
    // use.
    for (UInt32 n : { 0u, 167u, 168u, 169u, 335u, 336u, 399u }) {
        const FileExtentsInfo* entry = manager->getNthFileExtentsInfo(n);
        ASSERT_NE(entry, nullptr) << n;
        // The call gets the entry's address and no manager, so the index has to be recoverable
        // from where the entry is stored.
        EXPECT_EQ(com_tessarilQSX_ExtentsInfoManager::getExtentIndex(entry), n);
        EXPECT_EQ(entry->startBlock, 1000 * (n + 1));
    }
    EXPECT_EQ(manager->getNthFileExtentsInfo(400), nullptr);

    // The copy needs storage of its own: the change made to it further down must make the two
    // differ, which it could not if they shared entries.
    auto* copy = com_tessarilQSX_ExtentsInfoManager::instance(manager);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(com_tessarilQSX_ExtentsInfoManager::isEqual(manager, copy));
    auto* iterator = com_tessarilQSX_ExtentsIterator::instance(copy);
    for (UInt32 n = 0; n < physical.size(); ++n) {
        ASSERT_EQ(copy->getNthAllocationBlock(n), physical[n]) << n;
        ASSERT_EQ(iterator->getNextAllocationBlock(), physical[n]) << n;
    }
    EXPECT_EQ(iterator->getNextAllocationBlock(), 0u);
    iterator->release();

    // Changes the very last entry, so the comparison has to reach the third storage block to
    // notice.
    copy->getNthFileExtentsInfo(399)->blockCount += 1;
    EXPECT_FALSE(com_tessarilQSX_ExtentsInfoManager::isEqual(manager, copy));
    copy->reset();
    // After a reset even block 0 is past the end and gives the same answer as any other index out
    // of range.
    EXPECT_EQ(copy->getNthAllocationBlock(0), 0xFFFFFFFFu);
    copy->release();
    manager->release();
}

// ---- Raw media I/O -----------------------------------------------------------------------------------

TEST_F(QSXFilesystemTest, MediaIOGoesThroughOurDriverAtThePartitionsBase)
{
    const HfsDisk disk = makeHfsDisk(imagePath("disk.img"), everydayVolume(false));
    IOMedia* partition = attach(disk);
    ASSERT_NE(partition, nullptr);
    IOReturn status = kIOReturnError;
    auto* io = com_tessarilQSX_MediaDriverDirectIO::instance(partition, &status);
    ASSERT_EQ(status, kIOReturnSuccess);
    // On ordinary media the object works through the block driver, and its open() refuses a
    // client. Core Storage media behaves the other way round: no block driver, and open()
    // succeeds.
    ASSERT_NE(io->getBlockDriver(), nullptr);
    EXPECT_FALSE(io->open(newClient(), 0, kIOStorageAccessReader));

    // Offsets are relative to the partition, so its size is the limit. In the last row the sum of
    // offset and length wraps past 2^64 to 512, which would look like a small valid end.
    const UInt64 size = partition->getSize();
    struct Case {
        UInt64 offset;
        UInt64 length;
        IOReturn expected;
    } reads[] = {
        { 0, 4096, kIOReturnSuccess },
        { size - 512, 512, kIOReturnSuccess },
        { size - 512, 1024, kIOReturnBadArgument },
        { size, 512, kIOReturnBadArgument },
        { ~0ull - 511, 1024, kIOReturnBadArgument },
    };
    for (const auto& c : reads) {
        Buffer buffer(c.length);
        UInt64 actual = 0;
        ASSERT_EQ(io->read(nullptr, c.offset, buffer.descriptor, nullptr, &actual), c.expected) << c.offset << "+" << c.length;
        if (c.expected == kIOReturnSuccess) {
            EXPECT_EQ(actual, c.length);
            // The raw image knows nothing of partitions, so the partition's start is added here. A
            // driver that left it out would return bytes from elsewhere on the disk.
            EXPECT_EQ(buffer.bytes(), readImage(disk.path, disk.partitionOffset + c.offset, c.length));
        }
    }

    auto expected = readWholeImage(disk.path, 32ull << 20);
    const auto written = numberedBytes(1024, 0x77);
    // Edits the earlier copy at the place the write should reach. Comparing the images afterwards
    // also catches bytes changed outside these 1024.
    std::copy(written.begin(), written.end(), expected.begin() + disk.partitionOffset + 8192);
    Buffer out(written);
    ASSERT_EQ(io->write(nullptr, 8192, out.descriptor, nullptr, nullptr), kIOReturnSuccess);
    EXPECT_TRUE(readWholeImage(disk.path, 32ull << 20) == expected);
    // 1024 bytes from 512 before the end would run 512 bytes over, and the whole request is
    // refused.
    Buffer pastEnd(written);
    EXPECT_EQ(io->write(nullptr, size - 512, pastEnd.descriptor, nullptr, nullptr), kIOReturnBadArgument);
    io->release();

    IOReturn noMedia = kIOReturnSuccess;
    EXPECT_EQ(com_tessarilQSX_MediaDriverDirectIO::instance(nullptr, &noMedia), nullptr);
    EXPECT_EQ(noMedia, kIOReturnBadArgument);
}

TEST_F(QSXFilesystemTest, CoreStorageMediaIsUsedThroughItself)
{
    const HfsDisk disk = makeHfsDisk(imagePath("disk.img"), everydayVolume(false));
    IOMedia* partition = attach(disk);
    ASSERT_NE(partition, nullptr);
    // Set before the object is created, because instance() is what has to choose between the block
    // driver and the media.
    partition->setProperty(kQSXCoreStorageProperty, kOSBooleanTrue);
    IOReturn status = kIOReturnError;
    auto* io = com_tessarilQSX_MediaDriverDirectIO::instance(partition, &status);
    ASSERT_EQ(status, kIOReturnSuccess);
    EXPECT_EQ(io->getBlockDriver(), nullptr);

    IOService* client = newClient();
    // Opening goes through to the media itself, as the next check shows, so the same client is
    // used for the read and must be given to close().
    ASSERT_TRUE(io->open(client, 0, kIOStorageAccessReader));
    EXPECT_TRUE(partition->isOpen(client));
    Buffer buffer(4096);
    ASSERT_EQ(io->read(client, 4096, buffer.descriptor, nullptr, nullptr), kIOReturnSuccess);
    // The media adds the partition's start to the offset itself, so the bytes match the image at
    // partitionOffset + 4096.
    EXPECT_EQ(buffer.bytes(), readImage(disk.path, disk.partitionOffset + 4096, 4096));
    io->close(client);
    EXPECT_FALSE(partition->isOpen(client));
    io->release();
}

// ---- Damaged nodes --------------------------------------------------------------------------------

// A leaf with one file record "abc" in folder 2; each case damages one field of it.
constexpr std::uint16_t kLeafSize = 4096;
// Builds a whole valid node first, so that a case can change one field and leave the rest
// believable. Unset bytes are zero.
struct LeafNode {
    std::uint8_t bytes[kLeafSize] = {};
    // HFS+ stores its numbers with the high byte first, whatever the processor's order.
    void put16(size_t at, std::uint16_t v) { bytes[at] = std::uint8_t(v >> 8), bytes[at + 1] = std::uint8_t(v); }
    LeafNode()
    {
        bytes[kQSXNodeKindOffset] = kQSXLeafNode;
        put16(kQSXNodeRecordCountOffset, 1);
        writeRecordAt(14);
    }
    // Writes a key of 12 bytes: 4 for the parent ID, 2 for the name length and 6 for three units.
    // The upper half of the parent ID at `at` + 2 stays zero. For `at` = 14 the key length is at
    // 14, the name length at 20 and the record type at 28, the positions the damage cases patch.
    // The last line points the node's first offset entry at the record.
    void writeRecordAt(std::uint16_t at)
    {
        put16(at, 6 + 6);
        put16(at + 4, 2);
        put16(at + 6, 3);
        put16(at + 8, 'a'), put16(at + 10, 'b'), put16(at + 12, 'c');
        put16(at + 14, kQSXFileRecord);
        put16(kLeafSize - 2, at);
    }
};

TEST(QSXBTreeNode, DamagedLeafRecordsAreRefusedInsideTheNode)
{
    // Each case aims at one bound. 3000 records would need 6000 bytes of offsets in a 4096-byte
    // node. The 256-unit name gets a matching key length of 518, so only the name limit can refuse
    // it. The cut record starts at 3994, so its body begins at 4008 with 86 bytes left before the
    // offset table.
    struct Case {
        const char* what;
        std::function<void(LeafNode&)> damage;
        IOReturn expected;
    } cases[] = {
        { "intact", [](LeafNode&) { }, kIOReturnSuccess },
        { "offset inside the descriptor", [](LeafNode& n) { n.put16(kLeafSize - 2, 4); }, kIOReturnInternalError },
        { "offset inside the offset table", [](LeafNode& n) { n.put16(kLeafSize - 2, kLeafSize - 1); }, kIOReturnInternalError },
        { "offset past the node", [](LeafNode& n) { n.put16(kLeafSize - 2, 5000); }, kIOReturnInternalError },
        { "more records than the node holds", [](LeafNode& n) { n.put16(kQSXNodeRecordCountOffset, 3000); }, kIOReturnInternalError },
        { "key longer than the node", [](LeafNode& n) { n.put16(14, 0xFFFF); }, kIOReturnInternalError },
        { "key shorter than its fields", [](LeafNode& n) { n.put16(14, 4); }, kIOReturnInternalError },
        { "name of 256 units", [](LeafNode& n) { n.put16(14, 6 + 512), n.put16(20, 256); }, kIOReturnInternalError },
        { "name longer than its key", [](LeafNode& n) { n.put16(20, 40); }, kIOReturnInternalError },
        { "record body cut by the node end", [](LeafNode& n) { n.writeRecordAt(kLeafSize - 2 - 100); }, kIOReturnInternalError },
        { "an index node", [](LeafNode& n) { n.bytes[kQSXNodeKindOffset] = kQSXIndexNode; }, kIOReturnBadArgument },
        { "a folder where a file is wanted", [](LeafNode& n) { n.put16(28, kQSXFolderRecord); }, kIOReturnNotFound },
    };
    const UInt16 abc[] = { 'a', 'b', 'c' };
    QSXCatalogKey search;
    // The key that LeafNode stores: folder 2, name "abc". The intact case proves that they match,
    // which gives the failures of the other cases their meaning.
    ASSERT_EQ(QSXMakeCatalogKey(kQSXRootFolderID, abc, 3, &search), kIOReturnSuccess);
    for (const auto& c : cases) {
        // A new node for each case, so no damage carries over to the next.
        LeafNode node;
        c.damage(node);
        UInt32 body = 0;
        EXPECT_EQ(QSXCatalogLeafFind(node.bytes, sizeof node.bytes, search, CompareExtendedCatalogKeys, kQSXFileRecord,
                      kQSXCatalogRecordSize, &body),
            c.expected)
            << c.what;
    }
}

} // namespace
