// The Keepvault commands of the built tool against a served driver, with the hdiutil stand-in in the
// child's machine root answering by script: what each prints and returns, the hdiutil calls and their
// order, the images and folders left, and the record the driver holds afterwards.
#include "QuiescorToolFixture.h"

#include "QSXKeepvaultTasks.h"

#include "platform/core/PropertyList.h"
#include "platform/services/directory/Directory.h"
#include "platform/tools/common/ToolStandIn.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <functional>

namespace quiescor::testing {
namespace keepvault_commands {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;
using qsx::directory::Directory;

const std::string kFolder = "/Library/Application Support/Tessaril/Quiescor/Keepvaults";
const std::string kGlobalImage = kFolder + "/keepvault.dmg";
const std::string kFrozenRefusal = "COMMAND FAILED (target is frozen)\n";
const std::string kNotRoot = "Insufficient privileges to run this command - run as root user\n";
const std::string kResized = kSucceeded + "Restart the computer before using the resized Keepvault.\n";
const std::string kInvalidSize = "Invalid Keepvault Size\n";
const std::string kTooLarge
    = kInvalidSize + "The unit for the new size is MB and Keepvault size must be 120000 MB (120 GB) or less.\n";
const std::string kNoRoomToGrow
    = "There isn't enough free space on the boot volume to create the desired Keepvault image.\n"
      "Delete some files or make the desired Keepvault smaller.\n";
const std::string kResizeExample = kMissing
    + "[Example] The following is how to resize Global Keepvault to 500 MB:\n"
      "QSXPSWD=password quiescor -u username -p resizeKeepvault global 500\n";
const std::string kRemoveExample = kMissing
    + "[Example] The following is how to remove a single Keepvault named \"jsmith\":\n"
      "QSXPSWD=password quiescor -u username -p removeKeepvault jsmith\n";

std::string globalBelow(std::uint64_t bound)
{
    return kInvalidSize + "The unit for the new size is MB and Keepvault size must be " + std::to_string(bound)
        + " MB or greater to contain the contents of the Global Keepvault.\n";
}
std::string userBelow(std::uint64_t bound, const std::string& name)
{
    return kInvalidSize + "The unit for the new size is MB and Keepvault size must be " + std::to_string(bound)
        + " MB or greater to contain the contents of the Keepvault \"" + name + "\".\n";
}

void setSlot(QSXData& data, int slot, const char* name, std::uint32_t size)
{
    std::memset(data.userKeepvault[slot].name, 0, sizeof data.userKeepvault[slot].name);
    std::strncpy(data.userKeepvault[slot].name, name, sizeof data.userKeepvault[slot].name - 1);
    data.userKeepvault[slot].sizeInMB = size;
}

// Thawed, with a global Keepvault of 1000 MB and the user Keepvaults "alice" (500 MB, slot 1) and
// "bob" (800 MB, slot 3); the marker any whole-record write clears.
QSXData keepvaultData()
{
    QSXData data = standardData();
    data.bootHow = 2;
    data.tagUserKeepvaultWithIcon = 1;
    data.hasGlbKeepvault = 1;
    data.globalKVSize = 1000;
    data.hasLogSpace = 1;
    data.logSpaceSize = 50;
    data.sizeOfUserKV = 500;
    setSlot(data, 1, "alice", 500);
    setSlot(data, 3, "bob", 800);
    return data;
}
QSXData frozen(QSXData data)
{
    data.bootHow = 0;
    return data;
}

// hdiutil's "resize -limits -plist" answer with the minimum in 512-byte sectors.
std::string limitsPlist(std::uint64_t minimumSectors)
{
    auto bytes
        = qsx::writePropertyList(qsx::Value(qsx::Dictionary { { "content-min-length", qsx::Value(minimumSectors) },
                                     { "content-max-length", qsx::Value(std::uint64_t { 1ull << 40 }) } }),
            qsx::PropertyListFormat::Xml);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

qsx::Value rule(std::vector<std::string> prefix, qsx::Dictionary response)
{
    qsx::Array arguments;
    for (auto& a : prefix)
        arguments.emplace_back(std::move(a));
    response["arguments"] = qsx::Value(std::move(arguments));
    return qsx::Value(std::move(response));
}
qsx::Value exitsWith(std::vector<std::string> prefix, int status)
{
    return rule(std::move(prefix), { { "exit", status } });
}

std::vector<std::string> unmountCall(const std::string& path) { return { "unmount", "-force", "-quiet", path }; }

// The tool's machine with the hdiutil stand-in at /usr/bin/hdiutil and a state folder of its own for
// the stand-in's script and records; the test's Mac paths map to the child's machine root.
class KeepvaultMachine {
public:
    explicit KeepvaultMachine(const QSXData& data, const std::string& root = {}) : m_machine(withAdministrator(data))
    {
        if (!root.empty())
            m_machine.setRoot(root);
        m_machine.setEnvironment("QSX_MACHINE_STATE", m_state.path());
    }
    // Places the stand-in and the folders a Mac has; call before anything else of the case.
    void prepare()
    {
        ASSERT_TRUE(m_machine.ok());
        ASSERT_TRUE(qsx::PathMapper::setRoot(m_machine.root()));
        fs::create_directories(host("/usr/bin"));
        fs::copy_file(QSX_HDIUTIL_STANDIN, host("/usr/bin/hdiutil"), fs::copy_options::overwrite_existing);
        fs::permissions(host("/usr/bin/hdiutil"), fs::perms(0755));
        fs::create_directories(host("/Library/Application Support/Tessaril/Quiescor"));
        fs::create_directories(host("/Volumes"));
        script({});
    }

    std::string host(const std::string& macPath) const { return m_machine.root() + macPath; }
    void place(const std::string& macPath, const std::string& text = "image")
    {
        fs::create_directories(fs::path(host(macPath)).parent_path());
        std::ofstream(host(macPath), std::ios::binary | std::ios::trunc) << text;
    }
    void folder(const std::string& macPath) { fs::create_directories(host(macPath)); }
    bool exists(const std::string& macPath) const { return fs::exists(fs::symlink_status(host(macPath))); }

    // Rules tried in order; whatever no rule answers exits 0. The calls are counted afresh.
    void script(std::vector<qsx::Value> rules)
    {
        qsx::Array list(rules.begin(), rules.end());
        ASSERT_TRUE(qsx::tools::setToolScript(m_state.path(), "hdiutil",
            qsx::Value(qsx::Dictionary { { "rules", qsx::Value(std::move(list)) }, { "exit", 0 } })));
        fs::remove(qsx::tools::toolRecordsPath(m_state.path(), "hdiutil"));
    }
    Calls calls() const
    {
        Calls out;
        if (!fs::exists(qsx::tools::toolRecordsPath(m_state.path(), "hdiutil")))
            return out;
        auto records = qsx::tools::readToolRecords(m_state.path(), "hdiutil");
        EXPECT_TRUE(records);
        for (const auto& r : records ? *records : std::vector<qsx::tools::ToolRecord> {})
            out.push_back(r.arguments);
        return out;
    }

    // `words` after "-u admin -p" as root, or as nobody.
    Outcome run(const std::vector<std::string>& words, bool asRoot = true)
    {
        if (asRoot)
            return m_machine.run(kAsAdmin + words);
        if (!m_forOthers)
            m_forOthers.emplace(QSX_QUIESCOR_PROGRAM);
        EXPECT_TRUE(m_forOthers->ok());
        return m_machine.run(kAsAdmin + words, kAdminPassword, std::nullopt, kNobody, m_forOthers->path(),
            { { "LD_LIBRARY_PATH", m_forOthers->libraries() } });
    }
    QSXData stored() const { return m_machine.stored(); }

private:
    qsx::testing::TempDir m_state;
    QuiescorMachine m_machine;
    std::optional<qsx::testing::ProgramForOthers> m_forOthers;
};

class QuiescorKeepvault : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the Keepvault commands run as root and the tests run the tool as another user";
    }
    void TearDown() override { qsx::PathMapper::reset(); }
};

// ---- refusals: only the command's own lines, nothing written, hdiutil never run ---------------------

struct Refusal {
    const char* label;
    QSXData data;
    std::vector<std::string> command;
    bool asRoot;
    std::string output;
    int status;
};

TEST_F(QuiescorKeepvault, RefusalsInTheirOrder)
{
    QSXData noGlobal = keepvaultData();
    noGlobal.hasGlbKeepvault = 0;
    const Refusal cases[] = {
        // createKeepvault: frozen before root.
        { "create frozen", frozen(keepvaultData()), { "createKeepvault" }, false, kFrozenRefusal, 1 },
        { "create not root", keepvaultData(), { "createKeepvault" }, false,
            "Insufficient privileges to run this command - run as root user.\n", 13 },
        // removeKeepvault: the argument first, then frozen, then root after an empty line.
        { "remove missing", frozen(keepvaultData()), { "removeKeepvault" }, false, kRemoveExample, 22 },
        { "remove frozen", frozen(keepvaultData()), { "removeKeepvault", "global" }, false, kFrozenRefusal, 1 },
        { "remove not root", keepvaultData(), { "removeKeepvault", "global" }, false, "\n" + kNotRoot, 13 },
        { "remove global without one", noGlobal, { "removeKeepvault", "global" }, true,
            "COMMAND FAILED (Global Keepvault does not exist)\n", 1 },
        { "remove unknown", keepvaultData(), { "removeKeepvault", "carol" }, true,
            "COMMAND FAILED (Keepvault \"carol\" does not exist)\n", 1 },
        { "remove is exact", keepvaultData(), { "removeKeepvault", "Alice" }, true,
            "COMMAND FAILED (Keepvault \"Alice\" does not exist)\n", 1 },
        // removeAllKeepvault: root without an empty line; no folder is nothing to remove.
        { "remove all frozen", frozen(keepvaultData()), { "removeAllKeepvault" }, false, kFrozenRefusal, 1 },
        { "remove all not root", keepvaultData(), { "removeAllKeepvault" }, false, kNotRoot, 13 },
        { "remove all without folder", keepvaultData(), { "removeAllKeepvault" }, true,
            "COMMAND FAILED (No Keepvault to remove)\n", 2 },
        // resizeKeepvault: frozen, root, then the arguments.
        { "resize frozen", frozen(keepvaultData()), { "resizeKeepvault" }, false, kFrozenRefusal, 1 },
        { "resize not root", keepvaultData(), { "resizeKeepvault" }, false, kNotRoot, 13 },
        { "resize no name", keepvaultData(), { "resizeKeepvault" }, true, kResizeExample, 22 },
        { "resize no size", keepvaultData(), { "resizeKeepvault", "global" }, true, kResizeExample, 22 },
        { "resize global without one", noGlobal, { "resizeKeepvault", "global", "500" }, true,
            "COMMAND FAILED (Global Keepvault does not exist)\n", 1 },
        { "resize unknown", keepvaultData(), { "resizeKeepvault", "carol", "500" }, true,
            "COMMAND FAILED (Keepvault \"carol\" does not exist)\n", 1 },
        // The largest size, checked before the least.
        { "resize 120001", keepvaultData(), { "resizeKeepvault", "global", "120001" }, true, kTooLarge, 22 },
        { "resize digits past any size", keepvaultData(), { "resizeKeepvault", "alice", "99999999999999999999999" },
            true, kTooLarge, 22 },
        // Anything but decimal digits is no size: below the least size of every Keepvault.
        { "resize 0", keepvaultData(), { "resizeKeepvault", "global", "0" }, true, globalBelow(1), 22 },
        { "resize word", keepvaultData(), { "resizeKeepvault", "global", "big" }, true, globalBelow(1), 22 },
        { "resize negative", keepvaultData(), { "resizeKeepvault", "alice", "-500" }, true, userBelow(1, "alice"), 22 },
        { "resize trailing letters", keepvaultData(), { "resizeKeepvault", "alice", "500MB" }, true,
            userBelow(1, "alice"), 22 },
        { "resize leading space", keepvaultData(), { "resizeKeepvault", "alice", " 500" }, true, userBelow(1, "alice"),
            22 },
        // tagUserKeepvaults is refused whoever asks, frozen or not.
        { "tag", frozen(keepvaultData()), { "tagUserKeepvaults" }, false,
            "The tagUserKeepvaults command is not supported in this version of Quiescor\n", 22 },
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.label);
        KeepvaultMachine machine(c.data);
        machine.prepare();
        const QSXData before = machine.stored();
        const Outcome run = machine.run(c.command, c.asRoot);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(sameRecord(machine.stored(), before));
        EXPECT_EQ(machine.calls(), Calls {});
        qsx::PathMapper::reset();
    }
}

