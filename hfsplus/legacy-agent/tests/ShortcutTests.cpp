// The shortcut over raw keyboard reports: exactly the three left modifiers with F6 in the first key
// slot, with or without a report id, and only within the report's own length.
#include "hfsplus/legacy-agent/core/Shortcut.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace qsx::agent;

TEST(Shortcut, MatchesOnlyTheLeftModifiersWithF6First)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> report;
        bool launches;
    };
    const std::vector<Case> cases = {
        { "boot report", { 0x07, 0x00, 0x3F, 0, 0, 0, 0, 0 }, true },
        { "after a report id", { 0x01, 0x07, 0x00, 0x3F, 0, 0, 0, 0, 0 }, true },
        { "F6 held before the modifiers", { 0x07, 0x00, 0x3F, 0x04, 0, 0, 0, 0 }, true },
        { "modifiers without F6", { 0x07, 0x00, 0x00, 0, 0, 0, 0, 0 }, false },
        { "right Control", { 0x16, 0x00, 0x3F, 0, 0, 0, 0, 0 }, false },
        { "Command as well", { 0x0F, 0x00, 0x3F, 0, 0, 0, 0, 0 }, false },
        { "two of the modifiers", { 0x03, 0x00, 0x3F, 0, 0, 0, 0, 0 }, false },
        { "F6 in the second slot", { 0x07, 0x00, 0x04, 0x3F, 0, 0, 0, 0 }, false },
        { "F5", { 0x07, 0x00, 0x3E, 0, 0, 0, 0, 0 }, false },
        { "empty", {}, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isLaunchShortcut(c.report.data(), c.report.size()), c.launches);
    }
}

TEST(Shortcut, BytesPastTheReportLeftFromAnEarlierOneDoNotCount)
{
    // The receive buffer is reused: a long report left the shortcut's bytes in it, then short reports
    // arrive whose own bytes do not hold it.
    std::array<std::uint8_t, 256> buffer {};
    const std::uint8_t earlier[] = { 0x01, 0x07, 0x00, 0x3F };
    std::copy(std::begin(earlier), std::end(earlier), buffer.begin());
    EXPECT_TRUE(isLaunchShortcut(buffer.data(), 4));
    EXPECT_FALSE(isLaunchShortcut(buffer.data(), 3));
    buffer[0] = 0x07;
    buffer[2] = 0x3F;
    EXPECT_FALSE(isLaunchShortcut(buffer.data(), 2));
    EXPECT_FALSE(isLaunchShortcut(nullptr, 8));
}
