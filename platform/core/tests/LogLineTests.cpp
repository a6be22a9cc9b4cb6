/*
 * Checks that parseLogLine recovers what formatLogLine wrote, with and without a uid, and that it
 * returns no value for malformed lines.
 */
#include "platform/core/LogLine.h"

#include <gtest/gtest.h>

namespace qsx {
namespace {

TEST(LogLine, RoundTripsAndEscapesControlCharacters)
{
    // The quarter second is exact in binary and in six decimals, so the time can survive the round
    // trip.
    LogRecord r { Date::fromUnix(1714564800.25), 4242, "com.example.x", "Cat\tegory", LogLevel::Fault, "two\nlines \\ and\ttab\r" };
    std::string line = formatLogLine(r);
    // Tabs separate fields and a newline ends the record, so both must be escaped inside the
    // category and message.
    EXPECT_EQ(line, "2024-05-01 12:00:00.250000+0000\t4242\tFault\tcom.example.x\tCat\\tegory\ttwo\\nlines \\\\ and\\ttab\\r\n");
    auto back = parseLogLine(line);
    ASSERT_TRUE(back.has_value());
    EXPECT_DOUBLE_EQ(back->time.seconds, r.time.seconds);
    EXPECT_EQ(back->pid, r.pid);
    EXPECT_EQ(back->level, r.level);
    EXPECT_EQ(back->subsystem, r.subsystem);
    EXPECT_EQ(back->category, r.category);
    EXPECT_EQ(back->message, r.message);

    // With the writer's uid, as the log service stores records.
    r.uid = 501;
    // The uid goes between pid and level, so the parser must cope with six fields or seven.
    line = formatLogLine(r);
    EXPECT_EQ(line, "2024-05-01 12:00:00.250000+0000\t4242\t501\tFault\tcom.example.x\tCat\\tegory\ttwo\\nlines \\\\ and\\ttab\\r\n");
    back = parseLogLine(line);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->pid, r.pid);
    EXPECT_EQ(back->uid, 501);
    EXPECT_EQ(back->level, r.level);
    EXPECT_EQ(back->category, r.category);
    EXPECT_EQ(back->message, r.message);

    // Among these are a pid and a uid that are not numbers, an unknown level, an unknown escape
    // and a negative uid.
    for (const char* bad : { "", "garbage", "2024-05-01 12:00:00.250000+0000\tx\tFault\ta\tb\tc",
             "2024-05-01 12:00:00.250000+0000\t1\tLoud\ta\tb\tc", "2024-05-01 12:00:00.250000+0000\t1\tInfo\ta\tb\tbad \\q",
             "2024-05-01 12:00:00.250000+0000\t1\t-5\tInfo\ta\tb\tc", "2024-05-01 12:00:00.250000+0000\t1\tx\tInfo\ta\tb\tc" })
        EXPECT_FALSE(parseLogLine(bad).has_value()) << bad;
}

} // namespace
} // namespace qsx
