// The Keepvault image routines on a temporary machine root, running the hdiutil stand-in there with a
// script for every call (the stand-in's own work needs a booted machine's kernel): the argument lists
// hdiutil gets, their order, what each routine makes of hdiutil's statuses and output, the files they
// touch, and the names they refuse before anything runs.
#include "QSXKeepvaultTasks.h"

#include "platform/core/Files.h"
#include "platform/services/directory/Directory.h"
#include "platform/testing/TestSupport.h"
#include "platform/tools/common/ToolStandIn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace keepvault_tests {
namespace {

using namespace qsx;
namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// Paths here are written as the Mac sees them. The fixture's host() turns them into places under
// the temporary root before a test touches the disk itself.
constexpr const char* kFolder = "/Library/Application Support/Tessaril/Quiescor/Keepvaults";
constexpr const char* kAgentIcon
    = "/Library/PrivilegedHelperTools/com.tessaril.QuiescorAgent.app/Contents/Resources/Keepvault.icns";
const std::string kLab1Image = std::string(kFolder) + "/lab1.dmg";
// The global image has this fixed lower-case file name, while its volume is called KEEPVAULT.
const std::string kGlobalImage = std::string(kFolder) + "/keepvault.dmg";

// A file that can't be opened gives an empty string, so comparing with a non-empty text also
// proves that the file is there.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds the task dictionary the routines take. Type 0 is the global Keepvault and the size is in
// megabytes; the ids are given as text, and tests that need other ids overwrite them.
Dictionary keepvault(const std::string& name, std::uint64_t type, std::uint64_t size)
{
    return { { kKeepvaultTaskNameKey, Value(name) }, { kKeepvaultTaskTypeKey, Value(type) },
        { kKeepvaultTaskSizeKey, Value(size) }, { kKeepvaultTaskUniqueIDKey, Value("501") },
        { kKeepvaultTaskPrimaryGroupIDKey, Value("20") } };
}

// Makes one script rule: calls whose arguments begin with the prefix get the response. Both
// parameters are copies, so a table's dictionary can be used again after "arguments" has been
// added here.
Value rule(std::vector<std::string> prefix, Dictionary response)
{
    Array arguments;
    for (auto& a : prefix)
        arguments.emplace_back(std::move(a));
    response["arguments"] = Value(std::move(arguments));
    return Value(std::move(response));
}
Value exitsWith(std::vector<std::string> prefix, int status) { return rule(std::move(prefix), { { "exit", status } }); }

// The expected argument list of a create. The size carries its unit, as in "97656k". Lists are
// compared whole, so a changed order of options fails as well.
std::vector<std::string> create(const std::string& size, const std::string& mode, const std::string& uid,
    const std::string& gid, const std::string& name, const std::string& image)
{
    return { "create", "-quiet", "-size", size, "-mode", mode, "-fs", "HFS+", "-ov", "-uid", uid, "-gid", gid,
        "-volName", name, image };
}
// The mount for use. Owners are "on" for a user's image and "off" for the global one.
std::vector<std::string> mount(const std::string& owners, const std::string& image)
{
    return { "mount", "-quiet", "-owners", owners, "-kernel", "-notremovable", image };
}
// Differs from the mount for use by -nobrowse alone. A rule whose prefix runs up to that option
// therefore catches the hidden mount and leaves the other one to succeed.
std::vector<std::string> mountHidden(const std::string& owners, const std::string& image)
{
    return { "mount", "-quiet", "-owners", owners, "-kernel", "-nobrowse", "-notremovable", image };
}
// Takes the mount point, where mount and resize take the image.
std::vector<std::string> unmount(const std::string& path) { return { "unmount", "-force", "-quiet", path }; }
std::vector<std::string> resize(const std::string& size, const std::string& image)
{
    return { "resize", "-quiet", "-size", size, image };
}

// Gives each test its own machine root and its own state directory. A test scripts hdiutil's
// answers, runs a routine and then reads back the recorded calls.
class KeepvaultTasksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the Keepvault folder and images belong to root";
        ASSERT_TRUE(m_root.ok());
        ASSERT_TRUE(m_state.ok());
        // Keeps the password hash cheap for the test that adds a user.
        directory::Directory::setHashIterationsForTesting(1);
        fs::create_directories(host("/usr/bin"));
        fs::copy_file(QSX_HDIUTIL_STANDIN, host("/usr/bin/hdiutil"));
        fs::permissions(host("/usr/bin/hdiutil"), fs::perms(0755));
        // Only the parent of the Keepvault folder is made. Create has to make the last level
        // itself, and it fails when this parent is absent.
        fs::create_directories(host("/Library/Application Support/Tessaril/Quiescor"));
        fs::create_directories(host("/Volumes"));
        // Every call is answered by the script: the stand-in's own work would take the Mac paths as
        // this host's.
        script({});
    }

    std::string host(const std::string& macPath) const { return m_root.host(macPath); }
    void place(const std::string& macPath, const std::string& text = "image")
    {
        // Makes missing parents too, so placing an image also creates the Keepvault folder. A file
        // already there is replaced.
        fs::create_directories(fs::path(host(macPath)).parent_path());
        std::ofstream(host(macPath), std::ios::binary | std::ios::trunc) << text;
    }
    void folder(const std::string& macPath) { fs::create_directories(host(macPath)); }
    // Looks at the entry itself and not through a link, so a dangling link counts as present.
    bool exists(const std::string& macPath) const { return fs::exists(fs::symlink_status(host(macPath))); }

    // Rules tried in order; whatever no rule answers exits 0. The calls are counted afresh.
    void script(std::vector<Value> rules)
    {
        Array list(rules.begin(), rules.end());
        ASSERT_TRUE(tools::setToolScript(
            m_state.path(), "hdiutil", Value(Dictionary { { "rules", Value(std::move(list)) }, { "exit", 0 } })));
        // Dropping the records makes calls() report only what ran since the latest script. Without
        // this, one table case would see the calls of the case before it.
        fs::remove(tools::toolRecordsPath(m_state.path(), "hdiutil"));
    }
    Calls calls() const
    {
        // Having no records after a fresh script must read as an empty list, not as an error. A
        // failed read is reported here and then treated as no calls.
        auto records = tools::readToolRecords(m_state.path(), "hdiutil");
        EXPECT_TRUE(records);
        Calls out;
        for (const auto& r : records ? *records : std::vector<tools::ToolRecord> {})
            out.push_back(r.arguments);
        return out;
    }

    qsx::testing::MachineRoot m_root;
    qsx::testing::RunDirectory m_state { "QSX_MACHINE_STATE" };
};

