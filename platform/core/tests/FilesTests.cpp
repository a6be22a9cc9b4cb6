// The file-system layer on Mac paths: folders with owners by name, Darwin errors at the failing call,
// close-on-exec, the volume rule of renames, free space per volume, and the atomic writer's ends.
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace qsx {
namespace {

using namespace files;

// Each test runs against its own temporary host folder, which SetUp installs as the root under
// which Mac paths are mapped. A test then works from two sides: calls with Mac paths go through
// the mapper, while host() gives the real location for system calls and HostPath overloads, so
// results can be checked from outside the layer. The mapper's root and the mounted-volume source
// outlive a test object, so TearDown puts both back. The free-space override is not among them;
// the test that sets it also removes it.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs with the
        // mapper pointing anywhere but this folder.
        ASSERT_TRUE(m_root.ok());
        ASSERT_TRUE(PathMapper::setRoot(m_root.path()));
    }
    void TearDown() override
    {
        // The volume source is a callback installed by single tests; an empty one removes it, so
        // that the next test does not inherit volumes whose folders are gone.
        setMountedVolumes({});
        PathMapper::reset();
    }

    // Plain concatenation, with no mapping or checking: the path must start with a slash, and ".."
    // or links are left for the host to resolve.
    std::string host(const std::string& mac) const { return m_root.path() + mac; }
    // The temporary stream is flushed and closed at the end of the statement, so the text is on
    // disk before the next line runs. An existing file is truncated; a missing parent folder gives
    // no error here and shows up only in a later check.
    void file(const std::string& mac, const std::string& text) { std::ofstream(host(mac)) << text; }
    std::string content(const std::string& mac) const
    {
        // A file that cannot be opened reads as an empty string, so comparing against non-empty
        // text also proves that the file exists.
        std::ifstream in(host(mac));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    qsx::testing::TempDir m_root;
};

TEST_F(FilesTest, MakeFolderSetsOwnerGroupAndModeOrSaysWhyNot)
{
    // Parent of the paths in the table: makeFolder creates one level only, as the "/missing/b"
    // case requires.
    ASSERT_TRUE(makeFolder("/a", 0755));
    file("/file", "x");
    struct Case {
        const char* name;
        std::string path;
        std::uint32_t mode;
        // Left as {} it stands for the defaults, which the checks below expect to read back as uid
        // 0 and gid 0.
        Ownership ownership;
        int error; // Darwin errno, 0 for success
    };
    const Case cases[] = {
        { "private, despite the umask", "/a/private", 0711, {}, 0 },
        { "staff group", "/a/shared", 0775, { "root", "staff" }, 0 },
        { "exists", "/a", 0755, {}, static_cast<int>(DarwinErrno::kEEXIST) },
        { "no intermediate folders", "/missing/b", 0755, {}, static_cast<int>(DarwinErrno::kENOENT) },
        { "below a file", "/file/b", 0755, {}, static_cast<int>(DarwinErrno::kENOTDIR) },
        { "unknown owner", "/a/x", 0755, { "nobody-here", "wheel" }, static_cast<int>(DarwinErrno::kEINVAL) },
        { "unknown group", "/a/y", 0755, { "root", "nogroup-here" }, static_cast<int>(DarwinErrno::kEINVAL) },
    };
    // This mask would cut a plain mkdir with 0711 down to 0700, and 0775 to 0700 as well, so the
    // exact modes appear only if makeFolder sets them apart from the creation. The mask belongs to
    // the whole process and is restored after the loop.
    const mode_t old = ::umask(077);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = makeFolder(c.path, c.mode, c.ownership);
        if (c.error) {
            // ASSERT leaves the test on an unexpected success, so error() is not read from a
            // result that holds none.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().domain, kPOSIXErrorDomain);
            EXPECT_EQ(r.error().code, c.error);
            continue;
        }
        ASSERT_TRUE(r) << errorDescription(r.error());
        auto st = status(c.path);
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->isFolder());
        EXPECT_EQ(st->permissions(), c.mode);
        EXPECT_EQ(st->uid, 0u);
        // Staff is group 20 on a Mac; the other successful case uses the default group, 0.
        EXPECT_EQ(st->gid, c.ownership.group == "staff" ? 20u : 0u);
    }
    ::umask(old);
    // An unknown name must not leave a half-made folder with the wrong owner behind, so the
    // failure has to have no effect on disk.
    EXPECT_FALSE(exists("/a/x"));
    EXPECT_FALSE(exists("/a/y"));
}

