// Keepvault volumes: creating, listing and removing them on a simulated computer, with diskutil played by
// the disk world in process (each call recorded), and the failures that must leave nothing behind.
#include "apfs/daemon/tests/QuiescordFixture.h"

#include "QSXConstants.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/tools/common/ToolStandIn.h"

#include <mutex>
#include <sys/stat.h>

namespace qsx::quiescord::testing {
namespace {

using Arguments = std::vector<std::string>;
using ToolRun = QuiescorDaemon::ToolRun;

// One reply seen on a queue thread.
template <typename... T>
class Box {
public:
    // Counts each reply but keeps only the values of the last. The count is what lets a test
    // notice a handler that was called twice.
    void set(T... values)
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_values = std::tuple<T...>(std::move(values)...);
    }
    int count() const
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    // Call this only after count() has become positive; before the first reply the optional is
    // empty and must not be dereferenced. The tuple is copied out under the lock.
    std::tuple<T...> values() const
    {
        std::lock_guard lock(m_mutex);
        return *m_values;
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex m_mutex;
    int m_count = 0;
    std::optional<std::tuple<T...>> m_values;
};

using CreateBox = Box<std::optional<std::string>, std::optional<ErrorObject>>;

// The fields are, in order, the launch error, whether the run timed out, how the process ended,
// and its exit status or signal number.
ToolRun exited(int status) { return ToolRun { std::nullopt, false, TaskTerminationReason::Exit, status }; }
ToolRun killed() { return ToolRun { std::nullopt, false, TaskTerminationReason::UncaughtSignal, 9 }; }

// Runs Keepvault requests against a real daemon object while its disk tool is replaced by a
// function in this process. A call goes from the daemon to diskutil, which records it and asks
// script for an answer; without one, perform changes the disk world as the tool would. Tests then
// compare the reply, the recorded calls, the volumes and the stored list.
class KeepvaultsTest : public QuiescordFixture {
protected:
    void SetUp() override
    {
        QuiescordFixture::SetUp();
        // A fatal failure in the base set-up only returns from that function, so it has to be
        // checked here before disks is used.
        ASSERT_FALSE(HasFatalFailure());
        auto w = disks->world();
        ASSERT_TRUE(w);
        container = w->containers.at(0).bsdName;
        mountHoldbay();
        makeDaemon().setHoldbayURL(holdbayUrl());
        // Comes before the user is added, so that hashing bob's password costs a single iteration.
        directory::Directory::setHashIterationsForTesting(1);
        // A user Keepvault is named after an existing user, and bob is the one these tests use.
        ASSERT_TRUE(directory::Directory::addUser("bob", "Bob", "pw", false));
        std::filesystem::create_directories(hostOf("/Volumes"));
        // The runner is a static setting that captures this fixture. It receives the time limit
        // too but ignores it; timeouts are scripted by the tests.
        QuiescorDaemon::setToolRunnerForTesting([this](const std::string& path, const Arguments& args, std::chrono::seconds) {
            return diskutil(path, args);
        });
    }

    void TearDown() override
    {
        // Removed before the base class takes the daemon and disks down, since the lambda would
        // otherwise point at a fixture that no longer exists.
        QuiescorDaemon::setToolRunnerForTesting(nullptr);
        QuiescordFixture::TearDown();
    }

    // diskutil on the disk world; `script` may answer a call first (nothing: the tool's own behaviour).
    ToolRun diskutil(const std::string& path, const Arguments& a)
    {
        std::function<std::optional<ToolRun>(const Arguments&)> answer;
        {
            // The script is copied under the lock and called outside it. Some scripts wait for
            // another request to finish or call back into the fixture, and holding callsMutex
            // meanwhile would block every other call and reader.
            std::lock_guard lock(callsMutex);
            // Recorded before anything runs, so scripted and failed calls count as well.
            calls.push_back(a);
            answer = script;
        }
        EXPECT_EQ(path, "/usr/sbin/diskutil");
        if (answer)
            if (auto scripted = answer(a))
                return *scripted;
        return perform(a);
    }

