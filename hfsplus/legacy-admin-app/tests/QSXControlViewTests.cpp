// QSXControl's windows on the offscreen platform, against a recording driver: what the widgets hand
// to the logic (typed text marks the window edited, a double-clicked row under the sorted users table
// edits that user), what they allow after a failed load, and the login window's fields.
#include "FakeServices.h"
#include "ViewTestSupport.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"
#include "hfsplus/legacy-admin-app/core/UpdateCheck.h"
#include "hfsplus/legacy-admin-app/views/Application.h"
#include "hfsplus/legacy-admin-app/views/SettingsWindow.h"
#include "hfsplus/legacy-admin-app/views/StartupWindows.h"

#include "platform/dispatch-qt/QtDriver.h"
#include "platform/services/preferences/Preferences.h"
#include "platform/testing/HttpTestServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTest>

using namespace qsx;
using namespace qsx::control;
using namespace qsx::control::test;

namespace {

// Clicks the first button whose text equals the title exactly, then returns at once so the button
// list is not touched after the click. A missing title is a non-fatal failure and the test goes
// on. The box must not be null, so callers wait for the alert first.
void press(QMessageBox* box, const QString& title)
{
    for (QAbstractButton* b : box->buttons())
        if (b->text() == title) {
            b->click();
            return;
        }
    ADD_FAILURE() << "no button " << title.toStdString();
}

struct WindowFixture : ::testing::Test {
    WindowFixture() { useAppBundle(); }
    ~WindowFixture() override
    {
        // Alerts and sheets left open by one test would be found by the next one's openAlert or
        // waitFor. This body runs before the members are destroyed, so the settings window still
        // exists here.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w) || qobject_cast<QDialog*>(w))
                w->deleteLater();
        // deleteLater only queues the deletion; turning the event loop briefly carries it out
        // before the next test starts.
        QTest::qWait(1);
    }

