// The login window on a booted machine: `machine login` runs it, and it runs the mechanisms of the
// console login right, here the test plug-in's put before "loginwindow:login".
#include "platform/core/Log.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kPluginMacPath = "/Library/Security/SecurityAgentPlugins/LoginTestPlugin.bundle/Contents/MacOS/LoginTestPlugin";
constexpr const char* kRightTool = "/usr/libexec/qsx-login-right";

HostRun machineCli(const E2EMachine& m, std::vector<std::string> args)
{
    args.insert(args.begin(), { QSX_MACHINE_CLI, "-r", m.layout().root });
    return runOnHost(std::move(args));
}

// A machine with the user alice, the test plug-in and the tool that edits the console login right.
void prepare(const E2EMachine& m)
{
    ASSERT_EQ(machineCli(m, { "user", "add", "alice", "--password", "secret-alice" }).status, 0);
    ASSERT_EQ(machineCli(m, { "install", QSX_LOGIN_TEST_PLUGIN, kPluginMacPath }).status, 0);
    ASSERT_EQ(machineCli(m, { "install", QSX_LOGIN_RIGHT_TOOL, kRightTool }).status, 0);
}

// A mechanism that waits (for a file the test makes) holds `machine login` until it allows.
TEST(LoginWindowE2E, AMechanismHoldsTheLoginUntilItAllows)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NO_FATAL_FAILURE(prepare(m));
    ASSERT_EQ(m.exec({ kRightTool, "LoginTestPlugin:wait-for-go" }), 0);

    const auto from = m.logEnd();
    auto login = std::async(std::launch::async, [&] { return machineCli(m, { "login", "alice" }); });
    ASSERT_NE(m.waitForLog("mechanism LoginTestPlugin:wait-for-go: invoked", from), "");
    EXPECT_EQ(login.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_FALSE(m.logContains("login of alice", from));

    std::ofstream(m.layout().host("/private/tmp/login-test-plugin.go")) << "go\n";
    ASSERT_EQ(login.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(login.get().status, 0);
    EXPECT_TRUE(m.logContains("mechanism LoginTestPlugin:wait-for-go: result allow (other thread)", from));
    EXPECT_TRUE(m.logContains("login of alice allowed", from));
    // The session is there: it can be ended.
    EXPECT_EQ(machineCli(m, { "logout", "alice" }).status, 0);
}

// The seeded right's own steps log alice in; once a mechanism that denies is put before the login
// step, `machine login` is refused (status 1) and no session starts.
TEST(LoginWindowE2E, AMechanismThatDeniesKeepsTheUserOut)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NO_FATAL_FAILURE(prepare(m));
    auto from = m.logEnd();
    ASSERT_EQ(machineCli(m, { "login", "alice" }).status, 0);
    EXPECT_TRUE(m.logContains("login of alice allowed", from));
    ASSERT_EQ(machineCli(m, { "logout", "alice" }).status, 0);

    ASSERT_EQ(m.exec({ kRightTool, "LoginTestPlugin:deny" }), 0);
    from = m.logEnd();
    EXPECT_EQ(machineCli(m, { "login", "alice" }).status, 1);
    EXPECT_TRUE(m.logContains("mechanism LoginTestPlugin:deny: result deny (main thread)", from));
    EXPECT_TRUE(m.logContains("login of alice refused (mechanism LoginTestPlugin:deny: deny)", from));
    EXPECT_NE(machineCli(m, { "logout", "alice" }).status, 0);
}

} // namespace
