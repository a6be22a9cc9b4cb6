// The Volumes page on the offscreen platform over a disk world of its own: the rows a person sees,
// the group row, the switches and when they may be used.
#include "apfs/admin-app/tests/VolumeFixture.h"
#include "apfs/admin-app/core/VolumesPresenter.h"
#include "apfs/admin-app/tests/OffscreenMain.h"
#include "apfs/admin-app/views/TriComponentSwitch.h"
#include "apfs/admin-app/views/VolumesView.h"
#include "platform/core/VirtualClock.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

using namespace daemonproto;
using testing::volumeAnswer;

class VolumesViewTest : public testing::VolumeFixture {
protected:
    // The table's texts, row by row, columns joined by "|".
    static std::vector<std::string> texts(QTableView& table)
    {
        std::vector<std::string> rows;
        auto* model = table.model();
        for (int r = 0; r < model->rowCount(); ++r) {
            std::string row;
            for (int c = 0; c < model->columnCount(); ++c)
                row += (c ? "|" : "") + model->index(r, c).data(Qt::DisplayRole).toString().toStdString();
            rows.push_back(row);
        }
        return rows;
    }

    bool pumpUntil(const std::function<bool()>& condition)
    {
        return QTest::qWaitFor([&] {
            executor.runUntilIdle();
            return condition();
        }, 10000);
    }

    testing::ApplicationBundle bundle;
};

TEST_F(VolumesViewTest, RowsGroupRowAndSwitches)
{
    // Scratch waits for the next mount to thaw; "Old" cannot carry snapshots.
    answerVolumes(volumeAnswer(true, true, false));
    VolumesView page(context, nullptr);
    page.resize(640, 420);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    auto* table = page.findChild<QTableView*>("volumeTable");
    ASSERT_NE(table, nullptr);
    ASSERT_NE(page.findChild<QPushButton*>("helpButton"), nullptr);

    page.viewWillAppear();
    ASSERT_TRUE(pumpUntil([&] { return texts(*table).size() == 2 && drain(); }));
    answerVolumes(volumeAnswer(false, false, false));
    addVolume("Old", false);
    ASSERT_TRUE(pumpUntil([&] { return texts(*table).size() == 4 && drain(); }));
    answerVolumes(volumeAnswer(true, true, true));
    page.viewWillAppear();
    ASSERT_TRUE(pumpUntil([&] { return texts(*table).size() == 4 && texts(*table)[1] == "Scratch|APFS|Restart required.|" && drain(); }))
        << texts(*table)[1];

    EXPECT_EQ(texts(*table), (std::vector<std::string> { "Macintosh HD|APFS|Restart required.|", "Scratch|APFS|Restart required.|",
                                 "Unsupported Volumes|||", "Old|Other format (no snapshots)||" }));
    EXPECT_EQ(table->columnSpan(2, 0), 4) << "the group row spans the table";
    EXPECT_FALSE(table->model()->flags(table->model()->index(2, 0)) & Qt::ItemIsSelectable);
    EXPECT_TRUE(table->model()->flags(table->model()->index(3, 0)) & Qt::ItemIsSelectable);
    EXPECT_FALSE(table->model()->index(0, 0).data(Qt::DecorationRole).isNull()) << "the disk with its badge";

    // A switch per supported volume, showing "WillBeThawed"; none for the unsupported one.
    auto* scratch = page.findChild<TriComponentSwitch*>("volumeStateSwitch.Scratch");
    ASSERT_NE(scratch, nullptr);
    EXPECT_NE(page.findChild<TriComponentSwitch*>("volumeStateSwitch.Macintosh HD"), nullptr);
    EXPECT_EQ(page.findChild<TriComponentSwitch*>("volumeStateSwitch.Old"), nullptr);
    EXPECT_TRUE(scratch->isEnabled());

    // A click on the thawed switch's free side freezes the volume with the thaw right.
    quiescord->reply<FreezeVolumeAuthorizationMethod>(Err());
    answerVolumes(volumeAnswer(true, true, false));
    const std::size_t sent = quiescord->calls().size();
    QTest::mouseClick(scratch, Qt::LeftButton, {}, QPoint(scratch->width() - 4, scratch->height() / 2));
    ASSERT_TRUE(pumpUntil([&] {
        const auto calls = quiescord->calls();
        return calls.size() > sent && calls[sent].selector == FreezeVolumeAuthorizationMethod::selector;
    }));
    ASSERT_TRUE(pumpUntil([&] { return texts(*table)[1] == "Scratch|APFS||" && scratch->state() == 1; }));
    EXPECT_TRUE(prompter.prompts().empty());
}