TEST_F(QuiescorKeepvault, UnderAManagementConsole)
{
    QSXData enforced = frozen(keepvaultData());
    enforced.policyInUse = 1;
    enforced.policyEnforced = 1;
    QSXData inUse = keepvaultData();
    inUse.policyInUse = 1;
    const Refusal cases[] = {
        { "create enforced", enforced, { "createKeepvault" }, true,
            "COMMAND FAILED (settings are enforced by Fleet Console)\n", 1 },
        { "create in use", inUse, { "createKeepvault" }, true,
            "This command is not supported in this version of Quiescor Mac.\n", 1 },
        // The others still run under enforcement (and here meet the frozen computer).
        { "remove enforced", enforced, { "removeKeepvault", "global" }, true, kFrozenRefusal, 1 },
        { "remove all enforced", enforced, { "removeAllKeepvault" }, true, kFrozenRefusal, 1 },
        { "resize enforced", enforced, { "resizeKeepvault", "global", "500" }, true, kFrozenRefusal, 1 },
        { "tag enforced", enforced, { "tagUserKeepvaults" }, true,
            "The tagUserKeepvaults command is not supported in this version of Quiescor\n", 22 },
        { "map enforced", enforced, { "mapAllUsers", "admin", "Tiger" }, true, "Computer is frozen\n" + kFailed, 1 },
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.label);
        KeepvaultMachine machine(c.data);
        machine.prepare();
        const QSXData before = machine.stored();
        const Outcome run = machine.run(c.command, c.asRoot);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(sameRecord(machine.stored(), before));
        qsx::PathMapper::reset();
    }
}

