// The settings window's logic against a recording driver: load, the write sequence and its gates,
// Apply's messages, the credentials after a write, first run, closing with unsaved changes and the
// rules of switching tabs.
#include "FakeServices.h"

#include "hfsplus/legacy-admin-app/core/SettingsSession.h"
#include "hfsplus/legacy-admin-app/core/Strings.h"

using namespace qsx;
using namespace qsx::control;
using namespace qsx::control::test;

namespace {

// Runs a SettingsSession on fakes that record what reaches them, so a test can check driver calls,
// written blocks, alerts and the window's replies. make() builds and loads a session; a test then
// edits it, saves, restarts or asks to close, and answers the alert by the name of its button. The
// driver and the neighbours log into one list, which shows the order of steps across both. What a
// load should find must be set on the fakes before make(), while results of later steps can be set
// after it. Table tests swap in new fakes row by row.
struct SessionFixture : ::testing::Test {
    SessionFixture() { useAppBundle(); }

    // The returned reference holds until the next make(), which replaces the session and destroys
    // the previous one. Passing false leaves the session without a login, which is the state the
    // first-run tests start from.
    SettingsSession& make(bool loginAsAda = true)
    {
        // The neighbours get a raw pointer into the current driver. It is set again here because a
        // table row may have replaced the driver, the neighbours or both since the last session.
        neighbours->shared = &driver->calls;
        session = std::make_unique<SettingsSession>(driver, ui, sheet, prompter, system, neighbours);
        session->windowDidLoad();
        if (loginAsAda)
            session->setLogin(std::make_shared<Credentials>("ada", "secret"), true);
        return *session;
    }

    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
    FakeSettingsUi ui;
    FakeUserSheet sheet;
    RecordingPrompter prompter;
    RecordingSystem system;
    std::shared_ptr<FakeNeighbours> neighbours = std::make_shared<FakeNeighbours>();
    // Declared last so that it is destroyed first: it works on the fakes above, which have to
    // outlive it.
    std::unique_ptr<SettingsSession> session;
};

// The start of the text for a failed write. Tests append a space and the code from hex().
const std::string kWriteError = "Encountered a problem when writing data, the error code is";

// The cast matters because these codes are negative as int: kIOReturnNoDevice prints as
// 0xE00002C0. The result is ten characters plus the terminator, which fits the buffer of 16.
std::string hex(int code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

} // namespace

TEST_F(SessionFixture, LoadTakesTheModelFromTheStoredBlock)
{
    // A user is given as name, administrator flag and uuid seed, a volume as name, frozen flag and
    // uuid seed. Other tests reach the same entries through seededUuid with that seed.
    driver->stored = makeStoredData({ { "ada", true, 1 }, { "bob", false, 2 } }, { { "Macintosh HD", true, 7 } });
    driver->stored.howManyTimes = 3;
    SettingsSession& s = make();
    EXPECT_TRUE(s.loaded());
    EXPECT_EQ(s.users().size(), 2u);
    EXPECT_EQ(s.drives().size(), 1u);
    EXPECT_EQ(s.oldHowManyTimes(), 3u);
    EXPECT_FALSE(s.isEdited());
    // Apply is available although nothing is edited; it depends on the load, not on the edited
    // flag.
    EXPECT_TRUE(s.canApply());
}

// After a failed load the window holds empty lists: Apply and Restart stay off, and no path writes
// them (neither Apply nor the "Save" of the unsaved-changes alert).
TEST_F(SessionFixture, FailedLoadWritesNothing)
{
    driver->readResult = kIOReturnNoDevice;
    SettingsSession& s = make();
    EXPECT_FALSE(s.loaded());
    EXPECT_FALSE(s.canApply());
    ASSERT_EQ(system.logs.size(), 1u);
    EXPECT_EQ(system.logs[0], "Encountered a problem when reading data, the error code is 0xE00002C0");
    EXPECT_TRUE(s.users().empty());

    driver->readResult = 0; // the driver answers again, but the window's lists are still empty
    // The gate is the failed load itself, not what the driver would answer now. A write here would
    // replace the stored users and drives with empty lists.
    s.apply();
    s.restart();
    EXPECT_EQ(system.restarts, 0);
    // Settings can still be changed after a failed load, so closing asks as usual. "Save" then
    // stops at the same gate, and the window stays open with the edit still pending.
    s.setSetting("hideFrozenIcon", true);
    EXPECT_FALSE(s.windowShouldClose());
    prompter.answer("Save");
    // Only "write" is searched for, since the list may also hold calls that change nothing, such
    // as the read of the load.
    EXPECT_TRUE(std::find(driver->calls.begin(), driver->calls.end(), "write") == driver->calls.end());
    EXPECT_TRUE(s.isEdited());
    EXPECT_EQ(ui.closes, 0);
}

// saveData runs as a chain: read, keepvaults, schedules, write. The first step that fails ends it
// and gives the return code, so a failing schedule write means the data block is never sent. An
// enforced policy leaves out the schedules but still writes the data. Without an edit the chain
// does not start and the result is 0.
TEST_F(SessionFixture, WriteSequence)
{
    struct Case {
        const char* name;
        bool edited = true;
        bool keepvaultApplies = true;
        int scheduleResult = 0;
        bool enforced = false;
        int writeResult = 0;
        // A refused keepvault step gives kSaveStopped, which apply() passes over without an alert,
        // while other failure codes are shown to the user.
        int expectedCode = 0;
        std::vector<std::string> expectedCalls;
    };
    const Case cases[] = {
        { "not edited", false, true, 0, false, 0, 0, {} },
        { "keepvault step refused", true, false, 0, false, 0, kSaveStopped, { "read", "keepvaults" } },
        { "schedule write fails", true, true, kIOReturnNotPrivileged, false, 0, kIOReturnNotPrivileged,
            { "read", "keepvaults", "schedules" } },
        { "local changes not allowed", true, true, 0, true, 0, 0, { "read", "keepvaults", "write" } },
        { "everything", true, true, 0, false, 0, 0, { "read", "keepvaults", "schedules", "write" } },
        { "data write fails", true, true, 0, false, kIOReturnNotWritable, kIOReturnNotWritable,
            { "read", "keepvaults", "schedules", "write" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver = std::make_shared<FakeDriver>();
        neighbours = std::make_shared<FakeNeighbours>();
        driver->policyEnforced = c.enforced;
        neighbours->keepvaultApplies = c.keepvaultApplies;
        neighbours->scheduleResult = c.scheduleResult;
        SettingsSession& s = make();
        // Drops what the load in make() has logged, so that the list holds saveData's calls alone.
        driver->calls.clear();
        driver->writeResult = c.writeResult;
        if (c.edited)
            s.markEdited();
        EXPECT_EQ(s.saveData(), c.expectedCode);
        EXPECT_EQ(driver->calls, c.expectedCalls);
        // The edited flag is cleared by a complete write only. For "data write fails" it was set
        // and the code is not 0, so it stays; for "not edited" it was never set.
        EXPECT_EQ(s.isEdited(), c.edited && c.expectedCode != 0);
    }
}

// The byte is only ever raised by a save: a policy difference sets it to 1, and without one the
// stored value goes back unchanged. That is why the two rows without a change expect different
// results, 0 from a stored 0 and 1 from a stored 1.
TEST_F(SessionFixture, PolicyChangedIsSetOnlyWhenThePolicyDiffers)
{
    struct Case {
        const char* name;
        std::function<void(SettingsSession&)> edit;
        bool storedPolicyChanged;
        bool schedulesChanged;
        bool expected;
    };
    // The same seed as the volume stored below, so that setDriveFrozen finds it. The volume is
    // stored as frozen, which makes false a real change.
    const std::string volume = seededUuid(7);
    const Case cases[] = {
        { "nothing changed keeps the stored byte (clear)", [](SettingsSession&) {}, false, false, false },
        { "nothing changed keeps the stored byte (set)", [](SettingsSession&) {}, true, false, true },
        { "boot choice is not policy", [](SettingsSession& s) { s.setSetting("bootHow", 2u); }, false, false, false },
        { "a volume's frozen box", [&](SettingsSession& s) { s.setDriveFrozen(volume, false); }, false, false, true },
        { "a display flag", [](SettingsSession& s) { s.setSetting("hideThawedIcon", true); }, false, false, true },
        { "the Remote Desktop field", [](SettingsSession& s) { s.setSetting("ardInfoFieldStatus", true); }, false,
            false, true },
        { "the schedules", [](SettingsSession&) {}, false, true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver = std::make_shared<FakeDriver>();
        driver->stored = makeStoredData({ { "ada", true, 1 } }, { { "Macintosh HD", true, 7 } });
        driver->stored.policyChanged = c.storedPolicyChanged ? 1 : 0;
        neighbours = std::make_shared<FakeNeighbours>();
        neighbours->schedulesChanged = c.schedulesChanged;
        SettingsSession& s = make();
        c.edit(s);
        // Needed for the rows whose edit does nothing: saveData returns 0 without writing when the
        // session is not edited, and the check for one written block would fail.
        s.markEdited();
        ASSERT_EQ(s.saveData(), 0);
        ASSERT_EQ(driver->written.size(), 1u);
        EXPECT_EQ(driver->written[0].policyChanged, c.expected ? 1 : 0);
        EXPECT_EQ(driver->writeCredentials[0], std::make_pair(std::string("ada"), std::string("secret")));
    }
}

// Only the user list is filled in; the other arguments stay empty, so the answer depends on the
// users alone. Users are matched whatever their position, and a change of name, uuid or password
// counts.
TEST(PolicyDiffers, Users)
{
    const QSXData stored = makeStoredData({ { "ada", true, 1 }, { "bob", false, 2 } });
    // Builds a user in the form without a typed password: it has a "passwordsalt" marker but no
    // "password" entry. Adding "password" is what turns it into a password change further down.
    auto user = [](const char* name, bool admin, std::uint8_t seed) {
        return Value(Dictionary {
            { "name", name }, { "isAdmin", admin }, { "uuid", seededUuid(seed) }, { "passwordsalt", "Not empty" } });
    };
    const Array same { user("ada", true, 1), user("bob", false, 2) };
    EXPECT_FALSE(policyDiffers(stored, {}, same, {}));
    EXPECT_FALSE(policyDiffers(stored, {}, Array { same[1], same[0] }, {})) << "the order is not policy";
    EXPECT_TRUE(policyDiffers(stored, {}, Array { same[0] }, {})) << "a deleted user";
    // bobby keeps bob's uuid, and the next check keeps the name with another uuid. Both have to
    // match for a user to count as unchanged.
    EXPECT_TRUE(policyDiffers(stored, {}, Array { same[0], user("bobby", false, 2) }, {})) << "a renamed user";
    EXPECT_TRUE(policyDiffers(stored, {}, Array { same[0], user("bob", false, 3) }, {})) << "another user of that name";
    Array added = same;
    added.push_back(
        Dictionary { { "name", "carl" }, { "password", "pw" }, { "isAdmin", false }, { "uuid", seededUuid(4) } });
    EXPECT_TRUE(policyDiffers(stored, {}, added, {})) << "a new user";
    Array newPassword = same;
    (*newPassword[1].dictionary())["password"] = "changed";
    EXPECT_TRUE(policyDiffers(stored, {}, newPassword, {})) << "a new password";
}

// apply() turns the result of the save into what the user sees. Success and a wrong password have
// fixed texts, a stopped save shows nothing, and any other code is shown as a number.
TEST_F(SessionFixture, ApplyMessages)
{
    struct Case {
        const char* name;
        int scheduleResult;
        bool keepvaultApplies;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        { "written", 0, true, { "Data Saved." } },
        { "refused or cancelled Keepvault step", 0, false, {} },
        { "wrong password", static_cast<int>(kIOReturnNotPrivileged), true, { "That password is incorrect!" } },
        { "other failure", static_cast<int>(kIOReturnNoSpace), true, { kWriteError + " " + hex(kIOReturnNoSpace) } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The alerts and the log start empty in each row, because messages() would otherwise
        // include those of the rows before.
        prompter = {};
        system = {};
        neighbours = std::make_shared<FakeNeighbours>();
        neighbours->scheduleResult = c.scheduleResult;
        neighbours->keepvaultApplies = c.keepvaultApplies;
        SettingsSession& s = make();
        s.apply(); // Apply writes even without a change
        EXPECT_EQ(prompter.messages(), c.messages);
        for (const Alert& alert : prompter.all)
            EXPECT_EQ(alert.style, AlertStyle::Informational);
        // No row makes an edit, yet a failed or stopped apply leaves the session edited, so
        // apply() sets the flag itself before saving. The first test of the condition also keeps
        // messages[0] from being read when the list is empty.
        EXPECT_EQ(s.isEdited(), c.messages.empty() || c.messages[0] != "Data Saved.");
    }
    // The log was emptied at the start of the last row, so this covers "other failure" alone: its
    // text goes to the log as well as to the alert.
    EXPECT_EQ(system.logs, (std::vector<std::string> { kWriteError + " " + hex(kIOReturnNoSpace) }));
}

// After Apply the credentials follow the logged-in user, found by uuid: renaming and a new password
// of that user are taken, another administrator later in the list is not.
TEST_F(SessionFixture, CredentialsFollowTheLoggedInUser)
{
    driver->stored = makeStoredData({ { "ada", true, 1 }, { "root2", true, 2 } });
    SettingsSession& s = make();
    sheet.opened = 0;
    s.editUser(seededUuid(1));
    ASSERT_EQ(sheet.opened, 1);
    // The arguments are the name, the password and its repetition; if the two passwords differ,
    // the entry is refused, as the first-run test shows.
    sheet.ok("adah", "newsecret", "newsecret");
    s.editUser(seededUuid(2)); // the other administrator is edited after: it is last in the list
    sheet.ok("root2", "other", "other");
    s.apply();
    EXPECT_EQ(prompter.messages(), (std::vector<std::string> { "Data Saved." }));
    EXPECT_EQ(s.credentials().user(), "adah");
    EXPECT_EQ(s.credentials().password(), "newsecret");
    // The second write is needed to see that the new credentials also reach the driver and are not
    // just kept in the session.
    s.apply();
    EXPECT_EQ(driver->writeCredentials.back(), std::make_pair(std::string("adah"), std::string("newsecret")));
}

// A typed password counts as a policy change once: after it was written, a write without a change
// keeps the stored flag.
TEST_F(SessionFixture, AWrittenPasswordIsNoChangeAtTheNextWrite)
{
    driver->stored = makeStoredData({ { "ada", true, 1 }, { "bob", false, 2 } });
    SettingsSession& s = make();
    s.editUser(seededUuid(2));
    sheet.ok("bob", "new", "new");
    s.apply();
    // Nothing was edited in between, but Apply writes all the same, which gives a second block to
    // compare with the first.
    s.apply();
    ASSERT_EQ(driver->written.size(), 2u);
    EXPECT_EQ(driver->written[0].policyChanged, 1);
    EXPECT_EQ(driver->written[1].policyChanged, 0);
    // bob is the second user, index 1. memcmp with a length is used because the expected bytes are
    // zeros, at which a string comparison would stop.
    EXPECT_EQ(std::memcmp(driver->written[1].users[1].password.type, "\0\0\0\0", 4), 0)
        << "the stored password is kept";
    // After the write the entry is back in its loaded form: it shows that a password exists,
    // without holding the typed one.
    EXPECT_EQ(stringOf(*s.users().back().dictionary(), "passwordsalt"), "Not empty");
}

TEST_F(SessionFixture, RestartWritesThenAsksForTheRestart)
{
    SettingsSession& s = make();
    s.restart();
    EXPECT_EQ(driver->written.size(), 1u);
    EXPECT_EQ(system.restarts, 1);
    // With the schedule step failing the save ends early, and the restart must not follow; the
    // count stays at 1.
    neighbours->scheduleResult = kIOReturnNotPrivileged;
    s.restart();
    EXPECT_EQ(system.restarts, 1);
    // Restart shows the code here, whereas Apply answers the same code with "That password is
    // incorrect!".
    EXPECT_EQ(prompter.messages().back(), kWriteError + " " + hex(kIOReturnNotPrivileged));
}

TEST_F(SessionFixture, RestartInsteadOfLogoutRemindsOfFastUserSwitching)
{
    SettingsSession& s = make();
    s.setRestartInsteadOfLogout(false);
    // Only switching the option on brings up the reminder.
    EXPECT_TRUE(prompter.all.empty());
    s.setRestartInsteadOfLogout(true);
    EXPECT_EQ(prompter.messages(),
        (std::vector<std::string> {
            "This option requires Fast User Switching to be disabled from the System Preferences." }));
    // The alert informs and does not ask: the session counts as edited while it is still open.
    EXPECT_TRUE(s.isEdited());
}

TEST_F(SessionFixture, FirstRunCreatesTheFirstAdministrator)
{
    driver->stored = makeStoredData({});
    // No login is set, as no user exists yet. The credentials come from the sheet once an entry is
    // accepted.
    SettingsSession& s = make(false);
    s.doFirstRun();
    EXPECT_EQ(ui.tabs, (std::vector<std::string> { "5" }));
    ASSERT_TRUE(sheet.shown);
    EXPECT_EQ(sheet.shown->userName, "admin");
    EXPECT_TRUE(sheet.shown->isAdminUser);
    // A refused entry asks again; it does not end the application.
    sheet.ok("admin", "pw", "different");
    prompter.answer("OK");
    EXPECT_EQ(system.terminations, 0);
    EXPECT_EQ(sheet.opened, 2);
    sheet.ok("admin", "pw", "pw");
    // The accepted entry ends the first run and logs the new user in as administrator, but it is
    // only an edit so far; nothing reaches the driver before apply().
    EXPECT_FALSE(s.firstRun());
    EXPECT_TRUE(s.isAdmin());
    EXPECT_TRUE(s.isEdited());
    EXPECT_EQ(s.credentials().user(), "admin");
    EXPECT_EQ(s.credentials().password(), "pw");
    s.apply();
    ASSERT_EQ(driver->written.size(), 1u);
    EXPECT_EQ(driver->written[0].numberOfUsers, 1);
    // The very first write already carries the name and password that were just typed.
    EXPECT_EQ(driver->writeCredentials[0], std::make_pair(std::string("admin"), std::string("pw")));
}

TEST_F(SessionFixture, FirstRunCancelEndsTheApplication)
{
    driver->stored = makeStoredData({});
    SettingsSession& s = make(false);
    s.doFirstRun();
    // Unlike a refused entry, which opens the sheet again, cancelling ends the application at
    // once.
    sheet.cancel();
    EXPECT_EQ(system.terminations, 1);
}

// Both requests return true at once when nothing is edited. Otherwise they return false, and the
// answer to the alert decides later: it closes the window or not, and during a quit it also sends
// the reply the application is waiting for. In "Save fails during a quit" the write returns an
// error, so the window stays, the reply is false and the error is shown.
TEST_F(SessionFixture, ClosingAndQuittingWithUnsavedChanges)
{
    struct Case {
        const char* name;
        bool edited;
        bool quitting;
        const char* answer; // nullptr: no alert expected
        int writeResult;
        bool closes;
        std::vector<bool> replies;
        bool errorShown;
    };
    const Case cases[] = {
        { "not edited", false, false, nullptr, 0, true, {}, false },
        { "Cancel", true, false, "Cancel", 0, false, {}, false },
        { "Cancel during a quit", true, true, "Cancel", 0, false, { false }, false },
        { "Don't Save during a quit", true, true, "Don't Save", 0, true, { true }, false },
        { "Save", true, false, "Save", 0, true, {}, false },
        { "Save during a quit", true, true, "Save", 0, true, { true }, false },
        { "Save fails during a quit", true, true, "Save", static_cast<int>(kIOReturnNotWritable), false, { false },
            true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui = {};
        prompter = {};
        driver = std::make_shared<FakeDriver>();
        SettingsSession& s = make();
        // Set after make(), so that it affects only the write started by "Save".
        driver->writeResult = c.writeResult;
        if (c.edited)
            s.setSetting("hideFrozenIcon", true);
        const bool now = c.quitting ? s.applicationShouldTerminate() : s.windowShouldClose();
        EXPECT_EQ(now, c.answer == nullptr);
        if (c.answer) {
            ASSERT_TRUE(prompter.hasOpen());
            EXPECT_EQ(prompter.front().message, "You have unsaved changes. Do you wish to save them?");
            EXPECT_EQ(prompter.front().buttons, (std::vector<std::string> { "Save", "Cancel", "Don't Save" }));
            prompter.answer(c.answer);
            EXPECT_EQ(ui.closes > 0, c.closes);
        }
        // Replies belong to a quit only; for a plain close the column is not checked.
        if (c.quitting)
            EXPECT_EQ(ui.terminateReplies, c.replies);
        // The question was closed by its answer, so an alert still open here is the one for the
        // failed write.
        EXPECT_EQ(prompter.hasOpen(), c.errorShown);
    }
}

// Leaving tab "3" with pending Keepvault edits, or tab "7" with a changed mapping, asks whether to
// save, but only while thawed. A driver that gives no state is treated as frozen, so nothing is
// asked.
TEST_F(SessionFixture, TabSwitching)
{
    struct Case {
        const char* name;
        std::optional<bool> frozen;
        bool pendingKeepvaultEdits;
        bool mappingChanged;
        const char* from;
        const char* to;
        bool expectAlert;
    };
    const Case cases[] = {
        { "Keepvault edits while frozen", true, true, false, "3", "1", false },
        { "Keepvault edits while thawed", false, true, false, "3", "1", true },
        { "Keepvault tab without edits", false, false, false, "3", "5", false },
        { "mapping changed while thawed", false, false, true, "7", "1", true },
        { "mapping changed while frozen", true, false, true, "7", "1", false },
        { "no driver answer counts as frozen", std::nullopt, true, false, "3", "1", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompter = {};
        driver = std::make_shared<FakeDriver>();
        driver->frozen = c.frozen;
        // Without an answer on the frozen state the master service properties are taken away too,
        // as if no driver were there.
        if (!c.frozen)
            driver->master = std::nullopt;
        neighbours = std::make_shared<FakeNeighbours>();
        neighbours->pendingKeepvaultEdits = c.pendingKeepvaultEdits;
        neighbours->mappingChanged = c.mappingChanged;
        SettingsSession& s = make();
        EXPECT_TRUE(s.tabShouldSelect(c.from, c.to)); // the switch goes on either way
        EXPECT_EQ(prompter.hasOpen(), c.expectAlert);
        if (c.expectAlert) {
            // There is no "Cancel", because the switch has already been allowed.
            EXPECT_EQ(prompter.front().buttons, (std::vector<std::string> { "Save", "Don't Save" }));
            prompter.answer("Save");
            // "Save" writes the data block even though no setting was edited in this test.
            EXPECT_EQ(driver->written.size(), 1u);
        }
    }
}

TEST_F(SessionFixture, TheMappingTabAsksForItsComponentsOnceAndIsRefusedWhenTheyFail)
{
    SettingsSession& s = make();
    neighbours->componentPaths = false;
    EXPECT_FALSE(s.tabShouldSelect("1", "7"));
    neighbours->componentPaths = true;
    EXPECT_TRUE(s.tabShouldSelect("1", "7"));
    EXPECT_TRUE(s.tabShouldSelect("7", "1"));
    EXPECT_TRUE(s.tabShouldSelect("1", "7"));
    // Three requests for tab "7" give two questions: the first fails and is not remembered, the
    // second succeeds, and the third relies on that success. Going back to tab "1" asks nothing.
    EXPECT_EQ(std::count(neighbours->calls.begin(), neighbours->calls.end(), "componentPaths"), 2);
}

TEST(UserDisplayName, AdministratorsAreMarked)
{
    EXPECT_EQ(userDisplayName(Dictionary { { "name", "bob" }, { "isAdmin", true } }), "bob (Admin)");
    // The space before the marker stays even when there is no marker.
    EXPECT_EQ(userDisplayName(Dictionary { { "name", "carol" }, { "isAdmin", false } }), "carol ");
}
