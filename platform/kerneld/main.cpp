// kerneld --machine ROOT --ready-fd N
//
// The kernel of a booted HFS+ machine, fresh at each boot: runs inside the machine's mount namespace,
// boots the simulated kernel on the machine's clock (qsxcore installs the page QSX_CLOCK_PAGE names
// before main runs, and the kernel's clock and the volume's times read it), serves the user-client bridge at
// $QSX_RUN_DIR/system/com.qsx.platform.kernel and mounts the boot volume at ROOT/fs, then writes
// "ready\n" to the ready descriptor. SIGTERM (or SIGINT) unmounts the volume, shuts the kernel down
// and ends with 0. A failure before ready is a message on stderr and status 1.
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/kerneld/KernelProcess.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace qsx;

namespace {

// One line for whoever started kerneld: what failed, and the detail the failing step gave.
std::string describe(const ErrorObject& error)
{
    std::string text = errorDescription(error);
    if (const Value* debug = find(error.userInfo, kDebugDescriptionErrorKey); debug && debug->string())
        text += " (" + *debug->string() + ")";
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    std::string root;
    int readyFd = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--machine")
            root = argv[i + 1];
        else if (option == "--ready-fd")
            readyFd = std::atoi(argv[i + 1]);
    }
    if (root.empty() || readyFd < 0) {
        std::fprintf(stderr, "usage: kerneld --machine ROOT --ready-fd N\n");
        return 1;
    }
    // Blocked before any thread exists, so that every kernel and FUSE thread inherits the mask and the
    // signals wait for sigwait below (one arriving during the boot is taken once the boot is done).
    const sigset_t stopSignals = [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        return set;
    }();
    if (dispatch::blockSignalsAtStart({ SIGTERM, SIGINT }) != 0) {
        std::fprintf(stderr, "kerneld: cannot block SIGTERM and SIGINT\n");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);

    const char* runDir = std::getenv("QSX_RUN_DIR");
    if (!runDir || !*runDir) {
        std::fprintf(stderr, "kerneld: QSX_RUN_DIR is not set\n");
        return 1;
    }
    auto process = kerneld::KernelProcess::start({ root, std::string(runDir) + "/system/com.qsx.platform.kernel", true });
    if (!process) {
        std::fprintf(stderr, "kerneld: %s\n", describe(process.error()).c_str());
        return 1;
    }
    if (::write(readyFd, "ready\n", 6) != 6) {
        std::fprintf(stderr, "kerneld: cannot write to the ready descriptor\n");
        return 1;
    }
    ::close(readyFd);

    int received = 0;
    while (::sigwait(&stopSignals, &received) != 0) {
    }
    (*process)->stop();
    return 0;
}
