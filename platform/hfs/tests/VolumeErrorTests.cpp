/*
 * Runs the volume's operations against an in-memory device and checks which POSIX error each
 * refusal gives, and that a refusal leaves the volume consistent. A fixture formats a device,
 * builds a small tree and keeps its catalog node ids. Its tests then call operations that must
 * fail, repeat changes on a read-only volume, and rename items over one another. The later tests
 * format devices of their own to exhaust the space, exhaust the node ids, and keep names apart by
 * case. After the changes, the on-disk structures are usually checked with verify on the device
 * itself, beside what the open volume reports.
 */
#include "platform/core/Errors.h"
#include "platform/hfs/HfsFormat.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/tests/HfsTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

namespace qsx::hfs {
namespace {

using testing::MemoryDevice;

// A volume with /folder/inner/file.txt, /folder/note and /empty.
class VolumeErrors : public ::testing::Test {
protected:
    // Parents are created before their children, because each creation takes the id that an
    // earlier one returned. A failed ASSERT here makes GoogleTest skip the test body, so the tests
    // may use m_volume without checking it.
    void SetUp() override
    {
        ASSERT_TRUE(format(m_device).ok());
        auto opened = Volume::open(m_device, true);
        ASSERT_TRUE(opened.ok());
        m_volume = std::move(*opened);
        folder = m_volume->createFolder(kRootFolderID, "folder", 0755, 0, 0)->id;
        inner = m_volume->createFolder(folder, "inner", 0755, 0, 0)->id;
        file = m_volume->createFile(inner, "file.txt", 0644, 0, 0)->id;
        note = m_volume->createFile(folder, "note", 0644, 0, 0)->id;
        empty = m_volume->createFolder(kRootFolderID, "empty", 0755, 0, 0)->id;
        ASSERT_TRUE(m_volume->write(file, 0, "contents", 8).ok());
    }

