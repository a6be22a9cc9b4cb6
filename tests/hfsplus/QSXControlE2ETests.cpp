// QSXControl on a booted HFS+ machine that `machine install` made, run by a plain user as a person
// uses it (driven by qsx-qsxcontrol-driver on the offscreen platform): on a fresh install the first
// run creates the first administrator and applies; the next run asks for the login, refuses a wrong
// password and opens the settings window with the right one. What was applied is what quiescor then
// accepts.
#include "platform/core/Errors.h"
#include "platform/machine/Machine.h"
#include "tests/hfsplus/E2EInstalledMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qsx::test {
namespace {

constexpr const char* kApplication = "/Applications/Tessaril/QSXControl.app";
constexpr const char* kDriver = "/usr/libexec/qsx-qsxcontrol-driver";
constexpr const char* kQuiescor = "/Library/Application Support/Tessaril/Quiescor/quiescor";
constexpr const char* kConsoleAgent = "/usr/libexec/qsxcontrol-console-agent";
constexpr const char* kKeepvaultImage = "/Library/Application Support/Tessaril/Quiescor/Keepvaults/keepvault.dmg";

class QSXControlE2E : public InstalledHfsMachineTest {
protected:
    QSXControlE2E() : InstalledHfsMachineTest("QSXControlE2E") { }

    // The driver laid beside the installed application while the machine is down.
    void installDriver()
    {
        auto installed = machine::onMachineVolume(layout, [&]() -> Result<void> {
            // The install laid the application: the driver runs its code with that bundle's texts.
            if (!std::filesystem::is_regular_file(layout.host(std::string(kApplication) + "/Contents/Info.plist")))
                return posixError(DarwinErrno::kENOENT, std::string(kApplication) + " is not installed");
            return machine::installFile(layout, QSX_QSXCONTROL_DRIVER, kDriver, 0755);
        });
        ASSERT_TRUE(installed.ok()) << errorObjectDescription(installed.error());
    }

    // The administrator ada, at the console with an agent that cancels the first `cancels` prompts and
    // then gives her name and password; laid while the machine is down.
    void installConsoleAgent(int cancels)
    {
        auto installed = machine::onMachineVolume(layout, [&]() -> Result<void> {
            QSX_TRY(machine::installFile(layout, QSX_CONSOLE_AGENT, kConsoleAgent, 0755));
            std::ofstream job(layout.host("/Library/LaunchAgents/com.qsx.test.console-agent.plist"));
            job << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key><string>com.qsx.test.console-agent</string>
	<key>ProgramArguments</key>
	<array><string>)" << kConsoleAgent
                << "</string><string>ada</string><string>secret-ada</string><string>" << cancels << R"(</string></array>
	<key>RunAtLoad</key><true/>
</dict>
</plist>
)";
            if (!job)
                return posixError(DarwinErrno::kEIO, "the agent's job");
            return {};
        });
        ASSERT_TRUE(installed.ok()) << errorObjectDescription(installed.error());
    }
    void logInAda()
    {
        ASSERT_EQ(machineCommand({ "user", "add", "ada", "--admin", "--password", "secret-ada" }).status, 0);
        ASSERT_EQ(machineCommand({ "login", "ada" }).status, 0);
        ASSERT_TRUE(waitForMachineLog("console agent for ada registered"));
    }
    // The machine's log, read as the machine writes it.
    std::string machineLog() const
    {
        std::ifstream in(layout.state() + "/run/log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool waitForMachineLog(const std::string& line) const
    {
        return qsx::testing::waitUntil([&] { return machineLog().find(line) != std::string::npos; }, kDeadline);
    }
    std::size_t countInMachineLog(const std::string& line) const
    {
        const std::string log = machineLog();
        std::size_t count = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++count;
        return count;
    }
    bool existsInMachine(const std::string& path) const { return shell("root", "test -e '" + path + "'").status == 0; }

    // QSXControl as `user`, driven through `steps`.
    HostRun drive(const std::string& user, std::vector<std::string> steps) const
    {
        std::vector<std::string> args = { "exec", "--user", user, "--env", "QT_QPA_PLATFORM=offscreen", "--", kDriver,
            "--bundle", kApplication, "--timeout", "90" };
        args.insert(args.end(), steps.begin(), steps.end());
        return machineCommand(std::move(args));
    }
};

TEST_F(QSXControlE2E, FirstRunCreatesTheAdministratorAndTheNextRunLogsIn)
{
    ASSERT_NO_FATAL_FAILURE(installDriver());
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);

    // A fresh install has no product user: the first-run window, then the settings window with the
    // sheet of the first administrator.
    // clang-format off
    const HostRun first = drive("bob", {
        "wait", "firstRunWindow",
        "click", "firstRunWindow/createUserButton",
        "wait", "userSheet",
        "text", "userSheet/userName", "admin",
        "type", "userSheet/userPassword", "Adm1n pw",
        "type", "userSheet/userVerifyPassword", "Adm1n pw",
        "click", "userSheet/okButton",
        "gone", "userSheet",
        "row", "qsUserTableView", "admin (Admin)",
        "click", "applyButton",
        "text", "alert/qt_msgbox_label", "Data Saved.",
        "alert", "OK",
        "quit",
    });
    // clang-format on
    ASSERT_EQ(first.status, 0) << first.out;

    // The administrator now exists for every client of the driver.
    const HostRun cli = shell("bob", "QSXPSWD='Adm1n pw' '" + std::string(kQuiescor) + "' -u admin -p bootFrozen");
    EXPECT_EQ(cli.out, "COMMAND SUCCEEDED\n");

    // clang-format off
    const HostRun second = drive("bob", {
        "wait", "loginWindow",
        "type", "loginWindow/usernameField", "admin",
        "type", "loginWindow/passwordField", "wrong",
        "click", "loginWindow/okButton",
        "text", "alert/qt_msgbox_label", "That password is incorrect!",
        "alert", "OK",
        "type", "loginWindow/passwordField", "Adm1n pw",
        "click", "loginWindow/okButton",
        "wait", "settingsWindow",
        "gone", "loginWindow",
        "text", "settingsWindow/thawedOrFrozen", "Frozen",
        "enabled", "settingsWindow/applyButton", // the data block was read
        "quit",
    });
    // clang-format on
    EXPECT_EQ(second.status, 0) << second.out;
}

