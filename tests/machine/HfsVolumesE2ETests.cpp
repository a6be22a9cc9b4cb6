// What an HFS+ machine keeps beside its boot volume, on one booted machine: the host folder under
// /var/run, where launchd binds a job's Unix socket that any user may reach and which a restart empties.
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

TEST_F(HfsVolumesE2E, VarRunHoldsSocketsAndIsEmptiedAtEveryBoot)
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

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(shell("root", "test ! -e /var/run/left-over").status, 0) << "a restart empties /var/run";
    asked = exec({ QSX_SOCKET_ASK, kSocketPath }, "bob");
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out.rfind("served by ", 0), 0u) << asked.out;
    shutdown();

    // Nothing of /var/run reached the volume.
    const Listing after = offlineListing();
    EXPECT_FALSE(after.count("/private/var/run/left-over"));
    EXPECT_FALSE(after.count(std::string("/private") + kSocketPath));
}

} // namespace
} // namespace qsx::test
