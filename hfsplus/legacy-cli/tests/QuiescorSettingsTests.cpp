// The settings, boot, volume, restart, uninstall, version and help commands, run as a program: what
// each prints and returns, and the record the driver holds afterwards.
#include "Quiescor.h"
#include "QuiescorProgram.h"

#include "platform/core/PropertyList.h"
#include "platform/services/disk/tests/DiskFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace quiescor::testing {
namespace {

// Program tests build a QuiescorMachine around a starting QSXData record, check ok(), take a copy
// with stored() where the record matters, run a command line and compare the Outcome with the
// exact text and exit status expected. The setting commands share one table and one parameterised
// test, while uninstall, version and help have tests of their own because they need several runs,
// files or user ids. The volume name filter, the volume lookup and the command table are called
// directly as functions. The expected texts are compared byte for byte, so a reworded message has
// to be changed here or in the golden help files too.
const std::string kInvalidOnOff = "Invalid setting. Use either on or off\n";
const std::string kInvalidArd = "Invalid ARD Information field.\n"
                                "Specify 0 to indicate that Quiescor's status is not being displayed in any ARD Information field.\n"
                                "Specify 1-4 to display Quiescor's status in the corresponding ARD Information field.\n";
// Printed ahead of kFailed for a count that is out of range or not purely digits. The case
// 4294967299 is 2^32 + 3: a reader that cut it to 32 bits would see 3 and accept it, so the range
// has to be tested before the value is narrowed.
const std::string kRestarts = "The number of restarts has to be between 1 and 99.\n";

// The record the setting cases start from: every flag the commands touch set the other way round
// from a fresh record, policyInUse on (so that policyChanged is kept), and a marker that any
// whole-record write clears.
QSXData settingsData()
{
    QSXData data = standardData();
    data.policyInUse = 1;
    // This is the marker. No command in the table sets it on purpose, so finding it at 0 after a
    // run means that the whole record was written.
    data.tagUserKeepvaultWithIcon = 1;
    // Field 2 makes "setARDInfoField 2" a write without a change, "setARDInfoField 0" a real
    // change, and "getARDInfoField" print "Info 2".
    data.ardInfoField = 2;
    // With the icon hidden at the start, "showFrozenIcon online" moves the flag from 1 to 0 and
    // sets policyChanged, while "offline" leaves it at 1 and policyChanged at 0.
    data.hideFrozenIcon = 1;
    return data;
}

// One row of the table: a command without its credentials, and everything expected of running it
// against settingsData(). The members are filled by position, so their order here must match the
// rows.
struct SettingCase {
    // Doubles as the generated test's name, so it must be unique and hold only letters, digits and
    // underscores, as GoogleTest demands.
    const char* label;
    std::vector<std::string> command;
    std::string output;
    int status;
    // Whether the record was written, and what must hold of it afterwards (when it was).
    bool written;
    // May be nullptr, which leaves the std::function empty. Rows that write nothing use that,
    // since the comparison of the whole record already covers them.
    std::function<void(const QSXData&)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SettingCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.label; }

class QuiescorSetting : public ::testing::TestWithParam<SettingCase> { };

TEST_P(QuiescorSetting, PrintsReturnsAndStores)
{
    const SettingCase& c = GetParam();
    QuiescorMachine machine(settingsData());
    ASSERT_TRUE(machine.ok());
    // Read back from the machine instead of calling settingsData() again, so both sides of the
    // later comparison come through the same path.
    const QSXData before = machine.stored();
    // kAsAdmin goes in front of the row's own words, so every row runs with the administrator's
    // credentials.
    const Outcome run = machine.run(kAsAdmin + c.command);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.status, c.status);
    const QSXData after = machine.stored();
    // The marker starts at 1, so this checks both directions: a written row must have cleared it,
    // and a refused or read-only row must still show 1.
    EXPECT_EQ(after.tagUserKeepvaultWithIcon == 0, c.written);
    // The marker alone would miss a write to a single field, so a row that claims no write must
    // leave the rest of the record alike as well.
    if (!c.written)
        EXPECT_TRUE(sameRecord(after, before));
    if (c.check)
        c.check(after);
}

// Builds a check for rows where only policyChanged matters. The expected value is captured by copy
// because the lambda is stored in the table and outlives this call.
auto changed(bool expected)
{
    return [expected](const QSXData& d) { EXPECT_EQ(d.policyChanged, expected ? 1 : 0); };
}

