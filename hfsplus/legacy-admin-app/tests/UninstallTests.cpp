// The uninstall's window side: nothing happens without "Uninstall" in the confirmation, the keep
// choice reaches the task, a cancelled password dialog shows nothing, and the restart prompt comes only
// after a removal that left the product gone; every other outcome shows the failure.
#include "hfsplus/legacy-admin-app/core/Uninstall.h"

#include "hfsplus/legacy-admin-app/core/PrivilegedTask.h"
#include "hfsplus/legacy-admin-app/tests/FakeServices.h"

#include <gtest/gtest.h>

namespace qsx::control::test {

namespace {

class ScriptedUninstallTask final : public UninstallTask {
public:
    std::uint32_t code = kQSXPrivilegeReturnSuccess;
    bool stillInstalled = false;
    std::vector<bool> runs;
    std::uint32_t run(bool keepKeepvaults) override
    {
        runs.push_back(keepKeepvaults);
        return code;
    }
    bool productStillInstalled() override { return stillInstalled; }
};

struct UninstallFixture {
    RecordingPrompter prompter;
    RecordingSystem system;
    ScriptedUninstallTask task;
    int forgotten = 0;
    Uninstall uninstall { prompter, system, task, [this] { ++forgotten; } };
};

} // namespace

TEST(Uninstall, ConfirmationCancelledRunsNothing)
{
    useAppBundle();
    UninstallFixture f;
    f.uninstall.uninstall(true);
    ASSERT_TRUE(f.prompter.hasOpen());
    EXPECT_EQ(f.prompter.front().style, AlertStyle::Critical);
    EXPECT_EQ(f.prompter.front().message, "Click the Uninstall button to uninstall Quiescor.");
    EXPECT_EQ(f.prompter.front().informativeText, "The computer needs to be restarted to complete the process.");
    EXPECT_EQ(f.prompter.front().buttons, (std::vector<std::string> { "Uninstall", "Cancel" }));
    f.prompter.answer("Cancel");
    EXPECT_TRUE(f.task.runs.empty());
    EXPECT_FALSE(f.prompter.hasOpen());
}

TEST(Uninstall, DoneRemovalOffersOnlyTheRestart)
{
    useAppBundle();
    for (bool keep : { true, false }) {
        UninstallFixture f;
        f.uninstall.uninstall(keep);
        f.prompter.answer("Uninstall");
        EXPECT_EQ(f.task.runs, std::vector<bool> { keep });
        EXPECT_EQ(f.forgotten, 1);
        EXPECT_EQ(f.system.beeps, 1);
        ASSERT_TRUE(f.prompter.hasOpen());
        EXPECT_EQ(f.prompter.front().message, "Click restart to complete the uninstallation process.");
        EXPECT_EQ(f.prompter.front().buttons, std::vector<std::string> { "Restart" });
        EXPECT_EQ(f.system.restarts, 0);
        f.prompter.answer("Restart");
        EXPECT_EQ(f.system.restarts, 1);
    }
}

// A cancelled dialog is the person's choice: nothing shown. Anything else that did not remove the
// product is shown as a failure, never followed by the restart prompt (the daemon reports success
// whatever its removal managed, so a driver still on disk counts as a failure too).
TEST(Uninstall, FailuresShowNoRestartPrompt)
{
    useAppBundle();
    struct Case {
        std::uint32_t code;
        bool stillInstalled;
        bool failureShown;
    };
    for (const Case& c : { Case { kQSXPrivilegeReturnCancelled, false, false },
             Case { kQSXPrivilegeReturnNotAuthorized, false, true }, Case { kQSXPrivilegeReturnNoReply, false, true },
             Case { kQSXPrivilegeReturnFailed, false, true }, Case { kQSXPrivilegeReturnSuccess, true, true } }) {
        SCOPED_TRACE("code " + std::to_string(c.code) + (c.stillInstalled ? ", driver still installed" : ""));
        UninstallFixture f;
        f.task.code = c.code;
        f.task.stillInstalled = c.stillInstalled;
        f.uninstall.uninstall(true);
        f.prompter.answer("Uninstall");
        EXPECT_EQ(f.forgotten, 0);
        EXPECT_EQ(f.system.beeps, 0);
        EXPECT_EQ(f.prompter.hasOpen(), c.failureShown);
        if (c.failureShown) {
            EXPECT_EQ(f.prompter.front().message, "Quiescor could not be uninstalled.");
            f.prompter.answer("OK");
        }
        EXPECT_FALSE(f.prompter.hasOpen());
        EXPECT_EQ(f.system.restarts, 0);
    }
}

} // namespace qsx::control::test
