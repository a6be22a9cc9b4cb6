// Applications started for the workspace: found by path or by name, run as the caller with its
// session's environment and display, brought forward instead of started twice, ended with the
// caller's session; and what keeps a program from starting.
#include "platform/services/workspace/ApplicationLauncher.h"
#include "platform/services/workspace/WorkspaceHost.h"

#include "platform/core/Errors.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace qsx::workspace {
namespace launcher_tests {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 4321;

std::string infoPlist(const std::string& executableEntry)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.example.probe</string>"
        + executableEntry + "</dict></plist>\n";
}

// A line of /proc/<pid>/status ("Uid:\t65534\t65534\t65534\t65534"), without its name.
std::string statusLine(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(name.size() + 2);
    return {};
}

std::map<std::string, std::string> environmentOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::map<std::string, std::string> out;
    for (std::string entry; std::getline(in, entry, '\0');)
        if (auto eq = entry.find('='); eq != std::string::npos)
            out[entry.substr(0, eq)] = entry.substr(eq + 1);
    return out;
}

// A machine root (the path mapper on it; programs not chrooted, for the root is an ordinary folder)
// with a bundle "Probe.app" one folder below /Applications, whose program stays until it is ended.
class ApplicationLauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.ok());
        // Every user may reach the bundle: its programs run as other users.
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(makeBundle(kBundle, infoPlist("<key>CFBundleExecutable</key><string>probe</string>"),
            "#!/bin/sh\nexec sleep 600\n", 0755));

        LauncherConfiguration configuration;
        configuration.fileSystemRoot = root.path();
        configuration.chroot = false;
        configuration.account = [](uid_t uid) -> std::optional<SessionAccount> {
            if (uid != kNobody && uid != kOther)
                return std::nullopt;
            return SessionAccount { { static_cast<gid_t>(uid), 20 },
                { { "HOME", "/Users/" + std::to_string(uid) }, { "DISPLAY", ":0" } } };
        };
        configuration.ended = [this](const Application& app) { host->noteApplicationEnded(app.path); };
        launcher = std::make_unique<ApplicationLauncher>(std::move(configuration));
        host->setLauncher(
            [this](const Application& app, const LaunchCaller& caller) { return launcher->launch(app, caller); });
    }
    void TearDown() override { launcher.reset(); }

    void makeBundle(const std::string& path, const std::string& info, const std::string& program, mode_t mode)
    {
        const std::filesystem::path bundle = root.host(path);
        std::filesystem::create_directories(bundle / "Contents/MacOS");
        for (auto p = bundle / "Contents/MacOS"; p.string().size() > root.path().size(); p = p.parent_path())
            ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
        std::ofstream(bundle / "Contents/Info.plist") << info;
        if (!program.empty()) {
            std::ofstream(bundle / "Contents/MacOS/probe") << program;
            ASSERT_EQ(::chmod((bundle / "Contents/MacOS/probe").c_str(), mode), 0);
        }
    }

    static LaunchCaller caller(uid_t uid, std::map<std::string, std::string> display = {})
    {
        return LaunchCaller { ::getpid(), uid, static_cast<gid_t>(uid), std::move(display) };
    }
    std::set<pid_t> runningPids() const
    {
        std::set<pid_t> out;
        for (const auto& r : launcher->running())
            out.insert(r.pid);
        return out;
    }

    static constexpr const char* kBundle = "/Applications/Vendor/Probe.app";
    qsx::testing::MachineRoot root;
    std::shared_ptr<WorkspaceHost> host = std::make_shared<WorkspaceHost>();
    std::unique_ptr<ApplicationLauncher> launcher;
};

