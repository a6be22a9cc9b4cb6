#pragma once
// What the task installer's tests share: the application's own bundle (the source resources seen as
// a bundle's Contents), a machine root with a home folder, an in-process workspace with Remote
// Desktop installed and not running, and the log captured.
//
//     class WizardTest : public qsx::tasks::testing::TasksFixture { };
//     TEST_F(WizardTest, X) { startRemoteDesktop(); makeSandboxed(); ... }
#include "platform/core/Bundle.h"
#include "platform/core/LogCapture.h"
#include "platform/services/workspace/WorkspaceBackend.h"
#include "platform/services/workspace/WorkspaceHost.h"
#include "platform/testing/TestSupport.h"
#include "apfs/task-installer/core/RemoteDesktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace qsx::tasks::testing {

inline constexpr const char* kHome = "/Users/tester";
inline const workspace::Application kRemoteDesktop { "/Applications/Remote Desktop.app", kARDBundleIdentifier, "Remote Desktop" };
inline const workspace::Application kQuiescorRemote { "/Applications/Quiescor Remote.app", kQuiescorRemoteBundleIdentifier, "Quiescor Remote" };

// The source resources as the main bundle, for the process's lifetime (the bundle keeps its path); the
// folder goes when the process ends.
inline void useApplicationBundle()
{
    static const qsx::testing::TempDir bundle;
    static const bool linked = [] {
        std::error_code ec;
        std::filesystem::create_directory_symlink(QSX_TASKS_RESOURCES, std::filesystem::path(bundle.path()) / "Contents", ec);
        return !ec;
    }();
    EXPECT_TRUE(linked);
    Bundle::setMainForTesting(bundle.path());
}

class TasksFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.ok());
        useApplicationBundle();
        // A test may set up several times over (one case after another): each starts afresh.
        std::error_code ec;
        std::filesystem::remove_all(m_root.host(kHome), ec);
        m_log.install();
        m_log.clear();
        workspaceHost = std::make_shared<workspace::WorkspaceHost>();
        workspace::setBackend(workspaceHost);
        ASSERT_TRUE(workspaceHost->registerApplication(kRemoteDesktop));
        ASSERT_TRUE(workspaceHost->registerApplication(kQuiescorRemote));
    }
    void TearDown() override { workspace::setBackend(nullptr); }

    void startRemoteDesktop() { ASSERT_TRUE(workspaceHost->launchApplication(kRemoteDesktop.path)); }
    void startQuiescorRemote() { ASSERT_TRUE(workspaceHost->launchApplication(kQuiescorRemote.path)); }
    // Remote Desktop's preference file in its container: a sandboxed Remote Desktop.
    void makeSandboxed()
    {
        const std::string path = m_root.host(std::string(kHome) + "/Library/Containers/com.apple.RemoteDesktop/Data/Library/Preferences/com.apple.RemoteDesktop.plist");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n";
    }
    std::vector<std::string> quitRequests() const
    {
        std::vector<std::string> quits;
        for (const auto& call : workspaceHost->calls())
            if (call.what == "quit")
                quits.push_back(call.argument);
        return quits;
    }
    std::vector<std::string> errorLines() const
    {
        CaptureSink::Filter filter;
        filter.subsystem = "com.tessaril.QuiescorTasks";
        filter.category = "QuiescorTasks";
        filter.level = LogLevel::Error;
        return m_log.messages(filter);
    }

    std::shared_ptr<workspace::WorkspaceHost> workspaceHost;
    qsx::testing::MachineRoot m_root;

private:
    qsx::testing::ScopedEnv m_home { "HOME", kHome };
    CaptureSink m_log;
};

} // namespace qsx::tasks::testing
