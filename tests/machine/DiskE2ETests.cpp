// The disk world on a booted machine: snapshots and armed reverts across restarts with the raw calls
// made inside the machine, and DiskArbitration between the machine's processes.
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/services/disk/DiskHost.h"
#include "platform/services/disk/DiskStateStore.h"
#include "platform/services/disk/TreeOps.h"
#include "platform/testing/TestSupport.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <unistd.h>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kProbe = "/usr/libexec/qsx-disk-probe";

// Installs the probe and the diskutil stand-in on the System volume, which reverts never touch.
bool installTools(const E2EMachine& m)
{
    for (auto [from, to] : { std::pair { QSX_DISK_PROBE, kProbe }, std::pair { QSX_DISKUTIL, "/usr/sbin/diskutil" } })
        if (auto r = machine::installFile(m.layout(), from, to, 0755); !r) {
            ADD_FAILURE() << errorObjectDescription(r.error());
            return false;
        }
    return true;
}

bool exists(const E2EMachine& m, const std::string& mac) { return std::filesystem::exists(m.layout().host(mac)); }

// The BSD name of the machine's volume named `name` (empty when there is none). Slice numbers follow
// the order volumes were added in, and the machine's daemons add theirs when they please.
std::string bsdNameOf(const E2EMachine& m, const std::string& name)
{
    disk::DiskStateStore store(m.layout().state() + "/disk");
    auto lock = store.lock();
    auto state = lock ? store.load() : Result<disk::DiskState>(lock.error());
    if (!state) {
        ADD_FAILURE() << errorObjectDescription(state.error());
        return {};
    }
    for (const auto& v : state->world.volumes)
        if (v.name == name)
            return v.bsdName();
    ADD_FAILURE() << "no volume named " << name;
    return {};
}

void restart(const E2EMachine& m, int generation)
{
    auto from = m.logEnd();
    auto r = machine::restartMachine(m.layout());
    ASSERT_TRUE(r.ok()) << errorObjectDescription(r.error());
    ASSERT_NE(m.waitForLog("boot complete (generation " + std::to_string(generation), from), "");
}

// Two volumes of one name (as a daemon stopped while adding its volume leaves, and adds another at the
// next boot): the second mounts beside the first, also while the first is empty, and the machine boots
// again with both mounted.
TEST(DiskE2E, VolumesOfOneNameMountSideBySideAndTheMachineBootsAgain)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(installTools(m));
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(m.exec({ "/usr/sbin/diskutil", "apfs", "addVolume", "disk1", "APFS", "Twin" }), 0) << i;
    ASSERT_EQ(m.exec({ "/bin/sh", "-c", "echo second > '/Volumes/Twin 1/mine'" }), 0);
    restart(m, 2);
    EXPECT_EQ(m.exec({ "/bin/sh", "-c", "cat '/Volumes/Twin/mine' '/Volumes/Twin 1/mine' 2>/dev/null | grep -qx second" }), 0);
    disk::DiskStateStore store(m.layout().state() + "/disk");
    auto lock = store.lock();
    ASSERT_TRUE(lock.ok()) << errorObjectDescription(lock.error());
    auto state = store.load();
    ASSERT_TRUE(state.ok()) << errorObjectDescription(state.error());
    std::set<std::string> mountPoints;
    for (const auto& v : state->world.volumes)
        if (v.name == "Twin" && v.mountPoint)
            mountPoints.insert(*v.mountPoint);
    EXPECT_EQ(mountPoints, (std::set<std::string> { "/Volumes/Twin", "/Volumes/Twin 1" }));
}

