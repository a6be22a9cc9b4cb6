// The wizard without widgets: which step follows which, the checks of each step with their markers and
// alerts, quitting Remote Desktop before anything is read, the one installation and the Done button.
#include "apfs/task-installer/core/TaskTemplateMerging.h"
#include "apfs/task-installer/core/ViewController.h"
#include "apfs/task-installer/tests/TasksFixture.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qsx::tasks {
namespace {

using testing::TasksFixture;

// The window as the presenter sees it: fields with texts, and alerts that wait for the test to answer.
class FakeWindow final : public WizardWindow {
public:
    // An alert together with the function that continues the wizard once a button is chosen.
    struct Shown {
        WizardAlert alert;
        std::function<void(int)> done;
    };

    bool endEditing() override { return acceptsEndEditing; }
    // A field absent from the map gives no value, while a field present with "" gives an empty
    // text. The tests use both, because the wizard has to treat a missing field and an empty one
    // alike.
    std::optional<std::string> fieldText(WizardField field) const override
    {
        auto it = fields.find(field);
        return it == fields.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void focusField(WizardField field) override { focused = field; }
    // Returns at once without calling `done`, as a sheet does. The wizard therefore has to leave
    // its button handler and carry on from the callback, and a test can look at the state in
    // between.
    void showAlert(const WizardAlert& alert, std::function<void(int)> done) override { alerts.push_back({ alert, std::move(done) }); }

    // Answers the oldest alert still up, as clicking its button does.
    void answer(int response)
    {
        ASSERT_LT(answered, alerts.size()) << "no alert is up";
        // The entry is copied and counted before its callback runs. The callback may show a
        // further alert, which adds to `alerts` and can move its elements, so a reference into the
        // vector would not survive the call.
        Shown shown = alerts[answered++];
        shown.done(response);
    }
    std::size_t waiting() const { return alerts.size() - answered; }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const auto& a : alerts)
            out.push_back(a.alert.message);
        return out;
    }

    // Set to false, this plays a field that will not give up its editing.
    bool acceptsEndEditing = true;
    std::map<WizardField, std::string> fields;
    std::optional<WizardField> focused;
    std::vector<Shown> alerts;
    // Index of the next alert to answer, never above the size of `alerts`. A test that clears
    // `alerts` must set this back to 0 too, or the unsigned subtraction in `waiting` wraps around.
    std::size_t answered = 0;
};

class FakeSystem final : public WizardSystem {
public:
    void requestRestart() override { ++restarts; }
    void terminate() override { ++terminations; }
    int restarts = 0;
    int terminations = 0;
};

// Joins the wizard to the fake window and system. The tests press its buttons through `next` and
// `previous`, answer alerts through `window`, and read what would have been installed from
// `inputs`.
class ViewControllerTest : public TasksFixture {
protected:
    void SetUp() override
    {
        TasksFixture::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // `outcome` is read when the installation happens, not when the wizard is built, so a test
        // may set it at any point before the step into Done.
        wizard = std::make_unique<ViewController>(window, system, [this](const InstallerInputs& in) {
            inputs.push_back(in);
            return outcome;
        });
        wizard->viewDidLoad();
    }

    // Fills every field with matching, valid values, as the person types them (the view sets the bound
    // values as the fields change).
    void fillFields(const std::string& apfsPassword = "apfs-pw", const std::string& name = "admin1", const std::string& password = "hfs-pw")
    {
        // The fake keeps two separate paths: the checks ask the window for these texts, while the
        // installer receives the values given to the setters below. Changing the map alone does
        // not tell the wizard about a new value.
        window.fields[WizardField::PasswordForAPFS] = window.fields[WizardField::VerifyForAPFS] = apfsPassword;
        window.fields[WizardField::UserNameForHFSP] = name;
        window.fields[WizardField::PasswordForHFSP] = window.fields[WizardField::VerifyForHFSP] = password;
        wizard->setPasswordForApfs(apfsPassword);
        wizard->setUsername(name);
        wizard->setPassword(password);
    }

    // The wizard is declared last, so it is destroyed before the window, the system and the
    // vectors it works with.
    FakeWindow window;
    FakeSystem system;
    InstallerOutcome outcome;
    std::vector<InstallerInputs> inputs;
    std::unique_ptr<ViewController> wizard;
};

