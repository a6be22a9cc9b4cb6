// What every power backend promises, checked on the in-process host and through client -> server ->
// host. Both run the host in this process on a virtual clock; only the wire differs, so a test waits
// for what crosses it (messages heard, outcomes answered) before it looks or moves the clock.
#include "platform/services/power/Power.h"
#include "platform/services/power/PowerHost.h"
#include "platform/services/power/PowerServer.h"

#include "PowerTestSupport.h"

#include "platform/core/VirtualClock.h"
#include "platform/dispatch/Testing.h"
#include "platform/testing/TestSupport.h"
#include "platform/xpc/XpcServiceName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <optional>
#include <unistd.h>

namespace qsx::power {
namespace {

using test::Answer;
using test::ScriptedClient;

// Whole seconds, so times built from it with whole offsets are unchanged by the host's cut to
// seconds.
constexpr Date kStart { 700000000 };
constexpr const char* kOwner = "com.tessaril.quiescord";

// The process's backend is the host itself, as the caller localCaller() names.
struct InProcess {
    explicit InProcess(const std::string& eventsFile) : host(PowerHost::create(eventsFile)) { }
    std::shared_ptr<PowerBackend> backend() { return host->backendFor(PowerHost::localCaller()); }
    // localCaller() is uid 0, so the host's checks for root pass whoever runs the tests.
    static bool privileged() { return true; }

    std::shared_ptr<PowerHost> host;
};

// The process's backend is the client of a real listener in this process that serves the host.
struct ThroughServer {
    // The host is made first because the server takes a share of it. Both refer to the same
    // object, so a test can look into the host directly while its calls go over the wire.
    explicit ThroughServer(const std::string& eventsFile) : host(PowerHost::create(eventsFile)), server(std::make_unique<PowerServer>(host))
    {
        // ASSERT macros return from the function and do not compile in a constructor, so a
        // listener that fails to start is reported with EXPECT.
        EXPECT_TRUE(server->resume());
    }
    std::shared_ptr<PowerBackend> backend() { return makePowerClient(); }
    // The server knows the caller by its uid.
    static bool privileged() { return ::geteuid() == 0; }

