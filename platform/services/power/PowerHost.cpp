/*
 * Simulates the machine's power state inside the process, keeping scheduled power events in a
 * property list file and holding registrations, assertions and activities in memory. A sleep runs
 * in rounds of messages: an idle request first asks every registration, then announces the sleep,
 * while a forced one goes straight to the announcement. A round ends when each awaited
 * registration has answered, gone away or run out of time. State changes under one lock, while
 * sinks and completion callbacks are gathered in a list and run on a serial queue once the lock is
 * released. Callers reach the host through a backend that carries their identity.
 */
#include "platform/services/power/PowerHost.h"

#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/core/FaultPlan.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/PropertyList.h"
#include "platform/services/power/PowerProtocol.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unistd.h>

namespace qsx::power {

namespace {

// The logger is built at the first call, which the language makes thread-safe, so it does not
// depend on the order in which other statics are initialised.
const Logger& hostLog()
{
    static const Logger log("com.qsx.platform.power", "host");
    return log;
}

// A scheduled event. Its time is already rounded by State::normalize, so the equality checks in
// schedulePowerEvent and cancelScheduledPowerEvent can compare times exactly.
struct Event {
    Date time;
    std::string owner;
    std::string type;
};

struct Registration {
    std::uint64_t peer = 0;
    MessageSink sink;
};

// The peer decides who may change or release the assertion, while the pid is only reported in its
// properties.
struct Assertion {
    std::uint64_t peer = 0;
    pid_t pid = 0;
    AssertionRequest request;
};

struct Activity {
    std::uint64_t peer = 0;
    pid_t pid = 0;
    std::uint64_t options = 0;
    std::string reason;
};

// The state of one sleep from injectSleep until complete. The outcome gathers vetoes and timeouts
// over both rounds, so it outlives a single phase.
struct SleepRun {
    SleepRequest request;
    std::function<void(SleepOutcome)> done;
    SleepOutcome outcome;
    natural_t phase = kIOMessageCanSystemSleep;
    std::map<std::intptr_t, std::uint64_t> outstanding; // notification → registration
    // Number of the round now running, copied from State::generation. A timer carries the number
    // of its own round and does nothing if the two differ.
    std::uint64_t generation = 0;
};

// Compares the text of the type with the constants. Both schedulePowerEvent and load use it, so
// the file cannot bring in a type that a caller could not schedule.
bool knownEventType(const std::string& type)
{
    for (const char* t : { kIOPMAutoWake, kIOPMAutoPowerOn, kIOPMAutoWakeOrPowerOn, kIOPMAutoSleep, kIOPMAutoShutdown, kIOPMAutoRestart })
        if (type == t)
            return true;
    return false;
}

bool knownAssertionType(const std::string& type)
{
    for (const char* t : { kIOPMAssertionTypePreventUserIdleSystemSleep, kIOPMAssertionTypeNoIdleSleep, kIOPMAssertionTypePreventSystemSleep,
             kIOPMAssertionTypePreventUserIdleDisplaySleep, kIOPMAssertionTypeNoDisplaySleep })
        if (type == t)
            return true;
    return false;
}

// Decides whether one assertion holds back idle sleep. The two display types are valid but do not
// count here, and neither does an assertion whose level is off.
bool preventsIdleSleep(const AssertionRequest& r)
{
    return r.level == kIOPMAssertionLevelOn
        && (r.type == kIOPMAssertionTypePreventUserIdleSystemSleep || r.type == kIOPMAssertionTypeNoIdleSleep
            || r.type == kIOPMAssertionTypePreventSystemSleep);
}

// Counts bytes, not characters, and a string of exactly the limit is still accepted.
bool tooLong(const std::string& s) { return s.size() > kMaxPowerStringLength; }

// These names are the keys of the fault plan: injectFailure stores a fault under the name and
// State::failure looks it up by the same one, so both must go through this function.
const char* operationName(PowerHost::Operation op)
{
    switch (op) {
    case PowerHost::Operation::CopyEvents: return "CopyEvents";
    case PowerHost::Operation::ScheduleEvent: return "ScheduleEvent";
    case PowerHost::Operation::CancelEvent: return "CancelEvent";
    case PowerHost::Operation::CreateAssertion: return "CreateAssertion";
    case PowerHost::Operation::SetAssertionProperty: return "SetAssertionProperty";
    }
    return "?";
}

} // namespace

const char* sleepResultName(SleepOutcome::Result r)
{
    switch (r) {
    case SleepOutcome::Result::Slept: return "Slept";
    case SleepOutcome::Result::Vetoed: return "Vetoed";
    case SleepOutcome::Result::PreventedByAssertion: return "PreventedByAssertion";
    case SleepOutcome::Result::AlreadyAsleep: return "AlreadyAsleep";
    case SleepOutcome::Result::Busy: return "Busy";
    case SleepOutcome::Result::NotPermitted: return "NotPermitted";
    case SleepOutcome::Result::Unreachable: return "Unreachable";
    }
    return "?";
}

// Everything the host knows. Identifiers come from counters that are not reset, so a new
// registration, notification or activity does not take over the number of an earlier one.
struct PowerHost::State {
    std::string eventsFile;
    std::vector<Event> events;
    // Step in seconds to which event times are rounded down. Zero or less turns rounding off.
    double precision = 1.0;
    FaultPlan faults;

