// Settings export and import against a loaded settings model: the file written, the two formats read,
// their checks (all or nothing), the older format's conversion, drops, and what the administrator is
// told when a file cannot be written or read.
#include "FakeServices.h"
#include "ScheduleFakes.h"

#include "hfsplus/legacy-admin-app/core/ExportImport.h"

#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"

#include <fstream>

using namespace qsx;
using namespace qsx::control;
using namespace qsx::control::test;

namespace {

// Wires a real session, schedule list and porter to recording fakes, so a test can drive an import
// or export and then look at the model, the alerts and the log. The order of the members matters:
// porter is declared last and so is destroyed first, while the session and the list it was built
// on still exist, and dir goes last of all.
struct ExportImportFixture : ::testing::Test {
    ExportImportFixture()
    {
        useAppBundle();
        // The files are named by the simulated Mac's paths, below the test's folder.
        EXPECT_TRUE(PathMapper::setRoot(dir.path()).ok());
        // Built here and not in an initializer, so that the bundle and the path root are in place
        // before the session loads anything.
        session = std::make_unique<SettingsSession>(driver, ui, sheet, prompter, system);
        session->windowDidLoad();
        // An administrator is logged in from the start because drops are refused without a login;
        // the last test takes the login away to show that.
        session->setLogin(std::make_shared<Credentials>("ada", "secret"), true);
        // The lambda looks session up when it is called, so changes made through the list mark
        // this session as edited.
        list.setMarkEdited([this] { session->markEdited(); });
        porter = std::make_unique<SettingsExportImport>(*session, list, prompter, system, panels);
    }
    // The root is state of the whole process. Left set, it would send the paths of later tests
    // into a folder that is removed along with this fixture.
    ~ExportImportFixture() override { PathMapper::reset(); }
    // A complete file of the current format. Its ardInfoField holds two settings in one number: 0
    // is off, and n from 1 to 4 is on with index n - 1, so the 2 here means on with index 1.
    Dictionary current(Array schedules = {}) const
    {
        return Dictionary { { "version", 12 }, { "bootHow", 1 }, { "howManyTimes", 3 }, { "hideFrozenIcon", true },
            { "hideThawedIcon", false }, { "restartInsteadOfLogoff", false }, { "dontBadgeFrozenPartitions", false },
            { "tagUserKeepvaults", false }, { "ardInfoField", 2 }, { "schedule", std::move(schedules) } };
    }
    // A schedule as the older format has it: flags are 0 or 1, the day is an index from 0 to 6
    // instead of a bit mask, and _warningTime is a time of day instead of a number of minutes
    // ahead. Set to the start, as here, it amounts to a warning of 0 minutes.
    static Dictionary oldSchedule(const std::string& name, std::uint64_t start, std::uint64_t end, std::uint64_t day)
    {
        return Dictionary { { "_scheduleName", name }, { "_startTime", start }, { "_endTime", end },
            { "_dayOfWeek", day }, { "_activateSchedule", 1 }, { "_onceOnly", 0 }, { "_installUpdates", 1 },
            { "_shutdownAfter", 0 }, { "_takeoverMachine", 0 }, { "_warnUser", 1 }, { "_message", "Soon" },
            { "_warningTime", start } };
    }
    // The older format keeps the settings under thawData, apart from the schedules, and has the
    // on/off status and the index of the remote desktop field as two values.
    Dictionary old(Array schedules, std::uint64_t ardInfoField = 1) const
    {
        return Dictionary { { "thawData",
                                Dictionary { { "bootHow", 2 }, { "howManyTimes", 4 }, { "hideFrozenIcon", 0 },
                                    { "hideThawedIcon", 1 }, { "restartInsteadOfLogoff", 0 },
                                    { "dontBadgeFrozenPartitions", 1 }, { "ardInfoFieldStatus", 1 },
                                    { "ardInfoField", ardInfoField } } },
            { "schedule", std::move(schedules) } };
    }
    // Returns the path as porter wants it, without the test folder in front; the counter gives
    // each call a new name, so files written in one test do not replace each other.
    std::string writeFile(const Value& root, PropertyListFormat format = PropertyListFormat::Xml)
    {
        const std::string path = "/import-" + std::to_string(files++) + ".plist";
        auto bytes = writePropertyList(root, format);
        std::ofstream(dir.path() + path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size());
        return path;
    }
    // The result of find is used unchecked, so key must be one that the settings hold.
    std::uint64_t setting(const char* key) const { return find(session->settings(), key)->uint64Value(); }

    qsx::testing::TempDir dir;
    int files = 0;
    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
    FakeSettingsUi ui;
    FakeUserSheet sheet;
    RecordingPrompter prompter;
    RecordingSystem system;
    FakeEditorRunner editor;
    FakeFilePanels panels;
    std::unique_ptr<SettingsSession> session;
    // Has a schedule driver of its own, but shares prompter with the session and porter, so alerts
    // from all three land in one queue.
    ScheduleList list { std::make_shared<FakeScheduleDriver>(), prompter, editor };
    std::unique_ptr<SettingsExportImport> porter;
};

} // namespace

