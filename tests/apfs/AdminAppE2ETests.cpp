// The administration application on a booted machine, as an administrator uses it: "ada" runs it in
// her console session (her scripted agent answers authd's prompts), freezes and thaws the computer
// from the status tab with restarts in between, adds a product password with which a second run of
// the application logs in, freezes and thaws single volumes, adds a maintenance schedule with a script
// and a warning, and makes and removes Keepvaults. What each page changes is what quiescord then
// reports, and the next run of the application shows the same. The application is driven by
// qsx-app-driver (its own code, a script of clicks and typing) on the offscreen platform.
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/machine/Machine.h"
#include "tests/apfs/E2EAdministrator.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kDriver = "/usr/libexec/qsx-app-driver";
constexpr const char* kApplication = "/Applications/Tessaril/Quiescor Mac.app";
constexpr const char* kDataName = "Macintosh HD - Data";
// What the Volumes page shows beside a volume that thaws at its next mount.
constexpr const char* kRestartNote = "Restart required.";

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

// The same, with what the driver printed ("rows" and "print" steps) in `out`.
HostRun driveApplicationReading(const E2EMachine& m, std::vector<std::string> steps)
{
    std::vector<std::string> args = { "exec", "--user", kAdministrator, "--env", "QT_QPA_PLATFORM=offscreen", "--", kDriver, "--timeout", "90" };
    args.insert(args.end(), steps.begin(), steps.end());
    return machineCli(m, std::move(args));
}

// The rows of `table` as a "rows" step printed them, in order.
std::vector<std::string> printedRows(const HostRun& run, const std::string& table)
{
    std::vector<std::string> rows;
    const std::string prefix = table + ": ";
    std::size_t at = 0;
    while (at < run.out.size()) {
        std::size_t end = run.out.find('\n', at);
        if (end == std::string::npos)
            end = run.out.size();
        const std::string line = run.out.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0)
            rows.push_back(line.substr(prefix.size()));
        at = end + 1;
    }
    return rows;
}

// The one printed row that holds every one of `cells` (as whole cells); "" when none or several do.
std::string rowWith(const std::vector<std::string>& rows, const std::vector<std::string>& cells)
{
    std::string found;
    int count = 0;
    for (const auto& row : rows) {
        const std::string padded = " | " + row + " | ";
        if (std::all_of(cells.begin(), cells.end(), [&](const std::string& c) { return padded.find(" | " + c + " | ") != std::string::npos; })) {
            found = row;
            ++count;
        }
    }
    return count == 1 ? found : std::string();
}

// The admin client's first line.
std::string admin(const E2EMachine& m, std::vector<std::string> args)
{
    std::string out = adminClient(m, std::move(args));
    return out.substr(0, out.find('\n'));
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

// The Volumes page on a frozen computer: the boot volume and a second internal volume, each with its
// switch at "frozen". One run thaws the second volume; the next freezes it again and thaws the boot
// volume. Each is what quiescord then reports, and a third run shows the switches where the second
// left them. A volume's thaw waits for the next restart, so quitting asks for it: ada puts it off.
// Each switch gets one plain click, as a person gives it: the list may be redrawn while its knob
// slides (volumes appear after the tab opens), and the click must still count.
TEST(AdminAppE2E, AdministratorThawsAndFreezesSingleVolumesFromTheVolumesTab)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    addAdministrator(m);
    ASSERT_EQ(m.exec({ "/usr/sbin/diskutil", "apfs", "addVolume", "disk1", "APFS", "Work" }), 0);
    ASSERT_NO_FATAL_FAILURE(installDriver(m));
    ASSERT_NO_FATAL_FAILURE(logInAdministrator(m));
    ASSERT_EQ(admin(m, { "freeze" }), "ok");
    const std::string bootSwitch = "volumeStateSwitch.Macintosh HD";
    auto willBeThawed = [&](const std::string& path) {
        const std::string values = adminClient(m, { "values", path });
        return values.find("WillBeThawed YES\n") != std::string::npos ? "YES" : values.find("WillBeThawed NO\n") != std::string::npos ? "NO" : values;
    };

    HostRun first = driveApplicationReading(m, { "wait", "mainWindow", "click", "tabButton.Volumes",
        "row", "volumeTable", "Work", "row", "volumeTable", "Macintosh HD",
        "checked", "volumeStateSwitch.Work", "1", "checked", bootSwitch, "1",
        "rows", "volumeTable",
        "click", "volumeStateSwitch.Work", "checked", "volumeStateSwitch.Work", "0",
        // The thaw is done when the volume, reloaded, waits for its next mount.
        "row", "volumeTable", kRestartNote,
        "menu", "Quit Quiescor Mac", "alert", "Later" });
    ASSERT_EQ(first.status, 0) << first.out;
    // The Data volume stands behind the boot volume and is not listed of its own.
    const auto listed = printedRows(first, "volumeTable");
    EXPECT_EQ(listed.size(), 2u) << ::testing::PrintToString(listed);
    EXPECT_EQ(rowWith(listed, { kDataName }), "") << ::testing::PrintToString(listed);
    EXPECT_EQ(willBeThawed("/Volumes/Work"), "YES");
    EXPECT_EQ(snapshotsByVolume(m)["Work"].names, std::vector<std::string> { kWillBeThawed });

    HostRun second = driveApplicationReading(m, { "wait", "mainWindow", "click", "tabButton.Volumes",
        "row", "volumeTable", "Work",
        "checked", "volumeStateSwitch.Work", "0", "checked", bootSwitch, "1",
        "click", "volumeStateSwitch.Work", "checked", "volumeStateSwitch.Work", "1", "norow", "volumeTable", kRestartNote,
        "click", bootSwitch, "checked", bootSwitch, "0", "row", "volumeTable", kRestartNote,
        "rows", "volumeTable",
        "menu", "Quit Quiescor Mac", "alert", "Later" });
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(willBeThawed("/Volumes/Work"), "NO");
    EXPECT_EQ(willBeThawed("/"), "YES");
    auto snapshots = snapshotsByVolume(m);
    EXPECT_EQ(snapshots["Work"].names, std::vector<std::string> { kFreezePoint });
    EXPECT_TRUE(snapshots["Work"].armed);
    EXPECT_EQ(snapshots[kDataName].names, std::vector<std::string> { kWillBeThawed });

    HostRun third = driveApplicationReading(m, { "wait", "mainWindow", "click", "tabButton.Volumes",
        "row", "volumeTable", "Work",
        "checked", "volumeStateSwitch.Work", "1", "checked", bootSwitch, "0",
        "rows", "volumeTable",
        "menu", "Quit Quiescor Mac", "alert", "Later" });
    ASSERT_EQ(third.status, 0) << third.out;
    EXPECT_EQ(printedRows(third, "volumeTable"), printedRows(second, "volumeTable"));
    EXPECT_NE(rowWith(printedRows(third, "volumeTable"), { "Macintosh HD", kRestartNote }), "");
}

