// The window's prompter, the system actions and the About window on the offscreen platform: one sheet
// at a time per window, the button's response in the completion, errors as the application words
// them, the About window made once.
#include "FakeServices.h"

#include "apfs/admin-app/core/ErrorKeys.h"
#include "apfs/admin-app/views/AboutWindow.h"
#include "apfs/admin-app/views/WidgetPrompter.h"
#include "apfs/admin-app/views/WidgetSystemActions.h"
#include "apfs/apfs-common/widgets/MacAlert.h"
#include "platform/core/Errors.h"
#include "platform/services/workspace/WorkspaceHost.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qsx::app {
namespace {

// Qt delivers shows, closes and clicks as events. This keeps the event loop running while it
// checks the condition again and again, for up to 10000 ms, and returns whether the condition came
// true.
template <typename C>
bool waitFor(C condition)
{
    return QTest::qWaitFor(condition, 10000);
}

// Each test gets its own shown window. Alerts are looked up on screen by object name and not
// through the prompter, so the tests see what a user would see.
class PromptsViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must come before the QApplication is made: Qt picks its platform plugin in that
        // constructor and does not look at the variable again.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // must outlast this function, hence static.
        static int argc = 1;
        static char name[] = "PromptsViewTests";
        static char* argv[] = { name, nullptr };
        // A process may hold only one application object. The one made here is never deleted,
        // since windows of later tests still need it.
        if (!QApplication::instance())
            new QApplication(argc, argv);
    }

    void SetUp() override
    {
        window = std::make_unique<QWidget>();
        window->setObjectName("mainWindow");
        window->resize(600, 400);
        window->show();
        // A fatal failure in SetUp keeps the test body from running, so no test looks for sheets
        // on a window that never came up.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        // A test may end with an alert still open, as the unanswered sheet of
        // ApplicationModalAlertsDoNotWaitForSheets does. The body's WindowRef is gone by now, so
        // this search goes through the top-level widgets alone.
        for (auto* box : shownAlerts())
            box->hide();
        window.reset();
        // Runs what closing left in the event queue, so that it does not reach the next test.
        QApplication::processEvents();
    }

    // The alerts on screen now.
    static std::vector<QMessageBox*> shownAlerts()
    {
        // Built afresh at each call, because boxes come and go between event passes. A box that
        // both searches below find is listed once; the tests compare the size with 1 or 2, so a
        // double entry would break them.
        std::vector<QMessageBox*> shown;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == "alert" && box->isVisible())
                shown.push_back(box);
        // Sheets are children of the window, not top-level widgets.
        if (window_)
            for (auto* box : window_->findChildren<QMessageBox*>("alert"))
                if (box->isVisible() && std::find(shown.begin(), shown.end(), box) == shown.end())
                    shown.push_back(box);
        return shown;
    }
    // Finds a button by its exact text; with equal texts the first one wins. Gives nullptr when
    // there is none, so check the result before using it where the button itself is in question.
    static QPushButton* button(QMessageBox* box, const QString& title)
    {
        for (auto* b : box->findChildren<QPushButton*>())
            if (b->text() == title)
                return b;
        return nullptr;
    }

    std::unique_ptr<QWidget> window;
    // Static because shownAlerts() is static and cannot reach the window member. Null outside the
    // life of a WindowRef.
    static inline QWidget* window_ = nullptr;

    // Lends the window to shownAlerts() for one test body and takes it back before TearDown
    // destroys the window. Do not nest two: the inner one's end sets null, not the earlier
    // pointer.
    struct WindowRef {
        explicit WindowRef(QWidget* w) { window_ = w; }
        ~WindowRef() { window_ = nullptr; }
    };
};

