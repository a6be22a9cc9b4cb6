// What QuiescorAgent really starts on an installed HFS+ machine: the keyboard shortcut brings up
// QSXControl as the console user, in that user's session (a second press brings the same one forward,
// a keyboard let go leaves the agent working, the logout ends it); a workspace launch made by a user
// with a display of their own; and a driver that started without its data block, shown with the error
// image until the installer wrote the block and the driver loaded it.
#include "platform/core/LogStore.h"
#include "platform/testing/TestSupport.h"
#include "tests/hfsplus/E2EInstalledMachine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kControlPath = "/Applications/Tessaril/QSXControl.app";
constexpr const char* kControlProgram = "/Applications/Tessaril/QSXControl.app/Contents/MacOS/QSXControl";
constexpr const char* kShortcut = "07003f0000000000"; // left Control, Shift and Option with F6

std::string procFile(std::int64_t pid, const char* name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real, effective, saved and file-system uid of a process, as /proc says ("" when it is gone).
std::string uidsOf(std::int64_t pid)
{
    const std::string status = procFile(pid, "status");
    const auto at = status.find("\nUid:\t");
    return at == std::string::npos ? std::string() : status.substr(at + 6, status.find('\n', at + 1) - at - 6);
}

std::map<std::string, std::string> environmentOf(std::int64_t pid)
{
    std::map<std::string, std::string> out;
    const std::string all = procFile(pid, "environ");
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\0', at), all.size());
        const std::string entry = all.substr(at, end - at);
        if (auto eq = entry.find('='); eq != std::string::npos)
            out[entry.substr(0, eq)] = entry.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

std::string rootOf(std::int64_t pid)
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/root", ec).string();
}

class QuiescorAgentLaunchE2E : public InstalledHfsMachineTest {
protected:
    QuiescorAgentLaunchE2E() : InstalledHfsMachineTest("QuiescorAgentLaunchE2E") { }

    std::string logFile() const { return layout.run() + "/log"; }
    std::uint64_t logEnd() const { return logStoreEnd(logFile()).valueOr(0); }
    // The first record of `subsystem` holding `text` written after `from`.
    std::optional<LogRecord> waitFor(const std::string& subsystem, const std::string& text, std::uint64_t from) const
    {
        auto record = waitForLogRecord(
            logFile(),
            [&](const LogRecord& r) { return r.subsystem == subsystem && r.message.find(text) != std::string::npos; },
            kDeadline, from);
        return record ? std::optional<LogRecord>(*record) : std::nullopt;
    }
    std::optional<LogRecord> waitForAgent(const std::string& text, std::uint64_t from) const
    {
        return waitFor("com.tessaril.QuiescorAgent", text, from);
    }
    // The pid the workspace names in its line "<what> <path> (pid P, uid U)" written after `from`.
    std::int64_t waitForLaunch(const std::string& what, std::uint64_t from) const
    {
        auto record = waitFor("com.qsx.platform.workspace", what + " " + kControlPath + " (pid ", from);
        return record ? std::atoll(record->message.c_str() + record->message.find("(pid ") + 5) : 0;
    }
    // How many launches of QSXControl the workspace recorded after `from`.
    int launchesSince(std::uint64_t from) const
    {
        int count = 0;
        if (auto records = readLogRecords(logFile()))
            for (const auto& r : *records)
                count += r.subsystem == "com.qsx.platform.workspace"
                    && r.message == std::string("launch ") + kControlPath;
        return count - m_launchesBefore.at(from);
    }
    std::uint64_t mark()
    {
        const std::uint64_t at = logEnd();
        m_launchesBefore[at] = 0;
        m_launchesBefore[at] = launchesSince(at);
        return at;
    }

    void logIn(const std::string& user) const
    {
        ASSERT_EQ(machineCommand({ "user", "add", user, "--password", "pw" }).status, 0);
        const HostRun login = machineCommand({ "login", user });
        ASSERT_EQ(login.status, 0) << login.out;
    }
    // Plugs a keyboard in and waits until the agent watches it.
    std::string attachKeyboard(std::uint64_t from) const
    {
        const HostRun attached = machineCommand({ "keyboard", "attach" });
        EXPECT_EQ(attached.status, 0) << attached.out;
        const std::string id = attached.out.substr(0, attached.out.find('\n'));
        EXPECT_TRUE(waitForAgent("keyboard " + id + " watched", from)) << id;
        return id;
    }

private:
    std::map<std::uint64_t, int> m_launchesBefore;
};

} // namespace

