// Installing an application bundle into a machine: its layout and modes, its program recorded as
// installed code, a reinstall that leaves nothing of the earlier build, a refused bundle that leaves the
// installed one alone, and `machine install` laying what a build tree's install manifests name: the
// application when it was built, optional rows only when built, rows for HFS+ only never on this
// machine, and manifests not of their form refused.
#include "platform/core/Errors.h"
#include "platform/core/LogFormat.h"
#include "platform/core/PropertyList.h"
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
#include <vector>

using namespace qsx;
using namespace qsx::machine;

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "Contents/MacOS/Quiescor Mac";
constexpr const char* kAdminAppMacPath = "/Applications/Quiescor Mac.app";

// A build tree's manifest, as the build writes it: `rows` are its lines, fields separated by tabs.
void writeManifest(const std::string& build, const std::string& name, const std::string& rows)
{
    fs::create_directories(build + "/" + kInstallManifestFolder);
    std::ofstream(build + "/" + kInstallManifestFolder + "/" + name + ".manifest") << "# step\tbuilt\n" << rows;
}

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
        { kProgram, 0711 }, // a program with an identity: others may run it, not read it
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
    writeManifest(build, "tools", "program\ttools/daemon\t/Library/PrivilegedHelperTools/daemon\t0:0\t0755\t-\n");
    writeManifest(build, "apps", std::string("bundle\tapps/Quiescor Mac.app\t") + kAdminAppMacPath + "\t0:0\t-\toptional\n");
    fs::create_directories(build + "/tools");
    std::ofstream(build + "/tools/daemon") << "#!/bin/sh\n";
    InstallOptions options;
    options.buildTree = build;

    auto without = installMachine(machine, options);
    ASSERT_TRUE(without.ok()) << errorObjectDescription(without.error());
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_TRUE(fs::exists(machine.host("/Library/PrivilegedHelperTools/daemon")));

    fs::create_directories(build + "/apps");
    fs::rename(bundle, build + "/apps/Quiescor Mac.app");
    auto with = installMachine(machine, options);
    ASSERT_TRUE(with.ok()) << errorObjectDescription(with.error());
    EXPECT_EQ(listing().at(kProgram), 0711u);
    ASSERT_TRUE(recordOf(std::string(kAdminAppMacPath) + "/" + kProgram));
    EXPECT_EQ(recordOf(std::string(kAdminAppMacPath) + "/" + kProgram)->teamId, "ZQ7K4W2N8T");
}

// Programs and bundles that only some builds make (a program that needs Qt, those other parts of the
// tree build) are laid when built and skipped otherwise; a required one that is missing fails the
// install. A plug-in's shared object sits where programs do but declares no identity: it is installed
// without a code record. Rows for HFS+ machines only are not laid here, built or not.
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
    const std::vector<std::string> optionalPrograms = { kLoginWindowMacPath, "/usr/local/bin/state", "/usr/local/bin/setup" };
    const std::string pluginMacPath = "/Library/Security/SecurityAgentPlugins/Plugin.bundle";
    std::string rows = "program\tbin/required\t/usr/sbin/required\t0:0\t0755\t-\n"
                       "program\tbin/hfs-tool\t/usr/local/bin/hfs-tool\t0:0\t0755\thfs\n"
                       "bundle\tbundles/Plugin.bundle\t" + pluginMacPath + "\t0:0\t-\toptional\n"
                       "kext\tkexts/Driver.kext\t-\t0:0\t-\t-\n"
                       "volume-step\tbin/step\t-\t0:0\t-\t-\n";
    for (std::size_t i = 0; i < optionalPrograms.size(); ++i)
        rows += "program\tbin/optional" + std::to_string(i) + "\t" + optionalPrograms[i] + "\t0:0\t0755\toptional\n";
    writeManifest(build, "part", rows);
    InstallOptions options;
    options.buildTree = build;

    auto missing = installMachine(machine, options);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT)) << errorObjectDescription(missing.error());

    lay("bin/required", "#!/bin/sh\n");
    auto without = installMachine(machine, options);
    ASSERT_TRUE(without.ok()) << errorObjectDescription(without.error());
    for (const std::string& mac : optionalPrograms)
        EXPECT_FALSE(fs::exists(machine.host(mac))) << mac;
    EXPECT_FALSE(fs::exists(machine.host(pluginMacPath)));

    for (std::size_t i = 0; i < optionalPrograms.size(); ++i)
        lay("bin/optional" + std::to_string(i), "#!/bin/sh\n");
    lay("bin/hfs-tool", "#!/bin/sh\n");
    const std::string object = "Contents/MacOS/Plugin";
    lay("bundles/Plugin.bundle/" + object, "a shared object without an identity note");
    lay("bundles/Plugin.bundle/Contents/Info.plist", "<plist/>");
    auto with = installMachine(machine, options);
    ASSERT_TRUE(with.ok()) << errorObjectDescription(with.error());
    for (const std::string& mac : optionalPrograms) {
        struct stat st {};
        EXPECT_EQ(::stat(machine.host(mac).c_str(), &st), 0) << mac;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << mac;
    }
    EXPECT_FALSE(fs::exists(machine.host("/usr/local/bin/hfs-tool")));
    const std::string installedObject = machine.host(pluginMacPath) + "/" + object;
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
    auto description = readPropertyListFile(machine.description());
    ASSERT_TRUE(description.ok());
    EXPECT_FALSE(description->find("Kexts"));
}

