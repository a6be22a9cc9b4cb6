#include "platform/services/power/Power.h"
#include "platform/services/power/PowerHost.h"

#include "PowerTestSupport.h"

#include "platform/core/Files.h"
#include "platform/core/VirtualClock.h"
#include "platform/dispatch/Testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>

namespace qsx::power {
namespace {

using test::Answer;
using test::ScriptedClient;

constexpr Date kStart { 700000000 };
constexpr const char* kOwner = "com.tessaril.quiescord";

class PowerHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/qsx-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        setCurrentClock(&m_clock);
        m_host = PowerHost::create(PowerHost::eventsFileIn(m_dir));
        setBackend(m_host->backendFor(PowerHost::localCaller()));
    }
    void TearDown() override
    {
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        setBackend(nullptr);
        m_host.reset();
        setCurrentClock(nullptr);
        std::filesystem::remove_all(m_dir);
    }

    // Runs an injected sleep to its end: drains, and moves the clock past a round's time-out only when
    // the round still waits once everything has run. Returns the outcome and how many time-outs passed.
    std::pair<SleepOutcome, int> sleepAndFinish(SleepRequest request)
    {
        auto promise = std::make_shared<std::promise<SleepOutcome>>();
        auto future = promise->get_future();
        injectSleep(request, [promise](SleepOutcome o) { promise->set_value(o); });
        int timeouts = 0;
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(dispatch::testing::drainUntilIdle());
            if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                break;
            m_clock.advance(std::chrono::duration<double>(request.timeout).count());
            ++timeouts;
        }
        EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        return { future.get(), timeouts };
    }

    std::vector<std::tuple<Date, std::string, std::string>> events()
    {
        std::vector<std::tuple<Date, std::string, std::string>> out;
        auto list = IOPMCopyScheduledPowerEvents();
        EXPECT_TRUE(list.has_value());
        for (const Value& e : list.value_or(Array {}))
            out.emplace_back(*e.find("time")->date(), *e.find("scheduledby")->string(), *e.find("eventtype")->string());
        return out;
    }

    std::string m_dir;
    VirtualClock m_clock { kStart };
    std::shared_ptr<PowerHost> m_host;
    dispatch::Queue m_queue = dispatch::Queue::serial("power-test-clients");
};

