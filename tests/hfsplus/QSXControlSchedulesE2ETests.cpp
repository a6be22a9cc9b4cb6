// QSXControl's settings export and import on a booted HFS+ machine, driven by qsx-qsxcontrol-driver as a
// person uses it: a schedule that installs updates, runs a script and warns 15 minutes ahead is
// exported to a file; after the schedules are gone, importing that file and applying brings back the
// same schedule, as `quiescor status -x` reports it.
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/machine/Machine.h"
#include "tests/hfsplus/E2EInstalledMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qsx::test {
namespace {

constexpr const char* kApplication = "/Applications/Tessaril/QSXControl.app";
constexpr const char* kDriver = "/usr/libexec/qsx-qsxcontrol-driver";
constexpr const char* kQuiescor = "/Library/Application Support/Tessaril/Quiescor/quiescor";
constexpr const char* kScript = "/Library/Application Support/Tessaril/Quiescor/Scripts/cleanup.sh";

class QSXControlSchedulesE2E : public InstalledHfsMachineTest {
protected:
    QSXControlSchedulesE2E() : InstalledHfsMachineTest("QSXControlSchedulesE2E") { }

    // The driver beside the installed application, and a maintenance script root:wheel 0755.
    void installDriverAndScript()
    {
        const std::string script = scratch.path() + "/cleanup.sh";
        std::ofstream(script) << "#!/bin/sh\nexit 0\n";
        auto installed = machine::onMachineVolume(layout, [&]() -> Result<void> {
            if (!std::filesystem::is_regular_file(layout.host(std::string(kApplication) + "/Contents/Info.plist")))
                return posixError(DarwinErrno::kENOENT, std::string(kApplication) + " is not installed");
            QSX_TRY(machine::installFile(layout, QSX_QSXCONTROL_DRIVER, kDriver, 0755));
            return machine::installFile(layout, script, kScript, 0755);
        });
        ASSERT_TRUE(installed.ok()) << errorObjectDescription(installed.error());
    }

    HostRun drive(const std::string& user, std::vector<std::string> steps) const
    {
        std::vector<std::string> args = { "exec", "--user", user, "--env", "QT_QPA_PLATFORM=offscreen", "--", kDriver,
            "--bundle", kApplication, "--timeout", "90" };
        args.insert(args.end(), steps.begin(), steps.end());
        return machineCommand(std::move(args));
    }

    HostRun quiescor(const std::string& arguments) const
    {
        return shell("root", "QSXPSWD='Adm1n pw' '" + std::string(kQuiescor) + "' -u admin -p " + arguments);
    }

    // The schedules as `quiescor status -x` gives them.
    Value schedules() const
    {
        const HostRun status = quiescor("status -x");
        EXPECT_EQ(status.status, 0) << status.out;
        auto parsed = readPropertyList(std::string_view(status.out));
        EXPECT_TRUE(parsed.ok()) << status.out;
        if (!parsed.ok() || !parsed.value().find("Schedules"))
            return Value();
        return *parsed.value().find("Schedules");
    }

    std::vector<std::string> login() const
    {
        return { "wait", "loginWindow", "type", "loginWindow/usernameField", "admin", "type",
            "loginWindow/passwordField", "Adm1n pw", "click", "loginWindow/okButton", "wait", "settingsWindow" };
    }

    qsx::testing::TempDir scratch;
};

TEST_F(QSXControlSchedulesE2E, AnExportedScheduleComesBackWhole)
{
    ASSERT_NO_FATAL_FAILURE(installDriverAndScript());
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);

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
        "click", "applyButton",
        "text", "alert/qt_msgbox_label", "Data Saved.",
        "alert", "OK",
        "quit",
    });
    // clang-format on
    ASSERT_EQ(first.status, 0) << first.out;

    const HostRun added = quiescor(
        "addSchedule 'Weekly updates' -a on -d monday -b 12:00 -e 13:00 -i on -r cleanup.sh -w 15 -m 'Updates soon'");
    ASSERT_EQ(added.out, "COMMAND SUCCEEDED\n");
    const Value before = schedules();
    ASSERT_TRUE(before.array() && before.array()->size() == 1u) << before.description();
    const Dictionary& schedule = *(*before.array())[0].dictionary();
    EXPECT_TRUE(find(schedule, "_installUpdates")->boolValue());
    EXPECT_EQ(*find(schedule, "_scriptName")->string(), "cleanup.sh");
    EXPECT_EQ(find(schedule, "_warningMinutes")->uint64Value(), 15u);

    std::vector<std::string> exporting = login();
    for (const char* step : { "click", "exportButton", "wait", "exportPanel", "file", "exportPanel",
             "/Users/bob/Export.plist", "gone", "exportPanel", "quit" })
        exporting.push_back(step);
    const HostRun exported = drive("bob", exporting);
    ASSERT_EQ(exported.status, 0) << exported.out;
    ASSERT_EQ(shell("bob", "test -s /Users/bob/Export.plist").status, 0) << "the export wrote its file\n" << exported.out;

    ASSERT_EQ(quiescor("removeAllSchedules").out, "COMMAND SUCCEEDED\n");
    ASSERT_TRUE(schedules().array() && schedules().array()->empty());

    std::vector<std::string> importing = login();
    for (const char* step : { "click", "importButton", "wait", "importPanel", "file", "importPanel",
             "/Users/bob/Export.plist", "gone", "importPanel", "click", "applyButton", "text", "alert/qt_msgbox_label",
             "Data Saved.", "alert", "OK", "quit" })
        importing.push_back(step);
    const HostRun imported = drive("bob", importing);
    ASSERT_EQ(imported.status, 0) << imported.out;

    const Value after = schedules();
    EXPECT_TRUE(after.identical(before)) << "before: " << before.description() << "\nafter: " << after.description();
}

} // namespace
} // namespace qsx::test
