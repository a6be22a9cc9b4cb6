#pragma once
// The power manager's state and logic: the root domain's sleep and wake messages and their answers,
// the scheduled power events, assertions and process activities.
//
// Callers. Every operation is made as a caller (a peer number, uid and pid): the server passes each
// connection's audit, in-process users take backendFor(localCaller()). Scheduling or cancelling power
// events and injecting sleep or wake need uid 0 (kIOReturnNotPrivileged / NotPermitted otherwise);
// dropPeer() ends everything a peer held, as when its process exits.
//
// Scheduled power events are one list ordered by time (events with equal times keep their order of
// scheduling), kept in `eventsFile` as a binary property list of {"time", "scheduledby",
// "eventtype"} and replaced atomically on every change, so the list survives the host. A change that
// cannot be written is not made (kIOReturnError). Times are kept to the date precision (whole
// seconds unless set otherwise) and cancelling matches time (at that precision), owner and type.
// Events whose time has passed on the current clock leave the list. A damaged file is logged and
// read as an empty list; its content is replaced by the next change.
//
// Sleep and wake: see SleepRequest (PowerBackend.h). Messages go to the registrations' sinks from one
// serial queue, in order; the completion of injectSleep runs on that queue after the messages of the
// last round.
//
// Bounds (a misbehaving peer cannot grow the host without limit): strings of at most
// kMaxPowerStringLength bytes (kIOReturnBadArgument), kMaxScheduledPowerEvents events in all and
// kMaxPerPeer registrations, assertions and activities per peer (kIOReturnNoResources).
#include "platform/core/FaultPlan.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/power/PowerBackend.h"

#include <map>
#include <mutex>
#include <sys/types.h>

namespace qsx::power {

inline constexpr std::size_t kMaxPowerStringLength = 1024;
inline constexpr std::size_t kMaxScheduledPowerEvents = 1000;
inline constexpr std::size_t kMaxPerPeer = 256;

struct PowerCaller {
    std::uint64_t peer = 0;
    uid_t uid = 0;
    pid_t pid = 0;
};

class PowerHost : public std::enable_shared_from_this<PowerHost> {
public:
    enum class Operation { CopyEvents, ScheduleEvent, CancelEvent, CreateAssertion, SetAssertionProperty };

    // Loads the list from `eventsFile` (a host path; a missing file is an empty list).
    static std::shared_ptr<PowerHost> create(std::string eventsFile);
    // Where platformd keeps the list: <stateDirectory>/power/ScheduledPowerEvents.plist.
    static std::string eventsFileIn(const std::string& stateDirectory);
    // Peer 0, uid 0, this process.
    static PowerCaller localCaller();

    ~PowerHost();
    PowerHost(const PowerHost&) = delete;
    PowerHost& operator=(const PowerHost&) = delete;

    // A backend whose every operation is made as `caller`.
    std::shared_ptr<PowerBackend> backendFor(PowerCaller caller);

    Result<std::uint64_t> registerForSystemPower(const PowerCaller&, MessageSink sink);
    IOReturn deregisterForSystemPower(const PowerCaller&, std::uint64_t registration);
    IOReturn allowPowerChange(const PowerCaller&, std::uint64_t registration, std::intptr_t notificationID);
    IOReturn cancelPowerChange(const PowerCaller&, std::uint64_t registration, std::intptr_t notificationID);

    std::optional<Array> copyScheduledPowerEvents(const PowerCaller&);
    IOReturn schedulePowerEvent(const PowerCaller&, Date time, const std::string& owner, const std::string& type);
    IOReturn cancelScheduledPowerEvent(const PowerCaller&, Date time, const std::string& owner, const std::string& type);

    IOReturn createAssertion(const PowerCaller&, const AssertionRequest& request, IOPMAssertionID* assertionID);
    IOReturn setAssertionProperty(const PowerCaller&, IOPMAssertionID assertionID, const std::string& key, const std::string& value);
    IOReturn releaseAssertion(const PowerCaller&, IOPMAssertionID assertionID);

    std::uint64_t beginActivity(const PowerCaller&, std::uint64_t options, const std::string& reason);
    void endActivity(const PowerCaller&, std::uint64_t activity);

    Array copyHeldAssertions() const;
    Array copyActivities() const;
    void injectSleep(const PowerCaller&, SleepRequest request, std::function<void(SleepOutcome)> done);
    bool injectWake(const PowerCaller&);

    // Ends the peer's registrations (they are no longer waited for), assertions and activities.
    void dropPeer(std::uint64_t peer);

    // Test settings.
    void setDatePrecision(double seconds); // 0: exact
    // Makes `operation` fail with `code` until it is set back to kIOReturnSuccess.
    void injectFailure(Operation operation, IOReturn code);
    // The faults behind injectFailure, by operation name ("CopyEvents", "ScheduleEvent", "CancelEvent",
    // "CreateAssertion", "SetAssertionProperty"), for failures of one call or of the nth.
    FaultPlan& faults();
    bool isAsleep() const;
    std::size_t registrationCount() const;

    // Internal: the state behind the lock, and the end of a round whose answers did not all come.
    struct State;
    void roundTimedOut(std::uint64_t generation);

private:
    explicit PowerHost(std::string eventsFile);
    using Deliveries = std::vector<std::function<void()>>;
    void deliver(Deliveries deliveries);

    std::unique_ptr<State> m_state;
    mutable std::mutex m_mutex;
    dispatch::Queue m_delivery;
};

} // namespace qsx::power
