// The lock-out screen's two lines: the count-down on the process clock and the status line from the
// daemon's status-info file, read with the plug-in's own string table.
#include "LockOutText.h"
#include "SecurityPluginFixture.h"

namespace qsx::securityplugin::testing {
namespace {

// One case of the count-down: an end given as an offset from a fixed now, the text it must give
// and whether it counts as passed. Without an offset, countdownTime gets no end date at all.
struct CountdownRow {
    const char* name;
    std::optional<double> endIn; // seconds from now; none: no end date
    const char* text;
    bool expired;
};

// Hours do not wrap at a day, so 30 * 3600 seconds give 30:00:00, and a third digit appears when
// needed. Zero on display and `expired` are separate: 0.4 seconds left shows 00:00:00 but is not
// expired, while exactly 0 is.
const CountdownRow kCountdownRows[] = {
    { "TwoHoursThreeMinutesFourSeconds", 2 * 3600 + 3 * 60 + 4, "Please come back in 02:03:04.", false },
    { "HoursBeyondADay", 30 * 3600, "Please come back in 30:00:00.", false },
    { "FractionTruncated", 2 * 3600 + 3 * 60 + 4.9, "Please come back in 02:03:04.", false },
    { "OneHourFiveMinutesNineSeconds", 3600 + 5 * 60 + 9, "Please come back in 01:05:09.", false },
    { "HundredHours", 100 * 3600 + 59, "Please come back in 100:00:59.", false },
    { "UnderASecond", 0.4, "Please come back in 00:00:00.", false },
    { "EndIsNow", 0, "Please come back in 00:00:00.", true },
    { "EndPassed", -90, "Please come back in 00:00:00.", true },
    { "NoEndDate", std::nullopt, "Please come back in 00:00:00.", true },
};

TEST(CountdownTest, TimeLeftInTheCountdownFormat)
{
    // The fraction makes the order of truncation matter. With 7384.9 seconds to go the end lies at
    // 794142185.023; cutting both dates to whole seconds first would leave 7385, or 02:03:05,
    // while cutting the difference gives the expected 02:03:04.
    const Date now { 794134800.123 };
    for (const CountdownRow& row : kCountdownRows) {
        SCOPED_TRACE(row.name);
        std::optional<Date> end;
        if (row.endIn)
            end = now.addingSeconds(*row.endIn);
        const CountdownTime time = countdownTime(now, end);
        EXPECT_EQ(time.expired, row.expired);
        EXPECT_EQ(countdownText(kCountdownFormatKey, time), row.text);
    }
    // An absurd end counts down from the largest hour count instead of overflowing.
    const CountdownTime far = countdownTime(now, Date { 1e300 });
    EXPECT_FALSE(far.expired);
    // This is 2^32 - 1. The limit has to be applied while the hours are still floating point,
    // because converting an out-of-range double to an integer is undefined in C++.
    EXPECT_EQ(far.hours, 4294967295u);
}

class LockOutScreenTest : public SecurityPluginFixture {
protected:
    void SetUp() override
    {
        SecurityPluginFixture::SetUp();
        bundle = Bundle(QSX_PLUGIN_BUNDLE_DIR);
    }

    // Opens the screen through a whole invocation instead of calling blockUsers. The third request
    // is the screen's own question after registering; the scripted YES also answers it, so the
    // screen stays. The checks are EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    std::shared_ptr<QSXMaintenanceAuthMechanism> openScreen(Date end)
    {
        quiescord->reply<LimitedGetLockOutUserMethod>(true, Err());
        quiescord->reply<LimitedGetInMaintenanceMethod>(true, OptDate(end), Err());
        auto mechanism = makeMechanism();
        mechanism->invoke();
        EXPECT_TRUE(runUntil([&] { return !windows.empty() && quiescord->calls().size() == 3; }));
        EXPECT_TRUE(settle());
        return mechanism;
    }