    std::shared_ptr<PowerHost> host;
    // Declared after the host, so the listener goes away before this share of the host does.
    std::unique_ptr<PowerServer> server;
};

// Runs each test with its own run directory, a virtual clock and one Serving. Tests call the free
// functions (IOPM..., injectSleep), which go through the backend that serve() installs, and
// inspect the effect through host(). Virtual time moves when a test advances m_clock, so time-outs
// happen at a chosen point.
template <typename Serving>
class PowerContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_run.ok());
        // The clock is set before the host exists, because event times and time-outs are measured
        // on it.
        setCurrentClock(&m_clock);
        serve();
    }
    void TearDown() override
    {
        // The order matters: queued work is drained while host and clock still exist, then the
        // backend and host go, and last the pointer to m_clock, which dies with the fixture.
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        stopServing();
        setCurrentClock(nullptr);
    }

    void serve()
    {
        m_serving.emplace(PowerHost::eventsFileIn(m_run.path()));
        setBackend(m_serving->backend());
    }
    void stopServing()
    {
        // The process lets go of the backend before the host or server behind it is destroyed.
        setBackend(nullptr);
        m_serving.reset();
    }
    // A new host on the same file: the daemon that held the list is gone.
    void restart()
    {
        // The old host and listener are gone before the new ones start, so what the new host knows
        // comes from the file, and the service name is free again.
        stopServing();
        serve();
    }
    PowerHost& host() { return *m_serving->host; }

    // Runs an injected sleep whose rounds run into their time-out `timeouts` times: before each time-out
    // every client has heard the round's message and the answering ones have answered, and the sleep
    // is still waiting; after the last, it ends by itself.
    SleepOutcome sleepThroughRounds(SleepRequest request, const std::vector<std::unique_ptr<ScriptedClient>>& clients, int timeouts)
    {
        // A std::function must be copyable and std::promise is not, hence the shared pointer.
        auto promise = std::make_shared<std::promise<SleepOutcome>>();
        auto future = promise->get_future();
        injectSleep(request, [promise](SleepOutcome o) { promise->set_value(o); });
        // A round sends one message to each client, so by round n a client has heard n. With a
        // time-out of 30 seconds and two silent rounds, the clock moves by 60 seconds in total.
        for (int round = 1; round <= timeouts; ++round) {
            for (const auto& client : clients)
                EXPECT_TRUE(client->waitForMessages(static_cast<std::size_t>(round)));
            // Draining lets the answers reach the host first; otherwise the clock could pass the
            // time-out of a client that did answer.
            EXPECT_TRUE(dispatch::testing::drainUntilIdle());
            EXPECT_NE(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "round " << round << " did not wait";
            m_clock.advance(std::chrono::duration<double>(request.timeout).count());
            EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        }
        return outcomeOf(future);
    }

    // Looks again after the wait because get() would block for ever on an outcome that does not
    // come. Returning Unreachable makes the caller's comparison fail instead of hanging the run.
    static SleepOutcome outcomeOf(std::future<SleepOutcome>& future)
    {
        EXPECT_TRUE(qsx::testing::waitUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(60)));
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return SleepOutcome { SleepOutcome::Result::Unreachable, {}, {} };
        return future.get();
    }

    // For requests that end without a time-out. The virtual clock does not move here, so a client
    // that stays silent would make this run into outcomeOf's limit.
    SleepOutcome sleepNow(SleepRequest request)
    {
        auto promise = std::make_shared<std::promise<SleepOutcome>>();
        auto future = promise->get_future();
        injectSleep(request, [promise](SleepOutcome o) { promise->set_value(o); });
        return outcomeOf(future);
    }

    // Reads each entry as time, owner and type. The keys are written out rather than taken from
    // the constants, which pins their spelling. Entries must hold all three; a list that cannot be
    // had fails the expectation and then reads as empty.
    std::vector<std::tuple<Date, std::string, std::string>> events()
    {
        std::vector<std::tuple<Date, std::string, std::string>> out;
        auto list = IOPMCopyScheduledPowerEvents();
        EXPECT_TRUE(list.has_value());
        for (const Value& e : list.value_or(Array {}))
            out.emplace_back(*e.find("time")->date(), *e.find("scheduledby")->string(), *e.find("eventtype")->string());
        return out;
    }

    // The first member, so destroyed last: the directory outlives the host whose events file lies
    // in it.
    qsx::testing::RunDirectory m_run { kXpcRunDirectoryEnvironment };
    VirtualClock m_clock { kStart };
    std::optional<Serving> m_serving;
    dispatch::Queue m_queue = dispatch::Queue::serial("power-test-clients");
};

using Servings = ::testing::Types<InProcess, ThroughServer>;
// Gives the two runs readable names in the test output, where the framework would otherwise show
// the type's index.
class ServingNames {
public:
    template <typename T>
    static std::string GetName(int)
    {
        return std::is_same_v<T, InProcess> ? "InProcess" : "ThroughServer";
    }
};
TYPED_TEST_SUITE(PowerContract, Servings, ServingNames);

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body, where
// TypeParam also exists. In process it does nothing; through the server it skips the test unless
// the process runs as root.
#define SKIP_UNLESS_PRIVILEGED()                                                                                                   \
    if (!TypeParam::privileged())                                                                                                  \
    GTEST_SKIP() << "the power manager takes this only from root"

