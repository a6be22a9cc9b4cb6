// What root tasks do to a user's items through the file layer: moves that cross volumes keep what a
// rename keeps (owners, modes, times, links), copies, links made and read on Mac paths, the space a
// tree holds, and folders made with their intermediate ones, owned by accounts the layer is told of.
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/LogFormat.h"
#include "platform/core/PathMapper.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qsx {
namespace {

using namespace files;

constexpr std::uint32_t kUserId = 4242;
constexpr std::uint32_t kGroupId = 4343;

// Runs the file layer on Mac paths that PathMapper places below a temporary folder. The mapper's
// root, the list of mounted volumes and the account resolver are process-wide settings, so SetUp
// installs them and TearDown takes them out; a test that left them would pass them on to the next.
class FileItemsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.ok());
        ASSERT_TRUE(PathMapper::setRoot(m_root.path()));
        for (const char* folder : { "/Users", "/Volumes", "/Volumes/Keep", "/Volumes/Data" })
            ASSERT_TRUE(makeFolder(folder, 0755));
        // The volumes are plain folders in the temporary root; only this list makes the file layer
        // see /Volumes/Keep and /Volumes/Data as separate from /. That is what lets ordinary
        // folders serve for moves across volumes.
        setMountedVolumes([] {
            return Result<std::vector<std::string>>(std::vector<std::string> { "/", "/Volumes/Keep", "/Volumes/Data" });
        });
        // Knows one user, lab1, and one group, lab. Kind and name both have to match, so lab as a
        // user or lab2 as either kind gives nullopt.
        setAccountResolver([](AccountKind kind, const std::string& name) -> std::optional<std::uint32_t> {
            if (kind == AccountKind::User && name == "lab1")
                return kUserId;
            if (kind == AccountKind::Group && name == "lab")
                return kGroupId;
            return std::nullopt;
        });
    }
    void TearDown() override
    {
        setAccountResolver({});
        setMountedVolumes({});
        PathMapper::reset();
    }

    std::string host(const std::string& mac) const { return m_root.path() + mac; }
    // The mode is set with chmod after writing, since a mode given at creation would be cut by the
    // umask. The temporary stream is closed at the end of its statement, so the text is written
    // out by then.
    void file(const std::string& mac, const std::string& text, mode_t mode = 0644)
    {
        std::ofstream(host(mac)) << text;
        ::chmod(host(mac).c_str(), mode);
    }
    // A missing file reads as an empty string, so an expected non-empty text also proves that the
    // file is there.
    std::string content(const std::string& mac) const
    {
        std::ifstream in(host(mac));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Giving files to another user takes root, so ownership is set and checked only then; the
    // other checks run for any user.
    static bool isRoot() { return ::geteuid() == 0; }

    // A home folder's Documents: a file, a private file, a link inside, a hard-linked pair and a folder,
    // owned by the user where the process may give things away, with a known modification time.
    void makeDocuments(const std::string& documents)
    {
        ASSERT_TRUE(makeFolder(documents, 0700));
        file(documents + "/letter.txt", "dear");
        file(documents + "/secret.txt", "hush", 0600);
        ASSERT_TRUE(makeSymbolicLink("letter.txt", documents + "/latest"));
        // letter.txt and same.txt are two names of one inode, so the times and owner given to the
        // first below hold for the second as well.
        ASSERT_EQ(::link(host(documents + "/letter.txt").c_str(), host(documents + "/same.txt").c_str()), 0);
        ASSERT_TRUE(makeFolder(documents + "/old", 0750));
        file(documents + "/old/draft.txt", "draft");
        ASSERT_TRUE(setTimes(documents + "/letter.txt", Date { 100 }, Date { 700000000 }));
        if (isRoot())
            for (const char* item : { "", "/letter.txt", "/secret.txt", "/old", "/old/draft.txt" })
                ASSERT_TRUE(
                    setAttributes(documents + item, kUserId, kGroupId, status(documents + item)->permissions()));
    }

    // Counterpart of makeDocuments, called with the place where the tree should now be. It holds
    // the link's text to letter.txt, so a relative link has to stay relative, and the modes to
    // their exact bits.
    void expectDocuments(const std::string& documents)
    {
        EXPECT_EQ(content(documents + "/letter.txt"), "dear");
        EXPECT_EQ(content(documents + "/old/draft.txt"), "draft");
        auto link = readLink(documents + "/latest");
        ASSERT_TRUE(link) << errorObjectDescription(link.error());
        EXPECT_EQ(*link, "letter.txt");
        auto letter = status(documents + "/letter.txt");
        auto same = status(documents + "/same.txt");
        ASSERT_TRUE(letter && same);
        // The two inodes are compared with each other, not with earlier ones: new files may have
        // new inodes, and what has to survive is that both names share one.
        EXPECT_EQ(letter->inode, same->inode) << "the hard link stays one file";
        // Date counts from the start of 2001 and the host from 1970, 978,307,200 seconds earlier,
        // so 700,000,000 becomes 1,678,307,200.
        EXPECT_EQ(letter->modificationSeconds, static_cast<std::int64_t>(Date { 700000000 }.unixSeconds()));
        EXPECT_EQ(status(documents + "/secret.txt")->permissions(), 0600u);
        EXPECT_EQ(status(documents)->permissions(), 0700u);
        EXPECT_EQ(status(documents + "/old")->permissions(), 0750u);
        if (isRoot()) {
            EXPECT_EQ(status(documents + "/secret.txt")->uid, kUserId);
            EXPECT_EQ(status(documents + "/old")->gid, kGroupId);
        }
    }

    qsx::testing::TempDir m_root;
};

