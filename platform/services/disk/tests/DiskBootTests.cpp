// Boot and restart of the disk world: reverts only at boot, their old trees removed after it, and a
// boot that goes on past a volume that cannot mount.
#include "platform/services/disk/Snapshots.h"
#include "platform/testing/TestSupport.h"
#include "DiskFixture.h"

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qsx::disk::testing {
namespace {

class DiskBoot : public DiskFixture {
protected:
    std::size_t discardedCount()
    {
        std::size_t n = 0;
        if (DIR* d = ::opendir((machine + "/state/disk/discarded").c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    ++n;
            ::closedir(d);
        }
        return n;
    }
    std::uint64_t armedOf(const std::string& bsd)
    {
        auto w = host->world();
        return w->volumeByBSDName(bsd)->armedSnapshot;
    }
};

// An armed revert waits for the boot: unmounting and mounting again while the machine runs (as any
// process could ask) leaves the volume and the revert as they were. The boot applies it, and the old
// tree leaves afterwards, as does one a crash left behind.
TEST_F(DiskBoot, ArmedRevertIsAppliedAtBootOnlyAndTheOldTreeIsRemovedAfterIt)
{
    const std::string root = mountOf(scratch);
    write(root + "/kept", "k");
    int fd = openVolumeRoot(root);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs_snapshot_create(fd, "base", 0), 0);
    ASSERT_EQ(fs_snapshot_revert(fd, "base", 0), 0);
    ASSERT_EQ(closeVolumeRoot(fd), 0);
    write(root + "/written", "w");

    ASSERT_TRUE(host->unmountVolume(scratch, false));
    ASSERT_TRUE(host->mountVolume(scratch, std::nullopt, {}));
    EXPECT_TRUE(exists(mountOf(scratch) + "/written"));
    EXPECT_NE(armedOf(scratch), 0u);

    // A tree discarded by a run that was cut off before removing it.
    const std::string leftover = machine + "/state/disk/discarded/cut-off";
    std::filesystem::create_directories(leftover + "/deep");
    std::ofstream(leftover + "/deep/file") << "x";
    ASSERT_TRUE(tree::exists(leftover + "/deep/file"));

    restart();
    EXPECT_FALSE(exists(mountOf(scratch) + "/written"));
    EXPECT_TRUE(exists(mountOf(scratch) + "/kept"));
    EXPECT_EQ(armedOf(scratch), 0u);
    EXPECT_TRUE(qsx::testing::waitUntil([&] { return discardedCount() == 0; }));
    EXPECT_FALSE(tree::exists(leftover));
    EXPECT_FALSE(tree::exists(machine + "/volumes/" + uuidOf(scratch) + ".revert-old"));
}

// One volume that cannot mount is left unmounted and the others mount; the System and Data volumes
// are the machine itself, and their failure still fails the boot.
TEST_F(DiskBoot, VolumeThatCannotMountDoesNotStopTheBoot)
{
    auto broken = host->addVolume(NewVolume { container, "Broken", {}, {}, std::nullopt, false });
    ASSERT_TRUE(broken);
    ASSERT_TRUE(host->unmountAll());
    ASSERT_TRUE(tree::remove(machine + "/volumes/" + uuidOf(*broken)));
    ASSERT_TRUE(host->bootVolumes());
    EXPECT_EQ(mountOf(*broken), "");
    EXPECT_EQ(mountOf(data), "/System/Volumes/Data");
    EXPECT_EQ(mountOf(scratch), "/Volumes/Scratch");

    ASSERT_TRUE(host->unmountAll());
    ASSERT_EQ(::rename((machine + "/volumes/" + uuidOf(data)).c_str(), (machine + "/away").c_str()), 0);
    EXPECT_FALSE(host->bootVolumes());
    EXPECT_EQ(mountOf(scratch), "/Volumes/Scratch");
    ASSERT_EQ(::rename((machine + "/away").c_str(), (machine + "/volumes/" + uuidOf(data)).c_str()), 0);
    ASSERT_TRUE(host->bootVolumes());
    EXPECT_EQ(mountOf(data), "/System/Volumes/Data");
}

// A volume's automatic place is never in another volume's tree, however empty that volume is:
// mounted there, it would leave with the other volume at its unmount.
TEST_F(DiskBoot, AutomaticMountPointIsNeverInsideAnotherVolume)
{
    // An empty volume of the same name at /Volumes/Twin, and one whose root is /Volumes itself.
    auto first = host->addVolume(NewVolume { container, "Twin", {}, {}, std::nullopt, true });
    ASSERT_TRUE(first);
    auto second = host->addVolume(NewVolume { container, "Twin", {}, {}, std::nullopt, true });
    ASSERT_TRUE(second);
    EXPECT_EQ(mountOf(*first), "/Volumes/Twin");
    EXPECT_EQ(mountOf(*second), "/Volumes/Twin 1");

    ASSERT_TRUE(host->unmountVolume(*second, false));
    ASSERT_TRUE(host->unmountVolume(*first, false));
    ASSERT_TRUE(host->unmountVolume(scratch, false));
    auto shell = host->addVolume(NewVolume { container, "Shell", {}, {}, std::nullopt, false });
    ASSERT_TRUE(shell);
    ASSERT_TRUE(host->mountVolume(*shell, std::string("/Volumes"), {}));
    auto refused = host->mountVolume(*first, std::nullopt, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isPosixError(refused.error(), DarwinErrno::kEBUSY)) << refused.error().localizedDescription();
    EXPECT_EQ(mountOf(*first), "");
    EXPECT_TRUE(tree::exists(machine + "/volumes/" + uuidOf(*first)));
}

} // namespace
} // namespace qsx::disk::testing
