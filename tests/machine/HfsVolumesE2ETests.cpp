// What an HFS+ machine keeps beside its boot volume, on one booted machine: the host folder under
// /var/run, where launchd binds a job's Unix socket that any user may reach and which a restart empties;
// a second internal volume, mounted by the kernel at /Volumes/<name>, known to DiskArbitration and the
// mount table by its partition's BSD name, whose files stay across a restart; and disk images attached
// by hdiutil, which the disk world lists while they are attached (hidden with -nobrowse).
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/machine/Machine.h"
#include "tests/E2EHfsMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qsx::test {
namespace {

constexpr const char* kSocketJob = "com.qsx.test.varrun-socket";
// Where the product's helper daemon has launchd bind its socket.
constexpr const char* kSocketPath = "/var/run/com.tessaril.quiescorhelperd.socket";

constexpr const char* kSecondVolume = "Lab Data";

// Everything attached: "/dev/disk3\t\t/Volumes/lab1\n" gives "disk3".
std::string attachedDisk(const std::string& output)
{
    if (output.rfind("/dev/", 0) != 0)
        return {};
    return output.substr(5, output.find('\t') == std::string::npos ? 0 : output.find('\t') - 5);
}

class HfsVolumesE2E : public HfsMachineTest {
protected:
    HfsVolumesE2E() : HfsMachineTest("HfsVolumesE2E") { }

    // A daemon whose socket launchd binds under /var/run and that answers each connection with its pid,
    // laid on the volume before the first boot.
    void addSocketJob()
    {
        const Dictionary job { { "Label", kSocketJob },
            { "ProgramArguments", Array { Value(std::string(QSX_TEST_DAEMON)), Value("socket"), Value("Listeners") } },
            { "Sockets", Dictionary { { "Listeners", Dictionary { { "SockPathName", kSocketPath } } } } } };
        auto bytes = writePropertyList(Value(job), PropertyListFormat::Xml);
        ASSERT_TRUE(bytes.ok());
        auto laid = machine::onMachineVolume(layout, [&]() -> Result<void> {
            return writeFileAtomically(layout.host(std::string("/Library/LaunchDaemons/") + kSocketJob + ".plist"),
                std::span<const std::uint8_t>(*bytes), 0644);
        });
        ASSERT_TRUE(laid.ok()) << errorObjectDescription(laid.error());
    }
};

TEST_F(HfsVolumesE2E, VarRunASecondVolumeAndAttachedImagesAcrossARestart)
{
    {
        char made[] = "/tmp/qsx-XXXXXX";
        ASSERT_NE(::mkdtemp(made), nullptr);
        base = made;
        machine::CreateOptions options;
        options.hfs = true;
        options.hfsSize = 256ull << 20;
        options.hfsVolumes = { { kSecondVolume, 16ull << 20 } };
        auto created = machine::createMachine(base + "/m", options);
        ASSERT_TRUE(created.ok()) << errorObjectDescription(created.error());
        layout = *created;
    }
    ASSERT_NO_FATAL_FAILURE(addSocketJob());
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);

