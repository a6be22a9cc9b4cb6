#pragma once
// Machine control: restarting the machine, shutting it down and reading its status, as the shutdown
// and reboot stand-ins and `machine` ask it of platformd (Launchd.h: requestRestart, requestShutdown,
// machineStatus).
//
// MachineControl is what a caller talks to: a ControlHost in the process that runs the machine, or the
// client of platformd's launchd service (makeControlClient), which Launchd.h's functions use. The host
// drives a ControlledMachine (platformd's machine); LaunchdServer serves the host to the machine's
// processes, deciding by each peer's uid.
//
// Restarts and shutdowns run on the host's one serial queue, one at a time, in the order they were
// asked for. A restart answers the boot generation it ends (the new boot has the next one): at once
// when the caller does not wait, once the machine's restart has returned when it waits until booted.
// A restart that cannot boot again answers a waiting caller with the machine's reason, then the host
// shuts the machine down. A shutdown answers as soon as it is queued.
//
// A restart for the console user (an application's request, as the window system's restart request
// to the system process) is accepted from root or from a user logged in at the console (a console
// record in utmpx whose user has that uid), logged as "restart requested by <user> (uid N)"
// (subsystem "com.qsx.platform.launchd") and answered as soon as it is queued, as a restart that does not wait.
//
// Error contract: only root may restart or shut the machine down: NSPOSIXErrorDomain EPERM for anyone
// else, and the machine is not touched; likewise EPERM for a console-user restart asked by a user not
// at the console. Anyone may read the status. Through the service, the
// connection's own errors (NSCocoaErrorDomain 4099 when platformd does not serve, ETIMEDOUT when it
// does not answer in time) are returned as they are.
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qsx::launchd {

class MachineControl {
public:
    virtual ~MachineControl() = default;

    // See above; waits up to the whole stop of every job when `waitUntilBooted`.
    virtual Result<std::int64_t> restart(bool waitUntilBooted) = 0;
    virtual Result<void> shutdown() = 0;
    // {"BootGeneration": integer, "Jobs": [{"Label", "PID" (0 when not running), "Runs"}]}
    virtual Result<Dictionary> status() = 0;
    // See above: as root or the user at the console.
    virtual Result<void> restartFromConsoleUser() = 0;
};

// The client of platformd's launchd service (by default kLaunchdServiceName in the system domain); one
// connection per request.
std::shared_ptr<MachineControl> makeControlClient(std::string serviceName = {});

// What a ControlHost drives. restart() and shutdown() are called on the host's queue, never two at once.
class ControlledMachine {
public:
    virtual ~ControlledMachine() = default;

    // The current boot's generation.
    virtual std::int64_t generation() const = 0;
    virtual Dictionary status() const = 0;
    // Ends the current boot and boots again; returns when the new boot is complete, or the reason the
    // machine could not boot again. After a failure the host answers the caller first and then calls
    // shutdown(), so that the machine ends only once its caller knows.
    virtual Result<void> restart() = 0;
    // Stops every job and ends the machine.
    virtual void shutdown() = 0;
};

class ControlHost final : public MachineControl {
public:
    explicit ControlHost(std::shared_ptr<ControlledMachine> machine);
    ~ControlHost() override;
    ControlHost(const ControlHost&) = delete;
    ControlHost& operator=(const ControlHost&) = delete;

    // As this process's effective user.
    Result<std::int64_t> restart(bool waitUntilBooted) override;
    Result<void> shutdown() override;
    Result<Dictionary> status() override;
    Result<void> restartFromConsoleUser() override;

    // As `caller`. `done` runs exactly once: on the calling thread when refused or not waiting, else on
    // the host's queue.
    void restartAs(uid_t caller, bool waitUntilBooted, std::function<void(Result<std::int64_t>)> done);
    Result<void> shutdownAs(uid_t caller);
    Result<void> restartFromConsoleUserAs(uid_t caller);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace qsx::launchd
