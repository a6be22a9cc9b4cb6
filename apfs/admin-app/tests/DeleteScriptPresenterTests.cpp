// The script deletion sheet, opened from the schedule editor: scripts in use cannot be picked, and only
// a confirmed Delete with the scheduling right sends the picked names, all in one request.
#include "apfs/admin-app/core/DeleteScriptPresenter.h"
#include "apfs/admin-app/core/ScheduleEditorPresenter.h"
#include "apfs/admin-app/tests/FakeServices.h"
#include "apfs/admin-app/tests/ScheduleRecords.h"

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

using namespace daemonproto;
using testing::scriptRecords;
using testing::AppFixture;

// A null script leaves the key out altogether, which is how a schedule without a script is made.
// The UUID comes from the name: "Night" gets "Night-uuid".
Dictionary schedule(const std::string& name, const char* script)
{
    Dictionary d { { kScheduleNameKey, Value(name) }, { kScheduleUUIDKey, Value(name + "-uuid") } };
    if (script)
        d[kScheduleScriptNameKey] = Value(script);
    return d;
}

class DeleteScriptPresenterTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        defineRight(kSchedulingRightName);
    }
    void TearDown() override
    {
        // Both presenters work with the fixture's prompter and system, so they are released before
        // the base class is torn down.
        sheet.reset();
        editor.reset();
        AppFixture::TearDown();
    }

    // An editor on a schedule that runs "b.sh", beside a listed schedule that runs "d.sh", whose
    // pop-up has read `listed` and which has opened the deletion sheet.
    void openSheet(const Array& listed)
    {
        quiescord->reply<GetScriptsMethod>(OptArray(listed), Err {});
        editor = ScheduleEditorPresenter::create(prompter, &system);
        // The editor hands over the new sheet through this callback, which is how the test gets
        // hold of it.
        editor->setDeleteSheetOpener([this](std::shared_ptr<DeleteScriptPresenter> opened) { sheet = std::move(opened); });
        ScheduleEditRequest request;
        request.schedule = schedule("Night", "b.sh");
        // With the edited schedule on b.sh and "Other" on d.sh, those two scripts are in use in
        // every test here; "Plain" adds none.
        request.schedules = Array { Value(schedule("Other", "d.sh")), Value(schedule("Plain", nullptr)) };
        request.scriptAuthorization = std::make_shared<SFAuthorization>();
        editor->setRequest(request);
        editor->fill();
        // Waits for the daemon's list to arrive, since the menu has no more than one item until
        // then.
        ASSERT_TRUE(runUntil([&] { return editor->scriptMenu().items().size() > 1; }));
        // The last item is hidden; "Delete script…" comes before it.
        const auto& items = editor->scriptMenu().items();
        // The item is found by its tag because its position depends on how many scripts were
        // listed.
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].tag == kScriptMenuDeleteTag) {
                editor->menuWasClicked(i);
                break;
            }
        }
        // Checked without a wait: the click has to open the sheet before it returns.
        ASSERT_TRUE(sheet);
    }

    // Counts by selector because the daemon also records the reads that fill the menu.
    std::size_t deleteCalls() const
    {
        std::size_t n = 0;
        for (const auto& call : quiescord->calls())
            n += call.selector == DeleteScriptsAuthorizationMethod::selector ? 1 : 0;
        return n;
    }

    std::shared_ptr<ScheduleEditorPresenter> editor;
    std::shared_ptr<DeleteScriptPresenter> sheet;
};

TEST_F(DeleteScriptPresenterTest, ScriptsInUseAreMarkedAndCannotBeSelected)
{
    // The names arrive in reverse order and the sheet sorts them, so rows 1 and 3 are b.sh and
    // d.sh, the two in use.
    openSheet(scriptRecords({ "d.sh", "c.sh", "b.sh", "a.sh" }));
    EXPECT_EQ(sheet->names(), (std::vector<std::string> { "a.sh", "b.sh", "c.sh", "d.sh" }));
    const bool inUse[] = { false, true, false, true };
    for (std::size_t row = 0; row < 4; ++row) {
        EXPECT_EQ(sheet->isInUse(row), inUse[row]) << row;
        EXPECT_EQ(sheet->shouldSelectRow(static_cast<long>(row)), !inUse[row]) << row;
    }
    // With four rows the valid indexes are 0 to 3; one below and one above are both turned down.
    EXPECT_FALSE(sheet->shouldSelectRow(-1));
    EXPECT_FALSE(sheet->shouldSelectRow(4));
}

