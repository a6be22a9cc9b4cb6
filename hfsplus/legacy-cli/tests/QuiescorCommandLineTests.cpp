// The tool's frame, run as a program: the forms of the command line and the order of their checks,
// the login (its text forms and the driver's answer), the gates before a command and the common tail
// after it (the write, policyChanged, the failure of the write, the restart afterwards).
#include "QuiescorProgram.h"

#include <gtest/gtest.h>

namespace quiescor::testing {
namespace {

// These texts are compared with the whole output of a run, so a changed space or line end in the
// tool's messages fails the tests. A missing password prints one more line and then kUsage.
const std::string kUsage = "usage: QSXPSWD=password quiescor -u username -p command [argument_list]\n";
const std::string kNoUser = "Only the following commands can be run without username and password:\n"
                            "help, version, getARDInfoField, checkForUpdates\n";
const std::string kNameLength = "User name has to be between 1 to 32 characters long\n";
// A wrong password and an unknown user name both expect this one line with status 13, so the
// answer does not tell which of the two was wrong.
const std::string kBadLogin = "ERROR:\tUsername/password incorrect!\n";
const std::string kEnforced = "COMMAND FAILED (settings are enforced by Fleet Console)\n";

// Every test gets its own machine. A fatal failure in SetUp keeps the test body from running, so
// no test works on a machine that did not start.
class QuiescorCommandLine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine.ok()); }
    QuiescorMachine machine;
};

// Several rows hold two faults at once, and the message expected shows which check comes first.
// The "no -u" row also lacks a password, yet it expects the usage text and 22, not the password
// message and 13.
TEST_F(QuiescorCommandLine, FormsAndTheOrderOfTheirChecks)
{
    // At 32 bytes the name is refused for its length. The last row's 31-byte name passes that
    // check and gets as far as the login, where it fails as unknown.
    const std::string name32(32, 'n');
    struct Case {
        const char* label;
        std::vector<std::string> args;
        // No value and an empty string are separate rows, because a password that is missing and
        // one that is empty must both be refused with the same text and status 13.
        std::optional<std::string> password;
        std::string output;
        int status;
    };
    const Case cases[] = {
        { "nothing", {}, "secret", kUsage, 22 },
        { "only -x", { "-x" }, "secret", kUsage, 22 },
        { "a word that needs a user", { "status" }, "secret", kNoUser, 1 },
        { "a word that needs a user, -x removed", { "bootFrozen", "-x" }, "secret", kNoUser, 1 },
        { "-u first", { "-u", "admin" }, "secret", kUsage, 22 },
        { "-p first", { "-p", "help" }, "secret", kUsage, 22 },
        { "user but no command", { "-u", "admin", "-p" }, "secret", kUsage, 22 },
        { "user but no command, -x removed", { "-u", "admin", "-p", "-x" }, "secret", kUsage, 22 },
        { "no -u", { "-x", "admin", "-p", "bootFrozen" }, std::nullopt, kUsage, 22 },
        { "no -p", { "-u", "admin", "-q", "bootFrozen" }, "secret", kUsage, 22 },
        { "name too long, before the password", { "-u", name32, "-p", "bootFrozen" }, std::nullopt, kNameLength, 1 },
        { "name empty", { "-u", "", "-p", "bootFrozen" }, "secret", kNameLength, 1 },
        { "no password", { "-u", "admin", "-p", "bootFrozen" }, std::nullopt,
            "A password is required when -p is specified.\n" + kUsage, 13 },
        { "empty password", { "-u", "admin", "-p", "bootFrozen" }, "", "A password is required when -p is specified.\n" + kUsage, 13 },
        { "wrong password", { "-u", "admin", "-p", "bootFrozen" }, "Secret", kBadLogin, 13 },
        { "unknown user", { "-u", "nobody", "-p", "bootFrozen" }, "secret", kBadLogin, 13 },
        { "31-byte name is a name", { "-u", std::string(31, 'n'), "-p", "bootFrozen" }, "secret", kBadLogin, 13 },
    };
    // One snapshot serves all rows, since each of them must be refused. The comparison after the
    // loop shows that something was written, but not by which row.
    const QSXData before = machine.stored();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome run = machine.run(c.args, c.password);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
    }
    EXPECT_TRUE(sameRecord(machine.stored(), before)) << "nothing may be written by a refused command line";
}