// ---- createKeepvault --------------------------------------------------------------------------------

std::vector<std::string> createCall(const std::string& kib, const std::string& mode, const std::string& uid,
    const std::string& gid, const std::string& name, const std::string& image)
{
    return { "create", "-quiet", "-size", kib, "-mode", mode, "-fs", "HFS+", "-ov", "-uid", uid, "-gid", gid,
        "-volName", name, image };
}
std::vector<std::string> mountCall(const std::string& owners, const std::string& image)
{
    return { "mount", "-quiet", "-owners", owners, "-kernel", "-notremovable", image };
}

TEST_F(QuiescorKeepvault, CreateWithBothFlagsOffOnlyClearsThem)
{
    QSXData data = keepvaultData();
    data.createKVOnFirstRun = 0;
    data.createUserKVOnFirstRun = 0;
    KeepvaultMachine machine(data);
    machine.prepare();
    QSXData expected = machine.stored();
    const Outcome run = machine.run({ "createKeepvault" });
    EXPECT_EQ(run.output, kSucceeded);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(machine.calls(), Calls {});
    // Written (the marker is gone), and nothing else of the command's changed: the volume table is the
    // driver's own, which it fills in at a write.
    QSXData after = machine.stored();
    EXPECT_EQ(after.tagUserKeepvaultWithIcon, 0);
    expected.tagUserKeepvaultWithIcon = 0;
    expected.invalidVolumes = after.invalidVolumes;
    std::memcpy(expected.volume, after.volume, sizeof expected.volume);
    EXPECT_TRUE(sameRecord(after, expected));
}

