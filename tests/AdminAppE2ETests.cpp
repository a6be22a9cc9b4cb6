// The administration application on a booted machine, as an administrator uses it: "ada" runs it in
// her console session (her scripted agent answers authd's prompts), freezes and thaws the computer
// from the status tab with restarts in between, and adds a product password with which a second run
// of the application logs in. The application is driven by qsx-app-driver (its own code, a script of
// clicks and typing) on the offscreen platform.
#include "platform/core/Errors.h"
#include "platform/machine/Machine.h"
#include "tests/E2EAdministrator.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kDriver = "/usr/libexec/qsx-app-driver";
constexpr const char* kApplication = "/Applications/Quiescor Mac.app";
constexpr const char* kDataName = "Macintosh HD - Data";

// The template machine holds the application's bundle (`machine install` lays it): the driver runs
// the application's code with that bundle's Info.plist, string tables and images.
void installDriver(const E2EMachine& m)
{
    ASSERT_TRUE(std::filesystem::is_regular_file(m.layout().host(std::string(kApplication) + "/Contents/Info.plist")));
    auto installed = machine::installFile(m.layout(), QSX_APP_DRIVER, kDriver, 0755);
    ASSERT_TRUE(installed.ok()) << errorObjectDescription(installed.error());
}

void prepare(const E2EMachine& m)
{
    addAdministrator(m);
    ASSERT_NO_FATAL_FAILURE(installDriver(m));
    ASSERT_NO_FATAL_FAILURE(logInAdministrator(m));
}

// The application as ada, driven through `steps`; the driver's exit status (0: every step was done).
int driveApplication(const E2EMachine& m, std::vector<std::string> steps)
{
    machine::ExecOptions options;
    options.user = kAdministrator;
    options.command = { kDriver, "--timeout", "90" };
    options.command.insert(options.command.end(), steps.begin(), steps.end());
    options.environment = { { "QT_QPA_PLATFORM", "offscreen" } };
    auto status = machine::execInMachine(m.layout(), options);
    if (!status) {
        ADD_FAILURE() << errorObjectDescription(status.error());
        return -1;
    }
    return *status;
}

} // namespace

TEST(AdminAppE2E, AdministratorFreezesAndThawsTheComputerFromTheStatusTab)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NO_FATAL_FAILURE(prepare(m));

    // No product password: the standard login (the login right, granted through ada's agent).
    ASSERT_EQ(driveApplication(m, { "wait", "mainWindow", "click", "tabButton.Status",
                  "text", "statusField", "THAWED",
                  "click", "freezeButton",
                  "text", "statusField", "FROZEN",
                  "menu", "Quit Quiescor Mac" }),
        0);
    auto snapshots = snapshotsByVolume(m);
    EXPECT_EQ(snapshots[kDataName].names, std::vector<std::string> { kFreezePoint });
    EXPECT_TRUE(snapshots[kDataName].armed);

    ASSERT_NO_FATAL_FAILURE(restartAndWait(m, 2, std::string("Volume \"") + kDataName + "\" is frozen"));
    EXPECT_TRUE(snapshotsByVolume(m)[kDataName].armed) << "re-armed at mount";

    // The thaw waits for the next restart: the restart notice shows, and quitting asks for the
    // restart, which ada puts off.
    ASSERT_NO_FATAL_FAILURE(logInAdministrator(m));
    ASSERT_EQ(driveApplication(m, { "wait", "mainWindow", "click", "tabButton.Status",
                  "text", "statusField", "FROZEN",
                  "click", "thawButton",
                  "wait", "restartField",
                  "menu", "Quit Quiescor Mac",
                  "alert", "Later" }),
        0);
    EXPECT_EQ(snapshotsByVolume(m)[kDataName].names, std::vector<std::string> { kWillBeThawed });

    ASSERT_NO_FATAL_FAILURE(restartAndWait(m, 3, std::string("Volume \"") + kDataName + "\" is now thawed"));
    snapshots = snapshotsByVolume(m);
    EXPECT_TRUE(snapshots[kDataName].names.empty());
    EXPECT_FALSE(snapshots[kDataName].armed);
}

TEST(AdminAppE2E, ProductPasswordAddedInOneRunLogsInTheNext)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NO_FATAL_FAILURE(prepare(m));

    ASSERT_EQ(driveApplication(m, { "wait", "mainWindow", "click", "tabButton.Passwords",
                  "click", "enablePasswords",
                  "alert", "OK",
                  "click", "addPassword",
                  "type", "passwordAddEditSheet/descriptionField", "Front desk",
                  "type", "passwordAddEditSheet/passwordField", "desk-pass",
                  "type", "passwordAddEditSheet/verifyField", "desk-pass",
                  "click", "passwordAddEditSheet/@Add",
                  "gone", "passwordAddEditSheet",
                  "enabled", "removePassword",
                  "menu", "Quit Quiescor Mac" }),
        0);

    // Passwords on and one entry: the application's own login window, not the login right; the
    // password opens the main window, which then acts with that password.
    ASSERT_EQ(driveApplication(m, { "type", "loginWindow/passwordField", "desk-pass",
                  "click", "loginWindow/loginButton",
                  "wait", "mainWindow",
                  "gone", "loginWindow",
                  "click", "tabButton.Status",
                  "text", "statusField", "THAWED",
                  "click", "freezeButton",
                  "text", "statusField", "FROZEN",
                  "menu", "Quit Quiescor Mac" }),
        0);
    EXPECT_TRUE(snapshotsByVolume(m)[kDataName].armed);
}
