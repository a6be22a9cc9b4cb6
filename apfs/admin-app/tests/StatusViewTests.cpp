// The Status and Advanced pages on the offscreen platform, against a scripted quiescord: what a person
// sees after the page loads and what a click sends.
#include "apfs/admin-app/core/AdvancedPresenter.h"
#include "apfs/admin-app/core/StatusPresenter.h"
#include "apfs/admin-app/tests/FakeServices.h"
#include "apfs/admin-app/tests/OffscreenMain.h"
#include "apfs/admin-app/views/AdvancedView.h"
#include "apfs/admin-app/views/BundleResources.h"
#include "apfs/admin-app/views/StatusView.h"

#include "platform/core/Bundle.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

namespace qsx::app {
namespace {

using namespace daemonproto;

// Each test scripts quiescord's replies first, builds a page on the inherited `context`, and then
// calls viewWillAppear() to start the load. The replies arrive later, so a test waits with
// runUntil before it looks at the widgets.
class PageViewTest : public testing::AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the rest of this SetUp would run on a half-built fixture.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(bundle.ok());
        // The application's resources as a bundle: <bundle>/Contents is the resources folder.
        std::filesystem::create_directory_symlink(QSX_ADMIN_RESOURCES, bundle.path() + "/Contents");
        Bundle::setMainForTesting(bundle.path());
    }

    // Finds a descendant by object name and type. A function that returns a value cannot use
    // ASSERT, so a miss is recorded here and each caller must check the pointer for null before
    // using it.
    template <typename T>
    T* child(QWidget& page, const char* name)
    {
        auto* found = page.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // The role a QLabel draws its text with, so this is the colour of the state word itself.
    static QColor wordColor(QLabel* label) { return label->palette().color(QPalette::WindowText); }

    qsx::testing::TempDir bundle;
};

TEST_F(PageViewTest, TheStatusPageShowsTheStateAndFreezesOnAClick)
{
    // The page shows status 3 as THAWED. No other status is scripted, so the FROZEN after the
    // click cannot come from a status answer.
    quiescord->reply<StatusMethod>(std::int64_t { 3 }, Err());
    quiescord->reply<FreezeWithAuthorizationMethod>(Err());
    StatusView page(context);
    page.resize(520, 420);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

    auto* field = child<QLabel>(page, "statusField");
    auto* image = child<QLabel>(page, "statusImageView");
    auto* freeze = child<QPushButton>(page, "freezeButton");
    auto* thaw = child<QPushButton>(page, "thawButton");
    auto* restart = child<QLabel>(page, "restartField");
    auto* help = child<QPushButton>(page, "helpButton");
    ASSERT_TRUE(field && image && freeze && thaw && restart && help);
    EXPECT_TRUE(field->text().isEmpty()); // no state before the daemon has told it

    // The test calls this by hand: show() alone has left the field empty.
    page.viewWillAppear();
    ASSERT_TRUE(runUntil([&] { return field->text() == "THAWED"; }));
    EXPECT_EQ(wordColor(field), namedColor("statusThawedColor"));
    // Two invalid colours compare equal, so this rules out that the comparison above passed
    // because the name has no colour.
    EXPECT_TRUE(namedColor("statusThawedColor").isValid());
    EXPECT_FALSE(image->pixmap().isNull());
    EXPECT_FALSE(freeze->isChecked());
    EXPECT_TRUE(thaw->isChecked());
    EXPECT_TRUE(restart->isHidden());

    // The click returns before the daemon's answer is handled, hence the wait for the new word.
    QTest::mouseClick(freeze, Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return field->text() == "FROZEN"; }));
    EXPECT_EQ(wordColor(field), namedColor("statusFrozenColor"));
    EXPECT_TRUE(freeze->isChecked());
    EXPECT_FALSE(thaw->isChecked());
    // The freeze request is the last call, so by this point the page has not asked for the status
    // again.
    EXPECT_EQ(quiescord->calls().back().selector, FreezeWithAuthorizationMethod::selector);

    QTest::mouseClick(help, Qt::LeftButton);
    // Checked without turning the queue: the help page is opened within the click.
    EXPECT_EQ(system.openedURLs.size(), 1u);
}

