// Whole-computer freeze and thaw, the volume state values and the mount-time re-arm, on a simulated
// computer whose volumes are real folders with real snapshots.
#include "apfs/daemon/MaintenanceScript.h"
#include "apfs/daemon/SoftwareUpdate.h"
#include "apfs/daemon/tests/QuiescordFixture.h"

#include "QSXConstants.h"
#include "apfs/daemon/VolumeStateValues.h"
#include "platform/dispatch/Operation.h"
#include "platform/services/disk/DiskRegistry.h"

#include <mutex>

namespace qsx::quiescord::testing {
namespace {

using disk::NewVolume;

// A freeze or thaw test builds volumes with volume(), puts snapshots or preferences in place,
// creates the daemon, calls freeze() or thaw(), and reads the outcome back from the simulated
// disks, the preference file and the log. The subscriber set up here records each status
// notification together with the Frozen value on disk at that moment, so a test can check both how
// often a post went out and that the file was written before it.
class FreezeThawTest : public QuiescordFixture {
protected:
    void SetUp() override
    {
        QuiescordFixture::SetUp();
        auto w = disks->world();
        ASSERT_TRUE(w);
        container = w->containers.at(0).bsdName;
        mountHoldbay();
        statusPosts = notifications->addSubscriber([this](const std::string& name) {
            if (name != "com.tessaril.apfs.quiescor.statuschanged")
                return;
            // What the preference file says when the notification goes out.
            auto onDisk = readPlist(preferenceFile());
            // Three outcomes stay apart: true, false, and nullopt when the file cannot be read or
            // lacks the key. A post sent before the first write therefore cannot pass for one that
            // says "not frozen".
            const Value* frozen = onDisk ? find(*onDisk, kPreferenceFrozenKey) : nullptr;
            // posts() copies the list under the same mutex, so a notification arriving while a
            // test reads cannot disturb it. The file is read before the lock is taken, which keeps
            // the locked part short.
            std::lock_guard lock(postsMutex);
            frozenAtPost.push_back(frozen ? std::optional<bool>(frozen->boolValue()) : std::nullopt);
        });
        notifications->subscribe(statusPosts, "com.tessaril.apfs.quiescor.statuschanged");
    }

    void TearDown() override
    {
        // The callback captures this and writes to postsMutex and frozenAtPost, so it has to be
        // gone before those members are destroyed.
        notifications->removeSubscriber(statusPosts);
        QuiescordFixture::TearDown();
    }

    // A new volume mounted at `mountPoint`.
    std::string volume(const std::string& name, std::vector<std::string> roles, const std::string& mountPoint,
        std::vector<std::string> options = {}, const std::function<void(NewVolume&)>& tweak = {})
    {
        // The volume goes into whatever container the field names at this moment. The tweak runs
        // before addVolume, so traits such as removable or network are already set when the volume
        // first appears.
        NewVolume spec { container, name, std::move(roles), {}, std::nullopt, false };
        if (tweak)
            tweak(spec);
        auto bsd = disks->addVolume(spec);
        EXPECT_TRUE(bsd) << name;
        // A volume that could not be added gives an empty name, while a failed mount still returns
        // the real one. Both are reported through EXPECT, because a fatal ASSERT is not allowed in
        // a function that returns a value.
        if (!bsd)
            return {};
        // Only the folders above the mount point are made here; the mount point itself is left to
        // mountVolume.
        std::filesystem::create_directories(std::filesystem::path(hostOf(mountPoint)).parent_path());
        auto mounted = disks->mountVolume(*bsd, mountPoint, std::move(options));
        EXPECT_TRUE(mounted) << name << ": " << (mounted ? std::string() : mounted.error().localizedDescription());
        return *bsd;
    }
    std::string dataVolume() { return volume("Macintosh HD - Data", { "Data" }, "/System/Volumes/Data", { "nobrowse" }); }
    // Needs the name of a volume that exists: the lookup result is dereferenced without a check,
    // as it is in armed() and urlOf(). urlOf() also needs the volume to be mounted.
    std::string uuidOf(const std::string& bsd) { return disks->world()->volumeByBSDName(bsd)->uuid; }
    std::vector<disk::SnapshotRecord> snapshots(const std::string& bsd)
    {
        // A failed listing comes back as an empty list, the same as a volume without snapshots.
        auto list = disks->snapshotList(uuidOf(bsd));
        return list ? *list : std::vector<disk::SnapshotRecord> {};
    }
    std::vector<std::string> snapshotNames(const std::string& bsd)
    {
        std::vector<std::string> names;
        for (const auto& s : snapshots(bsd))
            names.push_back(s.name);
        return names;
    }
    // The identity of the snapshot the next mount reverts to (0: none).
    std::uint64_t armed(const std::string& bsd) { return disks->world()->volumeByBSDName(bsd)->armedSnapshot; }
    // Gives 0 for a missing name, which is also what armed() gives when nothing is armed.
    // Comparing the two proves something only once the snapshot is known to exist, so tests check
    // snapshotNames() first or assert that the id is not 0.
    std::uint64_t snapshotId(const std::string& bsd, const std::string& name)
    {
        for (const auto& s : snapshots(bsd))
            if (s.name == name)
                return s.id;
        return 0;
    }
    Url urlOf(const std::string& bsd) { return disk::directoryFileUrl(*disks->world()->volumeByBSDName(bsd)->mountPoint); }

