// The passwords page and its add/edit sheet against a scripted quiescord, authd with a scripted
// console agent, and recording prompter and system fakes.
#include "apfs/admin-app/core/PasswordAddEditPresenter.h"
#include "apfs/admin-app/core/PasswordsPresenter.h"
#include "apfs/admin-app/tests/FakeServices.h"

#include "platform/core/Errors.h"

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

using namespace daemonproto;
using testing::AppFixture;
using Warning = PasswordAddEditPresenter::Warning;

// Exercises the passwords page's presenter, and the checks behind its add/edit sheet, without any
// window. The fixture records each sheet the presenter asks for, and the test ends it by hand with
// a result code and texts. Most tests load a list, start a change, and compare the request that
// reached the scripted daemon with the rows, switch, prompts and log that follow. Loading makes
// the first daemon call, so a change is normally the second. Work that should happen is awaited
// with runUntil; where nothing should happen, the main queue is drained first. The error texts and
// sheet checks run without a daemon.
ErrorObject preferenceError(std::int64_t code) { return ErrorObject { kQSXPreferenceErrorDomain, code, {} }; }

// Numbers the UUIDs by position in the given order, before the page sorts: { "b", "d" } becomes
// UUID-1 and UUID-2. A test can thus follow a row after it has been renamed or moved.
Array rowsNamed(const std::vector<std::string>& descriptions)
{
    Array rows;
    int n = 0;
    for (const auto& d : descriptions)
        rows.push_back(Dictionary { { "Description", d }, { "UUID", "UUID-" + std::to_string(++n) } });
    return rows;
}

// A value of another type becomes a marker text, so a wrong argument fails the comparison instead
// of dereferencing null.
std::string textOf(const Value& v) { return v.string() ? *v.string() : std::string("<not a string>"); }

// Stands in for the window that would show the sheet: the presenter gets a callback that stores
// the request, and the sheet counts as open until endSheet runs its completion.
class PasswordsPresenterTest : public AppFixture {
protected:
    struct OpenedSheet {
        PasswordSheetSetup setup;
        std::function<void(PasswordSheetResult)> done;
    };

    // The presenter goes first because it was given the base fixture's context and a callback that
    // writes to this object's sheets.
    void TearDown() override
    {
        presenter.reset();
        AppFixture::TearDown();
    }

    void makePresenter()
    {
        // Nothing is answered here. The completion is kept, so a test can look at the state while
        // the sheet is still up.
        presenter = std::make_unique<PasswordsPresenter>(context,
            [this](const PasswordSheetSetup& setup, std::function<void(PasswordSheetResult)> done) {
                sheets.push_back({ setup, std::move(done) });
            });
    }

    // A page that has read `descriptions` (in the daemon's order) and the enabled flag.
    void load(const std::vector<std::string>& descriptions, bool enabled = true)
    {
        // Scripted before viewDidLoad, which sends the read.
        quiescord->reply<GetPasswordsMethod>(OptArray(rowsNamed(descriptions)), enabled, Err {});
        makePresenter();
        presenter->viewDidLoad();
        // The switch becomes usable once the read has succeeded, whether the flag itself is on or
        // off, so this also works for load(..., false). Each load makes a new presenter, so an
        // earlier load cannot satisfy the wait.
        ASSERT_TRUE(runUntil([&] { return presenter->allowEnablePasswords(); }));
    }

    // Ends the sheet opened last. Code 1 is the default button and 0 is Cancel; the texts are
    // passed on in both cases, so a test can prove that Cancel ignores them.
    void endSheet(int code, const std::string& description, const std::string& password)
    {
        ASSERT_FALSE(sheets.empty());
        // Moved into a local first, because the completion may lead to another sheet, and growing
        // the vector would move the stored callback while it runs.
        auto done = std::move(sheets.back().done);
        ASSERT_TRUE(done);
        done(PasswordSheetResult { code, description, password });
    }

    // The arguments of the one call made with `selector` (after waiting for `count` calls in all).
    Array callArgs(std::string_view selector, std::size_t count)
    {
        // The count includes the read, so the first change after load waits for 2 and the next for
        // 3. A failed wait is not fatal here since the function has to return a value; the search
        // below then reports the missing call.
        EXPECT_TRUE(quiescord->waitForCalls(count));
        for (const auto& call : quiescord->calls())
            if (call.selector == selector)
                return call.args;
        ADD_FAILURE() << "no call of " << selector;
        return {};
    }

    // The complete list of calls expected when a change was given up before reaching the daemon.
    static std::vector<std::string> onlyTheRead() { return { std::string(GetPasswordsMethod::selector) }; }

    std::vector<std::string> selectors() const
    {
        std::vector<std::string> out;
        for (const auto& call : quiescord->calls())
            out.push_back(call.selector);
        return out;
    }

    std::unique_ptr<PasswordsPresenter> presenter;
    // In order of opening. Ended sheets stay in the list, so its size counts all the sheets a test
    // has opened.
    std::vector<OpenedSheet> sheets;
};

// ---- loading ---------------------------------------------------------------------------------------

