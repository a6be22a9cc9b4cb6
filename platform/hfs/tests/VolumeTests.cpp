/*
 * Exercises HFS+ volumes on a memory device, from the bytes format lays down to files, dates,
 * threads and volumes that may not be written. The tests change a volume through one Volume object
 * and then look at the device by other means: its raw bytes, a second object opened on it, or
 * verify. That separates what has reached the device from what the first object still keeps in
 * memory, which matters for the dates of a file rewritten in place: they wait for a write back, a
 * flush, a close or the object's end. Tests of dates install a virtual clock before they open a
 * volume.
 */
#include "platform/core/Errors.h"
#include "platform/core/VirtualClock.h"
#include "platform/hfs/HfsFormat.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/tests/HfsTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <thread>

namespace qsx::hfs {
namespace {

using testing::MemoryDevice;

// The product i * 7 repeats every 256 bytes and would make all 4096-byte blocks alike; i / 4096
// shifts each block by one more. With seed 5, byte 0 is 5 and byte 4096 is 6, so swapped blocks
// are noticed.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 4096);
    return bytes;
}

// Ends nothing on failure: it records the failure and returns null, so callers must check the
// pointer before using it. ASSERT cannot be used here, as it returns without a value.
std::unique_ptr<Volume> openOrDie(BlockDevice& device, bool writable = true)
{
    auto volume = Volume::open(device, writable);
    EXPECT_TRUE(volume.ok());
    return volume.ok() ? std::move(*volume) : nullptr;
}

TEST(Volume, FormattedVolumeHasTheDocumentedHeaderAndAnEmptyRoot)
{
    MemoryDevice device(8 << 20);
    FormatOptions options;
    options.volumeName = "Test HD";
    options.volumeIdentifier = 0x0123456789ABCDEFull;
    ASSERT_TRUE(format(device, options).ok());
    const auto& b = device.bytes();
    // The header lies 1024 bytes from the start and its copy 1024 bytes before the end; both must
    // say the same. The block count follows from the device: 8 MiB / 4096 = 2048.
    for (std::uint64_t at : { std::uint64_t(1024), device.size() - 1024 }) {
        EXPECT_EQ(getU16(&b[at]), kSignatureHFSPlus);
        EXPECT_EQ(getU16(&b[at + 2]), 4);
        EXPECT_EQ(getU32(&b[at + 40]), 4096u);
        EXPECT_EQ(getU32(&b[at + 44]), 2048u);
        EXPECT_EQ(getU64(&b[at + 104]), 0x0123456789ABCDEFull);
        EXPECT_EQ(getU32(&b[at + 4]) & kVolumeJournaledMask, 0u);
    }
    // The catalog's header node: node size and the case-folding compare type.
    const std::uint32_t catalogStart = getU32(&b[1024 + 288]);
    // A block number becomes a byte offset with the block size checked above; widening first keeps
    // the product from wrapping at 32 bits.
    const std::uint8_t* head = &b[std::size_t(catalogStart) * 4096];
    EXPECT_EQ(static_cast<std::int8_t>(head[8]), 1);
    // The header record follows a 14-byte node descriptor, so offset 32 is 18 bytes into the
    // record and offset 51 is 37 bytes into it.
    EXPECT_EQ(getU16(head + 32), 8192);
    EXPECT_EQ(head[51], kCompareCaseFolding);

    auto volume = openOrDie(device);
    ASSERT_TRUE(volume);
    auto stats = volume->statistics();
    EXPECT_EQ(stats.volumeName, "Test HD");
    // What format itself creates must take no ID from the range meant for users' items.
    EXPECT_EQ(stats.nextCatalogID, kFirstUserCatalogNodeID);
    EXPECT_EQ(stats.fileCount, 0u);
    auto root = volume->attributes(kRootFolderID);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->mode, mode_t(S_IFDIR | 01775));
    EXPECT_EQ(root->gid, 80u);
    EXPECT_EQ(root->links, 2u);
    auto entries = volume->list(kRootFolderID);
    ASSERT_TRUE(entries.ok());
    EXPECT_TRUE(entries->empty());
    EXPECT_TRUE(verify(device).empty());
}