    // Understands just the two commands the daemon uses and exits with 1 for any other, so a
    // changed argument list fails the test. For example, "apfs addVolume <container> APFS
    // KEEPVAULT" has five arguments and takes the name from the last.
    ToolRun perform(const Arguments& a)
    {
        if (a.size() == 5 && a[0] == "apfs" && a[1] == "addVolume" && a[3] == "APFS")
            return exited(disks->addVolume(disk::NewVolume { a[2], a[4], {}, {}, std::nullopt, true }) ? 0 : 1);
        if (a.size() == 3 && a[0] == "apfs" && a[1] == "deleteVolume") {
            auto bsd = bsdOf(a[2]);
            if (!bsd)
                return exited(1);
            auto w = disks->world();
            // A mounted volume is unmounted first. If that fails the tool reports 1 and the volume
            // stays.
            if (w->volumeByBSDName(*bsd)->mounted() && !disks->unmountVolume(*bsd, false))
                return exited(1);
            return exited(disks->deleteVolume(*bsd) ? 0 : 1);
        }
        return exited(1);
    }

    // A volume by BSD name or mount point.
    std::optional<std::string> bsdOf(const std::string& what)
    {
        // Needed because the daemon names a volume by mount point when removing it, while the disk
        // world works with BSD names. Nothing found gives an empty result.
        auto w = disks->world();
        for (const auto& v : w->volumes)
            if (v.bsdName() == what || (v.mountPoint && *v.mountPoint == what))
                return v.bsdName();
        return std::nullopt;
    }

    std::vector<Arguments> diskutilCalls()
    {
        std::lock_guard lock(callsMutex);
        return calls;
    }
    // Affects calls that start later; one already under way keeps the copy it took. An empty
    // function restores the plain tool behaviour.
    void setScript(std::function<std::optional<ToolRun>(const Arguments&)> s)
    {
        std::lock_guard lock(callsMutex);
        script = std::move(s);
    }

    // The names of every volume in the disk world.
    std::vector<std::string> volumeNames()
    {
        std::vector<std::string> names;
        auto w = disks->world();
        for (const auto& v : w->volumes)
            names.push_back(v.name);
        return names;
    }
    // Counts across all containers, so a volume of the same name elsewhere is included.
    std::size_t volumesNamed(const std::string& name)
    {
        auto names = volumeNames();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
    }

    // Gives a complete request with valid defaults, so a test can spoil one value and know that it
    // caused the refusal. Permissions are a Value, not an int, so that wrong types can be passed
    // too.
    static Dictionary request(const std::string& name, bool global, std::string group = "staff", Value permissions = Value(0770))
    {
        return Dictionary {
            { kKeepvaultNameKey, Value(name) },
            { kKeepvaultGroupKey, Value(std::move(group)) },
            { kKeepvaultPermissionsKey, std::move(permissions) },
            { kKeepvaultIsGlobalKey, Value(global) },
        };
    }