// The table is redrawn (sorted) while a change is on its way: the new row's switch takes the clicked
// one's place and the change ends on it, so the page never shows a switch that another click could
// send a second request from.
TEST_F(VolumesViewTest, ASwitchRedrawnWhileItsChangeIsOnItsWayEndsWhereTheDaemonSays)
{
    VirtualClock clock;
    setCurrentClock(&clock);
    struct Restore {
        ~Restore() { setCurrentClock(nullptr); }
    } restore;
    {
        VolumesView page(context, nullptr);
        page.resize(640, 420);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        page.viewWillAppear();
        auto* table = page.findChild<QTableView*>("volumeTable");
        ASSERT_TRUE(pumpUntil([&] { return texts(*table).size() == 2 && drain(); }));
        auto* clicked = page.findChild<TriComponentSwitch*>("volumeStateSwitch.Scratch");
        ASSERT_NE(clicked, nullptr);
        ASSERT_EQ(clicked->state(), 1);

        quiescord->setLatency(std::chrono::seconds(10));
        quiescord->reply<ThawVolumeAuthorizationMethod>(Err());
        answerVolumes(volumeAnswer(true, true, true));
        const std::size_t sent = quiescord->calls().size();
        QTest::mouseClick(clicked, Qt::LeftButton, {}, QPoint(4, clicked->height() / 2));
        // The switch acts once its knob has slid over; other questions (a volume's description
        // changing late) may reach the daemon before that.
        ASSERT_TRUE(pumpUntil([&] {
            const auto calls = quiescord->calls();
            for (std::size_t i = sent; i < calls.size(); ++i)
                if (calls[i].selector == ThawVolumeAuthorizationMethod::selector)
                    return true;
            return false;
        }));

        table->horizontalHeader()->setSortIndicator(0, Qt::DescendingOrder);
        ASSERT_EQ(texts(*table).front().substr(0, 7), "Scratch") << "redrawn in the new order";
        auto* redrawn = page.findChild<TriComponentSwitch*>("volumeStateSwitch.Scratch");
        ASSERT_NE(redrawn, nullptr);
        EXPECT_EQ(redrawn->state(), 0) << "the position the person chose, not the old state";

        quiescord->setLatency(std::chrono::seconds(0)); // for the reload that follows the reply
        clock.advance(10);
        ASSERT_TRUE(pumpUntil([&] { return texts(*table).front() == "Scratch|APFS|Restart required.|" && drain(); }));
        // The table may have been drawn once more meanwhile: the change follows whichever switch is shown.
        const auto shown = page.findChildren<TriComponentSwitch*>("volumeStateSwitch.Scratch");
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown.front()->state(), 0);
        EXPECT_TRUE(shown.front()->isEnabled());
        std::size_t thaws = 0;
        for (const auto& call : quiescord->calls())
            thaws += call.selector == ThawVolumeAuthorizationMethod::selector ? 1 : 0;
        EXPECT_EQ(thaws, 1u);
        EXPECT_TRUE(prompter.prompts().empty());
    }
    EXPECT_TRUE(drain());
}

