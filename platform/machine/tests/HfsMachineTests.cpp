// HFS+ machines: the disk `machine create --hfs` makes (its partitions, the volume and what lies on
// it, the description the kernel boots from), refused sizes and a create over an existing machine, and
// an install that lays the build onto the volume in the image, read back offline.
#include "platform/core/Errors.h"
#include "platform/core/LogFormat.h"
#include "platform/core/PropertyList.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"
#include "platform/machine/Machine.h"
#include "platform/services/disk/DiskHost.h"
#include "platform/services/preferences/SystemConfiguration.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace qsx;
using namespace qsx::machine;

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr const char* kTasksAppMacPath = "/Applications/Tasks.app";

// Gives an empty string when the key is absent or holds something other than a string, so a
// comparison in a test fails with readable text and no null pointer is followed.
std::string debugDescription(const ErrorObject& e)
{
    const Value* d = find(e.userInfo, kDebugDescriptionErrorKey);
    return d && d->string() ? *d->string() : std::string();
}

// The volume of a machine's disk, opened offline as the kernel will find it: through the partition map.
struct OfflineVolume {
    // The volume is opened over the device, and members are destroyed in reverse order of
    // declaration, so the volume goes before the device beneath it. Keep this order.
    hfs::PartitionMap map;
    std::unique_ptr<hfs::BlockDevice> device;
    std::unique_ptr<hfs::Volume> volume;

    // Returns null on failure, so callers assert the pointer before using it. The checks inside
    // are EXPECT and not ASSERT because gtest's fatal assertions need a function that returns
    // void.
    static std::unique_ptr<OfflineVolume> open(const std::string& image)
    {
        auto v = std::make_unique<OfflineVolume>();
        auto disk = hfs::openImageFile(image, false);
        // What is streamed after a gtest check is evaluated only when the check fails, so error()
        // is not asked of a successful result.
        EXPECT_TRUE(disk.ok()) << errorObjectDescription(disk.error());
        if (!disk)
            return nullptr;
        auto map = hfs::readPartitionMap(**disk);
        EXPECT_TRUE(map.ok()) << errorObjectDescription(map.error());
        // Exactly two partitions are accepted, the EFI one and the boot volume. A disk with
        // further volumes gives null here without a failure of its own, which is why the test of
        // further volumes reads the map itself.
        if (!map || map->partitions.size() != 2)
            return nullptr;
        v->map = *map;
        // Opens the same image a second time, confined to the second partition's offset and size,
        // because the volume's structures are placed relative to the start of the partition and
        // not of the disk.
        auto device = hfs::openImageFile(image, false, map->partitions[1].offset, map->partitions[1].size);
        EXPECT_TRUE(device.ok()) << errorObjectDescription(device.error());
        if (!device)
            return nullptr;
        v->device = std::move(*device);
        auto volume = hfs::Volume::open(*v->device, false);
        EXPECT_TRUE(volume.ok()) << errorObjectDescription(volume.error());
        if (!volume)
            return nullptr;
        v->volume = std::move(*volume);
        return v;
    }

    // Reads from the start of the file and cuts the buffer to the count that came back. A file
    // longer than size comes back truncated without a failure, so callers pass a limit above what
    // they expect. A failed read records a failure and gives an empty string.
    std::string contents(hfs::CatalogNodeID id, std::size_t size)
    {
        std::string text(size, '\0');
        auto n = volume->read(id, 0, text.data(), size);
        EXPECT_TRUE(n.ok());
        text.resize(n ? *n : 0);
        return text;
    }
};

class HfsMachineTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so no test works with a
    // folder that was not made.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    // A failed create is recorded as a non-fatal failure and yields a default Layout, so the
    // calling test goes on until one of its own assertions stops it.
    Layout create(std::uint64_t size = kDefaultHfsSize)
    {
        CreateOptions options;
        options.hfs = true;
        options.hfsSize = size;
        auto made = createMachine(root, options);
        EXPECT_TRUE(made.ok()) << errorObjectDescription(made.error());
        return made ? *made : Layout {};
    }

    // Must be declared before root, whose initializer calls dir.path().
    qsx::testing::TempDir dir;
    // Only the parent folder exists at first. Tests of refused creates rely on that when they
    // check that root is absent, and the last component, "m", is the name the machine takes when
    // none is given.
    std::string root = dir.path() + "/m";
};