TEST_F(DeleteScriptPresenterTest, NothingIsAskedOrSentWithoutADeletableSelection)
{
    struct Case {
        const char* what;
        int response;
        std::vector<std::size_t> rows;
    };
    // Response 1 is Delete and 0 is Cancel. The Cancel case picks rows 0 and 2, a.sh and c.sh,
    // which could be deleted, so only the response holds it back.
    const Case cases[] = {
        { "Delete with nothing selected", 1, {} },
        { "Delete with only scripts in use", 1, { 1, 3 } },
        { "Cancel", 0, { 0, 2 } },
    };
    openSheet(scriptRecords({ "a.sh", "b.sh", "c.sh", "d.sh" }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One sheet is ended three times, and the counts stay at zero from start to finish, so no
        // baseline is needed.
        sheet->sheetEnded(c.response, c.rows);
        ASSERT_TRUE(drain());
        EXPECT_EQ(prompter.count(), 0u);
        EXPECT_EQ(agent->requestCount(), 0u);
        EXPECT_EQ(deleteCalls(), 0u);
    }
}

TEST_F(DeleteScriptPresenterTest, EveryScriptInUseLeavesNothingToSelect)
{
    openSheet(scriptRecords({ "b.sh", "d.sh" }));
    EXPECT_FALSE(sheet->shouldSelectRow(0));
    EXPECT_FALSE(sheet->shouldSelectRow(1));
    // Passes the rows in use although they cannot be selected, to show that sheetEnded() filters
    // them again and does not rely on shouldSelectRow().
    sheet->sheetEnded(1, { 0, 1 });
    ASSERT_TRUE(drain());
    EXPECT_EQ(prompter.count(), 0u);
    EXPECT_EQ(deleteCalls(), 0u);
}

TEST_F(DeleteScriptPresenterTest, CancelInTheConfirmationSendsNothingAndKeepsTheMenu)
{
    openSheet(scriptRecords({ "a.sh", "b.sh" }));
    // Taken as a copy, so that the comparison at the end is with the menu as it was before the
    // sheet ended.
    const auto menu = editor->scriptMenu().items();
    sheet->sheetEnded(1, { 0 });
    ASSERT_EQ(prompter.count(), 1u);
    const auto& alert = prompter.last()->alert;
    EXPECT_EQ(alert.message, "Do you want to delete the selected script?");
    EXPECT_EQ(alert.informativeText, "You cannot undo this action.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string> { "Delete", "Cancel" }));
    EXPECT_EQ(alert.defaultButton, 0u);
    EXPECT_EQ(prompter.last()->modality, Modality::Sheet);
    ASSERT_TRUE(prompter.chooseButton("Cancel"));
    ASSERT_TRUE(drain());
    // The right is asked for only after the confirmation, so Cancel must leave the agent untouched
    // as well.
    EXPECT_EQ(agent->requestCount(), 0u);
    EXPECT_EQ(deleteCalls(), 0u);
    EXPECT_EQ(editor->scriptMenu().items(), menu);
}

TEST_F(DeleteScriptPresenterTest, DeleteSendsThePickedNamesInListOrderInOneRequestAndRebuildsTheMenu)
{
    openSheet(scriptRecords({ "a.sh", "b.sh", "c.sh", "d.sh", "e.sh" }));
    quiescord->reply<DeleteScriptsAuthorizationMethod>(Err {});
    // Opening the sheet has already made calls, so this count is the index of the first new one:
    // the delete is expected there and the new read of the scripts right after it.
    const std::size_t readsBefore = quiescord->calls().size();
    // Picked as 4, 0, 2 but sent in list order, as a.sh, c.sh, e.sh.
    sheet->sheetEnded(1, { 4, 0, 2 });
    ASSERT_TRUE(prompter.chooseButton("Delete"));
    ASSERT_TRUE(runUntil([&] { return quiescord->calls().size() >= readsBefore + 2; }));

    const auto calls = quiescord->calls();
    const auto& call = calls[readsBefore];
    ASSERT_EQ(call.selector, DeleteScriptsAuthorizationMethod::selector);
    ASSERT_EQ(call.args.size(), 2u);
    EXPECT_EQ(call.args[0], Value(Array { Value("a.sh"), Value("c.sh"), Value("e.sh") }));
    ASSERT_TRUE(call.args[1].data());
    // The second argument is the authorization form, of the same fixed length that the credential
    // tests check.
    EXPECT_EQ(call.args[1].data()->size(), 32u);
    ASSERT_EQ(agent->requestCount(), 1u);
    EXPECT_EQ(agent->requests()[0].right, kSchedulingRightName);
    EXPECT_EQ(agent->requests()[0].prompt, "__APPNAME__ is trying to delete one or more script files.");
    // Then the pop-up is read again, keeping the schedule's script.
    EXPECT_EQ(calls[readsBefore + 1].selector, GetScriptsMethod::selector);
    // A recorded call does not mean that its reply has reached the menu, so the rebuilt menu is
    // waited for separately.
    ASSERT_TRUE(runUntil([&] { return editor->scriptMenu().items()[0].title == "b.sh"; }));
    EXPECT_EQ(deleteCalls(), 1u);
}

TEST_F(DeleteScriptPresenterTest, ACancelledRightIsSilentAndARefusalIsPresented)
{
    openSheet(scriptRecords({ "a.sh", "b.sh" }));
    agent->script(authorization::AgentAnswer::cancel());
    sheet->sheetEnded(1, { 0 });
    ASSERT_TRUE(prompter.chooseButton("Delete"));
    ASSERT_TRUE(drain());
    // The one prompt is the confirmation itself; the cancelled right adds none.
    EXPECT_EQ(prompter.count(), 1u);
    EXPECT_EQ(deleteCalls(), 0u);

    quiescord->reply<DeleteScriptsAuthorizationMethod>(Err(ErrorObject { kQSXPreferenceErrorDomain, 3111, {} }));
    sheet->sheetEnded(1, { 0 });
    ASSERT_TRUE(prompter.chooseButton("Delete"));
    // Three prompts in all: the first confirmation, the second confirmation and then the daemon's
    // error.
    ASSERT_TRUE(runUntil([&] { return prompter.count() == 3; }));
    EXPECT_EQ(prompter.last()->kind, testing::RecordedPrompt::Kind::Error);
    EXPECT_EQ(prompter.last()->error.code, 3111);
    // An error that the daemon itself replied with is presented, but it is not logged as a proxy
    // error.
    EXPECT_FALSE(logged(LogLevel::Error, "Delete Scripts proxy error"));
}

} // namespace
} // namespace qsx::app