// On the Data volume and on a volume added with diskutil: an armed revert takes the volume back to the
// snapshot at restart, also when the snapshot was renamed after arming; a snapshot deleted without
// arming leaves the volume's files alone.
TEST(DiskE2E, ArmedRevertUndoesChangesAtRestartAndFollowsTheSnapshotNotItsName)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(installTools(m));
    ASSERT_EQ(m.exec({ "/usr/sbin/diskutil", "apfs", "addVolume", "disk1", "APFS", "Extra" }), 0);
    const std::vector<std::string> volumes = { "/System/Volumes/Data", "/Volumes/Extra" };
    // Users change the volumes, not only root: a folder every user may write to on each.
    for (const auto& v : volumes)
        ASSERT_EQ(m.exec({ "/bin/sh", "-c", "echo kept > '" + v + "/before' && mkdir -m 1777 '" + v + "/drop'" }), 0) << v;
    // Names of this test's own: quiescord runs on the machine and acts at every mount on its snapshots.
    const std::string freezePoint = "com.example.probe.point";
    const std::string willBeThawed = "com.example.probe.renamed";

    struct Phase {
        const char* what;
        std::vector<std::vector<std::string>> calls; // probe arguments after the mount point
        bool fileSurvives;
    };
    const Phase phases[] = {
        { "armed revert", { { "create", freezePoint }, { "revert", freezePoint } }, false },
        { "renamed after arming", { { "revert", freezePoint }, { "rename", freezePoint, willBeThawed } }, false },
        { "deleted without arming", { { "delete", willBeThawed } }, true },
    };
    int generation = 1;
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.what);
        const std::string file = std::string("/drop/after-") + std::to_string(generation);
        for (const auto& v : volumes) {
            for (const auto& call : p.calls) {
                std::vector<std::string> command = { kProbe, call[0], v };
                command.insert(command.end(), call.begin() + 1, call.end());
                ASSERT_EQ(m.exec(command), 0) << v << " " << call[0];
            }
            ASSERT_EQ(m.exec({ "/bin/sh", "-c", "echo changed > '" + v + file + "'" }, "daemon"), 0);
        }
        restart(m, ++generation);
        for (const auto& v : volumes) {
            EXPECT_EQ(exists(m, v + file), p.fileSurvives) << v;
            EXPECT_TRUE(exists(m, v + "/before")) << v;
        }
    }
    // A revert is used up by the restart that applied it: the kept file stays through another one.
    restart(m, ++generation);
    for (const auto& v : volumes)
        EXPECT_TRUE(exists(m, v + "/drop/after-3")) << v;
    // Errors come back with Darwin's numbers through the machine's service.
    EXPECT_EQ(m.exec({ kProbe, "create", "/System/Volumes/Data", freezePoint }), 0);
    EXPECT_EQ(m.exec({ kProbe, "create", "/System/Volumes/Data", freezePoint }), 1) << "EEXIST";
    EXPECT_EQ(m.exec({ kProbe, "rename", "/System/Volumes/Data", "gone", "x" }), 1) << "ENOENT";
}

// A session scheduled after boot hears every present volume; an approver in one process keeps its
// volume mounted against `diskutil unmount` in another.
TEST(DiskE2E, ApproverInAnotherProcessKeepsItsVolumeMountedAgainstDiskutil)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(installTools(m));
    ASSERT_EQ(m.exec({ "/usr/sbin/diskutil", "apfs", "addVolume", "disk1", "APFS", "Guarded" }), 0);
    auto from = m.logEnd();
    auto guard = std::async(std::launch::async, [&] { return m.exec({ kProbe, "guard", "/Volumes/Guarded" }); });
    ASSERT_NE(m.waitForLog("probe guarding /Volumes/Guarded", from), "");
    const std::string guarded = bsdNameOf(m, "Guarded");
    ASSERT_FALSE(guarded.empty());
    for (const std::string& bsd : { bsdNameOf(m, "Macintosh HD"), bsdNameOf(m, "Macintosh HD - Data"), guarded })
        EXPECT_NE(m.waitForLog("probe appeared " + bsd, from), "") << bsd;

    EXPECT_EQ(m.exec({ "/usr/sbin/diskutil", "unmount", "/Volumes/Guarded" }), 1);
    EXPECT_TRUE(m.logContains("probe asked to unmount " + guarded, from));
    EXPECT_TRUE(exists(m, "/Volumes/Guarded"));
    // The approver lets the second one through and ends when it hears the volume go.
    EXPECT_EQ(m.exec({ "/usr/sbin/diskutil", "unmount", "/Volumes/Guarded" }), 0);
    ASSERT_EQ(guard.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(guard.get(), 0);
    EXPECT_FALSE(exists(m, "/Volumes/Guarded"));
}

