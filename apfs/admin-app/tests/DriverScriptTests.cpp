// The driver's command line: steps with their operands in order, options anywhere, and the scripts it
// must refuse before the application starts (a step short of operands would otherwise swallow the
// next step's verb as its text).
#include "apfs/admin-app/tests/driver/DriverScript.h"

#include <gtest/gtest.h>

namespace qsx::app::driver {
namespace {

// Both options sit between complete steps here, so the test shows that they end up in their own
// fields and neither become operands nor disturb the order of the steps.
TEST(DriverScriptTest, StepsTakeTheirOperandsInOrderAndOptionsMayComeBetween)
{
    auto parsed = parseScript({ "select", "keepvaultAddSheet/userTable", "bob", "--timeout", "90", "extend",
        "keepvaultAddSheet/userTable", "carol", "rows", "keepvaultTable", "set", "scheduleEditor/startTimeField", "01:30",
        "checked", "volumeStateSwitch.Work", "1", "--bundle", "/Applications/Other.app", "quit" });
    // The result holds either a Script or the refusal text. The streamed std::get is evaluated
    // only when the assertion fails, which is when the string is the alternative held.
    ASSERT_TRUE(std::holds_alternative<Script>(parsed)) << std::get<std::string>(parsed);
    const auto& script = std::get<Script>(parsed);
    EXPECT_EQ(script.timeout, std::chrono::seconds(90));
    EXPECT_EQ(script.bundle, "/Applications/Other.app");
    std::vector<std::string> described;
    for (const auto& step : script.steps)
        described.push_back(step.describe());
    // Each description is the verb followed by its quoted operands, so this one comparison checks
    // verbs, operand counts and order together. "quit" has no operands and stands alone.
    EXPECT_EQ(described,
        (std::vector<std::string> { "select \"keepvaultAddSheet/userTable\" \"bob\"", "extend \"keepvaultAddSheet/userTable\" \"carol\"",
            "rows \"keepvaultTable\"", "set \"scheduleEditor/startTimeField\" \"01:30\"", "checked \"volumeStateSwitch.Work\" \"1\"",
            "quit" }));
}

TEST(DriverScriptTest, ScriptsThatCannotRunAreRefused)
{
    // An option by itself is not a step, so "--timeout 90" still gives "no steps". "wait" takes
    // one operand, so after "mainWindow" the word "frobnicate" is read as a verb and refused. "9x"
    // is refused whole instead of being read as 9.
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        { {}, "no steps" },
        { { "--timeout", "90" }, "no steps" },
        { { "wait", "mainWindow", "frobnicate", "x" }, "unknown step \"frobnicate\"" },
        { { "choose", "scriptPopUpButton" }, "\"choose\" takes 2 operands" },
        { { "norow", "keepvaultTable" }, "\"norow\" takes 2 operands" },
        { { "grabmenu", "globalLocation" }, "\"grabmenu\" takes 2 operands" },
        { { "checked", "activeCheckbox.Nightly", "yes" }, "\"checked\" takes 0 or 1, not \"yes\"" },
        { { "wait", "mainWindow", "--timeout" }, "--timeout takes a value" },
        { { "--timeout", "0", "quit" }, "--timeout takes a number of seconds" },
        { { "--timeout", "9x", "quit" }, "--timeout takes a number of seconds" },
    };
    for (const auto& c : cases) {
        auto parsed = parseScript(c.args);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.why;
        // The whole message is compared, so rewording a refusal in the parser means changing its
        // row here.
        EXPECT_EQ(std::get<std::string>(parsed), c.why);
    }
}

TEST(DriverScriptTest, ClockTimesAreTwoDigitHoursAndMinutesOfOneDay)
{
    const struct {
        const char* text;
        // Minutes since midnight, or nullopt for a refused text: "01:30" is 1 * 60 + 30 = 90 and
        // "23:59" is 23 * 60 + 59 = 1439. "24:00" and "12:60" have the right shape but are out of
        // range; the other refused texts have the wrong shape.
        std::optional<int> minutes;
    } cases[] = {
        { "00:00", 0 }, { "01:30", 90 }, { "23:59", 1439 }, { "24:00", std::nullopt }, { "12:60", std::nullopt },
        { "1:30", std::nullopt }, { "01-30", std::nullopt }, { "01:3a", std::nullopt }, { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(minutesOfClockTime(c.text), c.minutes) << c.text;
}

} // namespace
} // namespace qsx::app::driver
