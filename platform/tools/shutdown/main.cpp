// shutdown -r|-h TIME [message]: the machine's own shutdown. Unless the machine's script for it answers
// otherwise, it asks platformd to restart (-r) or stop (-h) the machine. Only "now" (or "+0") is
// supported as TIME.
#include "platform/core/Log.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/tools/common/ToolStandIn.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

int shutdownNow(const qsx::tools::StandInCall& call)
{
    bool restart = false, halt = false;
    std::string when;
    for (const auto& a : call.arguments) {
        if (a == "-r")
            restart = true;
        else if (a == "-h")
            halt = true;
        else if (when.empty() && !a.empty() && a.front() != '-')
            when = a;
    }
    if (restart == halt || when.empty()) {
        std::fprintf(stderr, "usage: shutdown [-h | -r] time [warning-message ...]\n");
        return 1;
    }
    if (when != "now" && when != "+0") {
        std::fprintf(stderr, "shutdown: only \"now\" is supported\n");
        return 1;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "shutdown: NOT super-user\n");
        return 1;
    }
    if (restart) {
        if (auto r = qsx::launchd::requestRestart(false); !r) {
            std::fprintf(stderr, "shutdown: %s\n", qsx::errorObjectDescription(r.error()).c_str());
            return 1;
        }
    } else if (auto r = qsx::launchd::requestShutdown(); !r) {
        std::fprintf(stderr, "shutdown: %s\n", qsx::errorObjectDescription(r.error()).c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) { return qsx::tools::runStandIn("shutdown", argc, argv, shutdownNow); }