TEST_F(FilesTest, ListingStatusAndRemovalReportDarwinErrors)
{
    ASSERT_TRUE(makeFolder("/f", 0755));
    file("/f/one", "1");
    ASSERT_TRUE(makeFolder("/empty", 0755));
    // Nothing is ever made at the link's target, so the link itself exists while following it ends
    // in ENOENT.
    std::filesystem::create_symlink("/nowhere", host("/dangling"));

    // The comparison is exact, so the "." and ".." entries a host directory read returns must have
    // been dropped.
    EXPECT_EQ(*listFolder("/f"), std::vector<std::string> { "one" });
    EXPECT_FALSE(*isEmptyFolder("/f"));
    EXPECT_TRUE(*isEmptyFolder("/empty"));
    // exists() answers for the link itself, unlike status(), whose default follows it and fails on
    // this same path in the table below.
    EXPECT_TRUE(exists("/dangling"));
    EXPECT_EQ(status("/dangling", Follow::NotLinks)->type, FileType::SymbolicLink);

    struct Case {
        const char* name;
        std::function<Result<void>()> call;
        DarwinErrno error;
    };
    // The calls return results of different types; dropping the value and keeping the error lets
    // one table hold them all.
    auto asVoid = [](auto r) { return r ? Result<void>() : Result<void>(r.error()); };
    // Some of these numbers differ between the systems: ENOTEMPTY is 66 on Darwin and 39 on Linux,
    // so an untranslated host errno would fail the check. The path above the root is refused with
    // EPERM rather than being looked up outside the test folder.
    const Case cases[] = {
        { "list a missing folder", [&] { return asVoid(listFolder("/none")); }, DarwinErrno::kENOENT },
        { "list a file", [&] { return asVoid(listFolder("/f/one")); }, DarwinErrno::kENOTDIR },
        { "follow a dangling link", [&] { return asVoid(status("/dangling")); }, DarwinErrno::kENOENT },
        { "remove a folder with contents", [&] { return removeFolder("/f"); }, DarwinErrno::kENOTEMPTY },
        { "remove a missing file", [&] { return removeFile("/f/two"); }, DarwinErrno::kENOENT },
        { "climb above the root", [&] { return asVoid(status("/../etc")); }, DarwinErrno::kEPERM },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.call();
        ASSERT_FALSE(r);
        EXPECT_TRUE(isPosixError(r.error(), c.error)) << errorDescription(r.error());
    }
    EXPECT_TRUE(removeFolder("/empty"));
    EXPECT_FALSE(exists("/empty"));
}

