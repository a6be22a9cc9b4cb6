#pragma once
// Where a named service's socket lives.
//
// A Mach service name ("com.tessaril.holdbayd") names a Unix stream socket of the machine. Services
// live in two domains, as launchd keeps them: the system domain (daemons, reached with the privileged
// option) and one domain per user (agents of that user's session).
//
//   run directory   $QSX_RUN_DIR when set (tests point it at a temporary folder), otherwise the host
//                   path of "/var/run/qsx" through the path mapper;
//   system domain   <run directory>/system/<name>
//   user domain     <run directory>/user/<uid>/<name>   (the calling process's effective uid)
//
// Error contract (NSPOSIXErrorDomain, Darwin numbers, reason in "NSDebugDescription"):
//   EINVAL        the name is empty, ".", "..", or contains '/' or a NUL byte; QSX_RUN_DIR is not absolute;
//   ENAMETOOLONG  the socket path does not fit a Unix socket address (107 bytes);
//   EPERM         no QSX_RUN_DIR and no machine root configured (the path mapper's own error).
#include "platform/core/Result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qsx {

// Options of a connection to a named service (NSXPCConnectionOptions).
enum XpcConnectionOptions : std::uint64_t {
    kXpcConnectionNoOptions = 0,
    kXpcConnectionPrivileged = 1u << 12, // 4096: the service is in the system domain
};

inline constexpr const char* kXpcRunDirectoryEnvironment = "QSX_RUN_DIR";
inline constexpr const char* kXpcMacRunDirectory = "/var/run/qsx";

// The folder of the domain the options select (no trailing slash).
Result<std::string> xpcDomainDirectory(std::uint64_t options);
// The socket path of `machServiceName` in the domain the options select.
Result<std::string> xpcServiceSocketPath(std::string_view machServiceName, std::uint64_t options);

} // namespace qsx
