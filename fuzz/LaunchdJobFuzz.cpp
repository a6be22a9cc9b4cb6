// fuzz-libs: qsxlaunchd
// A job's property list as launchd reads it from /Library/LaunchDaemons or /Library/LaunchAgents:
// whoever can write there, or a damaged file, decides the bytes. A job that reads must be one launchd
// can start as its reader promises: a label, an absolute program that is also its first argument when
// no arguments are given, absolute socket and standard paths, variables it can put into a program's
// environment, and a stop time-out within the hour.
#include "fuzz/FuzzSupport.h"
#include "platform/services/launchd/LaunchdJob.h"

using namespace qsx;
using namespace qsx::launchd;

namespace {

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto plist = readPropertyList(std::span<const std::uint8_t>(data, size));
    if (!plist)
        return 0;
    auto job = Job::fromPlist(*plist);
    if (!job)
        return 0;
    if (job->label.empty())
        fuzz::broken("a job without a label");
    if (!absolute(job->program) || job->program.find('\0') != std::string::npos)
        fuzz::broken("a job whose program is not an absolute path", job->label);
    if (job->arguments.empty())
        fuzz::broken("a job without its first argument", job->label);
    for (const auto& [name, paths] : job->sockets) {
        if (name.empty() || paths.empty())
            fuzz::broken("a socket without a name or a path", job->label);
        for (const std::string& path : paths)
            if (!absolute(path))
                fuzz::broken("a socket at a relative path", path);
    }
    for (const auto* path : { &job->standardOutPath, &job->standardErrorPath, &job->workingDirectory })
        if (*path && !absolute(**path))
            fuzz::broken("a relative standard path or working folder", **path);
    for (const auto& [name, value] : job->environment)
        if (name.empty() || name.find('=') != std::string::npos)
            fuzz::broken("an environment variable that cannot be set", name);
    if (job->exitTimeOut.count() < 0 || job->exitTimeOut.count() > 3600)
        fuzz::broken("a stop time-out outside the hour", std::to_string(job->exitTimeOut.count()));
    (void)job->restartsAfter(true, 0);
    (void)job->restartsAfter(false, 9);
    return 0;
}