    std::map<std::uint64_t, Registration> registrations;
    std::uint64_t nextRegistration = 1;
    std::map<std::intptr_t, std::uint64_t> issued; // notifications of the current and earlier rounds
    std::intptr_t nextNotification = 1;
    // Holds a value only while a sleep is in progress, which is how injectSleep recognises that it
    // is busy and answer that an answer comes late.
    std::optional<SleepRun> sleep;
    // Counts rounds over all sleeps, not within one, so a timer left from an earlier sleep cannot
    // match a round of a later one.
    std::uint64_t generation = 0;
    bool asleep = false;

    std::map<IOPMAssertionID, Assertion> assertions;
    IOPMAssertionID nextAssertion = 1000;
    std::map<std::uint64_t, Activity> activities;
    std::uint64_t nextActivity = 1;

    // Gives the injected code for an operation, or success when the plan has none. Callers ask
    // after checking permission and arguments, so a bad request is still refused for its own
    // reason.
    IOReturn failure(Operation op)
    {
        auto code = faults.failure(operationName(op));
        return code ? static_cast<IOReturn>(*code) : kIOReturnSuccess;
    }

    // Rounds down to a multiple of the precision: 12.7 becomes 12 with a step of 1, and 125
    // becomes 120 with a step of 60. Floor also takes times before the reference date downwards,
    // so -0.5 becomes -1.
    Date normalize(Date d) const
    {
        if (precision <= 0)
            return d;
        return Date { std::floor(d.seconds / precision) * precision };
    }

    // Works for registrations, assertions and activities alike because each stored type has a peer
    // field. The limit per peer therefore applies to each kind separately.
    template <typename Map>
    std::size_t countOf(const Map& map, std::uint64_t peer) const
    {
        return static_cast<std::size_t>(std::count_if(map.begin(), map.end(), [&](const auto& kv) { return kv.second.peer == peer; }));
    }

    // Assertions and activities are two independent ways to hold the machine awake, and one of
    // either is enough.
    bool idleSleepPrevented() const
    {
        for (const auto& [id, a] : assertions)
            if (preventsIdleSleep(a.request))
                return true;
        for (const auto& [id, a] : activities)
            if (a.options & NSActivityIdleSystemSleepDisabled)
                return true;
        return false;
    }

    // Fills the events once, from the constructor. A missing file just leaves the list empty, a
    // file that is not an array is logged and ignored, and a malformed entry is skipped without
    // losing the others.
    void load()
    {
        if (!files::status(files::HostPath { eventsFile }))
            return;
        auto plist = readPropertyListFile(eventsFile);
        if (!plist || !plist->array()) {
            hostLog().error("Ignoring damaged scheduled power events in %{public}s: %{public}@", eventsFile,
                plist ? std::string("not an array") : plist.error().localizedDescription());
            return;
        }
        for (const Value& v : *plist->array()) {
            const Value* t = v.find(kIOPMPowerEventTimeKey);
            const Value* o = v.find(kIOPMPowerEventAppNameKey);
            const Value* y = v.find(kIOPMPowerEventTypeKey);
            // Only what schedulePowerEvent would have stored: a damaged file must not bring in times
            // that are not numbers (they never pass and break the order), unknown types or strings
            // beyond the limit, nor more events than the host keeps.
            if (t && t->date() && std::isfinite(t->date()->seconds) && o && o->string() && !tooLong(*o->string()) && y && y->string()
                && knownEventType(*y->string())) {
                if (events.size() == kMaxScheduledPowerEvents) {
                    hostLog().error("Ignoring scheduled power events beyond the first %zu in %{public}s", kMaxScheduledPowerEvents, eventsFile);
                    break;
                }
                events.push_back({ normalize(*t->date()), *o->string(), *y->string() });
            } else {
                hostLog().error("Ignoring a malformed scheduled power event: %{public}@", v);
            }
        }
        // schedulePowerEvent inserts by binary search and needs this order. The sort comes after
        // rounding, and the stable variant keeps the file's order among equal times.
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    }