    Bundle bundle { std::string() };
};

TEST_F(LockOutScreenTest, CountsDownOncePerSecondOnTheProcessClock)
{
    // The extra two seconds are used up by the ticks: the first shows 02:03:05, the second
    // 02:03:04.
    openScreen(Date { kStart + 2 * 3600 + 3 * 60 + 6 });
    writeStatusInfo(Dictionary { { "status", 3 }, { "name", "Safari 19.1" } });
    // Opening the screen blanks the time line, which accounts for the leading empty entry in the
    // lists below.
    ASSERT_EQ(windows[0]->timeTexts, std::vector<std::string> { "" });
    EXPECT_TRUE(windows[0]->statusTexts.empty()) << "the status line keeps the window's text until the first tick";

    ASSERT_TRUE(advance(2));
    EXPECT_EQ(windows[0]->timeTexts,
        (std::vector<std::string> { "", "Please come back in 02:03:05.", "Please come back in 02:03:04." }));
    // The status line is set again on each tick even when it has not changed, hence two equal
    // entries.
    EXPECT_EQ(windows[0]->statusTexts, (std::vector<std::string> { "Installing Safari 19.1.", "Installing Safari 19.1." }));
}

TEST_F(LockOutScreenTest, EndPassedShowsZeroStopsTheTimerAndKeepsTheLock)
{
    auto mechanism = openScreen(Date { kStart - 60 });
    writeStatusInfo(Dictionary { { "status", 6 }, { "name", "cleanup.sh" } });
    ASSERT_TRUE(advance(1));
    // If the timer were still running, the next five seconds would add time texts and replace the
    // status, as the file is now gone. Six seconds in all also stay below kRecheckInterval, so no
    // poll falls into this test.
    removeStatusInfo();
    ASSERT_TRUE(advance(5));
    EXPECT_EQ(windows[0]->timeTexts, (std::vector<std::string> { "", "Please come back in 00:00:00." }));
    EXPECT_EQ(windows[0]->statusTexts, std::vector<std::string> { "Running script cleanup.sh." }) << "the last status stays";
    EXPECT_TRUE(mechanism->isScreenUp());
    EXPECT_EQ(engine.allows(), 0);
}

struct StatusRow {
    const char* name;
    std::optional<Value> plist; // none: the bytes below
    const char* bytes;          // nullptr with no plist: no file
    const char* line;
};

// Only the numbers 1 to 6 give a line; other numbers, a status stored as text and unreadable files
// give an empty one. A missing or non-text name is inserted as nothing, and a name holding format
// characters is inserted as it stands, not read as a format.
const StatusRow kStatusRows[] = {
    { "Checking", Dictionary { { "status", 1 }, { "name", "" } }, nullptr, "Checking for updates to install." },
    { "Downloading", Dictionary { { "status", 2 }, { "name", "macOS 15.4" } }, nullptr, "Downloading macOS 15.4..." },
    { "Installing", Dictionary { { "status", 3 }, { "name", "Safari" } }, nullptr, "Installing Safari." },
    { "NoUpdates", Dictionary { { "status", 4 } }, nullptr, "There are no updates to install." },
    { "Finished", Dictionary { { "status", 5 } }, nullptr, "Finished." },
    { "Script", Dictionary { { "status", 6 }, { "name", "nightly.sh" } }, nullptr, "Running script nightly.sh." },
    { "NameWithFormatCharacters", Dictionary { { "status", 6 }, { "name", "100%@ %d.sh" } }, nullptr, "Running script 100%@ %d.sh." },
    { "DownloadingWithoutName", Dictionary { { "status", 2 } }, nullptr, "Downloading ..." },
    { "InstallingNameNotText", Dictionary { { "status", 3 }, { "name", 42 } }, nullptr, "Installing ." },
    { "StatusAsUnsigned", Dictionary { { "status", 5u } }, nullptr, "Finished." },
    { "StatusSeven", Dictionary { { "status", 7 }, { "name", "x" } }, nullptr, "" },
    { "StatusZero", Dictionary { { "status", 0 } }, nullptr, "" },
    { "StatusNegative", Dictionary { { "status", -3 } }, nullptr, "" },
    { "StatusMissing", Dictionary { { "name", "Safari" } }, nullptr, "" },
    { "StatusText", Dictionary { { "status", "2" }, { "name", "Safari" } }, nullptr, "" },
    { "NotADictionary", Array { 1, 2 }, nullptr, "" },
    { "Garbage", std::nullopt, "<?xml version=\"1.0\"?><plist><dict><key>status</key><integer>2", "" },
    { "Empty", std::nullopt, "", "" },
    { "NoFile", std::nullopt, nullptr, "" },
};

TEST_F(LockOutScreenTest, StatusLineFromTheStatusInfoFile)
{
    for (const StatusRow& row : kStatusRows) {
        SCOPED_TRACE(row.name);
        // Without this, a row that writes nothing, such as NoFile, would read what the row before
        // it left behind.
        removeStatusInfo();
        if (row.plist)
            writeStatusInfo(*row.plist);
        else if (row.bytes)
            writeStatusInfoBytes(row.bytes);
        EXPECT_EQ(currentStatusLine(bundle), row.line);
    }
}

TEST_F(LockOutScreenTest, TheBundlesStringTableIsUsed)
{
    // The lines come from the plug-in's table, not from the texts compiled in: a translated table
    // changes them.
    qsx::testing::TempDir dir;
    const std::filesystem::path lproj = std::filesystem::path(dir.path()) / "Contents/Resources/en.lproj";
    std::filesystem::create_directories(lproj);
    // The keys are the English texts themselves, so they must match to the last character. A
    // translation has to keep the conversions and their order, since the values are filled in by
    // position.
    const Dictionary table {
        { "Please come back in %02u:%02u:%02u.", "Retour dans %02u:%02u:%02u." },
        { "Installing %@.", "Installation de %@." },
    };
    auto bytes = writePropertyList(Value(table), PropertyListFormat::Xml);
    ASSERT_TRUE(bytes);
    // The temporary stream is closed at the end of this statement, so the table is complete on
    // disk before the bundle is made.
    std::ofstream(lproj / "Localizable.strings", std::ios::binary) << std::string(bytes->begin(), bytes->end());
    const Bundle translated(dir.path());

    writeStatusInfo(Dictionary { { "status", 3 }, { "name", "Safari" } });
    EXPECT_EQ(currentStatusLine(translated), "Installation de Safari.");
    EXPECT_EQ(countdownText(translated.localizedString(kCountdownFormatKey), countdownTime(Date { 0 }, Date { 61 })), "Retour dans 00:01:01.");
}

} // namespace
} // namespace qsx::securityplugin::testing