// Runs a table of sleeps against one host. Each case leaves the machine as it found it, awake and
// with no assertion or registration, so the cases do not depend on each other.
TYPED_TEST(PowerContract, InjectedSleepAndWake)
{
    SKIP_UNLESS_PRIVILEGED();
    using R = SleepOutcome::Result;
    // An idle sleep asks the clients first and then tells them whether it goes ahead, so the first
    // two sequences begin alike. A forced sleep skips the question.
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
    // In the silent case both rounds, question and announcement, run into the time-out, so
    // timeouts is 2; timedOut is still 1 because the outcome lists the client once.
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
            clients.push_back(std::make_unique<ScriptedClient>(a, this->m_queue));
            ASSERT_NE(clients.back()->root(), 0u);
        }
        EXPECT_EQ(this->host().registrationCount(), c.clients.size());
        IOPMAssertionID assertion = 0;
        if (c.holdAssertion) {
            ASSERT_EQ(IOPMAssertionCreateWithName(kIOPMAssertionTypeNoIdleSleep, kIOPMAssertionLevelOn, "hold", &assertion), kIOReturnSuccess);
        }

        const auto outcome = this->sleepThroughRounds({ c.idle, std::chrono::seconds(30) }, clients, c.timeouts);
        EXPECT_STREQ(sleepResultName(outcome.result), sleepResultName(c.result));
        EXPECT_EQ(outcome.vetoedBy.size(), c.vetoes);
        EXPECT_EQ(outcome.timedOut.size(), c.timedOut);
        // The outcome and the messages cross the wire separately, so the outcome may arrive before
        // a client has heard its last message.
        for (const auto& client : clients)
            EXPECT_TRUE(client->waitForMessages(c.heard.size()));
        ASSERT_TRUE(dispatch::testing::drainUntilIdle());
        // Compared for equality after a drain, so a message too many fails as well as one missing.
        for (const auto& client : clients) {
            EXPECT_EQ(client->messages(), c.heard);
            for (IOReturn r : client->answers())
                EXPECT_EQ(r, kIOReturnSuccess);
        }
        EXPECT_EQ(this->host().isAsleep(), c.result == R::Slept);

        if (c.result == R::Slept) {
            EXPECT_EQ(this->sleepNow({ c.idle, std::chrono::seconds(30) }).result, R::AlreadyAsleep);
            ASSERT_TRUE(injectWake());
            for (const auto& client : clients) {
                // The wake adds two messages: a client with two from the sleep waits for four in
                // total.
                ASSERT_TRUE(client->waitForMessages(c.heard.size() + 2));
                auto heard = client->messages();
                EXPECT_EQ(std::vector<natural_t>(heard.end() - 2, heard.end()),
                    (std::vector<natural_t> { kIOMessageSystemWillPowerOn, kIOMessageSystemHasPoweredOn }));
            }
        }
        // Holds for each case: the machine was either woken just above or did not fall asleep.
        EXPECT_FALSE(injectWake()) << "only a sleeping machine wakes";
        if (assertion) {
            EXPECT_EQ(IOPMAssertionRelease(assertion), kIOReturnSuccess);
        }
        ASSERT_TRUE(dispatch::testing::drainUntilIdle());
        // Destroying a client deregisters it. The count is checked without another drain, so the
        // registration must be gone by the time clear() returns.
        clients.clear();
        EXPECT_EQ(this->host().registrationCount(), 0u);
    }
}

// The same clients through a refused sleep, a forced one and the wake, with the host's own injection
// (platformd's test hook): every message in order, every answer accepted.
TYPED_TEST(PowerContract, ClientsHearEverySleepAndWakeInOrder)
{
    auto allowing = std::make_unique<ScriptedClient>(Answer::Allow, this->m_queue);
    auto refusing = std::make_unique<ScriptedClient>(Answer::CancelQuestion, this->m_queue);
    ASSERT_NE(allowing->root(), 0u);
    ASSERT_NE(refusing->root(), 0u);
    ASSERT_EQ(this->host().registrationCount(), 2u);

    // Calls the host directly as uid 0, so this test needs no root even through the server; the
    // clients' messages and answers still cross the wire there.
    auto injected = [&](bool idle) {
        auto promise = std::make_shared<std::promise<SleepOutcome>>();
        auto future = promise->get_future();
        this->host().injectSleep(PowerHost::localCaller(), { idle, std::chrono::seconds(60) }, [promise](SleepOutcome o) { promise->set_value(o); });
        return this->outcomeOf(future);
    };
    // One cancel is enough: the other client allows the sleep and it is still refused.
    EXPECT_EQ(injected(true).result, SleepOutcome::Result::Vetoed);
    ASSERT_TRUE(refusing->waitForMessages(2));
    EXPECT_EQ(refusing->messages(), (std::vector<natural_t> { kIOMessageCanSystemSleep, kIOMessageSystemWillNotSleep }));

    // The client that cancelled the question cannot stop a forced sleep, which does not ask.
    EXPECT_EQ(injected(false).result, SleepOutcome::Result::Slept);
    ASSERT_TRUE(this->host().injectWake(PowerHost::localCaller()));
    // Two messages from the refused sleep, one from the forced sleep and two from the wake make
    // five.
    ASSERT_TRUE(allowing->waitForMessages(5));
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    EXPECT_EQ(allowing->messages(),
        (std::vector<natural_t> { kIOMessageCanSystemSleep, kIOMessageSystemWillNotSleep, kIOMessageSystemWillSleep, kIOMessageSystemWillPowerOn,
            kIOMessageSystemHasPoweredOn }));
    for (IOReturn r : allowing->answers())
        EXPECT_EQ(r, kIOReturnSuccess);
}