// On/off words are matched by their beginning: "online" counts as on and "offline" as off, but
// "of" is too short for either and is refused. A write happens even when the value stays the same,
// and only policyChanged tells the two apart: "badgeFrozenPartitions on" succeeds with it at 0,
// "off" with it at 1. The boot commands leave it at 0 even though policyInUse is on. Refusals
// return 22 and must leave the record untouched.
const SettingCase kSettingCases[] = {
    // Boot state.
    { "bootFrozen", { "bootFrozen" }, kSucceeded, 0, true, [](const QSXData& d) { EXPECT_EQ(d.bootHow, 0u); EXPECT_EQ(d.policyChanged, 0); } },
    { "bootFrozenForce", { "bootFrozen", "--force" }, kSucceeded, 0, true, [](const QSXData& d) { EXPECT_EQ(d.bootHow, 0u); } },
    { "bootFrozenUnknownOption", { "bootFrozen", "-q" }, "COMMAND FAILED (unknown argument)\n", 22, false, nullptr },
    { "bootThawed", { "bootThawed" }, kSucceeded, 0, true, [](const QSXData& d) { EXPECT_EQ(d.bootHow, 2u); EXPECT_EQ(d.policyChanged, 0); } },
    { "bootThawedForce", { "bootThawed", "--force" }, kSucceeded, 0, true, [](const QSXData& d) { EXPECT_EQ(d.bootHow, 2u); } },
    { "bootThawedUnknownLongOption", { "bootThawed", "--quick" }, "COMMAND FAILED (unknown argument)\n", 22, false, nullptr },
    { "bootThawedFor3", { "bootThawedFor", "3" }, kSucceeded, 0, true,
        [](const QSXData& d) { EXPECT_EQ(d.bootHow, 1u); EXPECT_EQ(d.howManyTimes, 3u); } },
    { "bootThawedFor99", { "bootThawedFor", "99" }, kSucceeded, 0, true, [](const QSXData& d) { EXPECT_EQ(d.howManyTimes, 99u); } },
    { "bootThawedFor0", { "bootThawedFor", "0" }, kRestarts + kFailed, 22, false, nullptr },
    { "bootThawedFor100", { "bootThawedFor", "100" }, kRestarts + kFailed, 22, false, nullptr },
    { "bootThawedForTrailingLetters", { "bootThawedFor", "3x" }, kRestarts + kFailed, 22, false, nullptr },
    { "bootThawedForWord", { "bootThawedFor", "abc" }, kRestarts + kFailed, 22, false, nullptr },
    { "bootThawedForPlus", { "bootThawedFor", "+3" }, kRestarts + kFailed, 22, false, nullptr },
    { "bootThawedForHuge", { "bootThawedFor", "4294967299" }, kRestarts + kFailed, 22, false, nullptr },
    { "bootThawedForMissing", { "bootThawedFor" },
        kMissing + "[Example] The following is how to boot thawed for the next 2 restarts:\n"
                   "QSXPSWD=password quiescor -u username -p bootThawedFor 2\n",
        22, false, nullptr },
    // Icons and badges: on/off by prefix.
    { "showFrozenIconOnline", { "showFrozenIcon", "online" }, kSucceeded, 0, true,
        [](const QSXData& d) { EXPECT_EQ(d.hideFrozenIcon, 0); EXPECT_EQ(d.policyChanged, 1); } },
    { "showFrozenIconOffline", { "showFrozenIcon", "offline" }, kSucceeded, 0, true,
        [](const QSXData& d) { EXPECT_EQ(d.hideFrozenIcon, 1); EXPECT_EQ(d.policyChanged, 0); } },
    { "showFrozenIconYes", { "showFrozenIcon", "yes" }, kInvalidOnOff + kFailed, 22, false, nullptr },
    { "showFrozenIconOf", { "showFrozenIcon", "of" }, kInvalidOnOff + kFailed, 22, false, nullptr },
    { "showFrozenIconMissing", { "showFrozenIcon" },
        kMissing + "[Example] The following is how to hide the frozen icon:\n"
                   "QSXPSWD=password quiescor -u username -p showFrozenIcon off\n",
        22, false, nullptr },
    { "showThawedIconOff", { "showThawedIcon", "off" }, kSucceeded, 0, true,
        [](const QSXData& d) { EXPECT_EQ(d.hideThawedIcon, 1); EXPECT_EQ(d.policyChanged, 1); } },
    { "badgeFrozenPartitionsOff", { "badgeFrozenPartitions", "off" }, kSucceeded, 0, true,
        [](const QSXData& d) { EXPECT_EQ(d.dontBadgeFrozenPartitions, 1); EXPECT_EQ(d.policyChanged, 1); } },
    { "badgeFrozenPartitionsOn", { "badgeFrozenPartitions", "on" }, kSucceeded, 0, true,
        [](const QSXData& d) { EXPECT_EQ(d.dontBadgeFrozenPartitions, 0); EXPECT_EQ(d.policyChanged, 0); } },
    { "rebootInsteadOfLogoffOn", { "rebootInsteadOfLogoff", "on" }, kSucceeded, 0, true,
        [](const QSXData& d) { EXPECT_EQ(d.restartInsteadOfLogoff, 1); EXPECT_EQ(d.policyChanged, 1); } },
    { "rebootInsteadOfLogoffMissing", { "rebootInsteadOfLogoff" },
        kMissing + "[Example] The following is how to restart the computer instead of logging out:\n"
                   "QSXPSWD=password quiescor -u username -p rebootInsteadOfLogoff on\n",
        22, false, nullptr },
    // The Remote Desktop information field.
    { "setARDInfoField0", { "setARDInfoField", "0" }, kSucceeded, 0, true,
        [](const QSXData& d) { EXPECT_EQ(d.ardInfoField, 0); EXPECT_EQ(d.policyChanged, 1); } },
    { "setARDInfoField4", { "setARDInfoField", "4" }, kSucceeded, 0, true, [](const QSXData& d) { EXPECT_EQ(d.ardInfoField, 4); } },
    { "setARDInfoFieldSame", { "setARDInfoField", "2" }, kSucceeded, 0, true, changed(false) },
    { "setARDInfoField5", { "setARDInfoField", "5" }, kInvalidArd + kFailed, 22, false, nullptr },
    { "setARDInfoFieldX", { "setARDInfoField", "x" }, kInvalidArd + kFailed, 22, false, nullptr },
    // Numbers are read as "bootThawedFor" reads its count: digits only.
    { "setARDInfoFieldTrailingLetters", { "setARDInfoField", "3x" }, kInvalidArd + kFailed, 22, false, nullptr },
    { "setARDInfoFieldLeadingSpace", { "setARDInfoField", " 3" }, kInvalidArd + kFailed, 22, false, nullptr },
    { "setARDInfoFieldPlus", { "setARDInfoField", "+3" }, kInvalidArd + kFailed, 22, false, nullptr },
    { "setARDInfoFieldNegative", { "setARDInfoField", "-1" }, kInvalidArd + kFailed, 22, false, nullptr },
    { "setARDInfoFieldEmpty", { "setARDInfoField", "" }, kInvalidArd + kFailed, 22, false, nullptr },
    { "setARDInfoFieldOverflow", { "setARDInfoField", "99999999999999999999999" }, kInvalidArd + kFailed, 22, false, nullptr },
    { "setARDInfoFieldMissing", { "setARDInfoField" },
        kMissing + "[Example] The following is how to show Quiescor's status in ARD Information field 1:\n"
                   "QSXPSWD=password quiescor -u username -p setARDInfoField 1\n",
        22, false, nullptr },
    // Reads and requests that write nothing.
    // Volumes: the names the driver's table holds are looked up through Disk Arbitration.
    { "freezePartitionUnknown", { "freezePartition", "Tiger" }, "No such volume on target machine.\n" + kFailed, 22, false, nullptr },
    { "thawPartitionUnknown", { "thawPartition", "Tiger" }, "No such volume on target machine.\n" + kFailed, 22, false, nullptr },
    { "freezePartitionMissing", { "freezePartition" },
        kMissing + "[Example] The following is how to freeze the volume named \"Tiger\":\n"
                   "QSXPSWD=password quiescor -u username -p freezePartition Tiger\n",
        22, false, nullptr },
    { "thawPartitionMissing", { "thawPartition" },
        kMissing + "[Example] The following is how to thaw the volume named \"Tiger\":\n"
                   "QSXPSWD=password quiescor -u username -p thawPartition Tiger\n",
        22, false, nullptr },
    { "getARDInfoField", { "getARDInfoField" }, "ARD Computer Information field: Info 2\n" + kSucceeded, 0, false, nullptr },
    { "restart", { "restart" }, "", 0, false, nullptr },
};

