// The schedule editor's logic: a new schedule's defaults, the day choice, the checks before it
// closes, the script menu over the Scripts folder (states, the missing script, the choice on top),
// adding and deleting scripts through the daemon, and the byte limits of the record's texts.
#include "FakeServices.h"
#include "ScheduleFakes.h"

#include "hfsplus/legacy-admin-app/core/ScheduleEditor.h"

using namespace qsx;
using namespace qsx::control;
using namespace qsx::control::test;

namespace {

// Gives every test its own editor wired to recording fakes, plus helpers that look up menu items
// by title, so the tests do not depend on fixed menu positions.
struct EditorFixture : ::testing::Test {
    EditorFixture() { useAppBundle(); }
    std::vector<std::string> titles() const
    {
        std::vector<std::string> out;
        for (const ScriptMenuItem& item : editor.menu())
            if (!item.separator() && !item.hidden)
                out.push_back(item.title);
        return out;
    }
    // The search includes the top item and returns the first visible match. The pointer refers
    // into the editor's menu, so use it at once and do not keep it across a call that may rebuild
    // the menu.
    const ScriptMenuItem* item(const std::string& title) const
    {
        for (const ScriptMenuItem& i : editor.menu())
            if (i.title == title && !i.hidden)
                return &i;
        return nullptr;
    }
    // Starts at 1 because item 0 shows the current choice and may carry the same title as the
    // entry below it. Hidden items are counted, since choose takes a position in the full menu.
    std::size_t indexOf(const std::string& title) const
    {
        for (std::size_t i = 1; i < editor.menu().size(); ++i)
            if (editor.menu()[i].title == title)
                return i;
        // ASSERT macros need a function returning void, so the failure is recorded here and 0 is
        // returned; the test carries on with the top item.
        ADD_FAILURE() << "no menu item " << title;
        return 0;
    }

    RecordingPrompter prompter;
    FakeScriptServices scripts;
    FakeScriptPanels panels;
    // Declared after the three fakes because members are built in declaration order and destroyed
    // in reverse: the fakes exist before the editor gets them and outlive it.
    ScheduleEditor editor { prompter, scripts, panels };
};

Dictionary withScript(Dictionary entry, const std::string& script)
{
    // The entry is a by-value copy, so the caller's dictionary is unchanged. Name and switch are
    // set together to make an entry that really uses the script.
    entry["_scriptName"] = script;
    entry["_runScript"] = true;
    return entry;
}

} // namespace

TEST_F(EditorFixture, ANewScheduleTakesTheFirstFreeNameAndTheDefaults)
{
    // "Schedule 1" is free here, yet 6 is expected, so the numbering does not begin at 1. Starting
    // from the list size plus one fits: three entries give 4, then 4 and 5 are taken, and 6 is
    // left.
    const Array list { scheduleEntry("Morning", 60, 120, 0x02, true, 1),
        scheduleEntry("Schedule 4", 300, 400, 0x02, true, 2), scheduleEntry("Schedule 5", 500, 600, 0x02, true, 3) };
    editor.open(nullptr, list);
    EXPECT_EQ(*find(editor.current(), "_scheduleName")->string(), "Schedule 6");
    // Times are minutes since midnight: 720 is 12:00 and 780 is 13:00. The default day mask 0x02
    // is Monday.
    EXPECT_EQ(find(editor.current(), "_startTime")->uint64Value(), 720u);
    EXPECT_EQ(find(editor.current(), "_endTime")->uint64Value(), 780u);
    EXPECT_EQ(editor.dayMask(), 0x02u);
    EXPECT_FALSE(editor.singleDay());
    EXPECT_EQ(editor.menu().front().tag, kScriptPlaceholder);
    EXPECT_TRUE(Uuid::parse(*find(editor.current(), "uuid")->string()));
}

TEST_F(EditorFixture, OnceOnlyKeepsOneDayAndGivesMondayWhenNoneIsSelected)
{
    editor.open(nullptr, {});
    // Removes the default Monday, so the mask is 0 and once-only has to supply a day itself.
    editor.setDay(0x02, false);
    ASSERT_EQ(editor.dayMask(), 0u);
    editor.setOnceOnly(true);
    EXPECT_EQ(editor.dayMask(), 0x02u);
    editor.setDay(0x20, true);
    EXPECT_EQ(editor.dayMask(), 0x20u) << "one day at a time";
    editor.setOnceOnly(false);
    // With once-only off, days add up again: 0x20 | 0x04 = 0x24.
    editor.setDay(0x04, true);
    EXPECT_EQ(editor.dayMask(), 0x24u);
}

