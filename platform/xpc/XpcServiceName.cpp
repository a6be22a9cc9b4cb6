/*
 * Builds a service's socket path from the run directory, a system or per-user folder, and the
 * service name, passing an error from any step to the caller.
 */
#include "platform/xpc/XpcServiceName.h"

#include "platform/core/Errors.h"
#include "platform/core/PathMapper.h"

#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

namespace qsx {

namespace {

Result<std::string> runDirectory()
{
    // A variable set to nothing counts as unset.
    if (const char* env = std::getenv(kXpcRunDirectoryEnvironment); env && *env) {
        std::string dir(env);
        if (dir.front() != '/')
            return posixError(DarwinErrno::kEINVAL, std::string(kXpcRunDirectoryEnvironment) + " is not an absolute path");
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        // Callers append "/system" or "/user/...", so the root becomes an empty string to avoid a
        // double slash; "/run//" has already been trimmed to "/run".
        return dir == "/" ? std::string() : dir;
    }
    QSX_TRY_ASSIGN(std::string dir, PathMapper::map(kXpcMacRunDirectory));
    if (dir == "/")
        dir.clear();
    return dir;
}

} // namespace

Result<std::string> xpcDomainDirectory(std::uint64_t options)
{
    QSX_TRY_ASSIGN(auto run, runDirectory());
    if (options & kXpcConnectionPrivileged)
        return run + "/system";
    return run + "/user/" + std::to_string(::geteuid());
}

Result<std::string> xpcServiceSocketPath(std::string_view machServiceName, std::uint64_t options)
{
    // The name becomes a single path component, so anything that could leave the domain folder or
    // cut the path short is rejected.
    if (machServiceName.empty() || machServiceName == "." || machServiceName == ".."
        || machServiceName.find('/') != std::string_view::npos || machServiceName.find('\0') != std::string_view::npos)
        return posixError(DarwinErrno::kEINVAL, "invalid service name \"" + std::string(machServiceName) + "\"");
    QSX_TRY_ASSIGN(auto dir, xpcDomainDirectory(options));
    std::string path = dir + "/" + std::string(machServiceName);
    // Equality fails too, leaving room for the terminating NUL: a 104-byte sun_path holds at most
    // 103 characters.
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return posixError(DarwinErrno::kENAMETOOLONG, "socket path too long: " + path);
    return path;
}

} // namespace qsx
