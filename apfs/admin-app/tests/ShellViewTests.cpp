// The login window and the main window on the offscreen platform: what a person clicks and what the
// windows tell the delegate; the tab buttons; the close that waits for the restart question.
#include "FakeServices.h"

#include "apfs/admin-app/core/MainWindowController.h"
#include "apfs/admin-app/tests/OffscreenMain.h"
#include "apfs/admin-app/views/AdvancedView.h"
#include "apfs/admin-app/views/Application.h"
#include "apfs/admin-app/views/LoginWindow.h"
#include "apfs/admin-app/views/MainWindow.h"
#include "apfs/admin-app/views/PasswordsView.h"
#include "apfs/admin-app/views/StatusView.h"
#include "apfs/admin-app/views/VolumesView.h"
#include "apfs/admin-app/views/MaintenanceView.h"
#include "apfs/admin-app/views/KeepvaultsView.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/core/Bundle.h"
#include "platform/dispatch-qt/QtDriver.h"
#include "platform/testing/TestSupport.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace qsx::app {
namespace {

using namespace daemonproto;

using test::waitFor;

// Drives real login and main windows with mouse clicks, key presses and close calls, then checks
// their signals, button states and the calls the fakes recorded. The fixture owns the fakes and
// outlives the windows, which are locals of the test bodies. Where the content of a tab does not
// matter, the window gets three counting pages, and the factory records their pointers and the
// context they were given. Tests that close the main window script a daemon status first, because
// that reply decides whether a restart question comes up.
class CountingPage final : public TabView {
public:
    using TabView::TabView;
    void viewWillAppear() override { ++appearances; }
    int appearances = 0;
};

// A prompter made for the window that hands itself to the test.
class ForwardingPrompter final : public Prompter {
public:
    // The factory hands its prompter over as a unique_ptr, so the fixture's own prompter cannot be
    // given away. This wrapper can die with the window while the target keeps its record of
    // alerts, and the target has to outlive it.
    explicit ForwardingPrompter(testing::FakePrompter& target) : m_target(target) { }
    std::shared_ptr<AlertHandle> showAlert(const Alert& alert, Modality modality, std::function<void(int)> done) override
    {
        // Passing `done` on means that a button chosen on the fixture's prompter runs the window's
        // own callback.
        return m_target.showAlert(alert, modality, std::move(done));
    }
    void presentError(const ErrorObject& error, Modality modality, std::function<void(int)> done) override
    {
        m_target.presentError(error, modality, std::move(done));
    }

private:
    testing::FakePrompter& m_target;
};

class ShellViewTest : public ::testing::Test {
protected:
    // Runs before a window exists, since the tab icons are drawn from the main bundle set here. A
    // failed ASSERT in SetUp keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(runDir.ok());
        ASSERT_TRUE(bundle.ok());
        // The application's resources as a bundle: <bundle>/Contents is the resources folder.
        std::filesystem::create_directory_symlink(QSX_ADMIN_RESOURCES, bundle.path() + "/Contents");
        Bundle::setMainForTesting(bundle.path());
    }

    // Ignores the parent widget: every window made through it reports to the same prompter, so
    // alerts can be counted in one place.
    MainWindow::PrompterFactory prompterFactory()
    {
        return [this](QWidget*) -> std::unique_ptr<Prompter> { return std::make_unique<ForwardingPrompter>(prompter); };
    }

    // Each run appends one context and three pages, so the size of `contexts` tells how many times
    // a window has built its pages. For "Status" the second string becomes "TabStatus". The page
    // pointers are not owned here and must not be used once the window is gone.
    MainWindow::PageFactory countingPages()
    {
        return [this](AppContext& context, QWidget* parent) {
            contexts.push_back(&context);
            std::vector<MainWindow::Page> made;
            for (const char* title : { "Status", "Passwords", "Advanced" }) {
                auto* page = new CountingPage(parent);
                pages.push_back(page);
                made.push_back({ QString::fromLatin1(title), QStringLiteral("Tab") + QString::fromLatin1(title), page });
            }
            return made;
        };
    }

    std::unique_ptr<MainWindow> makeMainWindow() { return std::make_unique<MainWindow>(prompterFactory(), system, countingPages()); }

    // Counts the checked buttons instead of looking at the expected one, so that two buttons on at
    // once, or none, fails as well.
    static int checkedCount(const MainWindow& window)
    {
        int on = 0;
        for (QToolButton* button : window.tabButtons())
            on += button->isChecked() ? 1 : 0;
        return on;
    }