    // Turns the asynchronous call into a plain one. The box lives on this stack frame and is
    // captured by reference, so the function must not return before the reply arrives. The checks
    // use EXPECT because ASSERT cannot be used in a function that returns a value.
    std::pair<std::optional<std::string>, std::optional<ErrorObject>> create(std::optional<Dictionary> r)
    {
        CreateBox box;
        daemon->createKeepvault(std::move(r), [&box](std::optional<std::string> uuid, std::optional<ErrorObject> e) { box.set(uuid, e); });
        EXPECT_TRUE(drainUntil([&] { return box.count() > 0; }));
        EXPECT_EQ(box.count(), 1);
        auto [uuid, error] = box.values();
        return { uuid, error };
    }
    // An empty result means the volume was removed; otherwise it is the daemon's error.
    std::optional<ErrorObject> remove(const std::string& path)
    {
        Box<std::optional<ErrorObject>> box;
        daemon->removeKeepvault(disk::directoryFileUrl(path), [&box](std::optional<ErrorObject> e) { box.set(e); });
        EXPECT_TRUE(drainUntil([&] { return box.count() > 0; }));
        EXPECT_EQ(box.count(), 1);
        return std::get<0>(box.values());
    }
    // Separates two states: no list was ever stored, which gives an empty optional, and a list
    // whose last entry was removed, which gives an empty array.
    std::optional<Array> listed()
    {
        Box<std::optional<Array>, std::optional<ErrorObject>> box;
        daemon->getKeepvaults([&box](std::optional<Array> list, std::optional<ErrorObject> e) { box.set(list, e); });
        EXPECT_TRUE(drainUntil([&] { return box.count() > 0; }));
        auto [list, error] = box.values();
        EXPECT_FALSE(error);
        return list;
    }
    // Writes the file directly, without the daemon, to set up entries that it did not create
    // itself.
    void writePreferences(const Dictionary& preferences)
    {
        writePlist(std::string(kHoldbayMountPoint) + "/Quiescor/com.tessaril.quiescord.plist", Value(preferences));
    }
    // Reads the file, so it shows what was really saved and not what the daemon would answer. A
    // missing file and a missing key both give nil.
    Value storedList()
    {
        auto d = readPlist(preferenceFile());
        const Value* list = d ? find(*d, kPreferenceKeepvaultsKey) : nullptr;
        return list ? *list : Value();
    }

