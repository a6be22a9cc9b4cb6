// The freeze and thaw service on real volumes of the simulated disk world: one volume frozen and thawed
// in every starting state, the thaw of one volume against a whole-computer freeze, and the computer's
// status.
#include "apfs/daemon/tests/QuiescordFixture.h"

#include "QSXConstants.h"
#include "apfs/daemon/DaemonConnectionHandler.h"
#include "platform/services/disk/VolumeResources.h"

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

namespace qsx::quiescord::testing {
namespace {

class FreezeThawServiceTest : public QuiescordFixture {
protected:
    void startDaemon()
    {
        mountHoldbay();
        startHoldbayd();
        ASSERT_EQ(makeDaemon().startUp(), 0);
        ASSERT_TRUE(drainUntilStarted());
        handler = daemon->handler();
        ASSERT_TRUE(handler);
    }

    struct Volume {
        std::string uuid;
        Url url;
    };
    // A new volume mounted at /Volumes/<name>.
    Volume addVolume(const std::string& name, bool internal = true, bool snapshots = true)
    {
        auto container = disks->createContainer(internal);
        EXPECT_TRUE(container);
        auto bsd = disks->addVolume(disk::NewVolume { *container, name, {}, {}, std::nullopt, true, internal, snapshots });
        EXPECT_TRUE(bsd) << (bsd ? "" : errorDescription(bsd.error()));
        // The daemon's mount-time check of the new volume runs first, as at any real mount: snapshots
        // placed before it ran would be acted on as if they had been there at the mount.
        EXPECT_TRUE(drain());
        auto values = disk::volumeValues("/Volumes/" + name);
        EXPECT_TRUE(values);
        return { values ? values->uuid : std::string(), disk::directoryFileUrl("/Volumes/" + name) };
    }

    void setPreferences(std::optional<bool> frozen, Array thawed)
    {
        Dictionary preferences { { kPreferenceThawedVolumesKey, Value(std::move(thawed)) } };
        if (frozen)
            preferences[kPreferenceFrozenKey] = Value(*frozen);
        ErrorObject error;
        bool written = false;
        QuiescorDaemon::prefsQueue().sync([&] { written = daemon->writePreferences(preferences, &error); });
        ASSERT_TRUE(written) << errorDescription(error);
    }

    Array thawedVolumes()
    {
        std::optional<Dictionary> preferences;
        ErrorObject error;
        QuiescorDaemon::prefsQueue().sync([&] { preferences = daemon->readPreferencesWithError(&error); });
        const Value* list = preferences ? find(*preferences, kPreferenceThawedVolumesKey) : nullptr;
        return list && list->array() ? *list->array() : Array {};
    }

    std::vector<std::string> snapshotNames(const std::string& uuid)
    {
        std::vector<std::string> names;
        auto list = disks->snapshotList(uuid);
        EXPECT_TRUE(list);
        if (list)
            for (const auto& s : *list)
                names.push_back(s.name);
        return names;
    }

    bool revertArmed(const std::string& uuid)
    {
        auto world = disks->world();
        const disk::VolumeRecord* v = world ? world->volume(uuid) : nullptr;
        return v && v->armedSnapshot != 0;
    }