// On a thawed machine the administrator at the console uninstalls, keeping the Keepvaults: the system
// asks her for an administrator through her agent. A cancelled prompt changes nothing and shows
// nothing; the next attempt removes the product, leaves the Keepvault image, and offers the restart.
TEST_F(QSXControlE2E, UninstallAsksForAnAdministratorAndKeepsTheKeepvaults)
{
    ASSERT_NO_FATAL_FAILURE(installDriver());
    ASSERT_NO_FATAL_FAILURE(installConsoleAgent(1));
    ASSERT_NO_FATAL_FAILURE(writeBootState(2, 0));
    auto image = machine::onMachineVolume(layout, [&]() -> Result<void> {
        std::filesystem::create_directories(std::filesystem::path(layout.host(kKeepvaultImage)).parent_path());
        std::ofstream(layout.host(kKeepvaultImage)) << "image";
        return {};
    });
    ASSERT_TRUE(image.ok());
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_NO_FATAL_FAILURE(logInAda());
    const HostRun added
        = shell("root", "QSXPSWD=x QSXNEWPSWD='Adm1n pw' '" + std::string(kQuiescor) + "' -u whoever -p addUser admin");
    ASSERT_EQ(added.out, "COMMAND SUCCEEDED\n");

    // The first prompt is cancelled: the window stays as it was, with no alert; nothing is removed.
    // clang-format off
    const HostRun cancelled = drive("ada", {
        "wait", "loginWindow",
        "type", "loginWindow/usernameField", "admin",
        "type", "loginWindow/passwordField", "Adm1n pw",
        "click", "loginWindow/okButton",
        "wait", "settingsWindow",
        "text", "settingsWindow/thawedOrFrozen", "Thawed",
        "enabled", "settingsWindow/uninstallButton",
        "click", "settingsWindow/uninstallButton",
        "text", "alert/qt_msgbox_label", "Click the Uninstall button to uninstall Quiescor.",
        "alert", "Uninstall",
        "gone", "alert",
        "enabled", "settingsWindow/uninstallButton",
        "quit",
    });
    // clang-format on
    ASSERT_EQ(cancelled.status, 0) << cancelled.out;
    EXPECT_EQ(countInMachineLog("console agent answered a prompt for com.tessaril.quiescor.uninstall: cancel"), 1u);
    EXPECT_TRUE(existsInMachine("/.qsxdata.dat"));
    EXPECT_TRUE(existsInMachine("/Library/PrivilegedHelperTools/com.tessaril.quiescorhelperd"));

    // clang-format off
    const HostRun removed = drive("ada", {
        "wait", "loginWindow",
        "type", "loginWindow/usernameField", "admin",
        "type", "loginWindow/passwordField", "Adm1n pw",
        "click", "loginWindow/okButton",
        "wait", "settingsWindow",
        "check", "settingsWindow/uninstallKeepKeepvaults",
        "click", "settingsWindow/uninstallButton",
        "alert", "Uninstall",
        "text", "alert/qt_msgbox_label", "Click restart to complete the uninstallation process.",
        "quit",
    });
    // clang-format on
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_EQ(countInMachineLog("console agent answered a prompt for com.tessaril.quiescor.uninstall: credentials"), 1u);
    for (const char* gone : { "/.qsxdata.dat", "/Library/PrivilegedHelperTools/com.tessaril.quiescorhelperd",
             "/Library/LaunchDaemons/com.tessaril.quiescorhelperd.plist", kQuiescor, kApplication })
        EXPECT_FALSE(existsInMachine(gone)) << gone;
    EXPECT_TRUE(existsInMachine(kKeepvaultImage));
}

} // namespace
} // namespace qsx::test