    // Creates the daemon and tells it where the Holdbay is without running startUp(), so the
    // volumes present are not checked and re-armed first. RearmTest::startDaemon() takes the full
    // start instead.
    QuiescorDaemon& daemonWithHoldbay()
    {
        makeDaemon().setHoldbayURL(holdbayUrl());
        return *daemon;
    }
    void writePreferences(const Dictionary& preferences)
    {
        // The path runs through the Holdbay's mount point, so the Holdbay has to be mounted when
        // this is called.
        writePlist(std::string(kHoldbayMountPoint) + "/Quiescor/com.tessaril.quiescord.plist", Value(preferences));
    }
    Dictionary preferencesOnDisk()
    {
        auto d = readPlist(preferenceFile());
        EXPECT_TRUE(d);
        return d.value_or(Dictionary {});
    }

    // Sends the request and runs the queues until the reply comes. No value means success, so
    // EXPECT_FALSE(freeze()) expects a freeze without error. The count check catches a reply sent
    // twice by the time the wait ends.
    std::optional<ErrorObject> freeze()
    {
        ReplyBox box;
        daemon->freezeWithReply(box.reply());
        EXPECT_TRUE(drainUntil([&] { return box.count() > 0; }));
        EXPECT_EQ(box.count(), 1);
        return box.error();
    }
    // Works like freeze(). lockOutUser is passed on with the request and, when the Holdbay can be
    // written, ends up as LockOutUser in the preferences.
    std::optional<ErrorObject> thaw(bool lockOutUser = false)
    {
        ReplyBox box;
        daemon->thawLockOutUser(lockOutUser, box.reply());
        EXPECT_TRUE(drainUntil([&] { return box.count() > 0; }));
        EXPECT_EQ(box.count(), 1);
        return box.error();
    }
    std::vector<std::optional<bool>> posts()
    {
        std::lock_guard lock(postsMutex);
        return frozenAtPost;
    }

