// The agent's windows on the offscreen platform: one state line however often the status item is
// configured, the item in the menu bar (an in-process one here) until it is removed, a menu entry chosen
// in the bar running the agent's action, one About window, the countdown made once and hidden by a
// dismissal, and each notice replacing the one before.
#include "hfsplus/legacy-agent/views/AgentViews.h"

#include "platform/services/statusbar/StatusBarServer.h"
#include "platform/services/usernotice/UserNoticeServer.h"
#include "platform/tools/usernotice/NoticeWindow.h"
#include "platform/testing/QtTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>

#include <gtest/gtest.h>

using namespace qsx::agent;

using qsx::testing::spinUntil;

namespace {

// A separator is written as "-", so its position can be compared along with the titles.
QStringList titles(const QMenu* menu)
{
    QStringList out;
    for (const QAction* a : menu->actions())
        out << (a->isSeparator() ? QString("-") : a->text());
    return out;
}

} // namespace

TEST(AgentViews, StatusItemKeepsOneStateLineAndGoesWhenRemoved)
{
    qsx::testing::RunDirectory run;
    ASSERT_TRUE(run.ok());
    // Shared with the server, so the test can look at the very items the server was given.
    auto bar = std::make_shared<qsx::statusbar::StatusBarHost>();
    qsx::statusbar::StatusBarServer server(bar);
    ASSERT_TRUE(server.resume());
    int opened = 0;
    // Only the open action is filled in, so the test triggers no other entry.
    QtAgentScreen screen(MenuActions { [&] { ++opened; }, {}, {} });
    screen.showStatusItem(StatusImage::Error, std::nullopt);
    EXPECT_EQ(titles(screen.menu()), (QStringList { "Open QSXControl…", "About QuiescorAgent", "-", "Restart…" }))
        << "no state line without a driver";
    // Two calls in a row: the second must retitle the state line and reuse the item, not add
    // another of either.
    screen.showStatusItem(StatusImage::Thawed, std::string("Thawed"));
    screen.showStatusItem(StatusImage::Frozen, std::string("Frozen"));
    EXPECT_EQ(titles(screen.menu()),
        (QStringList { "Frozen", "-", "Open QSXControl…", "About QuiescorAgent", "-", "Restart…" }));
    ASSERT_NE(screen.statusItem(), nullptr);
    ASSERT_EQ(bar->shownItems().size(), 1u) << "one item in the menu bar";
    EXPECT_EQ(bar->shownItems().front().contents.image.name, "QSXFrozenTemplate.pdf");
    // The bar's copy of the menu must match the local one entry for entry, since a choice in the
    // bar comes back as an index.
    EXPECT_EQ(bar->shownItems().front().contents.menu, menuEntries(screen.menu()));

    // Index 2, because the state line and its separator now stand in front of the open entry. A
    // direct trigger runs the action at once.
    screen.menu()->actions().at(2)->trigger();
    EXPECT_EQ(opened, 1);
    // The same entry chosen in the menu bar.
    ASSERT_TRUE(bar->choose(screen.statusItem()->identifier(), 2));
    // The choice comes back through the event loop, so the test waits for it instead of checking
    // straight away.
    EXPECT_TRUE(spinUntil([&] { return opened == 2; }));

    screen.removeStatusItem();
    EXPECT_EQ(screen.statusItem(), nullptr);
    // The screen lets go of the item at once, but the bar hears of it later.
    EXPECT_TRUE(spinUntil([&] { return bar->shownItems().empty(); }));
}

TEST(AgentViews, OneAboutOneCountdownAndTheLatestNotice)
{
    // The session's notice center, in-process.
    qsx::testing::RunDirectory run;
    ASSERT_TRUE(run.ok());
    qsx::usernotice::NoticeCenter center;
    // Counts the notices that have reached the center, as showNotice may return before they do.
    int handed = 0;
    qsx::usernotice::UserNoticeServer noticeServer([&](const qsx::usernotice::Notice& n) {
        ++handed;
        center.show(n);
    });
    ASSERT_TRUE(noticeServer.resume());
    QtAgentScreen screen(MenuActions {});
    screen.showAbout();
    QWidget* about = screen.about();
    screen.showAbout();
    EXPECT_EQ(screen.about(), about);

    EXPECT_EQ(screen.countdown(), nullptr) << "made when first needed";
    screen.showCountdown("The computer will go into maintenance mode in 5 minute(s).");
    CountdownWindow* countdown = screen.countdown();
    ASSERT_NE(countdown, nullptr);
    screen.showCountdown("The computer will go into maintenance mode in 4 minute(s).");
    EXPECT_EQ(screen.countdown(), countdown);
    // The label is looked up by its object name, so renaming it in the view makes this return
    // null.
    EXPECT_EQ(
        countdown->findChild<QLabel*>("message")->text(), "The computer will go into maintenance mode in 4 minute(s).");
    screen.dismissCountdown();
    // Dismissing hides the window and keeps it, so the pointer stays valid and the next text shows
    // it again.
    EXPECT_FALSE(countdown->isVisible());
    screen.showCountdown("The computer will go into maintenance mode in 3 minute(s).");
    EXPECT_TRUE(countdown->isVisible());

    screen.showNotice("Quiescor Maintenance Mode", "first", 30);
    screen.showNotice("Quiescor Maintenance Mode", "second", 30);
    // Both must have arrived first, or a count of one could merely mean that the second was still
    // on its way.
    ASSERT_TRUE(spinUntil([&] { return handed == 2; }));
    int notices = 0;
    // Only visible windows count, since a replaced notice may still be listed among the top-level
    // widgets after it is hidden.
    for (QWidget* w : QApplication::topLevelWidgets())
        notices += w->objectName() == "notice" && w->isVisible();
    EXPECT_EQ(notices, 1);
}

// Widgets need a QApplication before the first one is made, so the run goes through this helper
// instead of the stock gtest main.
int main(int argc, char** argv)
{
    return qsx::testing::runOffscreenTests(argc, argv);
}