// Help is asked for without a user, so neither a name nor a password may be demanded, and a
// trailing -x must change nothing in the text.
TEST_F(QuiescorCommandLine, HelpIgnoresTrailingXAndWorksWithoutAUser)
{
    const Outcome plain = machine.run({ "help" });
    const Outcome withX = machine.run({ "help", "-x" });
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(withX.status, 0);
    EXPECT_EQ(withX.output, plain.output);
    // rfind with position 0 can match only at the very start, so this checks that the help text
    // begins with the usage line.
    EXPECT_EQ(plain.output.rfind(kUsage, 0), 0u);
    // Help does not pass through the common tail, which would add the success line to its text.
    EXPECT_EQ(plain.output.find("COMMAND SUCCEEDED"), std::string::npos);
}

// The password is NFC and cut to 128 bytes at a whole character, the user name NFC.
class QuiescorLoginText : public ::testing::Test {
protected:
    // Static, because the initializer of `machine` calls it while the fixture is still being
    // constructed.
    static QSXData data()
    {
        QSXData d = QSXDriverKernel::freshData();
        // "é" precomposed in the stored name, and a stored password that is the 127 bytes left when a
        // 129-byte password (127 ASCII bytes and a two-byte character) is cut at a character.
        d.users[0] = productUser("Ren\xc3\xa9", std::string(127, 'p').c_str(), true, 1);
        // The name is plain ASCII and the password has the accent, so a login as this user depends
        // on normalising the password alone.
        d.users[1] = productUser("nfc", "caf\xc3\xa9", false, 2);
        // The count must cover both entries: a lookup such as findUser stops at numberOfUsers and
        // would not see an entry beyond it.
        d.numberOfUsers = 2;
        return d;
    }
    void SetUp() override { ASSERT_TRUE(machine.ok()); }
    QuiescorMachine machine { data() };
};

