/*
 * Builds the resumed connection behind each daemonRequest, with an interruption handler that owns
 * its copy of the log line.
 */
#include "apfs/admin-app/core/DaemonRequest.h"

namespace qsx::app {

std::shared_ptr<XpcConnection> newDaemonConnection(const char* interruptionLine)
{
    auto connection = qsxDaemonConnection();
    std::string line = interruptionLine;
    connection->setInterruptionHandler([line] { Logger().error("%{public}s", line); });
    connection->resume();
    return connection;
}

} // namespace qsx::app