// A user unmounts their own internal volume (one whose root is theirs, as a Keepvault's is) but not a
// shared one nor another user's, which stay mounted.
TEST(DiskE2E, AUserUnmountsOnlyTheirOwnInternalVolumes)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(installTools(m));
    auto user = machine::lookUpAccount(m.layout(), "daemon");
    ASSERT_TRUE(user.ok());
    for (const char* name : { "Shared", "Theirs", "Mine" })
        ASSERT_EQ(m.exec({ "/usr/sbin/diskutil", "apfs", "addVolume", "disk1", "APFS", name }), 0) << name;
    ASSERT_EQ(::chown(m.layout().host("/Volumes/Theirs").c_str(), user->uid + 1000, user->gid), 0);
    ASSERT_EQ(::chown(m.layout().host("/Volumes/Mine").c_str(), user->uid, user->gid), 0);

    for (const char* name : { "Shared", "Theirs" }) {
        EXPECT_NE(m.exec({ "/usr/sbin/diskutil", "unmount", std::string("/Volumes/") + name }, "daemon"), 0) << name;
        EXPECT_TRUE(exists(m, std::string("/Volumes/") + name)) << name;
    }
    EXPECT_EQ(m.exec({ "/usr/sbin/diskutil", "unmount", "/Volumes/Mine" }, "daemon"), 0);
    EXPECT_FALSE(exists(m, "/Volumes/Mine"));
    EXPECT_EQ(m.exec({ "/usr/sbin/diskutil", "unmount", "/Volumes/Shared" }), 0);
    EXPECT_FALSE(exists(m, "/Volumes/Shared"));
}

// platformd killed in the middle of a restart's revert of the Data volume, with a build tree whose path
// leads through the /tmp firmlink into that volume: the next boot binds the tree once the volume is
// back, rolls the cut-off swap back, applies the still armed revert and leaves no old tree behind.
TEST(DiskE2E, BootAfterACrashInTheMiddleOfARevertFinishesIt)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(installTools(m));
    const std::string freezePoint = "com.tessaril.quiescor.1B73BBE8-84E6-430E-8695-3D0767F9EE2E";
    ASSERT_EQ(m.exec({ kProbe, "create", "/System/Volumes/Data", freezePoint }), 0);
    ASSERT_EQ(m.exec({ kProbe, "revert", "/System/Volumes/Data", freezePoint }), 0);
    ASSERT_EQ(m.exec({ "/bin/sh", "-c", "echo changed > /System/Volumes/Data/after" }), 0);

    char tree[] = "/tmp/qsx-tree-XXXXXX";
    ASSERT_NE(::mkdtemp(tree), nullptr);
    std::ofstream(std::string(tree) + "/seen") << "tree";
    auto description = readPropertyListFile(m.layout().description());
    ASSERT_TRUE(description.ok() && description->dictionary());
    Dictionary d = *description->dictionary();
    d["BuildTree"] = std::string(tree);
    auto bytes = writePropertyList(Value(d), PropertyListFormat::Xml);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(writeFileAtomically(m.layout().description(), std::span<const std::uint8_t>(*bytes), 0644));

    // What the restart had done when platformd died: the volumes unmounted, the snapshot's copy built
    // and the Data volume's folder set aside, the copy not yet swapped in.
    machine::killMachine(m.layout());
    {
        auto host = disk::DiskHost::open(m.layout().root);
        ASSERT_TRUE(host.ok()) << errorObjectDescription(host.error());
        auto unmounted = (*host)->unmountAll();
        ASSERT_TRUE(unmounted.ok()) << errorObjectDescription(unmounted.error());
        auto world = (*host)->world();
        ASSERT_TRUE(world.ok());
        const disk::VolumeRecord* data = nullptr;
        for (const auto& v : world->volumes)
            if (v.hasRole("Data"))
                data = &v;
        ASSERT_NE(data, nullptr);
        const std::string folder = m.layout().root + "/volumes/" + data->uuid;
        ASSERT_TRUE(disk::tree::copy(m.layout().state() + "/disk/snapshots/" + data->uuid + "/" + std::to_string(data->armedSnapshot),
            folder + ".revert-new", {}));
        ASSERT_EQ(::rename(folder.c_str(), (folder + ".revert-old").c_str()), 0);
    }

    machine::BootOptions options;
    options.dieWithParent = true;
    auto booted = machine::bootMachine(m.layout(), options);
    ASSERT_TRUE(booted.ok()) << errorObjectDescription(booted.error());
    EXPECT_FALSE(exists(m, "/System/Volumes/Data/after"));
    EXPECT_EQ(m.exec({ "/bin/sh", "-c", std::string("test -f /tmp/") + (tree + 5) + "/seen" }), 0);
    EXPECT_TRUE(qsx::testing::waitUntil([&] {
        std::error_code ec;
        return std::filesystem::is_empty(m.layout().state() + "/disk/discarded", ec) || ec;
    }, kDeadline));
    std::filesystem::remove_all(tree);
}

