// The product-user commands, run as a program: the order of their checks, what each prints and
// returns, the users table the driver holds afterwards, and whether the users can log in with what
// was stored.
#include "QuiescorProgram.h"

#include <gtest/gtest.h>

namespace quiescor::testing {
namespace {

const std::string kNameLength = "User name has to be between 1 to 32 characters long\n";
// A missing new password and a missing user name both end in this text, so a case expecting it
// tells nothing about which of the two was noticed first. The order shows only where a second
// fault would print something else.
const std::string kAddExample = kMissing
    + "[Example] The following is how to add a new Quiescor user named \"Student\" with password \"Pass\":\n"
      "QSXPSWD=password QSXNEWPSWD=Pass quiescor -u username -p addUser Student\n";
const std::string kDeleteExample = kMissing
    + "[Example] The following is how to delete an existing Quiescor user named \"Student\":\n"
      "QSXPSWD=password quiescor -u username -p deleteUser Student\n";
const std::string kEditExample = kMissing
    + "[Example] The following is how to edit the name and password of an existing user named \"Student\":\n"
      "QSXPSWD=password QSXNEWPSWD=newpassword quiescor -u username -p editUser Student Teacher\n";

// The name is a fixed-size array that need not end in a zero byte, so strnlen stops at the array's
// end. A completely filled field gives its full length.
std::string nameOf(const User& user) { return std::string(user.name, strnlen(user.name, sizeof user.name)); }

// Compares the whole record, so a leftover hash or uuid byte fails as surely as a leftover name.
bool allZero(const User& user)
{
    const User zero {};
    return std::memcmp(&user, &zero, sizeof user) == 0;
}

// Whether `name` logs in with `password` (a command that needs a user and writes nothing).
bool logsIn(QuiescorMachine& machine, const std::string& name, const std::string& password)
{
    // The test is status 0 alone: a command that fails for another reason also reads as a failed
    // login.
    return machine.run({ "-u", name, "-p", "getARDInfoField" }, password).status == 0;
}

// Adds a plain user in slot 2, behind admin and staff. The count has to be raised by hand along
// with the entry. The last argument comes back as the first uuid byte, by which the delete test
// recognises guest after the move.
QSXData threeUsers()
{
    QSXData data = standardData();
    data.users[2] = productUser("guest", "guestpw", false, 3);
    data.numberOfUsers = 3;
    return data;
}

// Fills the table: with four users stored, addUser refuses because of the count.
QSXData fourUsers()
{
    QSXData data = threeUsers();
    data.users[3] = productUser("fourth", "fourthpw", false, 4);
    data.numberOfUsers = 4;
    return data;
}

// A refusal: the output, the status, and the record left as it was.
struct Refusal {
    const char* label;
    QSXData data;
    std::vector<std::string> login;
    std::string password;
    std::vector<std::string> command;
    // No value means that no new password is passed at all, while an empty string passes one
    // without characters. Both have a case of their own, as a program can tell the two apart.
    std::optional<std::string> newPassword;
    // Compared as a whole, so an extra line or a missing one fails the case, not just a wrong
    // message.
    std::string output;
    int status;
};

// Runs each case on a machine of its own, so nothing written by one case can decide the next. The
// record to compare with is read back from the machine, not taken from the case, so what counts is
// the change made by the command alone.
void expectRefusals(const std::vector<Refusal>& cases)
{
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.label);
        QuiescorMachine machine(c.data);
        // A failed assertion returns from this helper and not from the test that called it, so the
        // remaining cases of the list are skipped.
        ASSERT_TRUE(machine.ok());
        const QSXData before = machine.stored();
        const Outcome run = machine.run(c.login + c.command, c.password, c.newPassword);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(sameRecord(machine.stored(), before));
    }
}