// Both alerts are asked for before any event runs, through two prompters, so the order can only
// come from something the prompters share for that window.
TEST_F(PromptsViewTest, TwoSheetsOnOneWindowShowOneAfterTheOther)
{
    WindowRef ref(window.get());
    WidgetPrompter prompter(window.get());
    WidgetPrompter other(window.get()); // another prompter of the same window shares its sheets
    std::vector<int> first, second;

    Alert a;
    a.message = "First question";
    a.buttons = { "Restart", "Later" };
    prompter.showAlert(a, Modality::Sheet, [&](int r) { first.push_back(r); });
    Alert b;
    b.message = "Second question";
    b.buttons = { "OK", "Cancel" };
    other.showAlert(b, Modality::Sheet, [&](int r) { second.push_back(r); });

    ASSERT_TRUE(waitFor([&] { return shownAlerts().size() == 1; }));
    QMessageBox* box = shownAlerts().front();
    EXPECT_EQ(box->text(), "First question");
    // Window-modal with the window as parent is what makes the box a sheet; an application-modal
    // alert differs in the modality.
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->parentWidget(), window.get());
    // The completion never runs inside the call, nor before an answer.
    QApplication::processEvents();
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(shownAlerts().size(), 1u);

    ASSERT_NE(button(box, "Later"), nullptr);
    QTest::mouseClick(button(box, "Later"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !first.empty(); }));
    // "Later" is the second title in a.buttons, so its click gives the second button's response,
    // not an index of 1.
    EXPECT_EQ(first, std::vector<int> { kAlertSecondButtonReturn });

    // Checks count and text together. Between the two sheets there can be a moment with no box, or
    // with the first one still up, and both must read as not ready yet.
    ASSERT_TRUE(waitFor([&] {
        auto shown = shownAlerts();
        return shown.size() == 1 && shown.front()->text() == "Second question";
    }));
    QMessageBox* next = shownAlerts().front();
    QTest::keyClick(next, Qt::Key_Escape); // "Cancel" answers Escape
    ASSERT_TRUE(waitFor([&] { return !second.empty(); }));
    EXPECT_EQ(second, std::vector<int> { kAlertSecondButtonReturn });
    // Looked at again after the second answer, to show that the second sheet's end did not run the
    // first completion again.
    EXPECT_EQ(first.size(), 1u);
    ASSERT_TRUE(waitFor([&] { return shownAlerts().empty(); }));
}

// An alert has a Mac alert's shape, sheet or not: as wide as one at least, so that a short message
// over a long explanation does not squeeze it into a column, and the message in bold.
TEST_F(PromptsViewTest, AlertsHaveTheWidthAndTheBoldMessageOfAMacAlert)
{
    WindowRef ref(window.get());
    WidgetPrompter prompter(window.get());
    // The same checks run for both kinds of alert, one after the other on the same prompter.
    for (Modality modality : { Modality::Sheet, Modality::Application }) {
        SCOPED_TRACE(modality == Modality::Sheet ? "sheet" : "application-modal");
        Alert alert;
        alert.message = "Restart required.";
        alert.informativeText = "The computer needs to be restarted to thaw the volumes. Save your work in every application first.";
        alert.buttons = { "Restart Now", "Later" };
        std::vector<int> answers;
        prompter.showAlert(alert, modality, [&](int r) { answers.push_back(r); });
        ASSERT_TRUE(waitFor([&] { return shownAlerts().size() == 1; }));
        QMessageBox* box = shownAlerts().front();
        EXPECT_GE(box->width(), kAlertMinimumWidth);
        // These are the object names Qt itself gives the two labels inside a QMessageBox. If a Qt
        // release renamed them, the lookups would give null and the assertions below would stop
        // the test.
        auto* message = box->findChild<QLabel*>("qt_msgbox_label");
        auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_NE(message, nullptr);
        ASSERT_NE(informative, nullptr);
        EXPECT_TRUE(message->font().bold());
        EXPECT_FALSE(informative->font().bold());
        // At the minimum width the explanation fits in three lines at most. Squeezed into a narrow
        // column it would take many more, and the label's height would show it.
        EXPECT_LE(informative->height(), 3 * informative->fontMetrics().lineSpacing()) << "wrapped into a column";
        QTest::mouseClick(button(box, "Later"), Qt::LeftButton);
        // Waits for the box to be gone as well as for the answer; otherwise the next round could
        // take this round's box for its own.
        ASSERT_TRUE(waitFor([&] { return !answers.empty() && shownAlerts().empty(); }));
    }
}