TEST_F(PasswordsPresenterTest, ReadSortsTheRowsSelectsTheFirstAndEnablesButtonsByCount)
{
    struct Case {
        std::vector<std::string> rows;
        bool add, editRemove;
    };
    // Four rows is the limit at which adding is turned off, while editing and removing need at
    // least one row.
    const Case cases[] = {
        { {}, true, false },
        { { "b" }, true, true },
        { { "c", "a", "b" }, true, true },
        { { "d", "c", "a", "b" }, false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows.size());
        // The flag is on for an odd number of rows. Four rows with the flag off and three with it
        // on show that the switch follows the reply, not the presence of rows.
        load(c.rows, c.rows.size() % 2 == 1);
        auto sorted = c.rows;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(presenter->descriptions(), sorted);
        // The first row is selected after sorting, so for "c", "a", "b" the selection is "a". An
        // empty list has no selection.
        EXPECT_EQ(presenter->selectedRow(), c.rows.empty() ? std::nullopt : std::optional<std::size_t>(0));
        EXPECT_EQ(presenter->passwordsEnabled(), c.rows.size() % 2 == 1);
        EXPECT_EQ(presenter->enableAddPasswords(), c.add);
        EXPECT_EQ(presenter->enableEditPasswords(), c.editRemove);
        EXPECT_EQ(presenter->enableRemovePasswords(), c.editRemove);
        EXPECT_EQ(prompter.count(), 0u);
    }
}

TEST_F(PasswordsPresenterTest, AFailedReadDisablesEverythingAndShowsAllButTheMissingHoldbay)
{
    struct Case {
        std::optional<ErrorObject> reply; // nullopt: the daemon drops the request (4101)
        const char* logLine;
        bool presented;
        const char* failureReason;
    };
    // 3111 is logged but not shown, 3109 is both logged and shown, and a dropped request is shown
    // with a failure reason of its own.
    const Case cases[] = {
        { preferenceError(3111), "Error reading passwords: (3111) ", false, "" },
        { preferenceError(3109), "Error reading passwords: (3109) ", true, "" },
        { std::nullopt, "Error reading passwords: (4101) ", true, "Unable to communicate with Quiescor daemon." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logLine);
        prompter.clear();
        quiescord.reset(); // one listener on the name at a time
        quiescord = std::make_unique<FakeXpcService>(kQSXDaemonMachServiceName, QSXDaemonConnectionProtocol::interface(),
            kXpcConnectionPrivileged);
        // The error comes with a row and an enabled flag of true. The checks below prove that
        // neither is used when an error is present.
        if (c.reply)
            quiescord->reply<GetPasswordsMethod>(OptArray(rowsNamed({ "a" })), true, Err(*c.reply));
        makePresenter();
        presenter->viewDidLoad();
        // Waits for the log line because the 3111 case raises no prompt to wait for. Each case has
        // its own code in the line, so a line logged by an earlier case cannot end the wait.
        ASSERT_TRUE(runUntil([&] { return logged(LogLevel::Error, c.logLine); }));
        EXPECT_FALSE(presenter->passwordsEnabled());
        EXPECT_FALSE(presenter->allowEnablePasswords());
        EXPECT_FALSE(presenter->enableAddPasswords());
        EXPECT_FALSE(presenter->enableEditPasswords());
        EXPECT_FALSE(presenter->enableRemovePasswords());
        ASSERT_EQ(prompter.errors().size(), c.presented ? 1u : 0u);
        if (c.presented) {
            EXPECT_EQ(prompter.errors()[0]->modality, Modality::Sheet);
            // The key is counted first because at() throws when it is missing. An error without a
            // reason is compared as an empty text.
            const Value* reason = prompter.errors()[0]->error.userInfo.count("NSLocalizedFailureReason")
                ? &prompter.errors()[0]->error.userInfo.at("NSLocalizedFailureReason")
                : nullptr;
            EXPECT_EQ(reason ? textOf(*reason) : std::string(), c.failureReason);
        }
    }
}

TEST_F(PasswordsPresenterTest, RepliesThatArriveAfterThePageClosedAreDropped)
{
    // The reply is a good one, so without the drop it would change the page and call the change
    // callback.
    quiescord->reply<GetPasswordsMethod>(OptArray(rowsNamed({ "a" })), true, Err {});
    makePresenter();
    int changes = 0;
    presenter->setOnChange([&] { ++changes; });
    presenter->viewDidLoad();
    // Destroys the presenter while its request is under way, as closing the page does.
    presenter.reset();
    ASSERT_TRUE(quiescord->waitForCalls(1));
    // The client ends its connection in the reply, which is then on its way to the main queue.
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return quiescord->connectionCount() == 0; }));
    // Runs what the reply has put on the main queue. Without this, the zero counts below would
    // prove nothing.
    EXPECT_TRUE(drain());
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(prompter.count(), 0u);
}

// ---- adding ----------------------------------------------------------------------------------------