// An access-control list is kept whole beside its item and read back as set; a text that is no list
// sets nothing; a tree copy takes the list along.
TEST_F(FilesTest, AccessControlListsAreKeptAsTheirTextAndTravelWithCopies)
{
    // A header line with the version, then one line per entry with fields split by colons. The
    // cases below each spoil one part: the header, its version, the UUID in the second field, the
    // allow or deny word in the fifth, the permissions in the last.
    const std::string deny = "!#acl 1\ngroup:ABCDEFAB-CDEF-ABCD-EFAB-CDEF0000000C:everyone:12:deny:delete\n";
    ASSERT_TRUE(makeFolder("/home", 0755));
    file("/home/file", "x");
    // Having no list is a success holding nullopt, distinct from the error for a missing item. The
    // first star opens the result, and what is compared is the optional inside it.
    EXPECT_EQ(*accessControlList("/home"), std::nullopt);

    ASSERT_TRUE(setAccessControlList("/home", deny));
    EXPECT_EQ(*accessControlList("/home"), std::optional<std::string>(deny));
    // Setting a list on a folder does not reach a file already inside it.
    EXPECT_EQ(*accessControlList("/home/file"), std::nullopt);

    struct Case {
        const char* name;
        std::string path;
        std::string text;
        DarwinErrno error;
    };
    // The malformed texts are aimed at an item that exists and already has a list, so the refusal
    // comes from the text alone. The last case turns this round: valid text, missing item.
    const Case cases[] = {
        { "no header", "/home", "group:ABCDEFAB-CDEF-ABCD-EFAB-CDEF0000000C:everyone:12:deny:delete\n", DarwinErrno::kEINVAL },
        { "another version", "/home", "!#acl 2\n", DarwinErrno::kEINVAL },
        { "neither allow nor deny", "/home", "!#acl 1\ngroup:ABCDEFAB-CDEF-ABCD-EFAB-CDEF0000000C:everyone:12:maybe:delete\n", DarwinErrno::kEINVAL },
        { "not a uuid", "/home", "!#acl 1\ngroup:everyone:everyone:12:deny:delete\n", DarwinErrno::kEINVAL },
        { "no permission", "/home", "!#acl 1\nuser:ABCDEFAB-CDEF-ABCD-EFAB-CDEF0000000C:a:1:allow:\n", DarwinErrno::kEINVAL },
        { "missing item", "/none", deny, DarwinErrno::kENOENT },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = setAccessControlList(c.path, c.text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(isPosixError(r.error(), c.error)) << errorDescription(r.error());
    }
    // The five refused texts must not have cleared or partly replaced the earlier list, so a text
    // has to be checked before anything is written.
    EXPECT_EQ(*accessControlList("/home"), std::optional<std::string>(deny));
    auto missing = accessControlList("/none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT));

    // The HostPath overload takes real locations, so the root is added by host() here and the
    // results are then read back through Mac paths.
    ASSERT_TRUE(copyTree(HostPath { host("/home") }, HostPath { host("/copy") }));
    EXPECT_EQ(*accessControlList("/copy"), std::optional<std::string>(deny));
}

// Finder information is 32 bytes beside the item under the name a Mac's tools read: none reads as
// zeros, a value of another length is refused rather than read short.
TEST_F(FilesTest, FinderInformationIsThirtyTwoBytesKeptBesideTheItem)
{
    ASSERT_TRUE(makeFolder("/volume", 0755));
    auto none = finderInfo("/volume");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (std::array<std::uint8_t, 32> {}));

    std::array<std::uint8_t, 32> info {};
    info[8] = 0x04; // kHasCustomIcon, big-endian at bytes 8-9
    // Setting the very last byte makes a value that was stored or read one byte short compare
    // unequal.
    info[31] = 0xff;
    ASSERT_TRUE(setFinderInfo("/volume", info));
    EXPECT_EQ(*finderInfo("/volume"), info);
    char raw[64] = {};
    // The buffer is larger than the value, so the returned 32 is the stored length and a longer
    // value would show. Linux lets ordinary programs keep attributes under the "user." prefix,
    // which is why the Mac name carries it.
    EXPECT_EQ(::getxattr(host("/volume").c_str(), "user.com.apple.FinderInfo", raw, sizeof raw), 32);
    EXPECT_EQ(static_cast<std::uint8_t>(raw[8]), 0x04);

    // Flags of 0 replace the existing attribute. The five bytes left behind must give EIO, neither
    // padded with zeros nor taken for "no information".
    ASSERT_EQ(::setxattr(host("/volume").c_str(), "user.com.apple.FinderInfo", "short", 5, 0), 0);
    auto wrong = finderInfo("/volume");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(isPosixError(wrong.error(), DarwinErrno::kEIO)) << errorDescription(wrong.error());

    // A missing item is an error, while an existing item without the attribute read as zeros
    // above; callers can tell the two apart.
    auto missing = finderInfo("/none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT)) << errorDescription(missing.error());
    auto unset = setFinderInfo("/none", info);
    ASSERT_FALSE(unset);
    EXPECT_TRUE(isPosixError(unset.error(), DarwinErrno::kENOENT)) << errorDescription(unset.error());
}

TEST_F(FilesTest, OpenedFilesAreClosedOnExecUnlessAskedAndCreationIsAsChosen)
{
    auto created = openFile("/lock", Access::ReadWrite, Creation::CreateNew, 0600);
    ASSERT_TRUE(created);
    // Without this flag a child started by exec would keep the descriptor, and with it the open
    // file.
    EXPECT_NE(::fcntl(created->fd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(status("/lock")->permissions(), 0600u);
    // The same file opened a second time: inheritance is a property of each descriptor, so this
    // one lacks the flag while the first keeps it.
    auto inherited = openFile("/lock", Access::Read, Creation::OpenExisting, 0, OpenFlags::ChildInherits);
    ASSERT_TRUE(inherited);
    EXPECT_EQ(::fcntl(inherited->fd(), F_GETFD) & FD_CLOEXEC, 0);

    // CreateNew must refuse even though the file is one this test made and still holds open.
    auto again = openFile("/lock", Access::ReadWrite, Creation::CreateNew, 0600);
    ASSERT_FALSE(again);
    EXPECT_TRUE(isPosixError(again.error(), DarwinErrno::kEEXIST));
    auto missing = openFile("/none", Access::Read, Creation::OpenExisting);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT));
    std::filesystem::create_symlink("/lock", host("/link"));
    // NoFollow stops at the link itself although its name is otherwise readable. ELOOP is 62 on
    // Darwin and 40 on Linux, so this also checks the translation.
    auto link = openFile("/link", Access::Read, Creation::OpenExisting, 0, OpenFlags::NoFollow);
    ASSERT_FALSE(link);
    EXPECT_TRUE(isPosixError(link.error(), DarwinErrno::kELOOP));
    // A default-constructed descriptor refers to no open file and must be reported as EBADF.
    auto invalid = touch(FileDescriptor());
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(isPosixError(invalid.error(), DarwinErrno::kEBADF));
    EXPECT_TRUE(touch(*created));
}

// A descriptor another process opened and already read from: the copy is the whole file, and the
// other process's offset stays where it was.
TEST_F(FilesTest, DescriptorCopyTakesTheWholeFileAndLeavesTheSharedOffsetAlone)
{
    // Every 997th byte gets a letter that depends on its position, for example 'j' at 997 (997 %
    // 26 is 9) and 's' at 1994, so a chunk that is dropped, repeated or misplaced changes the
    // comparison.
    std::string text(200000, 'x');
    for (std::size_t i = 0; i < text.size(); i += 997)
        text[i] = static_cast<char>('a' + i % 26);
    file("/source", text);
    int fd = ::open(host("/source").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const FileDescriptor source = FileDescriptor::adopt(fd);
    char skipped[10];
    // Moves the offset to 10. A copy that started from the current offset would come out ten bytes
    // short, at 199990.
    ASSERT_EQ(::read(source.fd(), skipped, sizeof skipped), 10);
    // The mode governs later opens by name, not the descriptor being returned, so the copy can
    // write through it although the mode is 0.
    auto target = openFile("/target", Access::ReadWrite, Creation::CreateNew, 0);
    ASSERT_TRUE(target);
    ASSERT_TRUE(copyData(source, *target));
    EXPECT_EQ(content("/target"), text);
    // The offset belongs to the open file and is shared by every process holding a duplicate of
    // the descriptor, so moving it would disturb the other reader.
    EXPECT_EQ(::lseek(source.fd(), 0, SEEK_CUR), 10);

    auto st = status(source);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->type, FileType::Regular);
    EXPECT_EQ(st->size, text.size());
    // Using the process's own ids means the change of owner needs no special rights.
    ASSERT_TRUE(setAttributes(*target, ::getuid(), ::getgid(), 0750));
    EXPECT_EQ(status("/target")->permissions(), 0750u);

    // A descriptor opened for writing only cannot be read from; an invalid one is EBADF throughout.
    auto writeOnly = openFile("/source", Access::Write, Creation::OpenExisting);
    ASSERT_TRUE(writeOnly);
    auto refused = copyData(*writeOnly, *target);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isPosixError(refused.error(), DarwinErrno::kEBADF));
    EXPECT_TRUE(isPosixError(status(FileDescriptor()).error(), DarwinErrno::kEBADF));
    EXPECT_TRUE(isPosixError(setAttributes(FileDescriptor(), 0, 0, 0755).error(), DarwinErrno::kEBADF));
    EXPECT_TRUE(isPosixError(copyData(source, FileDescriptor()).error(), DarwinErrno::kEBADF));
}

// Two simulated volumes inside the machine's one host folder: only the mount table tells them apart.
TEST_F(FilesTest, RenamesBetweenVolumesFailWithExdevAsOnAMac)
{
    // The order matters: makeFolder needs the parent to exist, so "/Volumes" comes before what
    // lies in it.
    for (const char* folder : { "/Volumes", "/Volumes/A", "/Volumes/B", "/Volumes/A/inner", "/Library" })
        ASSERT_TRUE(makeFolder(folder, 0755));
    file("/Volumes/A/f", "a");
    file("/Library/g", "g");
    // A firmlink: the path goes through a link into volume A.
    std::filesystem::create_directory_symlink(host("/Volumes/A/inner"), host("/Firm"));
    // A path belongs to the deepest mount point above it: "/Volumes/A/f" is on A, "/Library/f" on
    // "/". All of them share one host file system, where a bare rename would succeed, so EXDEV can
    // only come from this list.
    setMountedVolumes([] { return Result<std::vector<std::string>>(std::vector<std::string> { "/", "/Volumes/A", "/Volumes/B" }); });

    struct Case {
        const char* name;
        std::string from, to;
        int error;
    };
    // The cases run in order on the same files. The refused renames must leave "/Volumes/A/f" in
    // place for the rename within A, whose result the link case then moves on. "/Firm/h" looks as
    // if it were on the startup volume but leads into A, so the volume has to be judged after
    // links are resolved. Renaming a mount point is EBUSY, ahead of any question of crossing
    // volumes.
    const Case cases[] = {
        { "volume to volume", "/Volumes/A/f", "/Volumes/B/f", static_cast<int>(DarwinErrno::kEXDEV) },
        { "volume to the startup volume", "/Volumes/A/f", "/Library/f", static_cast<int>(DarwinErrno::kEXDEV) },
        { "startup volume into a volume", "/Library/g", "/Volumes/B/g", static_cast<int>(DarwinErrno::kEXDEV) },
        { "a mount point itself", "/Volumes/B", "/Volumes/C", static_cast<int>(DarwinErrno::kEBUSY) },
        { "within a volume", "/Volumes/A/f", "/Volumes/A/inner/f", 0 },
        { "through a link into the same volume", "/Volumes/A/inner/f", "/Firm/h", 0 },
        { "missing source", "/Volumes/A/none", "/Volumes/A/x", static_cast<int>(DarwinErrno::kENOENT) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = renameItem(c.from, c.to);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, c.error) << errorDescription(r.error());
        } else {
            EXPECT_TRUE(r) << errorDescription(r.error());
        }
    }
    // The file arrived in the folder behind the link, under the name given through "/Firm".
    EXPECT_EQ(content("/Volumes/A/inner/h"), "a");
    // The refused rename neither removed nor emptied its source, which the last step below still
    // needs.
    EXPECT_EQ(content("/Library/g"), "g");

    // Without the disk world's answer the host's own mount table still holds: one volume here.
    setMountedVolumes([] { return Result<std::vector<std::string>>(posixError(DarwinErrno::kECONNREFUSED)); });
    // The very rename refused with EXDEV above now succeeds, since a failing volume source must
    // not block renames.
    EXPECT_TRUE(renameItem("/Library/g", "/Volumes/B/g"));
}

