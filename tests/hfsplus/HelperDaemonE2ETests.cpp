// quiescorhelperd on a booted HFS+ machine with the build installed: a client program in the machine,
// as the administration application would, connects to the daemon's socket, launchd starts the daemon,
// and the client sends its requests with the external form of its own authorization reference. The
// rights are rules of the machine's authd; the tasks run with the machine's own hdiutil and directory.
// The boot job mounts the Keepvaults the data block names after a restart.
#include "platform/services/launchd/Launchd.h"
#include "platform/testing/TestSupport.h"
#include "platform/tools/common/ToolStandIn.h"
#include "tests/hfsplus/E2EInstalledMachine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace qsx::test {
namespace {

constexpr const char* kLabel = "com.tessaril.quiescorhelperd";
constexpr const char* kScripts = "'/Library/Application Support/Tessaril/Quiescor/Scripts'";
constexpr const char* kImages = "'/Library/Application Support/Tessaril/Quiescor/Keepvaults'";

// The daemon's scenarios run on an HFS+ machine with the build installed, where they belong; and on
// an APFS machine with the daemon and its job laid in by hand, whose /var/run is a host folder that
// holds sockets, so that the daemon is tried under launchd even while an HFS+ volume cannot hold
// its socket (the HFS+ runs are skipped then, and run once it can).
enum class MachineKind { Hfs, Apfs };
void PrintTo(MachineKind kind, std::ostream* os) { *os << (kind == MachineKind::Hfs ? "HFS+" : "APFS"); }

class HelperDaemonE2E : public InstalledHfsMachineTest, public ::testing::WithParamInterface<MachineKind> {
protected:
    HelperDaemonE2E() : InstalledHfsMachineTest("HelperDaemonE2E") { }