TEST_F(HfsMachineTest, CreateMakesThePartitionedDiskTheVolumeAndTheDescription)
{
    const Layout made = create();
    ASSERT_TRUE(made.hfs);

    // A sparse disk of the default size.
    struct stat st {};
    ASSERT_EQ(::stat(made.diskImage().c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kDefaultHfsSize);
    // st_blocks counts units of 512 bytes that are really allocated, while st_size is the apparent
    // length. A disk of 2 GiB must therefore occupy less than 64 MiB on the host.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 64 * kMiB);

    auto v = OfflineVolume::open(made.diskImage());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->map.scheme, hfs::PartitionScheme::GPT);
    const auto& efi = v->map.partitions[0];
    const auto& hfsPart = v->map.partitions[1];
    EXPECT_EQ(efi.type, hfs::kGptEfiSystemType);
    EXPECT_EQ(efi.size, 128 * kMiB); // a sixteenth of 2 GiB, under the 200 MiB cap
    EXPECT_EQ(hfsPart.type, hfs::kGptHfsPlusType);
    // Partition numbers count from 1 while the vector counts from 0, so slot 1 is partition 2. The
    // same number appears in the boot argument rd=disk0s2 checked below.
    EXPECT_EQ(hfsPart.index, 2u);
    // At least, not exactly: a gap between the two partitions is allowed, an overlap is not.
    EXPECT_GE(hfsPart.offset, efi.offset + efi.size);
    // The volume has the rest, up to the backup table at the end.
    EXPECT_GT(hfsPart.offset + hfsPart.size, kDefaultHfsSize - kMiB);
    EXPECT_TRUE(hfs::verify(*v->device).empty());
    EXPECT_EQ(v->volume->statistics().volumeName, "Macintosh HD");

    struct Expected {
        const char* path;
        // Compared whole, so a folder in place of a file, or a lost sticky bit as in 01777 for
        // /private/tmp, fails as surely as a wrong permission.
        mode_t mode; // with the type bits
        gid_t gid;
    };
    for (const Expected& e : std::vector<Expected> {
             { "/", S_IFDIR | 01775, 80 },
             { "/System/Library/LaunchDaemons", S_IFDIR | 0755, 0 },
             { "/Library/PrivilegedHelperTools", S_IFDIR | 0755, 0 },
             { "/Applications", S_IFDIR | 0775, 0 },
             { "/Users/Shared", S_IFDIR | 0777, 0 },
             { "/private/tmp", S_IFDIR | 01777, 0 },
             { "/private/var/root", S_IFDIR | 0750, 0 },
             { "/proc", S_IFDIR | 0555, 0 },
             { "/.qsx", S_IFDIR | 0755, 0 },
             { "/dev/null", S_IFREG | 0666, 0 },
             { "/dev/urandom", S_IFREG | 0666, 0 },
         }) {
        // The entries under /dev are expected as regular files on the volume, not as device nodes,
        // hence S_IFREG in their modes.
        auto a = v->volume->resolve(e.path);
        ASSERT_TRUE(a.ok()) << e.path;
        EXPECT_EQ(a->mode, e.mode) << e.path;
        EXPECT_EQ(a->uid, 0u) << e.path;
        EXPECT_EQ(a->gid, e.gid) << e.path;
    }
    for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>> {
             { "/var", "private/var" }, { "/tmp", "private/tmp" }, { "/etc", "private/etc" } }) {
        // resolve must hand back the link itself and not what it leads to, or the S_ISLNK check
        // would fail. The expected targets have no leading slash, so they lead to the right place
        // wherever the volume is mounted.
        auto a = v->volume->resolve(link);
        ASSERT_TRUE(a.ok()) << link;
        EXPECT_TRUE(S_ISLNK(a->mode)) << link;
        auto read = v->volume->readSymbolicLink(a->id);
        ASSERT_TRUE(read.ok()) << link;
        EXPECT_EQ(*read, target);
    }
    // The computer's name, the machine's own when none is given.
    {
        auto named = v->volume->resolve(prefs::kSystemConfigurationPreferencesPath);
        ASSERT_TRUE(named.ok());
        EXPECT_EQ(named->mode, S_IFREG | 0644u);
        // The limit of 4096 bytes has to stay above the size of the stored property list, since
        // contents would cut a longer one and it would no longer parse as written.
        auto stored = readPropertyList(v->contents(named->id, 4096));
        ASSERT_TRUE(stored.ok()) << errorObjectDescription(stored.error());
        EXPECT_EQ(*stored, Value(prefs::systemConfigurationNaming("m")));
    }
    // The libraries' folders the machine's namespace binds over have their mount points.
    if (fs::is_directory("/usr/lib") && !fs::is_symlink("/usr/lib")) {
        EXPECT_TRUE(v->volume->resolve("/usr/lib").ok());
    }

    // fs/ is nothing but the volume's mount point.
    EXPECT_TRUE(fs::is_directory(made.fs()));
    // The files checked above were read from the image, so an empty folder here shows that create
    // left none of them on the host side.
    EXPECT_TRUE(fs::is_empty(made.fs()));

    auto description = readPropertyListFile(made.description());
    ASSERT_TRUE(description.ok());
    const Value* layout = description->find("Layout");
    ASSERT_TRUE(layout && layout->string());
    EXPECT_EQ(*layout->string(), "HFS+");
    const Value* bootArgs = description->find("BootArgs");
    ASSERT_TRUE(bootArgs && bootArgs->string());
    // Names the second partition, the boot volume whose index was checked above. If the partition
    // order changes, this argument has to change with it.
    EXPECT_EQ(*bootArgs->string(), "rd=disk0s2");
    const Value* kexts = description->find("Kexts");
    ASSERT_TRUE(kexts && kexts->array());
    // The key is present from the start with an empty array. A successful install fills it, and
    // the tests of failed installs check that it is still empty.
    EXPECT_TRUE(kexts->array()->empty());
    const Value* disks = description->find("Disks");
    ASSERT_TRUE(disks && disks->array());
    ASSERT_EQ(disks->array()->size(), 1u);
    const Value& disk = disks->array()->front();
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>> {
             { "Image", made.diskImage() }, { "Interconnect", "SATA" }, { "Location", "Internal" },
             { "DevicePath", "/PCI0@0/SATA@1f,2/PRT0@0/@0" } }) {
        // Inside this loop v is a property list value and hides the opened volume of the same
        // name.
        const Value* v = disk.find(key);
        ASSERT_TRUE(v && v->string()) << key;
        EXPECT_EQ(*v->string(), value) << key;
    }
    const Value* removable = disk.find("Removable");
    // The type is checked first, so a missing key or a value of another type cannot pass for
    // false.
    ASSERT_TRUE(removable && removable->isBoolean());
    EXPECT_FALSE(removable->boolValue());

    // Only the root path is handed over, so what openMachine reports, the HFS+ layout included,
    // has to be recovered from what create left on disk.
    auto opened = openMachine(root);
    ASSERT_TRUE(opened.ok()) << errorObjectDescription(opened.error());
    EXPECT_TRUE(opened->hfs);
    EXPECT_EQ(opened->dataVolume(), opened->fs()); // one volume
    EXPECT_TRUE(fs::exists(opened->run() + "/clock"));
}

