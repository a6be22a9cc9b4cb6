// The workspace functions of a process over its backend: registry, launch, scripted quit answers and
// the record of calls.
#include "platform/services/workspace/WorkspaceHost.h"

#include "platform/core/Errors.h"

#include <gtest/gtest.h>

using namespace qsx;
using namespace qsx::workspace;

namespace {

const Application kApp { "/Applications/Quiescor.app", "com.tessaril.quiescor", "Quiescor" };

// The process's functions served by a host the test holds.
class WorkspaceContract : public ::testing::Test {
protected:
    // The free functions called in the tests go through the process-wide backend, so installing
    // this host makes them act on the same object the test configures and inspects.
    void SetUp() override { setBackend(host); }
    // The backend outlives a test, so without this the next one would start with this fixture's
    // registrations.
    void TearDown() override { setBackend(nullptr); }
    std::shared_ptr<WorkspaceHost> host = std::make_shared<WorkspaceHost>();
};

TEST_F(WorkspaceContract, LaunchQuitAndRecords)
{
    ASSERT_TRUE(registerApplication(kApp));
    // The identifier and name are filled in, so it is the path without a leading slash that earns
    // EINVAL.
    EXPECT_TRUE(isPosixError(registerApplication({ "relative.app", "x", "X" }).error(), DarwinErrno::kEINVAL));
    EXPECT_EQ(applicationWithBundleIdentifier("com.tessaril.quiescor"), kApp);
    EXPECT_EQ(applicationAtPath("/Applications/Quiescor.app"), kApp);
    EXPECT_FALSE(applicationAtPath("/Applications/Other.app"));

    std::vector<std::string> launched;
    // The host passes on the launcher's pid as the result of launchApplication, and the captured
    // list shows which launches got this far.
    host->setLauncher([&](const Application& a, const LaunchCaller&) -> Result<pid_t> {
        launched.push_back(a.path);
        return 4242;
    });
    // An unregistered path fails before the launcher is asked: the list below holds only
    // kApp.path, though the host still records the attempt.
    EXPECT_TRUE(isPosixError(launchApplication("/Applications/Other.app").error(), DarwinErrno::kENOENT));
    EXPECT_EQ(launchApplication(kApp.path).valueOr(0), 4242);
    EXPECT_EQ(launched, (std::vector<std::string> { kApp.path }));
    EXPECT_EQ(runningApplications(), (std::vector<Application> { kApp }));

    struct Case {
        QuitResult scripted;
        bool stillRunning;
    };
    // The order matters: both refusals leave the application running for the next case, and the
    // empty result then replaces the scripted answer and ends it, so the sizes go 1, 1, 0.
    for (const Case& c : { Case { { -128, "User canceled." }, true }, Case { { -1712, "AppleEvent timed out." }, true }, Case { {}, false } }) {
        host->scriptQuit(kApp.bundleIdentifier, c.scripted);
        EXPECT_EQ(quitApplication(kApp.bundleIdentifier), c.scripted);
        EXPECT_EQ(runningApplications().size(), c.stillRunning ? 1u : 0u) << c.scripted.errorNumber;
    }

    EXPECT_TRUE(openURL(Url { "https://example.com/help" }));
    EXPECT_FALSE(openURL(Url { "" }));
    noteFileSystemChanged("/Volumes/Keepvault");
    beep();
    // Attempts are recorded whether or not they succeed, hence the refused launch, the empty URL
    // and one quit for each of the three cases. Registrations and lookups leave no entry.
    const std::vector<WorkspaceCall> expected {
        { "launch", "/Applications/Other.app" }, { "launch", kApp.path }, { "quit", kApp.bundleIdentifier }, { "quit", kApp.bundleIdentifier },
        { "quit", kApp.bundleIdentifier }, { "openURL", "https://example.com/help" }, { "openURL", "" },
        { "noteFileSystemChanged", "/Volumes/Keepvault" }, { "beep", "" },
    };
    EXPECT_EQ(host->calls(), expected);
}

TEST_F(WorkspaceContract, AFailedLaunchLeavesTheApplicationNotRunning)
{
    ASSERT_TRUE(registerApplication(kApp));
    host->setLauncher([](const Application&, const LaunchCaller&) -> Result<pid_t> { return posixError(DarwinErrno::kEBADEXEC, "no executable"); });
    auto launched = launchApplication(kApp.path);
    ASSERT_FALSE(launched);
    EXPECT_TRUE(isPosixError(launched.error(), DarwinErrno::kEBADEXEC));
    EXPECT_TRUE(runningApplications().empty());
}

// Without an installed backend a process has a host of its own; uninstalling one starts afresh.
TEST(WorkspaceDefaultBackend, IsAFreshHostAfterUninstalling)
{
    setBackend(nullptr);
    ASSERT_TRUE(registerApplication(kApp));
    // The default backend is a WorkspaceClient where a service is reachable, so the cast pins down
    // which kind was made here.
    EXPECT_NE(std::dynamic_pointer_cast<WorkspaceHost>(backend()), nullptr);
    EXPECT_EQ(applicationAtPath(kApp.path), kApp);
    setBackend(nullptr);
    EXPECT_FALSE(applicationAtPath(kApp.path));
}

} // namespace