TEST(KeepvaultSizes, MegabytesOfAMillionBytesBecomeWholeKiB)
{
    struct Case {
        std::uint64_t megabytes;
        std::optional<std::uint64_t> kib;
    };
    // Megabytes times 1000000, divided by 1024 and rounded down: 100 gives 97656.25, so 97656. The
    // last two rows stand on either side of 2^64 bytes: 18446744073709000000 still fits, and one
    // megabyte more doesn't, so there is no result.
    const Case cases[] = {
        { 100, 97656 },
        { 10, 9765 },
        { 1, 976 },
        { 0, 0 },
        { 122880, 120000000 },
        // The bytes past 32 bits and at the edge of 64.
        { 5000, 4882812 },
        { 18446744073709, 18014398509481445 },
        { 18446744073710, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.megabytes);
        EXPECT_EQ(convertToKiB(c.megabytes), c.kib);
    }
}

TEST(KeepvaultNames, OnlyAPlainNameTheRecordHoldsIsAccepted)
{
    struct Case {
        std::string name;
        bool accepted;
    };
    // The longest name accepted is 31 bytes. Dots are fine inside a name but not at its start. The
    // name with a zero byte needs its explicit length, since as a plain literal it would end at
    // "a" and be a valid name.
    const Case cases[] = {
        { "lab1", true },
        { "KEEPVAULT", true },
        { std::string(31, 'n'), true },
        { "a..b", true },
        { "J\xc3\xb6rg", true },
        { "", false },
        { std::string(32, 'n'), false },
        { ".", false },
        { "..", false },
        { ".hidden", false },
        { "../../../../etc", false },
        { "a/b", false },
        { "/", false },
        { std::string("a\0b", 3), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isKeepvaultName(c.name), c.accepted);
    }
}