// Names each test after its row's label instead of its index, so adding a row in the middle does
// not rename the later tests.
INSTANTIATE_TEST_SUITE_P(Commands, QuiescorSetting, ::testing::ValuesIn(kSettingCases),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return std::string(info.param.label); });

TEST(QuiescorSettings, ARDFieldWithoutAUser)
{
    QSXData data = standardData();
    // Field 0 is printed as "None", not as "Info 0".
    data.ardInfoField = 0;
    QuiescorMachine machine(data);
    ASSERT_TRUE(machine.ok());
    // The command runs without kAsAdmin, and its output is the bare line: the same command with
    // credentials, in the table above, ends with kSucceeded.
    const Outcome none = machine.run({ "getARDInfoField" }, std::nullopt);
    EXPECT_EQ(none.output, "ARD Computer Information field: None\n");
    EXPECT_EQ(none.status, 0);
}

TEST(QuiescorSettings, ASettingChangedByAProductUserWhoIsNotRoot)
{
    qsx::testing::ProgramForOthers program(QSX_QUIESCOR_PROGRAM);
    ASSERT_TRUE(program.ok());
    QuiescorMachine machine(settingsData());
    ASSERT_TRUE(machine.ok());
    // Must be set before run(), since the dynamic loader reads the variable when the program
    // started from program.path() begins.
    machine.setEnvironment("LD_LIBRARY_PATH", program.libraries());
    // The user id and program.path() are passed together; the runs made as root leave both out. A
    // product user's credentials are enough for a setting, whereas uninstall refuses this same
    // user id.
    const Outcome run = machine.run(kAsStaff + std::vector<std::string> { "showThawedIcon", "off" }, "pass", std::nullopt, 65534,
        program.path());
    EXPECT_EQ(run.output, kSucceeded);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(machine.stored().hideThawedIcon, 1);
}