    std::shared_ptr<DaemonConnectionHandler> handler;
};

const std::string kFrozen = kQSXFrozenSnapshotName;
const std::string kThawed = kQSXThawedSnapshotName;

TEST_F(FreezeThawServiceTest, OneVolumeInEveryStartingState)
{
    startDaemon();
    enum class Op { Freeze, Thaw };
    enum class Kind { Plain, External, NoSnapshots, Holdbay };
    struct Row {
        const char* name;
        Op op;
        Kind kind;
        bool computerFrozen;
        std::vector<std::string> before;
        bool listedBefore;
        std::optional<std::pair<const char*, std::int64_t>> error;
        std::vector<std::string> after;
        bool armed;
        bool listedAfter;
    };
    using E = std::pair<const char*, std::int64_t>;
    const Row rows[] = {
        // Freezing a volume while the computer is thawed only takes it off the thawed list.
        { "freeze, computer thawed", Op::Freeze, Kind::Plain, false, {}, true, std::nullopt, {}, false, false },
        { "freeze, no snapshot", Op::Freeze, Kind::Plain, true, {}, true, std::nullopt, { kFrozen }, true, false },
        // Renamed back, the earlier freeze point is armed again: a mount that failed to delete it used its revert up.
        { "freeze, will be thawed", Op::Freeze, Kind::Plain, true, { kThawed }, true, std::nullopt, { kFrozen }, true, false },
        { "freeze, already frozen", Op::Freeze, Kind::Plain, true, { kFrozen }, true, E { kPOSIXErrorDomain, 17 }, { kFrozen }, false, false },
        { "freeze, no snapshot support", Op::Freeze, Kind::NoSnapshots, true, {}, true, E { kPOSIXErrorDomain, 45 }, {}, false, true },
        { "freeze, external volume", Op::Freeze, Kind::External, true, {}, true, E { kPOSIXErrorDomain, 45 }, {}, false, true },
        { "freeze, the Holdbay", Op::Freeze, Kind::Holdbay, true, {}, false, E { kPOSIXErrorDomain, 45 }, {}, false, false },
        { "thaw, frozen", Op::Thaw, Kind::Plain, true, { kFrozen }, false, std::nullopt, { kThawed }, false, true },
        { "thaw, already thawed and listed", Op::Thaw, Kind::Plain, true, {}, true, E { kPOSIXErrorDomain, 2 }, {}, false, true },
        { "thaw, already thawed, unlisted", Op::Thaw, Kind::Plain, false, { kThawed }, false, E { kPOSIXErrorDomain, 2 }, { kThawed }, false, true },
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Volume volume;
        if (row.kind == Kind::Holdbay)
            volume = { disk::volumeValues(kHoldbayMountPoint)->uuid, holdbayUrl() };
        else
            volume = addVolume("Vol" + std::to_string(++n), row.kind != Kind::External, row.kind != Kind::NoSnapshots);
        for (const auto& name : row.before)
            ASSERT_TRUE(disks->snapshotCreate(volume.uuid, name));
        setPreferences(row.computerFrozen, row.listedBefore ? Array { Value(volume.uuid), Value("OTHER-UUID") } : Array { Value("OTHER-UUID") });

        auto error = runWorker([&](DaemonConnectionHandler::ErrorReply reply) {
            if (row.op == Op::Freeze)
                handler->freezeVolume(volume.url, std::move(reply));
            else
                handler->thawVolume(volume.url, std::move(reply));
        });
        if (row.error) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, row.error->first);
            EXPECT_EQ(error->code, row.error->second);
        } else {
            EXPECT_FALSE(error) << errorDescription(*error);
        }
        if (row.kind == Kind::Plain || row.kind == Kind::External) {
            EXPECT_EQ(snapshotNames(volume.uuid), row.after);
            EXPECT_EQ(revertArmed(volume.uuid), row.armed);
        }
        Array expected { Value("OTHER-UUID") };
        if (row.listedAfter)
            expected = row.op == Op::Thaw ? Array { Value("OTHER-UUID"), Value(volume.uuid) } : Array { Value(volume.uuid), Value("OTHER-UUID") };
        if (row.op == Op::Thaw && row.listedBefore)
            expected = Array { Value(volume.uuid), Value("OTHER-UUID") }; // listed once, where it was
        EXPECT_TRUE(Value(thawedVolumes()).identical(Value(expected))) << row.name;
    }
}

