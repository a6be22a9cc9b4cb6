// QSXControl on a booted HFS+ machine that `machine install` made, run by a plain user as a person
// uses it (driven by qsx-qsxcontrol-driver on the offscreen platform): on a fresh install the first
// run creates the first administrator and applies; the next run asks for the login, refuses a wrong
// password and opens the settings window with the right one. What was applied is what quiescor then
// accepts.
#include "platform/core/Errors.h"
#include "platform/machine/Machine.h"
#include "tests/hfsplus/E2EInstalledMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qsx::test {
namespace {

constexpr const char* kApplication = "/Applications/Tessaril/QSXControl.app";
constexpr const char* kDriver = "/usr/libexec/qsx-qsxcontrol-driver";
constexpr const char* kQuiescor = "/Library/Application Support/Tessaril/Quiescor/quiescor";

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

} // namespace
} // namespace qsx::test
