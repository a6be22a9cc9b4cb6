// The mount tool: `mount -t apfs [-o opt,...] /dev/<BSD name> <mount point>`. It mounts directly, as
// the real tool does: DiskArbitration's approvers are not asked, sessions hear a description change.
#include "platform/core/Errors.h"
#include "platform/services/disk/DiskBackend.h"
#include "platform/tools/common/ToolStandIn.h"

#include <cstdio>
#include <sstream>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: mount -t apfs [-o options] /dev/diskNsM mount_point\n");
    return 64;
}

// Options and positional arguments may come in any order, and -t may be left out. A -t or -o that
// stands last has no value, falls through to the dash test and gets the usage message.
int builtIn(const qsx::tools::StandInCall& call)
{
    std::vector<std::string> options, positional;
    const auto& a = call.arguments;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "-t" && i + 1 < a.size()) {
            if (a[++i] != "apfs")
                return usage();
        } else if (a[i] == "-o" && i + 1 < a.size()) {
            // Repeated -o lists add up and empty pieces are dropped: "ro,,nosuid" yields "ro" and
            // "nosuid".
            std::stringstream list(a[++i]);
            for (std::string o; std::getline(list, o, ',');)
                if (!o.empty())
                    options.push_back(o);
        } else if (!a[i].empty() && a[i][0] == '-') {
            return usage();
        } else {
            positional.push_back(a[i]);
        }
    }
    // rfind with position 0 matches only at the start, so this is a prefix test. It also guards
    // the substr(5) below, which turns "/dev/disk3s1" into "disk3s1".
    if (positional.size() != 2 || positional[0].rfind("/dev/", 0) != 0)
        return usage();
    auto r = qsx::disk::backend()->mountVolume(positional[0].substr(5), positional[1], options);
    if (r)
        return 0;
    std::fprintf(stderr, "mount_apfs: %s: %s\n", positional[1].c_str(), qsx::errorDescription(r.error()).c_str());
    // The exit status tells callers the kind of failure: 65 for EINVAL, 77 for EPERM and 1 for the
    // rest.
    if (qsx::isPosixError(r.error(), qsx::DarwinErrno::kEINVAL))
        return 65;
    if (qsx::isPosixError(r.error(), qsx::DarwinErrno::kEPERM))
        return 77;
    return 1;
}

} // namespace

int main(int argc, char** argv) { return qsx::tools::runStandIn("mount", argc, argv, builtIn); }