TEST_F(ExportImportFixture, TheExportIsABinaryListThatImportsBack)
{
    // These three values change on their way to the file: the count 0 becomes 1, and status on
    // with index 2 becomes the single number 3.
    session->setSetting("howManyTimes", 0);
    session->setSetting("ardInfoFieldStatus", true);
    session->setSetting("ardInfoField", 2);
    Dictionary runs = scheduleEntry("Runs", 60, 120, 0x02, true, 1);
    runs["_runScript"] = true;
    runs["_scriptName"] = "tidy.sh";
    list.setSchedules({ runs, scheduleEntry("Idle", 300, 400, 0x04, true, 2) });
    panels.path = "/Export.plist";
    porter->exportSettings();
    EXPECT_FALSE(prompter.hasOpen());

    PropertyListFormat format {};
    // Reads the file by its full path on disk, whereas porter is given the path below the mapped
    // root.
    auto read = readPropertyListFile(dir.path() + panels.path, &format);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(format, PropertyListFormat::Binary);
    const Dictionary& root = *read.value().dictionary();
    EXPECT_EQ(find(root, "howManyTimes")->uint64Value(), 1u) << "a count of 0 is written as 1";
    EXPECT_EQ(find(root, "ardInfoField")->uint64Value(), 3u);
    EXPECT_FALSE(find(root, "tagUserKeepvaults")->boolValue());
    ASSERT_EQ(find(root, "schedule")->array()->size(), 2u);

    // Importing the same file undoes the packing: 3 comes back as index 2 with the status on.
    EXPECT_TRUE(porter->loadFile(panels.path));
    EXPECT_EQ(setting("ardInfoField"), 2u);
    EXPECT_TRUE(find(session->settings(), "ardInfoFieldStatus")->boolValue());
    ASSERT_EQ(list.schedules().size(), 2u);
    EXPECT_EQ(*find(*list.schedules()[0].dictionary(), "_scriptName")->string(), "tidy.sh");
    // Imported entries are marked as new, whatever they were in the list they were exported from.
    EXPECT_EQ(find(*list.schedules()[0].dictionary(), "_status")->int64Value(), kScheduleNew);
}

// The file could not be written: the administrator is told, and the log has it too.
TEST_F(ExportImportFixture, AFailedExportIsTold)
{
    // The parent folder does not exist, so the write fails.
    panels.path = "/no such folder/Export.plist";
    porter->exportSettings();
    ASSERT_TRUE(prompter.hasOpen());
    EXPECT_EQ(prompter.front().message, "The settings could not be exported.");
    EXPECT_FALSE(prompter.front().informativeText.empty());
    ASSERT_EQ(system.logs.size(), 1u);
    // rfind with position 0 tests only how the line begins; the path and the reason after it are
    // left open.
    EXPECT_EQ(system.logs[0].rfind("Export error \"", 0), 0u);
}

