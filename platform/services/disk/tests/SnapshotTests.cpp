/*
 * Drives the snapshot calls against a disk host and checks what the volumes hold afterwards. A
 * revert only arms a snapshot: the contents go back when the volumes next come up, through
 * restart() or through unmountAll() followed by bootVolumes(), so the tests write between arming
 * and booting and then look at which writes survived. Volume roots are opened as descriptors for
 * the raw calls, while the host paths from hostOf() are used to set up and inspect the stored
 * files directly. Further tests cover error numbers, planned faults and listing in batches.
 */
#include "platform/services/disk/Snapshots.h"
#include "platform/core/Files.h"
#include "platform/services/disk/VolumeResources.h"
#include "DiskFixture.h"

#include <cerrno>
#include <set>
#include <sys/xattr.h>
#include <unistd.h>

namespace qsx::disk::testing {
namespace {

// The snapshot is created and armed under the first name; the rename step moves it to the second,
// to show that the armed revert does not depend on the name it was armed under.
const char* kFreeze = "com.tessaril.quiescor.1B73BBE8-84E6-430E-8695-3D0767F9EE2E";
const char* kThawed = "com.tessaril.quiescor.49AD8EA2-CFBB-4AFA-918C-A005CBDFDEAD";

class Snapshots : public DiskFixture { };

// The freeze cycle, with the raw calls, on either internal volume.
TEST_F(Snapshots, ArmedRevertFollowsTheSnapshotAcrossRestartAndIsUsedUpOnce)
{
    // The two arming steps must lose the later writes at restart. The third deletes the snapshot
    // without arming it, so there is nothing to go back to and the later writes stay.
    enum class Step { Arm, ArmThenRename, DeleteWithoutArming };
    struct Case {
        const char* label;
        bool dataVolume;
        Step step;
        bool fileGoneAfterRestart;
    };
    const Case cases[] = {
        { "data armed", true, Step::Arm, true },
        { "data armed, renamed", true, Step::ArmThenRename, true },
        { "data snapshot deleted unarmed", true, Step::DeleteWithoutArming, false },
        { "scratch armed", false, Step::Arm, true },
        { "scratch armed, renamed", false, Step::ArmThenRename, true },
        { "scratch snapshot deleted unarmed", false, Step::DeleteWithoutArming, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The BSD name identifies the volume across restarts; its mount point is looked up again
        // after each one.
        const std::string bsd = c.dataVolume ? data : scratch;
        const std::string root = mountOf(bsd);
        ASSERT_FALSE(root.empty());
        write(root + "/kept", "before");
        int fd = openVolumeRoot(root);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fs_snapshot_create(fd, kFreeze, 0), 0);
        // Success here leaves the live files alone. The two writes further down still land on the
        // current contents, and only the restart discards them.
        if (c.step != Step::DeleteWithoutArming)
            ASSERT_EQ(fs_snapshot_revert(fd, kFreeze, 0), 0);
        if (c.step == Step::ArmThenRename)
            ASSERT_EQ(fs_snapshot_rename(fd, kFreeze, kThawed, 0), 0);
        if (c.step == Step::DeleteWithoutArming)
            ASSERT_EQ(fs_snapshot_delete(fd, kFreeze, 0), 0);
        ASSERT_EQ(closeVolumeRoot(fd), 0);
        // One new file and one changed file, because a revert has to remove the first and restore
        // the second. In an armed row "kept" goes "before", "changed", then "before" again; in an
        // unarmed row it stays "changed".
        write(root + "/written", "after");
        write(root + "/kept", "changed");

        restart();
        EXPECT_EQ(exists(mountOf(bsd) + "/written"), !c.fileGoneAfterRestart);
        std::ifstream kept(hostOf(mountOf(bsd) + "/kept"));
        std::string text((std::istreambuf_iterator<char>(kept)), {});
        EXPECT_EQ(text, c.fileGoneAfterRestart ? "before" : "changed");

        // The revert is used up: what is written now survives the next restart.
        write(mountOf(bsd) + "/later", "x");
        restart();
        EXPECT_TRUE(exists(mountOf(bsd) + "/later"));

        // Clean slate for the next row.
        fd = openVolumeRoot(mountOf(bsd));
        (void)fs_snapshot_delete(fd, kFreeze, 0);
        (void)fs_snapshot_delete(fd, kThawed, 0);
        // At most one of the two names exists here, and neither does in the unarmed rows, so the
        // delete results are ignored. Rows share a volume: a snapshot left over would make the
        // next create or rename fail with EEXIST.
        closeVolumeRoot(fd);
        for (auto f : { "/written", "/later", "/kept" })
            ::unlink(hostOf(mountOf(bsd) + f).c_str());
    }
}

TEST_F(Snapshots, SnapshotKeepsModesXattrsLinksAndSkipsNestedVolumes)
{
    // The same folder by two names: root is the path inside the emulated world, h is where its
    // files lie on the host, which the plain POSIX calls need.
    const std::string root = mountOf(data);
    const std::string h = hostOf(root);
    ASSERT_EQ(::mkdir((h + "/Library").c_str(), 0755), 0);
    write(root + "/Library/secret", "s");
    ASSERT_EQ(::chmod((h + "/Library/secret").c_str(), 0600), 0);
    ASSERT_EQ(::setxattr((h + "/Library/secret").c_str(), "user.finder", "flags", 5, 0), 0);
    ASSERT_EQ(::symlink("Library/secret", (h + "/link").c_str()), 0);
    ASSERT_EQ(::link((h + "/Library/secret").c_str(), (h + "/hard").c_str()), 0);
    // A volume mounted inside the Data volume, as the Holdbay is.
    ASSERT_EQ(::mkdir((h + "/Library/Holdbay").c_str(), 0700), 0);
    auto hb = host->addVolume(NewVolume { container, "Holdbay", {}, {}, root + "/Library/Holdbay", true });
    ASSERT_TRUE(hb) << hb.error().localizedDescription();
    write(root + "/Library/Holdbay/prefs", "1");

    int fd = openVolumeRoot(root);
    ASSERT_EQ(fs_snapshot_create(fd, kFreeze, 0), 0);
    ASSERT_EQ(fs_snapshot_revert(fd, kFreeze, 0), 0);
    closeVolumeRoot(fd);
    // Written after the snapshot and the arming, on the nested volume. Data's revert must not
    // touch it, so "2" is expected at the end and not "1".
    write(root + "/Library/Holdbay/prefs", "2");
    // Undoes the link and loosens the mode, so that finding the link and mode 0600 later proves
    // they came from the snapshot and were not simply left in place.
    ASSERT_EQ(::unlink((h + "/link").c_str()), 0);
    ASSERT_EQ(::chmod((h + "/Library/secret").c_str(), 0644), 0);

    ASSERT_TRUE(host->unmountAll());
    ASSERT_TRUE(host->bootVolumes());
    // The Holdbay is its own volume: back at /Volumes, with its own latest content.
    ASSERT_TRUE(host->mountVolume(*hb, std::nullopt, {}).ok() || !mountOf(*hb).empty());
    std::ifstream prefs(hostOf(mountOf(*hb) + "/prefs"));
    std::string p((std::istreambuf_iterator<char>(prefs)), {});
    EXPECT_EQ(p, "2");

    const std::string after = hostOf(mountOf(data));
    struct stat st {};
    ASSERT_EQ(::stat((after + "/Library/secret").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permission, set-ID and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    struct stat hard {};
    ASSERT_EQ(::stat((after + "/hard").c_str(), &hard), 0);
    // Equal inode numbers show the pair is still one file with two names; a copy that duplicated
    // each name would give two inodes.
    EXPECT_EQ(st.st_ino, hard.st_ino);
    // readlink does not terminate its result. The zeroed buffer and the size reduced by one leave
    // a null byte at the end for the string comparison.
    char target[64] = {};
    ASSERT_GT(::readlink((after + "/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "Library/secret");
    char value[16] = {};
    EXPECT_EQ(::getxattr((after + "/Library/secret").c_str(), "user.finder", value, sizeof value), 5);
    // The nested mount point came back empty, not with the Holdbay's files.
    EXPECT_TRUE(tree::exists(after + "/Library/Holdbay"));
    EXPECT_FALSE(tree::exists(after + "/Library/Holdbay/prefs"));
}

// Builds by hand the folder states a swap can be cut off in, then checks that recovery restores
// the contents from before the swap and leaves the revert armed for the next boot. "written" was
// made after the snapshot, so its presence tells the old folder from the fresh copy.
TEST_F(Snapshots, InterruptedSwapIsRolledBackAndTheRevertStillHappens)
{
    const std::string root = mountOf(data);
    const std::string uuid = uuidOf(data);
    write(root + "/kept", "k");
    int fd = openVolumeRoot(root);
    ASSERT_EQ(fs_snapshot_create(fd, kFreeze, 0), 0);
    ASSERT_EQ(fs_snapshot_revert(fd, kFreeze, 0), 0);
    closeVolumeRoot(fd);
    write(root + "/written", "w");
    ASSERT_TRUE(host->unmountAll());

    struct Case {
        const char* label;
        bool setAside;   // the stored folder was renamed away
        bool swappedIn;  // the fresh copy took its place
    };
    // Each row starts from the volume folder as the previous recovery left it. Row one has the
    // folder and .revert-new; row two has .revert-old and .revert-new but no folder; row three has
    // .revert-old, with the copy already under the folder's name.
    for (const Case& c : { Case { "cut after building the copy", false, false }, Case { "cut between the renames", true, false },
             Case { "cut before recording", true, true } }) {
        SCOPED_TRACE(c.label);
        const std::string folder = machine + "/volumes/" + uuid;
        // The copy comes from the stored snapshot folder "1", so this test relies on its snapshot
        // being stored under that number.
        ASSERT_TRUE(tree::copy(machine + "/state/disk/snapshots/" + uuid + "/1", folder + ".revert-new", {}));
        if (c.setAside)
            ASSERT_EQ(::rename(folder.c_str(), (folder + ".revert-old").c_str()), 0);
        if (c.swappedIn)
            ASSERT_EQ(::rename((folder + ".revert-new").c_str(), folder.c_str()), 0);
        ASSERT_TRUE(host->recoverInterruptedReverts());
        EXPECT_TRUE(tree::exists(folder + "/written")) << "the pre-swap contents are back";
        EXPECT_FALSE(tree::exists(folder + ".revert-old"));
        EXPECT_FALSE(tree::exists(folder + ".revert-new"));
    }
    // Recovery only rolled the swap back. The boot now carries out the revert armed at the start,
    // so "written" goes and "kept" stays.
    ASSERT_TRUE(host->bootVolumes());
    EXPECT_FALSE(exists(mountOf(data) + "/written"));
    EXPECT_TRUE(exists(mountOf(data) + "/kept"));
}

TEST_F(Snapshots, ErrorsCarryDarwinNumbers)
{
    // The final false makes a volume that does not support snapshots, used for the ENOTSUP row and
    // for the missing capability bit.
    auto nc = host->addVolume(NewVolume { container, "Plain", {}, {}, std::nullopt, true, true, false });
    ASSERT_TRUE(nc);
    int fd = openVolumeRoot(mountOf(data));
    int plain = openVolumeRoot(mountOf(*nc));
    ASSERT_GE(fd, 0);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(fs_snapshot_create(fd, "a", 0), 0);
    ASSERT_EQ(fs_snapshot_create(fd, "b", 0), 0);
    struct Case {
        const char* label;
        std::function<int()> call;
        DarwinErrno expected;
    };
    const Case cases[] = {
        { "create existing", [&] { return fs_snapshot_create(fd, "a", 0); }, DarwinErrno::kEEXIST },
        { "rename missing", [&] { return fs_snapshot_rename(fd, "zz", "c", 0); }, DarwinErrno::kENOENT },
        { "rename onto existing", [&] { return fs_snapshot_rename(fd, "a", "b", 0); }, DarwinErrno::kEEXIST },
        { "delete missing", [&] { return fs_snapshot_delete(fd, "zz", 0); }, DarwinErrno::kENOENT },
        { "revert missing", [&] { return fs_snapshot_revert(fd, "zz", 0); }, DarwinErrno::kENOENT },
        { "create empty name", [&] { return fs_snapshot_create(fd, "", 0); }, DarwinErrno::kEINVAL },
        { "create on a volume without snapshots", [&] { return fs_snapshot_create(plain, "a", 0); }, DarwinErrno::kENOTSUP },
        { "unknown descriptor", [&] { return fs_snapshot_create(9999, "a", 0); }, DarwinErrno::kEBADF },
        { "open a missing folder", [&] { return openVolumeRoot("/nowhere"); }, DarwinErrno::kENOENT },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared for each row so that a number left by the previous one cannot pass. The expected
        // values are Darwin's, which can differ from the host's: ENOTSUP is 45 there and 95 on
        // Linux.
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, static_cast<int>(c.expected));
    }
    AttrList caps;
    caps.volattr = ATTR_VOL_INFO | ATTR_VOL_CAPABILITIES;
    VolumeCapabilitiesBuffer buf {};
    ASSERT_EQ(fgetattrlist(fd, &caps, &buf, sizeof buf, 0), 0);
    // 4 bytes for the length itself plus 32 for the capabilities: four 32-bit words of flags and
    // four telling which flags are valid.
    EXPECT_EQ(buf.length, 36u);
    EXPECT_TRUE(buf.capabilities[VOL_CAPABILITIES_INTERFACES] & VOL_CAP_INT_SNAPSHOT);
    ASSERT_EQ(fgetattrlist(plain, &caps, &buf, sizeof buf, 0), 0);
    EXPECT_FALSE(buf.capabilities[VOL_CAPABILITIES_INTERFACES] & VOL_CAP_INT_SNAPSHOT);

    // Renames across volumes are refused as on a Mac; within one they work.
    write(mountOf(data) + "/f", "x");
    auto cross = files::renameItem(mountOf(data) + "/f", mountOf(scratch) + "/f");
    ASSERT_FALSE(cross);
    EXPECT_TRUE(isPosixError(cross.error(), DarwinErrno::kEXDEV));
    // This also shows that the refused rename left the source file where it was.
    EXPECT_TRUE(files::renameItem(mountOf(data) + "/f", mountOf(data) + "/g"));
    closeVolumeRoot(fd);
    closeVolumeRoot(plain);
}

TEST_F(Snapshots, FaultPlanFailsTheChosenCall)
{
    int fd = openVolumeRoot(mountOf(data));
    ASSERT_EQ(fs_snapshot_create(fd, "base", 0), 0);
    ASSERT_EQ(fs_snapshot_create(fd, "gone", 0), 0);
    AttrList names;
    names.commonattr = ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_NAME;
    AttrList caps;
    caps.volattr = ATTR_VOL_INFO | ATTR_VOL_CAPABILITIES;
    char buf[4096];
    struct Case {
        const char* op;
        DarwinErrno code;
        std::function<int()> call;
    };
    // Every call must fail under its fault and succeed when repeated. The rename row goes there
    // and back: a failed first rename returns -1 through ?: and skips the second, while a success
    // runs it, so "base" still exists for the revert row.
    const Case cases[] = {
        { kFaultSnapshotCreate, DarwinErrno::kEIO, [&] { return fs_snapshot_create(fd, "n", 0); } },
        { kFaultSnapshotRename, DarwinErrno::kEPERM,
            [&] { return fs_snapshot_rename(fd, "base", "moved", 0) ?: fs_snapshot_rename(fd, "moved", "base", 0); } },
        { kFaultSnapshotDelete, DarwinErrno::kEBUSY, [&] { return fs_snapshot_delete(fd, "gone", 0); } },
        { kFaultSnapshotRevert, DarwinErrno::kEPERM, [&] { return fs_snapshot_revert(fd, "base", 0); } },
        { kFaultSnapshotList, DarwinErrno::kEIO, [&] { return fs_snapshot_list(fd, &names, buf, sizeof buf, 0); } },
        { kFaultVolumeCapabilities, DarwinErrno::kENOTSUP, [&] { return fgetattrlist(fd, &caps, buf, sizeof buf, 0); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        ASSERT_TRUE(host->setFault(c.op, static_cast<int>(c.code), {}, 1));
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, static_cast<int>(c.code));
        EXPECT_NE(c.call(), -1) << "a fault with a count is used up";
    }
    // A fault limited to another volume leaves this one alone; "every call" stays until cleared.
    ASSERT_TRUE(host->setFault(kFaultSnapshotCreate, 5, uuidOf(scratch)));
    EXPECT_EQ(fs_snapshot_create(fd, "other", 0), 0);
    ASSERT_TRUE(host->setFault(kFaultSnapshotCreate, 5));
    EXPECT_EQ(fs_snapshot_create(fd, "x1", 0), -1);
    EXPECT_EQ(fs_snapshot_create(fd, "x2", 0), -1);
    ASSERT_TRUE(host->clearFaults());
    EXPECT_EQ(fs_snapshot_create(fd, "x3", 0), 0);
    closeVolumeRoot(fd);
}

TEST_F(Snapshots, ListingThreeHundredSnapshotsTakesSeveralBatchesEachOnce)
{
    int fd = openVolumeRoot(mountOf(data));
    ASSERT_GE(fd, 0);
    // The names alone come to 8890 bytes, 300 times 27 plus 790 digits, which is already more than
    // two 4096-byte buffers before the other attributes are added.
    std::set<std::string> made;
    for (int i = 0; i < 300; ++i) {
        std::string name = "com.tessaril.quiescor.test." + std::to_string(i);
        ASSERT_EQ(fs_snapshot_create(fd, name.c_str(), 0), 0);
        made.insert(name);
    }
    AttrList attrs;
    attrs.commonattr = ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_NAME | ATTR_CMN_CRTIME;
    // A second descriptor has its own cursor: reading it half-way must not disturb the first.
    int other = openVolumeRoot(mountOf(data));
    alignas(8) unsigned char buf[4096];
    ASSERT_GT(fs_snapshot_list(other, &attrs, buf, sizeof buf, 0), 0);

    // A multiset keeps repeats. The size check catches an entry returned twice, and the comparison
    // with the names made catches a missing one, even if both happen and the total is still 300.
    std::multiset<std::string> seen;
    int batches = 0;
    for (;;) {
        int n = fs_snapshot_list(fd, &attrs, buf, sizeof buf, 0);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        ++batches;
        for (const auto& e : parseSnapshotList(attrs, buf, sizeof buf, n)) {
            ASSERT_TRUE(e.name);
            ASSERT_TRUE(e.created);
            seen.insert(*e.name);
        }
    }
    EXPECT_GT(batches, 3);
    EXPECT_EQ(seen.size(), 300u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), made);
    // Once the end is reached, the cursor stays there: another read gives 0 again and does not
    // start over.
    EXPECT_EQ(fs_snapshot_list(fd, &attrs, buf, sizeof buf, 0), 0);
    // Closing clears the cursor: a new descriptor starts over.
    closeVolumeRoot(fd);
    fd = openVolumeRoot(mountOf(data));
    EXPECT_GT(fs_snapshot_list(fd, &attrs, buf, sizeof buf, 0), 0);
    closeVolumeRoot(fd);
    closeVolumeRoot(other);
}

} // namespace
} // namespace qsx::disk::testing