TEST(Volume, FilesAndFoldersSurviveReopeningTheDevice)
{
    MemoryDevice device(16 << 20);
    ASSERT_TRUE(format(device).ok());
    // 12411 bytes: three full blocks and a part of a fourth, so that the end of the file falls
    // inside a block.
    const auto data = pattern(3 * 4096 + 123, 5);
    // Kept outside the inner scope, so that the second object can be asked for the same IDs.
    CatalogNodeID folderID = 0, fileID = 0;
    {
        auto volume = openOrDie(device);
        ASSERT_TRUE(volume);
        auto folder = volume->createFolder(kRootFolderID, "Library", 0755, 0, 0);
        ASSERT_TRUE(folder.ok());
        folderID = folder->id;
        auto file = volume->createFile(folderID, "data.bin", 0640, 501, 20);
        ASSERT_TRUE(file.ok());
        fileID = file->id;
        auto written = volume->write(fileID, 0, data.data(), data.size());
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(*written, data.size());
        auto link = volume->createSymbolicLink(kRootFolderID, "lib", "/Library", 0, 0);
        ASSERT_TRUE(link.ok());
        // The call takes no permissions; a link gets 0755.
        EXPECT_EQ(link->mode, mode_t(S_IFLNK | 0755));
    }
    // Nothing may live only in the first object: a second one reads everything from the device.
    auto volume = openOrDie(device, false);
    ASSERT_TRUE(volume);
    auto found = volume->lookup(kRootFolderID, "library"); // folding order: case does not matter
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->id, folderID);
    EXPECT_EQ(found->links, 2u);
    // A folder's size is the number of its entries, here data.bin alone.
    EXPECT_EQ(found->size, 1u);
    auto file = volume->resolve("/Library/data.bin");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->id, fileID);
    EXPECT_EQ(file->mode, mode_t(S_IFREG | 0640));
    EXPECT_EQ(file->uid, 501u);
    EXPECT_EQ(file->gid, 20u);
    EXPECT_EQ(file->size, data.size());
    // Counted in units of 512 bytes whatever the block size: four blocks of 4096 make 32.
    EXPECT_EQ(file->blocks, 4u * 4096 / 512);
    // The 100 bytes to spare show that a read stops at the end of the file and returns the shorter
    // count.
    std::vector<std::uint8_t> back(data.size() + 100);
    auto n = volume->read(fileID, 0, back.data(), back.size());
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, data.size());
    back.resize(*n);
    EXPECT_EQ(back, data);
    auto link = volume->resolve("/lib");
    ASSERT_TRUE(link.ok());
    auto target = volume->readSymbolicLink(link->id);
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(*target, "/Library");
    auto entries = volume->list(kRootFolderID);
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 2u);
    // Folding order puts "lib" first, as it is the beginning of "library". By plain byte values
    // the capital L would put "Library" first.
    EXPECT_EQ((*entries)[0].name, "lib");
    EXPECT_EQ((*entries)[0].type, mode_t(S_IFLNK));
    EXPECT_EQ((*entries)[1].name, "Library");
    EXPECT_EQ((*entries)[1].type, mode_t(S_IFDIR));
    auto stats = volume->statistics();
    // The symbolic link counts as a file, and the root is not counted among the folders.
    EXPECT_EQ(stats.fileCount, 2u);
    EXPECT_EQ(stats.folderCount, 1u);
    EXPECT_TRUE(verify(device).empty());
}

TEST(Volume, PartialWritesHolesAndTruncationsReadBackAsWritten)
{
    MemoryDevice device(16 << 20);
    ASSERT_TRUE(format(device).ok());
    auto volume = openOrDie(device);
    ASSERT_TRUE(volume);
    auto file = volume->createFile(kRootFolderID, "f", 0644, 0, 0);
    ASSERT_TRUE(file.ok());
    std::vector<std::uint8_t> model;
    // Writes to the volume and to the model alike. A write past the end fills the gap in the model
    // with zeros, which is what the hole must read as.
    auto apply = [&](std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
        auto n = volume->write(file->id, offset, bytes.data(), bytes.size());
        ASSERT_TRUE(n.ok());
        if (model.size() < offset + bytes.size())
            model.resize(offset + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    // Sets the size in either direction; what is gained reads as zeros.
    auto truncate = [&](std::uint64_t size) {
        AttributeChanges changes;
        changes.size = size;
        ASSERT_TRUE(volume->change(file->id, changes).ok());
        model.resize(size, 0);
    };
    apply(100, pattern(10, 1));          // inside the first block, after a hole
    apply(4000, pattern(200, 2));        // across a block boundary
    apply(20000, pattern(3, 3));         // a hole of blocks
    // The file goes from 20003 bytes to 4050, so bytes 4050 to 4199 of the second write are
    // dropped in the middle of what was written.
    truncate(4050);                      // cuts inside a block: its tail must not come back
    // The file is now 9001 bytes long, and bytes 4050 to 8999 must read as zeros, not as what the
    // cut removed.
    apply(9000, pattern(1, 4));          // extends past the cut
    truncate(30000);                     // extends with zeros
    // Bytes 12288 to 20479, all inside the 30000 the file has, so its size stays.
    apply(4096 * 3, pattern(4096 * 2, 5)); // whole blocks
    std::vector<std::uint8_t> back(model.size());
    auto n = volume->read(file->id, 0, back.data(), back.size());
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, model.size());
    EXPECT_EQ(back, model);
    // Reads at odd offsets and past the end.
    std::vector<std::uint8_t> part(777);
    // Covers bytes 4001 to 4777: the last data before the cut at 4050, then zeros across a block
    // boundary.
    n = volume->read(file->id, 4001, part.data(), part.size());
    ASSERT_TRUE(n.ok());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), model.begin() + 4001));
    // Reading at the very end is no error, it just yields no bytes.
    n = volume->read(file->id, model.size(), part.data(), part.size());
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(verify(device).empty());
}

