// What every workspace backend promises, checked on the in-process host and through client -> server
// -> host; and that the service makes one registry of several processes.
#include "platform/services/workspace/WorkspaceClient.h"
#include "platform/services/workspace/WorkspaceHost.h"
#include "platform/services/workspace/WorkspaceServer.h"

#include "platform/core/Errors.h"
#include "platform/testing/TestSupport.h"
#include "platform/xpc/XpcServiceName.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace qsx::workspace {
namespace {

const Application kDesktop { "/Applications/Remote Desktop.app", "com.apple.RemoteDesktop", "Remote Desktop" };
const Application kRemote { "/Applications/Quiescor Remote.app", "com.tessaril.qsxremote", "Quiescor Remote" };

// The process's backend is the host itself; the machine's hooks are the host's own.
struct InProcess {
    std::shared_ptr<WorkspaceHost> host = std::make_shared<WorkspaceHost>();
    std::shared_ptr<WorkspaceBackend> backend() { return host; }
    Result<void> scriptQuit(const Application& app, QuitResult answer)
    {
        host->scriptQuit(app.bundleIdentifier, std::move(answer));
        return {};
    }
    Result<void> setRunning(const Application& app, bool running) { return host->setRunning(app.bundleIdentifier, running); }
    Result<std::vector<Application>> applications() { return host->applications(); }
};

// The process's backend is the client of a real listener in this process that serves the host; the
// hooks go through the client as the machine's command line sends them.
struct ThroughServer {
    qsx::testing::RunDirectory run; // first: the server's socket is in it
    std::shared_ptr<WorkspaceHost> host = std::make_shared<WorkspaceHost>();
    WorkspaceServer server { host };
    std::shared_ptr<WorkspaceClient> client;

    ThroughServer()
    {
        EXPECT_TRUE(server.resume());
        client = std::make_shared<WorkspaceClient>();
    }
    std::shared_ptr<WorkspaceBackend> backend() { return client; }
    Result<void> scriptQuit(const Application& app, QuitResult answer) { return client->scriptQuit(app.bundleIdentifier, answer); }
    Result<void> setRunning(const Application& app, bool running) { return client->setRunning(app.bundleIdentifier, running); }
    Result<std::vector<Application>> applications() { return client->applications(); }
};

template <typename Serving>
class WorkspaceContractTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setBackend(serving.backend());
        ASSERT_TRUE(registerApplication(kDesktop));
        ASSERT_TRUE(registerApplication(kRemote));
    }
    void TearDown() override { setBackend(nullptr); }

    std::vector<std::string> runningIdentifiers()
    {
        std::vector<std::string> out;
        for (const Application& app : runningApplications())
            out.push_back(app.bundleIdentifier);
        return out;
    }

    Serving serving;
};

using Servings = ::testing::Types<InProcess, ThroughServer>;
class ServingNames {
public:
    template <typename T>
    static std::string GetName(int)
    {
        return std::is_same_v<T, InProcess> ? "InProcess" : "ThroughServer";
    }
};
TYPED_TEST_SUITE(WorkspaceContractTest, Servings, ServingNames);

TYPED_TEST(WorkspaceContractTest, RegistryAnswersByPathBundleIdentifierAndName)
{
    struct Refused {
        const char* why;
        Application app;
    };
    for (const Refused& r : { Refused { "relative path", { "Other.app", "com.example.other", "Other" } },
             Refused { "no bundle identifier", { "/Applications/Other.app", "", "Other" } } }) {
        auto registered = registerApplication(r.app);
        ASSERT_FALSE(registered) << r.why;
        EXPECT_TRUE(isPosixError(registered.error(), DarwinErrno::kEINVAL)) << r.why;
    }

    EXPECT_EQ(applicationAtPath(kDesktop.path), kDesktop);
    EXPECT_EQ(applicationWithBundleIdentifier(kRemote.bundleIdentifier), kRemote);
    EXPECT_EQ(applicationNamed("Remote Desktop"), kDesktop);
    EXPECT_EQ(applicationAtPath("/Applications/Other.app"), std::nullopt);
    EXPECT_EQ(applicationWithBundleIdentifier("com.example.other"), std::nullopt);
    EXPECT_EQ(applicationNamed("Other"), std::nullopt);
    // Registering again at a path replaces what was there.
    const Application renamed { kDesktop.path, kDesktop.bundleIdentifier, "Desktop" };
    ASSERT_TRUE(registerApplication(renamed));
    EXPECT_EQ(applicationNamed("Remote Desktop"), std::nullopt);
    EXPECT_EQ(this->serving.applications().valueOr(std::vector<Application> {}), (std::vector<Application> { kRemote, renamed }));
}