// The type picks mode, owners and image: 0 gives 1777, "off" and the global image, anything else
// 700, "on" and the user's image. A size of 0 becomes 10 MB, hence 9765k. Without an agent icon in
// place there is a single mount.
TEST_F(KeepvaultTasksTest, CreateRunsHdiutilAsTheKeepvaultsTypeSaysAndMountsItOnce)
{
    struct Case {
        const char* name;
        Dictionary keepvault;
        Calls expected;
    };
    Dictionary global = keepvault("KEEPVAULT", 0, 0);
    // Ids given as numbers go as their decimal text.
    global[kKeepvaultTaskUniqueIDKey] = Value(0);
    global[kKeepvaultTaskPrimaryGroupIDKey] = Value(std::uint64_t { 80 });
    const Case cases[] = {
        { "user lab1 of 100 MB", keepvault("lab1", 100, 100),
            { create("97656k", "700", "501", "20", "lab1", kLab1Image), mount("on", kLab1Image) } },
        { "user of 0 MB: 10 MB", keepvault("lab1", 100, 0),
            { create("9765k", "700", "501", "20", "lab1", kLab1Image), mount("on", kLab1Image) } },
        { "any type but 0 is a user's", keepvault("lab1", 7, 1),
            { create("976k", "700", "501", "20", "lab1", kLab1Image), mount("on", kLab1Image) } },
        { "global", global,
            { create("9765k", "1777", "0", "80", "KEEPVAULT", kGlobalImage), mount("off", kGlobalImage) } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the folder, so the mode and owner checked below are those the
        // routine gave it.
        fs::remove_all(host(kFolder));
        script({});
        EXPECT_TRUE(doCreateKeepvault(c.keepvault));
        EXPECT_EQ(calls(), c.expected);
        struct stat st { };
        ASSERT_EQ(::stat(host(kFolder).c_str(), &st), 0);
        // The mask takes in the setuid, setgid and sticky bits, so these must be clear as well.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, 0u);
    }
}

TEST_F(KeepvaultTasksTest, CreateOverAMountedImageUnmountsItThenRemovesTheOldFile)
{
    folder(kFolder);
    place(kLab1Image, "old");
    // The mere presence of this folder makes the routine take the volume as mounted and unmount it
    // first.
    folder("/Volumes/lab1");
    EXPECT_TRUE(doCreateKeepvault(keepvault("lab1", 100, 100)));
    EXPECT_EQ(calls(),
        (Calls { unmount("/Volumes/lab1"), create("97656k", "700", "501", "20", "lab1", kLab1Image),
            mount("on", kLab1Image) }));
    // The scripted create makes nothing: what was there is gone.
    EXPECT_FALSE(exists(kLab1Image));

    // A volume that stays mounted keeps its image.
    place(kLab1Image, "old");
    // With the unmount failing, the routine must stop before it removes the old image or calls
    // create.
    script({ exitsWith({ "unmount" }, 16) });
    EXPECT_FALSE(doCreateKeepvault(keepvault("lab1", 100, 100)));
    EXPECT_EQ(calls(), (Calls { unmount("/Volumes/lab1") }));
    EXPECT_EQ(fileText(host(kLab1Image)), "old");
}

// In each case the recorded calls must end with the one that failed, so no later step ran.
TEST_F(KeepvaultTasksTest, CreateEndsFalseAtTheFirstStepThatFails)
{
    const Calls made { create("97656k", "700", "501", "20", "lab1", kLab1Image) };
    struct Case {
        const char* name;
        bool agent;
        std::vector<Value> rules;
        Calls expected;
    };
    const Case cases[] = {
        { "create fails", false, { exitsWith({ "create" }, 1) }, made },
        { "the mount for use fails", false, { exitsWith({ "mount" }, 1) }, { made[0], mount("on", kLab1Image) } },
        { "the hidden mount fails", true,
            { exitsWith({ "mount", "-quiet", "-owners", "on", "-kernel", "-nobrowse" }, 1) },
            { made[0], mountHidden("on", kLab1Image) } },
        { "the icon's unmount fails", true, { exitsWith({ "unmount" }, 1) },
            { made[0], mountHidden("on", kLab1Image), unmount("/Volumes/lab1") } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The agent's icon decides the path: with it, create goes through the hidden mount;
        // without it, straight to the mount for use. It is cleared so that one case doesn't choose
        // the path of the next.
        fs::remove_all(host("/Library/PrivilegedHelperTools"));
        if (c.agent)
            place(kAgentIcon, "icon");
        script(c.rules);
        EXPECT_FALSE(doCreateKeepvault(keepvault("lab1", 100, 100)));
        EXPECT_EQ(calls(), c.expected);
    }

    // The Keepvault folder is made without the folders above it.
    fs::remove_all(host("/Library/Application Support/Tessaril"));
    script({});
    // The parent is missing now, so making the folder fails and hdiutil is never reached.
    EXPECT_FALSE(doCreateKeepvault(keepvault("lab1", 100, 100)));
    EXPECT_EQ(calls(), Calls {});
    EXPECT_FALSE(exists(kFolder));
}

TEST_F(KeepvaultTasksTest, CreateWithTheAgentGivesTheVolumeItsIconWhileItIsMountedHidden)
{
    auto lab1 = directory::Directory::addUser("lab1", "Lab One", "secret", false);
    ASSERT_TRUE(lab1);
    place(kAgentIcon, "the Keepvault icon");
    // The scripted mount makes no volume: the folder stands for it (and, being there, is unmounted first).
    folder("/Volumes/lab1");
    // Finder information is 32 bytes, with the flags in bytes 8 and 9, high byte first. Byte 0
    // gets a marker to show that the rest survives the change of flags.
    std::array<std::uint8_t, 32> info {};
    info[8] = 0x01; // kHasBeenInited, big-endian
    info[0] = 'f';
    ASSERT_EQ(::setxattr(host("/Volumes/lab1").c_str(), "user.com.apple.FinderInfo", info.data(), info.size(), 0), 0);
    Dictionary k = keepvault("lab1", 100, 100);
    // Group 80 exists in the directory as the admin group, so the icon should belong to it.
    k[kKeepvaultTaskPrimaryGroupIDKey] = Value("80");
    // Taken before the call, so that the icon's modification time can be shown to be no older than
    // the run.
    const std::time_t before = std::time(nullptr);

    EXPECT_TRUE(doCreateKeepvault(k));

    // The first unmount clears the volume found there. The icon is put in place between the hidden
    // mount and the second unmount, and only then comes the mount for use.
    EXPECT_EQ(calls(),
        (Calls { unmount("/Volumes/lab1"), create("97656k", "700", "501", "80", "lab1", kLab1Image),
            mountHidden("on", kLab1Image), unmount("/Volumes/lab1"), mount("on", kLab1Image) }));
    const std::string icon = host("/Volumes/lab1/.VolumeIcon.icns");
    EXPECT_EQ(fileText(icon), "the Keepvault icon");
    struct stat st { };
    ASSERT_EQ(::stat(icon.c_str(), &st), 0);
    // The icon's owner is compared with the id the directory gave the user when it was added.
    EXPECT_EQ(st.st_uid, *lab1);
    EXPECT_EQ(st.st_gid, directory::kAdminGroupId);
    EXPECT_GE(st.st_mtime, before);
    auto flags = files::finderInfo("/Volumes/lab1");
    ASSERT_TRUE(flags);
    // The flag word went from 0x0100 to 0x0400: inited cleared, custom icon set.
    EXPECT_EQ((*flags)[8], 0x04);
    EXPECT_EQ((*flags)[9], 0x00);
    EXPECT_EQ((*flags)[0], 'f');

    // A group id the database does not know gives the icon to staff.
    fs::remove(icon);
    // This only affects the icon's group: the create call still succeeds with an id that has no
    // group behind it.
    k[kKeepvaultTaskPrimaryGroupIDKey] = Value("4242");
    script({});
    EXPECT_TRUE(doCreateKeepvault(k));
    ASSERT_EQ(::stat(icon.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, directory::kStaffGroupId);

    // The volume's user may have put a link where the icon goes: what it names is given to nobody.
    fs::remove(icon);
    place("/Library/Preferences/system.plist", "root's");
    fs::create_symlink(host("/Library/Preferences/system.plist"), icon);
    script({});
    // Create still succeeds, yet the link's target must keep its owner, its group and its text.
    // Following the link would hand a root file to the volume's user or overwrite it.
    EXPECT_TRUE(doCreateKeepvault(k));
    ASSERT_EQ(::stat(host("/Library/Preferences/system.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(fileText(host("/Library/Preferences/system.plist")), "root's");
}

TEST_F(KeepvaultTasksTest, ResizeChecksItsArgumentsThenResizesBetweenAnUnmountAndAMount)
{
    // Both images must exist, because a resize without one ends with status 2 before hdiutil runs.
    place(kLab1Image);
    place(kGlobalImage);
    struct Case {
        const char* name;
        Dictionary keepvault;
        std::vector<Value> rules;
        int status;
        Calls expected;
    };
    // Status 22 is EINVAL and 2 is ENOENT; both come back with no call made. The accepted sizes
    // run from 1 to 122880 MB, and 122880 MB is exactly 120000000k. With 2^60 MB the byte count
    // would not fit in 64 bits, and it must be refused rather than wrap to a small size.
    const Case cases[] = {
        { "100 MB", keepvault("lab1", 100, 100), {}, 0,
            { unmount("/Volumes/lab1"), resize("97656k", kLab1Image), mount("on", kLab1Image) } },
        { "the largest", keepvault("lab1", 100, 122880), {}, 0,
            { unmount("/Volumes/lab1"), resize("120000000k", kLab1Image), mount("on", kLab1Image) } },
        { "the global one", keepvault("KEEPVAULT", 0, 1), {}, 0,
            { unmount("/Volumes/KEEPVAULT"), resize("976k", kGlobalImage), mount("off", kGlobalImage) } },
        { "0 MB", keepvault("lab1", 100, 0), {}, 22, {} },
        { "one past the largest", keepvault("lab1", 100, 122881), {}, 22, {} },
        { "far past", keepvault("lab1", 100, 1ull << 60), {}, 22, {} },
        { "no image", keepvault("lab2", 100, 100), {}, 2, {} },
        { "hdiutil's status", keepvault("lab1", 100, 100), { exitsWith({ "resize" }, 5) }, 5,
            { unmount("/Volumes/lab1"), resize("97656k", kLab1Image), mount("on", kLab1Image) } },
        // Not mounted (or busy): resized all the same, and not mounted afterwards.
        { "the unmount fails", keepvault("lab1", 100, 100), { exitsWith({ "unmount" }, 1) }, 0,
            { unmount("/Volumes/lab1"), resize("97656k", kLab1Image) } },
        // The mount's status is not the resize's.
        { "the mount fails", keepvault("lab1", 100, 100), { exitsWith({ "mount" }, 1) }, 0,
            { unmount("/Volumes/lab1"), resize("97656k", kLab1Image), mount("on", kLab1Image) } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.rules);
        // No volume folder is made in this test, yet an unmount is expected in every case that
        // gets past the checks: resize doesn't look for the mount point first, as delete does.
        EXPECT_EQ(doResizeKeepvault(c.keepvault), c.status);
        EXPECT_EQ(calls(), c.expected);
    }
    EXPECT_EQ(fileText(host(kLab1Image)), "image");
}

TEST_F(KeepvaultTasksTest, TheLimitsAreTheMinimumOfTheListHdiutilPrinted)
{
    // The length and the minimum differ, so a reader that takes the wrong key gives 204800 instead
    // of 20480.
    const std::string limits = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                               "\t<key>content-length</key>\n\t<integer>204800</integer>\n"
                               "\t<key>content-min-length</key>\n\t<integer>20480</integer>\n</dict>\n</plist>\n";
    // Far more than a pipe holds, so a reader that waits for the exit first never gets it.
    const std::string padded = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                               "version=\"1.0\">\n<dict>\n\t<key>padding</key>\n\t<string>"
        + std::string(200 * 1024, 'p')
        + "</string>\n\t<key>content-min-length</key>\n\t<integer>81920</integer>\n</dict>\n</plist>\n";
    struct Case {
        const char* name;
        Dictionary response;
        // A nil value stands for every answer that yields no minimum, including output that came
        // with a failing status.
        Value minimum;
    };
    const Case cases[] = {
        { "a list", { { "stdout", limits } }, Value(std::int64_t { 20480 }) },
        { "200 KB of output", { { "stdout", padded } }, Value(std::int64_t { 81920 }) },
        { "a failure, whatever it printed", { { "stdout", limits }, { "exit", 1 } }, Value() },
        { "not a property list", { { "stdout", "20480\t204800\t409600\n" } }, Value() },
        { "no minimum", { { "stdout", "<plist version=\"1.0\"><dict/></plist>" } }, Value() },
        { "nothing", { { "stdout", "" } }, Value() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix leaves out the image, which is the last argument. The check of the calls
        // below covers it.
        script({ rule({ "resize", "-limits", "-plist" }, c.response) });
        const Value minimum = doResizeTask(kLab1Image);
        EXPECT_EQ(minimum, c.minimum) << minimum.description();
        EXPECT_EQ(calls(), (Calls { { "resize", "-limits", "-plist", kLab1Image } }));
    }
}

TEST_F(KeepvaultTasksTest, DeleteUnmountsTheVolumeBeforeItRemovesTheImage)
{
    struct Case {
        const char* name;
        Dictionary keepvault;
        std::string image;
        // An existing folder here is what makes delete call unmount; with an empty string the
        // image is removed without any hdiutil call.
        std::string mountPoint; // made when not empty
        std::vector<Value> rules;
        bool result;
        bool imageStays;
        Calls expected;
    };
    const Case cases[] = {
        { "the global one, named in lower case", keepvault("keepvault", 0, 0), kGlobalImage, "/Volumes/KEEPVAULT", {},
            true, false, { unmount("/Volumes/KEEPVAULT") } },
        { "a mounted user Keepvault", keepvault("lab1", 100, 0), kLab1Image, "/Volumes/lab1", {}, true, false,
            { unmount("/Volumes/lab1") } },
        { "not mounted", keepvault("lab1", 100, 0), kLab1Image, "", {}, true, false, {} },
        // Removing the image first would lose what is still written to the volume.
        { "the volume stays mounted", keepvault("lab1", 100, 0), kLab1Image, "/Volumes/lab1",
            { exitsWith({ "unmount" }, 16) }, false, true, { unmount("/Volumes/lab1") } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the mount points of the case before, which would otherwise cause an unmount that
        // the case doesn't expect.
        fs::remove_all(host("/Volumes"));
        place(c.image);
        if (!c.mountPoint.empty())
            folder(c.mountPoint);
        script(c.rules);
        EXPECT_EQ(doDeleteKeepvault(c.keepvault), c.result);
        EXPECT_EQ(calls(), c.expected);
        EXPECT_EQ(exists(c.image), c.imageStays);
    }

    // Nothing there is nothing to do.
    fs::remove_all(host("/Volumes"));
    script({});
    // Deleting a Keepvault that has neither image nor volume counts as done, so a repeated delete
    // succeeds.
    EXPECT_TRUE(doDeleteKeepvault(keepvault("lab2", 100, 0)));
    EXPECT_EQ(calls(), Calls {});

    // A folder where the image should be is not removed.
    folder(std::string(kFolder) + "/lab3.dmg");
    // The folder stands at the image's path but isn't a file, so the delete reports failure.
    EXPECT_FALSE(doDeleteKeepvault(keepvault("lab3", 100, 0)));
}

TEST_F(KeepvaultTasksTest, NamesThatCouldLeaveTheirFolderAreRefusedBeforeAnythingRuns)
{
    // What a name of ".." or "../x" would reach.
    place("/Library/Application Support/Tessaril/Quiescor/Keepvaults.dmg", "kept");
    place("/Library/Application Support/Tessaril/Quiescor/x.dmg", "kept");
    place(kLab1Image, "kept");
    folder("/Volumes/x");
    // The last name holds a zero byte after "lab1". Code that cut it there would reach the real
    // lab1 image, which must stay as it is.
    const std::string names[]
        = { "", "..", ".", "../x", "../../x", "a/b", ".hidden", std::string(32, 'n'), std::string("lab1\0x", 6) };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Both types are tried: the global Keepvault has a fixed image path, but its name is
        // checked all the same.
        for (std::uint64_t type : { std::uint64_t { 0 }, std::uint64_t { 100 } }) {
            const Dictionary k = keepvault(name, type, 100);
            EXPECT_FALSE(doCreateKeepvault(k));
            EXPECT_FALSE(doDeleteKeepvault(k));
            EXPECT_EQ(doResizeKeepvault(k), 22);
        }
        // A refused entry is passed over and doesn't turn the result into an error. No global
        // image was placed, so nothing else can change the 0.
        EXPECT_EQ(mountAllKeepvaultsFUNC(Array { Value(keepvault(name, 100, 0)) }), 0);
        unmountAllKeepvaultsFUNC(Array { Value(keepvault(name, 100, 0)) });
        // The records are not reset inside this loop, so a call made for one name would also fail
        // the check for every name after it.
        EXPECT_EQ(calls(), Calls {});
    }
    EXPECT_EQ(fileText(host("/Library/Application Support/Tessaril/Quiescor/Keepvaults.dmg")), "kept");
    EXPECT_EQ(fileText(host("/Library/Application Support/Tessaril/Quiescor/x.dmg")), "kept");
    EXPECT_EQ(fileText(host(kLab1Image)), "kept");

    // Values of the wrong kind, or ids missing at create, refuse the same way.
    struct Case {
        const char* name;
        const char* key;
        std::optional<Value> value; // nothing: the key is left out
    };
    const Case cases[] = {
        { "no name", kKeepvaultTaskNameKey, std::nullopt },
        { "a number as name", kKeepvaultTaskNameKey, Value(1) },
        { "no type", kKeepvaultTaskTypeKey, std::nullopt },
        { "a text as type", kKeepvaultTaskTypeKey, Value("100") },
        { "a negative size", kKeepvaultTaskSizeKey, Value(-100) },
        { "a text as size", kKeepvaultTaskSizeKey, Value("100") },
        { "no user id", kKeepvaultTaskUniqueIDKey, std::nullopt },
        { "no group id", kKeepvaultTaskPrimaryGroupIDKey, std::nullopt },
        { "a negative user id", kKeepvaultTaskUniqueIDKey, Value(-2) },
        { "an empty group id", kKeepvaultTaskPrimaryGroupIDKey, Value("") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dictionary k = keepvault("lab1", 100, 100);
        // The key is removed first and put back only when the case has a value, so one table
        // covers both missing and wrong entries.
        k.erase(c.key);
        if (c.value)
            k[c.key] = *c.value;
        EXPECT_FALSE(doCreateKeepvault(k));
        EXPECT_EQ(calls(), Calls {});
    }
}

// An hdiutil that a signal ends, or that is not there at all, never reads as a success.
TEST_F(KeepvaultTasksTest, AnHdiutilThatDidNotExitZeroIsAFailure)
{
    place(kLab1Image);
    script({ rule({ "unmount" }, { { "signal", "SIGTERM" } }),
        rule({ "resize", "-limits" }, { { "signal", "SIGKILL" } }) });
    // A call ended by a signal is reported as 128 plus the signal number, here 128 + 15 = 143, so
    // it can't be mistaken for exit 0.
    EXPECT_EQ(doUnmountTask("/Volumes/lab1"), 128 + SIGTERM);
    EXPECT_TRUE(doResizeTask(kLab1Image).isNil());
    // With the folder there, delete has to unmount first. The scripted signal makes that fail, and
    // the image must stay.
    folder("/Volumes/lab1");
    EXPECT_FALSE(doDeleteKeepvault(keepvault("lab1", 100, 0)));
    EXPECT_TRUE(exists(kLab1Image));

    // From here on hdiutil can't be started at all. The volume folder from above is still there,
    // so delete again needs an unmount it can't get.
    fs::remove(host("/usr/bin/hdiutil"));
    EXPECT_EQ(doMountTask("on", kLab1Image), kHdiutilNotRun);
    EXPECT_FALSE(doCreateKeepvault(keepvault("lab2", 100, 0)));
    EXPECT_FALSE(doDeleteKeepvault(keepvault("lab1", 100, 0)));
    EXPECT_TRUE(exists(kLab1Image));
    EXPECT_NE(doResizeKeepvault(keepvault("lab1", 100, 10)), 0);
}

TEST_F(KeepvaultTasksTest, MountAllMountsTheUsersInOrderThenTheGlobalOneAndUnmountAllLeavesIt)
{
    // lab2 comes before lab1, so the expected calls show that the order of the list is kept and
    // not sorted.
    const Array users { Value(keepvault("lab2", 100, 0)), Value(keepvault("lab1", 100, 0)) };
    const std::string lab2Image = std::string(kFolder) + "/lab2.dmg";

    // Without a global image: the users' mounts alone, failures and all, and 0.
    script({ exitsWith(mount("on", lab2Image), 1) });
    // The rule names lab2's full mount call, so only that one fails. lab1 is still mounted, and a
    // user's failure doesn't reach the result.
    EXPECT_EQ(mountAllKeepvaultsFUNC(users), 0);
    // Neither user image exists here, and both mounts are requested all the same. Only the global
    // mount depends on its image being present.
    EXPECT_EQ(calls(), (Calls { mount("on", lab2Image), mount("on", kLab1Image) }));

    place(kGlobalImage);
    script({ exitsWith(mount("off", kGlobalImage), 3) });
    // With the global image there, its mount comes last and its status, 3, is the result.
    EXPECT_EQ(mountAllKeepvaultsFUNC(users), 3);
    EXPECT_EQ(calls(), (Calls { mount("on", lab2Image), mount("on", kLab1Image), mount("off", kGlobalImage) }));

    script({ exitsWith({ "unmount" }, 1) });
    // The first failed unmount doesn't stop the second, and the volumes need no folder under
    // /Volumes to be tried.
    unmountAllKeepvaultsFUNC(users);
    EXPECT_EQ(calls(), (Calls { unmount("/Volumes/lab2"), unmount("/Volumes/lab1") }));
}

TEST_F(KeepvaultTasksTest, TheCustomIconFlagIsSetAndTheInitedFlagClearedOnly)
{
    struct Case {
        std::uint16_t before;
        std::uint16_t after;
    };
    // The result is the old word with 0x0400 set and 0x0100 cleared: 0x0500 gives 0x0400, and
    // 0xffff gives 0xfeff. All other bits stay, as 0x4001 becoming 0x4401 shows.
    const Case cases[]
        = { { 0x0000, 0x0400 }, { 0x0100, 0x0400 }, { 0x0500, 0x0400 }, { 0x4001, 0x4401 }, { 0xffff, 0xfeff } };
    folder("/Volumes/lab1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        std::array<std::uint8_t, 32> info {};
        for (std::size_t i = 0; i < info.size(); ++i)
            info[i] = static_cast<std::uint8_t>(i * 7);
        // The word is stored high byte first, so 0x4001 goes in as 40 01 whatever the host's
        // order.
        info[8] = static_cast<std::uint8_t>(c.before >> 8);
        info[9] = static_cast<std::uint8_t>(c.before);
        ASSERT_TRUE(files::setFinderInfo("/Volumes/lab1", info));
        EXPECT_EQ(setVolumeHasCustomIconFlag("/Volumes/lab1"), 0);
        auto now = files::finderInfo("/Volumes/lab1");
        ASSERT_TRUE(now);
        info[8] = static_cast<std::uint8_t>(c.after >> 8);
        info[9] = static_cast<std::uint8_t>(c.after);
        // All 32 bytes are compared, so a write that disturbed anything beside the two flag bytes
        // would fail.
        EXPECT_EQ(*now, info);
    }
    // A folder that never had Finder information gets the flag alone.
    folder("/Volumes/lab2");
    EXPECT_EQ(setVolumeHasCustomIconFlag("/Volumes/lab2"), 0);
    std::array<std::uint8_t, 32> flagOnly {};
    // Only the high flag byte is set: 0x0400 is stored as 04 00, and the other bytes must be zero.
    flagOnly[8] = 0x04;
    EXPECT_EQ(*files::finderInfo("/Volumes/lab2"), flagOnly);

    // The routine returns the errno value for a volume that isn't there, and 0 on success.
    EXPECT_EQ(setVolumeHasCustomIconFlag("/Volumes/none"), ENOENT);
}

} // namespace
} // namespace keepvault_tests
