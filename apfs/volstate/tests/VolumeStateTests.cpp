// volstate over a disk world of its own: the machine of DiskFixture (the System volume at "/", the
// Data volume and an internal volume "Scratch" without roles), grown per case with volumes and
// snapshots, with the disk host's fault plan for the failures. The exit status and the error lines of
// the default log are checked together: a failure must show in the log even where it does not change
// the answer.
#include "apfs/volstate/VolumeState.h"

#include "QSXConstants.h"
#include "platform/core/LogCapture.h"
#include "platform/services/disk/DiskServer.h"
#include "platform/services/disk/Snapshots.h"
#include "platform/services/disk/tests/DiskFixture.h"
#include "platform/testing/TestSupport.h"

#include <spawn.h>
#include <sys/wait.h>

namespace qsx::volstate {
namespace {

using disk::NewVolume;

// Held as std::string so that the cases below can cut and extend the names.
const std::string kFreeze = kQSXFrozenSnapshotName;
const std::string kWillBeThawed = kQSXThawedSnapshotName;

const std::string kIOError = "The operation couldn\u2019t be completed. Input/output error";

// Enough snapshots with long names to fill more than two 4096-byte batches of a listing.
std::vector<std::string> manyUnrelated(const std::string& tag)
{
    // With the one-letter tag used here a name has 39 to 41 characters. The 120 names come to
    // 4,810 bytes of text alone, so they cannot fit in one batch even before the other attributes
    // of each entry are added.
    std::vector<std::string> names;
    for (int i = 0; i < 120; ++i)
        names.push_back("com.example.backup." + tag + "." + std::to_string(i) + ".0123456789abcdef");
    return names;
}

// Adds a log capture to the disk fixture, and helpers that grow its machine by volumes and
// snapshots. Both the table of exit statuses and the single tests below are built on it.
class VolumeState : public disk::testing::DiskFixture {
public:
    // The cases of the exit-status table build their machines through these.
    using DiskFixture::container;
    using DiskFixture::data;
    using DiskFixture::host;
    using DiskFixture::mountOf;
    using DiskFixture::scratch;
    using DiskFixture::uuidOf;

protected:
    void SetUp() override
    {
        DiskFixture::SetUp();
        // Installed once the base fixture is up, so that the sink is in place before the test body
        // runs.
        log.install();
    }

public:

    // A volume of the fixture's container mounted at /Volumes/<name>, or at `mountOptions`' place.
    std::string addVolume(const std::string& name, std::vector<std::string> roles, std::vector<std::string> mountOptions = {},
        bool removable = false, bool snapshotCapable = true)
    {
        // The last value says whether the volume is mounted straight away. With mount options it
        // is made unmounted, and mounted further down with those options.
        NewVolume spec { container, name, std::move(roles), {}, std::nullopt, mountOptions.empty() };
        spec.removable = removable;
        spec.snapshotCapable = snapshotCapable;
        auto bsd = host->addVolume(spec);
        // A function that returns a value cannot use the ASSERT macros. A failure is recorded here
        // and the caller gets an empty name.
        EXPECT_TRUE(bsd) << bsd.error().localizedDescription();
        if (bsd && !mountOptions.empty()) {
            EXPECT_TRUE(host->mountVolume(*bsd, std::nullopt, mountOptions));
        }
        return bsd ? *bsd : std::string();
    }

    // Snapshots made in this order, so that they are listed in it.
    void snapshot(const std::string& bsd, const std::vector<std::string>& names)
    {
        const int fd = disk::openVolumeRoot(mountOf(bsd));
        // An ASSERT leaves only this helper, not the test that called it.
        ASSERT_GE(fd, 0);
        for (const auto& name : names)
            ASSERT_EQ(disk::fs_snapshot_create(fd, name.c_str(), 0), 0) << name;
        disk::closeVolumeRoot(fd);
    }

protected:
    std::vector<std::string> errorLines() const
    {
        CaptureSink::Filter defaultLogErrors;
        defaultLogErrors.subsystem = std::string();
        defaultLogErrors.level = LogLevel::Error;
        return log.messages(defaultLogErrors);
    }