TEST_F(PasswordsPresenterTest, FourRowsDisableAddAndAddAloneShowsTheMaximumAlert)
{
    load({ "a", "b", "c", "d" });
    EXPECT_FALSE(presenter->enableAddPasswords());
    // Called although the button is disabled: add() checks the limit by itself and answers with an
    // alert instead of a sheet.
    presenter->add();
    EXPECT_TRUE(sheets.empty());
    ASSERT_EQ(prompter.count(), 1u);
    const auto& alert = *prompter.last();
    EXPECT_EQ(alert.alert.message, "Maximum number of passwords reached!");
    EXPECT_EQ(alert.buttons(), std::vector<std::string>({ "OK" }));
    EXPECT_EQ(alert.alert.style, AlertStyle::Warning);
    // Application modal, unlike the page's other prompts checked in these tests, which are sheets.
    EXPECT_EQ(alert.modality, Modality::Application);
    EXPECT_EQ(system.beeps, 1);
}

TEST_F(PasswordsPresenterTest, AddWithTheLoggedInPasswordAsksNoAuthorizationAndAddsTheRowSorted)
{
    // The logged-in password is the one described as "b". Its secret, login-pw, is what must go
    // along as proof with the new entry.
    QSLoggedInPassword::currentPassword().set("login-pw", "b");
    load({ "b", "d" });
    quiescord->reply<AddPasswordPasswordMethod>(Err {});
    presenter->add();
    ASSERT_EQ(sheets.size(), 1u);
    const auto& setup = sheets[0].setup;
    EXPECT_EQ(setup.messageText, "Enter the new Quiescor description and password.");
    EXPECT_EQ(setup.defaultButtonTitle, "Add");
    EXPECT_EQ(setup.cancelButtonTitle, "Cancel");
    // The sheet gets the present descriptions so that it can refuse one that is already taken.
    EXPECT_EQ(setup.currentPasswords, std::vector<std::string>({ "b", "d" }));
    EXPECT_FALSE(setup.passwordDescription);
    EXPECT_FALSE(setup.passwordToEdit);

    // No second sheet while one is up.
    presenter->add();
    EXPECT_EQ(sheets.size(), 1u);

    endSheet(1, "c", "new-pw");
    Array args = callArgs(AddPasswordPasswordMethod::selector, 2);
    // The order is new password, its description, then the proof. In the variant for
    // authorization, the last argument is the external form instead of a password.
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(textOf(args[0]), "new-pw");
    EXPECT_EQ(textOf(args[1]), "c");
    EXPECT_EQ(textOf(args[2]), "login-pw");
    ASSERT_TRUE(runUntil([&] { return presenter->rows().size() == 3; }));
    EXPECT_EQ(presenter->descriptions(), std::vector<std::string>({ "b", "c", "d" }));
    // "c" is sorted between "b" and "d", and the selection moves to it at index 1.
    EXPECT_EQ(presenter->selectedRow(), std::optional<std::size_t>(1));
    // The page builds the added row itself: the scripted read would still return just "b" and "d".
    // Such a row carries two spaces where the daemon's rows have a UUID.
    EXPECT_EQ(*presenter->rows()[1].find("UUID"), Value("  "));
    EXPECT_EQ(agent->requestCount(), 0u);
    EXPECT_EQ(prompter.count(), 0u);
}

TEST_F(PasswordsPresenterTest, AddWithoutALoggedInPasswordSendsTheFormOfThePasswordRight)
{
    // Three rows leave room for exactly one more, so the same test also sees adding turned off
    // when the fourth row arrives.
    load({ "a", "b", "c" });
    quiescord->reply<AddPasswordAuthorizationMethod>(Err {});
    presenter->add();
    endSheet(1, "z", "new-pw");
    Array args = callArgs(AddPasswordAuthorizationMethod::selector, 2);
    ASSERT_EQ(args.size(), 3u);
    ASSERT_TRUE(args[2].data());
    // The external form of an authorization is 32 bytes long. The size is checked, not the
    // content, which differs from run to run.
    EXPECT_EQ(args[2].data()->size(), 32u);
    ASSERT_EQ(agent->requestCount(), 1u);
    EXPECT_EQ(agent->requests()[0].right, "com.tessaril.apfs.quiescor.password");
    EXPECT_EQ(agent->requests()[0].prompt, "__APPNAME__ is trying to add a password.");
    ASSERT_TRUE(runUntil([&] { return presenter->rows().size() == 4; }));
    EXPECT_FALSE(presenter->enableAddPasswords());
}

TEST_F(PasswordsPresenterTest, ASheetEndedWithCancelSendsNothing)
{
    load({ "a" });
    presenter->add();
    // The fields are filled in, so it is the code that stops the request and not an empty text.
    endSheet(0, "z", "pw");
    presenter->edit();
    // The second sheet could open because ending the first one, even with Cancel, frees the page
    // for another.
    ASSERT_EQ(sheets.size(), 2u);
    endSheet(0, "a", "pw");
    // Gives a request sent by mistake the chance to show up before the calls are counted.
    EXPECT_TRUE(drain());
    EXPECT_EQ(selectors(), onlyTheRead());
    EXPECT_EQ(agent->requestCount(), 0u);
}

