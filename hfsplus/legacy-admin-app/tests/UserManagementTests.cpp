// The product users' sheet logic: the proposal of a new user, the checks of a form in their order,
// what an accepted add, edit or delete does to the list, and that an edit replaces the very user it
// copied.
#include "FakeServices.h"

#include "hfsplus/legacy-admin-app/core/UserManagement.h"

using namespace qsx;
using namespace qsx::control;
using namespace qsx::control::test;

namespace {

// The same seed gives the same uuid, so a test can later name a user as seededUuid(n) without
// reading it back from the list.
Value user(const std::string& name, bool admin, std::uint8_t seed, bool withSalt = true)
{
    Dictionary d { { "name", name }, { "isAdmin", admin }, { "uuid", seededUuid(seed) } };
    if (withSalt)
        d["passwordsalt"] = "Not empty";
    return d;
}

// Keeps the list's order, which the tests rely on to see where a user ended up. Entries must be
// dictionaries, since the pointer is dereferenced unchecked.
std::vector<std::string> names(const Array& users)
{
    std::vector<std::string> out;
    for (const Value& v : users)
        out.push_back(stringOf(*v.dictionary(), "name"));
    return out;
}

// The three fakes are declared ahead of users because members are constructed in declaration order
// and users is built from them. GoogleTest creates a new fixture for each test, so results starts
// empty.
struct UsersFixture : ::testing::Test {
    UsersFixture() { useAppBundle(); }
    FakeUserSheet sheet;
    RecordingPrompter prompter;
    RecordingSystem system;
    UserManagement users { sheet, prompter, system };
    std::vector<UserActionResult> results;
    // Adds one entry per finished action, so the size of results shows whether an action has ended
    // and how often it reported.
    std::function<void(UserActionResult)> record = [this](UserActionResult r) { results.push_back(r); };
};

} // namespace

TEST_F(UsersFixture, ProposalOfANewUser)
{
    // With an empty list the proposal is an administrator called "admin".
    Array list;
    users.addUser(list, 4, record);
    ASSERT_TRUE(sheet.shown);
    EXPECT_EQ(sheet.shown->userName, "admin");
    EXPECT_TRUE(sheet.shown->isAdminUser);
    EXPECT_EQ(sheet.shown->infoMessage, "Enter the new Quiescor administrator name and password.");
    sheet.cancel();

    // Once there is a user in the list, the proposal becomes an ordinary user, here "new2" beside
    // the one existing entry.
    list = { user("ada", true, 1) };
    users.addUser(list, 4, record);
    EXPECT_EQ(sheet.shown->userName, "new2");
    EXPECT_FALSE(sheet.shown->isAdminUser);
    EXPECT_EQ(sheet.shown->infoMessage, "Enter the new Quiescor user name and password.");
    EXPECT_TRUE(sheet.shown->userPassword.empty());
    sheet.cancel();
    ASSERT_EQ(results.size(), 2u);
    // A cancelled sheet reports result 1, just as a refused form does; the cancelled flag is what
    // tells the two apart.
    EXPECT_EQ(results[1].result, 1);
    EXPECT_TRUE(results[1].cancelled);
}

TEST_F(UsersFixture, AFifthUserIsRefusedWithoutTheSheet)
{
    // The list already holds four users and the limit passed is 4, so the refusal comes at
    // equality and not one user later.
    Array list { user("a", true, 1), user("b", false, 2), user("c", false, 3), user("d", false, 4) };
    users.addUser(list, 4, record);
    EXPECT_EQ(sheet.opened, 0);
    EXPECT_EQ(prompter.messages(), (std::vector<std::string> { "Maximum number of users reached!" }));
    EXPECT_TRUE(results.empty()); // the action ends when the alert does
    prompter.answer("OK");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].result, 1);
    EXPECT_EQ(list.size(), 4u);
}