    // The container volume() creates in. SetUp picks the first one; tests that need an external
    // volume reassign it, which affects only volumes created afterwards.
    std::string container;
    std::uint64_t statusPosts = 0;
    std::mutex postsMutex;
    // One entry for each status notification, in the order received.
    std::vector<std::optional<bool>> frozenAtPost;
};

// A volume's state is carried by the name of one snapshot. A freeze leaves it as kFrozen and arms
// it; a thaw renames that same snapshot to kThawed, and its identity stays the same, so a later
// freeze can simply rename it back.
const std::string kFrozen = "com.tessaril.quiescor.1B73BBE8-84E6-430E-8695-3D0767F9EE2E";
const std::string kThawed = "com.tessaril.quiescor.49AD8EA2-CFBB-4AFA-918C-A005CBDFDEAD";

// ---- whole-computer freeze and thaw ----------------------------------------------------------------

TEST_F(FreezeThawTest, FreezeGivesEveryOrdinaryInternalVolumeAnArmedFreezePoint)
{
    struct Kind {
        const char* name;
        std::string bsd;
        bool frozen;
    };
    // The calls inside the list run from top to bottom and mount each volume as they go, so every
    // entry but the external one already has its disk name when the list is complete. The external
    // entry stays empty until its container exists.
    std::vector<Kind> kinds {
        { "data half of the system group (hidden, role Data)", dataVolume(), true },
        { "browsable volume without a role", volume("Work", {}, "/Volumes/Work"), true },
        { "hidden volume without a role", volume("Hidden", {}, "/Volumes/Hidden", { "nobrowse" }), false },
        { "hidden volume with a role other than Data", volume("Preboot", { "Preboot" }, "/System/Volumes/Preboot", { "nobrowse" }), false },
        { "Keepvault", volume("Vault", {}, "/Volumes/Vault"), false },
        { "listed in ThawedVolumes", volume("Kept", {}, "/Volumes/Kept"), false },
        { "no snapshot support", volume("Old", {}, "/Volumes/Old", {}, [](NewVolume& v) { v.snapshotCapable = false; }), false },
        { "removable", volume("Stick", {}, "/Volumes/Stick", {}, [](NewVolume& v) { v.removable = true; }), false },
        { "network", volume("Share", {}, "/Volumes/Share", {}, [](NewVolume& v) { v.network = true; }), false },
        { "external", "", false },
        { "the Holdbay", holdbayDisk, false },
    };
    auto external = disks->createContainer(false);
    ASSERT_TRUE(external);
    // From here on volume() creates in the external container. The internal volumes have to be
    // made before this switch, or they would be external as well and stay unfrozen for the wrong
    // reason.
    container = *external;
    // Index 9 is the "external" row, just as 4 and 5 below are the Keepvault and the ThawedVolumes
    // rows. Inserting or moving a row means adjusting these three indexes.
    kinds[9].bsd = volume("External", {}, "/Volumes/External");

    // LockOutUser and MaintenancePeriod are set so that the freeze has something to undo:
    // afterwards the first must be false and the second gone, while the Keepvaults entry must
    // survive the rewrite.
    writePreferences(Dictionary { { "Keepvaults", Array { Dictionary { { "UUID", uuidOf(kinds[4].bsd) } } } },
        { "ThawedVolumes", Array { uuidOf(kinds[5].bsd) } }, { "LockOutUser", true },
        { "MaintenancePeriod", Dictionary { { "Start", Date { 1 } } } } });
    daemonWithHoldbay();

    EXPECT_FALSE(freeze());

    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        if (kind.frozen) {
            ASSERT_EQ(snapshotNames(kind.bsd), std::vector<std::string> { kFrozen });
            // Having the snapshot is not enough: without being armed it would not be reverted to
            // at the next mount, and changes made while frozen would stay.
            EXPECT_EQ(armed(kind.bsd), snapshotId(kind.bsd, kFrozen));
        } else {
            EXPECT_TRUE(snapshotNames(kind.bsd).empty());
            EXPECT_EQ(armed(kind.bsd), 0u);
        }
    }
    Dictionary onDisk = preferencesOnDisk();
    EXPECT_TRUE(find(onDisk, "Frozen")->boolValue());
    EXPECT_FALSE(find(onDisk, "LockOutUser")->boolValue());
    EXPECT_EQ(find(onDisk, "MaintenancePeriod"), nullptr);
    EXPECT_EQ(find(onDisk, "Keepvaults")->array()->size(), 1u);
    // One notification, sent once the file said "Frozen".
    EXPECT_EQ(posts(), (std::vector<std::optional<bool>> { true }));
    EXPECT_TRUE(logs.contains("Volume \"Work\" frozen"));
    EXPECT_FALSE(logs.contains("Error"));
}

TEST_F(FreezeThawTest, FreezeAfterThawRenamesTheEarlierFreezePointBack)
{
    const std::string data = dataVolume();
    const std::string work = volume("Work", {}, "/Volumes/Work");
    daemonWithHoldbay();

    ASSERT_FALSE(freeze());
    // The identity is kept to tell a rename from a delete followed by a new create. The names
    // alone would look the same in both cases.
    const std::uint64_t point = snapshotId(work, kFrozen);
    ASSERT_NE(point, 0u);

    EXPECT_FALSE(thaw(true));
    for (const auto& bsd : { data, work })
        EXPECT_EQ(snapshotNames(bsd), std::vector<std::string> { kThawed });
    EXPECT_EQ(snapshotId(work, kThawed), point);
    EXPECT_TRUE(logs.contains("Volume \"Work\" will be thawed"));
    Dictionary onDisk = preferencesOnDisk();
    EXPECT_FALSE(find(onDisk, "Frozen")->boolValue());
    EXPECT_TRUE(find(onDisk, "LockOutUser")->boolValue());

    // Thawing again changes nothing and is no error.
    EXPECT_FALSE(thaw());
    EXPECT_TRUE(logs.contains("Volume \"Work\" was already thawed"));

    EXPECT_FALSE(freeze());
    for (const auto& bsd : { data, work })
        EXPECT_EQ(snapshotNames(bsd), std::vector<std::string> { kFrozen });
    EXPECT_EQ(snapshotId(work, kFrozen), point) << "the same snapshot, no new one";
    EXPECT_EQ(armed(work), point);

    // Freezing a frozen computer: no error, the preferences written, the notification posted.
    EXPECT_FALSE(freeze());
    EXPECT_TRUE(logs.contains("Volume \"Work\" was alrealy frozen"));
    // One entry per call, in order: freeze true, thaw false, the repeated thaw false, freeze true,
    // the repeated freeze true. Calls that find nothing to change on the volumes still post.
    EXPECT_EQ(posts(), (std::vector<std::optional<bool>> { true, false, false, true, true }));
}

TEST_F(FreezeThawTest, AFailingVolumeDoesNotStopTheOthers)
{
    const std::string data = dataVolume();
    const std::string work = volume("Work", {}, "/Volumes/Work");
    const std::string more = volume("More", {}, "/Volumes/More");
    daemonWithHoldbay();

    // The second volume's create fails.
    ASSERT_TRUE(disks->setFault(disk::kFaultSnapshotCreate, static_cast<int>(DarwinErrno::kEIO), {}, 1, 2));
    auto error = freeze();
    ASSERT_TRUE(error);
    // The reply carries the error of the volume that failed, although the two others were frozen
    // and the preferences now say Frozen. An error from a freeze therefore does not mean that
    // nothing happened.
    EXPECT_EQ(*error, (ErrorObject { kPOSIXErrorDomain, 5, {} }));
    EXPECT_EQ(snapshotNames(data), std::vector<std::string> { kFrozen });
    EXPECT_TRUE(snapshotNames(work).empty());
    EXPECT_EQ(snapshotNames(more), std::vector<std::string> { kFrozen });
    EXPECT_TRUE(logs.contains("Error during an attempt to freeze \"Work\": [5: Input/output error]"));
    EXPECT_TRUE(find(preferencesOnDisk(), "Frozen")->boolValue());
    EXPECT_EQ(posts().size(), 1u);

    // The first volume's resource values cannot be read: the thaw goes on with the others.
    ASSERT_TRUE(disks->setFault(disk::kFaultVolumeResources, static_cast<int>(DarwinErrno::kEIO), uuidOf(data), 1));
    error = thaw();
    ASSERT_TRUE(error);
    // The fault is injected as a POSIX code, but a failed read of resource values arrives in the
    // Cocoa domain, unlike the snapshot error above.
    EXPECT_EQ(error->domain, kCocoaErrorDomain);
    EXPECT_TRUE(logs.contains("Error getting volume resources: "));
    // The volume that could not be read keeps its freeze point even though the preferences now say
    // thawed. Work has no freeze point to rename, because its create failed earlier, so More is
    // the one that shows the thaw went on.
    EXPECT_EQ(snapshotNames(data), std::vector<std::string> { kFrozen });
    EXPECT_EQ(snapshotNames(more), std::vector<std::string> { kThawed });
    EXPECT_FALSE(find(preferencesOnDisk(), "Frozen")->boolValue());
}

TEST_F(FreezeThawTest, TheHoldbayIsNeverFrozenHoweverItsURLIsSpelled)
{
    // Browsable and named without the trailing slash: only the Holdbay's own identity keeps it out.
    unmountHoldbay();
    ASSERT_TRUE(disks->mountVolume(holdbayDisk, std::string(kHoldbayMountPoint), {}));
    makeDaemon().setHoldbayURL(Url { "file:///private/var/db/holdbayd/Holdbay" });
    const std::string work = volume("Work", {}, "/Volumes/Work");

    EXPECT_FALSE(freeze());
    // Work is frozen in the same run, so the empty snapshot list of the Holdbay cannot come from a
    // freeze that did nothing.
    EXPECT_EQ(snapshotNames(work), std::vector<std::string> { kFrozen });
    EXPECT_TRUE(snapshotNames(holdbayDisk).empty());
}

TEST_F(FreezeThawTest, RegistryFailureListsNoVolume)
{
    dataVolume();
    daemonWithHoldbay();
    // The Holdbay is part of this list. Keeping it out of a freeze is a separate step, so other
    // callers of the list have to expect it.
    EXPECT_EQ(daemon->mountedInternalVolumeURLs().size(), 2u); // the Data volume and the Holdbay
    ASSERT_TRUE(disks->setFault(disk::kFaultRegistryMatch, kIOReturnError, {}, 1));
    EXPECT_TRUE(daemon->mountedInternalVolumeURLs().empty());
    EXPECT_TRUE(logs.contains("Error matching for IOMedia: (0xE00002BC)\n"));
}

TEST_F(FreezeThawTest, RunningMaintenanceRefusesAndChangesNothing)
{
    const std::string work = volume("Work", {}, "/Volumes/Work");
    // The snapshot is created directly on the disk and not by a freeze, so it is not armed. That
    // makes both outcomes visible: a freeze that got through would arm it, a thaw would rename it.
    ASSERT_TRUE(disks->snapshotCreate(uuidOf(work), kFrozen));
    daemonWithHoldbay();

    struct Case {
        const char* name;
        bool freezing;
        bool updates;
        bool script;
        std::int64_t code;
        // A refused thaw still posts the status notification; a refused freeze does not.
        bool notified;
    };
    const Case cases[] = {
        { "freeze during updates", true, true, false, 1003, false },
        { "freeze during the script", true, false, true, 1004, false },
        { "thaw during updates", false, true, false, 1003, true },
        { "thaw during the script", false, false, true, 1004, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing nullptr clears what the previous case left behind, so just one of the two
        // operations is present in each round. The operations are only set, not started: one that
        // is still waiting blocks as well.
        daemon->setSoftwareUpdateOperation(c.updates ? std::make_shared<MaintenanceSoftwareUpdateOperation>() : nullptr);
        daemon->setRunScriptOperation(c.script ? std::make_shared<MaintenanceRunScriptOperation>("s") : nullptr);
        const std::size_t before = posts().size();
        auto error = c.freezing ? freeze() : thaw();
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, (ErrorObject { "com.tessaril.apfs.freezethaw", c.code, { { "QuiescorAction", c.freezing ? "Freeze" : "Thaw" } } }));
        EXPECT_EQ(snapshotNames(work), std::vector<std::string> { kFrozen });
        EXPECT_EQ(armed(work), 0u);
        // No preferences were written during setup, so the file would exist only if a refused
        // request had saved something.
        EXPECT_FALSE(std::filesystem::exists(preferenceFile()));
        EXPECT_EQ(posts().size(), before + (c.notified ? 1 : 0));
    }
    EXPECT_TRUE(logs.contains("Error freezing computer: Software updates in progress"));
    EXPECT_TRUE(logs.contains("Error thawing computer: Maintenance script still running"));

    // A cancelled script that never started blocks nothing.
    auto cancelled = std::make_shared<MaintenanceRunScriptOperation>("s");
    cancelled->cancel();
    daemon->setSoftwareUpdateOperation(nullptr);
    daemon->setRunScriptOperation(cancelled);
    EXPECT_FALSE(freeze());
}

TEST_F(FreezeThawTest, ThawWithoutTheHoldbayKeepsTheThawInTheCache)
{
    const std::string work = volume("Work", {}, "/Volumes/Work");
    daemonWithHoldbay();
    ASSERT_FALSE(freeze());
    unmountHoldbay();

    auto error = thaw(true);
    ASSERT_TRUE(error);
    // The reply reports the failed write, yet the snapshot has been renamed by then. The volume
    // and the cached preferences move on to the thawed state while the file on the unmounted
    // Holdbay still says frozen.
    EXPECT_EQ(error->domain, kQSXPreferenceErrorDomain);
    EXPECT_EQ(error->code, 3111);
    EXPECT_EQ(snapshotNames(work), std::vector<std::string> { kThawed });
    ErrorObject readError;
    std::optional<Dictionary> cached;
    // The read goes through the preferences queue, and sync() ends only after the block has run,
    // so capturing the locals by reference is fine.
    QuiescorDaemon::prefsQueue().sync([&] { cached = daemon->readPreferencesWithError(&readError); });
    ASSERT_TRUE(cached);
    EXPECT_FALSE(find(*cached, "Frozen")->boolValue());
    // The call asked for a lockout, but the cache keeps the false that the freeze had stored; only
    // the Frozen change is held on to.
    EXPECT_FALSE(find(*cached, "LockOutUser")->boolValue());
}

TEST_F(FreezeThawTest, ThawThatCannotReadThePreferencesTouchesNoVolume)
{
    const std::string work = volume("Work", {}, "/Volumes/Work");
    ASSERT_TRUE(disks->snapshotCreate(uuidOf(work), kFrozen));
    // Unmounted before the daemon is created, so it has had no chance to read the preferences.
    // This is what differs from the previous test, where the earlier freeze left a cached copy to
    // work on.
    unmountHoldbay();
    daemonWithHoldbay();

    auto error = thaw();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 3111);
    EXPECT_EQ(snapshotNames(work), std::vector<std::string> { kFrozen });
    // The failed thaw still posts once, the same as a thaw refused because of running maintenance.
    EXPECT_EQ(posts().size(), 1u);
}