// The mapping's moves: out to another volume and back, and within one volume; a destination that is
// taken leaves everything where it was.
TEST_F(FileItemsTest, MovesAcrossVolumesKeepOwnersModesTimesAndLinks)
{
    ASSERT_TRUE(makeFolders("/Users/lab1", 0755));
    makeDocuments("/Users/lab1/Documents");
    ASSERT_TRUE(makeFolder("/Volumes/Keep/lab1", 0755));

    auto out = moveItem("/Users/lab1/Documents", "/Volumes/Keep/lab1/Documents");
    ASSERT_TRUE(out) << errorObjectDescription(out.error());
    EXPECT_FALSE(exists("/Users/lab1/Documents"));
    expectDocuments("/Volumes/Keep/lab1/Documents");

    auto within = moveItem("/Volumes/Keep/lab1/Documents", "/Volumes/Keep/Documents");
    ASSERT_TRUE(within) << errorObjectDescription(within.error());
    auto back = moveItem("/Volumes/Keep/Documents", "/Users/lab1/Documents");
    ASSERT_TRUE(back) << errorObjectDescription(back.error());
    expectDocuments("/Users/lab1/Documents");

    // A file moves too; a taken destination, a missing source and a mount point are refused.
    file("/Users/lab1/note", "n");
    file("/Volumes/Data/note", "other");
    struct Case {
        const char* name;
        std::string from, to;
        DarwinErrno error;
    };
    // A taken destination is refused whatever its type: a folder onto a file in the first case, a
    // file onto a folder in the second. /Volumes itself is no mount point, but it holds two, and a
    // move to another volume would take their contents along.
    const Case refused[] = {
        { "a taken destination on another volume", "/Users/lab1/Documents", "/Volumes/Data/note",
            DarwinErrno::kEEXIST },
        { "a taken destination on the same volume", "/Users/lab1/note", "/Users/lab1/Documents", DarwinErrno::kEEXIST },
        { "a missing source", "/Users/lab1/none", "/Volumes/Data/none", DarwinErrno::kENOENT },
        { "a volume's mount point", "/Volumes/Data", "/Users/Data", DarwinErrno::kEBUSY },
        { "a folder with a volume mounted inside, to another volume", "/Volumes", "/Volumes/Keep/V", DarwinErrno::kEBUSY },
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = moveItem(c.from, c.to);
        ASSERT_FALSE(r);
        EXPECT_TRUE(isPosixError(r.error(), c.error)) << errorObjectDescription(r.error());
    }
    expectDocuments("/Users/lab1/Documents");
    EXPECT_EQ(content("/Volumes/Data/note"), "other");
    EXPECT_TRUE(exists("/Volumes/Data/note")) << "nothing of a mounted volume was moved";
    ASSERT_TRUE(moveItem("/Users/lab1/note", "/Volumes/Data/note2"));
    EXPECT_EQ(content("/Volumes/Data/note2"), "n");
    EXPECT_FALSE(exists("/Users/lab1/note"));
}

