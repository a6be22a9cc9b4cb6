// The wizard's window on the offscreen platform: clicks and typing reach the presenter, the pages
// switch with the step, the markers show beside their fields, the name field refuses what the legacy
// product would, and About shows one window.
#include "apfs/apfs-common/widgets/MacAlert.h"
#include "apfs/task-installer/core/TaskTemplateMerging.h"
#include "apfs/task-installer/tests/TasksFixture.h"
#include "apfs/task-installer/views/AboutWindow.h"
#include "apfs/task-installer/views/TasksWindow.h"

#include "platform/dispatch-qt/QtDriver.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace qsx::tasks {
namespace {

// Runs the event loop until the condition holds, and returns false after 10000 ms. Work that the
// window posts for later, such as an alert, gets its turn while this waits.
bool waitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 10000);
}

// Counts the two final actions instead of carrying them out, so the test process outlives a click
// on the Done step's button.
class RecordingSystem final : public WizardSystem {
public:
    void requestRestart() override { ++restarts; }
    void terminate() override { ++terminations; }
    int restarts = 0;
    int terminations = 0;
};

class TasksWindowViewTest : public testing::TasksFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first. An ASSERT failing inside it leaves only that function, so
        // the next line stops here before a window is built on a half-made fixture.
        TasksFixture::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // The outer function receives an error presenter, which it ignores, and returns the
        // installer function. That function gives the same two lines whichever boxes are ticked
        // and leaves the restart flag at its default, which is why the Done step offers Quit in
        // these tests.
        window = std::make_unique<TasksWindow>(system, [this](TaskInstaller::ErrorPresenter) {
            return [this](const InstallerInputs& in) {
                inputs.push_back(in);
                InstallerOutcome outcome;
                outcome.installMessage = "Quiescor tasks for APFS were successfully installed.";
                outcome.secondInstallMessage = "Quiescor tasks for HFS+ were successfully installed.";
                return outcome;
            };
        });
        // The window has to be on screen before a test starts: `isVisible` is false for every
        // child of a window that is not shown, and focus needs a shown widget as well.
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        // The window goes first, while what the base fixture set up still stands.
        window.reset();
        TasksFixture::TearDown();
    }

    template <typename T>
    T* child(const char* name) const
    {
        // An ASSERT cannot be used in a function that returns a value, so a missing child is
        // recorded under its name and the null pointer is still returned.
        T* found = window->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    std::string currentPage() const { return child<QStackedWidget>("pages")->currentWidget()->objectName().toStdString(); }
    // Near the left edge: a check box takes clicks on its box and its title only.
    void click(const char* name)
    {
        QAbstractButton* button = child<QAbstractButton>(name);
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    }
    void type(const char* field, const QString& text)
    {
        QLineEdit* edit = child<QLineEdit>(field);
        // Key events go through the field's own input rules one character at a time, which setting
        // the text directly would not do. They add to what the field already holds, so a second
        // text needs a `clear` first.
        edit->setFocus();
        QTest::keyClicks(edit, text);
    }
    // Clicks the alert's first button once it is up.
    void answerAlert(const QString& expectedText)
    {
        // The alert may come up only after the click that caused it has returned, hence the wait.
        // A failure here leaves this helper but not the calling test.
        ASSERT_TRUE(waitFor([&] { return window->currentAlert() && window->currentAlert()->isVisible(); }));
        QMessageBox* alert = window->currentAlert();
        EXPECT_EQ(alert->text().toStdString(), expectedText.toStdString());
        EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
        // A Mac alert's shape: as wide as one at least, its message bold.
        EXPECT_GE(alert->width(), kAlertMinimumWidth);
        // This is the object name Qt itself gives to the label holding a message box's text.
        auto* message = alert->findChild<QLabel*>("qt_msgbox_label");
        ASSERT_NE(message, nullptr);
        EXPECT_TRUE(message->font().bold());
        QTest::mouseClick(alert->buttons().first(), Qt::LeftButton);
        // Waits until the alert is deleted or hidden, so that the next call cannot take this one
        // for its own alert.
        ASSERT_TRUE(waitFor([&] { return !window->currentAlert() || !window->currentAlert()->isVisible(); }));
    }

    // The window is given `system` and a function that writes to `inputs`. Both are declared
    // before it and therefore outlive it when members are destroyed in reverse order.
    RecordingSystem system;
    std::vector<InstallerInputs> inputs;
    std::unique_ptr<TasksWindow> window;
};

