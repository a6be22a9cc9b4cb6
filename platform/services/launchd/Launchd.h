#pragma once
// What a job asks of launchd, and what the machine's tools ask of it.
//
// Check-in. launchd binds every socket of a job (its MachServices and Sockets) before it starts the job
// and keeps them across the job's restarts, so a client that connects while the job is not yet
// listening (or is being restarted) waits in the socket's backlog instead of failing. The job takes its
// sockets over once:
//
//     auto checkIn = qsx::launchd::checkIn();
//     if (!checkIn) { log "Could not communicate with launchd"; return 1; }
//     qsx::XpcListener listener("com.example.daemon", checkIn->machServices.at("com.example.daemon"));
//     int master = checkIn->sockets.at("MasterSocket").front().fd();
//
// The descriptors arrive inherited; the environment names them (kCheckInEnvironment) together with the
// pid they were meant for, so a child of the job that inherits the environment does not mistake them for
// its own. checkIn() marks the descriptors close-on-exec.
//
// Error contract (NSPOSIXErrorDomain, Darwin numbers):
//   ESRCH     the process was not started by launchd as a job with sockets (or is a child of one);
//   EALREADY  the process has checked in before;
//   EINVAL    the hand-over description is malformed.
//
// Machine control (used by the shutdown and reboot stand-ins and by `machine restart`): requests to
// platformd's launchd service in the system domain (LaunchdControl.h). Only root may restart or shut
// the machine down (EPERM otherwise); anyone may read its status. An application run by the user at
// the console asks for a restart as the window system's restart request does, through
// requestRestartFromConsoleUser(): root or a user logged in at the console may (EPERM otherwise).
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qsx::launchd {

inline constexpr const char* kCheckInEnvironment = "QSX_LAUNCHD_SOCKETS";
inline constexpr const char* kCheckInPidEnvironment = "QSX_LAUNCHD_PID";
inline constexpr const char* kLabelEnvironment = "QSX_LAUNCHD_LABEL";

struct CheckIn {
    std::string label;
    std::map<std::string, FileDescriptor> machServices;            // service name -> listening socket
    std::map<std::string, std::vector<FileDescriptor>> sockets;    // Sockets key -> listening sockets
};

Result<CheckIn> checkIn();

// The hand-over text for `entries` ({kind 'M' or 'S', name, fd}); the launchd host writes it, checkIn()
// reads it. Names hold no tab or newline (checked by the host).
struct HandOverEntry {
    char kind;
    std::string name;
    int fd;
};
std::string encodeHandOver(const std::vector<HandOverEntry>& entries);
Result<std::vector<HandOverEntry>> decodeHandOver(const std::string& text);

// Asks platformd to restart the machine. With `waitUntilBooted` the call returns once the new boot is
// complete; otherwise as soon as the restart is under way. Returns the boot generation that the restart
// ends (the new boot has the next one).
Result<std::int64_t> requestRestart(bool waitUntilBooted);
// Asks platformd to restart the machine for the user logged in at the console (or root); returns as
// soon as the restart is under way, never waiting for it.
Result<void> requestRestartFromConsoleUser();
// Asks platformd to stop every job and end the machine; returns once the request is accepted.
Result<void> requestShutdown();
// {"BootGeneration": integer, "Jobs": [{"Label", "PID" (0 when not running), "Runs"}]}
Result<Dictionary> machineStatus();

} // namespace qsx::launchd