TEST_F(FileItemsTest, CopiesLinksAndTimesOnMacPaths)
{
    makeDocuments("/Users/Documents");
    ASSERT_TRUE(copyItem("/Users/Documents", "/Volumes/Data/Documents"));
    expectDocuments("/Volumes/Data/Documents");
    expectDocuments("/Users/Documents");
    auto again = copyItem("/Users/Documents/letter.txt", "/Volumes/Data/Documents/letter.txt");
    ASSERT_FALSE(again);
    EXPECT_TRUE(isPosixError(again.error(), DarwinErrno::kEEXIST));
    ASSERT_TRUE(copyItem("/Users/Documents/secret.txt", "/Volumes/Data/secret.txt"));
    EXPECT_EQ(status("/Volumes/Data/secret.txt")->permissions(), 0600u);

    // A link's own status; one to nothing is still there.
    ASSERT_TRUE(makeSymbolicLink("/Volumes/Gone/Documents", "/Users/dangling"));
    // With Follow::NotLinks the link itself is looked at, so a missing target does not matter;
    // exists agrees with that, and the path counts as taken for a new link.
    EXPECT_EQ(status("/Users/dangling", Follow::NotLinks)->type, FileType::SymbolicLink);
    EXPECT_FALSE(status("/Users/dangling", Follow::Links));
    EXPECT_TRUE(exists("/Users/dangling"));
    auto taken = makeSymbolicLink("/elsewhere", "/Users/dangling");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(isPosixError(taken.error(), DarwinErrno::kEEXIST));
    auto notALink = readLink("/Users/Documents/letter.txt");
    ASSERT_FALSE(notALink);
    EXPECT_TRUE(isPosixError(notALink.error(), DarwinErrno::kEINVAL));

    // Times of a link are its own.
    ASSERT_TRUE(setTimes("/Users/Documents/latest", Date { 0 }, Date { 12345.5 }));
    // 12345.5 splits into 12,345 whole seconds and 500,000,000 nanoseconds. A half is exact in
    // binary, so the comparison needs no tolerance.
    EXPECT_EQ(status("/Users/Documents/latest", Follow::NotLinks)->modificationSeconds,
        static_cast<std::int64_t>(Date { 12345 }.unixSeconds()));
    EXPECT_EQ(status("/Users/Documents/latest", Follow::NotLinks)->modificationNanoseconds, 500000000);
    // latest points to letter.txt, so this time would be different if setTimes had followed the
    // link.
    EXPECT_EQ(status("/Users/Documents/letter.txt")->modificationSeconds,
        static_cast<std::int64_t>(Date { 700000000 }.unixSeconds()));
}

