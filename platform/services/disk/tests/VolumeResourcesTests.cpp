// The resource values of a volume's mount point as the administration application's volume list reads
// them, and how a planned resource fault is reported.
#include "platform/services/disk/VolumeResources.h"
#include "DiskFixture.h"

namespace qsx::disk::testing {
namespace {

class VolumeResources : public DiskFixture { };

TEST_F(VolumeResources, ValuesFollowTheVolumeRecord)
{
    auto old = host->addVolume(NewVolume { container, "Old Disk", {}, {}, std::nullopt, true, true, false });
    ASSERT_TRUE(old) << old.error().localizedDescription();
    auto external = host->createContainer(false);
    ASSERT_TRUE(external);
    auto stick = host->addVolume(NewVolume { *external, "Stick", {}, {}, std::nullopt, true, false, false, true });
    ASSERT_TRUE(stick) << stick.error().localizedDescription();
    auto usb = host->addVolume(NewVolume { *external, "Archive", {}, {}, std::nullopt, true, false, true, false });
    ASSERT_TRUE(usb) << usb.error().localizedDescription();

    struct Case {
        std::string path;
        std::string name;
        std::string format;
        bool readOnly;
        VolumeIcon icon;
    };
    const std::vector<Case> cases {
        { "/", "Macintosh HD", "APFS", true, VolumeIcon::InternalDisk },
        { "/System/Volumes/Data", "Macintosh HD - Data", "APFS", false, VolumeIcon::InternalDisk },
        { "/Volumes/Scratch", "Scratch", "APFS", false, VolumeIcon::InternalDisk },
        { "/Volumes/Old Disk", "Old Disk", "Other format (no snapshots)", false, VolumeIcon::InternalDisk },
        { "/Volumes/Stick", "Stick", "Other format (no snapshots)", false, VolumeIcon::RemovableDisk },
        { "/Volumes/Archive", "Archive", "APFS", false, VolumeIcon::ExternalDisk },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto values = volumeValues(c.path);
        ASSERT_TRUE(values) << values.error().localizedDescription();
        EXPECT_EQ(values->name, c.name);
        EXPECT_EQ(values->mountPoint, c.path);
        EXPECT_EQ(values->localizedFormat, c.format);
        EXPECT_EQ(values->readOnly, c.readOnly);
        EXPECT_EQ(values->icon, c.icon);
        EXPECT_TRUE(values->browsable);
    }

    // A read-only remount is seen at the next read: nothing is cached.
    ASSERT_TRUE(host->unmountVolume(scratch, false));
    ASSERT_TRUE(host->mountVolume(scratch, std::string("/Volumes/Scratch"), { "rdonly", "nobrowse" }));
    auto remounted = volumeValues("/Volumes/Scratch");
    ASSERT_TRUE(remounted);
    EXPECT_TRUE(remounted->readOnly);
    EXPECT_FALSE(remounted->browsable);
}

// A reader that may not read the volume gets Cocoa 257, the code a caller can tell apart and keep
// quiet about; every other planned errno stays the generic read error over it.
TEST_F(VolumeResources, PlannedFaultsKeepTheirErrnoAndDeniedReadsAre257)
{
    struct Case {
        DarwinErrno planned;
        CocoaError reported;
    };
    for (const Case& c : { Case { DarwinErrno::kEPERM, CocoaError::FileReadNoPermission },
             Case { DarwinErrno::kEACCES, CocoaError::FileReadNoPermission }, Case { DarwinErrno::kEIO, CocoaError::FileReadUnknown } }) {
        SCOPED_TRACE(static_cast<int>(c.planned));
        ASSERT_TRUE(host->setFault(kFaultVolumeResources, static_cast<int>(c.planned), uuidOf(scratch), 1));
        auto failed = volumeValues("/Volumes/Scratch");
        ASSERT_FALSE(failed);
        EXPECT_TRUE(isError(failed.error(), kCocoaErrorDomain, static_cast<std::int64_t>(c.reported)));
        ASSERT_TRUE(failed.error().underlying());
        EXPECT_TRUE(isPosixError(*failed.error().underlying(), c.planned));
        EXPECT_TRUE(volumeValues("/Volumes/Scratch")) << "the fault was planned for one call";
    }
}

} // namespace
} // namespace qsx::disk::testing
