// The machine's time zone: chosen when the machine is made, kept in its description, and the TZ of
// the environment its processes start with.
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/LogFormat.h"
#include "platform/core/PropertyList.h"
#include "platform/machine/Machine.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace qsx;
using namespace qsx::machine;

namespace {

Result<void> writeDescription(const std::string& path, const Dictionary& d)
{
    auto bytes = writePropertyList(Value(d), PropertyListFormat::Xml);
    if (!bytes)
        return std::move(bytes).error();
    return writeFileAtomically(path, std::span<const std::uint8_t>(*bytes), 0644);
}

std::string debugDescription(const ErrorObject& e)
{
    const Value* d = find(e.userInfo, kDebugDescriptionErrorKey);
    return d && d->string() ? *d->string() : std::string();
}

class MachineTimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    qsx::testing::TempDir dir;
    std::string root = dir.path() + "/m";
};

TEST_F(MachineTimeZoneTest, TheZoneGivenIsKeptAndIsEveryProcesssTZ)
{
    CreateOptions options;
    options.timeZone = "Europe/Berlin";
    auto made = createMachine(root, options);
    ASSERT_TRUE(made.ok()) << errorObjectDescription(made.error());
    EXPECT_EQ(made->timeZone, "Europe/Berlin");

    auto opened = openMachine(root);
    ASSERT_TRUE(opened.ok()) << errorObjectDescription(opened.error());
    EXPECT_EQ(opened->timeZone, "Europe/Berlin");
    EXPECT_EQ(machineEnvironment(*opened).at("TZ"), "Europe/Berlin");
    EXPECT_EQ(machineEnvironment(*opened, "ann", "/Users/ann").at("TZ"), "Europe/Berlin");
}

// Without a zone a machine is in UTC, and so is a machine made before machines had a zone.
TEST_F(MachineTimeZoneTest, WithoutAZoneTheMachineIsInUtc)
{
    auto made = createMachine(root);
    ASSERT_TRUE(made.ok()) << errorObjectDescription(made.error());
    auto description = readPropertyListFile(made->description());
    ASSERT_TRUE(description.ok());
    ASSERT_NE(description->find("TimeZone"), nullptr);
    EXPECT_EQ(*description->find("TimeZone")->string(), "UTC");
    EXPECT_EQ(machineEnvironment(*made).at("TZ"), "UTC");

    Dictionary older = *description->dictionary();
    older.erase("TimeZone");
    ASSERT_TRUE(writeDescription(made->description(), older).ok());
    auto opened = openMachine(root);
    ASSERT_TRUE(opened.ok()) << errorObjectDescription(opened.error());
    EXPECT_EQ(opened->timeZone, "UTC");
    EXPECT_EQ(machineEnvironment(*opened).at("TZ"), "UTC");
}

// An unknown zone is refused before anything is made; a description whose zone was changed into one
// the database does not know is refused when the machine is opened, rather than handed to TZ.
TEST_F(MachineTimeZoneTest, UnknownZonesAreRefused)
{
    for (const char* zone : { "Mars/Olympus", "GMT+01:00", "europe/berlin", "../../etc/passwd" }) {
        SCOPED_TRACE(zone);
        CreateOptions options;
        options.timeZone = zone;
        auto made = createMachine(root, options);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().code, static_cast<int>(DarwinErrno::kEINVAL));
        EXPECT_NE(debugDescription(made.error()).find(zone), std::string::npos) << debugDescription(made.error());
        EXPECT_FALSE(std::filesystem::exists(root));
    }

    ASSERT_TRUE(createMachine(root).ok());
    auto description = readPropertyListFile(root + "/state/machine.plist");
    ASSERT_TRUE(description.ok());
    for (const Value& stored : { Value("Mars/Olympus"), Value(std::int64_t(3)) }) {
        Dictionary changed = *description->dictionary();
        changed["TimeZone"] = stored;
        ASSERT_TRUE(writeDescription(root + "/state/machine.plist", changed).ok());
        auto opened = openMachine(root);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().code, static_cast<int>(DarwinErrno::kEINVAL));
    }
}

} // namespace