    std::string container;
    // Guards both calls and script, which the tool runner and the test thread share.
    std::mutex callsMutex;
    std::vector<Arguments> calls;
    std::function<std::optional<ToolRun>(const Arguments&)> script;
};

// ---- create -----------------------------------------------------------------------------------------------

TEST_F(KeepvaultsTest, SharedAndUserKeepvaultsGetTheirOwnerGroupModeAndEntry)
{
    // Checked first because the group is looked up and dereferenced further down.
    ASSERT_TRUE(directory::Directory::group("admin"));
    struct Case {
        const char* name;
        bool global;
        const char* group;
        int mode;
        uid_t owner;
    };
    // A shared Keepvault must belong to root, and a user's own to that user. Mode 01775 includes
    // the sticky bit, which is easily lost if only the lower nine bits are applied.
    const Case cases[] = {
        { "KEEPVAULT", true, "admin", 01775, 0 },
        { "bob", false, "staff", 0700, directory::Directory::user("bob")->uid },
    };
    Array expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [uuid, error] = create(request(c.name, c.global, c.group, Value(c.mode)));
        ASSERT_FALSE(error) << errorDescription(*error);
        ASSERT_TRUE(uuid);
        // The daemon must pass the container's BSD name and the requested name unchanged.
        EXPECT_EQ(diskutilCalls().back(), (Arguments { "apfs", "addVolume", container, "APFS", c.name }));
        auto bsd = bsdOf(std::string("/Volumes/") + c.name);
        ASSERT_TRUE(bsd) << "mounted at /Volumes/<Name>";
        EXPECT_EQ(*uuid, disks->world()->volumeByBSDName(*bsd)->uuid);
        struct stat st {};
        ASSERT_EQ(::stat(hostOf(std::string("/Volumes/") + c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, directory::Directory::group(c.group)->gid);
        // The mask drops the file type but keeps the sticky bit: a directory with 041775 gives
        // 01775.
        EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(c.mode));
        // Entries are collected in the order of creation, so the comparisons below also require
        // the list to keep that order.
        expected.push_back(Value(Dictionary { { kKeepvaultNameKey, Value(c.name) }, { kKeepvaultUUIDKey, Value(*uuid) },
            { kKeepvaultIsGlobalKey, Value(c.global) } }));
    }
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(storedList(), Value(expected));
    // One call for each create, so nothing was added and then deleted on the way.
    EXPECT_EQ(diskutilCalls().size(), 2u);
}

TEST_F(KeepvaultsTest, BadRequestsAreRefusedBeforeAnyWorkAndLeaveNothingBehind)
{
    // A plain folder with no volume behind it: the path alone must be enough to refuse the name.
    std::filesystem::create_directories(hostOf("/Volumes/Taken"));
    const Dictionary listedEntry { { kKeepvaultNameKey, Value("Away") }, { kKeepvaultUUIDKey, Value("0F0F0F0F-1111-2222-3333-444444444444") },
        { kKeepvaultIsGlobalKey, Value(false) } };
    writePreferences(Dictionary { { kPreferenceKeepvaultsKey, Value(Array { Value(listedEntry) }) } });
    // Removes a single key from an otherwise valid request, so the missing key is the only
    // possible reason for the refusal.
    auto without = [](std::string key) {
        Dictionary r = request("KEEPVAULT", true);
        r.erase(key);
        return r;
    };
    struct Case {
        const char* what;
        std::optional<Dictionary> request;
        DarwinErrno expected;
    };
    // Several rows sit right at a limit. 010000 is 4096, one above 07777, and 493.5 is near 0755
    // but not a whole number. The NUL name gives its length explicitly, because a string built
    // from the bare literal would stop at "a" and be a valid name.
    const Case cases[] = {
        { "no request", std::nullopt, DarwinErrno::kEINVAL },
        { "empty name", request("", true), DarwinErrno::kEINVAL },
        { "dot", request(".", true), DarwinErrno::kEINVAL },
        { "dot dot", request("..", true), DarwinErrno::kEINVAL },
        { "slash", request("a/b", true), DarwinErrno::kEINVAL },
        { "NUL", request(std::string("a\0b", 3), true), DarwinErrno::kEINVAL },
        { "name too long", request(std::string(256, 'k'), true), DarwinErrno::kEINVAL },
        { "name not a string", Dictionary { { kKeepvaultNameKey, Value(5) }, { kKeepvaultGroupKey, Value("staff") },
                                   { kKeepvaultPermissionsKey, Value(0700) }, { kKeepvaultIsGlobalKey, Value(true) } }, DarwinErrno::kEINVAL },
        { "unknown group", request("KEEPVAULT", true, "nosuchgroup"), DarwinErrno::kEINVAL },
        { "user Keepvault of no user", request("nobodyhere", false), DarwinErrno::kEINVAL },
        { "permissions above 07777", request("KEEPVAULT", true, "staff", Value(010000)), DarwinErrno::kEINVAL },
        { "negative permissions", request("KEEPVAULT", true, "staff", Value(-1)), DarwinErrno::kEINVAL },
        { "permissions as text", request("KEEPVAULT", true, "staff", Value("0755")), DarwinErrno::kEINVAL },
        { "permissions as a real", request("KEEPVAULT", true, "staff", Value(493.5)), DarwinErrno::kEINVAL },
        { "no name", without(kKeepvaultNameKey), DarwinErrno::kEINVAL },
        { "no group", without(kKeepvaultGroupKey), DarwinErrno::kEINVAL },
        { "no permissions", without(kKeepvaultPermissionsKey), DarwinErrno::kEINVAL },
        { "no IsGlobal", without(kKeepvaultIsGlobalKey), DarwinErrno::kEINVAL },
        { "path exists", request("Taken", true), DarwinErrno::kEEXIST },
        { "listed, not mounted", request("Away", false, "staff"), DarwinErrno::kEEXIST },
    };
    // The user must exist, otherwise the last row would be refused with EINVAL for having no user
    // and would never reach the check against the list.
    ASSERT_TRUE(directory::Directory::addUser("Away", "Away", "pw", false));
    const auto volumesBefore = volumeNames();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [uuid, error] = create(c.request);
        EXPECT_FALSE(uuid);
        ASSERT_TRUE(error);
        EXPECT_TRUE(isPosixError(*error, c.expected)) << errorDescription(*error);
    }
    EXPECT_TRUE(diskutilCalls().empty());
    EXPECT_EQ(volumeNames(), volumesBefore);
    // The entry that was there before must survive each refusal unchanged.
    EXPECT_EQ(storedList(), Value(Array { Value(listedEntry) }));
    EXPECT_FALSE(std::filesystem::exists(hostOf("/a")));
}

TEST_F(KeepvaultsTest, ACreateThatFailsRemovesTheVolumeItMade)
{
    std::string other;
    // Reports success although the requested container got nothing. The daemon therefore cannot
    // rely on the exit status and the name; it has to look in its own container.
    auto otherContainer = [&]() -> std::optional<ToolRun> {
        // A volume of that name appears, but in another container.
        auto c = disks->createContainer();
        EXPECT_TRUE(c);
        auto bsd = disks->addVolume(disk::NewVolume { *c, "KEEPVAULT", {}, {}, std::nullopt, true });
        EXPECT_TRUE(bsd);
        other = bsd ? *bsd : std::string();
        return exited(0);
    };
    struct Case {
        const char* what;
        std::function<std::optional<ToolRun>(const Arguments&)> addVolume;
        ErrorObject expected;
        std::size_t volumesLeft; // named KEEPVAULT
    };
    // The first rows differ in whether a volume exists when the tool fails, since a tool that was
    // killed or timed out may already have done its work. The row with the other container comes
    // last because its volume stays, and it would upset the counts of rows after it.
    const std::vector<Case> cases = {
        { "exit 1, nothing made", [](const Arguments&) { return exited(1); }, posixError(DarwinErrno::kEIO), 0 },
        { "killed", [](const Arguments&) { return killed(); }, posixError(DarwinErrno::kEIO), 0 },
        { "made, then exit 1", [this](const Arguments& a) { perform(a); return exited(1); }, posixError(DarwinErrno::kEIO), 0 },
        { "made, then killed", [this](const Arguments& a) { perform(a); return killed(); }, posixError(DarwinErrno::kEIO), 0 },
        { "made, then timed out", [this](const Arguments& a) { perform(a); return ToolRun { std::nullopt, true, {}, 0 }; },
            posixError(DarwinErrno::kETIMEDOUT), 0 },
        { "exit 0, nothing made", [](const Arguments&) { return exited(0); }, posixError(DarwinErrno::kEIO), 0 },
        { "could not launch", [](const Arguments&) { return ToolRun { posixError(DarwinErrno::kENOENT), false, {}, 0 }; },
            posixError(DarwinErrno::kENOENT), 0 },
        { "in another container", [&](const Arguments&) { return otherContainer(); }, posixError(DarwinErrno::kEIO), 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only addVolume is scripted. A deleteVolume falls through to perform, so the daemon's
        // clean-up really removes the volume that the count below looks for.
        setScript([&c](const Arguments& a) -> std::optional<ToolRun> {
            if (a.at(1) == "addVolume")
                return c.addVolume(a);
            return std::nullopt;
        });
        auto [uuid, error] = create(request("KEEPVAULT", true));
        EXPECT_FALSE(uuid);
        ASSERT_TRUE(error);
        EXPECT_TRUE(isError(*error, c.expected.domain, c.expected.code)) << errorDescription(*error);
        EXPECT_EQ(volumesNamed("KEEPVAULT"), c.volumesLeft);
        // A failed create must not leave an entry, so the list key never comes into being.
        EXPECT_TRUE(storedList().isNil());
    }
    // The other container's volume is not the daemon's to delete.
    EXPECT_TRUE(disks->world()->volumeByBSDName(other));
}

TEST_F(KeepvaultsTest, AListThatCannotBeWrittenTakesTheNewVolumeAway)
{
    // The Holdbay goes away while diskutil works: the entry cannot be recorded.
    setScript([this](const Arguments& a) -> std::optional<ToolRun> {
        if (a.at(1) != "addVolume")
            return std::nullopt;
        // The volume is made first and the Holdbay unmounted second. This way the create gets past
        // diskutil and fails only when it records the entry.
        ToolRun run = perform(a);
        EXPECT_TRUE(disks->unmountVolume(holdbayDisk, true));
        return run;
    });
    auto [uuid, error] = create(request("KEEPVAULT", true));
    EXPECT_FALSE(uuid);
    ASSERT_TRUE(error);
    // The first call added the volume and the second took it away again, which is the only way the
    // count below can be zero.
    EXPECT_EQ(diskutilCalls().size(), 2u) << "added, then deleted";
    EXPECT_EQ(volumesNamed("KEEPVAULT"), 0u);
}

TEST_F(KeepvaultsTest, TwoCreatesOfOneNameMakeOneVolumeAndOneEntry)
{
    CreateBox first, second;
    std::atomic<int> adds { 0 };
    setScript([&](const Arguments& a) -> std::optional<ToolRun> {
        if (a.at(1) != "addVolume")
            return std::nullopt;
        // Counted before the wait. If both requests got this far, neither could reply, the wait
        // would run out after 30 seconds, and the test would fail instead of passing by luck.
        ++adds;
        // The volume appears only once the other create has had every chance to pass its checks.
        EXPECT_TRUE(qsx::testing::waitUntil([&] { return first.count() + second.count() > 0; }, std::chrono::seconds(30)));
        return perform(a);
    });
    auto reply = [](CreateBox& box) {
        return [&box](std::optional<std::string> uuid, std::optional<ErrorObject> e) { box.set(uuid, e); };
    };
    // Both requests are sent without waiting in between, so the second one arrives while the first
    // is unfinished. Which of them wins is left open; the loop below only requires one success and
    // one EEXIST.
    daemon->createKeepvault(request("bob", false), reply(first));
    daemon->createKeepvault(request("bob", false), reply(second));
    ASSERT_TRUE(drainUntil([&] { return first.count() + second.count() == 2; }));
    int succeeded = 0;
    for (const CreateBox* box : { &first, &second }) {
        auto [uuid, error] = box->values();
        if (uuid)
            ++succeeded;
        else
            EXPECT_TRUE(error && isPosixError(*error, DarwinErrno::kEEXIST));
    }
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(adds.load(), 1);
    EXPECT_EQ(volumesNamed("bob"), 1u);
    ASSERT_TRUE(storedList().array());
    EXPECT_EQ(storedList().array()->size(), 1u);
}

// diskutil as a child process: how it ends decides the reply, and a tool that cannot start is reported.
TEST_F(KeepvaultsTest, DiskutilRunsAsAChildProcessWhoseEndDecidesTheReply)
{
    // Takes out the runner set in SetUp, so the daemon starts a real child process and the
    // fixture's own call list stays empty.
    QuiescorDaemon::setToolRunnerForTesting(nullptr);
    // Holds the scripts for the tool and the records it writes, so it must exist before the first
    // script is stored.
    qsx::testing::RunDirectory machineState { "QSX_MACHINE_STATE" };
    ASSERT_TRUE(machineState.ok());
    struct Case {
        const char* what;
        std::optional<Value> script; // nothing: no tool installed
        ErrorObject expected;
        const char* logged;
    };
    // The row without a tool has to come first, because the program installed for the second row
    // stays in place for the rest.
    const Case cases[] = {
        { "no tool", std::nullopt, posixError(DarwinErrno::kENOENT), "Add volume task for KEEPVAULT failed to launch" },
        { "exit 1", Value(Dictionary { { "exit", 1 } }), posixError(DarwinErrno::kEIO), "Add volume task for KEEPVAULT failed" },
        { "killed", Value(Dictionary { { "signal", "SIGTERM" } }), posixError(DarwinErrno::kEIO),
            "Add volume task for KEEPVAULT exited with uncaught signal" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.script) {
            installStandIn("/usr/sbin/diskutil", QSX_DISKUTIL_STANDIN);
            ASSERT_TRUE(tools::setToolScript(machineState.path(), "diskutil", *c.script));
        }
        auto [uuid, error] = create(request("KEEPVAULT", true));
        EXPECT_FALSE(uuid);
        ASSERT_TRUE(error);
        EXPECT_TRUE(isError(*error, c.expected.domain, c.expected.code)) << errorDescription(*error);
        CaptureSink::Filter line;
        line.text = c.logged;
        const auto lines = logs.messages(line);
        // The log is not cleared between rows, and "failed" is also the beginning of "failed to
        // launch" from the first row. Comparing the end of the line keeps the two apart, and the
        // count requires the message exactly once.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(c.logged); }), 1);
        EXPECT_EQ(volumesNamed("KEEPVAULT"), 0u);
    }
    auto records = tools::readToolRecords(machineState.path(), "diskutil");
    ASSERT_TRUE(records);
    // Two runs for three rows: the first had no tool to start. It also shows that no deleteVolume
    // was sent, since no volume had appeared.
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(records->front().arguments, (Arguments { "apfs", "addVolume", container, "APFS", "KEEPVAULT" }));
}

// ---- remove and list ----------------------------------------------------------------------------------------

TEST_F(KeepvaultsTest, RemoveDeletesOnlyListedVolumesAndKeepsTheEntryWhenDiskutilFails)
{
    EXPECT_FALSE(listed()) << "no list yet";
    auto [uuid, error] = create(request("KEEPVAULT", true));
    ASSERT_TRUE(uuid);
    // Kept as the reference that each failed removal is compared with.
    const Value list = storedList();
    // Shares the container and is mounted like a Keepvault but is missing from the list, so only
    // the list can protect it.
    auto plain = disks->addVolume(disk::NewVolume { container, "Plain", {}, {}, std::nullopt, true });
    ASSERT_TRUE(plain);
    std::filesystem::create_directories(hostOf("/Volumes/KEEPVAULT/folder"));

    struct Case {
        const char* what;
        std::string path;
        std::optional<ToolRun> deleteVolume; // nothing: diskutil does it
        std::optional<ErrorObject> expected;
        bool diskutilRuns;
    };
    // The successful removal is last because the rows before it need the volume. The failed runs
    // leave volume and entry in place, so the same path can be tried again. A killed tool gives
    // EINTR here, whereas during a create it gives EIO.
    const Case cases[] = {
        { "a folder, not a volume", "/Volumes/KEEPVAULT/folder", std::nullopt, posixError(DarwinErrno::kENOENT), false },
        { "a volume not listed", "/Volumes/Plain", std::nullopt, posixError(DarwinErrno::kENOENT), false },
        { "nothing there: the read error", "/Volumes/Gone", std::nullopt, cocoaError(CocoaError::FileReadNoSuchFile), false },
        { "diskutil exits 1", "/Volumes/KEEPVAULT", exited(1), posixError(DarwinErrno::kEIO), true },
        { "diskutil killed", "/Volumes/KEEPVAULT", killed(), posixError(DarwinErrno::kEINTR), true },
        { "removed", "/Volumes/KEEPVAULT", std::nullopt, std::nullopt, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows without a scripted result return nothing, which hands the call to perform and
        // really deletes the volume.
        setScript([&c](const Arguments&) { return c.deleteVolume; });
        const std::size_t before = diskutilCalls().size();
        auto removed = remove(c.path);
        if (c.expected) {
            ASSERT_TRUE(removed);
            EXPECT_TRUE(isError(*removed, c.expected->domain, c.expected->code)) << errorDescription(*removed);
            EXPECT_EQ(storedList(), list);
        } else {
            EXPECT_FALSE(removed) << errorDescription(*removed);
        }
        // Refused paths must not reach diskutil at all, so the number of calls stays the same for
        // them and grows by one for the others.
        EXPECT_EQ(diskutilCalls().size(), before + (c.diskutilRuns ? 1 : 0));
        if (c.diskutilRuns)
            EXPECT_EQ(diskutilCalls().back(), (Arguments { "apfs", "deleteVolume", c.path }));
    }
    EXPECT_EQ(volumesNamed("KEEPVAULT"), 0u);
    EXPECT_EQ(volumesNamed("Plain"), 1u);
    // Removing the last entry leaves an empty list, not a missing one as at the start of the test.
    EXPECT_EQ(listed(), Array {});
}

} // namespace
} // namespace qsx::quiescord::testing