    CaptureSink log;
};

// ---- the exit status and its log lines, one machine per case ---------------------------------------

struct ExitCase {
    const char* name;
    std::function<void(VolumeState&)> build;
    int status;
    std::vector<std::string> errors; // the default log's error lines, in order
};

// GoogleTest calls this to show the parameter of a failing case; without it the struct would be
// printed as raw bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitStatus : public VolumeState, public ::testing::WithParamInterface<ExitCase> { };

TEST_P(ExitStatus, FollowsTheInternalDataVolumes)
{
    const ExitCase& c = GetParam();
    c.build(*this);
    // The ASSERTs in a build function return from that function only. Without this check the test
    // would go on with a half-built machine and report misleading differences.
    if (HasFatalFailure())
        return;
    EXPECT_EQ(volstateMain(), c.status);
    // The lists are compared whole, so an extra line fails the case just as a missing one does.
    // The program has to run first, because it writes these lines.
    EXPECT_EQ(errorLines(), c.errors);
}

// Each entry runs in a fixture object of its own, and its function adds what the case needs to the
// basic machine. The table copies kIOError while the file's constants are being initialised, so
// that string has to stay defined above it.
const ExitCase kExitCases[] = {
    { "NothingFrozen", [](VolumeState&) { }, kExitThawed, {} },
    { "FrozenData", [](VolumeState& t) { t.snapshot(t.data, { "com.apple.os.update-1", kFreeze }); }, kExitNotThawed, {} },
    { "FrozenVolumeWithoutRole", [](VolumeState& t) { t.snapshot(t.scratch, { kFreeze }); }, kExitNotThawed, {} },
    { "OnlyWillBeThawed", [](VolumeState& t) { t.snapshot(t.data, { kWillBeThawed }); }, kExitNotThawed, {} },
    { "UnrelatedSnapshots",
        [](VolumeState& t) {
            // Both volumes hold snapshots, so the names are really listed and turned down one by
            // one.
            t.snapshot(t.data, { "com.apple.os.update-1", "backup" });
            t.snapshot(t.scratch, { "com.tessaril.quiescor.other" });
        },
        kExitThawed, {} },
    { "NamesThatOnlyStartOrEndLikeOurs",
        [](VolumeState& t) {
            // One character short, one too many, the bare beginning, and a letter in front: each
            // would get past a different kind of partial comparison.
            t.snapshot(t.data, { kFreeze.substr(0, kFreeze.size() - 1), kFreeze + "X", "com.tessaril.quiescor.", "X" + kWillBeThawed });
        },
        kExitThawed, {} },
    { "NoSnapshotSupport", [](VolumeState& t) { t.addVolume("Plain", {}, {}, false, false); }, kExitThawed, {} },
    { "SystemRoleNeverExamined",
        [](VolumeState& t) { t.snapshot(t.addVolume("Other System", { "System" }), { kFreeze }); }, kExitThawed, {} },
    { "SystemAndDataRolesExamined",
        [](VolumeState& t) { t.snapshot(t.addVolume("Both", { "System", "Data" }), { kFreeze }); }, kExitNotThawed, {} },
    { "HiddenDataVolumeExamined",
        [](VolumeState& t) { t.snapshot(t.addVolume("Hidden Data", { "Data" }, { "nobrowse" }), { kFreeze }); }, kExitNotThawed, {} },
    { "HiddenVolumeWithoutRoleSkipped",
        [](VolumeState& t) { t.snapshot(t.addVolume("Hidden", {}, { "nobrowse" }), { kFreeze }); }, kExitThawed, {} },
    { "UnreadableBrowsingCountsAsHidden",
        [](VolumeState& t) {
            // This volume has no role, so being counted as hidden is enough to skip it, and its
            // freeze point does not change the status.
            const std::string bsd = t.addVolume("Locked", {});
            t.snapshot(bsd, { kFreeze });
            ASSERT_TRUE(t.host->setFault(disk::kFaultVolumeResources, static_cast<int>(DarwinErrno::kEACCES), t.uuidOf(bsd)));
        },
        kExitThawed, {} },
    { "UnreadableBrowsingOfADataVolumeStillExamined",
        [](VolumeState& t) {
            // The same kind of refusal as in the case before, but the Data role keeps the volume
            // in the walk.
            t.snapshot(t.data, { kFreeze });
            ASSERT_TRUE(t.host->setFault(disk::kFaultVolumeResources, static_cast<int>(DarwinErrno::kEPERM), t.uuidOf(t.data)));
        },
        kExitNotThawed, {} },
    { "OtherBrowsingReadErrorCountsAsBrowsable",
        [](VolumeState& t) {
            // An input/output error is no refusal of permission, so `browsable` keeps its starting
            // value of true and the frozen volume is found.
            const std::string bsd = t.addVolume("Flaky", {});
            t.snapshot(bsd, { kFreeze });
            ASSERT_TRUE(t.host->setFault(disk::kFaultVolumeResources, static_cast<int>(DarwinErrno::kEIO), t.uuidOf(bsd)));
        },
        kExitNotThawed, {} },
    { "ExternalVolumeNeverExamined",
        [](VolumeState& t) {
            auto external = t.host->createContainer(false);
            ASSERT_TRUE(external);
            // The volume has the Data role and gets the freeze point, so only its place in an
            // external container can keep the status at 0.
            auto bsd = t.host->addVolume(NewVolume { *external, "Stick", { "Data" }, {}, std::nullopt, true });
            ASSERT_TRUE(bsd);
            t.snapshot(*bsd, { kFreeze });
        },
        kExitThawed, {} },
    { "RemovableVolumeNeverExamined",
        [](VolumeState& t) { t.snapshot(t.addVolume("Card", { "Data" }, {}, true), { kFreeze }); }, kExitThawed, {} },
    { "FreezePointInALaterBatch",
        [](VolumeState& t) {
            // The freeze point is created last and so lies beyond the first 4096 bytes. It is
            // found only if the loop goes on asking for batches.
            auto names = manyUnrelated("a");
            names.push_back(kFreeze);
            t.snapshot(t.data, names);
        },
        kExitNotThawed, {} },
    { "WillBeThawedInALaterBatch",
        [](VolumeState& t) {
            // The same for the other name, here on the volume without a role.
            auto names = manyUnrelated("a");
            names.push_back(kWillBeThawed);
            t.snapshot(t.scratch, names);
        },
        kExitNotThawed, {} },
    { "ListingFailsOnOneVolumeWhileTheNextIsFrozen",
        [](VolumeState& t) {
            t.snapshot(t.data, manyUnrelated("a"));
            t.snapshot(t.scratch, { kFreeze });
            // The last two arguments ask for one failure, at the second listing call. The data
            // volume's first batch shows only unrelated names, so nothing is settled and two lines
            // are logged: one by volumeStateValues(), one by volstateMain(). The walk then goes on
            // to the frozen scratch volume.
            ASSERT_TRUE(t.host->setFault(disk::kFaultSnapshotList, static_cast<int>(DarwinErrno::kEIO), t.uuidOf(t.data), 1, 2));
        },
        kExitNotThawed,
        { "Error [5: Input/output error] in getting volume list", "Error determining thawed state: (5) " + kIOError } },
    { "ListingFailsInItsSecondBatch",
        [](VolumeState& t) {
            // Here the freeze point lies behind the failing call and is not seen. No other volume
            // is frozen, so the status is 0 and only the log tells that this volume was not
            // judged.
            auto names = manyUnrelated("a");
            names.push_back(kFreeze);
            t.snapshot(t.data, names);
            ASSERT_TRUE(t.host->setFault(disk::kFaultSnapshotList, static_cast<int>(DarwinErrno::kEIO), t.uuidOf(t.data), 1, 2));
        },
        kExitThawed,
        { "Error [5: Input/output error] in getting volume list", "Error determining thawed state: (5) " + kIOError } },
    // The freeze point was already listed: the failing batch cannot make the volume thawed again.
    { "ListingFailsAfterTheFreezePoint",
        [](VolumeState& t) {
            // With the freeze point first, the first batch already settles that the volume is not
            // thawed. volumeStateValues() returns that answer in spite of the failure, so
            // volstateMain() adds no line of its own.
            std::vector<std::string> names { kFreeze };
            for (auto& n : manyUnrelated("a"))
                names.push_back(n);
            t.snapshot(t.data, names);
            ASSERT_TRUE(t.host->setFault(disk::kFaultSnapshotList, static_cast<int>(DarwinErrno::kEIO), t.uuidOf(t.data), 1, 2));
        },
        kExitNotThawed, { "Error [5: Input/output error] in getting volume list" } },
    { "CapabilitiesUnreadable",
        [](VolumeState& t) {
            // The capabilities are read before the snapshots, so this failure hides a freeze point
            // that is really there.
            t.snapshot(t.data, { kFreeze });
            ASSERT_TRUE(t.host->setFault(disk::kFaultVolumeCapabilities, static_cast<int>(DarwinErrno::kEIO), t.uuidOf(t.data)));
        },
        kExitThawed, { "Error [5: Input/output error] in fgetattrlist", "Error determining thawed state: (5) " + kIOError } },
    { "MatchingFails",
        [](VolumeState& t) {
            // The frozen data volume makes the case tell: a program that carried on after the
            // failure would answer 1.
            t.snapshot(t.data, { kFreeze });
            // The code is negative as a signed 32-bit number. volstateMain() casts it to unsigned,
            // which gives the eight hexadecimal digits expected below.
            ASSERT_TRUE(t.host->setFault(disk::kFaultRegistryMatch, kIOReturnNotReady));
        },
        kExitThawed, { "Error matching IOMedia: (0xe00002d8)\n" } },
    { "SessionFails",
        [](VolumeState& t) {
            // Frozen for the same reason as in the case before, since the media list is already
            // filled when the session fails.
            t.snapshot(t.data, { kFreeze });
            ASSERT_TRUE(t.host->setFault(disk::kFaultSessionCreate, static_cast<int>(DarwinErrno::kEIO)));
        },
        kExitThawed, { "Error creating disk arbitration session" } },
};

// The case names become part of the test names, so they have to be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, ExitStatus, ::testing::ValuesIn(kExitCases), [](const auto& info) { return std::string(info.param.name); });

TEST_F(VolumeState, EmptyInventoryIsThawed)
{
    qsx::testing::TempDir empty;
    ASSERT_TRUE(empty.ok());
    // Opens a second disk host on an empty directory, which gives a machine without any media.
    auto bare = disk::DiskHost::open(empty.path());
    ASSERT_TRUE(bare);
    // From here to the end of the test the disk calls go to the bare host. The checks in between
    // are EXPECTs, so that a failing one still reaches the line that puts the fixture's host back.
    disk::setBackend(*bare);
    EXPECT_EQ(volstateMain(), kExitThawed);
    // Finding no media is not a failure: the matching succeeds with an empty list and the loop has
    // nothing to do.
    EXPECT_EQ(errorLines(), std::vector<std::string> {});
    disk::setBackend(host);
}

// ---- the values of one volume ----------------------------------------------------------------------

TEST_F(VolumeState, ValuesHoldOnlyTheKeysAskedFor)
{
    const std::string willBeThawed = addVolume("Waiting", {});
    const std::string plain = addVolume("Plain", {}, {}, false, false);
    // The data volume holds both names, to show that the freeze point decides: a will-be-thawed
    // snapshot beside it does not make the volume any less frozen.
    snapshot(data, { kFreeze, kWillBeThawed });
    snapshot(willBeThawed, { kWillBeThawed });
    struct Case {
        const char* label;
        std::string bsd;
        Array keys;
        Dictionary expected;
    };
    // `expected` is compared as a whole, so a key too many fails like a missing one. That is how
    // "every key" shows that RemountRequired and SupportsSnapshots get no value, and how the two
    // cases after it show that an empty result is still a success.
    const Case cases[] = {
        { "frozen, IsFrozen", data, { Value(kQSXIsFrozenKey) }, { { kQSXIsFrozenKey, true } } },
        { "frozen, IsThawed", data, { Value(kQSXIsThawedKey) }, { { kQSXIsThawedKey, false } } },
        { "frozen, every key", data,
            { Value(kQSXIsFrozenKey), Value(kQSXIsThawedKey), Value(kQSXRemountRequiredKey), Value(kQSXSupportsSnapshotsKey) },
            { { kQSXIsFrozenKey, true }, { kQSXIsThawedKey, false } } },
        { "frozen, RemountRequired alone", data, { Value(kQSXRemountRequiredKey) }, {} },
        { "frozen, nothing asked", data, {}, {} },
        { "will be thawed", willBeThawed, { Value(kQSXIsFrozenKey), Value(kQSXIsThawedKey) },
            { { kQSXIsFrozenKey, false }, { kQSXIsThawedKey, false } } },
        { "thawed", scratch, { Value(kQSXIsFrozenKey), Value(kQSXIsThawedKey) }, { { kQSXIsFrozenKey, false }, { kQSXIsThawedKey, true } } },
        { "no snapshot support", plain, { Value(kQSXIsFrozenKey), Value(kQSXIsThawedKey) },
            { { kQSXIsFrozenKey, false }, { kQSXIsThawedKey, true } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ErrorObject error;
        auto values = volumeStateValues(c.keys, disk::directoryFileUrl(mountOf(c.bsd)), &error);
        // Has to be an ASSERT, because the next line reads the value. The first case that fails
        // here ends the test, and the trace names it.
        ASSERT_TRUE(values) << error.localizedDescription();
        EXPECT_EQ(*values, c.expected);
    }
    // Checked once for all the cases: a volume without snapshot support must not log an error
    // either.
    EXPECT_EQ(errorLines(), std::vector<std::string> {});
}

TEST_F(VolumeState, FailuresCarryTheErrnoOfTheCallThatFailed)
{
    // Enough names to need a second batch, which the last case makes fail. None of them is one of
    // the two known names, so neither key is settled early and the failure cannot be passed over.
    snapshot(data, manyUnrelated("a"));
    const Array keys { Value(kQSXIsFrozenKey), Value(kQSXIsThawedKey) };
    struct Case {
        const char* label;
        std::string path;
        std::function<void()> plan;
        DarwinErrno code;
        const char* line;
    };
    // The plans are functions so that each fault is set just before its own call; set while the
    // table is built, they would all be active together. The "open" case needs none, since its
    // path does not exist.
    const Case cases[] = {
        { "open", "/Volumes/Nowhere", [] { }, DarwinErrno::kENOENT, "Error [2: No such file or directory] in open" },
        { "fgetattrlist", mountOf(data),
            [&] { ASSERT_TRUE(host->setFault(disk::kFaultVolumeCapabilities, static_cast<int>(DarwinErrno::kEPERM), {}, 1)); },
            DarwinErrno::kEPERM, "Error [1: Operation not permitted] in fgetattrlist" },
        { "first batch", mountOf(data), [&] { ASSERT_TRUE(host->setFault(disk::kFaultSnapshotList, static_cast<int>(DarwinErrno::kEIO), {}, 1)); },
            DarwinErrno::kEIO, "Error [5: Input/output error] in getting volume list" },
        { "second batch", mountOf(data),
            [&] { ASSERT_TRUE(host->setFault(disk::kFaultSnapshotList, static_cast<int>(DarwinErrno::kEBUSY), {}, 1, 2)); },
            DarwinErrno::kEBUSY, "Error [16: Resource busy] in getting volume list" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Drops the line of the previous case, because the check below expects exactly one.
        log.clear();
        c.plan();
        // A new object for each case, so that a call that forgot to fill it could not pass with
        // the code of the case before.
        ErrorObject error;
        EXPECT_EQ(volumeStateValues(keys, disk::directoryFileUrl(c.path), &error), std::nullopt);
        EXPECT_EQ(error.domain, kPOSIXErrorDomain);
        EXPECT_EQ(error.code, static_cast<std::int64_t>(c.code));
        // A single line, unlike in the exit-status cases, because the second one there is written
        // by volstateMain(), which does not run here.
        EXPECT_EQ(errorLines(), std::vector<std::string> { c.line });
        // A fault that its case did not use up would otherwise hit the next one.
        ASSERT_TRUE(host->clearFaults());
    }
}

// ---- the program itself, reaching the disk world as a child of the test -----------------------------

int runProgram(const std::string& runDir, const std::string& root)
{
    // The child gets just these variables and inherits nothing else from the test.
    // QSX_CODE_RECORDS is passed on only when the test itself has it.
    std::vector<std::string> env { "QSX_RUN_DIR=" + runDir, "QSX_ROOT=" + root };
    if (const char* records = std::getenv("QSX_CODE_RECORDS"))
        env.push_back(std::string("QSX_CODE_RECORDS=") + records);
    // posix_spawn() takes writable character pointers with a null one at the end. They point into
    // the strings of `env`, so nothing may be added to it once they are taken.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = { const_cast<char*>(QSX_VOLSTATE_PROGRAM), nullptr };
    pid_t pid = -1;
    // posix_spawn() returns the error number itself, so anything but 0 means that no child was
    // started. The -1 given back cannot be mistaken for an exit status, which lies between 0 and
    // 255.
    if (::posix_spawn(&pid, QSX_VOLSTATE_PROGRAM, nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    int status = 0;
    // Waits for this child alone, so that it is collected before the next run and its status
    // belongs to the right one.
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    // A child ended by a signal gives 128 plus the signal's number, as shells report it. Signal 11
    // gives 139, which matches neither of the two exit statuses.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(VolumeState, ProgramAnswersByItsExitStatus)
{
    qsx::testing::RunDirectory run;
    ASSERT_TRUE(run.ok());
    // The server works on the fixture's own host, so the snapshot made between the two runs is
    // there for the second child to see. It has to be resumed before the first child starts.
    disk::DiskServer server(host);
    ASSERT_TRUE(server.resume());
    EXPECT_EQ(runProgram(run.path(), machine + "/fs"), kExitThawed);
    // The only change between the two runs, so the new exit status can come from nothing else.
    snapshot(scratch, { kWillBeThawed });
    EXPECT_EQ(runProgram(run.path(), machine + "/fs"), kExitNotThawed);
}

} // namespace
} // namespace qsx::volstate