TEST_F(FilesTest, FreeSpaceOverrideAppliesToItsVolumeOnly)
{
    for (const char* folder : { "/Volumes", "/Volumes/A", "/Volumes/A/deep", "/Volumes/B" })
        ASSERT_TRUE(makeFolder(folder, 0755));
    setMountedVolumes([] { return Result<std::vector<std::string>>(std::vector<std::string> { "/", "/Volumes/A", "/Volumes/B" }); });
    auto real = freeSpace("/Volumes/B");
    ASSERT_TRUE(real);
    // Picks a number that differs from the real free space: normally 4096, but 8192 if the real
    // value happens to be 4096. Otherwise the inequality checks below would prove nothing.
    const std::uint64_t tiny = *real == 4096 ? 8192 : 4096;
    // Set with a trailing slash but queried and cleared without one, so both spellings must lead
    // to the same volume.
    setFreeSpaceForTesting("/Volumes/A/", tiny);
    EXPECT_EQ(*freeSpace("/Volumes/A"), tiny);
    // A folder inside the volume reports the volume's figure, not one of its own.
    EXPECT_EQ(*freeSpace("/Volumes/A/deep"), tiny);
    EXPECT_NE(*freeSpace("/Volumes/B"), tiny);
    // The override must not hide a missing path behind a made-up number.
    auto missing = freeSpace("/Volumes/A/none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT));
    // An empty value removes the override and brings back the real figure; TearDown does not do
    // this.
    setFreeSpaceForTesting("/Volumes/A", std::nullopt);
    EXPECT_NE(*freeSpace("/Volumes/A"), tiny);
}

TEST_F(FilesTest, AtomicWriterEndsInCommitOrAbandonAndLeavesNoReplacementFolder)
{
    ASSERT_TRUE(makeFolder("/d", 0755));
    file("/d/prefs", "old content");
    {
        auto writer = AtomicFileWriter::create("/d/prefs", 0644);
        ASSERT_TRUE(writer);
        // The length is given as 4 so that the literal's terminating zero is not written.
        ASSERT_TRUE(writer->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("half"), 4)));
        EXPECT_EQ(content("/d/prefs"), "old content") << "nothing reaches the target before commit";
        writer->abandon();
    }
    EXPECT_EQ(content("/d/prefs"), "old content");
    // The exact listing shows that whatever held the unfinished text is gone from the target's
    // folder.
    EXPECT_EQ(*listFolder("/d"), std::vector<std::string> { "prefs" });
    {
        // A mode other than the first writer's, so the permission check after the commit can only
        // be met by this writer's own value.
        auto writer = AtomicFileWriter::create("/d/prefs", 0640);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("new"), 3)));
        ASSERT_TRUE(writer->commit());
        // A writer is done after commit: a second one reports it instead of writing.
        EXPECT_FALSE(writer->commit());
    }
    EXPECT_EQ(content("/d/prefs"), "new");
    EXPECT_EQ(status("/d/prefs")->permissions(), 0640u);
    EXPECT_EQ(*listFolder("/d"), std::vector<std::string> { "prefs" });

    // The open step fails on its own, before anything is made.
    file("/notafolder", "x");
    auto blocked = AtomicFileWriter::create("/notafolder/prefs", 0600);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(isPosixError(blocked.error(), DarwinErrno::kENOTDIR));
    // An existing folder as the target is refused when the writer is created, before any content
    // is accepted, rather than at commit.
    auto folder = AtomicFileWriter::create("/d", 0600);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(isPosixError(folder.error(), DarwinErrno::kEISDIR));
}