// ---- volume state values -----------------------------------------------------------------------------

TEST_F(FreezeThawTest, VolumeStateValuesFollowTheSnapshots)
{
    // WillBeThawed is asked for but appears in none of the expected results below. The comparison
    // covers the whole dictionary, so an extra key would fail the test.
    const Array all { "SupportsSnapshots", "IsFrozen", "IsThawed", "RemountRequired", "DateFrozen", "WillBeThawed" };
    // Every case starts at this time, so a snapshot made first in a case is dated t1. In the case
    // with both names the clock moves 100 s after the freeze point: DateFrozen must be t1, and t1
    // + 100 would mean that the date came from the other snapshot.
    const double t1 = clock.now().seconds;
    struct Case {
        const char* name;
        std::function<void(const std::string& uuid)> prepare;
        bool capable;
        Dictionary expected;
    };
    auto create = [this](const std::string& uuid, const std::string& name) { ASSERT_TRUE(disks->snapshotCreate(uuid, name)); };
    auto later = [this] { clock.advance(100); };
    const Date first { t1 };
    std::vector<Case> cases {
        { "thawed", [](const std::string&) {}, true,
            { { "SupportsSnapshots", true }, { "IsFrozen", false }, { "IsThawed", true }, { "RemountRequired", false } } },
        { "frozen", [&](const std::string& u) { create(u, kFrozen); }, true,
            { { "SupportsSnapshots", true }, { "IsFrozen", true }, { "IsThawed", false }, { "RemountRequired", false }, { "DateFrozen", first } } },
        { "just thawed", [&](const std::string& u) { create(u, kThawed); }, true,
            { { "SupportsSnapshots", true }, { "IsFrozen", false }, { "IsThawed", false }, { "RemountRequired", true }, { "DateFrozen", first } } },
        { "unrelated snapshots only", [&](const std::string& u) { create(u, "backup-1"); create(u, "backup-2"); }, true,
            { { "SupportsSnapshots", true }, { "IsFrozen", false }, { "IsThawed", true }, { "RemountRequired", false } } },
        // The will-be-thawed snapshot comes in a later listing batch than the freeze point.
        { "both names, many snapshots between",
            [&](const std::string& u) {
                create(u, kFrozen);
                later();
                for (int i = 0; i < 45; ++i)
                    create(u, "backup-" + std::to_string(i));
                create(u, kThawed);
            },
            true,
            { { "SupportsSnapshots", true }, { "IsFrozen", true }, { "IsThawed", false }, { "RemountRequired", false }, { "DateFrozen", first } } },
        { "no snapshot support", [](const std::string&) {}, false,
            { { "SupportsSnapshots", false }, { "IsFrozen", false }, { "IsThawed", true }, { "RemountRequired", false } } },
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the advance of an earlier case; without it the cases that follow would see a
        // later DateFrozen than expected.
        clock.setWall(Date { t1 });
        const std::string bsd = volume("V" + std::to_string(n), {}, "/Volumes/V" + std::to_string(n), {},
            [&](NewVolume& v) { v.snapshotCapable = c.capable; });
        ++n;
        c.prepare(uuidOf(bsd));
        ErrorObject error;
        auto values = quiescorValuesForKeys(urlOf(bsd), all, &error);
        ASSERT_TRUE(values) << errorDescription(error);
        EXPECT_TRUE(Value(*values).identical(Value(c.expected))) << Value(*values).description();
    }
}

