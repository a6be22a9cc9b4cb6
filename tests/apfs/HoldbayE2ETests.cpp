// holdbayd on a booted machine: the Holdbay made at the first boot of a thawed machine, guarded
// against other processes, served over XPC, kept across a restart and removed by a root request; and
// the machine under a user's log flood and a user's traced copy of the product.
#include "platform/core/Errors.h"
#include "platform/core/LogStore.h"
#include "platform/core/PropertyList.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>
#include <unistd.h>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kProbe = "/usr/libexec/qsx-holdbay-probe";
constexpr const char* kHostile = "/usr/local/bin/qsx-hostile-user";
constexpr const char* kAdminClient = "/usr/libexec/qsx-admin-client"; // the template machine's
constexpr const char* kMountPoint = "/Library/Application Support/Tessaril/Private/Holdbay";

std::string recordedUUID(const E2EMachine& m)
{
    auto plist = readPropertyListFile(m.layout().host("/Library/Preferences/com.tessaril.holdbayd.plist"));
    if (!plist || !plist->dictionary())
        return {};
    const Value* v = find(*plist->dictionary(), "UUID");
    return v && v->string() ? *v->string() : std::string();
}

// The text after `prefix` in the first log line from `from` on that has it.
std::string after(const E2EMachine& m, const std::string& prefix, std::uint64_t from)
{
    std::string line = m.waitForLog(prefix, from);
    auto at = line.find(prefix);
    return at == std::string::npos ? std::string() : line.substr(at + prefix.size());
}

TEST(HoldbayE2E, FirstBootCreatesAGuardedHoldbayThatSurvivesRestartAndOnlyRootRemoves)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(machine::installFile(m.layout(), QSX_HOLDBAY_PROBE, kProbe, 0755));

    // First boot of a thawed machine: created, recorded, mounted privately, locked.
    ASSERT_NE(m.waitForLog("Created new Holdbay"), "");
    ASSERT_NE(m.waitForLog("Holdbay remount successfull"), "");
    const std::string uuid = recordedUUID(m);
    ASSERT_FALSE(uuid.empty());
    auto from = m.logEnd();
    ASSERT_EQ(m.exec({ kProbe, "values", kMountPoint }), 0);
    EXPECT_EQ(after(m, "holdbay probe values ", from), uuid + " " + kMountPoint + " browsable=0");
    EXPECT_TRUE(std::filesystem::exists(m.layout().host(std::string(kMountPoint) + "/.com.tessaril.holdbay")));
    EXPECT_TRUE(std::filesystem::exists(m.layout().host(std::string(kMountPoint) + "/.metadata_never_index")));

    // Other processes can neither unmount nor mount it.
    EXPECT_EQ(m.exec({ "/usr/sbin/diskutil", "unmount", kMountPoint }), 1);
    from = m.logEnd();
    EXPECT_EQ(m.exec({ kProbe, "mount", kMountPoint }), 1);
    EXPECT_EQ(after(m, "holdbay probe mount status ", from), "0xF8DA0004");
    EXPECT_EQ(m.exec({ kProbe, "values", kMountPoint }), 0);

    // The mount point is served; the uninstall only to root.
    from = m.logEnd();
    ASSERT_EQ(m.exec({ kProbe, "url" }), 0);
    EXPECT_EQ(after(m, "holdbay probe url ", from), "file:///Library/Application%20Support/Tessaril/Private/Holdbay/");
    from = m.logEnd();
    ASSERT_EQ(m.exec({ kProbe, "uninstall" }, "daemon"), 0);
    EXPECT_EQ(after(m, "holdbay probe uninstall ", from), "error NSPOSIXErrorDomain 13");
    EXPECT_EQ(m.exec({ kProbe, "values", kMountPoint }), 0);

    // The same Holdbay after a restart.
    from = m.logEnd();
    auto restarted = machine::restartMachine(m.layout());
    ASSERT_TRUE(restarted.ok()) << errorObjectDescription(restarted.error());
    ASSERT_NE(m.waitForLog("Holdbay remount successfull", from), "");
    EXPECT_EQ(recordedUUID(m), uuid);
    from = m.logEnd();
    ASSERT_EQ(m.exec({ kProbe, "values", kMountPoint }), 0);
    EXPECT_EQ(after(m, "holdbay probe values ", from), uuid + " " + kMountPoint + " browsable=0");
    EXPECT_FALSE(m.logContains("Created new Holdbay", from));

    // Root removes it and the daemon's files.
    from = m.logEnd();
    ASSERT_EQ(m.exec({ kProbe, "uninstall" }), 0);
    EXPECT_EQ(after(m, "holdbay probe uninstall ", from), "ok");
    EXPECT_NE(m.exec({ kProbe, "values", kMountPoint }), 0);
    EXPECT_FALSE(std::filesystem::exists(m.layout().host("/Library/Preferences/com.tessaril.holdbayd.plist")));
    EXPECT_FALSE(std::filesystem::exists(m.layout().host("/Library/LaunchDaemons/com.tessaril.holdbayd.plist")));
    EXPECT_FALSE(std::filesystem::exists(m.layout().host("/Library/PrivilegedHelperTools/com.tessaril.holdbayd")));
}

