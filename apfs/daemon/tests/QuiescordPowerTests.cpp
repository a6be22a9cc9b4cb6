// Power notifications (sleep is never held up) and the daemon's one scheduled wake event.
#include "apfs/daemon/tests/QuiescordFixture.h"

#include <future>

namespace qsx::quiescord::testing {
namespace {

// Only an exact match with kOwner marks an event as the daemon's own. kOther is unrelated,
// kSimilar begins with the whole of kOwner, and kOtherCase differs only in capitals, so a prefix
// match or a match that ignores case would make the tests below fail.
constexpr const char* kOwner = "com.tessaril.quiescord";
constexpr const char* kOther = "com.example.backup";
constexpr const char* kSimilar = "com.tessaril.quiescord.helper";
constexpr const char* kOtherCase = "com.Tessaril.Quiescord";
using power::kIOPMAutoPowerOn;
using power::kIOPMAutoWake;

// Dates after the fixture's clock, so that the power manager keeps them.
constexpr Date kA { 800003600 };
// The three dates lie 3600 seconds apart, with kA before kB before kC. The expected lists rely on
// this order, because the power manager's list is compared in order of time.
constexpr Date kB { 800007200 };
constexpr Date kC { 800010800 };

// One scheduled power event, reduced to the three values that the power host needs to schedule or
// cancel it. Equality covers all three, so an event with the right date and owner but another type
// counts as different. The stream operator gives readable failure messages when whole lists are
// compared.
struct Event {
    Date time;
    std::string owner;
    std::string type;
    friend bool operator==(const Event& a, const Event& b) { return a.time == b.time && a.owner == b.owner && a.type == b.type; }
    friend std::ostream& operator<<(std::ostream& os, const Event& e)
    {
        // Fixed notation keeps the dates apart in the output: in the default notation a
        // floating-point 800003600 would be rounded to 8.00004e+08.
        return os << "{" << std::fixed << e.time.seconds << " " << e.owner << " " << e.type << "}";
    }
};

// Expected log lines are built with this text, so the daemon's messages must write a date exactly
// as Value describes it.
std::string dateText(Date d) { return Value(d).description(); }

// The power service as the process reaches it, refusing every registration for system power.
class RegistrationRefused final : public power::PowerBackend {
public:
    // The inner backend must not be null, since the forwarding methods dereference it without a
    // check.
    explicit RegistrationRefused(std::shared_ptr<power::PowerBackend> inner) : m_inner(std::move(inner)) { }
    // The only call that is not passed on. The error is returned before the inner backend hears of
    // the request, so the power host's registration count stays at 0, and the message sink is
    // dropped unused.
    Result<std::uint64_t> registerForSystemPower(power::MessageSink) override { return posixError(DarwinErrno::kEIO, "refused"); }
    power::IOReturn deregisterForSystemPower(std::uint64_t r) override { return m_inner->deregisterForSystemPower(r); }
    power::IOReturn allowPowerChange(std::uint64_t r, std::intptr_t n) override { return m_inner->allowPowerChange(r, n); }
    power::IOReturn cancelPowerChange(std::uint64_t r, std::intptr_t n) override { return m_inner->cancelPowerChange(r, n); }
    std::optional<Array> copyScheduledPowerEvents() override { return m_inner->copyScheduledPowerEvents(); }
    power::IOReturn schedulePowerEvent(Date t, const std::string& o, const std::string& ty) override { return m_inner->schedulePowerEvent(t, o, ty); }
    power::IOReturn cancelScheduledPowerEvent(Date t, const std::string& o, const std::string& ty) override
    {
        return m_inner->cancelScheduledPowerEvent(t, o, ty);
    }
    power::IOReturn createAssertion(const power::AssertionRequest& r, power::IOPMAssertionID* id) override { return m_inner->createAssertion(r, id); }
    power::IOReturn setAssertionProperty(power::IOPMAssertionID id, const std::string& k, const std::string& v) override
    {
        return m_inner->setAssertionProperty(id, k, v);
    }
    power::IOReturn releaseAssertion(power::IOPMAssertionID id) override { return m_inner->releaseAssertion(id); }
    std::uint64_t beginActivity(std::uint64_t o, const std::string& r) override { return m_inner->beginActivity(o, r); }
    void endActivity(std::uint64_t a) override { m_inner->endActivity(a); }
    Array copyHeldAssertions() override { return m_inner->copyHeldAssertions(); }
    Array copyActivities() override { return m_inner->copyActivities(); }
    void injectSleep(power::SleepRequest r, std::function<void(power::SleepOutcome)> d) override { m_inner->injectSleep(r, std::move(d)); }
    bool injectWake() override { return m_inner->injectWake(); }

private:
    std::shared_ptr<power::PowerBackend> m_inner;
};

// Gives the tests a view of the power host's event list that bypasses the daemon: setEvents()
// prepares the list, the daemon acts on it, then events() and wakeLogs() show what changed and
// what was logged.
class PowerTest : public QuiescordFixture {
protected:
    std::vector<Event> events()
    {
        // The events come back as copies in the list's own order, so tests can compare whole
        // vectors and a caller may change the list while walking the result.
        std::vector<Event> out;
        auto list = powerHost->copyScheduledPowerEvents(power::PowerHost::localCaller());
        EXPECT_TRUE(list);
        // If the list can't be read, the expectation above records the failure and the loop runs
        // over an empty array. Each entry must carry a time, an owner and a type of the expected
        // kinds, because the lookups are dereferenced directly.
        for (const auto& v : list.value_or(Array {}))
            out.push_back({ *v.find(power::kIOPMPowerEventTimeKey)->date(), *v.find(power::kIOPMPowerEventAppNameKey)->string(),
                *v.find(power::kIOPMPowerEventTypeKey)->string() });
        return out;
    }