// The stored texts are already composed and cut, so each login succeeds only if the tool brings
// the typed text to the same bytes before it compares.
TEST_F(QuiescorLoginText, NamesAndPasswordsAreNormalisedAndCutAtACharacter)
{
    // An "e" followed by the combining accent CC 81, six bytes in all. NFC joins the two into C3
    // A9, which gives the five bytes of the stored name.
    const std::string decomposedName = "Rene\xcc\x81";
    // 127 + 2 = 129 bytes. A plain cut at 128 would leave half of the last character; cutting at a
    // whole character drops both its bytes and leaves the 127 stored ones.
    const std::string longPassword = std::string(127, 'p') + "\xc3\xa9";
    Outcome run = machine.run({ "-u", decomposedName, "-p", "getARDInfoField" }, longPassword);
    EXPECT_EQ(run.output, "ARD Computer Information field: None\nCOMMAND SUCCEEDED\n");
    EXPECT_EQ(run.status, 0);

    run = machine.run({ "-u", "nfc", "-p", "getARDInfoField" }, "cafe\xcc\x81");
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST(QuiescorWithoutDriver, ReadFailuresGiveTheirCode)
{
    QuiescorMachine machine;
    ASSERT_TRUE(machine.ok());
    machine.setEnvironment("QSX_KERNEL_SOCKET", "/nonexistent/kernel.socket");
    Child child;
    // The password is needed for the row with a user: without it the command line would be refused
    // with 13 before the login ever looked for the driver.
    child.environment = { { "QSX_KERNEL_SOCKET", "/nonexistent/kernel.socket" }, { "QSX_ROOT", machine.root() },
        { "QSXPSWD", "secret" } };
    const std::string noDevice = "Unable to read the data, error code is 0xe00002c0\n";
    // help reads the policy flag first; with a user the login is what finds no driver, and a missing
    // driver is not reported as a wrong password.
    for (const auto& args : { std::vector<std::string> { "help" }, kAsAdmin + std::vector<std::string> { "bootFrozen" } }) {
        SCOPED_TRACE(args.back());
        const Outcome run = runChild(child, args);
        EXPECT_EQ(run.output, noDevice);
        // An exit status keeps only the low byte of the code, so 0xe00002c0 arrives as 0xc0.
        EXPECT_EQ(run.status, 0xc0);
    }
    // Without a user this command prints nothing when the read fails; a script can tell the
    // failure only by the status.
    const Outcome ard = runChild(child, { "getARDInfoField" });
    EXPECT_EQ(ard.output, "");
    EXPECT_EQ(ard.status, 0xc0);
}

// ---- gates ------------------------------------------------------------------------------------------

QSXData enforcedData()
{
    QSXData d = standardData();
    d.policyInUse = 1; // the driver keeps enforcement only under a management console
    d.policyEnforced = 1;
    return d;
}

// The rows run in order on one machine, so the checks after the loop see what the last rows left.
// The unknown word also gets the enforcement message, which shows that this gate comes before the
// answer to an invalid command.
TEST(QuiescorPolicy, EnforcedSettingsLeaveOnlyTheBootAndRestartCommands)
{
    QuiescorMachine machine(enforcedData());
    ASSERT_TRUE(machine.ok());
    struct Case {
        std::vector<std::string> command;
        std::string output;
        int status;
    };
    const Case cases[] = {
        { { "showFrozenIcon", "off" }, kEnforced, 1 },
        { { "setARDInfoField", "2" }, kEnforced, 1 },
        { { "freezePartition", "Macintosh HD" }, kEnforced, 1 },
        { { "addUser", "newone" }, kEnforced, 1 },
        { { "uninstall" }, kEnforced, 1 },
        { { "noSuchCommand" }, kEnforced, 1 },
        { { "getARDInfoField" }, "ARD Computer Information field: None\nCOMMAND SUCCEEDED\n", 0 },
        { { "restart" }, "", 0 },
        { { "bootThawedFor", "4" }, "COMMAND SUCCEEDED\n", 0 },
        { { "bootThawed" }, "COMMAND SUCCEEDED\n", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front());
        // Read again for each row, because the boot commands near the end do change the record.
        const QSXData before = machine.stored();
        // The new password is for the addUser row. processAddUser refuses an empty one with its
        // own message, which would hide whether the gate was what stopped the command.
        const Outcome run = machine.run(kAsAdmin + c.command, "secret", "newpass");
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        if (c.status != 0)
            EXPECT_TRUE(sameRecord(machine.stored(), before));
    }
    // bootThawed runs last and leaves 2 here, while the count of 4 from the bootThawedFor row
    // before it is still in the record.
    EXPECT_EQ(machine.stored().bootHow, 2u);
    EXPECT_EQ(machine.stored().howManyTimes, 4u);
    EXPECT_EQ(machine.stored().hideFrozenIcon, 0);
}

// Here the policy is in use but not enforced, so words get past the gate and receive their own
// answer. createKeepvault is in the command table and is refused by name; "bootfrozen" differs
// from a real command only in case and counts as unknown.
TEST(QuiescorPolicy, UnknownWordsAndPolicyInUse)
{
    QSXData data = standardData();
    data.policyInUse = 1;
    QuiescorMachine machine(data);
    ASSERT_TRUE(machine.ok());
    struct Case {
        const char* word;
        std::string output;
    };
    const Case cases[] = {
        { "createKeepvault", "This command is not supported in this version of Quiescor Mac.\n" },
        { "bootfrozen", "INVALID COMMAND: bootfrozen\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const Outcome run = machine.run(kAsAdmin + std::vector<std::string> { c.word });
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, 1);
    }
}

// ---- the common tail --------------------------------------------------------------------------------

// A whole-record write clears tagUserKeepvaultWithIcon whatever is sent, so a stored 1 tells whether a
// command wrote the record at all.
QSXData markedData(bool policyInUse)
{
    QSXData d = standardData();
    d.tagUserKeepvaultWithIcon = 1;
    d.policyInUse = policyInUse ? 1 : 0;
    return d;
}

// Writing and marking are separate decisions: setting an icon to the value it already has still
// writes the record, but must not raise policyChanged.
TEST(QuiescorTail, WritesOnceAndMarksAChangeOnlyWhenAValueChanged)
{
    struct Case {
        const char* label;
        std::vector<std::string> command;
        bool written;
        bool policyChanged;
    };
    const Case cases[] = {
        { "a change", { "showThawedIcon", "off" }, true, true },
        { "the value it has", { "showThawedIcon", "on" }, true, false },
        { "a boot command changes no value", { "bootThawed" }, true, false },
        { "a read", { "getARDInfoField" }, false, false },
        { "a failure", { "showThawedIcon", "maybe" }, false, false },
        { "restart", { "restart" }, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new machine for each row, since one write clears the mark for good and a later row
        // that writes nothing would seem to have written.
        QuiescorMachine machine(markedData(true));
        ASSERT_TRUE(machine.ok());
        machine.run(kAsAdmin + c.command);
        const QSXData after = machine.stored();
        EXPECT_EQ(after.tagUserKeepvaultWithIcon == 0, c.written);
        EXPECT_EQ(after.policyChanged, c.policyChanged ? 1 : 0);
    }
}

TEST(QuiescorTail, ARefusedWriteFailsWithTheDriversCode)
{
    // A second user without a uuid: the driver refuses every whole-record write of this table.
    QSXData data = standardData();
    std::memset(data.users[1].uuid, 0, sizeof data.users[1].uuid);
    QuiescorMachine machine(data);
    ASSERT_TRUE(machine.ok());
    const Outcome run = machine.run(kAsAdmin + std::vector<std::string> { "showFrozenIcon", "off" });
    EXPECT_EQ(run.output, "COMMAND FAILED\n");
    EXPECT_EQ(run.status, 0xc2); // kIOReturnBadArgument, low byte
    // The command changed only its own copy of the data; with the write refused, the stored value
    // must still be the old one.
    EXPECT_EQ(machine.stored().hideFrozenIcon, 0);
}

TEST(QuiescorTail, RebootCommandsWriteThenRunTheRestartTool)
{
    QuiescorMachine machine;
    ASSERT_TRUE(machine.ok());
    const std::string log = machine.root() + "/reboot.log";
    // The script takes the place of the restart tool and appends its arguments to the log. Called
    // with none, echo adds a single newline, so the number of newlines is the number of restarts.
    // Mode 0755 lets it be executed.
    machine.writeFile("/sbin/reboot", "#!/bin/sh\necho \"$@\" >> '" + log + "'\n", 0755);

    Outcome run = machine.run(kAsAdmin + std::vector<std::string> { "rebootThawed" });
    EXPECT_EQ(run.output, "COMMAND SUCCEEDED\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(machine.stored().bootHow, 2u);
    EXPECT_EQ(machine.readFile("/reboot.log"), "\n");

    run = machine.run(kAsAdmin + std::vector<std::string> { "rebootFrozen" });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(machine.stored().bootHow, 0u);
    // A second newline, because the log is appended to: one restart for each of the two commands.
    EXPECT_EQ(machine.readFile("/reboot.log"), "\n\n");

    // A restart that cannot be asked for is not reported as done.
    std::filesystem::remove(machine.root() + "/sbin/reboot");
    run = machine.run(kAsAdmin + std::vector<std::string> { "rebootThawed" });
    // The success line comes first because the record is written and reported before the restart
    // is tried. The failed restart then adds its own line and turns the status into 5.
    EXPECT_EQ(run.output, "COMMAND SUCCEEDED\nUnable to restart the computer\n");
    EXPECT_EQ(run.status, 5);
}

} // namespace
} // namespace quiescor::testing