// A tree copy (a snapshot of a volume in use) passes over what is removed while it runs: the running
// machine's processes replace and remove files all the time, and the copy must not fail for it.
TEST_F(FilesTest, TreeCopyPassesOverEntriesRemovedWhileItRuns)
{
    const std::string from = host("/busy");
    std::filesystem::create_directories(from + "/sub");
    // Files that stay for the whole test. They lengthen each walk, giving the other thread time to
    // remove entries in the middle of it, and they must all be copyable.
    for (int i = 0; i < 200; ++i)
        std::ofstream(from + "/kept-" + std::to_string(i)) << i;
    // Read by the churning thread while this one writes it, hence atomic.
    std::atomic<bool> done { false };
    std::thread churn([&] {
        // Files and folders that come and go, as temporary files and atomic replacements do.
        for (int i = 0; !done.load(); ++i) {
            // Fifty names are used in rotation, so number 50 reuses "churn-0": a name the walk has
            // seen may vanish and come back before it is opened.
            const std::string f = from + "/churn-" + std::to_string(i % 50);
            const std::string d = from + "/sub/dir-" + std::to_string(i % 50);
            std::ofstream(f) << i;
            ::mkdir(d.c_str(), 0755);
            ::unlink(f.c_str());
            ::rmdir(d.c_str());
        }
    });
    // The loop uses EXPECT and this flag instead of ASSERT: a fatal return would destroy a thread
    // that is still joinable, which terminates the whole program.
    bool allCopied = true;
    for (int i = 0; i < 100 && allCopied; ++i) {
        // A fresh target for each round, so leftovers of an earlier copy cannot pass for files
        // copied by this one.
        const std::string to = host("/copy-" + std::to_string(i));
        auto r = copyTree(HostPath { from }, HostPath { to });
        allCopied = r.ok();
        EXPECT_TRUE(r.ok()) << (r ? std::string() : r.error().localizedDescription());
        // Tolerating vanished entries must not turn into skipping lasting ones, so a file that was
        // never touched is checked in each copy.
        EXPECT_EQ(content("/copy-" + std::to_string(i) + "/kept-199"), "199");
    }
    // The flag must be set before join, or the thread would loop for ever. The join must come
    // before the end of the test, since the thread uses local variables by reference.
    done = true;
    churn.join();
}

} // namespace
// The host-path entries on a plain Linux folder: the exclusive create and the no-replace rename leave
// what was there untouched, and every failure is Darwin's number.
TEST_F(FilesTest, HostEntriesCreateAndRenameWithoutReplacingAnything)
{
    const std::string dir = m_root.path();
    file("/old", "old");
    file("/new", "new");
    ASSERT_TRUE(makeFolder(HostPath { dir + "/folder" }, 0755));
    // The target is relative and resolves beside the link, so a create that wrongly followed the
    // link would make "/nowhere", which the table checks for.
    ASSERT_EQ(::symlink("nowhere", (dir + "/dangling").c_str()), 0);
    const int kEEXIST = static_cast<int>(DarwinErrno::kEEXIST);
    const int kENOENT = static_cast<int>(DarwinErrno::kENOENT);
    const int kENOTDIR = static_cast<int>(DarwinErrno::kENOTDIR);
    struct Case {
        const char* name;
        std::function<Result<void>()> operation;
        int error; // Darwin errno, 0 for success
        const char* path;     // afterwards: what is here ...
        const char* contents; // ... holds this ("" for a folder, nullptr for nothing)
    };
    auto createNew = [&](const char* mac) {
        // The name is captured by value because it is a parameter of the outer lambda, gone once
        // that returns. The pointer itself stays valid, as the callers pass string literals.
        return [&, mac]() -> Result<void> {
            auto fd = openFile(HostPath { host(mac) }, Access::Write, Creation::CreateNew, 0600);
            // A refused create returns before the write, so the text "made" can appear only in a
            // file this call created.
            if (!fd)
                return std::move(fd).error();
            const std::string text = "made";
            return write(*fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        };
    };
    auto noReplace = [&](const char* from, const char* to) {
        return [&, from, to] { return renameWithoutReplacing(HostPath { host(from) }, HostPath { host(to) }); };
    };
    // The cases form one sequence and cannot be reordered. "/new" must survive two refused renames
    // before it becomes "/moved", which then replaces "/old"; from there on "/old" reads "new", as
    // the later cases expect. Likewise "/a/b" is already there only because the case before made
    // "/a/b/c".
    const Case cases[] = {
        { "exclusive create of a new file", createNew("/fresh"), 0, "/fresh", "made" },
        { "exclusive create over a file", createNew("/old"), kEEXIST, "/old", "old" },
        { "exclusive create over a dangling link", createNew("/dangling"), kEEXIST, "/nowhere", nullptr },
        { "exclusive create in a missing folder", createNew("/missing/x"), kENOENT, "/missing", nullptr },
        { "no-replace rename onto a file", noReplace("/new", "/old"), kEEXIST, "/old", "old" },
        { "no-replace rename onto a folder", noReplace("/new", "/folder"), kEEXIST, "/new", "new" },
        { "no-replace rename of a missing file", noReplace("/gone", "/elsewhere"), kENOENT, "/elsewhere", nullptr },
        { "no-replace rename to a free name", noReplace("/new", "/moved"), 0, "/moved", "new" },
        { "plain rename replaces", [&] { return renameItem(HostPath { host("/moved") }, HostPath { host("/old") }); }, 0,
            "/old", "new" },
        { "folders on the way are made", [&] { return makeFolders(HostPath { host("/a/b/c") }); }, 0, "/a/b/c", "" },
        { "folders already there", [&] { return makeFolders(HostPath { host("/a/b") }); }, 0, "/a/b/c", "" },
        { "folders below a file", [&] { return makeFolders(HostPath { host("/old/b") }); }, kENOTDIR, "/old", "new" },
        { "folders where a file is", [&] { return makeFolders(HostPath { host("/old") }); }, kEEXIST, "/old", "new" },
        { "one folder where one is", [&] { return makeFolder(HostPath { host("/folder") }, 0755); }, kEEXIST, "/folder", "" },
        { "removing a missing file", [&] { return removeFile(HostPath { host("/gone") }); }, kENOENT, "/gone", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.operation();
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().domain, kPOSIXErrorDomain);
            EXPECT_EQ(r.error().code, c.error);
        } else {
            EXPECT_TRUE(r) << errorDescription(r.error());
        }
        // The link itself is examined, so a dangling link left at a path that should be empty
        // would count as something there.
        auto st = status(HostPath { host(c.path) }, Follow::NotLinks);
        if (!c.contents) {
            EXPECT_FALSE(st);
        } else if (*c.contents == '\0') {
            ASSERT_TRUE(st);
            EXPECT_TRUE(st->isFolder());
        } else {
            // The expected text is never empty here, so a missing file, which reads as empty,
            // fails as well.
            EXPECT_EQ(content(c.path), c.contents);
        }
    }
}