    // Declared ahead of m_volume, since members are destroyed in reverse order and the volume must
    // go before the device it was opened on.
    MemoryDevice m_device { 8 << 20 };
    std::unique_ptr<Volume> m_volume;
    // Calls name an item by its own id, or by its parent's id and a name, so the tests need the
    // ids of both folders and files.
    CatalogNodeID folder = 0, inner = 0, file = 0, note = 0, empty = 0;
};

// Reduces results of different types to one ErrorObject, so that a single table can hold calls
// returning void, an entry or a list. Success gives a default ErrorObject, which then goes through
// the same comparison with the expected code.
ErrorObject failure(const Result<void>& r) { return r.ok() ? ErrorObject {} : r.error(); }
template <typename T>
ErrorObject failure(const Result<T>& r) { return r.ok() ? ErrorObject {} : r.error(); }

TEST_F(VolumeErrors, EachRefusalHasItsErrorAndChangesNothing)
{
    Volume& v = *m_volume;
    // One unit more than the 255 UTF-16 units an HFS Plus name can hold.
    const std::string tooLong(256, 'n');
    // As given, the 200 characters would fit in 255 units; the refusal therefore shows that the
    // length is measured after decomposition, when each é has become e plus U+0301.
    const std::string tooLongDecomposed = [] { // 200 characters, 400 units once decomposed
        std::string s;
        for (int i = 0; i < 200; ++i)
            s += "\u00E9";
        return s;
    }();
    char buffer[16];
    // The cases share one volume and run in order, so a call that wrongly changed something could
    // upset the cases after it as well as the final checks. The last one writes at offset 2^63,
    // one above the largest signed 64-bit value, so it must be refused by its offset and not for
    // lack of blocks.
    const struct {
        const char* what;
        std::function<ErrorObject()> call;
        DarwinErrno expected;
    } cases[] = {
        { "remove a folder with items", [&] { return failure(v.removeFolder(kRootFolderID, "folder")); }, DarwinErrno::kENOTEMPTY },
        { "rename over a folder with items", [&] { return failure(v.rename(kRootFolderID, "empty", kRootFolderID, "folder")); }, DarwinErrno::kENOTEMPTY },
        { "create an existing file", [&] { return failure(v.createFile(folder, "note", 0644, 0, 0)); }, DarwinErrno::kEEXIST },
        { "create a name equal under folding", [&] { return failure(v.createFolder(folder, "NOTE", 0755, 0, 0)); }, DarwinErrno::kEEXIST },
        { "a name of 256 units", [&] { return failure(v.createFile(folder, tooLong, 0644, 0, 0)); }, DarwinErrno::kENAMETOOLONG },
        { "a name long once decomposed", [&] { return failure(v.createFile(folder, tooLongDecomposed, 0644, 0, 0)); }, DarwinErrno::kENAMETOOLONG },
        { "rename to a long name", [&] { return failure(v.rename(folder, "note", folder, tooLong)); }, DarwinErrno::kENAMETOOLONG },
        { "the name .", [&] { return failure(v.createFile(folder, ".", 0644, 0, 0)); }, DarwinErrno::kEINVAL },
        { "the name ..", [&] { return failure(v.createFolder(folder, "..", 0755, 0, 0)); }, DarwinErrno::kEINVAL },
        { "an empty name", [&] { return failure(v.createFile(folder, "", 0644, 0, 0)); }, DarwinErrno::kEINVAL },
        { "a name that is not UTF-8", [&] { return failure(v.createFile(folder, "\xFF", 0644, 0, 0)); }, DarwinErrno::kEINVAL },
        { "a folder into itself", [&] { return failure(v.rename(kRootFolderID, "folder", folder, "folder")); }, DarwinErrno::kEINVAL },
        { "a folder below itself", [&] { return failure(v.rename(kRootFolderID, "folder", inner, "moved")); }, DarwinErrno::kEINVAL },
        { "a folder over a file", [&] { return failure(v.rename(kRootFolderID, "empty", folder, "note")); }, DarwinErrno::kENOTDIR },
        { "a file over a folder", [&] { return failure(v.rename(folder, "note", kRootFolderID, "empty")); }, DarwinErrno::kEISDIR },
        { "create in a file", [&] { return failure(v.createFile(note, "x", 0644, 0, 0)); }, DarwinErrno::kENOTDIR },
        { "list a file", [&] { return failure(v.list(note)); }, DarwinErrno::kENOTDIR },
        { "remove a file as a folder", [&] { return failure(v.removeFolder(folder, "note")); }, DarwinErrno::kENOTDIR },
        { "remove a folder as a file", [&] { return failure(v.removeFile(kRootFolderID, "empty")); }, DarwinErrno::kEISDIR },
        { "write a folder", [&] { return failure(v.write(folder, 0, "x", 1)); }, DarwinErrno::kEISDIR },
        { "read a folder", [&] { return failure(v.read(folder, 0, buffer, 1)); }, DarwinErrno::kEISDIR },
        { "a missing name", [&] { return failure(v.lookup(folder, "missing")); }, DarwinErrno::kENOENT },
        { "a missing id", [&] { return failure(v.attributes(9999)); }, DarwinErrno::kENOENT },
        { "a missing path", [&] { return failure(v.resolve("/folder/missing/x")); }, DarwinErrno::kENOENT },
        { "a path through a file", [&] { return failure(v.resolve("/folder/note/x")); }, DarwinErrno::kENOTDIR },
        { "rename a missing item", [&] { return failure(v.rename(folder, "missing", folder, "x")); }, DarwinErrno::kENOENT },
        { "a link that is not one", [&] { return failure(v.readSymbolicLink(note)); }, DarwinErrno::kEINVAL },
        { "a write past the largest size", [&] { return failure(v.write(note, std::uint64_t(1) << 63, "x", 1)); }, DarwinErrno::kEFBIG },
    };
    for (const auto& c : cases) {
        const ErrorObject e = c.call();
        EXPECT_TRUE(isPosixError(e, c.expected)) << c.what << ": got " << e.domain << " " << e.code;
    }
    EXPECT_EQ(verify(m_device), std::vector<std::string> {});
    // The folder must still hold exactly its two original items, "inner" and "note": no refused
    // create added one, and no refused rename or removal took one away.
    auto listed = v.list(folder);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), 2u);
}

