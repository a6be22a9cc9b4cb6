// QSXControl on a booted HFS+ machine that `machine install` made, run by a plain user as a person
// uses it (driven by qsx-qsxcontrol-driver on the offscreen platform): on a fresh install the first
// run creates the first administrator and applies; the next run asks for the login, refuses a wrong
// password and opens the settings window with the right one. What was applied is what quiescor then
// accepts.
#include "platform/core/Errors.h"
#include "platform/machine/Machine.h"
#include "platform/testing/HttpTestServer.h"
#include "tests/hfsplus/E2EInstalledMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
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
	<array><string>)"
                << kConsoleAgent << "</string><string>ada</string><string>secret-ada</string><string>" << cancels
                << R"(</string></array>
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
    // Whether the item is there, as a shell in the machine sees it. A shell that does not run answers
    // neither way: the test fails, so that a machine that cannot run one never passes for a missing item.
    bool existsInMachine(const std::string& path) const
    {
        const HostRun test = shell("root", "test -e '" + path + "'");
        EXPECT_TRUE(test.status == 0 || test.status == 1) << "test -e " << path << ": status " << test.status;
        return test.status == 0;
    }

    // QSXControl as `user`, driven through `steps`; what its "print" steps write goes to the machine's
    // file `printedTo` as each is done, when one is named.
    HostRun drive(const std::string& user, std::vector<std::string> steps, const std::string& printedTo = {}) const
    {
        std::vector<std::string> args = { "exec", "--user", user, "--env", "QT_QPA_PLATFORM=offscreen", "--" };
        if (!printedTo.empty())
            args.insert(args.end(), { "/bin/sh", "-c", "exec \"$0\" \"$@\" > '" + printedTo + "'" });
        args.insert(args.end(), { kDriver, "--bundle", kApplication, "--timeout", "90" });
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

// The product administrator made by quiescor, as root (a fresh install has no product user).
constexpr const char* kAddAdmin
    = "QSXPSWD=x QSXNEWPSWD='Adm1n pw' '/Library/Application Support/Tessaril/Quiescor/quiescor' "
      "-u whoever -p addUser admin";

// The steps of a good login.
std::vector<std::string> loggedIn(std::vector<std::string> then)
{
    std::vector<std::string> steps = { "wait", "loginWindow", "type", "loginWindow/usernameField", "admin", "type",
        "loginWindow/passwordField", "Adm1n pw", "click", "loginWindow/okButton", "wait", "settingsWindow" };
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// Three wrong passwords end the application; closing the login window before a good login does too.
TEST_F(QSXControlE2E, ThreeWrongPasswordsQuit)
{
    ASSERT_NO_FATAL_FAILURE(installDriver());
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    ASSERT_EQ(shell("root", kAddAdmin).out, "COMMAND SUCCEEDED\n");
    std::vector<std::string> steps = { "wait", "loginWindow", "type", "loginWindow/usernameField", "admin" };
    for (const char* answer :
        { "That password is incorrect!", "That password is incorrect!", "Too many login attempts. Quitting." }) {
        for (const char* step : { "type", "loginWindow/passwordField", "wrong", "click", "loginWindow/okButton", "text",
                 "alert/qt_msgbox_label" })
            steps.push_back(step);
        steps.push_back(answer);
        steps.insert(steps.end(), { "alert", "OK" });
    }
    // No "quit": the application ends by itself after the third answer.
    const HostRun refused = drive("bob", steps);
    EXPECT_EQ(refused.status, 0) << refused.out;
}

// Without the freeze driver the search gives up after 5 s of the machine's clock, not before: the
// application's one alert, whose only button quits.
TEST_F(QSXControlE2E, WithoutTheDriverTheSearchGivesUpAfterFiveSeconds)
{
    ASSERT_NO_FATAL_FAILURE(installDriver());
    ASSERT_NO_FATAL_FAILURE(setKexts({}));
    ASSERT_NO_FATAL_FAILURE(HfsMachineTest::boot());
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    const std::string seen = "/private/tmp/qsxcontrol-searching.png";
    const std::string printed = "/private/tmp/qsxcontrol-printed.txt";
    const std::string alertLine = "alert/qt_msgbox_label: Problem communicating with driver";
    // The search starts after the launch, and the machine's clock also runs with real time: since the
    // search began it has moved on at most by the real time since the launch and what the test adds.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point launched = Clock::now();
    auto run = std::async(std::launch::async, [&] {
        return drive("bob",
            { "wait", "driverSearchWindow", "grab", "driverSearchWindow", seen, "text", "alert/qt_msgbox_label",
                "Problem communicating with driver", "print", "alert/qt_msgbox_label", "alert", "Quit" },
            printed);
    });
    // The search window is up (its picture is written).
    ASSERT_TRUE(
        qsx::testing::waitUntil([&] { return shell("root", std::string("test -s ") + seen).status == 0; }, kDeadline));

    // Moved on to 4 s since the launch at most, the search has not given up. What the file says is only
    // looked at when it was read within the second that is then left before 5 s.
    const Clock::time_point measured = Clock::now();
    const double toFour = 4.0 - std::chrono::duration<double>(measured - launched).count();
    if (toFour > 0) {
        ASSERT_EQ(machineCommand({ "clock", "advance", std::to_string(toFour) }).status, 0);
        const HostRun early = shell("root", "cat " + printed);
        if (Clock::now() - measured < std::chrono::milliseconds(900))
            EXPECT_EQ(early.out.find(alertLine), std::string::npos) << early.out;
        else
            std::printf("note: the file was read too late to say whether the search gave up early\n");
    } else {
        std::printf("note: the search window came too late to look before 5 s\n");
    }

    // 5 s more: the search has given up, with its alert.
    ASSERT_EQ(machineCommand({ "clock", "advance", "5" }).status, 0);
    const HostRun ended = run.get();
    EXPECT_EQ(ended.status, 0) << ended.out;
    EXPECT_NE(shell("root", "cat " + printed).out.find(alertLine), std::string::npos);
}

// Boot options written with Apply are what the driver runs after a restart; quitting with an unsaved
// edit shows the sheet, whose Cancel keeps the window as it was (a quit of the window system), and whose
// "Don't Save" ends the application (its own Quit command).
TEST_F(QSXControlE2E, AppliedBootModeHoldsAfterARestartAndUnsavedChangesAreAskedFor)
{
    ASSERT_NO_FATAL_FAILURE(installDriver());
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    ASSERT_EQ(shell("root", kAddAdmin).out, "COMMAND SUCCEEDED\n");
    // clang-format off
    const HostRun applied = drive("bob", loggedIn({
        "click", "settingsWindow/bootThawedFor",
        "type", "settingsWindow/bootThawCount", "2",
        "check", "settingsWindow/hideFrozenIcon",
        "check", "settingsWindow/restartInsteadOfLogout",
        "text", "alert/qt_msgbox_label", "This option requires Fast User Switching to be disabled from the System Preferences.",
        "alert", "OK",
        "click", "settingsWindow/applyButton",
        "text", "alert/qt_msgbox_label", "Data Saved.",
        "alert", "OK",
        "check", "settingsWindow/hideThawedIcon",
        "quit",
        "text", "alert/qt_msgbox_label", "You have unsaved changes. Do you wish to save them?",
        "alert", "Cancel",
        "gone", "alert",
        "checked", "settingsWindow/hideThawedIcon", "1",
        "enabled", "settingsWindow/applyButton",
        "menu", "Quit QSXControl",
        "alert", "Don't Save",
    }));
    // clang-format on
    ASSERT_EQ(applied.status, 0) << applied.out;

    // The status shows the record the start was made with: thawed, two restarts asked for.
    ASSERT_NO_FATAL_FAILURE(restart());
    const HostRun status = shell("root", "QSXPSWD='Adm1n pw' '" + std::string(kQuiescor) + "' -u admin -p status");
    EXPECT_NE(status.out.find("BOOT THAWED FOR NEXT 2 RESTARTS"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("HIDE FROZEN ICON IN MENU BAR: TRUE"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("HIDE THAWED ICON IN MENU BAR: FALSE"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("RESTART INSTEAD OF LOG OUT: TRUE"), std::string::npos) << status.out;
    // The settings window shows the thawed start and the one restart left after it (bob, made while the
    // machine ran frozen, is made again).
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    const HostRun shown = drive("bob",
        loggedIn({ "text", "settingsWindow/thawedOrFrozen", "Thawed", "checked", "settingsWindow/bootThawedFor", "1",
            "text", "settingsWindow/bootThawCount", "1", "quit" }));
    EXPECT_EQ(shown.status, 0) << shown.out;
}

// The update check against a server on the host (the machine shares its network): each answer's
// result window; the help opens the web help's address.
TEST_F(QSXControlE2E, UpdateCheckShowsEachResultAndHelpOpensItsAddress)
{
    qsx::testing::HttpTestServer server;
    ASSERT_NO_FATAL_FAILURE(installDriver());
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    ASSERT_EQ(shell("root", kAddAdmin).out, "COMMAND SUCCEEDED\n");
    const std::string preferences = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                    "<key>UpdateURL</key><string>"
        + server.url("/CheckFileXml.aspx") + "</string></dict></plist>\n";
    ASSERT_EQ(shell("bob",
                  "mkdir -p ~/Library/Preferences && printf '%s' '" + preferences
                      + "' > ~/Library/Preferences/com.tessaril.QSXControl.plist")
                  .status,
        0);
    using Answer = qsx::testing::HttpTestServer::Answer;
    struct Case {
        Answer answer;
        const char* text;
    };
    const std::vector<Case> cases {
        { Answer::status(200, "<tessarilupdateresult><result>latest</result></tessarilupdateresult>"),
            "You have the latest version of Quiescor." },
        { Answer::status(200, "<tessarilupdateresult><result>update</result></tessarilupdateresult>"),
            "A newer version of Quiescor is available. Download it from tessaril.com." },
        { Answer::status(500, "busy"),
            "QSXControl could not reach the update service. Check the network connection and try again, or contact "
            "Tessaril Technical Support." },
    };
    // The server answers the requests in the order of its script.
    for (const Case& c : cases)
        server.answer(c.answer);
    std::vector<std::string> all = loggedIn({});
    for (const Case& c : cases)
        all.insert(all.end(),
            { "menu", "Check for Updates", "wait", "updateResultWindow", "text", "updateResultWindow/messageText",
                c.text, "click", "updateResultWindow/okButton", "gone", "updateResultWindow" });
    all.insert(all.end(), { "click", "settingsWindow/helpButton", "quit" });
    const HostRun checked = drive("bob", all);
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(server.requests().size(), cases.size());
    for (const auto& request : server.requests())
        EXPECT_EQ(request.header("Content-Type"), "text/xml; charset=utf-16");
    EXPECT_TRUE(qsx::testing::waitUntil(
        [&] {
            return machineLog().find("openURL http://www.tessaril.com/redirect.aspx?id=3107&r=%2FQSM")
                != std::string::npos;
        },
        kDeadline));
}

// On a thawed machine the administrator at the console uninstalls, keeping the Keepvaults, while her
// QuiescorAgent runs: the system asks her for an administrator through her authorization agent. A
// cancelled prompt changes nothing and shows nothing; the next attempt removes the product, the
// QuiescorAgent's LaunchAgent and application included, leaves the Keepvault image, and offers the
// restart.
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
    // Her QuiescorAgent runs and has read the driver.
    ASSERT_TRUE(waitForMachineLog("status item QSXThawedTemplate.pdf"));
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
    EXPECT_EQ(
        countInMachineLog("console agent answered a prompt for com.tessaril.quiescor.uninstall: credentials"), 1u);
    for (const char* gone : { "/.qsxdata.dat", "/Library/PrivilegedHelperTools/com.tessaril.quiescorhelperd",
             "/Library/LaunchDaemons/com.tessaril.quiescorhelperd.plist", kQuiescor, kApplication,
             "/Library/LaunchAgents/com.tessaril.QuiescorAgent.plist",
             "/Library/PrivilegedHelperTools/com.tessaril.QuiescorAgent.app" })
        EXPECT_FALSE(existsInMachine(gone)) << gone;
    EXPECT_TRUE(existsInMachine(kKeepvaultImage));

    // After the restart (the machine's kernel still loads the driver, which now finds no data file) the
    // product stays gone and the image stays.
    ASSERT_NO_FATAL_FAILURE(HfsMachineTest::restart());
    for (const char* gone : { "/.qsxdata.dat", kQuiescor, kApplication })
        EXPECT_FALSE(existsInMachine(gone)) << gone;
    EXPECT_TRUE(existsInMachine(kKeepvaultImage));
}

} // namespace
} // namespace qsx::test