// A host tree walk lists every entry once, a folder before what it holds, and does not go through a
// symbolic link to a folder (which would list that folder twice, or loop).
TEST_F(FilesTest, HostTreeWalkListsLinksWithoutFollowingThem)
{
    ASSERT_TRUE(makeFolders(HostPath { host("/tree/a") }));
    file("/tree/a/inner", "x");
    file("/tree/top", "y");
    ASSERT_TRUE(makeSymbolicLink("a", HostPath { host("/tree/to-a") }));
    // Points from "/tree/a" back to "/tree", so a walk that followed links would go round without
    // end.
    ASSERT_TRUE(makeSymbolicLink("..", HostPath { host("/tree/a/up") }));
    auto listed = listTree(HostPath { host("/tree") });
    ASSERT_TRUE(listed) << errorDescription(listed.error());
    std::vector<std::pair<std::string, FileType>> seen;
    for (const auto& e : *listed)
        seen.emplace_back(e.relative, e.status.type);
    // Compared in order: the entries must come sorted by name with each folder ahead of its
    // contents, whatever order the host's directory read gives. The starting folder itself is not
    // listed, and paths are relative to it.
    const std::vector<std::pair<std::string, FileType>> expected = {
        { "a", FileType::Folder },
        { "a/inner", FileType::Regular },
        { "a/up", FileType::SymbolicLink },
        { "to-a", FileType::SymbolicLink },
        { "top", FileType::Regular },
    };
    EXPECT_EQ(seen, expected);

    auto target = readLink(HostPath { host("/tree/to-a") });
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, "a");
    // Turns success into 0 so that an unexpected success shows up as a wrong number instead of
    // reading an error that is not there.
    const auto code = [](const auto& r) { return r ? 0 : r.error().code; };
    EXPECT_EQ(code(listTree(HostPath { host("/none") })), static_cast<int>(DarwinErrno::kENOENT));
    EXPECT_EQ(code(listTree(HostPath { host("/tree/top") })), static_cast<int>(DarwinErrno::kENOTDIR));
    // An existing file in the link's place is neither replaced nor followed by a second name; the
    // call fails with EEXIST.
    EXPECT_EQ(code(makeSymbolicLink("a", HostPath { host("/tree/top") })), static_cast<int>(DarwinErrno::kEEXIST));
    EXPECT_EQ(code(readLink(HostPath { host("/tree/top") })), static_cast<int>(DarwinErrno::kEINVAL));
    // Giving away the link itself leaves its target's owner as it was (to our own ids, which any user may).
    EXPECT_TRUE(setOwner(HostPath { host("/tree/to-a") }, ::geteuid(), ::getegid(), Follow::NotLinks));
}