// The space check of a mapping adds what every item holds: a file of a megabyte with a hole holds less
// than its size, a hard link is counted where the host counts it.
TEST_F(FileItemsTest, AllocatedSizeAddsTheBlocksOfEverythingBelow)
{
    ASSERT_TRUE(makeFolder("/Users/big", 0755));
    std::vector<char> megabyte(1 << 20, 'x');
    std::ofstream(host("/Users/big/full")).write(megabyte.data(), static_cast<std::streamsize>(megabyte.size()));
    {
        // Seeking to the last byte and writing one gives a size of 1,048,576 bytes with a hole
        // before it; the inner scope closes the stream so that the data is out before the blocks
        // are counted.
        std::ofstream sparse(host("/Users/big/sparse"));
        sparse.seekp((1 << 20) - 1);
        sparse.put('y');
    }
    ASSERT_TRUE(makeSymbolicLink("full", "/Users/big/link"));
    std::uint64_t expected = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(host("/Users/big"))) {
        struct stat st { };
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        // Linux reports st_blocks in units of 512 bytes whatever the file system's block size is.
        // lstat takes the link itself and not full, which would otherwise count twice.
        expected += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    // The iterator gives what is below the folder but not the folder itself, whose blocks count
    // too.
    struct stat top { };
    ASSERT_EQ(::lstat(host("/Users/big").c_str(), &top), 0);
    expected += static_cast<std::uint64_t>(top.st_blocks) * 512;

    auto size = allocatedSize("/Users/big");
    ASSERT_TRUE(size) << errorObjectDescription(size.error());
    EXPECT_EQ(*size, expected);
    // full alone holds a megabyte, and without its hole sparse would add another, so a sum below
    // two megabytes shows that blocks are added and not sizes.
    EXPECT_GE(*size, std::uint64_t(1) << 20);
    EXPECT_LT(*size, std::uint64_t(2) << 20) << "the hole holds nothing";
    EXPECT_EQ(*allocatedSize("/Users/big/full") % 512, 0u);
    auto missing = allocatedSize("/Users/none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT));
}

TEST_F(FileItemsTest, FoldersAreMadeWithTheirIntermediateOnesOwnedByNamedAccounts)
{
    // With umask 077 a plain creation with 0755 would give 0700, so the modes below show that they
    // are set in full. The old mask is put back before the first assertion, which could otherwise
    // leave the function with it changed.
    const mode_t old = ::umask(077);
    auto made = makeFolders("/Volumes/Keep/Users/lab1", 0755, { "lab1", "lab" });
    ::umask(old);
    ASSERT_TRUE(made) << errorObjectDescription(made.error());
    for (const char* folder : { "/Volumes/Keep/Users", "/Volumes/Keep/Users/lab1" }) {
        SCOPED_TRACE(folder);
        auto st = status(folder);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->permissions(), 0755u);
        if (isRoot()) {
            EXPECT_EQ(st->uid, kUserId);
            EXPECT_EQ(st->gid, kGroupId);
        }
    }
    // What was there already keeps its attributes.
    EXPECT_EQ(status("/Volumes/Keep")->uid, static_cast<std::uint32_t>(::geteuid()));
    // Making a folder that exists succeeds and keeps its mode, so the 0700 asked for here is not
    // applied.
    EXPECT_TRUE(makeFolders("/Volumes/Keep/Users/lab1", 0700, { "lab1", "lab" }));
    EXPECT_EQ(status("/Volumes/Keep/Users/lab1")->permissions(), 0755u);

    file("/Volumes/Keep/file", "f");
    struct Case {
        const char* name;
        std::string path;
        Ownership ownership;
        DarwinErrno error;
    };
    const Case refused[] = {
        { "a file at the path", "/Volumes/Keep/file", {}, DarwinErrno::kEEXIST },
        { "a file on the way", "/Volumes/Keep/file/x", {}, DarwinErrno::kENOTDIR },
        { "an account nobody knows", "/Volumes/Keep/x", { "lab2", "lab" }, DarwinErrno::kEINVAL },
        { "a group nobody knows", "/Volumes/Keep/y", { "lab1", "lab2" }, DarwinErrno::kEINVAL },
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = makeFolders(c.path, 0755, c.ownership);
        ASSERT_FALSE(r);
        EXPECT_TRUE(isPosixError(r.error(), c.error)) << errorObjectDescription(r.error());
    }
    // The unknown account is found out before the folder is made, so the refusal leaves nothing
    // behind.
    EXPECT_FALSE(exists("/Volumes/Keep/x"));
    // The same names on a single folder.
    if (isRoot()) {
        ASSERT_TRUE(makeFolder("/Volumes/Keep/z", 0700, { "lab1", "lab" }));
        EXPECT_EQ(status("/Volumes/Keep/z")->uid, kUserId);
    }
}

} // namespace
} // namespace qsx