// Two silent clients keep a sleep waiting. One leaves in the middle of the question round, and
// from then on the host must wait for, and report, the other alone.
TYPED_TEST(PowerContract, AnswersAreCheckedAndADeregisteredClientIsNotWaitedFor)
{
    SKIP_UNLESS_PRIVILEGED();
    ScriptedClient silent(Answer::Silent, this->m_queue);
    auto leaving = std::make_unique<ScriptedClient>(Answer::Silent, this->m_queue);
    auto promise = std::make_shared<std::promise<SleepOutcome>>();
    auto future = promise->get_future();
    injectSleep({ true, std::chrono::seconds(30) }, [promise](SleepOutcome o) { promise->set_value(o); });
    ASSERT_TRUE(silent.waitForMessages(1));
    ASSERT_TRUE(leaving->waitForMessages(1));
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    ASSERT_EQ(silent.messages(), std::vector<natural_t> { kIOMessageCanSystemSleep });
    // One sleep at a time: a second request during a waiting round is answered Busy and leaves the
    // first one pending.
    EXPECT_EQ(this->sleepNow({ true, std::chrono::seconds(30) }).result, SleepOutcome::Result::Busy);

    EXPECT_EQ(IOAllowPowerChange(0x7777, 1), kIOReturnBadArgument) << "unknown connection";
    EXPECT_EQ(IOAllowPowerChange(silent.root(), 999999), kIOReturnBadArgument) << "a notification never sent";
    EXPECT_EQ(IOCancelPowerChange(silent.root(), 999999), kIOReturnBadArgument) << "a notification never sent";
    // Deregisters during the open round. If the host still counted this client, it would show up
    // in timedOut below.
    leaving.reset();
    // Round 1 is the question, already heard, and round 2 the announcement. Each ends by the
    // clock's step of 30 seconds, since the remaining client answers neither.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(silent.waitForMessages(static_cast<std::size_t>(round)));
        ASSERT_TRUE(dispatch::testing::drainUntilIdle());
        ASSERT_NE(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        this->m_clock.advance(30);
        ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    }
    const auto outcome = this->outcomeOf(future);
    EXPECT_EQ(outcome.result, SleepOutcome::Result::Slept);
    EXPECT_EQ(outcome.timedOut.size(), 1u) << "only the client still registered";
}