TEST_F(FreezeThawTest, VolumeStateValuesAnswerOnlyWhatWasAsked)
{
    const std::string work = volume("Work", {}, "/Volumes/Work");
    ASSERT_TRUE(disks->snapshotCreate(uuidOf(work), kFrozen));
    // A listing would fail: asking only for the support makes none.
    ASSERT_TRUE(disks->setFault(disk::kFaultSnapshotList, static_cast<int>(DarwinErrno::kEIO), uuidOf(work)));
    ErrorObject error;
    auto values = quiescorValuesForKeys(urlOf(work), Array { "SupportsSnapshots" }, &error);
    ASSERT_TRUE(values);
    EXPECT_TRUE(Value(*values).identical(Value(Dictionary { { "SupportsSnapshots", true } })));
    // The listing fault is still set, so getting an empty result and no error shows that neither
    // name leads to a listing. Keys without a value are left out of the answer.
    values = quiescorValuesForKeys(urlOf(work), Array { "WillBeThawed", "Unknown" }, &error);
    ASSERT_TRUE(values);
    EXPECT_TRUE(values->empty());

    // No partial answer when the listing fails.
    values = quiescorValuesForKeys(urlOf(work), Array { "SupportsSnapshots", "IsFrozen" }, &error);
    EXPECT_FALSE(values);
    EXPECT_EQ(error, (ErrorObject { kPOSIXErrorDomain, 5, {} }));
    EXPECT_TRUE(logs.contains("Error getting freeze points: [5: Input/output error]"));

    std::optional<Value> one;
    ASSERT_TRUE(disks->clearFaults());
    EXPECT_TRUE(getQuiescorValue(urlOf(work), &one, "IsFrozen", &error));
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->boolValue());
    EXPECT_TRUE(getQuiescorValue(urlOf(work), &one, "DateFrozen", &error));
    EXPECT_TRUE(one && one->isDate());
    // Returning true with an empty value means that the question was answered and there is nothing
    // to report. The value left by the DateFrozen call has to be cleared, or it would look like
    // the answer to this one.
    EXPECT_TRUE(getQuiescorValue(urlOf(work), &one, "WillBeThawed", &error));
    EXPECT_FALSE(one);

    // Not a volume at all.
    EXPECT_FALSE(quiescorValuesForKeys(disk::directoryFileUrl("/Volumes/Nothing"), Array { "IsFrozen" }, &error));
    EXPECT_EQ(error, (ErrorObject { kPOSIXErrorDomain, 2, {} }));
    EXPECT_FALSE(getQuiescorValue(disk::directoryFileUrl("/Volumes/Nothing"), &one, "IsFrozen", &error));
}