TEST_F(FreezeThawServiceTest, FailedThawRenameLeavesThePreferencesAlone)
{
    startDaemon();
    Volume volume = addVolume("Locked");
    ASSERT_TRUE(disks->snapshotCreate(volume.uuid, kFrozen));
    setPreferences(true, {});
    ASSERT_TRUE(disks->setFault(disk::kFaultSnapshotRename, static_cast<int>(DarwinErrno::kEPERM), volume.uuid));
    auto error = runWorker([&](DaemonConnectionHandler::ErrorReply reply) { handler->thawVolume(volume.url, std::move(reply)); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(isPosixError(*error, DarwinErrno::kEPERM));
    EXPECT_TRUE(thawedVolumes().empty());
    EXPECT_EQ(snapshotNames(volume.uuid), std::vector<std::string> { kFrozen });
    EXPECT_TRUE(logs.contains("Error thawing volume: [1: Operation not permitted]"));
}

// A whole-computer freeze (a barrier on the concurrent queue) queued while a thaw of one volume is
// under way must find the thaw either not begun or finished: never the snapshot renamed but the volume
// not yet listed, which it would re-freeze and leave listed as will-be-thawed.
TEST_F(FreezeThawServiceTest, ThawOfOneVolumeIsNeverSplitByAWholeComputerFreeze)
{
    startDaemon();
    Volume volume = addVolume("Shared");
    ASSERT_TRUE(disks->snapshotCreate(volume.uuid, kFrozen));
    setPreferences(true, {});

    // Hold the freeze queue, where thaw work would start.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    QuiescorDaemon::freezeQueue().async([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
    });

    std::optional<std::optional<ErrorObject>> thawReply;
    handler->thawVolume(volume.url, [&](std::optional<ErrorObject> e) {
        std::lock_guard lock(mutex);
        thawReply = std::move(e);
    });
    // What the whole-computer freeze does to one volume: re-freeze it unless the preferences list it.
    bool freezeSawListed = false;
    QuiescorDaemon::concurrentQueue().barrierAsync([&] {
        ErrorObject error;
        auto preferences = daemon->readPreferencesWithError(&error);
        ASSERT_TRUE(preferences);
        const Value* list = find(*preferences, kPreferenceThawedVolumesKey);
        freezeSawListed = list && list->array() && std::any_of(list->array()->begin(), list->array()->end(), [&](const Value& v) {
            return v.string() && *v.string() == volume.uuid;
        });
        if (!freezeSawListed)
            (void)disks->snapshotRename(volume.uuid, kThawed, kFrozen);
    });
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(drainUntil([&] {
        std::lock_guard lock(mutex);
        return thawReply.has_value();
    }));
    ASSERT_TRUE(drain());
    EXPECT_FALSE(*thawReply);

    // The thaw ran whole before the freeze: renamed and listed, and the freeze left it so.
    EXPECT_TRUE(freezeSawListed);
    EXPECT_EQ(snapshotNames(volume.uuid), std::vector<std::string> { kThawed });
    EXPECT_TRUE(Value(thawedVolumes()).identical(Value(Array { Value(volume.uuid) })));
}

TEST_F(FreezeThawServiceTest, SnapshotListComesWholeInOrderInWholeSeconds)
{
    startDaemon();
    Volume volume = addVolume("Many");
    std::vector<std::pair<std::string, double>> made;
    for (int i = 0; i < 100; ++i) {
        clock.advance(1.75);
        const std::string name = "com.example.snapshot." + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 9, 'x');
        ASSERT_TRUE(disks->snapshotCreate(volume.uuid, name));
        made.emplace_back(name, currentClock().now().unixSeconds());
    }
    std::optional<Array> list;
    std::optional<ErrorObject> error;
    handler->snapshotsForVolume(volume.url, [&](std::optional<Array> l, std::optional<ErrorObject> e) {
        list = std::move(l);
        error = std::move(e);
    });
    ASSERT_FALSE(error);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), made.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        const Dictionary* info = (*list)[i].dictionary();
        ASSERT_NE(info, nullptr);
        ASSERT_TRUE(find(*info, kQSXSnapshotNameKey));
        EXPECT_EQ(*find(*info, kQSXSnapshotNameKey)->string(), made[i].first);
        ASSERT_TRUE(find(*info, kQSXSnapshotCreationKey) && find(*info, kQSXSnapshotCreationKey)->date());
        EXPECT_EQ(find(*info, kQSXSnapshotCreationKey)->date()->unixSeconds(), std::floor(made[i].second));
    }
    // A folder that is no volume root cannot be opened for snapshots.
    handler->snapshotsForVolume(disk::directoryFileUrl("/Volumes/Many/missing"), [&](std::optional<Array> l, std::optional<ErrorObject> e) {
        list = std::move(l);
        error = std::move(e);
    });
    EXPECT_FALSE(list);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kPOSIXErrorDomain);
}

