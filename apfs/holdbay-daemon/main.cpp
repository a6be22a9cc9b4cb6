// holdbayd: the Holdbay volume's daemon.
#include "apfs/holdbay-daemon/HoldbayDaemon.h"

#include "platform/core/Log.h"
#include "platform/core/Process.h"

int main()
{
    qsx::makeProcessNonDumpable();
    auto daemon = qsx::holdbay::HoldbayDaemon::sharedDaemon();
    // There is no daemon object to log through in this case, so a logger with the daemon's
    // subsystem is made on the spot.
    if (!daemon) {
        qsx::Logger(qsx::holdbay::kHoldbayLogSubsystem, "Init").error("Could not find the Application Support folder");
        return 1;
    }
    return daemon->run();
}