TEST_F(ViewControllerTest, TitlesAndButtonsFollowTheStep)
{
    // One row for each step, with Done twice because its button depends on the restart flag.
    struct Row {
        int step;
        bool restartRequired;
        const char* title;
        const char* next;
        const char* helpTag;
        bool previous;
    } rows[] = {
        { 1, false, "Introduction", "Continue", "Continue to the next step", false },
        { 2, false, "Quiescor tasks for APFS", "Continue", "Continue to the next step", true },
        { 3, false, "Quiescor tasks for HFS+", "Continue", "Continue to the next step", true },
        { 4, false, "Done", "Quit", "", false },
        { 4, true, "Done", "Restart", "", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        // Set ahead of the installation, since the wizard takes the flag from the outcome the
        // installer returns.
        outcome.restartRequired = row.restartRequired;
        if (row.step == 4) {
            // Done is reached through the installation, which sets the restart flag.
            wizard->installCheckBoxSelected(false, true);
            fillFields();
            // The last row starts on Done, where the row before it ended. Jumping to step 3 brings
            // the wizard back, and with HFS+ alone selected and its fields filled, one Continue
            // installs and arrives at Done again.
            wizard->setStep(3);
            wizard->next();
        } else {
            wizard->setStep(row.step);
        }
        ASSERT_EQ(wizard->step(), row.step);
        EXPECT_EQ(wizard->stepTitle(), row.title);
        EXPECT_EQ(wizard->nextButtonTitle(), row.next);
        EXPECT_EQ(wizard->nextButtonHelpTag(), row.helpTag);
        EXPECT_EQ(wizard->enablePrevious(), row.previous);
    }
}

TEST_F(ViewControllerTest, ContinueIsEnabledExactlyWhenAnInstallBoxIsOn)
{
    EXPECT_EQ(wizard->step(), 1);
    EXPECT_FALSE(wizard->continueEnabled());
    // The last row switches both boxes off after they were on, so the button must also become
    // disabled again.
    const struct {
        bool apfs, hfs, enabled;
    } rows[] = { { true, false, true }, { false, true, true }, { true, true, true }, { false, false, false } };
    for (const auto& row : rows) {
        wizard->installCheckBoxSelected(row.apfs, row.hfs);
        EXPECT_EQ(wizard->continueEnabled(), row.enabled) << row.apfs << row.hfs;
    }
    // Neither box on: Continue does nothing, even with Remote Desktop open.
    startRemoteDesktop();
    // The last row left both boxes off. Had this call got beyond the check of the boxes, the
    // running Remote Desktop would have brought up an alert, so the empty list below shows that
    // the boxes are looked at first.
    wizard->next();
    EXPECT_EQ(wizard->step(), 1);
    EXPECT_TRUE(window.alerts.empty());
}

TEST_F(ViewControllerTest, StepsFollowTheBoxesAndInstallOnceOnTheWayIntoDone)
{
    const struct {
        const char* name;
        bool apfs, hfs;
        std::vector<int> steps; // after each Continue
    } cases[] = {
        { "APFS only", true, false, { 2, 4 } },
        { "HFS+ only", false, true, { 3, 4 } },
        { "both", true, true, { 2, 3, 4 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one wizard and one record. Each has to forget the previous installation
        // and return from Done to step 1.
        inputs.clear();
        wizard->setStep(1);
        wizard->installCheckBoxSelected(c.apfs, c.hfs);
        fillFields();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            wizard->next();
            EXPECT_EQ(wizard->step(), c.steps[i]);
            // With both boxes on, the count is 0 after step 2, 0 after step 3 and 1 after step 4.
            // An installation made too early or made twice fails here.
            EXPECT_EQ(inputs.size(), c.steps[i] == 4 ? 1u : 0u) << "installed before Done";
        }
        // The test started no Remote Desktop, so the Introduction had nothing to ask.
        EXPECT_TRUE(window.alerts.empty());
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0].installAPFS, c.apfs);
        EXPECT_EQ(inputs[0].installHFSPlus, c.hfs);
    }
}