// Needs the volume roles and state values: a System volume is answered for the Data volume of its
// group, and "WillBeThawed" comes from the preferences, not from the snapshots.
TEST_F(FreezeThawServiceTest, ValuesOfASystemVolumeAreItsDataVolumes)
{
    startDaemon();
    // The Data volume of the System volume's group.
    auto world = disks->world();
    ASSERT_TRUE(world);
    const disk::VolumeRecord* system = nullptr;
    for (const auto& v : world->volumes)
        if (v.isRoot)
            system = &v;
    ASSERT_NE(system, nullptr);
    // Mounted hidden, as a system group's Data volume is, below a folder the boot did not make.
    auto added = disks->addVolume(disk::NewVolume { system->container, "Macintosh HD - Data", { "Data" }, system->groupUuid,
        std::nullopt, false });
    ASSERT_TRUE(added) << errorDescription(added.error());
    std::filesystem::create_directories(hostOf("/System/Volumes"));
    auto mounted = disks->mountVolume(*added, std::string("/System/Volumes/Data"), { "nobrowse" });
    ASSERT_TRUE(mounted) << mounted.error().localizedDescription();
    ASSERT_TRUE(drain()); // the mount-time check of the new volume
    auto data = disk::volumeValues("/System/Volumes/Data");
    ASSERT_TRUE(data);
    ErrorObject error;
    auto real = handler->realURLForVolume(disk::directoryFileUrl("/"), &error);
    ASSERT_TRUE(real) << errorDescription(error);
    EXPECT_EQ(disk::pathOfFileUrl(*real), std::optional<std::string>("/System/Volumes/Data"));

    // Marked will-be-thawed by its snapshot, but not listed: the answer is NO.
    ASSERT_TRUE(disks->snapshotCreate(data->uuid, kThawed));
    setPreferences(true, {});
    std::mutex mutex;
    std::optional<Dictionary> values;
    bool replied = false;
    handler->volumeValuesForKeys(disk::directoryFileUrl("/"), Array { Value(kQSXWillBeThawedKey), Value(kQSXIsFrozenKey) },
        [&](std::optional<Dictionary> v, std::optional<ErrorObject> e) {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(e);
            values = std::move(v);
            replied = true;
        });
    ASSERT_TRUE(drainUntil([&] {
        std::lock_guard lock(mutex);
        return replied;
    }));
    ASSERT_TRUE(values);
    ASSERT_TRUE(find(*values, kQSXWillBeThawedKey));
    EXPECT_FALSE(find(*values, kQSXWillBeThawedKey)->boolValue());
}

// ---- status -------------------------------------------------------------------------------------------

std::pair<std::int64_t, std::optional<ErrorObject>> askStatus(QuiescordFixture& fixture, DaemonConnectionHandler& handler)
{
    std::mutex mutex;
    std::optional<std::pair<std::int64_t, std::optional<ErrorObject>>> answer;
    handler.statusWithReply([&](std::int64_t status, std::optional<ErrorObject> e) {
        std::lock_guard lock(mutex);
        answer.emplace(status, std::move(e));
    });
    EXPECT_TRUE(fixture.drainUntil([&] {
        std::lock_guard lock(mutex);
        return answer.has_value();
    }));
    std::lock_guard lock(mutex);
    return answer.value_or(std::pair<std::int64_t, std::optional<ErrorObject>> { -1, std::nullopt });
}

// Every internal volume thawed: the answer is the computer's setting, or the preference error.
TEST_F(FreezeThawServiceTest, StatusOfThawedVolumesFollowsTheFrozenPreference)
{
    startDaemon();
    struct Row {
        const char* name;
        std::optional<bool> frozen;
        bool readable;
        std::int64_t status;
        std::optional<std::int64_t> preferenceError;
    };
    const Row rows[] = {
        { "set to frozen", true, true, 1, std::nullopt },
        { "set to thawed", false, true, 3, std::nullopt },
        { "no setting", std::nullopt, true, 3, std::nullopt },
        { "preferences unreadable", true, false, 3, kPreferenceHoldbayNotMountedError },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setPreferences(row.frozen, {});
        if (!row.readable) {
            daemon->setHoldbayURL(std::nullopt);
            QuiescorDaemon::prefsQueue().sync([&] { daemon->setCachedPreferences(std::nullopt); });
        }
        auto [status, error] = askStatus(*this, *handler);
        EXPECT_EQ(status, row.status);
        if (row.preferenceError) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, *row.preferenceError);
        } else {
            EXPECT_FALSE(error);
        }
    }
}