TEST_F(QuiescorAgentLaunchE2E, ShortcutStartsQSXControlAsTheConsoleUserInTheirSession)
{
    ASSERT_NO_FATAL_FAILURE(boot());
    auto from = mark();
    ASSERT_NO_FATAL_FAILURE(logIn("bob"));
    const auto shown = waitForAgent("status item", from);
    ASSERT_TRUE(shown);
    const std::int64_t agent = shown->pid;
    const std::string bob = std::to_string(shown->uid);

    // Nobody registered QSXControl at this boot: the workspace finds its bundle where it is installed.
    const std::string keyboard = attachKeyboard(from);
    ASSERT_EQ(machineCommand({ "keyboard", "report", keyboard, "10003f0000000000" }).status, 0); // right Control
    ASSERT_EQ(machineCommand({ "keyboard", "report", keyboard, kShortcut }).status, 0);
    const std::int64_t control = waitForLaunch("launched", from);
    ASSERT_GT(control, 0) << platformdOutput();

    // Bob's, in bob's session: his uid all through, the root and the session's environment his agent
    // has, and the display the agent runs on.
    EXPECT_EQ(uidsOf(control), bob + "\t" + bob + "\t" + bob + "\t" + bob);
    EXPECT_EQ(procFile(control, "cmdline"), std::string(kControlProgram) + '\0');
    EXPECT_EQ(rootOf(control), rootOf(agent));
    const auto environment = environmentOf(control);
    for (const auto& [name, value] : std::map<std::string, std::string> { { "USER", "bob" }, { "HOME", "/Users/bob" } })
        EXPECT_EQ(environment.count(name) ? environment.at(name) : "(none)", value) << name;
    EXPECT_TRUE(environment.count("QT_QPA_PLATFORM")) << "no display";

    // Pressed again: the running one comes forward, and only the shortcut launched.
    ASSERT_EQ(machineCommand({ "keyboard", "report", keyboard, kShortcut }).status, 0);
    EXPECT_EQ(waitForLaunch("activated", from), control);
    EXPECT_EQ(launchesSince(from), 2);

    // A keyboard let go leaves the agent as it was: another one still brings QSXControl forward.
    from = mark();
    ASSERT_EQ(machineCommand({ "keyboard", "detach", keyboard }).status, 0);
    ASSERT_TRUE(waitForAgent("keyboard " + keyboard + " let go", from));
    const std::string next = attachKeyboard(from);
    ASSERT_EQ(machineCommand({ "keyboard", "report", next, kShortcut }).status, 0);
    EXPECT_EQ(waitForLaunch("activated", from), control);
    EXPECT_EQ(uidsOf(agent), bob + "\t" + bob + "\t" + bob + "\t" + bob) << "the agent is gone";

    // The logout ends it with the session.
    from = mark();
    ASSERT_EQ(machineCommand({ "logout", "bob" }).status, 0);
    EXPECT_TRUE(waitFor(
        "com.qsx.platform.workspace", std::string("ended ") + kControlPath + " (pid " + std::to_string(control), from));
}

// A program of the machine asks the workspace itself, with a display in its environment: QSXControl,
// by its name, runs as that user with that display; the same user asking again gets the same one,
// another user one of their own.
TEST_F(QuiescorAgentLaunchE2E, WorkspaceLaunchesByNameAsTheCallerWithItsDisplay)
{
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "ann", "--password", "pw" }).status, 0);
    ASSERT_EQ(machineCommand({ "user", "add", "cid", "--password", "pw" }).status, 0);
    // The pid of the launched application; `uid` gets the asking process's.
    auto launch = [&](const std::string& user, const std::string& display, std::string* uid = nullptr) {
        std::vector<std::string> args { "exec", "--user", user, "--env", "DISPLAY=" + display, "--env",
            "QT_QPA_PLATFORM=offscreen", "--", QSX_WORKSPACE_LAUNCH, "QSXControl.app" };
        const HostRun run = machineCommand(args);
        EXPECT_EQ(run.status, 0) << run.out;
        if (uid)
            *uid = run.out.substr(run.out.find(' ') + 1, run.out.find('\n') - run.out.find(' ') - 1);
        return std::atoll(run.out.c_str());
    };
    std::string annUid, cidUid;
    const std::int64_t ann = launch("ann", ":42", &annUid);
    ASSERT_GT(ann, 0) << platformdOutput();
    EXPECT_EQ(uidsOf(ann), annUid + "\t" + annUid + "\t" + annUid + "\t" + annUid);
    auto environment = environmentOf(ann);
    EXPECT_EQ(environment["DISPLAY"], ":42");
    EXPECT_EQ(environment["QT_QPA_PLATFORM"], "offscreen");
    EXPECT_EQ(environment["HOME"], "/Users/ann");

    EXPECT_EQ(launch("ann", ":43"), ann);
    const std::int64_t cid = launch("cid", ":44", &cidUid);
    ASSERT_GT(cid, 0);
    EXPECT_NE(cid, ann);
    EXPECT_EQ(uidsOf(cid), cidUid + "\t" + cidUid + "\t" + cidUid + "\t" + cidUid);
    EXPECT_EQ(environmentOf(cid)["DISPLAY"], ":44");
}

// Installed, but started before the installer wrote the data file: the driver has no data block, and
// the agent shows its error image. Once the file is written the next start loads it, and the agent
// shows the state.
TEST_F(QuiescorAgentLaunchE2E, DriverWithoutItsDataBlockShowsTheErrorImageUntilTheBlockIsThere)
{
    auto removed = machine::onMachineVolume(
        layout, [&]() -> Result<void> { return files::removeFile(files::HostPath { layout.fs() + "/.qsxdata.dat" }); });
    ASSERT_TRUE(removed) << errorObjectDescription(removed.error());
    ASSERT_NO_FATAL_FAILURE(HfsMachineTest::boot());
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return driverProperty("PDB") == "No\n"; }, kDeadline))
        << driverProperty("PDB");

    auto from = mark();
    ASSERT_NO_FATAL_FAILURE(logIn("bob"));
    const auto shown = waitForAgent("status item", from);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->message.rfind("status item QSXErrorTemplate.pdf", 0), 0u) << shown->message;

    // The installer's step, on the running machine; the driver takes the file at its next start.
    const HostRun installed = exec({ QSX_DATA_INSTALL, "/" });
    ASSERT_EQ(installed.status, 0) << installed.out;
    ASSERT_NO_FATAL_FAILURE(restart());
    from = mark();
    const HostRun login = machineCommand({ "login", "bob" });
    ASSERT_EQ(login.status, 0) << login.out;
    const auto after = waitForAgent("status item", from);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->message.rfind("status item QSXFrozenTemplate.pdf menu: Frozen", 0), 0u) << after->message;
}