    qsx::testing::RunDirectory runDir;
    qsx::testing::TempDir bundle;
    // Windows and wrappers hold this by reference, as they do `system`; a window kept beyond the
    // fixture would be left with dangling references.
    testing::FakePrompter prompter;
    testing::FakeSystemActions system;
    std::vector<CountingPage*> pages;
    std::vector<AppContext*> contexts;
};

// One window goes through the whole sequence, so the signal counts add up: logins go 1, 2 and
// cancels 1, 2, then stay at 2.
TEST_F(ShellViewTest, TheLoginWindowReportsItsButtonsAndShakesBackToWhereItWas)
{
    LoginWindow window;
    QSignalSpy logins(&window, &LoginWindow::loginRequested);
    QSignalSpy cancels(&window, &LoginWindow::cancelRequested);
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.objectName(), "loginWindow");
    QLineEdit* field = window.findChild<QLineEdit*>("passwordField");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);

    QTest::keyClicks(field, "secret");
    QTest::mouseClick(window.loginButton(), Qt::LeftButton);
    ASSERT_EQ(logins.count(), 1);
    EXPECT_EQ(logins.at(0).at(0).toString(), "secret");
    // Return in the field is a second way to log in, so it adds to the click already counted.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(logins.count(), 2);

    // The button is found by its label, so renaming "Cancel" in the window fails the ASSERT below
    // and not the click.
    QPushButton* cancel = nullptr;
    for (QPushButton* b : window.findChildren<QPushButton*>())
        if (b->text() == "Cancel")
            cancel = b;
    ASSERT_TRUE(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_EQ(cancels.count(), 1);

    // A second shake begun while the first runs still ends where the window stood.
    const QPoint origin = window.pos();
    window.shake();
    EXPECT_TRUE(window.isShaking());
    // The window has to be off its origin before the second shake starts. Otherwise that shake
    // would begin at the right place anyway and prove nothing about remembering it.
    ASSERT_TRUE(waitFor([&] { return window.pos() != origin; }));
    window.shake();
    ASSERT_TRUE(waitFor([&] { return !window.isShaking(); }));
    EXPECT_EQ(window.pos(), origin);

    // Closed from its title bar it cancels; taken away after a login it does not.
    EXPECT_TRUE(window.close());
    EXPECT_EQ(cancels.count(), 2);
    window.present();
    window.dismiss();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(cancels.count(), 2);
}

TEST_F(ShellViewTest, ExactlyOneTabButtonIsOnWhateverSelectsTheTab)
{
    auto window = makeMainWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->objectName(), "mainWindow");
    // Fatal, because the steps below index the buttons directly.
    ASSERT_EQ(window->tabButtons().size(), 3u);
    for (const char* title : { "Status", "Passwords", "Advanced" })
        EXPECT_TRUE(window->findChild<QToolButton*>(QStringLiteral("tabButton.") + title)) << title;
    EXPECT_EQ(checkedCount(*window), 1);
    EXPECT_TRUE(window->tabButtons()[0]->isChecked());
    EXPECT_EQ(pages[0]->appearances, 1) << "the first page is told it appears with the window";

    // Every page shares the window's context, and so its authorization.
    ASSERT_EQ(contexts.size(), 1u);
    // Compares addresses: a page holding a copy of the context would miss an authorization set
    // later.
    EXPECT_EQ(contexts[0], &window->controller().context());
    EXPECT_TRUE(contexts[0]->authorization);
    EXPECT_TRUE(contexts[0]->allowLocalChanges);

    struct Step {
        const char* route;
        std::function<void()> select;
        int expected;
    };
    // The order matters. The second click lands on a button that is already on, where a plain
    // toggle would turn it off, and the last step starts from tab 0, so index 7 has to leave 0
    // selected.
    const Step steps[] = {
        { "button", [&] { QTest::mouseClick(window->tabButtons()[1], Qt::LeftButton); }, 1 },
        { "the same button again", [&] { QTest::mouseClick(window->tabButtons()[1], Qt::LeftButton); }, 1 },
        { "the page stack", [&] { window->pages()->setCurrentIndex(2); }, 2 },
        { "selectTab", [&] { window->selectTab(0); }, 0 },
        { "a tab that does not exist", [&] { window->selectTab(7); }, 0 },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.route);
        step.select();
        EXPECT_EQ(checkedCount(*window), 1);
        EXPECT_TRUE(window->tabButtons()[static_cast<std::size_t>(step.expected)]->isChecked());
        EXPECT_EQ(window->pages()->currentIndex(), step.expected);
    }
    // Page 1 appeared once although its button was clicked twice. Page 0 appeared with the window
    // and again through selectTab(0), which makes 2; the request for tab 7 adds nothing.
    EXPECT_EQ(pages[1]->appearances, 1);
    EXPECT_EQ(pages[2]->appearances, 1);
    EXPECT_EQ(pages[0]->appearances, 2);
}

