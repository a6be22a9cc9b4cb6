// The script deletion sheet on the offscreen platform: scripts in use are marked and stay out of any
// selection, and Delete hands only the selectable rows on to the confirmation.
#include "FakeServices.h"

#include "apfs/admin-app/core/DeleteScriptPresenter.h"
#include "apfs/admin-app/tests/OffscreenMain.h"
#include "apfs/admin-app/views/DeleteScriptSheet.h"

#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

using test::waitFor;

// Builds the script list the presenter is given: one dictionary per name, holding nothing but
// kScriptNameKey, in the order passed in.
Array scripts(std::initializer_list<const char*> names)
{
    Array out;
    for (const char* n : names)
        out.push_back(Dictionary { { kScriptNameKey, Value(n) } });
    return out;
}

TEST(DeleteScriptSheetViewTest, ScriptsInUseAreMarkedAndNeverSelected)
{
    QWidget editorWindow;
    editorWindow.resize(500, 400);
    editorWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editorWindow));
    testing::FakePrompter prompter;
    // The first list names the scripts in use, here only b.sh. The second is passed out of order
    // on purpose: the rows are expected as a.sh, b.sh, c.sh, which puts the script in use at row
    // 1.
    auto presenter = DeleteScriptPresenter::create({ "b.sh" }, scripts({ "c.sh", "b.sh", "a.sh" }), prompter, nullptr, nullptr);
    // The QPointer turns null if the sheet is deleted when it closes, so the wait after the click
    // can test isNull() before it touches the sheet.
    QPointer<DeleteScriptSheet> sheet = new DeleteScriptSheet(presenter, &editorWindow);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.data()));
    EXPECT_EQ(sheet->objectName(), "deleteScriptSheet");
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);

    auto* table = sheet->findChild<QTableView*>("scriptsTableView");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->model()->rowCount(), 3);
    const QStringList names = { "a.sh", "b.sh", "c.sh" };
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(table->model()->index(row, 0).data().toString(), names[row]);
        EXPECT_EQ(table->model()->index(row, 1).data().toString(), row == 1 ? "(in use)" : "");
    }
    EXPECT_FALSE(table->selectionModel()->hasSelection());

    // Asks for all three rows at once. Row 1 is in use and must drop out, leaving 0 and 2.
    table->selectAll();
    QList<int> selected;
    for (const QModelIndex& index : table->selectionModel()->selectedRows())
        selected << index.row();
    // selectedRows() promises no order, so the rows are sorted before they are compared with a
    // fixed list.
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, (QList<int> { 0, 2 }));

    sheet->findChild<QPushButton*>("deleteScriptButton")->click();
    ASSERT_TRUE(waitFor([&] { return sheet.isNull() || !sheet->isVisible(); }));
    // The confirmation comes onto the editor window; the sheet's own part ends there.
    ASSERT_EQ(prompter.count(), 1u);
    EXPECT_EQ(prompter.last()->alert.message, "Do you want to delete the selected script?");
    // Answering runs the completion the prompter kept, and fails the test if the alert has no
    // button titled "Cancel".
    ASSERT_TRUE(prompter.chooseButton("Cancel"));
}

} // namespace
} // namespace qsx::app

int main(int argc, char** argv) { return qsx::app::test::runOffscreenTests(argc, argv, qsx::app::test::MainQueue::Qt); }