    void SetUp() override
    {
        if (GetParam() == MachineKind::Hfs) {
            InstalledHfsMachineTest::SetUp();
            return;
        }
        char made[] = "/tmp/qsx-XXXXXX";
        ASSERT_NE(::mkdtemp(made), nullptr);
        base = made;
        auto created = machine::createMachine(base + "/m", machine::CreateOptions {});
        ASSERT_TRUE(created.ok()) << errorObjectDescription(created.error());
        layout = *created;
        auto installed = machine::installMachine(layout);
        ASSERT_TRUE(installed.ok()) << errorObjectDescription(installed.error());
        const std::string daemon = layout.fs() + "/Library/PrivilegedHelperTools/com.tessaril.quiescorhelperd";
        const std::string plist = layout.fs() + "/Library/LaunchDaemons/com.tessaril.quiescorhelperd.plist";
        std::error_code ec;
        std::filesystem::copy_file(QSX_HELPER_DAEMON, daemon, std::filesystem::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << ec.message();
        std::filesystem::copy_file(QSX_HELPER_DAEMON_JOB, plist, std::filesystem::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_EQ(::chmod(daemon.c_str(), 0755), 0);
    }

    // Booted, and the daemon's job loaded (else the test is skipped: see above).
    void bootWithDaemon()
    {
        if (GetParam() == MachineKind::Hfs)
            ASSERT_NO_FATAL_FAILURE(boot());
        else
            ASSERT_NO_FATAL_FAILURE(HfsMachineTest::boot());
        if (job().first < 0)
            GTEST_SKIP() << "the daemon's job is not loaded: this machine's /var/run cannot hold its socket";
    }

    // The client's output, run as `user`.
    std::string client(std::vector<std::string> args, const std::string& user = "ada") const
    {
        args.insert(args.begin(), QSX_HELPER_CLIENT);
        return exec(std::move(args), user).out;
    }

    // The daemon's job: its pid (0 while it does not run) and how often launchd started it.
    std::pair<std::int64_t, std::int64_t> job() const
    {
        auto status = launchd::machineStatus();
        if (!status)
            return { -1, -1 };
        if (const Value* jobs = find(*status, "Jobs"); jobs && jobs->array())
            for (const Value& j : *jobs->array())
                if (const Value* l = j.find("Label"); l && l->string() && *l->string() == kLabel)
                    return { j.find("PID")->int64Value(), j.find("Runs")->int64Value() };
        return { -1, -1 };
    }

    void advanceClock(int seconds) const
    {
        ASSERT_EQ(machineCommand({ "clock", "advance", std::to_string(seconds) }).status, 0);
    }

    // A booted machine with the administrator "ada" and every right of the daemon granted by its rule.
    void bootWithAda()
    {
        ASSERT_NO_FATAL_FAILURE(bootWithDaemon());
        if (IsSkipped())
            return;
        ASSERT_EQ(machineCommand({ "user", "add", "ada", "--admin", "--password", "pw" }).status, 0);
        ASSERT_EQ(client({ "rights", "allow" }, "root"), "rights allow\n");
        const std::string uid = shell("ada", "id -u").out;
        ASSERT_FALSE(uid.empty());
        adaUid = uid.substr(0, uid.size() - 1);
    }

    std::string adaUid;
};

// Every command, with the right granted, refused by its rule, or asked with a form that is no form;
// and the framing of a request. Each reply ends with its stream: no answer waits for the daemon's
// idle exit (the client gives up after a minute of real time, the daemon would leave after two).
TEST_P(HelperDaemonE2E, EveryCommandIsServedOverTheSocketLaunchdOwns)
{
    ASSERT_NO_FATAL_FAILURE(bootWithAda());
    if (IsSkipped())
        return;
    EXPECT_EQ(job().first, 0) << "on demand: not running before the first connection";

    struct Frame {
        const char* how;
        const char* reply;
    };
    for (const Frame& f : { Frame { "0", "code 6\n" }, Frame { "8193", "code 6\n" },
             Frame { "8192", "code 0\nmappings 1\n" }, Frame { "bytewise", "code 0\nmappings 1\n" },
             Frame { "excess", "code 0\nmappings 1\n" }, Frame { "early", "code 6\n" } })
        EXPECT_EQ(client({ "frame", f.how }), f.reply) << f.how;
    EXPECT_GT(job().second, 0) << "launchd started the daemon at the first connection";

    // The Keepvault commands, with hdiutil run by the daemon as root (Keepvault images are a thing of
    // HFS+ machines).
    if (GetParam() == MachineKind::Hfs) {
        EXPECT_EQ(client({ "send", "5", "--keepvault", "ada", "100", "10", adaUid, "20" }), "code 0\n");
        EXPECT_EQ(shell("root", std::string("stat -c '%u %s' ") + kImages + "/ada.dmg").out, "0 9999360\n");
        EXPECT_EQ(shell("ada", "echo kept > /Volumes/ada/note && cat /Volumes/ada/note").out, "kept\n");
        EXPECT_EQ(client({ "send", "7", "--keepvault", "ada", "100", "20" }), "code 0\n");
        EXPECT_EQ(shell("root", std::string("stat -c '%s' ") + kImages + "/ada.dmg").out, "19999744\n");
        EXPECT_EQ(client({ "send", "7", "--keepvault", "ada", "100", "0" }), "code 6\n") << "an invalid size";
        EXPECT_EQ(client({ "send", "7", "--keepvault", "nobody", "100", "20" }), "code 1\n") << "no image";
        EXPECT_EQ(client({ "send", "6", "--keepvault", "ada", "100", "20" }), "code 0\n");
        EXPECT_EQ(shell("root", std::string("test ! -e /Volumes/ada && test ! -e ") + kImages + "/ada.dmg").status, 0);
    }

    // The mappings: ada's report, and a request that names nobody.
    EXPECT_EQ(client({ "send", "2" }), "code 0\nmappings 1\n");
    EXPECT_EQ(client({ "send", "3", "--mappings" }).substr(0, 14), "code 0\nresult ");

    // A script is installed as root's executable, but only from a file its client may read.
    ASSERT_EQ(shell("ada", "printf 'echo hi\\n' > ~/nightly.sh && chmod 600 ~/nightly.sh").status, 0);
    EXPECT_EQ(client({ "send", "8", "--script", "/Users/ada/nightly.sh" }), "code 0\n");
    EXPECT_EQ(shell("root", std::string("stat -c '%u %g %a' ") + kScripts + "/nightly.sh").out, "0 0 755\n");
    ASSERT_EQ(shell("root", "printf secret > /var/root/secret.sh && chmod 600 /var/root/secret.sh").status, 0);
    EXPECT_EQ(client({ "send", "8", "--script", "/var/root/secret.sh" }), "code 1\n");
    EXPECT_NE(shell("root", std::string("test -e ") + kScripts + "/secret.sh").status, 0) << "not handed out";
    EXPECT_EQ(client({ "send", "8", "--script", "/var/root/secret.sh" }, "root"), "code 0\n") << "root reads it";
    EXPECT_EQ(client({ "send", "9", "--script", "nightly.sh" }), "code 0\n");
    EXPECT_NE(shell("root", std::string("test -e ") + kScripts + "/nightly.sh").status, 0);
    EXPECT_EQ(client({ "send", "9", "--script", "../../../../../var/root/secret.sh" }), "code 6\n");
    EXPECT_EQ(shell("root", "cat /var/root/secret.sh").out, "secret");

    // Forms that are none, and rights the rules refuse.
    EXPECT_EQ(client({ "send", "2", "--form", "short" }), "code 3\n");
    EXPECT_EQ(client({ "send", "2", "--form", "none" }), "code 3\n");
    ASSERT_EQ(client({ "rights", "deny" }, "root"), "rights deny\n");
    EXPECT_EQ(client({ "send", "2" }), "code 3\n");
    EXPECT_EQ(client({ "send", "9", "--script", "none.sh" }), "code 3\n");
    EXPECT_EQ(client({ "send", "1", "--keep", "true" }), "code 3\n");

    // Last, since it takes the product off: the uninstall.
    ASSERT_EQ(client({ "rights", "allow" }, "root"), "rights allow\n");
    EXPECT_EQ(client({ "send", "1", "--keep", "true" }), "code 0\n");
    EXPECT_NE(shell("root", "test -e /Library/LaunchDaemons/com.tessaril.quiescorhelperd.plist").status, 0);
}

// The idle rule on the machine clock: the daemon stays while a request runs (a Keepvault create whose
// hdiutil waits a long time, then fails), and leaves 120 s after the last thing it handled; a client
// that connected and never sent anything does not keep it.
TEST_P(HelperDaemonE2E, TheDaemonLeavesWhenIdleButNotWhileARequestRuns)
{
    ASSERT_NO_FATAL_FAILURE(bootWithAda());
    if (IsSkipped())
        return;
    ASSERT_EQ(shell("root", "mkdir -p '/Library/Application Support/Tessaril/Quiescor'").status, 0);
    const std::string script = base + "/hdiutil.plist";
    ASSERT_TRUE(writeFileAtomically(script,
        std::string_view(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>rules</key><array>"
            "<dict><key>arguments</key><array><string>create</string></array>"
            "<key>delay</key><integer>1000</integer><key>exit</key><integer>1</integer></dict>"
            "</array></dict></plist>\n"),
        0644)
                    .ok());
    ASSERT_EQ(machineCommand({ "tool", "hdiutil", "--script", script }).status, 0);

    auto create = std::async(std::launch::async, [&] {
        return client({ "send", "5", "--keepvault", "ada", "100", "10", adaUid, "20" });
    });
    ASSERT_TRUE(qsx::testing::waitUntil(
        [&] {
            auto records = tools::readToolRecords(layout.run(), "hdiutil");
            if (!records)
                return false;
            for (const auto& r : *records)
                if (!r.arguments.empty() && r.arguments.front() == "create")
                    return true;
            return false;
        },
        kDeadline))
        << "the create is running";
    const auto [pid, runs] = job();
    ASSERT_GT(pid, 0);
    // The silent client is connected before the clock moves: the daemon holds one more descriptor.
    auto descriptors = [pid = pid] {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    };
    const std::size_t before = descriptors();
    auto silent = std::async(std::launch::async, [&] { return client({ "frame", "silent" }); });
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return descriptors() > before; }, kDeadline))
        << "the silent client was accepted";

