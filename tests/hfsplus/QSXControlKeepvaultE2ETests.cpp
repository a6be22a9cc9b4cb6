// QSXControl's Keepvaults and user-folder mapping on a booted, thawed HFS+ machine with a second
// internal volume "Tiger", used by the administrator ada as a person uses it (driven by
// qsx-qsxcontrol-driver on the offscreen platform): she adds the global Keepvault and bob's and
// applies, and quiescorhelperd makes them; she resizes bob's, and what he keeps there outlives frozen
// restarts. She moves bob's Documents into his Keepvault and cy's home onto Tiger, the moves are done
// with the users' files where the mapping says, they hold through frozen restarts, and moving them back
// restores both.
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/machine/Machine.h"
#include "platform/testing/TestSupport.h"
#include "platform/tools/common/ToolStandIn.h"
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

    // Boots the thawed machine with the administrator ada and the users bob and cy, the product user
    // "admin", and the root tasks' rights granted by their rules (nobody is at the console to be asked).
    void bootWithUsers()
    {
        ASSERT_NO_FATAL_FAILURE(prepare());
        ASSERT_NO_FATAL_FAILURE(boot());
        ASSERT_EQ(machineCommand({ "user", "add", "ada", "--admin", "--password", "pw" }).status, 0);
        ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
        ASSERT_EQ(machineCommand({ "user", "add", "cy", "--password", "pw" }).status, 0);
        ASSERT_EQ(quiescor({ "-u", "x", "-p", "addUser", "admin" }, "x", "Adm1n pw").status, 0);
        ASSERT_EQ(exec({ QSX_HELPER_CLIENT, "rights", "allow" }, "root").out, "rights allow\n");
    }

    // How the next boots run: "bootFrozen" or "bootThawed".
    void setBoot(const std::string& command)
    {
        ASSERT_EQ(quiescor({ "-u", "admin", "-p", command }).out, "COMMAND SUCCEEDED\n");
    }
    // Restarts, until the boot job has mounted bob's Keepvault again.
    void restartUntilMounted()
    {
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_TRUE(qsx::testing::waitUntil([&] { return exists("/Volumes/bob"); }, kDeadline))
            << "the boot job mounts the Keepvaults after the machine is up";
    }

    bool exists(const std::string& path) const { return shell("root", "test -e " + shellQuoted(path)).status == 0; }

    // hdiutil's creates and resizes, in the order they were made, as "<verb> <image file>".
    std::vector<std::string> imageChanges() const
    {
        std::vector<std::string> changes;
        auto calls = tools::readToolCallsInOrder(layout.run(), { "hdiutil" });
        if (!calls.ok())
            return { "unreadable" };
        for (const auto& call : *calls)
            if (call.size() > 2 && (call[1] == "create" || call[1] == "resize") && call[2] == "-quiet")
                changes.push_back(call[1] + " " + std::filesystem::path(call.back()).filename().string());
        return changes;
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

    // ada logs in as the product user "admin" to the thawed computer's settings and brings the tab
    // `tab` to the front (none: the one the window chose).
    static std::vector<std::string> loginAndOpen(const std::string& tab)
    {
        std::vector<std::string> steps = { "wait", "loginWindow", "type", "loginWindow/usernameField", "admin", "type",
            "loginWindow/passwordField", "Adm1n pw", "click", "loginWindow/okButton", "wait", "settingsWindow", "text",
            "settingsWindow/thawedOrFrozen", "Thawed" };
        if (!tab.empty())
            steps.insert(steps.end(), { "choose", "settingsWindow/tabs", tab });
        return steps;
    }

    HostRun drive(const std::string& user, std::vector<std::string> steps) const
    {
        std::vector<std::string> args = { "exec", "--user", user, "--env", "QT_QPA_PLATFORM=offscreen", "--", kDriver,
            "--bundle", kApplication, "--timeout", "120" };
        args.insert(args.end(), steps.begin(), steps.end());
        return machineCommand(std::move(args));
    }

    // Logged in on the Keepvaults tab: the global Keepvault and bob's, 10 MB each, added and applied.
    static std::vector<std::string> addGlobalAndBobsKeepvaults()
    {
        std::vector<std::string> steps = loginAndOpen("Keepvaults");
        // clang-format off
        steps.insert(steps.end(), {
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
        });
        // clang-format on
        return steps;
    }
};