TEST(Volume, AVolumeEmbeddedInAnHfsWrapperIsFoundAndWrittenInPlace)
{
    MemoryDevice inner(4 << 20);
    ASSERT_TRUE(format(inner).ok());
    // The wrapper: allocation blocks of 4096 bytes from sector 16; the embedded volume from block 2.
    constexpr std::size_t kEmbeddedOffset = 16 * 512 + 2 * 4096;
    // The embedded volume starts at 8192 + 8192 = 16384. The 4096 bytes after it keep its end away
    // from the device's end, so its second header cannot be found by counting back from there.
    MemoryDevice wrapped(kEmbeddedOffset + inner.size() + 4096);
    std::memcpy(wrapped.bytes().data() + kEmbeddedOffset, inner.bytes().data(), inner.size());
    // The wrapper's own header sits where a plain volume has its header, so the signature there
    // has to tell the two apart.
    std::uint8_t* mdb = wrapped.bytes().data() + 1024;
    putU16(mdb, kSignatureHFS);
    putU32(mdb + 20, 4096);
    putU16(mdb + 28, 16);
    putU16(mdb + 124, kSignatureHFSPlus);
    putU16(mdb + 126, 2);
    // The embedded volume's length in the wrapper's blocks: 4 MiB / 4096 = 1024, well within 16
    // bits.
    putU16(mdb + 128, static_cast<std::uint16_t>(inner.size() / 4096));
    {
        auto volume = openOrDie(wrapped);
        ASSERT_TRUE(volume);
        auto file = volume->createFile(kRootFolderID, "inside", 0644, 0, 0);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(volume->write(file->id, 0, "wrapped", 7).ok());
    }
    EXPECT_EQ(getU16(wrapped.bytes().data() + 1024), kSignatureHFS) << "the wrapper stays a wrapper";
    // Cut out of the wrapper, the volume must stand on its own: a write that missed the offset
    // would have landed outside these bytes, and the file would be absent or damaged.
    MemoryDevice alone(inner.size());
    std::memcpy(alone.bytes().data(), wrapped.bytes().data() + kEmbeddedOffset, alone.size());
    auto volume = openOrDie(alone, false);
    ASSERT_TRUE(volume);
    auto found = volume->lookup(kRootFolderID, "inside");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->size, 7u);
    EXPECT_TRUE(verify(alone).empty());
}

// The process's clock set to a known time for as long as it lives, so that the dates a change gives
// can be told apart.
class ClockAt {
public:
    static constexpr std::int64_t kStart = 1'700'000'000;
    // The process holds a pointer to m_clock from here on, so the destructor has to take it back
    // before the member is gone.
    ClockAt() { setCurrentClock(&m_clock); }
    ~ClockAt() { setCurrentClock(nullptr); }
    void advance(double seconds) { m_clock.advance(seconds); }

private:
    VirtualClock m_clock { Date::fromUnix(double(kStart)) };
};

// What a reader of the device sees of an item: a second object, reading only the device.
Attributes onDevice(MemoryDevice& device, CatalogNodeID id)
{
    auto volume = openOrDie(device, false);
    // A volume that did not open becomes an error result, so the failure is reported here and the
    // caller gets default attributes instead of a null pointer to follow.
    auto a = volume ? volume->attributes(id) : Result<Attributes>(posixError(DarwinErrno::kEIO));
    EXPECT_TRUE(a.ok());
    return a.valueOr(Attributes {});
}