TEST_F(VolumeErrors, AReadOnlyVolumeRefusesEveryChange)
{
    // The writable volume has to be gone before the bytes are copied, or anything it wrote while
    // closing would look like a change made by the read-only one. The ids from SetUp stay usable
    // after reopening, as they are stored in the catalog.
    m_volume.reset();
    // A full copy, not a reference, taken before the read-only open so that the comparison at the
    // end covers opening as well as the refused calls.
    const auto before = m_device.bytes();
    auto opened = Volume::open(m_device, false);
    ASSERT_TRUE(opened.ok());
    Volume& v = **opened;
    AttributeChanges changes;
    changes.mode = 0600;
    const std::function<ErrorObject()> calls[] = {
        [&] { return failure(v.createFile(folder, "new", 0644, 0, 0)); },
        [&] { return failure(v.createFolder(folder, "new", 0755, 0, 0)); },
        [&] { return failure(v.createSymbolicLink(folder, "new", "/", 0, 0)); },
        [&] { return failure(v.write(file, 0, "x", 1)); },
        [&] { return failure(v.change(file, changes)); },
        [&] { return failure(v.rename(folder, "note", folder, "other")); },
        [&] { return failure(v.removeFile(folder, "note")); },
        [&] { return failure(v.removeFolder(kRootFolderID, "empty")); },
    };
    for (const auto& call : calls)
        EXPECT_TRUE(isPosixError(call(), DarwinErrno::kEROFS));
    EXPECT_TRUE(m_device.bytes() == before) << "a read-only volume writes nothing";
}

TEST_F(VolumeErrors, RenamesReplaceAsRenameDoesAndKeepCounts)
{
    Volume& v = *m_volume;
    // A file over a file: the old target's blocks go back to the free pool.
    ASSERT_TRUE(v.write(note, 0, std::string(50000, 'n').data(), 50000).ok());
    // Read after the write, so the difference is only what the rename frees: 50000 bytes in
    // 4096-byte blocks take 13 (12 hold 49152). The block of the moved file stays in use under its
    // new name.
    const auto freeBefore = v.statistics().freeBlocks;
    ASSERT_TRUE(v.rename(inner, "file.txt", folder, "note").ok());
    EXPECT_EQ(v.statistics().freeBlocks, freeBefore + 13);
    auto moved = v.lookup(folder, "note");
    ASSERT_TRUE(moved.ok());
    // The moved item keeps its id; the replaced target's id is not carried over to it.
    EXPECT_EQ(moved->id, file);
    EXPECT_TRUE(isPosixError(v.lookup(inner, "file.txt").error(), DarwinErrno::kENOENT));
    // A folder over an empty folder, and a change of case only.
    ASSERT_TRUE(v.rename(folder, "inner", kRootFolderID, "empty").ok());
    // Under case folding the new name finds the item itself, which must count neither as an
    // existing target to refuse nor as one to replace and remove.
    ASSERT_TRUE(v.rename(kRootFolderID, "empty", kRootFolderID, "EMPTY").ok());
    auto entries = v.list(kRootFolderID);
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 2u);
    // "EMPTY" precedes "folder" in the folded order, and its id is that of the former "inner",
    // whose rename replaced the original "empty".
    EXPECT_EQ((*entries)[0].name, "EMPTY");
    EXPECT_EQ((*entries)[0].id, inner);
    auto root = v.attributes(kRootFolderID);
    ASSERT_TRUE(root.ok());
    // A folder counts two links plus one for each subfolder, so "EMPTY" and "folder" make 4. The
    // folder count below is 2 because it leaves the root out.
    EXPECT_EQ(root->links, 4u);
    EXPECT_EQ(v.statistics().folderCount, 2u);
    EXPECT_EQ(v.statistics().fileCount, 1u);
    // Names with '/' are stored with ':' and come back as given.
    ASSERT_TRUE(v.rename(folder, "note", folder, "a/b").ok());
    auto listed = v.list(folder);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "a/b");
    EXPECT_EQ(verify(m_device), std::vector<std::string> {});
}

