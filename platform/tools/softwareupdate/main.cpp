// The softwareupdate stand-in: records each call and answers as the machine's tool script says (a call
// the script does not answer exits 0 silently). An install asked to restart ("--install NAME ...
// --restart") that ended with status 0, scripted or not, then restarts the machine as the real tool
// does once its updates are in place, the way shutdown -r asks platformd. An install that failed or was
// killed, and any call without "--restart", restarts nothing.
#include "platform/core/Log.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/tools/common/ToolStandIn.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

int restartAfterInstall(const qsx::tools::StandInCall& call, int status)
{
    const auto& args = call.arguments;
    const bool install = std::find(args.begin(), args.end(), "--install") != args.end();
    const bool restart = std::find(args.begin(), args.end(), "--restart") != args.end();
    if (status != 0 || !install || !restart)
        return status;
    // The restart stops every job with SIGTERM to its process group, which holds this call when a
    // daemon ran it, and may do so before the answer arrives here. The install is done: its caller
    // must hear the status, not the restart's signal.
    ::signal(SIGTERM, SIG_IGN);
    if (auto r = qsx::launchd::requestRestart(false); !r) {
        // The updates are in, but the machine did not restart: not a success.
        std::fprintf(stderr, "softwareupdate: cannot restart: %s\n", qsx::errorObjectDescription(r.error()).c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return qsx::tools::runStandIn("softwareupdate", argc, argv, {}, restartAfterInstall);
}
