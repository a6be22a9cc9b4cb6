// The uninstall on a booted, thawed machine, as an administrator asks for it: afterwards no product file,
// right, login-window mechanism, snapshot, Holdbay or launchd job is left, nothing of what `machine
// install` laid from the product's install manifests but the tools no uninstall removes, and the system
// tools were run in their order (the stand-ins' records); with "keep Keepvaults" the Keepvault volume and
// the kept list stay.
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/machine/Machine.h"
#include "platform/services/disk/DiskStateStore.h"
#include "platform/tools/common/ToolStandIn.h"
#include "tests/apfs/E2EAdministrator.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using namespace qsx;
using namespace qsx::test;

namespace {

using Call = std::vector<std::string>;

constexpr const char* kHoldbay = "/Library/Application Support/Tessaril/Private/Holdbay";
constexpr const char* kKeptList = "/Library/Preferences/com.tessaril.keepvaults.plist";
constexpr const char* kVault = "/Volumes/Vault";

// What an installation puts on the computer besides the two daemons the machine installs.
constexpr const char* kInstallerFiles[] = {
    "/Library/LaunchAgents/com.tessaril.quiescoragent.plist",
    "/Applications/Tessaril/Quiescor Mac.app/Contents/Info.plist",
    "/Library/PrivilegedHelperTools/com.tessaril.QuiescorAgent.app/Contents/Info.plist",
    "/usr/local/bin/quiescor",
    "/Library/Security/SecurityAgentPlugins/QuiescorSecurityPlugin.bundle/Contents/Info.plist",
};
// Everything of the product, none of which may be left.
constexpr const char* kProductPaths[] = {
    "/Library/LaunchDaemons/com.tessaril.quiescord.plist",
    "/Library/LaunchAgents/com.tessaril.quiescoragent.plist",
    "/Applications/Tessaril/Quiescor Mac.app",
    "/Library/PrivilegedHelperTools/com.tessaril.quiescord.app",
    "/Library/PrivilegedHelperTools/com.tessaril.QuiescorAgent.app",
    "/usr/local/bin/quiescor",
    "/Library/Security/SecurityAgentPlugins/QuiescorSecurityPlugin.bundle",
    "/Library/LaunchDaemons/com.tessaril.holdbayd.plist",
    "/Library/PrivilegedHelperTools/com.tessaril.holdbayd",
    "/Library/Preferences/com.tessaril.holdbayd.plist",
    kQuiescordPreferences,
};

// What the product's uninstall leaves by design: the login-window mechanism's set-up tool, the volume
// state tool and the task installer (the README says so).
const std::set<std::string> kLeftByTheUninstall {
    "/usr/local/bin/authmechsetup",
    "/usr/local/bin/volstate",
    "/Applications/QuiescorTasks.app",
};

// The Mac paths `machine install` laid on this machine from the product's install manifests (every
// manifest of the build tree the machine was installed from but the platform's own, which lays the
// stand-in system): the rows for every machine whose path is there.
std::vector<std::string> laidByTheInstall(const E2EMachine& m)
{
    auto description = readPlistFile(m.layout().description());
    const Value* tree = description ? find(*description, "BuildTree") : nullptr;
    if (!tree || !tree->string()) {
        ADD_FAILURE() << "the machine's description names no build tree";
        return {};
    }
    const std::filesystem::path folder = std::filesystem::path(*tree->string()) / "install-manifests";
    std::vector<std::string> laid;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".manifest" || entry.path().stem() == "platform")
            continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto rows = machine::parseInstallManifest(text, entry.path().string());
        if (!rows) {
            ADD_FAILURE() << errorObjectDescription(rows.error());
            continue;
        }
        for (const auto& row : *rows)
            if (!row.macPath.empty() && !row.hfsOnly && std::filesystem::exists(m.layout().host(row.macPath)))
                laid.push_back(row.macPath);
    }
    EXPECT_FALSE(ec) << folder << ": " << ec.message();
    return laid;
}

std::optional<disk::DiskState> diskState(const E2EMachine& m)
{
    disk::DiskStateStore store(m.layout().state() + "/disk");
    auto lock = store.lock();
    auto state = lock ? store.load() : Result<disk::DiskState>(lock.error());
    if (!state) {
        ADD_FAILURE() << errorObjectDescription(state.error());
        return std::nullopt;
    }
    return *state;
}

// The stand-ins' calls in the order they were made.
std::vector<Call> transcript(const E2EMachine& m)
{
    auto calls = tools::readToolCallsInOrder(m.layout().run(), { "pkgutil", "profiles", "diskutil" });
    EXPECT_TRUE(calls) << (calls ? "" : errorObjectDescription(calls.error()));
    return calls ? *calls : std::vector<Call> {};
}

Call forget(const char* package) { return { "pkgutil", "--forget", package, "--volume", "/" }; }
Call profile(const char* identifier) { return { "profiles", "remove", "-identifier", identifier }; }

