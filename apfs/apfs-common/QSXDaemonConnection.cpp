/*
 * Builds both client connections through one helper, so they share service name and privileged
 * flag and differ in the remote interface alone.
 */
#include "QSXDaemonConnection.h"

#include "QSXConstants.h"

namespace qsx {

namespace {

std::shared_ptr<XpcConnection> daemonConnection(const XpcInterface& interface)
{
    auto connection = std::make_shared<XpcConnection>(kQSXDaemonMachServiceName, kXpcConnectionPrivileged);
    // Set here, before a caller can resume the connection.
    connection->setRemoteObjectInterface(interface);
    return connection;
}

} // namespace

std::shared_ptr<XpcConnection> qsxDaemonConnection()
{
    return daemonConnection(QSXDaemonConnectionProtocol::interface());
}

std::shared_ptr<XpcConnection> qsxDaemonLimitedConnection()
{
    return daemonConnection(QSXDaemonLimitedConnectionProtocol::interface());
}

} // namespace qsx
