/*
 * Checks how a Value converts to numbers, compares, copies and prints itself. Most tests walk a
 * table of cases, and the error and copy tests build nested values and change copies of them. Two
 * comparisons run through the tests: == weighs numbers by value, while identical() also wants the
 * same kind, and both reach into containers and error objects.
 */
#include "platform/core/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

using namespace qsx;

namespace {

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kUInt64Max = std::numeric_limits<std::uint64_t>::max();

// The accessors are called on every row, so rows that hold no number still need expected results:
// false, 0 and 0.0.
struct NumberCase {
    const char* name;
    Value value;
    bool isNumber;
    bool boolValue;
    std::int64_t int64Value;
    std::uint64_t uint64Value;
    double doubleValue;
};

TEST(Value, NumberAccessorsFollowFoundation)
{
    // Fractions are cut toward zero and negatives wrap modulo 2^64: -2.5 becomes -2, which reads
    // unsigned as 2^64 - 2, or kUInt64Max - 1. A double too large for the integer type clamps to
    // that type's maximum instead, as 1e300 does.
    const NumberCase cases[] = {
        { "YES", Value(true), true, true, 1, 1, 1.0 },
        { "NO", Value(false), true, false, 0, 0, 0.0 },
        { "-1", Value(-1), true, true, -1, kUInt64Max, -1.0 },
        { "INT64_MIN", Value(kInt64Min), true, true, kInt64Min, std::uint64_t(1) << 63, -9223372036854775808.0 },
        { "UINT64_MAX", Value(kUInt64Max), true, true, -1, kUInt64Max, 18446744073709551615.0 },
        { "2.5", Value(2.5), true, true, 2, 2, 2.5 },
        { "-2.5", Value(-2.5), true, true, -2, kUInt64Max - 1, -2.5 },
        { "0.0", Value(0.0), true, false, 0, 0, 0.0 },
        { "1e300 saturates", Value(1e300), true, true, kInt64Max, kUInt64Max, 1e300 },
        { "string \"12\"", Value("12"), false, false, 0, 0, 0.0 },
        { "nil", Value(), false, false, 0, 0, 0.0 },
        { "date", Value(Date { 5.0 }), false, false, 0, 0, 0.0 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.isNumber(), c.isNumber);
        EXPECT_EQ(c.value.boolValue(), c.boolValue);
        EXPECT_EQ(c.value.int64Value(), c.int64Value);
        EXPECT_EQ(c.value.uint64Value(), c.uint64Value);
        EXPECT_EQ(c.value.doubleValue(), c.doubleValue);
    }
}

// NaN turns the usual relation round: it is identical to another NaN of its kind, yet not equal to
// it.
TEST(Value, EqualityComparesNumbersByValueAndIdenticalByKind)
{
    struct Case {
        const char* name;
        Value a, b;
        bool equal;
        bool identical;
    };
    // -1 and UINT64_MAX give the same int64Value() and the same uint64Value(), so equality can't
    // rest on either accessor alone; the sign has to count.
    const Case cases[] = {
        { "YES == 1", Value(true), Value(1), true, false },
        { "1 == 1.0", Value(1), Value(1.0), true, false },
        { "signed 5 == unsigned 5", Value(5), Value(5u), true, false },
        { "-1 != UINT64_MAX", Value(-1), Value(kUInt64Max), false, false },
        { "INT64_MIN != 2^63", Value(kInt64Min), Value(std::uint64_t(1) << 63), false, false },
        { "NO != nil", Value(false), Value(), false, false },
        { "\"1\" != 1", Value("1"), Value(1), false, false },
        { "nested YES == nested 1", Value(Array { Value(Dictionary { { "k", Value(true) } }) }),
            Value(Array { Value(Dictionary { { "k", Value(1) } }) }), true, false },
        { "same nested", Value(Array { Value("x"), Value(Data { 1, 2 }) }), Value(Array { Value("x"), Value(Data { 1, 2 }) }),
            true, true },
        { "NaN real", Value(std::nan("")), Value(std::nan("")), false, true },
        { "NaN date", Value(Date { std::nan("") }), Value(Date { std::nan("") }), false, true },
        { "URL", Value(Url { "file:///Volumes/Holdbay/" }), Value(Url { "file:///Volumes/Holdbay/" }), true, true },
        { "URL != its string", Value(Url { "file:///" }), Value("file:///"), false, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directions are checked because a and b often hold different kinds, and each order
        // may take another path.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a.identical(c.b), c.identical);
        EXPECT_EQ(c.b.identical(c.a), c.identical);
    }
}

TEST(Value, ErrorObjectsCompareDeeplyAndExposeTheUnderlyingError)
{
    ErrorObject posix { "NSPOSIXErrorDomain", 2, {} };
    // The underlying error is an ordinary userInfo entry under a fixed key; without that entry
    // underlying() returns null.
    ErrorObject outer { "NSCocoaErrorDomain", 260, { { ErrorObject::kUnderlyingErrorKey, Value(posix) } } };
    ASSERT_NE(outer.underlying(), nullptr);
    EXPECT_EQ(outer.underlying()->code, 2);
    EXPECT_EQ(posix.underlying(), nullptr);

    ErrorObject withYes = outer, withOne = outer;
    withYes.userInfo["flag"] = Value(true);
    withOne.userInfo["flag"] = Value(1);
    EXPECT_EQ(Value(withYes), Value(withOne));
    EXPECT_FALSE(Value(withYes).identical(Value(withOne)));

    // Domain and code of the outer error stay the same; only the nested code differs, 13 against
    // 2, so a comparison that skips userInfo would fail here.
    ErrorObject otherUnderlying = outer;
    otherUnderlying.userInfo[ErrorObject::kUnderlyingErrorKey] = Value(ErrorObject { "NSPOSIXErrorDomain", 13, {} });
    EXPECT_NE(Value(outer), Value(otherUnderlying));
}

TEST(Value, CopiesAreDeep)
{
    Value original(Dictionary {
        { "list", Value(Array { Value(1), Value(Dictionary { { "inner", Value("a") } }) }) },
        { "blob", Value(Data { 1, 2, 3 }) },
    });
    // The edits below work at different depths: the list grows, a dictionary inside it changes,
    // and the blob is replaced. Storage shared at any of these levels would show in the original.
    Value copy = original;
    (*copy.dictionary())["list"].array()->push_back(Value(2));
    (*(*copy.dictionary())["list"].array())[1].dictionary()->at("inner") = Value("changed");
    (*copy.dictionary())["blob"] = Value(Data {});

    EXPECT_EQ(original.find("list")->array()->size(), 2u);
    EXPECT_EQ(*(*original.find("list")->array())[1].find("inner")->string(), "a");
    EXPECT_EQ(original.find("blob")->data()->size(), 3u);
    // Shows that the edits did reach the copy; otherwise the checks above would pass without
    // proving anything.
    EXPECT_FALSE(original.identical(copy));
}

} // namespace

TEST(Value, DatesDescribeThemselvesInUtcToTheSecond)
{
    // Fractions of a second round down, not toward zero: -0.5 falls in the last second of 2000,
    // where cutting toward zero would print midnight of 2001.
    const struct {
        double seconds; // since 2001-01-01 00:00:00 UTC
        const char* text;
    } cases[] = {
        { 0, "2001-01-01 00:00:00 +0000" },
        { 818810280.75, "2026-12-12 23:18:00 +0000" },
        { -0.5, "2000-12-31 23:59:59 +0000" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Value(Date { c.seconds }).description(), c.text) << c.seconds;
}