TEST_F(HfsMachineTest, ASmallDiskKeepsAnEfiPartitionOfOneMiB)
{
    // The smallest size that create accepts. It must still hold both partitions, since
    // OfflineVolume::open gives null for any other number of them.
    const Layout made = create(kMinimumHfsSize);
    auto v = OfflineVolume::open(made.diskImage());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->map.partitions[0].size, 2 * kMiB); // 32 MiB / 16
    EXPECT_TRUE(hfs::verify(*v->device).empty());
}

TEST_F(HfsMachineTest, SizesOutOfRangeAreRefusedBeforeAnythingIsMade)
{
    // Zero, the minimum less 512 and the maximum plus 512 lie outside the range. The minimum plus
    // one byte lies inside it, so that size has to be refused for its odd byte.
    for (std::uint64_t size : { std::uint64_t(0), kMinimumHfsSize - 512, kMinimumHfsSize + 1, kMaximumHfsSize + 512 }) {
        CreateOptions options;
        options.hfs = true;
        options.hfsSize = size;
        auto made = createMachine(root, options);
        ASSERT_FALSE(made.ok()) << size;
        EXPECT_TRUE(isPosixError(made.error(), DarwinErrno::kEINVAL)) << size << ": " << errorObjectDescription(made.error());
        // Besides showing that the refusal came first, an absent root is what the next size needs:
        // over a leftover machine, create would fail with EEXIST and not EINVAL.
        EXPECT_FALSE(fs::exists(root)) << size;
    }
}

