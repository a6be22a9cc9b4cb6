// The FREEZE/THAW switch on the offscreen platform, worked with the pointer and with performClick():
// where the knob goes, when the state changes and when the action runs.
#include "apfs/admin-app/tests/OffscreenMain.h"
#include "apfs/admin-app/views/TriComponentSwitch.h"

#include "platform/core/Bundle.h"
#include "platform/testing/TestSupport.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QHeaderView>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace qsx::app {
namespace {

// 100 x 24: the knob is 22 wide and rests at x 1 (state 0) or 77 (state 1); each label is 75 wide.
constexpr int kWidth = 100;
constexpr int kHeight = 24;
constexpr qreal kLeftRest = 1.0;
constexpr qreal kRightRest = 77.0;

// Counts the paint events a widget gets.
class PaintCounter final : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

class SwitchViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bundle.ok());
        std::filesystem::create_directory_symlink(QSX_ADMIN_RESOURCES, bundle.path() + "/Contents");
        Bundle::setMainForTesting(bundle.path());
        control = std::make_unique<TriComponentSwitch>(QSize(kWidth, kHeight));
        control->setAction([this](TriComponentSwitch&) { ++actions; });
        control->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(control.get()));
    }

    void mouse(QEvent::Type type, qreal x, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        const QPointF local(x, kHeight / 2.0);
        QMouseEvent event(type, local, control->mapToGlobal(local), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(control.get(), &event);
    }
    void press(qreal x) { mouse(QEvent::MouseButtonPress, x, Qt::LeftButton, Qt::LeftButton); }
    void drag(qreal x) { mouse(QEvent::MouseMove, x, Qt::NoButton, Qt::LeftButton); }
    void release(qreal x) { mouse(QEvent::MouseButtonRelease, x, Qt::LeftButton, Qt::NoButton); }

    bool animating() const
    {
        for (auto* animation : control->findChildren<QPropertyAnimation*>())
            if (animation->state() == QAbstractAnimation::Running)
                return true;
        return false;
    }
    // Waits, turning the event loop, until the knob's animation has ended with the knob at `x`; the
    // limit only detects a failure.
    bool knobSettlesAt(qreal x)
    {
        return QTest::qWaitFor([&] { return !animating() && control->knobPosition() == x && control->knobView()->x() == qRound(x); }, 5000);
    }

    qsx::testing::TempDir bundle;
    std::unique_ptr<TriComponentSwitch> control;
    int actions = 0;
};

TEST_F(SwitchViewTest, TheLabelsFillTheTrackBesideTheKnob)
{
    EXPECT_EQ(control->knobView()->size(), QSize(22, 22));
    EXPECT_EQ(control->leftLabel()->width(), 75);
    EXPECT_EQ(control->rightLabel()->width(), 75);
    EXPECT_EQ(control->leftLabel()->text(), "FREEZE");
    EXPECT_EQ(control->rightLabel()->text(), "THAW");
    for (std::int64_t state : { 0, 1 }) {
        SCOPED_TRACE(state);
        control->setState(state);
        const int knob = control->knobView()->x();
        EXPECT_EQ(knob, state == 1 ? kRightRest : kLeftRest);
        EXPECT_EQ(control->knobView()->y(), 1);
        EXPECT_EQ(control->leftLabel()->geometry().right() + 1 + 1, knob);
        EXPECT_EQ(control->rightLabel()->x(), knob + 22 + 1);
        // The label on the free side fills it to the edge, one point in.
        if (state == 1)
            EXPECT_EQ(control->leftLabel()->x(), 1);
        else
            EXPECT_EQ(control->rightLabel()->geometry().right() + 1, kWidth - 1);
    }
}

// The label on the free side is drawn white on the track (blue when frozen, orange when thawed), on a
// switch of its own and on one in a table's cell, as the volume list shows it (a cell's text is drawn
// in another colour than a window's): of the label's pixels, those least like the track are white.
TEST_F(SwitchViewTest, TheLabelsAreDrawnWhiteOnTheTrack)
{
    QStandardItemModel model(1, 1);
    QTableView table;
    table.setModel(&model);
    table.horizontalHeader()->resizeSection(0, kWidth + 20);
    table.verticalHeader()->resizeSection(0, kHeight + 10);
    auto* inCell = new TriComponentSwitch(QSize(kWidth, kHeight));
    table.setIndexWidget(model.index(0, 0), inCell);
    table.resize(300, 120);
    table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));

    for (TriComponentSwitch* shown : { control.get(), inCell })
        for (std::int64_t state : { 1, 0 }) {
            SCOPED_TRACE(shown == inCell ? "in a table's cell" : "on its own");
            SCOPED_TRACE(state);
            shown->setState(state);
            const QImage image = shown->grab().toImage();
            const QRect label = (state == 1 ? shown->leftLabel() : shown->rightLabel())->geometry().intersected(shown->rect());
            const QColor track = image.pixelColor(label.left() + 2, shown->height() / 2);
            QColor text = track;
            int farthest = 0;
            for (int y = label.top(); y <= label.bottom(); ++y)
                for (int x = label.left(); x <= label.right(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    const int distance = std::abs(c.red() - track.red()) + std::abs(c.green() - track.green()) + std::abs(c.blue() - track.blue());
                    if (distance > farthest) {
                        farthest = distance;
                        text = c;
                    }
                }
            ASSERT_GT(farthest, 120) << "no text drawn on the track";
            EXPECT_GE(std::min({ text.red(), text.green(), text.blue() }), 200)
                << "text " << text.name().toStdString() << " on " << track.name().toStdString();
        }
}

