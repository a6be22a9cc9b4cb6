// The user-folder mapping on a temporary machine root with the machine's directory and two more
// volumes ("/Volumes/Data" and "/Volumes/Small", whose free space the tests set), so that moves cross
// volumes by copying: what is moved where, which links and folders are left with which owners, which
// requests change nothing, and which users the report lists.
#include "QSXUserMapping.h"

#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/services/directory/Directory.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <linux/fs.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qsx::mapping_tests {
namespace {

namespace fs = std::filesystem;
using directory::Directory;
using directory::RecordType;

constexpr const char* kDocuments = "/Users/lab1/Documents";
constexpr const char* kDataDocuments = "/Volumes/Data/lab1/Documents";
constexpr std::uint64_t kPlenty = std::uint64_t(1) << 40;

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Owner&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Owner& o)
{
    return out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

Value entry(const std::string& source, const std::string& destination)
{
    return Value(Dictionary { { "source", Value(source) }, { "destination", Value(destination) } });
}

Value request(const std::string& name, std::initializer_list<std::pair<const char*, Value>> entries = {})
{
    Dictionary d { { "_sShortName", Value(name) } };
    for (const auto& [key, value] : entries)
        d[key] = value;
    return Value(std::move(d));
}

class UserMappingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the mapping gives folders to users";
        ASSERT_TRUE(m_root.ok());
        Directory::setHashIterationsForTesting(1);
        for (const char* folder : { "/Users", "/Volumes", "/Volumes/Data", "/Volumes/Small" })
            ASSERT_TRUE(files::makeFolder(folder, 0755));
        files::setMountedVolumes([] {
            return Result<std::vector<std::string>>(
                std::vector<std::string> { "/", "/Volumes/Data", "/Volumes/Small" });
        });
        for (const char* volume : { "/", "/Volumes/Data", "/Volumes/Small" })
            files::setFreeSpaceForTesting(volume, kPlenty);
        m_lab1 = addUser("lab1");
        makeHome("lab1", m_lab1);
    }
    void TearDown() override
    {
        for (const char* volume : { "/", "/Volumes/Data", "/Volumes/Small" })
            files::setFreeSpaceForTesting(volume, std::nullopt);
        files::setMountedVolumes({});
    }

    std::string host(const std::string& macPath) const { return m_root.host(macPath); }

    uid_t addUser(const std::string& name)
    {
        auto uid = Directory::addUser(name, "Lab " + name, "secret", false);
        EXPECT_TRUE(uid) << name;
        return uid ? *uid : 0;
    }
    void setAttribute(const std::string& name, const char* attribute, Array values)
    {
        ASSERT_TRUE(Directory::setAttribute(RecordType::Users, name, attribute, std::move(values))) << attribute;
    }
    std::string homeOf(const std::string& name)
    {
        auto record = Directory::record(RecordType::Users, name);
        return record ? record->firstString(directory::kNFSHomeDirectory).value_or("") : "";
    }

    void place(const std::string& macPath, const std::string& text, mode_t mode, uid_t uid)
    {
        fs::create_directories(fs::path(host(macPath)).parent_path());
        std::ofstream(host(macPath), std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(::chmod(host(macPath).c_str(), mode), 0);
        ASSERT_EQ(::lchown(host(macPath).c_str(), uid, directory::kStaffGroupId), 0);
    }
    void folder(const std::string& macPath, mode_t mode, uid_t uid)
    {
        fs::create_directories(host(macPath));
        ASSERT_EQ(::chmod(host(macPath).c_str(), mode), 0);
        ASSERT_EQ(::lchown(host(macPath).c_str(), uid, directory::kStaffGroupId), 0);
    }
    void link(const std::string& target, const std::string& macPath)
    {
        ASSERT_TRUE(files::makeSymbolicLink(target, macPath));
    }

    // A home as a user has it: folders of their own with private files, the Finder's sidebar list.
    void makeHome(const std::string& name, uid_t uid)
    {
        const std::string home = "/Users/" + name;
        folder(home, 0755, uid);
        for (const char* f : { "/Documents", "/Desktop", "/Pictures", "/Music", "/Library", "/Library/Preferences" })
            folder(home + f, 0700, uid);
        place(home + "/Documents/letter.txt", "dear", 0644, uid);
        place(home + "/Documents/private/diary.txt", "hush", 0600, uid);
        folder(home + "/Documents/private", 0700, uid);
        place(home + "/Desktop/note.txt", "note", 0644, uid);
        place(home + "/Pictures/cat.jpg", std::string(64 * 1024, 'c'), 0644, uid);
        place(home + "/Library/Preferences/com.apple.sidebarlists.plist", "sidebar", 0600, uid);
    }

    Owner ownerOf(const std::string& macPath)
    {
        struct stat st { };
        EXPECT_EQ(::lstat(host(macPath).c_str(), &st), 0) << macPath;
        return { st.st_uid, st.st_gid, st.st_mode & 07777 };
    }
    std::string contentOf(const std::string& macPath)
    {
        std::ifstream in(host(macPath), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::optional<std::string> linkAt(const std::string& macPath)
    {
        auto target = files::readLink(macPath);
        return target ? std::optional<std::string>(*target) : std::nullopt;
    }
    bool isRealFolder(const std::string& macPath)
    {
        auto st = files::status(macPath, files::Follow::NotLinks);
        return st && st->type == files::FileType::Folder;
    }

    // Every entry below /Users and /Volumes: its type, owner, mode and content or target.
    std::string snapshot()
    {
        std::ostringstream out;
        for (const char* top : { "/Users", "/Volumes" })
            for (auto it = fs::recursive_directory_iterator(host(top)); it != fs::recursive_directory_iterator();
                 ++it) {
                const std::string mac = it->path().string().substr(m_root.path().size());
                out << mac << " " << ownerOf(mac);
                if (it->is_symlink())
                    out << " -> " << fs::read_symlink(it->path()).string();
                else if (it->is_regular_file())
                    out << " = " << contentOf(mac);
                out << "\n";
            }
        return out.str();
    }

    void expectDocuments(const std::string& documents)
    {
        EXPECT_TRUE(isRealFolder(documents)) << documents;
        EXPECT_EQ(contentOf(documents + "/letter.txt"), "dear");
        EXPECT_EQ(contentOf(documents + "/private/diary.txt"), "hush");
        EXPECT_EQ(ownerOf(documents), (Owner { m_lab1, directory::kStaffGroupId, 0700 }));
        EXPECT_EQ(ownerOf(documents + "/private/diary.txt"), (Owner { m_lab1, directory::kStaffGroupId, 0600 }));
    }

    qsx::testing::MachineRoot m_root;
    uid_t m_lab1 = 0;
};

// Requests that are refused, or that ask for nothing, leave every file where it was.
TEST_F(UserMappingTest, RequestsThatAreRefusedOrAskNothingChangeNothing)
{
    ASSERT_TRUE(files::makeFolder("/Volumes/Data/Taken", 0755));
    ASSERT_TRUE(files::makeFolder("/Volumes/Data/elsewhere", 0755));
    fs::remove_all(host("/Users/lab1/Music"));
    link("/Volumes/Data/elsewhere", "/Users/lab1/Music");

    struct Case {
        const char* what;
        Value request;
        int code;
    };
    const Case cases[] = {
        { "nil", Value(), 0 },
        { "only the name", request("lab1"), 0 },
        { "every entry where it is already",
            request("lab1",
                { { "_iDocumentsLocation", entry(kDocuments, kDocuments) },
                    { "_iDesktopLocation", entry(kDataDocuments, kDataDocuments) } }),
            0 },
        { "not a dictionary", Value(Array { Value("lab1") }), -1 },
        { "no name", Value(Dictionary { { "_iDocumentsLocation", entry(kDocuments, kDataDocuments) } }), -1 },
        { "a name that is no string", Value(Dictionary { { "_sShortName", Value(501) } }), -1 },
        { "no such user",
            request(
                "lab9", { { "_iDocumentsLocation", entry("/Users/lab9/Documents", "/Volumes/Data/lab9/Documents") } }),
            -1 },
        { "an empty name", request(""), -1 },
        { "a name that climbs", request(".."), -1 },
        { "a name with a slash", request("lab1/../lab1"), -1 },
        { "a hidden name", request(".lab1"), -1 },
        { "an entry that is no dictionary", request("lab1", { { "_iDocumentsLocation", Value(kDataDocuments) } }), -1 },
        { "an entry without destination",
            request("lab1", { { "_iDocumentsLocation", Value(Dictionary { { "source", Value(kDocuments) } }) } }), -1 },
        { "a destination that is no string",
            request("lab1",
                { { "_iDocumentsLocation",
                    Value(Dictionary { { "source", Value(kDocuments) }, { "destination", Value(7) } }) } }),
            -1 },
        { "a destination that climbs",
            request("lab1", { { "_iDocumentsLocation", entry(kDocuments, "/Volumes/../lab1/Documents") } }), -1 },
        { "a relative destination",
            request("lab1", { { "_iDocumentsLocation", entry(kDocuments, "Volumes/Data/lab1/Documents") } }), -1 },
        { "a home entry that is no dictionary",
            request("lab1", { { "homeDirectory", Value("/Volumes/Data/Users/lab1") } }), -1 },
        { "a folder not at home and not linked",
            request("lab1", { { "_iDesktopLocation", entry("/Volumes/Data/Desktop", kDataDocuments) } }), 10004 },
        { "a link to somewhere else than the source",
            request("lab1", { { "_iMusicLocation", entry("/Volumes/Data/Taken", "/Volumes/Data/lab1/Music") } }),
            10004 },
        { "a link at home taken for the folder itself",
            request("lab1", { { "_iMusicLocation", entry("/Users/lab1/Music", "/Volumes/Data/lab1/Music") } }), 10004 },
        { "a folder missing at home",
            request("lab1", { { "_iMoviesLocation", entry("/Users/lab1/Movies", "/Volumes/Data/lab1/Movies") } }),
            10004 },
        { "a home that is not there",
            request("lab1", { { "homeDirectory", entry("/Users/lab2", "/Volumes/Data/Users/lab2") } }), 10004 },
        { "a destination that exists",
            request("lab1", { { "_iDocumentsLocation", entry(kDocuments, "/Volumes/Data/Taken") } }), 10002 },
        { "a home destination that exists",
            request("lab1", { { "homeDirectory", entry("/Users/lab1", "/Volumes/Data/Taken") } }), 10002 },
        { "a home destination without the folder above its folder",
            request("lab1", { { "homeDirectory", entry("/Users/lab1", "/Volumes/None/Users/lab1") } }), -1 },
    };
    const std::string before = snapshot();
    for (const Case& c : cases) {
        EXPECT_EQ(DoUserMapping(c.request), c.code) << c.what;
        EXPECT_EQ(snapshot(), before) << c.what;
    }
    EXPECT_EQ(homeOf("lab1"), "/Users/lab1");
}

// Documents out to another volume and back: the user's folder is made there with the user's owner,
// the data keeps its owners and modes, the link leads to it, and the sidebar list is set aside.
TEST_F(UserMappingTest, MapsDocumentsOutToAVolumeAndBackHome)
{
    ASSERT_EQ(mapUser(request("lab1", { { "_iDocumentsLocation", entry(kDocuments, kDataDocuments) } })), 0);
    EXPECT_EQ(ownerOf("/Volumes/Data/lab1"), (Owner { m_lab1, directory::kStaffGroupId, 0755 }));
    expectDocuments(kDataDocuments);
    EXPECT_EQ(linkAt(kDocuments), kDataDocuments);
    EXPECT_FALSE(files::exists("/Users/lab1/Library/Preferences/com.apple.sidebarlists.plist"));
    EXPECT_EQ(contentOf("/Users/lab1/Library/Preferences/com.apple.sidebarlists.old.plist"), "sidebar");

    Array report;
    GetUserMapping(report);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(*report[0].dictionary()->at("_iDocumentsLocation").string(), kDataDocuments);

    ASSERT_EQ(mapUser(request("lab1", { { "_iDocumentsLocation", entry(kDataDocuments, kDocuments) } })), 0);
    expectDocuments(kDocuments);
    EXPECT_FALSE(files::exists(kDataDocuments));
    // Nothing of the move is left beside the old place.
    EXPECT_EQ(files::listFolder("/Volumes/Data/lab1")->size(), 0u);
}

// From one place elsewhere to another: the user's folder on the new volume, the link moved along.
TEST_F(UserMappingTest, MovesAMappedFolderFromOneVolumeToAnother)
{
    ASSERT_EQ(mapUser(request("lab1", { { "_iDocumentsLocation", entry(kDocuments, kDataDocuments) } })), 0);
    ASSERT_EQ(
        mapUser(request("lab1", { { "_iDocumentsLocation", entry(kDataDocuments, "/Volumes/Small/lab1/Documents") } })),
        0);
    expectDocuments("/Volumes/Small/lab1/Documents");
    EXPECT_EQ(ownerOf("/Volumes/Small/lab1"), (Owner { m_lab1, directory::kStaffGroupId, 0755 }));
    EXPECT_EQ(linkAt(kDocuments), "/Volumes/Small/lab1/Documents");
    EXPECT_FALSE(files::exists(kDataDocuments));
}

// The folder made on the way belongs to the user's primary group, found by the group's own number.
TEST_F(UserMappingTest, FolderMadeOnTheWayBelongsToTheUsersPrimaryGroup)
{
    struct Case {
        const char* primaryGroup;
        gid_t gid;
    };
    for (const Case& c : { Case { "80", directory::kAdminGroupId }, Case { "20", directory::kStaffGroupId },
             Case { "4242", directory::kStaffGroupId } }) {
        setAttribute("lab1", directory::kPrimaryGroupID, Array { Value(c.primaryGroup) });
        ASSERT_EQ(mapUser(request("lab1", { { "_iDocumentsLocation", entry(kDocuments, kDataDocuments) } })), 0)
            << c.primaryGroup;
        EXPECT_EQ(ownerOf("/Volumes/Data/lab1"), (Owner { m_lab1, c.gid, 0755 })) << c.primaryGroup;
        ASSERT_EQ(mapUser(request("lab1", { { "_iDocumentsLocation", entry(kDataDocuments, kDocuments) } })), 0);
        fs::remove(host("/Volumes/Data/lab1"));
    }
}

// A volume that is not mounted is not made up as a folder on the boot volume.
TEST_F(UserMappingTest, DoesNotMakeTheFolderOfAVolumeThatIsNotThere)
{
    const std::string before = snapshot();
    EXPECT_EQ(
        mapUser(request("lab1", { { "_iDocumentsLocation", entry(kDocuments, "/Volumes/Gone/lab1/Documents") } })),
        10001);
    EXPECT_EQ(snapshot(), before);
}

// Checks come first: a taken destination late in the table, or too little room on a destination's
// volume, stops the request before the folders listed earlier move.
TEST_F(UserMappingTest, ChecksEveryEntryBeforeAnythingMoves)
{
    ASSERT_TRUE(files::makeFolder("/Volumes/Data/lab1", 0755));
    ASSERT_TRUE(files::makeFolder("/Volumes/Data/lab1/Music", 0755));
    const auto pictures = files::allocatedSize("/Users/lab1/Pictures");
    ASSERT_TRUE(pictures);
    struct Case {
        const char* what;
        const char* musicDestination;
        std::uint64_t smallFree;
        int code;
    };
    const Case cases[] = {
        { "a destination that exists", "/Volumes/Data/lab1/Music", kPlenty, 10002 },
        { "as much free space as the source takes", "/Volumes/Small/lab1/Music", *pictures, 10001 },
        { "less free space than the source takes", "/Volumes/Small/lab1/Music", *pictures - 1, 10001 },
    };
    const std::string before = snapshot();
    for (const Case& c : cases) {
        files::setFreeSpaceForTesting("/Volumes/Small", c.smallFree);
        EXPECT_EQ(mapUser(request("lab1",
                      { { "_iDocumentsLocation", entry(kDocuments, kDataDocuments) },
                          { "_iPicturesLocation", entry("/Users/lab1/Pictures", "/Volumes/Small/lab1/Pictures") },
                          { "_iMusicLocation", entry("/Users/lab1/Music", c.musicDestination) } })),
            c.code)
            << c.what;
        EXPECT_EQ(snapshot(), before) << c.what;
    }
    files::setFreeSpaceForTesting("/Volumes/Small", *pictures + 1);
    EXPECT_EQ(mapUser(request(
                  "lab1", { { "_iPicturesLocation", entry("/Users/lab1/Pictures", "/Volumes/Small/lab1/Pictures") } })),
        0);
    EXPECT_EQ(contentOf("/Volumes/Small/lab1/Pictures/cat.jpg"), std::string(64 * 1024, 'c'));
}

TEST_F(UserMappingTest, IsBigEnoughComparesWithTheVolumeOfTheNearestFolder)
{
    place("/Volumes/Small/file", "x", 0644, 0);
    const auto size = files::allocatedSize("/Users/lab1/Pictures");
    ASSERT_TRUE(size);
    struct Case {
        const char* destination;
        std::uint64_t free;
        bool bigEnough;
    };
    const Case cases[] = {
        { "/Volumes/Small/a/b/c/Pictures", *size + 1, true },
        { "/Volumes/Small/a/b/c/Pictures", *size, false },
        { "/Volumes/Small/file/Pictures", *size + 1, true }, // a file on the way: its folder's volume
        { "/Volumes/Small", 0, false },
    };
    for (const Case& c : cases) {
        files::setFreeSpaceForTesting("/Volumes/Small", c.free);
        EXPECT_EQ(isBigEnough("/Users/lab1/Pictures", c.destination), c.bigEnough) << c.destination << " " << c.free;
    }
    EXPECT_FALSE(isBigEnough("/Users/lab1/Nothing", "/Volumes/Small/x"));
}

// The folders are handled at their standard place, whatever the home attribute says.
TEST_F(UserMappingTest, HandlesFoldersAtTheStandardHomeWhateverTheHomeAttributeSays)
{
    setAttribute("lab1", directory::kNFSHomeDirectory, Array { Value("/Volumes/Data/home/lab1") });
    ASSERT_EQ(mapUser(request("lab1", { { "_iDocumentsLocation", entry(kDocuments, kDataDocuments) } })), 0);
    expectDocuments(kDataDocuments);
    EXPECT_EQ(linkAt(kDocuments), kDataDocuments);
}

// The home moves to another volume with its folders: one mapped out comes home first and travels
// along, one at home travels as it is (a folder is never deleted where a link is expected), and the
// home attribute names the new place.
TEST_F(UserMappingTest, MovesTheHomeWithItsFoldersToAnotherVolume)
{
    ASSERT_EQ(mapUser(request(
                  "lab1", { { "_iDesktopLocation", entry("/Users/lab1/Desktop", "/Volumes/Small/lab1/Desktop") } })),
        0);
    ASSERT_EQ(linkAt("/Users/lab1/Desktop"), "/Volumes/Small/lab1/Desktop");

    const std::string home = "/Volumes/Data/Users/lab1";
    EXPECT_EQ(mapUser(request("lab1",
                  { { "_iDocumentsLocation", entry(kDocuments, kDataDocuments) },
                      { "_iDesktopLocation", entry("/Volumes/Small/lab1/Desktop", "/Volumes/Data/lab1/Desktop") },
                      { "homeDirectory", entry("/Users/lab1", home) } })),
        0);
    EXPECT_EQ(homeOf("lab1"), home);
    EXPECT_FALSE(files::exists("/Users/lab1"));
    expectDocuments(home + "/Documents");
    EXPECT_TRUE(isRealFolder(home + "/Desktop"));
    EXPECT_EQ(contentOf(home + "/Desktop/note.txt"), "note");
    EXPECT_FALSE(files::exists("/Volumes/Small/lab1/Desktop"));
    EXPECT_EQ(ownerOf(home), (Owner { m_lab1, directory::kStaffGroupId, 0755 }));
    // The "Users" folder made for it belongs to the system.
    EXPECT_EQ(ownerOf("/Volumes/Data/Users"), (Owner { 0, directory::kAdminGroupId, 0755 }));
}

// A copy that stops half-way (here: the deepest path would be too long at the new place) leaves the
// data whole where it was, and a folder brought home keeps its link to it; folders moved before stay.
TEST_F(UserMappingTest, AMoveThatFailsHalfWayLeavesTheDataWholeWhereItWas)
{
    // The deepest file's host path is as long as the host allows at the source.
    const auto deepTree = [&](const std::string& top) {
        const std::size_t room = PATH_MAX - 1 - host(top).size() - 1;
        std::string relative;
        while (relative.size() + 101 < room)
            relative += std::string(100, 'd') + "/";
        relative += std::string(room - relative.size(), 'f');
        place(top + "/" + relative, "deep", 0600, m_lab1);
        return top + "/" + relative;
    };

    // Out to a longer path: the copy fails, the folder stays at home as it was.
    const std::string deepAtHome = deepTree(kDocuments);
    const std::string before = snapshot();
    EXPECT_EQ(mapUser(request("lab1", { { "_iDocumentsLocation", entry(kDocuments, kDataDocuments) } })), 10001);
    EXPECT_EQ(contentOf(deepAtHome), "deep");
    expectDocuments(kDocuments);
    EXPECT_FALSE(files::exists(kDataDocuments));
    EXPECT_EQ(files::listFolder("/Volumes/Data/lab1")->size(), 0u);
    fs::remove(host("/Volumes/Data/lab1"));
    EXPECT_EQ(snapshot(), before);

    // Home from a shorter path, after a folder that moves: the link to the data is made again, and the
    // folder moved before stays moved.
    ASSERT_TRUE(files::makeFolder("/Volumes/Data/D", 0700));
    const std::string deepElsewhere = deepTree("/Volumes/Data/D");
    fs::remove_all(host("/Users/lab1/Desktop"));
    link("/Volumes/Data/D", "/Users/lab1/Desktop");
    fs::remove_all(host(deepAtHome.substr(0, deepAtHome.find('/', std::string(kDocuments).size() + 1))));
    EXPECT_EQ(mapUser(request("lab1",
                  { { "_iDocumentsLocation", entry(kDocuments, kDataDocuments) },
                      { "_iDesktopLocation", entry("/Volumes/Data/D", "/Users/lab1/Desktop") } })),
        10001);
    EXPECT_EQ(linkAt("/Users/lab1/Desktop"), "/Volumes/Data/D");
    EXPECT_EQ(contentOf(deepElsewhere), "deep");
    EXPECT_EQ(linkAt(kDocuments), kDataDocuments);
    expectDocuments(kDataDocuments);
}

// Sets or clears the host's immutable flag of a file: the one thing that keeps root from deleting it.
bool setImmutable(const std::string& hostPath, bool immutable)
{
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// A deletion of the old place that stops half-way (a file there cannot be deleted) happens only after
// the whole copy is in place and the old folder is out of the way: the home holds the link, not half
// a folder, and the data is whole at its new place.
TEST_F(UserMappingTest, AnOldPlaceThatCannotBeDeletedWholeLeavesNoHalfFolderBehind)
{
    place("/Users/lab1/Documents/private/locked.txt", "kept", 0600, m_lab1);
    if (!setImmutable(host("/Users/lab1/Documents/private/locked.txt"), true))
        GTEST_SKIP() << "the host's file system keeps no immutable flag";
    // Whatever stays behind is made deletable again for the machine root's removal.
    struct Unlock {
        std::string root;
        ~Unlock()
        {
            for (const auto& item : fs::recursive_directory_iterator(root))
                if (!item.is_symlink() && item.is_regular_file())
                    setImmutable(item.path().string(), false);
        }
    } unlock { m_root.path() };

    EXPECT_EQ(mapUser(request("lab1", { { "_iDocumentsLocation", entry(kDocuments, kDataDocuments) } })), 0);
    EXPECT_EQ(linkAt(kDocuments), kDataDocuments);
    expectDocuments(kDataDocuments);
    EXPECT_EQ(contentOf(std::string(kDataDocuments) + "/private/locked.txt"), "kept");
}

// The report: users above 500 with a home, not the one running it, with what the directory holds of
// them and where their folders are linked to.
TEST_F(UserMappingTest, ReportListsOtherUsersWithTheirFoldersAndDirectoryDetails)
{
    const uid_t lab2 = addUser("lab2");
    addUser("lab3");
    addUser("lab4");
    const uid_t lab5 = addUser("lab5");
    setAttribute("lab3", directory::kUniqueID, Array { Value("500") });
    setAttribute("lab4", directory::kNFSHomeDirectory, Array { Value("/dev/null") });
    setAttribute("lab2", directory::kRealName, {});
    setAttribute("lab2", directory::kJPEGPhoto, Array { Value(Data { 0xff, 0xd8 }) });
    setAttribute("lab2", directory::kPicture, Array { Value("/Library/User Pictures/cat.tif") });
    setAttribute("lab2", "OriginalNFSHomeDirectory", Array { Value("smb://server/lab2") });
    setAttribute("lab2", directory::kOriginalNodeName, Array { Value("/LDAPv3/server") });
    setAttribute("lab1", directory::kPicture, Array { Value("/Library/User Pictures/dog.tif") });
    ASSERT_TRUE(Directory::addMember("admin", "lab2"));
    makeHome("lab2", lab2);
    fs::remove_all(host("/Users/lab2/Music"));
    link("/Volumes/Data/lab2/Music", "/Users/lab2/Music");
    link("/Volumes/Data/lab2/Safari", "/Users/lab2/Library/Safari");

    Array report;
    GetUserMapping(report);
    std::map<std::string, Dictionary> byName;
    for (const Value& v : report)
        byName[*v.dictionary()->at("_sShortName").string()] = *v.dictionary();
    EXPECT_EQ(report.size(), 3u);
    EXPECT_TRUE(byName.count("lab5"));
    EXPECT_EQ(byName["lab1"],
        (Dictionary { { "_sShortName", Value("lab1") }, { "_sLongName", Value("Lab lab1") },
            { "dsAttrTypeStandard:NFSHomeDirectory", Value("/Users/lab1") },
            { "dsAttrTypeStandard:UniqueID", Value(std::to_string(m_lab1)) },
            { "dsAttrTypeStandard:PrimaryGroupID", Value("20") },
            { "_gUserIcon", Value("/Library/User Pictures/dog.tif") } }));
    EXPECT_EQ(byName["lab2"],
        (Dictionary { { "_sShortName", Value("lab2") }, { "_sLongName", Value("lab2") },
            { "dsAttrTypeStandard:NFSHomeDirectory", Value("/Users/lab2") },
            { "dsAttrTypeStandard:UniqueID", Value(std::to_string(lab2)) },
            { "dsAttrTypeStandard:PrimaryGroupID", Value("20") }, { "_gUserIcon", Value(Data { 0xff, 0xd8 }) },
            { "dsAttrTypeStandard:OriginalNFSHomeDirectory", Value("smb://server/lab2") },
            { "dsAttrTypeStandard:OriginalNodeName", Value("/LDAPv3/server") }, { "isAdmin", Value(true) },
            { "_iMusicLocation", Value("/Volumes/Data/lab2/Music") },
            { "_iSafariBookmarksLocation", Value("/Volumes/Data/lab2/Safari") } }));

    // Run as lab5, it leaves lab5 out (the machine's files must be readable for it).
    ASSERT_EQ(::chmod(m_root.path().c_str(), 0755), 0);
    Array asLab5;
    ASSERT_EQ(::seteuid(lab5), 0);
    GetUserMapping(asLab5);
    ASSERT_EQ(::seteuid(0), 0);
    std::set<std::string> names;
    for (const Value& v : asLab5)
        names.insert(*v.dictionary()->at("_sShortName").string());
    EXPECT_EQ(names, (std::set<std::string> { "lab1", "lab2" }));
}

} // namespace
} // namespace qsx::mapping_tests
