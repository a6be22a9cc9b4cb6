// QSXControl's Keepvaults and user-folder mapping on a booted, thawed HFS+ machine with a second
// internal volume "Tiger", used by the administrator ada as a person uses it (driven by
// qsx-qsxcontrol-driver on the offscreen platform): she adds the global Keepvault and bob's and
// applies, and quiescorhelperd makes them; then she moves bob's Documents into his Keepvault and cy's
// home onto Tiger, and the moves are done with the users' files where the mapping says.
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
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

class QSXControlKeepvaultE2E : public InstalledHfsMachineTest {
protected:
    QSXControlKeepvaultE2E() : InstalledHfsMachineTest("QSXControlKeepvaultE2E") { }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(createInstalledHfsMachine(288 * kMiB, { { "Tiger", 32 * kMiB } }));
    }

    // The driver laid beside the installed application, and the computer set to start thawed, while
    // the machine is down.
    void prepare()
    {
        auto installed = machine::onMachineVolume(layout,
            [&]() -> Result<void> { return machine::installFile(layout, QSX_QSXCONTROL_DRIVER, kDriver, 0755); });
        ASSERT_TRUE(installed.ok()) << errorObjectDescription(installed.error());
        ASSERT_NO_FATAL_FAILURE(writeBootState(2, 0));
    }

    HostRun quiescor(const std::vector<std::string>& args, const std::string& password = "Adm1n pw",
        const std::string& newPassword = {}) const
    {
        std::string line = "QSXPSWD=" + shellQuoted(password) + " ";
        if (!newPassword.empty())
            line += "QSXNEWPSWD=" + shellQuoted(newPassword) + " ";
        line += shellQuoted(kQuiescor);
        for (const auto& a : args)
            line += " " + shellQuoted(a);
        return shell("root", line);
    }

    HostRun drive(const std::string& user, std::vector<std::string> steps) const
    {
        std::vector<std::string> args = { "exec", "--user", user, "--env", "QT_QPA_PLATFORM=offscreen", "--", kDriver,
            "--bundle", kApplication, "--timeout", "120" };
        args.insert(args.end(), steps.begin(), steps.end());
        return machineCommand(std::move(args));
    }

    // The user's home as the machine's directory holds it.
    std::string homeOf(const std::string& user) const
    {
        const auto record = shell("root", "cat /private/var/db/dslocal/nodes/Default/users/" + user + ".plist");
        auto parsed = readPropertyList(std::string_view(record.out));
        if (!parsed.ok() || !parsed->dictionary())
            return {};
        const Value* home = find(*parsed->dictionary(), "NFSHomeDirectory");
        if (!home || !home->array() || home->array()->empty() || !home->array()->front().string())
            return {};
        return *home->array()->front().string();
    }
};

TEST_F(QSXControlKeepvaultE2E, KeepvaultsAreAddedAndFoldersMovedThroughTheDaemon)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "ada", "--admin", "--password", "pw" }).status, 0);
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    ASSERT_EQ(machineCommand({ "user", "add", "cy", "--password", "pw" }).status, 0);
    ASSERT_EQ(quiescor({ "-u", "x", "-p", "addUser", "admin" }, "x", "Adm1n pw").status, 0);
    // The rights of the root tasks granted by their rules: nobody is at the console to be asked.
    ASSERT_EQ(exec({ QSX_HELPER_CLIENT, "rights", "allow" }, "root").out, "rights allow\n");
    ASSERT_EQ(shell("bob", "mkdir -p /Users/bob/Documents && echo report > /Users/bob/Documents/report").status, 0);
    ASSERT_EQ(shell("cy", "mkdir -p /Users/cy/Desktop && echo desk > /Users/cy/Desktop/note").status, 0);

    // clang-format off
    const HostRun run = drive("ada", {
        "wait", "loginWindow",
        "type", "loginWindow/usernameField", "admin",
        "type", "loginWindow/passwordField", "Adm1n pw",
        "click", "loginWindow/okButton",
        "wait", "settingsWindow",
        "text", "settingsWindow/thawedOrFrozen", "Thawed",
        "choose", "settingsWindow/tabs", "Keepvaults",
        "click", "addKeepvault",
        "wait", "addKeepvaultSheet",
        "select", "addKeepvaultSheet/systemUsersTableView", "Global Keepvault",
        "extend", "addKeepvaultSheet/systemUsersTableView", "bob",
        "type", "addKeepvaultSheet/sizeTextField", "10",
        "click", "addKeepvaultSheet/ok",
        "gone", "addKeepvaultSheet",
        "row", "keepvaultTableView", "KEEPVAULT",
        "click", "applyButton",
        "text", "alert/qt_msgbox_label", "Data Saved.",
        "alert", "OK",
        "choose", "settingsWindow/tabs", "User Mapping",
        "select", "userMappingTable", "bob",
        "choose", "globalLocation", "Partially Mapped",
        "check", "_bDocuments",
        "choose", "_iDocumentsLocation", "User Keepvault",
        "select", "userMappingTable", "cy",
        "choose", "globalLocation", "Tiger",
        "click", "applyButton",
        "wait", "userMappingResults",
        "rows", "userMappingResults/usersWhoWereMapped",
        "click", "userMappingResults/closeMappingStatusWindow",
        "quit",
    });
    // clang-format on
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("| bob | Mapped"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("| cy | Mapped"), std::string::npos) << run.out;

    const HostRun status = quiescor({ "-u", "admin", "-p", "status" });
    EXPECT_NE(status.out.find("Keepvault:<bob> Size:10 MB"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("GLOBAL KEEPVAULT INFORMATION\n        Size = 10 MB\n"), std::string::npos) << status.out;
    EXPECT_EQ(shell("bob", "cat /Volumes/bob/Documents/report").out, "report\n");
    EXPECT_EQ(shell("bob", "cat /Users/bob/Documents/report").out, "report\n"); // through the link
    EXPECT_EQ(homeOf("cy"), "/Volumes/Tiger/Users/cy");
    EXPECT_EQ(shell("cy", "cat /Volumes/Tiger/Users/cy/Desktop/note").out, "desk\n");
}

} // namespace
} // namespace qsx::test