TEST_F(QSXControlKeepvaultE2E, KeepvaultsAreAddedAndFoldersMovedThroughTheDaemon)
{
    ASSERT_NO_FATAL_FAILURE(bootWithUsers());
    ASSERT_EQ(shell("bob", "mkdir -p /Users/bob/Documents && echo report > /Users/bob/Documents/report").status, 0);
    ASSERT_EQ(shell("cy", "mkdir -p /Users/cy/Desktop && echo desk > /Users/cy/Desktop/note").status, 0);

    std::vector<std::string> steps = addGlobalAndBobsKeepvaults();
    // clang-format off
    steps.insert(steps.end(), {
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
    const HostRun run = drive("ada", steps);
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

    // Frozen, what bob saves in his Documents is in his Keepvault and outlives a restart, and cy's home
    // stays on Tiger.
    ASSERT_NO_FATAL_FAILURE(setBoot("bootFrozen"));
    ASSERT_NO_FATAL_FAILURE(restartUntilMounted());
    ASSERT_EQ(shell("bob", "echo saved > /Users/bob/Documents/saved").status, 0);
    ASSERT_NO_FATAL_FAILURE(restartUntilMounted());
    EXPECT_EQ(shell("bob", "cat /Users/bob/Documents/saved").out, "saved\n");
    EXPECT_EQ(homeOf("cy"), "/Volumes/Tiger/Users/cy");
    EXPECT_EQ(shell("cy", "cat /Volumes/Tiger/Users/cy/Desktop/note").out, "desk\n");

    // Thawed again, both are mapped back onto the boot volume.
    ASSERT_NO_FATAL_FAILURE(setBoot("bootThawed"));
    ASSERT_NO_FATAL_FAILURE(restartUntilMounted());
    std::vector<std::string> back = loginAndOpen("User Mapping");
    // clang-format off
    back.insert(back.end(), {
        "select", "userMappingTable", "bob",
        "choose", "globalLocation", "Boot Volume",
        "select", "userMappingTable", "cy",
        "choose", "globalLocation", "Boot Volume",
        "click", "applyButton",
        "wait", "userMappingResults",
        "rows", "userMappingResults/usersWhoWereMapped",
        "click", "userMappingResults/closeMappingStatusWindow",
        "quit",
    });
    // clang-format on
    const HostRun undo = drive("ada", back);
    ASSERT_EQ(undo.status, 0) << undo.out;
    EXPECT_NE(undo.out.find("| bob | Mapped"), std::string::npos) << undo.out;
    EXPECT_NE(undo.out.find("| cy | Mapped"), std::string::npos) << undo.out;
    EXPECT_EQ(shell("root", "test -d /Users/bob/Documents -a ! -L /Users/bob/Documents").status, 0)
        << "bob's Documents are a folder of his home again";
    EXPECT_EQ(shell("bob", "cat /Users/bob/Documents/report /Users/bob/Documents/saved").out, "report\nsaved\n");
    EXPECT_EQ(homeOf("cy"), "/Users/cy");
    EXPECT_EQ(shell("cy", "cat /Users/cy/Desktop/note").out, "desk\n");
    EXPECT_FALSE(exists("/Volumes/Tiger/Users/cy"));
}

// The Keepvaults are made in order behind the progress sheet; bob's is resized through the tab after
// the restart advice, with its result shown; frozen, what bob keeps there outlives restarts while his
// home on the boot volume does not.
TEST_F(QSXControlKeepvaultE2E, KeepvaultsAreMadeResizedAndKeepWhatAFrozenStartWrote)
{
    ASSERT_NO_FATAL_FAILURE(bootWithUsers());
    std::vector<std::string> steps = addGlobalAndBobsKeepvaults();
    // clang-format off
    steps.insert(steps.end(), {
        "select", "keepvaultTableView", "bob",
        "click", "resizeKeepvault",
        "text", "alert/qt_msgbox_label", "Restart before using the Keepvault",
        "alert", "OK",
        "wait", "resizeKeepvaultSheet",
        "type", "resizeKeepvaultSheet/sizeTextField", "15",
        "click", "resizeKeepvaultSheet/ok",
        "gone", "resizeKeepvaultSheet",
        "click", "applyButton",
        "wait", "keepvaultResultsWindow",
        "rows", "keepvaultResultsWindow/keepvaultResults",
        "click", "keepvaultResultsWindow/closeKeepvaultResultWindow",
        "quit",
    });
    // clang-format on
    const HostRun run = drive("ada", steps);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("| bob | Done"), std::string::npos) << run.out;
    EXPECT_EQ(
        imageChanges(), (std::vector<std::string> { "create keepvault.dmg", "create bob.dmg", "resize bob.dmg" }));
    const HostRun status = quiescor({ "-u", "admin", "-p", "status" });
    EXPECT_NE(status.out.find("Keepvault:<bob> Size:15 MB"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("GLOBAL KEEPVAULT INFORMATION\n        Size = 10 MB\n"), std::string::npos) << status.out;

    ASSERT_NO_FATAL_FAILURE(setBoot("bootFrozen"));
    ASSERT_NO_FATAL_FAILURE(restartUntilMounted());
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return exists("/Volumes/KEEPVAULT"); }, kDeadline));
    ASSERT_EQ(
        shell("bob", "echo kept > /Volumes/bob/note && mkdir -p /Users/bob && echo gone > /Users/bob/note").status, 0);
    ASSERT_NO_FATAL_FAILURE(restartUntilMounted());
    EXPECT_EQ(shell("bob", "cat /Volumes/bob/note").out, "kept\n");
    EXPECT_FALSE(exists("/Users/bob/note"));
}