TYPED_TEST(PowerContract, ScheduledEventsSurviveTheHostAndCancelOnlyOnAnExactMatch)
{
    SKIP_UNLESS_PRIVILEGED();
    const Date t = kStart.addingSeconds(3600);
    // Scheduled first but latest in time, so it must end up last in the list.
    ASSERT_EQ(IOPMSchedulePowerEvent(t.addingSeconds(600), kOwner, kIOPMAutoWake), kIOReturnSuccess);
    ASSERT_EQ(IOPMSchedulePowerEvent(t, "com.example.other", kIOPMAutoWake), kIOReturnSuccess);
    // The time t + 0.75 is cut down to t, not rounded to the nearest second, which makes the next
    // call a repeat. The repeat succeeds but adds nothing, so five calls leave four events.
    ASSERT_EQ(IOPMSchedulePowerEvent(t.addingSeconds(0.75), kOwner, kIOPMAutoWake), kIOReturnSuccess);
    ASSERT_EQ(IOPMSchedulePowerEvent(t, kOwner, kIOPMAutoWake), kIOReturnSuccess) << "the same event again";
    ASSERT_EQ(IOPMSchedulePowerEvent(t, kOwner, kIOPMAutoWakeOrPowerOn), kIOReturnSuccess);
    const auto before = this->events();
    ASSERT_EQ(before.size(), 4u);
    // Ordered by time, equal times in the order scheduled; whole seconds.
    EXPECT_EQ(before[0], std::make_tuple(t, std::string("com.example.other"), std::string("wake")));
    EXPECT_EQ(before[1], std::make_tuple(t, std::string(kOwner), std::string("wake")));
    EXPECT_EQ(before[2], std::make_tuple(t, std::string(kOwner), std::string("wakepoweron")));
    EXPECT_EQ(before[3], std::make_tuple(t.addingSeconds(600), std::string(kOwner), std::string("wake")));

    this->restart();
    // Comparing whole lists also checks that the three events with equal times kept their order
    // through the file.
    ASSERT_EQ(this->events(), before);

    struct Case {
        const char* name;
        Date time;
        const char* owner;
        const char* type;
        IOReturn result;
        std::size_t left;
    };
    // The cases run in order on one list: the successful cancel takes it from 4 to 3, and the last
    // case needs that event to be gone. A time of t + 0.4 still matches because it is cut to t
    // before comparing.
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
        EXPECT_EQ(this->events().size(), c.left);
    }
    // Another host on the same file, made while the served one still runs, shows that the cancel
    // was written and not just made in memory.
    auto third = PowerHost::create(PowerHost::eventsFileIn(this->m_run.path()));
    auto list = third->copyScheduledPowerEvents(PowerHost::localCaller());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(*list->at(0).find("scheduledby"), Value("com.example.other"));
    EXPECT_EQ(*list->at(1).find("eventtype"), Value("wakepoweron"));

    // Passed events leave the list.
    this->m_clock.advance(3600 + 1);
    // The clock now stands at kStart + 3601: the two events at kStart + 3600 have passed, and the
    // one at kStart + 4200 remains.
    EXPECT_EQ(this->events().size(), 1u);
}

TYPED_TEST(PowerContract, RefusedCallsAnswerTheirIOReturn)
{
    SKIP_UNLESS_PRIVILEGED();
    const Date t = kStart.addingSeconds(60);
    EXPECT_EQ(IOPMSchedulePowerEvent(t, kOwner, "nap"), kIOReturnBadArgument);
    EXPECT_EQ(IOPMSchedulePowerEvent(Date { std::nan("") }, kOwner, kIOPMAutoWake), kIOReturnBadArgument);
    // 1025 bytes, the shortest length over the limit.
    EXPECT_EQ(IOPMSchedulePowerEvent(t, std::string(kMaxPowerStringLength + 1, 'x'), kIOPMAutoWake), kIOReturnBadArgument);

    this->host().injectFailure(PowerHost::Operation::CopyEvents, kIOReturnError);
    // A failure must show as no list at all, since an empty one would read as nothing scheduled.
    EXPECT_FALSE(IOPMCopyScheduledPowerEvents().has_value());
    this->host().injectFailure(PowerHost::Operation::CopyEvents, kIOReturnSuccess);
    this->host().injectFailure(PowerHost::Operation::ScheduleEvent, kIOReturnNotReady);
    // The injected code comes back unchanged. The empty list below shows that neither this call
    // nor the refused ones above left an event behind.
    EXPECT_EQ(IOPMSchedulePowerEvent(t, kOwner, kIOPMAutoWake), kIOReturnNotReady);
    this->host().injectFailure(PowerHost::Operation::ScheduleEvent, kIOReturnSuccess);
    EXPECT_TRUE(this->events().empty());

    // One failing call among good ones: its code, and no assertion behind it.
    this->host().faults().add({ .operation = "CreateAssertion", .code = kIOReturnNoMemory, .nth = 2, .count = 1 });
    std::vector<IOReturn> created;
    std::vector<IOPMAssertionID> ids;
    for (int i = 0; i < 3; ++i) {
        // A marker other than 0, so the check on ids[1] proves that a failed call writes 0 rather
        // than leaving the variable alone.
        IOPMAssertionID id = 42;
        created.push_back(IOPMAssertionCreateWithName(kIOPMAssertionTypeNoIdleSleep, kIOPMAssertionLevelOn, "n", &id));
        ids.push_back(id);
    }
    EXPECT_EQ(created, (std::vector<IOReturn> { kIOReturnSuccess, kIOReturnNoMemory, kIOReturnSuccess }));
    EXPECT_EQ(ids[1], 0u);
    EXPECT_EQ(copyHeldAssertions().size(), 2u);
}

