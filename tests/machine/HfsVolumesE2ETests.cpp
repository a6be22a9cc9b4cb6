// What an HFS+ machine keeps beside its boot volume, on one booted machine: the host folder under
// /var/run, where launchd binds a job's Unix socket that any user may reach and which a restart empties;
// and disk images attached by hdiutil, which the disk world lists while they are attached (hidden with
// -nobrowse).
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

// What hdiutil attach printed: "/dev/disk3\t\t/Volumes/lab1\n" gives "disk3".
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

TEST_F(HfsVolumesE2E, VarRunAndAttachedImagesAcrossARestart)
{
    ASSERT_NO_FATAL_FAILURE(createHfsMachine(256ull << 20));
    ASSERT_NO_FATAL_FAILURE(addSocketJob());
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);

    // launchd bound the socket before the job ran; another user connects and the job is started.
    auto asked = exec({ QSX_SOCKET_ASK, kSocketPath }, "bob");
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out.rfind("served by ", 0), 0u) << asked.out;
    EXPECT_EQ(shell("bob", std::string("test -S ") + kSocketPath + " && test -S /private" + kSocketPath).status, 0);
    ASSERT_EQ(shell("root", "echo left > /var/run/left-over && test -f /var/run/left-over").status, 0);

    // Disk images: listed while attached, hidden with -nobrowse, gone once detached.
    auto mounts = exec({ QSX_DISK_PROBE, "mounts" });
    EXPECT_EQ(mounts.out, "/ browsable=1\n");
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
    EXPECT_EQ(exec({ QSX_DISK_PROBE, "mounts" }).out, mounts.out) << "the restart detached the image";
    asked = exec({ QSX_SOCKET_ASK, kSocketPath }, "bob");
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out.rfind("served by ", 0), 0u) << asked.out;
    shutdown();

    // Nothing of /var/run reached the volume.
    const Listing after = offlineListing();
    EXPECT_FALSE(after.count("/private/var/run/left-over"));
    EXPECT_FALSE(after.count(std::string("/private") + kSocketPath));
    EXPECT_FALSE(after.count("/Volumes/lab1")) << "the mount point goes with the image";
}

} // namespace
} // namespace qsx::test