TEST(VolumeSpace, AFullVolumeRefusesWritesWithoutDamage)
{
    MemoryDevice device(1 << 20);
    ASSERT_TRUE(format(device).ok());
    auto opened = Volume::open(device, true);
    ASSERT_TRUE(opened.ok());
    Volume& v = **opened;
    const std::string chunk(10000, 'c');
    std::vector<CatalogNodeID> files;
    std::vector<std::uint64_t> sizes;
    bool full = false;
    // The bound only stops a runaway loop: 500 files of 30000 bytes would need about 15 MB, and
    // the device has 1 MiB. Space may run out in a create or in a write, and both must answer
    // ENOSPC.
    for (int i = 0; i < 500 && !full; ++i) {
        auto f = v.createFile(kRootFolderID, "f" + std::to_string(i), 0644, 0, 0);
        if (!f) {
            EXPECT_TRUE(isPosixError(f.error(), DarwinErrno::kENOSPC));
            full = true;
            break;
        }
        files.push_back(f->id);
        sizes.push_back(0);
        for (int k = 0; k < 3; ++k) {
            auto w = v.write(f->id, sizes.back(), chunk.data(), chunk.size());
            if (!w) {
                EXPECT_TRUE(isPosixError(w.error(), DarwinErrno::kENOSPC));
                full = true;
                break;
            }
            // Grows only after a successful write, so each entry holds the size its file must
            // still report once a later write has been refused.
            sizes.back() += chunk.size();
        }
    }
    ASSERT_TRUE(full);
    EXPECT_EQ(verify(device), std::vector<std::string> {});
    // A refused write left its file as it was.
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto a = v.attributes(files[i]);
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a->size, sizes[i]);
    }
    // Space freed is space usable again.
    ASSERT_TRUE(v.removeFile(kRootFolderID, "f0").ok());
    // "f0" was the first file filled, and its blocks make room for one more 10000-byte chunk at
    // the end of the second file.
    EXPECT_TRUE(v.write(files[1], sizes[1], chunk.data(), chunk.size()).ok());
    EXPECT_EQ(verify(device), std::vector<std::string> {});
}

TEST(VolumeSpace, NoCatalogNodeIDsLeftIsNoSpace)
{
    MemoryDevice device(4 << 20);
    ASSERT_TRUE(format(device).ok());
    // Offset 64 of the volume header holds the next catalog node id. Both the header at byte 1024
    // and the alternate one 1024 bytes before the end are set to the largest 32-bit value, so the
    // two copies agree, and this must happen before the volume is opened and reads them.
    for (std::uint64_t at : { std::uint64_t(1024), device.size() - 1024 })
        putU32(&device.bytes()[at + 64], 0xFFFFFFFFu);
    auto opened = Volume::open(device, true);
    ASSERT_TRUE(opened.ok());
    auto created = (*opened)->createFile(kRootFolderID, "one more", 0644, 0, 0);
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(isPosixError(created.error(), DarwinErrno::kENOSPC));
    auto entries = (*opened)->list(kRootFolderID);
    ASSERT_TRUE(entries.ok());
    // The refused create must leave no catalog entry behind.
    EXPECT_TRUE(entries->empty());
}

TEST(VolumeCaseSensitive, HfsxKeepsNamesThatDifferOnlyInCase)
{
    MemoryDevice device(4 << 20);
    FormatOptions options;
    options.caseSensitive = true;
    ASSERT_TRUE(format(device, options).ok());
    // The signature "HX" in the volume header, which marks HFSX.
    EXPECT_EQ(getU16(&device.bytes()[1024]), 0x4858);
    auto opened = Volume::open(device, true);
    ASSERT_TRUE(opened.ok());
    Volume& v = **opened;
    for (const char* name : { "file", "File", "FILE", "b", "B" })
        ASSERT_TRUE(v.createFile(kRootFolderID, name, 0644, 0, 0).ok()) << name;
    auto entries = v.list(kRootFolderID);
    ASSERT_TRUE(entries.ok());
    std::vector<std::string> names;
    for (const auto& e : *entries)
        names.push_back(e.name);
    // Binary order, not the order of creation: capitals come before small letters, and "FILE"
    // before "File" because 'I' (0x49) is less than 'i' (0x69).
    EXPECT_EQ(names, (std::vector<std::string> { "B", "FILE", "File", "b", "file" }));
    EXPECT_TRUE(v.statistics().caseSensitive);
    EXPECT_EQ(verify(device), std::vector<std::string> {});
}

} // namespace
} // namespace qsx::hfs
