// Installing an application bundle into a machine: its layout and modes, its program recorded as
// installed code, a reinstall that leaves nothing of the earlier build, a refused bundle that leaves the
// installed one alone, and `machine install` laying the administration application when it was built.
#include "platform/core/Errors.h"
#include "platform/core/LogFormat.h"
#include "platform/ipc/CodeIdentity.h"
#include "platform/machine/Machine.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

using namespace qsx;
using namespace qsx::machine;

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "Contents/MacOS/Quiescor Mac";

class MachineInstallBundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        auto made = createMachine(dir.path() + "/m");
        ASSERT_TRUE(made.ok()) << errorObjectDescription(made.error());
        machine = *made;
        bundle = dir.path() + "/build/Quiescor Mac.app";
        // This test program declares an identity: it stands for the application's program.
        write(kProgram, "", 0700);
        fs::copy_file(fs::read_symlink("/proc/self/exe"), bundle + "/" + kProgram, fs::copy_options::overwrite_existing);
        write("Contents/Info.plist", "<plist/>", 0600);
        write("Contents/Resources/Resources/en.lproj/Localizable.strings", "<plist/>", 0640);
        write("Contents/Resources/Resources/QSXFrozen.svg", "<svg/>", 0755);
    }

    void write(const std::string& relative, const std::string& text, mode_t mode)
    {
        const fs::path path = bundle + "/" + relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }
    std::string installed(const std::string& relative = {}) const
    {
        return machine.host(kAdminAppMacPath) + (relative.empty() ? "" : "/" + relative);
    }
    // Every entry below the installed bundle with its permissions.
    std::map<std::string, unsigned> listing() const
    {
        std::map<std::string, unsigned> entries;
        for (const auto& entry : fs::recursive_directory_iterator(installed())) {
            struct stat st {};
            EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
            entries[entry.path().lexically_relative(installed()).string()] = st.st_mode & 07777;
        }
        return entries;
    }
    // The machine's installation record for the Mac path (read from outside the machine, where the
    // record's path does not name the file, so by its text).
    std::optional<ipc::CodeRecord> recordOf(const std::string& macPath) const
    {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(machine.host(ipc::kCodeRecordsFolder), ec)) {
            auto record = ipc::codeRecordFromBytes(content(entry.path().string()));
            if (record && record->path == macPath)
                return record;
        }
        return std::nullopt;
    }
    std::string content(const std::string& path) const
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    qsx::testing::TempDir dir;
    Layout machine { "" };
    std::string bundle;
};

TEST_F(MachineInstallBundleTest, KeepsTheLayoutWithItsModesAndRecordsTheProgram)
{
    auto done = installBundle(machine, bundle, kAdminAppMacPath);
    ASSERT_TRUE(done.ok()) << errorObjectDescription(done.error());
    const std::map<std::string, unsigned> expected {
        { "Contents", 0755 },
        { "Contents/Info.plist", 0644 },
        { "Contents/MacOS", 0755 },
        { kProgram, 0755 },
        { "Contents/Resources", 0755 },
        { "Contents/Resources/Resources", 0755 },
        { "Contents/Resources/Resources/QSXFrozen.svg", 0644 },
        { "Contents/Resources/Resources/en.lproj", 0755 },
        { "Contents/Resources/Resources/en.lproj/Localizable.strings", 0644 },
    };
    EXPECT_EQ(listing(), expected);
    EXPECT_EQ(content(installed("Contents/Resources/Resources/QSXFrozen.svg")), "<svg/>");
    // On the Data volume, as /Applications is there on a Mac.
    EXPECT_TRUE(fs::exists(machine.dataVolume() + kAdminAppMacPath + "/" + kProgram));

    const auto record = recordOf(std::string(kAdminAppMacPath) + "/" + kProgram);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->identifier, "com.tessaril.machine-install-tests");
    EXPECT_EQ(record->teamId, "ZQ7K4W2N8T");
    EXPECT_FALSE(recordOf(std::string(kAdminAppMacPath) + "/Contents/Info.plist"));
}

TEST_F(MachineInstallBundleTest, AReinstallReplacesTheWholeBundle)
{
    ASSERT_TRUE(installBundle(machine, bundle, kAdminAppMacPath).ok());
    fs::remove(bundle + "/Contents/Resources/Resources/QSXFrozen.svg");
    write("Contents/Resources/Resources/QSXThawed.svg", "<svg id='t'/>", 0644);
    // What an interrupted install left beside the target.
    fs::create_directories(installed() + ".installing/Contents/Stale");

    auto done = installBundle(machine, bundle, kAdminAppMacPath);
    ASSERT_TRUE(done.ok()) << errorObjectDescription(done.error());
    const auto entries = listing();
    EXPECT_FALSE(entries.count("Contents/Resources/Resources/QSXFrozen.svg"));
    EXPECT_EQ(content(installed("Contents/Resources/Resources/QSXThawed.svg")), "<svg id='t'/>");
    EXPECT_FALSE(fs::exists(installed() + ".installing"));
    EXPECT_FALSE(fs::exists(installed() + ".replaced"));
    ASSERT_TRUE(recordOf(std::string(kAdminAppMacPath) + "/" + kProgram));
}

