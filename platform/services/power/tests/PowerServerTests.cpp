#include "platform/services/power/Power.h"
#include "platform/services/power/PowerHost.h"
#include "platform/services/power/PowerServer.h"

#include "PowerTestSupport.h"

#include "platform/xpc/XpcServiceName.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <unistd.h>

namespace qsx::power {
namespace {

class PowerServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_run.ok());
        m_host = PowerHost::create(PowerHost::eventsFileIn(m_run.path()));
        m_server = std::make_unique<PowerServer>(m_host);
        ASSERT_TRUE(m_server->resume());
        setBackend(makePowerClient());
    }
    void TearDown() override
    {
        setBackend(nullptr);
        m_server.reset();
        m_host.reset();
    }

    qsx::testing::RunDirectory m_run { kXpcRunDirectoryEnvironment };
    std::shared_ptr<PowerHost> m_host;
    std::unique_ptr<PowerServer> m_server;
};

// Waits (real time, generous) for `condition`; only detects a failure.
template <typename F>
bool eventually(F condition)
{
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10))) == std::cv_status::timeout
            && std::chrono::steady_clock::now() >= deadline)
            return false;
    }
    return true;
}

TEST_F(PowerServerTest, SleepWakeAndAssertionsAcrossTheConnection)
{
    auto queue = dispatch::Queue::serial("power-client");
    auto allowingClient = std::make_unique<test::ScriptedClient>(test::Answer::Allow, queue);
    auto refusingClient = std::make_unique<test::ScriptedClient>(test::Answer::CancelQuestion, queue);
    auto& allowing = *allowingClient;
    auto& refusing = *refusingClient;
    ASSERT_NE(allowing.root(), 0u);
    ASSERT_TRUE(eventually([&] { return m_host->registrationCount() == 2; }));

    // The injection is the host's own (platformd's test hook); the answers cross the connection.
    auto vetoed = std::make_shared<std::promise<SleepOutcome>>();
    m_host->injectSleep(PowerHost::localCaller(), { true, std::chrono::seconds(60) }, [vetoed](SleepOutcome o) { vetoed->set_value(o); });
    auto outcome = vetoed->get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(outcome.get().result, SleepOutcome::Result::Vetoed);
    ASSERT_TRUE(refusing.waitForMessages(2));
    EXPECT_EQ(refusing.messages(), (std::vector<natural_t> { kIOMessageCanSystemSleep, kIOMessageSystemWillNotSleep }));

    auto slept = std::make_shared<std::promise<SleepOutcome>>();
    m_host->injectSleep(PowerHost::localCaller(), { false, std::chrono::seconds(60) }, [slept](SleepOutcome o) { slept->set_value(o); });
    auto done = slept->get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(done.get().result, SleepOutcome::Result::Slept);
    ASSERT_TRUE(m_host->injectWake(PowerHost::localCaller()));
    ASSERT_TRUE(allowing.waitForMessages(5));
    EXPECT_EQ(allowing.messages(),
        (std::vector<natural_t> { kIOMessageCanSystemSleep, kIOMessageSystemWillNotSleep, kIOMessageSystemWillSleep, kIOMessageSystemWillPowerOn,
            kIOMessageSystemHasPoweredOn }));
    for (IOReturn r : allowing.answers())
        EXPECT_EQ(r, kIOReturnSuccess);

    // Assertions made over the connection are visible on the host while held.
    IOPMAssertionID id = 0;
    ASSERT_EQ(IOPMAssertionCreateWithDescription(kIOPMAssertionTypeNoIdleSleep, "com.tessaril.quiescord.maintenance",
                  "Quiescor in scheduled maintenance.", "", &id),
        kIOReturnSuccess);
    auto held = m_host->copyHeldAssertions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(*held[0].find("Details"), Value("Quiescor in scheduled maintenance."));
    EXPECT_EQ(*held[0].find("AssertPID"), Value(static_cast<std::int64_t>(::getpid())));
    ASSERT_TRUE(beginActivity(NSActivityBackground, "reason"));

    // Scheduling needs root, as on a Mac.
    const IOReturn scheduled = IOPMSchedulePowerEvent(Date { 900000000 }, "com.example.t", kIOPMAutoWake);
    EXPECT_EQ(scheduled, ::geteuid() == 0 ? kIOReturnSuccess : kIOReturnNotPrivileged);
    auto list = IOPMCopyScheduledPowerEvents();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), ::geteuid() == 0 ? 1u : 0u);

    // A client that goes away leaves nothing held behind.
    allowingClient.reset();
    refusingClient.reset();
    setBackend(nullptr);
    ASSERT_TRUE(eventually([&] { return m_host->copyHeldAssertions().empty() && m_host->copyActivities().empty(); }));
}

TEST_F(PowerServerTest, WithoutAServerCallsFailCleanly)
{
    m_server.reset();
    IOPMAssertionID id = 5;
    EXPECT_EQ(IOPMAssertionCreateWithName(kIOPMAssertionTypeNoIdleSleep, 255, "x", &id), kIOReturnIPCError);
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(IOPMCopyScheduledPowerEvents().has_value());
    IONotificationPortRef port = reinterpret_cast<IONotificationPortRef>(1);
    io_object_t notifier = 9;
    EXPECT_EQ(IORegisterForSystemPower(nullptr, &port, [](void*, io_service_t, natural_t, void*) {}, &notifier), 0u);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(notifier, 0u);
}

} // namespace
} // namespace qsx::power
