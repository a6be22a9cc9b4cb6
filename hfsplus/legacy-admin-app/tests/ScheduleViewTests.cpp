// The Schedules tab on the offscreen platform, against recording schedule calls: a schedule added
// through the editor's fields reaches the driver at Apply, the name field takes no byte past what the
// record holds, a refused switch leaves its box off, and a settings file dropped on the window imports.
#include "FakeServices.h"
#include "ViewTestSupport.h"
#include "ScheduleFakes.h"

#include "hfsplus/legacy-admin-app/core/ScheduleNeighbours.h"
#include "hfsplus/legacy-admin-app/views/ScheduleTab.h"
#include "hfsplus/legacy-admin-app/views/SettingsWindow.h"

#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"
#include "platform/dispatch-qt/QtDriver.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QUrl>

#include <fstream>

using namespace qsx;
using namespace qsx::control;
using namespace qsx::control::test;

namespace {

// Runs the real settings window over recording fakes and works it as a user would, with clicks,
// keys and drag events. The schedules are stored before the window is made, then the session is
// loaded, logged in and turned to the Schedules tab. Tests find widgets by object name, use
// waitFor where a dialog or a write may take a moment, and check the table, the session's edited
// state and the driver's call log. main sets up the offscreen application and the main queue
// before the tests start.
struct TabFixture : ::testing::Test {
    TabFixture()
    {
        useAppBundle();
        // Nightly ends at 180 and Early, which is off, starts at 185 on a shared day bit, so
        // switching Early on leaves a gap of only five minutes.
        scheduleDriver->stored
            = { scheduleEntry("Nightly", 120, 180, 0x3E, true, 1), scheduleEntry("Early", 185, 240, 0x02, false, 2) };
        // The window gets an object of its own from this factory, while the state stays in the
        // fixture's scripts member.
        auto neighbours = std::make_shared<ScheduleNeighbours>(nullptr, scheduleDriver,
            [this](std::shared_ptr<DriverAccess>) { return std::make_unique<ScriptsRef>(scripts); });
        window = std::make_unique<SettingsWindow>(driver, system, neighbours);
        window->session().windowDidLoad();
        window->session().setLogin(std::make_shared<Credentials>("ada", "secret"), true);
        window->show();
        window->selectTab("9");
        table = window->findChild<QTableWidget*>("schTableView");
    }
    ~TabFixture() override
    {
        // A failed assertion can leave a test with its alert still open, so alerts are looked for
        // among all widgets of the application.
        for (QWidget* w : QApplication::allWidgets())
            if (qobject_cast<QMessageBox*>(w))
                w->hide();
        window->session().forgetEdits();
        window.reset();
        // One short turn of the event loop lets deletions that were put off take place before the
        // next test.
        QTest::qWait(1);
    }
    // Gives -1 when no row has the name. The answer holds only until the table is filled or sorted
    // again, so tests ask anew after a change.
    int rowNamed(const QString& name) const
    {
        for (int r = 0; r < table->rowCount(); ++r)
            if (table->item(r, 1)->text() == name)
                return r;
        return -1;
    }

    // The editor's Scripts folder: the fixture's, for the window's lifetime.
    class ScriptsRef final : public ScriptServices {
    public:
        explicit ScriptsRef(FakeScriptServices& s) : m_s(s) { }
        std::vector<ScriptFile> scripts() override { return m_s.scripts(); }
        bool frozen() override { return m_s.frozen(); }
        bool isFile(const std::string& p) override { return m_s.isFile(p); }
        void addScript(const std::string& p, std::function<void(int)> d) override { m_s.addScript(p, std::move(d)); }
        void deleteScript(const std::string& n, std::function<void(int)> d) override
        {
            m_s.deleteScript(n, std::move(d));
        }
        bool reveal(const std::string& n, std::string* e) override { return m_s.reveal(n, e); }

    private:
        // A reference, so the fixture's scripts must outlive the window; the destructor resets the
        // window while the members still exist.
        FakeScriptServices& m_s;
    };

    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
    std::shared_ptr<FakeScheduleDriver> scheduleDriver = std::make_shared<FakeScheduleDriver>();
    FakeScriptServices scripts;
    RecordingSystem system;
    std::unique_ptr<SettingsWindow> window;
    // Owned by the window and not to be used once that is reset.
    QTableWidget* table = nullptr;
};

} // namespace