TYPED_TEST(WorkspaceContractTest, RunningSetFollowsLaunchesAndTheMachinesMarks)
{
    EXPECT_TRUE(runningApplications().empty());
    auto unknown = launchApplication("/Applications/Other.app");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(isPosixError(unknown.error(), DarwinErrno::kENOENT));
    EXPECT_EQ(launchApplication(kRemote.path).valueOr(-1), 0);
    EXPECT_EQ(this->runningIdentifiers(), (std::vector<std::string> { kRemote.bundleIdentifier }));

    ASSERT_TRUE(this->serving.setRunning(kDesktop, true));
    EXPECT_EQ(this->runningIdentifiers(), (std::vector<std::string> { kRemote.bundleIdentifier, kDesktop.bundleIdentifier }));
    ASSERT_TRUE(this->serving.setRunning(kRemote, false));
    EXPECT_EQ(this->runningIdentifiers(), (std::vector<std::string> { kDesktop.bundleIdentifier }));
    auto notRegistered = this->serving.setRunning({ "/Applications/Other.app", "com.example.other", "Other" }, true);
    ASSERT_FALSE(notRegistered);
    EXPECT_TRUE(isPosixError(notRegistered.error(), DarwinErrno::kENOENT));
}

// Quitting, directly and by script. A refused quit leaves the application running; clearing the
// scripted answer (0) lets the next quit succeed.
TYPED_TEST(WorkspaceContractTest, QuitAnswersAsScriptedAndOnlyASuccessEndsTheApplication)
{
    struct Case {
        const char* name;
        std::optional<QuitResult> scripted; // nullopt: leave the answer as it is
        std::string script;
        std::optional<std::int64_t> scriptError; // nullopt: the script succeeds
        bool stillRunning;
    };
    const std::string quitDesktop = "tell application \"Remote Desktop\" to quit";
    const Case cases[] = {
        { "the user cancels", QuitResult { -128, "User canceled." }, quitDesktop, -128, true },
        { "it does not answer in time", QuitResult { -1712, "AppleEvent timed out." }, quitDesktop, -1712, true },
        { "an application nobody registered", std::nullopt, "tell application \"Other\" to quit", -1728, true },
        { "a script of another form", std::nullopt, "tell application \"Remote Desktop\" to activate", -2740, true },
        { "the answer cleared", QuitResult {}, quitDesktop, std::nullopt, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(this->serving.setRunning(kDesktop, true));
        if (c.scripted) {
            ASSERT_TRUE(this->serving.scriptQuit(kDesktop, *c.scripted));
        }
        auto error = executeAppleScript(c.script);
        ASSERT_EQ(error.has_value(), c.scriptError.has_value());
        if (error) {
            EXPECT_EQ(error->at("NSAppleScriptErrorNumber").int64Value(), *c.scriptError);
            ASSERT_NE(error->at("NSAppleScriptErrorMessage").string(), nullptr);
            if (c.scripted) {
                EXPECT_EQ(*error->at("NSAppleScriptErrorMessage").string(), c.scripted->message);
            }
        }
        EXPECT_EQ(!this->runningIdentifiers().empty(), c.stillRunning);
    }

    // Without a scripted answer a quit succeeds at once, running or not.
    ASSERT_TRUE(this->serving.setRunning(kRemote, true));
    EXPECT_EQ(quitApplication(kRemote.bundleIdentifier), QuitResult {});
    EXPECT_EQ(quitApplication(kRemote.bundleIdentifier), QuitResult {});
    EXPECT_TRUE(this->runningIdentifiers().empty());
}

TYPED_TEST(WorkspaceContractTest, OpeningsBeepsAndFileChangesAreRecordedByTheHost)
{
    EXPECT_TRUE(openURL(Url { "https://example.com/help" }));
    EXPECT_FALSE(openURL(Url { "" }));
    beep();
    noteFileSystemChanged("/Volumes/Keepvault");
    const std::vector<WorkspaceCall> expected {
        { "openURL", "https://example.com/help" }, { "openURL", "" }, { "beep", "" }, { "noteFileSystemChanged", "/Volumes/Keepvault" }
    };
    EXPECT_EQ(this->serving.host->calls(), expected);
}

// A workspace that cannot be reached never answers as if the call had worked.
TEST(WorkspaceClientTest, AnUnreachableWorkspaceReportsFailures)
{
    qsx::testing::RunDirectory run; // nobody serves in it
    WorkspaceClient client;
    EXPECT_FALSE(client.registerApplication(kDesktop));
    EXPECT_FALSE(client.launchApplication(kDesktop.path));
    EXPECT_EQ(client.applicationWithBundleIdentifier(kDesktop.bundleIdentifier), std::nullopt);
    EXPECT_TRUE(client.runningApplications().empty());
    EXPECT_FALSE(client.openURL(Url { "https://example.com/help" }));
    EXPECT_EQ(client.quitApplication(kDesktop.bundleIdentifier).errorNumber, kQuitConnectionInvalid);
    EXPECT_FALSE(client.setRunning(kDesktop.bundleIdentifier, true));
    EXPECT_FALSE(client.applications());
}

// ---- several processes of one machine ------------------------------------------------------------

constexpr const char* kChildEnvironment = "QSX_WORKSPACE_TEST_CHILD";

// Run in a child process (below) with the default backend: "register" registers and launches Remote
// Desktop; "report" prints what the process sees.
TEST(WorkspaceChild, Act)
{
    const char* role = std::getenv(kChildEnvironment);
    if (!role)
        return;
    if (std::string(role) == "register") {
        ASSERT_TRUE(registerApplication(kDesktop));
        ASSERT_TRUE(launchApplication(kDesktop.path));
        return;
    }
    if (std::string(role) == "plant") {
        // A user who is not root tries to take an application's bundle identifier for a program of
        // their own; using the registry stays theirs.
        ASSERT_EQ(::setgid(65534), 0);
        ASSERT_EQ(::setuid(65534), 0);
        auto planted = registerApplication({ "/Users/Shared/Fake.app", kDesktop.bundleIdentifier, "Fake" });
        ASSERT_FALSE(planted);
        EXPECT_TRUE(isPosixError(planted.error(), DarwinErrno::kEPERM)) << errorDescription(planted.error());
        EXPECT_TRUE(launchApplication(kDesktop.path));
        return;
    }
    if (std::string(role) == "launch") {
        // A user who is not root launches: as themselves, whatever they are, with their display.
        ASSERT_EQ(::setgid(65534), 0);
        ASSERT_EQ(::setuid(65534), 0);
        ::setenv("DISPLAY", ":5", 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::printf("pid=%d\n", static_cast<int>(::getpid()));
        EXPECT_EQ(launchApplication(kDesktop.name).valueOr(-1), 4343);
        return;
    }
    for (const Application& app : runningApplications())
        std::printf("running=%s\n", app.bundleIdentifier.c_str());
    if (auto app = applicationNamed(kDesktop.name))
        std::printf("named=%s\n", app->path.c_str());
}

std::string runChild(const std::string& role)
{
    qsx::testing::ScopedEnv child(kChildEnvironment, role);
    qsx::testing::PipedChild run("/proc/self/exe", { "--gtest_filter=WorkspaceChild.Act" });
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(run.output(), buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(run.wait(), 0) << role << ": " << output;
    return output;
}

TEST(WorkspaceServiceTest, WhatOneProcessRegistersAndLaunchesAnotherSees)
{
    qsx::testing::RunDirectory run;
    ASSERT_EQ(::chmod(run.path().c_str(), 0755), 0); // the child that is not root reaches the service too
    auto host = std::make_shared<WorkspaceHost>();
    WorkspaceServer server(host);
    ASSERT_TRUE(server.resume());

    // Where the machine serves the workspace, a process's default backend is its client.
    setBackend(nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<WorkspaceClient>(backend()), nullptr);
    setBackend(nullptr);

    runChild("register");
    EXPECT_EQ(host->runningApplications(), (std::vector<Application> { kDesktop }));
    const std::string seen = runChild("report");
    EXPECT_NE(seen.find("running=com.apple.RemoteDesktop\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("named=/Applications/Remote Desktop.app\n"), std::string::npos) << seen;

    // Only root changes the registry.
    runChild("plant");
    EXPECT_EQ(host->applicationWithBundleIdentifier(kDesktop.bundleIdentifier), kDesktop);
    EXPECT_EQ(host->applicationNamed("Fake"), std::nullopt);
}

// The server launches for the process at the other end of the connection as the kernel names it, with
// the display its environment names.
TEST(WorkspaceServiceTest, ALaunchIsMadeForTheCallerTheKernelNames)
{
    qsx::testing::RunDirectory run;
    ASSERT_EQ(::chmod(run.path().c_str(), 0755), 0);
    auto host = std::make_shared<WorkspaceHost>();
    ASSERT_TRUE(host->registerApplication(kDesktop));
    std::vector<LaunchCaller> callers;
    host->setLauncher([&](const Application& app, const LaunchCaller& caller) -> Result<pid_t> {
        EXPECT_EQ(app, kDesktop);
        callers.push_back(caller);
        return 4343;
    });
    WorkspaceServer server(host);
    ASSERT_TRUE(server.resume());
    setBackend(nullptr);

    const std::string said = runChild("launch");
    ASSERT_EQ(callers.size(), 1u) << said;
    EXPECT_NE(said.find("pid=" + std::to_string(callers[0].pid) + "\n"), std::string::npos) << said;
    EXPECT_EQ(callers[0].uid, 65534u);
    EXPECT_EQ(callers[0].gid, 65534u);
    EXPECT_EQ(callers[0].display, (std::map<std::string, std::string> { { "DISPLAY", ":5" }, { "QT_QPA_PLATFORM", "offscreen" } }));
}

} // namespace
} // namespace qsx::workspace