    // The power manager's list holds exactly `wanted`, whoever scheduled them.
    void setEvents(const std::vector<Event>& wanted)
    {
        const auto caller = power::PowerHost::localCaller();
        // Cancelling takes the exact time, owner and type of each event, which is why the current
        // list is read first. A failed ASSERT here leaves only this helper; the calling test goes
        // on.
        for (const auto& e : events())
            ASSERT_EQ(powerHost->cancelScheduledPowerEvent(caller, e.time, e.owner, e.type), power::kIOReturnSuccess);
        for (const auto& e : wanted)
            ASSERT_EQ(powerHost->schedulePowerEvent(caller, e.time, e.owner, e.type), power::kIOReturnSuccess);
    }

    // What the daemon said about wake events, in order.
    std::vector<std::string> wakeLogs()
    {
        // Both conditions must hold. Success and failure messages about wake events alike contain
        // this text, so the result shows cancel and schedule steps in the order they were logged.
        CaptureSink::Filter filter;
        filter.category = "Maintenance";
        filter.text = "IOPMAutoWake";
        return logs.messages(filter);
    }
};

TEST_F(PowerTest, SleepIsAllowedAtOnceAndWakeIsFollowed)
{
    // Only the power registration is set up, without startUp(). Both sleep cases below run on this
    // single registration.
    makeDaemon().setupSystemPowerNotification();
    ASSERT_EQ(powerHost->registrationCount(), 1u);
    ASSERT_NE(daemon->powerRootDomain(), 0u);

    struct Case {
        const char* name;
        bool idle; // idle sleep asks first; forced sleep only announces
    };
    for (const Case c : { Case { "idle sleep", true }, Case { "forced sleep", false } }) {
        SCOPED_TRACE(c.name);
        // Without this, the first case's "System did wake" would break the second case's check
        // that no wake has been logged yet, and would end its wait for the wake too early.
        logs.clear();
        // The preferences queue is busy: the answer to the power manager must not wait for it.
        std::promise<void> gate;
        // A shared_future can be copied into the queued block, which then holds its own share of
        // the state and does not refer to the local gate.
        std::shared_future<void> opened = gate.get_future().share();
        QuiescorDaemon::prefsQueue().async([opened] { opened.wait(); });
        // Opens the gate on every way out of the iteration, including an early return from a
        // failed ASSERT. It is destroyed at the end of the loop body, so the queue is still
        // blocked while the sleep and wake messages are checked: neither may depend on the
        // preferences queue.
        struct Opener {
            std::promise<void>& gate;
            ~Opener() { gate.set_value(); }
        } opener { gate };

        // Guards outcome, which the completion callback may write from another thread while the
        // predicate below polls it.
        std::mutex mutex;
        std::optional<power::SleepOutcome> outcome;
        // With an hour allowed, the outcome hangs on the daemon's answer and not on a short
        // timeout; timedOut must also turn out empty below.
        powerHost->injectSleep(power::PowerHost::localCaller(), power::SleepRequest { .idle = c.idle, .timeout = std::chrono::hours(1) },
            [&](power::SleepOutcome o) {
                std::lock_guard lock(mutex);
                outcome = o;
            });
        ASSERT_TRUE(executor.runUntil([&] {
            std::lock_guard lock(mutex);
            return outcome.has_value();
        }));
        {
            std::lock_guard lock(mutex);
            // Comparing the names and not the enum values makes a failure print readable results.
            EXPECT_STREQ(power::sleepResultName(outcome->result), power::sleepResultName(power::SleepOutcome::Result::Slept));
            EXPECT_TRUE(outcome->vetoedBy.empty());
            EXPECT_TRUE(outcome->timedOut.empty());
        }
        EXPECT_TRUE(powerHost->isAsleep());
        EXPECT_TRUE(logs.contains("System will sleep"));
        EXPECT_FALSE(logs.contains("System did wake"));

        ASSERT_TRUE(powerHost->injectWake(power::PowerHost::localCaller()));
        ASSERT_TRUE(executor.runUntil([&] { return logs.contains("System did wake"); }));
    }
    // Both gates are open by now, so the queue can empty. Anything the wakes queued has then run
    // before the plan is checked.
    ASSERT_TRUE(drain());
    // Without a maintenance plan a wake leaves the daemon's plan and wake event as they were.
    EXPECT_FALSE(daemon->maintenanceStart());
    EXPECT_FALSE(daemon->maintenanceSchedule());
    EXPECT_FALSE(daemon->maintenanceStartTimer());
    EXPECT_TRUE(events().empty());
}

TEST_F(PowerTest, RefusedRegistrationIsLoggedAndLeavesNoRootDomain)
{
    // The wrapper must be in place before the daemon registers. It goes round the host's own
    // backend, so the host can still be asked for its registration count.
    power::setBackend(std::make_shared<RegistrationRefused>(powerHost->backendFor(power::PowerHost::localCaller())));
    makeDaemon().setupSystemPowerNotification();
    EXPECT_EQ(daemon->powerRootDomain(), 0u);
    EXPECT_EQ(powerHost->registrationCount(), 0u);
    CaptureSink::Filter filter;
    filter.category = "Init";
    filter.level = LogLevel::Error;
    // Comparing the whole vector also requires that this is the only error logged under Init.
    EXPECT_EQ(logs.messages(filter), std::vector<std::string> { "Registration for system power failed" });
}

TEST_F(PowerTest, ScheduledWakeReplacesTheDaemonsFirstEventWithOneAtThatDate)
{
    // The cancel message says IOPMAutoWake whatever the type of the event removed: the power-on
    // case below expects this same text.
    const std::string cancelledA = "Cancelled IOPMAutoWake event scheduled for " + dateText(kA);
    const std::string scheduledA = "Scheduled IOPMAutoWake event for " + dateText(kA);
    const std::string scheduledB = "Scheduled IOPMAutoWake event for " + dateText(kB);
    const std::string scheduledC = "Scheduled IOPMAutoWake event for " + dateText(kC);
    // Each case sets the list to `before`, calls scheduleAutoWake(date) and compares list and
    // messages. Empty `logs` means that the daemon's first event already fits and nothing is
    // touched. With its own events at kA and kB and a request for kB, the first one, at kA, does
    // not fit: it is cancelled and kB is scheduled, yet the list ends with a single event at kB,
    // not two.
    struct Case {
        const char* name;
        std::vector<Event> before;
        Date date;
        std::vector<Event> after; // in the power manager's order (by time)
        std::vector<std::string> logs;
    };
    const Case cases[] = {
        { "nothing scheduled", {}, kA, { { kA, kOwner, kIOPMAutoWake } }, { scheduledA } },
        { "already at that date", { { kA, kOther, kIOPMAutoWake }, { kA, kOwner, kIOPMAutoWake } }, kA,
            { { kA, kOther, kIOPMAutoWake }, { kA, kOwner, kIOPMAutoWake } }, {} },
        { "at an earlier date, beside other owners' events at the same time",
            { { kA, kOther, kIOPMAutoWake }, { kA, kOwner, kIOPMAutoWake }, { kA, kSimilar, kIOPMAutoWake }, { kB, kOtherCase, kIOPMAutoWake } },
            kC, { { kA, kOther, kIOPMAutoWake }, { kA, kSimilar, kIOPMAutoWake }, { kB, kOtherCase, kIOPMAutoWake }, { kC, kOwner, kIOPMAutoWake } },
            { cancelledA, scheduledC } },
        { "at a later date", { { kC, kOwner, kIOPMAutoWake } }, kA, { { kA, kOwner, kIOPMAutoWake } },
            { "Cancelled IOPMAutoWake event scheduled for " + dateText(kC), scheduledA } },
        { "at that date but as a power-on", { { kA, kOwner, kIOPMAutoPowerOn } }, kA, { { kA, kOwner, kIOPMAutoWake } },
            { cancelledA, scheduledA } },
        { "an owner that differs only in case is another owner", { { kA, kOtherCase, kIOPMAutoWake } }, kA,
            { { kA, kOtherCase, kIOPMAutoWake }, { kA, kOwner, kIOPMAutoWake } }, { scheduledA } },
        // Two events of its own: only the first in list order is examined and replaced; the second stays.
        { "two of its own, neither at the date", { { kA, kOwner, kIOPMAutoWake }, { kB, kOwner, kIOPMAutoWake } }, kC,
            { { kB, kOwner, kIOPMAutoWake }, { kC, kOwner, kIOPMAutoWake } }, { cancelledA, scheduledC } },
        { "two of its own, the later one at the date", { { kA, kOwner, kIOPMAutoWake }, { kB, kOwner, kIOPMAutoWake } }, kB,
            { { kB, kOwner, kIOPMAutoWake } }, { cancelledA, scheduledB } },
        { "two of its own, the first at the date", { { kA, kOwner, kIOPMAutoWake }, { kB, kOwner, kIOPMAutoWake } }, kA,
            { { kA, kOwner, kIOPMAutoWake }, { kB, kOwner, kIOPMAutoWake } }, {} },
    };
    // One daemon serves all the cases, so a result may depend only on the list and the date, not
    // on earlier calls.
    makeDaemon();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setEvents(c.before);
        logs.clear();
        // The results are checked without a drain, so the call must have changed the list and
        // logged its messages by the time it returns.
        daemon->scheduleAutoWake(c.date);
        EXPECT_EQ(events(), c.after);
        EXPECT_EQ(wakeLogs(), c.logs);
    }
}

TEST_F(PowerTest, CancelledWakeRemovesOnlyTheDaemonsFirstEvent)
{
    // No date is given here: the event to cancel is found by owner and list order alone. An empty
    // `logs` means that no event of the daemon's was found, which is not reported as a failure.
    struct Case {
        const char* name;
        std::vector<Event> before;
        std::vector<Event> after;
        std::vector<std::string> logs;
    };
    const Case cases[] = {
        { "its own among others",
            { { kA, kOther, kIOPMAutoWake }, { kA, kOwner, kIOPMAutoWake }, { kB, kSimilar, kIOPMAutoWake }, { kB, kOtherCase, kIOPMAutoWake } },
            { { kA, kOther, kIOPMAutoWake }, { kB, kSimilar, kIOPMAutoWake }, { kB, kOtherCase, kIOPMAutoWake } },
            { "Cancelled IOPMAutoWake event scheduled for " + dateText(kA) } },
        { "none of its own", { { kA, kOther, kIOPMAutoWake } }, { { kA, kOther, kIOPMAutoWake } }, {} },
        // Only the first of its own in list order goes; the second stays.
        { "two of its own", { { kA, kOwner, kIOPMAutoWake }, { kB, kOwner, kIOPMAutoPowerOn } }, { { kB, kOwner, kIOPMAutoPowerOn } },
            { "Cancelled IOPMAutoWake event scheduled for " + dateText(kA) } },
    };
    makeDaemon();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setEvents(c.before);
        logs.clear();
        daemon->cancelAutoWake();
        EXPECT_EQ(events(), c.after);
        EXPECT_EQ(wakeLogs(), c.logs);
    }
}