TEST_F(ViewControllerTest, BackFromEitherStepReturnsToTheIntroductionAndClearsThatStepsMarkers)
{
    wizard->installCheckBoxSelected(true, true);
    wizard->setUseQSPassword(true);
    wizard->next();
    ASSERT_EQ(wizard->step(), 2);
    // The map of fields is still empty and the product's password is asked for, so the check fails
    // and the step stays at 2.
    wizard->next(); // empty APFS password
    ASSERT_TRUE(wizard->invalidPasswordForAPFS());
    // The alert of the failed check has not been answered. Back works all the same, because step
    // and markers do not wait for the answer.
    wizard->previous();
    EXPECT_EQ(wizard->step(), 1);
    EXPECT_FALSE(wizard->invalidPasswordForAPFS());

    // Through step 2 into step 3, then Back: the Introduction, not step 2.
    wizard->setUseQSPassword(false);
    // With the password box off again, step 2 asks for nothing, so two Continues reach step 3
    // although every field is still empty.
    wizard->next();
    wizard->next();
    ASSERT_EQ(wizard->step(), 3);
    wizard->next(); // empty name
    ASSERT_TRUE(wizard->invalidName());
    wizard->previous();
    EXPECT_EQ(wizard->step(), 1);
    EXPECT_FALSE(wizard->invalidName());

    // Back does nothing on the Introduction and on Done.
    wizard->previous();
    EXPECT_EQ(wizard->step(), 1);
    EXPECT_TRUE(inputs.empty());
}

TEST_F(ViewControllerTest, EachCheckKeepsTheStepWithItsMarkerAlertAndFocus)
{
    const char* kVerify = "The password could not be verified. Please re-enter and verify the password.";
    struct Row {
        const char* name;
        int step;
        std::map<WizardField, std::string> fields; // others are missing
        // In each row exactly one of the five is true. Comparing all of them shows that a failed
        // check sets its own marker and no other.
        bool invalidPasswordForAPFS, cantVerifyForAPFS, invalidName, invalidPasswordForHFSPlus, cantVerifyForHFSPlus;
        const char* message;
        const char* informative;
        // A confirmation that differs sends the focus to the password field and not to the
        // confirmation, in line with the text that asks for the password to be entered again.
        WizardField focus;
    } rows[] = {
        { "APFS password empty", 2, { { WizardField::PasswordForAPFS, "" }, { WizardField::VerifyForAPFS, "" } },
            true, false, false, false, false, "Password missing.", "Please enter a Quiescor password.", WizardField::PasswordForAPFS },
        { "APFS password field missing", 2, {},
            true, false, false, false, false, "Password missing.", "Please enter a Quiescor password.", WizardField::PasswordForAPFS },
        { "APFS confirmation differs", 2, { { WizardField::PasswordForAPFS, "a" }, { WizardField::VerifyForAPFS, "b" } },
            false, true, false, false, false, "Password could not be verified.", kVerify, WizardField::PasswordForAPFS },
        { "name empty", 3, { { WizardField::UserNameForHFSP, "" }, { WizardField::PasswordForHFSP, "p" }, { WizardField::VerifyForHFSP, "p" } },
            false, false, true, false, false, "Name missing.", "Please enter a name for the Quiescor Administrator.", WizardField::UserNameForHFSP },
        { "HFS+ password empty", 3, { { WizardField::UserNameForHFSP, "ada" }, { WizardField::PasswordForHFSP, "" } },
            false, false, false, true, false, "Password missing.", "Please enter a password for the Quiescor Administrator.", WizardField::PasswordForHFSP },
        { "HFS+ confirmation differs", 3, { { WizardField::UserNameForHFSP, "ada" }, { WizardField::PasswordForHFSP, "p" }, { WizardField::VerifyForHFSP, "P" } },
            false, false, false, false, true, "Password could not be verified.", kVerify, WizardField::PasswordForHFSP },
    };
    // The rows also fix the order of the checks. "HFS+ password empty" has no confirmation field
    // at all, yet only the password is reported, so that check comes before the comparison. The
    // comparison minds case: "p" and "P" differ.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        wizard->installCheckBoxSelected(true, true);
        wizard->setUseQSPassword(true);
        // Goes straight to the step under test, so the rows for step 3 do not depend on the APFS
        // fields being valid.
        wizard->setStep(row.step);
        window.fields = row.fields;
        // Both are reset together, so the single alert expected below is the one from this row.
        window.alerts.clear();
        window.answered = 0;
        wizard->next();
        EXPECT_EQ(wizard->step(), row.step);
        EXPECT_EQ(wizard->invalidPasswordForAPFS(), row.invalidPasswordForAPFS);
        EXPECT_EQ(wizard->cantVerifyForAPFS(), row.cantVerifyForAPFS);
        EXPECT_EQ(wizard->invalidName(), row.invalidName);
        EXPECT_EQ(wizard->invalidPasswordForHFSPlus(), row.invalidPasswordForHFSPlus);
        EXPECT_EQ(wizard->cantVerifyForHFSPlus(), row.cantVerifyForHFSPlus);
        ASSERT_EQ(window.alerts.size(), 1u);
        EXPECT_EQ(window.alerts[0].alert.message, row.message);
        EXPECT_EQ(window.alerts[0].alert.informativeText, row.informative);
        EXPECT_EQ(window.alerts[0].alert.buttons, std::vector<std::string> { "OK" });
        EXPECT_EQ(window.focused, row.focus);
        EXPECT_TRUE(inputs.empty());
        // Leaves the markers of the other step as they were: clear them for the next row.
        wizard->previous();
    }
}