TEST(Volume, ARewriteInPlaceWritesItsDataAtOnceAndItsDatesWhenTheFileIsWrittenBack)
{
    // Declared before the volume and so destroyed after it: a volume that writes dates as it ends
    // still finds this clock in place.
    ClockAt clock;
    MemoryDevice device(16 << 20);
    ASSERT_TRUE(format(device).ok());
    auto volume = openOrDie(device);
    ASSERT_TRUE(volume);
    auto file = volume->createFile(kRootFolderID, "data", 0644, 0, 0);
    ASSERT_TRUE(file.ok());
    const auto first = pattern(3 * 4096, 1);
    ASSERT_TRUE(volume->write(file->id, 0, first.data(), first.size()).ok());
    // A file that grew has its size on the device at once.
    EXPECT_EQ(onDevice(device, file->id).size, first.size());

    clock.advance(100);
    const auto block = pattern(4096, 9);
    // Counted right before the rewrite, so the difference covers that one call. A catalog update
    // along with the data would make it more than one.
    const std::size_t writesBefore = device.writes();
    ASSERT_TRUE(volume->write(file->id, 4096, block.data(), block.size()).ok());
    EXPECT_EQ(device.writes() - writesBefore, 1u) << "a rewrite in place writes its data only";
    EXPECT_EQ(volume->attributes(file->id)->modifyTime, ClockAt::kStart + 100) << "the object answers with the new date";
    // The date is still in the first object's memory only, so a second object sees the one from
    // the file's creation.
    const Attributes before = onDevice(device, file->id);
    EXPECT_EQ(before.modifyTime, ClockAt::kStart);
    EXPECT_EQ(before.size, first.size());
    std::vector<std::uint8_t> back(4096);
    // Opened after the rewrite and before writeBack, so the new bytes can only have come from the
    // device.
    auto reader = openOrDie(device, false);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->read(file->id, 4096, back.data(), back.size()).ok());
    EXPECT_EQ(back, block) << "the data is on the device before the write returns";

    ASSERT_TRUE(volume->writeBack(file->id).ok());
    const Attributes after = onDevice(device, file->id);
    EXPECT_EQ(after.modifyTime, ClockAt::kStart + 100);
    EXPECT_EQ(after.changeTime, ClockAt::kStart + 100);
    EXPECT_TRUE(verify(device).empty());
}

// Every way the dates a rewrite left reach the device, and changes of the record after the rewrite,
// which must not be undone by the dates written later.
TEST(Volume, TheDatesARewriteLeftReachTheDeviceAndLaterChangesKeepTheirOwn)
{
    // The function gets the pointer itself by reference, so that a case can end the object as well
    // as call it.
    struct Case {
        const char* what;
        // Runs after the rewrite; the file's expected modify date on the device afterwards.
        std::function<void(std::unique_ptr<Volume>&, CatalogNodeID)> after;
        std::int64_t modifyTime;
    };
    const std::int64_t rewritten = ClockAt::kStart + 50;
    const Case cases[] = {
        { "flush", [](auto& v, CatalogNodeID) { ASSERT_TRUE(v->flush().ok()); }, rewritten },
        { "close", [](auto& v, CatalogNodeID) { ASSERT_TRUE(v->close().ok()); }, rewritten },
        { "the object's end", [](auto& v, CatalogNodeID) { v.reset(); }, rewritten },
        { "a change of the modify date, then a flush",
            [](auto& v, CatalogNodeID id) {
                // The date set here is older than the rewrite's. The flush must not put the
                // rewrite's date, still waiting, over it.
                AttributeChanges changes;
                changes.modifyTime = ClockAt::kStart - 1000;
                ASSERT_TRUE(v->change(id, changes).ok());
                ASSERT_TRUE(v->flush().ok());
            },
            ClockAt::kStart - 1000 },
        { "a rename, then a flush",
            [](auto& v, CatalogNodeID) {
                // The record now goes by another name, and the dates flushed later must reach it
                // there.
                ASSERT_TRUE(v->rename(kRootFolderID, "data", kRootFolderID, "renamed").ok());
                ASSERT_TRUE(v->flush().ok());
            },
            rewritten },
        { "a write that grows the file",
            [](auto& v, CatalogNodeID id) { ASSERT_TRUE(v->write(id, 8192, "end", 3).ok()); }, rewritten },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClockAt clock;
        MemoryDevice device(16 << 20);
        ASSERT_TRUE(format(device).ok());
        auto volume = openOrDie(device);
        ASSERT_TRUE(volume);
        auto file = volume->createFile(kRootFolderID, "data", 0644, 0, 0);
        ASSERT_TRUE(file.ok());
        const auto data = pattern(8192, 3);
        ASSERT_TRUE(volume->write(file->id, 0, data.data(), data.size()).ok());
        clock.advance(50);
        // Rewrites the first of two blocks. Neither size nor allocation changes, so only the dates
        // are left to be written.
        ASSERT_TRUE(volume->write(file->id, 0, data.data(), 4096).ok());
        // The date must still be missing from the device, or the case would pass without proving
        // anything.
        ASSERT_EQ(onDevice(device, file->id).modifyTime, ClockAt::kStart);
        c.after(volume, file->id);
        // The clock stands still during the case, so the write that grows the file also gives
        // kStart + 50, and that has to arrive without a flush.
        EXPECT_EQ(onDevice(device, file->id).modifyTime, c.modifyTime);
        // Already null in the case that ends the object, where this does nothing.
        volume.reset();
        EXPECT_TRUE(verify(device).empty());
    }
}