// ---- mount-time re-arm ------------------------------------------------------------------------------

class RearmTest : public FreezeThawTest {
protected:
    void startDaemon()
    {
        // startUp() runs with holdbayd already available, and drainUntilStarted() waits for the
        // rest of the start, so a test does not act on a daemon that is only half up.
        startHoldbayd();
        ASSERT_EQ(makeDaemon().startUp(), 0);
        ASSERT_TRUE(drainUntilStarted());
    }
    // Takes the volumes down and mounts them again as a boot would, which is when armed snapshots
    // are reverted to. The daemon object itself lives on and sees the new mounts. Callers still
    // have to wait for the snapshot state they need.
    void restart()
    {
        ASSERT_TRUE(drain());
        ASSERT_TRUE(disks->unmountAll());
        ASSERT_TRUE(disks->bootVolumes());
        // The boot mounts the Holdbay as any volume; holdbayd would mount it privately. The daemon's
        // mount-time checks hold volumes open for a moment: they end first.
        ASSERT_TRUE(drain());
        auto unmounted = disks->unmountVolume(holdbayDisk, false);
        ASSERT_TRUE(unmounted) << unmounted.error().localizedDescription();
        mountHoldbay();
        ASSERT_TRUE(drain());
    }
    // The stream is a temporary, so the file is closed and its text written out before the
    // function returns and a following restart() can unmount the volume.
    void write(const std::string& mac, const std::string& text) { std::ofstream(hostOf(mac)) << text; }
    bool exists(const std::string& mac) { return std::filesystem::exists(hostOf(mac)); }
};

