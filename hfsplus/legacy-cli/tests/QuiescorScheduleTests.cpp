// The schedule and script commands of the built tool against a served driver: what each prints, its
// exit status, and the schedule block, the data block and the scripts folder afterwards.
#include "QuiescorToolFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <functional>
#include <set>

namespace quiescor::testing {
namespace {

// Expected for an option the command does not know, for a known option whose value is missing, and
// for a stray word before the options.
constexpr const char* kUnknownArgument = "COMMAND FAILED (unknown argument)\n";

// The rejected value is echoed exactly as it was typed: "10min" gives "(invalid minutes: 10min)"
// and an empty value leaves nothing after the colon. The quoted range does not mention 0, which is
// accepted and stored like "off", while 3 is refused.
std::string invalidMinutes(const std::string& value)
{
    return "COMMAND FAILED (invalid minutes: " + value + ")\nThe valid range of warning time is 5 - 999. \"off\" will set this option off.\n";
}

// Turns a stored time into minutes since midnight, so that one comparison covers both fields:
// 22:30 becomes 22 * 60 + 30 = 1350.
int minutesOf(std::uint8_t hour, std::uint8_t minute) { return hour * 60 + minute; }

// Compares the whole block byte for byte, including the slots past `numberOfSchedules`, so a
// leftover in an unused slot counts as a change. A write of identical bytes does not show here.
bool sameBlock(const QSXSchedule& a, const QSXSchedule& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// "Nightly" is active on Monday and Tuesday from 22:00 to 23:00; "Weekend" is inactive on Sunday from
// 10:00 to 11:00 and runs clean.sh.
QSXSchedule twoSchedules()
{
    // The second argument ends up in the first uuid byte, which lets a test recognise an item
    // after a rename. Days are a bit mask: 0x02 is Monday and 0x04 Tuesday, so 0x06 is both; 0x80
    // is Sunday. Times are minutes since midnight.
    return schedulesOf({ scheduleItem("Nightly", 0x31, true, 0x06, 22 * 60, 23 * 60, 15),
                         scheduleItem("Weekend", 0x32, false, 0x80, 10 * 60, 11 * 60, 0, "clean.sh") });
}

// A computer whose settings a management console watches: only then does the driver keep the
// `policyChanged` flag the tool sets after a change.
QSXData managed()
{
    // Boot settings stay as `freshData` makes them, which the script deletion commands treat as
    // frozen; `thawed` below changes that.
    QSXData data = QSXDriverKernel::freshData();
    data.policyInUse = 1;
    return data;
}

// Keeps the watched policy of `managed`, so that a `policyChanged` of 0 after a script command
// says something: the driver would have kept a 1.
QSXData thawed()
{
    QSXData data = managed();
    data.bootHow = 2;
    return data;
}

// Serves the two schedules above to the tool and fills the scripts folder with one file for each
// way a script can be accepted or refused. The constructor's defaults let derived fixtures swap
// the data or the schedules and keep the same scripts.
class ScheduleCommands : public QuiescorTool {
protected:
    ScheduleCommands(const QSXData& data = managed(), const QSXSchedule& schedules = twoSchedules())
        : QuiescorTool(data, schedules)
    {
    }
    void SetUp() override
    {
        QuiescorTool::SetUp();
        // good.sh is the accepted model. group.sh, plain.sh, owned.sh and staff.sh each differ
        // from it in one respect (write bits, execute bits, owner, group), so a refusal has a
        // single cause. clean.sh, which "Weekend" names, is not made here: a test that needs the
        // file creates it.
        script("good.sh", 0755);
        script("tight.sh", 0700);
        script("group.sh", 0775);
        script("plain.sh", 0644);
        script("owned.sh", 0755, 501, 0);
        script("staff.sh", 0755, 0, 20);
        // A folder normally carries execute bits as well, so it shows that the mode alone does not
        // make something a script.
        std::filesystem::create_directories(scriptPath("folder"));
        // The target would be accepted under its own name. The link is still refused as writable,
        // which fits a link's own mode on Linux (0777) and not the 0755 of good.sh.
        std::filesystem::create_symlink(scriptPath("good.sh"), scriptPath("link.sh"));
    }

    // One run of a table: the output and status, then either the new item (checked by `added`) or the
    // block as it was.
    struct AddCase {
        const char* label;
        // The first word must be the schedule's name whenever `added` is set, because
        // `runAddCases` compares the stored name with it.
        std::vector<std::string> args; // after "addSchedule"
        std::string output;
        int status;
        std::function<void(const QSXScheduleItem&)> added; // empty: nothing may change
    };
    // Runs the cases in order against one driver without resetting it. Accepted items stay, so
    // later cases need other names and the table must fit into the free slots. Refused cases leave
    // nothing behind and may reuse a name.
    void runAddCases(const std::vector<AddCase>& cases)
    {
        for (const AddCase& c : cases) {
            SCOPED_TRACE(c.label);
            // Taken anew for each case, since an accepted case before it has made the block
            // longer.
            const QSXSchedule before = kernel().storedSchedules();
            std::vector<std::string> words { "addSchedule" };
            words.insert(words.end(), c.args.begin(), c.args.end());
            Outcome r = command(words);
            EXPECT_EQ(r.output, c.output);
            EXPECT_EQ(r.status, c.status);
            const QSXSchedule after = kernel().storedSchedules();
            // A case that passes nullptr has an empty function here, which means that the command
            // must be refused without touching the block.
            if (!c.added) {
                EXPECT_TRUE(sameBlock(before, after));
                continue;
            }
            // Fatal on purpose: the index below is derived from this count, and with a count of 0
            // it would be -1. The assertion leaves this helper, so the remaining cases of the
            // table are not run.
            ASSERT_EQ(after.numberOfSchedules, before.numberOfSchedules + 1);
            // A new schedule is appended, so it sits in the last used slot.
            const QSXScheduleItem& item = after.schedules[after.numberOfSchedules - 1];
            // The tool keeps 31 characters of a name and cuts the rest without an error: "A name
            // that is much longer than the field" is stored as "A name that is much longer than".
            EXPECT_EQ(text(item.name, sizeof item.name), c.args[0].substr(0, 31));
            // The bound stops one short of the end so that the new item is not compared with
            // itself.
            for (int i = 0; i + 1 < after.numberOfSchedules; ++i)
                EXPECT_NE(std::memcmp(item.uuid, after.schedules[i].uuid, 16), 0) << "a uuid of its own";
            c.added(item);
            // Nothing resets the flag between cases, so it stays 1 from the first accepted item
            // on.
            EXPECT_EQ(kernel().storedData().policyChanged, 1);
        }
    }
};

// The same schedules and scripts on a thawed computer, because the deletion commands refuse to
// work on a frozen one.
class ScriptCommands : public ScheduleCommands {
protected:
    ScriptCommands()
        : ScheduleCommands(thawed(), twoSchedules())
    {
    }
};

// Derives from the tool fixture directly, as these tests need a block without a free slot but no
// script files.
class FullSchedules : public QuiescorTool {
protected:
    // Static because the constructor calls it for a base class argument, before any part of this
    // object exists.
    static QSXSchedule ten()
    {
        std::vector<QSXScheduleItem> items;
        // Slot i covers Monday from i:00 to i:30, so S3 runs from 3:00 to 3:30. No two windows
        // meet, all are inactive, and each uuid starts with a different byte.
        for (int i = 0; i < kQSXMaxSchedules; ++i)
            items.push_back(scheduleItem(("S" + std::to_string(i)).c_str(), static_cast<std::uint8_t>(0x40 + i), false, 0x02, 60 * i, 60 * i + 30));
        return schedulesOf(items);
    }
    FullSchedules()
        : QuiescorTool(managed(), ten())
    {
    }
};

// A file the test makes immutable, so that even root cannot remove it; undone at the end.
class ImmutableFile {
public:
    // The file must exist already, since the flag is set through an open descriptor. Setting it
    // can fail, for instance without the privilege or on a file system that lacks the flag, so
    // callers assert `ok()` before relying on it.
    explicit ImmutableFile(const std::string& path)
        : m_path(path)
    {
        m_ok = setFlag(true);
    }
    // As a local of a test body the object is destroyed before the fixture, so the file can be
    // removed again when the fixture cleans up.
    ~ImmutableFile()
    {
        if (m_ok)
            setFlag(false);
    }
    bool ok() const { return m_ok; }

private:
    // Reads the file's flags, changes the one bit and writes them back, so that other flags on the
    // file survive. Returns false if any step fails.
    bool setFlag(bool on)
    {
        // Read access is enough for these ioctls, and it is needed for the undo: Linux refuses to
        // open an immutable file for writing, even to root.
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        // The short circuit matters: if the flags could not be read, `flags` still starts from 0,
        // and writing it would clear whatever the file had.
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    std::string m_path;
    bool m_ok = false;
};

// ---- addSchedule -----------------------------------------------------------------------------------

TEST_F(ScheduleCommands, AddScheduleTakesItsDefaultsAndStretchesShortWindows)
{
    // Windows shorter than ten minutes are stretched to ten, counted from the start and wrapped at
    // midnight: 23:55 to 23:58 ends at 1435 + 10 - 1440 = 5, which is 0:05. Equal times count as
    // no length, not as a whole day. The eight cases take the block from two items to ten. Several
    // of them share the default Monday window, which is allowed while they are inactive.
    runAddCases({
        { "only a name", { "Lab" }, kSucceeded, 0,
            [](const QSXScheduleItem& item) {
                // With nothing but a name, the schedule is inactive, on Monday from 12:00 to
                // 13:00, with a warning of five minutes.
                EXPECT_EQ(item.active, 0);
                EXPECT_EQ(item.onceOnly, 0);
                EXPECT_EQ(item.dayOfWeek, 0x02);
                EXPECT_EQ(minutesOf(item.startHour, item.startMinute), 12 * 60);
                EXPECT_EQ(minutesOf(item.endHour, item.endMinute), 13 * 60);
                EXPECT_EQ(item.warningMinutes, 5);
                EXPECT_EQ(item.installUpdates + item.takeOverMachine + item.shutdownAfter, 0);
                EXPECT_EQ(text(item.message, sizeof item.message), "");
                EXPECT_EQ(text(item.scriptName, sizeof item.scriptName), "");
            } },
        { "five minutes", { "Short", "-b", "10:00", "-e", "10:05" }, kSucceeded, 0,
            [](const QSXScheduleItem& item) { EXPECT_EQ(minutesOf(item.endHour, item.endMinute), 10 * 60 + 10); } },
        { "past midnight", { "Late", "-b", "23:55", "-e", "23:58" }, kSucceeded, 0,
            [](const QSXScheduleItem& item) { EXPECT_EQ(minutesOf(item.endHour, item.endMinute), 5); } },
        { "no length", { "Same", "-b", "9:00", "-e", "9:00" }, kSucceeded, 0,
            [](const QSXScheduleItem& item) { EXPECT_EQ(minutesOf(item.endHour, item.endMinute), 9 * 60 + 10); } },
        { "warning 0", { "Quiet", "-w", "0" }, kSucceeded, 0, [](const QSXScheduleItem& item) { EXPECT_EQ(item.warningMinutes, 0); } },
        { "warning off", { "Silent", "-w", "off" }, kSucceeded, 0, [](const QSXScheduleItem& item) { EXPECT_EQ(item.warningMinutes, 0); } },
        { "two days", { "Days", "-d", "monday,friday" }, kSucceeded, 0, [](const QSXScheduleItem& item) { EXPECT_EQ(item.dayOfWeek, 34); } },
        { "a long name is cut", { "A name that is much longer than the field" }, kSucceeded, 0, [](const QSXScheduleItem&) { } },
    });
}

TEST_F(ScheduleCommands, AddScheduleTakesEveryLongOption)
{
    // The values are chosen to pass the cross checks: a single day, because "once only" refuses
    // two, and a Wednesday, because an active item must not meet "Nightly" on Monday or Tuesday.
    // good.sh must meet the script rules.
    runAddCases({
        { "every long option", { "Full", "--activate", "on", "--day", "wednesday", "--begin", "18:00", "--end", "19:30", "--onceonly", "on",
                                   "--installappleupdate", "on", "--lockuser", "on", "--warnuser", "15", "--message", "Hello there",
                                   "--shutdownafter", "on", "--runscript", "good.sh" },
            kSucceeded, 0,
            [](const QSXScheduleItem& item) {
                EXPECT_EQ(item.active, 1);
                EXPECT_EQ(item.dayOfWeek, 0x08);
                EXPECT_EQ(minutesOf(item.startHour, item.startMinute), 18 * 60);
                EXPECT_EQ(minutesOf(item.endHour, item.endMinute), 19 * 60 + 30);
                EXPECT_EQ(item.onceOnly, 1);
                EXPECT_EQ(item.installUpdates, 1);
                // The option is called --lockuser, but this is the field that carries it.
                EXPECT_EQ(item.takeOverMachine, 1);
                EXPECT_EQ(item.warningMinutes, 15);
                EXPECT_EQ(text(item.message, sizeof item.message), "Hello there");
                EXPECT_EQ(item.shutdownAfter, 1);
                EXPECT_EQ(text(item.scriptName, sizeof item.scriptName), "good.sh");
            } },
    });
}

TEST_F(ScheduleCommands, AddScheduleRefusesBadOptionValuesAndChangesNothing)
{
    // One bad word spoils a whole list, so "monday,Friday" and "monday," are refused instead of
    // being stored as Monday. The last case overlaps "Nightly" on Tuesday from 22:30 to 23:00 and
    // needs "-a on", since the clash concerns active schedules.
    runAddCases({
        { "warning as a time", { "W", "-w", "10:30" }, invalidMinutes("10:30"), 22, nullptr },
        { "warning below 5", { "W", "-w", "3" }, invalidMinutes("3"), 22, nullptr },
        { "warning above 999", { "W", "-w", "1000" }, invalidMinutes("1000"), 22, nullptr },
        { "warning without digits", { "W", "-w", "abc" }, invalidMinutes("abc"), 22, nullptr },
        { "warning with a unit", { "W", "-w", "10min" }, invalidMinutes("10min"), 22, nullptr },
        { "warning empty", { "W", "-w", "" }, invalidMinutes(""), 22, nullptr },
        { "day in capitals", { "D", "-d", "monday,Friday" }, "COMMAND FAILED (invalid day: monday,Friday)\n", 22, nullptr },
        { "day list empty", { "D", "-d", "" }, "COMMAND FAILED (invalid day: )\n", 22, nullptr },
        { "day list trailing comma", { "D", "-d", "monday," }, "COMMAND FAILED (invalid day: monday,)\n", 22, nullptr },
        { "once only on two days", { "D", "-d", "monday,friday", "-o", "on" }, "COMMAND FAILED (invalid days for Once only frequency).\n", 22,
            nullptr },
        { "on/off by another word", { "A", "-a", "yes" }, "COMMAND FAILED (invalid argument: yes)\n", 22, nullptr },
        { "on/off by prefix", { "A", "-l", "online" }, "COMMAND FAILED (invalid argument: online)\n", 22, nullptr },
        { "hour 24", { "T", "-b", "24:00" }, "COMMAND FAILED (invalid time: 24:00)\n", 22, nullptr },
        { "minute 60", { "T", "-b", "9:60" }, "COMMAND FAILED (invalid time: 9:60)\n", 22, nullptr },
        { "no minutes", { "T", "-e", "9" }, "COMMAND FAILED (invalid time: 9)\n", 22, nullptr },
        { "trailing text", { "T", "-e", "9:30pm" }, "COMMAND FAILED (invalid time: 9:30pm)\n", 22, nullptr },
        { "new name is editSchedule's", { "N", "-n", "Other" }, kUnknownArgument, 22, nullptr },
        { "new name as a long option", { "N", "--newname", "Other" }, kUnknownArgument, 22, nullptr },
        { "unknown option", { "N", "-x", "1" }, kUnknownArgument, 22, nullptr },
        { "option without its value", { "N", "-a" }, kUnknownArgument, 22, nullptr },
        { "stray word before options", { "N", "stray", "-a", "on" }, kUnknownArgument, 22, nullptr },
        { "duplicate name", { "Nightly" }, "COMMAND FAILED (duplicate name found).\n", 22, nullptr },
        { "overlap with an active schedule", { "Clash", "-a", "on", "-d", "tuesday", "-b", "22:30", "-e", "23:30" },
            "COMMAND FAILED (schedule conflicts with \"Nightly\").\n", 22, nullptr },
    });
}

TEST_F(ScheduleCommands, RunScriptOptionAcceptsOnlyASafeScriptOfTheScriptsFolder)
{
    // A name that leads out of the folder is answered as missing, even when it would come back to
    // an existing script. Mode 0700 passes: group and world need no access, they just must not
    // have write access. An empty value is accepted and leaves the schedule without a script.
    runAddCases({
        { "missing", { "R", "-r", "missing.sh" }, "COMMAND FAILED (the script \"missing.sh\" does not exist).\n", 22, nullptr },
        { "outside the folder", { "R", "-r", "../Scripts/good.sh" }, "COMMAND FAILED (the script \"../Scripts/good.sh\" does not exist).\n",
            22, nullptr },
        { "a parent folder", { "R", "-r", ".." }, "COMMAND FAILED (the script \"..\" does not exist).\n", 22, nullptr },
        { "group writable", { "R", "-r", "group.sh" }, "COMMAND FAILED (script \"group.sh\" must not be group or world writable).\n", 22,
            nullptr },
        { "owned by a user", { "R", "-r", "owned.sh" },
            "COMMAND FAILED (script \"owned.sh\" must be owned by \"root\" and group \"wheel\").\n", 22, nullptr },
        { "group staff", { "R", "-r", "staff.sh" },
            "COMMAND FAILED (script \"staff.sh\" must be owned by \"root\" and group \"wheel\").\n", 22, nullptr },
        { "not executable", { "R", "-r", "plain.sh" }, "COMMAND FAILED (script \"plain.sh\" must be an executable file).\n", 22, nullptr },
        { "a folder", { "R", "-r", "folder" }, "COMMAND FAILED (script \"folder\" must be an executable file).\n", 22, nullptr },
        { "a link to a good script", { "R", "-r", "link.sh" },
            "COMMAND FAILED (script \"link.sh\" must not be group or world writable).\n", 22, nullptr },
        { "owner only", { "Tight", "-r", "tight.sh" }, kSucceeded, 0,
            [](const QSXScheduleItem& item) { EXPECT_EQ(text(item.scriptName, sizeof item.scriptName), "tight.sh"); } },
        { "empty changes nothing", { "NoScript", "-r", "" }, kSucceeded, 0,
            [](const QSXScheduleItem& item) { EXPECT_EQ(text(item.scriptName, sizeof item.scriptName), ""); } },
    });
}

TEST_F(ScheduleCommands, AddScheduleWithoutANameShowsTheExample)
{
    Outcome r = command({ "addSchedule" });
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.output,
              "Incorrect number of arguments for command\n"
              "[Example] The following is how to add an active schedule named \"Schedule 1\" for Sunday from 18:00 to 19:30 that locks "
              "users out:\n"
              "QSXPSWD=password quiescor -u username -p addSchedule \"Schedule 1\" -a on -d sunday -b 18:00 -e 19:30 -l on\n");
}

// The name is new and the item would be inactive, so neither the duplicate check nor the conflict
// check can be the reason for the refusal.
TEST_F(FullSchedules, AddScheduleToAFullBlockHasNoRoom)
{
    const QSXSchedule before = kernel().storedSchedules();
    Outcome r = command({ "addSchedule", "Eleventh" });
    EXPECT_EQ(r.output, "The number of schedules has reached maximum limit.\nCOMMAND FAILED\n");
    EXPECT_EQ(r.status, 28);
    EXPECT_TRUE(sameBlock(before, kernel().storedSchedules()));
    EXPECT_EQ(kernel().storedData().policyChanged, 0);
}

// ---- editSchedule, activate, deactivate ------------------------------------------------------------

TEST_F(ScheduleCommands, EditScheduleChangesTheItemInPlace)
{
    // Combines a rename with a window of four minutes, which editing stretches to ten just as
    // adding does: 6:04 becomes 6:10. Options that are not given must keep their stored values,
    // here the active state and the warning of 15.
    Outcome r = command({ "editSchedule", "Nightly", "-n", "Morning", "-b", "6:00", "-e", "6:04", "-d", "sunday", "-m", "Bye" });
    EXPECT_EQ(r.output, kSucceeded);
    EXPECT_EQ(r.status, 0);
    const QSXSchedule after = kernel().storedSchedules();
    // Still two: the edit must neither append a copy nor drop the other item.
    ASSERT_EQ(after.numberOfSchedules, 2);
    const QSXScheduleItem& item = after.schedules[0];
    EXPECT_EQ(text(item.name, sizeof item.name), "Morning");
    EXPECT_EQ(item.uuid[0], 0x31) << "the same item";
    EXPECT_EQ(item.active, 1);
    // The new day replaces the old mask. Had it been added to Monday and Tuesday, the value would
    // be 0x86.
    EXPECT_EQ(item.dayOfWeek, 0x80);
    EXPECT_EQ(minutesOf(item.startHour, item.startMinute), 6 * 60);
    EXPECT_EQ(minutesOf(item.endHour, item.endMinute), 6 * 60 + 10);
    EXPECT_EQ(item.warningMinutes, 15);
    EXPECT_EQ(text(item.message, sizeof item.message), "Bye");
    EXPECT_EQ(kernel().storedData().policyChanged, 1);
}

TEST_F(ScheduleCommands, EditScheduleWithoutAChangeWritesButDoesNotFlagAPolicyChange)
{
    const QSXSchedule before = kernel().storedSchedules();
    // Both options repeat what "Nightly" already holds. The flag therefore follows a difference in
    // the item, not the mere success of the command.
    Outcome r = command({ "editSchedule", "Nightly", "-a", "on", "-b", "22:00" });
    EXPECT_EQ(r.output, kSucceeded);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(sameBlock(before, kernel().storedSchedules()));
    EXPECT_EQ(kernel().storedData().policyChanged, 0);
}

TEST_F(ScheduleCommands, EditScheduleRefusals)
{
    // The checks look at the item as it would be after the edit. "-o on" alone fails because
    // "Nightly" already has two days stored, and "Weekend" clashes only through its new day, times
    // and state taken together.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string output;
        int status;
    } cases[] = {
        { "no such schedule", { "editSchedule", "Nothing", "-a", "on" }, "No matching schedule found.\nCOMMAND FAILED\n", 2 },
        { "a name is matched whole", { "editSchedule", "Night" }, "No matching schedule found.\nCOMMAND FAILED\n", 2 },
        { "rename onto another", { "editSchedule", "Nightly", "-n", "Weekend" }, "COMMAND FAILED (duplicate name found).\n", 22 },
        { "activate into a conflict", { "editSchedule", "Weekend", "-a", "on", "-d", "tuesday", "-b", "22:30", "-e", "23:30" },
            "COMMAND FAILED (schedule conflicts with \"Nightly\").\n", 22 },
        { "once only on two days", { "editSchedule", "Nightly", "-o", "on" }, "COMMAND FAILED (invalid days for Once only frequency).\n", 22 },
        { "bad value", { "editSchedule", "Nightly", "-w", "2" }, invalidMinutes("2"), 22 },
        { "missing name", { "editSchedule" },
            "Incorrect number of arguments for command\n"
            "[Example] The following is how to rename the schedule named \"Schedule 1\" to \"Maintenance 1\" and set it for Sunday from "
            "18:00 to 19:30 without locking users out:\n"
            "QSXPSWD=password quiescor -u username -p editSchedule \"Schedule 1\" -n \"Maintenance 1\" -d sunday -b 18:00 -e 19:30 -l off\n",
            22 },
    };
    // One copy is enough for the whole table, since no case here may change the block.
    const QSXSchedule before = kernel().storedSchedules();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = command(c.args);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(sameBlock(before, kernel().storedSchedules()));
    }
    EXPECT_EQ(kernel().storedData().policyChanged, 0);
}

// Adds a schedule that can exist while inactive but cannot be activated: "Nightly" and
// "Overlapping" share Tuesday from 22:30 to 23:00.
class ActivateCommands : public ScheduleCommands {
protected:
    // Beside the two schedules, an inactive one whose window meets Nightly's on Tuesday.
    static QSXSchedule threeSchedules()
    {
        QSXSchedule block = twoSchedules();
        // The old count is the index of the first free slot and is raised in the same step: the
        // item goes to slot 2 and the count becomes 3.
        block.schedules[block.numberOfSchedules++] = scheduleItem("Overlapping", 0x33, false, 0x04, 22 * 60 + 30, 23 * 60 + 30);
        return block;
    }
    ActivateCommands()
        : ScheduleCommands(managed(), threeSchedules())
    {
    }
};

TEST_F(ActivateCommands, ActivateAndDeactivateFlagAPolicyChangeOnlyWhenTheStateChanges)
{
    // The cases run in order on one driver, and the expected values describe the state after each
    // run. Those that change nothing come first, while `policyChanged` is still 0; once "Weekend"
    // is activated the flag stays 1 and could no longer show that a command left it alone.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string output;
        int status;
        int nightlyActive, weekendActive;
        int policyChanged;
    } cases[] = {
        { "already active", { "activateSchedule", "Nightly" }, kSucceeded, 0, 1, 0, 0 },
        { "already inactive", { "deactivateSchedule", "Weekend" }, kSucceeded, 0, 1, 0, 0 },
        { "no such schedule", { "activateSchedule", "Nothing" }, "No matching schedule found.\nCOMMAND FAILED\n", 2, 1, 0, 0 },
        { "missing name", { "activateSchedule" },
            "Incorrect number of arguments for command\n[Example] The following is how to activate the schedule named \"Schedule 1\":\n"
            "QSXPSWD=password quiescor -u username -p activateSchedule \"Schedule 1\" \n",
            22, 1, 0, 0 },
        { "missing name to deactivate", { "deactivateSchedule" },
            "Incorrect number of arguments for command\n[Example] The following is how to deactivate the schedule named \"Schedule 1\":\n"
            "QSXPSWD=password quiescor -u username -p deactivateSchedule \"Schedule 1\" \n",
            22, 1, 0, 0 },
        { "activate into a conflict", { "activateSchedule", "Overlapping" }, "COMMAND FAILED (schedule conflicts with \"Nightly\").\n", 22,
            1, 0, 0 },
        { "activate", { "activateSchedule", "Weekend" }, kSucceeded, 0, 1, 1, 1 },
        { "deactivate", { "deactivateSchedule", "Nightly" }, kSucceeded, 0, 0, 1, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = command(c.args);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.status, c.status);
        const QSXSchedule after = kernel().storedSchedules();
        ASSERT_EQ(after.numberOfSchedules, 3);
        EXPECT_EQ(after.schedules[0].active, c.nightlyActive);
        EXPECT_EQ(after.schedules[1].active, c.weekendActive);
        // "Overlapping" has to stay inactive throughout, also right after the refused attempt to
        // activate it.
        EXPECT_EQ(after.schedules[2].active, 0);
        EXPECT_EQ(kernel().storedData().policyChanged, c.policyChanged);
    }
}