TEST_F(PasswordsPresenterTest, ADaemonErrorOnAddIsLoggedAndShownInThePagesWords)
{
    load({ "a" });
    // The daemon reports its limit although this page shows a single row, so the page's own check
    // does not step in and the daemon's refusal has to be handled.
    quiescord->reply<AddPasswordAuthorizationMethod>(Err(preferenceError(3104)));
    presenter->add();
    endSheet(1, "z", "pw");
    ASSERT_TRUE(runUntil([&] { return prompter.count() == 1; }));
    EXPECT_TRUE(logged(LogLevel::Error, "Error when adding password z: "));
    EXPECT_EQ(prompter.last()->error.localizedDescription(), "Cannot have more than four passwords!");
    // The row is added after a successful reply, so a refusal leaves the list as it was.
    EXPECT_EQ(presenter->descriptions(), std::vector<std::string>({ "a" }));
}

// ---- cancelled and failed authorization ------------------------------------------------------------

TEST_F(PasswordsPresenterTest, ACancelledAuthorizationIsSilentSendsNothingAndReturnsTheSwitch)
{
    struct Case {
        const char* name;
        std::function<void()> act;
        const char* prompt;
    };
    // Each action is taken up to the point where authorization is asked for: the sheets are
    // accepted and the removal is confirmed. No password is logged in, so all four have to ask.
    const Case cases[] = {
        { "add", [this] { presenter->add(); endSheet(1, "z", "pw"); }, "__APPNAME__ is trying to add a password." },
        { "edit", [this] { presenter->edit(); endSheet(1, "z", "pw"); }, "__APPNAME__ is trying to edit a password." },
        { "remove", [this] { presenter->remove(); prompter.chooseButton("Delete"); }, "__APPNAME__ is trying to remove a password." },
        { "disable", [this] { presenter->onEnablePasswordChange(false); }, "__APPNAME__ is trying to disable Quiescor passwords." },
    };
    load({ "a" });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.clear();
        // The agent's requests add up over the cases, so each case compares with the count before
        // its own action.
        const std::size_t asked = agent->requestCount();
        // Scripted before the action, because the authorization is asked for while the action
        // runs.
        agent->script(authorization::AgentAnswer::cancel());
        c.act();
        ASSERT_EQ(agent->requestCount(), asked + 1);
        EXPECT_EQ(agent->requests().back().prompt, c.prompt);
        EXPECT_TRUE(drain());
        EXPECT_EQ(prompter.pendingCount(), 0u);
        EXPECT_EQ(prompter.errors().size(), 0u);
        // Matters most for "disable", where the switch has been moved and must come back on. The
        // other cases must not touch it.
        EXPECT_TRUE(presenter->passwordsEnabled());
    }
    // Checked once after the loop: none of the four cancelled changes may have reached the daemon.
    EXPECT_EQ(selectors(), onlyTheRead());
    EXPECT_FALSE(logged(LogLevel::Error, "authorization error"));
}

TEST_F(PasswordsPresenterTest, ARefusedAuthorizationIsLoggedAndShown)
{
    load({ "a" });
    // A standard user cannot grant the right: authd refuses after the agent's answers.
    agent->setFallback(authorization::AgentAnswer::credentials("bob", "bob-pw"));
    presenter->remove();
    prompter.chooseButton("Delete");
    // No wait is needed, since the authorization is obtained, refused and reported while the
    // Delete button is being handled.
    ASSERT_EQ(prompter.errors().size(), 1u);
    EXPECT_EQ(prompter.errors()[0]->error.domain, kOSStatusErrorDomain);
    // The code is taken from the error that was shown, so the log and the prompt must agree
    // without the test fixing a number.
    EXPECT_TRUE(logged(LogLevel::Error, "Remove Password authorization error (" + std::to_string(prompter.errors()[0]->error.code) + ")"));
    EXPECT_TRUE(drain());
    EXPECT_EQ(selectors(), onlyTheRead());
}

// ---- removing --------------------------------------------------------------------------------------

