// reboot: the machine's own reboot. Unless the machine's script for it answers otherwise, it asks
// platformd to restart the machine.
#include "platform/core/Log.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/tools/common/ToolStandIn.h"

#include <unistd.h>

#include <cstdio>

namespace {

int rebootNow(const qsx::tools::StandInCall&)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "reboot: Operation not permitted\n");
        return 1;
    }
    if (auto r = qsx::launchd::requestRestart(false); !r) {
        std::fprintf(stderr, "reboot: %s\n", qsx::errorObjectDescription(r.error()).c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) { return qsx::tools::runStandIn("reboot", argc, argv, rebootNow); }