TEST_F(HfsMachineTest, ASecondCreateOverItFailsAndLeavesTheDiskAlone)
{
    const Layout made = create(64 * kMiB);
    // The kind of the second machine makes no difference: a plain one is refused over an HFS+ one
    // too.
    for (bool hfs : { true, false }) {
        CreateOptions options;
        options.hfs = hfs;
        // Differs from the 64 MiB of the first create, so an image that was made anew or resized
        // would show in the file size checked below.
        options.hfsSize = 128 * kMiB;
        auto again = createMachine(root, options);
        ASSERT_FALSE(again.ok());
        EXPECT_TRUE(isPosixError(again.error(), DarwinErrno::kEEXIST)) << errorObjectDescription(again.error());
    }
    EXPECT_EQ(fs::file_size(made.diskImage()), 64 * kMiB);
    auto v = OfflineVolume::open(made.diskImage());
    ASSERT_TRUE(v);
    // The size alone would not reveal a disk formatted again and left empty, so a folder that
    // create laid is looked up as well.
    EXPECT_TRUE(v->volume->resolve("/System/Library/LaunchDaemons").ok());
}

TEST(HfsMachineSizeTest, SizesReadAsBytesMebibytesOrGibibytes)
{
    // The last text is the largest whole number of gibibytes that 64 bits can hold: 17179869183 is
    // 2^34 - 1, and one more, times 2^30, would be 2^64.
    for (const auto& [text, bytes] : std::vector<std::pair<std::string, std::uint64_t>> {
             { "2G", 2ull << 30 }, { "64M", 64ull << 20 }, { "33554432", 33554432 }, { "17179869183G", 17179869183ull << 30 } }) {
        auto parsed = parseDiskSize(text);
        ASSERT_TRUE(parsed.ok()) << text;
        EXPECT_EQ(*parsed, bytes) << text;
    }
    // The last two overflow in different places. 17179869184G has digits that fit but reaches 2^64
    // when multiplied, while 18446744073709551616 is already 2^64 before any suffix. The others
    // show that just one capital letter may follow the digits, with no blank, sign, fraction or
    // hexadecimal form.
    for (const char* text : { "", "G", "2g", "2GB", "2 G", "-1", "1.5G", "0x100", "17179869184G", "18446744073709551616" }) {
        auto parsed = parseDiskSize(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_TRUE(isPosixError(parsed.error(), DarwinErrno::kEINVAL)) << text;
    }
}

// Further volumes: partitions after the boot volume's, each of its size and formatted with its name,
// named in the description for the kernel and known to the disk world by the kernel's BSD names.
TEST_F(HfsMachineTest, FurtherVolumesArePartitionsAfterTheBootVolume)
{
    CreateOptions options;
    options.hfs = true;
    options.hfsSize = 256 * kMiB;
    // The second name contains a colon, which is allowed in a volume name although the option text
    // uses a colon to set off the size.
    options.hfsVolumes = { { "Lab Data", 16 * kMiB }, { "Scratch:2", 8 * kMiB } };
    auto made = createMachine(root, options);
    ASSERT_TRUE(made.ok()) << errorObjectDescription(made.error());

    auto disk = hfs::openImageFile(made->diskImage(), false);
    ASSERT_TRUE(disk.ok());
    auto map = hfs::readPartitionMap(**disk);
    ASSERT_TRUE(map.ok());
    ASSERT_EQ(map->partitions.size(), 4u);
    const auto& boot = map->partitions[1];
    EXPECT_GE(boot.size, kMinimumHfsBootVolumeSize);
    // The sizes add up to the disk less 1 MiB. With a sixteenth, 16 MiB, for the EFI partition and
    // 16 + 8 MiB for the further volumes, the boot volume is left with 255 - 16 - 24 = 215 MiB.
    EXPECT_EQ(boot.size + options.hfsVolumes[0].size + options.hfsVolumes[1].size + map->partitions[0].size,
        256 * kMiB - kMiB)
        << "the boot volume keeps the rest, but for the room of the partition map";
    for (std::size_t i = 0; i < options.hfsVolumes.size(); ++i) {
        // Slots 0 and 1 are the EFI partition and the boot volume, so further volume i is in slot
        // i + 2 and, counted from 1, is partition i + 3. The first one is thus disk0s3.
        const auto& p = map->partitions[i + 2];
        SCOPED_TRACE(options.hfsVolumes[i].name);
        EXPECT_EQ(p.index, i + 3);
        EXPECT_EQ(p.type, hfs::kGptHfsPlusType);
        EXPECT_EQ(p.size, options.hfsVolumes[i].size);
        // Compared with the slot before it, which is the boot volume for the first further volume,
        // so the partitions follow one another in the order given and do not overlap.
        EXPECT_GE(p.offset, map->partitions[i + 1].offset + map->partitions[i + 1].size);
        auto device = hfs::openImageFile(made->diskImage(), false, p.offset, p.size);
        ASSERT_TRUE(device.ok());
        EXPECT_TRUE(hfs::verify(**device).empty());
        auto volume = hfs::Volume::open(**device, false);
        ASSERT_TRUE(volume.ok());
        EXPECT_EQ((*volume)->statistics().volumeName, options.hfsVolumes[i].name);
    }

    auto description = readPropertyListFile(made->description());
    ASSERT_TRUE(description.ok());
    const Value* volumes = description->find("Volumes");
    ASSERT_TRUE(volumes && volumes->array());
    // Compared as one value, so an additional volume or another order fails too.
    EXPECT_EQ(*volumes, Value(Array { Value(Dictionary { { "BSDName", "disk0s3" }, { "Name", "Lab Data" } }),
                            Value(Dictionary { { "BSDName", "disk0s4" }, { "Name", "Scratch:2" } }) }));
    // No machine is running here, so the records found below rest on what create left under the
    // root.
    auto world = disk::DiskHost::open(made->root);
    ASSERT_TRUE(world.ok());
    auto w = (*world)->world();
    ASSERT_TRUE(w.ok());
    for (const auto& [bsd, name] : { std::pair { "disk0s3", "Lab Data" }, std::pair { "disk0s4", "Scratch:2" } }) {
        const disk::VolumeRecord* v = w->volumeByBSDName(bsd);
        ASSERT_NE(v, nullptr) << bsd;
        EXPECT_EQ(v->name, name);
        EXPECT_TRUE(v->servedByKernel());
        EXPECT_TRUE(v->internal);
    }
}

TEST_F(HfsMachineTest, FurtherVolumesThatDoNotFitAreRefusedBeforeAnythingIsMade)
{
    struct Case {
        const char* what;
        std::uint64_t disk;
        std::vector<HfsVolumeOption> volumes;
    };
    // Each case is meant to break one rule. The size 4096 below the minimum is still a whole
    // number of 4096-byte units, and 16 MiB + 512 is large enough but not such a multiple. On 64
    // MiB, a volume of 40 leaves about 64 - 1 - 4 - 40 = 19 MiB to boot from. A volume of 128 MiB
    // exceeds the disk itself, where an unsigned subtraction would wrap round to a huge remainder.
    const Case cases[] = {
        { "an empty name", 256 * kMiB, { { "", 16 * kMiB } } },
        { "a name with a slash", 256 * kMiB, { { "a/b", 16 * kMiB } } },
        { "the boot volume's name", 256 * kMiB, { { "Macintosh HD", 16 * kMiB } } },
        { "one name twice", 256 * kMiB, { { "Lab", 16 * kMiB }, { "Lab", 16 * kMiB } } },
        { "too small", 256 * kMiB, { { "Lab", kMinimumHfsVolumeSize - 4096 } } },
        { "not whole blocks", 256 * kMiB, { { "Lab", 16 * kMiB + 512 } } },
        { "too little left for the boot volume", 64 * kMiB, { { "Lab", 40 * kMiB } } },
        { "more than the disk", 64 * kMiB, { { "Lab", 128 * kMiB } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CreateOptions options;
        options.hfs = true;
        options.hfsSize = c.disk;
        options.hfsVolumes = c.volumes;
        auto made = createMachine(root, options);
        ASSERT_FALSE(made.ok());
        EXPECT_TRUE(isPosixError(made.error(), DarwinErrno::kEINVAL)) << errorObjectDescription(made.error());
        // Each case reuses the same root, so one that left something behind would turn the next
        // error into EEXIST.
        EXPECT_FALSE(fs::exists(root));
    }
}

TEST(HfsMachineSizeTest, VolumesReadAsANameAndASize)
{
    // The last colon divides the name from the size, so "a:b:1G" is the name "a:b" with 1 GiB.
    // Without a suffix the number is bytes: 4194304 is 4 MiB.
    for (const auto& [text, name, bytes] : std::vector<std::tuple<std::string, std::string, std::uint64_t>> {
             { "Lab Data:256M", "Lab Data", 256ull << 20 }, { "a:b:1G", "a:b", 1ull << 30 }, { "x:4194304", "x", 4194304 } }) {
        auto parsed = parseVolumeOption(text);
        ASSERT_TRUE(parsed.ok()) << text;
        EXPECT_EQ(parsed->name, name) << text;
        EXPECT_EQ(parsed->size, bytes) << text;
    }
    // Refused are a text without a colon, an empty name, an empty size, and sizes that
    // parseDiskSize would refuse as well.
    for (const char* text : { "", "Lab", ":16M", "Lab:", "Lab:16MB", "Lab:-1" }) {
        auto parsed = parseVolumeOption(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_TRUE(isPosixError(parsed.error(), DarwinErrno::kEINVAL)) << text;
    }
}

// Installing mounts the image's volume, which needs root and the FUSE device.
class HfsMachineInstallTest : public HfsMachineTest {
protected:
    // Makes a machine and a build tree with a manifest for it. The programs, the job and the
    // bundle's files get modes of 0700 or 0600, unlike the 0755 and 0644 expected after the
    // install, so the modes read back from the volume show that the install set them and did not
    // copy them.
    void SetUp() override
    {
        HfsMachineTest::SetUp();
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "mounting a volume needs root and /dev/fuse";
        machine = create(64 * kMiB);
        options.buildTree = dir.path() + "/build";
        std::string manifest;
        for (const auto& row : rows) {
            manifest += row.line + "\n";
            // Rows with an empty built get no file here. The bundle, the kext and the step are
            // written further down, and the optional tool is left missing on purpose.
            if (!row.built.empty())
                write(options.buildTree + "/" + row.built, "program " + row.macPath, 0700);
        }
        // A launchd job is a file of the source tree, named by its absolute path.
        const std::string job = dir.path() + "/source/com.example.job.plist";
        // The columns, separated by tabs, are the kind, the source, the path on the volume, the
        // owner and group, the mode and the flags, with "-" where a kind has no use for one.
        manifest += "file\t" + job + "\t/Library/LaunchDaemons/com.example.job.plist\t0:0\t0644\t-\n";
        write(job, "<plist/>", 0600);
        write(options.buildTree + "/" + kInstallManifestFolder + "/part.manifest", manifest, 0644);
        // The bundle's row gives no mode. The test expects 0755 for the file that is executable in
        // the build and 0644 for the one that is not.
        write(options.buildTree + "/apps/Tasks.app/Contents/MacOS/Tasks", "tasks", 0700);
        write(options.buildTree + "/apps/Tasks.app/Contents/Info.plist", "<plist/>", 0600);
        for (const auto& kext : kexts)
            write(options.buildTree + "/" + kext + "/Contents/Info.plist", "<plist/>", 0644);
        // Each step leaves its mark where it was pointed, and what it was pointed at.
        for (const auto& step : steps)
            write(options.buildTree + "/" + step,
                std::string("#!/bin/sh\nprintf '%s' \"$1\" > \"$1/") + fs::path(step).filename().string() + ".ran\"\n", 0755);
    }

    // The build's own manifest: programs for every machine, one optional program the build did not
    // make, a program for HFS+ machines only, a bundle, a kext and a volume step.
    struct Row {
        // The manifest line as SetUp writes it, without the newline.
        std::string line;
        // Path below the build tree of the program SetUp writes. When it is empty, no program is
        // written and the landing test adds no expectation for the row.
        std::string built;
        // Also part of the program's contents, so a program laid at another's path would be
        // noticed when the text is read back.
        std::string macPath;
        // Marks a program that hfsParts lists among those whose absence must stop an install.
        bool hfsOnly = false;
    };
    // Keeps the manifest line and the fields the tests compare in step. The flags "hfs" end the
    // line and also set hfsOnly, while the default "-" leaves it false.
    static Row program(const std::string& built, const std::string& macPath, const std::string& flags = "-")
    {
        return { "program\t" + built + "\t" + macPath + "\t0:0\t0755\t" + flags, built, macPath, flags == "hfs" };
    }
    // The first row has to stay a required program laid as a plain file: tests take rows.front()
    // as the sign that something was laid, and one removes its built file to make an install fail.
    const std::vector<Row> rows = {
        program("tools/shutdown", "/sbin/shutdown"),
        program("daemons/daemon", "/Library/PrivilegedHelperTools/com.example.daemon"),
        program("hfs/tool", "/Library/Application Support/Example/tool", "hfs"),
        { "bundle\tapps/Tasks.app\t" + std::string(kTasksAppMacPath) + "\t0:0\t-\toptional", {}, {} },
        { "kext\tkexts/Driver.kext\t-\t0:0\t-\t-", {}, {} },
        { "volume-step\tsteps/data-install\t-\t0:0\t-\t-", {}, {} },
        { "program\tnot-built/tool\t/usr/local/bin/tool\t0:0\t0755\toptional", {}, {} },
    };
    // The kexts and steps are named twice, in their manifest rows and in these lists from which
    // SetUp makes the files. A new one has to go into both.
    const std::vector<std::string> kexts = { "kexts/Driver.kext" };
    const std::vector<std::string> steps = { "steps/data-install" };
    // What must be built for an HFS+ machine: its programs, kexts and steps.
    std::vector<std::string> hfsParts() const
    {
        std::vector<std::string> parts;
        for (const auto& row : rows)
            if (row.hfsOnly)
                parts.push_back(row.built);
        // With the rows above the result is hfs/tool, kexts/Driver.kext and steps/data-install,
        // the three parts that the test of missing parts counts.
        parts.insert(parts.end(), kexts.begin(), kexts.end());
        parts.insert(parts.end(), steps.begin(), steps.end());
        return parts;
    }

    static void write(const std::string& path, const std::string& text, mode_t mode)
    {
        fs::create_directories(fs::path(path).parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on its way
        // to the file before the mode is set. The separate chmod is needed because a file made by
        // a stream gets its mode from the umask and is not executable.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }

    Layout machine;
    InstallOptions options;
};

TEST_F(HfsMachineInstallTest, TheBuildLandsOnTheVolumeInTheImage)
{
    auto installed = installMachine(machine, options);
    ASSERT_TRUE(installed.ok()) << errorObjectDescription(installed.error());

    // Opened only after the install has returned, so the image is read without the mount.
    auto v = OfflineVolume::open(machine.diskImage());
    ASSERT_TRUE(v);
    EXPECT_TRUE(hfs::verify(*v->device).empty());
    struct Expected {
        std::string macPath;
        mode_t mode;
        std::string text;
    };
    // The manifest's job and the bundle's files are listed by hand. The loop below adds the
    // programs, the HFS+ one included.
    std::vector<Expected> expected {
        { "/Library/LaunchDaemons/com.example.job.plist", 0644, "<plist/>" },
        { std::string(kTasksAppMacPath) + "/Contents/MacOS/Tasks", 0755, "tasks" },
        { std::string(kTasksAppMacPath) + "/Contents/Info.plist", 0644, "<plist/>" },
    };
    for (const auto& row : rows)
        if (!row.built.empty())
            expected.push_back({ row.macPath, 0755, "program " + row.macPath });
    for (const auto& e : expected) {
        auto a = v->volume->resolve(e.macPath);
        ASSERT_TRUE(a.ok()) << e.macPath;
        EXPECT_EQ(a->mode, S_IFREG | e.mode) << e.macPath;
        EXPECT_EQ(a->uid, 0u) << e.macPath;
        EXPECT_EQ(a->gid, 0u) << e.macPath; // the group of the folder it was made in
        EXPECT_EQ(v->contents(a->id, 4096), e.text) << e.macPath;
    }
    // Nothing half-installed is left beside the bundle.
    auto applications = v->volume->resolve("/Applications");
    ASSERT_TRUE(applications.ok());
    auto listed = v->volume->list(applications->id);
    ASSERT_TRUE(listed.ok());
    // Exactly one entry, so a temporary copy or a renamed older bundle in the folder would be
    // noticed.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, fs::path(kTasksAppMacPath).filename().string());

    // The steps ran on the mounted volume, after the files were laid.
    EXPECT_FALSE(v->volume->resolve("/usr/local/bin/tool").ok());
    for (const auto& step : steps) {
        // The script writes its first argument into a file named after itself inside the folder
        // that argument names. steps/data-install therefore leaves /data-install.ran at the top of
        // the volume.
        auto ran = v->volume->resolve("/" + fs::path(step).filename().string() + ".ran");
        ASSERT_TRUE(ran.ok()) << step;
        // The text is the host path of the mount point, yet the file was found in the image, so
        // the volume was mounted there when the step ran.
        EXPECT_EQ(v->contents(ran->id, 4096), machine.fs()) << step;
    }

    // The mount ended with the install, and nothing went to the host's folder beneath it.
    EXPECT_TRUE(fs::is_empty(machine.fs()));
    auto description = readPropertyListFile(machine.description());
    ASSERT_TRUE(description.ok());
    // Present only once an install has succeeded; the test of a failing step checks that it is
    // absent.
    EXPECT_TRUE(description->find("BuildTree"));
    // The kernel loads the build's own kexts, by their host paths.
    const Value* kexts = description->find("Kexts");
    ASSERT_TRUE(kexts && kexts->array());
    std::vector<std::string> named;
    for (const Value& k : *kexts->array())
        named.push_back(k.string() ? *k.string() : "?");
    std::vector<std::string> built;
    // Qualified because the local kexts, the value from the description, hides the fixture's
    // member.
    for (const auto& kext : HfsMachineInstallTest::kexts)
        built.push_back(fs::weakly_canonical(options.buildTree + "/" + kext).string());
    EXPECT_EQ(named, built);
}

// A machine without its driver or its data file would boot unprotected, one without its tools could
// not be administered: nothing is laid then.
TEST_F(HfsMachineInstallTest, AKextStepOrToolTheBuildLacksFailsTheInstallBeforeAnythingIsLaid)
{
    const std::vector<std::string> parts = hfsParts();
    // Guards the loop below, which would pass without testing anything if the list were empty.
    ASSERT_EQ(parts.size(), 3u);
    for (const auto& part : parts) {
        const std::string path = options.buildTree + "/" + part;
        const std::string aside = path + ".aside";
        fs::rename(path, aside);
        auto installed = installMachine(machine, options);
        // Put back before the first assertion, so that each round lacks just one part.
        fs::rename(aside, path);
        ASSERT_FALSE(installed.ok()) << part;
        EXPECT_TRUE(isPosixError(installed.error(), DarwinErrno::kENOENT)) << errorObjectDescription(installed.error());
        EXPECT_EQ(debugDescription(installed.error()), "not built: " + path);
        auto v = OfflineVolume::open(machine.diskImage());
        ASSERT_TRUE(v);
        // The first program is built and stands first in the manifest, so its absence shows that
        // the missing part was found before any laying began.
        EXPECT_FALSE(v->volume->resolve(rows.front().macPath).ok()) << part;
        auto description = readPropertyListFile(machine.description());
        ASSERT_TRUE(description.ok());
        const Value* kexts = description->find("Kexts");
        ASSERT_TRUE(kexts && kexts->array());
        EXPECT_TRUE(kexts->array()->empty()) << part;
    }
}

TEST_F(HfsMachineInstallTest, AStepThatFailsFailsTheInstallWithItsStatus)
{
    const std::string step = options.buildTree + "/" + steps.front();
    // Replaces the script with one that fails, and its exit status has to come back in the error's
    // text.
    write(step, "#!/bin/sh\nexit 3\n", 0755);
    auto installed = installMachine(machine, options);
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(isPosixError(installed.error(), DarwinErrno::kEIO)) << errorObjectDescription(installed.error());
    EXPECT_EQ(debugDescription(installed.error()), step + " " + machine.fs() + " ended with status 3");
    auto description = readPropertyListFile(machine.description());
    ASSERT_TRUE(description.ok());
    // The description still lacks the build tree and its kexts, so a failed step does not leave it
    // naming an install. What was already laid on the volume is not checked here.
    EXPECT_FALSE(description->find("BuildTree"));
    const Value* kexts = description->find("Kexts");
    ASSERT_TRUE(kexts && kexts->array());
    EXPECT_TRUE(kexts->array()->empty());
}

TEST_F(HfsMachineInstallTest, AFailureInsideComesBackWithItsNumberAndText)
{
    // This program is neither optional nor for HFS+ machines only, so it is not among the parts
    // the earlier test takes away.
    fs::remove(options.buildTree + "/" + rows.front().built);
    auto installed = installMachine(machine, options);
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(isPosixError(installed.error(), DarwinErrno::kENOENT)) << errorObjectDescription(installed.error());
    // Only the start of the message, up to the build tree's path, is required, unlike the exact
    // text compared for the other missing parts.
    EXPECT_NE(debugDescription(installed.error()).find(std::string("not built: ") + options.buildTree), std::string::npos)
        << debugDescription(installed.error());
    auto v = OfflineVolume::open(machine.diskImage());
    ASSERT_TRUE(v);
    // A failed install must still leave a consistent volume in the image, whatever it had done
    // before.
    EXPECT_TRUE(hfs::verify(*v->device).empty());
}

// The volume is mounted by the running machine's kernel: a second writer would corrupt it.
TEST_F(HfsMachineInstallTest, ARunningMachineIsNotInstalledInto)
{
    // Created if absent, because the machine has never run.
    const int fd = ::open(machine.pidFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to the open file description and not to the process, so another open of
    // the file within this same process meets it as a running machine's lock.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0); // as platformd holds it
    // Has to come before the close below, which releases the lock.
    auto installed = installMachine(machine, options);
    ::close(fd);
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(isPosixError(installed.error(), DarwinErrno::kEBUSY)) << errorObjectDescription(installed.error());
    auto v = OfflineVolume::open(machine.diskImage());
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->volume->resolve(rows.front().macPath).ok());
}

} // namespace