// A file removed after a rewrite has nothing left to write back.
TEST(Volume, AFileRemovedAfterARewriteIsNoErrorWhenWrittenBack)
{
    MemoryDevice device(16 << 20);
    ASSERT_TRUE(format(device).ok());
    auto volume = openOrDie(device);
    ASSERT_TRUE(volume);
    auto file = volume->createFile(kRootFolderID, "data", 0644, 0, 0);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(volume->write(file->id, 0, "first", 5).ok());
    // The same length as the first write, so the file is rewritten in place and its dates are left
    // waiting when it is removed.
    ASSERT_TRUE(volume->write(file->id, 0, "again", 5).ok());
    ASSERT_TRUE(volume->removeFile(kRootFolderID, "data").ok());
    // The ID no longer names a file, yet both calls must succeed: one removed file must not make
    // every later flush fail.
    EXPECT_TRUE(volume->writeBack(file->id).ok());
    EXPECT_TRUE(volume->flush().ok());
    volume.reset();
    EXPECT_TRUE(verify(device).empty());
}

TEST(Volume, OperationsFromSeveralThreadsAreSerialised)
{
    MemoryDevice device(32 << 20);
    ASSERT_TRUE(format(device).ok());
    auto volume = openOrDie(device);
    ASSERT_TRUE(volume);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread's number is captured by value because the loop goes on changing it; the rest
        // may be references, as the threads are joined before the test ends. A failed ASSERT ends
        // its own thread only.
        threads.emplace_back([&, t] {
            auto folder = volume->createFolder(kRootFolderID, "t" + std::to_string(t), 0755, 0, 0);
            ASSERT_TRUE(folder.ok());
            for (int i = 0; i < 50; ++i) {
                auto file = volume->createFile(folder->id, std::to_string(i), 0644, 0, 0);
                ASSERT_TRUE(file.ok());
                // Length and seed depend on the file and the thread, so data that ended up in
                // another thread's file is noticed. File 49 has 5049 bytes, the length read back
                // below.
                const auto data = pattern(5000 + i, static_cast<std::uint8_t>(t));
                ASSERT_TRUE(volume->write(file->id, 0, data.data(), data.size()).ok());
                (void)volume->list(folder->id);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Four threads with 50 files each; an update of the count lost between threads would leave it
    // lower.
    EXPECT_EQ(volume->statistics().fileCount, 200u);
    for (int t = 0; t < 4; ++t) {
        auto file = volume->resolve("/t" + std::to_string(t) + "/49");
        ASSERT_TRUE(file.ok());
        std::vector<std::uint8_t> back(5049);
        ASSERT_TRUE(volume->read(file->id, 0, back.data(), back.size()).ok());
        EXPECT_EQ(back, pattern(5049, static_cast<std::uint8_t>(t)));
    }
    EXPECT_TRUE(verify(device).empty());
}

TEST(Volume, AJournaledVolumeIsReadButNeverWritten)
{
    MemoryDevice device(4 << 20);
    ASSERT_TRUE(format(device).ok());
    // The flag is set in both headers, so the two still agree.
    for (std::uint64_t at : { std::uint64_t(1024), device.size() - 1024 })
        putU32(&device.bytes()[at + 4], getU32(&device.bytes()[at + 4]) | kVolumeJournaledMask);
    // Copied after the flag is set, so that any difference later comes from the volume.
    const auto before = device.bytes();
    // Opening for writing succeeds all the same; the refusal comes with the first change, as
    // EROFS.
    auto volume = openOrDie(device, true);
    ASSERT_TRUE(volume);
    EXPECT_TRUE(volume->list(kRootFolderID).ok());
    auto created = volume->createFile(kRootFolderID, "x", 0644, 0, 0);
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(isPosixError(created.error(), DarwinErrno::kEROFS));
    EXPECT_TRUE(device.bytes() == before);
}

} // namespace
} // namespace qsx::hfs
