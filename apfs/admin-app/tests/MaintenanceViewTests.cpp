// The maintenance page on the offscreen platform: the rows as a person reads them, the activation check
// boxes, the summary icons' tool tips, and the note of an empty list, with a scripted quiescord behind.
#include "apfs/admin-app/tests/PageViewFixture.h"

#include "apfs/admin-app/core/ScheduleTransformers.h"
#include "apfs/admin-app/tests/OffscreenMain.h"
#include "apfs/admin-app/views/MaintenanceView.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/testing/FakeXpcService.h"
#include "platform/testing/TestSupport.h"
#include "apfs/admin-app/tests/ScheduleRecords.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

using namespace daemonproto;
using testing::scheduleRecord;
using test::waitFor;

// Runs the real maintenance page on a visible offscreen window and checks what reaches its
// widgets. A test hands showPage the schedules; showPage scripts them as the daemon's reply,
// builds the page, lets it read, and returns once adding is allowed. The tests then look widgets
// up by object name and click them. A change travels from the check box through the presenter to
// the scripted daemon, and its effect is read back from the widget, the presenter and the recorded
// alerts. The fixture's logged-in password decides which variant of a change request is sent.
class MaintenanceViewTest : public testing::PageViewFixture<MaintenanceView> {
protected:
    void showPage(const Array& schedules)
    {
        // The reply has to be scripted before the page exists, because the page sends its read as
        // it appears.
        quiescord->reply<GetSchedulesMethod>(OptArray(schedules), Err {});
        view = std::make_unique<MaintenanceView>(context, nullptr);
        view->resize(760, 420);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        view->viewWillAppear();
        table = view->findChild<QTableView*>("scheduleTable");
        ASSERT_TRUE(table);
        // allowAdd turning true is taken as the sign that the reply has been handled. Checks made
        // earlier could see a table that is not filled yet.
        ASSERT_TRUE(waitFor([&] { return view->presenter().state().allowAdd; }));
    }

    template <typename T>
    T* child(const QString& name)
    {
        // The check below is an EXPECT because the fatal ASSERT macros need a function that
        // returns void. A caller that goes on to use the pointer therefore gets null when the name
        // is wrong.
        T* found = view->findChild<T*>(name);
        EXPECT_TRUE(found) << name.toStdString();
        return found;
    }

};

