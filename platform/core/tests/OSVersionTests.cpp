/*
 * Checks how version texts are parsed and printed, and which source decides the version that
 * programs see. An override comes first, then the environment variable, then the machine's plist,
 * then a default of 14.0.0; an unreadable environment value or plist gives way to the next source.
 * The override and the environment belong to the whole process, so the fixture clears them before
 * and after each test.
 */
#include "platform/core/OSVersion.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qsx {
namespace {

class OSVersionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running without a machine root.
        ASSERT_TRUE(m_root.ok());
        ::unsetenv(kOperatingSystemVersionEnvironment);
        setOperatingSystemVersionOverride(std::nullopt);
    }
    // Runs even when an ASSERT has ended the test body early, so no setting leaks into later
    // tests.
    void TearDown() override
    {
        ::unsetenv(kOperatingSystemVersionEnvironment);
        setOperatingSystemVersionOverride(std::nullopt);
    }
    testing::MachineRoot m_root;
};

TEST_F(OSVersionTest, ParsesAndFormatsVersionTexts)
{
    struct Case {
        const char* text;
        bool ok;
        OperatingSystemVersion version;
        const char* formatted;
    };
    // Missing parts become zero and a zero patch is not printed: "11" gives 11.0.0 and prints as
    // "11.0". Empty parts, a fourth part, a trailing space, a sign and a ten-digit number are
    // refused.
    const Case cases[] = {
        { "10.13", true, { 10, 13, 0 }, "10.13" },
        { "10.15.7", true, { 10, 15, 7 }, "10.15.7" },
        { "11", true, { 11, 0, 0 }, "11.0" },
        { "14.0.0", true, { 14, 0, 0 }, "14.0" },
        { "", false, {}, nullptr },
        { "10.", false, {}, nullptr },
        { ".10", false, {}, nullptr },
        { "10..1", false, {}, nullptr },
        { "1.2.3.4", false, {}, nullptr },
        { "10.14 ", false, {}, nullptr },
        { "-1.0", false, {}, nullptr },
        { "1234567890.0", false, {}, nullptr },
        { "ten", false, {}, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parseOperatingSystemVersion(c.text);
        ASSERT_EQ(v.ok(), c.ok);
        // A refused text has no version to compare, so its row ends after the error check.
        if (!c.ok) {
            EXPECT_EQ(v.error().domain, kPOSIXErrorDomain);
            EXPECT_EQ(v.error().code, static_cast<std::int64_t>(DarwinErrno::kEINVAL));
            continue;
        }
        EXPECT_EQ(*v, c.version);
        EXPECT_EQ(formatOperatingSystemVersion(*v), c.formatted);
    }
}

TEST_F(OSVersionTest, SourcesAndThresholds)
{
    // Each case: what the machine file says, the environment, the override; what programs see, and the
    // two thresholds the product decides by.
    struct Case {
        const char* name;
        const char* fileText; // nullptr: no file; "" : a damaged file
        const char* env;      // nullptr: unset
        std::optional<OperatingSystemVersion> override;
        OperatingSystemVersion expected;
        bool atLeast1014;
        bool atLeast11;
    };
    // In the row "environment beats machine" the file says 10.13 and the environment 11.2, so
    // 11.2.0 is expected and both thresholds hold. With "eleven" in the environment, the file's
    // 10.14 decides.
    const Case cases[] = {
        { "default", nullptr, nullptr, std::nullopt, { 14, 0, 0 }, true, true },
        { "machine 10.13", "10.13", nullptr, std::nullopt, { 10, 13, 0 }, false, false },
        { "machine 10.14", "10.14", nullptr, std::nullopt, { 10, 14, 0 }, true, false },
        { "machine 10.15.7", "10.15.7", nullptr, std::nullopt, { 10, 15, 7 }, true, false },
        { "machine 11", "11.0", nullptr, std::nullopt, { 11, 0, 0 }, true, true },
        { "environment beats machine", "10.13", "11.2", std::nullopt, { 11, 2, 0 }, true, true },
        { "bad environment falls to machine", "10.14", "eleven", std::nullopt, { 10, 14, 0 }, true, false },
        { "damaged file falls to default", "", nullptr, std::nullopt, { 14, 0, 0 }, true, true },
        { "override beats all", "11.0", "11.0", OperatingSystemVersion { 10, 13, 6 }, { 10, 13, 6 }, false, false },
    };
    const auto plist = *PathMapper::map(kSystemVersionPlistPath);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without a plist, so the previous row's file cannot decide this one;
        // removing a file that does not exist is no error.
        std::filesystem::remove(plist);
        if (c.fileText && *c.fileText) {
            ASSERT_TRUE(setMachineOperatingSystemVersion(*parseOperatingSystemVersion(c.fileText)));
        } else if (c.fileText) {
            // The text breaks off inside an element, so the file exists but cannot be parsed,
            // unlike the rows with no file at all.
            ASSERT_TRUE(writeFileAtomically(plist, std::string_view("<plist><dict><key>Product"), 0644));
        }
        if (c.env)
            ::setenv(kOperatingSystemVersionEnvironment, c.env, 1);
        else
            ::unsetenv(kOperatingSystemVersionEnvironment);
        setOperatingSystemVersionOverride(c.override);

        // Neighbouring rows expect different versions within one process, so an answer kept from
        // the row before would fail here.
        EXPECT_EQ(operatingSystemVersion(), c.expected);
        EXPECT_EQ(operatingSystemProductVersion(), formatOperatingSystemVersion(c.expected));
        // Parts are compared from the major number down: 10.15.7 reaches 10.14 but not 11.0, and
        // 10.13.6 reaches neither.
        EXPECT_EQ(isOperatingSystemAtLeastVersion({ 10, 14, 0 }), c.atLeast1014);
        EXPECT_EQ(isOperatingSystemAtLeastVersion({ 11, 0, 0 }), c.atLeast11);
        setOperatingSystemVersionOverride(std::nullopt);
    }
}

} // namespace
} // namespace qsx