// The data block asks for user Keepvaults at first run: after ada's login the window advises to apply
// with them in the list, and Apply makes them.
TEST_F(QSXControlKeepvaultE2E, ALoginOffersTheFirstRunKeepvaults)
{
    {
        auto v = OfflineBootVolume::open(layout.diskImage(), true);
        ASSERT_TRUE(v);
        auto stored = v->records();
        ASSERT_TRUE(stored);
        stored->data.createUserKVOnFirstRun = 1;
        stored->data.sizeOfUserKV = 10;
        ASSERT_TRUE(v->writeData(stored->data));
    }
    ASSERT_NO_FATAL_FAILURE(bootWithUsers());
    std::vector<std::string> steps = loginAndOpen({});
    // clang-format off
    steps.insert(steps.end(), {
        "text", "alert/qt_msgbox_label", "Adding Initial Keepvault",
        "alert", "OK",
        "row", "keepvaultTableView", "bob",
        "row", "keepvaultTableView", "cy",
        "click", "applyButton",
        "text", "alert/qt_msgbox_label", "Data Saved.",
        "alert", "OK",
        "quit",
    });
    // clang-format on
    const HostRun run = drive("ada", steps);
    ASSERT_EQ(run.status, 0) << run.out;
    const HostRun status = quiescor({ "-u", "admin", "-p", "status" });
    EXPECT_NE(status.out.find("Keepvault:<bob> Size:10 MB"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Keepvault:<cy> Size:10 MB"), std::string::npos) << status.out;
    EXPECT_TRUE(exists("/Volumes/bob"));
}

} // namespace
} // namespace qsx::test