TEST_F(UsersFixture, FormChecksInTheirOrder)
{
    struct Case {
        const char* name;
        bool editing; // edits "bob"
        std::string userName, password, verify;
        const char* refusal; // nullptr: accepted
    };
    // The refusals fix the order of the checks. "ada" with two empty passwords gets the name
    // message, so the name is judged first. Two empty passwords give "no password", while "pw"
    // against an empty one counts as different. Names compare by case, so "Bob" may join "bob",
    // and an edit may keep its own name but not take another's.
    const Case cases[] = {
        { "add", false, "carl", "pw", "pw", nullptr },
        { "add, a name differing only in case", false, "Bob", "pw", "pw", nullptr },
        { "add, a taken name", false, "bob", "pw", "pw",
            "You cannot have two users with the same name, or a user with no name." },
        { "add, no name", false, "", "pw", "pw",
            "You cannot have two users with the same name, or a user with no name." },
        { "add, the name check comes first", false, "ada", "", "",
            "You cannot have two users with the same name, or a user with no name." },
        { "add, no password", false, "carl", "", "", "You cannot have a user with no password." },
        { "add, passwords differ", false, "carl", "pw", "wp", "The passwords entered are different!" },
        { "add, one password empty", false, "carl", "pw", "", "The passwords entered are different!" },
        { "edit keeping its own name", true, "bob", "pw", "pw", nullptr },
        { "edit taking another user's name", true, "ada", "pw", "pw",
            "You cannot have two users with the same name, or a user with no name." },
        { "edit without typing the password again", true, "bob", "", "", "You cannot have a user with no password." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so alerts and results of the previous case are dropped
        // here. Assigning in place keeps the same prompter object that users was constructed with.
        prompter = {};
        results.clear();
        Array list { user("ada", true, 1), user("bob", false, 2) };
        // Seed 2 is "bob", the user whom the editing cases work on.
        if (c.editing)
            users.editUser(list, seededUuid(2), record);
        else
            users.addUser(list, 4, record);
        sheet.ok(c.userName, c.password, c.verify);
        if (c.refusal) {
            // Comparing the complete message list also shows that the first failed check ends the
            // validation: a form with several faults raises one alert.
            EXPECT_EQ(prompter.messages(), (std::vector<std::string> { c.refusal }));
            prompter.answer("OK");
            ASSERT_EQ(results.size(), 1u);
            EXPECT_EQ(results[0].result, 1);
            EXPECT_FALSE(results[0].cancelled);
            // A refused form leaves the list as it was, in names and in order.
            EXPECT_EQ(names(list), (std::vector<std::string> { "ada", "bob" }));
        } else {
            EXPECT_TRUE(prompter.all.empty());
            ASSERT_EQ(results.size(), 1u);
            EXPECT_EQ(results[0].result, 0);
            // added is true after an accepted add and false after an accepted edit, although both
            // report result 0.
            EXPECT_EQ(results[0].added, !c.editing);
        }
    }
}

TEST_F(UsersFixture, AcceptedEditMovesTheUserToTheEndKeepingItsIdentity)
{
    // Editing the first entry makes the move visible: ada, bob, cy becomes bob, cy, adah. Callers
    // therefore cannot rely on an index staying valid across an edit.
    Array list { user("ada", true, 1), user("bob", false, 2), user("cy", false, 3) };
    users.editUser(list, seededUuid(1), record);
    EXPECT_TRUE(sheet.editing);
    EXPECT_EQ(sheet.shown->userName, "ada");
    EXPECT_TRUE(sheet.shown->userPassword.empty());
    sheet.ok("adah", "pw", "pw");
    EXPECT_EQ(names(list), (std::vector<std::string> { "bob", "cy", "adah" }));
    // The new entry takes name and password from the sheet, while uuid, salt and the administrator
    // flag carry over from the user that was copied.
    const Dictionary& edited = *list.back().dictionary();
    EXPECT_EQ(stringOf(edited, "uuid"), seededUuid(1));
    EXPECT_EQ(stringOf(edited, "passwordsalt"), "Not empty");
    EXPECT_EQ(stringOf(edited, "password"), "pw");
    EXPECT_TRUE(find(edited, "isAdmin")->boolValue()); // the flag is not edited
}

// The table shows the users sorted by name, so the row clicked and the list's index differ: the edit
// must replace the user it copied, not whatever sits at the row's number in the list.
TEST_F(UsersFixture, EditUnderASortedTableReplacesTheSameUser)
{
    Array list { user("zed", true, 1), user("amy", false, 2), user("max", false, 3) };
    // Sorted by name the second row is "max", which is the list's third entry.
    users.editUser(list, seededUuid(3), record);
    EXPECT_EQ(sheet.shown->userName, "max");
    sheet.ok("maxine", "pw", "pw");
    // Had the row number 1 been used as a list index, "amy" would have been replaced and the names
    // would read zed, max, maxine.
    EXPECT_EQ(names(list), (std::vector<std::string> { "zed", "amy", "maxine" }));
    // A set collapses equal values, so three distinct uuids among the three entries rule out a
    // copy left beside its original.
    std::set<std::string> uuids;
    for (const Value& v : list)
        uuids.insert(stringOf(*v.dictionary(), "uuid"));
    EXPECT_EQ(uuids.size(), 3u) << "no user is duplicated and none lost";
}

TEST_F(UsersFixture, AcceptedAddAppendsANewUserWithAFreshUuid)
{
    Array list { user("ada", true, 1) };
    users.addUser(list, 4, record);
    sheet.ok("new2", "pw", "pw");
    ASSERT_EQ(list.size(), 2u);
    const Dictionary& added = *list.back().dictionary();
    EXPECT_EQ(stringOf(added, "name"), "new2");
    EXPECT_EQ(stringOf(added, "password"), "pw");
    EXPECT_FALSE(find(added, "isAdmin")->boolValue());
    // A uuid in text form is 32 hex digits and 4 hyphens, 36 characters. The value itself is newly
    // generated, so the test checks its length and that it differs from ada's.
    EXPECT_EQ(stringOf(added, "uuid").size(), 36u);
    EXPECT_NE(stringOf(added, "uuid"), seededUuid(1));
    // An added user has no salt entry at all, unlike an edited one, which keeps the salt it had.
    EXPECT_EQ(find(added, "passwordsalt"), nullptr);
}

TEST_F(UsersFixture, Delete)
{
    Array list { user("ada", true, 1), user("bob", false, 2), user("cy", false, 3) };
    // The administrator is refused outright, with no confirmation first, and the result arrives
    // once the alert is answered.
    users.deleteUser(list, seededUuid(1), record);
    EXPECT_EQ(prompter.messages().back(), "You cannot delete the administrator!");
    prompter.answer("OK");
    EXPECT_EQ(results.back().result, 1);

    // The earlier alert has been answered, so front() is now the confirmation for this user.
    // Cancelling it gives result 1 and leaves all three entries.
    users.deleteUser(list, seededUuid(3), record);
    EXPECT_EQ(prompter.front().message, "Are you sure you want to delete this user?");
    EXPECT_EQ(prompter.front().informativeText, "You cannot undo this action.");
    EXPECT_EQ(prompter.front().buttons, (std::vector<std::string> { "Delete", "Cancel" }));
    prompter.answer("Cancel");
    EXPECT_EQ(results.back().result, 1);
    EXPECT_EQ(list.size(), 3u);

    // The same request again, this time confirmed: result 0, and cy is gone while the others keep
    // their order.
    users.deleteUser(list, seededUuid(3), record);
    prompter.answer("Delete");
    EXPECT_EQ(results.back().result, 0);
    EXPECT_EQ(names(list), (std::vector<std::string> { "ada", "bob" }));
}