TEST_F(RearmTest, StartRearmsFrozenVolumesAndFinishesThawedOnes)
{
    const std::string data = dataVolume();
    const std::string work = volume("Work", {}, "/Volumes/Work");
    const std::string thawing = volume("Thawing", {}, "/Volumes/Thawing");
    const std::string both = volume("Both", {}, "/Volumes/Both");
    const std::string bothReversed = volume("Reversed", {}, "/Volumes/Reversed");
    std::vector<std::pair<const char*, std::string>> untouched {
        { "role other than Data", volume("Preboot", { "Preboot" }, "/System/Volumes/Preboot", { "nobrowse" }) },
        { "network", volume("Share", {}, "/Volumes/Share", {}, [](NewVolume& v) { v.network = true; }) },
        { "removable", volume("Stick", {}, "/Volumes/Stick", {}, [](NewVolume& v) { v.removable = true; }) },
        { "not mountable", volume("Odd", {}, "/Volumes/Odd", {}, [](NewVolume& v) { v.mountable = false; }) },
    };
    auto external = disks->createContainer(false);
    ASSERT_TRUE(external);
    container = *external;
    untouched.emplace_back("external", volume("External", {}, "/Volumes/External"));
    for (const auto& bsd : { data, work })
        ASSERT_TRUE(disks->snapshotCreate(uuidOf(bsd), kFrozen));
    ASSERT_TRUE(disks->snapshotCreate(uuidOf(thawing), kThawed));
    // The two volumes get the same pair of snapshots in opposite order, so a daemon that simply
    // acted on the first or the last name listed would fail on one of them.
    ASSERT_TRUE(disks->snapshotCreate(uuidOf(both), kThawed));
    ASSERT_TRUE(disks->snapshotCreate(uuidOf(both), kFrozen));
    ASSERT_TRUE(disks->snapshotCreate(uuidOf(bothReversed), kFrozen));
    ASSERT_TRUE(disks->snapshotCreate(uuidOf(bothReversed), kThawed));
    // These get both names, so either half of the work would show: deleting the will-be-thawed
    // snapshot as well as arming the freeze point.
    for (const auto& [_, bsd] : untouched) {
        ASSERT_TRUE(disks->snapshotCreate(uuidOf(bsd), kFrozen));
        ASSERT_TRUE(disks->snapshotCreate(uuidOf(bsd), kThawed));
    }

    startDaemon();
    // The mount-time checks run asynchronously, so the test waits for each expected change before
    // it looks at the volumes that must stay untouched. Checking those right after the start would
    // prove nothing.
    ASSERT_TRUE(drainUntil([&] {
        return armed(both) != 0 && armed(bothReversed) != 0 && armed(work) != 0 && armed(data) != 0 && snapshots(thawing).empty();
    }));

    // Both names (only outside interference leaves them), in either listing order: the will-be-thawed
    // one goes, the freeze point is armed.
    for (const auto& bsd : { data, work, both, bothReversed }) {
        EXPECT_EQ(snapshotNames(bsd), std::vector<std::string> { kFrozen });
        EXPECT_EQ(armed(bsd), snapshotId(bsd, kFrozen));
    }
    EXPECT_TRUE(logs.contains("Volume \"Work\" is frozen"));
    EXPECT_TRUE(logs.contains("Volume \"Thawing\" is now thawed"));
    EXPECT_EQ(armed(thawing), 0u);
    for (const auto& [kind, bsd] : untouched) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(snapshotNames(bsd), (std::vector<std::string> { kFrozen, kThawed }));
        EXPECT_EQ(armed(bsd), 0u);
    }

    // An unmount (the path leaves the description) checks nothing; the next mount checks again.
    auto isFrozenLines = [&] {
        std::size_t n = 0;
        for (const auto& m : logs.messages())
            n += m.find("Volume \"Work\" is frozen") != std::string::npos;
        return n;
    };
    // Counted from here because the start has already logged such lines. Only the difference tells
    // what the unmount and the following mount caused.
    const std::size_t seen = isFrozenLines();
    ASSERT_TRUE(disks->unmountVolume(work, false));
    ASSERT_TRUE(drain());
    EXPECT_EQ(isFrozenLines(), seen);
    ASSERT_TRUE(disks->mountVolume(work, std::string("/Volumes/Work"), {}));
    ASSERT_TRUE(drainUntil([&] { return isFrozenLines() == seen + 1; }));
}

