// The passwords page and its sheet on the offscreen platform: what a person sees and clicks, with a
// scripted quiescord behind the page.
#include "apfs/admin-app/tests/PageViewFixture.h"

#include "apfs/admin-app/core/LoggedInPassword.h"
#include "apfs/admin-app/tests/OffscreenMain.h"
#include "apfs/admin-app/views/PasswordAddEditSheet.h"
#include "apfs/admin-app/views/PasswordsView.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/dispatch-qt/QtDriver.h"
#include "platform/testing/FakeXpcService.h"
#include "platform/testing/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

using namespace daemonproto;

using test::waitFor;

// Each description also yields the identifier, so "home" gets "U-home" and rows with different
// descriptions get different identifiers. The order of the input is kept, which lets a test hand
// over an unsorted list.
Array rowsNamed(const std::vector<std::string>& descriptions)
{
    Array rows;
    for (const auto& d : descriptions)
        rows.push_back(Dictionary { { "Description", d }, { "UUID", "U-" + d } });
    return rows;
}

class PasswordsViewTest : public testing::PageViewFixture<PasswordsView> {
protected:
    void showPage(const std::vector<std::string>& rows)
    {
        // The list reply is scripted before the view exists, so the page's first request already
        // finds its answer.
        quiescord->reply<GetPasswordsMethod>(OptArray(rowsNamed(rows)), true, Err {});
        view = std::make_unique<PasswordsView>(context, nullptr);
        view->resize(520, 420);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        view->viewWillAppear();
        table = view->findChild<QTableView*>("tableView");
        ASSERT_TRUE(table);
        // The reply arrives asynchronously, so the helper returns after the model holds as many
        // rows as were scripted. Tests can then read the table at once.
        ASSERT_TRUE(waitFor([&] { return table->model()->rowCount() == static_cast<int>(rows.size()); }));
    }

    QStringList shownRows() const { return column(0); }

    // A missing child is recorded as a failure but does not stop the test, and the caller gets
    // null. That is why the tests assert on the toggle and on the sheet's fields before using
    // them.
    template <typename T>
    T* child(QWidget* in, const char* name)
    {
        T* found = in->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }

    // Looks among all descendants of the view by object name, so a sheet counts whether it is
    // visible or not, until it is deleted.
    QList<PasswordAddEditSheet*> openSheets() const { return view->findChildren<PasswordAddEditSheet*>("passwordAddEditSheet"); }

};

