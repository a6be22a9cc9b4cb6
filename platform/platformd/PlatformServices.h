#pragma once
// The platform services one boot of a machine hosts: notify, console sessions (with the users'
// LaunchAgents), power, authd and the workspace, each served in the system domain.
//
// They are made for each boot, after the volumes are mounted and before any job starts, and end after
// the jobs have stopped, as the services of a Mac start and end with it: authd re-reads its rights
// database from the (possibly reverted) Data volume, its references die with the boot; power reloads
// its scheduled events from <M>/state/power, which outlives boots.
//
// The notify host is also this process's notify backend, so platformd's own posts reach the machine;
// the workspace host likewise. The workspace's registry is made afresh at each boot, as the running
// applications are; tests and stand-ins register what they need after the boot.
//
// A user's agents: at login, every *.plist of "/System/Library/LaunchAgents" and "/Library/LaunchAgents"
// is started by a launchd host of its own, chrooted into fs/, as the user (the account the directory
// gives, whatever the property list's UserName says), with the user's environment, its MachServices in
// the user's domain "user/<uid>/", and the session's display: DISPLAY and QT_QPA_PLATFORM=xcb, or
// QT_QPA_PLATFORM=offscreen for a session without one. Logout stops them (SIGTERM, then SIGKILL after
// their ExitTimeOut).
//
// The workspace starts the applications processes ask for (ApplicationLauncher) as the caller the
// kernel names, chrooted into fs/, with the environment the caller's agents get and the caller's
// display; a logout ends the user's applications, shut-down all of them.
#include "platform/core/Result.h"
#include "platform/machine/Machine.h"
#include "platform/services/sessions/Sessions.h"

#include <memory>
#include <string>
#include <sys/types.h>

namespace qsx::platformd {

class PlatformServices {
public:
    // Makes the hosts and resumes the servers. Fails with the first server that cannot listen.
    static Result<std::unique_ptr<PlatformServices>> start(const machine::Layout& layout);
    // Stops every session's agents and the servers.
    ~PlatformServices();
    PlatformServices(const PlatformServices&) = delete;
    PlatformServices& operator=(const PlatformServices&) = delete;

    // Restart or shut-down: the login window's notifications and every console user's logout.
    void endSessions(sessions::EndKind kind);

    // Whether process `pid` of user `uid` obtains authorization right `right` from this boot's authd,
    // as if it had asked itself: its console session's agent is asked where the rule wants credentials.
    // For a service that decides on a caller's behalf; may block while the agent asks.
    bool holdsRight(uid_t uid, pid_t pid, const std::string& right) const;

    struct State;

private:
    PlatformServices();
    std::unique_ptr<State> m_state;
};

} // namespace qsx::platformd
