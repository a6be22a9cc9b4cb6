// The client of platformd's launchd service, and Launchd.h's machine control over it.
#include "platform/services/launchd/Launchd.h"
#include "platform/services/launchd/LaunchdControl.h"
#include "platform/services/launchd/LaunchdProtocol.h"
#include "platform/xpc/XpcCall.h"

#include <chrono>

namespace qsx::launchd {

namespace {

// Holds only a const service name, so requests made from several threads share no connection and
// no changing state. Each override just picks a method type and a timeout and leaves the exchange
// to call().
class ControlClient final : public MachineControl {
public:
    explicit ControlClient(std::string serviceName) : m_serviceName(std::move(serviceName)) { }

    Result<std::int64_t> restart(bool waitUntilBooted) override
    {
        // Stopping jobs may take their whole ExitTimeOut before the new boot starts.
        return call<RestartMethod>(std::chrono::seconds(waitUntilBooted ? 300 : 30), waitUntilBooted);
    }

    Result<void> shutdown() override { return call<ShutdownMethod>(std::chrono::seconds(30)); }

    Result<Dictionary> status() override { return call<StatusMethod>(std::chrono::seconds(30)); }

    Result<void> restartFromConsoleUser() override { return call<RestartFromConsoleUserMethod>(std::chrono::seconds(30)); }

private:
    // M supplies the reply type, and the arguments after the timeout go to the remote method in
    // order. The calling thread blocks until the reply arrives or the timeout passes.
    template <typename M, typename... A>
    typename M::Reply call(std::chrono::seconds timeout, A... args)
    {
        auto connection = std::make_shared<XpcConnection>(m_serviceName, kXpcConnectionPrivileged);
        connection->setRemoteObjectInterface(LaunchdProtocol::interface());
        connection->resume();
        // The error handler is left empty, so a connection failure reaches the caller through the
        // returned reply. The reply is held in a local so that the connection can be invalidated
        // before returning.
        auto reply = xpc::callSync<M>(connection->synchronousRemoteObjectProxyWithErrorHandler({}, timeout), args...);
        connection->invalidate();
        return reply;
    }

    const std::string m_serviceName;
};

} // namespace

std::shared_ptr<MachineControl> makeControlClient(std::string serviceName)
{
    // The request functions below pass no name, which arrives here as an empty string and selects
    // kLaunchdServiceName.
    return std::make_shared<ControlClient>(serviceName.empty() ? std::string(kLaunchdServiceName) : std::move(serviceName));
}

Result<std::int64_t> requestRestart(bool waitUntilBooted)
{
    return makeControlClient()->restart(waitUntilBooted);
}

Result<void> requestRestartFromConsoleUser()
{
    return makeControlClient()->restartFromConsoleUser();
}

Result<void> requestShutdown()
{
    return makeControlClient()->shutdown();
}

Result<Dictionary> machineStatus()
{
    return makeControlClient()->status();
}

} // namespace qsx::launchd