// Three sheets share one list of answers. The second adds 100 and the third 200 to its response,
// so each entry tells which completion wrote it.
TEST_F(PromptsViewTest, HandleEndsOrRemovesItsSheetAndTheNextComesUp)
{
    WindowRef ref(window.get());
    WidgetPrompter prompter(window.get());
    std::vector<int> answers;
    Alert progress;
    progress.message = "Uninstalling";
    progress.buttons = { "OK" };
    progress.progressIndicator = true;
    auto handle = prompter.showAlert(progress, Modality::Sheet, [&](int r) { answers.push_back(r); });
    Alert quiet;
    quiet.message = "Taken away";
    auto removed = prompter.showAlert(quiet, Modality::Sheet, [&](int r) { answers.push_back(100 + r); });
    Alert last;
    // No buttons are listed, yet the alert can be answered: Return below gives the first button's
    // response.
    last.message = "Last";
    prompter.showAlert(last, Modality::Sheet, [&](int r) { answers.push_back(200 + r); });

    ASSERT_TRUE(waitFor([&] { return shownAlerts().size() == 1; }));
    QMessageBox* box = shownAlerts().front();
    ASSERT_NE(box->findChild<QProgressBar*>("progressIndicator"), nullptr);
    // The handle acts on the box already on screen. Disabled buttons stop the user, not the code:
    // end() still closes the sheet below.
    handle->setButtonsEnabled(false);
    EXPECT_FALSE(button(box, "OK")->isEnabled());
    // Removed while it still waits: it never shows and never answers.
    removed->orderOut();
    // The code passed to end() reaches the completion as it is, in place of a button's response.
    handle->end(kModalResponseAbort);
    handle->end(kAlertFirstButtonReturn); // a second end is ignored
    // "Last" follows "Uninstalling" directly, because the sheet between them was taken out of the
    // queue.
    ASSERT_TRUE(waitFor([&] {
        auto shown = shownAlerts();
        return shown.size() == 1 && shown.front()->text() == "Last";
    }));
    QTest::keyClick(shownAlerts().front(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return answers.size() == 2; }));
    // The exact list rules out two faults at once: an entry of 100 or more from the removed sheet,
    // and a second entry from the repeated end().
    EXPECT_EQ(answers, (std::vector<int> { kModalResponseAbort, 200 + kAlertFirstButtonReturn }));
}

TEST_F(PromptsViewTest, ApplicationModalAlertsDoNotWaitForSheets)
{
    WindowRef ref(window.get());
    WidgetPrompter prompter(window.get());
    WidgetPrompter launch(nullptr); // before any window: every alert is application-modal
    Alert sheet;
    sheet.message = "Sheet";
    // Left unanswered, so that the window stays occupied while the other alert is asked for.
    prompter.showAlert(sheet, Modality::Sheet, [](int) { });
    Alert app;
    app.message = "Too many login attempts.";
    app.buttons = { "Quit" };
    std::optional<int> answer;
    // Asks for a sheet, but this prompter has no window to attach one to; the modality checked
    // below is application-modal.
    launch.showAlert(app, Modality::Sheet, [&](int r) { answer = r; });
    ASSERT_TRUE(waitFor([&] { return shownAlerts().size() == 2; }));
    QMessageBox* modal = nullptr;
    // The order of shownAlerts() is not fixed, so the box is picked by its text.
    for (auto* box : shownAlerts())
        if (box->text() == "Too many login attempts.")
            modal = box;
    ASSERT_NE(modal, nullptr);
    EXPECT_EQ(modal->windowModality(), Qt::ApplicationModal);
    QTest::mouseClick(button(modal, "Quit"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, kAlertFirstButtonReturn);
}

TEST_F(PromptsViewTest, ErrorsAreWordedByTheApplicationAndAnswerWithTheOptionIndex)
{
    WindowRef ref(window.get());
    testing::ApplicationBundle bundle;
    WidgetPrompter prompter(window.get());

    // An optional tells "not answered yet" apart from the answer 0, which is a real option index.
    std::optional<int> unreachableAnswer;
    // The error has a domain and a code but an empty userInfo, so the text shown has to be worked
    // out from those two.
    prompter.presentError(ErrorObject { kCocoaErrorDomain, 4099, {} }, Modality::Sheet, [&](int i) { unreachableAnswer = i; });
    ASSERT_TRUE(waitFor([&] { return shownAlerts().size() == 1; }));
    QMessageBox* box = shownAlerts().front();
    EXPECT_EQ(box->text(), "The operation couldn\u2019t be completed. Unable to communicate with Quiescor daemon.");
    ASSERT_NE(button(box, "OK"), nullptr);
    QTest::mouseClick(button(box, "OK"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return unreachableAnswer.has_value(); }));
    EXPECT_EQ(*unreachableAnswer, 0);

    // Here the sources mix: the message is found from domain and code, while the suggestion and
    // the button titles are taken from userInfo.
    ErrorObject recoverable { kQSXPreferenceErrorDomain, 3109, {} };
    recoverable.userInfo[kLocalizedRecoverySuggestionErrorKey] = Value("Set Quiescor to Thawed and restart the computer.");
    recoverable.userInfo[kLocalizedRecoveryOptionsErrorKey] = Value(Array { Value("Continue"), Value("Quit") });
    std::optional<int> option;
    prompter.presentError(recoverable, Modality::Application, [&](int i) { option = i; });
    // The text is part of the condition because the box of the first error may still be closing.
    ASSERT_TRUE(waitFor([&] { return shownAlerts().size() == 1 && shownAlerts().front()->text() == "Could not read preferences"; }));
    box = shownAlerts().front();
    EXPECT_EQ(box->informativeText(), "Set Quiescor to Thawed and restart the computer.");
    QTest::mouseClick(button(box, "Quit"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return option.has_value(); }));
    // "Quit" is entry 1 of the recovery options. presentError answers with that index and not with
    // the button codes that showAlert uses.
    EXPECT_EQ(*option, 1);
}