    // Takes the list as a parameter instead of reading the events field, so that a caller can
    // write a changed copy first and adopt it only when the write succeeded.
    Result<void> save(const std::vector<Event>& list) const
    {
        Array array;
        for (const Event& e : list)
            array.push_back(Dictionary {
                { kIOPMPowerEventTimeKey, Value(e.time) },
                { kIOPMPowerEventAppNameKey, Value(e.owner) },
                { kIOPMPowerEventTypeKey, Value(e.type) },
            });
        QSX_TRY_ASSIGN(auto bytes, writePropertyList(Value(std::move(array)), PropertyListFormat::Binary));
        QSX_TRY(files::makeFolders(files::folderOf(files::HostPath { eventsFile })));
        // The atomic write leaves either the old file or the complete new one, so an interrupted
        // save does not leave half a list for load.
        return writeFileAtomically(eventsFile, std::span<const std::uint8_t>(bytes), 0644);
    }

    // Drops passed events; the file follows at the next change, or now when something passed.
    void prune()
    {
        const Date now = currentClock().now();
        const auto before = events.size();
        // The current time is rounded like the events, otherwise an event would vanish within its
        // own second. With a step of 1 and the clock at 100.9, an event at 100 stays, and it goes
        // once the clock reaches 101.
        std::erase_if(events, [&](const Event& e) { return e.time < normalize(now); });
        if (events.size() != before) {
            // A failed write is only logged. The passed events are gone from memory, and if the
            // old file is loaded again the next prune drops them once more.
            if (auto r = save(events); !r)
                hostLog().error("Could not write %{public}s: %{public}@", eventsFile, r.error().localizedDescription());
        }
    }

