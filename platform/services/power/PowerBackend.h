#pragma once
// The operations of the power service, as one process reaches them. Power.h calls the process's
// current backend: the in-process host (unit tests) or the client of platformd's power server.
//
// Messages reach a registration through its sink, in order, from one thread at a time; a sink must not
// block (Power.h's sink only queues the message for the caller's dispatch queue).
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/services/power/PowerTypes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx::power {

using MessageSink = std::function<void(natural_t messageType, std::intptr_t notificationID)>;

struct AssertionRequest {
    std::string type;
    std::string name;
    std::string details;             // empty: none
    std::string humanReadableReason; // empty: none
    IOPMAssertionLevel level = kIOPMAssertionLevelOn;
};

// How an injected sleep goes. Idle sleep first asks every client (CanSystemSleep) and does not happen
// while an assertion or activity prevents idle sleep; forced sleep only announces (WillSleep). Each round
// waits for every client's answer, at most `timeout` on the current clock's monotonic line.
struct SleepRequest {
    bool idle = true;
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

struct SleepOutcome {
    enum class Result { Slept, Vetoed, PreventedByAssertion, AlreadyAsleep, Busy, NotPermitted, Unreachable };
    Result result = Result::Slept;
    std::vector<std::uint64_t> vetoedBy; // registrations that cancelled CanSystemSleep
    std::vector<std::uint64_t> timedOut; // registrations that did not answer a round in time
};

const char* sleepResultName(SleepOutcome::Result);

class PowerBackend {
public:
    virtual ~PowerBackend() = default;

    // A registration number (non-zero) for the root power domain's messages.
    virtual Result<std::uint64_t> registerForSystemPower(MessageSink sink) = 0;
    virtual IOReturn deregisterForSystemPower(std::uint64_t registration) = 0;
    virtual IOReturn allowPowerChange(std::uint64_t registration, std::intptr_t notificationID) = 0;
    virtual IOReturn cancelPowerChange(std::uint64_t registration, std::intptr_t notificationID) = 0;

    // nullopt when the list cannot be had.
    virtual std::optional<Array> copyScheduledPowerEvents() = 0;
    virtual IOReturn schedulePowerEvent(Date time, const std::string& owner, const std::string& type) = 0;
    virtual IOReturn cancelScheduledPowerEvent(Date time, const std::string& owner, const std::string& type) = 0;

    virtual IOReturn createAssertion(const AssertionRequest& request, IOPMAssertionID* assertionID) = 0;
    virtual IOReturn setAssertionProperty(IOPMAssertionID assertionID, const std::string& key, const std::string& value) = 0;
    virtual IOReturn releaseAssertion(IOPMAssertionID assertionID) = 0;

    // 0 when the activity could not be begun.
    virtual std::uint64_t beginActivity(std::uint64_t options, const std::string& reason) = 0;
    virtual void endActivity(std::uint64_t activity) = 0;

    // Test hooks.
    virtual Array copyHeldAssertions() = 0;
    virtual Array copyActivities() = 0;
    virtual void injectSleep(SleepRequest request, std::function<void(SleepOutcome)> done) = 0;
    virtual bool injectWake() = 0;
};

// The process's backend; with none installed, the client of the machine's power server (made on first use).
std::shared_ptr<PowerBackend> currentBackend();
void setBackend(std::shared_ptr<PowerBackend> backend);
// A new client of "com.qsx.platform.power" in the system domain.
std::shared_ptr<PowerBackend> makePowerClient();

} // namespace qsx::power