// A plain click whose knob is still sliding when the table is redrawn (the list sorted, the page's
// reload of its volumes, a volume appearing): the click still asks the daemon, once, and the switch
// shown keeps the position the person chose.
TEST_F(VolumesViewTest, AClickSurvivesARedrawDuringItsSlide)
{
    quiescord->reply<ThawVolumeAuthorizationMethod>(Err());
    const struct {
        const char* name;
        std::function<void(VolumesView&, QTableView&)> redraw;
    } cases[] = {
        { "sorted", [](VolumesView&, QTableView& table) { table.horizontalHeader()->setSortIndicator(0, Qt::DescendingOrder); } },
        { "the volumes reloaded",
            [this](VolumesView& page, QTableView&) {
                const std::size_t asked = quiescord->calls().size();
                page.viewWillAppear();
                ASSERT_TRUE(pumpUntil([&] { return quiescord->calls().size() >= asked + 3 && drain(); }));
            } },
        { "a volume appearing",
            [this](VolumesView&, QTableView& table) {
                addVolume("Extra");
                ASSERT_TRUE(pumpUntil([&] { return texts(table).size() == 3 && drain(); }));
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerVolumes(volumeAnswer(true, true, false));
        VolumesView page(context, nullptr);
        page.resize(640, 420);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        page.viewWillAppear();
        auto* table = page.findChild<QTableView*>("volumeTable");
        ASSERT_TRUE(pumpUntil([&] { return texts(*table).size() >= 2 && drain(); }));
        QPointer<TriComponentSwitch> clicked = page.findChild<TriComponentSwitch*>("volumeStateSwitch.Scratch");
        ASSERT_NE(clicked, nullptr);
        ASSERT_EQ(clicked->state(), 1);

        const std::size_t sent = quiescord->calls().size();
        QTest::mouseClick(clicked, Qt::LeftButton, {}, QPoint(4, clicked->height() / 2));
        ASSERT_TRUE(clicked->clickPending()) << "the knob slides before the click acts";
        c.redraw(page, *table);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        auto* shown = page.findChild<TriComponentSwitch*>("volumeStateSwitch.Scratch");
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->state(), 0) << "the position the person chose, not the old state";

        // The daemon thaws it: the volume thaws at its next mount.
        answerVolumes(volumeAnswer(true, true, true));
        auto count = [&](std::string_view selector) {
            std::size_t n = 0;
            const auto calls = quiescord->calls();
            for (std::size_t i = sent; i < calls.size(); ++i)
                n += calls[i].selector == selector ? 1 : 0;
            return n;
        };
        ASSERT_TRUE(pumpUntil([&] { return count(ThawVolumeAuthorizationMethod::selector) == 1 && drain(); }));
        const auto shownNow = page.findChildren<TriComponentSwitch*>("volumeStateSwitch.Scratch");
        ASSERT_EQ(shownNow.size(), 1);
        EXPECT_EQ(shownNow.front()->state(), 0);
        EXPECT_EQ(count(ThawVolumeAuthorizationMethod::selector), 1u);
        EXPECT_EQ(count(FreezeVolumeAuthorizationMethod::selector), 0u);
    }
    EXPECT_TRUE(prompter.prompts().empty());
}

TEST_F(VolumesViewTest, NoLocalChangesShowsEverySwitchDisabled)
{
    context.allowLocalChanges = false;
    VolumesView page(context, nullptr);
    page.resize(640, 420);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    page.viewWillAppear();
    auto* table = page.findChild<QTableView*>("volumeTable");
    ASSERT_TRUE(pumpUntil([&] { return texts(*table).size() == 2 && drain(); }));
    for (const char* name : { "volumeStateSwitch.Macintosh HD", "volumeStateSwitch.Scratch" }) {
        auto* control = page.findChild<TriComponentSwitch*>(name);
        ASSERT_NE(control, nullptr) << name;
        EXPECT_TRUE(control->isVisible()) << name;
        EXPECT_FALSE(control->isEnabled()) << name;
        EXPECT_EQ(control->state(), 1) << name;
    }
}

} // namespace
} // namespace qsx::app

int main(int argc, char** argv) { return qsx::app::test::runOffscreenTests(argc, argv, qsx::app::test::MainQueue::Manual); }