// Order is proved by commands with two faults. Without a new password, "lab-1" must give the usage
// text and not the complaint about "-". With a full table, a 32-byte name must give the limit and
// not the length message.
TEST(QuiescorAddUser, RefusalsInTheirOrder)
{
    const std::string name32(32, 'a');
    // In the case outside ASCII the input ends in a plain e followed by the combining accent cc
    // 81, yet the message shows the single character c3 a9. The password is therefore composed
    // before its characters are checked.
    expectRefusals({
        { "no new password, before the name is looked at", standardData(), kAsAdmin, "secret", { "addUser", "lab-1" }, std::nullopt, kAddExample, 22 },
        { "empty new password", standardData(), kAsAdmin, "secret", { "addUser", "lab1" }, "", kAddExample, 22 },
        { "password character", standardData(), kAsAdmin, "secret", { "addUser", "lab1" }, "pa$$",
            "Invalid character \"$\" in new password.\n", 22 },
        { "password character outside ASCII", standardData(), kAsAdmin, "secret", { "addUser", "lab1" }, "cafe\xcc\x81",
            "Invalid character \"\xc3\xa9\" in new password.\n", 22 },
        { "name missing", standardData(), kAsAdmin, "secret", { "addUser" }, "newpw", kAddExample, 22 },
        { "name character", standardData(), kAsAdmin, "secret", { "addUser", "lab-1" }, "newpw",
            "Invalid character \"-\" in new user name.\n", 22 },
        { "table full, before the name's length", fourUsers(), kAsAdmin, "secret", { "addUser", name32 }, "newpw",
            "The number of users has reached maximum limit.\n", 1 },
        { "name of 32 bytes could never log in", standardData(), kAsAdmin, "secret", { "addUser", name32 }, "newpw", kNameLength, 22 },
        { "name empty", standardData(), kAsAdmin, "secret", { "addUser", "" }, "newpw", kNameLength, 22 },
        { "existing name", standardData(), kAsAdmin, "secret", { "addUser", "staff" }, "newpw", "User staff already exists\n" + kFailed, 22 },
        { "existing name by a user who is no administrator: the later check's status", standardData(), kAsStaff, "pass",
            { "addUser", "staff" }, "newpw", "User staff already exists\nOnly Admin user can add users\n" + kFailed, 13 },
        { "not an administrator", standardData(), kAsStaff, "pass", { "addUser", "lab1" }, "newpw",
            "Only Admin user can add users\n" + kFailed, 13 },
    });
}

TEST(QuiescorAddUser, AppendsAUserWhoCanLogIn)
{
    QuiescorMachine machine;
    ASSERT_TRUE(machine.ok());
    // The longest name that is accepted: 31 bytes pass here, while 32 are refused in the test
    // above.
    const std::string name31(31, 'b');
    Outcome run = machine.run(kAsAdmin + std::vector<std::string> { "addUser", name31 }, "secret", "New pw (1)!");
    EXPECT_EQ(run.output, kSucceeded);
    EXPECT_EQ(run.status, 0);
    const QSXData after = machine.stored();
    // Stops the test unless a third entry exists, since slot 2 is read as the new user from here
    // on.
    ASSERT_EQ(after.numberOfUsers, 3);
    const User& added = after.users[2];
    EXPECT_EQ(nameOf(added), name31);
    // The role is not inherited from the administrator who runs the command.
    EXPECT_EQ(added.isAdmin, 0);
    EXPECT_EQ(std::memcmp(added.password.type, kPBKDF2HashType, 4), 0);
    // Two checks on the uuid: it must have been filled in, and it must not be a copy of the
    // administrator's.
    EXPECT_FALSE(std::all_of(std::begin(added.uuid), std::end(added.uuid), [](std::uint8_t b) { return b == 0; }));
    EXPECT_NE(std::memcmp(added.uuid, after.users[0].uuid, 16), 0);
    EXPECT_TRUE(logsIn(machine, name31, "New pw (1)!"));
    // The same password without its last character has to fail, which shows that the whole text
    // was hashed, with the blanks and signs in it.
    EXPECT_FALSE(logsIn(machine, name31, "New pw (1)"));
    // The users already there keep their passwords.
    EXPECT_TRUE(logsIn(machine, "admin", "secret"));
    EXPECT_TRUE(logsIn(machine, "staff", "pass"));
}