TEST_F(QuiescorKeepvault, CreatesTheGlobalKeepvaultAndOneForEachUserWithoutOne)
{
    QSXData data = keepvaultData();
    data.hasGlbKeepvault = 0;
    data.globalKVSize = 100;
    data.createKVOnFirstRun = 1;
    data.createUserKVOnFirstRun = 1;
    data.sizeOfUserKV = 10;
    setSlot(data, 0, "", 0);
    setSlot(data, 1, "bob", 800); // bob has one; slot 0 and 2 are free
    setSlot(data, 3, "", 0);
    KeepvaultMachine machine(data);
    machine.prepare();
    Directory::setHashIterationsForTesting(1);
    const auto alice = Directory::addUser("alice", "Alice Liddell", "pw", false);
    const auto bob = Directory::addUser("bob", "Bob", "pw", true);
    const auto carol = Directory::addUser("carol", "Carol", "pw", false);
    const auto dave = Directory::addUser("dave", "Dave", "pw", false);
    ASSERT_TRUE(alice && bob && carol && dave);
    // A user without a home gets none.
    ASSERT_TRUE(Directory::setAttribute(qsx::directory::RecordType::Users, "dave", qsx::directory::kNFSHomeDirectory,
        qsx::Array { qsx::Value(std::string("/dev/null")) }));
    // carol's image cannot be made: her slot goes to the next candidate (none is left).
    machine.script({ exitsWith(
        { "create", "-quiet", "-size", "9765k", "-mode", "700", "-fs", "HFS+", "-ov", "-uid", std::to_string(*carol) },
        1) });

    const Outcome run = machine.run({ "createKeepvault" });
    EXPECT_EQ(run.output,
        "Keepvault \"bob\" already exists\n"
        "Creating Global Keepvault\n"
        "Creating Keepvault \"alice\"\n"
        "Creating Keepvault \"carol\"\n"
        "Failed to create user Keepvault \"carol\"\n"
            + kSucceeded);
    EXPECT_EQ(run.status, 0);
    const std::string staff = std::to_string(qsx::directory::kStaffGroupId);
    EXPECT_EQ(machine.calls(),
        (Calls {
            createCall("97656k", "1777", "0", "80", "KEEPVAULT", kGlobalImage),
            mountCall("off", kGlobalImage),
            createCall("9765k", "700", std::to_string(*alice), staff, "alice", kFolder + "/alice.dmg"),
            mountCall("on", kFolder + "/alice.dmg"),
            createCall("9765k", "700", std::to_string(*carol), staff, "carol", kFolder + "/carol.dmg"),
        }));
    const QSXData after = machine.stored();
    EXPECT_EQ(after.hasGlbKeepvault, 1);
    EXPECT_EQ(after.createKVOnFirstRun, 0);
    EXPECT_EQ(after.createUserKVOnFirstRun, 0);
    EXPECT_EQ(text(after.userKeepvault[0].name, 32), "alice");
    EXPECT_EQ(after.userKeepvault[0].sizeInMB, 10u);
    EXPECT_EQ(text(after.userKeepvault[1].name, 32), "bob");
    EXPECT_EQ(text(after.userKeepvault[2].name, 32), "");
    EXPECT_EQ(after.userKeepvault[2].sizeInMB, 0u);
}