// A thawed, installed machine with the administrator at the console and a Keepvault volume "Vault" the
// daemon knows of; the stand-ins' records start empty. The Keepvault's UUID.
std::string prepare(const E2EMachine& m)
{
    addAdministrator(m);
    for (const char* path : kInstallerFiles)
        EXPECT_TRUE(writeHostFile(m.layout().host(path), "installed\n")) << path;
    EXPECT_EQ(adminClient(m, { "install-mechanism" }, std::nullopt), "ok\n");
    EXPECT_EQ(m.exec({ "/usr/sbin/diskutil", "apfs", "addVolume", "disk1", "APFS", "Vault" }), 0);
    std::string uuid;
    if (auto state = diskState(m))
        for (const auto& v : state->world.volumes)
            if (v.name == "Vault")
                uuid = v.uuid;
    EXPECT_FALSE(uuid.empty());

    // The Keepvault in the daemon's preferences, read when it starts again (once it is up, so that its
    // own first write cannot come after this one).
    EXPECT_EQ(adminClient(m, { "status" }), "status 3\n");
    std::optional<Dictionary> preferences = readPlistFile(m.layout().host(kQuiescordPreferences)).value_or(Dictionary { { "Frozen", false } });
    (*preferences)["Keepvaults"] = Array { Dictionary { { "Name", "Vault" }, { "UUID", uuid } } };
    auto bytes = writePropertyList(Value(*preferences), PropertyListFormat::Xml);
    EXPECT_TRUE(bytes);
    if (bytes) {
        EXPECT_TRUE(writeHostFile(m.layout().host(kQuiescordPreferences), std::string(bytes->begin(), bytes->end())));
    }
    restartAndWait(m, 2);
    auto from = m.logEnd();
    EXPECT_EQ(machineCli(m, { "login", kAdministrator }).status, 0);
    EXPECT_NE(m.waitForLog(std::string("admin agent for ") + kAdministrator + " registered", from), "");
    EXPECT_EQ(adminClient(m, { "status" }), "status 3\n");
    EXPECT_EQ(adminClient(m, { "rights" }), "com.tessaril.apfs.quiescor.password\ncom.tessaril.apfs.quiescor.thaw\n"
                                      "com.tessaril.apfs.quiescor.keepvaults\ncom.tessaril.apfs.quiescor.scheduling\n"
                                      "com.tessaril.apfs.quiescor.uninstall\ncom.tessaril.apfs.quiescor.advanced\nmechanism\n");
    for (const char* name : { "pkgutil", "profiles", "diskutil" })
        std::filesystem::remove(tools::toolRecordsPath(m.layout().run(), name));
    return uuid;
}

} // namespace

TEST(UninstallE2E, ThawedComputerKeepsNothingOfTheProduct)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    const std::string vault = prepare(m);
    ASSERT_FALSE(::testing::Test::HasFailure());

    const std::vector<std::string> laid = laidByTheInstall(m);
    // The daemons at least; the application too when the build made it.
    EXPECT_NE(std::find(laid.begin(), laid.end(), "/Library/PrivilegedHelperTools/com.tessaril.holdbayd"), laid.end());
    auto from = m.logEnd();
    ASSERT_EQ(adminClient(m, { "uninstall", "--delete" }), "ok\n");
    EXPECT_NE(m.waitForLog("Uninstall complete", from), "");

    const std::vector<Call> expected {
        { "diskutil", "apfs", "deleteVolume", kVault },
        forget("com.tessaril.pkg.qsx"),
        forget("com.tessaril.pkg.qsxdaemon"),
        forget("com.tessaril.pkg.qsxagent"),
        profile("com.tessaril.SWUpdatesDisableNotifications"),
        profile("com.tessaril.SWUpdatesRequireAdmin"),
        profile("com.tessaril.SWUpdatesRequireAdmin.HighSierra"),
        { "diskutil", "apfs", "deleteVolume", kHoldbay },
        forget("com.tessaril.pkg.holdbay"),
        forget("com.tessaril.pkg.qsxsecurityplugin"),
    };
    EXPECT_EQ(transcript(m), expected);
    for (const char* path : kProductPaths)
        EXPECT_FALSE(std::filesystem::exists(m.layout().host(path))) << path;
    for (const std::string& path : laid)
        if (!kLeftByTheUninstall.count(path))
            EXPECT_FALSE(std::filesystem::exists(m.layout().host(path))) << "laid by the install and left: " << path;
    EXPECT_FALSE(std::filesystem::exists(m.layout().host(kKeptList)));
    EXPECT_EQ(adminClient(m, { "rights" }), "");

    restartAndWait(m, 3);
    EXPECT_EQ(m.job("com.tessaril.quiescord").first, -1);
    EXPECT_EQ(m.job("com.tessaril.holdbayd").first, -1);
    auto state = diskState(m);
    ASSERT_TRUE(state);
    for (const auto& v : state->world.volumes) {
        EXPECT_NE(v.name, "Holdbay");
        EXPECT_NE(v.uuid, vault);
        EXPECT_TRUE(state->snapshots[v.uuid].empty()) << v.name;
        EXPECT_EQ(v.armedSnapshot, 0u) << v.name;
    }
}

TEST(UninstallE2E, KeepKeepvaultsLeavesTheVolumeAndItsList)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    const std::string vault = prepare(m);
    ASSERT_FALSE(::testing::Test::HasFailure());

    ASSERT_EQ(adminClient(m, { "uninstall", "--keep" }), "ok\n");
    for (const Call& call : transcript(m))
        EXPECT_NE(call, (Call { "diskutil", "apfs", "deleteVolume", kVault }));
    auto kept = readPlistFile(m.layout().host(kKeptList));
    ASSERT_TRUE(kept);
    const Value* list = find(*kept, "Keepvaults");
    ASSERT_TRUE(list && list->array() && list->array()->size() == 1u);
    const Value* uuid = list->array()->front().find("UUID");
    EXPECT_TRUE(uuid && uuid->string() && *uuid->string() == vault);
    auto state = diskState(m);
    ASSERT_TRUE(state);
    EXPECT_TRUE(std::any_of(state->world.volumes.begin(), state->world.volumes.end(), [&](const auto& v) { return v.uuid == vault; }));
    EXPECT_FALSE(std::filesystem::exists(m.layout().host("/Library/LaunchDaemons/com.tessaril.quiescord.plist")));
}