TEST_F(PasswordsViewTest, ThePageShowsTheSortedListAndTheSheetChecksBeforeAdding)
{
    showPage({ "office", "home" });
    EXPECT_EQ(shownRows(), QStringList({ "home", "office" }));
    auto* toggle = child<QAbstractButton>(view.get(), "enablePasswords");
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(toggle->isEnabled());
    for (const char* name : { "addPassword", "removePassword", "editPassword", "helpButton" })
        EXPECT_TRUE(child<QPushButton>(view.get(), name)->isEnabled()) << name;

    QTest::mouseClick(child<QPushButton>(view.get(), "addPassword"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return openSheets().size() == 1; }));
    // QPointer turns null when the sheet is deleted, so the later waits can ask about a sheet that
    // may already be gone.
    QPointer<PasswordAddEditSheet> sheet = openSheets().first();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // The page's window shows one sheet at a time.
    view->presenter().add();
    // The second request went straight to the presenter, so the limit is shown to hold without
    // relying on the button being blocked.
    EXPECT_EQ(openSheets().size(), 1);

    auto* description = child<QLineEdit>(sheet, "descriptionField");
    auto* password = child<QLineEdit>(sheet, "passwordField");
    auto* verify = child<QLineEdit>(sheet, "verifyField");
    auto* error = child<QLabel>(sheet, "errorMessage");
    auto* invalidName = child<QWidget>(sheet, "invalidNameView");
    auto* invalidPassword = child<QWidget>(sheet, "invalidPasswordView");
    QPushButton* addButton = child<QPushButton>(sheet, "defaultButton");
    ASSERT_TRUE(description && password && verify && error && invalidName && invalidPassword && addButton);
    EXPECT_EQ(addButton->text(), "Add");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(verify->echoMode(), QLineEdit::Password);
    EXPECT_EQ(child<QLabel>(sheet, "messageText")->text(), "Enter the new Quiescor description and password.");

    // nameMark tells which of the two marks must show: true for the one at the description, false
    // for the one at the passwords. The loop checks that the other is hidden.
    struct Step {
        const char* description;
        const char* password;
        const char* verify;
        const char* message;
        bool nameMark;
    };
    // The order shows which check wins. All fields empty reports the description first, and "home"
    // is refused although its passwords match. "Home" differs from the existing row in case alone
    // and passes, and "pw" against "pW" shows that passwords are compared case-sensitively.
    const Step steps[] = {
        { "", "", "", "Description cannot be empty", true },
        { "home", "pw", "pw", "Description must be unique", true },
        { "Home", "", "", "Password cannot be empty", false },
        { "Home", "pw", "pW", "Passwords do not match", false },
    };
    // The beep counter is cumulative, so the expected value grows with the steps: 1 after the
    // first refused click, 4 after the last.
    int beeps = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.message);
        description->setText(QString::fromUtf8(step.description));
        password->setText(QString::fromUtf8(step.password));
        verify->setText(QString::fromUtf8(step.verify));
        QTest::mouseClick(addButton, Qt::LeftButton);
        EXPECT_EQ(system.beeps, ++beeps);
        EXPECT_EQ(error->text(), step.message);
        EXPECT_EQ(invalidName->isVisible(), step.nameMark);
        EXPECT_EQ(invalidPassword->isVisible(), !step.nameMark);
        EXPECT_TRUE(sheet->isVisible());
    }
    // Typing in any field takes the warning away.
    QTest::keyClicks(verify, "x");
    EXPECT_EQ(error->text(), "");
    EXPECT_FALSE(invalidPassword->isVisible());

    quiescord->reply<AddPasswordPasswordMethod>(Err {});
    // Description "Home" and password "pw" are left over from the last step, so correcting this
    // field makes the whole form valid.
    verify->setText("pw");
    QTest::mouseClick(addButton, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return sheet.isNull() || !sheet->isVisible(); }));
    // The scripted list holds two rows, so the third comes from the successful add and not from
    // that reply.
    ASSERT_TRUE(waitFor([&] { return table->model()->rowCount() == 3; }));
    EXPECT_EQ(shownRows(), QStringList({ "Home", "home", "office" }));
    ASSERT_TRUE(quiescord->waitForCalls(2));
    // Call 0 is the list request made by showPage, which puts the add at index 1.
    EXPECT_EQ(quiescord->calls().at(1).selector, AddPasswordPasswordMethod::selector);
    EXPECT_EQ(prompter.count(), 0u);
}

TEST_F(PasswordsViewTest, ADoubleClickOpensTheEditSheetAndEscapeSendsNothing)
{
    showPage({ "home", "lab" });
    // Row 1 is "lab" in the sorted list. visualRect gives viewport coordinates, so the clicks must
    // go to the viewport and not to the table itself.
    const QRect cell = table->visualRect(table->model()->index(1, 0));
    // As a person double-clicks: a press, then the double click.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    ASSERT_TRUE(waitFor([&] { return openSheets().size() == 1; }));
    QPointer<PasswordAddEditSheet> sheet = openSheets().first();
    EXPECT_EQ(child<QLineEdit>(sheet, "descriptionField")->text(), "lab");
    EXPECT_EQ(child<QPushButton>(sheet, "defaultButton")->text(), "Edit");
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return sheet.isNull() || !sheet->isVisible(); }));
    // Closed: another sheet may open now.
    view->presenter().edit();
    // Comparing with the old pointer keeps the closed sheet from passing for the new one. If it
    // has been deleted, data() is null and any open sheet differs from it.
    ASSERT_TRUE(waitFor([&] { return openSheets().size() == 1 && openSheets().first() != sheet.data(); }));
    // Pending events run first, so a request queued by closing the sheet would be counted. The one
    // expected call is the list request.
    QTest::qWait(0);
    EXPECT_EQ(quiescord->calls().size(), 1u);
}

} // namespace
} // namespace qsx::app

// Widgets need an application object before they are created, so the program has its own main and
// selects the Qt main queue.
int main(int argc, char** argv) { return qsx::app::test::runOffscreenTests(argc, argv, qsx::app::test::MainQueue::Qt); }