    // Builds the window as the administrator "ada": first windowDidLoad, then the login, then
    // show. Tests put the stored data, read result or frozen state they need into the driver
    // before calling this. Tests that need another user repeat the steps themselves.
    SettingsWindow& make()
    {
        window = std::make_unique<SettingsWindow>(driver, system);
        window->session().windowDidLoad();
        window->session().setLogin(std::make_shared<Credentials>("ada", "secret"), true);
        window->show();
        return *window;
    }
    // Looks a widget up by object name in the current window, which must already have been made. A
    // missing widget is reported under its name and null is returned.
    template<typename T>
    T* child(const char* name)
    {
        T* found = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
    RecordingSystem system;
    // Declared last so that it is destroyed first, while the driver and system it was given still
    // exist.
    std::unique_ptr<SettingsWindow> window;
};

} // namespace

// Typing a restart count is an edit like any other: the window is marked edited and closing it asks
// about the unsaved change.
TEST_F(WindowFixture, TypingTheRestartCountMarksTheWindowEdited)
{
    make();
    ASSERT_FALSE(window->isWindowModified());
    auto* count = child<QLineEdit>("bootThawCount");
    count->setFocus();
    // With the old count selected, the typed "7" replaces it instead of being added to it.
    count->selectAll();
    QTest::keyClicks(count, "7");
    EXPECT_TRUE(window->isWindowModified());
    EXPECT_TRUE(window->session().isEdited());
    // The field holds "7": the first 5 makes it "75" and the second is dropped. The save further
    // down must write that same 75.
    QTest::keyClicks(count, "55"); // a third digit is refused
    EXPECT_EQ(count->text(), "75");

    window->close();
    // Closing an edited window leaves it open until the question is answered; Save then writes
    // once and lets it close.
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(waitFor([] { return openAlert() != nullptr; }));
    EXPECT_EQ(openAlert()->text(), "You have unsaved changes. Do you wish to save them?");
    press(openAlert(), "Save");
    ASSERT_TRUE(waitFor([&] { return !window->isVisible(); }));
    ASSERT_EQ(driver->written.size(), 1u);
    EXPECT_EQ(driver->written[0].howManyTimes, 75);
}

TEST_F(WindowFixture, CheckBoxesAndTheVolumeTableMarkTheWindowEdited)
{
    // The volume starts out frozen, so the 0 expected in the written block can come only from the
    // unticked box.
    driver->stored = makeStoredData({ { "ada", true, 1 } }, { { "Macintosh HD", true, 7 } });
    make();
    child<QCheckBox>("hideThawedIcon")->click();
    EXPECT_TRUE(window->isWindowModified());
    auto* drives = child<QTableWidget>("driveTable");
    ASSERT_EQ(drives->rowCount(), 1);
    // Column 1 carries the frozen tick of the volume in that row.
    drives->item(0, 1)->setCheckState(Qt::Unchecked);
    child<QPushButton>("applyButton")->click();
    ASSERT_TRUE(waitFor([] { return openAlert() != nullptr; }));
    EXPECT_EQ(openAlert()->text(), "Data Saved.");
    press(openAlert(), "OK");
    // Both edits arrive in a single write, and a successful save clears the edited mark.
    ASSERT_EQ(driver->written.size(), 1u);
    EXPECT_EQ(driver->written[0].hideThawedIcon, 1);
    EXPECT_EQ(driver->written[0].volume[0].isFrozen, 0);
    EXPECT_FALSE(window->isWindowModified());
}

// The users table is sorted by name while the list keeps its own order: a double click on a row edits
// the user of that row, and the edit replaces that user (none duplicated, none lost).
TEST_F(WindowFixture, DoubleClickUnderTheSortedUsersTableEditsThatUser)
{
    // Stored order and table order differ on purpose. Table row 1 is "max" but list index 1 is
    // "amy", so code that used the row as a list index would open the wrong user.
    driver->stored = makeStoredData({ { "zed", true, 1 }, { "amy", false, 2 }, { "max", false, 3 } });
    // The login here is "zed", so the fixture's make, which logs in as "ada", is not used.
    driver->accounts = { { "zed", { "secret", true } } };
    window = std::make_unique<SettingsWindow>(driver, system);
    window->session().windowDidLoad();
    window->session().setLogin(std::make_shared<Credentials>("zed", "secret"), true);
    window->show();
    auto* table = child<QTableWidget>("qsUserTableView");
    ASSERT_EQ(table->rowCount(), 3);
    // The cell text is the name, a space and then "(Admin)" for administrators, which leaves a
    // trailing space after a plain user's name.
    EXPECT_EQ(table->item(0, 0)->text(), "amy ");
    EXPECT_EQ(table->item(1, 0)->text(), "max ");
    EXPECT_EQ(table->item(2, 0)->text(), "zed (Admin)");
    table->selectRow(0); // the selection is elsewhere
    // The signal is emitted directly for row 1 while row 0 is selected. Getting "max" shows that
    // the clicked row counts, not the selection.
    emit table->cellDoubleClicked(1, 0);
    QDialog* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = window->findChild<QDialog*>("userSheet")) && sheet->isVisible(); }));
    EXPECT_EQ(sheet->findChild<QLineEdit*>("userName")->text(), "max");
    sheet->findChild<QLineEdit*>("userName")->setText("maxine");
    sheet->findChild<QLineEdit*>("userPassword")->setText("pw");
    sheet->findChild<QLineEdit*>("userVerifyPassword")->setText("pw");
    sheet->findChild<QPushButton*>("okButton")->click();
    // "maxine" still sorts between "amy" and "zed", so the renamed user stays in row 1. Three rows
    // mean the edit replaced an entry and did not add one.
    ASSERT_TRUE(waitFor([&] { return table->rowCount() == 3 && table->item(1, 0)->text() == "maxine "; }));
    std::vector<std::string> names;
    for (int row = 0; row < table->rowCount(); ++row)
        names.push_back(table->item(row, 0)->text().toStdString());
    EXPECT_EQ(names, (std::vector<std::string> { "amy ", "maxine ", "zed (Admin)" }));
    EXPECT_TRUE(window->isWindowModified());
}