// Not limited to root, as holding assertions and activities needs no privilege. Checks what the
// listings show while something is held, which requests are refused, and that releasing, ending or
// dropping the peer removes it.
TYPED_TEST(PowerContract, AssertionsAndActivitiesAreVisibleWhileHeld)
{
    IOPMAssertionID maintenance = 0;
    ASSERT_EQ(IOPMAssertionCreateWithName(kIOPMAssertionTypeNoIdleSleep, kIOPMAssertionLevelOn, "com.tessaril.quiescord.maintenance", &maintenance),
        kIOReturnSuccess);
    ASSERT_EQ(IOPMAssertionSetProperty(maintenance, kIOPMAssertionDetailsKey, "Quiescor in scheduled maintenance."), kIOReturnSuccess);
    IOPMAssertionID watchdog = 0;
    // Details given at creation land under the same key as those set later. The empty reason is
    // left out of the listing, as the lookup of HumanReadableReason below expects.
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
    EXPECT_EQ(*held[0].find("AssertPID"), Value(static_cast<std::int64_t>(::getpid())));
    EXPECT_EQ(*held[1].find("Details"), Value("Quiescor waiting on Apple Software Updates."));
    EXPECT_EQ(held[1].find("HumanReadableReason"), nullptr);
    EXPECT_EQ(this->host().copyHeldAssertions(), held) << "the host holds what the process sees";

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
    // The details of a held assertion can be changed, its level cannot.
    EXPECT_EQ(IOPMAssertionSetProperty(maintenance, "AssertLevel", "0"), kIOReturnBadArgument);
    EXPECT_EQ(IOPMAssertionSetProperty(123456, kIOPMAssertionDetailsKey, "x"), kIOReturnNotFound);
    // Another peer can neither see through nor release what this one holds.
    EXPECT_EQ(this->host().releaseAssertion({ 9, 501, 99 }, maintenance), kIOReturnNotFound);

    // Background alone is 0xff and lacks the idle sleep bit. Adding bit 20 gives 0x1000ff, which
    // is what makes the activity hold idle sleep further down.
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
    if (TypeParam::privileged()) {
        // No assertion is left at this point, yet an activity that disables idle sleep gives the
        // same result as one.
        EXPECT_EQ(this->sleepNow({ true, std::chrono::seconds(30) }).result, SleepOutcome::Result::PreventedByAssertion);
    }
    endActivity(activity);
    EXPECT_TRUE(copyActivities().empty());

    // What a peer holds ends with it.
    const PowerCaller peer { 5, 501, 77 };
    IOPMAssertionID id = 0;
    ASSERT_EQ(this->host().createAssertion(peer, { kIOPMAssertionTypeNoIdleSleep, "p", "", "", 255 }, &id), kIOReturnSuccess);
    ASSERT_NE(this->host().beginActivity(peer, 0, "r"), 0u);
    this->host().dropPeer(peer.peer);
    EXPECT_TRUE(copyHeldAssertions().empty());
    EXPECT_TRUE(copyActivities().empty());
}

} // namespace
} // namespace qsx::power