// Positional reads and writes move whole ranges at their offsets, from several threads at once, and
// never move the descriptor's own offset; a read past the end is EIO, not a short success.
TEST_F(FilesTest, PositionalTransfersMoveWholeRangesAtTheirOffsets)
{
    auto fd = openFile(HostPath { host("/image") }, Access::ReadWrite, Creation::CreateNew, 0600);
    ASSERT_TRUE(fd);
    constexpr std::size_t kBlock = 4096, kBlocks = 64;
    // The full length, 64 blocks of 4096 or 262144 bytes, is fixed before the threads start, so
    // none of them depends on another having extended the file.
    ASSERT_TRUE(setSize(*fd, kBlock * kBlocks));
    std::vector<std::thread> writers;
    for (std::size_t t = 0; t < 4; ++t) {
        // The start number is captured by value because the loop changes it while threads are
        // running; the descriptor is shared by reference on purpose.
        writers.emplace_back([&, t] {
            // Each thread takes every fourth block, thread 1 for example 1, 5, 9 up to 61, so no
            // two threads write the same range.
            for (std::size_t b = t; b < kBlocks; b += 4) {
                // Each block is filled with its own number, 0 to 63, which fits a byte and lets a
                // read work out the expected value from the offset alone.
                std::vector<std::uint8_t> block(kBlock, static_cast<std::uint8_t>(b));
                EXPECT_TRUE(writeAt(*fd, b * kBlock, block));
            }
        });
    }
    // All writes must be finished before the sync and the reads that follow.
    for (auto& w : writers)
        w.join();
    ASSERT_TRUE(sync(*fd, Sync::Data));
    EXPECT_EQ(::lseek(fd->fd(), 0, SEEK_CUR), 0);

    struct Case {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
        int error;
    };
    // "Across blocks" starts at 7 * 4096 - 10 = 28662 and takes ten bytes of block 6 and ten of
    // block 7. "Past the end" asks for one byte more than the last block holds and must fail as a
    // whole, while a read of zero bytes exactly at the end succeeds.
    const Case cases[] = {
        { "one block", 5 * kBlock, kBlock, 0 },
        { "across blocks", 7 * kBlock - 10, 20, 0 },
        { "up to the end", (kBlocks - 1) * kBlock, kBlock, 0 },
        { "nothing at the end", kBlocks * kBlock, 0, 0 },
        { "past the end", (kBlocks - 1) * kBlock, kBlock + 1, static_cast<int>(DarwinErrno::kEIO) },
        { "beyond the end", kBlocks * kBlock, 1, static_cast<int>(DarwinErrno::kEIO) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes(c.length);
        auto r = readAt(*fd, c.offset, bytes);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, c.error);
            continue;
        }
        ASSERT_TRUE(r) << errorDescription(r.error());
        // The expected byte is the block number: position 28671 / 4096 gives 6, and 28672 / 4096
        // gives 7.
        for (std::size_t i = 0; i < c.length; ++i)
            ASSERT_EQ(bytes[i], static_cast<std::uint8_t>((c.offset + i) / kBlock)) << "at " << c.offset + i;
    }
    std::uint8_t byte = 0;
    EXPECT_EQ(readAt(FileDescriptor {}, 0, std::span(&byte, 1)).error().code, static_cast<int>(DarwinErrno::kEBADF));
}

// A lock that conflicts fails at once without waiting, and a shared one admits other shared ones.
TEST_F(FilesTest, LocksWithoutWaitingSayEagainOnConflict)
{
    file("/locked", "x");
    // Each call opens the file anew instead of duplicating a descriptor. The conflict below arises
    // within one process, so the locks have to belong to the open file and not to the process.
    auto open = [&] { return openFile(HostPath { host("/locked") }, Access::Read, Creation::OpenExisting); };
    auto first = open(), second = open();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(lock(*first, Lock::Shared, Wait::No));
    // Both shared locks are now held together, and the descriptors stay open to the end of the
    // test, so the exclusive request meets a conflict.
    EXPECT_TRUE(lock(*second, Lock::Shared, Wait::No));
    auto third = open();
    ASSERT_TRUE(third);
    auto exclusive = lock(*third, Lock::Exclusive, Wait::No);
    ASSERT_FALSE(exclusive);
    // EAGAIN is 35 on Darwin and 11 on Linux, so the host's own number would not pass.
    EXPECT_EQ(exclusive.error().code, static_cast<int>(DarwinErrno::kEAGAIN));
}

} // namespace qsx
