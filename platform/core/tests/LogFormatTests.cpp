/*
 * Renders a table of formats and arguments with formatLog and compares each result with literal
 * text. The rows cover numbers, strings, pointers, objects under %@, annotations in braces, and
 * widths and precisions. The last group pairs formats with wrong, missing or surplus arguments, or
 * cuts the format short, and expects readable text back.
 */
#include "platform/core/Errors.h"
#include "platform/core/LogFormat.h"
#include "platform/core/Uuid.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace qsx {
namespace {

// The time zone is pinned because the time_t row expects 978307200 to print as midnight of
// 2001-01-01, which holds in UTC; tzset makes libc take up the new TZ.
TEST(LogFormat, Specifiers)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const void* pointer = reinterpret_cast<const void*>(0x1234);
    // A typed null pointer, so %s receives a null const char*, expected to print as (null).
    const char* nullText = nullptr;
    auto uuid = Uuid::parse("0a1b2c3d-0000-4000-8000-00000000abcd").value();
    // The row with the huge width checks only that the result stays within 1100 bytes, not its
    // exact text.
    struct Case {
        // In the %hhx row 300 keeps only its low byte: 300 - 256 = 44, or 2c. In the %.*s row the
        // argument 2 is the precision, so "xyz" becomes "xy".
        std::string rendered, expected;
    } cases[] = {
        { formatLog("Error %{darwin.errno}d getting volume state", 2), "Error [2: No such file or directory] getting volume state" },
        { formatLog("Error in open: %{darwin.errno}d", DarwinErrno::kENOTSUP), "Error in open: [45: Operation not supported]" },
        { formatLog("(%ld) %{public}@", 260L, std::string("The file doesn't exist.")), "(260) The file doesn't exist." },
        { formatLog("Error in open %{public}s: %d", "/Volumes/X", -1), "Error in open /Volumes/X: -1" },
        { formatLog("%@ and %s", std::string_view("view"), nullText), "view and (null)" },
        { formatLog("%{public}@", posixError(DarwinErrno::kENOENT)),
            "Error Domain=NSPOSIXErrorDomain Code=2 \"The operation couldn\u2019t be completed. No such file or directory\"" },
        { formatLog("%{public}@", uuid), "0A1B2C3D-0000-4000-8000-00000000ABCD" },
        { formatLog("%d %u %lu %ld", -5, 7u, static_cast<unsigned long>(ULONG_MAX), LONG_MIN),
            "-5 7 18446744073709551615 -9223372036854775808" },
        { formatLog("0x%08X %08x %x %hhx", 0xBEEFu, 0xabcu, -1, 300), "0x0000BEEF 00000abc ffffffff 2c" },
        { formatLog("%{time_t}ld", static_cast<time_t>(978307200)), "2001-01-01 00:00:00" },
        { formatLog("100%% done"), "100% done" },
        { formatLog("[%5s|%-5s|%.3s|%.*s]", "ab", "ab", "abcdef", 2, "xyz"), "[   ab|ab   |abc|xy]" },
        { formatLog("%p %c %.2f %d", pointer, 'q', 1.5, true), "0x1234 q 1.50 1" },
        // Mismatches and malformed formats render something harmless.
        { formatLog("%d/%s/%@", "text", 42, 2.5), "text/42/2.5" },
        { formatLog("%d and %d", 1), "1 and <missing>" },
        { formatLog("%k %d", 3), "%k 3" },
        { formatLog("trailing %"), "trailing %" },
        { formatLog("%{public", 1), "%{public" },
        { formatLog("%99999999999d|", 1).size() <= 1100 ? std::string("bounded") : std::string("huge"), "bounded" },
        { formatLog("no specifiers", 1, 2), "no specifiers" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.rendered, c.expected);
}

} // namespace
} // namespace qsx