// Each check in its order; the first that fails keeps the editor open with its message.
TEST_F(EditorFixture, TheChecksRefuseWithTheFirstFailingMessage)
{
    // Shares Monday with the default 720 to 780 schedule and ends at 600. A start at 605 leaves a
    // gap of 5 minutes and conflicts; 610 leaves 10 and is accepted. The same minimum applies to
    // the length: 720 to 729 is 9 minutes and is refused.
    const Array list { scheduleEntry("Busy", 540, 600, 0x02, true, 1) };
    struct Case {
        const char* label;
        std::function<void(ScheduleEditor&)> change;
        const char* message; // nullptr: accepted
    } cases[] = {
        { "defaults", [](ScheduleEditor&) {}, nullptr },
        { "blank name", [](ScheduleEditor& e) { e.setName(""); }, "The schedule name is blank." },
        { "taken name", [](ScheduleEditor& e) { e.setName("Busy"); }, "\"Busy\" already exists." },
        { "no day", [](ScheduleEditor& e) { e.setDay(0x02, false); }, "Schedule day is not specified." },
        { "nine minutes", [](ScheduleEditor& e) { e.current()["_endTime"] = 729; },
            "The duration of the schedule is less than 10 minutes." },
        { "run script without one", [](ScheduleEditor& e) { e.current()["_runScript"] = true; },
            "No script selected." },
        { "warning 4",
            [](ScheduleEditor& e) {
                // The minutes are checked together with the warning switch, so both are set. The
                // accepted range is 5 to 999 inclusive; the four warning cases sit on either side
                // of its two ends.
                e.current()["_warnUser"] = true;
                e.current()["_warningMinutes"] = 4;
            },
            "The warning time is invalid." },
        { "warning 5",
            [](ScheduleEditor& e) {
                e.current()["_warnUser"] = true;
                e.current()["_warningMinutes"] = 5;
            },
            nullptr },
        { "warning 999",
            [](ScheduleEditor& e) {
                e.current()["_warnUser"] = true;
                e.current()["_warningMinutes"] = 999;
            },
            nullptr },
        { "warning 1000",
            [](ScheduleEditor& e) {
                e.current()["_warnUser"] = true;
                e.current()["_warningMinutes"] = 1000;
            },
            "The warning time is invalid." },
        { "five minutes after another", [](ScheduleEditor& e) { e.current()["_startTime"] = 605; },
            "Schedule conflicts." },
        { "ten minutes after another", [](ScheduleEditor& e) { e.current()["_startTime"] = 610; }, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Opening again restores the defaults, so each change is judged alone and the previous
        // case leaves nothing behind.
        editor.open(nullptr, list);
        c.change(editor);
        // The prompter's history grows over the whole loop, so the test compares with the size
        // before ok() to see whether this case added a message.
        const std::size_t before = prompter.all.size();
        EXPECT_EQ(editor.ok(), c.message == nullptr);
        if (c.message) {
            ASSERT_EQ(prompter.all.size(), before + 1);
            EXPECT_EQ(prompter.all.back().message, c.message);
            // Closes the alert so that it is not still open when the next case runs.
            prompter.answer("OK");
        } else {
            EXPECT_EQ(prompter.all.size(), before);
        }
    }
}

TEST_F(EditorFixture, AnEmptyMessageIsStoredAsTheDefaultWithItsPlaceholder)
{
    editor.open(nullptr, {});
    // The field may be left empty; the default text comes in when the schedule is handed out by
    // updatedScheduleInfo. Its %d must survive unformatted, as a place for the minutes.
    editor.setMessage("");
    EXPECT_EQ(*find(editor.updatedScheduleInfo(), "_message")->string(),
        "The computer will go into maintenance mode in %d minute(s).");
}

// The record holds 31 bytes of name and 255 of message: the fields count bytes, not UTF-16 units,
// and cut between characters.
TEST_F(EditorFixture, NameAndMessageHoldWhatTheRecordHoldsInBytes)
{
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const std::string e = "\xC3\xA9"; // é: 2 bytes, 1 UTF-16 unit
    // The cases sit at the limits. Fifteen é and an a make 31 bytes and fit; sixteen é make 32,
    // and the cut falls back to 30 because byte 31 would split a character. For the message, 128 é
    // make 256 bytes and are cut to 254, while 85 three-byte characters fill 255 exactly.
    struct Case {
        std::string text;
        std::size_t bytes;
        bool fits;
        std::string cut;
    } cases[] = {
        { repeat("a", 31), kScheduleNameBytes, true, repeat("a", 31) },
        { repeat("a", 32), kScheduleNameBytes, false, repeat("a", 31) },
        { repeat(e, 15) + "a", kScheduleNameBytes, true, repeat(e, 15) + "a" },
        { repeat(e, 16), kScheduleNameBytes, false, repeat(e, 15) }, // 16 units: a UTF-16 count lets it through
        { "a" + repeat(e, 16), kScheduleNameBytes, false, "a" + repeat(e, 15) },
        { repeat(e, 128), kScheduleMessageBytes, false, repeat(e, 127) },
        { repeat("\xE2\x82\xAC", 85), kScheduleMessageBytes, true, repeat("\xE2\x82\xAC", 85) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The two functions are checked separately but must agree: text that fits comes back from
        // the cut unchanged.
        EXPECT_EQ(fitsScheduleField(c.text, c.bytes), c.fits);
        EXPECT_EQ(cutScheduleField(c.text, c.bytes), c.cut);
    }
    editor.open(nullptr, {});
    // The setter cuts by itself: 32 bytes go in and 30 are kept, without a message to the user.
    editor.setName(repeat(e, 16));
    EXPECT_EQ(*find(editor.current(), "_scheduleName")->string(), repeat(e, 15));
    // The leading x shifts the characters to odd offsets: 1 + 256 = 257 bytes are cut to 1 + 127 *
    // 2 = 255, so the field is completely filled.
    editor.setMessage("x" + repeat(e, 128));
    EXPECT_EQ(find(editor.current(), "_message")->string()->size(), 255u);

    // A stored name longer than the record is shown as the record holds it.
    Dictionary stored = scheduleEntry(repeat(e, 20), 60, 120);
    // The stored name has 20 * 2 = 40 bytes, so opening an existing schedule must cut as the
    // setter does.
    editor.open(&stored, { stored });
    EXPECT_EQ(*find(editor.current(), "_scheduleName")->string(), repeat(e, 15));
}

TEST_F(EditorFixture, TheMenuListsScriptsWithTheirStates)
{
    // The flag decides the state: true gives a plain, selectable title, false the permission
    // suffix and a disabled item. gone.sh is known only from the schedule's entry, so it counts as
    // missing.
    scripts.files = { { "tidy.sh", true }, { "loose.sh", false } };
    editor.open(nullptr, { withScript(scheduleEntry("Old", 60, 120, 0x02, true, 1), "gone.sh") });
    // The scripts are expected in name order, with the missing one sorted among them, although the
    // folder lists tidy.sh first. Separators are left out by titles().
    EXPECT_EQ(titles(),
        (std::vector<std::string> { "No script selected", "gone.sh (file not found)", "loose.sh (incorrect permission)",
            "tidy.sh", "Add script…", "Delete script…" }));
    EXPECT_FALSE(item("loose.sh (incorrect permission)")->enabled);
    EXPECT_FALSE(item("gone.sh (file not found)")->enabled);
    EXPECT_TRUE(item("tidy.sh")->enabled);
    EXPECT_TRUE(item("Add script…")->enabled);

    scripts.isFrozen = true;
    // The frozen state changed after the editor was opened, so the menu has to pick it up when it
    // is about to be shown.
    editor.menuWillOpen();
    EXPECT_FALSE(item("Add script…")->enabled);
    EXPECT_FALSE(item("Delete script…")->enabled);
    EXPECT_EQ(item("Add script…")->tooltip, "The computer must be Thawed before you can add scripts.");

    // indexOf passes over the top item, so this picks the entry in the list; the choice must then
    // show up as item 0.
    editor.choose(indexOf("tidy.sh"));
    EXPECT_EQ(editor.menu().front().title, "tidy.sh");
    EXPECT_EQ(item("tidy.sh"), &editor.menu().front()) << "the choice is on top only";
    EXPECT_EQ(editor.chosenScript(), "tidy.sh");
}

// A schedule whose script file was removed: it opens with the missing name chosen; confirming keeps the
// file name, not the title with its suffix; choosing another hides the missing one.
TEST_F(EditorFixture, AMissingScriptKeepsItsNameAndDisappearsOnceReplaced)
{
    scripts.files = { { "tidy.sh", true } };
    const Dictionary stored = withScript(scheduleEntry("Nightly", 60, 120, 0x02, true, 1), "gone.sh");
    editor.open(&stored, { stored });
    EXPECT_EQ(editor.menu().front().title, "gone.sh (file not found)");
    // Stays false while the missing script is chosen and turns true once tidy.sh, which exists,
    // has replaced it.
    EXPECT_FALSE(editor.scriptSelectionEnabled());
    // The visible title has the suffix "(file not found)", so the stored name must not be taken
    // from the title; otherwise saving would write the suffix into the schedule.
    EXPECT_EQ(*find(editor.updatedScheduleInfo(), "_scriptName")->string(), "gone.sh");

    // Nightly is the sole user of gone.sh in this list, so once it chooses another script no
    // schedule needs the missing entry.
    editor.choose(indexOf("tidy.sh"));
    editor.menuWillOpen();
    EXPECT_EQ(editor.menu().front().title, "tidy.sh");
    // item() ignores hidden entries, so this holds whether the editor hides the entry or removes
    // it.
    EXPECT_EQ(item("gone.sh (file not found)"), nullptr);
    EXPECT_EQ(*find(editor.updatedScheduleInfo(), "_scriptName")->string(), "tidy.sh");
    EXPECT_TRUE(editor.scriptSelectionEnabled());

    // Used by two schedules, it stays listed.
    const Array two { stored, withScript(scheduleEntry("Weekly", 300, 400, 0x04, true, 2), "gone.sh") };
    editor.open(&stored, two);
    editor.choose(indexOf("tidy.sh"));
    editor.menuWillOpen();
    // Weekly still names gone.sh, so the entry must remain visible even though the edited schedule
    // has let go of it.
    EXPECT_NE(item("gone.sh (file not found)"), nullptr);
}

TEST_F(EditorFixture, AddingAScriptAsksBeforeReplacingAndChoosesItWhenAdded)
{
    scripts.files = { { "tidy.sh", true } };
    // These are source paths that isFile accepts, separate from the Scripts folder in files.
    // new.sh exists but is not in the folder, tidy.sh is in both and raises the question, and
    // missing.sh is in neither and fails before the daemon is asked.
    scripts.existing = { "/Users/ada/tidy.sh", "/Users/ada/new.sh" };
    editor.open(nullptr, {});

    // A code of -1 means the daemon must not be called; other codes are what it answers. With code
    // 1, for example, the test expects one add call, then the alert, and no change of the choice.
    struct Case {
        const char* path;
        const char* replaceAnswer; // nullptr: no question
        int code;
        const char* alert; // after the answer; nullptr: none
        bool chosen;
    } cases[] = {
        { "/Users/ada/new.sh", nullptr, 0, nullptr, true },
        { "/Users/ada/new.sh", nullptr, 3, nullptr, false }, // not authorized: silent
        { "/Users/ada/new.sh", nullptr, 4, nullptr, false }, // cancelled: silent
        { "/Users/ada/new.sh", nullptr, 1, "There was a problem adding a script file.", false },
        { "/Users/ada/tidy.sh", "Cancel", -1, nullptr, false },
        { "/Users/ada/tidy.sh", "Replace", 0, nullptr, true },
        { "/Users/ada/missing.sh", nullptr, -1, "There was a problem adding a script file.", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.code));
        // Without this, a script chosen by an earlier case would still be chosen, and the cases
        // that expect no choice would fail.
        editor.setRunScript(true); // back to the placeholder
        panels.chosenFile = c.path;
        scripts.calls.clear();
        // The fake panel answers inside this call, so on return either the question is open, the
        // add task is waiting, or the alert is shown.
        editor.choose(indexOf("Add script…"));
        if (c.replaceAnswer) {
            ASSERT_TRUE(prompter.hasOpen());
            EXPECT_EQ(prompter.front().message, "\"tidy.sh\" already exists. Do you want to replace it?");
            prompter.answer(c.replaceAnswer);
        }
        if (c.code >= 0) {
            ASSERT_EQ(scripts.calls, (std::vector<std::string> { std::string("add ") + c.path }));
            // Runs the editor's callback, and with it the choice or the alert; until then the add
            // is merely requested.
            scripts.answer(c.code);
        } else {
            EXPECT_TRUE(scripts.calls.empty());
        }
        if (c.alert) {
            ASSERT_TRUE(prompter.hasOpen());
            EXPECT_EQ(prompter.front().message, c.alert);
            prompter.answer("OK");
        }
        EXPECT_FALSE(prompter.hasOpen());
        // Takes what follows the last slash: "/Users/ada/new.sh" gives "new.sh", the name the
        // script has in the menu.
        const std::string name = std::string(c.path).substr(std::string(c.path).rfind('/') + 1);
        // The fake does not put the added file into files, so the editor must choose it on the
        // strength of the answer alone. That also keeps new.sh free of the replace question in
        // later cases.
        EXPECT_EQ(editor.chosenScript() == name, c.chosen);
    }
}

TEST_F(EditorFixture, ScriptsInUseCannotBeDeleted)
{
    scripts.files = { { "used.sh", true } };
    editor.open(nullptr, { withScript(scheduleEntry("Uses", 60, 120, 0x02, true, 1), "used.sh") });
    editor.choose(indexOf("Delete script…"));
    // With nothing deletable the sheet is not even opened; the message takes its place.
    EXPECT_EQ(panels.sheets, 0);
    ASSERT_TRUE(prompter.hasOpen());
    EXPECT_EQ(prompter.front().message, "All scripts are in use by schedules. Scripts cannot be deleted.");
    prompter.answer("OK");

    // With a free one, the sheet lists both and notes the one in use; a name in use that reaches the
    // deletion anyway is refused there too.
    scripts.files = { { "used.sh", true }, { "free.sh", true }, { "other.sh", true } };
    editor.menuWillOpen();
    // The fake sheet returns used.sh although a schedule uses it, and places it in the middle to
    // show that the run goes on after a refusal.
    panels.toDelete = std::vector<std::string> { "free.sh", "used.sh", "other.sh" };
    editor.choose(indexOf("Delete script…"));
    EXPECT_EQ(panels.sheets, 1);
    EXPECT_TRUE(panels.sheetNote);
    ASSERT_TRUE(prompter.hasOpen());
    EXPECT_EQ(prompter.front().message, "Do you want to delete the selected script?");
    prompter.answer("Delete");
    // Deletions go one at a time: other.sh is requested only after free.sh has been answered.
    // used.sh is passed over without a call to the daemon.
    ASSERT_EQ(scripts.calls, (std::vector<std::string> { "delete free.sh" }));
    scripts.answer(0);
    ASSERT_EQ(scripts.calls, (std::vector<std::string> { "delete free.sh", "delete other.sh" }));
    scripts.answer(0);
    ASSERT_TRUE(prompter.hasOpen());
    // Both daemon answers were 0, so this alert comes from the refused used.sh alone.
    EXPECT_EQ(prompter.front().message, "There was a problem deleting script file(s).");
    prompter.answer("OK");
}

// Every failure of a run is remembered, not only the last; not authorized or cancelled stops the run
// at once, silently.
TEST_F(EditorFixture, DeletingScriptsRemembersEveryFailure)
{
    scripts.files = { { "a.sh", true }, { "b.sh", true }, { "c.sh", true } };
    // calls is the number of delete requests expected from three selected scripts. For { 0, 3 }
    // the second answer ends the run, so c.sh is never requested and there are 2 calls. For { 1, 4
    // } there are also 2, but the 1 still has to be reported.
    struct Case {
        std::vector<int> codes;
        std::size_t calls;
        bool alert;
    } cases[] = {
        { { 0, 0, 0 }, 3, false }, { { 1, 0, 0 }, 3, true }, // the first failed, the last succeeded
        { { 0, 3 }, 2, false }, { { 4 }, 1, false }, { { 1, 4 }, 2, true }, // stopped, but the earlier failure is told
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.codes));
        editor.open(nullptr, {});
        scripts.calls.clear();
        panels.toDelete = std::vector<std::string> { "a.sh", "b.sh", "c.sh" };
        editor.choose(indexOf("Delete script…"));
        prompter.answer("Delete");
        // Answers must be given one by one, because the next request is queued inside the callback
        // of the one before.
        for (int code : c.codes)
            scripts.answer(code);
        EXPECT_EQ(scripts.calls.size(), c.calls);
        // An empty queue proves that the run has ended and that no further deletion waits for an
        // answer.
        EXPECT_TRUE(scripts.pending.empty());
        EXPECT_EQ(prompter.hasOpen(), c.alert);
        if (prompter.hasOpen())
            prompter.answer("OK");
    }
}

TEST_F(EditorFixture, RevealingShowsTheChosenScriptOrWhyNot)
{
    scripts.files = { { "tidy.sh", true } };
    editor.open(nullptr, {});
    editor.showInFinder();
    EXPECT_TRUE(scripts.revealed.empty()) << "nothing to reveal with the placeholder";
    editor.choose(indexOf("tidy.sh"));
    editor.showInFinder();
    EXPECT_EQ(scripts.revealed, (std::vector<std::string> { "tidy.sh" }));
    // From here reveal fails and supplies its own error text, which the editor must show as it is.
    scripts.revealWorks = false;
    editor.showInFinder();
    ASSERT_TRUE(prompter.hasOpen());
    EXPECT_EQ(prompter.front().message, "The file \"tidy.sh\" couldn't be opened.");
}