    // Describes one assertion for copyHeldAssertions. Details and the readable reason are
    // optional, so their keys are left out when empty instead of carrying empty strings.
    Dictionary assertionProperties(IOPMAssertionID id, const Assertion& a) const
    {
        Dictionary d {
            { kIOPMAssertionIDKey, Value(static_cast<std::uint64_t>(id)) },
            { kIOPMAssertionTypeKey, Value(a.request.type) },
            { kIOPMAssertionNameKey, Value(a.request.name) },
            { kIOPMAssertionLevelKey, Value(static_cast<std::uint64_t>(a.request.level)) },
            { kIOPMAssertionPIDKey, Value(static_cast<std::int64_t>(a.pid)) },
        };
        if (!a.request.details.empty())
            d[kIOPMAssertionDetailsKey] = Value(a.request.details);
        if (!a.request.humanReadableReason.empty())
            d[kIOPMAssertionHumanReadableReasonKey] = Value(a.request.humanReadableReason);
        return d;
    }
};

// ---- rounds of sleep messages (under the host's lock) ---------------------------------------------

namespace {

// What the round functions need besides the delivery list. The state pointer is used only during
// the call, under the lock, while the weak host pointer is what a timer keeps for later.
struct RoundContext {
    PowerHost::State* state;
    std::weak_ptr<PowerHost> host;
    const dispatch::Queue* delivery;
};

} // namespace

// Ends the sleep and queues its callback. The callback and outcome are moved out before the reset
// destroys the run, and the caller must not touch the sleep afterwards.
static void complete(PowerHost::State& s, std::vector<std::function<void()>>& out)
{
    auto done = std::move(s.sleep->done);
    auto outcome = std::move(s.sleep->outcome);
    s.sleep.reset();
    if (done)
        out.push_back([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
}

// Queues one message per registration, each with a notification number of its own. With
// registrations 1 and 2, a first idle sleep asks with notifications 1 and 2 and announces with 3
// and 4. A null awaited map means that no answer is waited for, yet the numbers are still recorded
// so that an answer to them is accepted.
static void announce(PowerHost::State& s, natural_t message, std::vector<std::function<void()>>& out, std::map<std::intptr_t, std::uint64_t>* awaited)
{
    for (const auto& [id, reg] : s.registrations) {
        const std::intptr_t notification = s.nextNotification++;
        s.issued[notification] = id;
        if (awaited)
            (*awaited)[notification] = id;
        // The closure owns a copy of the sink, so it stays valid if the registration is erased
        // before the queue runs. A message queued before deregistration is therefore still
        // delivered.
        out.push_back([sink = reg.sink, message, notification] {
            if (sink)
                sink(message, notification);
        });
    }
}

// Declared ahead because the two functions call each other: a finished question starts the
// announcement, and a round without listeners finishes at once.
static void startRound(const RoundContext& c, natural_t phase, std::vector<std::function<void()>>& out);

// Moves the sleep on when nothing is outstanding. After the question, one veto is enough to end
// the sleep, otherwise the announcement follows; after the announcement the machine counts as
// asleep.
static void finishRound(const RoundContext& c, std::vector<std::function<void()>>& out)
{
    auto& s = *c.state;
    if (s.sleep->phase == kIOMessageCanSystemSleep) {
        if (!s.sleep->outcome.vetoedBy.empty()) {
            // Queued before complete so that the registrations hear of the cancelled sleep before
            // the requester's callback runs.
            announce(s, kIOMessageSystemWillNotSleep, out, nullptr);
            s.sleep->outcome.result = SleepOutcome::Result::Vetoed;
            complete(s, out);
            return;
        }
        startRound(c, kIOMessageSystemWillSleep, out);
        return;
    }
    s.asleep = true;
    s.sleep->outcome.result = SleepOutcome::Result::Slept;
    complete(s, out);
}

// Begins a round and resets what belongs to the previous one. The outcome is left alone, since it
// reports on the whole sleep.
static void startRound(const RoundContext& c, natural_t phase, std::vector<std::function<void()>>& out)
{
    auto& s = *c.state;
    s.sleep->phase = phase;
    s.sleep->outstanding.clear();
    s.sleep->generation = ++s.generation;
    announce(s, phase, out, &s.sleep->outstanding);
    // With no registrations there is nobody to wait for. An idle sleep then passes through
    // question and announcement within the same call and ends as Slept, without a timer.
    if (s.sleep->outstanding.empty()) {
        finishRound(c, out);
        return;
    }
    const auto generation = s.sleep->generation;
    // The timer is not cancelled when a round ends early; the generation makes it harmless. If the
    // question is round 1 and the announcement round 2, the first timer finds 2 instead of 1 and
    // returns. The weak pointer keeps a waiting timer from prolonging the host's life.
    c.delivery->after(s.sleep->request.timeout, [host = c.host, generation] {
        if (auto h = host.lock())
            h->roundTimedOut(generation);
    });
}

// ---- PowerHost ------------------------------------------------------------------------------------

std::shared_ptr<PowerHost> PowerHost::create(std::string eventsFile)
{
    return std::shared_ptr<PowerHost>(new PowerHost(std::move(eventsFile)));
}

std::string PowerHost::eventsFileIn(const std::string& stateDirectory)
{
    return stateDirectory + "/power/ScheduledPowerEvents.plist";
}

// An identity for callers inside this process: user id 0 passes the checks for scheduling, sleep
// and wake.
PowerCaller PowerHost::localCaller()
{
    return PowerCaller { 0, 0, ::getpid() };
}

// Loads the events before anyone else can hold the host, so no lock is taken. Rounding uses the
// default step of one second at this point.
PowerHost::PowerHost(std::string eventsFile)
    : m_state(std::make_unique<State>())
    , m_delivery(dispatch::Queue::serial("com.qsx.platform.power.delivery"))
{
    m_state->eventsFile = std::move(eventsFile);
    m_state->load();
}

PowerHost::~PowerHost() = default;

// Must be called after the lock is released. The whole batch runs as one block on a serial queue,
// which keeps its order, and a callback may call back into the host.
void PowerHost::deliver(Deliveries deliveries)
{
    if (deliveries.empty())
        return;
    m_delivery.async([d = std::move(deliveries)] {
        for (const auto& f : d)
            f();
    });
}

// A registration made during a running round is not awaited in that round. If it joins while the
// question is open, it does get the announcement that follows.
Result<std::uint64_t> PowerHost::registerForSystemPower(const PowerCaller& caller, MessageSink sink)
{
    std::lock_guard lock(m_mutex);
    if (m_state->countOf(m_state->registrations, caller.peer) >= kMaxPerPeer)
        return ioReturnError(kIOReturnNoResources);
    const auto id = m_state->nextRegistration++;
    m_state->registrations[id] = Registration { caller.peer, std::move(sink) };
    return id;
}

// Leaving counts as an answer without objection, so a sleep does not wait for someone who is gone.
// A veto already given stays in the outcome.
IOReturn PowerHost::deregisterForSystemPower(const PowerCaller& caller, std::uint64_t registration)
{
    Deliveries out;
    {
        std::lock_guard lock(m_mutex);
        auto& s = *m_state;
        auto it = s.registrations.find(registration);
        if (it == s.registrations.end() || it->second.peer != caller.peer)
            return kIOReturnBadArgument;
        // Erased before the round may finish, so that the next announcement no longer includes
        // this registration.
        s.registrations.erase(it);
        if (s.sleep) {
            const auto before = s.sleep->outstanding.size();
            std::erase_if(s.sleep->outstanding, [&](const auto& kv) { return kv.second == registration; });
            if (before != 0 && s.sleep->outstanding.empty())
                finishRound({ m_state.get(), weak_from_this(), &m_delivery }, out);
        }
    }
    deliver(std::move(out));
    return kIOReturnSuccess;
}

// Shared by allowing and refusing, under the host's lock. The registration must belong to the
// caller and the notification must have been issued to that registration. Late or repeated answers
// succeed without effect.
static IOReturn answer(PowerHost::State& s, const PowerCaller& caller, std::uint64_t registration, std::intptr_t notification,
    bool allow, const std::function<void()>& finish)
{
    auto reg = s.registrations.find(registration);
    if (reg == s.registrations.end() || reg->second.peer != caller.peer)
        return kIOReturnBadArgument;
    auto issued = s.issued.find(notification);
    if (issued == s.issued.end() || issued->second != registration)
        return kIOReturnBadArgument;
    if (!s.sleep)
        return kIOReturnSuccess; // a late answer
    auto pending = s.sleep->outstanding.find(notification);
    if (pending == s.sleep->outstanding.end())
        return kIOReturnSuccess;
    // Only the question may be refused; an announced sleep happens whatever the answer.
    if (!allow && s.sleep->phase == kIOMessageCanSystemSleep)
        s.sleep->outcome.vetoedBy.push_back(registration);
    s.sleep->outstanding.erase(pending);
    // Finishing comes last because it may start another round or destroy the sleep, after which
    // the iterator and the run are no longer usable.
    if (s.sleep->outstanding.empty())
        finish();
    return kIOReturnSuccess;
}

IOReturn PowerHost::allowPowerChange(const PowerCaller& caller, std::uint64_t registration, std::intptr_t notificationID)
{
    Deliveries out;
    IOReturn r;
    {
        std::lock_guard lock(m_mutex);
        r = answer(*m_state, caller, registration, notificationID, true, [&] { finishRound({ m_state.get(), weak_from_this(), &m_delivery }, out); });
    }
    deliver(std::move(out));
    return r;
}

IOReturn PowerHost::cancelPowerChange(const PowerCaller& caller, std::uint64_t registration, std::intptr_t notificationID)
{
    Deliveries out;
    IOReturn r;
    {
        std::lock_guard lock(m_mutex);
        r = answer(*m_state, caller, registration, notificationID, false, [&] { finishRound({ m_state.get(), weak_from_this(), &m_delivery }, out); });
    }
    deliver(std::move(out));
    return r;
}

// Silence counts as consent: those who did not answer are listed as timed out, but not as vetoing,
// and the sleep goes on.
void PowerHost::roundTimedOut(std::uint64_t generation)
{
    Deliveries out;
    {
        std::lock_guard lock(m_mutex);
        auto& s = *m_state;
        if (!s.sleep || s.sleep->generation != generation || s.sleep->outstanding.empty())
            return;
        for (const auto& [notification, registration] : s.sleep->outstanding) {
            auto& t = s.sleep->outcome.timedOut;
            // The list covers both rounds, so a registration that stays silent in each of them is
            // named once.
            if (std::find(t.begin(), t.end(), registration) == t.end())
                t.push_back(registration);
            hostLog().info("Registration %llu did not answer power message 0x%x in time", registration, s.sleep->phase);
        }
        s.sleep->outstanding.clear();
        finishRound({ m_state.get(), weak_from_this(), &m_delivery }, out);
    }
    deliver(std::move(out));
}

// No value means that the operation failed, whereas an empty array means that nothing is
// scheduled. Passed events are dropped first and do not appear.
std::optional<Array> PowerHost::copyScheduledPowerEvents(const PowerCaller&)
{
    std::lock_guard lock(m_mutex);
    auto& s = *m_state;
    if (s.failure(Operation::CopyEvents) != kIOReturnSuccess)
        return std::nullopt;
    s.prune();
    Array list;
    for (const Event& e : s.events)
        list.push_back(Dictionary {
            { kIOPMPowerEventTimeKey, Value(e.time) },
            { kIOPMPowerEventAppNameKey, Value(e.owner) },
            { kIOPMPowerEventTypeKey, Value(e.type) },
        });
    return list;
}

// Only user id 0 may schedule. Scheduling the same time, owner and type again succeeds without a
// second entry or a write; since times are rounded, 12.2 and 12.7 are the same event with a step
// of 1.
IOReturn PowerHost::schedulePowerEvent(const PowerCaller& caller, Date time, const std::string& owner, const std::string& type)
{
    std::lock_guard lock(m_mutex);
    auto& s = *m_state;
    if (caller.uid != 0)
        return kIOReturnNotPrivileged;
    if (!std::isfinite(time.seconds) || !knownEventType(type) || tooLong(owner))
        return kIOReturnBadArgument;
    if (auto f = s.failure(Operation::ScheduleEvent); f != kIOReturnSuccess)
        return f;
    // Pruning before the limit check frees the places of passed events.
    s.prune();
    Event event { s.normalize(time), owner, type };
    for (const Event& e : s.events)
        if (e.time == event.time && e.owner == owner && e.type == type)
            return kIOReturnSuccess;
    if (s.events.size() >= kMaxScheduledPowerEvents)
        return kIOReturnNoResources;
    auto list = s.events;
    // The upper bound puts the event after those with an equal time: adding 20 to 10, 20, 20, 30
    // places it just before 30, so equal events keep the order of scheduling.
    auto at = std::upper_bound(list.begin(), list.end(), event.time, [](Date t, const Event& e) { return t < e.time; });
    list.insert(at, std::move(event));
    if (auto r = s.save(list); !r) {
        hostLog().error("Could not write %{public}s: %{public}@", s.eventsFile, r.error().localizedDescription());
        return kIOReturnError;
    }
    // Memory changes only after the file was written. When the save fails, the caller gets an
    // error and the host keeps the old list.
    s.events = std::move(list);
    return kIOReturnSuccess;
}

// Matches the rounded time, owner and type together. An unknown type is not refused here, it
// simply finds nothing. Nothing is pruned first, so an event that has passed but is still held can
// be cancelled.
IOReturn PowerHost::cancelScheduledPowerEvent(const PowerCaller& caller, Date time, const std::string& owner, const std::string& type)
{
    std::lock_guard lock(m_mutex);
    auto& s = *m_state;
    if (caller.uid != 0)
        return kIOReturnNotPrivileged;
    if (!std::isfinite(time.seconds) || tooLong(owner) || tooLong(type))
        return kIOReturnBadArgument;
    if (auto f = s.failure(Operation::CancelEvent); f != kIOReturnSuccess)
        return f;
    const Date t = s.normalize(time);
    auto list = s.events;
    auto it = std::find_if(list.begin(), list.end(), [&](const Event& e) { return e.time == t && e.owner == owner && e.type == type; });
    if (it == list.end())
        return kIOReturnNotFound;
    list.erase(it);
    if (auto r = s.save(list); !r) {
        hostLog().error("Could not write %{public}s: %{public}@", s.eventsFile, r.error().localizedDescription());
        return kIOReturnError;
    }
    s.events = std::move(list);
    return kIOReturnSuccess;
}

// The output is set to 0 before the checks, so after a failure the caller does not hold a stale
// identifier. An assertion with level off is accepted and stored, but does not prevent sleep.
IOReturn PowerHost::createAssertion(const PowerCaller& caller, const AssertionRequest& request, IOPMAssertionID* assertionID)
{
    if (!assertionID)
        return kIOReturnBadArgument;
    *assertionID = 0;
    std::lock_guard lock(m_mutex);
    auto& s = *m_state;
    if (!knownAssertionType(request.type) || request.name.empty() || tooLong(request.name) || tooLong(request.details)
        || tooLong(request.humanReadableReason) || (request.level != kIOPMAssertionLevelOn && request.level != kIOPMAssertionLevelOff))
        return kIOReturnBadArgument;
    if (auto f = s.failure(Operation::CreateAssertion); f != kIOReturnSuccess)
        return f;
    if (s.countOf(s.assertions, caller.peer) >= kMaxPerPeer)
        return kIOReturnNoResources;
    const auto id = s.nextAssertion++;
    s.assertions[id] = Assertion { caller.peer, caller.pid, request };
    *assertionID = id;
    return kIOReturnSuccess;
}

IOReturn PowerHost::setAssertionProperty(const PowerCaller& caller, IOPMAssertionID assertionID, const std::string& key, const std::string& value)
{
    std::lock_guard lock(m_mutex);
    auto& s = *m_state;
    auto it = s.assertions.find(assertionID);
    // An assertion of another peer is reported as not found, just like one that does not exist.
    if (it == s.assertions.end() || it->second.peer != caller.peer)
        return kIOReturnNotFound;
    if (tooLong(value))
        return kIOReturnBadArgument;
    // Only these three texts can be changed; type and level stay as created. An unknown key gives
    // null and is refused below, as is an empty name, since createAssertion requires one too.
    std::string* field = key == kIOPMAssertionDetailsKey ? &it->second.request.details
        : key == kIOPMAssertionHumanReadableReasonKey    ? &it->second.request.humanReadableReason
        : key == kIOPMAssertionNameKey                   ? &it->second.request.name
                                                         : nullptr;
    if (!field || (field == &it->second.request.name && value.empty()))
        return kIOReturnBadArgument;
    if (auto f = s.failure(Operation::SetAssertionProperty); f != kIOReturnSuccess)
        return f;
    *field = value;
    return kIOReturnSuccess;
}

IOReturn PowerHost::releaseAssertion(const PowerCaller& caller, IOPMAssertionID assertionID)
{
    std::lock_guard lock(m_mutex);
    auto it = m_state->assertions.find(assertionID);
    if (it == m_state->assertions.end() || it->second.peer != caller.peer)
        return kIOReturnNotFound;
    m_state->assertions.erase(it);
    return kIOReturnSuccess;
}

// Returns 0 for an empty or overlong reason or a full quota. Real identifiers start at 1, so 0
// cannot be mistaken for one.
std::uint64_t PowerHost::beginActivity(const PowerCaller& caller, std::uint64_t options, const std::string& reason)
{
    std::lock_guard lock(m_mutex);
    auto& s = *m_state;
    if (reason.empty() || tooLong(reason) || s.countOf(s.activities, caller.peer) >= kMaxPerPeer)
        return 0;
    const auto id = s.nextActivity++;
    s.activities[id] = Activity { caller.peer, caller.pid, options, reason };
    return id;
}

// An unknown activity or one of another peer is ignored without a result.
void PowerHost::endActivity(const PowerCaller& caller, std::uint64_t activity)
{
    std::lock_guard lock(m_mutex);
    auto it = m_state->activities.find(activity);
    if (it != m_state->activities.end() && it->second.peer == caller.peer)
        m_state->activities.erase(it);
}

// Lists the assertions of all peers in order of identifier, including those whose level is off.
Array PowerHost::copyHeldAssertions() const
{
    std::lock_guard lock(m_mutex);
    Array list;
    for (const auto& [id, a] : m_state->assertions)
        list.push_back(m_state->assertionProperties(id, a));
    return list;
}

Array PowerHost::copyActivities() const
{
    std::lock_guard lock(m_mutex);
    Array list;
    for (const auto& [id, a] : m_state->activities)
        list.push_back(Dictionary {
            { kActivityIDKey, Value(id) },
            { kActivityOptionsKey, Value(a.options) },
            { kActivityReasonKey, Value(a.reason) },
            { kActivityPIDKey, Value(static_cast<std::int64_t>(a.pid)) },
        });
    return list;
}

// Starts a sleep or refuses it; either way the result reaches the callback through the delivery
// queue, not from within this call. Assertions and activities matter only for idle requests and
// are checked just once here, so one created during the rounds does not stop the sleep.
void PowerHost::injectSleep(const PowerCaller& caller, SleepRequest request, std::function<void(SleepOutcome)> done)
{
    Deliveries out;
    {
        std::lock_guard lock(m_mutex);
        auto& s = *m_state;
        std::optional<SleepOutcome::Result> refused;
        if (caller.uid != 0)
            refused = SleepOutcome::Result::NotPermitted;
        else if (s.asleep)
            refused = SleepOutcome::Result::AlreadyAsleep;
        else if (s.sleep)
            refused = SleepOutcome::Result::Busy;
        else if (request.idle && s.idleSleepPrevented())
            refused = SleepOutcome::Result::PreventedByAssertion;
        if (refused) {
            SleepOutcome outcome;
            outcome.result = *refused;
            if (done)
                out.push_back([done = std::move(done), outcome] { done(outcome); });
        } else {
            s.issued.clear(); // answers to an earlier sleep are no longer known
            s.sleep = SleepRun { request, std::move(done), {}, 0, {}, 0 };
            // Sets the phase and generation that were just initialised with zero. It may finish
            // the whole sleep before returning if nobody is registered.
            startRound({ m_state.get(), weak_from_this(), &m_delivery }, request.idle ? kIOMessageCanSystemSleep : kIOMessageSystemWillSleep, out);
        }
    }
    deliver(std::move(out));
}

// Needs user id 0 and a completed sleep; while the rounds are still running it returns false.
bool PowerHost::injectWake(const PowerCaller& caller)
{
    Deliveries out;
    {
        std::lock_guard lock(m_mutex);
        auto& s = *m_state;
        if (caller.uid != 0 || !s.asleep)
            return false;
        s.asleep = false;
        // Cleared before the announcements, which record their own numbers. From here on an answer
        // to a message of the past sleep is a bad argument.
        s.issued.clear();
        announce(s, kIOMessageSystemWillPowerOn, out, nullptr);
        // All registrations get the first message before any gets the second, because each call
        // queues a full pass over them.
        announce(s, kIOMessageSystemHasPoweredOn, out, nullptr);
    }
    deliver(std::move(out));
    return true;
}

// Removes everything a vanished peer held. Its registrations go through deregisterForSystemPower,
// so a round that waited for them can finish.
void PowerHost::dropPeer(std::uint64_t peer)
{
    std::vector<std::uint64_t> registrations;
    {
        std::lock_guard lock(m_mutex);
        auto& s = *m_state;
        for (const auto& [id, r] : s.registrations)
            if (r.peer == peer)
                registrations.push_back(id);
        std::erase_if(s.assertions, [&](const auto& kv) { return kv.second.peer == peer; });
        std::erase_if(s.activities, [&](const auto& kv) { return kv.second.peer == peer; });
    }
    PowerCaller caller;
    caller.peer = peer;
    // This runs outside the block above because deregisterForSystemPower takes the lock itself.
    // Identifiers were copied, so one that disappeared in the meantime only gives an error, which
    // is ignored.
    for (auto id : registrations)
        (void)deregisterForSystemPower(caller, id);
}

// Events already held keep the times they were stored with; the new step applies to later
// scheduling, cancelling and pruning.
void PowerHost::setDatePrecision(double seconds)
{
    std::lock_guard lock(m_mutex);
    m_state->precision = seconds;
}

void PowerHost::injectFailure(Operation operation, IOReturn code)
{
    m_state->faults.clear(operationName(operation));
    if (code != kIOReturnSuccess)
        m_state->faults.add({ .operation = operationName(operation), .code = code });
}

FaultPlan& PowerHost::faults()
{
    return m_state->faults;
}

bool PowerHost::isAsleep() const
{
    std::lock_guard lock(m_mutex);
    return m_state->asleep;
}

std::size_t PowerHost::registrationCount() const
{
    std::lock_guard lock(m_mutex);
    return m_state->registrations.size();
}

// ---- a backend bound to one caller ----------------------------------------------------------------

namespace {

// Adds the fixed caller to each call that depends on identity, so users of the backend cannot name
// another peer. The two calls that copy assertions and activities take no caller and show those of
// everyone. The shared pointer keeps the host alive as long as the backend exists.
class HostBackend final : public PowerBackend {
public:
    HostBackend(std::shared_ptr<PowerHost> host, PowerCaller caller) : m_host(std::move(host)), m_caller(caller) { }

    Result<std::uint64_t> registerForSystemPower(MessageSink sink) override { return m_host->registerForSystemPower(m_caller, std::move(sink)); }
    IOReturn deregisterForSystemPower(std::uint64_t r) override { return m_host->deregisterForSystemPower(m_caller, r); }
    IOReturn allowPowerChange(std::uint64_t r, std::intptr_t n) override { return m_host->allowPowerChange(m_caller, r, n); }
    IOReturn cancelPowerChange(std::uint64_t r, std::intptr_t n) override { return m_host->cancelPowerChange(m_caller, r, n); }
    std::optional<Array> copyScheduledPowerEvents() override { return m_host->copyScheduledPowerEvents(m_caller); }
    IOReturn schedulePowerEvent(Date t, const std::string& o, const std::string& y) override { return m_host->schedulePowerEvent(m_caller, t, o, y); }
    IOReturn cancelScheduledPowerEvent(Date t, const std::string& o, const std::string& y) override { return m_host->cancelScheduledPowerEvent(m_caller, t, o, y); }
    IOReturn createAssertion(const AssertionRequest& r, IOPMAssertionID* id) override { return m_host->createAssertion(m_caller, r, id); }
    IOReturn setAssertionProperty(IOPMAssertionID id, const std::string& k, const std::string& v) override { return m_host->setAssertionProperty(m_caller, id, k, v); }
    IOReturn releaseAssertion(IOPMAssertionID id) override { return m_host->releaseAssertion(m_caller, id); }
    std::uint64_t beginActivity(std::uint64_t o, const std::string& r) override { return m_host->beginActivity(m_caller, o, r); }
    void endActivity(std::uint64_t a) override { m_host->endActivity(m_caller, a); }
    Array copyHeldAssertions() override { return m_host->copyHeldAssertions(); }
    Array copyActivities() override { return m_host->copyActivities(); }
    void injectSleep(SleepRequest r, std::function<void(SleepOutcome)> d) override { m_host->injectSleep(m_caller, r, std::move(d)); }
    bool injectWake() override { return m_host->injectWake(m_caller); }

private:
    std::shared_ptr<PowerHost> m_host;
    PowerCaller m_caller;
};

} // namespace

// Each call makes a new backend, but backends for the same peer share its quotas and may change
// each other's assertions, because ownership is decided by the peer number.
std::shared_ptr<PowerBackend> PowerHost::backendFor(PowerCaller caller)
{
    return std::make_shared<HostBackend>(shared_from_this(), caller);
}

} // namespace qsx::power