TEST(QuiescorAddUser, TheFirstUserOfAnEmptyTableIsTheAdministrator)
{
    // Without users the driver admits anyone as an administrator.
    QuiescorMachine machine(QSXDriverKernel::freshData());
    // The login below names a user who is not in the table, so it passes just because the table is
    // empty.
    ASSERT_TRUE(machine.ok());
    const Outcome run = machine.run({ "-u", "anyone", "-p", "addUser", "owner" }, "whatever", "ownerpw");
    EXPECT_EQ(run.output, kSucceeded);
    EXPECT_EQ(run.status, 0);
    const QSXData after = machine.stored();
    ASSERT_EQ(after.numberOfUsers, 1);
    EXPECT_EQ(nameOf(after.users[0]), "owner");
    // The same command gives a plain user when the table already holds one, as the test before
    // this one shows.
    EXPECT_EQ(after.users[0].isAdmin, 1);
    EXPECT_TRUE(logsIn(machine, "owner", "ownerpw"));
    // One stored user is enough to end the open admission: the login that worked a moment ago is
    // now refused.
    EXPECT_FALSE(logsIn(machine, "anyone", "whatever"));
}

TEST(QuiescorDeleteUser, RefusalsInTheirOrder)
{
    // Here the first failing check ends the command: staff asking for the unknown "ghost" gets the
    // administrator line alone, without a "not found" line. addUser and editUser go on and print
    // several.
    expectRefusals({
        { "name missing", threeUsers(), kAsAdmin, "secret", { "deleteUser" }, std::nullopt, kDeleteExample, 22 },
        { "not an administrator, before the lookup", threeUsers(), kAsStaff, "pass", { "deleteUser", "ghost" }, std::nullopt,
            "Only Admin user can delete users\n" + kFailed, 13 },
        { "unknown user", threeUsers(), kAsAdmin, "secret", { "deleteUser", "ghost" }, std::nullopt, "User \"ghost\" not found\n" + kFailed, 22 },
        { "the administrator", threeUsers(), kAsAdmin, "secret", { "deleteUser", "admin" }, std::nullopt,
            "You cannot delete the administrator.\n" + kFailed, 1 },
    });
}

TEST(QuiescorDeleteUser, LaterUsersMoveDownAndTheFreedEntryIsCleared)
{
    // The slots are admin 0, staff 1 and guest 2, so deleting staff has to bring guest from slot 2
    // to slot 1.
    QuiescorMachine machine(threeUsers());
    ASSERT_TRUE(machine.ok());
    const Outcome run = machine.run(kAsAdmin + std::vector<std::string> { "deleteUser", "staff" });
    EXPECT_EQ(run.output, kSucceeded);
    EXPECT_EQ(run.status, 0);
    const QSXData after = machine.stored();
    EXPECT_EQ(after.numberOfUsers, 2);
    EXPECT_EQ(nameOf(after.users[0]), "admin");
    EXPECT_EQ(nameOf(after.users[1]), "guest");
    // The uuid byte shows that the record moved with its contents and not just its name; the login
    // further down shows the same for the password.
    EXPECT_EQ(after.users[1].uuid[0], 3);
    // Slot 2 is the one guest left behind. Without clearing, it would still hold guest's name and
    // hash beyond the count.
    EXPECT_TRUE(allZero(after.users[2]));
    EXPECT_TRUE(allZero(after.users[3]));
    EXPECT_TRUE(logsIn(machine, "guest", "guestpw"));
    EXPECT_FALSE(logsIn(machine, "staff", "pass"));
}