TEST_F(TabFixture, AScheduleAddedInTheEditorIsSentAtApply)
{
    ASSERT_EQ(table->rowCount(), 2);
    window->findChild<QPushButton*>("addSchedule")->click();
    QDialog* editor = nullptr;
    // The condition stores the dialog as well, and the assertion stops the test before a null
    // editor could be used.
    ASSERT_TRUE(
        waitFor([&] { return (editor = window->findChild<QDialog*>("scheduleEditor")) && editor->isVisible(); }));
    auto* name = editor->findChild<QLineEdit*>("scheduleName");
    // Typing then replaces the text already in the field instead of adding to it.
    name->selectAll();
    QTest::keyClicks(name, "Lunch");
    // The record holds 31 bytes: a name of 15 two-byte letters takes a 16th letter only if it is one byte.
    struct Case {
        QString text;
        QValidator::State state;
    } cases[] = {
        { QString(15, QChar(0xE9)) + QLatin1Char('a'), QValidator::Acceptable },
        { QString(16, QChar(0xE9)), QValidator::Invalid }, // 16 UTF-16 units, 32 bytes
        { QString(31, QLatin1Char('a')), QValidator::Acceptable },
        { QString(32, QLatin1Char('a')), QValidator::Invalid },
    };
    // Taken by value because validate may alter the text it is given. The validator is asked
    // directly, so the field still reads Lunch.
    for (Case c : cases) {
        int position = 0;
        EXPECT_EQ(name->validator()->validate(c.text, position), c.state) << c.text.toStdString();
    }
    editor->findChild<QPushButton*>("okButton")->click();
    ASSERT_TRUE(waitFor([&] { return !editor->isVisible(); }));
    EXPECT_EQ(table->rowCount(), 3);
    EXPECT_GE(rowNamed("Lunch"), 0);
    // OK only changes the list and marks the session edited; the driver hears of it at Apply.
    EXPECT_TRUE(window->session().isEdited());

    window->findChild<QPushButton*>("applyButton")->click();
    ASSERT_TRUE(waitFor([&] { return !scheduleDriver->records.empty(); }));
    // The add is the last call of the write, after the block read.
    EXPECT_EQ(scheduleDriver->calls.back(), "add Lunch");
}

TEST_F(TabFixture, ARefusedSwitchLeavesTheBoxOff)
{
    const int row = rowNamed("Early");
    ASSERT_GE(row, 0);
    // Setting the item's state raises the same change signal as a click on the box.
    table->item(row, 0)->setCheckState(Qt::Checked);
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitFor([&] { return (alert = openAlert()) != nullptr; }));
    EXPECT_EQ(alert->text(), "Schedule conflicts.");
    // The row is looked up again, in case the refusal refilled the table.
    EXPECT_EQ(table->item(rowNamed("Early"), 0)->checkState(), Qt::Unchecked);
    EXPECT_FALSE(window->session().isEdited());
    alert->buttons().front()->click();
}

TEST_F(TabFixture, ASettingsFileDroppedOnTheWindowImports)
{
    qsx::testing::TempDir dir;
    ASSERT_TRUE(PathMapper::setRoot(dir.path()).ok());
    // A settings file with one schedule among its other keys. The table goes from two rows to one,
    // so the import replaces the list rather than adding to it.
    Dictionary root { { "version", 12 }, { "bootHow", 0 }, { "howManyTimes", 1 }, { "hideFrozenIcon", false },
        { "hideThawedIcon", false }, { "restartInsteadOfLogoff", false }, { "dontBadgeFrozenPartitions", false },
        { "ardInfoField", 0 }, { "schedule", Array { scheduleEntry("Imported", 600, 700, 0x04, true, 9) } } };
    auto bytes = writePropertyList(Value(root), PropertyListFormat::Binary);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the drop.
    std::ofstream(dir.path() + "/Export.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.value().data()), static_cast<std::streamsize>(bytes.value().size()));

    QMimeData data;
    data.setUrls({ QUrl::fromLocalFile(QString::fromStdString(dir.path() + "/Export.plist")) });
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // sendEvent would deliver the drop even after a refused enter, so acceptance is checked by
    // itself.
    QApplication::sendEvent(window.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &drop);
    // The import has read its file by the time sendEvent returns, so the root can be reset here
    // and the checks need no wait.
    PathMapper::reset();
    EXPECT_EQ(table->rowCount(), 1);
    EXPECT_GE(rowNamed("Imported"), 0);
    EXPECT_TRUE(window->session().isEdited());
    EXPECT_EQ(openAlert(), nullptr);
}

TEST_F(TabFixture, TheTimesFollowALocaleChange)
{
    const int row = rowNamed("Nightly");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    // QLocale::setDefault sends no event to widgets, so the change is announced by hand after each
    // switch.
    QEvent change(QEvent::LocaleChange);
    QApplication::sendEvent(window->findChild<ScheduleTab*>("schedulesTab"), &change);
    EXPECT_EQ(table->item(row, 4)->text(), "02:00");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QApplication::sendEvent(window->findChild<ScheduleTab*>("schedulesTab"), &change);
    // The start and the end are compared apart, because the kind of space before AM differs
    // between sets of locale data.
    EXPECT_EQ(table->item(rowNamed("Nightly"), 4)->text().left(4), "2:00");
    EXPECT_TRUE(table->item(rowNamed("Nightly"), 4)->text().endsWith("AM"));
    // Leaves later tests a fixed locale instead of the last one used here.
    QLocale::setDefault(QLocale::c());
}

int main(int argc, char** argv)
{
    // Must be set before QApplication is built, since the platform plugin is chosen there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Tests close windows one after another, and closing the last one would otherwise ask the
    // application to quit.
    application.setQuitOnLastWindowClosed(false);
    qsx::dispatch::QtMainQueueDriver driver;
    // Without the main-queue driver no test is run, and the exit code 2 sets this apart from the 1
    // of a failed test.
    if (!driver.install())
        return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