TEST_F(PowerHostTest, InjectedSleepAndWake)
{
    using R = SleepOutcome::Result;
    const std::vector<natural_t> question { kIOMessageCanSystemSleep, kIOMessageSystemWillSleep };
    const std::vector<natural_t> refused { kIOMessageCanSystemSleep, kIOMessageSystemWillNotSleep };
    const std::vector<natural_t> announced { kIOMessageSystemWillSleep };
    struct Case {
        const char* name;
        std::vector<Answer> clients;
        bool idle;
        bool holdAssertion;
        R result;
        std::vector<natural_t> heard; // by every client
        int timeouts;                 // rounds that ran into the time-out
        std::size_t vetoes, timedOut;
    };
    const Case cases[] = {
        { "every client allows", { Answer::Allow, Answer::Allow }, true, false, R::Slept, question, 0, 0, 0 },
        { "a silent client delays each round to its time-out", { Answer::Allow, Answer::Silent }, true, false, R::Slept, question, 2, 0, 1 },
        { "a cancelled question keeps the machine awake", { Answer::Allow, Answer::CancelQuestion }, true, false, R::Vetoed, refused, 0, 1, 0 },
        { "forced sleep is announced, not asked", { Answer::CancelQuestion, Answer::Allow }, false, false, R::Slept, announced, 0, 0, 0 },
        { "an idle-sleep assertion holds idle sleep", { Answer::Allow }, true, true, R::PreventedByAssertion, {}, 0, 0, 0 },
        { "an assertion does not hold forced sleep", { Answer::Allow }, false, true, R::Slept, announced, 0, 0, 0 },
        { "nobody registered", {}, true, false, R::Slept, {}, 0, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScriptedClient>> clients;
        for (Answer a : c.clients) {
            clients.push_back(std::make_unique<ScriptedClient>(a, m_queue));
            ASSERT_NE(clients.back()->root(), 0u);
        }
        IOPMAssertionID assertion = 0;
        if (c.holdAssertion) {
            ASSERT_EQ(IOPMAssertionCreateWithName(kIOPMAssertionTypeNoIdleSleep, kIOPMAssertionLevelOn, "hold", &assertion), kIOReturnSuccess);
        }

        auto [outcome, timeouts] = sleepAndFinish({ c.idle, std::chrono::seconds(30) });
        EXPECT_STREQ(sleepResultName(outcome.result), sleepResultName(c.result));
        EXPECT_EQ(timeouts, c.timeouts);
        EXPECT_EQ(outcome.vetoedBy.size(), c.vetoes);
        EXPECT_EQ(outcome.timedOut.size(), c.timedOut);
        for (const auto& client : clients) {
            EXPECT_EQ(client->messages(), c.heard);
            for (IOReturn r : client->answers())
                EXPECT_EQ(r, kIOReturnSuccess);
        }
        EXPECT_EQ(m_host->isAsleep(), c.result == R::Slept);

        if (c.result == R::Slept) {
            auto [again, unused] = sleepAndFinish({ c.idle, std::chrono::seconds(30) });
            EXPECT_EQ(again.result, R::AlreadyAsleep);
            ASSERT_TRUE(injectWake());
            ASSERT_TRUE(dispatch::testing::drainUntilIdle());
            for (const auto& client : clients) {
                auto heard = client->messages();
                ASSERT_GE(heard.size(), 2u);
                EXPECT_EQ(std::vector<natural_t>(heard.end() - 2, heard.end()),
                    (std::vector<natural_t> { kIOMessageSystemWillPowerOn, kIOMessageSystemHasPoweredOn }));
            }
        }
        EXPECT_FALSE(injectWake()) << "only a sleeping machine wakes";
        if (assertion) {
            EXPECT_EQ(IOPMAssertionRelease(assertion), kIOReturnSuccess);
        }
        clients.clear();
        EXPECT_EQ(m_host->registrationCount(), 0u);
    }
}

TEST_F(PowerHostTest, AnswersAreCheckedAndADeregisteredClientIsNotWaitedFor)
{
    ScriptedClient silent(Answer::Silent, m_queue);
    auto leaving = std::make_unique<ScriptedClient>(Answer::Silent, m_queue);
    auto promise = std::make_shared<std::promise<SleepOutcome>>();
    auto future = promise->get_future();
    injectSleep({ true, std::chrono::seconds(30) }, [promise](SleepOutcome o) { promise->set_value(o); });
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    ASSERT_EQ(silent.messages(), std::vector<natural_t> { kIOMessageCanSystemSleep });
    auto busy = std::make_shared<std::promise<SleepOutcome>>();
    injectSleep({ true, std::chrono::seconds(30) }, [busy](SleepOutcome o) { busy->set_value(o); });
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    EXPECT_EQ(busy->get_future().get().result, SleepOutcome::Result::Busy);

    EXPECT_EQ(IOAllowPowerChange(0x7777, 1), kIOReturnBadArgument) << "unknown connection";
    EXPECT_EQ(IOAllowPowerChange(silent.root(), 999999), kIOReturnBadArgument) << "a notification never sent";
    leaving.reset();
    for (int round = 0; round < 2; ++round) {
        ASSERT_NE(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        m_clock.advance(30);
        ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    }
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto outcome = future.get();
    EXPECT_EQ(outcome.result, SleepOutcome::Result::Slept);
    EXPECT_EQ(outcome.timedOut.size(), 1u) << "only the client still registered";
}

TEST_F(PowerHostTest, ScheduledEventsSurviveTheHostAndCancelOnlyOnAnExactMatch)
{
    const Date t = kStart.addingSeconds(3600);
    ASSERT_EQ(IOPMSchedulePowerEvent(t.addingSeconds(600), kOwner, kIOPMAutoWake), kIOReturnSuccess);
    ASSERT_EQ(IOPMSchedulePowerEvent(t, "com.example.other", kIOPMAutoWake), kIOReturnSuccess);
    ASSERT_EQ(IOPMSchedulePowerEvent(t.addingSeconds(0.75), kOwner, kIOPMAutoWake), kIOReturnSuccess);
    ASSERT_EQ(IOPMSchedulePowerEvent(t, kOwner, kIOPMAutoWake), kIOReturnSuccess) << "the same event again";
    ASSERT_EQ(IOPMSchedulePowerEvent(t, kOwner, kIOPMAutoWakeOrPowerOn), kIOReturnSuccess);
    const auto before = events();
    ASSERT_EQ(before.size(), 4u);
    // Ordered by time, equal times in the order scheduled; whole seconds.
    EXPECT_EQ(before[0], std::make_tuple(t, std::string("com.example.other"), std::string("wake")));
    EXPECT_EQ(before[1], std::make_tuple(t, std::string(kOwner), std::string("wake")));
    EXPECT_EQ(before[2], std::make_tuple(t, std::string(kOwner), std::string("wakepoweron")));
    EXPECT_EQ(before[3], std::make_tuple(t.addingSeconds(600), std::string(kOwner), std::string("wake")));

    // A new host on the same file: the daemon that held the list is gone.
    setBackend(nullptr);
    m_host = PowerHost::create(PowerHost::eventsFileIn(m_dir));
    setBackend(m_host->backendFor(PowerHost::localCaller()));
    ASSERT_EQ(events(), before);

    struct Case {
        const char* name;
        Date time;
        const char* owner;
        const char* type;
        IOReturn result;
        std::size_t left;
    };
    const Case cases[] = {
        { "another second", t.addingSeconds(1), kOwner, kIOPMAutoWake, kIOReturnNotFound, 4 },
        { "another owner", t, "com.tessaril.quiescord2", kIOPMAutoWake, kIOReturnNotFound, 4 },
        { "owner compared with case", t, "COM.TESSARIL.QUIESCORD", kIOPMAutoWake, kIOReturnNotFound, 4 },
        { "another type", t, kOwner, kIOPMAutoPowerOn, kIOReturnNotFound, 4 },
        { "time, owner and type match", t.addingSeconds(0.4), kOwner, kIOPMAutoWake, kIOReturnSuccess, 3 },
        { "already cancelled", t, kOwner, kIOPMAutoWake, kIOReturnNotFound, 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IOPMCancelScheduledPowerEvent(c.time, c.owner, c.type), c.result);
        EXPECT_EQ(events().size(), c.left);
    }
    auto third = PowerHost::create(PowerHost::eventsFileIn(m_dir));
    auto list = third->copyScheduledPowerEvents(PowerHost::localCaller());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(*list->at(0).find("scheduledby"), Value("com.example.other"));
    EXPECT_EQ(*list->at(1).find("eventtype"), Value("wakepoweron"));

    // Passed events leave the list.
    m_clock.advance(3600 + 1);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(PowerHostTest, ScheduledEventFaults)
{
    const Date t = kStart.addingSeconds(60);
    const PowerCaller user { 7, 501, 1234 };
    EXPECT_EQ(m_host->schedulePowerEvent(user, t, kOwner, kIOPMAutoWake), kIOReturnNotPrivileged);
    EXPECT_EQ(m_host->cancelScheduledPowerEvent(user, t, kOwner, kIOPMAutoWake), kIOReturnNotPrivileged);
    EXPECT_EQ(IOPMSchedulePowerEvent(t, kOwner, "nap"), kIOReturnBadArgument);
    EXPECT_EQ(IOPMSchedulePowerEvent(Date { std::nan("") }, kOwner, kIOPMAutoWake), kIOReturnBadArgument);
    EXPECT_EQ(IOPMSchedulePowerEvent(t, std::string(kMaxPowerStringLength + 1, 'x'), kIOPMAutoWake), kIOReturnBadArgument);

    m_host->injectFailure(PowerHost::Operation::CopyEvents, kIOReturnError);
    EXPECT_FALSE(IOPMCopyScheduledPowerEvents().has_value());
    m_host->injectFailure(PowerHost::Operation::CopyEvents, kIOReturnSuccess);
    m_host->injectFailure(PowerHost::Operation::ScheduleEvent, kIOReturnNotReady);
    EXPECT_EQ(IOPMSchedulePowerEvent(t, kOwner, kIOPMAutoWake), kIOReturnNotReady);
    m_host->injectFailure(PowerHost::Operation::ScheduleEvent, kIOReturnSuccess);
    EXPECT_TRUE(events().empty());

    // A damaged file reads as an empty list and is replaced by the next change.
    const auto file = PowerHost::eventsFileIn(m_dir);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    ASSERT_TRUE(writeFileAtomically(file, std::string_view("bplist00garbage"), 0644));
    auto damaged = PowerHost::create(file);
    EXPECT_EQ(damaged->copyScheduledPowerEvents(PowerHost::localCaller())->size(), 0u);
    EXPECT_EQ(damaged->schedulePowerEvent(PowerHost::localCaller(), t, kOwner, kIOPMAutoWake), kIOReturnSuccess);
    EXPECT_EQ(PowerHost::create(file)->copyScheduledPowerEvents(PowerHost::localCaller())->size(), 1u);

    // A list that cannot be written is not changed.
    ASSERT_TRUE(writeFileAtomically(m_dir + "/blocker", std::string_view("a file"), 0644));
    auto unwritable = PowerHost::create(PowerHost::eventsFileIn(m_dir + "/blocker"));
    EXPECT_EQ(unwritable->schedulePowerEvent(PowerHost::localCaller(), t, kOwner, kIOPMAutoWake), kIOReturnError);
    EXPECT_EQ(unwritable->copyScheduledPowerEvents(PowerHost::localCaller())->size(), 0u);
}

TEST_F(PowerHostTest, AssertionsAndActivitiesAreVisibleWhileHeld)
{
    IOPMAssertionID maintenance = 0;
    ASSERT_EQ(IOPMAssertionCreateWithName(kIOPMAssertionTypeNoIdleSleep, kIOPMAssertionLevelOn, "com.tessaril.quiescord.maintenance", &maintenance),
        kIOReturnSuccess);
    ASSERT_EQ(IOPMAssertionSetProperty(maintenance, kIOPMAssertionDetailsKey, "Quiescor in scheduled maintenance."), kIOReturnSuccess);
    IOPMAssertionID watchdog = 0;
    ASSERT_EQ(IOPMAssertionCreateWithDescription(kIOPMAssertionTypePreventUserIdleSystemSleep, "com.tessaril.quiescord.watchdog",
                  "Quiescor waiting on Apple Software Updates.", "", &watchdog),
        kIOReturnSuccess);
    EXPECT_NE(maintenance, watchdog);

    auto held = copyHeldAssertions();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(*held[0].find("AssertName"), Value("com.tessaril.quiescord.maintenance"));
    EXPECT_EQ(*held[0].find("AssertType"), Value("NoIdleSleepAssertion"));
    EXPECT_EQ(*held[0].find("AssertLevel"), Value(255));
    EXPECT_EQ(*held[0].find("Details"), Value("Quiescor in scheduled maintenance."));
    EXPECT_EQ(*held[1].find("Details"), Value("Quiescor waiting on Apple Software Updates."));
    EXPECT_EQ(held[1].find("HumanReadableReason"), nullptr);

    struct Bad {
        const char* name;
        const char* type;
        IOPMAssertionLevel level;
        const char* assertionName;
    };
    const Bad bad[] = {
        { "unknown type", "KeepAwakeForever", 255, "x" },
        { "empty name", kIOPMAssertionTypeNoIdleSleep, 255, "" },
        { "level neither on nor off", kIOPMAssertionTypeNoIdleSleep, 7, "x" },
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        IOPMAssertionID id = 42;
        EXPECT_EQ(IOPMAssertionCreateWithName(b.type, b.level, b.assertionName, &id), kIOReturnBadArgument);
        EXPECT_EQ(id, 0u);
    }
    EXPECT_EQ(IOPMAssertionSetProperty(maintenance, "AssertLevel", "0"), kIOReturnBadArgument);
    EXPECT_EQ(IOPMAssertionSetProperty(123456, kIOPMAssertionDetailsKey, "x"), kIOReturnNotFound);
    // Another peer can neither see through nor release what this one holds.
    EXPECT_EQ(m_host->releaseAssertion({ 9, 501, 99 }, maintenance), kIOReturnNotFound);

    const auto options = NSActivityBackground | NSActivityIdleSystemSleepDisabled;
    auto activity = beginActivity(options, "com.tessaril.quiescord.watchdog: Quiescor waiting for restart.");
    ASSERT_TRUE(activity);
    EXPECT_FALSE(beginActivity(options, "")) << "an activity needs a reason";
    auto activities = copyActivities();
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(*activities[0].find("Reason"), Value("com.tessaril.quiescord.watchdog: Quiescor waiting for restart."));
    EXPECT_EQ(activities[0].find("Options")->uint64Value(), options);

    EXPECT_EQ(IOPMAssertionRelease(maintenance), kIOReturnSuccess);
    EXPECT_EQ(IOPMAssertionRelease(maintenance), kIOReturnNotFound);
    EXPECT_EQ(IOPMAssertionRelease(watchdog), kIOReturnSuccess);
    EXPECT_TRUE(copyHeldAssertions().empty());

    // The activity alone still holds idle sleep, until it ends.
    auto held1 = std::make_shared<std::promise<SleepOutcome>>();
    injectSleep({ true, std::chrono::seconds(30) }, [held1](SleepOutcome o) { held1->set_value(o); });
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    EXPECT_EQ(held1->get_future().get().result, SleepOutcome::Result::PreventedByAssertion);
    endActivity(activity);
    EXPECT_TRUE(copyActivities().empty());

    // What a peer holds ends with it.
    const PowerCaller peer { 5, 501, 77 };
    IOPMAssertionID id = 0;
    ASSERT_EQ(m_host->createAssertion(peer, { kIOPMAssertionTypeNoIdleSleep, "p", "", "", 255 }, &id), kIOReturnSuccess);
    ASSERT_NE(m_host->beginActivity(peer, 0, "r"), 0u);
    m_host->dropPeer(peer.peer);
    EXPECT_TRUE(copyHeldAssertions().empty());
    EXPECT_TRUE(copyActivities().empty());
}

} // namespace
} // namespace qsx::power