// A Holdbay whose UUID never got recorded (holdbayd stopped between creating and recording it) is
// adopted at the next start, and the machine goes on booting with one Holdbay; an ordinary user can
// neither force it nor the Data volume off their mount points.
TEST(HoldbayE2E, UnrecordedHoldbayIsAdoptedAndUsersCannotForceVolumesOff)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(machine::installFile(m.layout(), QSX_HOLDBAY_PROBE, kProbe, 0755));
    ASSERT_NE(m.waitForLog("Holdbay remount successfull"), "");
    const std::string uuid = recordedUUID(m);
    ASSERT_FALSE(uuid.empty());

    for (const std::string& volume : { std::string(kMountPoint), std::string("/System/Volumes/Data") }) {
        EXPECT_NE(m.exec({ "/usr/sbin/diskutil", "unmount", "force", volume }, "daemon"), 0) << volume;
        EXPECT_NE(m.exec({ "/usr/sbin/diskutil", "unmount", volume }, "daemon"), 0) << volume;
    }
    auto from = m.logEnd();
    ASSERT_EQ(m.exec({ kProbe, "values", kMountPoint }), 0);
    EXPECT_EQ(after(m, "holdbay probe values ", from), uuid + " " + kMountPoint + " browsable=0");
    EXPECT_EQ(m.exec({ "/bin/sh", "-c", "test -d /Users" }, "daemon"), 0);

    auto down = machine::shutdownMachine(m.layout(), kDeadline);
    ASSERT_TRUE(down.ok()) << errorObjectDescription(down.error());
    ASSERT_TRUE(std::filesystem::remove(m.layout().host("/Library/Preferences/com.tessaril.holdbayd.plist")));
    machine::BootOptions options;
    options.dieWithParent = true;
    from = m.logEnd();
    auto booted = machine::bootMachine(m.layout(), options);
    ASSERT_TRUE(booted.ok()) << errorObjectDescription(booted.error());
    ASSERT_NE(m.waitForLog("Adopting the unrecorded Holdbay " + uuid, from), "");
    ASSERT_NE(m.waitForLog("Holdbay remount successfull", from), "");
    EXPECT_EQ(recordedUUID(m), uuid);
    EXPECT_FALSE(m.logContains("Created new Holdbay", from));
    for (int i = 0; i < 2; ++i) {
        from = m.logEnd();
        auto restarted = machine::restartMachine(m.layout());
        ASSERT_TRUE(restarted.ok()) << errorObjectDescription(restarted.error());
        ASSERT_NE(m.waitForLog("Holdbay remount successfull", from), "") << i;
    }
    from = m.logEnd();
    ASSERT_EQ(m.exec({ kProbe, "values", kMountPoint }), 0);
    EXPECT_EQ(after(m, "holdbay probe values ", from), uuid + " " + kMountPoint + " browsable=0");
}


// Only the installed program has the maker's identity: a program a user built with the same identity
// note, a user's byte-for-byte copy of the installed probe, and the installed probe made to load a
// library the user wrote are refused by holdbayd.
TEST(HoldbayE2E, OnlyTheInstalledProgramHasTheMakersIdentity)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(machine::installFile(m.layout(), QSX_HOLDBAY_PROBE, kProbe, 0755));
    ASSERT_NE(m.waitForLog("Holdbay remount successfull"), "");
    auto user = machine::lookUpAccount(m.layout(), "daemon");
    ASSERT_TRUE(user.ok());
    const std::string folder = "/private/tmp/mallory";
    ASSERT_TRUE(std::filesystem::create_directories(m.layout().host(folder)));
    ASSERT_EQ(::chown(m.layout().host(folder).c_str(), user->uid, user->gid), 0);
    const std::string built = folder + "/built";
    std::filesystem::copy_file(QSX_HOLDBAY_PROBE, m.layout().host(built));
    ASSERT_EQ(::chown(m.layout().host(built).c_str(), user->uid, user->gid), 0);
    // The user cannot read the installed probe; root hands them a copy.
    const std::string copied = folder + "/copied";
    EXPECT_NE(m.exec({ "/bin/cp", kProbe, copied + "-tried" }, "daemon"), 0);
    ASSERT_EQ(m.exec({ "/bin/cp", kProbe, copied }), 0);
    ASSERT_EQ(::chown(m.layout().host(copied).c_str(), user->uid, user->gid), 0);

    const std::string library = folder + "/" + std::filesystem::path(QSX_PRELOAD_LIBRARY).filename().string();
    std::filesystem::copy_file(QSX_PRELOAD_LIBRARY, m.layout().host(library));
    ASSERT_EQ(::chown(m.layout().host(library).c_str(), user->uid, user->gid), 0);

    const std::vector<std::string> refused[] = {
        { built, "url" },
        { copied, "url" },
        { "/bin/env", "LD_PRELOAD=" + library, kProbe, "url" },
    };
    for (const auto& command : refused) {
        SCOPED_TRACE(command.front());
        auto from = m.logEnd();
        EXPECT_NE(m.exec(command, "daemon"), 0);
        EXPECT_NE(m.waitForLog("code unknown failed to satisfy specified code requirement(s)", from), "");
        EXPECT_FALSE(m.logContains("holdbay probe url file:", from));
    }
    auto from = m.logEnd();
    ASSERT_EQ(m.exec({ kProbe, "url" }, "daemon"), 0);
    EXPECT_EQ(after(m, "holdbay probe url ", from), "file:///Library/Application%20Support/Tessaril/Private/Holdbay/");
}