TEST_F(RearmTest, FrozenChangesVanishAtEveryRestartUntilTheThawTakesEffect)
{
    const std::string work = volume("Work", {}, "/Volumes/Work");
    startDaemon();
    write("/Volumes/Work/kept", "before the freeze");
    ASSERT_FALSE(freeze());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        write("/Volumes/Work/changed", "while frozen");
        restart();
        EXPECT_FALSE(exists("/Volumes/Work/changed"));
        EXPECT_TRUE(exists("/Volumes/Work/kept"));
        // The next restart must not begin before the freeze point is armed again, or the changes
        // of the next round would survive it. The second round is the one that depends on this
        // re-arm, since the freeze itself armed the snapshot for the first.
        ASSERT_TRUE(drainUntil([&] { return armed(work) == snapshotId(work, kFrozen); }));
    }

    // Thawed: changes made before the restart still go once, then everything stays.
    write("/Volumes/Work/changed", "before the thaw");
    ASSERT_FALSE(thaw());
    write("/Volumes/Work/after", "after the thaw");
    restart();
    ASSERT_TRUE(drainUntil([&] { return snapshots(work).empty(); }));
    EXPECT_FALSE(exists("/Volumes/Work/changed"));
    EXPECT_FALSE(exists("/Volumes/Work/after"));
    EXPECT_EQ(armed(work), 0u);
    // Written after the thaw has finished, with no snapshot left and nothing armed. Two restarts
    // follow, so a revert that came one boot late would be noticed too.
    write("/Volumes/Work/lasting", "thawed");
    restart();
    restart();
    EXPECT_TRUE(exists("/Volumes/Work/lasting"));
}

TEST_F(RearmTest, DaemonRestartWithoutRemountFinishesTheThawAtOnce)
{
    // A restarted daemon hears the present volumes as appeared and cannot tell them from a mount: the
    // thaw takes effect then, and the changes made since the thaw stay.
    const std::string work = volume("Work", {}, "/Volumes/Work");
    startDaemon();
    ASSERT_FALSE(freeze());
    ASSERT_FALSE(thaw());
    write("/Volumes/Work/since", "after the thaw");

    ASSERT_TRUE(drain());
    // The old daemon is destroyed before the new one is made, and the queues are drained first so
    // that none of its pending work is left over. No volume is unmounted in between.
    daemon.reset();
    ASSERT_EQ(makeDaemon().startUp(), 0);
    ASSERT_TRUE(drainUntilStarted());
    ASSERT_TRUE(drainUntil([&] { return snapshots(work).empty(); }));
    EXPECT_EQ(armed(work), 0u);
    // A real remount comes last: the file survives it only if the restarted daemon both deleted
    // the snapshot and left nothing armed.
    restart();
    EXPECT_TRUE(exists("/Volumes/Work/since"));
    EXPECT_FALSE(logs.contains("Error"));
}

TEST_F(RearmTest, MountsWhileTheRemoteDesktopStartTimerWaitsPutItsWriteOff)
{
    writePreferences(Dictionary { { "ARDInfoField", 2 } });
    startDaemon();
    ASSERT_TRUE(daemon->ardStartTimerPending());

    // Each mount moves the pending write to 2 s after it.
    for (int i = 0; i < 3; ++i) {
        clock.advance(1.5);
        ASSERT_TRUE(drain());
        volume("V" + std::to_string(i), {}, "/Volumes/V" + std::to_string(i));
        ASSERT_TRUE(drain());
        EXPECT_TRUE(daemon->ardStartTimerPending()) << i;
    }
    // The mounts fall at 1.5, 3.0 and 4.5 s, so the last one puts the write at 6.5 s. It is still
    // pending at 6.0 s and done at 7.0 s.
    clock.advance(1.5);
    ASSERT_TRUE(drain());
    EXPECT_TRUE(daemon->ardStartTimerPending());
    clock.advance(1);
    ASSERT_TRUE(drain());
    EXPECT_FALSE(daemon->ardStartTimerPending());
}

} // namespace
} // namespace qsx::quiescord::testing