TEST_F(ShellViewTest, TheApplicationsPagesComeInTheirOrder)
{
    // No page factory is passed, so the window builds the application's own pages.
    MainWindow window(prompterFactory(), system);
    using IsPage = bool (*)(QWidget*);
    const std::vector<std::pair<const char*, IsPage>> expected {
        { "Status", [](QWidget* w) { return dynamic_cast<StatusView*>(w) != nullptr; } },
        { "Volumes", [](QWidget* w) { return dynamic_cast<VolumesView*>(w) != nullptr; } },
        { "Maintenance", [](QWidget* w) { return dynamic_cast<MaintenanceView*>(w) != nullptr; } },
        { "Keepvaults", [](QWidget* w) { return dynamic_cast<KeepvaultsView*>(w) != nullptr; } },
        { "Passwords", [](QWidget* w) { return dynamic_cast<PasswordsView*>(w) != nullptr; } },
        { "Advanced", [](QWidget* w) { return dynamic_cast<AdvancedView*>(w) != nullptr; } },
    };
    ASSERT_EQ(window.tabButtons().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(window.tabButtons()[i]->objectName(), QStringLiteral("tabButton.") + expected[i].first);
        EXPECT_FALSE(window.tabButtons()[i]->icon().isNull()) << "its icon is drawn from the bundle";
        // Button i and stack page i have to belong together, as selecting a tab uses one index for
        // both.
        EXPECT_TRUE(expected[i].second(window.pages()->widget(static_cast<int>(i))));
    }
}

TEST_F(ShellViewTest, OneMainWindowIsMadeAndTakesTheAccountLoginsAuthorization)
{
    FakeXpcService quiescord(kQSXDaemonMachServiceName, QSXDaemonConnectionProtocol::interface(), kXpcConnectionPrivileged);
    // Status 1 raises no restart question, so the close further down can go straight through.
    quiescord.reply<StatusMethod>(std::int64_t { 1 }, Err());
    WidgetWindows windows(prompterFactory(), system, countingPages());
    EXPECT_FALSE(windows.hasMainWindow());

    windows.showMainWindow(nullptr);
    MainWindow* made = windows.mainWindow();
    ASSERT_TRUE(made);
    EXPECT_TRUE(windows.mainWindowVisible());
    const auto own = made->controller().authorization();
    EXPECT_TRUE(own) << "a window starts with an empty authorization of its own";

    // A second login shows the same window; the account login hands over its authorization, which
    // the pages then use.
    windows.showMainWindow(nullptr);
    EXPECT_EQ(windows.mainWindow(), made);
    EXPECT_EQ(made->controller().authorization(), own);
    auto login = std::make_shared<SFAuthorization>();
    windows.showMainWindow(login);
    EXPECT_EQ(windows.mainWindow(), made);
    // Still one entry after three showMainWindow calls, so the pages were built once. Their old
    // context pointer now leads to the new authorization.
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_EQ(contexts[0]->authorization, login);

    int closed = 0;
    windows.closeMainWindow([&] { ++closed; });
    // Checked with no wait in between: the status reply must have been handled and the callback
    // run by the time closeMainWindow returns.
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(windows.mainWindowVisible());
    EXPECT_EQ(quiescord.calls().size(), 1u) << "closing asked the daemon once";
}

TEST_F(ShellViewTest, ClosingWaitsForTheRestartQuestion)
{
    FakeXpcService quiescord(kQSXDaemonMachServiceName, QSXDaemonConnectionProtocol::interface(), kXpcConnectionPrivileged);
    // Status 5, unlike the 1 of the test before, makes the close stop and ask.
    quiescord.reply<StatusMethod>(std::int64_t { 5 }, Err());
    auto window = makeMainWindow();
    QSignalSpy closed(window.get(), &MainWindow::closed);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    EXPECT_FALSE(window->close()) << "the window stays while the question is up";
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(prompter.pending());
    EXPECT_EQ(prompter.pending()->alert.message, "Restart required.");
    EXPECT_FALSE(window->close());
    EXPECT_EQ(prompter.count(), 1u) << "one question for two closes";

    // Answering finishes the close that was held back. The signal comes once, though close() was
    // called twice.
    ASSERT_TRUE(prompter.chooseButton("Restart Now"));
    EXPECT_EQ(system.restarts, 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(closed.count(), 1);
}

} // namespace
} // namespace qsx::app

// Selects the Qt main queue for the run, since these tests wait inside Qt's event loop.
int main(int argc, char** argv) { return qsx::app::test::runOffscreenTests(argc, argv, qsx::app::test::MainQueue::Qt); }
