// The menu bar on the offscreen platform: a template image takes the bar's colour and a plain one keeps
// its own; the items stand newest leftmost; an item's menu shows its entries as they were sent, and a
// chosen entry reaches the item's owner.
#include "platform/tools/menubar/MenuBarWindow.h"

#include "platform/services/statusbar/StatusBar.h"
#include "platform/testing/QtTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QMenu>
#include <QPainter>

#include <gtest/gtest.h>

using namespace qsx;
using namespace qsx::statusbar;

using qsx::testing::spinUntil;

namespace {

// Builds a PNG of 16 by 16 transparent pixels with an opaque square covering 4 to 11 each way, so
// (8, 8) lies inside the shape and (0, 0) outside it.
StatusImage square(const std::string& name, QColor colour, bool isTemplate)
{
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // The temporary painter ends with this statement, so the drawing is finished before the image
    // is saved.
    QPainter(&image).fillRect(4, 4, 8, 8, colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return StatusImage { name, Data(bytes.begin(), bytes.end()), isTemplate };
}

} // namespace

TEST(MenuBar, TemplateImagesTakeTheBarsColour)
{
    const QColor bar(30, 30, 30);
    // The source is red, so finding the bar's colour at (8, 8) shows that the tint replaced it and
    // did not blend with it.
    const QImage tinted = menubar::barImage(square("t", Qt::red, true), bar);
    const QImage plain = menubar::barImage(square("p", Qt::red, false), bar);
    EXPECT_EQ(tinted.pixelColor(8, 8).rgb(), bar.rgb());
    EXPECT_EQ(tinted.pixelColor(0, 0).alpha(), 0) << "the transparent parts stay so";
    EXPECT_EQ(plain.pixelColor(8, 8).rgb(), QColor(Qt::red).rgb());
}

TEST(MenuBar, ItemsStandNewestLeftmostAndTheirMenusAnswerTheirOwners)
{
    qsx::testing::RunDirectory run;
    ASSERT_TRUE(run.ok());
    auto host = std::make_shared<StatusBarHost>();
    StatusBarServer server(host);
    ASSERT_TRUE(server.resume());
    menubar::MenuBarWindow window(host);
    window.show();

    StatusBar bar(kStatusBarServiceName, dispatch::Queue::main());
    std::vector<std::int64_t> tags;
    auto older = bar.statusItem([&](const MenuClick& c) { tags.push_back(c.tag); });
    auto newer = bar.statusItem({});
    ASSERT_TRUE(older && newer);
    // The tags differ from the entry indexes on purpose of the check below: "Open" is index 2 but
    // carries tag 7, and the separator takes index 1.
    ASSERT_TRUE((*older)->setContents(ItemContents { square("older", Qt::black, true),
        { MenuEntry { "State", false, false, 1000 }, MenuEntry::separatorEntry(),
            MenuEntry { "Open", false, true, 7 } } }));
    ASSERT_TRUE((*newer)->setContents(ItemContents { square("newer", Qt::black, true), {} }));
    // No change handler is set on the host here, so the window sees the new items only through
    // this call.
    window.refresh();
    ASSERT_EQ(window.items().size(), 2u);
    EXPECT_EQ(window.items()[0].contents.image.name, "newer");

    // The newer item holds position 0, which puts the older one, the one with entries, at position
    // 1.
    ASSERT_TRUE(window.openMenu(1));
    QMenu* menu = window.openedMenu();
    ASSERT_NE(menu, nullptr);
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "State");
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[1]->isSeparator());
    // trigger() fires the action as a click would: the window passes index 2 to the host, and the
    // owner's handler receives the entry's tag, 7.
    actions[2]->trigger();
    // The handler is given the main queue to run on, so the test keeps that queue turning until
    // the click arrives.
    EXPECT_TRUE(spinUntil([&] { return !tags.empty(); }));
    EXPECT_EQ(tags, (std::vector<std::int64_t> { 7 }));
    // Two items give positions 0 and 1; position 2 equals the size and is refused before the menu
    // already open is touched.
    EXPECT_FALSE(window.openMenu(2)) << "no third item";
}

int main(int argc, char** argv)
{
    return qsx::testing::runOffscreenTests(argc, argv);
}