TEST_F(ApplicationLauncherTest, RunsAsTheCallerOncePerUserUntilItsSessionEnds)
{
    // By name, found one folder below /Applications, and known to the workspace from then on.
    auto first = host->launchApplication(
        "Probe.app", caller(kNobody, { { "DISPLAY", ":5" }, { "QT_QPA_PLATFORM", "offscreen" } }));
    ASSERT_TRUE(first) << errorDescription(first.error());
    ASSERT_GT(*first, 0);
    EXPECT_EQ(statusLine(*first, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(statusLine(*first, "Gid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(statusLine(*first, "Groups"), "20 65534 ");
    const auto environment = environmentOf(*first);
    EXPECT_EQ(environment.count("HOME") ? environment.at("HOME") : "", "/Users/65534");
    // The caller's display over the session's.
    EXPECT_EQ(environment.count("DISPLAY") ? environment.at("DISPLAY") : "", ":5");
    EXPECT_EQ(environment.count("QT_QPA_PLATFORM") ? environment.at("QT_QPA_PLATFORM") : "", "offscreen");
    // Running, though not registered: the registry is not the caller's to fill.
    EXPECT_EQ(host->runningApplications(), (std::vector<Application> { { kBundle, "com.example.probe", "Probe" } }));
    EXPECT_EQ(host->applicationNamed("Probe"), std::nullopt);

    // Again, by path or by name: the same program comes forward. Another user gets one of their own.
    EXPECT_EQ(host->launchApplication(kBundle, caller(kNobody)).valueOr(-1), *first);
    EXPECT_EQ(host->launchApplication("Probe", caller(kNobody)).valueOr(-1), *first);
    auto other = host->launchApplication(kBundle, caller(kOther));
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *first);
    EXPECT_EQ(statusLine(*other, "Uid"), "4321\t4321\t4321\t4321");
    EXPECT_EQ(runningPids(), (std::set<pid_t> { *first, *other }));

    // One session ends: its program goes; the application runs on for the other user.
    launcher->endSession(kNobody);
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return runningPids() == std::set<pid_t> { *other }; }));
    EXPECT_EQ(host->runningApplications().size(), 1u);
    // Then started afresh for the first user.
    auto again = host->launchApplication(kBundle, caller(kNobody));
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *first);
    launcher->endSession(kNobody);
    launcher->endSession(kOther);
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return runningPids().empty(); }));
    EXPECT_TRUE(host->runningApplications().empty());
}

TEST_F(ApplicationLauncherTest, WhatKeepsAProgramFromStarting)
{
    ASSERT_NO_FATAL_FAILURE(makeBundle("/Applications/NoName.app", infoPlist(""), "#!/bin/sh\n", 0755));
    ASSERT_NO_FATAL_FAILURE(makeBundle(
        "/Applications/NoProgram.app", infoPlist("<key>CFBundleExecutable</key><string>probe</string>"), "", 0755));
    ASSERT_NO_FATAL_FAILURE(makeBundle("/Applications/NotRunnable.app",
        infoPlist("<key>CFBundleExecutable</key><string>probe</string>"), "#!/bin/sh\n", 0644));
    ASSERT_NO_FATAL_FAILURE(makeBundle("/Applications/Escape.app",
        infoPlist("<key>CFBundleExecutable</key><string>../../../../bin/sh</string>"), "", 0755));
    struct Case {
        const char* what;
        std::string pathOrName;
        uid_t uid;
        DarwinErrno error;
    };
    const Case cases[] = {
        { "no CFBundleExecutable", "/Applications/NoName.app", kNobody, DarwinErrno::kEBADEXEC },
        { "a program outside the bundle", "/Applications/Escape.app", kNobody, DarwinErrno::kEBADEXEC },
        { "the program missing", "/Applications/NoProgram.app", kNobody, DarwinErrno::kENOENT },
        { "a program nobody may run", "/Applications/NotRunnable.app", kNobody, DarwinErrno::kEACCES },
        { "a caller without an account", kBundle, 777, DarwinErrno::kEPERM },
        { "a name nowhere", "Elsewhere.app", kNobody, DarwinErrno::kENOENT },
        { "a path where no bundle is", "/Applications/Elsewhere.app", kNobody, DarwinErrno::kENOENT },
        { "a relative path", "Vendor/Probe.app", kNobody, DarwinErrno::kENOENT },
    };
    for (const Case& c : cases) {
        auto launched = host->launchApplication(c.pathOrName, caller(c.uid));
        ASSERT_FALSE(launched) << c.what;
        EXPECT_TRUE(isPosixError(launched.error(), c.error)) << c.what << ": " << errorDescription(launched.error());
    }
    EXPECT_TRUE(launcher->running().empty());

    // A registered application without a bundle (a stand-in) starts nothing and runs.
    const Application standIn { "/Applications/Stand-in.app", "com.example.standin", "Stand-in" };
    ASSERT_TRUE(host->registerApplication(standIn));
    EXPECT_EQ(host->launchApplication(standIn.path, caller(kNobody)).valueOr(-1), 0);
    EXPECT_EQ(host->runningApplications(), (std::vector<Application> { standIn }));
    EXPECT_TRUE(launcher->running().empty());
}

} // namespace launcher_tests
} // namespace qsx::workspace