// ---- removeSchedule, removeAllSchedules --------------------------------------------------------------

TEST_F(ScheduleCommands, RemoveScheduleAndRemoveAll)
{
    // The steps build on each other: two refusals that must leave both schedules and the flag
    // alone, then the removal of one schedule, then of the rest.
    Outcome r = command({ "removeSchedule", "Nothing" });
    EXPECT_EQ(r.output, "No matching schedule found.\nCOMMAND FAILED\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(kernel().storedSchedules().numberOfSchedules, 2);

    r = command({ "removeSchedule" });
    EXPECT_EQ(r.output, "Incorrect number of arguments for command\n[Example] The following is how to remove the schedule named "
                        "\"Schedule 1\":\nQSXPSWD=password quiescor -u username -p removeSchedule \"Schedule 1\"\n");
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(kernel().storedData().policyChanged, 0);

    r = command({ "removeSchedule", "Nightly" });
    EXPECT_EQ(r.output, kSucceeded);
    EXPECT_EQ(r.status, 0);
    QSXSchedule after = kernel().storedSchedules();
    // The remaining schedule moves up into slot 0, so the used slots stay contiguous and the count
    // still bounds them.
    ASSERT_EQ(after.numberOfSchedules, 1);
    EXPECT_EQ(text(after.schedules[0].name, 32), "Weekend");
    EXPECT_EQ(kernel().storedData().policyChanged, 1);

    r = command({ "removeAllSchedules" });
    EXPECT_EQ(r.output, kSucceeded);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kernel().storedSchedules().numberOfSchedules, 0);
}

