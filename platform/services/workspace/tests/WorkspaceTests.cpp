// The workspace host: registry, launch, scripted quit answers and the record of calls.
#include "platform/services/workspace/WorkspaceHost.h"

#include "platform/core/Errors.h"

#include <gtest/gtest.h>

using namespace qsx;
using namespace qsx::workspace;

namespace {

const Application kApp { "/Applications/Quiescor.app", "com.tessaril.quiescor", "Quiescor" };

TEST(Workspace, LaunchQuitAndRecords)
{
    auto host = std::make_shared<WorkspaceHost>();
    setBackend(host);
    ASSERT_TRUE(registerApplication(kApp));
    EXPECT_TRUE(isPosixError(registerApplication({ "relative.app", "x", "X" }).error(), DarwinErrno::kEINVAL));
    EXPECT_EQ(applicationWithBundleIdentifier("com.tessaril.quiescor"), kApp);
    EXPECT_EQ(applicationAtPath("/Applications/Quiescor.app"), kApp);
    EXPECT_FALSE(applicationAtPath("/Applications/Other.app"));

    std::vector<std::string> launched;
    host->setLauncher([&](const Application& a) -> Result<pid_t> {
        launched.push_back(a.path);
        return 4242;
    });
    EXPECT_TRUE(isPosixError(launchApplication("/Applications/Other.app").error(), DarwinErrno::kENOENT));
    EXPECT_EQ(launchApplication(kApp.path).valueOr(0), 4242);
    EXPECT_EQ(launched, (std::vector<std::string> { kApp.path }));
    EXPECT_EQ(runningApplications(), (std::vector<Application> { kApp }));

    struct Case {
        QuitResult scripted;
        bool stillRunning;
    };
    for (const Case& c : { Case { { -128, "User canceled." }, true }, Case { { -1712, "AppleEvent timed out." }, true }, Case { {}, false } }) {
        host->scriptQuit(kApp.bundleIdentifier, c.scripted);
        EXPECT_EQ(quitApplication(kApp.bundleIdentifier), c.scripted);
        EXPECT_EQ(runningApplications().size(), c.stillRunning ? 1u : 0u) << c.scripted.errorNumber;
    }

    EXPECT_TRUE(openURL(Url { "https://example.com/help" }));
    EXPECT_FALSE(openURL(Url { "" }));
    noteFileSystemChanged("/Volumes/Keepvault");
    const std::vector<WorkspaceCall> expected {
        { "launch", "/Applications/Other.app" }, { "launch", kApp.path }, { "quit", kApp.bundleIdentifier }, { "quit", kApp.bundleIdentifier },
        { "quit", kApp.bundleIdentifier }, { "openURL", "https://example.com/help" }, { "openURL", "" },
        { "noteFileSystemChanged", "/Volumes/Keepvault" },
    };
    EXPECT_EQ(host->calls(), expected);
    setBackend(nullptr);
}

} // namespace