// ---- volumes ----------------------------------------------------------------------------------------

TEST(QuiescorVolumeNames, OnlyTheBytesACommandLineMayCarry)
{
    struct Case {
        std::string name;
        std::string kept;
    };
    // Dropped are the slash, both quotes, the backquote, dollar, underscore, caret, square
    // brackets, backslash and every byte outside ASCII. The accented letter is two bytes in UTF-8
    // and both go, so "Caf\xc3\xa9 Volume" becomes "Caf Volume". Nothing is put in place of a
    // dropped byte, so different names can end up the same: "Scr/atch" and "Scratch" both give
    // "Scratch".
    const Case cases[] = {
        { "Scratch", "Scratch" },
        { "Scr/atch", "Scratch" },
        { "Data's", "Datas" },
        { "\"Quoted\"", "Quoted" },
        { "a$b_c`d^e[f]g\\h", "abcdefgh" },
        { "Caf\xc3\xa9 Volume", "Caf Volume" },
        { " !#%&()*+,-.:;<=>?@{|}~", " !#%&()*+,-.:;<=>?@{|}~" },
        { "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filterVolumeName(c.name), c.kept);
    }
}

// Disk Arbitration of a disk world served in this process: the fixture's volumes and one whose name
// holds a quote.
class QuiescorVolumeLookup : public qsx::disk::testing::DiskFixture { };

// Entries are tried in table order. One that is free or whose disk is gone must be skipped without
// ending the search, and the first match wins.
TEST_F(QuiescorVolumeLookup, FirstEntryInUseWhoseVolumeHasTheFilteredName)
{
    auto quoted = host->addVolume(qsx::disk::NewVolume { container, "Data's", {}, {}, std::nullopt, false });
    ASSERT_TRUE(quoted);
    // Has the same name as the fixture's scratch volume, so only the order of the table decides
    // between them.
    auto twin = host->addVolume(qsx::disk::NewVolume { container, "Scratch", {}, {}, std::nullopt, false });
    ASSERT_TRUE(twin);
    // Zeroed so that entry 1, which is never set, has an empty bsd_name and counts as free.
    QSXData table {};
    auto set = [&table](int index, const std::string& bsdName) {
        // Copies at most one byte less than the field holds; the zeroed table supplies the
        // terminator even for a name that fills it.
        std::strncpy(table.volume[index].bsd_name, bsdName.c_str(), sizeof table.volume[index].bsd_name - 1);
    };
    set(0, "disk9s9"); // gone from the machine
    set(2, scratch);   // after a free entry
    set(3, *quoted);
    set(4, data);
    set(5, *twin);     // a second volume of the same name comes later
    struct Case {
        std::string name;
        int index;
    };
    // The caller passes an already filtered name, so the volume's own name has to be filtered
    // before comparing: "Datas" finds "Data's" at entry 3. Matching respects case, and an empty
    // name must not match the free entry or the missing disk.
    const Case cases[] = {
        { "Scratch", 2 },
        { "Datas", 3 },
        { "Macintosh HD - Data", 4 },
        { "scratch", -1 },
        { "Tiger", -1 },
        { "", -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolInfo* found = findVolumeNamed(table, c.name);
        // Turns the returned pointer into its index within table.volume, with -1 for null. This
        // works only because the lookup returns a pointer into the table it was given, not to a
        // copy.
        EXPECT_EQ(found ? static_cast<int>(found - table.volume) : -1, c.index);
    }
}

// ---- uninstall --------------------------------------------------------------------------------------

TEST(QuiescorUninstall, RefusalsInTheirOrderAndSuccess)
{
    qsx::testing::ProgramForOthers program(QSX_QUIESCOR_PROGRAM);
    ASSERT_TRUE(program.ok());
    // Uninstall is refused while the record says frozen, so the cases meant to get past that check
    // need bootHow 2, the value "bootThawed" stores.
    QSXData thawed = settingsData();
    thawed.bootHow = 2;
    struct Case {
        const char* label;
        QSXData data;
        std::vector<std::string> command;
        bool asRoot;
        std::string output;
        int status;
    };
    const std::string done = "COMMAND SUCCEEDED\nYou must RESTART your computer to complete the uninstallation process.\n";
    // Each refusal also meets the conditions of the later ones, which pins the order: the first
    // case has a bad option, a frozen record and no root, yet reports the option; the second, with
    // a good option, reports frozen; the third, thawed, reports the privileges. In the last case
    // "keepKeepvault now" is a single argument, and only the part before the space is compared.
    const Case cases[] = {
        { "unknown option before anything else", settingsData(), { "uninstall", "keepAll" }, false,
            "Unknown option \"keepAll\" to uninstall command\n" + kFailed, 22 },
        { "frozen", settingsData(), { "uninstall", "keepKeepvault" }, false, "Computer is frozen\n" + kFailed, 1 },
        { "not root", thawed, { "uninstall" }, false,
            "\nInsufficient privileges to run this command - run as root user\n" + kFailed, 13 },
        { "keeping the Keepvaults", thawed, { "uninstall", "keepKeepvault" }, true, done, 0 },
        { "the option's first word", thawed, { "uninstall", "keepKeepvault now" }, true, done, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new machine for each case, so that a successful uninstall cannot affect the next one.
        QuiescorMachine machine(c.data);
        ASSERT_TRUE(machine.ok());
        machine.setEnvironment("LD_LIBRARY_PATH", program.libraries());
        const QSXData before = machine.stored();
        const Outcome run = c.asRoot ? machine.run(kAsAdmin + c.command)
                                     : machine.run(kAsAdmin + c.command, "secret", std::nullopt, 65534, program.path());
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(sameRecord(machine.stored(), before)) << "uninstall never writes the record";
    }
}

// ---- version and help -------------------------------------------------------------------------------

TEST(QuiescorVersion, FromTheAdministrationApplication)
{
    QuiescorMachine machine;
    ASSERT_TRUE(machine.ok());

    Outcome run = machine.run({ "version" });
    EXPECT_EQ(run.output, "VERSION: unknown (QSXControl is not installed)\n");
    // A missing application is not an error: the status stays 0 in both the text and the property
    // list form.
    EXPECT_EQ(run.status, 0);
    // Asked for a property list, a script gets one, without a version in it.
    for (const auto& args : { std::vector<std::string> { "version", "-x" }, kAsAdmin + std::vector<std::string> { "version", "-x" } }) {
        run = machine.run(args);
        EXPECT_EQ(run.status, 0);
        const auto parsed = qsx::readPropertyList(run.output);
        // Stops the test before the parsed value is dereferenced, and prints the raw output that
        // failed to parse.
        ASSERT_TRUE(parsed) << run.output;
        ASSERT_NE(parsed->dictionary(), nullptr);
        EXPECT_TRUE(parsed->dictionary()->empty());
    }

    // The bundle name is there as an extra key, to show that it does not leak into the program's
    // own property list.
    const auto plist = qsx::writePropertyList(qsx::Value(qsx::Dictionary { { "CFBundleVersion", qsx::Value(std::string("4.2.1")) },
                                                   { "CFBundleName", qsx::Value(std::string("QSXControl")) } }),
        qsx::PropertyListFormat::Xml);
    ASSERT_TRUE(plist);
    // Written to the same machine after the first runs, so the program has to look for the
    // application on every run.
    machine.writeFile("/Applications/Tessaril/QSXControl.app/Contents/Info.plist", std::string(plist->begin(), plist->end()));

    for (const auto& args : { std::vector<std::string> { "version" }, kAsAdmin + std::vector<std::string> { "version" } }) {
        run = machine.run(args);
        EXPECT_EQ(run.output, "VERSION: 4.2.1\n");
        EXPECT_EQ(run.status, 0);
    }
    for (const auto& args : { std::vector<std::string> { "version", "-x" }, kAsAdmin + std::vector<std::string> { "version", "-x" } }) {
        run = machine.run(args);
        EXPECT_EQ(run.status, 0);
        const auto parsed = qsx::readPropertyList(run.output);
        ASSERT_TRUE(parsed) << run.output;
        ASSERT_NE(parsed->dictionary(), nullptr);
        // Comparing the whole dictionary also rules out extra keys. The version comes back under
        // "version", not under the bundle's key CFBundleVersion.
        EXPECT_EQ(*parsed->dictionary(), (qsx::Dictionary { { "version", qsx::Value(std::string("4.2.1")) } }));
    }
}

// Reads a golden file in binary mode so that its line ends stay as they are. A file that cannot be
// opened gives an empty string and no error, so callers have to check for that.
std::string golden(const char* name)
{
    std::ifstream in(std::string(QSX_QUIESCOR_GOLDEN) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(QuiescorHelp, TheWholeTextWithAndWithoutAManagementConsole)
{
    const std::string text = golden("help.txt");
    // Without this a missing golden file would be compared as empty text and the failure would
    // point at the program.
    ASSERT_FALSE(text.empty());
    {
        QuiescorMachine machine;
        ASSERT_TRUE(machine.ok());
        for (const auto& args : { std::vector<std::string> { "help" }, kAsAdmin + std::vector<std::string> { "help" } }) {
            const Outcome run = machine.run(args);
            EXPECT_EQ(run.output, text);
            EXPECT_EQ(run.status, 0);
        }
    }
    // A management console hides "createKeepvault" and the update check.
    const std::string managed = golden("help-managed.txt");
    ASSERT_FALSE(managed.empty());
    QSXData data = standardData();
    // This flag alone switches the help to the managed text; no credentials are given.
    data.policyInUse = 1;
    QuiescorMachine machine(data);
    ASSERT_TRUE(machine.ok());
    const Outcome run = machine.run({ "help" });
    EXPECT_EQ(run.output, managed);
    EXPECT_EQ(run.status, 0);
}

// Every command the help lists is one the tool carries: none answers "INVALID COMMAND".
TEST(QuiescorHelp, ListsOnlyCommandsTheToolCarries)
{
    std::istringstream lines(golden("help.txt"));
    std::string line;
    int listed = 0;
    while (std::getline(lines, line)) {
        // Command lines have two tabs before the word; notes and continuation lines have more.
        if (!line.starts_with("\t\t") || line.starts_with("\t\t\t"))
            continue;
        // Takes the word between the two tabs and the next space, or the end of the line if there
        // is none. For "\t\tbootThawedFor" followed by a space, the space is at 15, so 13
        // characters are taken from position 2.
        const std::string word = line.substr(2, line.find(' ', 2) == std::string::npos ? std::string::npos : line.find(' ', 2) - 2);
        SCOPED_TRACE(word);
        EXPECT_NE(findCommand(word), nullptr);
        ++listed;
    }
    // Guards against passing on nothing: an unreadable golden file or a changed indentation would
    // leave the loop without a single lookup and the count at 0.
    EXPECT_GT(listed, 20);
}

} // namespace
} // namespace quiescor::testing