// The Maintenance page and the schedule editor: a repeating schedule on three days that installs
// updates, runs a script added from the administrator's Documents through the editor's open panel,
// and warns users 15 minutes ahead. quiescord stores the script and the schedule as entered, and the
// next run of the application lists the schedule as the first did.
TEST(AdminAppE2E, AdministratorAddsAScheduleWithAScriptAndAWarning)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NO_FATAL_FAILURE(prepare(m));
    ASSERT_EQ(m.exec({ "/bin/sh", "-c", "mkdir -p /Users/ada/Documents && printf '#!/bin/sh\\necho nightly\\n' > /Users/ada/Documents/nightly.sh" },
                  kAdministrator),
        0);
    const std::string warning = "This Mac restarts for maintenance in %d minute(s).";

    HostRun first = driveApplicationReading(m, { "wait", "mainWindow", "click", "tabButton.Maintenance",
        "wait", "infoView", "enabled", "addSchedule",
        "click", "addSchedule", "wait", "scheduleEditor",
        "type", "scheduleEditor/nameField", "Nightly",
        "set", "scheduleEditor/startTimeField", "02:00", "set", "scheduleEditor/endTimeField", "03:30",
        "checked", "scheduleEditor/dayControl.Mon", "1",
        "check", "scheduleEditor/dayControl.Wed", "check", "scheduleEditor/dayControl.Fri",
        "check", "scheduleEditor/repeatingRadioButton",
        "check", "scheduleEditor/installUpdatesButton",
        "check", "scheduleEditor/runScriptButton",
        "choose", "scheduleEditor/scriptPopUpButton", "Add script\u2026",
        "file", "addScriptPanel", "/Users/ada/Documents/nightly.sh",
        "gone", "addScriptPanel",
        "text", "scheduleEditor/scriptPopUpButton", "nightly.sh",
        "check", "scheduleEditor/warnUserButton",
        "set", "scheduleEditor/warningMinutesField", "15",
        "type", "scheduleEditor/warningMessageField", warning,
        "click", "scheduleEditor/okButton", "gone", "scheduleEditor",
        "row", "scheduleTable", "Nightly", "checked", "activeCheckbox.Nightly", "1", "gone", "infoView",
        "rows", "scheduleTable",
        "menu", "Quit Quiescor Mac" });
    ASSERT_EQ(first.status, 0) << first.out;
    const auto listed = printedRows(first, "scheduleTable");
    EXPECT_NE(rowWith(listed, { "Nightly", "Repeating", "Mon Wed Fri" }), "") << ::testing::PrintToString(listed);

    EXPECT_EQ(admin(m, { "scripts" }).rfind("script nightly.sh ", 0), 0u);
    auto plist = readPropertyList(adminClient(m, { "schedules" }));
    ASSERT_TRUE(plist && plist->array() && plist->array()->size() == 1);
    const Value& stored = plist->array()->front();
    auto number = [&](const char* key) { const Value* v = stored.find(key); return v ? v->int64Value() : -1; };
    auto flag = [&](const char* key) { const Value* v = stored.find(key); return v && v->boolValue(); };
    auto text = [&](const char* key) { const Value* v = stored.find(key); return v && v->string() ? *v->string() : std::string("<none>"); };
    EXPECT_EQ(text("ScheduleName"), "Nightly");
    EXPECT_EQ(number("StartTime"), 120);
    EXPECT_EQ(number("EndTime"), 210);
    EXPECT_EQ(number("DayOfWeek"), 0x02 | 0x08 | 0x20);
    EXPECT_TRUE(flag("ActivateSchedule"));
    EXPECT_FALSE(flag("OnceOnly"));
    EXPECT_TRUE(flag("InstallAppleSoftwareUpdates"));
    EXPECT_EQ(text("ScriptFile"), "nightly.sh");
    EXPECT_TRUE(flag("WarnUser"));
    EXPECT_EQ(number("WarnMinutesBeforeStart"), 15);
    EXPECT_EQ(text("WarnMessage"), warning);
    EXPECT_FALSE(flag("LockOutUser"));
    EXPECT_FALSE(flag("ShutdownAfterMaintenance"));

    HostRun second = driveApplicationReading(m, { "wait", "mainWindow", "click", "tabButton.Maintenance",
        "row", "scheduleTable", "Nightly", "checked", "activeCheckbox.Nightly", "1",
        "rows", "scheduleTable",
        "menu", "Quit Quiescor Mac" });
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(printedRows(second, "scheduleTable"), listed);
}