// A manifest the build did not write as it should is refused, naming the file and the line, before
// anything is laid; a build tree without manifests is not a build.
TEST(MachineInstallManifest, RowsNotOfTheFormAreRefused)
{
    const std::vector<std::string> bad = {
        "program\tbin/a\t/usr/bin/a\t0:0\t0755",             // five fields
        "program\tbin/a\t/usr/bin/a\t0:0\t0755\t-\textra",   // seven
        "tool\tbin/a\t/usr/bin/a\t0:0\t0755\t-",             // no such step
        "program\t\t/usr/bin/a\t0:0\t0755\t-",               // no built file
        "program\tbin/a\t-\t0:0\t0755\t-",                   // a program without its Mac path
        "program\tbin/a\tusr/bin/a\t0:0\t0755\t-",           // a relative Mac path
        "kext\tk/D.kext\t/Library/Extensions/D.kext\t0:0\t-\t-", // a kext laid at a Mac path
        "program\tbin/a\t/usr/bin/a\troot\t0755\t-",         // an owner by name
        "program\tbin/a\t/usr/bin/a\t0:0\t0855\t-",          // not octal
        "program\tbin/a\t/usr/bin/a\t0:0\t17777\t-",         // more than permissions
        "bundle\tb/A.app\t/Applications/A.app\t0:0\t0755\t-", // a bundle with a mode
        "program\tbin/a\t/usr/bin/a\t0:0\t0755\toptional,later", // no such flag
        "file\t/src/job.plist\t-\t0:0\t0644\t-",                  // a file without its Mac path
        "file\t/src/job.plist\t/Library/LaunchDaemons/j.plist\t0:0\t-\t-", // a file without its mode
    };
    for (const std::string& line : bad) {
        auto parsed = parseInstallManifest("# a comment\n\n" + line + "\n", "part.manifest");
        ASSERT_FALSE(parsed.ok()) << line;
        EXPECT_TRUE(isPosixError(parsed.error(), DarwinErrno::kEINVAL)) << line;
        const Value* what = find(parsed.error().userInfo, kDebugDescriptionErrorKey);
        ASSERT_TRUE(what && what->string()) << line;
        EXPECT_EQ(what->string()->rfind("part.manifest, line 3: ", 0), 0u) << *what->string();
    }
    auto good = parseInstallManifest("program\tbin/a\t/usr/local/bin/a b\t501:20\t0750\toptional,hfs\n"
                                     "bundle\t/abs/A.app\t/Applications/A.app\t0:80\t-\t-\n",
        "part.manifest");
    ASSERT_TRUE(good.ok()) << errorObjectDescription(good.error());
    ASSERT_EQ(good->size(), 2u);
    const InstallManifestRow& program = (*good)[0];
    EXPECT_EQ(program.step, InstallStep::Program);
    EXPECT_EQ(program.macPath, "/usr/local/bin/a b");
    EXPECT_EQ(program.uid, 501u);
    EXPECT_EQ(program.gid, 20u);
    EXPECT_EQ(program.mode, 0750u);
    EXPECT_TRUE(program.optional);
    EXPECT_TRUE(program.hfsOnly);
    EXPECT_EQ(builtPath("/build", program), "/build/bin/a");
    EXPECT_EQ(builtPath("/build", (*good)[1]), "/abs/A.app");
    EXPECT_EQ((*good)[1].gid, 80u);

    qsx::testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto made = createMachine(dir.path() + "/m");
    ASSERT_TRUE(made.ok()) << errorObjectDescription(made.error());
    InstallOptions options;
    options.buildTree = dir.path() + "/build-tree";
    auto none = installMachine(*made, options);
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(isPosixError(none.error(), DarwinErrno::kENOENT)) << errorObjectDescription(none.error());

    writeManifest(options.buildTree, "part", "program\tbin/a\t/usr/bin/a\t0:0\t0755\t-\nprogram\tbin/b\n");
    fs::create_directories(options.buildTree + "/bin");
    std::ofstream(options.buildTree + "/bin/a") << "#!/bin/sh\n";
    auto refused = installMachine(*made, options);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isPosixError(refused.error(), DarwinErrno::kEINVAL)) << errorObjectDescription(refused.error());
    EXPECT_FALSE(fs::exists(made->host("/usr/bin/a")));
}

} // namespace
