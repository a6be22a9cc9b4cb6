// The host's own rules that no backend reaches: callers other than root, and the file of scheduled events.
#include "platform/services/power/PowerHost.h"

#include "platform/core/Files.h"
#include "platform/core/VirtualClock.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qsx::power {
namespace {

constexpr Date kStart { 700000000 };
constexpr const char* kOwner = "com.tessaril.quiescord";

class PowerHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        setCurrentClock(&m_clock);
    }
    void TearDown() override { setCurrentClock(nullptr); }

    qsx::testing::TempDir m_dir;
    VirtualClock m_clock { kStart };
};

TEST_F(PowerHostTest, ScheduledEventsNeedRootAndAWritableFile)
{
    const Date t = kStart.addingSeconds(60);
    const auto root = PowerHost::localCaller();
    const PowerCaller user { 7, 501, 1234 };
    auto host = PowerHost::create(PowerHost::eventsFileIn(m_dir.path()));
    EXPECT_EQ(host->schedulePowerEvent(user, t, kOwner, kIOPMAutoWake), kIOReturnNotPrivileged);
    EXPECT_EQ(host->cancelScheduledPowerEvent(user, t, kOwner, kIOPMAutoWake), kIOReturnNotPrivileged);
    EXPECT_EQ(host->copyScheduledPowerEvents(root)->size(), 0u);

    // A damaged file reads as an empty list and is replaced by the next change.
    const auto file = PowerHost::eventsFileIn(m_dir.path());
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    ASSERT_TRUE(writeFileAtomically(file, std::string_view("bplist00garbage"), 0644));
    auto damaged = PowerHost::create(file);
    EXPECT_EQ(damaged->copyScheduledPowerEvents(root)->size(), 0u);
    EXPECT_EQ(damaged->schedulePowerEvent(root, t, kOwner, kIOPMAutoWake), kIOReturnSuccess);
    EXPECT_EQ(PowerHost::create(file)->copyScheduledPowerEvents(root)->size(), 1u);

    // A list that cannot be written is not changed.
    ASSERT_TRUE(writeFileAtomically(m_dir.path() + "/blocker", std::string_view("a file"), 0644));
    auto unwritable = PowerHost::create(PowerHost::eventsFileIn(m_dir.path() + "/blocker"));
    EXPECT_EQ(unwritable->schedulePowerEvent(root, t, kOwner, kIOPMAutoWake), kIOReturnError);
    EXPECT_EQ(unwritable->copyScheduledPowerEvents(root)->size(), 0u);
}

} // namespace
} // namespace qsx::power