TEST_F(ViewControllerTest, ACorrectedStepGoesOnWithItsMarkersCleared)
{
    wizard->installCheckBoxSelected(true, false);
    wizard->setUseQSPassword(true);
    wizard->setStep(2);
    window.fields = { { WizardField::PasswordForAPFS, "a" }, { WizardField::VerifyForAPFS, "b" } };
    wizard->next();
    ASSERT_TRUE(wizard->cantVerifyForAPFS());
    window.fields[WizardField::VerifyForAPFS] = "a";
    // The map above satisfies the check, but the installer gets the value set here. In the real
    // window typing does both.
    wizard->setPasswordForApfs("a");
    wizard->next();
    EXPECT_FALSE(wizard->cantVerifyForAPFS());
    EXPECT_FALSE(wizard->invalidPasswordForAPFS());
    // With APFS alone selected, step 2 leads directly to Done.
    EXPECT_EQ(wizard->step(), 4);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_TRUE(inputs[0].useQSPassword);
    EXPECT_EQ(inputs[0].passwordForApfs, "a");
}

TEST_F(ViewControllerTest, WithoutTheProductPasswordTheAPFSStepAsksNothing)
{
    wizard->installCheckBoxSelected(true, false);
    wizard->next();
    ASSERT_EQ(wizard->step(), 2);
    wizard->next(); // every field empty
    EXPECT_TRUE(window.alerts.empty());
    EXPECT_EQ(wizard->step(), 4);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_FALSE(inputs[0].useQSPassword);
}

// A password becomes part of a shell script inside the tasks; quoting it there is the installer's
// work, so the wizard takes any characters and hands them over unchanged.
TEST_F(ViewControllerTest, PasswordsWithShellCharactersAreHandedOverAsTyped)
{
    // Holds a double quote, a command substitution in both spellings and a backslash. The HFS+
    // password below adds spaces, a single quote and a variable, so altering or refusing one of
    // these would show in the comparisons.
    const std::string apfs = "a\"b$(id)`x`\\c";
    const std::string hfs = "p w\"'$HOME";
    wizard->installCheckBoxSelected(true, true);
    wizard->setUseQSPassword(true);
    fillFields(apfs, "ada", hfs);
    // Three Continues lead from 1 to 2, 3 and 4, the last one installing.
    wizard->next();
    wizard->next();
    wizard->next();
    EXPECT_TRUE(window.alerts.empty());
    ASSERT_EQ(wizard->step(), 4);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].passwordForApfs, apfs);
    EXPECT_EQ(inputs[0].username, "ada");
    EXPECT_EQ(inputs[0].password, hfs);
}