TEST_F(FullSchedules, RemoveAllSchedulesWithNoneLeftSaysSoAndWritesNothing)
{
    // Empties the block through the tool itself, so that the second run below meets a state the
    // tool has produced.
    ASSERT_EQ(command({ "removeAllSchedules" }).status, 0);
    ASSERT_EQ(kernel().storedSchedules().numberOfSchedules, 0);
    QSXData data = kernel().storedData();
    // Removing all schedules counts as a policy change, as removing a single one does.
    ASSERT_EQ(data.policyChanged, 1);

    // An empty block is no error: a notice is printed, and the command still succeeds with status
    // 0.
    Outcome r = command({ "removeAllSchedules" });
    EXPECT_EQ(r.output, std::string("There are no schedules to delete.\n") + kSucceeded);
    EXPECT_EQ(r.status, 0);
}

// ---- deleteScript, deleteAllScripts ----------------------------------------------------------------

TEST_F(ScriptCommands, DeleteScriptRemovesOnlyAnUnusedScriptOfTheFolder)
{
    // "Weekend" names this script but the fixture does not create it. That schedule is inactive,
    // so the refusal shows that being named by a schedule is enough to count as in use.
    script("clean.sh", 0755);
    script("spare.sh", 0755);
    // A real file outside the scripts folder, so that the test can check it survives and does not
    // have to rely on the message alone.
    const std::string outside = host("/Library/Application Support/Tessaril/Quiescor/victim");
    std::ofstream(outside) << "keep";

    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string output;
        int status;
    } cases[] = {
        { "in use", { "deleteScript", "clean.sh" },
            "COMMAND FAILED (the script \"clean.sh\" is in use by existing schedule \"Weekend\" so it cannot be deleted)\n", 1 },
        { "missing", { "deleteScript", "missing.sh" }, "COMMAND FAILED (the script name \"missing.sh\" does not exist)\n", 1 },
        { "outside the folder", { "deleteScript", "../victim" }, "COMMAND FAILED (the script name \"../victim\" does not exist)\n", 1 },
        { "missing name", { "deleteScript" },
            "Incorrect number of arguments for command\n[Example] The following is how to delete the script named \"script.sh\":\n"
            "QSXPSWD=password quiescor -u username -p deleteScript \"script.sh\"\n",
            22 },
        { "unused", { "deleteScript", "spare.sh" }, kSucceeded, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = command(c.args);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_TRUE(std::filesystem::exists(scriptPath("clean.sh")));
    EXPECT_FALSE(std::filesystem::exists(scriptPath("spare.sh")));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_EQ(kernel().storedData().policyChanged, 0) << "nothing is written to the driver";
}

TEST_F(ScriptCommands, DeleteScriptNamesEveryScheduleThatUsesIt)
{
    script("clean.sh", 0755);
    // The script has to exist first, because setting it with -r checks the file. Both schedules
    // then name it, and the message must switch to the plural and list them in slot order.
    ASSERT_EQ(command({ "editSchedule", "Nightly", "-r", "clean.sh" }).status, 0);
    Outcome r = command({ "deleteScript", "clean.sh" });
    EXPECT_EQ(r.output,
              "COMMAND FAILED (the script \"clean.sh\" is in use by existing schedules \"Nightly\", \"Weekend\" so it cannot be deleted)\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::filesystem::exists(scriptPath("clean.sh")));
}

TEST_F(ScriptCommands, DeleteScriptThatCannotBeRemovedFails)
{
    script("stuck.sh", 0755);
    // Permission bits would not stop root from removing a file, but the immutable flag does.
    ImmutableFile stuck(scriptPath("stuck.sh"));
    ASSERT_TRUE(stuck.ok());
    Outcome r = command({ "deleteScript", "stuck.sh" });
    EXPECT_EQ(r.output, "Failed to delete the script \"stuck.sh\"\nCOMMAND FAILED\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(ScriptCommands, ScriptCommandsNeedRoot)
{
    for (const char* word : { "deleteScript", "deleteAllScripts" }) {
        SCOPED_TRACE(word);
        // The check for root comes before the arguments matter, so one argument list serves both
        // commands. The output is this single line, without the usual "COMMAND FAILED" after it.
        Outcome r = command({ word, "good.sh" }, kNobody);
        EXPECT_EQ(r.output, "Insufficient privileges to run this command - run as root user\n");
        EXPECT_EQ(r.status, 13);
    }
    EXPECT_TRUE(std::filesystem::exists(scriptPath("good.sh")));
}

// Uses the schedule fixture and not the script fixture, because its record is not thawed. Both
// commands must refuse before they touch any file.
TEST_F(ScheduleCommands, ScriptCommandsRefuseAFrozenComputer)
{
    for (const char* word : { "deleteScript", "deleteAllScripts" }) {
        SCOPED_TRACE(word);
        Outcome r = command({ word, "good.sh" });
        EXPECT_EQ(r.output, "COMMAND FAILED (the computer is frozen so the script cannot be deleted)\n");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_TRUE(std::filesystem::exists(scriptPath("good.sh")));
}

TEST_F(ScriptCommands, DeleteAllScriptsKeepsScriptsInUseHiddenFilesAndFolders)
{
    script("clean.sh", 0755);
    script(".hidden.sh", 0755);
    Outcome r = command({ "deleteAllScripts" });
    // The lines come in name order, so the whole text can be compared. By that order good.sh goes
    // first, and link.sh points at nothing when its turn comes, yet it is still deleted as an
    // entry of its own.
    EXPECT_EQ(r.output,
              "The script \"clean.sh\" is in use by existing schedule \"Weekend\" so it cannot be deleted.\n"
              "Deleted the script \"good.sh\".\n"
              "Deleted the script \"group.sh\".\n"
              "Deleted the script \"link.sh\".\n"
              "Deleted the script \"owned.sh\".\n"
              "Deleted the script \"plain.sh\".\n"
              "Deleted the script \"staff.sh\".\n"
              "Deleted the script \"tight.sh\".\n"
              "COMMAND SUCCEEDED\n");
    // Keeping a script that is in use is not a failure, unlike a script that could not be removed.
    EXPECT_EQ(r.status, 0);
    // A directory is listed in no particular order, so the names are collected in a set before
    // they are compared.
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(scriptPath("")))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string> { ".hidden.sh", "clean.sh", "folder" }));

    // Nothing left to delete: no lines, success.
    std::filesystem::remove(scriptPath("clean.sh"));
    // "Weekend" still names clean.sh, but the file is gone, so no line about it appears: the
    // command reports on files it finds, not on names in schedules.
    r = command({ "deleteAllScripts" });
    EXPECT_EQ(r.output, kSucceeded);
    EXPECT_EQ(r.status, 0);
}

TEST_F(ScriptCommands, DeleteAllScriptsFailsWhenAScriptCouldNotBeRemoved)
{
    script("stuck.sh", 0755);
    ImmutableFile stuck(scriptPath("stuck.sh"));
    ASSERT_TRUE(stuck.ok());
    Outcome r = command({ "deleteAllScripts" });
    // Searches for single lines, because the reports on the other scripts stand around them. One
    // failure does not stop the run, but it does decide the final line and the status.
    EXPECT_NE(r.output.find("Failed to delete the script \"stuck.sh\", error code is 1.\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Deleted the script \"good.sh\".\n"), std::string::npos) << "the others still go";
    EXPECT_TRUE(r.output.ends_with("COMMAND FAILED\n")) << r.output;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::filesystem::exists(scriptPath("stuck.sh")));
}

TEST_F(ScriptCommands, DeleteAllScriptsWithoutAFolderSucceeds)
{
    // A missing scripts folder is treated like an empty one, not as an error.
    std::filesystem::remove_all(scriptPath(""));
    Outcome r = command({ "deleteAllScripts" });
    EXPECT_EQ(r.output, kSucceeded);
    EXPECT_EQ(r.status, 0);
}

} // namespace
} // namespace quiescor::testing
