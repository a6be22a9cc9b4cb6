// What the fields let be typed and the tables' display strings, at the limits of the stored records.
#include "FakeServices.h"

#include "hfsplus/legacy-admin-app/core/Formatters.h"
#include "hfsplus/legacy-admin-app/core/Strings.h"
#include "hfsplus/legacy-admin-app/core/SystemFunctions.h"

#include <unistd.h>

#include <algorithm>

using namespace qsx::control;

// Checks text while it is being typed, so the empty string has to pass or a field could not be
// cleared. Counts stop at two digits, warning minutes at three, and user names at 31 characters,
// with hyphens, spaces and accented letters refused.
TEST(Formatters, WhatCanBeTyped)
{
    struct Case {
        const char* text;
        bool restartCount, warningMinutes, userName;
    };
    const Case cases[] = {
        { "", true, true, true },
        { "9", true, true, true },
        { "99", true, true, true },
        { "100", false, true, true },
        { "1000", false, false, true },
        { "1a", false, false, true },
        { "-1", false, false, false },
        { "ada-lovelace", false, false, false },
        { "Jos\xC3\xA9", false, false, false },
        { "abcdefghijklmnopqrstuvwxyzABCDE", false, false, true }, // 31 letters
        { "abcdefghijklmnopqrstuvwxyzABCDEF", false, false, false }, // 32
        { "bob smith", false, false, false },
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(restartCountPartialValid(text), c.restartCount) << c.text;
        EXPECT_EQ(warningMinutesPartialValid(text), c.warningMinutes) << c.text;
        EXPECT_EQ(userNamePartialValid(text), c.userName) << c.text;
    }
}

TEST(Formatters, StoredNamesAreShownCut)
{
    EXPECT_EQ(userNameForDisplay(QString(31, u'a')), QString(31, u'a'));
    EXPECT_EQ(userNameForDisplay(QString(40, u'a')), QString(31, u'a'));
    EXPECT_EQ(restartCountValue(QStringLiteral("7")), 7u);
    // An empty field gives no value, which callers can tell from a typed 0.
    EXPECT_EQ(restartCountValue(QString()), std::nullopt);
}

TEST(Formatters, DisplayStrings)
{
    qsx::control::test::useAppBundle();
    // The unit changes at 1000 and the division is by 1000, not 1024: 2500 MB is shown as 2.50 GB.
    EXPECT_EQ(keepvaultSizeStringValue(999), "999 MB");
    EXPECT_EQ(keepvaultSizeStringValue(1000), "1.00 GB");
    EXPECT_EQ(keepvaultSizeStringValue(2500), "2.50 GB");
    EXPECT_EQ(hourMinuteTimeStringValue(65), "01:05");
    EXPECT_EQ(hourMinuteTimeStringValue(1439), "23:59");
    // 0x82 is 0x80 for Sunday plus 0x02 for Monday. The list begins with Monday, and the lowest
    // bit, 0x01, stands for no day.
    EXPECT_EQ(daysScheduled(0x82), "Mon, Sun");
    EXPECT_EQ(daysScheduled(0x82, " "), "Mon Sun");
    EXPECT_EQ(daysScheduled(0x01), "");
}