TEST_F(PowerTest, PowerManagerFailuresAreLoggedWithTheirCode)
{
    using Op = power::PowerHost::Operation;
    // A failed step does not stop the next one. If reading the list or cancelling fails, the new
    // event is scheduled all the same and the daemon ends with two, at kA and kC. If scheduling
    // fails, the cancel has already happened, so the daemon ends with none.
    struct Case {
        const char* name;
        Op failing;
        power::IOReturn code;
        bool schedule; // scheduleAutoWake(kC), else cancelAutoWake
        std::vector<Event> after;
        std::vector<std::string> logs;
    };
    // Every case starts from one wake event of the daemon at kA.
    const Case cases[] = {
        { "unreadable list: the new event is still scheduled", Op::CopyEvents, power::kIOReturnNotReady, true,
            { { kA, kOwner, kIOPMAutoWake }, { kC, kOwner, kIOPMAutoWake } }, { "Scheduled IOPMAutoWake event for " + dateText(kC) } },
        { "unreadable list: nothing to cancel", Op::CopyEvents, power::kIOReturnNotReady, false, { { kA, kOwner, kIOPMAutoWake } }, {} },
        { "cancel refused: the new event is still scheduled", Op::CancelEvent, power::kIOReturnError, true,
            { { kA, kOwner, kIOPMAutoWake }, { kC, kOwner, kIOPMAutoWake } },
            { "Failed to cancel IOPMAutoWake event scheduled for " + dateText(kA) + ": 0x08E00002BC",
                "Scheduled IOPMAutoWake event for " + dateText(kC) } },
        { "cancel refused", Op::CancelEvent, power::kIOReturnError, false, { { kA, kOwner, kIOPMAutoWake } },
            { "Failed to cancel IOPMAutoWake event scheduled for " + dateText(kA) + ": 0x08E00002BC" } },
        { "schedule refused", Op::ScheduleEvent, power::kIOReturnNotPrivileged, true, {},
            { "Cancelled IOPMAutoWake event scheduled for " + dateText(kA),
                "Failed to schedule IOPMAutoWake event for " + dateText(kC) + ": 0x08E00002C1" } },
    };
    makeDaemon();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list must be prepared before the failure is injected, because setEvents() itself
        // reads, cancels and schedules through the same host.
        setEvents({ { kA, kOwner, kIOPMAutoWake } });
        logs.clear();
        powerHost->injectFailure(c.failing, c.code);
        if (c.schedule)
            daemon->scheduleAutoWake(kC);
        else
            daemon->cancelAutoWake();
        // Injecting success takes the failure back before events() reads the list; otherwise the
        // CopyEvents cases would fail in the test's own reading.
        powerHost->injectFailure(c.failing, power::kIOReturnSuccess);
        EXPECT_EQ(events(), c.after);
        EXPECT_EQ(wakeLogs(), c.logs);
        // wakeLogs() shows only messages that name IOPMAutoWake. This loop looks at the remaining
        // errors too: one about the list itself may be logged, but only under Maintenance.
        CaptureSink::Filter errors;
        errors.level = LogLevel::Error;
        for (const auto& r : logs.records(errors))
            EXPECT_EQ(r.category, "Maintenance") << r.message;
    }
}

} // namespace
} // namespace qsx::quiescord::testing
