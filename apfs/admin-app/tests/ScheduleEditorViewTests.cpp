// The schedule editor window on the offscreen platform: filled from a record, its scripts pop-up
// mirroring the menu model, its controls writing the record back, OK refused with an alert on the
// window, and the deletion sheet's rows.
#include "apfs/admin-app/core/ScheduleEditorPresenter.h"
#include "apfs/admin-app/core/ScheduleTransformers.h"
#include "apfs/admin-app/tests/OffscreenMain.h"
#include "apfs/admin-app/views/ScheduleEditorWindow.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/testing/FakeXpcService.h"
#include "platform/testing/TestSupport.h"
#include "apfs/admin-app/tests/ScheduleRecords.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>

#include <gtest/gtest.h>
#include <unicode/locid.h>

namespace qsx::app {
namespace {

using namespace daemonproto;
using testing::scriptRecords;
using test::waitFor;

// Sample schedule shared by the tests. Times are minutes after midnight: 1430 is 23 * 60 + 50, so
// 23:50, and 75 is 01:15, which makes the end fall before the start and the span cross midnight.
// In the day mask 0x02 is Monday and 0x08 is Wednesday. The expected values below are worked out
// from these numbers, so change both together.
Dictionary record()
{
    return Dictionary {
        { kScheduleNameKey, Value("Night") },
        { kScheduleUUIDKey, Value("0A1B2C3D-0000-4000-8000-000000000001") },
        { kScheduleStartTimeKey, Value(std::uint64_t { 1430 }) },
        { kScheduleEndTimeKey, Value(std::uint64_t { 75 }) },
        { kScheduleDayOfWeekKey, Value(std::uint64_t { 0x02 | 0x08 }) },
        { kScheduleActiveKey, Value(true) },
        { kScheduleOnceOnlyKey, Value(false) },
        { kScheduleInstallUpdatesKey, Value(true) },
        { kScheduleShutdownAfterKey, Value(false) },
        { kScheduleLockOutUserKey, Value(true) },
        { kScheduleWarnUserKey, Value(true) },
        { kScheduleWarningMinutesKey, Value(std::uint64_t { 15 }) },
        { kScheduleScriptNameKey, Value("b.sh") },
    };
}

class ScheduleEditorViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runDir.ok());
        // Stands in for the daemon under its own service name, so a reply queued on it is what the
        // editor's script request receives.
        quiescord = std::make_unique<FakeXpcService>(kQSXDaemonMachServiceName, QSXDaemonConnectionProtocol::interface(),
            kXpcConnectionPrivileged);
        parent = std::make_unique<QWidget>();
        launcher = makeScheduleEditorLauncher(parent.get());
    }
    void TearDown() override
    {
        // The launcher was built with the raw parent pointer, so it goes before the parent; the
        // fake service goes last, when nothing made from either is left to call it.
        launcher.reset();
        parent.reset();
        quiescord.reset();
    }

    QDialog* editor() const
    {
        // The list of top-level widgets includes hidden ones, so the editor is still found after
        // it has closed. The tests rely on that to check its visibility and to see that the window
        // is reused.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "scheduleEditor")
                return qobject_cast<QDialog*>(w);
        return nullptr;
    }
    template <typename T>
    T* child(const char* name) const
    {
        T* found = editor() ? editor()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
        // Non-fatal, because an ASSERT cannot be used in a function that returns a value; the name
        // in the message tells which control was not found.
        EXPECT_TRUE(found) << name;
        return found;
    }

    // Opens the editor and returns while it is still on screen; the answer arrives later through
    // the callback, when a test clicks a button. Script replies must be queued before this call. A
    // failed ASSERT here leaves only this helper, not the calling test.
    void run(Dictionary schedule, const char* title = "Edit Schedule")
    {
        ScheduleEditRequest request;
        request.schedule = std::move(schedule);
        request.title = title;
        launcher->runEditor(request, [this](int response, Dictionary result) {
            responses.push_back(response);
            results.push_back(std::move(result));
        });
        ASSERT_TRUE(editor());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(editor()));
    }

    qsx::testing::RunDirectory runDir;
    std::unique_ptr<FakeXpcService> quiescord;
    std::unique_ptr<QWidget> parent;
    std::unique_ptr<ScheduleEditorLauncher> launcher;
    // Filled in step with results: one entry in each per closed editor, 1 for OK and 0 for Cancel.
    // An unchanged size means the editor has not answered.
    std::vector<int> responses;
    std::vector<Dictionary> results;
};