TEST_F(PromptsViewTest, AboutWindowIsMadeOnceAndShowsTheBundlesValues)
{
    testing::ApplicationBundle bundle;
    AboutWindowController about;
    // The controller makes its window at the first showAbout(), not when it is constructed.
    EXPECT_EQ(about.window(), nullptr);
    about.showAbout();
    AboutWindow* made = about.window();
    ASSERT_NE(made, nullptr);
    // Closing must leave the window object alive: the next showAbout() has to bring the same one
    // back, and the pointer kept in made is used after this.
    about.window()->close();
    about.showAbout();
    about.showAbout();
    EXPECT_EQ(about.window(), made);
    EXPECT_TRUE(made->isVisible());
    EXPECT_EQ(made->objectName(), "aboutWindow");
    EXPECT_EQ(made->findChild<QLabel*>("appName")->text(), "Quiescor Mac");
    EXPECT_EQ(made->findChild<QLabel*>("version")->text(), "Version 1.0");
    EXPECT_EQ(made->findChild<QLabel*>("copyright")->text(), QString::fromUtf8("Copyright © 2026 Tessaril. All rights reserved."));
    // window() could return the first window while a second one was on screen as well, so the
    // top-level widgets are counted by name too.
    int aboutWindows = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        aboutWindows += w->objectName() == "aboutWindow" ? 1 : 0;
    EXPECT_EQ(aboutWindows, 1);
}

TEST(AboutValuesTest, NameFallsBackToTheBundleName)
{
    const struct {
        Dictionary info;
        AboutValues expected;
    } cases[] = {
        { { { "CFBundleDisplayName", Value("Shown") }, { "CFBundleName", Value("Plain") }, { "CFBundleShortVersionString", Value("2.1") },
              { "NSHumanReadableCopyright", Value("(c)") } },
            { "2.1", "Shown", "(c)" } },
        { { { "CFBundleName", Value("Plain") } }, { "", "Plain", "" } },
        { {}, { "", "", "" } },
    };
    for (const auto& c : cases) {
        qsx::testing::TempDir dir;
        std::filesystem::create_directories(dir.path() + "/Contents");
        // Goes through a real Info.plist on disk, so that Bundle reads it the way it would read an
        // installed one.
        auto bytes = writePropertyList(Value(c.info), PropertyListFormat::Xml);
        ASSERT_TRUE(bytes);
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // Bundle opens the file.
        std::ofstream(dir.path() + "/Contents/Info.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        const AboutValues values = aboutValues(Bundle(dir.path()));
        EXPECT_EQ(values.version, c.expected.version);
        EXPECT_EQ(values.appName, c.expected.appName);
        EXPECT_EQ(values.copyright, c.expected.copyright);
    }
}

TEST(SystemActionsTest, OpenAndBeepGoToTheWorkspace)
{
    // The host records each call in place of performing it. It is installed for the whole process,
    // which is why it has to be taken out at the end.
    auto host = std::make_shared<workspace::WorkspaceHost>();
    workspace::setBackend(host);
    WidgetSystemActions system;
    system.openURL(Url { "http://help.tessaril.com/req/HRXRedirector.aspx?id=842" });
    // The same address again on purpose: a repeated open is passed on, not merged with the first.
    system.openURL(Url { "http://help.tessaril.com/req/HRXRedirector.aspx?id=842" });
    system.beep();
    const std::vector<workspace::WorkspaceCall> expected {
        { "openURL", "http://help.tessaril.com/req/HRXRedirector.aspx?id=842" },
        { "openURL", "http://help.tessaril.com/req/HRXRedirector.aspx?id=842" },
        { "beep", "" },
    };
    EXPECT_EQ(host->calls(), expected);
    // The comparison above is an EXPECT, so this line still runs when it fails and later tests do
    // not reach this host.
    workspace::setBackend(nullptr);
}

} // namespace
} // namespace qsx::app