TEST_F(WindowFixture, AfterAFailedLoadApplyAndRestartAreOff)
{
    // The error has to be in place before the window is made, since the load happens while make
    // runs.
    driver->readResult = kIOReturnNoDevice;
    make();
    EXPECT_FALSE(child<QPushButton>("applyButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("restartButton")->isEnabled());
    EXPECT_EQ(child<QTableWidget>("qsUserTableView")->rowCount(), 0);
}

TEST_F(WindowFixture, StateAndTextsComeFromTheStringTable)
{
    driver->frozen = false;
    make();
    EXPECT_EQ(child<QLabel>("thawedOrFrozen")->text(), QString::fromStdString(localized("THAWED")));
    // The first check ties the label to the string table; this one makes sure the table gave real
    // text and not, for example, the bare key.
    EXPECT_EQ(child<QLabel>("thawedOrFrozen")->text(), "Thawed");
}

TEST_F(WindowFixture, PlainUserCannotChangeUsers)
{
    driver->stored = makeStoredData({ { "ada", true, 1 }, { "bob", false, 2 } });
    window = std::make_unique<SettingsWindow>(driver, system);
    window->session().windowDidLoad();
    // The false marks the login as a plain user, matching bob's stored entry. The window is never
    // shown, which does not matter: isEnabled does not depend on visibility.
    window->session().setLogin(std::make_shared<Credentials>("bob", "pw"), false);
    EXPECT_FALSE(child<QPushButton>("addUser")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("editUser")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("deleteUser")->isEnabled());
}

TEST(LoginWindowView, GoodLoginEmptiesTheFieldsAndAWrongOneShowsASheet)
{
    useAppBundle();
    auto driver = std::make_shared<FakeDriver>();
    RecordingSystem system;
    RecordingPrompter prompter;
    std::vector<Login> logins;
    // Successful logins are collected here, so the size check below also proves that the wrong
    // password reported none.
    LoginPresenter presenter(driver, prompter, system, [&](Login l) { logins.push_back(std::move(l)); });
    LoginWindow window(presenter, [] {});
    window.show();
    auto* user = window.findChild<QLineEdit*>("usernameField");
    auto* password = window.findChild<QLineEdit*>("passwordField");
    ASSERT_TRUE(user && password);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(window.findChild<QLabel*>("versionLabel")->text(), "Version 6.2.0.26");
    QTest::keyClicks(user, "ada");
    QTest::keyClicks(password, "wrong");
    window.findChild<QPushButton*>("okButton")->click();
    // Checked straight after the click, without waiting: the presenter has to answer before click
    // returns.
    EXPECT_EQ(prompter.messages(), (std::vector<std::string> { "That password is incorrect!" }));
    // A refused login leaves the typed password in place, whereas the accepted one further down
    // empties both fields.
    EXPECT_EQ(password->text(), "wrong");
    password->setText("secret");
    window.findChild<QPushButton*>("okButton")->click();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(user->text().isEmpty());
    EXPECT_TRUE(password->text().isEmpty());
}

namespace {

// Reports that watching has started but never calls back, so the controller under test hears of no
// master service.
class AbsentWatch final : public MasterServiceWatch {
public:
    bool start(std::function<void(MasterServiceProperties)>, int*) override { return true; }
    void stop() override { }
};

} // namespace

// The update check from the menu: the request goes to the preference's address, the result window
// shows the answer's message, and a second check is refused until that window is closed.
TEST(UpdateCheckView, ResultWindowHoldsTheMenuItemUntilClosed)
{
    useAppBundle();
    qsx::testing::MachineRoot root;
    qsx::testing::HttpTestServer server;
    server.answer(qsx::testing::HttpTestServer::Answer::status(
        200, "<tessarilupdateresult><result>latest</result></tessarilupdateresult>"));
    // The address is stored and synchronized before the controller is created, so that the check
    // goes to the local test server.
    prefs::CFPreferencesSetValue("UpdateURL", Value(server.url("/CheckFileXml.aspx")), kControlPreferencesDomain,
        prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
    ASSERT_TRUE(prefs::CFPreferencesSynchronize(
        kControlPreferencesDomain, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost));

    // The last argument accepts a delay and a callback and drops both, so nothing handed to it
    // runs during the test.
    AppController app(std::make_shared<FakeDriver>(), std::make_unique<AbsentWatch>(),
        [](std::chrono::nanoseconds, std::function<void()>) {});
    app.checkForUpdates();
    // The check counts as running as soon as the call returns, before the server has answered, and
    // that already disables the menu item.
    EXPECT_TRUE(app.startup().checkingForUpdates());
    EXPECT_FALSE(app.startup().menuEnabled(MenuAction::CheckForUpdates, false));
    QDialog* result = nullptr;
    // The controller's result window is searched for among the top-level widgets by object name,
    // and the condition keeps the pointer for the checks below.
    ASSERT_TRUE(waitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "updateResultWindow" && w->isVisible())
                result = qobject_cast<QDialog*>(w);
        return result != nullptr;
    }));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Content-Type"), "text/xml; charset=utf-16");
    auto* text = result->findChild<QTextBrowser*>("messageText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText().toStdString(), localized("CHECKFORUPDATENOUPDATE"));
    app.checkForUpdates(); // refused while the window is up
    // The count is still 1, so the second call sent nothing.
    EXPECT_EQ(server.requests().size(), 1u);
    result->findChild<QPushButton*>("okButton")->click();
    ASSERT_TRUE(waitFor([&] { return !app.startup().checkingForUpdates(); }));
}

// Tests register themselves during static initialisation, so those defined below this function run
// as well.
int main(int argc, char** argv)
{
    // Qt reads the platform name when the application object is built, so it must be set before
    // that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Tests close their last window while others are still to run; by default Qt would take that
    // as a request to quit.
    application.setQuitOnLastWindowClosed(false);
    qsx::dispatch::QtMainQueueDriver driver;
    // Installed after the application object exists and before a test runs. Without it no test is
    // started and the exit code is 2.
    if (!driver.install())
        return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

// The removal as the window runs it: the event loop turns while it waits, as it does while the
// daemon works.
class LoopingUninstallTask final : public UninstallTask {
public:
    // One entry for each call of run, holding the flag it received, so both the number of removals
    // and the choice can be checked.
    std::vector<bool> runs;
    std::uint32_t run(bool keepKeepvaults) override
    {
        runs.push_back(keepKeepvaults);
        // Turns the event loop for 100 ms inside the call, so the window receives events in the
        // middle of a removal.
        QTest::qWait(100);
        return 0;
    }
    bool productStillInstalled() override { return false; }
};

} // namespace

// The Uninstall button works only on a thawed computer; the Keepvault choice reaches the removal, and
// the restart prompt follows once the wait (with the event loop turning) is over.
TEST_F(WindowFixture, UninstallFromAThawedComputerOffersTheRestart)
{
    driver->frozen = false;
    make();
    auto task = std::make_unique<LoopingUninstallTask>();
    // Taken before the move, because task is null afterwards. It stays valid as long as the window
    // keeps the task.
    LoopingUninstallTask& runs = *task;
    window->setUninstallTask(std::move(task));
    auto* uninstall = child<QPushButton>("uninstallButton");
    ASSERT_TRUE(uninstall->isEnabled());
    child<QRadioButton>("uninstallDeleteKeepvaults")->click();
    // Marks the window edited before the uninstall. The next alert must still be the uninstall
    // confirmation and not the unsaved changes question, and the mark must be gone after the
    // removal.
    window->session().markEdited();
    uninstall->click();
    ASSERT_TRUE(waitFor([] { return openAlert() != nullptr; }));
    EXPECT_EQ(openAlert()->text(), "Click the Uninstall button to uninstall Quiescor.");
    press(openAlert(), "Uninstall");
    // Waits for the text and not just for an alert, so that the confirmation pressed a moment ago
    // cannot be mistaken for the restart prompt.
    ASSERT_TRUE(waitFor([] {
        return openAlert() && openAlert()->text() == "Click restart to complete the uninstallation process.";
    }));
    // One run, with false: choosing to delete the Keepvaults arrives as keepKeepvaults = false.
    EXPECT_EQ(runs.runs, std::vector<bool> { false });
    EXPECT_FALSE(window->isWindowModified());
    press(openAlert(), "Restart");
    EXPECT_EQ(system.restarts, 1);
}

TEST_F(WindowFixture, UninstallIsOffWhileFrozen)
{
    // The counterpart of the thawed case above: the same button must be disabled once the window
    // has loaded.
    driver->frozen = true;
    make();
    EXPECT_FALSE(child<QPushButton>("uninstallButton")->isEnabled());
}