    // launchd bound the socket before the job ran; another user connects and the job is started.
    auto asked = exec({ QSX_SOCKET_ASK, kSocketPath }, "bob");
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out.rfind("served by ", 0), 0u) << asked.out;
    EXPECT_EQ(shell("bob", std::string("test -S ") + kSocketPath + " && test -S /private" + kSocketPath).status, 0);
    ASSERT_EQ(shell("root", "echo left > /var/run/left-over && test -f /var/run/left-over").status, 0);

    // The second volume: the partition after the boot volume's, its own file system at /Volumes/<name>,
    // named by DiskArbitration as the kernel names its partition, browsable in the mount table.
    const std::string second = std::string("/Volumes/") + kSecondVolume;
    EXPECT_EQ(exec({ QSX_DISK_PROBE, "describe", "disk0s2", "disk0s3" }).out,
        "disk0s2 name=Macintosh HD path=/ internal=1 whole=0\n"
        "disk0s3 name="
            + std::string(kSecondVolume) + " path=" + second + " internal=1 whole=0\n");
    auto mounts = exec({ QSX_DISK_PROBE, "mounts" });
    EXPECT_EQ(mounts.out, "/ browsable=1\n" + second + " browsable=1\n");
    auto wrote = shell("root",
        "echo kept > " + shellQuoted(second + "/kept") + " && test \"$(stat -c %d /)\" != \"$(stat -c %d "
            + shellQuoted(second) + ")\"");
    EXPECT_EQ(wrote.status, 0) << "the second volume is a file system of its own";

    // Disk images: listed while attached, hidden with -nobrowse, gone once detached.
    ASSERT_EQ(shell("root",
                  std::string(QSX_HDIUTIL) + " create -quiet -size 4m -fs HFS+ -volName lab1 /Users/Shared/lab1.dmg")
                  .status,
        0);
    struct Case {
        const char* flags;
        int browsable;
    };
    for (const Case& c : { Case { "", 1 }, Case { " -nobrowse", 0 } }) {
        SCOPED_TRACE(c.flags);
        const auto attached = shell("root", std::string(QSX_HDIUTIL) + " attach" + c.flags + " /Users/Shared/lab1.dmg");
        ASSERT_EQ(attached.status, 0) << attached.out;
        const std::string disk = attachedDisk(attached.out);
        ASSERT_FALSE(disk.empty()) << attached.out;
        EXPECT_EQ(exec({ QSX_DISK_PROBE, "describe", disk }).out,
            disk + " name=lab1 path=/Volumes/lab1 internal=0 whole=1\n");
        EXPECT_EQ(exec({ QSX_DISK_PROBE, "mounts" }).out,
            mounts.out + "/Volumes/lab1 browsable=" + std::to_string(c.browsable) + "\n");
        if (c.browsable) {
            ASSERT_EQ(shell("root", std::string(QSX_HDIUTIL) + " detach -quiet " + disk).status, 0);
            EXPECT_EQ(exec({ QSX_DISK_PROBE, "describe", disk }).out, disk + " unknown\n");
            EXPECT_EQ(exec({ QSX_DISK_PROBE, "mounts" }).out, mounts.out);
        }
    }

    // The hidden image stays attached into the restart, which detaches it.
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(shell("root", "test ! -e /var/run/left-over").status, 0) << "a restart empties /var/run";
    EXPECT_EQ(shell("bob", "cat " + shellQuoted(second + "/kept")).out, "kept\n");
    EXPECT_EQ(exec({ QSX_DISK_PROBE, "mounts" }).out, mounts.out) << "the restart detached the image";
    asked = exec({ QSX_SOCKET_ASK, kSocketPath }, "bob");
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out.rfind("served by ", 0), 0u) << asked.out;
    shutdown();

    // Nothing of /var/run reached the boot volume; what was written to the second one is on its partition.
    auto disk = hfs::openImageFile(layout.diskImage(), false);
    ASSERT_TRUE(disk.ok());
    auto map = hfs::readPartitionMap(**disk);
    ASSERT_TRUE(map.ok());
    ASSERT_EQ(map->partitions.size(), 3u);
    std::vector<Listing> listings;
    for (std::size_t i : { 1u, 2u }) {
        auto device = hfs::openImageFile(layout.diskImage(), false, map->partitions[i].offset, map->partitions[i].size);
        ASSERT_TRUE(device.ok());
        EXPECT_EQ(hfs::verify(**device), std::vector<std::string> {});
        auto volume = hfs::Volume::open(**device, false);
        ASSERT_TRUE(volume.ok());
        listings.emplace_back();
        ASSERT_NO_FATAL_FAILURE(listFolder(**volume, hfs::kRootFolderID, "", listings.back()));
    }
    EXPECT_FALSE(listings[0].count("/private/var/run/left-over"));
    EXPECT_FALSE(listings[0].count(std::string("/private") + kSocketPath));
    EXPECT_FALSE(listings[0].count("/Volumes/lab1")) << "the mount point goes with the image";
    ASSERT_TRUE(listings[1].count("/kept"));
    EXPECT_NE(
        listings[1].at("/kept").find(" 5 " + std::to_string(std::hash<std::string> {}("kept\n"))), std::string::npos);
}

} // namespace
} // namespace qsx::test