TEST_F(MachineInstallBundleTest, ARefusedBundleLeavesTheInstalledOneAlone)
{
    ASSERT_TRUE(installBundle(machine, bundle, kAdminAppMacPath).ok());
    const auto before = listing();

    fs::create_symlink("/etc/passwd", bundle + "/Contents/Resources/Resources/link");
    auto refused = installBundle(machine, bundle, kAdminAppMacPath);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isPosixError(refused.error(), DarwinErrno::kEINVAL)) << errorObjectDescription(refused.error());
    EXPECT_EQ(listing(), before);
    EXPECT_FALSE(fs::exists(installed() + ".installing"));

    auto missing = installBundle(machine, dir.path() + "/no/such.app", kAdminAppMacPath);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT));
    EXPECT_EQ(listing(), before);
}

// `machine install` lays the application when the build tree has it, and installs without it otherwise.
TEST_F(MachineInstallBundleTest, InstallMachineLaysTheApplicationWhenBuilt)
{
    const std::string build = dir.path() + "/build-tree";
    for (const auto& row : installTable()) {
        fs::create_directories(fs::path(build + "/" + row.buildPath).parent_path());
        std::ofstream(build + "/" + row.buildPath) << "#!/bin/sh\n";
    }
    InstallOptions options;
    options.buildTree = build;
    options.sourceTree = dir.path() + "/no-sources";

    auto without = installMachine(machine, options);
    ASSERT_TRUE(without.ok()) << errorObjectDescription(without.error());
    EXPECT_FALSE(fs::exists(installed()));

    fs::create_directories(fs::path(build + "/" + kAdminAppBuildPath).parent_path());
    fs::rename(bundle, build + "/" + kAdminAppBuildPath);
    auto with = installMachine(machine, options);
    ASSERT_TRUE(with.ok()) << errorObjectDescription(with.error());
    EXPECT_EQ(listing().at(kProgram), 0755u);
    ASSERT_TRUE(recordOf(std::string(kAdminAppMacPath) + "/" + kProgram));
    EXPECT_EQ(recordOf(std::string(kAdminAppMacPath) + "/" + kProgram)->teamId, "ZQ7K4W2N8T");
}

// Programs and bundles that only some builds make (the login window needs Qt; the plug-in, the tools
// and the task installer come from other parts of the tree) are laid when built and skipped otherwise.
// The plug-in's shared object sits where programs do but declares no identity: it is installed without
// a code record.
TEST(MachineInstallOptional, OptionalRowsAndBundlesAreInstalledOnlyWhenBuilt)
{
    qsx::testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto made = createMachine(dir.path() + "/m");
    ASSERT_TRUE(made.ok()) << errorObjectDescription(made.error());
    const Layout machine = *made;
    const std::string build = dir.path() + "/build-tree";
    auto lay = [&](const std::string& relative, const std::string& text) {
        fs::create_directories(fs::path(build + "/" + relative).parent_path());
        std::ofstream(build + "/" + relative) << text;
    };
    for (const auto& row : installTable())
        if (!row.optional)
            lay(row.buildPath, "#!/bin/sh\n");
    InstallOptions options;
    options.buildTree = build;
    options.sourceTree = dir.path() + "/no-sources";

    auto without = installMachine(machine, options);
    ASSERT_TRUE(without.ok()) << errorObjectDescription(without.error());
    for (const char* mac : { kLoginWindowMacPath, "/usr/local/bin/volstate", "/usr/local/bin/authmechsetup", kSecurityPluginMacPath })
        EXPECT_FALSE(fs::exists(machine.host(mac))) << mac;

    for (const auto& row : installTable())
        if (row.optional)
            lay(row.buildPath, "#!/bin/sh\n");
    const std::string object = "Contents/MacOS/QuiescorSecurityPlugin";
    lay(std::string(kSecurityPluginBuildPath) + "/" + object, "a shared object without an identity note");
    lay(std::string(kSecurityPluginBuildPath) + "/Contents/Info.plist", "<plist/>");
    auto with = installMachine(machine, options);
    ASSERT_TRUE(with.ok()) << errorObjectDescription(with.error());
    for (const char* mac : { kLoginWindowMacPath, "/usr/local/bin/volstate", "/usr/local/bin/authmechsetup" }) {
        struct stat st {};
        EXPECT_EQ(::stat(machine.host(mac).c_str(), &st), 0) << mac;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << mac;
    }
    const std::string installedObject = machine.host(kSecurityPluginMacPath) + "/" + object;
    struct stat st {};
    ASSERT_EQ(::stat(installedObject.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(machine.host(ipc::kCodeRecordsFolder), ec)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        auto record = ipc::codeRecordFromBytes(text.str());
        EXPECT_FALSE(record && record->path.find("SecurityAgentPlugins") != std::string::npos) << record->path;
    }
}

} // namespace