TEST_F(MaintenanceViewTest, RowsShowTheSchedulesWithTheirCheckboxesAndSummaries)
{
    // Times are minutes after midnight: 1380 is 23:00 and 60 is 01:00, so an end below the start
    // means the schedule runs past midnight. The day bits checked below are 0x80 for Sun, 0x02 for
    // Mon and 0x08 for Wed.
    Dictionary weekly = scheduleRecord("Weekly", 1380, 60, 0x80, true); // Sunday night into Monday
    weekly[kScheduleScriptNameKey] = Value("cleanup.sh");
    weekly[kScheduleWarnUserKey] = Value(true);
    weekly[kScheduleWarningMinutesKey] = Value(15);
    showPage({ weekly, scheduleRecord("Monday", 30, 90, 0x02, false), scheduleRecord("Audit", 600, 660, 0x02 | 0x08, false) });

    ASSERT_EQ(table->model()->columnCount(), 7);
    QStringList headers;
    for (int c = 0; c < 7; ++c)
        headers << table->model()->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headers, QStringList({ "Active", "Name", "Frequency", "Day", "Start", "End", "Summary" }));
    // The schedules were handed over as Weekly, Monday, Audit; the page sorts them by name. Every
    // row number below relies on this order: Audit 0, Monday 1, Weekly 2.
    EXPECT_EQ(column(1), QStringList({ "Audit", "Monday", "Weekly" }));
    EXPECT_EQ(column(2), QStringList({ "Repeating", "Repeating", "Repeating" }));
    EXPECT_EQ(column(3), QStringList({ "Mon Wed", "Mon", "Sun" }));
    // The expected text comes from the application's own transformer, so the check does not depend
    // on how the time is written out.
    EXPECT_EQ(column(4).at(2), QString::fromStdString(scheduleShortTime(Value(1380))));
    EXPECT_EQ(column(5).at(2), QString::fromStdString(scheduleShortTime(Value(60))));

    auto* weeklyBox = child<QCheckBox>("activeCheckbox.Weekly");
    auto* mondayBox = child<QCheckBox>("activeCheckbox.Monday");
    auto* auditBox = child<QCheckBox>("activeCheckbox.Audit");
    ASSERT_TRUE(weeklyBox && mondayBox && auditBox);
    EXPECT_TRUE(weeklyBox->isChecked());
    EXPECT_FALSE(mondayBox->isChecked());
    EXPECT_FALSE(auditBox->isChecked());

    // The summary of "Weekly": script and warning on, with their tips; the rest off.
    QWidget* summary = table->indexWidget(table->model()->index(2, 6));
    ASSERT_TRUE(summary);
    const struct {
        const char* view;
        const char* image;
        const char* tip;
    } icons[] = {
        { "softwareUpdateImageView", "AppleSoftwareUpdate_Disabled", "Install Apple Software Updates is disabled." },
        { "runScriptImageView", "RunScript", "Run script is enabled. The script name is \"cleanup.sh\"." },
        { "lockOutUserImageView", "LockOutUser_Disabled", "Lock out user is disabled." },
        { "shutdownAfterImageView", "ShutdownAfter_Disabled", "Shutdown after maintenance is disabled." },
        { "showAlertImageView", "WarnUser",
            "Show message before maintenance is enabled. The message will be displayed 15 minutes before scheduled maintenance starts." },
    };
    for (const auto& icon : icons) {
        SCOPED_TRACE(icon.view);
        auto* image = summary->findChild<QLabel*>(icon.view);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->toolTip(), icon.tip);
        EXPECT_EQ(image->property("imageName").toString(), icon.image);
        // The name property alone would not show that the picture could be loaded; the pixmap
        // does.
        EXPECT_FALSE(image->pixmap().isNull());
    }

    EXPECT_FALSE(child<QLabel>("infoView")->isVisible());
    for (const char* name : { "addSchedule", "editSchedule", "removeSchedule", "helpButton" })
        EXPECT_TRUE(child<QPushButton>(name)->isEnabled()) << name;

    // Two rows selected: no edit, but delete.
    table->selectionModel()->select(table->model()->index(1, 1), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The Select flag adds to the selection instead of replacing it. Row 0 was already selected
    // after loading, so rows 0 and 1 are now selected together.
    EXPECT_FALSE(child<QPushButton>("editSchedule")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("removeSchedule")->isEnabled());
    EXPECT_EQ(view->presenter().selectedRows(), (std::vector<std::size_t> { 0, 1 }));

    // "Monday" 00:30 on Monday comes within 10 minutes of "Weekly", which ends at 01:00: the click is
    // taken back and the alert names "Weekly".
    QTest::mouseClick(mondayBox, Qt::LeftButton);
    ASSERT_EQ(prompter.alerts().size(), 1u);
    EXPECT_EQ(prompter.alerts()[0]->alert.message, "Schedule conflicts.");
    EXPECT_NE(prompter.alerts()[0]->alert.informativeText.find("\"Weekly\""), std::string::npos);
    // The box is looked up again by name, so the check holds even if the page has replaced its
    // cell widgets.
    EXPECT_FALSE(child<QCheckBox>("activeCheckbox.Monday")->isChecked());
    EXPECT_EQ(system.beeps, 1);

    // "Audit" fits: sent with the logged-in password and kept on.
    quiescord->reply<SetScheduleActivePasswordMethod>(Err {});
    QTest::mouseClick(auditBox, Qt::LeftButton);
    // Two calls in all are the read and this change, which also proves that the rejected click on
    // "Monday" sent nothing. The record is checked as well, because the page updates it after the
    // call has been made.
    ASSERT_TRUE(waitFor([&] { return quiescord->calls().size() == 2 && find(view->presenter().schedule(0), kScheduleActiveKey)->boolValue(); }));
    EXPECT_EQ(quiescord->calls().at(1).selector, SetScheduleActivePasswordMethod::selector);
    EXPECT_TRUE(child<QCheckBox>("activeCheckbox.Audit")->isChecked());
    EXPECT_EQ(prompter.alerts().size(), 1u);
}

TEST_F(MaintenanceViewTest, AnEmptyListShowsTheNoteAndOnlyAdd)
{
    showPage({});
    EXPECT_EQ(table->model()->rowCount(), 0);
    // isVisible is true only when the parents are shown too, which is one reason showPage puts the
    // window on screen.
    EXPECT_TRUE(child<QLabel>("infoView")->isVisible());
    EXPECT_TRUE(child<QPushButton>("addSchedule")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("editSchedule")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("removeSchedule")->isEnabled());
}

} // namespace
} // namespace qsx::app

// The Qt driver is needed because waitFor turns the Qt event loop, and the page's main-queue
// blocks have to run inside it.
int main(int argc, char** argv) { return qsx::app::test::runOffscreenTests(argc, argv, qsx::app::test::MainQueue::Qt); }