// Walks the edges of the packed number: 0 is off, 1 and 4 are the first and last index, and 5 is
// out of range.
TEST_F(ExportImportFixture, TheRemoteDesktopFieldOfACurrentFile)
{
    struct Case {
        std::uint64_t field;
        bool accepted;
        std::uint64_t index;
        bool on;
    } cases[] = { { 0, true, 0, false }, { 1, true, 0, true }, { 4, true, 3, true }, { 5, false, 0, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        Dictionary root = current();
        root["ardInfoField"] = c.field;
        // No accepted case yields 9, so finding it afterwards proves that the refused import wrote
        // nothing. It is set again in each round because the accepted ones overwrite it.
        session->setSetting("ardInfoField", 9);
        EXPECT_EQ(porter->importDictionary(root), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(setting("ardInfoField"), c.index);
            EXPECT_EQ(find(session->settings(), "ardInfoFieldStatus")->boolValue(), c.on);
        } else {
            EXPECT_EQ(setting("ardInfoField"), 9u) << "a refused file changes nothing";
        }
    }
}

// All or nothing: one bad schedule refuses the whole file, and the model stays as it was.
TEST_F(ExportImportFixture, ACurrentFileIsRefusedWholeForOneBadSchedule)
{
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    // The limit of 31 counts bytes: a check by characters would see 16 here and let the name
    // through.
    Dictionary longName = scheduleEntry("x", 60, 120, 0x02, true, 3);
    longName["_scheduleName"] = repeat("\xC3\xA9", 16); // 16 characters, 32 bytes
    // 85 of these three-byte characters would fill the 255 bytes exactly; the 86th goes over.
    Dictionary longMessage = scheduleEntry("Msg", 60, 120, 0x02, true, 3);
    longMessage["_message"] = repeat("\xE2\x82\xAC", 86); // 258 bytes
    Dictionary longScript = scheduleEntry("Script", 60, 120, 0x02, true, 3);
    longScript["_scriptName"] = repeat("s", 256);
    // 0x100 lies one bit above 0x80, the highest day.
    Dictionary badDays = scheduleEntry("Days", 60, 120, 0x100, true, 3);
    std::vector<Dictionary> elevenBase;
    Array eleven;
    // The schedules lie 70 minutes apart and have different names, so nothing but their number can
    // get the eleven refused.
    for (int i = 0; i < 11; ++i)
        eleven.push_back(scheduleEntry(
            "S" + std::to_string(i), 100u * i, 100u * i + 30, 0x02, true, static_cast<std::uint8_t>(i + 1)));
    Array ten(eleven.begin(), eleven.begin() + 10);

    // The "overlap" pair does not intersect: one ends at 120 and the next begins at 125 on the
    // same day. A gap of five minutes is still too small to be accepted.
    struct Case {
        const char* label;
        Array schedules;
        bool accepted;
    } cases[] = {
        { "ten", ten, true },
        { "eleven", eleven, false },
        { "same name",
            { scheduleEntry("Twin", 60, 120, 0x02, true, 1), scheduleEntry("Twin", 600, 700, 0x04, true, 2) }, false },
        { "overlap", { scheduleEntry("A", 60, 120, 0x02, true, 1), scheduleEntry("B", 125, 200, 0x02, true, 2) },
            false },
        { "name over 31 bytes", { longName }, false },
        { "message over 255 bytes", { longMessage }, false },
        { "script name over 255 bytes", { longScript }, false },
        { "bad days", { badDays }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts each round from one known schedule, which a refused file must leave in place.
        list.setSchedules({ scheduleEntry("Kept", 1000, 1100, 0x02, true, 9) });
        EXPECT_EQ(porter->importDictionary(current(c.schedules)), c.accepted);
        if (!c.accepted) {
            ASSERT_EQ(list.schedules().size(), 1u);
            EXPECT_EQ(*find(*list.schedules()[0].dictionary(), "_scheduleName")->string(), "Kept");
        } else {
            // An import replaces the list and does not add to it: ten imported schedules give ten,
            // with "Kept" gone.
            EXPECT_EQ(list.schedules().size(), c.schedules.size());
        }
    }
}

// Where a current file would be refused, an older one is repaired: short schedules are lengthened,
// repeated names numbered, warnings brought into range and overlapping schedules switched off. Day
// index d becomes the bit 1 << (d + 1), so 0 gives 0x02 and 6 gives 0x80.
TEST_F(ExportImportFixture, AnOlderFileIsConverted)
{
    Array schedules { oldSchedule("Nightly", 1320, 1320, 0), oldSchedule("Nightly", 60, 65, 6),
        oldSchedule("Nightly", 1325, 1400, 0) };
    Dictionary far = oldSchedule("Far warning", 600, 700, 2);
    far["_warningTime"] = 720; // 20 hours before the start
    schedules.push_back(far);
    ASSERT_TRUE(porter->importV10Dictionary(old(schedules)));
    EXPECT_EQ(setting("bootHow"), 2u);
    EXPECT_EQ(setting("ardInfoField"), 1u) << "the older file holds the index itself";
    EXPECT_TRUE(session->isEdited());
    ASSERT_EQ(list.schedules().size(), 4u);
    auto at = [&](std::size_t i) { return *list.schedules()[i].dictionary(); };
    EXPECT_EQ(*find(at(0), "_scheduleName")->string(), "Nightly");
    // Ten minutes is the shortest length that comes out: 1320 to 1320 ends at 1330, and 60 to 65
    // ends at 70.
    EXPECT_EQ(find(at(0), "_endTime")->uint64Value(), 1330u) << "an end equal to the start";
    EXPECT_EQ(find(at(0), "_dayOfWeek")->uint64Value(), 0x02u);
    EXPECT_EQ(find(at(0), "_warningMinutes")->uint64Value(), 5u) << "a warning at the start is raised to 5";
    EXPECT_EQ(*find(at(1), "_scheduleName")->string(), "Nightly 01");
    EXPECT_EQ(find(at(1), "_endTime")->uint64Value(), 70u) << "five minutes become ten";
    EXPECT_EQ(find(at(1), "_dayOfWeek")->uint64Value(), 0x80u);
    EXPECT_EQ(*find(at(2), "_scheduleName")->string(), "Nightly 02");
    // It starts at 1325, inside the first schedule once that has been lengthened to 1330; measured
    // against the original end of 1320 the two would not meet.
    EXPECT_FALSE(find(at(2), "_activateSchedule")->boolValue()) << "an overlapping one comes in switched off";
    // Counted across midnight, from 720 to 600 on the next day is 1320 minutes, which is cut to
    // the highest value, 999.
    EXPECT_EQ(find(at(3), "_warningMinutes")->uint64Value(), 999u);
    // The older schedules built here have no script name, so the conversion supplies an empty one.
    EXPECT_EQ(*find(at(3), "_scriptName")->string(), "");
}

TEST_F(ExportImportFixture, AnOlderFileKeepsItsTextsWithinTheRecord)
{
    std::string longName, longMessage;
    for (int i = 0; i < 20; ++i)
        longName += "\xC3\xA9"; // 40 bytes
    for (int i = 0; i < 130; ++i)
        longMessage += "\xC3\xA9"; // 260 bytes
    Dictionary s = oldSchedule(longName, 60, 120, 0);
    s["_message"] = longMessage;
    ASSERT_TRUE(porter->importV10Dictionary(old({ s })));
    const Dictionary& entry = *list.schedules()[0].dictionary();
    // 28 bytes are 14 whole characters, and leave three of the 31 bytes free for a number such as
    // " 01".
    EXPECT_EQ(*find(entry, "_scheduleName")->string(), longName.substr(0, 28));
    // 255 is odd and each character takes two bytes, so the cut falls back to 127 characters.
    EXPECT_EQ(find(entry, "_message")->string()->size(), 254u) << "cut between characters";
}

TEST_F(ExportImportFixture, FilesThatAreNotSettingsAreRefused)
{
    Array nine, ten;
    // The first nine go into both arrays and the last into ten alone. The shared name "S" is no
    // obstacle, as the older format's import numbers repeated names.
    for (int i = 0; i < 10; ++i) {
        (i < 9 ? nine : ten).push_back(oldSchedule("S", 100u * i, 100u * i + 30, 0));
        if (i < 9)
            ten.push_back(oldSchedule("S", 100u * i, 100u * i + 30, 0));
    }
    // The bad values sit just past their ranges: index 4 after 3, minute 1440 after 1439, day 7
    // after 6. A field of 4 is valid in a current file, where it counts from 1. The "neither pair"
    // root has a key of each format but no schedule.
    struct Case {
        const char* label;
        Value root;
        bool accepted;
    } cases[] = {
        { "older with nine", old(nine), true },
        { "older with ten", old(ten), false },
        { "older field index 4", old({}, 4), false },
        { "an array", Array { current() }, false },
        { "neither pair", Dictionary { { "version", 12 }, { "thawData", Dictionary {} } }, false },
        { "bad start", old({ oldSchedule("S", 1440, 10, 0) }), false },
        { "bad day", old({ oldSchedule("S", 60, 120, 7) }), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(porter->loadFile(writeFile(c.root)), c.accepted);
    }
    // A file that cannot be read is refused like a bad one and leaves a line in the log.
    EXPECT_FALSE(porter->loadFile("/absent.plist"));
    EXPECT_EQ(system.logs.back().rfind("Import error \"", 0), 0u);
}

TEST_F(ExportImportFixture, ImportAndDropsTellWhatWasRefused)
{
    // An empty array is a well-formed property list, so the refusal comes from the check of its
    // contents and not from parsing.
    panels.path = writeFile(Array {});
    porter->importSettings();
    ASSERT_TRUE(prompter.hasOpen());
    EXPECT_EQ(prompter.front().message, "Bad data in import file, import failed.");
    // Takes the alert off the queue; otherwise front() would go on showing this one after the next
    // import.
    prompter.answer("OK");

    Dictionary root = current();
    // The option is imported and a reminder follows. The same file is dropped further down, where
    // no reminder may appear.
    root["restartInsteadOfLogoff"] = true;
    panels.path = writeFile(root);
    porter->importSettings();
    ASSERT_TRUE(prompter.hasOpen());
    EXPECT_EQ(prompter.front().message,
        "The 'Restart Instead of Log Out' option requires Fast User Switching to be disabled from the System "
        "Preferences.");
    prompter.answer("OK");

    // A drop of no files counts as handled and shows nothing.
    EXPECT_TRUE(porter->performDrop({}));
    EXPECT_TRUE(porter->performDrop({ panels.path }));
    EXPECT_FALSE(prompter.hasOpen()) << "a drop does not remind of Fast User Switching";
    EXPECT_FALSE(porter->performDrop({ writeFile(Array {}) }));
    ASSERT_TRUE(prompter.hasOpen());
    EXPECT_EQ(prompter.front().message, "Bad data in import file, import failed.");
    prompter.answer("OK");
    // Without a login even the file accepted above is refused, and no alert explains it.
    session->setLogin(nullptr, false);
    EXPECT_FALSE(porter->performDrop({ panels.path }));
    EXPECT_FALSE(prompter.hasOpen());
}