// A disk state the machine cannot read stops its boot, which says why; the file is left as it was for
// someone to look at, not replaced by an empty world.
TEST(DiskE2E, UnreadableDiskStateStopsTheBootAndSaysWhy)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    auto down = machine::shutdownMachine(m.layout(), kDeadline);
    ASSERT_TRUE(down.ok()) << errorObjectDescription(down.error());
    const std::string file = m.layout().state() + "/disk/disk.plist";
    const std::string garbage = "<plist version=\"1.0\"><dict><key>Volumes</key>";
    std::ofstream(file, std::ios::trunc) << garbage;

    machine::BootOptions options;
    options.dieWithParent = true;
    auto booted = machine::bootMachine(m.layout(), options);
    ASSERT_FALSE(booted.ok());
    const Value* reason = find(booted.error().userInfo, kDebugDescriptionErrorKey);
    ASSERT_TRUE(reason && reason->string());
    EXPECT_NE(reason->string()->find(file + " cannot be used"), std::string::npos) << *reason->string();
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), garbage);
}

// quiescord's mount-time re-arm on a booted machine, over the machine's disk service: a volume that
// carries the freeze point loses every change at each restart; once the freeze point is renamed to the
// will-be-thawed name, the next restart reverts one last time and the snapshot goes.
TEST(DiskE2E, QuiescordRearmsTheFreezePointAtEveryMountUntilAThaw)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(installTools(m));
    const std::string data = "/System/Volumes/Data";
    const std::string freezePoint = "com.tessaril.quiescor.1B73BBE8-84E6-430E-8695-3D0767F9EE2E";
    const std::string willBeThawed = "com.tessaril.quiescor.49AD8EA2-CFBB-4AFA-918C-A005CBDFDEAD";
    ASSERT_EQ(m.exec({ "/bin/sh", "-c", "echo kept > '" + data + "/before' && mkdir -m 1777 '" + data + "/drop'" }), 0);
    // Frozen by the snapshot alone: no revert is armed until a mount.
    ASSERT_EQ(m.exec({ kProbe, "create", data, freezePoint }), 0);

    int generation = 1;
    // Each boot's check has re-armed the freeze point before the test goes on. The line must come from
    // the quiescord of the new boot: the one stopped by the restart may still write it while it ends.
    auto restartFrozen = [&] {
        auto from = m.logEnd();
        restart(m, ++generation);
        const std::int64_t quiescord = m.job("com.tessaril.quiescord").first;
        ASSERT_GT(quiescord, 0);
        ASSERT_NE(m.waitForLogOf(quiescord, "\" is frozen", from), "");
    };
    restartFrozen();
    ASSERT_FALSE(HasFatalFailure());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(m.exec({ "/bin/sh", "-c", "echo changed > '" + data + "/drop/frozen'" }, "daemon"), 0);
        restartFrozen();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_FALSE(exists(m, data + "/drop/frozen"));
        EXPECT_TRUE(exists(m, data + "/before"));
    }

    ASSERT_EQ(m.exec({ kProbe, "rename", data, freezePoint, willBeThawed }), 0);
    ASSERT_EQ(m.exec({ "/bin/sh", "-c", "echo changed > '" + data + "/drop/thawing'" }, "daemon"), 0);
    auto from = m.logEnd();
    restart(m, ++generation);
    ASSERT_NE(m.waitForLog("\" is now thawed", from), "");
    EXPECT_FALSE(exists(m, data + "/drop/thawing"));
    ASSERT_EQ(m.exec({ "/bin/sh", "-c", "echo changed > '" + data + "/drop/thawed'" }, "daemon"), 0);
    restart(m, ++generation);
    restart(m, ++generation);
    EXPECT_TRUE(exists(m, data + "/drop/thawed"));
    EXPECT_EQ(m.exec({ kProbe, "delete", data, willBeThawed }), 1) << "ENOENT: gone at the mount";
}

} // namespace