TEST_F(TasksWindowViewTest, PagesButtonsAndTitleFollowTheSteps)
{
    QPushButton* next = child<QPushButton>("continueButton");
    QPushButton* back = child<QPushButton>("backButton");
    QGroupBox* box = child<QGroupBox>("boxView");
    EXPECT_EQ(currentPage(), "introductionView");
    EXPECT_EQ(box->title().toStdString(), "Introduction");
    EXPECT_FALSE(next->isEnabled());
    EXPECT_FALSE(back->isEnabled());
    EXPECT_EQ(next->toolTip(), "Continue to the next step");
    EXPECT_TRUE(child<QLabel>("ardTextView")->text().contains("https://www.tessaril.com/remote-desktop"));

    click("installQSTasksForHFSPChkBox");
    EXPECT_TRUE(next->isEnabled());
    click("continueButton");
    EXPECT_EQ(currentPage(), "passwordView");
    EXPECT_EQ(box->title().toStdString(), "Quiescor tasks for HFS+");
    EXPECT_TRUE(back->isEnabled());
    click("backButton");
    EXPECT_EQ(currentPage(), "introductionView");

    // The HFS+ box is still ticked from the first part, so both are on now and the walk goes
    // through the APFS page, the HFS+ page and Done.
    click("installQSTasksForAPFSChkBox");
    click("continueButton");
    EXPECT_EQ(currentPage(), "passwordViewForAPFS");
    // The APFS page lets this click pass with nothing typed, because its password box has not been
    // ticked.
    click("continueButton");
    EXPECT_EQ(currentPage(), "passwordView");
    type("userNameForHFSP", "ada");
    type("passwordForHFSP", "pw");
    type("verifyForHFSP", "pw");
    click("continueButton");
    EXPECT_EQ(currentPage(), "doneView");
    EXPECT_EQ(box->title().toStdString(), "Done");
    EXPECT_EQ(next->text().toStdString(), "Quit");
    EXPECT_FALSE(back->isEnabled());
    EXPECT_EQ(child<QLabel>("installMessage")->text(), "Quiescor tasks for APFS were successfully installed.");
    EXPECT_EQ(child<QLabel>("secondInstallMessage")->text(), "Quiescor tasks for HFS+ were successfully installed.");
    // Several clicks on Continue led here, but just the one into Done installed.
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].username, "ada");
    EXPECT_EQ(inputs[0].password, "pw");
    click("continueButton");
    EXPECT_EQ(system.terminations, 1);
}

TEST_F(TasksWindowViewTest, AFailedCheckShowsItsMarkerBesideTheFieldUntilCorrected)
{
    click("installQSTasksForAPFSChkBox");
    click("continueButton");
    click("useQSPasswordCheckBox");
    EXPECT_TRUE(window->controller().useQSPassword());
    QLabel* passwordMarker = child<QLabel>("passwordForAPFSMarker");
    QLabel* verifyMarker = child<QLabel>("verifyForAPFSMarker");
    EXPECT_FALSE(passwordMarker->isVisible());

    click("continueButton");
    answerAlert("Password missing.");
    EXPECT_TRUE(passwordMarker->isVisible());
    EXPECT_TRUE(child<QLineEdit>("passwordForAPFS")->property("marked").toBool());
    EXPECT_FALSE(verifyMarker->isVisible());

    type("passwordForAPFS", "one");
    type("verifyForAPFS", "two");
    click("continueButton");
    answerAlert("Password could not be verified.");
    // Each Continue checks afresh: the password is now present, so its marker goes, and "one"
    // against "two" sets the other marker.
    EXPECT_FALSE(passwordMarker->isVisible());
    EXPECT_TRUE(verifyMarker->isVisible());
    EXPECT_EQ(currentPage(), "passwordViewForAPFS");

    // Without the clearing, the typed text would be added to the old one and give "twoone".
    child<QLineEdit>("verifyForAPFS")->clear();
    type("verifyForAPFS", "one");
    click("continueButton");
    EXPECT_EQ(currentPage(), "doneView");
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].passwordForApfs, "one");
    EXPECT_FALSE(verifyMarker->isVisibleTo(window.get()));
}