    // Two idle slices pass while hdiutil waits; the same daemon then answers.
    ASSERT_NO_FATAL_FAILURE(advanceClock(121));
    ASSERT_NO_FATAL_FAILURE(advanceClock(121));
    ASSERT_NO_FATAL_FAILURE(advanceClock(1000));
    EXPECT_EQ(create.get(), "code 1\n") << "answered, a failure, by the daemon that was running";
    EXPECT_EQ(job().first, pid);

    ASSERT_NO_FATAL_FAILURE(advanceClock(121));
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return job().first == 0; }, kDeadline)) << "it left when idle";
    EXPECT_EQ(silent.get(), "ended without a reply\n");
    EXPECT_EQ(job().second, runs) << "the silent client was dropped by the run that left, not served by a new one";
}

// The Keepvaults the data block names are mounted by the boot job after a restart, the global one too
// when its image is there, before anyone logs in. (The images are made by the library's routines run
// in the machine, the same ones the daemon runs.)
class KeepvaultBootJobE2E : public InstalledHfsMachineTest {
protected:
    KeepvaultBootJobE2E() : InstalledHfsMachineTest("KeepvaultBootJobE2E") { }
};

TEST_F(KeepvaultBootJobE2E, TheBootJobMountsTheKeepvaultsOfTheDataBlock)
{
    // Thawed, so that the images made in this boot stay.
    ASSERT_NO_FATAL_FAILURE(writeBootState(2, 1));
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "ada", "--password", "pw" }).status, 0);
    const std::string uid = shell("ada", "id -u").out;
    ASSERT_FALSE(uid.empty());
    auto task = [&](const std::string& arguments) {
        return shell("root", shellQuoted(QSX_KEEPVAULT_TASKS) + " " + arguments).out;
    };
    ASSERT_EQ(task("create ada 100 10 " + uid.substr(0, uid.size() - 1) + " 20"), "true\n");
    ASSERT_EQ(task("create KEEPVAULT 0 10 0 80"), "true\n");
    ASSERT_EQ(shell("ada", "echo kept > /Volumes/ada/note").status, 0);
    ASSERT_NO_FATAL_FAILURE(shutdown());

    {
        auto v = OfflineBootVolume::open(layout.diskImage(), true);
        ASSERT_TRUE(v);
        auto stored = v->records();
        ASSERT_TRUE(stored);
        std::memset(&stored->data.userKeepvault, 0, sizeof stored->data.userKeepvault);
        std::strcpy(stored->data.userKeepvault[3].name, "ada");
        stored->data.userKeepvault[3].sizeInMB = 10;
        stored->data.hasGlbKeepvault = 1;
        ASSERT_TRUE(v->writeData(stored->data));
    }
    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_TRUE(
        qsx::testing::waitUntil([&] { return shell("ada", "cat /Volumes/ada/note").out == "kept\n"; }, kDeadline))
        << "the user's Keepvault is mounted for its user";
    EXPECT_TRUE(
        qsx::testing::waitUntil([&] { return shell("root", "test -d /Volumes/KEEPVAULT").status == 0; }, kDeadline));
}

INSTANTIATE_TEST_SUITE_P(Machines, HelperDaemonE2E, ::testing::Values(MachineKind::Hfs, MachineKind::Apfs),
    [](const ::testing::TestParamInfo<MachineKind>& info) { return info.param == MachineKind::Hfs ? "HFS" : "APFS"; });

} // namespace
} // namespace qsx::test