TEST_F(ScheduleEditorViewTest, FillsFromTheRecordAndMirrorsTheScriptMenu)
{
    // Given out of order on purpose, so that the menu check below shows a.sh and c.sh being
    // sorted.
    quiescord->reply<GetScriptsMethod>(OptArray(scriptRecords({ "c.sh", "a.sh", "b.sh" })), Err {});
    run(record());
    EXPECT_EQ(editor()->windowTitle(), "Edit Schedule");
    EXPECT_EQ(editor()->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(child<QLineEdit>("nameField")->text(), "Night");
    EXPECT_EQ(child<QTimeEdit>("startTimeField")->time(), QTime(23, 50));
    EXPECT_EQ(child<QTimeEdit>("endTimeField")->time(), QTime(1, 15));
    const char* days[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    // Index 0 is Monday and index 2 is Wednesday, matching 0x02 | 0x08 in the record.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(child<QToolButton>((std::string("dayControl.") + days[i]).c_str())->isChecked(), i == 0 || i == 2) << days[i];
    EXPECT_TRUE(child<QRadioButton>("repeatingRadioButton")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("installUpdatesButton")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("lockOutUserButton")->isChecked());
    EXPECT_FALSE(child<QCheckBox>("shutdownAfterButton")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("warnUserButton")->isChecked());
    EXPECT_EQ(child<QSpinBox>("warningMinutesField")->value(), 15);
    // The record carries no message, so this is the text the editor supplies itself, with %d left
    // unfilled.
    EXPECT_EQ(child<QLineEdit>("warningMessageField")->text(), "The computer will go into maintenance mode in %d minute(s).");
    EXPECT_TRUE(child<QCheckBox>("runScriptButton")->isChecked());

    auto* popUp = child<QComboBox>("scriptPopUpButton");
    // The script names arrive asynchronously, so the rows can be compared only once the menu has
    // grown.
    ASSERT_TRUE(waitFor([&] { return popUp->count() > 1; }));
    EXPECT_TRUE(popUp->isEnabled());
    // b.sh first (chosen), then the others once each, the actions, and the hidden placeholder.
    const int tags[] = { 1002, 1001, 1002, 1002, 1003, 1004, 1005, 1000 };
    // The two empty titles, tagged 1001 and 1003, set the chosen script, the other scripts and the
    // actions apart.
    const QStringList titles = { "b.sh", "", "a.sh", "c.sh", "", "Add script…", "Delete script…", "No script selected" };
    ASSERT_EQ(popUp->count(), 8);
    auto* model = qobject_cast<QStandardItemModel*>(popUp->model());
    ASSERT_TRUE(model);
    auto* list = qobject_cast<QListView*>(popUp->view());
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(popUp->itemData(i, Qt::UserRole).toInt(), tags[i]);
        EXPECT_EQ(popUp->itemText(i), titles[i]);
        if (list)
            EXPECT_EQ(list->isRowHidden(i), i == 7);
    }
    EXPECT_FALSE(model->item(7)->isEnabled());
    EXPECT_EQ(popUp->currentIndex(), 0);
    EXPECT_EQ(popUp->currentText(), "b.sh");
}

// The editor shows its times as the schedule list does (the locale's short time), also where that is
// a 12-hour time.
TEST_F(ScheduleEditorViewTest, TimesReadAsTheListShowsThem)
{
    // Switches both the ICU and the Qt default locale, since the expected text and the time fields
    // may draw on different ones. The members save the old defaults before the constructor body
    // runs, and the destructor puts them back even when an ASSERT leaves the test early, so other
    // tests are unaffected.
    struct Locales {
        Locales()
        {
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(icu::Locale("en_US"), status);
            QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        }
        ~Locales()
        {
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(icuBefore, status);
            QLocale::setDefault(qtBefore);
        }
        icu::Locale icuBefore = icu::Locale::getDefault();
        QLocale qtBefore;
    } locales;
    quiescord->reply<GetScriptsMethod>(OptArray(scriptRecords({ "b.sh" })), Err {});
    run(record());
    const std::string start = scheduleShortTime(Value(std::uint64_t { 1430 }));
    // Proves that the 12-hour form is in force (23:50 reads as 11:50 PM); without it the
    // comparisons below could pass on 24-hour text.
    ASSERT_NE(start.find("PM"), std::string::npos) << start;
    EXPECT_EQ(child<QTimeEdit>("startTimeField")->text().toStdString(), start);
    EXPECT_EQ(child<QTimeEdit>("endTimeField")->text().toStdString(), scheduleShortTime(Value(std::uint64_t { 75 })));
}

TEST_F(ScheduleEditorViewTest, ControlsWriteTheRecordAndOkClosesWithIt)
{
    quiescord->reply<GetScriptsMethod>(OptArray(scriptRecords({})), Err {});
    Dictionary schedule = record();
    // With no script in the record and none from the daemon, there is nothing to choose, so the
    // pop-up must be disabled.
    schedule.erase(kScheduleScriptNameKey);
    run(schedule, "Add Schedule");
    EXPECT_FALSE(child<QComboBox>("scriptPopUpButton")->isEnabled());

    child<QLineEdit>("nameField")->setText("Weekly");
    child<QTimeEdit>("startTimeField")->setTime(QTime(2, 0));
    child<QTimeEdit>("endTimeField")->setTime(QTime(3, 30));
    // Friday was off, so the click adds 0x20 to Monday and Wednesday: 0x02 | 0x08 | 0x20 is 0x2A.
    QTest::mouseClick(child<QToolButton>("dayControl.Fri"), Qt::LeftButton);
    child<QCheckBox>("shutdownAfterButton")->click();
    child<QPushButton>("okButton")->click();
    ASSERT_EQ(responses, std::vector<int> { 1 });
    // Refers into the results vector, so it holds only until the next answer is appended.
    const Dictionary& result = results.back();
    EXPECT_EQ(*find(result, kScheduleNameKey), Value("Weekly"));
    // 02:00 is 120 minutes and 03:30 is 210.
    EXPECT_EQ(find(result, kScheduleStartTimeKey)->uint64Value(), 120u);
    EXPECT_EQ(find(result, kScheduleEndTimeKey)->uint64Value(), 210u);
    EXPECT_EQ(find(result, kScheduleDayOfWeekKey)->uint64Value(), 0x02u | 0x08u | 0x20u);
    EXPECT_TRUE(find(result, kScheduleShutdownAfterKey)->boolValue());
    EXPECT_FALSE(editor()->isVisible());

    // The same window again, made once: once only keeps one day; a blank name keeps it open.
    QDialog* first = editor();
    run(record());
    EXPECT_EQ(editor(), first);
    // Monday and Wednesday are both set at this point; switching to once only keeps Monday and
    // drops Wednesday.
    child<QRadioButton>("onceOnlyRadioButton")->click();
    EXPECT_TRUE(child<QToolButton>("dayControl.Mon")->isChecked());
    EXPECT_FALSE(child<QToolButton>("dayControl.Wed")->isChecked());
    child<QLineEdit>("nameField")->clear();
    child<QPushButton>("okButton")->click();
    // Still only the answer from the first run: a refused OK must not reach the callback.
    EXPECT_EQ(responses.size(), 1u);
    EXPECT_TRUE(editor()->isVisible());
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitFor([&] {
        // Searching from the editor also checks that the alert belongs to that window.
        alert = editor()->findChild<QMessageBox*>("alert");
        return alert && alert->isVisible();
    }));
    EXPECT_EQ(alert->text(), "The schedule name is blank.");
    // Dismisses the alert whether or not it uses the standard OK button, before the editor itself
    // is cancelled.
    alert->button(QMessageBox::Ok) ? alert->button(QMessageBox::Ok)->click() : alert->buttons().first()->click();
    child<QPushButton>("cancelButton")->click();
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // argument at the comma inside the braces.
    ASSERT_EQ(responses, (std::vector<int> { 1, 0 }));
}

} // namespace
} // namespace qsx::app

// Widgets need a QApplication before the first one is built, so the tests start through the
// offscreen runner, with the main queue served by Qt.
int main(int argc, char** argv) { return qsx::app::test::runOffscreenTests(argc, argv, qsx::app::test::MainQueue::Qt); }