// The Keepvaults page: Keepvaults for two local users made in one batch, one of them removed again;
// the results sheet reports each, quiescord lists the one left, and the next run shows the same list.
TEST(AdminAppE2E, AdministratorMakesKeepvaultsForTwoUsersAndRemovesOne)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    addAdministrator(m);
    for (const char* user : { "bob", "carol" }) {
        HostRun added = machineCli(m, { "user", "add", user, "--password", std::string("secret-") + user });
        ASSERT_EQ(added.status, 0) << user << ": " << added.out;
    }
    ASSERT_NO_FATAL_FAILURE(installDriver(m));
    ASSERT_NO_FATAL_FAILURE(logInAdministrator(m));

    HostRun first = driveApplicationReading(m, { "wait", "mainWindow", "click", "tabButton.Keepvaults",
        "wait", "infoView", "enabled", "addKeepvault",
        "click", "addKeepvault", "wait", "keepvaultAddSheet",
        "rows", "keepvaultAddSheet/userTable",
        "select", "keepvaultAddSheet/userTable", "bob", "extend", "keepvaultAddSheet/userTable", "carol",
        "click", "keepvaultAddSheet/okButton",
        "enabled", "keepvaultResultsSheet/doneButton", "rows", "keepvaultResultsSheet/resultsTable",
        "click", "keepvaultResultsSheet/doneButton", "gone", "keepvaultResultsSheet",
        "row", "keepvaultTable", "bob", "row", "keepvaultTable", "carol",
        "select", "keepvaultTable", "carol", "enabled", "removeKeepvault",
        "click", "removeKeepvault", "alert", "Delete",
        "enabled", "keepvaultResultsSheet/doneButton", "rows", "keepvaultResultsSheet/resultsTable",
        "click", "keepvaultResultsSheet/doneButton", "gone", "keepvaultResultsSheet",
        "norow", "keepvaultTable", "carol", "row", "keepvaultTable", "bob",
        "rows", "keepvaultTable",
        "menu", "Quit Quiescor Mac" });
    ASSERT_EQ(first.status, 0) << first.out;
    // The candidates are the local users; the administrator is one of them, the system's accounts are not.
    const auto candidates = printedRows(first, "keepvaultAddSheet/userTable");
    for (const char* user : { "ada", "bob", "carol" })
        EXPECT_NE(rowWith(candidates, { user }), "") << user << " in " << ::testing::PrintToString(candidates);
    EXPECT_EQ(rowWith(candidates, { "root" }), "");
    const auto results = printedRows(first, "keepvaultResultsSheet/resultsTable");
    ASSERT_EQ(results.size(), 3u) << ::testing::PrintToString(results);
    EXPECT_NE(rowWith({ results[0], results[1] }, { "bob", "Created" }), "") << ::testing::PrintToString(results);
    EXPECT_NE(rowWith({ results[0], results[1] }, { "carol", "Created" }), "") << ::testing::PrintToString(results);
    EXPECT_NE(rowWith({ results[2] }, { "carol", "Deleted" }), "") << ::testing::PrintToString(results);

    EXPECT_EQ(admin(m, { "keepvaults" }), "keepvaults bob");
    EXPECT_TRUE(std::filesystem::exists(m.layout().host("/Volumes/bob")));
    EXPECT_FALSE(std::filesystem::exists(m.layout().host("/Volumes/carol")));

    HostRun second = driveApplicationReading(m, { "wait", "mainWindow", "click", "tabButton.Keepvaults",
        "row", "keepvaultTable", "bob", "rows", "keepvaultTable",
        "menu", "Quit Quiescor Mac" });
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(printedRows(second, "keepvaultTable"), printedRows(first, "keepvaultTable"));
    EXPECT_EQ(printedRows(second, "keepvaultTable").size(), 1u);
}