TEST(ProcessNames, LookUpByCommandName)
{
    // The lookups take the process table as a function, so fixed entries can replace the system's
    // processes. Two entries share a name, and one name is longer than the 16 bytes compared.
    const ProcessTable table = [](int*) -> std::optional<std::vector<ProcessEntry>> {
        return std::vector<ProcessEntry> { { 0, "kernel_task" }, { 12, "launchd" }, { 40, "twin" }, { 41, "twin" },
            { 50, "averyveryverylongname" } };
    };
    EXPECT_EQ(GetPIDForProcessName("launchd", table), 12);
    EXPECT_EQ(GetPIDForProcessName("absent", table), -1);
    EXPECT_EQ(GetPIDForProcessName("twin", table), -1) << "two processes share the name";
    EXPECT_EQ(GetPIDForProcessName("kernel_task", table), -1) << "pid 0 is skipped";
    // Names compare over 16 bytes: anything after them does not count.
    EXPECT_EQ(GetPIDForProcessName("averyveryverylXng", table), -1);
    // Both names begin with the 16 bytes "averyveryverylon", so they match. In the name before,
    // the X is the 15th byte and still counts.
    EXPECT_EQ(GetPIDForProcessName("averyveryverylongnameANDMORE", table), 50);

    pid_t pids[2] = {};
    std::size_t count = 0;
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int error = -1;
    EXPECT_EQ(GetAllPIDsForProcessName("twin", pids, 2, &count, &error, table), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(error, 0);
    // Two processes match but there is room for one, which is an error of its own. A null name or
    // no room at all gives -2 instead, and a null error pointer is accepted.
    EXPECT_EQ(GetAllPIDsForProcessName("twin", pids, 1, &count, nullptr, table), -5);
    EXPECT_EQ(GetAllPIDsForProcessName(nullptr, pids, 1, &count, nullptr, table), -2);
    EXPECT_EQ(GetAllPIDsForProcessName("twin", pids, 0, &count, nullptr, table), -2);
    // A table that cannot be read: its error number must reach the caller along with the result
    // -3.
    const ProcessTable failing = [](int* e) -> std::optional<std::vector<ProcessEntry>> {
        *e = 13;
        return std::nullopt;
    };
    EXPECT_EQ(GetAllPIDsForProcessName("twin", pids, 2, &count, &error, failing), -3);
    EXPECT_EQ(error, 13);
    int readError = 0;
    // The one check against real processes; it looks only for the test's own, as nothing else is
    // certain to be running.
    const auto system = systemProcessTable()(&readError);
    ASSERT_TRUE(system);
    EXPECT_TRUE(std::any_of(system->begin(), system->end(), [](const ProcessEntry& p) {
        return p.pid == getpid() && !p.command.empty();
    })) << "the system's table holds this process";
}

TEST(Strings, KeysReadFromTheStringTable)
{
    qsx::control::test::useAppBundle();
    EXPECT_EQ(localized("THAWED"), "Thawed");
    // A key missing from the table comes back as its own text.
    EXPECT_EQ(localized("No such key"), "No such key");
}

TEST(Formatters, FieldsCutToTheirRecords)
{
    struct Case {
        int limit;
        int typedLength;
        bool allowed;
    };
    // Each limit is tried at its last allowed length and one above it.
    for (const Case& c : { Case { kScheduleNameLimit, 31, true }, Case { kScheduleNameLimit, 32, false },
             Case { kScheduleMessageLimit, 255, true }, Case { kScheduleMessageLimit, 256, false },
             Case { kPartitionNameLimit, 35, true }, Case { kPartitionNameLimit, 36, false } })
        EXPECT_EQ(fitsLimit(QString(c.typedLength, u'x'), c.limit), c.allowed) << c.limit << " " << c.typedLength;
    EXPECT_EQ(cutToLimit(QString(40, u'n'), kScheduleNameLimit), QString(31, u'n'));
    EXPECT_EQ(cutToLimit(QStringLiteral("short"), kScheduleNameLimit), QStringLiteral("short"));

    // Preset to 9 so that the empty text is seen to clear the value; merely leaving it alone would
    // fail the test.
    std::optional<std::uint32_t> value = 9;
    EXPECT_TRUE(showMessageMinuteValue(QString(), &value));
    EXPECT_EQ(value, std::nullopt);
    EXPECT_TRUE(showMessageMinuteValue(QStringLiteral("15"), &value));
    EXPECT_EQ(value, 15u);
    EXPECT_FALSE(showMessageMinuteValue(QStringLiteral("x"), &value));
}

TEST(Transformers, TimeOfDayAndDays)
{
    qsx::control::test::useAppBundle();
    EXPECT_EQ(minutesToTime(0), QTime(0, 0));
    EXPECT_EQ(minutesToTime(1439), QTime(23, 59));
    // Minutes run from 0 to 1439; 1440 is refused and does not wrap round to 00:00.
    EXPECT_EQ(minutesToTime(1440), std::nullopt);
    EXPECT_EQ(timeToMinutes(QTime(13, 5)), 785u);
    // 02:30, which a day when the clocks go forward does not have as a date, comes back as itself.
    EXPECT_EQ(timeToMinutes(*minutesToTime(150)), 150u);

    EXPECT_EQ(scheduleDayString(0x82), "Mon Sun");
    // The order of the words does not matter, as each one only adds its bit: 0x80 and 0x02 make
    // 0x82.
    EXPECT_EQ(scheduleDayMask("Sun Mon"), 0x82u);
    // An unknown word is passed over and the known day still counts, whereas an unknown frequency
    // below gives no value at all.
    EXPECT_EQ(scheduleDayMask("Sun Funday"), 0x80u);
    EXPECT_EQ(scheduleDayMask(""), 0u);
    EXPECT_EQ(frequencyString(true), "Once only");
    EXPECT_EQ(frequencyValue("Repeating"), false);
    EXPECT_EQ(frequencyValue("Sometimes"), std::nullopt);
}