TEST_F(PasswordsPresenterTest, TheRemoveConfirmationNamesWhatTheLoggedInPasswordMeans)
{
    struct Case {
        std::optional<std::string> loggedIn;
        std::vector<std::string> rows;
        const char* message;
    };
    // Row 0, "a", is the one to be removed. The longer texts appear when it is also the logged-in
    // password: with no other row left, the user must come back with standard authorization; with
    // "b" still there, with a different password. Being logged in as "b" changes nothing.
    const Case cases[] = {
        { std::nullopt, { "a", "b" }, "Are you sure you want to delete this password?" },
        { "b", { "a", "b" }, "Are you sure you want to delete this password?" },
        { "a", { "a" }, "Are you sure you want to delete this password? You will need to quit the application and re-open using standard authorization." },
        { "a", { "a", "b" }, "Are you sure you want to delete this password? You will need to quit the application and re-open using a different password." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        QSLoggedInPassword::currentPassword().resetForTesting();
        if (c.loggedIn)
            QSLoggedInPassword::currentPassword().set("pw", *c.loggedIn);
        prompter.clear();
        load(c.rows);
        presenter->setSelectedRow(0);
        presenter->remove();
        ASSERT_EQ(prompter.count(), 1u);
        const auto& alert = *prompter.last();
        EXPECT_EQ(alert.alert.message, c.message);
        EXPECT_EQ(alert.alert.informativeText, "You cannot undo this action.");
        EXPECT_EQ(alert.buttons(), std::vector<std::string>({ "Delete", "Cancel" }));
        EXPECT_EQ(alert.alert.style, AlertStyle::Warning);
        EXPECT_EQ(alert.modality, Modality::Sheet);
        // Answers the confirmation so that no case leaves one open for the next.
        prompter.chooseButton("Cancel");
    }
    EXPECT_TRUE(drain());
    // The daemon is kept for all the cases and has seen one read per load, so each call is checked
    // instead of comparing with onlyTheRead.
    for (const auto& s : selectors())
        EXPECT_EQ(s, GetPasswordsMethod::selector);
}

TEST_F(PasswordsPresenterTest, RemovingTheOnlyLoggedInPasswordEmptiesTheListThenQuits)
{
    QSLoggedInPassword::currentPassword().set("login-pw", "a");
    load({ "a" });
    quiescord->reply<DeletePasswordPasswordMethod>(Err {});
    presenter->remove();
    prompter.chooseButton("Delete");
    // Unlike adding, a removal sends just the description and the proof.
    Array args = callArgs(DeletePasswordPasswordMethod::selector, 2);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(textOf(args[0]), "a");
    EXPECT_EQ(textOf(args[1]), "login-pw");
    // The confirmation has been answered, so the one prompt still pending is the notice that the
    // application will quit.
    ASSERT_TRUE(runUntil([&] { return prompter.pendingCount() == 1; }));
    EXPECT_TRUE(presenter->rows().empty());
    // Removing the last row also turns the switch off, while adding becomes possible again.
    EXPECT_FALSE(presenter->passwordsEnabled());
    EXPECT_TRUE(presenter->enableAddPasswords());
    EXPECT_FALSE(presenter->enableRemovePasswords());
    EXPECT_FALSE(presenter->enableEditPasswords());
    EXPECT_EQ(prompter.pending()->alert.message, "The application will now quit and you have to re-open using different password.");
    EXPECT_EQ(prompter.pending()->buttons(), std::vector<std::string>({ "Quit" }));
    // The application ends when the notice is answered, not when the daemon replies.
    EXPECT_EQ(system.terminations, 0);
    prompter.chooseButton("Quit");
    ASSERT_TRUE(runUntil([&] { return system.terminations == 1; }));
    EXPECT_EQ(agent->requestCount(), 0u);
}

TEST_F(PasswordsPresenterTest, AWrongPasswordOnRemoveKeepsTheRowShowsTheUnknownErrorAndDoesNotQuit)
{
    // The stored secret no longer matches the daemon's. The row is the logged-in one, so a
    // successful removal would lead to quitting; the failure must not.
    QSLoggedInPassword::currentPassword().set("stale-pw", "a");
    load({ "a", "b" });
    quiescord->reply<DeletePasswordPasswordMethod>(Err(preferenceError(3108)));
    presenter->remove();
    prompter.chooseButton("Delete");
    ASSERT_TRUE(runUntil([&] { return prompter.errors().size() == 1; }));
    EXPECT_EQ(prompter.errors()[0]->error.localizedDescription(), "Unknown error when adding Quiescor password.");
    EXPECT_EQ(prompter.errors()[0]->error.code, 3108);
    EXPECT_TRUE(logged(LogLevel::Error, "Error when removing password a: "));
    EXPECT_EQ(presenter->descriptions(), std::vector<std::string>({ "a", "b" }));
    EXPECT_TRUE(presenter->passwordsEnabled());
    // Lets a quit notice raised by mistake appear before the prompts are counted.
    EXPECT_TRUE(drain());
    EXPECT_EQ(prompter.count(), 2u); // the confirmation and the error, no quit sheet
    EXPECT_EQ(system.terminations, 0);
}

TEST_F(PasswordsPresenterTest, RemovingAnotherRowWithAuthorizationKeepsTheOthersAndTheSwitch)
{
    load({ "a", "b", "c" });
    quiescord->reply<DeletePasswordAuthorizationMethod>(Err {});
    presenter->setSelectedRow(1);
    presenter->remove();
    prompter.chooseButton("Delete");
    Array args = callArgs(DeletePasswordAuthorizationMethod::selector, 2);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(textOf(args[0]), "b");
    ASSERT_TRUE(runUntil([&] { return presenter->rows().size() == 2; }));
    EXPECT_EQ(presenter->descriptions(), std::vector<std::string>({ "a", "c" }));
    // The selection stays at index 1, which held "b" and now holds "c".
    EXPECT_EQ(presenter->selectedRow(), std::optional<std::size_t>(1));
    EXPECT_TRUE(presenter->passwordsEnabled());
    EXPECT_EQ(agent->requests().at(0).prompt, "__APPNAME__ is trying to remove a password.");
    EXPECT_TRUE(drain());
    // The confirmation is the only prompt: no password is logged in, so there is no notice about
    // quitting.
    EXPECT_EQ(prompter.count(), 1u);
}

// ---- editing ---------------------------------------------------------------------------------------

TEST_F(PasswordsPresenterTest, EditingTheLoggedInPasswordUpdatesItForLaterRequests)
{
    QSLoggedInPassword::currentPassword().set("old-pw", "a");
    load({ "a", "b" });
    quiescord->reply<EditPasswordPasswordMethod>(Err {});
    presenter->setSelectedRow(0);
    presenter->edit();
    ASSERT_EQ(sheets.size(), 1u);
    const auto& setup = sheets[0].setup;
    // The description is passed twice: once as the text the sheet starts with, and once as the
    // name being edited, which the uniqueness check lets the entry keep.
    EXPECT_EQ(setup.passwordDescription, std::optional<std::string>("a"));
    EXPECT_EQ(setup.passwordToEdit, std::optional<std::string>("a"));
    EXPECT_EQ(setup.currentPasswords, std::vector<std::string>({ "a", "b" }));
    EXPECT_EQ(setup.defaultButtonTitle, "Edit");
    EXPECT_EQ(setup.cancelButtonTitle, "Cancel");
    EXPECT_EQ(setup.messageText, "Enter the new Quiescor description and password.");

    endSheet(1, "z", "new-pw");
    Array args = callArgs(EditPasswordPasswordMethod::selector, 2);
    // The order is new password, old description, new description, proof. The proof is still
    // old-pw, because the change has not been accepted yet.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(textOf(args[0]), "new-pw");
    EXPECT_EQ(textOf(args[1]), "a");
    EXPECT_EQ(textOf(args[2]), "z");
    EXPECT_EQ(textOf(args[3]), "old-pw");
    ASSERT_TRUE(runUntil([&] { return presenter->descriptions() == std::vector<std::string>({ "b", "z" }); }));
    // Renaming "a" to "z" moves the row from index 0 to 1, and the selection follows it.
    EXPECT_EQ(presenter->selectedRow(), std::optional<std::size_t>(1));
    // UUID-1 was given to "a" in the read, so the row was renamed in place and not replaced by a
    // new one.
    EXPECT_EQ(*presenter->rows()[1].find("UUID"), Value("UUID-1"));
    // Both halves of the stored login are replaced once the daemon has accepted the edit. If the
    // old secret were kept, the requests that follow would carry a password that no longer exists.
    EXPECT_EQ(QSLoggedInPassword::currentPassword().password(), std::optional<std::string>("new-pw"));
    EXPECT_EQ(QSLoggedInPassword::currentPassword().passwordDescription(), std::optional<std::string>("z"));
    EXPECT_EQ(agent->requestCount(), 0u);

    // The next change carries the new password.
    quiescord->reply<SetEnablePasswordsPasswordMethod>(Err {});
    presenter->onEnablePasswordChange(false);
    // The third call, after the read and the edit.
    Array next = callArgs(SetEnablePasswordsPasswordMethod::selector, 3);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(textOf(next[1]), "new-pw");
}

TEST_F(PasswordsPresenterTest, EditingAnotherRowWithAuthorizationLeavesTheLoggedInPasswordAlone)
{
    load({ "a", "b" });
    quiescord->reply<EditPasswordAuthorizationMethod>(Err {});
    presenter->setSelectedRow(1);
    presenter->edit();
    // Keeps the description and changes only the password, so the old and the new description in
    // the request are both "b".
    endSheet(1, "b", "new-pw");
    Array args = callArgs(EditPasswordAuthorizationMethod::selector, 2);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(textOf(args[1]), "b");
    EXPECT_EQ(textOf(args[2]), "b");
    ASSERT_TRUE(args[3].data());
    EXPECT_EQ(args[3].data()->size(), 32u);
    EXPECT_EQ(agent->requests().at(0).prompt, "__APPNAME__ is trying to edit a password.");
    // The list reads the same before and after this edit, so there is no change in it to wait for.
    EXPECT_TRUE(drain());
    EXPECT_EQ(presenter->descriptions(), std::vector<std::string>({ "a", "b" }));
    // No password was logged in, and editing an entry must not log one in.
    EXPECT_FALSE(QSLoggedInPassword::currentPassword().password());
}

TEST_F(PasswordsPresenterTest, ADoubleClickBelowTheRowsEditsNothing)
{
    load({ "a" });
    // Row 0 is selected after loading, so this shows that a double click goes by the clicked row
    // and does not fall back to the selection.
    presenter->editClickedRow(std::nullopt);
    EXPECT_TRUE(sheets.empty());
    presenter->editClickedRow(0);
    EXPECT_EQ(sheets.size(), 1u);
}

// ---- the switch ------------------------------------------------------------------------------------

TEST_F(PasswordsPresenterTest, TheSwitchReturnsWhenTheChangeFailsAndOtherwiseTellsWhenItTakesEffect)
{
    struct Case {
        const char* name;
        bool loggedIn;
        Err reply;
        bool stays;
        const char* logLine; // "" : none
    };
    // Both ways of proving the right are tried with an accepted and a failed change. "stays" tells
    // whether the switch keeps the position the user gave it.
    const Case cases[] = {
        { "password, accepted", true, Err {}, true, "" },
        { "form, accepted", false, Err {}, true, "" },
        { "password, wrong", true, Err(preferenceError(3108)), false, "Error disabling Quiescor passwords (3108): " },
        { "form, refused", false, Err(osStatusError(-60005)), false, "Error disabling Quiescor passwords (-60005): " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The logged-in password is shared by the whole process, so one set for an earlier case
        // would choose the wrong request for the next.
        QSLoggedInPassword::currentPassword().resetForTesting();
        if (c.loggedIn)
            QSLoggedInPassword::currentPassword().set("pw", "a");
        prompter.clear();
        quiescord.reset(); // one listener on the name at a time
        quiescord = std::make_unique<FakeXpcService>(kQSXDaemonMachServiceName, QSXDaemonConnectionProtocol::interface(),
            kXpcConnectionPrivileged);
        load({ "a" }, true);
        if (c.loggedIn)
            quiescord->reply<SetEnablePasswordsPasswordMethod>(c.reply);
        else
            quiescord->reply<SetEnablePasswordsAuthorizationMethod>(c.reply);
        presenter->onEnablePasswordChange(false);
        // The switch moves at once, before the daemon has answered.
        EXPECT_FALSE(presenter->passwordsEnabled());
        ASSERT_TRUE(runUntil([&] { return prompter.count() == 1; }));
        // The change was from on to off: accepted, the switch stays off; failed, it goes back on.
        EXPECT_EQ(presenter->passwordsEnabled(), !c.stays);
        const auto& shown = *prompter.last();
        EXPECT_EQ(shown.modality, Modality::Sheet);
        if (c.stays) {
            EXPECT_EQ(shown.kind, testing::RecordedPrompt::Kind::Alert);
            EXPECT_EQ(shown.alert.message, "Changes will take effect the next time you open Quiescor Mac.");
            EXPECT_EQ(shown.alert.style, AlertStyle::Informational);
            EXPECT_EQ(shown.buttons(), std::vector<std::string>({ "OK" }));
        } else {
            EXPECT_EQ(shown.kind, testing::RecordedPrompt::Kind::Error);
            EXPECT_TRUE(logged(LogLevel::Error, c.logLine));
        }
    }
}

TEST_F(PasswordsPresenterTest, TheEnablePromptAndAFailedObtainReturnTheSwitch)
{
    // Starts with the switch off, the opposite of the test above, so going back means off.
    load({ "a" }, false);
    agent->setFallback(authorization::AgentAnswer::credentials("bob", "bob-pw"));
    presenter->onEnablePasswordChange(true);
    EXPECT_FALSE(presenter->passwordsEnabled());
    // At least one, not exactly one: authd may ask the agent again after credentials that do not
    // grant the right.
    ASSERT_GE(agent->requestCount(), 1u);
    EXPECT_EQ(agent->requests()[0].prompt, "__APPNAME__ is trying to enable Quiescor passwords.");
    ASSERT_EQ(prompter.errors().size(), 1u);
    EXPECT_TRUE(logged(LogLevel::Error, "Enable Passwords authorization error (" + std::to_string(prompter.errors()[0]->error.code) + ")"));
    EXPECT_TRUE(drain());
    EXPECT_EQ(selectors(), onlyTheRead());
}

// ---- error texts -----------------------------------------------------------------------------------

TEST(PasswordsErrorTexts, PreferenceErrorsGetThePagesWordsAndNothingElse)
{
    // 3101 to 3103 share one text, and 3104 to 3107 have their own. 3108, 3112 and 0 all get the
    // text for an unknown error.
    const std::pair<std::int64_t, const char*> rewritten[] = {
        { 3101, "Error when adding Quiescor password." },
        { 3102, "Error when adding Quiescor password." },
        { 3103, "Error when adding Quiescor password." },
        { 3104, "Cannot have more than four passwords!" },
        { 3105, "Description and password cannot be empty." },
        { 3106, "Cannot find the password." },
        { 3107, "An authentication is required to complete the operation." },
        { 3108, "Unknown error when adding Quiescor password." },
        { 3112, "Unknown error when adding Quiescor password." },
        { 0, "Unknown error when adding Quiescor password." },
    };
    for (const auto& [code, text] : rewritten) {
        SCOPED_TRACE(code);
        // The recovery suggestion is there to be dropped: the comparison of the whole userInfo
        // below allows nothing but the new description.
        ErrorObject in { kQSXPreferenceErrorDomain, code, Dictionary { { "NSLocalizedRecoverySuggestion", "x" } } };
        ErrorObject out = PasswordsPresenter::willPresentError(in);
        EXPECT_EQ(out.domain, kQSXPreferenceErrorDomain);
        EXPECT_EQ(out.code, code);
        EXPECT_EQ(out.userInfo, (Dictionary { { ErrorObject::kLocalizedDescriptionKey, text } }));
    }
    // These three preference errors come back exactly as they went in, with the domain, code and
    // userInfo unchanged.
    for (std::int64_t code : { 3109, 3110, 3111 }) {
        ErrorObject in = preferenceError(code);
        EXPECT_EQ(PasswordsPresenter::willPresentError(in), in);
    }
    // 3104 has a text of its own in the preference domain. In another domain the same number must
    // be left alone.
    ErrorObject other { kOSStatusErrorDomain, 3104, {} };
    EXPECT_EQ(PasswordsPresenter::willPresentError(other), other);
}

// ---- the sheet -------------------------------------------------------------------------------------

TEST(PasswordSheetChecks, RunInOrderAndCompareDescriptionsExactly)
{
    using Failure = PasswordAddEditPresenter::Failure;
    const std::vector<std::string> current = { "abc", "home", "lab" };
    struct Case {
        const char* name;
        std::string description, password, verify;
        std::optional<std::string> toEdit;
        std::optional<Failure> expected;
    };
    // The order is: description not empty, description unique, password not empty, passwords
    // equal. The first failure wins, so an empty sheet complains about the description, and a
    // taken description hides an empty password. Comparison is exact: "ABC" may stand beside
    // "abc", and "Pw" does not match "pw".
    const Case cases[] = {
        { "new, all good", "new", "pw", "pw", std::nullopt, std::nullopt },
        { "case differs", "ABC", "pw", "pw", std::nullopt, std::nullopt },
        { "taken", "abc", "pw", "pw", std::nullopt, Failure { Warning::Name, "Description must be unique" } },
        { "edit keeps its own", "home", "pw", "pw", "home", std::nullopt },
        { "edit takes another's", "lab", "pw", "pw", "home", Failure { Warning::Name, "Description must be unique" } },
        { "empty description first", "", "", "", std::nullopt, Failure { Warning::Name, "Description cannot be empty" } },
        { "unique before password", "abc", "", "", std::nullopt, Failure { Warning::Name, "Description must be unique" } },
        { "empty password", "new", "", "", std::nullopt, Failure { Warning::Password, "Password cannot be empty" } },
        { "empty verify", "new", "pw", "", std::nullopt, Failure { Warning::Password, "Passwords do not match" } },
        { "mismatch", "new", "pw", "Pw", std::nullopt, Failure { Warning::Password, "Passwords do not match" } },
        { "no length limit", std::string(300, 'd'), std::string(500, 'p'), std::string(500, 'p'), std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PasswordAddEditPresenter::check(c.description, c.password, c.verify, current, c.toEdit), c.expected);
    }
}

TEST(PasswordSheetChecks, AFailureBeepsWarnsAndFocusesUntilEditingBeginsThenTheSheetEnds)
{
    // Shared by both sheets below, so the beeps add up over the whole test.
    testing::FakeSystemActions system;
    PasswordSheetSetup setup;
    setup.currentPasswords = { "home" };
    setup.passwordDescription = "home";
    // The sheet edits "home" itself, so the unchanged description passes the uniqueness check and
    // the first failure is the empty password.
    setup.passwordToEdit = "home";
    PasswordAddEditPresenter sheet(setup, &system);
    std::vector<Warning> focus;
    std::vector<PasswordSheetResult> ends;
    sheet.setOnFocusRequest([&](Warning w) { focus.push_back(w); });
    sheet.setOnEnd([&](PasswordSheetResult r) { ends.push_back(r); });
    EXPECT_EQ(sheet.passwordDescription(), "home");

    sheet.add();
    EXPECT_EQ(system.beeps, 1);
    EXPECT_EQ(sheet.warning(), Warning::Password);
    EXPECT_EQ(sheet.errorMessage(), "Password cannot be empty");
    EXPECT_EQ(focus, std::vector<Warning>({ Warning::Password }));

    sheet.editingBegan();
    // The start of editing clears the warning and its message together, so the sheet does not keep
    // complaining while the user corrects the field.
    EXPECT_EQ(sheet.warning(), Warning::None);
    EXPECT_EQ(sheet.errorMessage(), "");

    // Now both the description and the password are empty. The description is checked first, so
    // the focus moves to the name.
    sheet.setPasswordDescription("");
    sheet.add();
    EXPECT_EQ(system.beeps, 2);
    EXPECT_EQ(sheet.warning(), Warning::Name);
    EXPECT_EQ(focus.back(), Warning::Name);
    // A failed check keeps the sheet open, so no result has been reported after two attempts.
    EXPECT_TRUE(ends.empty());

    sheet.editingBegan();
    sheet.setPasswordDescription("office");
    sheet.setPassword("s3cret");
    sheet.setVerify("s3cret");
    sheet.add();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].code, 1);
    EXPECT_EQ(ends[0].passwordDescription, std::optional<std::string>("office"));
    EXPECT_EQ(ends[0].password, std::optional<std::string>("s3cret"));
    // The accepted attempt does not beep; the two counted here come from the failures.
    EXPECT_EQ(system.beeps, 2);

    // Ended once: the buttons do nothing more.
    sheet.cancel();
    sheet.add();
    EXPECT_EQ(ends.size(), 1u);

    // A new sheet, because the first has already ended. Cancelling runs no checks, so the empty
    // password does not hold it open, and it reports code 0.
    PasswordAddEditPresenter cancelled(setup, &system);
    cancelled.setOnEnd([&](PasswordSheetResult r) { ends.push_back(r); });
    cancelled.cancel();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].code, 0);
}

} // namespace
} // namespace qsx::app
