// The settings on a booted machine, as an administrator changes them: the Remote Desktop field follows
// the computer's state through a freeze, a restart that reverts the preferences folder, and a thaw;
// the policy flag lasts only until quiescord starts again.
#include "platform/core/PropertyList.h"
#include "platform/testing/TestSupport.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kClient = "/usr/libexec/qsx-admin-client";
constexpr const char* kAgentPlist = "/Library/LaunchAgents/com.qsx.test.admin-agent.plist";
constexpr const char* kRemoteDesktopPlist = "/Library/Preferences/com.apple.RemoteDesktop.plist";
constexpr const char* kAdmin = "ada";

struct Run {
    int status = -1;
    std::string out;
};

// A program on the host (the machine command), its output captured.
Run hostRun(std::vector<std::string> args)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Run run;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

Run machineCli(const E2EMachine& m, std::vector<std::string> args)
{
    args.insert(args.begin(), { QSX_MACHINE_CLI, "-r", m.layout().root });
    return hostRun(std::move(args));
}

// The admin client inside the machine as the administrator: all it printed.
std::string admin(const E2EMachine& m, std::vector<std::string> args)
{
    std::vector<std::string> command = { QSX_MACHINE_CLI, "-r", m.layout().root, "exec", "--user", kAdmin, "--", kClient };
    command.insert(command.end(), args.begin(), args.end());
    return hostRun(std::move(command)).out;
}

void logInAdministrator(const E2EMachine& m)
{
    auto from = m.logEnd();
    Run login = machineCli(m, { "login", kAdmin });
    ASSERT_EQ(login.status, 0) << login.out;
    ASSERT_NE(m.waitForLog(std::string("admin agent for ") + kAdmin + " registered", from), "");
}

void prepare(const E2EMachine& m)
{
    Run added = machineCli(m, { "user", "add", kAdmin, "--admin", "--password", std::string("secret-") + kAdmin });
    ASSERT_EQ(added.status, 0);
    const std::string agent = std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key><string>com.qsx.test.admin-agent</string>
	<key>ProgramArguments</key>
	<array><string>)") + kClient + "</string><string>agent</string><string>" + kAdmin + "</string><string>secret-" + kAdmin + R"(</string></array>
	<key>RunAtLoad</key><true/>
</dict>
</plist>
)";
    std::ofstream(m.layout().host(kAgentPlist), std::ios::trunc) << agent;
    logInAdministrator(m);
}

void restart(const E2EMachine& m, int generation)
{
    auto from = m.logEnd();
    auto r = machine::restartMachine(m.layout());
    ASSERT_TRUE(r.ok()) << errorObjectDescription(r.error());
    ASSERT_NE(m.waitForLog("boot complete (generation " + std::to_string(generation), from), "");
}

// "Text1" to "Text4" of the Remote Desktop preferences, "" for a missing one.
std::vector<std::string> remoteDesktopTexts(const E2EMachine& m)
{
    std::ifstream in(m.layout().host(kRemoteDesktopPlist), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plist = readPropertyList(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::vector<std::string> texts(4);
    if (!plist || !plist->dictionary())
        return texts;
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (const Value* v = find(*plist->dictionary(), "Text" + std::to_string(i + 1)); v && v->string())
            texts[i] = *v->string();
    return texts;
}

// Waits until the second field shows `text` (the write follows the reply, and the start-up's comes 2 s
// after the daemon starts).
::testing::AssertionResult fieldTwoShows(const E2EMachine& m, const std::string& text)
{
    if (qsx::testing::waitUntil([&] { return remoteDesktopTexts(m)[1] == text; }, std::chrono::seconds(60)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Text2 is \"" << remoteDesktopTexts(m)[1] << "\", not \"" << text << "\"";
}

} // namespace

TEST(SettingsE2E, RemoteDesktopFieldFollowsTheStateAndPolicyFlagLastsUntilTheDaemonStarts)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NO_FATAL_FAILURE(prepare(m));
    EXPECT_EQ(admin(m, { "settings" }), "ARDInfoField 0\nRestartInsteadOfLogout NO\nPolicyChanged NO\nAllowLocalConfigChange YES\n");

    ASSERT_EQ(admin(m, { "set-ard", "2" }), "ok\n");
    EXPECT_TRUE(fieldTwoShows(m, "Thawed"));
    EXPECT_EQ(admin(m, { "set-ard", "5" }), "error com.tessaril.apfs.preference 3105\n");
    ASSERT_EQ(admin(m, { "set-policy-changed", "1" }), "ok\n");
    EXPECT_EQ(admin(m, { "settings" }), "ARDInfoField 2\nRestartInsteadOfLogout NO\nPolicyChanged YES\nAllowLocalConfigChange YES\n");

    ASSERT_EQ(admin(m, { "freeze" }), "ok\n");
    EXPECT_TRUE(fieldTwoShows(m, "Frozen"));

    // The restart reverts the preferences folder to the freeze point; the start-up writes the field again.
    ASSERT_NO_FATAL_FAILURE(restart(m, 2));
    EXPECT_TRUE(fieldTwoShows(m, "Frozen"));
    EXPECT_EQ(admin(m, { "settings" }), "ARDInfoField 2\nRestartInsteadOfLogout NO\nPolicyChanged NO\nAllowLocalConfigChange YES\n");

    ASSERT_NO_FATAL_FAILURE(logInAdministrator(m));
    ASSERT_EQ(admin(m, { "thaw" }), "ok\n");
    EXPECT_TRUE(fieldTwoShows(m, "Thawed (Restart required)"));
    const auto texts = remoteDesktopTexts(m);
    EXPECT_EQ(texts[0] + texts[2] + texts[3], "");
}