// Needs the volume state values and the internal volume list: volumes in each state against the
// computer's setting.
TEST_F(FreezeThawServiceTest, StatusMatrix)
{
    startDaemon();
    enum class State { Frozen, WillBeThawed, Thawed };
    struct Row {
        const char* name;
        std::vector<State> volumes;
        bool computerFrozen;
        std::int64_t status;
        std::optional<std::pair<const char*, std::int64_t>> error;
    };
    using E = std::pair<const char*, std::int64_t>;
    const Row rows[] = {
        { "frozen computer, volumes without snapshots", { State::Thawed, State::Thawed }, true, 1, std::nullopt },
        { "frozen computer, frozen volume", { State::Frozen, State::Thawed }, true, 1, std::nullopt },
        { "thawed computer, one frozen volume", { State::Thawed, State::Frozen }, false, 1, E { kQSXFreezeThawErrorDomain, 1000 } },
        { "thawed computer, all thawed", { State::Thawed }, false, 3, std::nullopt },
        { "frozen computer, a volume waiting to thaw", { State::Frozen, State::WillBeThawed }, true, 5, std::nullopt },
        { "thawed computer, a volume waiting to thaw", { State::WillBeThawed }, false, 7, std::nullopt },
    };
    int n = 0;
    std::vector<Volume> made;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const Volume& v : made)
            ASSERT_TRUE(disks->unmountVolume(disks->world()->volume(v.uuid)->bsdName(), true));
        made.clear();
        for (State s : row.volumes) {
            Volume v = addVolume("S" + std::to_string(++n));
            if (s != State::Thawed)
                ASSERT_TRUE(disks->snapshotCreate(v.uuid, s == State::Frozen ? kFrozen : kThawed));
            made.push_back(v);
        }
        setPreferences(row.computerFrozen, {});
        auto [status, error] = askStatus(*this, *handler);
        EXPECT_EQ(status, row.status);
        if (row.error) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, row.error->first);
            EXPECT_EQ(error->code, row.error->second);
        } else {
            EXPECT_FALSE(error);
        }
    }
}

// A status asked while a thaw of the whole computer is queued reads its volumes before the thaw and would
// read the computer's setting after it: frozen volumes of a thawed computer, error 1000, a state that
// never was. It is read again and answers what the thaw left.
TEST_F(FreezeThawServiceTest, StatusAskedDuringAThawAnswersOneStateOfTheComputer)
{
    startDaemon();
    Volume v = addVolume("S1");
    ASSERT_TRUE(disks->snapshotCreate(v.uuid, kFrozen));
    setPreferences(true, {});
    ASSERT_EQ(askStatus(*this, *handler).first, 1);

    // The status's first stage waits on the freeze queue, queued before the thaw's barrier; its second
    // stage will be queued after it.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    QuiescorDaemon::freezeQueue().async([opened] { opened.wait(); });
    std::mutex mutex;
    std::optional<std::pair<std::int64_t, std::optional<ErrorObject>>> answer;
    handler->statusWithReply([&](std::int64_t status, std::optional<ErrorObject> e) {
        std::lock_guard lock(mutex);
        answer.emplace(status, std::move(e));
    });
    ReplyBox thawed;
    daemon->thawLockOutUser(false, thawed.reply());
    gate.set_value();
    ASSERT_TRUE(drainUntil([&] {
        std::lock_guard lock(mutex);
        return answer.has_value() && thawed.count() == 1;
    }));
    ASSERT_FALSE(thawed.error());
    std::lock_guard lock(mutex);
    EXPECT_EQ(answer->first, 7) << "thawed, the volume thaws at its next mount";
    EXPECT_FALSE(answer->second) << answer->second->domain << " " << answer->second->code;
}

} // namespace
} // namespace qsx::quiescord::testing