TEST_F(PageViewTest, TheAdvancedPageShowsTheSettingsAndSendsAClickedOne)
{
    quiescord->reply<StatusMethod>(std::int64_t { 3 }, Err());
    // The first value is for the frozen icon and the second for the thawed one: (true, false) must
    // check hideFrozen and leave hideThawed unchecked. Unequal values would expose a swap.
    quiescord->reply<GetHideIconMethod>(true, false, Err());
    // The single number 2 drives two controls: the checkbox for showing the status is checked and
    // the popup selects the entry whose data is 2.
    quiescord->reply<GetARDInfoFieldMethod>(std::uint64_t { 2 }, Err());
    quiescord->reply<GetRestartInsteadOfLogoutMethod>(false, Err());
    quiescord->reply<SetHideThawedIconAuthorizationMethod>(Err());
    AdvancedView page(context);
    page.resize(560, 560);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

    auto* field = child<QLabel>(page, "statusField");
    auto* hideFrozen = child<QCheckBox>(page, "hideFrozenIconCheckbox");
    auto* hideThawed = child<QCheckBox>(page, "hideThawedIconCheckbox");
    auto* restart = child<QCheckBox>(page, "restartInsteadCheckbox");
    auto* show = child<QCheckBox>(page, "ardShowStatusCheckbox");
    auto* popup = child<QComboBox>(page, "ardInfoFieldPopupbutton");
    auto* uninstall = child<QPushButton>(page, "uninstallButton");
    ASSERT_TRUE(field && hideFrozen && hideThawed && restart && show && popup && uninstall);
    ASSERT_NE(page.findChild<QPushButton*>("helpButton"), nullptr);
    // Before the load the button is disabled, so finding it enabled further down shows that the
    // answers enabled it.
    EXPECT_FALSE(uninstall->isEnabled());

    page.viewWillAppear();
    // The settings arrive in separate replies. Waiting for the status word alone could end before
    // the ARD answer is in, and the checks below would read unfinished controls.
    ASSERT_TRUE(runUntil([&] { return field->text() == "THAWED" && page.presenter().state().ardShowStatus; }));
    EXPECT_TRUE(hideFrozen->isChecked());
    EXPECT_FALSE(hideThawed->isChecked());
    EXPECT_FALSE(restart->isChecked());
    EXPECT_TRUE(show->isChecked());
    EXPECT_EQ(popup->currentData().toInt(), 2);
    EXPECT_TRUE(popup->isEnabled());
    EXPECT_TRUE(uninstall->isEnabled());

    // click() toggles the box before it returns, so the next line sees the new value before any
    // reply to the change.
    hideThawed->click();
    EXPECT_TRUE(hideThawed->isChecked());
    // Four questions from the load plus this change make five calls.
    ASSERT_TRUE(runUntil([&] { return quiescord->calls().size() == 5; }));
    EXPECT_EQ(quiescord->calls().back().selector, SetHideThawedIconAuthorizationMethod::selector);
    // The argument is the box's new value, not its old one.
    EXPECT_EQ(quiescord->calls().back().args.at(0), Value(true));
}

TEST_F(PageViewTest, WithoutLocalChangesTheSettingsCannotBeChanged)
{
    // Set before the page is built, so the page has the restriction from its start.
    context.allowLocalChanges = false;
    quiescord->reply<StatusMethod>(std::int64_t { 3 }, Err());
    quiescord->reply<GetHideIconMethod>(false, false, Err());
    quiescord->reply<GetARDInfoFieldMethod>(std::uint64_t { 1 }, Err());
    quiescord->reply<GetRestartInsteadOfLogoutMethod>(false, Err());
    AdvancedView page(context);
    page.viewWillAppear();
    // allowUninstall becomes true even here, while the button must stay disabled. Waiting for it
    // shows that the controls are held back by the setting and not merely because the answers have
    // yet to arrive.
    ASSERT_TRUE(runUntil([&] { return page.presenter().state().allowUninstall; }));
    for (const char* name : { "hideFrozenIconCheckbox", "hideThawedIconCheckbox", "restartInsteadCheckbox",
             "ardShowStatusCheckbox", "ardInfoFieldPopupbutton", "uninstallButton" }) {
        // Looked up as QWidget because the list mixes checkboxes, a combo box and a button, and
        // isEnabled() is common to them.
        auto* control = child<QWidget>(page, name);
        ASSERT_NE(control, nullptr);
        EXPECT_FALSE(control->isEnabled()) << name;
    }
}

} // namespace
} // namespace qsx::app

int main(int argc, char** argv) { return qsx::app::test::runOffscreenTests(argc, argv, qsx::app::test::MainQueue::Manual); }
