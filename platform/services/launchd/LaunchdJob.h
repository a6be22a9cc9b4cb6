#pragma once
// One launchd job, read from its property list.
//
// Keys understood (anything else is ignored, as launchd ignores keys it does not know):
//   Label                 string, required
//   Program               string; otherwise ProgramArguments[0] names the executable
//   ProgramArguments      array of strings (argv; argv[0] included)
//   RunAtLoad             boolean: start when the job is loaded
//   KeepAlive             boolean (true: start again whenever it exits) or a dictionary whose
//                         SuccessfulExit=false means "start again only after a failure or a signal"
//   MachServices          dictionary service name -> true (or a dictionary): sockets of the job's domain
//   Sockets               dictionary socket name -> dictionary {SockPathName: absolute path} (or an array
//                         of such dictionaries): Unix stream sockets at those paths
//   UserName, GroupName   the account the job runs as (root when absent)
//   EnvironmentVariables  dictionary string -> string
//   StandardOutPath, StandardErrorPath, WorkingDirectory   absolute paths inside the machine
//   ExitTimeOut           seconds between SIGTERM and SIGKILL when the job is stopped (default 20)
//
// A job whose only way to start is a connection (no RunAtLoad, but sockets) is started on demand.
//
// Error contract: fromPlist fails with NSPOSIXErrorDomain EINVAL naming the offending key under
// "NSDebugDescription" (missing Label, no program, wrong kinds, a relative path, a bad service name).
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qsx::launchd {

inline constexpr std::chrono::seconds kDefaultExitTimeOut { 20 };

struct Job {
    enum class KeepAlive { Never, Always, AfterFailure };

    std::string label;
    std::string program; // absolute path of the executable
    std::vector<std::string> arguments; // argv, argv[0] included
    bool runAtLoad = false;
    KeepAlive keepAlive = KeepAlive::Never;
    std::vector<std::string> machServices;
    std::map<std::string, std::vector<std::string>> sockets; // socket name -> SockPathName of each
    std::optional<std::string> userName;
    std::optional<std::string> groupName;
    std::map<std::string, std::string> environment;
    std::optional<std::string> standardOutPath;
    std::optional<std::string> standardErrorPath;
    std::optional<std::string> workingDirectory;
    std::chrono::seconds exitTimeOut = kDefaultExitTimeOut;

    bool hasSockets() const { return !machServices.empty() || !sockets.empty(); }
    bool startsOnDemand() const { return !runAtLoad && hasSockets(); }
    // Whether a job that ended this way is started again (outside a shutdown).
    bool restartsAfter(bool exitedNormally, int status) const;

    static Result<Job> fromPlist(const Value& plist);
};

} // namespace qsx::launchd