// A user floods the log service and runs the installed probe and administration client under ptrace,
// so as to make them connect and take their connections. holdbayd refuses the traced probe and
// quiescord serves the traced client as an unknown program; the store takes no more of the user's
// records than the rate allows, and says how many it dropped; platformd and the daemons stay within a
// fixed bound of memory and serve root afterwards.
TEST(HoldbayE2E, AUsersLogFloodAndTracedProductLeaveTheMachineBoundedAndServingRoot)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(machine::installFile(m.layout(), QSX_HOLDBAY_PROBE, kProbe, 0755));
    ASSERT_TRUE(machine::installFile(m.layout(), QSX_HOSTILE_USER, kHostile, 0755));
    ASSERT_NE(m.waitForLog("Holdbay remount successfull"), "");
    auto user = machine::lookUpAccount(m.layout(), "daemon");
    ASSERT_TRUE(user.ok());
    auto platformd = machine::runningPlatformd(m.layout());
    ASSERT_TRUE(platformd.ok());
    // An APFS machine has no kernel process; the HFS+ machine's test watches kerneld.
    const std::pair<const char*, std::int64_t> processes[] = {
        { "platformd", *platformd },
        { "holdbayd", m.job("com.tessaril.holdbayd").first },
        { "quiescord", m.job("com.tessaril.quiescord").first },
    };
    std::vector<std::uint64_t> before;
    for (const auto& [name, pid] : processes) {
        ASSERT_GT(pid, 0) << name;
        before.push_back(residentKiB(pid));
    }

    // The installed probe, traced by its user from its start, is not the maker's program; nor can that
    // user's tracer read or write its memory, even before the probe has made itself non-dumpable.
    EXPECT_EQ(m.exec({ kHostile, "ptrace-peek", kProbe }, "daemon"), 0);
    auto from = m.logEnd();
    EXPECT_NE(m.exec({ kHostile, "ptrace", kProbe, "url" }, "daemon"), 0);
    EXPECT_NE(m.waitForLog("code unknown failed to satisfy specified code requirement(s)", from), "");
    EXPECT_FALSE(m.logContains("holdbay probe url file:", from));
    // quiescord likewise serves the traced administration client only what it serves any program.
    EXPECT_EQ(m.exec({ kAdminClient, "status" }, "daemon"), 0);
    EXPECT_NE(m.exec({ kHostile, "ptrace", kAdminClient, "status" }, "daemon"), 0);

    from = m.logEnd();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(m.exec({ kHostile, "log-flood", "2" }, "daemon"), 0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string report = m.waitForLog(" of uid " + std::to_string(user->uid) + ": over its rate", from);
    EXPECT_NE(report, "");
    auto records = readLogRecords(m.logPath());
    ASSERT_TRUE(records.ok());
    std::uint64_t flooded = 0;
    for (const auto& r : *records)
        if (r.uid == static_cast<std::int64_t>(user->uid))
            flooded += formatLogLine(r).size();
    const LogLimits limits;
    EXPECT_LE(static_cast<double>(flooded), limits.senderBurstBytes + limits.senderBytesPerSecond * (elapsed + 2) + 65536);
    EXPECT_LE(std::filesystem::file_size(m.logPath()), limits.storeBytes);

    constexpr std::uint64_t kBoundKiB = 32 * 1024;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const std::uint64_t now = residentKiB(processes[i].second);
        EXPECT_GT(now, 0u) << processes[i].first << " is gone";
        EXPECT_LE(now, before[i] + kBoundKiB) << processes[i].first << " grew from " << before[i] << " KiB";
    }

    // Root is served as before.
    from = m.logEnd();
    ASSERT_EQ(m.exec({ kProbe, "url" }), 0);
    EXPECT_EQ(after(m, "holdbay probe url ", from), "file:///Library/Application%20Support/Tessaril/Private/Holdbay/");
    EXPECT_GT(m.job("com.tessaril.quiescord").first, 0);
}

} // namespace