TEST_F(ViewControllerTest, SandboxedAndRunningAsksForTheRestartThenQuitsBothApplicationsThenEndsWithRestart)
{
    makeSandboxed();
    startRemoteDesktop();
    startQuiescorRemote();
    wizard->installCheckBoxSelected(true, true);
    // Continue leaves the step at 1 and only asks. Two conditions hold here, so two alerts follow
    // one another: the restart first, then the open Remote Desktop.
    wizard->next();
    ASSERT_EQ(window.alerts.size(), 1u);
    EXPECT_EQ(window.alerts[0].alert.message, "Restart required after install.");
    EXPECT_EQ(window.alerts[0].alert.informativeText,
        "You must restart your computer after installing Quiescor tasks for Apple Remote Desktop. Are you sure you want to install the tasks now?");
    EXPECT_EQ(window.alerts[0].alert.buttons, (std::vector<std::string> { "Continue Installation", "Cancel" }));
    EXPECT_EQ(wizard->step(), 1);

    // Agreeing to the restart brings up the second alert from within the callback. Nothing has
    // been asked to quit at that point; that takes the second consent.
    window.answer(kAlertFirstButtonReturn);
    ASSERT_EQ(window.alerts.size(), 2u);
    EXPECT_EQ(window.alerts[1].alert.message, "Apple Remote Desktop is open.");
    EXPECT_NE(window.alerts[1].alert.informativeText, "QUIT_ARD_INFORMATIVE_TEXT") << "the key is looked up in the string table";
    EXPECT_FALSE(window.alerts[1].alert.informativeText.empty());
    EXPECT_EQ(window.alerts[1].alert.buttons, (std::vector<std::string> { "Quit Remote Desktop", "Don't Quit" }));
    EXPECT_TRUE(quitRequests().empty());

    window.answer(kAlertFirstButtonReturn);
    // The order is part of the check: Quiescor Remote is asked before Remote Desktop, and the step
    // changes once both have been dealt with.
    EXPECT_EQ(quitRequests(), (std::vector<std::string> { kQuiescorRemoteBundleIdentifier, kARDBundleIdentifier }));
    EXPECT_FALSE(isARDRunning());
    EXPECT_EQ(wizard->step(), 2);
    EXPECT_TRUE(errorLines().empty());

    outcome.restartRequired = true;
    outcome.installMessage = "Quiescor tasks for APFS and HFS+ were successfully installed.";
    fillFields();
    // The first Continue goes from the APFS step to the HFS+ step, the second installs and takes
    // the restart flag from the outcome.
    wizard->next();
    wizard->next();
    ASSERT_EQ(wizard->step(), 4);
    EXPECT_EQ(wizard->nextButtonTitle(), "Restart");
    EXPECT_EQ(wizard->installMessage(), outcome.installMessage);
    // On Done the same button ends the wizard. With the flag set it requests a restart and does
    // not terminate as well, and it installs nothing more.
    wizard->next();
    EXPECT_EQ(system.restarts, 1);
    EXPECT_EQ(system.terminations, 0);
    EXPECT_EQ(inputs.size(), 1u);
}