TEST_F(TasksWindowViewTest, TheNameFieldRefusesWhatTheLegacyProductWould)
{
    QLineEdit* name = child<QLineEdit>("userNameForHFSP");
    EXPECT_EQ(name->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(child<QLineEdit>("passwordForHFSP")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(child<QLineEdit>("verifyForHFSP")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(child<QLineEdit>("passwordForAPFS")->echoMode(), QLineEdit::Password);
    // The field's page must be the current one before typing, since a field on a hidden page
    // cannot take the focus.
    click("installQSTasksForHFSPChkBox");
    click("continueButton");
    // The limit is 31 characters: the 32nd key press is dropped and the first 31 stay.
    type("userNameForHFSP", QString(32, 'a'));
    EXPECT_EQ(name->text(), QString(31, 'a'));
    name->clear();
    // The underscore and the space are refused as they are typed, while the letters and the digit
    // around them are kept. The controller gets the filtered text too.
    type("userNameForHFSP", "ad_m in2");
    EXPECT_EQ(name->text(), "admin2");
    EXPECT_EQ(window->controller().username(), "admin2");
}

// A sheet's answer reaches the wizard from the event loop; a window closed in between must take the
// answer with it instead of handing it to a wizard that is gone.
TEST_F(TasksWindowViewTest, AnAnswerLeftBehindByAClosedWindowIsDropped)
{
    // With Remote Desktop running, Continue asks before it leaves the Introduction, which supplies
    // the alert this test needs.
    startRemoteDesktop();
    click("installQSTasksForAPFSChkBox");
    click("continueButton");
    ASSERT_TRUE(waitFor([&] { return window->currentAlert() && window->currentAlert()->isVisible(); }));
    QTest::mouseClick(window->currentAlert()->buttons().first(), Qt::LeftButton); // "Quit Remote Desktop"
    // The test runs no event loop between the click and this line, so the answer is still waiting
    // when the window goes.
    window.reset();
    QCoreApplication::processEvents();
    // The second pass also runs whatever the first one posted.
    QCoreApplication::processEvents();
    EXPECT_TRUE(quitRequests().empty());
    EXPECT_TRUE(isARDRunning());
}

TEST_F(TasksWindowViewTest, AboutTwiceShowsTheSameWindow)
{
    // The function makes a new window whenever it is called, so an equal pointer after the second
    // `showAbout` means the first window was kept.
    AppDelegate delegate([] { return std::make_unique<AboutWindow>(aboutValues()); });
    delegate.showAbout();
    auto* first = dynamic_cast<AboutWindow*>(delegate.aboutController());
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(waitFor([&] { return first->isVisible(); }));
    // `first` is used again below, so closing must hide the window and not delete it.
    first->close();
    delegate.showAbout();
    EXPECT_EQ(delegate.aboutController(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->findChild<QLabel*>("appName")->text(), "QuiescorTasks");
}

// The menu, the window's title and the About window call the application by one name.
TEST_F(TasksWindowViewTest, TheMenuAndTheAboutWindowNameTheApplicationAlike)
{
    const QString name = QString::fromStdString(aboutValues().appName);
    // With an empty name the title comparison could pass without saying anything.
    ASSERT_FALSE(name.isEmpty());
    EXPECT_EQ(window->windowTitle(), name);
    EXPECT_EQ(child<QAction>("aboutAction")->text(), "About " + name);
    EXPECT_EQ(child<QAction>("quitAction")->text(), "Quit " + name);
}

} // namespace
} // namespace qsx::tasks

// The order matters: Qt reads the platform variable while the application object is built, and the
// driver is installed once that object exists. Exit code 2 tells a driver that did not install
// from failed tests, for which GoogleTest returns 1.
int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    qsx::dispatch::QtMainQueueDriver driver;
    if (!driver.install())
        return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