TEST_F(QuiescorKeepvault, CreateOutcomesOfTheGlobalKeepvault)
{
    struct Case {
        const char* label;
        std::uint8_t hasGlobal;
        std::uint32_t size;
        std::vector<qsx::Value> rules;
        std::string output;
        int status;
        std::uint8_t hasGlobalAfter;
        std::size_t calls;
    };
    const Case cases[] = {
        { "already there", 1, 100, {}, "Global Keepvault already exists\n" + kSucceeded, 0, 1, 0 },
        { "hdiutil fails", 0, 100, { exitsWith({ "create" }, 1) },
            "Creating Global Keepvault\nFailed to create Global Keepvault\n" + kSucceeded, 0, 0, 1 },
        { "mount fails", 0, 100, { exitsWith({ "mount" }, 1) },
            "Creating Global Keepvault\nFailed to create Global Keepvault\n" + kSucceeded, 0, 0, 2 },
        // More megabytes than any boot volume has: nothing is made and nothing written.
        { "no room", 0, 4000000000u, {}, "Insufficient disk space on startup volume\n", 28, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QSXData data = keepvaultData();
        data.hasGlbKeepvault = c.hasGlobal;
        data.globalKVSize = c.size;
        data.createKVOnFirstRun = 1;
        KeepvaultMachine machine(data);
        machine.prepare();
        machine.script(c.rules);
        const QSXData before = machine.stored();
        const Outcome run = machine.run({ "createKeepvault" });
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(machine.calls().size(), c.calls);
        const QSXData after = machine.stored();
        EXPECT_EQ(after.hasGlbKeepvault, c.hasGlobalAfter);
        if (c.status == 0)
            EXPECT_EQ(after.createKVOnFirstRun, 0);
        else
            EXPECT_TRUE(sameRecord(after, before));
        qsx::PathMapper::reset();
    }
}

// ---- removeKeepvault --------------------------------------------------------------------------------

TEST_F(QuiescorKeepvault, RemoveUnmountsBeforeTheImageGoes)
{
    struct Case {
        const char* label;
        std::string argument;
        std::string image;
        std::string volume;
        bool mounted;
        std::vector<qsx::Value> rules;
        std::string output;
        int status;
        bool imageStays;
        std::function<void(const QSXData&)> check; // of the record written (none when the record stays)
    };
    const auto globalCleared = [](const QSXData& d) {
        EXPECT_EQ(d.hasGlbKeepvault, 0);
        EXPECT_EQ(d.globalKVSize, 0u);
        EXPECT_EQ(d.createKVOnFirstRun, 0);
        EXPECT_EQ(text(d.userKeepvault[1].name, 32), "alice");
    };
    const auto aliceCleared = [](const QSXData& d) {
        EXPECT_EQ(d.userKeepvault[1].name[0], 0);
        EXPECT_EQ(d.userKeepvault[1].sizeInMB, 0u);
        EXPECT_EQ(text(d.userKeepvault[3].name, 32), "bob");
        EXPECT_EQ(d.hasGlbKeepvault, 1);
    };
    const Case cases[] = {
        { "global mounted", "global", kGlobalImage, "/Volumes/KEEPVAULT", true, {}, kSucceeded, 0, false,
            globalCleared },
        { "global not mounted", "global", kGlobalImage, "/Volumes/KEEPVAULT", false, {}, kSucceeded, 0, false,
            globalCleared },
        { "user by the first word", "alice now", kFolder + "/alice.dmg", "/Volumes/alice", true, {}, kSucceeded, 0,
            false, aliceCleared },
        // A volume that does not let go keeps its image, and the Keepvault stays recorded.
        { "global busy", "global", kGlobalImage, "/Volumes/KEEPVAULT", true, { exitsWith({ "unmount" }, 16) },
            "Unable to unmount /Volumes/KEEPVAULT: its Keepvault image was kept.\n" + kFailed, 1, true, nullptr },
        { "user busy", "alice", kFolder + "/alice.dmg", "/Volumes/alice", true, { exitsWith({ "unmount" }, 16) },
            "Unable to unmount /Volumes/alice: its Keepvault image was kept.\n" + kFailed, 1, true, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QSXData data = keepvaultData();
        data.createKVOnFirstRun = 1;
        KeepvaultMachine machine(data);
        machine.prepare();
        machine.place(c.image);
        if (c.mounted)
            machine.folder(c.volume);
        machine.script(c.rules);
        const QSXData before = machine.stored();
        const Outcome run = machine.run({ "removeKeepvault", c.argument });
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(machine.calls(), c.mounted ? Calls { unmountCall(c.volume) } : Calls {});
        EXPECT_EQ(machine.exists(c.image), c.imageStays);
        if (c.check)
            c.check(machine.stored());
        else
            EXPECT_TRUE(sameRecord(machine.stored(), before));
        qsx::PathMapper::reset();
    }
}

TEST_F(QuiescorKeepvault, RemoveOfAnImageAlreadyGoneStillClearsTheSlot)
{
    KeepvaultMachine machine(keepvaultData());
    machine.prepare();
    const Outcome run = machine.run({ "removeKeepvault", "bob" });
    EXPECT_EQ(run.output, kSucceeded);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(machine.calls(), Calls {});
    EXPECT_EQ(machine.stored().userKeepvault[3].name[0], 0);
    EXPECT_EQ(machine.stored().userKeepvault[3].sizeInMB, 0u);
}

// A slot's name is a path only when it is a Keepvault's: one that climbs out of the Keepvault folder
// names no image, and nothing outside is touched.
TEST_F(QuiescorKeepvault, RemoveNeverFollowsASlotNameOutOfTheFolder)
{
    QSXData data = keepvaultData();
    setSlot(data, 5, "../Scripts/x", 10);
    KeepvaultMachine machine(data);
    machine.prepare();
    const std::string outside = "/Library/Application Support/Tessaril/Quiescor/Scripts/x.dmg";
    machine.place(outside);
    const Outcome run = machine.run({ "removeKeepvault", "../Scripts/x" });
    EXPECT_EQ(run.output, kSucceeded);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(machine.exists(outside));
    EXPECT_EQ(machine.calls(), Calls {});
    EXPECT_EQ(machine.stored().userKeepvault[5].name[0], 0);
}

// ---- removeAllKeepvault -----------------------------------------------------------------------------

TEST_F(QuiescorKeepvault, RemoveAllWalksTheFolderWithoutLeavingIt)
{
    for (const std::uint8_t createOnFirstRun : { 0, 1 }) {
        SCOPED_TRACE(createOnFirstRun);
        QSXData data = keepvaultData();
        data.createKVOnFirstRun = createOnFirstRun;
        KeepvaultMachine machine(data);
        machine.prepare();
        machine.place(kGlobalImage);
        machine.place(kFolder + "/alice.dmg");
        machine.place(kFolder + "/old/carol.dmg");
        machine.place(kFolder + "/notes.txt");
        machine.folder("/Volumes/KEEPVAULT");
        machine.folder("/Volumes/alice");
        machine.folder("/Volumes/elsewhere");
        // A link to a folder outside, and one to an image outside: the links go, never what they name.
        machine.place("/Users/Shared/elsewhere.dmg");
        machine.place("/Users/Shared/deep/frank.dmg");
        fs::create_directory_symlink(machine.host("/Users/Shared/deep"), machine.host(kFolder + "/deep"));
        fs::create_symlink("/Users/Shared/elsewhere.dmg", machine.host(kFolder + "/elsewhere.dmg"));

        const Outcome run = machine.run({ "removeAllKeepvault" });
        EXPECT_EQ(run.output, kSucceeded);
        EXPECT_EQ(run.status, 0);
        Calls calls = machine.calls();
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls,
            (Calls {
                unmountCall("/Volumes/KEEPVAULT"), unmountCall("/Volumes/alice"), unmountCall("/Volumes/elsewhere") }));
        EXPECT_FALSE(machine.exists(kFolder));
        EXPECT_TRUE(machine.exists("/Users/Shared/elsewhere.dmg"));
        EXPECT_TRUE(machine.exists("/Users/Shared/deep/frank.dmg"));

        const QSXData after = machine.stored();
        EXPECT_EQ(after.hasGlbKeepvault, 0);
        EXPECT_EQ(after.hasLogSpace, 0);
        for (const UsrKvSpc& slot : after.userKeepvault) {
            EXPECT_EQ(slot.name[0], 0);
            EXPECT_EQ(slot.sizeInMB, 0u);
        }
        // The sizes the first run would use stay while it is still to come.
        EXPECT_EQ(after.globalKVSize, createOnFirstRun ? 1000u : 0u);
        EXPECT_EQ(after.logSpaceSize, createOnFirstRun ? 50u : 0u);
        EXPECT_EQ(after.sizeOfUserKV, createOnFirstRun ? 500u : 0u);
        qsx::PathMapper::reset();
    }
}

TEST_F(QuiescorKeepvault, RemoveAllOutcomes)
{
    {
        SCOPED_TRACE("a folder without images is removed, and there was nothing to remove");
        KeepvaultMachine machine(keepvaultData());
        machine.prepare();
        machine.place(kFolder + "/notes.txt");
        const QSXData before = machine.stored();
        const Outcome run = machine.run({ "removeAllKeepvault" });
        EXPECT_EQ(run.output, "COMMAND FAILED (No Keepvault to remove)\n");
        EXPECT_EQ(run.status, 2);
        EXPECT_FALSE(machine.exists(kFolder));
        EXPECT_TRUE(sameRecord(machine.stored(), before));
        qsx::PathMapper::reset();
    }
    {
        SCOPED_TRACE("a Keepvault folder that is a link is none: nothing it leads to is removed");
        KeepvaultMachine machine(keepvaultData());
        machine.prepare();
        machine.place("/Users/Shared/images/keepvault.dmg");
        fs::create_directory_symlink("/Users/Shared/images", machine.host(kFolder));
        const Outcome run = machine.run({ "removeAllKeepvault" });
        EXPECT_EQ(run.output, "COMMAND FAILED (No Keepvault to remove)\n");
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(machine.exists("/Users/Shared/images/keepvault.dmg"));
        EXPECT_EQ(machine.calls(), Calls {});
        qsx::PathMapper::reset();
    }
    {
        SCOPED_TRACE("a busy volume keeps its image and the folder; the others go");
        KeepvaultMachine machine(keepvaultData());
        machine.prepare();
        machine.place(kGlobalImage);
        machine.place(kFolder + "/alice.dmg");
        machine.folder("/Volumes/KEEPVAULT");
        machine.folder("/Volumes/alice");
        machine.script({ exitsWith(unmountCall("/Volumes/alice"), 16) });
        const QSXData before = machine.stored();
        const Outcome run = machine.run({ "removeAllKeepvault" });
        EXPECT_EQ(run.output, "Unable to unmount /Volumes/alice: its Keepvault image was kept.\n" + kFailed);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(machine.exists(kFolder + "/alice.dmg"));
        EXPECT_FALSE(machine.exists(kGlobalImage));
        EXPECT_TRUE(sameRecord(machine.stored(), before));
        qsx::PathMapper::reset();
    }
}

// ---- resizeKeepvault --------------------------------------------------------------------------------

TEST_F(QuiescorKeepvault, ResizeToTheLargestSize)
{
    QSXData data = keepvaultData();
    data.globalKVSize = 119990; // growing by 10 MB fits any test machine
    KeepvaultMachine machine(data);
    machine.prepare();
    machine.place(kGlobalImage);
    machine.script({ rule({ "resize", "-limits" }, { { "stdout", limitsPlist(2048) } }) });
    const Outcome run = machine.run({ "resizeKeepvault", "global", "120000" });
    EXPECT_EQ(run.output, kResized);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(machine.calls(),
        (Calls {
            { "resize", "-limits", "-plist", kGlobalImage },
            unmountCall("/Volumes/KEEPVAULT"),
            { "resize", "-quiet", "-size", "117187500k", kGlobalImage },
            mountCall("off", kGlobalImage),
        }));
    EXPECT_EQ(machine.stored().globalKVSize, 120000u);
}

TEST_F(QuiescorKeepvault, ResizeOutcomes)
{
    struct Case {
        const char* label;
        std::vector<std::string> command;
        bool image;
        std::vector<qsx::Value> rules;
        std::string output;
        int status;
        std::uint32_t aliceAfter;
    };
    const Case cases[] = {
        // A folder in /Volumes that no volume is mounted on says nothing of the Keepvault's contents.
        { "stale volume folder", { "resizeKeepvault", "alice", "2" }, true, {}, kResized, 0, 2 },
        // Shrinking is always allowed, free space or not.
        { "shrink", { "resizeKeepvault", "alice", "200" }, true, {}, kResized, 0, 200 },
        { "same size", { "resizeKeepvault", "alice", "500" }, true, {}, kResized, 0, 500 },
        // What the routine answers fails the command with that status.
        { "image gone", { "resizeKeepvault", "alice", "200" }, false, {}, kFailed, 2, 500 },
        { "hdiutil refuses", { "resizeKeepvault", "alice", "200" }, true, { exitsWith({ "resize", "-quiet" }, 35) },
            kFailed, 35, 500 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KeepvaultMachine machine(keepvaultData());
        machine.prepare();
        if (c.image)
            machine.place(kFolder + "/alice.dmg");
        machine.folder("/Volumes/alice");
        machine.script(c.rules);
        const Outcome run = machine.run(c.command);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(machine.stored().userKeepvault[1].sizeInMB, c.aliceAfter);
        EXPECT_EQ(machine.stored().tagUserKeepvaultWithIcon == 0, c.status == 0);
        qsx::PathMapper::reset();
    }
}

// A file system of its own, so that its used and free space are known to the megabyte.
class Tmpfs {
public:
    explicit Tmpfs(const std::string& size)
    {
        m_ok = ::mount("tmpfs", m_dir.path().c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
    }
    ~Tmpfs()
    {
        if (m_ok)
            ::umount2(m_dir.path().c_str(), MNT_DETACH);
    }
    bool ok() const { return m_ok; }
    const std::string& path() const { return m_dir.path(); }
    std::uint64_t freeMB() const
    {
        struct statvfs st { };
        ::statvfs(m_dir.path().c_str(), &st);
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize / 1000000;
    }

private:
    qsx::testing::TempDir m_dir;
    bool m_ok = false;
};

// The least size is the larger of the volume's used space and the image's minimum (512-byte sectors
// from hdiutil), both rounded up to whole megabytes.
TEST_F(QuiescorKeepvault, ResizeLeastSizeFromTheImageAndItsVolume)
{
    Tmpfs volume("64m");
    if (!volume.ok())
        GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Case {
        const char* label;
        std::uint64_t sectors;
        std::string size;
        std::string output;
    };
    // 5,000,001 sectors are 2,560,000,512 bytes: 2561 MB.
    const Case cases[] = {
        { "below the image minimum", 5000001, "2560", userBelow(2561, "alice") },
        { "at the image minimum", 5000001, "2561", kResized },
        { "exactly whole megabytes", 5000000, "2560", kResized },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QSXData data = keepvaultData();
        setSlot(data, 1, "alice", 3000);
        KeepvaultMachine machine(data);
        machine.prepare();
        machine.place(kFolder + "/alice.dmg");
        fs::create_directory_symlink(volume.path(), machine.host("/Volumes/alice"));
        machine.script({ rule({ "resize", "-limits" }, { { "stdout", limitsPlist(c.sectors) } }) });
        const Outcome run = machine.run({ "resizeKeepvault", "alice", c.size });
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.output == kResized ? 0 : 22);
        qsx::PathMapper::reset();
    }
    // The used space counts when it is larger: 3 MB of files make 3 MB or a little more.
    {
        std::ofstream(volume.path() + "/data", std::ios::binary) << std::string(3000000, 'x');
        KeepvaultMachine machine(keepvaultData());
        machine.prepare();
        machine.place(kFolder + "/alice.dmg");
        fs::create_directory_symlink(volume.path(), machine.host("/Volumes/alice"));
        machine.script({ rule({ "resize", "-limits" }, { { "stdout", limitsPlist(2048) } }) });
        struct statvfs st { };
        ASSERT_EQ(::statvfs(volume.path().c_str(), &st), 0);
        const std::uint64_t used
            = (static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize + 999999) / 1000000;
        ASSERT_GE(used, 3u);
        const Outcome run = machine.run({ "resizeKeepvault", "alice", std::to_string(used - 1) });
        EXPECT_EQ(run.output, userBelow(used, "alice"));
        EXPECT_EQ(run.status, 22);
    }
}

// Growth against the boot volume's free space: the global Keepvault may take all of it, a user's must
// leave some. The machine's "/" is a file system of its own, so its free space is known.
TEST_F(QuiescorKeepvault, ResizeGrowthAgainstTheFreeSpace)
{
    Tmpfs root("96m");
    if (!root.ok())
        GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Case {
        const char* label;
        std::string name;
        std::int64_t growthOverFree; // the growth asked for, less the free megabytes
        bool allowed;
    };
    const Case cases[] = {
        { "global by all of it", "global", 0, true },
        { "global by more", "global", 1, false },
        { "user by all of it", "alice", 0, false },
        { "user by less", "alice", -1, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KeepvaultMachine machine(keepvaultData(), root.path());
        machine.prepare();
        machine.place(c.name == "global" ? kGlobalImage : kFolder + "/alice.dmg");
        const std::uint64_t freeMB = root.freeMB();
        ASSERT_GT(freeMB, 10u);
        const std::uint64_t recorded = c.name == "global" ? 1000 : 500;
        const std::uint64_t size = recorded + freeMB + c.growthOverFree;
        const Outcome run = machine.run({ "resizeKeepvault", c.name, std::to_string(size) });
        ASSERT_EQ(root.freeMB(), freeMB) << "the machine's free space moved during the case";
        EXPECT_EQ(run.output, c.allowed ? kResized : kNoRoomToGrow);
        EXPECT_EQ(run.status, c.allowed ? 0 : 22);
        const QSXData after = machine.stored();
        EXPECT_EQ(
            c.name == "global" ? after.globalKVSize : after.userKeepvault[1].sizeInMB, c.allowed ? size : recorded);
        qsx::PathMapper::reset();
        fs::remove_all(root.path() + "/Library");
    }
}

} // namespace keepvault_commands
} // namespace quiescor::testing
