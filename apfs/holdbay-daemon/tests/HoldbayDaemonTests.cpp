/*
 * Runs the daemon against an in-process disk host, scripted tools and a virtual clock, and checks
 * the volumes, folders, log lines and tool calls it leaves. A test first prepares volumes, the
 * recorded UUID and faults, then calls start(), and then moves the clock so that the 5, 10 and 20
 * s delays fire. Callbacks run on other queues, so state is read after drain() or after a promise
 * has been fulfilled. Table-driven tests rebuild the whole fixture for each row, so that no
 * volume, file or log line carries over.
 */
#include "HoldbayFixture.h"

#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/holdbay-daemon/HoldbayConnectionHandler.h"
#include "platform/services/disk/Snapshots.h"
#include "platform/services/disk/VolumeResources.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qsx::holdbay::testing {
namespace {

using disk::DADissenterRef;

// Helpers shared by the tests below. A failed ASSERT inside a helper ends that helper but not the
// test that called it.
class HoldbayDaemonTest : public HoldbayFixture {
protected:
    // Starts the daemon without its XPC listener and lets every callback run.
    void start()
    {
        daemon->startUp(false);
        ASSERT_TRUE(drain());
    }
    // The Holdbay is where it must be: mounted privately, not browsable, the lock file open.
    void expectGuarded(const std::string& bsd)
    {
        const auto* v = volume(bsd);
        ASSERT_NE(v, nullptr);
        ASSERT_TRUE(v->mountPoint);
        EXPECT_EQ(*v->mountPoint, daemon->mountPointPath());
        // Shows that the volume came through the daemon's "nobrowse" mount and not an ordinary one
        // at the same path.
        EXPECT_FALSE(v->browsable());
        EXPECT_GE(daemon->lockDescriptor(), 0);
        struct stat st;
        // The daemon speaks of Mac paths; hostOf() gives the place in the real file system where
        // the test can look.
        ASSERT_EQ(::stat(hostOf(daemon->lockFilePath()).c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits; 0600 is the mode
        // openAndTouchLockFile() asks for.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // Empty when there is no Holdbay, so a caller that needs one checks the name first.
    std::string holdbayBSD()
    {
        const auto* v = holdbayVolume();
        return v ? v->bsdName() : std::string();
    }
};

TEST_F(HoldbayDaemonTest, StartUpCreatesOrWaitsAsTheRecordAndTheStartupVolumeSay)
{
    // What the preferences hold at the start: nothing, an all-zero UUID, text that is no UUID, the
    // UUID of an existing volume, or one that no volume has.
    enum class Record { None, AllZero, Garbage, Present, Gone };
    struct Case {
        const char* name;
        Record record;
        bool frozen;
        bool created;
        const char* line;
    };
    // `created` is true just where no usable volume exists and the startup volume is thawed. A
    // frozen one gets no new volume, whatever the record says, while a recorded volume that is
    // present is mounted in both states.
    const Case cases[] = {
        { "no record, thawed", Record::None, false, true, "Missing Holdbay UUID" },
        { "no record, frozen", Record::None, true, false, "Startup volume not thawed. Can not create Holdbay." },
        { "all-zero, thawed", Record::AllZero, false, true, "\"00000000-0000-0000-0000-000000000000\" is not a valid UUID" },
        { "garbage, frozen", Record::Garbage, true, false, "\"not-a-uuid\" is not a valid UUID" },
        { "present, thawed", Record::Present, false, false, "Holdbay mount successfull" },
        { "present, frozen", Record::Present, true, false, "Holdbay mount successfull" },
        { "gone, thawed", Record::Gone, false, true, "Timed out waiting for Holdbay" },
        { "gone, frozen", Record::Gone, true, false, "Startup volume not thawed. Can not create new Holdbay." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework sets the fixture up once per test, so each row replaces it by hand.
        TearDown();
        SetUp();
        std::string existing;
        if (c.record == Record::AllZero)
            setRecordedUUID("00000000-0000-0000-0000-000000000000");
        if (c.record == Record::Garbage)
            setRecordedUUID("not-a-uuid");
        if (c.record == Record::Present) {
            // Added unmounted, so that the mount has to come from the daemon's explicit request
            // after 10 s.
            existing = addHoldbay(std::nullopt);
            setRecordedUUID(volume(existing)->uuid);
        }
        if (c.record == Record::Gone)
            setRecordedUUID(Uuid::generate().string());
        if (c.frozen)
            freezeStartupVolume();
        start();
        advance(10); // the explicit mount of an unmounted Holdbay
        advance(10); // the end of the 20 s wait
        advance(10);
        EXPECT_TRUE(logged(c.line));
        // Creating a volume is the one use of diskutil in these rows, so the count tells whether a
        // creation was tried, and that it was tried once.
        EXPECT_EQ(tools->calls(kDiskutilPath).size(), c.created ? 1u : 0u);
        if (c.created || c.record == Record::Present) {
            ASSERT_EQ(holdbayCount(), 1u);
            const std::string bsd = holdbayBSD();
            // The record on disk and the UUID in memory must both name the volume that is there; a
            // new volume replaces an unusable or outdated record.
            EXPECT_EQ(recordedUUID(), volume(bsd)->uuid);
            EXPECT_EQ(daemon->uuid().value_or(""), volume(bsd)->uuid);
            expectGuarded(bsd);
        } else {
            EXPECT_EQ(holdbayCount(), 0u);
            // A recorded volume that is gone stays recorded while nothing replaces it.
            EXPECT_EQ(daemon->uuid().has_value(), c.record == Record::Gone);
        }
    }
}

TEST_F(HoldbayDaemonTest, HoldbaySlowerThanTheWaitIsNotReplacedByAnEmptyOne)
{
    const std::string bsd = addHoldbay(std::nullopt);
    const std::string uuid = volume(bsd)->uuid;
    setRecordedUUID(uuid);
    // The daemon's own session fails, so the existing volume is never reported to it.
    ASSERT_TRUE(host->setFault(disk::kFaultSessionCreate, static_cast<int>(DarwinErrno::kEIO), {}, 1));
    start();
    // Brings the wait for the volume to its end although the volume exists: without a session no
    // appearance is reported.
    advance(20);
    EXPECT_TRUE(logged("Timed out waiting for Holdbay"));
    // The startup volume is not frozen here, so a freeze is not what holds the creation back. The
    // record must still name the old volume afterwards.
    EXPECT_TRUE(tools->calls(kDiskutilPath).empty());
    EXPECT_EQ(holdbayCount(), 1u);
    EXPECT_EQ(recordedUUID(), uuid);
}

// A daemon stopped between creating its Holdbay and recording the UUID left an unrecorded volume named
// "Holdbay": the next start adopts it (mounted at the creation's temporary folder or not at all)
// instead of adding another beside it at every start. A frozen startup volume still creates and
// adopts nothing.
TEST_F(HoldbayDaemonTest, UnrecordedHoldbayIsAdoptedInsteadOfAddingAnother)
{
    // `orphans` counts all unrecorded volumes of the row, including the first one, which is the
    // one that may have a mount point.
    struct Case {
        const char* name;
        std::optional<std::string> mountPoint;
        int orphans;
        bool frozen;
    };
    const Case cases[] = {
        { "at the temporary folder", std::string("/tmp/4C0AF6C2-0B1D-4E0F-9B57-0E2B26A3D1F1"), 1, false },
        { "unmounted", std::nullopt, 1, false },
        { "two of them", std::nullopt, 2, false },
        { "frozen", std::nullopt, 1, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.mountPoint) {
            // The folder has to exist before a volume can be placed on it.
            ASSERT_EQ(::mkdir(hostOf(*c.mountPoint).c_str(), 0700), 0);
        }
        const std::string first = addHoldbay(c.mountPoint);
        // Starts at 1 because the first volume is already there: with 2 orphans one more is added,
        // with 1 none.
        for (int i = 1; i < c.orphans; ++i)
            addHoldbay(std::nullopt);
        if (c.frozen)
            freezeStartupVolume();
        start();
        advance(10);
        advance(10);
        // Adoption adds nothing, so diskutil must not run and the number of volumes stays what it
        // was.
        EXPECT_TRUE(tools->calls(kDiskutilPath).empty());
        EXPECT_EQ(holdbayCount(), static_cast<std::size_t>(c.orphans));
        if (c.frozen) {
            EXPECT_EQ(recordedUUID(), "");
            EXPECT_FALSE(daemon->uuid());
            // Nothing is adopted on a frozen startup volume, so the checks below do not apply to
            // that row.
            continue;
        }
        // With two candidates the first one added is expected to be taken.
        EXPECT_EQ(recordedUUID(), volume(first)->uuid);
        EXPECT_EQ(daemon->uuid().value_or(""), volume(first)->uuid);
        EXPECT_TRUE(logged("Adopting the unrecorded Holdbay " + volume(first)->uuid));
        expectGuarded(first);
    }
}

TEST_F(HoldbayDaemonTest, StaleMountPointFolderIsRemovedOnlyWhenEmpty)
{
    struct Case {
        const char* name;
        bool withFile;
        bool removed;
    };
    for (const Case& c : { Case { "empty", false, true }, Case { "with a file", true, false } }) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Made before start(), as the clean-up under test belongs to the start-up.
        ASSERT_TRUE(std::filesystem::create_directories(hostOf(daemon->mountPointPath())));
        if (c.withFile)
            std::ofstream(hostOf(daemon->mountPointPath() + "/keep")) << "data";
        // Keeps the daemon from creating a Holdbay, whose mount would make the folder again and
        // hide whether it was removed.
        freezeStartupVolume();
        start();
        EXPECT_EQ(!std::filesystem::exists(hostOf(daemon->mountPointPath())), c.removed);
        // The folder with a file in it stays and the failure is logged; the empty one goes without
        // an error line.
        EXPECT_EQ(logged("Error removing mount point"), !c.removed);
    }
    // The folders the daemon makes.
    TearDown();
    SetUp();
    freezeStartupVolume();
    start();
    struct stat st;
    ASSERT_EQ(::stat(hostOf(daemon->privateFolderPath()).c_str(), &st), 0);
    // 0711 lets other users pass through the folder to a path they know but not list it; the
    // folder checked next is 0755 and can be listed.
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    ASSERT_EQ(::stat(hostOf(daemon->tessarilFolderPath()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(HoldbayDaemonTest, ThawedFollowsTheDataVolumesSnapshots)
{
    struct Case {
        const char* name;
        std::vector<std::string> snapshots;
        bool noCapability;
        bool listFails;
        bool dataUnmounted;
        bool thawed;
    };
    // Enough names that one read of the list is not expected to hold them all. The product's
    // snapshot is put last, so a search that stopped after the first batch would call the volume
    // thawed.
    std::vector<std::string> many;
    for (int i = 0; i < 200; ++i)
        many.push_back("com.example.snapshot." + std::to_string(i));
    auto manyThenFrozen = many;
    manyThenFrozen.push_back(kQSXFrozenSnapshotName);
    // The last three rows cannot be answered from the snapshots. They must give false, because a
    // wrong "thawed" would allow a creation on a frozen volume.
    const Case cases[] = {
        { "no snapshots", {}, false, false, false, true },
        { "freeze point", { kQSXFrozenSnapshotName }, false, false, false, false },
        { "will be thawed", { kQSXThawedSnapshotName }, false, false, false, false },
        { "unrelated names", { "com.apple.os.update-1", "x" }, false, false, false, true },
        { "product snapshot in a later batch", manyThenFrozen, false, false, false, false },
        { "capability read fails", {}, true, false, false, false },
        { "list fails", {}, false, true, false, false },
        { "data volume unmounted", {}, false, false, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The snapshots are made on the Data volume, the one thawed() is judged by. The descriptor
        // is closed again before any fault is set or the volume is unmounted.
        int fd = disk::openVolumeRoot("/System/Volumes/Data");
        ASSERT_GE(fd, 0);
        for (const auto& s : c.snapshots)
            ASSERT_EQ(disk::fs_snapshot_create(fd, s.c_str(), 0), 0);
        disk::closeVolumeRoot(fd);
        if (c.noCapability) {
            ASSERT_TRUE(host->setFault(disk::kFaultVolumeCapabilities, static_cast<int>(DarwinErrno::kENOTSUP)));
        }
        if (c.listFails) {
            ASSERT_TRUE(host->setFault(disk::kFaultSnapshotList, static_cast<int>(DarwinErrno::kEPERM)));
        }
        if (c.dataUnmounted) {
            ASSERT_TRUE(host->unmountVolume(data, true));
        }
        // Asked directly, without start(): the answer does not depend on the daemon running.
        EXPECT_EQ(daemon->thawed(), c.thawed);
    }
}

TEST_F(HoldbayDaemonTest, MountsThroughDiskArbitrationAreReplacedByThePrivateMountAndRefused)
{
    const std::string bsd = addHoldbay(std::nullopt);
    setRecordedUUID(volume(bsd)->uuid);
    start();
    // The volume has appeared without a path and the clock has not moved, so the explicit mount is
    // still to come.
    EXPECT_TRUE(daemon->waitingForMount());

    // Another process asks DiskArbitration to mount it.
    auto session = disk::DASessionCreate();
    // A queue of its own, so that this session's answers do not depend on the daemon's queue,
    // which is busy while the mount tool runs.
    disk::DASessionSetDispatchQueue(session, dispatch::Queue::serial("other"));
    std::promise<DADissenterRef> answer;
    disk::DADiskMount(disk::DADiskCreateFromBSDName(session, bsd), std::nullopt, disk::kDADiskMountOptionDefault,
        [&](disk::DADiskRef, DADissenterRef d) { answer.set_value(d); });
    DADissenterRef dissent = answer.get_future().get();
    ASSERT_TRUE(dissent);
    // kDAReturnExclusiveAccess, the refusal mountApproval() gives even though its own mount
    // succeeded.
    EXPECT_EQ(static_cast<std::uint32_t>(dissent->status), 0xF8DA0004u);
    EXPECT_EQ(dissent->statusString.value_or(""), "Tessaril Holdbay");
    // The answer can arrive before the daemon's remaining callbacks have run, so they are let
    // finish before the state is read.
    ASSERT_TRUE(drain());
    ASSERT_EQ(tools->calls(kMountToolPath).size(), 1u);
    EXPECT_EQ(tools->calls(kMountToolPath)[0],
        (std::vector<std::string> { "-t", "apfs", "-o", "nobrowse", "/dev/" + bsd, daemon->mountPointPath() }));
    expectGuarded(bsd);

    // Unmounting it from there is refused; the explicit mount finds nothing to do.
    std::promise<DADissenterRef> unmountAnswer;
    disk::DADiskUnmount(disk::DADiskCreateFromBSDName(session, bsd), disk::kDADiskUnmountOptionDefault,
        [&](disk::DADiskRef, DADissenterRef d) { unmountAnswer.set_value(d); });
    dissent = unmountAnswer.get_future().get();
    ASSERT_TRUE(dissent);
    // kDAReturnNotPermitted, from unmountApproval(), because the volume is at the fixed mount
    // point.
    EXPECT_EQ(static_cast<std::uint32_t>(dissent->status), 0xF8DA0008u);
    // Lets the explicit check from start-up fire. It finds the volume mounted, so the count of
    // mount calls below stays at 1.
    advance(10);
    expectGuarded(bsd);
    EXPECT_EQ(tools->calls(kMountToolPath).size(), 1u);
}

TEST_F(HoldbayDaemonTest, HoldbayMountedElsewhereIsMovedAndRefusedUnmountsAreRetriedFourTimesAtMost)
{
    struct Case {
        const char* name;
        int refusals; // how many unmount requests another approver refuses
        std::size_t requests;
        bool moved;
    };
    // With 2 refusals the requests at 0 s and 5 s fail and the one at 10 s succeeds, three in all.
    // With 100 the fourth request, at 15 s, is refused as well, no retries are left, and the
    // volume stays where it was.
    const Case cases[] = {
        { "moved at once", 0, 1, true },
        { "moved on the third request", 2, 3, true },
        { "refused every time", 100, 4, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string bsd = addHoldbay(std::string("/Volumes/Holdbay"));
        setRecordedUUID(volume(bsd)->uuid);
        auto other = disk::DASessionCreate();
        std::atomic<int> asked { 0 };
        // Registered without a match dictionary, so it is asked about every disk and has to pick
        // out the Holdbay itself.
        disk::DARegisterDiskUnmountApprovalCallback(other, nullptr, [&](disk::DADiskRef d) -> DADissenterRef {
            if (d->bsdName() != bsd)
                return nullptr;
            // The old value is compared: with 2 refusals, 0 and 1 are refused and 2 is approved.
            // The counter also gives the number of requests checked below.
            return asked++ < c.refusals ? disk::DADissenterCreate(kDAReturnBusy, "busy") : nullptr;
        });
        disk::DASessionSetDispatchQueue(other, dispatch::Queue::serial("other-approver"));
        start();
        // 30 s in all, twice what four requests need, so a fifth would show. The steps are 5 s
        // because each retry is scheduled after the refusal before it.
        for (int i = 0; i < 6; ++i)
            advance(5);
        EXPECT_EQ(static_cast<std::size_t>(asked.load()), c.requests);
        // One line for each refused request: 0, 2 and, limited by the four requests, 4.
        EXPECT_EQ(loggedCount("NOT unmounted"), std::min<std::size_t>(static_cast<std::size_t>(c.refusals), 4));
        if (c.moved) {
            expectGuarded(bsd);
        } else {
            EXPECT_EQ(volume(bsd)->mountPoint.value_or(""), "/Volumes/Holdbay");
            EXPECT_TRUE(logged("Dissenter Status (0xF8DA0002) \"busy\""));
        }
        // The approver's lambda refers to this row's variables, so it is taken off its queue
        // before they go out of scope.
        disk::DASessionSetDispatchQueue(other, dispatch::Queue());
    }
}

TEST_F(HoldbayDaemonTest, MountToolStatusesMapToErrno)
{
    struct Case {
        ToolRun run;
        int result;
        DarwinErrno error;
    };
    // The last row is a tool that could not be started. Its status is 0, which must not pass for
    // success. In the signal row the 9 must not be read as an exit status.
    const Case cases[] = {
        { { std::nullopt, TaskTerminationReason::Exit, 0 }, 0, DarwinErrno(0) },
        { { std::nullopt, TaskTerminationReason::Exit, 64 }, -1, DarwinErrno::kEINVAL },
        { { std::nullopt, TaskTerminationReason::Exit, 65 }, -1, DarwinErrno::kEINVAL },
        { { std::nullopt, TaskTerminationReason::Exit, 77 }, -1, DarwinErrno::kEPERM },
        { { std::nullopt, TaskTerminationReason::Exit, 1 }, -1, DarwinErrno::kEIO },
        { { std::nullopt, TaskTerminationReason::UncaughtSignal, 9 }, -1, DarwinErrno::kEINTR },
        { { posixError(DarwinErrno::kENOENT), TaskTerminationReason::Exit, 0 }, -1, DarwinErrno::kEIO },
    };
    for (const Case& c : cases) {
        tools->script(kMountToolPath, c.run);
        int error = 0;
        // The device and the folder need not exist, since the scripted run replaces the tool.
        EXPECT_EQ(daemon->runMountCommand("/dev/disk1s9", "/x", error), c.result);
        EXPECT_EQ(error, static_cast<int>(c.error));
    }
}

TEST_F(HoldbayDaemonTest, LeftoverEmptyMountPointDoesNotBlockMounting)
{
    const std::string bsd = addHoldbay(std::nullopt);
    setRecordedUUID(volume(bsd)->uuid);
    start();
    // Left behind after start-up (a forced unmount outside DiskArbitration, for instance).
    ASSERT_TRUE(std::filesystem::create_directories(hostOf(daemon->mountPointPath())));
    // The explicit check finds an empty folder, counts it as absent and asks for the mount, which
    // then uses the folder as it is.
    advance(10);
    expectGuarded(bsd);
    EXPECT_FALSE(logged("Error creating mount point"));
}

// A folder with contents at the mount point would block every mount: it is moved aside, whole, and
// the Holdbay mounted, whichever way the mount comes.
enum class LeftoverMount { ExplicitAfterTheWait, ThroughDiskArbitration };

// Runs the same test once for each way a mount can begin. In the explicit case
// explicitMountCheck() moves the folder; in the other makeMountPoint() does, called from
// mountApproval().
class LeftoverFolderTest : public HoldbayDaemonTest, public ::testing::WithParamInterface<LeftoverMount> { };

TEST_P(LeftoverFolderTest, WithContentsIsMovedAsideAndTheHoldbayMounted)
{
    const std::string bsd = addHoldbay(std::nullopt);
    setRecordedUUID(volume(bsd)->uuid);
    start();
    const std::string mountPoint = daemon->mountPointPath();
    // Made after start(), since the start-up clean-up has then already passed and cannot touch it.
    ASSERT_TRUE(std::filesystem::create_directories(hostOf(mountPoint)));
    std::ofstream(hostOf(mountPoint + "/keep")) << "somebody's data";
    if (GetParam() == LeftoverMount::ExplicitAfterTheWait) {
        advance(10);
    } else {
        auto session = disk::DASessionCreate();
        disk::DASessionSetDispatchQueue(session, dispatch::Queue::serial("other"));
        std::promise<void> answered;
        disk::DADiskMount(disk::DADiskCreateFromBSDName(session, bsd), std::nullopt, disk::kDADiskMountOptionDefault,
            [&](disk::DADiskRef, DADissenterRef) { answered.set_value(); });
        // Waits for the refusal, by which time the private mount has been attempted, and then lets
        // the remaining callbacks finish.
        answered.get_future().get();
        ASSERT_TRUE(drain());
    }
    expectGuarded(bsd);
    EXPECT_FALSE(logged("Error creating mount point"));
    EXPECT_TRUE(logged("Moved the folder in the way of the Holdbay's mount point"));
    std::vector<std::string> aside;
    // Matches names that begin with "Holdbay.", such as the dated ones. The mount point itself has
    // no dot after the name and is not counted.
    for (const auto& e : std::filesystem::directory_iterator(hostOf(daemon->privateFolderPath())))
        if (e.path().filename().string().rfind("Holdbay.", 0) == 0)
            aside.push_back(e.path().string());
    // Exactly one: the folder was moved once, and as a whole, as the file read next shows.
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream kept(aside[0] + "/keep");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "somebody's data");
}

// Gives the two runs readable names in the test output.
INSTANTIATE_TEST_SUITE_P(Mounts, LeftoverFolderTest,
    ::testing::Values(LeftoverMount::ExplicitAfterTheWait, LeftoverMount::ThroughDiskArbitration),
    [](const auto& info) { return info.param == LeftoverMount::ExplicitAfterTheWait ? "ExplicitAfterTheWait" : "ThroughDiskArbitration"; });

TEST_F(HoldbayDaemonTest, CreationAddsAPrivateNeverIndexedVolumeAndRejectsAnythingElse)
{
    std::promise<std::pair<std::optional<std::string>, std::optional<ErrorObject>>> done;
    // Called without start(), so nothing is guarding and the new volume stays at its temporary
    // folder, where the checks below look for it.
    daemon->createHoldbayWithCompletionHandler([&](auto uuid, auto error) { done.set_value({ uuid, error }); });
    auto [uuid, error] = done.get_future().get();
    ASSERT_TRUE(uuid) << (error ? errorDescription(*error) : "");
    auto calls = tools->calls(kDiskutilPath);
    ASSERT_EQ(calls.size(), 1u);
    // Six fixed arguments and the temporary mount point. The last differs from run to run, so it
    // is compared with the volume's own mount point and not with a constant.
    ASSERT_EQ(calls[0].size(), 7u);
    EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 6),
        (std::vector<std::string> { "apfs", "addVolume", container, "APFS", "Holdbay", "-mountpoint" }));
    const auto* v = holdbayVolume();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*uuid, v->uuid);
    EXPECT_EQ(v->mountPoint.value_or(""), calls[0][6]);
    struct stat st;
    ASSERT_EQ(::stat(hostOf(calls[0][6]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(std::filesystem::exists(hostOf(calls[0][6] + "/.metadata_never_index")));

    // diskutil fails: the temporary folder on the startup volume must not be taken for the Holdbay.
    tools->script(kDiskutilPath, { std::nullopt, TaskTerminationReason::Exit, 1 });
    std::promise<std::pair<std::optional<std::string>, std::optional<ErrorObject>>> failed;
    auto result = failed.get_future();
    daemon->createHoldbayWithCompletionHandler([&](auto u, auto e) { failed.set_value({ u, e }); });
    // The wait for the new volume runs on the virtual clock: move it until the wait gives up.
    for (int i = 0; i < 600 && result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
        clock.advance(5);
    auto [noUuid, why] = result.get();
    EXPECT_FALSE(noUuid);
    ASSERT_TRUE(why);
    EXPECT_TRUE(isPosixError(*why, DarwinErrno::kEIO)) << errorDescription(*why);
    // Logged just after the completion ran.
    CaptureSink::Filter noUuidLine;
    noUuidLine.text = "Could not get UUID for Holdbay";
    // Waits for the line, because looking for it at once could be too early.
    EXPECT_TRUE(capture.waitFor(noUuidLine, std::chrono::seconds(30)));
    EXPECT_TRUE(logged("Add volume task for Holdbay exited with non-zero (1) status"));
    EXPECT_TRUE(logged("Holdbay create timed out"));
}

TEST_F(HoldbayDaemonTest, UninstallOutcomes)
{
    enum class Step { NonRoot, NotMounted, DiskutilFails, DiskutilKilled, Success, SuccessWithoutFiles };
    struct Case {
        const char* name;
        Step step;
        std::optional<std::pair<const char*, std::int64_t>> error;
    };
    // 260 is FileReadNoSuchFile, 5 and 4 are kEIO and kEINTR as uninstall() returns them, and 13
    // is EACCES, given to a peer that is not root.
    const Case cases[] = {
        { "non-root peer", Step::NonRoot, std::pair { kPOSIXErrorDomain, std::int64_t(13) } },
        { "not mounted", Step::NotMounted, std::pair { kCocoaErrorDomain, std::int64_t(260) } },
        { "diskutil fails", Step::DiskutilFails, std::pair { kPOSIXErrorDomain, std::int64_t(5) } },
        { "diskutil killed", Step::DiskutilKilled, std::pair { kPOSIXErrorDomain, std::int64_t(4) } },
        { "success", Step::Success, std::nullopt },
        { "success, files already gone", Step::SuccessWithoutFiles, std::nullopt },
    };
    const char* files[] = { kHoldbayPreferencesPath, kHoldbayLaunchdPlistPath, kHoldbayDaemonPath };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        start(); // creates the Holdbay (thawed, no record)
        // Gives the new volume time to get from its temporary folder to the mount point.
        advance(10);
        const std::string bsd = holdbayBSD();
        ASSERT_FALSE(bsd.empty());
        expectGuarded(bsd);
        // The preferences file is there already, written when the new UUID was recorded. Only the
        // other two are made by hand; the row without files removes the preferences instead, so
        // that all three are missing.
        if (c.step != Step::SuccessWithoutFiles) {
            std::ofstream(hostOf(kHoldbayLaunchdPlistPath)) << "plist";
            std::ofstream(hostOf(kHoldbayDaemonPath)) << "program";
        } else {
            std::filesystem::remove(hostOf(kHoldbayPreferencesPath));
        }
        if (c.step == Step::NotMounted) {
            daemon->stopMonitoringHoldbay();
            ASSERT_TRUE(host->unmountVolume(bsd, true));
        }
        if (c.step == Step::DiskutilFails)
            tools->script(kDiskutilPath, { std::nullopt, TaskTerminationReason::Exit, 1 });
        if (c.step == Step::DiskutilKilled)
            tools->script(kDiskutilPath, { std::nullopt, TaskTerminationReason::UncaughtSignal, 9 });

        HoldbayConnectionObject peer(c.step == Step::NonRoot ? 501 : 0, 20);
        std::optional<ErrorObject> error;
        std::atomic<bool> answered { false };
        // The request blocks until the main queue has done the work, and this thread has to run
        // that queue, so the request needs a thread of its own.
        std::thread requester([&] {
            error = peer.uninstall(daemon);
            answered = true;
        });
        // The uninstall runs on the main queue: run it while the request waits.
        EXPECT_TRUE(executor.runUntil([&] { return answered.load(); }));
        // `error` is a plain variable written by the other thread; it may be read once that thread
        // has been joined.
        requester.join();
        ASSERT_TRUE(drain());
        if (c.error) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, c.error->first);
            EXPECT_EQ(error->code, c.error->second);
            // Every failure must leave both the volume and its record, so that the next start
            // finds them together.
            EXPECT_EQ(holdbayCount(), 1u);
            EXPECT_TRUE(std::filesystem::exists(hostOf(kHoldbayPreferencesPath)));
            if (c.step == Step::DiskutilFails || c.step == Step::DiskutilKilled) {
                // Guarded again after the failure.
                EXPECT_TRUE(daemon->monitoring());
                // The lock file was closed before diskutil ran, so this also shows that it was
                // opened again.
                expectGuarded(bsd);
            }
            if (c.step == Step::NonRoot) {
                EXPECT_TRUE(logged("Must be root to uninstall Holdbay"));
            }
        } else {
            EXPECT_FALSE(error) << errorDescription(*error);
            EXPECT_EQ(holdbayCount(), 0u);
            for (const char* f : files)
                EXPECT_FALSE(std::filesystem::exists(hostOf(f))) << f;
            ASSERT_EQ(tools->calls(kPkgutilPath).size(), 1u);
            EXPECT_EQ(tools->calls(kPkgutilPath)[0], (std::vector<std::string> { "--forget", "com.tessaril.pkg.holdbay", "--volume", "/" }));
            EXPECT_TRUE(logged("Uninstall complete"));
            // A missing file yields a log line but no error: the uninstall still counts as
            // complete.
            EXPECT_EQ(logged("Unable to delete Holdbay preference file"), c.step == Step::SuccessWithoutFiles);
        }
    }
}

} // namespace
} // namespace qsx::holdbay::testing
