// Which calls a fault plan fails: by operation, scope, the nth matching call and a count.
#include "platform/core/Errors.h"
#include "platform/core/FaultPlan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace qsx;

namespace {

struct Call {
    const char* operation;
    const char* scope;
};

// expected runs parallel to calls: the code the plan returns for that call, or nullopt when the
// call goes through.
struct Row {
    const char* what;
    std::vector<Fault> faults;
    std::vector<Call> calls;
    std::vector<std::optional<std::int64_t>> expected; // per call
};

TEST(FaultPlanTest, FailsTheCallsItNamesAndNoOthers)
{
    // Without a scope a fault matches any, without nth it starts at the first matching call, and
    // without count it goes on failing. With nth 3 and count 2, calls 1 and 2 pass, 3 and 4 fail
    // with 28, and 5 passes. In the last row call 1 gets code 1 while the second fault counts it
    // too; on call 2 the first fault is spent and the second has reached its nth, so the code is
    // 2.
    const std::vector<Row> rows = {
        { "every call of the operation, any scope", { { .operation = "mount", .code = 16 } }, { { "mount", "a" }, { "unmount", "a" }, { "mount", "b" } },
            { 16, std::nullopt, 16 } },
        { "only its scope", { { .operation = "mount", .code = 16, .scope = "disk1s3" } }, { { "mount", "disk1s2" }, { "mount", "disk1s3" } }, { std::nullopt, 16 } },
        { "the second call once, then spent", { { .operation = "mount", .code = 5, .nth = 2, .count = 1 } }, { { "mount", "" }, { "mount", "" }, { "mount", "" } },
            { std::nullopt, 5, std::nullopt } },
        { "from the third call, twice", { { .operation = "copy", .code = 28, .nth = 3, .count = 2 } },
            { { "copy", "" }, { "copy", "" }, { "copy", "" }, { "copy", "" }, { "copy", "" } }, { std::nullopt, std::nullopt, 28, 28, std::nullopt } },
        // The first fault added decides; the other still counts the call, so its nth stays the nth call.
        { "the earlier fault decides", { { .operation = "open", .code = 1, .count = 1 }, { .operation = "open", .code = 2, .nth = 2, .count = 1 } }, { { "open", "" }, { "open", "" }, { "open", "" } },
            { 1, 2, std::nullopt } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new plan per row, because asking for a failure changes the counts.
        FaultPlan plan;
        for (const Fault& f : row.faults)
            plan.add(f);
        for (std::size_t i = 0; i < row.calls.size(); ++i)
            EXPECT_EQ(plan.failure(row.calls[i].operation, row.calls[i].scope), row.expected[i]) << "call " << i;
    }
}

TEST(FaultPlanTest, ClearRemovesTheFaultsOfOneOperationOrAll)
{
    FaultPlan plan;
    plan.add({ .operation = "a", .code = 1 });
    plan.add({ .operation = "b", .code = 2 });
    plan.clear("a");
    EXPECT_EQ(plan.failure("a"), std::nullopt);
    EXPECT_EQ(plan.failure("b"), 2);
    plan.clear();
    EXPECT_TRUE(plan.empty());
    EXPECT_EQ(plan.failure("b"), std::nullopt);
}

} // namespace

namespace {

// A plan kept in a file between processes goes on counting where it stopped.
TEST(FaultPlanTest, APlanReadBackKeepsItsCounts)
{
    FaultPlan first;
    first.add({ .operation = "mount", .code = 16, .scope = "disk1s3", .nth = 2, .count = 1 });
    // This first call passes but is counted, and the count has to travel in the plist for the next
    // plan to fail at once.
    EXPECT_EQ(first.failure("mount", "disk1s3"), std::nullopt);

    FaultPlan second;
    ASSERT_TRUE(second.load(first.toPlist()));
    EXPECT_EQ(second.failure("mount", "disk1s3"), 16); // the second call overall
    // With its one failure used up, the fault is no longer in the plan.
    EXPECT_TRUE(second.empty());

    // The first is no container at all, the second a list whose entry names an operation and
    // nothing else.
    const Value notAPlan[] = { Value("mount"), Value(Array { Value(Dictionary { { "Operation", "mount" } }) }) };
    for (const Value& bad : notAPlan) {
        FaultPlan kept;
        kept.add({ .operation = "x", .code = 1 });
        auto r = kept.load(bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(isPosixError(r.error(), DarwinErrno::kEINVAL));
        EXPECT_EQ(kept.failure("x"), 1) << "a failed load leaves the plan as it was";
    }
}

} // namespace