TEST(QuiescorEditUser, RefusalsInTheirOrder)
{
    // The case with three messages shows that the checks do not stop at the first failure: an
    // unknown user or a taken name alone gives 22, but the administrator check comes last and
    // leaves 1.
    expectRefusals({
        { "no new password", standardData(), kAsAdmin, "secret", { "editUser", "staff", "teacher" }, std::nullopt,
            "Password for the new user is required.\n" + kEditExample, 22 },
        { "password character", standardData(), kAsAdmin, "secret", { "editUser", "staff", "teacher" }, "a'b",
            "Invalid character \"'\" in new password.\n", 22 },
        { "both names missing", standardData(), kAsAdmin, "secret", { "editUser" }, "newpw", kEditExample, 22 },
        { "new name missing", standardData(), kAsAdmin, "secret", { "editUser", "staff" }, "newpw", kEditExample, 22 },
        { "new name character", standardData(), kAsAdmin, "secret", { "editUser", "staff", "t.eacher" }, "newpw",
            "Invalid character \".\" in new user name.\n", 22 },
        { "the looked-up name is not checked for characters", standardData(), kAsAdmin, "secret", { "editUser", "st-aff", "teacher" },
            "newpw", "User 'st-aff' not found\n" + kFailed, 22 },
        { "new name of 32 bytes", standardData(), kAsAdmin, "secret", { "editUser", "staff", std::string(32, 't') }, "newpw", kNameLength, 22 },
        { "current name of 33 bytes", standardData(), kAsAdmin, "secret", { "editUser", std::string(33, 's'), "teacher" }, "newpw",
            kNameLength, 22 },
        { "new name taken by another", standardData(), kAsAdmin, "secret", { "editUser", "staff", "admin" }, "newpw",
            "There is already a user with the name 'admin'\n" + kFailed, 22 },
        { "every failing check speaks; the last status wins", standardData(), kAsStaff, "pass", { "editUser", "ghost", "admin" }, "newpw",
            "User 'ghost' not found\nThere is already a user with the name 'admin'\nOnly Admin user can edit users\n" + kFailed, 1 },
        { "not an administrator", standardData(), kAsStaff, "pass", { "editUser", "staff", "teacher" }, "newpw",
            "Only Admin user can edit users\n" + kFailed, 1 },
    });
}

TEST(QuiescorEditUser, NewNameAndPasswordKeepTheUuidAndRole)
{
    struct Case {
        const char* label;
        std::string current;
        std::string renamed;
        // The slot is expected to stay the same through the edit. The table holds two users, so
        // the other one is at 1 minus this index.
        int index;
    };
    // Keeping the name "admin" must not count as a clash with the entry being edited, though
    // "admin" is refused as a new name for staff.
    const Case cases[] = {
        { "the same name: only the password changes", "admin", "admin", 0 },
        { "a new name", "staff", "teacher", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QuiescorMachine machine;
        ASSERT_TRUE(machine.ok());
        const QSXData before = machine.stored();
        const Outcome run = machine.run(kAsAdmin + std::vector<std::string> { "editUser", c.current, c.renamed }, "secret", "changed pw");
        EXPECT_EQ(run.output, kSucceeded);
        EXPECT_EQ(run.status, 0);
        const QSXData after = machine.stored();
        EXPECT_EQ(after.numberOfUsers, 2);
        const User& edited = after.users[c.index];
        EXPECT_EQ(nameOf(edited), c.renamed);
        EXPECT_EQ(edited.isAdmin, before.users[c.index].isAdmin);
        EXPECT_EQ(std::memcmp(edited.uuid, before.users[c.index].uuid, 16), 0);
        EXPECT_NE(std::memcmp(edited.password.salt, before.users[c.index].password.salt, 8), 0) << "a new salt";
        EXPECT_TRUE(logsIn(machine, c.renamed, "changed pw"));
        // For admin the name is unchanged, so the old password alone must cause the refusal. For
        // staff the old name and password are tried together.
        EXPECT_FALSE(logsIn(machine, c.current, c.index == 0 ? "secret" : "pass"));
        // The other user is untouched.
        const int other = 1 - c.index;
        // Compares the full entry byte by byte, so even a renewed salt for the same password would
        // be noticed.
        EXPECT_EQ(std::memcmp(&after.users[other], &before.users[other], sizeof(User)), 0);
    }
}

} // namespace
} // namespace quiescor::testing