TEST_F(SwitchViewTest, SetStateMovesTheKnobAtOnceAndRedrawsOnlyOnAChange)
{
    QSignalSpy changes(control.get(), &TriComponentSwitch::stateChanged);
    PaintCounter counter;
    control->installEventFilter(&counter);
    QCoreApplication::processEvents();
    counter.paints = 0;

    control->setState(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);
    EXPECT_EQ(changes.count(), 0);

    control->setState(1);
    EXPECT_EQ(control->knobPosition(), kRightRest); // no animation
    QCoreApplication::processEvents();
    EXPECT_GE(counter.paints, 1);
    EXPECT_EQ(changes.count(), 1);

    // Any value other than 1 rests on the left, as 0 does.
    control->setState(5);
    EXPECT_EQ(control->knobPosition(), kLeftRest);
    EXPECT_EQ(control->state(), 5);
    EXPECT_EQ(actions, 0);
}

TEST_F(SwitchViewTest, TheReleaseDecidesByTheHalfItHappensIn)
{
    struct Row {
        const char* name;
        std::int64_t before;
        qreal pressX;
        qreal releaseX;
        std::int64_t after;
        int actions;
    };
    const Row rows[] = {
        { "exactly at half", 0, 80, kWidth / 2.0, 1, 1 },
        { "pressed right, released left of half", 0, 90, kWidth / 2.0 - 1, 0, 0 },
        { "from the right to the left", 1, 90, 10, 0, 1 },
        { "on the selected left side", 0, 10, 10, 0, 0 },
        { "on the selected right side", 1, 90, 95, 1, 0 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        control->setState(row.before);
        actions = 0;
        press(row.pressX);
        release(row.releaseX);
        EXPECT_EQ(control->state(), row.after); // at once, before the knob has moved
        EXPECT_EQ(actions, 0);
        ASSERT_TRUE(knobSettlesAt(row.after == 1 ? kRightRest : kLeftRest)) << control->knobPosition();
        EXPECT_EQ(actions, row.actions);
    }
}

TEST_F(SwitchViewTest, DraggingMovesTheKnobWithThePointerWithinTheTrack)
{
    press(50);
    drag(60);
    EXPECT_EQ(control->knobPosition(), 60 - 11); // at once, centred under the pointer
    drag(-40);
    EXPECT_EQ(control->knobPosition(), kLeftRest);
    drag(500);
    EXPECT_EQ(control->knobPosition(), kRightRest);
    // The slide of the press no longer runs: it cannot pull the knob back.
    EXPECT_FALSE(animating());
    release(500);
    EXPECT_EQ(control->state(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return actions == 1; }, 5000));
    EXPECT_EQ(control->knobPosition(), kRightRest);
}

TEST_F(SwitchViewTest, ADisabledSwitchIgnoresThePointerAndPerformClickButNotSetState)
{
    control->setEnabled(false);
    press(90);
    drag(90);
    release(90);
    control->performClick();
    QCoreApplication::processEvents();
    EXPECT_EQ(control->state(), 0);
    EXPECT_EQ(control->knobPosition(), kLeftRest);
    control->setState(1);
    EXPECT_EQ(control->state(), 1);
    EXPECT_EQ(control->knobPosition(), kRightRest);
    EXPECT_EQ(actions, 0);
}

TEST_F(SwitchViewTest, PerformClickAnimatesFirstThenSetsTheStateAndAlwaysActs)
{
    control->setState(5);
    control->performClick();
    EXPECT_EQ(control->state(), 5); // not before the knob has arrived
    EXPECT_EQ(actions, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return actions == 1; }, 5000));
    EXPECT_EQ(control->state(), 1);
    EXPECT_EQ(control->knobPosition(), kRightRest);

    control->performClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return actions == 2; }, 5000));
    EXPECT_EQ(control->state(), 0);
    EXPECT_EQ(control->knobPosition(), kLeftRest);
}

TEST_F(SwitchViewTest, AnimatingTheKnobAloneLeavesTheStateAndWithoutAnActionNothingRuns)
{
    QSignalSpy changes(control.get(), &TriComponentSwitch::stateChanged);
    bool done = false;
    control->animateKnobToState(1, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
    EXPECT_EQ(control->knobPosition(), kRightRest);
    EXPECT_EQ(control->state(), 0);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(actions, 0);

    control->setAction({});
    control->setState(0);
    control->performClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return control->state() == 1; }, 5000));
    press(10);
    release(10);
    EXPECT_EQ(control->state(), 0);
    ASSERT_TRUE(knobSettlesAt(kLeftRest));
    EXPECT_EQ(actions, 0);
}

} // namespace
} // namespace qsx::app

int main(int argc, char** argv) { return qsx::app::test::runOffscreenTests(argc, argv, qsx::app::test::MainQueue::Manual); }