TEST_F(ViewControllerTest, DecliningAnAlertStaysOnTheIntroduction)
{
    const struct {
        const char* name;
        bool sandboxed;
        // The buttons chosen, in the order in which the alerts come up. The third case accepts the
        // restart and then declines to quit, so it sees two alerts where the others see one.
        std::vector<int> answers;
        std::size_t alerts;
    } cases[] = {
        { "Cancel on the restart alert", true, { kAlertSecondButtonReturn }, 1 },
        { "Don't Quit", false, { kAlertSecondButtonReturn }, 1 },
        { "Continue Installation, then Don't Quit", true, { kAlertFirstButtonReturn, kAlertSecondButtonReturn }, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Renews what the base fixture provides, such as the sandboxed state and the running
        // applications, but keeps the wizard and its window. Calling this class's own `SetUp`
        // instead would build a new wizard. Every `TearDown` is followed by a `SetUp`, so the
        // final one that GoogleTest runs has something to take down.
        TasksFixture::TearDown();
        TasksFixture::SetUp();
        window.alerts.clear();
        window.answered = 0;
        if (c.sandboxed)
            makeSandboxed();
        startRemoteDesktop();
        wizard->installCheckBoxSelected(true, false);
        wizard->next();
        for (int answer : c.answers)
            window.answer(answer);
        EXPECT_EQ(window.alerts.size(), c.alerts);
        // Declining ends the sequence: no further alert is left waiting.
        EXPECT_EQ(window.waiting(), 0u);
        EXPECT_EQ(wizard->step(), 1);
        EXPECT_TRUE(quitRequests().empty());
        EXPECT_TRUE(isARDRunning());
    }
}

TEST_F(ViewControllerTest, FailedQuitScriptsAreLoggedAndTheWizardGoesOn)
{
    const struct {
        const char* name;
        bool remoteRuns;
        // Without a value here, the workspace host's usual answer stands, and the third case shows
        // that it counts as a successful quit.
        std::optional<workspace::QuitResult> remoteAnswer, ardAnswer;
        std::vector<std::string> quits;
        std::vector<std::string> errors;
    } cases[] = {
        { "Quiescor Remote refuses: Remote Desktop is not asked", true, workspace::QuitResult { -128, "User canceled." }, std::nullopt,
            { kQuiescorRemoteBundleIdentifier }, { "Error quitting Quiescor Remote : (-128) User canceled." } },
        { "Remote Desktop refuses", false, std::nullopt, workspace::QuitResult { -1712, "AppleEvent timed out." },
            { kARDBundleIdentifier }, { "Error quitting ARD : (-1712) AppleEvent timed out." } },
        { "both quit", true, std::nullopt, std::nullopt, { kQuiescorRemoteBundleIdentifier, kARDBundleIdentifier }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TasksFixture::TearDown();
        TasksFixture::SetUp();
        window.alerts.clear();
        window.answered = 0;
        // The case before ended on step 3, and Remote Desktop is dealt with on the way out of step
        // 1.
        wizard->setStep(1);
        startRemoteDesktop();
        if (c.remoteRuns)
            startQuiescorRemote();
        if (c.remoteAnswer)
            workspaceHost->scriptQuit(kQuiescorRemoteBundleIdentifier, *c.remoteAnswer);
        if (c.ardAnswer)
            workspaceHost->scriptQuit(kARDBundleIdentifier, *c.ardAnswer);
        wizard->installCheckBoxSelected(false, true);
        wizard->next();
        ASSERT_EQ(window.alerts.size(), 1u);
        // The refusals were scripted before this answer because the quitting happens inside the
        // callback.
        window.answer(kAlertFirstButtonReturn);
        EXPECT_EQ(quitRequests(), c.quits);
        EXPECT_EQ(errorLines(), c.errors);
        // Only HFS+ is selected, so the step after the Introduction is 3 and not 2.
        EXPECT_EQ(wizard->step(), 3);
    }
}

TEST_F(ViewControllerTest, RemoteDesktopGoneBeforeTheAnswerIsNotAskedToQuit)
{
    startRemoteDesktop();
    startQuiescorRemote();
    wizard->installCheckBoxSelected(true, false);
    wizard->next();
    ASSERT_EQ(window.alerts.size(), 1u);
    // Remote Desktop goes away while the alert is still up. This quit enters the same record of
    // requests, which is why one entry is expected below.
    ASSERT_EQ(workspace::quitApplication(kARDBundleIdentifier).errorNumber, 0);
    // The wizard looks again at what is running when the answer comes. With Remote Desktop gone it
    // asks neither application, although Quiescor Remote is still open.
    window.answer(kAlertFirstButtonReturn);
    EXPECT_EQ(quitRequests(), std::vector<std::string> { kARDBundleIdentifier }) << "only the quit made above";
    EXPECT_EQ(wizard->step(), 2);
}

TEST_F(ViewControllerTest, DoneQuitsWithoutRestartAndTheDoneStepShowsTheInstallersLines)
{
    outcome.installMessage = "Quiescor tasks for APFS were not installed.";
    outcome.secondInstallMessage = "Quiescor tasks for HFS+ were successfully installed.";
    wizard->installCheckBoxSelected(true, true);
    // The password box stays off here, so these values matter for the HFS+ checks and for what the
    // installer receives.
    fillFields();
    wizard->next();
    wizard->next();
    wizard->next();
    ASSERT_EQ(wizard->step(), 4);
    EXPECT_EQ(wizard->installMessage(), outcome.installMessage);
    EXPECT_EQ(wizard->secondInstallMessage(), outcome.secondInstallMessage);
    EXPECT_FALSE(wizard->restartRequired());
    EXPECT_EQ(wizard->nextButtonTitle(), "Quit");
    // The outcome did not ask for a restart, so this press terminates and leaves the restart count
    // at 0.
    wizard->next();
    EXPECT_EQ(system.terminations, 1);
    EXPECT_EQ(system.restarts, 0);
    EXPECT_EQ(inputs.size(), 1u) << "Done never installs again";
    ASSERT_EQ(inputs[0].username, "admin1");
    EXPECT_EQ(inputs[0].password, "hfs-pw");
}

TEST_F(ViewControllerTest, AWindowThatKeepsItsFieldEditingStopsBothButtons)
{
    wizard->installCheckBoxSelected(true, false);
    wizard->next();
    ASSERT_EQ(wizard->step(), 2);
    // From here on the window refuses to end editing. The APFS step asks for nothing with its
    // password box off, so Continue would otherwise install and reach Done, and Back would return
    // to step 1. Staying at 2 both times is therefore due to the refusal alone.
    window.acceptsEndEditing = false;
    wizard->next();
    EXPECT_EQ(wizard->step(), 2);
    wizard->previous();
    EXPECT_EQ(wizard->step(), 2);
    EXPECT_TRUE(inputs.empty());
}

} // namespace
} // namespace qsx::tasks
